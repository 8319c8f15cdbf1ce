// The routines of the import opcodes (see import_ops.h).
#include "import_ops.h"

#include <climits>
#include <cstring>

#include "../dynchain.h"
#include "../namespace.h"
#include "../owned.h"

using qel::OwnObj;

// The last namespace of ns's parent chain; ns must be a namespace.
static PyObject *ns_outermost(PyObject *ns) {
    for (;;) {
        PyObject *parent = qel_ns_core(ns)->parent;
        if (!parent || !QelNamespace_CheckAny(parent)) return ns;
        ns = parent;
    }
}

// The current frame's namespace when it is a namespace, else NULL.
static PyObject *frame_namespace(QelEvalState *es) {
    PyObject *ns = es->frame ? es->frame->ns : nullptr;
    return ns && QelNamespace_CheckAny(ns) ? ns : nullptr;
}

PyObject *qel_frame_globals(QelEvalState *es) {
    PyObject *ns = frame_namespace(es);
    return ns ? ns_outermost(ns) : nullptr;
}

// The globals a relative import resolves against: a new dict holding exactly
// "__name__" and "__package__" as the outermost namespace of the frame binds
// them (its own bindings only). NULL with an exception set.
static PyObject *relative_import_globals(QelEvalState *es) {
    if (!es->frame) {
        PyErr_SetString(PyExc_RuntimeError, "no frame for globals lookup");
        return nullptr;
    }
    PyObject *ns = frame_namespace(es);
    if (!ns) {
        PyErr_SetString(PyExc_RuntimeError, "frame has no namespace for globals lookup");
        return nullptr;
    }
    PyObject *top = ns_outermost(ns);
    OwnObj name = OwnObj::steal(QelNamespace_Deref(top, qel_eval_str_name));
    if (!name) return nullptr;
    OwnObj package = OwnObj::steal(QelNamespace_Deref(top, qel_eval_str_package));
    if (!package) return nullptr;
    OwnObj globals = OwnObj::steal(PyDict_New());
    if (!globals || PyDict_SetItem(globals.get(), qel_eval_str_name, name.get()) < 0 ||
        PyDict_SetItem(globals.get(), qel_eval_str_package, package.get()) < 0) {
        return nullptr;
    }
    return globals.release();
}

PyObject *qel_import_module(QelEvalState *es, PyObject *name, uint32_t level, uint32_t leaf) {
    PyObject *fromlist = leaf ? qel_eval_import_fromlist : nullptr;
    // Levels past the host's int range stay out of range rather than turning
    // negative.
    int lvl = level > INT_MAX ? INT_MAX : static_cast<int>(level);
    // At level 0 a missing name goes to the host, which refuses it.
    if (name == Py_None) name = lvl ? qel_eval_str_empty : nullptr;
    if (lvl == 0) return PyImport_ImportModuleLevelObject(name, nullptr, nullptr, fromlist, 0);
    OwnObj globals = OwnObj::steal(relative_import_globals(es));
    if (!globals) return nullptr;
    return PyImport_ImportModuleLevelObject(name, globals.get(), nullptr, fromlist, lvl);
}

// The module's file name for a message (a new reference), or NULL without an
// exception when it has none.
static PyObject *module_file_name(PyObject *module) {
    PyObject *file = PyObject_GetAttrString(module, "__file__");
    if (file && PyUnicode_Check(file)) return file;
    Py_XDECREF(file);
    PyErr_Clear();
    return nullptr;
}

// After the submodule import of `full` failed: a ModuleNotFoundError for that
// very module becomes the ImportError that the member does not exist (and
// *missing is set); any other failure stays as it is. Always NULL.
static PyObject *member_import_failed(PyObject *module, PyObject *modname, PyObject *name,
                                      PyObject *full, int *missing) {
    if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) return nullptr;
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *errname = PyObject_GetAttrString(exc, "name");
    int same = errname && PyUnicode_Check(errname) && PyUnicode_Compare(errname, full) == 0;
    Py_XDECREF(errname);
    PyErr_Clear();
    if (!same) {
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    Py_DECREF(exc);
    if (missing) *missing = 1;
    PyObject *file = module_file_name(module);
    if (file) {
        PyErr_Format(PyExc_ImportError, "cannot import name %R from %R (%S)", name, modname, file);
        Py_DECREF(file);
    } else {
        PyErr_Format(PyExc_ImportError, "cannot import name %R from %R (unknown location)", name,
                     modname);
    }
    return nullptr;
}

PyObject *qel_import_from_member(PyObject *module, PyObject *name, int *missing) {
    if (missing) *missing = 0;
    PyObject *v = PyObject_GetAttr(module, name);
    if (v || !PyErr_ExceptionMatches(PyExc_AttributeError)) return v;
    PyErr_Clear();
    // The attribute lookup took the name, so it is a str from here on.
    OwnObj modname = OwnObj::steal(PyObject_GetAttr(module, qel_eval_str_name));
    if (!modname) return nullptr;
    if (!PyUnicode_Check(modname.get())) {
        if (missing) *missing = 1;
        PyErr_Format(PyExc_ImportError, "cannot import %R", name);
        return nullptr;
    }
    OwnObj full = OwnObj::steal(PyUnicode_FromFormat("%U.%U", modname.get(), name));
    if (!full) return nullptr;
    PyObject *sub =
        PyImport_ImportModuleLevelObject(full.get(), nullptr, nullptr, qel_eval_import_fromlist, 0);
    if (sub) return sub;
    return member_import_failed(module, modname.get(), name, full.get(), missing);
}

bool qel_use_stem_is_literal(const char *stem) {
    for (const char *prefix : qel_use_facet_prefixes) {
        if (std::strncmp(stem, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}
