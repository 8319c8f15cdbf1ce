// Lazy transforms: map, filter, filterfalse, starmap, dropwhile, takewhile,
// accumulate, chain, zip, zip-longest, islice, compress, pairwise, cycle and
// batched.
//
// Every transform is at once an iteration provider of the evaluator (its
// type fills the iteration slots), a host iterator (iter() gives an
// `Iterator` over it) and a host async iterator (the steppers of the
// iteration adapters). A step completes inside its caller while its sources
// can be pulled without the evaluator (a host iterator, or a transform
// through its own direct pull) and its callable is a plain host callable
// (the direct path); otherwise it installs a native frame whose resume steps
// fetch, call and await inside the consumer's drive and return the item as
// the frame's return value. The unit owns the shared head record, the
// generic constructor, the step protocol pieces every transform is built
// from, and the registration of the types; lib/transform/ holds one file
// per transform.
#pragma once

#include "lib.h"

#include "callable.h"
#include "dynchain.h"
#include "eval/eval_call.h"
#include "eval/eval_chain.h"
#include "eval/eval_iter.h"
#include "evaluated.h"
#include "func.h"
#include "iterate.h"

// The head of every transform object.
struct QelTransform {
    PyObject_HEAD
    QelCallShape fn;            // the per-item callable (cs_callable NULL: none)
    PyObject *source;           // owned: the acquired iterator of a one-source transform
    PyObject **sources;         // view of the source slots (&source for one-source ones)
    PyObject *pending;          // owned: what a step in progress keeps across a frame
    PyObject *stash;            // owned: an awaitable a direct pull met, for the next step to stage
    PyObject *unsettled;        // owned: an awaitable item pulled for another transform, given back
                                // to be fetched through that one's frame; the next step gives it first
    QelDynFrame *cached_frame;  // the one parked native step frame, or NULL
    QelContext *ctx;            // owned: the context offered to host drivers
    const QelResumeKind *relay_kind;  // stepped in place for a fetch: the fetching step
    void *relay_state;                // and its transform, which receive the item
    PyObject *relayed;                // owned: the transform stepped in place for this one's fetch
    uint16_t nsrc;              // entries in `sources`
    uint16_t idx;               // the source a multi-source step is at
    uint8_t closed;             // exhausted, closed or cleared: every step answers exhaustion
    uint8_t busy;               // a step's frames are installed
};

// map: while its call for another transform's fetch runs, the fetching
// frame is armed with `relay_step`, which bears the name of the fetching
// step it hands the result to: that frame is the fetching step's frame.
struct QelMap {
    QelTransform base;
    QelResumeKind relay_step;
};

// filter and filterfalse.
struct QelFilter {
    QelTransform base;
    uint8_t invert;  // 1: keep what the verdict rejects (filterfalse)
};

// dropwhile.
struct QelDropWhile {
    QelTransform base;
    uint8_t passed;  // 1 once an item failed the predicate
};

// accumulate.
struct QelAccumulate {
    QelTransform base;
    PyObject *total;    // owned: the running total, NULL before the first item
    PyObject *initial;  // owned: the initial value, NULL once used or when absent
};

// zip and compress: several sources in one tuple.
struct QelTransformMulti {
    QelTransform base;
    PyObject *srcs;  // owned tuple of the acquired source iterators
    PyObject *row;   // owned: zip's result tuple kept for reuse
};

// zip-longest: an exhausted source's slot in `srcs` is emptied.
struct QelZipLongest {
    QelTransformMulti multi;
    PyObject *fill;  // owned: the fill value
    uint16_t live;   // sources not yet exhausted
};

// chain.
struct QelChain {
    QelTransform base;
    PyObject *series;  // owned: iterator over the iterables, NULL once spent
};

// cycle.
struct QelCycle {
    QelTransform base;
    PyObject *buf;   // owned list of the first pass's items
    Py_ssize_t pos;  // next replay index
    uint8_t filled;  // 1 once the first pass ended
};

// batched.
struct QelBatched {
    QelTransform base;
    Py_ssize_t n;       // batch size, at least 1
    Py_ssize_t filled;  // items in the batch being filled
};

