// FAST loads a fast slot and pushes its value, field 0 deepest.
#include "opcode/access.h"

// Every case but a bound slot read inline (raw, or a plain or constant Ref)
// pushed onto a top segment with room: the shared loader raises the unbound
// error, dereferences other cells and grows or spills the stack. Entered by a
// tail call, so the fast path makes no call and saves no registers.
[[gnu::cold, gnu::noinline]] static QelOpResult fast_load_slow(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Fast, 1>(es, insn, val);
}

extern "C" QelOpResult op_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    PyObject *v = qel_ns_fast_peek(qel_ns_cast(es->namespace_), op->arg);
    if (!v || !seg || seg->len >= seg->max) [[unlikely]]
        QEL_TAIL_RETURN fast_load_slow(es, insn, val);
    seg->objs[seg->len++] = Py_NewRef(v);
    QEL_DISPATCH_NEXT(es, insn);
}
