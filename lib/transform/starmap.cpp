// starmap: the callable applied to the elements of every item of the
// source (any iterable item is taken as its tuple of arguments), an
// awaitable result awaited.
#include "../transform.h"

#include "../eval/eval_call.h"

// Calls a function once for an item of the source, with the item's elements spread as positional
// arguments, and gives the result as the next item. A step first tries to finish without a frame:
// a plain callable goes through the pull function, and for another kind the step pulls the item
// itself. What cannot be settled so is staged as a frame that enters the chain of resume functions
// where the work stopped: fetch, invoke or deliver. The QelTransform is the shared state; its
// stash hands a finished call's result over to the step.
static QelOpResult starmap_resume_start_fetch(QelEvalState *es, void *state, PyObject *value);
static QelOpResult starmap_resume_invoke(QelEvalState *es, void *state, PyObject *item);
static QelOpResult starmap_resume_after_result(QelEvalState *es, void *state, PyObject *result);

static QEL_TRANSFORM_KIND(starmap_resume_start_fetch_kind, "starmap-step", starmap_resume_start_fetch);
static QEL_TRANSFORM_KIND(starmap_resume_invoke_kind, "starmap-step", starmap_resume_invoke);
static QEL_TRANSFORM_KIND(starmap_resume_after_result_kind, "starmap-step", starmap_resume_after_result);

// Fetches the next item inside the evaluator.
static QelOpResult starmap_resume_start_fetch(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN qel_transform_resume_fetch<&starmap_resume_invoke_kind>(es, state, value);
}

// Calls the callable with the item's elements.
static QelOpResult starmap_resume_invoke(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    if (!item) return qel_transform_raise_end();
    PyObject *args = PySequence_Tuple(item);
    // The tuple is a reference of its own (for an exact tuple, the same object again), so the item
    // is dropped before the failure test and neither path has to release it.
    Py_DECREF(item);
    if (!args) return qel_op_result(QEL_RES_RAISE);
    // Read after the conversion, since iterating the item can run host code that clears the
    // transform and empties this field.
    PyObject *fn = t->fn.cs_callable;
    if (!fn) {
        Py_DECREF(args);
        return qel_transform_callable_gone();
    }
    // The argument vector points into the tuple, so args is released after the call. An item (2,
    // 5) gives the two arguments 2 and 5; an empty item gives a call with none.
    QelOpResult r = qel_transform_call(es, t, fn, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                       &starmap_resume_after_result_kind, t);
    Py_DECREF(args);
    QEL_TRANSFORM_FOLLOW(es, t, starmap_resume_after_result_kind, r);
}

// The (settled) result is the item.
static QelOpResult starmap_resume_after_result(QelEvalState *es, void *state, PyObject *result) {
    if (!result) return qel_op_result(QEL_RES_RAISE);
    QEL_TAIL_RETURN qel_transform_deliver(es, static_cast<QelTransform *>(state), result);
}

// A plain callable's result for the next item, taken without the
// evaluator; a FRAME-kind callable is left to the step.
int qel_starmap_pull(QelTransform *t, PyObject **item, int depth) {
    *item = nullptr;
    PyObject *x;
    int got = qel_transform_pull_argument(t, &x, depth);
    if (got != QEL_TF_PULL_ITEM) return got;
    PyObject *args = PySequence_Tuple(x);
    Py_DECREF(x);
    if (!args) return QEL_TF_PULL_ERROR;
    // The conversion's host code, like the source's, may have cleared the
    // transform: the call checks.
    int r = qel_transform_pull_call(t, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), item);
    Py_DECREF(args);
    return r;
}

static QelIterStepResult starmap_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    QelTransform *t = as_transform(self);
    QelDynNode *mark = es->dyn_top;
    QelIterStepResult res;
    if (!qel_transform_step_ready(t, send, out, &res)) return res;
    if (t->fn.cs_kind == QEL_CALL_SHAPE_PLAIN) {
        // Pull only while nothing is stashed, because a stashed result belongs to an item already
        // taken. The stash is read after the pull, so a result parked during it is staged for
        // delivery too.
        if (!t->stash && qel_transform_pull_settles(es, t, mark, qel_starmap_pull(t, out, 0), &res)) return res;
        PyObject *result = t->stash;
        t->stash = nullptr;
        if (result) return qel_transform_stage(es, t, result, &starmap_resume_after_result_kind, mark);
        return qel_transform_stage(es, t, nullptr, &starmap_resume_start_fetch_kind, mark);
    }
    PyObject *item;
    int got = qel_transform_pull(t->source, &item, 0);
    if (got == QEL_TF_PULL_FRAME) return qel_transform_stage(es, t, nullptr, &starmap_resume_start_fetch_kind, mark);
    if (got < 0) return qel_transform_step_abort(es, t, mark);
    if (got == 0) {
        t->closed = 1;
        return QEL_ITER_EXHAUSTED;
    }
    // Without a direct call the item goes to the frame unconverted, since the invoke step makes
    // the tuple itself.
    if (!t->fn.cs_direct) return qel_transform_stage(es, t, item, &starmap_resume_invoke_kind, mark);
    PyObject *args = PySequence_Tuple(item);
    Py_DECREF(item);
    if (!args) return qel_transform_step_abort(es, t, mark);
    res = qel_transform_call_direct(es, t, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args),
                                    &starmap_resume_after_result_kind, mark, out);
    Py_DECREF(args);
    return res;
}

static PyObject *qelstarmap_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return qel_transform_new(type, args, kwargs, &starmap_spec);
}

QelEvaluatedTypeObject QelStarMapType = {
    QEL_TRANSFORM_TYPE("qelvani.lib.starmap", sizeof(QelTransform), qel_transform_dealloc,
                       "QelStarMap(func, iterable) - native lazy starmap; iterable both asynchronously "
                       "(ambient await, qelvani-flattened) and synchronously (demand path)",
                       qel_transform_traverse, qel_transform_clear, qelstarmap_new),
    {},
    QEL_TRANSFORM_ITER_SLOTS(starmap_iter_step),
};
