// Delivery of returns, yields and awaits, the revival of a suspended context,
// and the native-frame services of resume steps.
#include "eval/eval_await.h"

#include "compat.h"
#include "cont.h"
#include "demand.h"
#include "dynchain.h"
#include "dynchain/dyn_gen_linger.h"
#include "dynchain/dyn_walk.h"
#include "eval/eval_call.h"
#include "eval/eval_iter.h"
#include "eval/eval_raise.h"
#include "bytecode.h"
#include "func.h"
#include "iter.h"
#include "namespace.h"
#include "opcode/release.h"
#include "opcode/return_ops.h"
#include "stack.h"

// The context finished or failed at its root.
static inline void mark_dead(QelContext *ctx) {
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING | QEL_CTX_DEAD);
    ctx->flags |= QEL_CTX_DEAD;
}

// The context suspends with `event`; its running flag is cleared.
static inline void mark_suspended(QelContext *ctx, QelSuspensionEvent event) {
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING);
    ctx->suspension_event = event;
}

static inline bool is_code_frame_unarmed(const QelDynNode *n) {
    return n && n->kind == QEL_DYN_FRAME && n->u.frame.code && !n->u.frame.resume_kind;
}

// A failed push of a delivered value breaks the chain's promise to the code
// that receives it: the drive ends.
[[gnu::cold]] static QelOpResult push_failed(QelEvalState *es) {
    mark_dead(es->ctx);
    es->terminal = 1;
    return qel_op_result(QEL_RES_FATAL);
}

// ---------------------------------------------------------------------------
// Returns

// Switches the registers from the returning frame `child` (the chain top) to
// its parent and frees the child (into its function's frame cache or its
// cache slot when they take it).
static void pop_returning_frame(QelEvalState *es, QelDynFrame *child) {
    qel_dyn_commit_dyn_top(es, child->parent);
    child->parent = nullptr;
    qel_dynframe_free(child);
}

static inline void pop_returning_frame_to(QelEvalState *es, QelDynFrame *child,
                                          QelDynNode *parent, QelDynFrame *below);

int qel_return_take_resume(QelEvalState *es, QelDynFrame *parent, PyObject *val,
                           const QelResumeKind **resume, void **state) {
    // An awaitable that is neither a future nor a defer is left to the
    // general path, which stages it for the step's settle stage.
    int plain = QelEval_ResultIsValue(val);
    if (plain < 0) {
        Py_DECREF(val);
        return -1;
    }
    if (!plain) return 0;
    // A simple function's frame called right on the step's frame, its
    // stack empty once the value left it, goes to its cache with no call,
    // as a return into its caller's code takes it. Any other frame right on
    // the armed one is popped with the registers loaded from it as a plain
    // return loads them.
    QelDynFrame *child = es->frame;
    if (child && es->dyn_top == child && child->parent == parent && child->u.frame.back_frame == parent &&
        parent->ns && qel_return::child_direct(es, child) && child->stack->len == 0) {
        if (qel_return::direct_pop(es, child, parent, 0)) [[unlikely]]
            qel_dynframe_free(child);
    } else if (child && es->dyn_top == child && child->parent == parent) {
        pop_returning_frame_to(es, child, parent, parent);
    } else if (qel_dyn_pop_frame(es) < 0) {
        Py_DECREF(val);
        return -1;
    }
    *resume = parent->u.frame.resume_kind;
    *state = parent->u.frame.resume_state;
    parent->u.frame.resume_kind = nullptr;
    parent->u.frame.resume_state = nullptr;
    return 1;
}

// Finishes the for-each `node`'s request and stores val as the store step
// armed on frame f would, taking that step off the frame.
static inline QelOpResult item_store_now(QelEvalState *es, QelDynNode *node, QelDynFrame *f,
                                         PyObject *val) {
    void *state = f->u.frame.resume_state;
    f->u.frame.resume_kind = nullptr;
    f->u.frame.resume_state = nullptr;
    qel_dyn_iter_request_finish(node, 0);
    node->u.foreach.req.mode = QEL_IREQ_MODE_IDLE;
    node->caps &= ~static_cast<uint32_t>(QEL_DYNCAP_ITER_RECEIVER);
    // A store into a fast slot stores as the step would (the request is idle
    // now, which is all the step would make of it first).
    const QelOp *step = static_cast<const QelOp *>(state);
    if (val && step->op == QEL_OP_ITER_NEXT_STORE_FAST) {
        int rc = qel_ns_fast_store_steal(reinterpret_cast<QelNamespace *>(es->namespace_),
                                         static_cast<Py_ssize_t>(step->u.row->f[0].imm), val);
        return qel_op_result(rc < 0 ? QEL_RES_RAISE : QEL_RES_NORMAL);
    }
    return foreach_store_resume(es, state, val);
}

