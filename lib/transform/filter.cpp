// filter and filterfalse: the items whose verdict is true (filter) or false
// (filterfalse). The verdict is the callable's result, awaited when it is an
// awaitable, or the item itself without a callable. One step may consume
// any number of items before it keeps one. A filter that another
// transform's step fetches from may run its steps on the fetching frame.
#include "../transform.h"

#include "../eval/eval_call.h"
#include "../stack.h"

static inline QelFilter *as_filter(void *o) { return static_cast<QelFilter *>(o); }

static QelOpResult filter_resume_do_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult filter_resume_do_invoke(QelEvalState *es, void *state, PyObject *item);
static QelOpResult filter_resume_after_verdict(QelEvalState *es, void *state, PyObject *verdict);

static QEL_TRANSFORM_KIND(filter_resume_do_fetch_kind, "filter-step", filter_resume_do_fetch);
static QEL_TRANSFORM_KIND(filter_resume_do_invoke_kind, "filter-step", filter_resume_do_invoke);
static QEL_TRANSFORM_KIND(filter_resume_after_verdict_kind, "filter-step", filter_resume_after_verdict);

// The truth of a verdict (borrowed) as keep (1), drop (0) or -1 on error.
static inline int filter_keeps(QelFilter *f, PyObject *verdict) {
    int truth = PyObject_IsTrue(verdict);
    if (truth < 0) return -1;
    return truth != f->invert;
}

// A failed or ended step, the error set: a filter stepped in place on the
// fetching frame hands it to the fetching step; else its frame raises.
static inline QelOpResult filter_fail(QelEvalState *es, void *state, PyObject *unused) {
    if (static_cast<QelTransform *>(state)->relay_kind) [[unlikely]]
        QEL_TAIL_RETURN qel_transform_relay_fail(es, state, unused);
    return qel_op_result(QEL_RES_RAISE);
}

// A kept item: a filter stepped in place on the fetching frame hands it to
// the fetching step; else it is delivered as any transform's item.
static inline QelOpResult filter_deliver(QelEvalState *es, void *state, PyObject *item) {
    if (static_cast<QelTransform *>(state)->relay_kind) [[unlikely]]
        QEL_TAIL_RETURN qel_transform_deliver_relayed(es, state, item);
    QEL_TAIL_RETURN qel_transform_deliver(es, state, item);
}

// The result of a fetch or call made for the step `step`, a failure going
// to filter_fail.
#define FILTER_FOLLOW(es, t, step, res)                                                      \
    do {                                                                                     \
        if ((res).kind == QEL_RES_RAISE) QEL_TAIL_RETURN filter_fail((es), (t), nullptr); \
        QEL_TRANSFORM_FOLLOW(es, t, step, res);                                              \
    } while (0)

// Fetches the next item inside the evaluator.
static QelOpResult filter_resume_do_fetch(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    Py_XDECREF(value);
    if (PyErr_Occurred()) QEL_TAIL_RETURN filter_fail(es, t, nullptr);
    QelOpResult r = QelEvalState_NextResume(es, t->source, nullptr, &filter_resume_do_invoke_kind, t);
    FILTER_FOLLOW(es, t, filter_resume_do_invoke_kind, r);
}

// Without a callable the item decides; with one it waits in `pending` for
// its verdict.
static QelOpResult filter_resume_do_invoke(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) {
        (void)qel_transform_raise_end();
        QEL_TAIL_RETURN filter_fail(es, t, nullptr);
    }
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        int keep = filter_keeps(as_filter(t), item);
        if (keep < 0) {
            Py_DECREF(item);
            QEL_TAIL_RETURN filter_fail(es, t, nullptr);
        }
        if (keep) QEL_TAIL_RETURN filter_deliver(es, t, item);
        Py_DECREF(item);
        QEL_TRANSFORM_CONTINUE(es, t, filter_resume_do_fetch_kind, nullptr);
    }
    Py_XSETREF(t->pending, item);
    QelOpResult r = qel_transform_call(es, t, fn, &item, 1, &filter_resume_after_verdict_kind, t);
    FILTER_FOLLOW(es, t, filter_resume_after_verdict_kind, r);
}

