// FAST_FORMAT pushes the operand's value formatted without a specification.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_FORMAT(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_format<qel_access::Src::Fast, false>(es, insn, val);
}
