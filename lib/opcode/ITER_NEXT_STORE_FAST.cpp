// ITER_NEXT_STORE_FAST {slot, label}: stores the next item of the innermost
// for-each's iterator into the fast slot (through the Ref of a Ref slot), or
// jumps to the label when the iterator has ended.
#include "opcode/iter_step.h"

extern "C" QelOpResult op_ITER_NEXT_STORE_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_iter_step_handler<QEL_OP_ITER_NEXT_STORE_FAST>(es, insn, val);
}
