// accumulate: running totals of the source's items, by addition or by a
// two-argument callable (called with the total so far and the item), with
// an optional initial value answered first.
#include "../transform.h"

#include "../eval/eval_call.h"
#include "../eval/eval_iter.h"

static inline QelAccumulate *as_accumulate(void *o) { return static_cast<QelAccumulate *>(o); }

static QelOpResult accumulate_resume_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult accumulate_resume_fold(QelEvalState *es, void *state, PyObject *item);
static QelOpResult accumulate_resume_result(QelEvalState *es, void *state, PyObject *result);

static QEL_TRANSFORM_KIND(accumulate_resume_fetch_kind, "accumulate-step", accumulate_resume_fetch);
static QEL_TRANSFORM_KIND(accumulate_resume_fold_kind, "accumulate-step", accumulate_resume_fold);
static QEL_TRANSFORM_KIND(accumulate_resume_result_kind, "accumulate-step", accumulate_resume_result);

// Fetches the next item inside the evaluator.
static QelOpResult accumulate_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN qel_transform_resume_fetch<&accumulate_resume_fold_kind>(es, state, value);
}

// Folds the item into the total: the first item is the total, then the sum
// or the callable's result.
static QelOpResult accumulate_resume_fold(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelAccumulate *a = as_accumulate(t);
    if (!item) return qel_transform_raise_end();
    if (!a->total) {
        a->total = item;
        QEL_TAIL_RETURN qel_transform_deliver(es, t, Py_NewRef(item));
    }
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        PyObject *sum = PyNumber_Add(a->total, item);
        Py_DECREF(item);
        if (!sum) return qel_op_result(QEL_RES_RAISE);
        Py_SETREF(a->total, sum);
        QEL_TAIL_RETURN qel_transform_deliver(es, t, Py_NewRef(sum));
    }
    Py_XSETREF(t->pending, item);
    PyObject *args[2] = {a->total, item};
    QelOpResult r = qel_transform_call(es, t, fn, args, 2, &accumulate_resume_result_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, accumulate_resume_result_kind, r);
}

// The (settled) result of the callable is the new total.
static QelOpResult accumulate_resume_result(QelEvalState *es, void *state, PyObject *result) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelAccumulate *a = as_accumulate(t);
    Py_CLEAR(t->pending);
    if (!result) return qel_op_result(QEL_RES_RAISE);
    Py_XSETREF(a->total, result);
    QEL_TAIL_RETURN qel_transform_deliver(es, t, Py_NewRef(result));
}

// The next total of a plain callable or of the addition, taken without the
// evaluator; a FRAME-kind callable is left to the step.
int qel_accumulate_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    QelAccumulate *a = as_accumulate(t);
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy || t->stash) return QEL_TF_PULL_FRAME;
    if (a->initial) {
        Py_XSETREF(a->total, a->initial);
        a->initial = nullptr;
        *item = Py_NewRef(a->total);
        return QEL_TF_PULL_ITEM;
    }
    if (t->fn.cs_callable && t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN) return QEL_TF_PULL_FRAME;
    PyObject *x;
    int got = qel_transform_pull(t->source, &x, depth);
    if (got != QEL_TF_PULL_ITEM) {
        if (got == QEL_TF_PULL_END) t->closed = 1;
        return got;
    }
    if (!a->total) {
        a->total = x;
        *item = Py_NewRef(x);
        return QEL_TF_PULL_ITEM;
    }
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        PyObject *sum = PyNumber_Add(a->total, x);
        Py_DECREF(x);
        if (!sum) return QEL_TF_PULL_ERROR;
        Py_SETREF(a->total, sum);
        *item = Py_NewRef(sum);
        return QEL_TF_PULL_ITEM;
    }
    // The callable may step this transform again and replace the total
    // while it runs: the call holds its own references.
    Py_INCREF(fn);
    PyObject *args[2] = {Py_NewRef(a->total), x};
    PyObject *result = PyObject_Vectorcall(fn, args, 2, nullptr);
    Py_DECREF(args[0]);
    Py_DECREF(x);
    Py_DECREF(fn);
    if (!result) return QEL_TF_PULL_ERROR;
    int plain = qel_transform_result_plain(result);
    if (plain < 0) {
        Py_DECREF(result);
        return QEL_TF_PULL_ERROR;
    }
    if (plain == 0) {
        // An awaitable total is awaited in this transform's own frame, which
        // the consumer's step installs.
        Py_XSETREF(t->stash, result);
        return QEL_TF_PULL_FRAME;
    }
    Py_SETREF(a->total, result);
    *item = Py_NewRef(result);
    return QEL_TF_PULL_ITEM;
}

static QelIterStepResult accumulate_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                              PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (!t->stash && qel_transform_pull_settles(es, t, mark, qel_accumulate_pull(t, out, 0), &res)) return res;
    if (t->stash) {
        PyObject *result = t->stash;
        t->stash = nullptr;
        return qel_transform_stage(es, t, result, &accumulate_resume_result_kind, mark);
    }
    if (as_accumulate(t)->total && t->fn.cs_callable && t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN) {
        // A callable that installs frames folds in the step's frame; the item
        // is taken here when the source gives it at once.
        PyObject *item;
        int got = qel_transform_pull(t->source, &item, 0);
        if (got == QEL_TF_PULL_ITEM) return qel_transform_stage(es, t, item, &accumulate_resume_fold_kind, mark);
        if (got < 0) return qel_transform_step_abort(es, t, mark);
        if (got == QEL_TF_PULL_END) {
            t->closed = 1;
            return QEL_ITER_EXHAUSTED;
        }
    }
    return qel_transform_stage(es, t, nullptr, &accumulate_resume_fetch_kind, mark);
}

// accumulate(iterable, func=None, *, initial=None).
static PyObject *qelaccumulate_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"iterable", "func", "initial", nullptr};
    PyObject *iterable = nullptr, *func = Py_None, *initial = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$O:accumulate", const_cast<char **>(kwlist), &iterable,
                                     &func, &initial))
        return nullptr;
    if (func != Py_None && !PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "accumulate func must be callable or None");
        return nullptr;
    }
    PyObject *self = qel_transform_alloc(type, iterable);
    if (!self) return nullptr;
    QelTransform *t = as_transform(self);
    if (func != Py_None) QelCallShape_Init(&t->fn, func);
    if (initial != Py_None) as_accumulate(t)->initial = Py_NewRef(initial);
    return self;
}

static int accumulate_traverse(PyObject *self, visitproc visit, void *arg) {
    QelAccumulate *a = as_accumulate(self);
    Py_VISIT(a->total);
    Py_VISIT(a->initial);
    return qel_transform_traverse(self, visit, arg);
}

static int accumulate_clear(PyObject *self) {
    QelAccumulate *a = as_accumulate(self);
    Py_CLEAR(a->total);
    Py_CLEAR(a->initial);
    return qel_transform_clear(self);
}

QelEvaluatedTypeObject QelAccumulateType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.accumulate", sizeof(QelAccumulate), qel_transform_dealloc,
                       "QelAccumulate(iterable, func=None, *, initial=None) - native lazy accumulate; "
                       "iterable both asynchronously (ambient await, qelvani-flattened) and "
                       "synchronously (demand path)",
                       accumulate_traverse, accumulate_clear, qelaccumulate_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(accumulate_iter_step),
};
