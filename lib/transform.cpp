// Lazy transforms: the shared head record, the generic constructor, the
// pieces of the step protocol every transform is built from (the direct
// pull from any source among them), the resume-step services of their
// frames, the base iteration slots, collection, the printed form and the
// registration.
#include "transform.h"

#include <cstring>

#include "dynchain/dyn_walk.h"
#include "eval/eval_await.h"
#include "eval/eval_call.h"
#include "eval/eval_iter.h"
#include "owned.h"
#include "stack.h"

using qel::OwnObj;

const QelTransformSpec map_spec = {1, QEL_TF_NONE_REJECT};
const QelTransformSpec filter_spec = {1, QEL_TF_NONE_BARE};
const QelTransformSpec dropwhile_spec = {1, QEL_TF_NONE_REJECT};
const QelTransformSpec takewhile_spec = {1, QEL_TF_NONE_REJECT};
const QelTransformSpec starmap_spec = {1, QEL_TF_NONE_REJECT};
const QelTransformSpec cycle_spec = {0, QEL_TF_NONE_REJECT};
const QelTransformSpec pairwise_spec = {0, QEL_TF_NONE_REJECT};

const char *qel_transform_short_name(PyObject *self) {
    const char *name = Py_TYPE(self)->tp_name;
    const char *dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// ---------------------------------------------------------------------------
// Construction

PyObject *qel_transform_new(PyTypeObject *type, PyObject *args, PyObject *kwargs,
                            const QelTransformSpec *spec) {
    const char *name = std::strrchr(type->tp_name, '.');
    name = name ? name + 1 : type->tp_name;
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_Format(PyExc_TypeError, "%s takes no keyword arguments", name);
        return nullptr;
    }
    PyObject *func = nullptr, *iterable = nullptr;
    if (spec->has_callable) {
        if (!PyArg_UnpackTuple(args, name, 2, 2, &func, &iterable)) return nullptr;
        if (!PyCallable_Check(func) && !(spec->none_means == QEL_TF_NONE_BARE && func == Py_None)) {
            PyErr_Format(PyExc_TypeError, "%s func must be callable%s", name,
                         spec->none_means == QEL_TF_NONE_BARE ? " or None" : "");
            return nullptr;
        }
    } else if (!PyArg_UnpackTuple(args, name, 1, 1, &iterable)) {
        return nullptr;
    }
    PyObject *self = qel_transform_alloc(type, iterable);
    if (self && func && func != Py_None) QelCallShape_Init(&as_transform(self)->fn, func);
    return self;
}

PyObject *qel_transform_alloc(PyTypeObject *type, PyObject *iterable) {
    // The allocation zero-fills the object, tails included.
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    QelTransform *t = as_transform(self);
    t->sources = &t->source;
    t->nsrc = 1;
    t->fn.cs_kind = QEL_CALL_SHAPE_PLAIN;
    t->source = qel_iter_acquire(iterable);
    if (!t->source) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

int qel_transform_init_multi(QelTransform *t, PyObject *args) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject *srcs = PyTuple_New(n);
    if (!srcs) return -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *it = qel_iter_acquire(PyTuple_GET_ITEM(args, i));
        if (!it) {
            Py_DECREF(srcs);
            return -1;
        }
        PyTuple_SET_ITEM(srcs, i, it);
    }
    QelTransformMulti *m = reinterpret_cast<QelTransformMulti *>(t);
    m->srcs = srcs;
    t->sources = &PyTuple_GET_ITEM(srcs, 0);
    t->nsrc = static_cast<uint16_t>(n);
    t->fn.cs_kind = QEL_CALL_SHAPE_PLAIN;
    return 0;
}

// ---------------------------------------------------------------------------
// The step protocol

// The answer of a step that may not go on: an unsettled item a pull gave
// back, which comes before everything after it, even an end the pull met
// after taking it; else exhausted when closed, an error when busy or sent a
// value other than None.
[[gnu::cold]] int qel_transform_step_refused(QelTransform *t, PyObject *send, PyObject **out,
                                             QelIterStepResult *result) {
    if (t->unsettled && !t->busy && (!send || send == Py_None)) {
        *out = t->unsettled;
        t->unsettled = nullptr;
        *result = QEL_ITER_VALUE;
        return 0;
    }
    if (t->closed) {
        *result = QEL_ITER_EXHAUSTED;
        return 0;
    }
    PyObject *self = reinterpret_cast<PyObject *>(t);
    if (t->busy) {
        // What a direct pull kept for this step's frame cannot be staged any
        // more: host code the pull ran started another step meanwhile.
        Py_CLEAR(t->stash);
        PyErr_Format(PyExc_RuntimeError, "%s is already being iterated", qel_transform_short_name(self));
        *result = QEL_ITER_ERROR;
        return 0;
    }
    if (send && send != Py_None) {
        PyErr_Format(PyExc_TypeError, "can't send a value into a %s; it takes none",
                     qel_transform_short_name(self));
        *result = QEL_ITER_ERROR;
        return 0;
    }
    return 1;
}