// islice.
struct QelISlice {
    QelTransform base;
    Py_ssize_t next;  // index of the next item to emit
    Py_ssize_t stop;  // -1 for no bound
    Py_ssize_t step;  // at least 1
    Py_ssize_t cnt;   // items taken from the source so far
};

// pairwise.
struct QelPairwise {
    QelTransform base;
    PyObject *held;  // owned: the previous item
};

// What a None callable means to the generic constructor.
enum QelTransformNone : uint8_t {
    QEL_TF_NONE_REJECT = 0,  // refused as not callable
    QEL_TF_NONE_BARE = 1,    // no callable
};

// The constructor record of a one-source transform.
struct QelTransformSpec {
    uint8_t has_callable;  // the callable comes before the iterable
    uint8_t none_means;    // QelTransformNone
};

extern const QelTransformSpec map_spec, filter_spec, cycle_spec, dropwhile_spec, takewhile_spec, starmap_spec,
    pairwise_spec;

extern QelEvaluatedTypeObject QelMapType;          // "qelvani.lib.map"
extern QelEvaluatedTypeObject QelFilterType;       // "qelvani.lib.filter"
extern QelEvaluatedTypeObject QelFilterFalseType;  // "qelvani.lib.filterfalse"
extern QelEvaluatedTypeObject QelStarMapType;      // "qelvani.lib.starmap"
extern QelEvaluatedTypeObject QelDropWhileType;    // "qelvani.lib.dropwhile"
extern QelEvaluatedTypeObject QelTakeWhileType;    // "qelvani.lib.takewhile"
extern QelEvaluatedTypeObject QelAccumulateType;   // "qelvani.lib.accumulate"
extern QelEvaluatedTypeObject QelZipType;          // "qelvani.lib.zip"
extern QelEvaluatedTypeObject QelZipLongestType;   // "qelvani.lib.zip-longest"
extern QelEvaluatedTypeObject QelChainType;        // "qelvani.lib.chain"
extern QelEvaluatedTypeObject QelCompressType;     // "qelvani.lib.compress"
extern QelEvaluatedTypeObject QelCycleType;        // "qelvani.lib.cycle"
extern QelEvaluatedTypeObject QelBatchedType;      // "qelvani.lib.batched"
extern QelEvaluatedTypeObject QelISliceType;       // "qelvani.lib.islice"
extern QelEvaluatedTypeObject QelPairwiseType;     // "qelvani.lib.pairwise"

// The module function "chain-from-iterable".
extern PyMethodDef qelchain_from_iterable_def;

// The slots every transform type shares.
extern PyAsyncMethods qel_transform_async_methods;
extern PyMethodDef qel_transform_methods[];

static inline QelTransform *as_transform(PyObject *o) { return reinterpret_cast<QelTransform *>(o); }

// The short name of a transform (its alias, the host name after the last
// "."), used in messages and the printed form.
const char *qel_transform_short_name(PyObject *self);

// ---------------------------------------------------------------------------
// Construction

// The generic constructor: (callable, iterable) or (iterable), as the type's
// constructor record `spec` says, no keywords. A new transform, or NULL.
PyObject *qel_transform_new(PyTypeObject *type, PyObject *args, PyObject *kwargs,
                            const QelTransformSpec *spec);

// A new single-source transform of `type` (zero-filled, no callable) over
// the iterator of `iterable`, or NULL.
PyObject *qel_transform_alloc(PyTypeObject *type, PyObject *iterable);

// Acquires every argument as a source of a multi-source transform (zip,
// zip-longest, compress). 0, or -1 with an exception set.
int qel_transform_init_multi(QelTransform *t, PyObject *args);

// A new row tuple of n slots holding None, so that no empty slot is ever
// seen through the collector's referents. NULL on failure.
PyObject *qel_transform_new_row(Py_ssize_t n);

// Replaces slot i of a row with the item (stolen), releasing the old one.
static inline void row_store(PyObject *row, Py_ssize_t i, PyObject *item) {
    PyObject *old = PyTuple_GET_ITEM(row, i);
    PyTuple_SET_ITEM(row, i, item);
    Py_XDECREF(old);
}

