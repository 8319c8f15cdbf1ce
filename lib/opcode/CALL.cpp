// CALL calls the callable below its n arguments on the value stack; a
// function that takes them by slot is entered through its cached frame
// inline.
#include "opcode/call_ops.h"

extern "C" QelOpResult op_CALL(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_callops::call_plain_hot<qel_callops::Src::Stack>(es, insn, val);
}
