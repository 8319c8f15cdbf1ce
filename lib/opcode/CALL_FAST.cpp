// CALL_FAST calls a fast slot's value with the n stack arguments; a
// function that takes them by slot is entered through its cached frame
// inline.
#include "opcode/call_ops.h"

extern "C" QelOpResult op_CALL_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_callops::call_fast_hot(es, insn, val);
}