// The (settled) verdict on the item in `pending`.
static QelOpResult filter_resume_after_verdict(QelEvalState *es, void *state, PyObject *verdict) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!verdict) QEL_TAIL_RETURN filter_fail(es, t, nullptr);
    int keep = filter_keeps(as_filter(t), verdict);
    Py_DECREF(verdict);
    if (keep < 0) QEL_TAIL_RETURN filter_fail(es, t, nullptr);
    PyObject *item = t->pending;
    t->pending = nullptr;
    if (keep && item) QEL_TAIL_RETURN filter_deliver(es, t, item);
    Py_XDECREF(item);
    QEL_TRANSFORM_CONTINUE(es, t, filter_resume_do_fetch_kind, nullptr);
}

int qel_filter_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelFilter *f = as_filter(t);
    for (;;) {
        if (t->closed) return QEL_TF_PULL_END;
        bool has_fn = t->fn.cs_callable != nullptr;
        if (t->busy || t->stash || (has_fn && t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN)) return QEL_TF_PULL_FRAME;
        PyObject *x;
        int got = qel_transform_pull(t->source, &x, depth);
        if (got != QEL_TF_PULL_ITEM) {
            if (got == QEL_TF_PULL_END) t->closed = 1;
            return got;
        }
        int keep;
        if (has_fn) {
            int truth;
            got = qel_transform_pull_verdict(t, x, &truth);
            keep = got == QEL_TF_PULL_ITEM ? truth != f->invert : 0;
        } else {
            keep = filter_keeps(f, x);
            got = keep < 0 ? QEL_TF_PULL_ERROR : QEL_TF_PULL_ITEM;
        }
        if (got == QEL_TF_PULL_ITEM && keep) {
            *item = x;
            return QEL_TF_PULL_ITEM;
        }
        Py_DECREF(x);
        if (got != QEL_TF_PULL_ITEM) return got;
    }
}

// A direct predicate on an item that cannot be awaited (borrowed; `pending`
// takes its own reference): the step's frame is installed armed with the
// verdict step and the predicate called from here, its frame right above,
// as the invoke step would call it once the prologue had handed the item
// over (an awaitable item would be awaited first: it takes that way). Only
// while no poll is due, so that the prologue's poll is not skipped.
static QelIterStepResult filter_invoke_direct(QelEvalState *es, QelTransform *t, PyObject *item,
                                              QelDynNode *mark) {
    QelIterStepResult res = qel_transform_stage(es, t, nullptr, &filter_resume_after_verdict_kind, mark);
    if (res != QEL_ITER_INSTALLED_VALUE) return res;
    Py_XSETREF(t->pending, Py_NewRef(item));
    QelOpResult r = qel_transform_call(es, t, t->fn.cs_callable, &item, 1, &filter_resume_after_verdict_kind, t);
    switch (r.kind) {
    case QEL_RES_NORMAL:
    case QEL_RES_REPROLOGUE:
    case QEL_RES_POLL:
        Py_XDECREF(r.val);
        return QEL_ITER_INSTALLED_VALUE;
    case QEL_RES_RETURN:
        // A verdict at once waits on the step frame's stack for its step.
        if (QelStack_PUSH(es->block, r.val) < 0) return qel_transform_step_abort(es, t, mark);
        return QEL_ITER_INSTALLED_VALUE;
    default:
        Py_XDECREF(r.val);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "transform call gave an unexpected result");
        return qel_transform_step_abort(es, t, mark);
    }
}

