// The two register swaps of a generator span left spliced on a compiled
// for-each between its steps (see dyn_gen.cpp): the yield hands the
// registers back to the consumer, the next step takes them again. Inline so
// that the yield delivery and the for-each step make them without a call.
#pragma once

#include "../bytecode.h"
#include "../dynchain.h"
#include "../eval/eval_state.h"
#include "../stack.h"

// Records the chain top and the frame, block and namespace registers in
// `regs`. All four are read before any is written, so that a caller which
// has read some of them already reads them once.
[[gnu::always_inline]] static inline void qel_gen_regs_record(QelEvalState *es, QelLiveRegs *regs) {
    QelLiveRegs now = {es->dyn_top, es->frame, es->block, es->namespace_};
    *regs = now;
}

// Moves the registers from the frame `from` (es->frame) to the code frame
// `to` of `regs`, which differ: the pcs of `from` are flushed, the others
// loaded from `to`.
[[gnu::always_inline]] static inline void qel_gen_regs_switch(QelEvalState *es, QelDynFrame *from,
                                                              QelDynFrame *to, const QelLiveRegs *regs) {
    from->u.frame.pc = es->pc;
    from->u.frame.acting_pc = es->acting_pc;
    es->dyn_top = regs->top;
    es->frame = to;
    es->code = to->u.frame.code;
    es->pc = to->u.frame.pc;
    es->acting_pc = to->u.frame.acting_pc;
    es->block = regs->block;
    es->namespace_ = regs->ns;
}

// A span node whose state a freeze would park (a handled exception to set
// aside, a parameter binding to leave): such a span is frozen instead.
static inline bool qel_gen_node_parks_state(const QelDynNode *n) {
    switch (n->kind) {
    case QEL_DYN_TRY: return n->u.try_.exc_saved;
    case QEL_DYN_FINALLY: return n->u.finally_.exc_saved;
    case QEL_DYN_PARAM: return true;
    default: return false;
    }
}

// 1 when no node of the span from the chain top down to `gen` has state a
// freeze would park (a handled exception, a parameter binding), else 0.
[[gnu::always_inline]] static inline int qel_dyn_gen_span_plain(QelEvalState *es, QelDynNode *gen) {
    for (QelDynNode *n = es->dyn_top; n != gen; n = n->parent) {
        if (!n || qel_gen_node_parks_state(n)) return 0;
    }
    return 1;
}

// The strong reference the node of an installed span holds on its owner
// while a step runs it, so that the generator outlives every step that runs
// it: taken once (not for an owner already going), and taken out again, the
// caller releasing it last (the owner going may release the node).
static inline void qel_dyn_gen_hold_owner(QelDynNode *gen) {
    PyObject *owner = gen->u.gen.owner;
    if (!owner || Py_REFCNT(owner) <= 0 || (gen->flags & QEL_DYNF_GEN_KEEPALIVE)) return;
    Py_INCREF(owner);
    gen->flags |= QEL_DYNF_GEN_KEEPALIVE;
}

static inline PyObject *qel_gen_take_keepalive(QelDynNode *gen) {
    if (!(gen->flags & QEL_DYNF_GEN_KEEPALIVE)) return nullptr;
    gen->flags &= ~(uint32_t)QEL_DYNF_GEN_KEEPALIVE;
    return gen->u.gen.owner;
}

// Drops the reference qel_dyn_gen_hold_owner took (nothing when none is held).
[[gnu::always_inline]] static inline void qel_dyn_gen_release_owner(QelDynNode *gen) {
    Py_XDECREF(qel_gen_take_keepalive(gen));
}

