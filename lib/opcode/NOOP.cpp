// NOOP: does nothing and continues with the next instruction.
#include "handlers.h"

#include "../eval/eval_chain.h"

extern "C" QelOpResult op_NOOP(QelEvalState *es, void *insn, PyObject *val) {
    QEL_DISPATCH_NEXT(es, insn);
}
