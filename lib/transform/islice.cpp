// islice: the items at start, start + step, ... before stop. Items before
// the next index are taken from the source and dropped; once the count
// reaches stop no further item is taken.
#include "../transform.h"

static inline QelISlice *as_islice(void *o) { return static_cast<QelISlice *>(o); }

static QelOpResult islice_resume_skip(QelEvalState *es, void *state, PyObject *value);
static QelOpResult islice_resume_discard(QelEvalState *es, void *state, PyObject *item);
static QelOpResult islice_resume_emit(QelEvalState *es, void *state, PyObject *item);

static QEL_TRANSFORM_KIND(islice_resume_skip_kind, "islice-step", islice_resume_skip);
static QEL_TRANSFORM_KIND(islice_resume_discard_kind, "islice-step", islice_resume_discard);
static QEL_TRANSFORM_KIND(islice_resume_emit_kind, "islice-step", islice_resume_emit);

// An item was taken from the source and is emitted: the count and the next
// index advance. No index past an overflow of the next index can be
// reached, so without a stop the transform ends after this item.
static void islice_advance(QelTransform *t) {
    QelISlice *s = as_islice(t);
    Py_ssize_t cnt;
    if (__builtin_add_overflow(s->cnt, 1, &cnt)) {
        t->closed = 1;
    } else {
        s->cnt = cnt;
    }
    Py_ssize_t next;
    if (__builtin_add_overflow(s->next, s->step, &next)) {
        if (s->stop == -1) t->closed = 1;
        s->next = s->stop;
    } else if (s->stop != -1 && next > s->stop) {
        s->next = s->stop;
    } else {
        s->next = next;
    }
}

// An item was taken and dropped.
static void islice_count(QelTransform *t) {
    QelISlice *s = as_islice(t);
    if (__builtin_add_overflow(s->cnt, 1, &s->cnt)) {
        s->cnt = PY_SSIZE_T_MAX;
        t->closed = 1;
    }
}

// Skips to the next index, ends at stop, or fetches the item to emit (the
// delivered value is ignored).
static QelOpResult islice_resume_skip(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelISlice *s = as_islice(t);
    Py_XDECREF(value);
    if (PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    if (s->cnt < s->next) {
        QelOpResult r = QelEvalState_NextResume(es, t->source, nullptr, &islice_resume_discard_kind, t);
        QEL_TRANSFORM_FOLLOW(es, t, islice_resume_discard_kind, r);
    }
    if (s->stop != -1 && s->cnt >= s->stop) {
        PyErr_SetNone(PyExc_StopIteration);
        return qel_op_result(QEL_RES_RAISE);
    }
    QelOpResult r = QelEvalState_NextResume(es, t->source, nullptr, &islice_resume_emit_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, islice_resume_emit_kind, r);
}

static QelOpResult islice_resume_discard(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) return qel_transform_raise_end();
    Py_DECREF(item);
    islice_count(t);
    QEL_TRANSFORM_CONTINUE(es, t, islice_resume_skip_kind, nullptr);
}

static QelOpResult islice_resume_emit(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) return qel_transform_raise_end();
    islice_advance(t);
    QEL_TAIL_RETURN qel_transform_deliver(es, t, item);
}

int qel_islice_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelISlice *s = as_islice(t);
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy) return QEL_TF_PULL_FRAME;
    PyObject *x;
    while (s->cnt < s->next) {
        int got = qel_transform_pull(t->source, &x, depth);
        if (got != QEL_TF_PULL_ITEM) {
            if (got == QEL_TF_PULL_END) t->closed = 1;
            return got;
        }
        Py_DECREF(x);
        islice_count(t);
    }
    if (s->stop != -1 && s->cnt >= s->stop) {
        t->closed = 1;
        return QEL_TF_PULL_END;
    }
    int got = qel_transform_pull(t->source, &x, depth);
    if (got != QEL_TF_PULL_ITEM) {
        if (got == QEL_TF_PULL_END) t->closed = 1;
        return got;
    }
    islice_advance(t);
    *item = x;
    return QEL_TF_PULL_ITEM;
}

// The item fetched for the fetching step waiting in the relay: counted and
// handed on. The end of the source is handed on as the end of the islice,
// and an error as it is; neither changes the count, as with the islice's
// own emit step.
static QelOpResult islice_relay(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (item) {
        islice_advance(t);
    } else {
        (void)qel_transform_raise_end();
    }
    void *next_state = nullptr;
    const QelResumeKind *kind = qel_transform_relay_take(t, &next_state);
    if (!kind) [[unlikely]] {
        Py_XDECREF(item);
        return qel_transform_callable_gone();
    }
    QEL_TAIL_RETURN kind->fn(es, next_state, item);
}

