// The dynamic chain's generic machinery: kind names, node ids, the node free
// list, push / commit / resynchronisation of the evaluation-state registers,
// freeing by kind, unlinking the top for an event, and the collector's
// traversal of nodes and chains. Per-kind operations live in lib/dynchain/.
#include "dynchain.h"

#include <cassert>
#include <cstring>

#include "dynchain/dyn_walk.h"
#include "eval/eval_raise.h"
#include "namespace.h"

// Indexed directly by node kind, so the names must stand in the order of the kind values; a new
// kind needs its name at the matching position, with "UNKNOWN" last.
const char *const qel_dynnode_kind_names[QEL_DYN_UNKNOWN + 1] = {
    "FRAME", "PROMPT", "DELIM", "WIND", "TRY", "FINALLY", "LOOP", "FOREACH", "NS",
    "COLLECT", "CC", "YIELD_FROM", "PARAM", "WITH", "SHIFT", "GEN", "NEXT", "UNKNOWN",
};

// A kind at or above QEL_DYN_UNKNOWN takes the last entry, so a damaged kind field cannot read
// past the table.
const char *qel_dynnode_kind_name(uint32_t kind) {
    return kind < QEL_DYN_UNKNOWN ? qel_dynnode_kind_names[kind] : qel_dynnode_kind_names[QEL_DYN_UNKNOWN];
}

// Hands back the same pointer: nothing is copied and no count is taken, so both holders work on
// one state.
void *qel_resume_clone_shared(void *state) { return state; }

// ---------------------------------------------------------------------------
// Node ids.

uint32_t qel_dynnode_id_counter = 1;

// Affects only ids handed out later; nodes that already carry an id keep it.
void qel_dynnode_set_id_counter(uint32_t next) { qel_dynnode_id_counter = next; }

// ---------------------------------------------------------------------------
// Allocation and the free list.

// Nodes kept for reuse, linked through `parent` (declared in the header for
// the inline take and recycle of the hot extent pushes and pops).
QelDynNode *qel_dynnode_freelist = nullptr;
// Must change together with the list head: recycling compares this count, not the list itself,
// with the limit.
size_t qel_dynnode_freecount = 0;
// These two are references to the public variables, not copies, so the code here and the inline
// code in the header work on one list and one count.
static QelDynNode *&node_freelist = qel_dynnode_freelist;
static size_t &node_freecount = qel_dynnode_freecount;

// Goes straight to the allocator without looking at the free list. The parent link takes no count,
// and the node starts without stack, namespace or payload. NULL means MemoryError is set.
QelDynNode *qel_dynnode_alloc_new(QelDynKind kind, QelDynNode *parent, uint32_t caps) {
    QelDynNode *node = static_cast<QelDynNode *>(PyMem_Malloc(sizeof(QelDynNode)));
    if (!node) {
        PyErr_NoMemory();
        return nullptr;
    }
    // The inline segment's slots are read only below its length: only the
    // fields and the segment header are cleared.
    memset(node, 0, offsetof(QelDynNode, iseg.objs));
    node->parent = parent;
    node->kind = kind;
    node->caps = caps;
    return node;
}

// The returned node is not cleared: a reused one still holds its old fields, including a `parent`
// that points into the free list, and a new one holds raw memory. The caller must set every field
// it or the free path will read. NULL means MemoryError is set.
QelDynNode *qel_dynnode_take_raw(void) {
    QelDynNode *node = node_freelist;
    if (node) {
        node_freelist = node->parent;
        node_freecount--;
        return node;
    }
    node = static_cast<QelDynNode *>(PyMem_Malloc(sizeof(QelDynNode)));
    if (!node) PyErr_NoMemory();
    return node;
}

// Takes only a node whose owned references are already gone, since nothing but `parent` is
// touched. Once QEL_DYN_FREELIST_MAX nodes are kept, further ones go back to the allocator.
void qel_dynnode_recycle_raw(QelDynNode *node) {
    if (node_freecount < QEL_DYN_FREELIST_MAX) {
        node->parent = node_freelist;
        node_freelist = node;
        node_freecount++;
    } else {
        PyMem_Free(node);
    }
}

static inline QelSegment *node_inline_segment(QelDynNode *node) { return qel_inline_segment(&node->iseg); }

// The node's stack then lies within the node itself, so it shares the node's lifetime and is never
// given to the allocator separately.
void qel_dynnode_use_inline_segment(QelDynNode *node) { node->stack = qel_inline_segment_init(&node->iseg); }

