// CALL_ATTR calls a named attribute of the object below the n arguments; a
// simple method with a cached frame is entered inline, the object in slot 0.
#include "opcode/call_ops.h"

extern "C" QelOpResult op_CALL_ATTR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_callops::call_attr_hot(es, insn, val);
}
