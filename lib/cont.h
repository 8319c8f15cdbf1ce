// Continuations: the continuation record (a detached copy of part of the
// dynamic chain and where its top frame resumes, or for a lazy capture the
// live nodes that copy would be made of), the clone rule of every node kind,
// the two captures (shift up to a prompt, call/cc below a CC mark), the
// hand-over of a lazy record's live nodes at the end of its shift body,
// invocation (re-linking in place, cloning through a transfer goal, or
// moving the captured nodes into place on a last call), and the host types
// `Continuation` and `DelimitedContinuation` that hold records.
//
// A record's chain never runs while the record can be invoked again: an
// invocation re-links the live nodes or clones the captured chain, so a
// record can be invoked any number of times. Only a last call, made while
// nothing else holds the record, moves its nodes and leaves it spent.
// Namespaces, parameter cells, delegates and thunks are shared with the
// live chain; stack values receive new references.
#pragma once

#include "lib.h"

#include "dynchain.h"
#include "evaluated.h"

// The marker prompt id of an undelimited continuation. Prompt ids named by
// code and minted by the runtime lie in 0 .. QEL_PROMPT_ID_MAX.
inline constexpr uint32_t QEL_PROMPT_UNDELIMITED = 0xFFFFFFFFu;
inline constexpr uint32_t QEL_PROMPT_ID_MAX = 0xFFFFFFFEu;

// One captured continuation.
struct QelContinuation {
    QelDynNode *captured_chain;  // owned; top first, bottom parent NULL; holds a FRAME
    uint32_t resume_pc;          // where the top-most captured frame continues
    uint32_t prompt_id;          // QEL_PROMPT_UNDELIMITED for a call/cc capture
    uint8_t live_slice_consumed; // set by the first in-place invocation
    // Set by a call that holds the only reference to the record's object
    // and drops it after the call (qel_continuation_mark_last_call): the
    // invocation then moves the captured nodes into place instead of
    // copying them, since nothing can invoke the record again.
    uint8_t last_call;
    // The captured nodes were moved into place by such an invocation: the
    // record cannot be resumed again.
    uint8_t spent;
    QelEvaluatorToken *token_ref;      // owned: the capturing context's token
    QelContext *ctx_ref;               // owned: the capturing context, to tell it finished
    unsigned long thread_ident;        // the thread the capture ran on
    QelDynNode *live_prompt_node;      // not owned; followed only after an id check
    uint32_t live_prompt_node_id;
    QelDynNode *live_shift_node;       // not owned; followed only after an id check
    uint32_t live_shift_node_id;
    // A lazy capture (lazy_top set, captured_chain NULL): the live nodes
    // from lazy_top down to, not including, lazy_stop, then the baseline
    // frame, are still exactly what a copy would hold, but for the pcs of
    // the frame that ran the shift. The SHIFT node above them names the
    // record; the copy is made when that node leaves the chain or the
    // record is invoked, or the nodes are handed over whole by the end of
    // the shift body (qel_continuation_take_live_return). All pointers
    // borrowed.
    QelDynNode *lazy_top;
    QelDynNode *lazy_stop;
    QelDynFrame *lazy_baseline;
    QelDynFrame *lazy_frame;
    uint32_t lazy_pc;
    uint32_t lazy_acting_pc;
    // A run handed over by a shift body's end may keep the links between
    // its own nodes (links_kept), which a landing would stamp again just as
    // they are: only its links out of the run (the lowest segment's back
    // link and the baseline frame's frame link) are cleared, and `land_*`
    // note what the last call's landing reads off the run instead of
    // walking it. A last call that lands the nodes any other way clears the
    // kept links first (qel_continuation_unkeep_links); copies of the run
    // take none of them. All pointers borrowed from the run.
    uint8_t links_kept;
    uint32_t land_frames;               // frames in the run
    uint32_t land_base_depth;           // the run's frames count from this depth + 1
    QelDynFrame *land_base;             // the baseline frame, the run's bottom node
    QelDynNode *land_low_seg;           // the lowest node with a segment, or NULL
    QelDynFrame *land_top_frame;        // the first frame from the top
    QelSegment **land_top_block;        // the first segment from the top, or NULL
    PyObject *land_top_ns;              // the first namespace from the top
};

