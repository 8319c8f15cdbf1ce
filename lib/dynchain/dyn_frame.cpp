// Frame nodes: creation with the fast-slot test, push with depth counting,
// pop and detach, freeing through the cache slot and the function's frame
// cache, tail-call reuse, and the depth bookkeeping of frame runs.
#include "dynchain.h"

#include "bytecode.h"
#include "func.h"
#include "namespace.h"

// Frames come into being through qel_dynframe_new, join the chain in a push, and leave through
// unlink_top_frame, after which they are either freed or handed to the caller. The creating and
// pushing functions consume the namespace reference they are given, on failure too, while code is
// borrowed and gets its own reference. Depth is stored in 16 bits, so every computed depth is
// capped here before the narrowing cast.
static constexpr uint32_t QEL_DEPTH_MAX = 0xFFFF;

// Returns 0 both when the code fits and when it uses no fast slots, so callers must test for a
// negative result. A code needing 3 slots fails with -1 and RuntimeError on a namespace that has
// 2.
int qel_code_fits_namespace(QelCode *code, PyObject *ns) {
    if (!code || !(code->flags & QEL_CODE_USES_FAST)) return 0;
    if (!ns || !QelNamespace_CheckFast(ns)) {
        PyErr_Format(PyExc_RuntimeError, "code %R uses fast slots but namespace %R does not support them",
                     code->name, ns ? ns : Py_None);
        return -1;
    }
    size_t have = reinterpret_cast<QelNamespace *>(ns)->u.fast.fast_count;
    if (have < code->fast_need) {
        PyErr_Format(PyExc_RuntimeError, "code %R needs %u fast slots; namespace %R has %zu", code->name,
                     (unsigned)code->fast_need, ns, have);
        return -1;
    }
    return 0;
}

QelDynFrame *qel_dynframe_new(QelDynNode *parent, QelCode *code, PyObject *ns) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_FRAME, parent, code ? QEL_DYNCAP_OWNS_NS : 0);
    if (!node) {
        Py_XDECREF(ns);
        return nullptr;
    }
    // Tested before the code reference is taken, so a failure only has the namespace and the bare
    // node to give back.
    if (qel_code_fits_namespace(code, ns) < 0) {
        Py_XDECREF(ns);
        qel_dynnode_return_to_freelist(node);
        return nullptr;
    }
    QelDynFrame *frame = qel_dyn_as_frame(node);
    Py_XINCREF(reinterpret_cast<PyObject *>(code));
    frame->u.frame.code = code;
    frame->u.frame.depth = 1;
    qel_dynnode_use_inline_segment(node);
    node->ns = ns;
    return frame;
}

QelDynFrame *qel_dyn_push_frame_unchecked(QelEvalState *es, QelCode *code, PyObject *ns) {
    QelDynFrame *frame = qel_dynframe_new(es->dyn_top, code, ns);
    if (!frame) return nullptr;
    if (es->frame) {
        // The ban on suspending is inherited, so a callee cannot suspend through a caller that
        // forbids it.
        frame->u.frame.frame_flags |= es->frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND;
        uint32_t depth = (uint32_t)es->frame->u.frame.depth + 1;
        // Below a frame at 65535 the sum is 65536, which the cast alone would wrap to 0.
        frame->u.frame.depth = (uint16_t)(depth > QEL_DEPTH_MAX ? QEL_DEPTH_MAX : depth);
    }
    // Saves pc and acting pc into the current frame, stamps the new frame's
    // back links and loads the registers from it.
    qel_dyn_push(es, frame);
    return frame;
}

// With a limit of 100, a push onto a frame at depth 100 computes 101 and is refused before
// anything is allocated.
QelDynFrame *qel_dyn_push_frame(QelEvalState *es, QelCode *code, PyObject *ns) {
    uint32_t depth = es->frame ? (uint32_t)es->frame->u.frame.depth + 1 : 1;
    if (depth > es->recursion_limit) {
        Py_XDECREF(ns);
        qel_eval_recursion_error();
        return nullptr;
    }
    return qel_dyn_push_frame_unchecked(es, code, ns);
}

