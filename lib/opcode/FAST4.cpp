// FAST4 loads four fast slots, field 0 deepest.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST4(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Fast, 4>(es, insn, val);
}