// A row that waited with only untracked items (None, ints) may have been
// untracked by a collection meanwhile; one filled after that is tracked
// again before it is delivered, so a cycle through it stays collectable.
static inline void row_track(PyObject *row) {
    if (!qel_gc_is_tracked(row)) PyObject_GC_Track(row);
}

// ---------------------------------------------------------------------------
// The step protocol

// 1 when a step may go on; else 0 with the answer in *result (exhausted when
// closed, an error when busy or sent a value other than None, the item in
// *out when an unsettled item waits). The refusals are answered out of line.
int qel_transform_step_refused(QelTransform *t, PyObject *send, PyObject **out, QelIterStepResult *result);
static inline int qel_transform_step_ready(QelTransform *t, PyObject *send, PyObject **out,
                                           QelIterStepResult *result) {
    *out = nullptr;
    if (!t->closed && !t->busy && !t->unsettled && (!send || send == Py_None)) [[likely]] return 1;
    return qel_transform_step_refused(t, send, out, result);
}

// One item of a host iterator on the direct path: 1 with the item, 0 at its
// end (a StopIteration is cleared), -1 with an exception set. The call holds
// its own reference to the source: host code the source runs may step the
// transform again, and that step may end and release the source.
static inline int qel_transform_direct_next(PyObject *src, PyObject **item) {
    Py_INCREF(src);
    PyObject *v = Py_TYPE(src)->tp_iternext(src);
    Py_DECREF(src);
    *item = v;
    if (v) return 1;
    if (!PyErr_Occurred()) return 0;
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyErr_Clear();
    return 0;
}

// Results of a direct pull from a source.
enum QelTransformPull : int {
    QEL_TF_PULL_ERROR = -1,  // an exception is set
    QEL_TF_PULL_END = 0,     // the source is exhausted
    QEL_TF_PULL_ITEM = 1,    // *item holds the next item
    QEL_TF_PULL_FRAME = 2,   // the source needs the evaluator: the step must install its frame
};

// Nested transforms pulled directly from one another; past this depth the
// sources are stepped through frames, so the C stack stays bounded.
inline constexpr int QEL_TF_PULL_DEPTH_MAX = 32;

// One item of a source taken without the evaluator: a host iterator is
// stepped by its `tp_iternext`, a map, filter, filterfalse, islice, zip,
// accumulate, chain, starmap, dropwhile, takewhile, compress, pairwise,
// cycle, batched or zip-longest by its direct pull. FRAME when neither can complete here
// (nothing was taken from the source by this call then, beyond items the
// source dropped itself). An item of a transform is answered only when it is
// a plain value: the frame path would settle an awaitable one, so such an
// item goes back to the source as its `unsettled` item and the answer is
// FRAME. `qel_transform_pull` answers a list, tuple or range iterator inline
// and leaves every other source to `qel_transform_pull_any`.
int qel_transform_pull_any(PyObject *src, PyObject **item, int depth);

// A failed next of a plain iterator: END for a StopIteration (cleared),
// else ERROR.
int qel_transform_pull_failed(void);

// The host iterators whose next slot runs no host code and cannot drop the
// transform: a pull steps them without a reference of its own.
static inline bool qel_transform_plain_iter(PyTypeObject *type) {
    return type == &PyListIter_Type || type == &PyTupleIter_Type || type == &PyRangeIter_Type;
}

static inline int qel_transform_pull(PyObject *src, PyObject **item, int depth) {
    if (!src || !qel_transform_plain_iter(Py_TYPE(src))) return qel_transform_pull_any(src, item, depth);
    PyObject *v = Py_TYPE(src)->tp_iternext(src);
    *item = v;
    if (v) return QEL_TF_PULL_ITEM;
    if (!PyErr_Occurred()) return QEL_TF_PULL_END;
    return qel_transform_pull_failed();
}

// 1 when a callable's result (not NULL) is a plain value, 0 when it is to be
// awaited, -1 on error: QelEval_ResultIsValue, answered inline for a type
// that cannot be awaited.
static inline int qel_transform_result_plain(PyObject *result) {
    PyAsyncMethods *am = Py_TYPE(result)->tp_as_async;
    if (!am || !am->am_await) return 1;
    return QelEval_ResultIsValue(result);
}

