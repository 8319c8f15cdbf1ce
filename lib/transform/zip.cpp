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
        QEL_TAIL_RETURN qel_transform_deliver(es, t, row);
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

// The row the next item is built in: the kept one while the consumer has
// let go of it, else a fresh one. The first row is the one kept, as the
// host's zip keeps its first result: a consumer that holds each item only
// until the next one lets every other step reuse it. A new reference, or
// NULL.
static PyObject *zip_take_row(QelTransform *t) {
    QelTransformMulti *m = as_multi(t);
    PyObject *row = m->row;
    if (row && Py_REFCNT(row) == 1) return Py_NewRef(row);
    row = qel_transform_new_row(t->nsrc);
    if (row && !m->row) m->row = Py_NewRef(row);
    return row;
}

int qel_zip_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy || t->stash) return QEL_TF_PULL_FRAME;
    if (t->nsrc == 0) {
        t->closed = 1;
        return QEL_TF_PULL_END;
    }
    PyObject *row = zip_take_row(t);
    if (!row) return QEL_TF_PULL_ERROR;
    Py_ssize_t n = PyTuple_GET_SIZE(row);
    for (Py_ssize_t i = 0; i < n; i++) {
        // Host code run by an earlier source may have cleared the transform.
        if (!t->sources || i >= t->nsrc) {
            Py_DECREF(row);
            (void)qel_transform_callable_gone();
            return QEL_TF_PULL_ERROR;
        }
        PyObject *x;
        int got = qel_transform_pull(t->sources[i], &x, depth);
        if (got == QEL_TF_PULL_ITEM) {
            row_store(row, i, x);
            continue;
        }
        if (got == QEL_TF_PULL_FRAME && i > 0) {
            if (t->busy || t->stash) {
                // A step that an earlier source's host code started on this
                // transform is still under way: the items already taken
                // cannot wait for this one, and are not dropped silently.
                Py_DECREF(row);
                PyErr_Format(PyExc_RuntimeError, "%s is already being iterated",
                             qel_transform_short_name(reinterpret_cast<PyObject *>(t)));
                return QEL_TF_PULL_ERROR;
            }
            // The items taken so far wait in the partial row; the step that
            // installs this transform's frame goes on from source i.
            t->idx = static_cast<uint16_t>(i);
            t->stash = row;
            return QEL_TF_PULL_FRAME;
        }
        Py_DECREF(row);
        if (got == QEL_TF_PULL_END) t->closed = 1;
        return got;
    }
    row_track(row);
    *item = row;
    return QEL_TF_PULL_ITEM;
}

static QelIterStepResult zip_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    PyObject *row = t->stash;
    t->stash = nullptr;
    if (!row) {
        if (qel_transform_pull_settles(es, t, mark, qel_zip_pull(t, out, 0), &res)) return res;
        row = t->stash;
        t->stash = nullptr;
        if (!row) {
            // The first source needs the evaluator: the whole row is fetched
            // by the frame.
            row = zip_take_row(t);
            if (!row) return QEL_ITER_ERROR;
            t->idx = 0;
        }
    }
    return qel_transform_stage_holding(es, t, row, &zip_resume_fetch_kind, mark);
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
