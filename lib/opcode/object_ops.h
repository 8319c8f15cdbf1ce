// The object opcodes that apply one generic object operation to values on the
// value stack: the unary family (truth, negation, inversion, length, dir,
// vars, type, printed form, nil test, iterator creation and format with a
// constant spec) stamped from one template, the stack pop and push they share,
// and `object_next_step`, the worker of OBJECT_NEXT and of the VAR and FAST
// next opcodes.
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"
#include "format_fast.h"

// Takes over the references to the iterator and the default (NULL when n is
// 1). Pushes the next item (or the default) and answers NORMAL, or answers
// RAISE, REPROLOGUE (a native step was installed below a frame that is not
// plain code) or AWAIT with the value a host awaitable yielded (the item is
// delivered later to the NEXT node left on the chain). A native provider that
// installs its body answers NORMAL too, with es->pc at the installed code.
QelOpResult object_next_step(QelEvalState *es, PyObject *iterator, PyObject *dflt, uint32_t n);

// Pops the top value: straight off the top segment, else through the stack
// unit (which raises on an underrun). A new reference, or NULL.
static inline PyObject *qel_object_pop(QelEvalState *es) {
    return qel_stack_pop_ref_fast(es->block);
}

// Pushes a value (stolen): into the top segment when it has room, else
// through the stack unit. 0, or -1 with the value released.
static inline int qel_object_push(QelEvalState *es, PyObject *v) {
    return qel_stack_push_steal_fast(es->block, v);
}

// format(x, spec) for a constant spec. The host's format raises SystemError
// for a spec that is not a str; a constant comes from the code's author, so
// it is refused with a TypeError naming its type.
static inline PyObject *qel_format_const_spec(PyObject *x, PyObject *spec) {
    if (!PyUnicode_Check(spec)) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "format spec must be str, not %.200s", Py_TYPE(spec)->tp_name);
        return nullptr;
    }
    return qel_format(x, spec);
}

// One unary object opcode: pops x, applies OP (x borrowed, `op` the
// instruction for operations that read their operand), releases x and pushes
// the result. OP gives a new reference, or NULL with an exception set.
template <PyObject *(*OP)(PyObject *x, const QelOp *op)>
static inline QelOpResult qel_object_unary(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyObject *x = qel_object_pop(es);
    if (!x) [[unlikely]]
        QEL_EXIT_RAISE_SYNCED(es);
    PyObject *r = OP(x, static_cast<const QelOp *>(insn));
    Py_DECREF(x);
    if (!r || qel_object_push(es, r) < 0) [[unlikely]]
        QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// Defines op_<NAME> as the unary template over the operation FN; the handler
// keeps its own symbol so that debuggers and profilers show it by name.
#define QEL_OBJECT_UNARY_HANDLER(NAME, FN)                                           \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) { \
        QEL_TAIL_RETURN qel_object_unary<FN>(es, insn, val);                         \
    }
