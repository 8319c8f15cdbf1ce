// POSITION: a pseudo-instruction that the assembler removes, so this entry is
// never dispatched; it continues with the next instruction all the same.
#include "handlers.h"

#include "../eval/eval_chain.h"

extern "C" QelOpResult op_POSITION(QelEvalState *es, void *insn, PyObject *val) {
    QEL_DISPATCH_NEXT(es, insn);
}
