// IMPORT_FROM name level members binds: imports a module and stores each
// named member (an attribute, else a submodule) in the current namespace
// under the parallel bind name. Members stored before a failure stay.
#include "frame_ns.h"
#include "import_ops.h"

// Stores each member of the module. 0, or -1 with an exception set.
static int import_members(QelEvalState *es, PyObject *module, PyObject *names, PyObject *binds) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        PyObject *member = qel_import_from_member(module, PyTuple_GET_ITEM(names, i), nullptr);
        if (!member) return -1;
        int rc = frame_ns_store(es, PyTuple_GET_ITEM(binds, i), member);
        Py_DECREF(member);
        if (rc < 0) return -1;
    }
    return 0;
}

// The whole instruction short of dispatch. 0, or -1 with an exception set.
static int import_from(QelEvalState *es, const QelExtra *row) {
    PyObject *names = row->f[2].obj, *binds = row->f[3].obj;
    if (!PyTuple_CheckExact(names) || !PyTuple_CheckExact(binds) ||
        PyTuple_GET_SIZE(names) != PyTuple_GET_SIZE(binds)) {
        PyErr_SetString(PyExc_TypeError, "IMPORT_FROM names must be parallel tuples");
        return -1;
    }
    PyObject *module = qel_import_module(es, row->f[0].obj, row->f[1].imm, 1);
    if (!module) return -1;
    int rc = import_members(es, module, names, binds);
    Py_DECREF(module);
    return rc;
}

extern "C" QelOpResult op_IMPORT_FROM(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (import_from(es, static_cast<QelOp *>(insn)->u.row) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
