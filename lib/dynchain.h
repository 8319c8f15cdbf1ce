// The dynamic chain: the control stack of a running evaluation.
//
// The chain is a singly linked list of `QelDynNode` records reached from the
// evaluation state's chain top and linked downward through `parent`. Frames
// (one per running code object or native step) and extents (prompt, delimiter,
// wind, try, finally, loop, for-each, namespace, collect, call/cc mark,
// yield-from, parameter, with, shift, generator span, next) are all nodes of
// this one list. This unit owns the node record, its kinds, flags and
// capability bits, node ids, the node free list, the generic push / commit /
// resynchronisation machinery that keeps the evaluation-state registers equal
// to what the chain says, the per-kind constructors, pushes, pops and frees
// (one file per kind under lib/dynchain/), chain freeing and the collector's
// traversal of nodes and chains.
#pragma once

#include "lib.h"

#include <cstddef>
#include <cstring>

#include "eval.h"
#include "eval/eval_state.h"
#include "exception.h"
#include "stack.h"

// ---------------------------------------------------------------------------
// Kinds, flags and capabilities.

enum QelDynKind : uint32_t {
    QEL_DYN_FRAME = 0,
    QEL_DYN_PROMPT = 1,
    QEL_DYN_DELIM = 2,
    QEL_DYN_WIND = 3,
    QEL_DYN_TRY = 4,
    QEL_DYN_FINALLY = 5,
    QEL_DYN_LOOP = 6,
    QEL_DYN_FOREACH = 7,
    QEL_DYN_NS = 8,
    QEL_DYN_COLLECT = 9,
    QEL_DYN_CC = 10,
    QEL_DYN_YIELD_FROM = 11,
    QEL_DYN_PARAM = 12,
    QEL_DYN_WITH = 13,
    QEL_DYN_SHIFT = 14,
    QEL_DYN_GEN = 15,
    QEL_DYN_NEXT = 16,
    QEL_DYN_UNKNOWN = 17,
};

// Names indexed by kind, "UNKNOWN" last.
extern const char *const qel_dynnode_kind_names[QEL_DYN_UNKNOWN + 1];

enum QelDynFlags : uint32_t {
    QEL_DYNF_NONE = 0,
    QEL_DYNF_CLONED = 1,               // made by cloning
    QEL_DYNF_GEN_KEEPALIVE = 4,        // a GEN node holds a strong reference to its owner
    QEL_DYNF_INVOCATION = 8,           // a PROMPT made or captured for an invocation
    QEL_DYNF_HOLDS_RETURN_FRAME = 16,  // a DELIM owns the frame in its payload
    QEL_DYNF_GEN_INSTALLS = 32,        // a frozen span has state to re-install
    QEL_DYNF_GEN_ORPHAN = 64,          // a GEN node whose owner let go while its span ran
    QEL_DYNF_GEN_PASSED = 128,         // a delegate's GEN node left installed in its delegator's parked span
    QEL_DYNF_GEN_HOLDS_PASSED = 256,   // a parked span carries delegates' spans still installed in it
    QEL_DYNF_GEN_PASS_LIVE = 512,      // an installed span resumed such delegates' spans (see dyn_gen)
    QEL_DYNF_GEN_LINGER = 1024,        // a yielded span left spliced on its for-each (see dyn_gen)
};

enum QelDynCap : uint32_t {
    QEL_DYNCAP_CATCH_RESUME = 0x1,
    QEL_DYNCAP_STASH_RAISE = 0x2,
    QEL_DYNCAP_REENTER = 0x10,
    QEL_DYNCAP_THUNKS = 0x40,
    QEL_DYNCAP_BARRIER = 0x80,
    QEL_DYNCAP_FORCE_POP = 0x100,
    QEL_DYNCAP_ITER_RECEIVER = 0x200,
    QEL_DYNCAP_RAISE_HANDLER = 0x400,
    QEL_DYNCAP_OWNS_NS = 0x800,
    QEL_DYNCAP_OBLIGATION = 0x1000,
};

// Frame flag bits.
enum QelFrameFlags : uint32_t {
    QEL_FRAME_DENY_SUSPEND = 1,  // inherited by every frame pushed above
    QEL_FRAME_CACHE_SLOT = 4,    // a native frame parked in, and returned to, a cache slot
    // A native frame that stands for the root frame of a drive of its own
    // (an inline construction, eval_call_class): a raise stops at it and
    // hands its step the error, the prompt and call/cc searches end at it,
    // and frames above it count their depth from it.
    QEL_FRAME_DRIVE_ROOT = 8,
    // A native frame standing for the root frame of a demand drive, where a
    // special method runs in the drive of the code that applied the operator
    // (el_special): an error leaving through it records it as left behind,
    // as a drive's root is, and a shift looks for no prompt below it.
    QEL_FRAME_DEMAND_ROOT = 16,
};

#define QEL_DYN_NO_PC 0xFFFFFFFFu

// ---------------------------------------------------------------------------
// Small enums shared by the chain, its walks and the evaluator.

enum QelIterRequestStatus : int {
    QEL_IREQ_DELIVERED = 0,
    QEL_IREQ_EXHAUSTED = 1,
    QEL_IREQ_CONTINUES = 2,
    QEL_IREQ_EXIT = 3,
    QEL_IREQ_ERROR = 4,
};

enum QelIterWakeEvent : int {
    QEL_IWAKE_VALUE = 0,
    QEL_IWAKE_END = 1,
    QEL_IWAKE_EXCEPTION = 2,
};

