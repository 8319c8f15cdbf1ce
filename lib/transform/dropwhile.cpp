// dropwhile: skips the items the predicate accepts, then answers every item
// from the first one it rejects on, without calling it again.
#include "../transform.h"

#include "../eval/eval_call.h"

static inline QelDropWhile *as_dropwhile(void *o) { return static_cast<QelDropWhile *>(o); }

static QelOpResult dropwhile_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult dropwhile_resume_invoke(QelEvalState *es, void *state, PyObject *item);
static QelOpResult dropwhile_resume_verdict(QelEvalState *es, void *state, PyObject *verdict);

static QEL_TRANSFORM_KIND(dropwhile_resume_fetch_kind, "dropwhile-step", dropwhile_resume_fetch);
static QEL_TRANSFORM_KIND(dropwhile_resume_invoke_kind, "dropwhile-step", dropwhile_resume_invoke);
static QEL_TRANSFORM_KIND(dropwhile_resume_verdict_kind, "dropwhile-step", dropwhile_resume_verdict);

// Fetches the next item inside the evaluator.
static QelOpResult dropwhile_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN qel_transform_resume_fetch<&dropwhile_resume_invoke_kind>(es, state, value);
}

// Once past, the item is answered; before, it waits in `pending` for the
// predicate's verdict.
static QelOpResult dropwhile_resume_invoke(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) return qel_transform_raise_end();
    if (as_dropwhile(t)->passed) QEL_TAIL_RETURN qel_transform_deliver(es, t, item);
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        Py_DECREF(item);
        return qel_transform_callable_gone();
    }
    Py_XSETREF(t->pending, item);
    QelOpResult r = QelEvalState_Call(es, fn, &item, 1, nullptr, 0, &dropwhile_resume_verdict_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, dropwhile_resume_verdict_kind, r);
}

// A true verdict drops the item in `pending` and fetches again; a false one
// ends the dropping with that item.
static QelOpResult dropwhile_resume_verdict(QelEvalState *es, void *state, PyObject *verdict) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!verdict) return qel_op_result(QEL_RES_RAISE);
    int truth = PyObject_IsTrue(verdict);
    Py_DECREF(verdict);
    if (truth < 0) return qel_op_result(QEL_RES_RAISE);
    PyObject *item = t->pending;
    t->pending = nullptr;
    if (!truth && item) {
        as_dropwhile(t)->passed = 1;
        QEL_TAIL_RETURN qel_transform_deliver(es, t, item);
    }
    Py_XDECREF(item);
    QEL_TRANSFORM_CONTINUE(es, t, dropwhile_resume_fetch_kind, nullptr);
}

static QelIterStepResult dropwhile_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                             PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDropWhile *d = as_dropwhile(t);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    for (;;) {
        if (qel_transform_needs_frame(t->source))
            return qel_transform_stage(es, t, nullptr, &dropwhile_resume_fetch_kind, mark);
        PyObject *item;
        int got = qel_transform_direct_next(t->source, &item);
        if (got < 0) return qel_transform_step_abort(es, t, mark);
        if (got == 0) {
            t->closed = 1;
            return QEL_ITER_EXHAUSTED;
        }
        if (d->passed) {
            *out = item;
            return QEL_ITER_VALUE;
        }
        if (t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN)
            return qel_transform_stage(es, t, item, &dropwhile_resume_invoke_kind, mark);
        int truth = qel_transform_direct_verdict(es, t, item, &dropwhile_resume_verdict_kind, mark, &res);
        if (truth < 0 || truth == 2) return res;
        if (!truth) {
            d->passed = 1;
            *out = item;
            return QEL_ITER_VALUE;
        }
        Py_DECREF(item);
    }
}

static PyObject *qeldropwhile_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return qel_transform_new(type, args, kwargs, &dropwhile_spec);
}

QelEvaluatedTypeObject QelDropWhileType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.dropwhile", sizeof(QelDropWhile), qel_transform_dealloc,
                       "QelDropWhile(pred, iterable) - native lazy dropwhile; iterable both "
                       "asynchronously (ambient await, qelvani-flattened) and synchronously (demand path)",
                       qel_transform_traverse, qel_transform_clear, qeldropwhile_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(dropwhile_iter_step),
};
