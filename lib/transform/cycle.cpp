// cycle: the items of the source, then the same items again and again. The
// first pass saves what it yields; the replay never touches the source.
#include "../transform.h"

static inline QelCycle *as_cycle(void *o) { return static_cast<QelCycle *>(o); }

static QelOpResult cycle_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult cycle_resume_deliver(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(cycle_resume_fetch_kind, "cycle-step", cycle_resume_fetch);
static QEL_TRANSFORM_KIND(cycle_resume_deliver_kind, "cycle-step", cycle_resume_deliver);

// The first pass ended: the source goes and the replay starts with the
// first saved item (a new reference), or NULL when nothing was saved.
static PyObject *cycle_start_replay(QelTransform *t) {
    QelCycle *c = as_cycle(t);
    Py_CLEAR(t->source);
    c->filled = 1;
    c->pos = 0;
    Py_ssize_t n = c->buf ? PyList_GET_SIZE(c->buf) : 0;
    if (n == 0) {
        t->closed = 1;
        return nullptr;
    }
    c->pos = n > 1 ? 1 : 0;
    return Py_NewRef(PyList_GET_ITEM(c->buf, 0));
}

// Fetches the next item of the first pass (the delivered value is ignored).
static QelOpResult cycle_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN qel_transform_resume_fetch<&cycle_resume_deliver_kind>(es, state, value);
}

// Saves and delivers the item; the source's end starts the replay.
static QelOpResult cycle_resume_deliver(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelCycle *c = as_cycle(t);
    if (item) {
        if (!c->buf || PyList_Append(c->buf, item) < 0) {
            Py_DECREF(item);
            return qel_transform_callable_gone();
        }
        QEL_TAIL_RETURN qel_transform_deliver(es, t, item);
    }
    if (!qel_transform_end_pending()) return qel_op_result(QEL_RES_RAISE);
    PyErr_Clear();
    PyObject *first = cycle_start_replay(t);
    if (!first) {
        PyErr_SetNone(PyExc_StopIteration);
        return qel_op_result(QEL_RES_RAISE);
    }
    QEL_TAIL_RETURN qel_transform_deliver(es, t, first);
}

// The next item of the first pass or of the replay, taken without the
// evaluator.
int qel_cycle_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelCycle *c = as_cycle(t);
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy) return QEL_TF_PULL_FRAME;
    if (c->filled) {
        Py_ssize_t n = PyList_GET_SIZE(c->buf);
        if (c->pos >= n) c->pos = 0;
        *item = Py_NewRef(PyList_GET_ITEM(c->buf, c->pos));
        c->pos = c->pos + 1 >= n ? 0 : c->pos + 1;
        return QEL_TF_PULL_ITEM;
    }
    PyObject *x;
    int got = qel_transform_pull(t->source, &x, depth);
    if (got == QEL_TF_PULL_END) {
        *item = cycle_start_replay(t);
        return *item ? QEL_TF_PULL_ITEM : QEL_TF_PULL_END;
    }
    if (got != QEL_TF_PULL_ITEM) return got;
    // The source's host code may have cleared the transform.
    if (!c->buf) {
        Py_DECREF(x);
        (void)qel_transform_callable_gone();
        return QEL_TF_PULL_ERROR;
    }
    if (PyList_Append(c->buf, x) < 0) {
        Py_DECREF(x);
        return QEL_TF_PULL_ERROR;
    }
    *item = x;
    return QEL_TF_PULL_ITEM;
}

static QelIterStepResult cycle_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (qel_transform_pull_settles(es, t, mark, qel_cycle_pull(t, out, 0), &res)) return res;
    return qel_transform_stage(es, t, nullptr, &cycle_resume_fetch_kind, mark);
}

static PyObject *qelcycle_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = qel_transform_new(type, args, kwargs, &cycle_spec);
    if (!self) return nullptr;
    as_cycle(self)->buf = PyList_New(0);
    if (!as_cycle(self)->buf) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

static int cycle_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_cycle(self)->buf);
    return qel_transform_traverse(self, visit, arg);
}

static int cycle_clear(PyObject *self) {
    Py_CLEAR(as_cycle(self)->buf);
    return qel_transform_clear(self);
}

QelEvaluatedTypeObject QelCycleType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.cycle", sizeof(QelCycle), qel_transform_dealloc,
                       "QelCycle(iterable) - native endless cycle; iterable both asynchronously (ambient "
                       "await, qelvani-flattened) and synchronously (demand path)",
                       cycle_traverse, cycle_clear, qelcycle_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(cycle_iter_step),
};