enum QelXferEvent : int {
    QEL_XFER_EVENT_NONE = 0,
    QEL_XFER_EVENT_RETURN = 1,
    QEL_XFER_EVENT_RAISE = 2,
    QEL_XFER_EVENT_BREAK = 3,
    QEL_XFER_EVENT_CONTINUE = 4,
    QEL_XFER_EVENT_SHIFT = 5,
    QEL_XFER_EVENT_TRANSFER = 6,
};

enum QelHandleResult : int {
    QEL_HANDLE_PASS = 0,
    QEL_HANDLE_CONSUMED = 1,
    QEL_HANDLE_ERROR = 2,
};

enum QelPendingReturnKind : uint8_t {
    QEL_PENDING_RETURN_NONE = 0,
    QEL_PENDING_RETURN_FRAME = 1,
    QEL_PENDING_RETURN_DELIM = 2,
    QEL_PENDING_RETURN_BREAK = 3,
    QEL_PENDING_RETURN_CONTINUE = 4,
    QEL_PENDING_RETURN_TRANSFER = 5,
};

// ---------------------------------------------------------------------------
// Resume kinds: a native step armed on a frame.

// A native step armed on a frame. `fn` receives the evaluation state, the
// step's state and the delivered value (stolen; NULL means failure) and runs
// under the threaded-handler protocol. `clear` releases a state (may be NULL);
// `clone` copies a state for continuation capture (NULL: a frame armed with the
// kind cannot be captured); `settle`: an awaitable delivered to the step is
// awaited first.
struct QelResumeKind {
    const char *name;
    QelOpResult (*fn)(QelEvalState *es, void *state, PyObject *value);
    void (*clear)(void *state);
    void *(*clone)(void *state);
    int settle;
};

// The clone operation of kinds whose state may be shared: the state itself.
void *qel_resume_clone_shared(void *state);

// The step armed on a frame by the for-each steps when the item arrives
// later; the for-each pops disarm it. Defined by the evaluator's iteration
// code.
extern const QelResumeKind qel_foreach_store_resume_kind;

// ---------------------------------------------------------------------------
// Iteration requests.

enum QelIterRequestMode : uint8_t {
    QEL_IREQ_MODE_IDLE = 0,
    QEL_IREQ_MODE_STEP = 1,      // a native step is in flight (its span or frame is installed)
    QEL_IREQ_MODE_AWAIT_PY = 2,  // waiting for a host asynchronous step
    QEL_IREQ_MODE_VALUE = 3,     // an installed native span delivers values
};

enum QelIterRequestKind : uint8_t {
    QEL_IREQ_KIND_NONE = 0,
    QEL_IREQ_KIND_NATIVE = 1,  // native iteration provider
    QEL_IREQ_KIND_ASYNC = 2,   // host asynchronous iterator
    QEL_IREQ_KIND_SYNC = 3,    // host iterator
};

// What a FOREACH, NEXT or YIELD_FROM node asks of its iterator. The node
// holding the request owns `iter`; classifying it takes no reference.
struct QelIterRequest {
    PyObject *iter;
    QelIterSlots *islots;  // the provider's iteration slots, or NULL
    uint8_t mode;          // QelIterRequestMode
    uint8_t kind;          // QelIterRequestKind
};

// Classifies `iter` into the request without taking a reference.
void qel_dyn_iter_request_bind_iter(QelIterRequest *req, PyObject *iter);

// ---------------------------------------------------------------------------
// Obligations and live registers (their operations belong to the extent and
// generator-span code).

enum QelObligationKind : uint8_t {
    QEL_OB_NONE = 0,
    QEL_OB_VALUE = 1,
    QEL_OB_EXCEPTION = 2,
    QEL_OB_RETURN = 3,
    QEL_OB_SWALLOWED = 4,
};

// What a WIND or WITH node still owes the code around it while its leave step
// runs.
struct QelObligation {
    uint8_t kind;  // QelObligationKind
    union {
        PyObject *value;  // VALUE (owned)
        QelExcState exc;  // EXCEPTION
        struct {
            PyObject *value;  // owned
            uint8_t path;     // QelPendingReturnKind
            QelDynNode *delim;
        } ret;  // RETURN
    } u;
};

// Releases what the obligation holds and makes it NONE.
void qel_dyn_ob_clear(QelObligation *ob);

// The four registers that define a chain position.
struct QelLiveRegs {
    QelDynNode *top;
    QelDynFrame *frame;
    QelSegment **block;
    PyObject *ns;
};

// ---------------------------------------------------------------------------
// Payloads.

// A frame: the code it runs (NULL for a native frame), its saved pcs, depth,
// armed native step, and the links stamped at push.
struct QelDynFramePayload {
    QelCode *code;  // owned; NULL for a native frame
    uint32_t pc;
    uint32_t acting_pc;
    uint32_t frame_flags;  // QelFrameFlags
    uint16_t depth;        // frames from the bottom, this one included
    // 1 while the frame has the shape its function's frame cache keeps:
    // `fn` is a function whose cache takes the frame, and its code and
    // namespace are still those it was kept or made with. Set when the cache
    // takes the frame, or when a call makes a fresh frame of that shape;
    // cleared by anything that gives the frame another function, code or
    // namespace (a tail call's reset) or parks it in a native cache slot; a
    // clone starts without it. The return's direct path and the in-place
    // self tail call then test only what may change while the frame runs
    // (func/frame_cache.h).
    uint8_t cache_shaped;
    QelDynFrame **cache_slot;
    const QelResumeKind *resume_kind;
    void *resume_state;
    PyObject *fn;  // owned function whose frame cache receives the frame, or NULL
    QelDynFrame *back_frame;
};

// A prompt: the tag a shift names and where the frame below continues.
struct QelDynPromptPayload {
    uint32_t prompt_id;
    uint32_t pop_pc;
};

