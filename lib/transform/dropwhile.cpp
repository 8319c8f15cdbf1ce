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
    QelOpResult r = qel_transform_call(es, t, fn, &item, 1, &dropwhile_resume_verdict_kind, t);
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

// The next item past the dropping, taken without the evaluator while the
// predicate is a plain callable (or no longer called); a predicate that
// installs frames is left to the step.
int qel_dropwhile_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelDropWhile *d = as_dropwhile(t);
    for (;;) {
        if (t->closed) return QEL_TF_PULL_END;
        if (t->busy || t->stash || (!d->passed && t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN)) return QEL_TF_PULL_FRAME;
        PyObject *x;
        int got = qel_transform_pull(t->source, &x, depth);
        if (got != QEL_TF_PULL_ITEM) {
            if (got == QEL_TF_PULL_END) t->closed = 1;
            return got;
        }
        if (d->passed) {
            *item = x;
            return QEL_TF_PULL_ITEM;
        }
        int truth;
        got = qel_transform_pull_verdict(t, x, &truth);
        if (got == QEL_TF_PULL_ITEM && !truth) {
            d->passed = 1;
            *item = x;
            return QEL_TF_PULL_ITEM;
        }
        Py_DECREF(x);
        if (got != QEL_TF_PULL_ITEM) return got;
    }
}

static QelIterStepResult dropwhile_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                             PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (!t->stash && qel_transform_pull_settles(es, t, mark, qel_dropwhile_pull(t, out, 0), &res)) return res;
    if (t->stash) return qel_transform_stage_verdict(es, t, &dropwhile_resume_verdict_kind, mark);
    if (!as_dropwhile(t)->passed && t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN) {
        // A predicate that installs frames is called by the step's frame; the
        // item is taken here when the source gives it at once.
        PyObject *item;
        int got = qel_transform_pull(t->source, &item, 0);
        if (got == QEL_TF_PULL_ITEM) return qel_transform_stage(es, t, item, &dropwhile_resume_invoke_kind, mark);
        if (got < 0) return qel_transform_step_abort(es, t, mark);
        if (got == QEL_TF_PULL_END) {
            t->closed = 1;
            return QEL_ITER_EXHAUSTED;
        }
    }
    return qel_transform_stage(es, t, nullptr, &dropwhile_resume_fetch_kind, mark);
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
