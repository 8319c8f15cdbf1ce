// FAST3 loads three fast slots, field 0 deepest.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST3(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Fast, 3>(es, insn, val);
}