// The common end of a frame installed to produce an item (a transform's
// native frame, or the compiled function a map calls directly) under a
// compiled for-each: once the frame is popped, the FOREACH node is the chain
// top and the consumer's code frame waits with the for-each store step
// armed. The request is finished and the item stored as that step stores
// it, so that the consumer's code can go on by dispatch without a prologue
// pass or a return to the run loop. False (and nothing done) when the chain
// is in any other shape; true with *stored 0 when the store failed (an
// exception set).
static inline bool item_to_foreach_store(QelEvalState *es, QelDynNode *node, PyObject *val, bool *stored) {
    QelDynFrame *f = es->frame;
    if (node->kind != QEL_DYN_FOREACH || es->dyn_top != node || !f || !f->u.frame.code ||
        f->u.frame.resume_kind != &qel_foreach_store_resume_kind || es->pending_value || es->goal ||
        qel_eval_error_pending(es)) {
        return false;
    }
    *stored = item_store_now(es, node, f, val).kind == QEL_RES_NORMAL;
    return true;
}

// The item `val` (owned) of a frame installed to produce it, once that frame
// is popped, to the iteration receiver `node` in value mode below it: stored
// at once for a compiled for-each's store step, else delivered as an item.
// DISPATCH when the consumer's code goes on, REPROLOGUE for a prologue pass,
// or the result of a failure.
static inline QelOpResult item_after_pop(QelEvalState *es, QelDynNode *node, PyObject *val) {
    bool stored = false;
    if (item_to_foreach_store(es, node, val, &stored)) {
        if (!stored) return process_raise(es);
        return qel_op_result(qel_eval_breaker_set(es) ? QEL_RES_REPROLOGUE : QEL_RES_DISPATCH);
    }
    if (qel_dyn_iter_node_deliver_yield(es, node, val) < 0) return push_failed(es);
    return qel_op_result(QEL_RES_REPROLOGUE);
}

// The return of a compiled function's frame that a transform installed right
// on a compiled for-each's FOREACH node (map over a direct function), its
// stack empty once the item left it: the frame goes to its function's cache
// with no call, as a return into its caller's code takes it, and the item to
// the loop. True with the result in
// *out (as eval_event_return_at_frame gives it) when that shape is served;
// false, nothing changed, otherwise.
[[gnu::always_inline]] static inline bool item_return_direct(QelEvalState *es, QelDynFrame *child,
                                                             QelDynNode *node, PyObject *val,
                                                             QelOpResult *out) {
    if (node->kind != QEL_DYN_FOREACH || !(node->caps & QEL_DYNCAP_ITER_RECEIVER) ||
        node->u.foreach.req.mode != QEL_IREQ_MODE_VALUE || !node->ns) {
        return false;
    }
    QelDynFrame *below = child->u.frame.back_frame;
    if (!below || below->kind != QEL_DYN_FRAME || !below->u.frame.code ||
        (below->u.frame.resume_kind && below->u.frame.resume_kind != &qel_foreach_store_resume_kind) ||
        es->pending_value || es->goal || !es->tstate || es->tstate->current_exception ||
        !qel_return::child_direct(es, child) || child->stack->len != 0) {
        return false;
    }
    if (qel_return::direct_pop(es, child, below, 0)) [[unlikely]]
        qel_dynframe_free(child);
    *out = item_after_pop(es, node, val);
    return true;
}

int QelNativeFrame_PopToCache(QelEvalState *es, QelDynFrame **cache) {
    QelDynFrame *f = es->frame;
    if (cache) f->u.frame.frame_flags |= QEL_FRAME_CACHE_SLOT;
    f->u.frame.cache_slot = cache;
    f->u.frame.cache_shaped = 0;
    return qel_dyn_pop_frame(es);
}

int QelNativeFrame_ReturnToForEach(QelEvalState *es, PyObject *value, QelDynFrame **cache) {
    QelDynFrame *f = es->frame;
    QelDynNode *node = f ? f->parent : nullptr;
    QelDynFrame *below = f ? f->u.frame.back_frame : nullptr;
    if (!node || es->dyn_top != f || f->u.frame.code || node->kind != QEL_DYN_FOREACH ||
        !(node->caps & QEL_DYNCAP_ITER_RECEIVER) || node->u.foreach.req.mode != QEL_IREQ_MODE_VALUE || !below ||
        !below->u.frame.code || below->u.frame.resume_kind != &qel_foreach_store_resume_kind ||
        es->pending_value || es->goal || qel_eval_error_pending(es)) {
        return 0;
    }
    // The step returned: the frame goes as a return frees it, parked in the
    // cache slot.
    if (QelNativeFrame_PopToCache(es, cache) < 0) {
        Py_DECREF(value);
        return -1;
    }
    bool stored = false;
    if (!item_to_foreach_store(es, node, value, &stored)) {
        // The pop left another shape than the one seen before it.
        if (qel_dyn_iter_node_deliver_yield(es, node, value) < 0) return -1;
        return 2;
    }
    return stored ? 1 : -1;
}

