// POP_WITH: closes a with-block; its exit callable runs with no exception.
#include "with_ops.h"

extern "C" QelOpResult op_POP_WITH(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN qel_with_pop_handler(es, insn, val);
}
