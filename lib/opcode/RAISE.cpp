// RAISE n: n = 0 re-raises the handled exception; n = 1 raises the popped
// value (an exception instance, or an exception class instantiated with no
// arguments). Raise processing then looks for a handler.
#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

// Makes the thread's handled exception pending again.
[[gnu::cold]] static void raise_reraise() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&type, &value, &tb);
    if (type && type != Py_None) {
        PyErr_Restore(type, value, tb);
        return;
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    PyErr_SetString(PyExc_RuntimeError, "No active exception to reraise");
}

// Raises the value (borrowed) as the exception it designates.
static void raise_value(PyObject *v) {
    if (PyExceptionInstance_Check(v)) {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(v)), v);
        return;
    }
    if (PyExceptionClass_Check(v)) {
        PyObject *exc = PyObject_CallNoArgs(v);
        if (!exc) return;  // the instantiation's error is raised instead
        if (!PyExceptionInstance_Check(exc)) {
            // A class whose construction hands back something else.
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
            return;
        }
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        Py_DECREF(exc);
        return;
    }
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
}

extern "C" QelOpResult op_RAISE(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    if (op->arg == 0) {
        raise_reraise();
    } else if (op->arg == 1) {
        PyObject *v = qel_stack_pop_ref_fast(es->block);
        if (v) {
            raise_value(v);
            Py_DECREF(v);
        }
    } else {
        PyErr_Format(PyExc_RuntimeError, "RAISE with unsupported arg count %u", (unsigned)op->arg);
    }
    QEL_EXIT_RAISE(es, insn);
}