QelDynFrame *qel_dyn_push_frame_empty(QelEvalState *es) { return qel_dyn_push_frame(es, nullptr, nullptr); }

QelDynFrame *qel_dyn_push_frame_native(QelEvalState *es) {
    PyObject *empty = QelNamespace_Empty();
    if (!empty) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "empty namespace is not available");
        return nullptr;
    }
    // The push consumes a reference, so it gets a new one and the shared empty namespace keeps its
    // own.
    return qel_dyn_push_frame(es, nullptr, Py_NewRef(empty));
}

// Takes the frame on top off the chain and hands it to the caller; NULL with
// `none_message` raised when the chain is empty, or with an error when the
// top node is not a frame.
static QelDynFrame *unlink_top_frame(QelEvalState *es, const char *none_message) {
    QelDynNode *top = es->dyn_top;
    if (!top) {
        PyErr_SetString(PyExc_RuntimeError, none_message);
        return nullptr;
    }
    if (top->kind != QEL_DYN_FRAME) {
        PyErr_SetString(PyExc_RuntimeError, "top node is not a frame");
        return nullptr;
    }
    qel_dyn_commit_dyn_top(es, top->parent);
    top->parent = nullptr;
    return qel_dyn_as_frame(top);
}

int qel_dyn_pop_frame(QelEvalState *es) {
    QelDynFrame *frame = unlink_top_frame(es, "no node to pop");
    if (!frame) return -1;
    qel_dynframe_free(frame);
    return 0;
}

// On success the caller owns the frame and must free it; on failure *frame is NULL.
int qel_dyn_detach_top_frame(QelEvalState *es, QelDynFrame **frame) {
    *frame = unlink_top_frame(es, "no node to detach");
    return *frame ? 0 : -1;
}

void qel_dynframe_clear_resume(QelDynFrame *frame) {
    const QelResumeKind *kind = frame->u.frame.resume_kind;
    void *state = frame->u.frame.resume_state;
    // Both fields are emptied before clear runs, so code reached from it cannot find and release
    // the same state again.
    frame->u.frame.resume_kind = nullptr;
    frame->u.frame.resume_state = nullptr;
    if (kind && kind->clear && state) kind->clear(state);
}

// Returns 1 when the slot took the frame. An occupied slot, a frame with code or a function, or
// one without a stack gives 0 and leaves the frame untouched, so the caller must still dispose of
// it.
int qel_dynframe_cache_inert(QelDynFrame *frame, QelDynFrame **slot) {
    if (!slot || *slot || frame->u.frame.code || frame->u.frame.fn || !frame->stack) return 0;
    Py_CLEAR(frame->ns);
    frame->u.frame.cache_slot = nullptr;
    qel_dynframe_clear_resume(frame);
    // Empties the stack but keeps the object, which is what the next user of the slot gains.
    QelStack_Clear(&frame->stack);
    frame->stack->back = nullptr;
    frame->u.frame.back_frame = nullptr;
    frame->parent = nullptr;
    frame->flags = 0;
    frame->caps = 0;
    frame->u.frame.pc = 0;
    frame->u.frame.acting_pc = 0;
    frame->u.frame.frame_flags = 0;
    *slot = frame;
    return 1;
}

void qel_dynframe_free(QelDynFrame *frame) {
    if (!frame) return;
    qel_dynframe_clear_resume(frame);
    if (frame->u.frame.frame_flags & QEL_FRAME_CACHE_SLOT) {
        frame->u.frame.frame_flags &= ~(uint32_t)QEL_FRAME_CACHE_SLOT;
        QelDynFrame **slot = frame->u.frame.cache_slot;
        frame->u.frame.cache_slot = nullptr;
        if (slot && qel_dynframe_cache_inert(frame, slot)) return;
    }
    if (frame->u.frame.fn) {
        PyObject *fn = frame->u.frame.fn;
        frame->u.frame.fn = nullptr;
        // The reference taken out of the frame keeps the function alive during this call. Once the
        // frame is kept it belongs to the cache, code reference included, and must not be touched
        // here.
        int kept = QelFunction_CacheFrame(fn, frame);
        Py_DECREF(fn);
        if (kept) return;
    }
    PyObject *code = reinterpret_cast<PyObject *>(frame->u.frame.code);
    frame->u.frame.code = nullptr;
    Py_XDECREF(code);
    qel_dynnode_return_to_freelist(frame);
}

