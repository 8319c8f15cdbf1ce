// The moves of a drive's registers between a context and its evaluation
// state, written once and inline: the run loop's drives make them on every
// step of a host driver, and the exported operations of eval_state are these
// same bodies.
#pragma once

#include "lib.h"

#include "dynchain.h"
#include "eval/eval_raise.h"
#include "eval/eval_state.h"

// The frozen pending value of a state being frozen: pushed onto the current
// block, dropped without one (out of line; rare).
void qel_eval_state_freeze_pending(QelEvalState *es, PyObject *pending);

// QelEvalState_InitOn.
[[gnu::always_inline]] static inline void qel_eval_state_init_on(QelEvalState *es, QelContext *ctx,
                                                                 const volatile QelBreakerWord *breaker,
                                                                 PyThreadState *ts) {
    *es = QelEvalState{};
    es->ctx = ctx;
    es->tstate = ts;
    if (!breaker) breaker = ts ? &ts->eval_breaker : &qelvani_breaker_always;
    es->breaker = breaker;
    int limit = ts ? ts->py_recursion_limit : Py_GetRecursionLimit();
    if (limit < 1) limit = 1;
    if (limit > 65535) limit = 65535;
    es->recursion_limit = static_cast<uint16_t>(limit);
}

// QelEvalState_ThawFromContext for a state bound to a context.
[[gnu::always_inline]] static inline void qel_eval_state_thaw(QelEvalState *es) {
    QelContext *ctx = es->ctx;
    QelDynFrame *f = ctx->frame_top;
    es->dyn_top = ctx->dyn_top;
    es->goal = ctx->goal;
    es->frame = f;
    es->block = ctx->block;
    es->namespace_ = ctx->namespace_;
    if (!es->namespace_ && f) es->namespace_ = f->ns;
    es->code = f ? f->u.frame.code : nullptr;
    es->pc = f ? f->u.frame.pc : 0;
    es->acting_pc = f ? f->u.frame.acting_pc : 0;
    ctx->dyn_top = nullptr;
    ctx->goal = nullptr;
    ctx->frame_top = nullptr;
    ctx->block = nullptr;
    ctx->namespace_ = nullptr;
}

// QelEvalState_FreezeToContext for a state bound to a context. A drive never
// ends while a handler waits with its exception's records unmade; should one,
// the records are made before the chain is put away.
[[gnu::always_inline]] static inline void qel_eval_state_freeze(QelEvalState *es) {
    qel_eval_catch_records_due();
    // The spare continuation object goes with the drive. Releasing it touches
    // nothing of the drive: its record holds no nodes, and the drive holds
    // the context and its token.
    if (es->spare_continuation) [[unlikely]]
        Py_CLEAR(es->spare_continuation);
    QelContext *ctx = es->ctx;
    if (PyObject *pending = es->pending_value) {
        es->pending_value = nullptr;
        qel_eval_state_freeze_pending(es, pending);
    }
    ctx->dyn_top = es->dyn_top;
    ctx->goal = es->goal;
    ctx->frame_top = es->frame;
    ctx->block = es->block;
    ctx->namespace_ = es->namespace_;
    es->dyn_top = nullptr;
    es->goal = nullptr;
    es->frame = nullptr;
    es->block = nullptr;
    es->namespace_ = nullptr;
    es->code = nullptr;
    es->pc = 0;
    es->acting_pc = 0;
}

// QelEvalState_FlushLiveRegsToFrame.
[[gnu::always_inline]] static inline void qel_eval_state_flush(QelEvalState *es) {
    if (QelDynFrame *f = es->frame) {
        f->u.frame.pc = es->pc;
        f->u.frame.acting_pc = es->acting_pc;
    }
}
