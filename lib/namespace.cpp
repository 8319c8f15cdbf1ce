// Namespace specifications, the namespace objects and their allocation,
// creation from a spec, the full path and the call copy, collector
// visibility, and the unit's start-up and tear-down. Binding operations live
// in namespace_ops.cpp, the Python surface in namespace_py.cpp, module
// namespaces and modules in namespace_module.cpp.
#include "namespace.h"

#include <cstring>
#include <initializer_list>

#include "owned.h"
#include "ref.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Namespace specifications

// A symbol sequence as a tuple: NULL or None for none, else the host's
// sequence conversion.
static PyObject *spec_syms_tuple(PyObject *seq) {
    if (!seq || seq == Py_None) return PyTuple_New(0);
    return PySequence_Tuple(seq);
}

PyObject *QelNamespaceSpec_New(PyObject *name, PyObject *local_syms, PyObject *closure_syms,
                               PyObject *global_syms) {
    if (name == Py_None) name = nullptr;
    if (name && !PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "name must be a str, not %R", name);
        return nullptr;
    }
    OwnObj local = OwnObj::steal(spec_syms_tuple(local_syms));
    if (!local) return nullptr;
    OwnObj closure = OwnObj::steal(spec_syms_tuple(closure_syms));
    if (!closure) return nullptr;
    OwnObj global = OwnObj::steal(spec_syms_tuple(global_syms));
    if (!global) return nullptr;

    Py_ssize_t nl = PyTuple_GET_SIZE(local.get());
    Py_ssize_t nc = PyTuple_GET_SIZE(closure.get());
    Py_ssize_t ng = PyTuple_GET_SIZE(global.get());
    OwnObj names = OwnObj::steal(PyTuple_New(nl + nc + ng));
    if (!names) return nullptr;
    Py_ssize_t k = 0;
    for (PyObject *t : {local.get(), closure.get(), global.get()}) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); i++) {
            PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(PyTuple_GET_ITEM(t, i)));
        }
    }

    QelNamespaceSpec *spec = PyObject_New(QelNamespaceSpec, &QelNamespaceSpecType);
    if (!spec) return nullptr;
    spec->ns_name = Py_XNewRef(name);
    spec->local_syms = local.release();
    spec->closure_syms = closure.release();
    spec->global_syms = global.release();
    spec->fast_names = names.release();
    spec->fast_raw[0] = spec->fast_raw[1] = 0;
    spec->fast_raw_more = nullptr;
    OwnObj owner = OwnObj::steal(reinterpret_cast<PyObject *>(spec));

    Py_ssize_t total = nl + nc + ng;
    Py_ssize_t more = qel_ns_raw_more_words(total);
    if (more > 0) {
        spec->fast_raw_more = static_cast<uint64_t *>(PyMem_Calloc((size_t)more, sizeof(uint64_t)));
        if (!spec->fast_raw_more) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < nl; i++) {
        uint64_t *w = qel_ns_raw_word_in(spec->fast_raw, spec->fast_raw_more, i);
        *w |= (uint64_t)1 << (i % 64);
    }
    return owner.release();
}

static PyObject *nspec_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "NamespaceSpec() takes no keyword arguments");
        return nullptr;
    }
    PyObject *name, *local, *closure, *global = nullptr;
    if (!PyArg_ParseTuple(args, "OOO|O:NamespaceSpec", &name, &local, &closure, &global)) {
        return nullptr;
    }
    return QelNamespaceSpec_New(name, local, closure, global);
}

static void nspec_dealloc(PyObject *self) {
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(self);
    Py_CLEAR(spec->ns_name);
    Py_CLEAR(spec->local_syms);
    Py_CLEAR(spec->closure_syms);
    Py_CLEAR(spec->global_syms);
    Py_CLEAR(spec->fast_names);
    PyMem_Free(spec->fast_raw_more);
    spec->fast_raw_more = nullptr;
    Py_TYPE(self)->tp_free(self);
}

static PyObject *nspec_repr(PyObject *self) {
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(self);
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    PyObject *e = empty.get();
    return PyUnicode_FromFormat("NamespaceSpec(%R, %R, %R, %R)",
                                spec->ns_name ? spec->ns_name : Py_None,
                                spec->closure_syms ? spec->closure_syms : e,
                                spec->local_syms ? spec->local_syms : e,
                                spec->global_syms ? spec->global_syms : e);
}

// Membership: among the local, closure or global symbols, tested in that
// order; a failing comparison fails the test.
static int nspec_contains(PyObject *self, PyObject *name) {
    QelNamespaceSpec *spec = reinterpret_cast<QelNamespaceSpec *>(self);
    for (PyObject *t : {spec->local_syms, spec->closure_syms, spec->global_syms}) {
        if (!t) continue;
        int r = PySequence_Contains(t, name);
        if (r != 0) return r;
    }
    return 0;
}


static PyObject *nspec_get_name(PyObject *self, void *) {
    PyObject *name = reinterpret_cast<QelNamespaceSpec *>(self)->ns_name;
    return Py_NewRef(name ? name : Py_None);
}

static PyGetSetDef nspec_getset[] = {
    {"name", nspec_get_name, nullptr, "The namespace name, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMemberDef nspec_members[] = {
    {"local_syms", Py_T_OBJECT_EX, offsetof(QelNamespaceSpec, local_syms), Py_READONLY, nullptr},
    {"closure_syms", Py_T_OBJECT_EX, offsetof(QelNamespaceSpec, closure_syms), Py_READONLY, nullptr},
    {"global_syms", Py_T_OBJECT_EX, offsetof(QelNamespaceSpec, global_syms), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

static PySequenceMethods nspec_as_sequence = {
    .sq_contains = nspec_contains,
};

PyTypeObject QelNamespaceSpecType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "NamespaceSpec",
    .tp_basicsize = sizeof(QelNamespaceSpec),
    .tp_dealloc = nspec_dealloc,
    .tp_repr = nspec_repr,
    .tp_as_sequence = &nspec_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "NamespaceSpec(name, local_syms, closure_syms[, global_syms])\n"
              "The static shape of a namespace: its name and its local, closure and global symbols.",
    .tp_members = nspec_members,
    .tp_getset = nspec_getset,
    .tp_new = nspec_new,
};


int qelvani_namespace_init(PyObject *module) {
    if (qel_module_add_type(module, &QelNamespaceSpecType) < 0) return -1;
    return 0;
}

int qelvani_namespace_clear(PyObject *module) { return 0; }
