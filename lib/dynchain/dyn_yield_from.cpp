// YIELD_FROM nodes: delegation to another iterator or generator, with the
// resume kinds the delegation arms on the frame and the in-flight awaitable of
// an asynchronous delegate.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

#include "bytecode.h"
#include "eval/eval_iter.h"
#include "evaluated.h"

// Keeps the chain nodes that delegate iteration to another object, from creation to teardown. A
// node holds the delegate and remembers which resume step it armed on the current frame, so that
// teardown can take back that step and no other. An inner yield stages the item in the eval state
// and arms the emit step, leaving the node in place; exhaustion moves the pc on and pops the node.
// Closing the delegate and freeing the node are separate operations: an early exit has to close
// first, because freeing only drops references.
QelDynNode *qel_dynyieldfrom_new(QelDynNode *parent, PyObject *delegate, uint8_t kind) {
    uint32_t caps = QEL_DYNCAP_STASH_RAISE | (kind == QEL_YF_QEL_ITER ? QEL_DYNCAP_ITER_RECEIVER : 0);
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_YIELD_FROM, parent, caps);
    if (!node) return nullptr;
    node->u.yield_from.delegate = Py_XNewRef(delegate);
    node->u.yield_from.kind = kind;
    node->u.yield_from.pending_action = QEL_YF_STEP;
    return node;
}

// The current top becomes the new node's parent. If allocation fails the chain is left as it was.
QelDynNode *qel_dyn_push_yield_from(QelEvalState *es, PyObject *delegate, uint8_t kind) {
    QelDynNode *node = qel_dynyieldfrom_new(es->dyn_top, delegate, kind);
    if (!node) return nullptr;
    qel_dyn_push(es, node);
    return node;
}

// Does not close the delegate. The slots pointer is only borrowed, so it is reset without a
// release, unlike the object references around it.
void qel_dynyieldfrom_free(QelDynNode *node) {
    QelDynYieldFromPayload *y = &node->u.yield_from;
    Py_CLEAR(y->delegate);
    Py_CLEAR(y->pending_arg);
    Py_CLEAR(y->pending_arg_type);
    Py_CLEAR(y->inflight);
    y->req.islots = nullptr;
    Py_CLEAR(y->req.iter);
    qel_dynnode_return_to_freelist(node);
}

// The kind is recorded on the node as well as the frame; qel_dyn_yield_from_clear_resume compares
// the two. With no current frame only the node's record changes.
void qel_dyn_yield_from_set_resume(QelEvalState *es, QelDynNode *node, const QelResumeKind *kind) {
    node->u.yield_from.resume = kind;
    if (es->frame) {
        es->frame->u.frame.resume_kind = kind;
        es->frame->u.frame.resume_state = nullptr;
    }
}

void qel_dyn_yield_from_clear_resume(QelEvalState *es, QelDynNode *node) {
    QelDynFrame *frame = es->frame;
    // A frame whose resume kind differs from the node's was armed by something else since, and
    // that step must survive.
    if (!frame || !node->u.yield_from.resume || frame->u.frame.resume_kind != node->u.yield_from.resume) return;
    frame->u.frame.resume_kind = nullptr;
    frame->u.frame.resume_state = nullptr;
}

// What closing means depends on the kind: async Python delegates only lose their in-flight
// awaitable. The node keeps its delegate reference in every case, so it still has to be freed
// afterwards.
void qel_yieldfrom_close_delegate(QelDynNode *node) {
    QelDynYieldFromPayload *y = &node->u.yield_from;
    if (!y->delegate) return;
    switch (y->kind) {
    case QEL_YF_SYNC_ITER:
    case QEL_YF_SYNC_GEN:
        qel_iter_close(y->delegate);
        break;
    case QEL_YF_PY_ASYNC_ITER:
    case QEL_YF_PY_ASYNC_GEN: Py_CLEAR(y->inflight); break;
    case QEL_YF_QEL_ITER: {
        QelIterSlots *slots;
        if (QelIter_CheckSlots(y->delegate, &slots) && slots->qi_close) {
            // Closing must not replace an exception that is leaving the extent.
            PyObject *pending = PyErr_GetRaisedException();
            // The close hook can run code that frees the node and its reference, so the delegate
            // is held here until the error report is done.
            PyObject *delegate = Py_NewRef(y->delegate);
            if (slots->qi_close(delegate) < 0) PyErr_WriteUnraisable(delegate);
            Py_DECREF(delegate);
            PyErr_SetRaisedException(pending);
        }
        break;
    }
    default: break;
    }
}

// Leaves the node linked and allocated; removing it is up to the caller.
void qel_dyn_yieldfrom_unwind(QelEvalState *es, QelDynNode *node) {
    qel_dyn_yield_from_clear_resume(es, node);
    qel_yieldfrom_close_delegate(node);
}

// Pops the YIELD_FROM node on top of the chain and frees it, dropping the
// resume it armed.
static void pop_top_yield_from(QelEvalState *es, QelDynNode *node) {
    // Must come before the commit, which can change es->frame, the frame the step is looked up on.
    qel_dyn_yield_from_clear_resume(es, node);
    qel_dyn_commit_dyn_top(es, node->parent);
    node->parent = nullptr;
    qel_dynyieldfrom_free(node);
}

