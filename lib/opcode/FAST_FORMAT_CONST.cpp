// FAST_FORMAT_CONST pushes the operand's value formatted with the constant
// specification of field 1.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_FORMAT_CONST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_format<qel_access::Src::Fast, true>(es, insn, val);
}
