// CALL_ATTR calls a named attribute of the object below the n arguments; a
// method that takes the object and the arguments by slot is entered through
// its cached frame inline, the object in slot 0, and a builtin method
// descriptor is called with the object first, without a bound method.
#include "opcode/call_ops.h"

extern "C" QelOpResult op_CALL_ATTR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_callops::attr_call_hot<true>(es, insn, val);
}
