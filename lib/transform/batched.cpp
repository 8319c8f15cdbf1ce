// batched: tuples of n items of the source; the last one may be shorter,
// and a short batch closes the transform.
#include "../transform.h"

static inline QelBatched *as_batched(void *o) { return static_cast<QelBatched *>(o); }

static QelOpResult batched_resume_fill(QelEvalState *es, void *state, PyObject *value);
static QelOpResult batched_resume_deliver(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(batched_resume_fill_kind, "batched-step", batched_resume_fill);
static QEL_TRANSFORM_KIND(batched_resume_deliver_kind, "batched-step", batched_resume_deliver);

// Stores a stolen item in slot k of the batch.
static inline void batch_store(PyObject *batch, Py_ssize_t k, PyObject *item) {
    PyObject *old = PyTuple_GET_ITEM(batch, k);
    PyTuple_SET_ITEM(batch, k, item);
    Py_XDECREF(old);
}

// Delivers the full batch, or fetches its next item (the delivered value is
// ignored).
static QelOpResult batched_resume_fill(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelBatched *b = as_batched(t);
    Py_XDECREF(value);
    if (PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    if (!t->pending) return qel_transform_callable_gone();
    if (b->filled >= b->n) {
        PyObject *batch = t->pending;
        t->pending = nullptr;
        QEL_TAIL_RETURN qel_transform_deliver(es, t, batch);
    }
    QelOpResult r = QelEvalState_NextResume(es, t->source, nullptr, &batched_resume_deliver_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, batched_resume_deliver_kind, r);
}

// Stores the item and fills on; the source's end delivers what was
// gathered, if anything, as the last batch.
static QelOpResult batched_resume_deliver(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelBatched *b = as_batched(t);
    if (!t->pending) {
        Py_XDECREF(item);
        return qel_transform_callable_gone();
    }
    if (item) {
        batch_store(t->pending, b->filled, item);
        b->filled++;
        QEL_TRANSFORM_CONTINUE(es, t, batched_resume_fill_kind, nullptr);
    }
    if (b->filled == 0 || !qel_transform_end_pending()) return qel_transform_raise_end();
    PyErr_Clear();
    PyObject *part = PyTuple_GetSlice(t->pending, 0, b->filled);
    Py_CLEAR(t->pending);
    t->closed = 1;
    if (!part) return qel_op_result(QEL_RES_RAISE);
    QEL_TAIL_RETURN qel_transform_deliver(es, t, part);
}

static QelIterStepResult batched_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                           PyObject **out) {
    QelTransform *t = as_transform(self);
    QelBatched *b = as_batched(t);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    PyObject *batch = PyTuple_New(b->n);
    if (!batch) return QEL_ITER_ERROR;
    b->filled = 0;
    for (Py_ssize_t k = 0; k < b->n; k++) {
        if (qel_transform_needs_frame(t->source)) {
            // The batch becomes visible to the collector: its empty slots
            // hold None until they are filled.
            for (Py_ssize_t j = k; j < b->n; j++) PyTuple_SET_ITEM(batch, j, Py_NewRef(Py_None));
            res = qel_transform_stage(es, t, nullptr, &batched_resume_fill_kind, mark);
            if (res != QEL_ITER_INSTALLED_VALUE) {
                Py_DECREF(batch);
                return res;
            }
            b->filled = k;
            t->pending = batch;
            return res;
        }
        PyObject *item;
        int got = qel_transform_direct_next(t->source, &item);
        if (got < 0) {
            Py_DECREF(batch);
            return qel_transform_step_abort(es, t, mark);
        }
        if (got == 0) {
            t->closed = 1;
            if (k == 0) {
                Py_DECREF(batch);
                return QEL_ITER_EXHAUSTED;
            }
            *out = PyTuple_GetSlice(batch, 0, k);
            Py_DECREF(batch);
            return *out ? QEL_ITER_VALUE : QEL_ITER_ERROR;
        }
        PyTuple_SET_ITEM(batch, k, item);
    }
    *out = batch;
    return QEL_ITER_VALUE;
}

static PyObject *qelbatched_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "batched takes no keyword arguments");
        return nullptr;
    }
    PyObject *iterable, *nobj;
    if (!PyArg_UnpackTuple(args, "batched", 2, 2, &iterable, &nobj)) return nullptr;
    Py_ssize_t n = PyNumber_AsSsize_t(nobj, PyExc_OverflowError);
    if (n == -1 && PyErr_Occurred()) return nullptr;
    if (n <= 0) {
        PyErr_SetString(PyExc_ValueError, "n must be at least one");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    QelTransform *t = as_transform(self);
    t->sources = &t->source;
    t->nsrc = 1;
    t->fn.cs_kind = QEL_CALL_SHAPE_PLAIN;
    t->source = qel_iter_acquire(iterable);
    if (!t->source) {
        Py_DECREF(self);
        return nullptr;
    }
    as_batched(t)->n = n;
    return self;
}

QelEvaluatedTypeObject QelBatchedType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.batched", sizeof(QelBatched), qel_transform_dealloc,
                       "QelBatched(iterable, n) - native lazy batched; iterable both asynchronously "
                       "(ambient await, qelvani-flattened) and synchronously (demand path)",
                       qel_transform_traverse, qel_transform_clear, qelbatched_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(batched_iter_step),
};
