// map: the callable's result for every item of the source, an awaitable
// result awaited. A plain host callable over a source that can be pulled
// directly (a host iterator or another transform) is called inline; a direct
// compiled function has its own frame installed on the consumer, whose
// return value is the item; anything else runs in the transform's native
// frame.
#include "../transform.h"

#include "../eval/eval_call.h"

static QelOpResult map_resume_start_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult map_resume_after_fetch(QelEvalState *es, void *state, PyObject *item);
static QelOpResult map_resume_after_result(QelEvalState *es, void *state, PyObject *result);

static QEL_TRANSFORM_KIND(map_resume_start_fetch_kind, "map-step", map_resume_start_fetch);
static QEL_TRANSFORM_KIND(map_resume_after_fetch_kind, "map-step", map_resume_after_fetch);
static QEL_TRANSFORM_KIND(map_resume_after_result_kind, "map-step", map_resume_after_result);

// Fetches the next item inside the evaluator.
static QelOpResult map_resume_start_fetch(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN qel_transform_resume_fetch<&map_resume_after_fetch_kind>(es, state, value);
}

// Calls the callable with the item; the end of the source ends the
// iteration.
static QelOpResult map_resume_after_fetch(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) return qel_transform_raise_end();
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        Py_DECREF(item);
        return qel_transform_callable_gone();
    }
    QelOpResult r = qel_transform_call(es, t, fn, &item, 1, &map_resume_after_result_kind, t);
    Py_DECREF(item);
    QEL_TRANSFORM_FOLLOW(es, t, map_resume_after_result_kind, r);
}

// The (settled) result is the item.
static QelOpResult map_resume_after_result(QelEvalState *es, void *state, PyObject *result) {
    if (!result) return qel_op_result(QEL_RES_RAISE);
    QEL_TAIL_RETURN qel_transform_deliver(es, static_cast<QelTransform *>(state), result);
}

int qel_map_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    PyObject *x;
    int got = qel_transform_pull_argument(t, &x, depth);
    if (got != QEL_TF_PULL_ITEM) return got;
    int r = qel_transform_pull_call(t, &x, 1, item);
    Py_DECREF(x);
    return r;
}

static QelIterStepResult map_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (t->stash) {
        PyObject *result = t->stash;
        t->stash = nullptr;
        return qel_transform_stage(es, t, result, &map_resume_after_result_kind, mark);
    }
    if (t->fn.cs_kind == QEL_CALL_SHAPE_PLAIN) {
        PyObject *item;
        int got = qel_map_pull(t, &item, 0);
        if (got == QEL_TF_PULL_ITEM) {
            *out = item;
            return QEL_ITER_VALUE;
        }
        if (got == QEL_TF_PULL_END) return QEL_ITER_EXHAUSTED;
        if (got < 0) return qel_transform_step_abort(es, t, mark);
        if (t->stash) {
            PyObject *result = t->stash;
            t->stash = nullptr;
            return qel_transform_stage(es, t, result, &map_resume_after_result_kind, mark);
        }
        return qel_transform_stage(es, t, nullptr, &map_resume_start_fetch_kind, mark);
    }
    PyObject *item;
    int got = qel_transform_pull(t->source, &item, 0);
    if (got == QEL_TF_PULL_FRAME) return qel_transform_stage(es, t, nullptr, &map_resume_start_fetch_kind, mark);
    if (got < 0) return qel_transform_step_abort(es, t, mark);
    if (got == 0) {
        t->closed = 1;
        return QEL_ITER_EXHAUSTED;
    }
    if (t->fn.cs_direct) {
        res = qel_transform_call_direct(es, t, &item, 1, &map_resume_after_result_kind, mark, out);
        Py_DECREF(item);
        return res;
    }
    return qel_transform_stage(es, t, item, &map_resume_after_fetch_kind, mark);
}

static PyObject *qelmap_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return qel_transform_new(type, args, kwargs, &map_spec);
}

QelEvaluatedTypeObject QelMapType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.map", sizeof(QelMap), qel_transform_dealloc,
                       "QelMap(func, iterable) - native lazy map; iterable both asynchronously (ambient "
                       "await, qelvani-flattened) and synchronously (demand path)",
                       qel_transform_traverse, qel_transform_clear, qelmap_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(map_iter_step),
};
