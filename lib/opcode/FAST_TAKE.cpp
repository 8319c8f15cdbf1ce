// FAST_TAKE pushes the fast slot's value and clears the slot.
#include "opcode/access.h"
#include "opcode/fast_slot.h"

// The value of a bound raw slot among the first 128 moves onto a top
// segment with room, its reference with it, with no call, as FAST serves
// its load. A Ref slot, the unbound error, a slot further on and a stack
// that must grow take the general take.
extern "C" QelOpResult op_FAST_TAKE(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    QelSegment *seg = *es->block;
    uint32_t i = op->arg;
    if (seg && qel_fast_raw_inline(ns, i)) [[likely]] {
        PyObject *v = ns->fast[i];
        size_t len = seg->len;
        if (v && len < seg->max) [[likely]] {
            ns->fast[i] = nullptr;
            seg->objs[len] = v;
            seg->len = len + 1;
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    qel_eval_sync_pc(es, insn);
    PyObject *v = QelNamespace_FastTake(es->namespace_, op->arg);
    if (!v || qel_stack_push_steal_fast(es->block, v) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
