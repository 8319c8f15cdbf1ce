// chain: the items of several iterables in turn. Each iterable is acquired
// only when the one before it has run out, and each spent iterator is
// released at once; chain-from-iterable takes the iterables from one
// iterable.
#include "../transform.h"

#include "../eval/eval_iter.h"

static inline QelChain *as_chain(void *o) { return static_cast<QelChain *>(o); }

static QelOpResult chain_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult chain_resume_series(QelEvalState *es, void *state, PyObject *iterable);
static QelOpResult chain_resume_deliver(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(chain_resume_fetch_kind, "chain-step", chain_resume_fetch);
static QEL_TRANSFORM_KIND(chain_resume_series_kind, "chain-step", chain_resume_series);
static QEL_TRANSFORM_KIND(chain_resume_deliver_kind, "chain-step", chain_resume_deliver);

// Fetches from the current iterator, else the next iterable from the
// series; with neither the iteration ends (the delivered value is ignored).
static QelOpResult chain_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelChain *c = as_chain(t);
    Py_XDECREF(value);
    if (PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    if (t->source) {
        QelOpResult r = QelEvalState_NextResume(es, t->source, nullptr, &chain_resume_deliver_kind, t);
        QEL_TRANSFORM_FOLLOW(es, t, chain_resume_deliver_kind, r);
    }
    if (c->series) {
        QelOpResult r = QelEvalState_NextResume(es, c->series, nullptr, &chain_resume_series_kind, t);
        QEL_TRANSFORM_FOLLOW(es, t, chain_resume_series_kind, r);
    }
    PyErr_SetNone(PyExc_StopIteration);
    return qel_op_result(QEL_RES_RAISE);
}

// The next iterable becomes the current iterator; the series' end ends the
// iteration.
static QelOpResult chain_resume_series(QelEvalState *es, void *state, PyObject *iterable) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!iterable) {
        if (qel_transform_end_pending()) Py_CLEAR(as_chain(t)->series);
        return qel_transform_raise_end();
    }
    PyObject *it = qel_iter_acquire(iterable);
    Py_DECREF(iterable);
    if (!it) return qel_op_result(QEL_RES_RAISE);
    Py_XSETREF(t->source, it);
    QEL_TRANSFORM_CONTINUE(es, t, chain_resume_fetch_kind, nullptr);
}

// An item is delivered; the current iterator's end moves on to the next
// iterable.
static QelOpResult chain_resume_deliver(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (item) QEL_TAIL_RETURN qel_transform_deliver(es, t, item);
    if (!qel_transform_end_pending()) return qel_op_result(QEL_RES_RAISE);
    PyErr_Clear();
    Py_CLEAR(t->source);
    QEL_TRANSFORM_CONTINUE(es, t, chain_resume_fetch_kind, nullptr);
}

int qel_chain_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelChain *c = as_chain(t);
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy) return QEL_TF_PULL_FRAME;
    // A nested step that ends the chain while the series runs does not end
    // this step: the iterable it got is still gone through, as the host's
    // chain does.
    for (;;) {
        if (t->source) {
            PyObject *src = t->source;
            int got = qel_transform_pull(src, item, depth);
            if (got != QEL_TF_PULL_END) return got;
            // A nested step may already have moved on to a later iterable.
            if (t->source == src) Py_CLEAR(t->source);
            continue;
        }
        if (!c->series) {
            t->closed = 1;
            return QEL_TF_PULL_END;
        }
        PyObject *iterable;
        int got = qel_transform_pull(c->series, &iterable, depth);
        if (got == QEL_TF_PULL_END) {
            Py_CLEAR(c->series);
            t->closed = 1;
            return QEL_TF_PULL_END;
        }
        if (got != QEL_TF_PULL_ITEM) return got;
        PyObject *it = qel_iter_acquire(iterable);
        Py_DECREF(iterable);
        if (!it) return QEL_TF_PULL_ERROR;
        // A nested step run by the series may have acquired one meanwhile.
        Py_XSETREF(t->source, it);
    }
}

static QelIterStepResult chain_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (qel_transform_pull_settles(es, t, mark, qel_chain_pull(t, out, 0), &res)) return res;
    return qel_transform_stage(es, t, nullptr, &chain_resume_fetch_kind, mark);
}

// A chain whose series is the iterator of `iterables`; NULL on failure.
static PyObject *chain_make(PyTypeObject *type, PyObject *iterables) {
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    QelTransform *t = as_transform(self);
    t->sources = &t->source;
    t->nsrc = 1;
    t->fn.cs_kind = QEL_CALL_SHAPE_PLAIN;
    as_chain(t)->series = qel_iter_acquire(iterables);
    if (!as_chain(t)->series) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

static PyObject *qelchain_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "chain takes no keyword arguments");
        return nullptr;
    }
    return chain_make(type, args);
}

static PyObject *qelchain_from_iterable(PyObject *module, PyObject *iterables) {
    (void)module;
    return chain_make(&QelChainType.type, iterables);
}

PyMethodDef qelchain_from_iterable_def = {
    "chain-from-iterable", qelchain_from_iterable, METH_O,
    "chain-from-iterable(iterables) - native lazy chain over a series taken from one iterable",
};

// Closing a chain closes its current iterator and its series.
static int qelchain_close(PyObject *self) {
    QelTransform *t = as_transform(self);
    QelChain *c = as_chain(t);
    if (t->busy) return 0;
    qel_transform_close(self);
    PyObject *series = c->series;
    c->series = nullptr;
    qel_iter_close(series);
    Py_XDECREF(series);
    return 0;
}

static int chain_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_chain(self)->series);
    return qel_transform_traverse(self, visit, arg);
}

static int chain_clear(PyObject *self) {
    Py_CLEAR(as_chain(self)->series);
    return qel_transform_clear(self);
}

QelEvaluatedTypeObject QelChainType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.chain", sizeof(QelChain), qel_transform_dealloc,
                       "QelChain(*iterables) - native lazy chain; each iterable is acquired only when "
                       "the one before it runs out. Iterable both asynchronously (ambient await, "
                       "qelvani-flattened) and synchronously (demand path)",
                       chain_traverse, chain_clear, qelchain_new),
    {},
    {chain_iter_step, qel_transform_throw, qelchain_close, qel_transform_finish, qel_transform_pyctx, 1},
};
