// VAR loads a variable and pushes its value, field 0 deepest.
#include "opcode/access.h"
#include "opcode/var_slot.h"

// A name bound to a raw slot holding a value, pushed onto a top segment with
// room, takes no call; everything else (cells, bindings dictionaries, module
// namespaces, an empty slot's error, a full segment) is var_load's.
extern "C" QelOpResult op_VAR(QelEvalState *es, void *insn, PyObject *val) {
    Py_ssize_t i = qel_var_raw_slot(es, static_cast<QelOp *>(insn)->u.obj);
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (i >= 0 && seg && seg->len < seg->max) [[likely]] {
        PyObject *v = qel_ns_cast(es->namespace_)->fast[i];
        if (v) [[likely]] {
            seg->objs[seg->len++] = Py_NewRef(v);
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Var, 1>(es, insn, val);
}
