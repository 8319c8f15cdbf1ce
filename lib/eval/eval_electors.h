// Electors: the arithmetic and comparison sites that choose a body per
// instruction site. A stub handler runs the body its ELECTOR slot holds, or
// asks the site's election routine for one, stores it in the slot (when the
// code has caches) and runs it. Every body gives exactly the result of the
// generic path; so far each election picks the generic body.
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "eval/eval_chain.h"
#include "operator.h"

// The generic bodies (QelThreadFn), one per elected opcode.
extern "C" {
QelOpResult el_check_compare_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_compare_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_operand_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_inplace_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_operand_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_operand_fast_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_fast_generic(QelEvalState *es, void *insn, PyObject *val);
}

// The election routines: each returns the body for the instruction's current
// operands and installs it in the instruction's ELECTOR slot, if any.
QelThreadFn el_check_compare_elect(QelEvalState *es, QelOp *op);
QelThreadFn el_object_compare_elect(QelEvalState *es, QelOp *op);
QelThreadFn el_object_operand_elect(QelEvalState *es, QelOp *op);
QelThreadFn el_object_inplace_elect(QelEvalState *es, QelOp *op);
QelThreadFn el_object_operand_const_elect(QelEvalState *es, QelOp *op);
QelThreadFn el_fast_operand_const_elect(QelEvalState *es, QelOp *op);
QelThreadFn el_object_operand_fast_elect(QelEvalState *es, QelOp *op);
QelThreadFn el_fast_operand_fast_elect(QelEvalState *es, QelOp *op);

// The body an ELECTOR slot holds, or NULL.
static inline QelThreadFn qel_elector_body(const QelOp *op) {
    const QelCacheSlot *slot = op->slot;
    if (slot && slot->kind == QEL_CACHE_ELECTOR) return slot->u.elector.fn;
    return nullptr;
}

// Defines the stub handler op_<NAME>: the elected body, else the election.
#define QEL_ELECTOR_STUB(NAME, ELECT)                                                \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) {  \
        QelThreadFn body = qel_elector_body(static_cast<QelOp *>(insn));             \
        if (!body) body = ELECT(es, static_cast<QelOp *>(insn));                     \
        QEL_TAIL_RETURN body(es, insn, val);                                         \
    }

// The lanes below cover the first three operators, the ones loops update most.
static_assert(QEL_OPERAND_ADD == 0 && QEL_OPERAND_SUBTRACT == 1 && QEL_OPERAND_MULTIPLY == 2,
              "the numeric lanes cover the first three operators");

// The numeric kernel of a two-operand operator applied to a and b, with
// `reuse` (or NULL) offered as the object the result may be written into when
// only the caller holds it: 1 with the result in *out (a new reference, or
// `reuse` itself), 0 when the kernel does not cover the operands (not two
// exact ints or floats in the kernel's range, or an operator other than ADD,
// SUBTRACT and MULTIPLY), -1 with an exception when an allocation fails.
// These are the kernels the operator functions try first, so a result is the
// one qel_inplace_reduce or qel_operand_reduce would give for the same pair.
// The handlers call this before the generic fold to spare its dispatch and
// to let a sole reference be rewritten instead of reallocated.
static inline int qel_el_num_kernel(int op, PyObject *a, PyObject *b, PyObject *reuse,
                                    PyObject **out) {
    switch (op) {
    case QEL_OPERAND_ADD: return num_fast_add(a, b, reuse, nullptr, out);
    case QEL_OPERAND_SUBTRACT: return num_fast_subtract(a, b, reuse, nullptr, out);
    case QEL_OPERAND_MULTIPLY: return num_fast_multiply(a, b, reuse, nullptr, out);
    default: return 0;
    }
}

// The allocation-free lane of an in-place update: when `cur` is held only by
// its caller's slot and the operands are two exact ints within 64 bits whose
// result neither overflows nor outgrows cur's digits nor is a shared small
// int, or two exact floats, under ADD, SUBTRACT or MULTIPLY, the result (the
// host's value) is written into cur and true is returned. Otherwise nothing
// is touched and false is returned. It makes no call, so a handler whose
// fast path ends here needs no saved registers before its tail call.
static inline bool qel_el_num_rewrite(int op, PyObject *cur, PyObject *right) {
    if ((unsigned)op > QEL_OPERAND_MULTIPLY) return false;
    if (PyLong_CheckExact(cur)) {
        long long x, y, r;
        if (!PyLong_CheckExact(right) || !qel_long_as_ll_digits(cur, &x) ||
            !qel_long_as_ll_digits(right, &y)) {
            return false;
        }
        int ok = op == QEL_OPERAND_ADD        ? qel_ll_add(x, y, &r)
                 : op == QEL_OPERAND_SUBTRACT ? qel_ll_subtract(x, y, &r)
                                              : qel_ll_multiply(x, y, &r);
        if (!ok || !qel_long_reusable(cur, r)) return false;
        qel_long_write(cur, r);
        return true;
    }
    if (PyFloat_CheckExact(cur) && PyFloat_CheckExact(right) && qel_float_reusable(cur)) {
        double x = PyFloat_AS_DOUBLE(cur), y = PyFloat_AS_DOUBLE(right);
        double r = op == QEL_OPERAND_ADD ? x + y : op == QEL_OPERAND_SUBTRACT ? x - y : x * y;
        reinterpret_cast<PyFloatObject *>(cur)->ob_fval = r;
        return true;
    }
    return false;
}
