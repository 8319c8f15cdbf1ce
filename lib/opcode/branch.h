// Shared pieces of the branch opcodes: the truth test with its fast cases,
// the and/or template, the operands of the compare and switch forms, and the
// switch template.
// Branches never poll: a taken branch is a tail call of the target's handler.
#pragma once

#include "lib.h"

#include "eval/eval_chain.h"
#include "eval/eval_obj.h"
#include "namespace.h"
#include "opcode/handlers.h"
#include "stack.h"
#include "operator.h"

namespace qel_branch {

// The truth of the values answered without a call: 1 or 0 for True, False,
// None and exact ints (an int of more than one digit is never zero), -1 for
// anything that needs the host's test.
static inline int truth_fast(PyObject *v) {
    if (v == Py_True) return 1;
    if (v == Py_False || v == Py_None) return 0;
    if (PyLong_CheckExact(v)) {
        PyLongObject *l = reinterpret_cast<PyLongObject *>(v);
        return !PyUnstable_Long_IsCompact(l) || PyUnstable_Long_CompactValue(l) != 0;
    }
    return -1;
}

// Truth of a value: 1, 0, or -1 with an exception set; the host's test for
// what truth_fast does not answer.
static inline int truth(PyObject *v) {
    int t = truth_fast(v);
    return t >= 0 ? t : PyObject_IsTrue(v);
}

// The short-circuit forms of and/or: the value on top is popped; when its
// truth is `Keep` it goes back on the stack as the result and the branch is
// taken, otherwise it is released and execution continues.
template <int Keep>
QelOpResult jump_keep(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    int t = truth(v);
    if (t < 0) {
        Py_DECREF(v);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (t == Keep) {
        if (qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
        QEL_JUMP(es, insn);
    }
    Py_DECREF(v);
    QEL_DISPATCH_NEXT(es, insn);
}

// The sources a case value or compare operand comes from.
enum class Src : uint8_t { Stack, Var, Fast, Const };

// A new reference to the case value of a switch form: field 1 read from its
// source, then (Attr) its attribute named by field 2. NULL with an exception.
template <Src S, bool Attr>
static inline PyObject *switch_case(QelEvalState *es, QelExtra *row) {
    PyObject *v;
    if constexpr (S == Src::Var) {
        v = frame_ns_deref(es, row->f[1].obj);
    } else if constexpr (S == Src::Fast) {
        v = qel_ns_fast_deref(qel_ns_cast(es->namespace_), row->f[1].imm);
    } else {
        v = Py_NewRef(row->f[1].obj);
    }
    if constexpr (Attr) {
        if (!v) return nullptr;
        PyObject *a = PyObject_GetAttr(v, row->f[2].obj);
        Py_DECREF(v);
        return a;
    }
    return v;
}

// The switch forms with an instruction-named case value: the subject on top
// stays unless it equals the case value, in which case it is dropped and the
// branch to the field-0 target is taken.
template <Src S, bool Attr>
QelOpResult switch_eq(QelEvalState *es, void *insn, PyObject *) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    qel_eval_sync_pc(es, insn);
    PyObject *cv = switch_case<S, Attr>(es, row);
    if (!cv) QEL_EXIT_RAISE_SYNCED(es);
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, 1);
    if (!top) {
        Py_DECREF(cv);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    int eq = PyObject_RichCompareBool(*top, cv, Py_EQ);
    Py_DECREF(cv);
    if (eq < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (eq) {
        (void)qel_stack_drop_noerr_fast(es->block, 1);
        QEL_DISPATCH_OP(es, row->f[0].target);
    }
    QEL_DISPATCH_NEXT(es, insn);
}

}  // namespace qel_branch