enum QelDelimMode : uint8_t {
    QEL_DELIM_RETURN = 2,   // delimited-return marker
    QEL_DELIM_INPLACE = 3,  // in-place invocation marker
};

// A delimiter: return routing for a delimited continuation, and for an
// in-place invocation the set-aside slice and the state to give back.
struct QelDynDelimPayload {
    uint8_t mode;
    QelDynNode *chain;  // owned held slice (mode 3)
    uint32_t pc;
    QelDynFrame *frame;  // owned only with QEL_DYNF_HOLDS_RETURN_FRAME
    QelDynNode *node;
    uint32_t saved_pc;
    uint32_t saved_acting_pc;
    const QelResumeKind *saved_resume_kind;
    void *saved_resume_state;
};

// A call/cc mark: where an invoked continuation captured below resumes.
struct QelDynCCPayload {
    uint32_t resume_pc;
};

// A shift handler's extent: the node id of the prompt it runs under, and the
// continuation whose capture still reads the live nodes below (not owned;
// the continuation copies them before this node leaves, see cont.h).
struct QelDynShiftPayload {
    uint32_t prompt_node_id;
    QelContinuation *lazy;
};

enum QelDynWindPhase : uint8_t {
    QEL_WIND_PHASE_IDLE = 0,
    QEL_WIND_PHASE_PRE_BEGIN = 1,
    QEL_WIND_PHASE_POST_BEGIN = 2,
    QEL_WIND_PHASE_PRE_AFTER = 3,
    QEL_WIND_PHASE_POST_AFTER = 4,
};

// A dynamic wind: its thunks, progress and what it owes while leaving.
struct QelDynWindPayload {
    PyObject *before_thunk;  // owned or NULL
    PyObject *after_thunk;   // owned or NULL
    QelObligation ob;
    uint8_t entered;
    uint8_t phase;  // QelDynWindPhase
};

// A try body: its handler and the handled exception to give back.
struct QelDynTryPayload {
    uint32_t handler_pc;
    uint8_t enabled;
    uint8_t exc_saved;
    uint8_t exc_frozen;
    QelExcState saved;
};

// A body with a finally handler, and what the handler interrupted.
struct QelDynFinallyPayload {
    uint32_t handler_pc;
    uint8_t enabled;
    uint8_t handling_raise;
    uint8_t handling_control;  // QelPendingReturnKind
    uint8_t exc_saved;
    uint8_t exc_frozen;
    QelExcState saved;
    QelExcState handling;
};

// A loop: its exits and the value carried by the last continue.
struct QelDynLoopPayload {
    uint32_t break_pc;
    uint32_t continue_pc;
    uint8_t enabled;
    PyObject *result;  // owned or NULL
};

// A for-each loop: the loop fields first, in the same order (walks read a
// FOREACH through them), then the iteration state.
struct QelDynForeachPayload {
    uint32_t break_pc;
    uint32_t continue_pc;
    uint8_t enabled;
    PyObject *result;  // owned or NULL
    uint8_t exhausted;
    uint32_t iter_next_else_pc;
    QelIterRequest req;  // iterator owned
};

static_assert(offsetof(QelDynForeachPayload, break_pc) == offsetof(QelDynLoopPayload, break_pc) &&
                  offsetof(QelDynForeachPayload, continue_pc) == offsetof(QelDynLoopPayload, continue_pc) &&
                  offsetof(QelDynForeachPayload, enabled) == offsetof(QelDynLoopPayload, enabled) &&
                  offsetof(QelDynForeachPayload, result) == offsetof(QelDynLoopPayload, result),
              "a FOREACH payload starts with the LOOP fields");

enum QelYieldFromKind : uint8_t {
    QEL_YF_SYNC_ITER = 0,
    QEL_YF_SYNC_GEN = 1,
    QEL_YF_PY_ASYNC_ITER = 2,
    QEL_YF_PY_ASYNC_GEN = 3,
    QEL_YF_QEL_ITER = 4,
};

enum QelYieldFromAction : uint8_t {
    QEL_YF_STEP = 0,
    QEL_YF_SEND = 1,
    QEL_YF_THROW = 2,
};

// A delegation to another iterator: the delegate, the next action, the
// in-flight awaitable and the resume kinds armed on the frame for it.
struct QelDynYieldFromPayload {
    PyObject *delegate;  // owned
    uint8_t kind;        // QelYieldFromKind
    uint8_t pending_action;
    PyObject *pending_arg;       // owned or NULL
    PyObject *pending_arg_type;  // owned or NULL
    PyObject *inflight;          // owned or NULL
    QelIterRequest req;          // iterator owned
    QelThreadFn drive;
    const QelResumeKind *resume;
    const QelResumeKind *resume_emit;
};

// Parameter bindings and the cells they displaced.
struct QelDynParamPayload {
    PyObject *bindings;  // owned dict: name -> cell
    PyObject *saved;     // owned dict or NULL: name -> displaced cell or the unset sentinel
};

// A context manager's extent.
struct QelDynWithPayload {
    PyObject *mgr;
    PyObject *enter;
    PyObject *exit;
    uint8_t self_bind;
    uint8_t entered;
    uint8_t phase;  // 0 idle, 1 exit in flight, 2 enter in flight, 3 finished
    uint8_t shot;   // 0 reusable, 1 single-shot pending, 2 single-shot done
    PyObject *exit_done;  // owned cell or NULL
    PyObject *name;       // owned
    uint32_t resume_pc;
    QelObligation ob;
};

