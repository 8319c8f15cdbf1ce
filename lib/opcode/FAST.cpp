// FAST loads a fast slot and pushes its value.
#include "opcode/access.h"
#include "opcode/fast_slot.h"

// A bound raw slot among the first 128 pushed onto a top segment with room:
// the slot, its raw bit and the stack length are each read once, and the
// length written once, with no call. A Ref slot, the unbound error, a slot
// further on and a stack that must grow or spill continue in the general
// load.
extern "C" QelOpResult op_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    QelSegment *seg = *es->block;
    uint32_t i = op->arg;
    if (!seg || !qel_fast_raw_inline(ns, i)) [[unlikely]]
        QEL_TAIL_RETURN qel_access::var_load_general<qel_access::Src::Fast, 1>(es, insn, val);
    PyObject *v = ns->fast[i];
    size_t len = seg->len;
    if (!v || len >= seg->max) [[unlikely]]
        QEL_TAIL_RETURN qel_access::var_load_general<qel_access::Src::Fast, 1>(es, insn, val);
    seg->objs[len] = v;
    seg->len = len + 1;
    Py_INCREF(v);
    QEL_DISPATCH_NEXT(es, insn);
}
