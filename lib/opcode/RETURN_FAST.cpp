// RETURN_FAST returns the operand's value from the frame.
#include "opcode/access.h"

extern "C" QelOpResult op_RETURN_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_leave<qel_access::Src::Fast, false>(es, insn, val);
}