// Releases only what every kind can have, the stack and the namespace. References in the per-kind
// payload `u` must be released by the caller first, or they are lost when the node is reused.
void qel_dynnode_return_to_freelist(QelDynNode *node) {
    QelSegment *seg = node->stack;
    // Detached before the release, because dropping stacked values can run host code, which must
    // not find a half-released stack on this node.
    node->stack = nullptr;
    if (seg) {
        // An empty inline segment owns no values, so dropping its link is enough. A segment from
        // elsewhere, or an inline one with values left, needs the full release.
        if (seg != node_inline_segment(node) || seg->len > 0)
            QelStack_Release(seg);
        else
            seg->back = nullptr;
    }
    // Comes before recycling for the same reason: dropping the namespace can run code that takes a
    // node from the free list, and that must not be this one.
    Py_CLEAR(node->ns);
    qel_dynnode_recycle_raw(node);
}

size_t qel_dynnode_freelist_count(void) { return node_freecount; }

// Frees every node on the free list.
static void dynnode_freelist_drain(void) {
    while (node_freelist) {
        QelDynNode *node = node_freelist;
        node_freelist = node->parent;
        PyMem_Free(node);
    }
    node_freecount = 0;
}

// ---------------------------------------------------------------------------
// Freeing by kind.

void qel_dynnode_free(QelDynNode *node) {
    // Frees one node and does not follow `parent`; qel_dynchain_free handles a whole run. The
    // kinds with a payload of their own go to their own function, which must release it.
    if (!node) return;
    switch (node->kind) {
    case QEL_DYN_FRAME: qel_dynframe_free(qel_dyn_as_frame(node)); return;
    case QEL_DYN_PROMPT: qel_dynprompt_free(node); return;
    // These kinds own nothing beyond stack and namespace.
    case QEL_DYN_NS:
    case QEL_DYN_COLLECT:
    case QEL_DYN_CC: qel_dynnode_return_to_freelist(node); return;
    case QEL_DYN_SHIFT:
        // Done while the node is still intact, since recycling overwrites its `parent` and makes
        // it available for reuse.
        if (node->u.shift.lazy) qel_continuation_shift_leaves(node);
        qel_dynnode_return_to_freelist(node);
        return;
    case QEL_DYN_DELIM: qel_dyndelim_free(node); return;
    case QEL_DYN_WIND: qel_dynwind_free(node); return;
    case QEL_DYN_TRY: qel_dyntry_free(node); return;
    case QEL_DYN_FINALLY: qel_dynfinally_free(node); return;
    case QEL_DYN_YIELD_FROM: qel_dynyieldfrom_free(node); return;
    case QEL_DYN_WITH: qel_dynwith_free(node); return;
    case QEL_DYN_LOOP: qel_dynloop_free(node); return;
    case QEL_DYN_FOREACH: qel_dynforeach_free(node); return;
    case QEL_DYN_PARAM: qel_dynparam_free(node); return;
    // A release rather than a plain free: the node stays alive while its generator still counts
    // it.
    case QEL_DYN_GEN: qel_dyngen_release(node); return;
    case QEL_DYN_NEXT: qel_dyn_next_free_payload(node); return;
    default:
        // Nothing of the node is released here. The function returns no status, so the error shows
        // only as a pending exception.
        PyErr_Format(PyExc_RuntimeError, "qel_dynnode_free: unknown node kind %u", (unsigned)node->kind);
        return;
    }
}

// Iterative, so that a long chain needs no deep native recursion. Each node
// is detached before it is freed: a node that outlives the free (a GEN node
// its generator still counts, a frame kept by a cache) must not keep a link
// into the nodes freed after it.
void qel_dynchain_free(QelDynNode *top, QelDynNode *stop) {
    // `stop` is exclusive and stays untouched; with NULL, or a node that is not on the chain,
    // everything down to the bottom is freed.
    QelDynNode *node = top;
    while (node && node != stop) {
        // Read before the free, which may reuse `parent` as the free-list link.
        QelDynNode *next = node->parent;
        node->parent = nullptr;
        qel_dynnode_free(node);
        node = next;
    }
}

// ---------------------------------------------------------------------------
// Registers.

