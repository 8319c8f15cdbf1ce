// The shared routines of the with-block opcodes: resolving a context
// manager's enter and exit callables (remembered per manager type), and the
// bodies of the push and pop handlers, which each handler routes by its own
// rules.
#pragma once

#include "extent_ops.h"

// The enter and exit callables of `obj` (new references) and their
// self-binding flags (bit 0: enter is called with obj, bit 1: exit gets obj
// before the exception triple). The asynchronous pair is taken when the type
// has both of its methods. 0, or -1 with an exception and nothing stored.
int resolve_context_enter_exit(PyObject *obj, PyObject **enter_out, PyObject **exit_out,
                               uint8_t *flags_out);

// Forgets the pairs resolve_context_enter_exit remembered by manager type
// (the eval unit's clear).
void qel_with_pair_cache_clear(void);

// Pops the manager, pushes a WITH node over the region of `ext_kind` that
// encloses `op` and runs its enter step. An enter step that fails has its
// node removed again before RAISE is returned; every other result is the
// enter step's. *frame_before is the frame register before the enter step.
QelOpResult qel_with_push(QelEvalState *es, QelOp *op, uint32_t ext_kind, const char *opname,
                          uint8_t shot, QelDynFrame **frame_before);

// Stores the body's value on the WITH node at the top and unlinks it, which
// runs the exit step. *frame_before is the frame register before the unlink.
QelOpResult qel_with_pop(QelEvalState *es, QelDynFrame **frame_before);

// Whether a REPROLOGUE result of a with step may go straight on by re-fetch
// dispatch: the step switched to a new frame, with code and no armed step,
// and no transfer goal is pending.
static inline bool qel_with_refetch_ok(QelEvalState *es, QelDynFrame *frame_before) {
    QelDynFrame *f = es->frame;
    return f && f != frame_before && !es->goal && f->u.frame.code && !f->u.frame.resume_kind;
}

// The handler body shared by POP_WITH and POP_DYN_WITH, which close their
// blocks alike. The body's value (when it left one) is held on the node while
// the exit callable runs with no exception, and is the block's value
// afterwards.
extern "C" QelOpResult qel_with_pop_handler(QelEvalState *es, void *insn, PyObject *val);