// The yield of the span of `gen`, which sits on the FOREACH node whose
// request stepped it and holds no state to park: the span stays spliced
// there and the registers go back to the consumer's code frame. 1 when
// done; 0, nothing changed, for any other span or chain shape.
[[gnu::always_inline]] static inline int qel_dyn_gen_linger_inline(QelEvalState *es, QelDynNode *gen) {
    QelDynNode *top = es->dyn_top;
    QelDynNode *below = gen->parent;
    QelLiveRegs *host = &gen->u.gen.host;
    QelDynFrame *from = es->frame;
    constexpr uint32_t passes = QEL_DYNF_GEN_PASSED | QEL_DYNF_GEN_HOLDS_PASSED | QEL_DYNF_GEN_PASS_LIVE |
                                QEL_DYNF_GEN_ORPHAN;
    if (!top || !from || !below || below->kind != QEL_DYN_FOREACH || below != host->top || !host->frame ||
        host->frame == from || (gen->flags & passes) || !gen->u.gen.owner) {
        return 0;
    }
    size_t frames = 0;
    for (QelDynNode *n = top; n != gen; n = n->parent) {
        if (!n || qel_gen_node_parks_state(n)) return 0;
        if (n->kind == QEL_DYN_FRAME) frames++;
    }
    qel_gen_regs_record(es, &gen->u.gen.frozen);
    gen->u.gen.active = top;
    gen->u.gen.nframes = static_cast<uint16_t>(frames > 0xFFFF ? 0xFFFF : frames);
    gen->flags = (gen->flags & ~(uint32_t)QEL_DYNF_GEN_INSTALLS) | QEL_DYNF_GEN_LINGER;
    qel_gen_regs_switch(es, from, host->frame, host);
    return 1;
}

// The suspension denial a span's frames take from the host frame: the host
// frame's QEL_FRAME_DENY_SUSPEND bit, none without a host frame.
static inline uint32_t qel_gen_host_deny(const QelDynFrame *host_frame) {
    return host_frame ? (host_frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND) : 0u;
}

// The span's current frame denies suspension exactly when the host frame did.
static inline void qel_gen_copy_deny(QelDynFrame *frame, const QelDynFrame *host_frame) {
    uint32_t flags = frame->u.frame.frame_flags;
    uint32_t deny = qel_gen_host_deny(host_frame);
    if ((flags & QEL_FRAME_DENY_SUSPEND) != deny) {
        frame->u.frame.frame_flags = (flags & ~(uint32_t)QEL_FRAME_DENY_SUSPEND) | deny;
    }
}

// Resumes the span of `gen` lingering on the consumer's position: the body
// goes on at its yield with None as the yield's value. 1 when done; 0,
// nothing changed, when the consumer's position is not the one the span
// lingers on or the body cannot go on this way.
[[gnu::always_inline]] static inline int qel_dyn_gen_resume_lingering_inline(QelEvalState *es, QelDynNode *gen) {
    QelDynNode *top = gen->u.gen.active;
    QelLiveRegs *host = &gen->u.gen.host;
    QelLiveRegs *frozen = &gen->u.gen.frozen;
    QelDynFrame *host_frame = es->frame;
    QelDynFrame *to = frozen->frame;
    // The host frame is the one the span was installed from, so its depth
    // is the span's base depth still.
    if (!(gen->flags & QEL_DYNF_GEN_LINGER) || !top || gen->parent != es->dyn_top || host->top != es->dyn_top ||
        !host_frame || host->frame != host_frame || host->block != es->block || host->ns != es->namespace_ ||
        host_frame->u.frame.depth != gen->u.gen.base_depth ||
        (size_t)gen->u.gen.base_depth + gen->u.gen.nframes > es->recursion_limit || frozen->top != top || !to ||
        to == host_frame || !to->u.frame.code || to->u.frame.resume_kind) {
        return 0;
    }
    // The None of the yield goes where the body left its stack, which must
    // have room for it: nothing can fail once the registers move.
    QelSegment *seg = frozen->block ? *frozen->block : nullptr;
    if (!seg || seg->len >= seg->max) return 0;
    gen->flags &= ~(uint32_t)QEL_DYNF_GEN_LINGER;
    gen->u.gen.active = nullptr;
    qel_gen_regs_switch(es, host_frame, to, frozen);
    frozen->top = nullptr;
    qel_gen_copy_deny(to, host_frame);
    // A yield whose value is dropped at once (a POP 1 follows it) goes on
    // after the drop: pushing the None and popping it again changes nothing.
    const QelOp *at = &es->code->code[es->pc];
    if (at->op == QEL_OP_POP && at->arg == 1) {
        es->pc++;
    } else {
        seg->objs[seg->len++] = Py_NewRef(Py_None);
    }
    return 1;
}
