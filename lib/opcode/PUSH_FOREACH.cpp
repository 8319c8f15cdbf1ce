// PUSH_FOREACH: opens a for-each region over the popped iterable. Its break
// target is the instruction after the region's POP_FOREACH, its continue
// target the instruction after this one (the iteration step).
#include "extent_ops.h"

#include "../evaluated.h"

// The iterator of `iterable` (borrowed): an evaluator-native iterable with
// an iteration step is its own iterator; otherwise asynchronous iteration is
// preferred to plain iteration. A new reference, or NULL with an exception.
static PyObject *foreach_iterator(PyObject *iterable) {
    if (qel_iter_check(iterable)) return Py_NewRef(iterable);
    PyAsyncMethods *am = Py_TYPE(iterable)->tp_as_async;
    if (am && am->am_aiter) return am->am_aiter(iterable);
    return PyObject_GetIter(iterable);
}

// The host's own containers that loops run over most: they are neither
// evaluator-native nor asynchronous, and their iterators are plain host
// iterators of the host's own types, which the request binding would find.
static inline bool foreach_plain_container(PyTypeObject *type) {
    return type == &PyRange_Type || type == &PyList_Type || type == &PyTuple_Type ||
           type == &PyDict_Type || type == &PyUnicode_Type || type == &PySet_Type;
}

extern "C" QelOpResult op_PUSH_FOREACH(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    PyObject *iterable = qel_stack_pop_ref_fast(es->block);
    if (!iterable) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "PUSH_FOREACH: missing iterable");
        QEL_EXIT_RAISE(es, insn);
    }
    uint32_t pop_pc = qel_extent_pop_pc(es, op, QEL_EXT_FOREACH, "PUSH_FOREACH");
    if (pop_pc == QEL_DYN_NO_PC) {
        Py_DECREF(iterable);
        QEL_EXIT_RAISE(es, insn);
    }
    bool plain = foreach_plain_container(Py_TYPE(iterable));
    PyObject *iter = plain ? Py_TYPE(iterable)->tp_iter(iterable) : foreach_iterator(iterable);
    Py_DECREF(iterable);
    if (!iter) QEL_EXIT_RAISE(es, insn);
    QelDynNode *node = qel_dyn_push_foreach(es, pop_pc + 1u, static_cast<uint32_t>(op->pc) + 1u);
    if (!node) {
        Py_DECREF(iter);
        if (!PyErr_Occurred()) PyErr_NoMemory();
        QEL_EXIT_RAISE(es, insn);
    }
    node->u.foreach.exhausted = 0;
    if (plain) {
        QelIterRequest *req = &node->u.foreach.req;
        req->iter = iter;
        req->islots = nullptr;
        req->kind = QEL_IREQ_KIND_SYNC;
    } else {
        qel_dyn_iter_request_bind_iter(&node->u.foreach.req, iter);
    }
    QEL_DISPATCH_NEXT(es, insn);
}
