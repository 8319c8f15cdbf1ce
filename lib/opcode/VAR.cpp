// VAR loads a variable and pushes its value, field 0 deepest.
#include "opcode/access.h"

extern "C" QelOpResult op_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Var, 1>(es, insn, val);
}
