// VAR loads a variable and pushes its value.
#include "opcode/access.h"
#include "opcode/var_slot.h"

// A name bound to a fast slot holding a value, raw or in a plain cell (a
// global or closure variable), pushed onto a top segment with room, takes
// no call; everything else (other cell kinds, bindings dictionaries, module
// namespaces, an empty variable's error, a full segment) is var_load's.
extern "C" QelOpResult op_VAR(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *v = qel_var_peek(es, static_cast<QelOp *>(insn)->u.obj);
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (v && seg && seg->len < seg->max) [[likely]] {
        seg->objs[seg->len++] = Py_NewRef(v);
        QEL_DISPATCH_NEXT(es, insn);
    }
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Var, 1>(es, insn, val);
}
