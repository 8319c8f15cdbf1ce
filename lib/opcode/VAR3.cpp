// VAR3 loads three variables, field 0 deepest.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR3(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Var, 3>(es, insn, val);
}
