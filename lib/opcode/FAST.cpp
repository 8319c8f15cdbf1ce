// FAST loads a fast slot and pushes its value, field 0 deepest.
#include "opcode/access.h"

// A bound slot read inline onto a top segment with room is var_load's own
// inline case; the unbound error, other cells and a stack that must grow or
// spill continue in its general load.
extern "C" QelOpResult op_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_access::var_load<qel_access::Src::Fast, 1>(es, insn, val);
}
