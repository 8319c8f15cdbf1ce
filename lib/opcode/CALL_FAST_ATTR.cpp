// CALL_FAST_ATTR calls a named attribute of a fast slot's value; a simple
// method with a cached frame is entered inline, the object in slot 0.
#include "opcode/call_ops.h"

extern "C" QelOpResult op_CALL_FAST_ATTR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_callops::call_fast_attr_hot(es, insn, val);
}