// The anchor of a generator span, with its own reference count.
struct QelDynGenPayload {
    PyObject *owner;  // strong only with QEL_DYNF_GEN_KEEPALIVE
    QelDynNode *active;
    uint32_t refcount;
    uint16_t nframes;
    uint16_t base_depth;
    QelLiveRegs host;
    QelLiveRegs frozen;
};

// One next operation: its request, default and operand count.
struct QelDynNextPayload {
    QelIterRequest req;     // iterator owned
    PyObject *default_val;  // owned or NULL
    int n;
};

// ---------------------------------------------------------------------------
// The node record.

struct QelDynNode {
    QelDynNode *parent;  // next node down; also the free-list link
    QelDynKind kind;
    uint32_t flags;    // QelDynFlags
    uint32_t caps;     // QelDynCap
    uint32_t node_id;  // 0 until minted
    QelSegment *stack; // NULL, &iseg.seg, or a heap segment
    PyObject *ns;      // owned
    union {
        QelDynFramePayload frame;
        QelDynPromptPayload prompt;
        QelDynDelimPayload delim;
        QelDynCCPayload cc;
        QelDynShiftPayload shift;
        QelDynWindPayload wind;
        QelDynTryPayload try_;
        QelDynFinallyPayload finally_;
        QelDynLoopPayload loop;
        QelDynForeachPayload foreach;
        QelDynYieldFromPayload yield_from;
        QelDynParamPayload param;
        QelDynWithPayload with;
        QelDynGenPayload gen;
        QelDynNextPayload next;
    } u;
    QelInlineSegment iseg;
};

// A node used as a frame (kind FRAME). It adds no fields; the distinct type
// marks the registers and links that designate frames.
struct QelDynFrame : QelDynNode {};
static_assert(sizeof(QelDynFrame) == sizeof(QelDynNode), "a frame is a node");

static inline QelDynFrame *qel_dyn_as_frame(QelDynNode *node) { return static_cast<QelDynFrame *>(node); }
static inline bool qel_dyn_is_frame(const QelDynNode *node) { return node && node->kind == QEL_DYN_FRAME; }
// True for a frame that stands for the root of a drive of its own.
static inline bool qel_dyn_is_drive_root(const QelDynNode *node) {
    return qel_dyn_is_frame(node) && (node->u.frame.frame_flags & QEL_FRAME_DRIVE_ROOT);
}

// True for a native frame standing for the root frame of a demand drive
// (QEL_FRAME_DEMAND_ROOT).
static inline bool qel_dyn_is_demand_root(const QelDynNode *node) {
    return qel_dyn_is_frame(node) && (node->u.frame.frame_flags & QEL_FRAME_DEMAND_ROOT);
}

// The node and frame fields a frame kept in its function's cache starts its
// next call from (its stack, if any, is already empty; its locals are reset
// apart).
static inline void qel_dyn_frame_reset_for_cache(QelDynFrame *frame) {
    if (frame->stack) frame->stack->back = nullptr;
    frame->parent = nullptr;
    frame->node_id = 0;
    frame->flags = 0;
    frame->caps = QEL_DYNCAP_OWNS_NS;
    frame->u.frame.pc = 0;
    frame->u.frame.acting_pc = 0;
    frame->u.frame.frame_flags = 0;
    frame->u.frame.cache_slot = nullptr;
}

// ---------------------------------------------------------------------------
// Generic nodes.

// The kind's name, "UNKNOWN" for any value outside 0..16.
const char *qel_dynnode_kind_name(uint32_t kind);
// The id counter, process-wide (declared for the inline mint).
extern uint32_t qel_dynnode_id_counter;
// The next node id (never 0).
static inline uint32_t qel_dynnode_mint_id(void) {
    if (qel_dynnode_id_counter == 0) qel_dynnode_id_counter = 1;
    return qel_dynnode_id_counter++;
}
// The node's id, minted first when it has none (ids are minted only when a
// comparison across copies needs them).
static inline uint32_t qel_dynnode_id(QelDynNode *node) {
    if (node->node_id == 0) node->node_id = qel_dynnode_mint_id();
    return node->node_id;
}
// Sets the id counter (tests of the wrap-around).
void qel_dynnode_set_id_counter(uint32_t next);

// A zeroed node of the given kind, from the free list or the allocator, with
// `parent` and `caps` set; NULL with MemoryError.
static inline QelDynNode *qel_dynnode_alloc(QelDynKind kind, QelDynNode *parent, uint32_t caps);
// Initialises the node's inline segment and makes it the node's segment.
void qel_dynnode_use_inline_segment(QelDynNode *node);
// The common tail of every free: the segment and `ns` released, the node
// recycled (at most 128 kept).
void qel_dynnode_return_to_freelist(QelDynNode *node);
// A node from the free list or the allocator with no field set, for the
// push paths that write every field the chain reads; NULL with MemoryError.
QelDynNode *qel_dynnode_take_raw(void);
// Recycles a node whose segment and `ns` the caller has already released
// (at most 128 kept, as by qel_dynnode_return_to_freelist).
void qel_dynnode_recycle_raw(QelDynNode *node);
// Number of nodes on the free list (tests).
size_t qel_dynnode_freelist_count(void);

// The free list itself, for the extent opcodes that push and pop a node on
// every pass of a loop body: inline, the take and the recycle cost no call.
inline constexpr size_t QEL_DYN_FREELIST_MAX = 128;
extern QelDynNode *qel_dynnode_freelist;
extern size_t qel_dynnode_freecount;

// A node off the free list with no field set, or NULL when the list is empty.
static inline QelDynNode *qel_dynnode_take_cached(void) {
    QelDynNode *node = qel_dynnode_freelist;
    if (node) {
        qel_dynnode_freelist = node->parent;
        qel_dynnode_freecount--;
    }
    return node;
}