QelIterStepResult qel_transform_step_abort(QelEvalState *es, QelTransform *t, QelDynNode *mark) {
    // A busy transform's pending value belongs to the step whose frame is
    // installed (one that host code run by this step started), not to this one.
    if (!t->busy) Py_CLEAR(t->pending);
    if (es->dyn_top != mark) {
        PyObject *saved = PyErr_GetRaisedException();
        QelOpResult r = qel_dyn_unwind_to_node(es, mark, QEL_XFER_EVENT_RAISE, nullptr);
        // A leave step that would await cannot be waited for here.
        Py_XDECREF(r.val);
        PyErr_Clear();
        PyErr_SetRaisedException(saved);
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "transform step failed without an exception");
    return QEL_ITER_ERROR;
}

// Refuses a second step frame: host code run on the direct path (a source,
// a plain callable) may have started another step of this transform that now
// waits with its frame installed. 1 when refused, with the exception set.
static int tf_refuse_busy(QelTransform *t) {
    if (!t->busy) return 0;
    PyErr_Format(PyExc_RuntimeError, "%s is already being iterated",
                 qel_transform_short_name(reinterpret_cast<PyObject *>(t)));
    return 1;
}

[[gnu::cold]] int qel_transform_pull_failed(void) {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return QEL_TF_PULL_ERROR;
    PyErr_Clear();
    return QEL_TF_PULL_END;
}

// The direct pull of a transform type, or NULL for a type without one. The
// transform types are static and cannot be subclassed, so the exact type
// decides.
static inline QelTransformPullFn tf_pull_of(PyTypeObject *type) {
    if (type == &QelMapType.type) return qel_map_pull;
    if (type == &QelFilterType.type || type == &QelFilterFalseType.type) return qel_filter_pull;
    if (type == &QelISliceType.type) return qel_islice_pull;
    if (type == &QelZipType.type) return qel_zip_pull;
    if (type == &QelAccumulateType.type) return qel_accumulate_pull;
    if (type == &QelChainType.type) return qel_chain_pull;
    if (type == &QelStarMapType.type) return qel_starmap_pull;
    if (type == &QelDropWhileType.type) return qel_dropwhile_pull;
    if (type == &QelTakeWhileType.type) return qel_takewhile_pull;
    if (type == &QelCompressType.type) return qel_compress_pull;
    if (type == &QelPairwiseType.type) return qel_pairwise_pull;
    if (type == &QelCycleType.type) return qel_cycle_pull;
    if (type == &QelBatchedType.type) return qel_batched_pull;
    if (type == &QelZipLongestType.type) return qel_zip_longest_pull;
    return nullptr;
}

// The item a pull took from the transform `src`, for another transform's
// logic: a plain value is answered (ITEM). An awaitable one goes back to
// `src` (FRAME): the puller's frame fetches it from there and has it settled,
// as it settles every item fetched from a transform. ERROR when the test
// fails, or when host code the pull ran left another item given back.
[[gnu::cold]] static int tf_pull_awaitable_item(QelTransform *src, PyObject **item) {
    int plain = QelEval_ResultIsValue(*item);
    if (plain > 0) return QEL_TF_PULL_ITEM;
    if (plain == 0 && !src->unsettled) {
        src->unsettled = *item;
        *item = nullptr;
        return QEL_TF_PULL_FRAME;
    }
    Py_CLEAR(*item);
    if (plain == 0)
        PyErr_Format(PyExc_RuntimeError, "%s is already being iterated",
                     qel_transform_short_name(reinterpret_cast<PyObject *>(src)));
    return QEL_TF_PULL_ERROR;
}

