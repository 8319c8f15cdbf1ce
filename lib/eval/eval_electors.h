// Electors: the arithmetic and comparison sites that choose a body per
// instruction site.
//
// A site's opcode handler is a stub that continues with the body its ELECTOR
// slot holds, or with the site's election routine. The routine looks at the
// live operands once, picks a typed body (two exact ints, two exact floats,
// an exact float with an exact int on either side, two or more exact strs
// for ADD) from the site's body tables or else the site's generic body,
// installs it in the slot with fresh counters and runs it. A typed body checks its operand types on every run: a failed check is
// a miss (el_miss counts it; the 8th miss since the election installs the
// generic body); guards that hold on operands the body cannot compute
// decline, handing that one run to the generic body. Every run of a generic
// body ticks the slot, and the 256th tick empties it, so that the site
// elects again.
//
// Every body gives exactly the generic body's result: value, type, error.
#pragma once

#include "lib.h"

#include <array>

#include "bytecode.h"
#include "eval/eval_chain.h"
#include "operator.h"

// A body table of a family: one entry per QelOperand, null where the
// operator has no typed body of that type.
using QelElectorTable = std::array<QelThreadFn, QEL_OPERAND_COUNT>;

extern "C" {
// The generic bodies, one per elected site.
QelOpResult el_check_compare_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_compare_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_inplace_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_fast_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_fast_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_attr_inplace_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_inplace_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_inplace_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_fast_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_const_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_fast_generic(QelEvalState *es, void *insn, PyObject *val);

// The election routines, one per site: choose, install when the instruction
// has its slot, and continue with the choice.
QelOpResult el_check_compare_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_compare_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_inplace_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_const_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_const_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_fast_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_fast_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_inplace_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_inplace_const_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_const_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_fast_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_const_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_fast_elect(QelEvalState *es, void *insn, PyObject *val);

// The miss exit of every typed body: counts the miss in the slot (the 8th
// since the election makes the site megamorphic) and runs the generic body.
QelOpResult el_miss(QelEvalState *es, void *insn, PyObject *val);

// The decline exit of the typed arithmetic bodies: the generic body of the
// instruction for this run only, nothing counted.
QelOpResult el_decline(QelEvalState *es, void *insn, PyObject *val);

// The bodies chosen outside the tables.
QelOpResult el_pair_str_add(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_pair_str_join(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_check_compare_int(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_check_compare_float(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_compare_int(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_compare_float(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_inplace_str_add(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_inplace_const_str_add(QelEvalState *es, void *insn, PyObject *val);

// The typed bodies of the constant-key item sites: an exact dict under any
// key; an exact list (loads and stores) or tuple (loads) under an int key
// decoded into the slot's index at election.
QelOpResult el_item_const_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_list(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_tuple(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_list(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_const_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_const_list(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_fast_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_store_fast_list(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_list(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_tuple(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_list(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_const_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_const_list(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_fast_dict(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_store_fast_list(QelEvalState *es, void *insn, PyObject *val);
}

// The body tables of the families built so far: int op int, float op
// float, and (float_int, int_float) a float with an int on either side.
#define QEL_EL_DECLARE_TABLES(FAMILY)                                                  \
    extern const QelElectorTable qel_##FAMILY##_int_bodies, qel_##FAMILY##_float_bodies, \
        qel_##FAMILY##_float_int_bodies, qel_##FAMILY##_int_float_bodies;
QEL_EL_DECLARE_TABLES(pair)
QEL_EL_DECLARE_TABLES(operand_const)
QEL_EL_DECLARE_TABLES(fast_operand_const)
QEL_EL_DECLARE_TABLES(operand_fast)
QEL_EL_DECLARE_TABLES(fast_operand_fast)
QEL_EL_DECLARE_TABLES(fast_inplace)
QEL_EL_DECLARE_TABLES(fast_inplace_const)
#undef QEL_EL_DECLARE_TABLES
extern const QelElectorTable qel_pair_fold_int_bodies, qel_pair_fold_float_bodies;
extern const QelElectorTable qel_fast_attr_inplace_int_bodies, qel_fast_attr_inplace_float_bodies;

// A family's tables by the kinds of its two operands.
struct QelElectorFamily {
    const QelElectorTable &ints, &floats, &float_int, &int_float;
};
#define QEL_EL_FAMILY(FAMILY)                                                       \
    QelElectorFamily {                                                              \
        qel_##FAMILY##_int_bodies, qel_##FAMILY##_float_bodies,                     \
            qel_##FAMILY##_float_int_bodies, qel_##FAMILY##_int_float_bodies        \
    }

// The operations of the generic bodies of OBJECT_OPERAND and OBJECT_INPLACE:
// the n top values (taken in place, popped whatever the outcome) replaced by
// the left fold of the operator over them, plain or in place. 0 or -1.
int qel_object_operand(QelEvalState *es, int op, size_t n);
int qel_object_inplace(QelEvalState *es, int op, size_t n);

// The generic body of the instruction's opcode (el_object_compare_generic for
// an opcode that has none here).
QelThreadFn qel_elector_generic_of(const QelOp *op);

// The instruction's ELECTOR slot, or NULL when the code has no cache slots.
// FAST_ATTR_INPLACE keeps its FIELD slot first and its ELECTOR slot second.
static inline QelCacheSlot *qel_elector_slot(const QelOp *op) {
    QelCacheSlot *slot = op->slot;
    if (slot && op->op == QEL_OP_FAST_ATTR_INPLACE) slot++;
    return slot;
}

// The entry of every generic body: the pc brought up to date, then a tick of
// the ELECTOR slot; the 256th tick empties it, so the next run elects again.
static inline void el_generic_enter(QelEvalState *es, QelOp *op) {
    qel_eval_sync_pc(es, op);
    QelCacheSlot *slot = qel_elector_slot(op);
    if (slot && slot->kind == QEL_CACHE_ELECTOR && ++slot->u.elector.election.ticks == 0) {
        slot->kind = QEL_CACHE_EMPTY;
    }
}

// Installs the choice in the ELECTOR slot with fresh counters (the kind last)
// and continues with it; without a slot only continues. `index` is written by
// the routine itself, where the site has a constant int.
static inline QelThreadFn el_install(QelOp *op, QelThreadFn fn) {
    QelCacheSlot *slot = qel_elector_slot(op);
    if (slot) {
        slot->u.elector.fn = fn;
        slot->u.elector.election.misses = 0;
        slot->u.elector.election.mode = QEL_ELECTOR_ELECTED;
        slot->u.elector.election.ticks = 0;
        slot->kind = QEL_CACHE_ELECTOR;
    }
    return fn;
}

// Defines the stub handler op_<NAME>: the body of a filled ELECTOR slot,
// else the election routine. It touches nothing else. (The opcode is known
// here, so the test for the two-slot site folds away.)
#define QEL_ELECTOR_STUB(NAME, ELECT)                                                   \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) {     \
        const QelOp *op = static_cast<QelOp *>(insn);                                   \
        const QelCacheSlot *slot =                                                      \
            QEL_OP_##NAME == QEL_OP_FAST_ATTR_INPLACE ? qel_elector_slot(op) : op->slot; \
        if (slot && slot->kind == QEL_CACHE_ELECTOR)                                    \
            QEL_TAIL_RETURN slot->u.elector.fn(es, insn, val);                          \
        QEL_TAIL_RETURN ELECT(es, insn, val);                                           \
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
// The in-place handlers of the fast slots call this before the generic fold.
static inline int qel_el_num_kernel(int op, PyObject *a, PyObject *b, PyObject *reuse,
                                    PyObject **out) {
    switch (op) {
    case QEL_OPERAND_ADD: return num_fast_add(a, b, reuse, nullptr, out);
    case QEL_OPERAND_SUBTRACT: return num_fast_subtract(a, b, reuse, nullptr, out);
    case QEL_OPERAND_MULTIPLY: return num_fast_multiply(a, b, reuse, nullptr, out);
    default: return 0;
    }
}

// The allocation-free lane of an in-place update, under ADD, SUBTRACT or
// MULTIPLY: for two exact ints within 64 bits whose result does not overflow,
// a result that is one of the host's shared small ints is answered in
// *small (borrowed, immortal) with 2; else, when `cur` is held only by its
// caller's slot and has room for the result's digits, the result is written
// into cur and 1 is answered. Two exact floats with `cur` held only by its
// caller's slot are written the same way (1). Otherwise nothing is touched
// and 0 is answered. The operands are decoded once; it makes no call, so a
// handler whose fast path ends here needs no saved registers before its
// tail call.
static inline int qel_el_num_update(int op, PyObject *cur, PyObject *right, PyObject **small) {
    if ((unsigned)op > QEL_OPERAND_MULTIPLY) return 0;
    if (PyLong_CheckExact(cur)) {
        long long x, y, r;
        if (!PyLong_CheckExact(right) || !qel_long_as_ll_digits(cur, &x) ||
            !qel_long_as_ll_digits(right, &y)) {
            return 0;
        }
        int ok = op == QEL_OPERAND_ADD        ? qel_ll_add(x, y, &r)
                 : op == QEL_OPERAND_SUBTRACT ? qel_ll_subtract(x, y, &r)
                                              : qel_ll_multiply(x, y, &r);
        if (!ok) return 0;
        if (r >= QEL_SMALL_INT_MIN && r <= QEL_SMALL_INT_MAX) {
            *small = reinterpret_cast<PyObject *>(&_PyLong_SMALL_INTS[_PY_NSMALLNEGINTS + r]);
            return 2;
        }
        if (!qel_long_reusable(cur, r)) return 0;
        qel_long_write(cur, r);
        return 1;
    }
    if (PyFloat_CheckExact(cur) && PyFloat_CheckExact(right) && qel_float_reusable(cur)) {
        double x = PyFloat_AS_DOUBLE(cur), y = PyFloat_AS_DOUBLE(right);
        double r = op == QEL_OPERAND_ADD ? x + y : op == QEL_OPERAND_SUBTRACT ? x - y : x * y;
        reinterpret_cast<PyFloatObject *>(cur)->ob_fval = r;
        return 1;
    }
    return 0;
}
