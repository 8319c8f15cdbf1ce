// FAST loads a fast slot and pushes its value, field 0 deepest.
#include "opcode/access.h"
#include "opcode/fast_slot.h"

// A bound raw slot among the first 128 read onto a top segment with room
// takes no call; cells, an empty slot's error, slots further on and a stack
// that must grow or spill continue in var_load's general load.
extern "C" QelOpResult op_FAST(QelEvalState *es, void *insn, PyObject *val) {
    uint32_t i = static_cast<QelOp *>(insn)->arg;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (seg && qel_fast_raw_inline(ns, i)) [[likely]] {
        size_t len = seg->len;
        PyObject *v = ns->fast[i];
        if (v && len < seg->max) [[likely]] {
            seg->objs[len] = v;
            seg->len = len + 1;
            Py_INCREF(v);
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN qel_access::var_load_general<qel_access::Src::Fast, 1>(es, insn, val);
}