int qel_transform_pull_any(PyObject *src, PyObject **item, int depth) {
    *item = nullptr;
    if (!src) return QEL_TF_PULL_FRAME;
    QelTransformPullFn pull = tf_pull_of(Py_TYPE(src));
    if (!pull) return QelIter_CheckSync(src) ? qel_transform_direct_next(src, item) : QEL_TF_PULL_FRAME;
    QelTransform *s = as_transform(src);
    if (depth >= QEL_TF_PULL_DEPTH_MAX || s->unsettled) return QEL_TF_PULL_FRAME;
    // Host code the pull runs may drop the last other reference to the source.
    Py_INCREF(src);
    int got = pull(s, item, depth + 1);
    if (got == QEL_TF_PULL_ITEM) {
        PyAsyncMethods *am = Py_TYPE(*item)->tp_as_async;
        if (am && am->am_await) [[unlikely]] got = tf_pull_awaitable_item(s, item);
    }
    Py_DECREF(src);
    return got;
}

QelIterStepResult qel_transform_stage(QelEvalState *es, QelTransform *t, PyObject *value,
                                      const QelResumeKind *kind, QelDynNode *mark) {
    if (tf_refuse_busy(t)) {
        Py_XDECREF(value);
        return qel_transform_step_abort(es, t, mark);
    }
    if (!QelResumeFrame_Install(es, kind, t, &t->cached_frame)) {
        Py_XDECREF(value);
        return qel_transform_step_abort(es, t, mark);
    }
    t->busy = 1;
    if (value && QelStack_PUSH(es->block, value) < 0) return qel_transform_step_abort(es, t, mark);
    return QEL_ITER_INSTALLED_VALUE;
}

QelIterStepResult qel_transform_answer(QelEvalState *es, QelTransform *t, PyObject *result,
                                       const QelResumeKind *kind, QelDynNode *mark, PyObject **out) {
    if (!result) return qel_transform_step_abort(es, t, mark);
    int plain = qel_transform_result_plain(result);
    if (plain > 0) {
        *out = result;
        return QEL_ITER_VALUE;
    }
    if (plain < 0) {
        Py_DECREF(result);
        return qel_transform_step_abort(es, t, mark);
    }
    return qel_transform_stage(es, t, result, kind, mark);
}

QelIterStepResult qel_transform_call_direct(QelEvalState *es, QelTransform *t, PyObject *const *args,
                                            Py_ssize_t nargs, const QelResumeKind *kind,
                                            QelDynNode *mark, PyObject **out) {
    if (tf_refuse_busy(t)) return qel_transform_step_abort(es, t, mark);
    QelOpResult r = qel_transform_call(es, t, t->fn.cs_callable, args, nargs, nullptr, nullptr);
    switch (r.kind) {
    case QEL_RES_NORMAL:
    case QEL_RES_REPROLOGUE:
    case QEL_RES_POLL:
        // The function's frame is installed right above the consumer.
        Py_XDECREF(r.val);
        t->busy = 1;
        return QEL_ITER_INSTALLED_VALUE;
    case QEL_RES_RETURN:
        return qel_transform_answer(es, t, r.val, kind, mark, out);
    case QEL_RES_RAISE:
        Py_XDECREF(r.val);
        return qel_transform_step_abort(es, t, mark);
    default:
        Py_XDECREF(r.val);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "transform call gave an unexpected result");
        return qel_transform_step_abort(es, t, mark);
    }
}

QelOpResult qel_transform_callable_gone(void) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "transform was cleared during its step");
    return qel_op_result(QEL_RES_RAISE);
}

[[gnu::cold]] int qel_transform_pull_gone(void) {
    (void)qel_transform_callable_gone();
    return QEL_TF_PULL_ERROR;
}

// A result of a type that can be awaited: a plain value after all (ITEM),
// or an awaitable that is awaited in this transform's own frame (FRAME,
// kept in `stash`: the consumer installs its frame and steps this
// transform, which stages it), or ERROR; the result is released unless it
// is the item.
[[gnu::cold]] int qel_transform_pull_awaitable(QelTransform *t, PyObject *result) {
    int plain = QelEval_ResultIsValue(result);
    if (plain > 0) return QEL_TF_PULL_ITEM;
    if (plain < 0) {
        Py_DECREF(result);
        return QEL_TF_PULL_ERROR;
    }
    Py_XSETREF(t->stash, result);
    return QEL_TF_PULL_FRAME;
}

// The item joins its awaitable verdict that the call kept in `stash`: both
// wait for this transform's own frame, which the consumer's step installs.
[[gnu::cold]] int qel_transform_pull_verdict_kept(QelTransform *t, PyObject *x) {
    PyObject *pair = PyTuple_Pack(2, x, t->stash);
    if (!pair) {
        Py_CLEAR(t->stash);
        return QEL_TF_PULL_ERROR;
    }
    Py_SETREF(t->stash, pair);
    return QEL_TF_PULL_FRAME;
}

