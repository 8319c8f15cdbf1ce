// FAST_STORE pops the value into the fast slot (through the Ref for a Ref
// slot). The pc is brought up to date only on the way to the raise exit.
#include "opcode/access.h"

extern "C" QelOpResult op_FAST_STORE(QelEvalState *es, void *insn, PyObject *val) {
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    if (qel_ns_fast_store_steal(qel_ns_cast(es->namespace_), static_cast<QelOp *>(insn)->arg, v) <
        0) {
        QEL_EXIT_RAISE(es, insn);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