// Makes `frame` the current frame: the old one (if any) keeps pc and acting
// pc; code, pc and acting pc come from the new one.
static void switch_frame(QelEvalState *es, QelDynFrame *frame) {
    // While a frame is current, the registers are newer than its saved fields. If the frame holds
    // pc 10 and the register has reached 14, reloading would move execution back to 10, so an
    // unchanged frame is left alone.
    if (frame == es->frame) return;
    // The old frame is written to here, so it must still be allocated whenever the registers are
    // switched away from it.
    if (es->frame) {
        es->frame->u.frame.pc = es->pc;
        es->frame->u.frame.acting_pc = es->acting_pc;
    }
    es->frame = frame;
    es->code = frame ? frame->u.frame.code : nullptr;
    es->pc = frame ? frame->u.frame.pc : 0;
    es->acting_pc = frame ? frame->u.frame.acting_pc : 0;
}

// The caller must have linked `node->parent` to the old top already; only the registers and the
// stamped links are set here. A NULL node is the only failure, and it leaves the state unchanged.
int qel_dyn_push(QelEvalState *es, QelDynNode *node) {
    if (!node) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_push: NULL node");
        return -1;
    }
    switch (node->kind) {
    case QEL_DYN_WIND:
    case QEL_DYN_NS:
    case QEL_DYN_COLLECT:
    case QEL_DYN_PARAM:
        // These kinds collect values of their own and so need a separate stack. A node of another
        // kind that arrives without one keeps using the stack below.
        if (!node->stack) qel_dynnode_use_inline_segment(node);
        break;
    default: break;
    }
    bool is_frame = node->kind == QEL_DYN_FRAME;
    // Recording the namespace on the node lets a later pop that uncovers it restore the register
    // without a walk.
    if (!is_frame && !node->ns && es->namespace_) node->ns = Py_NewRef(es->namespace_);

    // The register holds the address of a node's `stack` field, not the segment, so it stays right
    // when that field is given another segment.
    QelSegment **old_block = es->block;
    es->dyn_top = node;
    // Must precede switch_frame, which overwrites es->frame with the node itself.
    if (is_frame) node->u.frame.back_frame = es->frame;
    // A node without a namespace of its own (a frame made without one) leaves
    // the register at the namespace in effect below it, which is what a full
    // resynchronisation finds.
    if (node->ns) es->namespace_ = node->ns;
    if (node->stack) es->block = &node->stack;
    // Linked only when the push changed the current stack. For a node without a stack the register
    // still equals old_block, and the segment would be linked to itself.
    if (es->block != old_block && es->block && *es->block) (*es->block)->back = old_block;
    if (is_frame) switch_frame(es, qel_dyn_as_frame(node));
    return 0;
}

// One walk from `start`, itself included, finds the innermost frame, stack and namespace, which
// may come from three different nodes. With a LOOP holding only a namespace, above a WIND with a
// stack, above a FRAME, the namespace comes from the LOOP, the stack from the WIND and the frame
// from the FRAME. A NULL out-pointer skips that search; what is not found becomes NULL. The
// results are borrowed.
void qel_dyn_resync_from(QelDynNode *start, QelDynFrame **frame, QelSegment ***block, PyObject **ns) {
    QelDynFrame *f = nullptr;
    QelSegment **b = nullptr;
    PyObject *n = nullptr;
    bool want_f = frame != nullptr, want_b = block != nullptr, want_n = ns != nullptr;
    for (QelDynNode *node = start; node; node = node->parent) {
        if (want_f && !f && node->kind == QEL_DYN_FRAME) f = qel_dyn_as_frame(node);
        if (want_b && !b && node->stack) b = &node->stack;
        if (want_n && !n && node->ns) n = node->ns;
        if ((!want_f || f) && (!want_b || b) && (!want_n || n)) break;
    }
    if (frame) *frame = f;
    if (block) *block = b;
    if (ns) *ns = n;
}

