// FAST_NEXT steps the iterator held by its operand, with a default popped
// from the stack when the count is 2.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_NEXT(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_next<qel_access::Src::Fast>(es, insn, val);
}