// For a delegate that needs no closing; qel_dyn_unlink_yield_from is the variant that closes it.
int qel_dyn_pop_yield_from(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top(es, node, QEL_DYN_YIELD_FROM) < 0) return -1;
    pop_top_yield_from(es, node);
    return 0;
}

int qel_dyn_unlink_yield_from(QelEvalState *es, QelDynNode *node) {
    if (!es || !node || node->kind != QEL_DYN_YIELD_FROM) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_unlink_yield_from: invalid arguments");
        return -1;
    }
    if (es->dyn_top == node) {
        // Closing may run host code that changes the chain.
        qel_yieldfrom_close_delegate(node);
        // The node is popped only if it is still the top; otherwise committing its parent would
        // drop whatever was pushed above it.
        if (es->dyn_top != node) {
            PyErr_SetString(PyExc_RuntimeError, "YIELD_FROM node is not at top of chain");
            return -1;
        }
        pop_top_yield_from(es, node);
        return 0;
    }
    // Below the top the order is reversed: the node leaves the chain first, so code run by the
    // close cannot reach it through the chain.
    qel_dyn_yield_from_clear_resume(es, node);
    if (qel_dyn_splice_out(es, node) < 0) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_unlink_yield_from: invalid arguments");
        return -1;
    }
    qel_yieldfrom_close_delegate(node);
    qel_dynyieldfrom_free(node);
    return 0;
}

// Tells a native delegate its step is over. `exhausted` reaches it only when
// it is not recyclable, the rule every iteration receiver applies.
// The slots the request was bound with serve while the delegate's type is
// static (it cannot change under the object).
static void yield_from_finish_delegate(QelDynNode *node, int exhausted) {
    QelDynYieldFromPayload *y = &node->u.yield_from;
    PyObject *delegate = y->delegate;
    if (!delegate) return;
    QelIterSlots *slots = y->req.islots;
    if (y->req.iter != delegate || !slots || (Py_TYPE(delegate)->tp_flags & Py_TPFLAGS_HEAPTYPE)) {
        if (!QelIter_CheckSlots(delegate, &slots)) return;
    }
    // With exhausted = 1 and a recyclable delegate the hook gets 0; with a non-recyclable one it
    // gets 1.
    if (slots->qi_finish) slots->qi_finish(delegate, exhausted && !slots->qi_pyctx_recyclable);
}

// Takes over the reference to value on every path: failures release it, success moves it into
// es->pending_value.
int qel_dyn_yield_from_deliver_inner_yield(QelEvalState *es, QelDynNode *node, PyObject *value) {
    if (!value || !es->frame) {
        Py_XDECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_yield_from_deliver_inner_yield: missing frame or payload");
        return -1;
    }
    // The staging field holds one item, so overwriting it would lose the earlier item and its
    // reference.
    if (es->pending_value) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_SystemError, "yield-from inner delivery over a staged one");
        return -1;
    }
    QelDynYieldFromPayload *y = &node->u.yield_from;
    if (!y->resume_emit) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_SystemError, "yield-from node has no emit step");
        return -1;
    }
    yield_from_finish_delegate(node, 0);
    y->req.mode = QEL_IREQ_MODE_IDLE;
    // The frame's emit step re-yields the item outward.
    es->pending_value = value;
    qel_dyn_yield_from_set_resume(es, node, y->resume_emit);
    return 0;
}

int qel_dyn_yield_from_deliver_exhausted(QelEvalState *es, QelDynNode *node, PyObject *value) {
    // A native delegate's return value is not used.
    Py_XDECREF(value);
    yield_from_finish_delegate(node, 1);
    node->u.yield_from.req.mode = QEL_IREQ_MODE_IDLE;
    QelDynFrame *frame = es->frame;
    // Resumes after the delegating instruction: with acting_pc 7 and code_len 9 the pc becomes 8,
    // while with code_len 8 it stays unchanged, as 8 would be past the end.
    if (frame && frame->u.frame.code && es->acting_pc + 1u < frame->u.frame.code->code_len) {
        es->pc = es->acting_pc + 1u;
    }
    return qel_dyn_pop_yield_from(es, node);
}

// Returns 1 when the pending StopAsyncIteration ended this delegation and was cleared, 0 when the
// exception is left for the caller to propagate.
int qel_dyn_yield_from_catch_async_end(QelEvalState *es, QelDynNode *node) {
    if (node->kind != QEL_DYN_YIELD_FROM || es->dyn_top != node) return 0;
    QelDynYieldFromPayload *y = &node->u.yield_from;
    // Without an awaitable in flight the exception did not come from awaiting this delegate, so it
    // must not be swallowed.
    if ((y->kind != QEL_YF_PY_ASYNC_ITER && y->kind != QEL_YF_PY_ASYNC_GEN) || !y->inflight) return 0;
    if (!PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) return 0;
    PyErr_Clear();
    QelDynFrame *frame = es->frame;
    if (frame && frame->u.frame.code && es->acting_pc + 1u < frame->u.frame.code->code_len) {
        es->pc = es->acting_pc + 1u;
    }
    // Frees the node, so neither it nor its payload may be used after this.
    pop_top_yield_from(es, node);
    return 1;
}