QelIterStepResult qel_transform_stage_verdict(QelEvalState *es, QelTransform *t,
                                              const QelResumeKind *verdict_kind, QelDynNode *mark) {
    PyObject *pair = t->stash;
    t->stash = nullptr;
    PyObject *item = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
    PyObject *verdict = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
    Py_DECREF(pair);
    QelIterStepResult res = qel_transform_stage(es, t, verdict, verdict_kind, mark);
    if (res == QEL_ITER_INSTALLED_VALUE) {
        Py_XSETREF(t->pending, item);
    } else {
        Py_DECREF(item);
    }
    return res;
}

QelIterStepResult qel_transform_throw(QelEvalState *es, PyObject *self, PyObject *type, PyObject *value,
                                      PyObject **out) {
    (void)es;
    *out = nullptr;
    QelTransform *t = as_transform(self);
    if (t->busy) {
        PyErr_Format(PyExc_RuntimeError, "%s is already being iterated", qel_transform_short_name(self));
        return QEL_ITER_ERROR;
    }
    if (!type && value) type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    if (!type) {
        PyErr_SetString(PyExc_SystemError, "nothing to throw into a transform");
        return QEL_ITER_ERROR;
    }
    // The thrown objects stay alive across the closes, which run host code.
    OwnObj typ = OwnObj::borrow(type);
    OwnObj val = OwnObj::borrow(value);
    if (PyExceptionClass_Check(type) && PyErr_GivenExceptionMatches(type, PyExc_GeneratorExit)) {
        t->closed = 1;
        t->busy = 0;
        Py_CLEAR(t->unsettled);
        for (uint16_t i = 0; i < t->nsrc; i++) qel_iter_close(t->sources[i]);
    }
    PyErr_SetObject(typ.get(), val ? val.get() : Py_None);
    return QEL_ITER_ERROR;
}

int qel_transform_close(PyObject *self) {
    QelTransform *t = as_transform(self);
    if (t->busy) return 0;
    // An item given back may wait on a transform a pull closed.
    Py_CLEAR(t->unsettled);
    if (t->closed) return 0;
    t->closed = 1;
    for (uint16_t i = 0; i < t->nsrc; i++) qel_iter_close(t->sources[i]);
    return 0;
}

void qel_transform_finish(PyObject *self, int exhausted) {
    QelTransform *t = as_transform(self);
    t->busy = 0;
    if (exhausted) t->closed = 1;
    Py_CLEAR(t->pending);
}

QelContext *qel_transform_pyctx(PyObject *self) {
    QelTransform *t = as_transform(self);
    if (!t->ctx) {
        t->ctx = QelContext_New(nullptr);
        if (!t->ctx) PyErr_Clear();
    }
    return t->ctx;
}

void qel_transform_step_clear(void *state) {
    QelTransform *t = static_cast<QelTransform *>(state);
    // The pending item is released last: its dealloc may run host code that
    // steps this transform, which must find it idle and no longer relayed.
    PyObject *p = t->pending;
    t->pending = nullptr;
    // A transform stepped in place goes with the fetching frame: the
    // fetching step is cleared too (the relay's release leaves it idle).
    if (t->relay_kind)
        qel_transform_relay_clear(t);
    else
        t->busy = 0;
    Py_XDECREF(p);
}

// ---------------------------------------------------------------------------
// Resume-step services

// Arms the frame `f` with the step `kind` of the transform `state`.
static inline void tf_arm(QelDynFrame *f, const QelResumeKind *kind, void *state) {
    if (!f) return;
    f->u.frame.resume_kind = kind;
    f->u.frame.resume_state = state;
}

// An item fetched now: a plain value is the answer; an awaitable is parked
// for the armed step, whose settle stage awaits it first.
static QelOpResult next_resume_item(QelEvalState *es, QelDynFrame *self_frame, PyObject *item,
                                    const QelResumeKind *kind, void *state) {
    int plain = qel_transform_result_plain(item);
    if (plain > 0) return qel_op_result(QEL_RES_RETURN, item);
    tf_arm(self_frame, kind, state);
    if (plain < 0) {
        Py_DECREF(item);
    } else {
        QelEvalState_StageDelivery(es, item);
    }
    return qel_op_result(QEL_RES_REPROLOGUE);
}

// The end or a failure of the fetch, for the armed step to receive.
static QelOpResult next_resume_fail(QelDynFrame *self_frame, const QelResumeKind *kind, void *state) {
    tf_arm(self_frame, kind, state);
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    return qel_op_result(QEL_RES_REPROLOGUE);
}