QelOpResult eval_event_return_at_frame(QelEvalState *es, PyObject *val) {
    QelDynFrame *child = es->frame;
    QelDynNode *parent = child ? child->parent : nullptr;
    if (!parent) {
        mark_dead(es->ctx);
        es->terminal = 1;
        return qel_op_result(QEL_RES_RETURN, val);
    }
    if (parent->kind == QEL_DYN_GEN) {
        QelDynNode *consumer = parent->parent;
        if (!consumer) {
            mark_dead(es->ctx);
            es->terminal = 1;
            return qel_op_result(QEL_RES_RETURN, val);
        }
        if (consumer->caps & QEL_DYNCAP_ITER_RECEIVER) {
            // The body returned: its end (with the return value) goes to the
            // receiver that stepped it, which tears the span down.
            QelOpResult r = QelIterRequest_Deliver(es, consumer, QEL_IWAKE_END, val);
            if (r.kind == QEL_RES_NORMAL) return qel_op_result(QEL_RES_REPROLOGUE);
            if (r.kind == QEL_RES_RAISE) return process_raise(es);
            Py_XDECREF(r.val);
            return qel_op_result(r.kind);
        }
        // Nobody receives the end: the drive fails, and the generator is
        // told its iteration is over so that it is not left mid-step.
        Py_DECREF(val);
        PyObject *owner = parent->u.gen.owner;
        QelIterSlots *slots;
        if (owner && QelIter_CheckSlots(owner, &slots) && slots->qi_finish) slots->qi_finish(owner, 1);
        PyErr_Format(PyExc_RuntimeError, "eval_event_return_unwind: unexpected gen consumer kind %u",
                     static_cast<unsigned>(consumer->kind));
        return qel_op_result(QEL_RES_FATAL);
    }
    if (is_code_frame_unarmed(parent)) {
        pop_returning_frame(es, child);
        if (qel_stack_push_steal_fast(es->block, val) < 0) return push_failed(es);
        return qel_op_result(QEL_RES_DISPATCH);
    }
    if (qel_cont_is_routing_delim(parent) && parent->u.delim.frame && parent->u.delim.pc != QEL_DYN_NO_PC) {
        // The frame at the bottom of a continuation's copy returned, out of
        // the reset it holds: the value ends the invocation, through its
        // marker, as a return out of a reset resumed in place does.
        if (qel_dyn_pop_frame(es) < 0) {
            Py_DECREF(val);
            return push_failed(es);
        }
        QelOpResult r = qel_eval_route_delim_return(es, parent, val);
        if (r.kind == QEL_RES_NORMAL) return qel_op_result(QEL_RES_REPROLOGUE);
        return r;
    }
    if ((parent->caps & QEL_DYNCAP_ITER_RECEIVER)) {
        QelIterRequest *req = nullptr;
        if (parent->kind == QEL_DYN_FOREACH) req = &parent->u.foreach.req;
        if (parent->kind == QEL_DYN_NEXT) req = &parent->u.next.req;
        if (parent->kind == QEL_DYN_YIELD_FROM) req = &parent->u.yield_from.req;
        if (!req) {
            Py_DECREF(val);
            PyErr_SetString(PyExc_RuntimeError, "iter request delivery to a non-iteration node");
            return process_raise(es);
        }
        if (req->mode == QEL_IREQ_MODE_VALUE) {
            // The returning frame was installed to produce an item.
            if (qel_dyn_pop_frame(es) < 0) {
                Py_DECREF(val);
                return push_failed(es);
            }
            return item_after_pop(es, parent, val);
        }
    }
    if (qel_dyn_pop_frame(es) < 0) {
        Py_DECREF(val);
        return push_failed(es);
    }
    if (es->frame && es->frame->u.frame.resume_kind) {
        QelEvalState_StageDelivery(es, val);
    } else if (!es->block || qel_stack_push_steal_fast(es->block, val) < 0) {
        if (!es->block) Py_DECREF(val);
        return push_failed(es);
    }
    return qel_eval_post_opcode_control_returned_after_hook(es);
}

QelOpResult eval_event_return_unwind(QelEvalState *es, PyObject *val) {
    QelDynNode *took = nullptr;
    QelOpResult r = qel_dyn_unwind_return(es, es->frame, val, QEL_PENDING_RETURN_FRAME, &took);
    if (r.kind == QEL_RES_NORMAL) {
        if (took) {
            r = qel_eval_route_delim_return(es, took, val);
            if (r.kind == QEL_RES_NORMAL) return qel_op_result(QEL_RES_REPROLOGUE);
            return r;
        }
        return eval_event_return_at_frame(es, val);
    }
    if (r.kind == QEL_RES_AWAIT) return eval_event_await(es, r.val);
    if (r.kind == QEL_RES_RAISE) return process_raise(es);
    return r;
}

QelOpResult eval_event_return(QelEvalState *es, PyObject *val) {
    if (es->dyn_top && es->dyn_top == es->frame) return eval_event_return_at_frame(es, val);
    return eval_event_return_unwind(es, val);
}

// A value reaching a delimited-return or in-place marker ends an invoked
// continuation: the chain is left down to the marker (leave steps in flight
// hold the return as an obligation) and the value goes to the invoker.
QelOpResult qel_eval_route_delim_return(QelEvalState *es, QelDynNode *delim, PyObject *val) {
    QelDynNode *pending = nullptr;
    QelOpResult r = qel_dyn_unwind_to_node(es, delim->u.delim.node, QEL_XFER_EVENT_SHIFT, &pending);
    if (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_AWAIT) {
        if (qel_dyn_ob_store_return(pending, val, QEL_PENDING_RETURN_DELIM, delim) < 0) {
            Py_XDECREF(r.val);
            return qel_op_result(QEL_RES_RAISE);
        }
        return r;
    }
    if (r.kind != QEL_RES_NORMAL) {
        Py_XDECREF(val);
        return r;
    }
    int done = delim->u.delim.mode == QEL_DELIM_INPLACE ? qel_dyn_finish_inplace_pop_return(es, delim, val)
                                                        : qel_dyn_finish_delimited_pop_return(es, delim, val);
    if (done < 0) return qel_op_result(QEL_RES_RAISE);
    return qel_op_result(es->code ? QEL_RES_NORMAL : QEL_RES_REPROLOGUE);
}

