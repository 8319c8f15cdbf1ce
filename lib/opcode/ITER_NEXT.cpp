// ITER_NEXT label: pushes the next item of the innermost for-each's
// iterator, or jumps to the label when the iterator has ended.
#include "opcode/iter_step.h"

extern "C" QelOpResult op_ITER_NEXT(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_iter_step_handler<QEL_OP_ITER_NEXT>(es, insn, val);
}