void qel_transform_relay_begin(QelTransform *t, const QelResumeKind *kind, void *state) {
    t->busy = 1;
    t->relay_kind = kind;
    t->relay_state = state;
    QelTransform *outer = static_cast<QelTransform *>(state);
    Py_XSETREF(outer->relayed, Py_NewRef(reinterpret_cast<PyObject *>(t)));
}

const QelResumeKind *qel_transform_relay_take(QelTransform *t, void **state) {
    const QelResumeKind *kind = t->relay_kind;
    void *outer_state = t->relay_state;
    *state = outer_state;
    t->relay_kind = nullptr;
    t->relay_state = nullptr;
    t->busy = 0;
    if (kind) {
        // The last reference to `t` may go here.
        QelTransform *outer = static_cast<QelTransform *>(outer_state);
        PyObject *held = outer->relayed;
        outer->relayed = nullptr;
        Py_XDECREF(held);
    }
    return kind;
}

void qel_transform_relay_clear(void *state) {
    void *next_state = nullptr;
    const QelResumeKind *kind = qel_transform_relay_take(static_cast<QelTransform *>(state), &next_state);
    if (kind && kind->clear) kind->clear(next_state);
}

QelOpResult qel_transform_relay_fail(QelEvalState *es, void *state, PyObject *unused) {
    (void)unused;
    QelTransform *t = static_cast<QelTransform *>(state);
    Py_CLEAR(t->pending);
    void *next_state = nullptr;
    const QelResumeKind *kind = qel_transform_relay_take(t, &next_state);
    if (!kind) [[unlikely]] return qel_op_result(QEL_RES_RAISE);
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    QEL_TAIL_RETURN kind->fn(es, next_state, nullptr);
}

// The item of a transform stepped in place on the fetching frame: the
// relay ends and the fetching step receives it, an awaitable one after the
// prologue settled it, as the item of the transform's own frame would reach
// it.
[[gnu::noinline]] QelOpResult qel_transform_deliver_relayed(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    Py_CLEAR(t->pending);
    void *next_state = nullptr;
    const QelResumeKind *kind = qel_transform_relay_take(t, &next_state);
    if (!kind) [[unlikely]] {
        Py_DECREF(item);
        return qel_transform_callable_gone();
    }
    PyAsyncMethods *am = Py_TYPE(item)->tp_as_async;
    if (kind->settle && am && am->am_await) {
        qel_transform_park(es, static_cast<QelTransform *>(next_state), kind, item);
        return qel_op_result(QEL_RES_REPROLOGUE);
    }
    QEL_TAIL_RETURN kind->fn(es, next_state, item);
}

// The result of a map's callable called for a fetch: the fetching step
// receives it (or the call's error) as it would receive the map's item.
static QelOpResult tf_map_relay(QelEvalState *es, void *state, PyObject *value) {
    void *next_state = nullptr;
    const QelResumeKind *kind = qel_transform_relay_take(static_cast<QelTransform *>(state), &next_state);
    if (!kind) [[unlikely]] {
        Py_XDECREF(value);
        return qel_transform_callable_gone();
    }
    QEL_TAIL_RETURN kind->fn(es, next_state, value);
}

// A fetch from a map whose callable is a direct function: the map's step is
// done in place, without a NEXT node and a step of the map between, when its
// source gives the argument at once. The function's frame goes right above
// the fetching frame, armed with the relay, so that its return reaches the
// fetching step as the map's item would: the map is busy until then, as its
// own step keeps it, and the fetching frame keeps the name of the fetching
// step. False (nothing taken) when the map cannot be stepped so;
// true with the fetch's result in *out.
static bool tf_fetch_through_map(QelEvalState *es, QelDynFrame *self_frame, QelTransform *m,
                                 const QelResumeKind *kind, void *state, QelOpResult *out) {
    if (m->closed || m->busy || m->stash || m->unsettled || !m->fn.cs_direct || !self_frame ||
        self_frame->u.frame.code)
        return false;
    PyObject *x;
    int got = qel_transform_pull(m->source, &x, 0);
    if (got == QEL_TF_PULL_FRAME) return false;
    if (got == QEL_TF_PULL_END) m->closed = 1;
    if (got != QEL_TF_PULL_ITEM) {
        *out = next_resume_fail(self_frame, kind, state);
        return true;
    }
    // Host code the source ran may have cleared the map or started a step
    // of it that now waits.
    PyObject *fn = m->fn.cs_callable;
    if (!fn || tf_refuse_busy(m)) {
        Py_DECREF(x);
        if (!fn) (void)qel_transform_callable_gone();
        *out = next_resume_fail(self_frame, kind, state);
        return true;
    }
    qel_transform_relay_begin(m, kind, state);
    QelResumeKind *relay = &reinterpret_cast<QelMap *>(m)->relay_step;
    *relay = {kind->name, tf_map_relay, qel_transform_relay_clear, nullptr, 1};
    QelOpResult r = qel_transform_call(es, m, fn, &x, 1, relay, m);
    Py_DECREF(x);
    if (qel_call_kind_arms(r.kind)) {
        *out = r;
        return true;
    }
    // The call is over at once: the relay goes, and the result or the error
    // is answered as the map's step would answer it.
    void *unused_state;
    (void)qel_transform_relay_take(m, &unused_state);
    if (r.kind == QEL_RES_RETURN) {
        *out = next_resume_item(es, self_frame, r.val, kind, state);
        return true;
    }
    Py_XDECREF(r.val);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "transform call gave an unexpected result");
    *out = next_resume_fail(self_frame, kind, state);
    return true;
}