// The two halves of linking a node off the free list at the chain top as
// the generic push links it; the caller fills the payload in between. The
// head: the current top below it, the kind and capabilities given, no flags
// and no id yet.
static inline void qel_dyn_link_head(QelEvalState *es, QelDynNode *node, QelDynKind kind, uint32_t caps) {
    node->parent = es->dyn_top;
    node->kind = kind;
    node->flags = 0;
    node->caps = caps;
    node->node_id = 0;
}

// The tail: an empty inline segment over the current block, the current
// namespace (a new reference), and the registers naming the node as the top
// and its segment as the block.
static inline void qel_dyn_link_tail(QelEvalState *es, QelDynNode *node) {
    QelSegment *seg = qel_inline_segment_init(&node->iseg);
    seg->back = es->block;
    node->stack = seg;
    PyObject *ns = es->namespace_;
    if (ns) Py_INCREF(ns);
    node->ns = ns;
    es->dyn_top = node;
    es->block = &node->stack;
}

// qel_dynnode_alloc when the free list is empty.
QelDynNode *qel_dynnode_alloc_new(QelDynKind kind, QelDynNode *parent, uint32_t caps);

// In line: a node off the free list costs no call.
static inline QelDynNode *qel_dynnode_alloc(QelDynKind kind, QelDynNode *parent, uint32_t caps) {
    QelDynNode *node = qel_dynnode_take_cached();
    if (!node) [[unlikely]] return qel_dynnode_alloc_new(kind, parent, caps);
    // The inline segment's slots are read only below its length: only the
    // fields and the segment header are cleared.
    memset(node, 0, offsetof(QelDynNode, iseg.objs));
    node->parent = parent;
    node->kind = kind;
    node->caps = caps;
    return node;
}

// Puts a node whose segment and `ns` are released back on the free list;
// false (nothing done) when the list is full.
static inline bool qel_dynnode_recycle_cached(QelDynNode *node) {
    if (qel_dynnode_freecount >= QEL_DYN_FREELIST_MAX) return false;
    node->parent = qel_dynnode_freelist;
    qel_dynnode_freelist = node;
    qel_dynnode_freecount++;
    return true;
}
// Frees a detached node by kind (NULL ignored). An unknown kind raises
// RuntimeError and frees nothing.
void qel_dynnode_free(QelDynNode *node);
// Frees every node from `top` down to, not including, `stop`, iteratively.
void qel_dynchain_free(QelDynNode *top, QelDynNode *stop);

// Links a prepared node onto the top and updates the registers; -1 (with
// RuntimeError) only for a NULL node.
int qel_dyn_push(QelEvalState *es, QelDynNode *node);
// Makes `node` the chain top after the caller dropped the old top.
void qel_dyn_commit_dyn_top(QelEvalState *es, QelDynNode *node);
// Loads code, pc and acting pc from `frame` (NULL clears them) without
// saving the old frame's, which is being removed.
static inline void qel_dyn_load_frame(QelEvalState *es, QelDynFrame *frame) {
    es->frame = frame;
    es->code = frame ? frame->u.frame.code : nullptr;
    es->pc = frame ? frame->u.frame.pc : 0;
    es->acting_pc = frame ? frame->u.frame.acting_pc : 0;
}
// Recomputes every register from the chain top and stamps missing links.
void qel_dyn_resync_chain(QelEvalState *es);
// The first frame, first segment slot and first namespace at or below `start`.
void qel_dyn_resync_from(QelDynNode *start, QelDynFrame **frame, QelSegment ***block, PyObject **ns);
// qel_dyn_resync_from asking for all three, in line for the hot paths that
// take nodes off the top.
static inline void qel_dyn_resync_all_from(QelDynNode *start, QelDynFrame **frame, QelSegment ***block,
                                           PyObject **ns) {
    // Three short walks: each of them mostly stops at the first node or
    // the one below it.
    QelDynNode *node = start;
    while (node && node->kind != QEL_DYN_FRAME) node = node->parent;
    *frame = qel_dyn_as_frame(node);
    node = start;
    while (node && !node->stack) node = node->parent;
    *block = node ? &node->stack : nullptr;
    node = start;
    while (node && !node->ns) node = node->parent;
    *ns = node ? node->ns : nullptr;
}
// Whether `node` is on the current chain.
int qel_dyn_reaches(QelEvalState *es, QelDynNode *node);
// Removes `node` from below the top (its child's parent becomes its parent)
// and resynchronises; its own `parent` is cleared. -1 without an exception
// when the node is the top or not on the chain.
int qel_dyn_splice_out(QelEvalState *es, QelDynNode *node);
// Clears segment back links and frame back links from `from` down to `stop`.
void qel_dyn_clear_unwind_caches(QelDynNode *from, QelDynNode *stop);

// The parameter-unset sentinel ("<param was unset>",), borrowed; NULL before
// the unit is initialised.
PyObject *qel_dyn_param_sentinel_unset(void);

// ---------------------------------------------------------------------------
// Frames (dyn_frame).

