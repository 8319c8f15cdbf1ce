// CAPTURE_CC n: captures the chain below the innermost CC node as an
// undelimited Continuation and pushes it. With n other than 0 the top value
// is held out of the capture and pushed back below the continuation.
#include "cont_ops.h"

extern "C" QelOpResult op_CAPTURE_CC(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *held = nullptr;
    if (op->arg != 0) {
        if (!*es->block || (*es->block)->len == 0) {
            PyErr_SetString(PyExc_RuntimeError, "CAPTURE_CC pop underrun");
            QEL_EXIT_RAISE(es, insn);
        }
        held = QelStack_PopRef(es->block);
        if (!held) QEL_EXIT_RAISE(es, insn);
    }
    QelContinuation *k;
    if (qel_capture_cc(es, &k) < 0) {
        Py_XDECREF(held);
        QEL_EXIT_RAISE(es, insn);
    }
    PyObject *obj = QelPyContinuation_New(k);
    if (!obj) {
        Py_XDECREF(held);
        qel_continuation_free(k);
        QEL_EXIT_RAISE(es, insn);
    }
    if (held && QelStack_PUSH(es->block, held) < 0) {
        Py_DECREF(obj);
        QEL_EXIT_RAISE(es, insn);
    }
    if (QelStack_PUSH(es->block, obj) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