QelOpResult QelEval_ResumeReturn(QelEvalState *es, QelObligation *ob) {
    PyObject *value = ob->u.ret.value;
    int path = ob->u.ret.path;
    QelDynNode *delim = ob->u.ret.delim;
    ob->kind = QEL_OB_NONE;
    ob->u.ret.value = nullptr;
    ob->u.ret.delim = nullptr;
    QelOpResult r;
    switch (path) {
    case QEL_PENDING_RETURN_FRAME:
        return eval_event_return(es, value);
    case QEL_PENDING_RETURN_BREAK:
    case QEL_PENDING_RETURN_CONTINUE:
        r = qel_dyn_unwind_to_loop(es, path == QEL_PENDING_RETURN_BREAK ? QEL_XFER_EVENT_BREAK
                                                                         : QEL_XFER_EVENT_CONTINUE,
                                   value);
        break;
    case QEL_PENDING_RETURN_DELIM:
        if (delim && qel_dyn_reaches(es, delim)) return qel_eval_route_delim_return(es, delim, value);
        Py_XDECREF(value);
        PyErr_SetString(PyExc_SystemError, "pending return lost its delimited-invoke bookmark");
        return process_raise(es);
    default:
        Py_XDECREF(value);
        PyErr_SetString(PyExc_SystemError, "pending return with no return path");
        return process_raise(es);
    }
    if (r.kind == QEL_RES_AWAIT) return eval_event_await(es, r.val);
    if (r.kind == QEL_RES_RAISE) return process_raise(es);
    if (r.kind == QEL_RES_NORMAL) return qel_op_result(QEL_RES_REPROLOGUE);
    return r;
}

// Whether a return from `child` into `parent` is a region return: the child
// is a thunk frame whose extent node sits between it and the frame below. A
// marker below the bottom frame of a continuation's copy routes the return
// instead (the general path).
static bool is_region_return(QelDynFrame *child, QelDynNode *parent) {
    if (parent->kind == QEL_DYN_FRAME || parent->kind == QEL_DYN_GEN || parent->kind == QEL_DYN_DELIM) return false;
    if (parent->caps & QEL_DYNCAP_ITER_RECEIVER) return false;
    if (!is_code_frame_unarmed(child->u.frame.back_frame)) return false;
    if (!child->stack || !child->stack->back) return false;
    return parent->ns != nullptr;
}

// The common return of a compiled call: `child` is the chain top and the
// current frame, its parent the unarmed code frame it was called from, or an
// extent node of that frame (a call made inside a loop); `below` is that
// frame. When the child's back links name it, the registers are loaded from
// it and the parent in one pass (what the general commit would find, without
// its resync tests); a frame with a function and nothing parked on it goes
// straight to the function's frame cache. Anything else takes the general
// pop.
static inline void pop_returning_frame_to(QelEvalState *es, QelDynFrame *child,
                                          QelDynNode *parent, QelDynFrame *below) {
    QelSegment *seg = child->stack;
    if (!below || child->u.frame.back_frame != below || !seg || !seg->back ||
        es->block != &child->stack || !parent->ns) [[unlikely]] {
        pop_returning_frame(es, child);
        return;
    }
    qel_dyn_load_returned_into(es, parent, below, seg->back);
    child->parent = nullptr;
    PyObject *fn = child->u.frame.fn;
    if (fn && !child->u.frame.resume_kind && !(child->u.frame.frame_flags & QEL_FRAME_CACHE_SLOT)) {
        child->u.frame.fn = nullptr;
        int kept = QelFunction_CacheFrame(fn, child);
        Py_DECREF(fn);
        if (kept) return;
    }
    qel_dynframe_free(child);
}