QelDynFrame *qel_dynframe_new(QelDynNode *parent, QelCode *code, PyObject *ns);
// -1 with an exception when the code's fast slots do not fit the namespace.
int qel_code_fits_namespace(QelCode *code, PyObject *ns);
QelDynFrame *qel_dyn_push_frame(QelEvalState *es, QelCode *code, PyObject *ns);
QelDynFrame *qel_dyn_push_frame_unchecked(QelEvalState *es, QelCode *code, PyObject *ns);
QelDynFrame *qel_dyn_push_frame_empty(QelEvalState *es);
QelDynFrame *qel_dyn_push_frame_native(QelEvalState *es);
int qel_dyn_pop_frame(QelEvalState *es);
int qel_dyn_detach_top_frame(QelEvalState *es, QelDynFrame **frame);
void qel_dynframe_free(QelDynFrame *frame);
void qel_dynframe_clear_resume(QelDynFrame *frame);
int qel_dynframe_cache_inert(QelDynFrame *frame, QelDynFrame **slot);
void qel_dynframe_reset_for_tail(QelDynFrame *frame);
int qel_dyn_teardown_to_frame(QelEvalState *es, QelDynFrame *frame);
uint16_t qel_dyn_frame_depth_at(QelDynNode *node);
size_t qel_dyn_frame_count(QelDynNode *top, QelDynNode *base);
void qel_dyn_renumber_frames(QelDynNode *top, QelDynNode *base, uint16_t base_depth);
void qel_dyn_renumber_frames_counted(QelDynNode *top, QelDynNode *base, uint16_t base_depth,
                                     size_t count);

// ---------------------------------------------------------------------------
// Other kinds (one file each).

// PROMPT
QelDynNode *qel_dynprompt_new(QelDynNode *parent, uint32_t prompt_id);
QelDynNode *qel_dyn_push_prompt(QelEvalState *es, uint32_t prompt_id, uint32_t pop_pc);
int qel_dyn_pop_prompt(QelEvalState *es, QelDynNode *prompt);
void qel_dynprompt_free(QelDynNode *node);

// DELIM
QelDynNode *qel_dyndelim_new(QelDynNode *parent, uint8_t mode, QelDynNode *chain, uint32_t pc,
                             QelDynFrame *frame, QelDynNode *node);
QelDynNode *qel_dyn_push_delim(QelEvalState *es, uint8_t mode, QelDynNode *chain, uint32_t pc,
                               QelDynFrame *frame, QelDynNode *node);
int qel_dyn_pop_delim(QelEvalState *es, QelDynNode *delim);
void qel_dyndelim_free(QelDynNode *node);

// CC
QelDynNode *qel_dyn_push_cc(QelEvalState *es, uint32_t resume_pc);
int qel_dyn_pop_cc(QelEvalState *es, QelDynNode *cc);

// SHIFT
int qel_dyn_push_shift(QelEvalState *es, uint32_t prompt_node_id);
// A SHIFT node whose continuation still reads the live nodes below is
// leaving the chain: the continuation copies them now (defined in cont).
void qel_continuation_shift_leaves(QelDynNode *shift);

// WIND
QelDynNode *qel_dynwind_new(QelDynNode *parent, PyObject *before, PyObject *after);
QelDynNode *qel_dyn_push_wind(QelEvalState *es, PyObject *before, PyObject *after);
void qel_dynwind_free(QelDynNode *node);
QelOpResult qel_dynwind_enter(QelEvalState *es, QelDynNode *node);
QelOpResult qel_dynwind_leave(QelEvalState *es, QelDynNode *node);
// Takes the result of a thunk that ran as a frame off the current block and
// finishes the step that was in flight. 0, or -1 with an exception set.
int qel_dynwind_settle(QelEvalState *es, QelDynNode *node);

// TRY and FINALLY
QelDynNode *qel_dyntry_new(QelDynNode *parent, uint32_t handler_pc);
QelDynNode *qel_dyn_push_try(QelEvalState *es, uint32_t handler_pc);
int qel_dyn_pop_try(QelEvalState *es, QelDynNode *node);
void qel_dyntry_free(QelDynNode *node);
QelDynNode *qel_dynfinally_new(QelDynNode *parent, uint32_t handler_pc);
QelDynNode *qel_dyn_push_finally(QelEvalState *es, uint32_t handler_pc);
int qel_dyn_pop_finally(QelEvalState *es, QelDynNode *node);
void qel_dynfinally_free(QelDynNode *node);

// LOOP and FOREACH
QelDynNode *qel_dynloop_new(QelDynNode *parent, uint32_t break_pc, uint32_t continue_pc);
QelDynNode *qel_dyn_push_loop(QelEvalState *es, uint32_t break_pc, uint32_t continue_pc);
int qel_dyn_pop_loop(QelEvalState *es, QelDynNode *node);
void qel_dynloop_free(QelDynNode *node);
QelDynNode *qel_dynforeach_new(QelDynNode *parent, uint32_t break_pc, uint32_t continue_pc);
QelDynNode *qel_dyn_push_foreach(QelEvalState *es, uint32_t break_pc, uint32_t continue_pc);
int qel_dyn_pop_foreach(QelEvalState *es, QelDynNode *node);
void qel_dynforeach_free(QelDynNode *node);
void qel_dyn_foreach_clear_store_resume(QelEvalState *es);
void qel_dyn_foreach_unwind(QelEvalState *es, QelDynNode *node);

// NS and COLLECT
QelDynNode *qel_dyn_push_ns(QelEvalState *es, PyObject *ns);
int qel_dyn_pop_ns(QelEvalState *es, QelDynNode *node);
QelDynNode *qel_dyn_push_collect(QelEvalState *es, PyObject *ns);
int qel_dyn_pop_collect(QelEvalState *es, QelDynNode *node, PyObject **ns);
int qel_dyn_pop_transparent_deliver(QelEvalState *es, QelDynNode *node);

