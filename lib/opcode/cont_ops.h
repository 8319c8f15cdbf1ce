// Shared pieces of the continuation opcodes: the prompt id an instruction
// names (the search for the delimiter that routes the value of a resumed
// reset body back to the invoker of its continuation is in cont.h).
#pragma once

#include "extent_ops.h"

#include "../cont.h"
#include "../eval/eval_await.h"
#include "../xfer_goal.h"

// The prompt id of a PUSH_PROMPT or PUSH_SHIFT operand: an integer in
// 0 .. 0xFFFFFFFE (the id above is the undelimited marker). Anything else
// raises, OverflowError naming the opcode for an integer out of range rather
// than truncating it, so that two ids never alias. False with the error set.
[[gnu::cold]] static bool qel_cont_prompt_id_slow(PyObject *operand, const char *opname, uint32_t *out) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(operand, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow || v < 0 || v > static_cast<long long>(QEL_PROMPT_ID_MAX)) {
        PyErr_Format(PyExc_OverflowError, "%s: prompt id %R is outside 0..%u", opname, operand,
                     static_cast<unsigned>(QEL_PROMPT_ID_MAX));
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// The common operand, a small exact integer, is read in line.
static inline bool qel_cont_prompt_id(PyObject *operand, const char *opname, uint32_t *out) {
    if (PyLong_CheckExact(operand) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(operand))) {
        Py_ssize_t v = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(operand));
        if (v >= 0 && static_cast<size_t>(v) <= QEL_PROMPT_ID_MAX) {
            *out = static_cast<uint32_t>(v);
            return true;
        }
    }
    return qel_cont_prompt_id_slow(operand, opname, out);
}
