// zip: tuples of one item from each source, ending with the first source
// that runs out. The result tuple is reused while the consumer has let go
// of the previous one.
#include "../transform.h"

static inline QelTransformMulti *as_multi(void *o) { return static_cast<QelTransformMulti *>(o); }

static QelOpResult zip_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult zip_resume_deliver(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(zip_resume_fetch_kind, "zip-step", zip_resume_fetch);
static QEL_TRANSFORM_KIND(zip_resume_deliver_kind, "zip-step", zip_resume_deliver);

PyObject *qel_transform_new_row(Py_ssize_t n) {
    PyObject *row = PyTuple_New(n);
    if (!row) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(row, i, Py_NewRef(Py_None));
    return row;
}

// Replaces slot i of a row with the item (stolen).
static inline void row_store(PyObject *row, Py_ssize_t i, PyObject *item) {
    PyObject *old = PyTuple_GET_ITEM(row, i);
    PyTuple_SET_ITEM(row, i, item);
    Py_XDECREF(old);
}

// A reused tuple may have been untracked by the collector meanwhile.
static inline void row_track(PyObject *row) {
    if (!PyObject_GC_IsTracked(row)) PyObject_GC_Track(row);
}

// Fetches from the source at `idx`, or delivers the row once every source
// gave its item (the delivered value is ignored).
static QelOpResult zip_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    Py_XDECREF(value);
    if (PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    if (!t->pending || !t->sources) return qel_transform_callable_gone();
    if (t->idx >= t->nsrc) {
        PyObject *row = t->pending;
        t->pending = nullptr;
        row_track(row);
        return qel_transform_deliver(es, t, row);
    }
    QelOpResult r = QelEvalState_NextResume(es, t->sources[t->idx], nullptr, &zip_resume_deliver_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, zip_resume_deliver_kind, r);
}

// Stores the item of the source at `idx` and goes on with the next source.
static QelOpResult zip_resume_deliver(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) return qel_transform_raise_end();
    if (!t->pending) {
        Py_DECREF(item);
        return qel_transform_callable_gone();
    }
    row_store(t->pending, t->idx, item);
    t->idx++;
    QEL_TRANSFORM_CONTINUE(es, t, zip_resume_fetch_kind, nullptr);
}

static QelIterStepResult zip_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelTransformMulti *m = as_multi(t);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (t->nsrc == 0) {
        t->closed = 1;
        return QEL_ITER_EXHAUSTED;
    }
    PyObject *row = m->row;
    if (row && Py_REFCNT(row) == 1) {
        Py_INCREF(row);
    } else {
        row = qel_transform_new_row(t->nsrc);
        if (!row) return QEL_ITER_ERROR;
        Py_XSETREF(m->row, Py_NewRef(row));
    }
    for (uint16_t i = 0; i < t->nsrc; i++) {
        PyObject *src = t->sources[i];
        if (qel_transform_needs_frame(src)) {
            res = qel_transform_stage(es, t, nullptr, &zip_resume_fetch_kind, mark);
            if (res != QEL_ITER_INSTALLED_VALUE) {
                Py_DECREF(row);
                return res;
            }
            t->idx = i;
            t->pending = row;
            return res;
        }
        PyObject *item;
        int got = qel_transform_direct_next(src, &item);
        if (got <= 0) {
            Py_DECREF(row);
            if (got < 0) return qel_transform_step_abort(es, t, mark);
            t->closed = 1;
            return QEL_ITER_EXHAUSTED;
        }
        row_store(row, i, item);
    }
    row_track(row);
    *out = row;
    return QEL_ITER_VALUE;
}

static PyObject *qelzip_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "zip takes no keyword arguments");
        return nullptr;
    }
    if (PyTuple_GET_SIZE(args) > 65535) {
        PyErr_SetString(PyExc_TypeError, "zip takes at most 65535 iterables");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    if (qel_transform_init_multi(as_transform(self), args) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

QelEvaluatedTypeObject QelZipType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.zip", sizeof(QelTransformMulti), qel_transform_multi_dealloc,
                       "QelZip(*iterables) - native lazy zip; iterable both asynchronously (ambient "
                       "await, qelvani-flattened) and synchronously (demand path)",
                       qel_transform_multi_traverse, qel_transform_multi_clear, qelzip_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(zip_iter_step),
};
