// CALL_VAR calls the value of a variable with the n stack arguments; a
// function that takes them by slot is entered through its cached frame
// inline.
#include "opcode/call_ops.h"

extern "C" QelOpResult op_CALL_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_callops::call_plain_hot<qel_callops::Src::Var>(es, insn, val);
}