// The direct pulls of the transforms that offer one: a QelTransformPull.
// `depth` counts the transforms pulled through so far.
typedef int (*QelTransformPullFn)(QelTransform *t, PyObject **item, int depth);
int qel_map_pull(QelTransform *t, PyObject **item, int depth);
int qel_chain_pull(QelTransform *t, PyObject **item, int depth);
int qel_starmap_pull(QelTransform *t, PyObject **item, int depth);
int qel_filter_pull(QelTransform *t, PyObject **item, int depth);
int qel_islice_pull(QelTransform *t, PyObject **item, int depth);
int qel_zip_pull(QelTransform *t, PyObject **item, int depth);
int qel_accumulate_pull(QelTransform *t, PyObject **item, int depth);
int qel_dropwhile_pull(QelTransform *t, PyObject **item, int depth);
int qel_takewhile_pull(QelTransform *t, PyObject **item, int depth);
int qel_compress_pull(QelTransform *t, PyObject **item, int depth);
int qel_pairwise_pull(QelTransform *t, PyObject **item, int depth);
int qel_cycle_pull(QelTransform *t, PyObject **item, int depth);
int qel_batched_pull(QelTransform *t, PyObject **item, int depth);
int qel_zip_longest_pull(QelTransform *t, PyObject **item, int depth);

// Installs a native frame armed with `kind` (the transform as state, its
// cached frame reused) and pushes `value` (stolen, may be NULL) onto it as
// the first step's input: INSTALLED_VALUE, or ERROR after an abort.
QelIterStepResult qel_transform_stage(QelEvalState *es, QelTransform *t, PyObject *value,
                                      const QelResumeKind *kind, QelDynNode *mark);

// Stages a step whose frame goes on with `held` (stolen; may be NULL: a
// row, batch or item the frame fills or consumes): on INSTALLED_VALUE the
// transform keeps it in `pending`, otherwise it is released.
static inline QelIterStepResult qel_transform_stage_holding(QelEvalState *es, QelTransform *t, PyObject *held,
                                                            const QelResumeKind *kind, QelDynNode *mark) {
    QelIterStepResult res = qel_transform_stage(es, t, nullptr, kind, mark);
    if (res != QEL_ITER_INSTALLED_VALUE) {
        Py_XDECREF(held);
        return res;
    }
    t->pending = held;
    return res;
}

// Ends a failed step: `pending` goes, and anything pushed above `mark` is
// unlinked with the exception kept. Always ERROR.
QelIterStepResult qel_transform_step_abort(QelEvalState *es, QelTransform *t, QelDynNode *mark);

// Answers a step from its own in-place pull's verdict `got`: true with *res
// set when the pull settled the step (an item in *out, the end, or an error,
// which aborts the step), false when the step must install its frame.
static inline bool qel_transform_pull_settles(QelEvalState *es, QelTransform *t, QelDynNode *mark, int got,
                                              QelIterStepResult *res) {
    if (got == QEL_TF_PULL_ITEM) *res = QEL_ITER_VALUE;
    else if (got == QEL_TF_PULL_END) *res = QEL_ITER_EXHAUSTED;
    else if (got < 0) *res = qel_transform_step_abort(es, t, mark);
    else return false;
    return true;
}

// A plain callable's result on the direct path (stolen; NULL: the call
// failed): a plain value is the answer in *out, an awaitable is staged for
// the step `kind`, which receives it awaited.
QelIterStepResult qel_transform_answer(QelEvalState *es, QelTransform *t, PyObject *result,
                                       const QelResumeKind *kind, QelDynNode *mark, PyObject **out);

// Calls `fn` (the transform's callable, as its step read it) with the
// positional `args` through the native-resume protocol, as QelEvalState_Call
// does: a direct function (an exact, non-yielding `function` when the
// transform was made) through its install slot at once.
static inline QelOpResult qel_transform_call(QelEvalState *es, QelTransform *t, PyObject *fn, PyObject *const *args,
                                             Py_ssize_t nargs, const QelResumeKind *resume, void *state) {
    if (t->fn.cs_direct && fn == t->fn.cs_callable) [[likely]]
        return QelEvalState_CallSlot(es, QelFunction_Install, fn, args, nargs, resume, state);
    return QelEvalState_Call(es, fn, args, nargs, nullptr, 0, resume, state);
}

