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
    QelOpResult r = QelEvalState_Call(es, fn, &item, 1, nullptr, 0, &takewhile_resume_verdict_kind, t);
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

static QelIterStepResult takewhile_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                             PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (qel_transform_needs_frame(t->source))
        return qel_transform_stage(es, t, nullptr, &takewhile_resume_fetch_kind, mark);
    PyObject *item;
    int got = qel_transform_direct_next(t->source, &item);
    if (got < 0) return qel_transform_step_abort(es, t, mark);
    if (got == 0) {
        t->closed = 1;
        return QEL_ITER_EXHAUSTED;
    }
    if (t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN)
        return qel_transform_stage(es, t, item, &takewhile_resume_invoke_kind, mark);
    int truth = qel_transform_direct_verdict(es, t, item, &takewhile_resume_verdict_kind, mark, &res);
    if (truth < 0 || truth == 2) return res;
    if (truth) {
        *out = item;
        return QEL_ITER_VALUE;
    }
    Py_DECREF(item);
    t->closed = 1;
    return QEL_ITER_EXHAUSTED;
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
