// Shared piece of the wind opcodes: where execution goes after a thunk step
// answered REPROLOGUE.
#pragma once

#include "../dynchain.h"
#include "../eval/eval_state.h"

// Whether the thunk's frame can be entered at once by re-fetch dispatch: the
// frame register moved to a code frame with no armed step, and no transfer
// goal is pending. Otherwise the result goes back to the run loop.
static inline bool qel_wind_step_dispatches(QelEvalState *es, QelDynFrame *before) {
    QelDynFrame *f = es->frame;
    return f != before && !es->goal && f && f->u.frame.code && !f->u.frame.resume_kind;
}
