// FAST_ITER pushes the iterator of the operand's value.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_ITER(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_iter<qel_access::Src::Fast>(es, insn, val);
}