// Clears the links a handed-over run kept between its own nodes, leaving
// the run in the form of a copy (nothing for any other record).
void qel_continuation_unkeep_links(QelContinuation *k);

// The host objects holding a record (one layout for both types).
struct QelPyContinuation {
    PyObject_HEAD
    QelContinuation *captured;  // owned; NULL once cleared
};

extern QelEvaluatedTypeObject QelPyContinuationType;           // "qelvani.lib.Continuation"
extern QelEvaluatedTypeObject QelPyDelimitedContinuationType;  // "qelvani.lib.DelimitedContinuation"

static inline int QelPyContinuation_Check(PyObject *o) {
    return PyObject_TypeCheck(o, &QelPyContinuationType.type) ||
           PyObject_TypeCheck(o, &QelPyDelimitedContinuationType.type);
}

static inline bool QelPyContinuation_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelPyContinuationType.type) || Py_IS_TYPE(o, &QelPyDelimitedContinuationType.type);
}

// Before a call of `callable` whose only reference the caller holds and
// releases once the call returns (a call opcode's callable taken off the
// value stack): a continuation is marked so that its invocation may move
// the captured nodes instead of copying them. True when it was marked; the
// caller then unmarks it after the call (the invocation also clears it).
// Callers that borrow the callable from a holder that outlives the call
// must not mark it, which is why the object's refcount alone does not
// decide.
static inline bool qel_continuation_mark_last_call(PyObject *callable) {
    if (Py_REFCNT(callable) != 1 || !QelPyContinuation_CheckExact(callable)) return false;
    QelContinuation *k = reinterpret_cast<QelPyContinuation *>(callable)->captured;
    if (!k) return false;
    k->last_call = 1;
    return true;
}

static inline void qel_continuation_unmark_last_call(PyObject *callable) {
    QelContinuation *k = reinterpret_cast<QelPyContinuation *>(callable)->captured;
    if (k) k->last_call = 0;
}

// The most window values (the continuation and its arguments) that
// qel_cont_call_window takes.
inline constexpr size_t QEL_CONT_CALL_WINDOW_MAX = 4;

// The call of a continuation object (exact type) lying at the top of the
// current block below its `window - 1` arguments, as the call opcodes make
// it: the window leaves the stack, the arguments are packed as for the
// object's evaluator call and the record is resumed as that call resumes it
// (for the last time when the window held the only reference), then the
// window is released. `window` is at most QEL_CONT_CALL_WINDOW_MAX and the
// top segment holds it. NORMAL to continue at es->pc, REPROLOGUE, or RAISE.
QelOpResult qel_cont_call_window(QelEvalState *es, size_t window);

// New tracked objects holding `k` (ownership moves in); NULL on failure, and
// the record then still belongs to the caller.
PyObject *QelPyContinuation_New(QelContinuation *k);
PyObject *QelPyDelimitedContinuation_New(QelContinuation *k);
// QelPyDelimitedContinuation_New for a capture running in `es`.
PyObject *qel_cont_wrap_delimited(QelEvalState *es, QelContinuation *k);

// ---------------------------------------------------------------------------
// Capture (cont.cpp)

// Captures the chain from its top down to the prompt of `prompt_id`, and a
// copy of the frame holding that prompt, as a delimited record. 0, or -1
// with an exception set.
int qel_shift_capture(QelEvalState *es, uint32_t prompt_id, uint32_t resume_pc, QelContinuation **k);
// Captures the chain below the innermost CC node as an undelimited record.
int qel_capture_cc(QelEvalState *es, QelContinuation **k);
// The step both captures share: clones `segment_top` down to, not
// including, `stop`, optionally adds a clone of the baseline frame, and
// wraps the copy in a fresh record. NULL with an exception.
QelContinuation *qel_continuation_capture_segment(QelEvalState *es, QelDynNode *segment_top,
                                                  QelDynNode *stop, uint32_t resume_pc,
                                                  uint32_t prompt_id, QelDynFrame *baseline_src,
                                                  PyObject *baseline_ns, const char *no_frame_err);
