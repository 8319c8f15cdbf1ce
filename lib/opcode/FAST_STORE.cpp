// FAST_STORE pops the value into the fast slot (through the Ref for a Ref
// slot). The pc is brought up to date only on the way to the raise exit.
#include "opcode/access.h"
#include "opcode/release.h"
#include "operator.h"

// The general store: a short top segment, a cell slot. Entered by a tail call
// so that the fast path saves no registers.
[[gnu::cold, gnu::noinline]] static QelOpResult fast_store_slow(QelEvalState *es, void *insn, PyObject *) {
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    if (qel_ns_fast_store_steal(qel_ns_cast(es->namespace_), static_cast<QelOp *>(insn)->arg, v) <
        0) {
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}

// The release of the slot's old value when it is the last reference: the
// deallocation may run host code, so the slot holds the new value first. A
// float becomes a spare for the float bodies (qel_release_to_spares).
[[gnu::cold, gnu::noinline]] static QelOpResult fast_store_dealloc(QelEvalState *es, void *insn, PyObject *old) {
    qel_release_to_spares(old);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult op_FAST_STORE(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    if (!seg || !seg->len || !qel_ns_is_raw(ns, op->arg)) [[unlikely]]
        QEL_TAIL_RETURN fast_store_slow(es, insn, val);
    PyObject *old = ns->fast[op->arg];
    ns->fast[op->arg] = seg->objs[--seg->len];
    if (old && !qel_release_unless_last(old)) QEL_TAIL_RETURN fast_store_dealloc(es, insn, old);
    QEL_DISPATCH_NEXT(es, insn);
}
