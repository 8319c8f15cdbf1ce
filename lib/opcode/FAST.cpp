// FAST loads a fast slot and pushes its value, field 0 deepest.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Fast, 1>(es, insn, val);
}