static const QelResumeKind islice_relay_kind = {"islice-step", islice_relay, qel_transform_relay_clear, nullptr, 1};

int qel_islice_fetch_through(QelEvalState *es, QelTransform *t, const QelResumeKind *kind, void *state,
                             QelOpResult *out) {
    QelDynFrame *f = es->frame;
    if (!f || f->u.frame.code || t->closed || t->busy || t->unsettled) return 0;
    PyObject *item;
    int got = qel_islice_pull(t, &item, 0);
    if (got == QEL_TF_PULL_ITEM) {
        *out = qel_transform_fetch_item(es, item, kind, state);
        return 1;
    }
    if (got != QEL_TF_PULL_FRAME) {
        *out = qel_transform_fetch_failed(es, kind, state);
        return 1;
    }
    // The source needs the evaluator. Only an islice that is to emit the
    // next item is stepped in place; skipping is left to its own frame.
    QelISlice *s = as_islice(t);
    if (t->busy || t->closed || s->cnt < s->next || (s->stop != -1 && s->cnt >= s->stop)) return 0;
    qel_transform_relay_begin(t, kind, state);
    QelOpResult r = QelEvalState_NextResume(es, t->source, nullptr, &islice_relay_kind, t);
    if (r.kind == QEL_RES_RETURN) {
        // The item came at once: the relay is not armed.
        islice_advance(t);
        void *unused_state;
        (void)qel_transform_relay_take(t, &unused_state);
    }
    *out = r;
    return 1;
}

static QelIterStepResult islice_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    PyObject *item;
    int got = qel_islice_pull(t, &item, 0);
    if (got == QEL_TF_PULL_ITEM) {
        *out = item;
        return QEL_ITER_VALUE;
    }
    if (got == QEL_TF_PULL_END) return QEL_ITER_EXHAUSTED;
    if (got < 0) return qel_transform_step_abort(es, t, mark);
    // The source needs the evaluator: the skip step resumes from the count.
    return qel_transform_stage(es, t, nullptr, &islice_resume_skip_kind, mark);
}

// An index argument: None gives `none_value`; anything else must convert
// to a size of at least `least`. -2 with ValueError `message` otherwise.
static Py_ssize_t islice_index(PyObject *arg, Py_ssize_t none_value, Py_ssize_t least, const char *message) {
    if (arg == Py_None) return none_value;
    Py_ssize_t v = PyNumber_AsSsize_t(arg, PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    if (v < least) {
        PyErr_SetString(PyExc_ValueError, message);
        return -2;
    }
    return v;
}

static const char islice_indices_message[] =
    "Indices for islice() must be None or an integer: 0 <= x <= sys.maxsize.";
static const char islice_stop_message[] =
    "Stop argument for islice() must be None or an integer: 0 <= x <= sys.maxsize.";
static const char islice_step_message[] = "Step for islice() must be a positive integer or None.";

static PyObject *qelislice_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "islice takes no keyword arguments");
        return nullptr;
    }
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (nargs < 2 || nargs > 4) {
        PyErr_SetString(PyExc_TypeError, "islice expects 2 to 4 arguments: islice(iterable, stop) or "
                                         "islice(iterable, start, stop[, step])");
        return nullptr;
    }
    Py_ssize_t start = 0, stop, step = 1;
    if (nargs == 2) {
        stop = islice_index(PyTuple_GET_ITEM(args, 1), -1, 0, islice_stop_message);
        if (stop == -2) return nullptr;
    } else {
        start = islice_index(PyTuple_GET_ITEM(args, 1), 0, 0, islice_indices_message);
        if (start == -2) return nullptr;
        stop = islice_index(PyTuple_GET_ITEM(args, 2), -1, 0, islice_stop_message);
        if (stop == -2) return nullptr;
        if (nargs == 4) {
            step = islice_index(PyTuple_GET_ITEM(args, 3), 1, 1, islice_step_message);
            if (step == -2) return nullptr;
        }
    }
    PyObject *self = qel_transform_alloc(type, PyTuple_GET_ITEM(args, 0));
    if (!self) return nullptr;
    QelISlice *s = as_islice(self);
    s->next = start;
    s->stop = stop;
    s->step = step;
    return self;
}

QelEvaluatedTypeObject QelISliceType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.islice", sizeof(QelISlice), qel_transform_dealloc,
                       "QelISlice(iterable, stop) or QelISlice(iterable, start, stop[, step]) - native "
                       "lazy islice; iterable both asynchronously (ambient await, qelvani-flattened) and "
                       "synchronously (demand path)",
                       qel_transform_traverse, qel_transform_clear, qelislice_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(islice_iter_step),
};
