// IMPORT_STAR name level: imports a module and stores in the current
// namespace every name of its __all__, or without one every name of its
// dir() that does not begin with an underscore.
#include "frame_ns.h"
#include "import_ops.h"

#include "../owned.h"

using qel::OwnObj;

// The public names of the module's dir(): every entry except the non-empty
// strs that begin with an underscore (other entries are kept, to fail when
// stored). A new list, or NULL with an exception set.
static PyObject *public_names(PyObject *module) {
    OwnObj all = OwnObj::steal(PyObject_Dir(module));  // always a list
    if (!all) return nullptr;
    OwnObj names = OwnObj::steal(PyList_New(0));
    if (!names) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        PyObject *entry = PyList_GET_ITEM(all.get(), i);
        if (PyUnicode_Check(entry) && PyUnicode_GET_LENGTH(entry) > 0 &&
            PyUnicode_READ_CHAR(entry, 0) == '_') {
            continue;
        }
        if (PyList_Append(names.get(), entry) < 0) return nullptr;
    }
    return names.release();
}

// The names to import: __all__ when the module has it, else the public
// names of its dir(). A new reference, or NULL with an exception set.
static PyObject *star_names(PyObject *module) {
    PyObject *all = PyObject_GetAttrString(module, "__all__");
    if (all || !PyErr_ExceptionMatches(PyExc_AttributeError)) return all;
    PyErr_Clear();
    return public_names(module);
}

// Stores the value of one name of the module under the same name. 0, or -1
// with an exception set.
static int star_store(QelEvalState *es, PyObject *module, PyObject *name) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "wildcard import name must be str, not %R", name);
        return -1;
    }
    OwnObj value = OwnObj::steal(PyObject_GetAttr(module, name));
    if (!value) return -1;
    return frame_ns_store(es, name, value.get());
}

// Stores every name. The names may be a list that host code run by the
// lookups and stores changes, so its length is read again at each step and
// each name is held while it is used. 0, or -1 with an exception set.
static int star_store_all(QelEvalState *es, PyObject *module) {
    OwnObj names = OwnObj::steal(star_names(module));
    if (!names) return -1;
    OwnObj seq = OwnObj::steal(PySequence_Fast(names.get(), "__all__ must be a sequence of names"));
    if (!seq) return -1;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        OwnObj name = OwnObj::borrow(PySequence_Fast_GET_ITEM(seq.get(), i));
        if (star_store(es, module, name.get()) < 0) return -1;
    }
    return 0;
}

// The whole instruction short of dispatch. 0, or -1 with an exception set.
static int import_star(QelEvalState *es, const QelExtra *row) {
    PyObject *module = qel_import_module(es, row->f[0].obj, row->f[1].imm, 1);
    if (!module) return -1;
    int rc = star_store_all(es, module);
    Py_DECREF(module);
    return rc;
}

extern "C" QelOpResult op_IMPORT_STAR(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (import_star(es, static_cast<QelOp *>(insn)->u.row) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