QelOpResult qel_transform_fetch_item(QelEvalState *es, PyObject *item, const QelResumeKind *kind, void *state) {
    return next_resume_item(es, es->frame, item, kind, state);
}

QelOpResult qel_transform_fetch_failed(QelEvalState *es, const QelResumeKind *kind, void *state) {
    return next_resume_fail(es->frame, kind, state);
}

QelOpResult QelEvalState_NextResume(QelEvalState *es, PyObject *iter, PyObject *unused,
                                    const QelResumeKind *kind, void *state) {
    (void)unused;
    QelDynFrame *self_frame = es->frame;
    if (!iter) return next_resume_fail(self_frame, kind, state);
    PyTypeObject *type = Py_TYPE(iter);
    if (type == &QelMapType.type) {
        QelOpResult r;
        if (tf_fetch_through_map(es, self_frame, as_transform(iter), kind, state, &r)) return r;
    } else if (type == &QelISliceType.type) {
        QelOpResult r;
        if (qel_islice_fetch_through(es, as_transform(iter), kind, state, &r)) return r;
    } else if (type == &QelFilterType.type || type == &QelFilterFalseType.type) {
        QelOpResult r;
        if (qel_filter_fetch_through(es, as_transform(iter), kind, state, &r)) return r;
    }
    PyObject *item = nullptr;
    QelIterRequestStatus st;
    if (qel_iter_next_plain(iter, &item, &st)) {
        if (st == QEL_IREQ_DELIVERED) return next_resume_item(es, self_frame, item, kind, state);
        return next_resume_fail(self_frame, kind, state);
    }
    // A native provider or a host async iterator is stepped through a NEXT
    // node, which receives an item that arrives later and puts it on this
    // frame's stack for the armed step.
    if (qel_dyn_push_next_node(es, iter, nullptr, 1) < 0) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return next_resume_fail(self_frame, kind, state);
    }
    QelDynNode *node = es->dyn_top;
    st = QelIterRequest_Next(es, node, nullptr, &item);
    switch (st) {
    case QEL_IREQ_DELIVERED:
        qel_dyn_unlink_next_node(es, node);
        return next_resume_item(es, self_frame, item, kind, state);
    case QEL_IREQ_EXHAUSTED:
        Py_XDECREF(item);
        qel_dyn_unlink_next_node(es, node);
        PyErr_SetNone(PyExc_StopIteration);
        return next_resume_fail(self_frame, kind, state);
    case QEL_IREQ_CONTINUES: {
        Py_XDECREF(item);
        tf_arm(self_frame, kind, state);
        QelDynFrame *f = es->frame;
        bool code = f && f != self_frame && f->u.frame.code && !f->u.frame.resume_kind;
        return qel_op_result(code ? QEL_RES_NORMAL : QEL_RES_REPROLOGUE);
    }
    case QEL_IREQ_EXIT:
        tf_arm(self_frame, kind, state);
        return qel_op_result(QEL_RES_AWAIT, item);
    default:
        Py_XDECREF(item);
        qel_dyn_unlink_next_node(es, node);
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "transform fetch failed without an exception");
        return next_resume_fail(self_frame, kind, state);
    }
}

void qel_transform_park(QelEvalState *es, QelTransform *t, const QelResumeKind *kind, PyObject *value) {
    tf_arm(es->frame, kind, t);
    if (value) QelEvalState_StageDelivery(es, value);
}

int qel_transform_end_pending(void) {
    return PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration);
}