// Must run while the old top is still allocated and linked, since its `parent` and stamped links
// are read. It does not free the old top.
void qel_dyn_commit_dyn_top(QelEvalState *es, QelDynNode *node) {
    QelDynNode *old = es->dyn_top;
    es->dyn_top = node;
    // The shortcut below holds only for a pop of exactly one node. Any other move, or a chain that
    // was empty, recomputes all registers.
    if (!old || old->parent != node) {
        qel_dyn_resync_chain(es);
        return;
    }
    // The popped frame's own link normally names the next frame. It is NULL when it was never
    // stamped, was cleared by qel_dyn_clear_unwind_caches, or when no frame lies below; the walk
    // settles which.
    if (reinterpret_cast<QelDynNode *>(es->frame) == old) {
        QelDynFrame *below = old->u.frame.back_frame;
        if (!below) qel_dyn_resync_from(node, &below, nullptr, nullptr);
        qel_dyn_load_frame(es, below);
    }
    if (old->stack && es->block == &old->stack) {
        // A NULL link is likewise ambiguous between "not stamped" and "nothing below", so the
        // chain is searched before the register is set to NULL.
        QelSegment **below = old->stack->back;
        if (!below) qel_dyn_resync_from(node, nullptr, &below, nullptr);
        es->block = below;
    }
    // The new top's own namespace wins. Otherwise the register needs a search only if it still
    // shows the popped node's namespace; a popped node without one never changed it.
    if (node && node->ns) {
        es->namespace_ = node->ns;
    } else if (old->ns && es->namespace_ == old->ns) {
        PyObject *ns = nullptr;
        qel_dyn_resync_from(node, nullptr, nullptr, &ns);
        es->namespace_ = ns;
    }
}

// The state just below a run of nodes being stamped.
struct StampState {
    QelDynFrame *frame;
    QelSegment **block;
    // Borrowed; each node stamped with it takes a reference of its own.
    PyObject *ns;
};

// Tells the resynchronisation where it may stop. A non-frame node without a stack has no link that
// could prove it was stamped, so it counts as unstamped and the walk goes on. So does the bottom
// frame, which has no frame below it.
static bool node_fully_stamped(QelDynNode *node) {
    if (node->kind == QEL_DYN_FRAME) {
        if (!node->u.frame.back_frame) return false;
        return !node->stack || node->stack->back;
    }
    return node->stack && node->stack->back;
}

// Stamps one node from the state below it and turns `below` into the state
// just above the node.
static void stamp_node(QelDynNode *node, StampState *below) {
    // Only empty links are filled; existing ones are kept even if stale. The links are read from
    // `below` before `below` is updated, otherwise a node would be linked to itself.
    bool is_frame = node->kind == QEL_DYN_FRAME;
    if (!is_frame && !node->ns && below->ns) node->ns = Py_NewRef(below->ns);
    if (is_frame && !node->u.frame.back_frame) node->u.frame.back_frame = below->frame;
    if (node->stack && !node->stack->back) node->stack->back = below->block;
    if (is_frame) below->frame = qel_dyn_as_frame(node);
    if (node->stack) below->block = &node->stack;
    if (node->ns) below->ns = node->ns;
}

// Stamps the first `count` nodes from `top`, deepest first, in batches of at
// most 64 collected into a fixed array.
static void stamp_links(QelDynNode *top, size_t count) {
    // Parent links lead only downwards, so nodes must be collected before they can be stamped from
    // the bottom up. A fixed array needs no allocation, so stamping cannot fail. For 150 nodes
    // counted from 0 at the top, the batches are 86 to 149, then 22 to 85, then 0 to 21.
    constexpr size_t BATCH = 64;
    QelDynNode *batch[BATCH];
    size_t done = 0;  // nodes already stamped, counted from the deepest
    StampState below;
    while (done < count) {
        size_t n = count - done < BATCH ? count - done : BATCH;
        size_t skip = count - done - n;
        QelDynNode *node = top;
        for (size_t i = 0; i < skip; i++) node = node->parent;
        for (size_t i = 0; i < n; i++) {
            batch[i] = node;
            node = node->parent;
        }
        // The deepest batch looks below itself once; each later batch sits
        // on the state the previous one left.
        if (done == 0) qel_dyn_resync_from(batch[n - 1]->parent, &below.frame, &below.block, &below.ns);
        // batch[0] is the node nearest the top, so running the index backwards keeps the
        // deepest-first order.
        for (size_t i = n; i-- > 0;) stamp_node(batch[i], &below);
        done += n;
    }
}

void qel_dyn_resync_chain(QelEvalState *es) {
    QelDynFrame *frame;
    QelSegment **block;
    PyObject *ns;
    qel_dyn_resync_from(es->dyn_top, &frame, &block, &ns);
    // Saves pc and acting pc into the frame that was current, so that frame must not have been
    // freed before a resynchronisation.
    switch_frame(es, frame);
    es->block = block;
    es->namespace_ = ns;

    size_t count = 0;
    // The count ends at the first node that is already stamped, on the rule that whatever lies
    // below such a node is stamped as well.
    for (QelDynNode *node = es->dyn_top; node && !node_fully_stamped(node); node = node->parent) count++;
    if (count) stamp_links(es->dyn_top, count);
}