// YIELD_FROM
QelDynNode *qel_dynyieldfrom_new(QelDynNode *parent, PyObject *delegate, uint8_t kind);
QelDynNode *qel_dyn_push_yield_from(QelEvalState *es, PyObject *delegate, uint8_t kind);
int qel_dyn_pop_yield_from(QelEvalState *es, QelDynNode *node);
void qel_dynyieldfrom_free(QelDynNode *node);
void qel_dyn_yield_from_set_resume(QelEvalState *es, QelDynNode *node, const QelResumeKind *kind);
void qel_dyn_yield_from_clear_resume(QelEvalState *es, QelDynNode *node);
void qel_dyn_yieldfrom_unwind(QelEvalState *es, QelDynNode *node);
void qel_yieldfrom_close_delegate(QelDynNode *node);
int qel_dyn_unlink_yield_from(QelEvalState *es, QelDynNode *node);
// With a StopAsyncIteration pending and `node` at the top, a YIELD_FROM node
// whose host async step was in flight ends its delegation: the exception is
// cleared, the node popped and the frame continues after YIELD_FROM; 1.
// Else 0 and nothing changed. The raise walk asks before unlinking the node.
int qel_dyn_yield_from_catch_async_end(QelEvalState *es, QelDynNode *node);

// PARAM
QelDynNode *qel_dyn_push_param_dict(QelEvalState *es, PyObject *bindings);
int qel_dyn_pop_param(QelEvalState *es, QelDynNode *node);
int qel_dynparam_enter(QelContext *ctx, QelDynNode *node);
void qel_dynparam_restore(QelContext *ctx, QelDynNode *node);
void qel_dynparam_free(QelDynNode *node);
// Enter and restore applied to the evaluation state's context.
int qel_dyn_param_wind(QelEvalState *es, QelDynNode *node);
void qel_dyn_param_unwind(QelEvalState *es, QelDynNode *node);

// WITH
QelDynNode *qel_dyn_push_with_provisional(QelEvalState *es, PyObject *mgr, PyObject *enter,
                                          PyObject *exit, uint8_t self_bind, PyObject *name,
                                          uint32_t resume_pc, uint8_t shot);
int qel_dyn_pop_with(QelEvalState *es, QelDynNode *node);
void qel_dynwith_free(QelDynNode *node);
QelOpResult qel_dynwith_leave(QelEvalState *es, QelDynNode *node);
int qel_dyn_with_single_exit_done(QelDynNode *node);

// GEN
QelDynNode *qel_dyngen_new(PyObject *owner);
void qel_dyngen_acquire(QelDynNode *gen);
void qel_dyngen_release(QelDynNode *gen);
void qel_dyngen_free(QelDynNode *gen);

// NEXT
int qel_dyn_push_next_node(QelEvalState *es, PyObject *iter, PyObject *dflt, int n);
void qel_dyn_unlink_next_node(QelEvalState *es, QelDynNode *node);
int qel_dyn_next_abort_after_failed_attach(QelEvalState *es);
void qel_dyn_next_free_payload(QelDynNode *node);

// ---------------------------------------------------------------------------
// Iteration receivers (dyn_iter_node): the FOREACH, NEXT and YIELD_FROM nodes
// that receive the items and the end of an installed generator span.

// The chain top when it is a receiver; else the first receiver below the
// current frame; NULL when there is no frame or no receiver.
QelDynNode *qel_dyn_find_iter_node(QelEvalState *es);
// Delivers an item (stolen, also on failure) or the end of the iteration
// (the provider's return value or NULL, stolen) to a receiver. 0, or -1 with
// an exception set.
int qel_dyn_iter_node_deliver_yield(QelEvalState *es, QelDynNode *node, PyObject *value);
int qel_dyn_iter_node_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value);
// The per-kind deliveries behind the two dispatchers.
int qel_dyn_next_deliver_yield(QelEvalState *es, QelDynNode *node, PyObject *value);
int qel_dyn_next_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value);
int qel_dyn_foreach_deliver_yield_qel_agen(QelEvalState *es, QelDynNode *node, PyObject *value);
int qel_dyn_foreach_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value);
int qel_dyn_yield_from_deliver_inner_yield(QelEvalState *es, QelDynNode *node, PyObject *value);
int qel_dyn_yield_from_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value);
// The exception class that ends the receiver's iteration (borrowed).
PyObject *qel_dyn_iter_node_exhaustion_exc(QelDynNode *node);
int qel_dyn_iter_node_awaiting_py(QelDynNode *node);
int qel_dyn_iter_node_value_mode(QelDynNode *node);
// The request's iterator (borrowed), NULL for other kinds.
PyObject *qel_dyn_iter_node_iter_obj(QelDynNode *node);
// Abandons the receiver's request (a FOREACH goes idle; NEXT and YIELD_FROM
// nodes are unlinked).
void qel_dyn_iter_node_abort(QelEvalState *es, QelDynNode *node);
// Tells a native provider its step is over; `exhausted` reaches it only when
// the provider is not recyclable.
void qel_dyn_iter_request_finish(QelDynNode *node, int exhausted);
void qel_dyn_iter_request_finish_req(QelIterRequest *req, int exhausted);
// Binds `iter` (borrowed; the node takes a reference) into the node's request
// with `mode`, releasing the previous iterator. FOREACH, NEXT and YIELD_FROM
// nodes only; a FOREACH becomes a receiver.
void qel_dyn_iter_request_set(QelDynNode *node, PyObject *iter, uint8_t mode);

// ---------------------------------------------------------------------------
// Generator spans (dyn_gen): installing a parked span onto a consumer's
// chain, freezing it back at a yield, tearing it down at its end.