// Calls a direct function (`fn` of map or starmap) so that its frame sits
// on the consumer and its return value is the item: INSTALLED_VALUE, VALUE
// when it finished at once, or ERROR. Arguments borrowed.
QelIterStepResult qel_transform_call_direct(QelEvalState *es, QelTransform *t, PyObject *const *args,
                                            Py_ssize_t nargs, const QelResumeKind *kind,
                                            QelDynNode *mark, PyObject **out);

// Raises the error of a step whose callable the collector already took;
// always RAISE.
QelOpResult qel_transform_callable_gone(void);

// The argument source item of a map or starmap pull, taken when the
// callable can be called directly (a plain callable, the transform idle with
// nothing stashed): ITEM with it in *x; END (the transform now closed),
// FRAME or ERROR otherwise.
static inline int qel_transform_pull_argument(QelTransform *t, PyObject **x, int depth) {
    if (t->closed) return QEL_TF_PULL_END;
    if (t->busy || t->stash || t->fn.cs_kind != QEL_CALL_SHAPE_PLAIN) return QEL_TF_PULL_FRAME;
    int got = qel_transform_pull(t->source, x, depth);
    if (got == QEL_TF_PULL_END) t->closed = 1;
    return got;
}

// The out-of-line ends of qel_transform_pull_call: the callable gone (ERROR),
// and a result of a type that can be awaited (ITEM when it is a plain value
// after all; FRAME with it kept in `stash`; ERROR with it released).
int qel_transform_pull_gone(void);
int qel_transform_pull_awaitable(QelTransform *t, PyObject *result);

// The pull's call of the transform's callable on args (borrowed): ITEM with
// a plain result in *item; FRAME with an awaitable result kept in `stash`
// for the transform's own frame to await; ERROR when the callable is gone
// or the call failed.
static inline int qel_transform_pull_call(QelTransform *t, PyObject *const *args, Py_ssize_t nargs,
                                          PyObject **item) {
    // The source's host code may have cleared the transform.
    PyObject *fn = t->fn.cs_callable;
    if (!fn) [[unlikely]] return qel_transform_pull_gone();
    Py_INCREF(fn);
    PyObject *result = PyObject_Vectorcall(fn, args, nargs, nullptr);
    Py_DECREF(fn);
    if (!result) return QEL_TF_PULL_ERROR;
    PyAsyncMethods *am = Py_TYPE(result)->tp_as_async;
    if (!am || !am->am_await) [[likely]] {
        *item = result;
        return QEL_TF_PULL_ITEM;
    }
    int got = qel_transform_pull_awaitable(t, result);
    if (got == QEL_TF_PULL_ITEM) *item = result;
    return got;
}

// The pull's verdict of the transform's predicate on x (borrowed): ITEM with
// its truth (1 or 0) in *truth; FRAME with x and the awaitable verdict kept
// as a pair in `stash`, for the step to stage through
// qel_transform_stage_verdict; ERROR when the call or the truth test failed.
int qel_transform_pull_verdict_kept(QelTransform *t, PyObject *x);
static inline int qel_transform_pull_verdict(QelTransform *t, PyObject *x, int *truth) {
    PyObject *verdict;
    int got = qel_transform_pull_call(t, &x, 1, &verdict);
    if (got == QEL_TF_PULL_ITEM) [[likely]] {
        // A verdict is a reference of its own, even when it is the item itself.
        *truth = verdict == Py_True ? 1 : verdict == Py_False ? 0 : PyObject_IsTrue(verdict);
        Py_DECREF(verdict);
        return *truth < 0 ? QEL_TF_PULL_ERROR : QEL_TF_PULL_ITEM;
    }
    if (got == QEL_TF_PULL_FRAME) return qel_transform_pull_verdict_kept(t, x);
    return got;
}

// Stages the item and awaitable verdict a pull kept in `stash`: the frame is
// armed with `verdict_kind`, which receives the verdict awaited while the
// item waits in `pending`.
QelIterStepResult qel_transform_stage_verdict(QelEvalState *es, QelTransform *t,
                                              const QelResumeKind *verdict_kind, QelDynNode *mark);