QelOpResult qel_transform_raise_end(void) {
    if (!PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyErr_Clear();
        PyErr_SetNone(PyExc_StopIteration);
    }
    return qel_op_result(QEL_RES_RAISE);
}

// The item of a step frame whose receiver is the NEXT node through which
// the step of another transform, armed on the native frame right below,
// fetches from this one: the frame is popped into the cache slot, the
// request finished and the node unlinked as the node's delivery does, and
// the armed step below is taken off its frame for the caller to run on the
// item, without the run loop and the prologue pass that would hand it over.
// 0 (nothing done) when the chain is in any other shape, the step below
// would settle an awaitable first or a poll is due; -1 when the pop failed
// (the item released).
static int tf_return_to_next_step(QelEvalState *es, QelTransform *t, PyObject *item,
                                  const QelResumeKind **kind, void **state) {
    QelDynFrame *f = es->frame;
    QelDynNode *node = f ? f->parent : nullptr;
    QelDynFrame *below = f ? f->u.frame.back_frame : nullptr;
    if (!node || es->dyn_top != f || f->u.frame.code || node->kind != QEL_DYN_NEXT ||
        !(node->caps & QEL_DYNCAP_ITER_RECEIVER) || node->u.next.req.mode != QEL_IREQ_MODE_VALUE ||
        node->u.next.n != 1 || !below || node->parent != below || below->u.frame.code ||
        !below->u.frame.resume_kind || es->pending_value || es->goal || qel_eval_error_pending(es) ||
        qel_eval_breaker_set(es)) {
        return 0;
    }
    PyAsyncMethods *am = Py_TYPE(item)->tp_as_async;
    if (below->u.frame.resume_kind->settle && am && am->am_await) return 0;
    if (QelNativeFrame_PopToCache(es, &t->cached_frame) < 0) {
        Py_DECREF(item);
        return -1;
    }
    qel_dyn_iter_request_finish(node, 0);
    qel_dyn_unlink_next_node(es, node);
    QelDynFrame *g = es->frame;
    *kind = g->u.frame.resume_kind;
    *state = g->u.frame.resume_state;
    g->u.frame.resume_kind = nullptr;
    g->u.frame.resume_state = nullptr;
    return 1;
}

QelOpResult qel_transform_deliver(QelEvalState *es, void *state, PyObject *item) {
    QelTransform *t = static_cast<QelTransform *>(state);
    // Straight into a compiled for-each's store, or into the step of the
    // transform that fetches from this one, when either is the receiver.
    switch (QelNativeFrame_ReturnToForEach(es, item, &t->cached_frame)) {
    case 0: {
        const QelResumeKind *kind = nullptr;
        void *next_state = nullptr;
        int taken = tf_return_to_next_step(es, t, item, &kind, &next_state);
        if (taken > 0) QEL_TAIL_RETURN kind->fn(es, next_state, item);
        if (taken < 0) return qel_op_result(QEL_RES_RAISE);
        return QelNativeFrame_ReturnToCache(es, item, &t->cached_frame);
    }
    case 1:
        if (qel_eval_breaker_set(es)) QEL_EXIT_PROLOGUE(es);
        QEL_DISPATCH_PC(es);
    case 2:
        return qel_op_result(QEL_RES_REPROLOGUE);
    default:
        return qel_op_result(QEL_RES_RAISE);
    }
}

// ---------------------------------------------------------------------------
// Collection and printed form

int qel_transform_traverse(PyObject *self, visitproc visit, void *arg) {
    QelTransform *t = as_transform(self);
    Py_VISIT(t->fn.cs_callable);
    Py_VISIT(t->source);
    Py_VISIT(t->pending);
    Py_VISIT(t->stash);
    Py_VISIT(t->unsettled);
    Py_VISIT(t->relayed);
    Py_VISIT(reinterpret_cast<PyObject *>(t->ctx));
    return 0;
}

int qel_transform_clear(PyObject *self) {
    QelTransform *t = as_transform(self);
    t->closed = 1;
    QelCallShape_Clear(&t->fn);
    Py_CLEAR(t->source);
    Py_CLEAR(t->pending);
    Py_CLEAR(t->stash);
    Py_CLEAR(t->unsettled);
    QelContext *ctx = t->ctx;
    t->ctx = nullptr;
    Py_XDECREF(reinterpret_cast<PyObject *>(ctx));
    return 0;
}

// Frees the parked step frame; a parked frame no longer carries its slot.
static void tf_free_cached_frame(QelTransform *t) {
    QelDynFrame *f = t->cached_frame;
    t->cached_frame = nullptr;
    if (f) qel_dynframe_free(f);
}

