// POP_DYN_WITH: closes a dynamic with-block exactly as POP_WITH closes a
// with-block.
#include "with_ops.h"

extern "C" QelOpResult op_POP_DYN_WITH(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_with_pop_handler(es, insn, val);
}