// The base iteration slots.
QelIterStepResult qel_transform_throw(QelEvalState *es, PyObject *self, PyObject *type, PyObject *value,
                                      PyObject **out);
int qel_transform_close(PyObject *self);
void qel_transform_finish(PyObject *self, int exhausted);
QelContext *qel_transform_pyctx(PyObject *self);

// The clear operation of every transform resume kind.
void qel_transform_step_clear(void *state);

// Declares a transform resume kind: named after the transform, cleared by
// the base, never cloned, settling what it receives.
#define QEL_TRANSFORM_KIND(var, name, fn) \
    const QelResumeKind var = {name, fn, qel_transform_step_clear, nullptr, 1}

// ---------------------------------------------------------------------------
// Resume-step services

// Fetches one item for a native step: RETURN with an item available now (an
// awaitable one is settled through `kind`); NORMAL when a code frame was
// installed above and dispatch may go on at es->pc; any other kind for the
// run loop. Whenever the item is not returned at once the current frame is
// armed with `kind` and `state`, and the item, the end (a pending
// StopIteration) or the error arrives at that step.
QelOpResult QelEvalState_NextResume(QelEvalState *es, PyObject *iter, PyObject *unused,
                                    const QelResumeKind *kind, void *state);

// A transform stepped in place for another transform's fetch: the fetching
// step `kind` and its transform `state` wait in the transform's relay while
// its own fetch or call runs above the fetching frame, and the transform is
// busy as its own step would keep it. The fetching transform holds the
// relayed one in `relayed` meanwhile, where the collector sees it; its clear
// keeps that reference, so that the relay outlives a collection until its
// frame goes. `take` ends the relay (the transform idle again, the reference
// released) and gives the fetching step back, or NULL when none waits.
void qel_transform_relay_begin(QelTransform *t, const QelResumeKind *kind, void *state);
const QelResumeKind *qel_transform_relay_take(QelTransform *t, void **state);

// The clear operation of every relay kind: the relay ends and the fetching
// step's state is cleared with it.
void qel_transform_relay_clear(void *state);

// An item (stolen) or the end or failure (NULL; StopIteration when no error
// is set) a fetch for the step `kind` gets at once, answered as
// QelEvalState_NextResume answers it.
QelOpResult qel_transform_fetch_item(QelEvalState *es, PyObject *item, const QelResumeKind *kind, void *state);
QelOpResult qel_transform_fetch_failed(QelEvalState *es, const QelResumeKind *kind, void *state);

// The end of a step of a transform stepped in place on the fetching frame
// (a filter's): `pending` goes, the relay ends and the fetching step
// receives the error set (StopIteration when none is), as the end or error
// of the transform's own frame would reach it.
QelOpResult qel_transform_relay_fail(QelEvalState *es, void *state, PyObject *unused);

// The item (stolen) of a transform stepped in place on the fetching frame (a
// filter's): the relay ends and the fetching step receives it, as the item
// of the transform's own frame would reach it. Only a filter's steps deliver
// while relayed, so the check stays out of qel_transform_deliver.
QelOpResult qel_transform_deliver_relayed(QelEvalState *es, void *state, PyObject *item);

// The fetch of QelEvalState_NextResume from a filter whose step would
// install a frame: the filter's steps run on the fetching frame itself,
// armed with the filter's fetch step, and its item, end or error goes to the
// fetching step through the relay. 0 when the filter is to be stepped as
// usual; 1 with the fetch's result in *out.
int qel_filter_fetch_through(QelEvalState *es, QelTransform *t, const QelResumeKind *kind, void *state,
                             QelOpResult *out);

// The fetch of QelEvalState_NextResume from an islice that is to emit its
// next item: the fetch goes to the islice's source with the islice's relay
// armed, which counts the item on its way to the fetching step. 0 when the
// islice is to be stepped as usual; 1 with the fetch's result in *out.
int qel_islice_fetch_through(QelEvalState *es, QelTransform *t, const QelResumeKind *kind, void *state,
                             QelOpResult *out);

// Parks `value` (stolen, may be NULL) for the step `kind` on the current
// frame, to be delivered after the prologue polled.
void qel_transform_park(QelEvalState *es, QelTransform *t, const QelResumeKind *kind, PyObject *value);

