// BUILD_CLASS: pops the class body's namespace and below it the class head,
// a sequence (name, bases) or (name, bases, metaclass), and pushes the class
// built from them. A metaclass of None counts as none.
#include "build_ops.h"

#include "../object.h"

// Pops the top value; an underrun raises RuntimeError with the given message.
static PyObject *build_class_pop(QelEvalState *es, const char *underrun) {
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) PyErr_SetString(PyExc_RuntimeError, underrun);
    return v;
}

// The class from the popped head and namespace (both consumed), or NULL with
// an exception set.
static PyObject *build_class_from(PyObject *head, PyObject *ns) {
    if (!PyTuple_CheckExact(head)) {
        PyObject *t = PySequence_Tuple(head);
        Py_DECREF(head);
        if (!t) {
            Py_DECREF(ns);
            return nullptr;
        }
        head = t;
    }
    PyObject *name, *bases, *meta = nullptr;
    if (!PyArg_ParseTuple(head, "OO|O:BUILD_CLASS", &name, &bases, &meta)) {
        Py_DECREF(head);
        Py_DECREF(ns);
        return nullptr;
    }
    Py_INCREF(name);
    Py_INCREF(bases);
    Py_XINCREF(meta);
    Py_DECREF(head);
    if (meta == Py_None) Py_CLEAR(meta);
    PyObject *cls = qel_build_class(name, bases, ns, meta);
    Py_DECREF(name);
    Py_DECREF(bases);
    Py_XDECREF(meta);
    Py_DECREF(ns);
    return cls;
}

static PyObject *build_class(QelEvalState *es) {
    PyObject *ns = build_class_pop(es, "BUILD_CLASS stack underrun (ns)");
    if (!ns) return nullptr;
    PyObject *head = build_class_pop(es, "BUILD_CLASS stack underrun (pos)");
    if (!head) {
        Py_DECREF(ns);
        return nullptr;
    }
    return build_class_from(head, ns);
}

extern "C" QelOpResult op_BUILD_CLASS(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *cls = build_class(es);
    if (!cls || qel_stack_push_steal_fast(es->block, cls) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