// The first GEN node at or below the current frame, or NULL.
QelDynNode *qel_dyn_find_gen(QelEvalState *es);
int qel_dyn_gen_install_bootstrap(QelEvalState *es, QelDynNode *gen, QelDynNode *chain_head);
int qel_dyn_gen_install(QelEvalState *es, QelDynNode *gen);
int qel_dyn_gen_install_span(QelEvalState *es, QelDynNode *node);
int qel_dyn_gen_frozen_needs_install_es(QelEvalState *es, QelDynNode *gen);
int qel_dyn_gen_freeze(QelEvalState *es, QelDynNode *gen);
int qel_dyn_teardown_gen_exhausted(QelEvalState *es);
void qel_dyn_finish_flattened_gen(QelEvalState *es, QelDynNode *gen);
// The outermost generator a yield of the span of `gen` can be passed
// straight to: while the span is spliced on the YIELD_FROM node of a
// delegating compiled generator whose own span is spliced as well, the yield
// goes on outward; `gen` itself when it is not delegated to that way. The
// generators passed through are marked for qel_dyn_gen_freeze_passed.
QelDynNode *qel_dyn_gen_pass_target(QelEvalState *es, QelDynNode *gen);
// Freezes the whole span from the chain top down to `outer` (a pass target
// above `gen`) as the span of `outer`, the delegates' spans left installed in
// it as the steps that delegated to them left them.
int qel_dyn_gen_freeze_passed(QelEvalState *es, QelDynNode *gen, QelDynNode *outer);
// Parks every delegate's span left installed in the parked span of `outer`
// in its own node, each delegation waiting for its next send as a yield
// level by level leaves it. Nothing runs; nothing is done for a span that
// holds none.
void qel_dyn_gen_unpass(QelDynNode *outer);
// Leaves the YIELD_FROM node `node`, whose native delegate's step is over,
// waiting in `frame` for the value sent back for its outward yield.
void qel_yield_from_park_emitted(QelDynNode *node, QelDynFrame *frame);
// Gives the spans that `gen` takes part in their own parked nodes: `gen`'s
// when it holds delegates' spans, its delegator's when its own span was left
// in one.
void qel_dyn_gen_settle_passed(QelDynNode *gen);
// Loads the chain top and the frame, block and namespace registers.
void qel_live_regs_apply(QelEvalState *es, const QelLiveRegs *regs);
// Parks a lingering span in its node as the freeze at its yield would have
// parked it. Nothing runs; nothing is done for a span that does not linger.
void qel_dyn_gen_unlinger(QelDynNode *gen);

// ---------------------------------------------------------------------------
// Unlinking the top for an event (the least layer the pops need).

// Unlinks the chain top for `event`. Nodes with a leave step run it first; a
// node carrying an obligation settles it after the unlink. NORMAL when the
// node is gone; any other result leaves it on the chain.
QelOpResult qel_dyn_unlink_top_take(QelEvalState *es, int event, int allow_barrier,
                                    QelObligation *out_return);
static inline QelOpResult qel_dyn_unlink_top(QelEvalState *es, int event, int allow_barrier) {
    return qel_dyn_unlink_top_take(es, event, allow_barrier, nullptr);
}
// Loads the registers of a frame returned into: `parent` becomes the chain
// top (the frame `below` itself or an extent node of it), `below`'s code and
// pcs and the stack `block` are current, and the namespace is parent's.
static inline void qel_dyn_load_returned_into(QelEvalState *es, QelDynNode *parent, QelDynFrame *below,
                                               QelSegment **block) {
    es->dyn_top = parent;
    es->frame = below;
    es->code = below->u.frame.code;
    es->pc = below->u.frame.pc;
    es->acting_pc = below->u.frame.acting_pc;
    es->block = block;
    es->namespace_ = parent->ns;
}

// What a node without a leave step undoes when it is unlinked.
void qel_dyn_uninstall_handler(QelEvalState *es, QelDynNode *node, int event);
// The leave step of a WIND or WITH node.
QelOpResult qel_dyn_extent_leave(QelEvalState *es, QelDynNode *node, int event);
// The node's obligation (WIND and WITH), else NULL.
QelObligation *qel_dyn_node_ob(QelDynNode *node);

// ---------------------------------------------------------------------------
// Extent steps of the nodes with capability 0x40 (WIND and WITH) and the
// obligations they carry (dyn_extent).

// Obligation stores. Each steals its references, also on failure, and fails
// with SystemError when the node carries no obligation or already holds one.
int qel_dyn_ob_store_value(QelDynNode *node, PyObject *value);
int qel_dyn_ob_store_exception(QelDynNode *node, PyObject *type, PyObject *value, PyObject *tb);
// The enter step: NORMAL when entered, REPROLOGUE while it runs as a frame,
// or the AWAIT / RAISE of the step.
QelOpResult qel_dyn_extent_enter(QelEvalState *es, QelDynNode *node);
// Finishes a step that ran as a frame, its result on the current block.
int qel_dyn_extent_settle(QelEvalState *es, QelDynNode *node);
// Abandons a step in flight.
void qel_dyn_extent_abort(QelDynNode *node);
// Whether the node has a step in flight.
int qel_dyn_extent_in_flight(QelDynNode *node);
// Settles the chain top when its step was in flight; after a leave step the
// node is unlinked with event NONE, a held return going to *out_return.
QelOpResult qel_dyn_settle_top(QelEvalState *es, QelObligation *out_return);

// The WITH halves of the extent steps (dyn_with).
QelOpResult qel_dynwith_enter(QelEvalState *es, QelDynNode *node);
int qel_dynwith_settle(QelEvalState *es, QelDynNode *node);
void qel_dynwith_abort(QelDynNode *node);

// ---------------------------------------------------------------------------
// Garbage-collector traversal. Never raises, never allocates.

int qel_dynnode_traverse(QelDynNode *node, visitproc visit, void *arg);
int qel_dynchain_traverse(QelDynNode *top, QelDynNode *stop, visitproc visit, void *arg);
int qel_dyn_ob_traverse(QelObligation *ob, visitproc visit, void *arg);
