// zip-longest: tuples of one item from each source, a spent source giving
// the fill value, ending when the last source runs out. A spent source is
// released at once and its slot among the sources emptied.
#include "../transform.h"

#include "../owned.h"

static inline QelZipLongest *as_zl(void *o) { return static_cast<QelZipLongest *>(o); }

static QelOpResult zip_longest_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult zip_longest_resume_deliver(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(zip_longest_resume_fetch_kind, "zip-longest-step", zip_longest_resume_fetch);
static QEL_TRANSFORM_KIND(zip_longest_resume_deliver_kind, "zip-longest-step", zip_longest_resume_deliver);

// Source i ran out: its slot is emptied and the iterator released; answers
// the sources still live. A slot a nested step already emptied is not
// counted twice.
static uint16_t zl_spend(QelZipLongest *z, uint16_t i) {
    PyObject *srcs = z->multi.srcs;
    PyObject *it = PyTuple_GET_ITEM(srcs, i);
    if (!it) return z->live;
    PyTuple_SET_ITEM(srcs, i, nullptr);
    if (z->live) z->live--;
    Py_DECREF(it);
    return z->live;
}

// Walks the slots from `idx`: spent ones take the fill value, the first
// live one is fetched from; past the last slot the row is delivered.
static QelOpResult zip_longest_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelZipLongest *z = as_zl(t);
    Py_XDECREF(value);
    if (PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    if (!t->pending || !t->sources || !z->fill) return qel_transform_callable_gone();
    while (t->idx < t->nsrc && !t->sources[t->idx]) {
        row_store(t->pending, t->idx, Py_NewRef(z->fill));
        t->idx++;
    }
    if (t->idx >= t->nsrc) {
        PyObject *row = t->pending;
        t->pending = nullptr;
        row_track(row);
        QEL_TAIL_RETURN qel_transform_deliver(es, t, row);
    }
    QelOpResult r =
        QelEvalState_NextResume(es, t->sources[t->idx], nullptr, &zip_longest_resume_deliver_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, zip_longest_resume_deliver_kind, r);
}

// Stores the item of the source at `idx`; a source's end spends it and
// fills its slot, unless it was the last live one.
static QelOpResult zip_longest_resume_deliver(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelZipLongest *z = as_zl(t);
    if (!t->pending || !t->sources || !z->fill) {
        Py_XDECREF(item);
        return qel_transform_callable_gone();
    }
    if (!item) {
        // An error of a source ends the step and leaves the transform open:
        // a later step starts a new row from the same sources.
        if (!qel_transform_end_pending()) return qel_op_result(QEL_RES_RAISE);
        if (zl_spend(z, t->idx) == 0) return qel_transform_raise_end();
        PyErr_Clear();
        item = Py_NewRef(z->fill);
    }
    row_store(t->pending, t->idx, item);
    t->idx++;
    QEL_TRANSFORM_CONTINUE(es, t, zip_longest_resume_fetch_kind, nullptr);
}

// The next row, taken without the evaluator. The items taken before a
// source that needs the evaluator wait in the partial row kept in `stash`;
// the step's frame goes on from that source.
int qel_zip_longest_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelZipLongest *z = as_zl(t);
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy || t->stash) return QEL_TF_PULL_FRAME;
    if (t->nsrc == 0 || z->live == 0) {
        t->closed = 1;
        return QEL_TF_PULL_END;
    }
    PyObject *row = qel_transform_new_row(t->nsrc);
    if (!row) return QEL_TF_PULL_ERROR;
    Py_ssize_t n = PyTuple_GET_SIZE(row);
    for (Py_ssize_t i = 0; i < n; i++) {
        // Host code run by an earlier source may have cleared the transform.
        if (!t->sources || i >= t->nsrc || !z->fill) {
            Py_DECREF(row);
            (void)qel_transform_callable_gone();
            return QEL_TF_PULL_ERROR;
        }
        PyObject *src = t->sources[i];
        if (!src) {
            row_store(row, i, Py_NewRef(z->fill));
            continue;
        }
        PyObject *x;
        int got = qel_transform_pull(src, &x, depth);
        if (got == QEL_TF_PULL_FRAME) {
            if (t->busy || t->stash) {
                // A step that an earlier source's host code started on this
                // transform is still under way: the items already taken
                // cannot wait for this one, and are not dropped silently.
                Py_DECREF(row);
                PyErr_Format(PyExc_RuntimeError, "%s is already being iterated",
                             qel_transform_short_name(reinterpret_cast<PyObject *>(t)));
                return QEL_TF_PULL_ERROR;
            }
            t->idx = static_cast<uint16_t>(i);
            t->stash = row;
            return QEL_TF_PULL_FRAME;
        }
        if (got == QEL_TF_PULL_ERROR) {
            Py_DECREF(row);
            return QEL_TF_PULL_ERROR;
        }
        if (got == QEL_TF_PULL_END) {
            if (zl_spend(z, static_cast<uint16_t>(i)) == 0) {
                Py_DECREF(row);
                t->closed = 1;
                return QEL_TF_PULL_END;
            }
            x = Py_NewRef(z->fill);
        }
        row_store(row, i, x);
    }
    row_track(row);
    *item = row;
    return QEL_TF_PULL_ITEM;
}

static QelIterStepResult zip_longest_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                               PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (!t->stash && qel_transform_pull_settles(es, t, mark, qel_zip_longest_pull(t, out, 0), &res)) return res;
    PyObject *row = t->stash;
    t->stash = nullptr;
    if (!row) {
        row = qel_transform_new_row(t->nsrc);
        if (!row) return QEL_ITER_ERROR;
        t->idx = 0;
    }
    return qel_transform_stage_holding(es, t, row, &zip_longest_resume_fetch_kind, mark);
}

static PyObject *qelzip_longest_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    qel::OwnObj fill = qel::OwnObj::borrow(Py_None);
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyObject *found = nullptr;
        if (PyDict_GET_SIZE(kwargs) == 1 && PyDict_GetItemStringRef(kwargs, "fillvalue", &found) < 0)
            return nullptr;
        if (!found) {
            PyErr_SetString(PyExc_TypeError, "zip-longest takes only a fillvalue keyword argument");
            return nullptr;
        }
        fill.reset(found);
    }
    if (PyTuple_GET_SIZE(args) > 65535) {
        PyErr_SetString(PyExc_TypeError, "zip-longest takes at most 65535 iterables");
        return nullptr;
    }
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    QelZipLongest *z = as_zl(self);
    if (qel_transform_init_multi(as_transform(self), args) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    z->fill = fill.release();
    z->live = static_cast<uint16_t>(PyTuple_GET_SIZE(args));
    return self;
}

static int zip_longest_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_zl(self)->fill);
    return qel_transform_multi_traverse(self, visit, arg);
}

static int zip_longest_clear(PyObject *self) {
    QelZipLongest *z = as_zl(self);
    z->live = 0;
    Py_CLEAR(z->fill);
    return qel_transform_multi_clear(self);
}

QelEvaluatedTypeObject QelZipLongestType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.zip-longest", sizeof(QelZipLongest), qel_transform_multi_dealloc,
                       "QelZipLongest(*iterables, fillvalue=None) - native lazy zip-longest; iterable "
                       "both asynchronously (ambient await, qelvani-flattened) and synchronously "
                       "(demand path)",
                       zip_longest_traverse, zip_longest_clear, qelzip_longest_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(zip_longest_iter_step),
};