void qel_transform_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TYPE(self)->tp_clear(self);
    tf_free_cached_frame(as_transform(self));
    // Kept by the clear for a relay in flight; nothing relays any more.
    Py_CLEAR(as_transform(self)->relayed);
    Py_TYPE(self)->tp_free(self);
}

int qel_transform_multi_traverse(PyObject *self, visitproc visit, void *arg) {
    QelTransformMulti *m = reinterpret_cast<QelTransformMulti *>(self);
    Py_VISIT(m->srcs);
    Py_VISIT(m->row);
    return qel_transform_traverse(self, visit, arg);
}

// The view of the sources goes before the tuple it points into.
int qel_transform_multi_clear(PyObject *self) {
    QelTransformMulti *m = reinterpret_cast<QelTransformMulti *>(self);
    m->base.sources = nullptr;
    m->base.nsrc = 0;
    m->base.closed = 1;
    Py_CLEAR(m->srcs);
    Py_CLEAR(m->row);
    return qel_transform_clear(self);
}

void qel_transform_multi_dealloc(PyObject *self) { qel_transform_dealloc(self); }

PyObject *qel_transform_repr(PyObject *self) {
    return PyUnicode_FromFormat("<qelvani %s object at %p>", qel_transform_short_name(self), self);
}

// ---------------------------------------------------------------------------
// Host protocol shared by every transform

static PyObject *transform_aiter(PyObject *self) { return Py_NewRef(self); }

static PyObject *transform_asend(PyObject *self, PyObject *value) { return QelIterAdapt_Asend(self, value); }

static PyObject *transform_athrow(PyObject *self, PyObject *args) { return QelIterAdapt_Athrow(self, args); }

static PyObject *transform_aclose(PyObject *self, PyObject *) { return QelIterAdapt_Aclose(self); }

PyAsyncMethods qel_transform_async_methods = {
    .am_await = nullptr,
    .am_aiter = transform_aiter,
    .am_anext = QelIterAdapt_Anext,
    .am_send = nullptr,
};

PyMethodDef qel_transform_methods[] = {
    {"asend", transform_asend, METH_O, "Send a value into the step; returns an awaitable"},
    {"athrow", transform_athrow, METH_VARARGS, "Throw an exception in; returns an awaitable"},
    {"aclose", transform_aclose, METH_NOARGS, "Close; returns an awaitable"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Registration

struct QelTransformRow {
    QelEvaluatedTypeObject *type;
    const char *class_name;
    const char *alias;
};

// Each type is stored under its class name and then its alias.
static const QelTransformRow transform_types[] = {
    {&QelMapType, "QelMap", "map"},
    {&QelFilterType, "QelFilter", "filter"},
    {&QelFilterFalseType, "QelFilterFalse", "filterfalse"},
    {&QelZipType, "QelZip", "zip"},
    {&QelZipLongestType, "QelZipLongest", "zip-longest"},
    {&QelChainType, "QelChain", "chain"},
    {&QelCompressType, "QelCompress", "compress"},
    {&QelCycleType, "QelCycle", "cycle"},
    {&QelAccumulateType, "QelAccumulate", "accumulate"},
    {&QelBatchedType, "QelBatched", "batched"},
    {&QelDropWhileType, "QelDropWhile", "dropwhile"},
    {&QelTakeWhileType, "QelTakeWhile", "takewhile"},
    {&QelStarMapType, "QelStarMap", "starmap"},
    {&QelISliceType, "QelISlice", "islice"},
    {&QelPairwiseType, "QelPairwise", "pairwise"},
};

int qelvani_transform_init(PyObject *module) {
    for (const QelTransformRow &row : transform_types) {
        PyTypeObject *type = &row.type->type;
        if (PyType_Ready(type) < 0) return -1;
        if (PyModule_AddObjectRef(module, row.class_name, reinterpret_cast<PyObject *>(type)) < 0) return -1;
        if (PyModule_AddObjectRef(module, row.alias, reinterpret_cast<PyObject *>(type)) < 0) return -1;
    }
    OwnObj fn = OwnObj::steal(PyCFunction_NewEx(&qelchain_from_iterable_def, nullptr, nullptr));
    if (!fn) return -1;
    return PyModule_AddObjectRef(module, qelchain_from_iterable_def.ml_name, fn.get());
}

// The types are static: nothing to release.
int qelvani_transform_clear(PyObject *module) {
    (void)module;
    return 0;
}