void qel_dynframe_reset_for_tail(QelDynFrame *frame) {
    QelStack_Clear(&frame->stack);
    Py_CLEAR(frame->ns);
    PyObject *code = reinterpret_cast<PyObject *>(frame->u.frame.code);
    frame->u.frame.code = nullptr;
    Py_XDECREF(code);
    frame->u.frame.pc = 0;
    frame->u.frame.acting_pc = 0;
    // Drops all flags but the suspension ban, so a tail call cannot escape it.
    frame->u.frame.frame_flags &= QEL_FRAME_DENY_SUSPEND;
    frame->u.frame.cache_slot = nullptr;
    frame->u.frame.cache_shaped = 0;
    qel_dynframe_clear_resume(frame);
    Py_CLEAR(frame->u.frame.fn);
}

// Discards the nodes above the frame one by one; on an error those already freed stay gone.
int qel_dyn_teardown_to_frame(QelEvalState *es, QelDynFrame *frame) {
    for (;;) {
        QelDynNode *top = es->dyn_top;
        if (!top) {
            PyErr_SetString(PyExc_RuntimeError, "tail-call frame not on the dynamic chain");
            return -1;
        }
        if (top == frame) return 0;
        // Relies on the order of the kind enum: a kind added between these two becomes
        // discardable.
        if (top->kind < QEL_DYN_LOOP || top->kind > QEL_DYN_NS) {
            PyErr_Format(PyExc_RuntimeError, "tail call through non-discardable %s extent",
                         qel_dynnode_kind_name(top->kind));
            return -1;
        }
        // The chain top moves first, so es never points at a freed node.
        qel_dyn_commit_dyn_top(es, top->parent);
        top->parent = nullptr;
        qel_dynnode_free(top);
    }
}

// Gives the depth of the nearest frame at or below the node, or 0 without one.
uint16_t qel_dyn_frame_depth_at(QelDynNode *node) {
    for (; node; node = node->parent)
        if (node->kind == QEL_DYN_FRAME) return node->u.frame.depth;
    return 0;
}

// The base itself is not counted; a NULL base counts to the end of the chain.
size_t qel_dyn_frame_count(QelDynNode *top, QelDynNode *base) {
    size_t n = 0;
    for (QelDynNode *node = top; node && node != base; node = node->parent)
        if (node->kind == QEL_DYN_FRAME) n++;
    return n;
}

// The count must match the frames between top and base, since numbering starts at the top: base
// depth 5 with 3 frames gives 8, 7, 6.
void qel_dyn_renumber_frames_counted(QelDynNode *top, QelDynNode *base, uint16_t base_depth, size_t count) {
    size_t depth = (size_t)base_depth + count;
    for (QelDynNode *node = top; node && node != base; node = node->parent) {
        if (node->kind != QEL_DYN_FRAME) continue;
        // Only the stored value is capped; the running depth stays exact, so from 65537 the frames
        // get 65535, 65535, 65535, then 65534.
        node->u.frame.depth = (uint16_t)(depth > QEL_DEPTH_MAX ? QEL_DEPTH_MAX : depth);
        depth--;
    }
}

// Walks the chain twice; a caller that already has the count uses the counted form.
void qel_dyn_renumber_frames(QelDynNode *top, QelDynNode *base, uint16_t base_depth) {
    qel_dyn_renumber_frames_counted(top, base, base_depth, qel_dyn_frame_count(top, base));
}
