// THEEND: the barrier after the last instruction of every code. Reaching it
// means the code ran off its end, which ends the drive with FATAL and a
// SystemError; no handler in the chain sees that error.
#include "handlers.h"

#include "../bytecode.h"
#include "../dynchain.h"
#include "../eval/eval_chain.h"

[[gnu::cold]] static void theend_error(QelEvalState *es) {
    if (!es->frame) {
        PyErr_SetString(PyExc_SystemError,
                        "qelvani eval: no interpreter frame during instruction fetch");
        return;
    }
    QelCode *code = es->code ? es->code : es->frame->u.frame.code;
    if (!code) {
        PyErr_Format(PyExc_SystemError, "qelvani eval: frame has no bytecode (pc=%u)", es->pc);
        return;
    }
    if (es->pc >= code->code_len) {
        PyErr_Format(PyExc_SystemError,
                     "qelvani eval: program counter out of bounds (pc=%u, len=%u)", es->pc,
                     code->code_len);
        return;
    }
    PyErr_SetString(PyExc_SystemError, "qelvani eval: instruction fetch failed");
}

extern "C" QelOpResult op_THEEND(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, static_cast<QelOp *>(insn));
    theend_error(es);
    return qel_op_result(QEL_RES_FATAL);
}