extern "C" QelOpResult qel_return_deliver(QelEvalState *es, void *insn, PyObject *val) {
    (void)insn;
    QelDynFrame *child = es->frame;
    if (child && es->dyn_top == child && child->parent) {
        QelDynNode *parent = child->parent;
        if (is_code_frame_unarmed(parent)) {
            pop_returning_frame_to(es, child, parent, qel_dyn_as_frame(parent));
            if (qel_stack_push_steal_fast(es->block, val) < 0) return push_failed(es);
            QEL_DISPATCH_PC(es);
        }
        QelOpResult item;
        if (item_return_direct(es, child, parent, val, &item)) {
            if (item.kind == QEL_RES_DISPATCH) QEL_DISPATCH_PC(es);
            if (item.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
            return item;
        }
        if (is_region_return(child, parent)) {
            pop_returning_frame_to(es, child, parent, child->u.frame.back_frame);
            if (qel_stack_push_steal_fast(es->block, val) < 0) return push_failed(es);
            QelOpResult r = (parent->caps & QEL_DYNCAP_THUNKS)
                                ? qel_eval_post_opcode_control_returned_after_hook(es)
                                : qel_eval_delivery_done(es);
            if (r.kind == QEL_RES_DISPATCH) QEL_DISPATCH_PC(es);
            if (r.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
            return r;
        }
        if (parent->kind == QEL_DYN_FRAME && parent->u.frame.resume_kind &&
            !(parent->parent && parent->parent->kind == QEL_DYN_WITH)) {
            QelDynFrame *pf = qel_dyn_as_frame(parent);
            const QelResumeKind *resume = nullptr;
            void *state = nullptr;
            int taken = qel_return_take_resume(es, pf, val, &resume, &state);
            if (taken < 0) QEL_EXIT_RAISE_SYNCED(es);
            if (taken > 0) {
                if (qel_eval_breaker_set(es)) {
                    // Poll first: the step receives the value from the prologue.
                    es->frame->u.frame.resume_kind = resume;
                    es->frame->u.frame.resume_state = state;
                    QelEvalState_StageDelivery(es, val);
                    QEL_EXIT_PROLOGUE(es);
                }
                QEL_TAIL_RETURN resume->fn(es, state, val);
            }
        }
    }
    QelOpResult r = eval_event_return(es, val);
    if (r.kind == QEL_RES_DISPATCH) QEL_DISPATCH_PC(es);
    if (r.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
    return r;
}

// ---------------------------------------------------------------------------
// Yields

static QelOpResult eval_event_yield_frozen(QelEvalState *es, PyObject *val);

// A yield parks the generator's span in its node and hands the item to the
// receiver that stepped it; with none, the item leaves the drive.
QelOpResult eval_event_yield(QelEvalState *es, QelDynNode *gen, PyObject *val) {
    if (qel_dyn_gen_freeze(es, gen) < 0) {
        Py_XDECREF(val);
        return qel_op_result(QEL_RES_FATAL);
    }
    return eval_event_yield_frozen(es, val);
}

// The delivery of a yield once its span is frozen.
static QelOpResult eval_event_yield_frozen(QelEvalState *es, PyObject *val) {
    QelDynNode *node = qel_dyn_find_iter_node(es);
    if (!node) {
        mark_suspended(es->ctx, QEL_SUSP_YIELD);
        es->terminal = 1;
        return qel_op_result(QEL_RES_YIELD, val);
    }
    if (node->kind != QEL_DYN_FOREACH && node->kind != QEL_DYN_YIELD_FROM && node->kind != QEL_DYN_NEXT) {
        Py_XDECREF(val);
        PyErr_SetString(PyExc_RuntimeError, "iter request delivery to a non-iteration node");
        return process_raise(es);
    }
    if (qel_dyn_iter_node_deliver_yield(es, node, val) < 0) return qel_op_result(QEL_RES_FATAL);
    return qel_eval_delivery_done(es);
}

// The common yield of a generator stepped by a compiled for-each: once the
// span is frozen, the receiver is the FOREACH node at the chain top and the
// consumer's code frame waits with the for-each store step armed. The item
// is stored as that step stores it and the consumer's code goes on by
// dispatch, without a prologue pass or a return to the run loop. False (and
// nothing done) when the chain is in any other shape.
static inline bool yield_to_foreach_store(QelEvalState *es, PyObject *val, QelOpResult *out) {
    QelDynNode *node = es->dyn_top;
    QelDynFrame *f = es->frame;
    if (!node || node->kind != QEL_DYN_FOREACH || !(node->caps & QEL_DYNCAP_ITER_RECEIVER) || !f ||
        !f->u.frame.code || f->u.frame.resume_kind != &qel_foreach_store_resume_kind || es->pending_value ||
        es->goal || qel_eval_error_pending(es)) {
        return false;
    }
    *out = item_store_now(es, node, f, val);
    return true;
}

// The yield of a generator body stepped by a compiled for-each, in the shape
// such a body most often has: its frame sits right on its GEN node, which is
// spliced on the FOREACH node whose request stepped it, and the consumer's
// code frame waits with the for-each store step armed (or unarmed, for a
// pushing step). The span is left spliced there (see
// qel_dyn_gen_linger_inline) and the step is marked over; the consumer's
// frame is current, its step taken off it into *step (NULL when it was
// unarmed). False, nothing done, for any other shape.
[[gnu::always_inline]] static inline bool yield_to_foreach_linger(QelEvalState *es, QelDynNode *gen,
                                                                  const QelOp **step) {
    QelDynNode *node = gen->parent;
    if (!node || node->kind != QEL_DYN_FOREACH || !(node->caps & QEL_DYNCAP_ITER_RECEIVER) ||
        node->u.foreach.req.mode != QEL_IREQ_MODE_STEP) {
        return false;
    }
    PyObject *owner = gen->u.gen.owner;
    QelDynFrame *host = gen->u.gen.host.frame;
    if (!owner || node->u.foreach.req.iter != owner || !QelAsyncGen_Check(owner) ||
        reinterpret_cast<QelPyAsyncGen *>(owner)->gen != gen || !host || !host->u.frame.code ||
        (host->u.frame.resume_kind && host->u.frame.resume_kind != &qel_foreach_store_resume_kind) ||
        es->frame->u.frame.resume_kind || es->pending_value || es->goal || !es->tstate ||
        es->tstate->current_exception) {
        return false;
    }
    if (!qel_dyn_gen_linger_inline(es, gen)) return false;
    *step = host->u.frame.resume_kind ? static_cast<const QelOp *>(host->u.frame.resume_state) : nullptr;
    host->u.frame.resume_kind = nullptr;
    host->u.frame.resume_state = nullptr;
    // The generator's step is over (its finish slot, which clears only this).
    reinterpret_cast<QelPyAsyncGen *>(owner)->in_progress = 0;
    node->u.foreach.req.mode = QEL_IREQ_MODE_IDLE;
    node->caps &= ~static_cast<uint32_t>(QEL_DYNCAP_ITER_RECEIVER);
    return true;
}

// The consumer's code goes on after a lingering yield's item was taken.
[[gnu::always_inline]] static inline QelOpResult yield_linger_continue(QelEvalState *es, void *, PyObject *) {
    if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
    // The consumer's frame is a code frame stopped after its step.
    QEL_DISPATCH_OP(es, &es->code->code[es->pc]);
}

// The item of a lingering yield replaced the last reference to the slot's
// old value `old` (the generator's previous item, most often), which goes
// here, so that the delivery itself makes no call.
[[gnu::noinline]] static QelOpResult yield_linger_drop_old(QelEvalState *es, void *, PyObject *old) {
    Py_DECREF(old);
    QEL_TAIL_RETURN yield_linger_continue(es, nullptr, nullptr);
}

// A lingering yield's item taken by any step but a store into a plain fast
// slot: `step` is the armed step (NULL for a pushing one), the item stolen.
[[gnu::noinline]] static QelOpResult yield_linger_take(QelEvalState *es, void *step, PyObject *val) {
    int rc = step ? (foreach_store_resume(es, step, val).kind == QEL_RES_NORMAL ? 0 : -1)
                  : qel_stack_push_steal_fast(es->block, val);
    if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_TAIL_RETURN yield_linger_continue(es, nullptr, nullptr);
}

// The yield of a generator body that a host driver steps in the generator's
// own context, its span right on its GEN node at the bottom of that
// context's chain with no state to park: the span stays installed there,
// suspended at the yield as an await leaves it. The yield's value (None)
// goes onto the body's stack, where the next step's send replaces it, and
// the item leaves the drive. The next host step drives the span on with no
// install; a compiled consumer that steps it takes the chain over. False,
// nothing done, for any other shape.
[[gnu::always_inline]] static inline bool yield_in_own_context(QelEvalState *es, QelDynNode *gen, PyObject *val,
                                                              QelOpResult *out) {
    PyObject *owner = gen->u.gen.owner;
    QelDynFrame *f = es->frame;
    constexpr uint32_t marks = QEL_DYNF_GEN_PASSED | QEL_DYNF_GEN_HOLDS_PASSED | QEL_DYNF_GEN_PASS_LIVE |
                               QEL_DYNF_GEN_ORPHAN | QEL_DYNF_GEN_LINGER;
    if (gen->parent || !owner || !QelAsyncGen_Check(owner) ||
        reinterpret_cast<QelPyAsyncGen *>(owner)->ctx != es->ctx || (gen->flags & marks) || !f ||
        f->parent != gen || !f->u.frame.code || f->u.frame.resume_kind || es->pending_value || es->goal ||
        qel_eval_error_pending(es)) {
        return false;
    }
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (!seg || seg->len >= seg->max || !qel_dyn_gen_span_plain(es, gen)) return false;
    seg->objs[seg->len++] = Py_NewRef(Py_None);
    // Between steps the span holds no reference to its generator, as a
    // parked one does not: the generator can go by its count alone, and its
    // finaliser closes the body where it waits. The driver holds it still.
    qel_dyn_gen_release_owner(gen);
    mark_suspended(es->ctx, QEL_SUSP_YIELD);
    es->terminal = 1;
    *out = qel_op_result(QEL_RES_YIELD, val);
    return true;
}

// Every yield but one a compiled for-each takes with its span left spliced.
[[gnu::noinline]] static QelOpResult yield_deliver_general(QelEvalState *es, void *, PyObject *val) {
    QelDynNode *gen = qel_dyn_find_gen(es);
    if (!gen) {
        Py_XDECREF(val);
        PyErr_SetString(PyExc_RuntimeError, "yield outside generator: no generator node on chain");
        return qel_op_result(QEL_RES_FATAL);
    }
    bool spliced = gen->parent != nullptr;
    // The owner of a spliced span is told its step is over when no consumer
    // takes the item; the freeze may drop the last reference to it.
    PyObject *owner = nullptr;
    QelOpResult r;
    if (spliced) {
        // A yield of a delegate's span goes straight to the outermost
        // delegator it is passed through to, frozen with it.
        QelDynNode *outer = qel_dyn_gen_pass_target(es, gen);
        owner = Py_XNewRef(outer->u.gen.owner);
        int frozen = outer == gen ? qel_dyn_gen_freeze(es, gen) : qel_dyn_gen_freeze_passed(es, gen, outer);
        if (frozen < 0) {
            Py_XDECREF(owner);
            Py_XDECREF(val);
            return qel_op_result(QEL_RES_FATAL);
        }
        QelOpResult stored;
        if (yield_to_foreach_store(es, val, &stored)) {
            Py_XDECREF(owner);
            if (stored.kind != QEL_RES_NORMAL) QEL_EXIT_RAISE_SYNCED(es);
            if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
            QEL_DISPATCH_PC(es);
        }
        r = eval_event_yield_frozen(es, val);
    } else {
        if (yield_in_own_context(es, gen, val, &r)) return r;
        r = eval_event_yield(es, gen, val);
    }
    if (r.kind == QEL_RES_YIELD && spliced) {
        Py_XDECREF(r.val);
        es->terminal = 0;
        QelIterSlots *slots;
        if (owner && QelIter_CheckSlots(owner, &slots) && slots->qi_finish) slots->qi_finish(owner, 0);
        Py_XDECREF(owner);
        PyErr_SetString(PyExc_SystemError, "flattened generator yield found no consumer");
        QEL_EXIT_RAISE_SYNCED(es);
    }
    Py_XDECREF(owner);
    if (r.kind == QEL_RES_DISPATCH) QEL_DISPATCH_PC(es);
    if (r.kind == QEL_RES_REPROLOGUE) QEL_EXIT_PROLOGUE(es);
    return r;
}

// The yield delivery. The two common yields make no call: that of a
// generator body stepped by a compiled for-each whose span stays spliced on
// it stores the item into the consumer's fast slot and dispatches the
// consumer's code, and that of a body a host driver steps in its own context
// ends the drive with the item. The other shapes and stores take the general
// paths.
extern "C" QelOpResult qel_yield_deliver(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *gen = es->frame ? es->frame->parent : nullptr;
    const QelOp *step;
    if (!gen || gen->kind != QEL_DYN_GEN) QEL_TAIL_RETURN yield_deliver_general(es, nullptr, val);
    if (!gen->parent) {
        QelOpResult r;
        if (yield_in_own_context(es, gen, val, &r)) return r;
        QEL_TAIL_RETURN yield_deliver_general(es, nullptr, val);
    }
    if (!yield_to_foreach_linger(es, gen, &step)) QEL_TAIL_RETURN yield_deliver_general(es, nullptr, val);
    if (!step || step->op != QEL_OP_ITER_NEXT_STORE_FAST) {
        QEL_TAIL_RETURN yield_linger_take(es, const_cast<QelOp *>(step), val);
    }
    QelNamespace *ns = reinterpret_cast<QelNamespace *>(es->namespace_);
    Py_ssize_t i = static_cast<Py_ssize_t>(step->u.row->f[0].imm);
    if (!qel_ns_is_raw(ns, i)) [[unlikely]] QEL_TAIL_RETURN yield_linger_take(es, const_cast<QelOp *>(step), val);
    PyObject *old = ns->fast[i];
    ns->fast[i] = val;
    if (old && !qel_release_unless_last(old)) QEL_TAIL_RETURN yield_linger_drop_old(es, nullptr, old);
    QEL_TAIL_RETURN yield_linger_continue(es, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Awaits

QelOpResult eval_event_await(QelEvalState *es, PyObject *val) {
    QelContext *ctx = es->ctx;
    if (es->frame && (es->frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND)) {
        Py_XDECREF(val);
        ctx->flags |= QEL_CTX_RUNNING;
        ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_DEAD);
        QelEvalState_PythonAwaitClearIter(es);
        qel_demand_set_sync_violation("async suspension is not allowed in demand_sync");
        return process_raise(es);
    }
    mark_suspended(ctx, QEL_SUSP_AWAIT);
    es->terminal = 1;
    return qel_op_result(QEL_RES_AWAIT, val);
}

// ---------------------------------------------------------------------------
// Revival

// Sets a thrown exception as the pending one.
static void set_thrown(PyObject *throw_typ, PyObject *throw_exc) {
    PyObject *type = throw_typ ? throw_typ : reinterpret_cast<PyObject *>(Py_TYPE(throw_exc));
    PyErr_SetObject(type, throw_exc);
}

QelEvalMode revive_yield(QelEvalState *es, PyObject *send_val, PyObject *throw_typ, PyObject *throw_exc) {
    bool thrown = throw_typ || throw_exc;
    QelDynFrame *f = es->frame;
    if (!f) {
        if (!thrown) return QEL_MODE_NORMAL;
        set_thrown(throw_typ, throw_exc);
        return QEL_MODE_EXCEPTION;
    }
    // A frame with an armed step (a native frame, or a code frame suspended
    // in a yield-from) takes what is sent through its step, and a throw
    // parked for it.
    if (f->u.frame.resume_kind) {
        if (thrown) {
            set_thrown(throw_typ, throw_exc);
            return QelEvalState_ThrowIntoResume(es) ? QEL_MODE_NORMAL : QEL_MODE_EXCEPTION;
        }
        QelEvalState_StageDelivery(es, Py_NewRef(send_val ? send_val : Py_None));
        return QEL_MODE_NORMAL;
    }
    // The value the suspended yield expression left (None) makes way for
    // what was sent: replaced in place when it is on the top segment (the
    // sent value is stored before the old one is released, which may run
    // host code).
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (!thrown && seg && seg->len > 0) {
        PyObject *old = seg->objs[seg->len - 1];
        seg->objs[seg->len - 1] = Py_NewRef(send_val ? send_val : Py_None);
        Py_XDECREF(old);
        return QEL_MODE_NORMAL;
    }
    if (QelStack_Drop1(es->block) < 0) return QEL_MODE_EXCEPTION;
    if (thrown) {
        set_thrown(throw_typ, throw_exc);
        return QEL_MODE_EXCEPTION;
    }
    if (QelStack_PushRef(es->block, send_val ? send_val : Py_None) < 0) return QEL_MODE_EXCEPTION;
    return QEL_MODE_NORMAL;
}

QelOpResult entry_revive_await(QelEvalState *es, PyObject *send_val, PyObject *throw_typ,
                               PyObject *throw_exc, QelEvalMode *mode, QelObligation *ob) {
    QelContext *ctx = es->ctx;
    *mode = QEL_MODE_NORMAL;
    if (throw_exc || throw_typ) {
        PyObject *iter = ctx->py_await_iter;
        if (!iter) {
            if (throw_exc) {
                set_thrown(throw_typ, throw_exc);
            } else {
                PyErr_SetNone(throw_typ);
            }
            *mode = QEL_MODE_EXCEPTION;
            return qel_op_result(QEL_RES_NORMAL);
        }
        PyObject *exc = throw_exc;
        if (!exc) {
            // A type alone is made into an instance first.
            PyErr_SetNone(throw_typ);
            exc = PyErr_GetRaisedException();
        } else {
            Py_INCREF(exc);
        }
        Py_INCREF(iter);
        PyObject *out = nullptr;
        PySendResult sr = qel_iter_throw(iter, exc, &out);
        Py_DECREF(exc);
        Py_DECREF(iter);
        if (sr == PYGEN_NEXT) {
            mark_suspended(ctx, QEL_SUSP_AWAIT);
            return qel_op_result(QEL_RES_AWAIT, out);
        }
        Py_CLEAR(ctx->py_await_iter);
        if (sr == PYGEN_ERROR) {
            *mode = QEL_MODE_EXCEPTION;
            return qel_op_result(QEL_RES_NORMAL);
        }
        PyErr_Clear();
        QelEvalState_PythonResumeSet(es, out, 1);
    }
    PyObject *value = QelEvalState_PythonResumeTake(es);
    if (!value && send_val) value = Py_NewRef(send_val);
    if (value && !es->frame) Py_CLEAR(value);
    if (value) {
        // A next made through a NEXT node (OBJECT_NEXT, a native step's
        // fetch) whose host async step suspended is answered by this value:
        // the node goes, as it goes when the step answers at once, and the
        // value reaches the frame that asked. Left in place, the node would
        // stand between that frame and everything pushed or popped after.
        QelDynNode *top = es->dyn_top;
        if (top && top->kind == QEL_DYN_NEXT && top->u.next.req.mode == QEL_IREQ_MODE_AWAIT_PY)
            qel_dyn_unlink_next_node(es, top);
        if (es->frame->u.frame.resume_kind) {
            QelEvalState_StageDelivery(es, value);
        } else if (QelStack_PUSH(es->block, value) < 0) {
            *mode = QEL_MODE_EXCEPTION;
            return qel_op_result(QEL_RES_NORMAL);
        }
    }
    // A wind or with extent whose awaited step completed is finished here; a
    // return it held back comes out in the obligation.
    QelOpResult r = qel_dyn_settle_top(es, ob);
    if (r.kind == QEL_RES_RAISE) {
        *mode = QEL_MODE_EXCEPTION;
    } else if (r.kind == QEL_RES_AWAIT) {
        mark_suspended(ctx, QEL_SUSP_AWAIT);
        return r;
    } else {
        Py_XDECREF(r.val);
    }
    return qel_op_result(QEL_RES_NORMAL);
}

// ---------------------------------------------------------------------------
// Native-frame services

QelOpResult QelNativeFrame_ReturnToCache(QelEvalState *es, PyObject *value, QelDynFrame **cache) {
    QelDynFrame *f = es->frame;
    if (f) {
        if (cache) f->u.frame.frame_flags |= QEL_FRAME_CACHE_SLOT;
        f->u.frame.cache_slot = cache;
        f->u.frame.cache_shaped = 0;
    }
    return qel_op_result(QEL_RES_RETURN, value);
}

QelOpResult QelNativeFrame_ReturnFromRoot(QelEvalState *es, PyObject *value) {
    QelDynFrame *f = es->frame;
    if (!f) return qel_op_result(QEL_RES_RETURN, value);
    f->u.frame.cache_slot = nullptr;
    if (es->dyn_top == f && !f->parent) return eval_event_return_at_frame(es, value);
    return qel_op_result(QEL_RES_RETURN, value);
}