// Compares by identity from the top down; a NULL node is never on the chain.
int qel_dyn_reaches(QelEvalState *es, QelDynNode *node) {
    if (!node) return 0;
    for (QelDynNode *n = es->dyn_top; n; n = n->parent)
        if (n == node) return 1;
    return 0;
}

// Takes out a node that has another node above it. The top itself, NULL and a node not on the
// chain give -1 with no exception set. The node is not freed: it keeps its stack, namespace and
// payload, and the caller must dispose of it.
int qel_dyn_splice_out(QelEvalState *es, QelDynNode *node) {
    if (!node) return -1;
    QelDynNode *child = es->dyn_top;
    while (child && child->parent != node) child = child->parent;
    if (!child) return -1;
    // Links stamped above that designate the node now designate what the
    // node designated itself.
    QelSegment **node_back = node->stack ? node->stack->back : nullptr;
    QelDynFrame *node_back_frame = node->kind == QEL_DYN_FRAME ? node->u.frame.back_frame : nullptr;
    // Only nodes between the top and `child` can hold a link to the removed node. With C above B
    // above A, each with a stack, removing B changes C's link from B's stack to A's. The loop ends
    // at `child`, which is known to be on this path.
    for (QelDynNode *above = es->dyn_top;; above = above->parent) {
        if (node->stack && above->stack && above->stack->back == &node->stack) above->stack->back = node_back;
        if (above->kind == QEL_DYN_FRAME && above->u.frame.back_frame == node)
            above->u.frame.back_frame = node_back_frame;
        if (above == child) break;
    }
    child->parent = node->parent;
    node->parent = nullptr;
    // The registers may still name the removed node's frame, stack or namespace, so they are found
    // again from the chain, which by now bypasses it.
    qel_dyn_resync_chain(es);
    return 0;
}

// Needed before a run of nodes is placed on a different chain: stamping fills only empty links, so
// old ones would go on pointing into the former chain. `stop` is exclusive.
void qel_dyn_clear_unwind_caches(QelDynNode *from, QelDynNode *stop) {
    for (QelDynNode *node = from; node && node != stop; node = node->parent) {
        if (node->stack) node->stack->back = nullptr;
        if (node->kind == QEL_DYN_FRAME) node->u.frame.back_frame = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Obligations.

QelObligation *qel_dyn_node_ob(QelDynNode *node) {
    // Only WIND and WITH nodes carry an obligation. The result points into the node and is valid
    // only as long as the node is.
    if (!node) return nullptr;
    if (node->kind == QEL_DYN_WIND) return &node->u.wind.ob;
    if (node->kind == QEL_DYN_WITH) return &node->u.with.ob;
    return nullptr;
}

void qel_dyn_ob_clear(QelObligation *ob) {
    uint8_t kind = ob->kind;
    // Marked empty before anything is released, so that host code run by the release cannot meet
    // the obligation and settle it a second time.
    ob->kind = QEL_OB_NONE;
    switch (kind) {
    case QEL_OB_VALUE: Py_CLEAR(ob->u.value); break;
    case QEL_OB_EXCEPTION: QelExc_Clear(&ob->u.exc); break;
    case QEL_OB_RETURN:
        // The delimiter is not counted by the obligation, so the pointer is dropped without a
        // release.
        ob->u.ret.delim = nullptr;
        Py_CLEAR(ob->u.ret.value);
        break;
    default: break;
    }
    memset(&ob->u, 0, sizeof(ob->u));
}

// ---------------------------------------------------------------------------
// Unlinking the top.

void qel_dyn_uninstall_handler(QelEvalState *es, QelDynNode *node, int event) {
    switch (node->kind) {
    case QEL_DYN_TRY:
        // The flag is cleared before the saved exception state is put back, so a second call for
        // the same node restores nothing.
        if (node->u.try_.exc_saved) {
            node->u.try_.exc_saved = 0;
            qel_eval_pending_catch_gives_back(node);
            QelExc_InstallOn(es ? es->tstate : nullptr, &node->u.try_.saved);
        }
        break;
    case QEL_DYN_FINALLY:
        if (node->u.finally_.exc_saved) {
            node->u.finally_.exc_saved = 0;
            QelExc_Install(&node->u.finally_.saved);
        }
        break;
    case QEL_DYN_FOREACH: qel_dyn_foreach_clear_store_resume(es); break;
    case QEL_DYN_YIELD_FROM: qel_dyn_yieldfrom_unwind(es, node); break;
    case QEL_DYN_PARAM: qel_dyn_param_unwind(es, node); break;
    default: break;
    }
}

// For nodes with QEL_DYNCAP_THUNKS, whose leaving can run code and therefore has a result of its
// own. Any other kind raises.
QelOpResult qel_dyn_extent_leave(QelEvalState *es, QelDynNode *node, int event) {
    if (node->kind == QEL_DYN_WIND) return qel_dynwind_leave(es, node);
    if (node->kind == QEL_DYN_WITH) return qel_dynwith_leave(es, node);
    PyErr_Format(PyExc_RuntimeError, "qel_dyn_extent_leave: node kind %u has no leave", (unsigned)node->kind);
    return qel_op_result(QEL_RES_RAISE);
}

// Pushes a value onto the current block; the reference moves there.
static int push_current(QelEvalState *es, PyObject *value) {
    // With no stack to take the value, its reference is dropped here; the caller has given it up
    // and must not release it.
    if (!es->block) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "no current value stack");
        return -1;
    }
    return QelStack_PUSH(es->block, value);
}

