// ITER_NEXT_STORE_VAR {symbol, label}: stores the next item of the innermost
// for-each's iterator under the symbol in the frame namespace, or jumps to
// the label when the iterator has ended.
#include "opcode/iter_step.h"

extern "C" QelOpResult op_ITER_NEXT_STORE_VAR(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_iter_step_handler<QEL_OP_ITER_NEXT_STORE_VAR>(es, insn, val);
}