static QelIterStepResult filter_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (t->stash) return qel_transform_stage_verdict(es, t, &filter_resume_after_verdict_kind, mark);
    PyObject *fn = t->fn.cs_callable;
    if (!fn || t->fn.cs_kind == QEL_CALL_SHAPE_PLAIN) {
        PyObject *item;
        int got = qel_filter_pull(t, &item, 0);
        if (got == QEL_TF_PULL_ITEM) {
            *out = item;
            return QEL_ITER_VALUE;
        }
        if (got == QEL_TF_PULL_END) return QEL_ITER_EXHAUSTED;
        if (got < 0) return qel_transform_step_abort(es, t, mark);
        if (t->stash) return qel_transform_stage_verdict(es, t, &filter_resume_after_verdict_kind, mark);
        return qel_transform_stage(es, t, nullptr, &filter_resume_do_fetch_kind, mark);
    }
    PyObject *item;
    int got = qel_transform_pull(t->source, &item, 0);
    if (got == QEL_TF_PULL_FRAME) return qel_transform_stage(es, t, nullptr, &filter_resume_do_fetch_kind, mark);
    if (got < 0) return qel_transform_step_abort(es, t, mark);
    if (got == 0) {
        t->closed = 1;
        return QEL_ITER_EXHAUSTED;
    }
    PyAsyncMethods *am = Py_TYPE(item)->tp_as_async;
    if (t->fn.cs_direct && !qel_eval_breaker_set(es) && (!am || !am->am_await)) {
        res = filter_invoke_direct(es, t, item, mark);
        Py_DECREF(item);
        return res;
    }
    return qel_transform_stage(es, t, item, &filter_resume_do_invoke_kind, mark);
}

int qel_filter_fetch_through(QelEvalState *es, QelTransform *t, const QelResumeKind *kind, void *state,
                             QelOpResult *out) {
    QelDynFrame *f = es->frame;
    if (!f || f->u.frame.code || t->closed || t->busy || t->stash || t->unsettled) return 0;
    if (!t->fn.cs_callable || t->fn.cs_kind == QEL_CALL_SHAPE_PLAIN) {
        PyObject *item;
        int got = qel_filter_pull(t, &item, 0);
        if (got == QEL_TF_PULL_ITEM) {
            *out = qel_transform_fetch_item(es, item, kind, state);
            return 1;
        }
        if (got != QEL_TF_PULL_FRAME) {
            *out = qel_transform_fetch_failed(es, kind, state);
            return 1;
        }
        // What the pull kept for the filter's own frame is staged by its step.
        if (t->stash || t->busy || t->closed) return 0;
    }
    // The fetching frame runs the filter's fetch step at the next prologue
    // pass; the item comes to the fetching step through the relay.
    qel_transform_relay_begin(t, kind, state);
    qel_transform_park(es, t, &filter_resume_do_fetch_kind, nullptr);
    *out = qel_op_result(QEL_RES_REPROLOGUE);
    return 1;
}

static PyObject *qelfilter_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return qel_transform_new(type, args, kwargs, &filter_spec);
}

static PyObject *qelfilterfalse_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    PyObject *self = qel_transform_new(type, args, kwargs, &filter_spec);
    if (self) as_filter(self)->invert = 1;
    return self;
}

QelEvaluatedTypeObject QelFilterType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.filter", sizeof(QelFilter), qel_transform_dealloc,
                       "QelFilter(func, iterable) - native lazy filter; a None func keeps truthy "
                       "elements; iterable both asynchronously (ambient await, qelvani-flattened) and "
                       "synchronously (demand path)",
                       qel_transform_traverse, qel_transform_clear, qelfilter_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(filter_iter_step),
};

// filterfalse shares filter's layout and takes its printed form, host
// iteration and methods from it.
QelEvaluatedTypeObject QelFilterFalseType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.filterfalse",
        .tp_basicsize = sizeof(QelFilter),
        .tp_dealloc = qel_transform_dealloc,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_doc = "QelFilterFalse(func, iterable) - native lazy filterfalse; keeps what filter would "
                  "drop. A None func keeps falsey elements",
        .tp_traverse = qel_transform_traverse,
        .tp_clear = qel_transform_clear,
        .tp_base = &QelFilterType.type,
        .tp_new = qelfilterfalse_new,
    },
    {},
    QEL_TRANSFORM_ITER_SLOTS(filter_iter_step),
};
