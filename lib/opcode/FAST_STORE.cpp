// FAST_STORE pops the value into the fast slot (through the Ref for a Ref
// slot). The pc is brought up to date only on the way to the raise exit.
#include "opcode/access.h"

// The store through the namespace unit: a Ref slot, an empty stack or an old
// value that the release may deallocate.
[[gnu::cold]] static QelOpResult fast_store_slow(QelEvalState *es, void *insn, PyObject *) {
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    if (qel_ns_fast_store_steal(qel_ns_cast(es->namespace_), static_cast<QelOp *>(insn)->arg, v) <
        0) {
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}

// A raw slot whose old value (if any) survives the release takes the top
// value without a call.
extern "C" QelOpResult op_FAST_STORE(QelEvalState *es, void *insn, PyObject *val) {
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    QelSegment *seg = es->block ? *es->block : nullptr;
    uint32_t i = static_cast<QelOp *>(insn)->arg;
    if (seg && seg->len && qel_ns_is_raw(ns, i)) {
        PyObject *old = ns->fast[i];
        if (!old || qel_access::drop_inline(old)) {
            ns->fast[i] = seg->objs[--seg->len];
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN fast_store_slow(es, insn, val);
}
