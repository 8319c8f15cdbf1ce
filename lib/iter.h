// Async generators of compiled code.
//
// A compiled function whose code yields makes an `AsyncGenerator`. Its body
// has no stack of its own: its frames and extents form a span of chain nodes
// parked under a GEN node between steps. A consumer in compiled code steps it
// through its iteration slots, which splice the span onto the consumer's
// chain; host code steps it through `iter()` (a synchronous `Iterator`) or
// through `anext`, `asend`, `athrow` and `aclose` (one-shot steppers), which
// drive the generator's own context.
#pragma once

#include "lib.h"

#include "dynchain.h"
#include "dynchain/dyn_gen_linger.h"
#include "evaluated.h"

struct QelPyAsyncGen {
    PyObject_HEAD
    QelContext *ctx;       // owned or NULL; the own context, made on first request
    QelDynNode *gen;       // the GEN node owning the parked span; NULL after teardown
    PyObject *code_name;   // owned or NULL
    int in_progress;       // 1 from a step's install until the consumer finishes it
    int started;           // 1 once the body was installed the first time
    int closed;            // 1 once exhausted or closed
};

// "qelvani.lib.AsyncGenerator".
extern QelEvaluatedTypeObject QelPyAsyncGenType;

// 1 when the object is an `AsyncGenerator`.
static inline int QelAsyncGen_Check(PyObject *o) {
    return Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(&QelPyAsyncGenType));
}

// A new tracked generator over `gen` with the context `ctx` (stolen, may be
// NULL); on failure `ctx` is released and NULL returned (the caller frees the
// node).
PyObject *QelPyAsyncGen_New(QelContext *ctx, QelDynNode *gen);

// Closes the body, releases the GEN node and the own context.
void QelPyAsyncGen_Teardown(QelPyAsyncGen *ag);

// The next step a compiled for-each's FOREACH node `node` makes of the
// generator `self` whose span lingers on it since its last yield: the body
// goes on at that yield and the request is in flight. 1 when done; 0, nothing
// changed, when the span does not linger there or the step cannot be made
// this way (the general step then runs).
static inline int QelPyAsyncGen_ResumeLingering(QelEvalState *es, QelDynNode *node, PyObject *self) {
    QelPyAsyncGen *ag = reinterpret_cast<QelPyAsyncGen *>(self);
    QelDynNode *gen = ag->gen;
    if (!gen || gen->parent != node || ag->in_progress || ag->closed || !ag->started) return 0;
    if (!qel_dyn_gen_resume_lingering_inline(es, gen)) return 0;
    ag->in_progress = 1;
    node->u.foreach.req.mode = QEL_IREQ_MODE_STEP;
    node->caps |= QEL_DYNCAP_ITER_RECEIVER;
    return 1;
}

// Takes the next step of the generator `self` whose body waits at a yield in
// its own context `host`, as its step slot would take it there, with no
// evaluation state thawed for it: the step is marked in progress, the span
// holds its generator for it as an installation does, and the body's frame
// denies suspension exactly when `deny` (QEL_FRAME_DENY_SUSPEND or 0) says
// so, as the driver of the step will have it. 1 when taken (the host's drive
// then runs the body on), 0, nothing done, for any other state.
static inline int QelPyAsyncGen_StepInOwnContext(PyObject *self, QelContext *host, uint32_t deny) {
    QelPyAsyncGen *ag = reinterpret_cast<QelPyAsyncGen *>(self);
    QelDynNode *gen = ag->gen;
    constexpr uint32_t marks = QEL_DYNF_GEN_PASSED | QEL_DYNF_GEN_HOLDS_PASSED | QEL_DYNF_GEN_LINGER;
    if (!gen || !host || ag->ctx != host || ag->in_progress || ag->closed || !ag->started || gen->u.gen.active ||
        (gen->flags & marks) || !host->dyn_top || host->suspension_event != QEL_SUSP_YIELD ||
        (host->flags & (QEL_CTX_RUNNING | QEL_CTX_DEAD))) {
        return 0;
    }
    ag->in_progress = 1;
    qel_dyn_gen_hold_owner(gen);
    if (QelDynFrame *f = host->frame_top) {
        f->u.frame.frame_flags = (f->u.frame.frame_flags & ~(uint32_t)QEL_FRAME_DENY_SUSPEND) | deny;
    }
    return 1;
}

// The finish slot of the generator `self`: its step is over, and with
// `exhausted` its iteration too.
static inline void QelPyAsyncGen_FinishStep(PyObject *self, int exhausted) {
    QelPyAsyncGen *ag = reinterpret_cast<QelPyAsyncGen *>(self);
    ag->in_progress = 0;
    if (exhausted) ag->closed = 1;
}

// Parks the span of `iter` when it lingers on the FOREACH node `node`, which
// lets go of it.
static inline void QelPyAsyncGen_Unlinger(PyObject *iter, QelDynNode *node) {
    if (!iter || !QelAsyncGen_Check(iter)) return;
    QelDynNode *gen = reinterpret_cast<QelPyAsyncGen *>(iter)->gen;
    if (gen && (gen->flags & QEL_DYNF_GEN_LINGER) && gen->parent == node) qel_dyn_gen_unlinger(gen);
}
