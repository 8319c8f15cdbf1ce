// BUILD_LIST_EXTEND_CONST c: extends the list on top of the stack by the
// items of the constant iterable. The list stays on the stack.
#include "build_ops.h"

#include "../owned.h"

// Appends the items of a constant other than an exact tuple, taken from its
// iterator. 0, or -1 with an exception set.
static int build_list_extend_iter(PyObject *list, PyObject *c) {
    qel::OwnObj it = qel::OwnObj::steal(PyObject_GetIter(c));
    if (!it) return -1;
    while (PyObject *item = PyIter_Next(it.get())) {
        int rc = PyList_Append(list, item);
        Py_DECREF(item);
        if (rc < 0) return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

static int build_list_extend_const(QelEvalState *es, PyObject *c) {
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, 1);
    if (!top) return -1;
    PyObject *list = *top;
    if (!PyList_Check(list)) [[unlikely]] {
        qel_build_list_error("BUILD_LIST_EXTEND_CONST", list);
        return -1;
    }
    if (PyTuple_CheckExact(c)) {
        Py_ssize_t n = PyTuple_GET_SIZE(c);
        for (Py_ssize_t i = 0; i < n; i++) {
            if (PyList_Append(list, PyTuple_GET_ITEM(c, i)) < 0) return -1;
        }
        return 0;
    }
    // The iterator runs host code; the list is held across it.
    qel::OwnObj held = qel::OwnObj::borrow(list);
    return build_list_extend_iter(list, c);
}

extern "C" QelOpResult op_BUILD_LIST_EXTEND_CONST(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (build_list_extend_const(es, static_cast<QelOp *>(insn)->u.obj) < 0)
        QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
