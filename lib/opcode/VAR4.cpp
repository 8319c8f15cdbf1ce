// VAR4 loads four variables, field 0 deepest.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR4(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Var, 4>(es, insn, val);
}
