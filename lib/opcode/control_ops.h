// Shared pieces of the control opcodes: the value a COUNT operand designates
// (BREAK, CONTINUE, RETURN, YIELD).
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

// The value of count n: None for 0, the popped top value for 1, a tuple of
// the top n values in push order for more. A new reference, or NULL with the
// value stack's error set.
static inline PyObject *qel_count_value(QelEvalState *es, unsigned n) {
    if (n == 0) return Py_NewRef(Py_None);
    if (n == 1) return qel_stack_pop_ref_fast(es->block);
    return QelStack_PopTail(es->block, n);
}

// Replaces the value stack's underrun error by the opcode's own message.
[[gnu::cold]] static inline void qel_count_underrun(const char *message) {
    PyErr_SetString(PyExc_RuntimeError, message);
}
