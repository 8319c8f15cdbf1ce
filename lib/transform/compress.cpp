// compress: the data items whose selector is true, ending with whichever of
// the data and the selectors runs out first.
#include "../transform.h"

static QelOpResult compress_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult compress_resume_deliver(QelEvalState *es, void *state, PyObject *value);

static QEL_TRANSFORM_KIND(compress_resume_fetch_kind, "compress-step", compress_resume_fetch);
static QEL_TRANSFORM_KIND(compress_resume_deliver_kind, "compress-step", compress_resume_deliver);

// Fetches from the data (idx 0) or the selectors (idx 1); the delivered
// value is ignored.
static QelOpResult compress_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    Py_XDECREF(value);
    if (PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    if (!t->sources) return qel_transform_callable_gone();
    QelOpResult r = QelEvalState_NextResume(es, t->sources[t->idx], nullptr, &compress_resume_deliver_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, compress_resume_deliver_kind, r);
}

// A data item waits in `pending` for its selector; a true selector delivers
// it, a false one drops it and fetches again.
static QelOpResult compress_resume_deliver(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!value) return qel_transform_raise_end();
    if (t->idx == 0) {
        Py_XSETREF(t->pending, value);
        t->idx = 1;
        QEL_TRANSFORM_CONTINUE(es, t, compress_resume_fetch_kind, nullptr);
    }
    int truth = PyObject_IsTrue(value);
    Py_DECREF(value);
    if (truth < 0) return qel_op_result(QEL_RES_RAISE);
    t->idx = 0;
    PyObject *item = t->pending;
    t->pending = nullptr;
    if (truth && item) QEL_TAIL_RETURN qel_transform_deliver(es, t, item);
    Py_XDECREF(item);
    QEL_TRANSFORM_CONTINUE(es, t, compress_resume_fetch_kind, nullptr);
}

// The next data item whose selector is true, taken without the evaluator.
// A data item taken before a selector source that needs the evaluator waits
// in `stash` for the step, whose frame fetches its selector.
int qel_compress_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    for (;;) {
        if (t->closed) return QEL_TF_PULL_END;
        if (t->busy || t->stash) return QEL_TF_PULL_FRAME;
        // Host code run by a source may have cleared the transform.
        if (!t->sources || t->nsrc < 2) {
            (void)qel_transform_callable_gone();
            return QEL_TF_PULL_ERROR;
        }
        PyObject *data;
        int got = qel_transform_pull(t->sources[0], &data, depth);
        if (got != QEL_TF_PULL_ITEM) {
            if (got == QEL_TF_PULL_END) t->closed = 1;
            return got;
        }
        if (!t->sources || t->nsrc < 2) {
            Py_DECREF(data);
            (void)qel_transform_callable_gone();
            return QEL_TF_PULL_ERROR;
        }
        PyObject *sel;
        got = qel_transform_pull(t->sources[1], &sel, depth);
        if (got == QEL_TF_PULL_FRAME) {
            if (t->busy || t->stash) {
                // A step that the data source's host code started on this
                // transform is still under way: the data item cannot wait for
                // its selector, and is not dropped silently.
                Py_DECREF(data);
                PyErr_Format(PyExc_RuntimeError, "%s is already being iterated",
                             qel_transform_short_name(reinterpret_cast<PyObject *>(t)));
                return QEL_TF_PULL_ERROR;
            }
            t->stash = data;
            return QEL_TF_PULL_FRAME;
        }
        if (got != QEL_TF_PULL_ITEM) {
            Py_DECREF(data);
            if (got == QEL_TF_PULL_END) t->closed = 1;
            return got;
        }
        int truth = PyObject_IsTrue(sel);
        Py_DECREF(sel);
        if (truth > 0) {
            *item = data;
            return QEL_TF_PULL_ITEM;
        }
        Py_DECREF(data);
        if (truth < 0) return QEL_TF_PULL_ERROR;
    }
}

static QelIterStepResult compress_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                            PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (!t->stash && qel_transform_pull_settles(es, t, mark, qel_compress_pull(t, out, 0), &res)) return res;
    // The frame fetches the selector of a data item kept in `stash`, else a
    // data item first.
    PyObject *data = t->stash;
    t->stash = nullptr;
    uint16_t next = data ? 1 : 0;
    res = qel_transform_stage_holding(es, t, data, &compress_resume_fetch_kind, mark);
    if (res == QEL_ITER_INSTALLED_VALUE) t->idx = next;
    return res;
}

static PyObject *qelcompress_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "compress takes no keyword arguments");
        return nullptr;
    }
    PyObject *data, *selectors;
    if (!PyArg_UnpackTuple(args, "compress", 2, 2, &data, &selectors)) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    if (qel_transform_init_multi(as_transform(self), args) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

QelEvaluatedTypeObject QelCompressType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.compress", sizeof(QelTransformMulti), qel_transform_multi_dealloc,
                       "QelCompress(data, selectors) - native lazy compress; iterable both asynchronously "
                       "(ambient await, qelvani-flattened) and synchronously (demand path)",
                       qel_transform_multi_traverse, qel_transform_multi_clear, qelcompress_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(compress_iter_step),
};