// Makes a lazy record's copy (nothing for any other record). 0, or -1 with
// an exception (the record is then left without captured state).
int qel_continuation_materialize(QelContinuation *k);
// Raises QelvaniContinuationDead "continuation target context is no longer
// alive", the error of a continuation whose computation has finished.
void qel_continuation_raise_dead(void);
// The end of a shift body whose SHIFT node `shift` names a lazy record and
// sits on the record's live nodes, the baseline frame right on `delim`:
// the live nodes leave the chain into the record as its captured chain,
// instead of being unlinked one by one and freed. Nothing runs on that way
// out (the nodes have no leave steps). When `delim` is a delimited-return
// marker whose invoker is a frame, the hand-over is fused with the value's
// way back: `v` (stolen) lands where the marker's finish puts it, and the
// SHIFT node and the marker come off, as the route back to the invoker
// would do after unlinking the SHIFT node: 1. Otherwise 0, `v` kept: the
// SHIFT node sits on `delim` when the nodes were handed over, and nothing
// is touched when the chain does not have that shape. -1 with the error
// when the value could not be pushed (`v` released, nothing else touched).
int qel_continuation_take_live_return(QelEvalState *es, QelDynNode *shift, QelDynNode *delim, PyObject *v);
// The same hand-over at a shift body's end, the SHIFT node `shift` (the
// chain top, naming a lazy record) with its value `v` (stolen) popped, when
// the whole end of the body comes to it: the record's nodes still sit
// under the SHIFT node, their prompt an invocation prompt right on the
// baseline frame, which sits on a delimited-return marker whose invoker is
// a frame, and no transfer is pending. 1 when done, -1 with the error (as
// above), 0 (`v` kept, nothing touched) when the shape differs.
int qel_continuation_hand_over(QelEvalState *es, QelDynNode *shift, PyObject *v);
// Frees a record (NULL ignored); records are recycled (at most 64 kept).
void qel_continuation_free(QelContinuation *k);
// Number of recycled records (tests).
size_t qel_continuation_freelist_count(void);
// Caches the prompt exception classes of qelvani.exceptions. 0 or -1.
int qel_load_capture_excs(void);
// The cached classes (borrowed), NULL before a successful load.
PyObject *qel_prompt_not_found_exc(void);
PyObject *qel_prompt_unreachable_exc(void);
// Visits the token and every node of the captured chain.
int qel_continuation_traverse(QelContinuation *k, visitproc visit, void *arg);
// Raises QelvaniContinuationApply for `target` and `continuation` with
// `value` as the resume value.
void continuation_raise_apply(PyObject *target, PyObject *continuation, PyObject *value);

// ---------------------------------------------------------------------------
// Cloning and invocation (dynchain/xfer_plan.cpp)

// A detached clone of one node (parent NULL), or NULL with an exception.
QelDynNode *qel_dyn_clone_dispatch(QelDynNode *node);
// Clones the nodes from `top` down to, not including, `stop`; the bottom
// clone's parent is `stop`. NULL without an exception for an empty range.
QelDynNode *qel_dyn_clone_segment(QelDynNode *top, QelDynNode *stop);
// The same clones detached: the bottom clone's parent stays NULL and is
// stored in *out_tail, and *out_kinds has bit 1 << kind set for every kind
// copied. NULL (*out_tail NULL) for an empty range or with an exception.
QelDynNode *qel_dyn_clone_run(QelDynNode *top, QelDynNode *stop, QelDynNode **out_tail, uint32_t *out_kinds);
// The frame clone rule, also used for baseline and return frames.
QelDynFrame *qel_dynframe_clone(QelDynFrame *frame);

