// takewhile: the items up to the first one the predicate rejects; that item
// is consumed and dropped, and the transform is closed at once.
#include "../transform.h"

#include "../eval/eval_call.h"

static QelOpResult takewhile_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult takewhile_resume_invoke(QelEvalState *es, void *state, PyObject *item);
static QelOpResult takewhile_resume_verdict(QelEvalState *es, void *state, PyObject *verdict);

static QEL_TRANSFORM_KIND(takewhile_resume_fetch_kind, "takewhile-step", takewhile_resume_fetch);
static QEL_TRANSFORM_KIND(takewhile_resume_invoke_kind, "takewhile-step", takewhile_resume_invoke);
static QEL_TRANSFORM_KIND(takewhile_resume_verdict_kind, "takewhile-step", takewhile_resume_verdict);

// Fetches the next item inside the evaluator.
static QelOpResult takewhile_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN qel_transform_resume_fetch<&takewhile_resume_invoke_kind>(es, state, value);
}

// The item waits in `pending` for the predicate's verdict.
static QelOpResult takewhile_resume_invoke(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) return qel_transform_raise_end();
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        Py_DECREF(item);
        return qel_transform_callable_gone();
    }
    Py_XSETREF(t->pending, item);
    QelOpResult r = qel_transform_call(es, t, fn, &item, 1, &takewhile_resume_verdict_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, takewhile_resume_verdict_kind, r);
}

// A true verdict answers the item; a false one drops it and ends the
// iteration for good.
static QelOpResult takewhile_resume_verdict(QelEvalState *es, void *state, PyObject *verdict) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!verdict) return qel_op_result(QEL_RES_RAISE);
    int truth = PyObject_IsTrue(verdict);
    Py_DECREF(verdict);
    if (truth < 0) return qel_op_result(QEL_RES_RAISE);
    PyObject *item = t->pending;
    t->pending = nullptr;
    if (truth && item) QEL_TAIL_RETURN qel_transform_deliver(es, t, item);
    Py_XDECREF(item);
    t->closed = 1;
    PyErr_SetNone(PyExc_StopIteration);
    return qel_op_result(QEL_RES_RAISE);
}

// The next item the plain predicate accepts, taken without the evaluator;
// the first one it rejects is dropped and ends the transform. A predicate
// that installs frames is left to the step.
int qel_takewhile_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy || t->stash || t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN) return QEL_TF_PULL_FRAME;
    PyObject *x;
    int got = qel_transform_pull(t->source, &x, depth);
    if (got != QEL_TF_PULL_ITEM) {
        if (got == QEL_TF_PULL_END) t->closed = 1;
        return got;
    }
    int truth;
    got = qel_transform_pull_verdict(t, x, &truth);
    if (got == QEL_TF_PULL_ITEM && truth) {
        *item = x;
        return QEL_TF_PULL_ITEM;
    }
    Py_DECREF(x);
    if (got != QEL_TF_PULL_ITEM) return got;
    t->closed = 1;
    return QEL_TF_PULL_END;
}

static QelIterStepResult takewhile_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                             PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (!t->stash && qel_transform_pull_settles(es, t, mark, qel_takewhile_pull(t, out, 0), &res)) return res;
    if (t->stash) return qel_transform_stage_verdict(es, t, &takewhile_resume_verdict_kind, mark);
    if (t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN) {
        // A predicate that installs frames is called by the step's frame; the
        // item is taken here when the source gives it at once.
        PyObject *item;
        int got = qel_transform_pull(t->source, &item, 0);
        if (got == QEL_TF_PULL_ITEM) return qel_transform_stage(es, t, item, &takewhile_resume_invoke_kind, mark);
        if (got < 0) return qel_transform_step_abort(es, t, mark);
        if (got == QEL_TF_PULL_END) {
            t->closed = 1;
            return QEL_ITER_EXHAUSTED;
        }
    }
    return qel_transform_stage(es, t, nullptr, &takewhile_resume_fetch_kind, mark);
}

static PyObject *qeltakewhile_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return qel_transform_new(type, args, kwargs, &takewhile_spec);
}

QelEvaluatedTypeObject QelTakeWhileType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.takewhile", sizeof(QelTransform), qel_transform_dealloc,
                       "QelTakeWhile(pred, iterable) - native lazy takewhile; iterable both "
                       "asynchronously (ambient await, qelvani-flattened) and synchronously (demand path)",
                       qel_transform_traverse, qel_transform_clear, qeltakewhile_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(takewhile_iter_step),
};
