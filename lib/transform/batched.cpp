// batched: tuples of n items of the source; the last one may be shorter,
// and a short batch closes the transform.
#include "../transform.h"

static inline QelBatched *as_batched(void *o) { return static_cast<QelBatched *>(o); }

static QelOpResult batched_resume_fill(QelEvalState *es, void *state, PyObject *value);
static QelOpResult batched_resume_deliver(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(batched_resume_fill_kind, "batched-step", batched_resume_fill);
static QEL_TRANSFORM_KIND(batched_resume_deliver_kind, "batched-step", batched_resume_deliver);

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
        row_track(batch);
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
        row_store(t->pending, b->filled, item);
        b->filled++;
        QEL_TRANSFORM_CONTINUE(es, t, batched_resume_fill_kind, nullptr);
    }
    if (!qel_transform_end_pending()) {
        // An error of the source ends the step and leaves the transform
        // open; the items gathered into this batch are lost.
        return qel_op_result(QEL_RES_RAISE);
    }
    if (b->filled == 0) {
        t->closed = 1;
        return qel_transform_raise_end();
    }
    PyErr_Clear();
    PyObject *part = PyTuple_GetSlice(t->pending, 0, b->filled);
    Py_CLEAR(t->pending);
    t->closed = 1;
    if (!part) return qel_op_result(QEL_RES_RAISE);
    QEL_TAIL_RETURN qel_transform_deliver(es, t, part);
}

// The next batch, taken without the evaluator. The items taken before the
// source needs the evaluator wait in a partial batch kept in `stash`, whose
// empty slots hold None; the step's frame fills it on.
int qel_batched_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelBatched *b = as_batched(t);
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy || t->stash) return QEL_TF_PULL_FRAME;
    PyObject *batch = PyTuple_New(b->n);
    if (!batch) return QEL_TF_PULL_ERROR;
    for (Py_ssize_t k = 0; k < b->n; k++) {
        PyObject *x;
        int got = qel_transform_pull(t->source, &x, depth);
        if (got == QEL_TF_PULL_ITEM) {
            PyTuple_SET_ITEM(batch, k, x);
            continue;
        }
        if (got == QEL_TF_PULL_FRAME && k > 0) {
            if (t->busy || t->stash) {
                // A step that the source's host code started on this
                // transform is still under way: the items taken cannot wait
                // for this one, and are not dropped silently.
                Py_DECREF(batch);
                PyErr_Format(PyExc_RuntimeError, "%s is already being iterated",
                             qel_transform_short_name(reinterpret_cast<PyObject *>(t)));
                return QEL_TF_PULL_ERROR;
            }
            for (Py_ssize_t j = k; j < b->n; j++) PyTuple_SET_ITEM(batch, j, Py_NewRef(Py_None));
            b->filled = k;
            t->stash = batch;
            return QEL_TF_PULL_FRAME;
        }
        if (got == QEL_TF_PULL_END && k > 0) {
            t->closed = 1;
            *item = PyTuple_GetSlice(batch, 0, k);
            Py_DECREF(batch);
            return *item ? QEL_TF_PULL_ITEM : QEL_TF_PULL_ERROR;
        }
        Py_DECREF(batch);
        // The end closes the transform; after an error a later step starts
        // a new batch from the same source.
        if (got == QEL_TF_PULL_END) t->closed = 1;
        return got;
    }
    *item = batch;
    return QEL_TF_PULL_ITEM;
}

static QelIterStepResult batched_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                           PyObject **out) {
    QelTransform *t = as_transform(self);
    QelBatched *b = as_batched(t);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (!t->stash && qel_transform_pull_settles(es, t, mark, qel_batched_pull(t, out, 0), &res)) return res;
    // The frame fills the partial batch a pull kept, else a batch from its
    // first item; the batch's empty slots hold None for the collector.
    PyObject *batch = t->stash;
    t->stash = nullptr;
    if (!batch) {
        batch = qel_transform_new_row(b->n);
        if (!batch) return QEL_ITER_ERROR;
        b->filled = 0;
    }
    return qel_transform_stage_holding(es, t, batch, &batched_resume_fill_kind, mark);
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
