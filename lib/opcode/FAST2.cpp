// FAST2 loads two fast slots, field 0 deepest.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST2(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Fast, 2>(es, insn, val);
}
