// pairwise: overlapping pairs of consecutive items; one item is held
// between steps.
#include "../transform.h"

static inline QelPairwise *as_pairwise(void *o) { return static_cast<QelPairwise *>(o); }

static QelOpResult pairwise_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult pairwise_resume_deliver(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(pairwise_resume_fetch_kind, "pairwise-step", pairwise_resume_fetch);
static QEL_TRANSFORM_KIND(pairwise_resume_deliver_kind, "pairwise-step", pairwise_resume_deliver);

// Fetches the next item inside the evaluator.
static QelOpResult pairwise_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN qel_transform_resume_fetch<&pairwise_resume_deliver_kind>(es, state, value);
}

// The first item is held and a second fetched; later ones make a pair with
// the held item and are held in its place. The end drops the held item.
static QelOpResult pairwise_resume_deliver(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelPairwise *p = as_pairwise(t);
    if (!item) {
        // The end drops the held item and closes the transform. An error of
        // the source keeps it: a later step pairs it with the next item.
        if (qel_transform_end_pending()) {
            t->closed = 1;
            Py_CLEAR(p->held);
        }
        return qel_transform_raise_end();
    }
    if (!p->held) {
        p->held = item;
        QEL_TRANSFORM_CONTINUE(es, t, pairwise_resume_fetch_kind, nullptr);
    }
    PyObject *pair = PyTuple_Pack(2, p->held, item);
    if (!pair) {
        Py_DECREF(item);
        return qel_op_result(QEL_RES_RAISE);
    }
    Py_SETREF(p->held, item);
    QEL_TAIL_RETURN qel_transform_deliver(es, t, pair);
}

// The next pair, taken without the evaluator. The first item, once taken,
// is held even when the second needs the evaluator: the step's frame then
// pairs it with what it fetches.
int qel_pairwise_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelPairwise *p = as_pairwise(t);
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy) return QEL_TF_PULL_FRAME;
    PyObject *x;
    int got;
    if (!p->held) {
        got = qel_transform_pull(t->source, &x, depth);
        if (got != QEL_TF_PULL_ITEM) {
            if (got == QEL_TF_PULL_END) t->closed = 1;
            return got;
        }
        // A nested step run by the source may have set one meanwhile.
        Py_XSETREF(p->held, x);
    }
    // The pull pairs the item held when it began, even if a nested step run
    // by the source replaced or dropped the held one meanwhile.
    PyObject *prev = Py_NewRef(p->held);
    got = qel_transform_pull(t->source, &x, depth);
    if (got != QEL_TF_PULL_ITEM) {
        Py_DECREF(prev);
        if (got == QEL_TF_PULL_END) {
            Py_CLEAR(p->held);
            t->closed = 1;
        }
        return got;
    }
    PyObject *pair = PyTuple_Pack(2, prev, x);
    Py_DECREF(prev);
    if (!pair) {
        Py_DECREF(x);
        return QEL_TF_PULL_ERROR;
    }
    Py_XSETREF(p->held, x);
    *item = pair;
    return QEL_TF_PULL_ITEM;
}

static QelIterStepResult pairwise_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                            PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (qel_transform_pull_settles(es, t, mark, qel_pairwise_pull(t, out, 0), &res)) return res;
    return qel_transform_stage(es, t, nullptr, &pairwise_resume_fetch_kind, mark);
}

static PyObject *qelpairwise_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return qel_transform_new(type, args, kwargs, &pairwise_spec);
}

static int pairwise_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_pairwise(self)->held);
    return qel_transform_traverse(self, visit, arg);
}

static int pairwise_clear(PyObject *self) {
    Py_CLEAR(as_pairwise(self)->held);
    return qel_transform_clear(self);
}

QelEvaluatedTypeObject QelPairwiseType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.pairwise", sizeof(QelPairwise), qel_transform_dealloc,
                       "QelPairwise(iterable) - native lazy pairwise; iterable both asynchronously "
                       "(ambient await, qelvani-flattened) and synchronously (demand path)",
                       pairwise_traverse, pairwise_clear, qelpairwise_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(pairwise_iter_step),
};