// Raises the stored exception again. When the leave step raised a new one,
// the new one is raised with the stored one at the end of its context chain.
static void reraise_stored(QelExcState *exc) {
    // The new exception is taken out of the thread state first, so that no error is pending while
    // the chain is edited.
    if (PyErr_Occurred()) {
        PyObject *fresh = PyErr_GetRaisedException();
        if (exc->value && PyExceptionInstance_Check(exc->value)) {
            // In a context chain only the exception object survives, so the separately stored
            // traceback has to be attached to it.
            if (exc->tb) PyException_SetTraceback(exc->value, exc->tb);
            qel_exc_supersede_chain(fresh, exc->value);
        }
        QelExc_Clear(exc);
        PyErr_SetRaisedException(fresh);
        return;
    }
    PyObject *type = exc->type, *value = exc->value, *tb = exc->tb;
    // PyErr_Restore takes over the three references, so the stored state is emptied first and
    // cannot release them again.
    QelExc_Init(exc);
    // The caller goes on to report a raise, which needs a pending exception even when nothing was
    // stored.
    if (!type && !value) {
        Py_XDECREF(tb);
        PyErr_SetString(PyExc_SystemError, "stored exception is empty");
        return;
    }
    PyErr_Restore(type, value, tb);
}

// Works in a fixed order: refuse or run the leave step, move the obligation out of the node, reset
// the registers, free the node, then settle the obligation against the chain below. `event` says
// why the node is left; QEL_XFER_EVENT_NONE is the ordinary exit, on which a stored result takes
// effect.
QelOpResult qel_dyn_unlink_top_take(QelEvalState *es, int event, int allow_barrier,
                                    QelObligation *out_return) {
    QelDynNode *top = es->dyn_top;
    if (!top) {
        PyErr_SetString(PyExc_RuntimeError, "cannot pop from empty dynamic chain");
        return qel_op_result(QEL_RES_RAISE);
    }
    // Checked before anything is changed, so a refused unlink leaves node and registers as they
    // were.
    if ((top->caps & QEL_DYNCAP_BARRIER) && !allow_barrier) {
        PyErr_SetString(PyExc_RuntimeError, "cannot unwind past barrier node");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (top->caps & QEL_DYNCAP_THUNKS) {
        QelOpResult r = qel_dyn_extent_leave(es, top, event);
        // Any result but NORMAL goes to the caller with the node still uncommitted and its
        // obligation still in place.
        if (r.kind != QEL_RES_NORMAL) return r;
    } else {
        qel_dyn_uninstall_handler(es, top, event);
    }
    QelObligation ob;
    memset(&ob, 0, sizeof(ob));
    QelObligation *held = (top->caps & QEL_DYNCAP_OBLIGATION) ? qel_dyn_node_ob(top) : nullptr;
    if (held) {
        // The references move with this plain copy. Zeroing the original keeps the free below from
        // releasing them while `ob` is still in use.
        ob = *held;
        memset(held, 0, sizeof(*held));
    }
    // Must come before the parent link is cut and the node freed, since the commit reads both the
    // link and the node's stamped fields.
    qel_dyn_commit_dyn_top(es, top->parent);
    top->parent = nullptr;
    qel_dynnode_free(top);

    switch (ob.kind) {
    case QEL_OB_VALUE:
        // The registers already describe the chain below, so the value lands on the enclosing
        // stack. Under any other event control goes elsewhere and the value is dropped.
        if (event == QEL_XFER_EVENT_NONE) {
            PyObject *v = ob.u.value;
            ob.u.value = nullptr;
            if (push_current(es, v) < 0) return qel_op_result(QEL_RES_RAISE);
        } else {
            Py_CLEAR(ob.u.value);
        }
        return qel_op_result(QEL_RES_NORMAL);
    case QEL_OB_EXCEPTION:
        // A raise in progress also brings the stored exception back, and reraise_stored joins the
        // two if one is pending. Other transfers replace the stored exception, so it is discarded.
        if (event == QEL_XFER_EVENT_NONE || event == QEL_XFER_EVENT_RAISE) {
            reraise_stored(&ob.u.exc);
            return qel_op_result(QEL_RES_RAISE);
        }
        QelExc_Clear(&ob.u.exc);
        return qel_op_result(QEL_RES_NORMAL);
    case QEL_OB_RETURN:
        // A different transfer overrides the stored return, which is released along with its
        // value.
        if (event != QEL_XFER_EVENT_NONE) {
            qel_dyn_ob_clear(&ob);
            return qel_op_result(QEL_RES_NORMAL);
        }
        // Ownership of the stored value passes to the caller, who must resume or clear the return.
        if (out_return) {
            *out_return = ob;
            return qel_op_result(QEL_RES_NORMAL);
        }
        qel_dyn_ob_clear(&ob);
        PyErr_SetString(PyExc_SystemError, "a stored return was unlinked with no one to resume it");
        return qel_op_result(QEL_RES_RAISE);
    // The extent still has to yield one value to the stack below; None takes that place.
    case QEL_OB_SWALLOWED:
        if (push_current(es, Py_NewRef(Py_None)) < 0) return qel_op_result(QEL_RES_RAISE);
        return qel_op_result(QEL_RES_NORMAL);
    default: return qel_op_result(QEL_RES_NORMAL);
    }
}

// ---------------------------------------------------------------------------
// Collector traversal. Never raises and never allocates.

int qel_dyn_ob_traverse(QelObligation *ob, visitproc visit, void *arg) {
    // The delimiter of a stored return is left out because it is not an owned reference; the
    // collector must be shown only counted ones.
    if (!ob) return 0;
    switch (ob->kind) {
    case QEL_OB_VALUE: Py_VISIT(ob->u.value); break;
    case QEL_OB_RETURN: Py_VISIT(ob->u.ret.value); break;
    case QEL_OB_EXCEPTION:
        Py_VISIT(ob->u.exc.type);
        Py_VISIT(ob->u.exc.value);
        Py_VISIT(ob->u.exc.tb);
        break;
    default: break;
    }
    return 0;
}

// Py_VISIT returns from the enclosing function on a nonzero result, so callers must test and pass
// on what this returns.
static int visit_exc(QelExcState *st, visitproc visit, void *arg) {
    Py_VISIT(st->type);
    Py_VISIT(st->value);
    Py_VISIT(st->tb);
    return 0;
}

// Each owned reference must be reported once. A missed one can keep a cycle alive; an extra one
// makes the collector's count come out too low. A new owned field therefore needs its visit here.
int qel_dynnode_traverse(QelDynNode *node, visitproc visit, void *arg) {
    if (!node) return 0;
    int r;
    if (node->ns) {
        Py_VISIT(node->ns);
        // The collector does not reach the contents of an untracked namespace by itself, so the
        // node marked as its owner reports them; other nodes sharing it visit just the object.
        if ((node->caps & QEL_DYNCAP_OWNS_NS) && (r = QelNamespace_TraverseUntracked(node->ns, visit, arg)))
            return r;
    }
    if ((r = QelStack_Traverse(node->stack, visit, arg))) return r;
    switch (node->kind) {
    case QEL_DYN_FRAME:
        Py_VISIT(reinterpret_cast<PyObject *>(node->u.frame.code));
        // The link to the frame below is left out: it is a plain pointer without a count.
        Py_VISIT(node->u.frame.fn);
        return 0;
    case QEL_DYN_PROMPT:
    case QEL_DYN_NS:
    case QEL_DYN_COLLECT:
    case QEL_DYN_CC:
    case QEL_DYN_SHIFT: return 0;
    case QEL_DYN_DELIM:
        if ((node->flags & QEL_DYNF_HOLDS_RETURN_FRAME) && (r = qel_dynnode_traverse(node->u.delim.frame, visit, arg)))
            return r;
        // The delimiter's separate chain is not reachable through `parent`, so it is walked from
        // here down to its end.
        return qel_dynchain_traverse(node->u.delim.chain, nullptr, visit, arg);
    case QEL_DYN_WIND:
        Py_VISIT(node->u.wind.before_thunk);
        Py_VISIT(node->u.wind.after_thunk);
        return qel_dyn_ob_traverse(&node->u.wind.ob, visit, arg);
    case QEL_DYN_TRY: return visit_exc(&node->u.try_.saved, visit, arg);
    case QEL_DYN_FINALLY:
        if ((r = visit_exc(&node->u.finally_.saved, visit, arg))) return r;
        return visit_exc(&node->u.finally_.handling, visit, arg);
    case QEL_DYN_LOOP: Py_VISIT(node->u.loop.result); return 0;
    case QEL_DYN_FOREACH:
        Py_VISIT(node->u.foreach.result);
        Py_VISIT(node->u.foreach.req.iter);
        return 0;
    case QEL_DYN_YIELD_FROM:
        Py_VISIT(node->u.yield_from.delegate);
        Py_VISIT(node->u.yield_from.pending_arg);
        Py_VISIT(node->u.yield_from.pending_arg_type);
        Py_VISIT(node->u.yield_from.inflight);
        Py_VISIT(node->u.yield_from.req.iter);
        return 0;
    case QEL_DYN_PARAM:
        Py_VISIT(node->u.param.bindings);
        Py_VISIT(node->u.param.saved);
        return 0;
    case QEL_DYN_WITH:
        Py_VISIT(node->u.with.mgr);
        Py_VISIT(node->u.with.enter);
        Py_VISIT(node->u.with.exit);
        Py_VISIT(node->u.with.exit_done);
        Py_VISIT(node->u.with.name);
        return qel_dyn_ob_traverse(&node->u.with.ob, visit, arg);
    case QEL_DYN_GEN:
        if (node->flags & QEL_DYNF_GEN_KEEPALIVE) Py_VISIT(node->u.gen.owner);
        // The node itself is the stop, so an active chain that leads back down to this GEN node
        // ends there instead of recursing without end.
        return qel_dynchain_traverse(node->u.gen.active, node, visit, arg);
    case QEL_DYN_NEXT:
        Py_VISIT(node->u.next.req.iter);
        Py_VISIT(node->u.next.default_val);
        return 0;
    default:
        // The collector may neither raise nor allocate; a node of no known
        // kind is a broken invariant.
        assert(!"qel_dynnode_traverse: unknown node kind");
        return 0;
    }
}

// The walk ends at the first nonzero result, which the collector expects to get back. `stop` is
// exclusive and NULL means the whole chain.
int qel_dynchain_traverse(QelDynNode *top, QelDynNode *stop, visitproc visit, void *arg) {
    for (QelDynNode *node = top; node && node != stop; node = node->parent) {
        int r = qel_dynnode_traverse(node, visit, arg);
        if (r) return r;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Unit hooks.

// The marker recorded for a parameter name that had no cell before a PARAM
// node bound it.
static PyObject *param_sentinel_unset = nullptr;

// Borrowed, and meant to be compared by identity. NULL before the unit is initialised and after it
// is cleared.
PyObject *qel_dyn_param_sentinel_unset(void) { return param_sentinel_unset; }

int qelvani_dynchain_init(PyObject *module) {
    // Built before the old marker is replaced, so a failure leaves the former one in place.
    // Repeating the call replaces the marker without leaking it.
    PyObject *fresh = Py_BuildValue("(s)", "<param was unset>");
    if (!fresh) return -1;
    Py_XSETREF(param_sentinel_unset, fresh);
    return 0;
}

int qelvani_dynchain_clear(PyObject *module) {
    Py_CLEAR(param_sentinel_unset);
    // Returns only idle nodes to the allocator; those still on a chain are unaffected and may
    // refill the list when they are freed later.
    dynnode_freelist_drain();
    return 0;
}