// Links of the nodes from `top` down to, not including, `base` (at most 16,
// each linked to the next) stamped from the state at `base` (`frame`,
// `block` and `ns`: the first frame, segment and namespace at or below it),
// and `top` made the chain top with the registers that state gives, as a
// full resynchronisation would for nodes stacked on a stamped base; the
// current frame's own registers are left to the caller. False, with
// nothing done, for a longer run.
bool qel_cont_stack_run(QelEvalState *es, QelDynNode *top, QelDynNode *base, QelDynFrame *frame,
                        QelSegment **block, PyObject *ns);
// Makes the running evaluation continue inside `k` with `value` (borrowed)
// as the result of the capture. `continuation_ref` is the host object that
// holds `k`, or NULL. 0, or -1 with an exception (the live chain untouched).
int qel_invoke_continuation(QelEvalState *es, QelContinuation *k, PyObject *value,
                            PyObject *continuation_ref);
// The same for the last invocation of `k` (nothing can invoke it again):
// the captured nodes a copy would be made of are moved into place, and the
// record is left spent.
int qel_invoke_continuation_last(QelEvalState *es, QelContinuation *k, PyObject *value,
                                 PyObject *continuation_ref);
// The pair of nodes where the live chain and `tmpl` start to agree down to
// their bottoms (both NULL when their bottoms differ).
void qel_chain_common_ancestor(QelEvalState *es, QelDynNode *tmpl, QelDynNode **out_live,
                               QelDynNode **out_tmpl);
// Whether a live node and its template are in the same state.
int qel_dyn_node_same_phase(QelDynNode *live, QelDynNode *tmpl);
// Puts an in-place marker's set-aside slice back above its prompt.
int qel_dyn_inplace_restitch(QelEvalState *es, QelDynNode *delim);
// A value arriving at an in-place or a delimited-return marker (stolen).
int qel_dyn_finish_inplace_pop_return(QelEvalState *es, QelDynNode *delim, PyObject *value);
int qel_dyn_finish_delimited_pop_return(QelEvalState *es, QelDynNode *delim, PyObject *value);

// The segment a value arriving at the delimited-return marker `delim` is
// pushed on: the first segment below the marker, else the return frame's
// own (the marker's return frame is set).
static inline QelSegment **qel_dyn_delim_return_block(QelDynNode *delim) {
    for (QelDynNode *n = delim->parent; n; n = n->parent) {
        if (n->stack) return &n->stack;
    }
    return &delim->u.delim.frame->stack;
}

static inline bool qel_cont_is_routing_delim(const QelDynNode *n) {
    return n->kind == QEL_DYN_DELIM && (n->u.delim.mode == QEL_DELIM_RETURN || n->u.delim.mode == QEL_DELIM_INPLACE);
}

// A routing delimiter (mode 2 or 3) at or below `from`, passing over every
// node but a prompt without the invocation flag, which ends the search.
static inline QelDynNode *qel_cont_find_routing_delim(QelDynNode *from) {
    for (QelDynNode *n = from; n; n = n->parent) {
        if (qel_cont_is_routing_delim(n)) return n;
        if (n->kind == QEL_DYN_PROMPT && !(n->flags & QEL_DYNF_INVOCATION)) return nullptr;
    }
    return nullptr;
}

// The marker through which the reset of the invocation prompt `prompt`
// gives its value back to the invoker of its continuation, or NULL. An
// in-place invocation pushes its prompt right on its marker; a copy lands
// on its delimited-return marker with the frame that holds the reset at its
// bottom, right below the prompt's copy. Markers further down belong to
// other invocations, under way when the continuation was called.
static inline QelDynNode *qel_cont_invocation_delim(QelDynNode *prompt) {
    QelDynNode *n = prompt->parent;
    if (n && n->kind == QEL_DYN_FRAME) n = n->parent;
    return n && qel_cont_is_routing_delim(n) ? n : nullptr;
}

// Module unit.
int qelvani_cont_init(PyObject *module);
int qelvani_cont_clear(PyObject *module);
