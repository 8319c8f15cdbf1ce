#include "opcode/pending.h"

#include "eval/eval_chain.h"

// Raises the error of a service whose unit is not linked yet.
[[gnu::cold]] static void pending_missing(const char *what) {
    PyErr_Format(PyExc_SystemError, "%s is not available yet", what);
}

[[gnu::weak]] int QelStack_PUSH(QelSegment **block, PyObject *value) {
    Py_XDECREF(value);
    pending_missing("QelStack_PUSH");
    return -1;
}

[[gnu::weak]] int QelStack_PushRef(QelSegment **block, PyObject *value) {
    pending_missing("QelStack_PushRef");
    return -1;
}

[[gnu::weak]] PyObject *QelStack_PopRef(QelSegment **block) {
    pending_missing("QelStack_PopRef");
    return nullptr;
}

[[gnu::weak]] PyObject **QelStack_TailPtr(QelSegment *segment, size_t n) {
    pending_missing("QelStack_TailPtr");
    return nullptr;
}

[[gnu::weak]] int QelStack_DropNoErr(QelSegment **block, size_t n) { return -1; }

[[gnu::weak]] PyObject *qel_iter_acquire(PyObject *iterable) {
    pending_missing("qel_iter_acquire");
    return nullptr;
}

[[gnu::weak]] QelOpResult object_next_step(QelEvalState *es, PyObject *iterator, PyObject *dflt,
                                           uint32_t n) {
    Py_XDECREF(iterator);
    Py_XDECREF(dflt);
    pending_missing("object_next_step");
    return qel_op_result(QEL_RES_RAISE);
}

// The exits of the threaded chain: without the run loop a handler's exit
// hands its result straight back.
extern "C" {
[[gnu::weak]] QelOpResult qel_eval_raise(QelEvalState *es, void *insn, PyObject *val) {
    return qel_op_result(QEL_RES_RAISE);
}
[[gnu::weak]] QelOpResult qel_eval_relay(QelEvalState *es, void *insn, PyObject *val) {
    return qel_op_result(qel_eval_kind_of(insn), val);
}
[[gnu::weak]] QelOpResult qel_eval_dispatch_pc(QelEvalState *es, void *insn, PyObject *val) {
    return qel_op_result(QEL_RES_NORMAL);
}
[[gnu::weak]] QelOpResult qel_return_deliver(QelEvalState *es, void *insn, PyObject *val) {
    return qel_op_result(QEL_RES_RETURN, val);
}
[[gnu::weak]] QelOpResult qel_yield_deliver(QelEvalState *es, void *insn, PyObject *val) {
    return qel_op_result(QEL_RES_YIELD, val);
}
}