// With no value delivered: a StopAsyncIteration that ended an async source
// becomes the StopIteration that ends the consumer's iteration. Always RAISE.
QelOpResult qel_transform_raise_end(void);

// 1 when the pending error is the end of a source (StopIteration, or the
// StopAsyncIteration of an async one), 0 otherwise.
int qel_transform_end_pending(void);

// Continues directly with the step `step` on `value`, unless the breaker
// word asks for a poll: then the value is parked for the step and the
// prologue runs first.
#define QEL_TRANSFORM_CONTINUE(es, t, step, value)           \
    do {                                                     \
        if (qel_eval_breaker_set(es)) {                      \
            qel_transform_park((es), (t), &(step), (value)); \
            QEL_EXIT_PROLOGUE(es);                           \
        }                                                    \
        QEL_TAIL_RETURN(step).fn((es), (t), (value));        \
    } while (0)

// The result of a fetch or call made for the step `step`: an immediate value
// continues with it, an installed code frame is dispatched, anything else
// goes back to the run loop.
#define QEL_TRANSFORM_FOLLOW(es, t, step, res)                                            \
    do {                                                                                  \
        if ((res).kind == QEL_RES_RETURN) QEL_TRANSFORM_CONTINUE(es, t, step, (res).val); \
        if ((res).kind == QEL_RES_NORMAL) QEL_DISPATCH_PC(es);                            \
        return (res);                                                                     \
    } while (0)

// The fetch step of a one-source transform: the value delivered to it is
// ignored, and the source's next item goes to the step `Next`.
template <const QelResumeKind *Next>
QelOpResult qel_transform_resume_fetch(QelEvalState *es, void *state, PyObject *value) {
    QelTransform *t = static_cast<QelTransform *>(state);
    Py_XDECREF(value);
    if (PyErr_Occurred()) return qel_op_result(QEL_RES_RAISE);
    QelOpResult r = QelEvalState_NextResume(es, t->source, nullptr, Next, t);
    QEL_TRANSFORM_FOLLOW(es, t, *Next, r);
}

// Delivers an item (stolen) as the step frame's return value; the frame is
// parked in the transform's cache when it is freed. A compiled for-each right
// below the frame stores the item at once and its code goes on by dispatch.
// `state` is the transform (the step signature, so that dispatch can go on
// by tail call).
QelOpResult qel_transform_deliver(QelEvalState *es, void *state, PyObject *item);

// ---------------------------------------------------------------------------
// Collection and printed form

int qel_transform_traverse(PyObject *self, visitproc visit, void *arg);
int qel_transform_clear(PyObject *self);
void qel_transform_dealloc(PyObject *self);
PyObject *qel_transform_repr(PyObject *self);
int qel_transform_multi_traverse(PyObject *self, visitproc visit, void *arg);
int qel_transform_multi_clear(PyObject *self);
void qel_transform_multi_dealloc(PyObject *self);

// The host type object of a transform, its fields in declaration order.
#define QEL_TRANSFORM_TYPE(name, size, dealloc, doc, traverse, clear, newfn)                  \
    {                                                                                          \
        PyVarObject_HEAD_INIT(nullptr, 0).tp_name = (name), .tp_basicsize = (size),            \
        .tp_dealloc = (dealloc), .tp_as_async = &qel_transform_async_methods,                  \
        .tp_repr = qel_transform_repr, .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,    \
        .tp_doc = (doc), .tp_traverse = (traverse), .tp_clear = (clear),                       \
        .tp_iter = QelIterAdapt_PyIter, .tp_methods = qel_transform_methods,                   \
        .tp_base = &QelEvaluatedType.type, .tp_new = (newfn), .tp_free = PyObject_GC_Del,      \
    }

// The iteration slots of a transform with the step `step`.
#define QEL_TRANSFORM_ITER_SLOTS(step) \
    {(step), qel_transform_throw, qel_transform_close, qel_transform_finish, qel_transform_pyctx, 1}

// ---------------------------------------------------------------------------
// Unit hooks

int qelvani_transform_init(PyObject *module);
int qelvani_transform_clear(PyObject *module);
