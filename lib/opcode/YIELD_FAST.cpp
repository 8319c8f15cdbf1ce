// YIELD_FAST yields the operand's value.
#include "opcode/access.h"

extern "C" QelOpResult op_YIELD_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_leave<qel_access::Src::Fast, true>(es, insn, val);
}
