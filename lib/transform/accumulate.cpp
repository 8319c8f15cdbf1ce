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
        return qel_transform_deliver(es, t, Py_NewRef(item));
    }
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        PyObject *sum = PyNumber_Add(a->total, item);
        Py_DECREF(item);
        if (!sum) return qel_op_result(QEL_RES_RAISE);
        Py_SETREF(a->total, sum);
        return qel_transform_deliver(es, t, Py_NewRef(sum));
    }
    Py_XSETREF(t->pending, item);
    PyObject *args[2] = {a->total, item};
    QelOpResult r = QelEvalState_Call(es, fn, args, 2, nullptr, 0, &accumulate_resume_result_kind, t);
    QEL_TRANSFORM_FOLLOW(es, t, accumulate_resume_result_kind, r);
}

// The (settled) result of the callable is the new total.
static QelOpResult accumulate_resume_result(QelEvalState *es, void *state, PyObject *result) {
    QelTransform *t = static_cast<QelTransform *>(state);
    QelAccumulate *a = as_accumulate(t);
    Py_CLEAR(t->pending);
    if (!result) return qel_op_result(QEL_RES_RAISE);
    Py_XSETREF(a->total, result);
    return qel_transform_deliver(es, t, Py_NewRef(result));
}

static QelIterStepResult accumulate_iter_step(QelEvalState *es, PyObject *self, PyObject *send,
                                              PyObject **out) {
    QelTransform *t = as_transform(self);
    QelAccumulate *a = as_accumulate(t);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (a->initial) {
        Py_XSETREF(a->total, a->initial);
        a->initial = nullptr;
        *out = Py_NewRef(a->total);
        return QEL_ITER_VALUE;
    }
    PyObject *item;
    int got = qel_transform_pull(t->source, &item, 0);
    if (got == QEL_TF_PULL_FRAME) return qel_transform_stage(es, t, nullptr, &accumulate_resume_fetch_kind, mark);
    if (got < 0) return qel_transform_step_abort(es, t, mark);
    if (got == 0) {
        t->closed = 1;
        return QEL_ITER_EXHAUSTED;
    }
    if (!a->total) {
        a->total = item;
        *out = Py_NewRef(item);
        return QEL_ITER_VALUE;
    }
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        PyObject *sum = PyNumber_Add(a->total, item);
        Py_DECREF(item);
        if (!sum) return qel_transform_step_abort(es, t, mark);
        Py_SETREF(a->total, sum);
        *out = Py_NewRef(sum);
        return QEL_ITER_VALUE;
    }
    if (t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN)
        return qel_transform_stage(es, t, item, &accumulate_resume_fold_kind, mark);
    // The callable may step this transform again and replace the total
    // while it runs: the call holds its own reference.
    PyObject *total = Py_NewRef(a->total);
    PyObject *args[2] = {total, item};
    PyObject *result = PyObject_Vectorcall(fn, args, 2, nullptr);
    Py_DECREF(total);
    Py_DECREF(item);
    if (!result) return qel_transform_step_abort(es, t, mark);
    int plain = QelEval_ResultIsValue(result);
    if (plain < 0) {
        Py_DECREF(result);
        return qel_transform_step_abort(es, t, mark);
    }
    if (plain == 0) return qel_transform_stage(es, t, result, &accumulate_resume_result_kind, mark);
    Py_SETREF(a->total, result);
    *out = Py_NewRef(result);
    return QEL_ITER_VALUE;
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
