// The language's property type over the host's built-in property. The base
// type is found at start-up; the subtype adds only argument wrapping, its
// repr and a writable "__doc__" member at the base's own field, so that the
// base initialiser's doc store reaches the instance instead of being
// shadowed by the subtype's class-level __doc__.
#include "property.h"

#include <cstring>

#include "demand.h"
#include "evaluated.h"
#include "owned.h"

using qel::OwnObj;

// The owned reference to builtins.property, and the same object as the type
// whose initialiser is called.
static PyObject *property_type_ref = nullptr;
static PyTypeObject *base_property_type = nullptr;

// One "__doc__" entry copied from the base's member table, then the end.
static PyMemberDef qelproperty_members[2] = {};

PyTypeObject *qel_property_base_type = nullptr;
Py_ssize_t qel_property_fget_offset = 0;

// Absent and None both give None.
PyObject *qel_demand_wrap_accessor(PyObject *accessor) {
    if (!accessor || accessor == Py_None) Py_RETURN_NONE;
    if (qel_callable_check(accessor)) return QelDemand_New(accessor);
    return Py_NewRef(accessor);
}

// property(fget=None, fset=None, fdel=None, doc=None): the accessors are
// wrapped, then the base initialiser runs; a doc that was not given is not
// passed on at all.
static int qelproperty_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"fget", "fset", "fdel", "doc", nullptr};
    PyObject *fget = nullptr, *fset = nullptr, *fdel = nullptr, *doc = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOO:property", const_cast<char **>(kwlist), &fget,
                                     &fset, &fdel, &doc)) {
        return -1;
    }
    if (!base_property_type) {
        PyErr_SetString(PyExc_SystemError, "property is not initialised");
        return -1;
    }
    OwnObj get = OwnObj::steal(qel_demand_wrap_accessor(fget));
    if (!get) return -1;
    OwnObj set = OwnObj::steal(qel_demand_wrap_accessor(fset));
    if (!set) return -1;
    OwnObj del = OwnObj::steal(qel_demand_wrap_accessor(fdel));
    if (!del) return -1;
    OwnObj accessors = OwnObj::steal(PyTuple_Pack(3, get.get(), set.get(), del.get()));
    if (!accessors) return -1;
    OwnObj doc_kw;
    if (doc) {
        doc_kw = OwnObj::steal(PyDict_New());
        if (!doc_kw || PyDict_SetItemString(doc_kw.get(), "doc", doc) < 0) return -1;
    }
    return base_property_type->tp_init(self, accessors.get(), doc_kw.get());
}

// "<qelvani property 'name' at 0x...>" with fget's __name__, else
// "<qelvani property object at 0x...>".
static PyObject *qelproperty_repr(PyObject *self) {
    OwnObj name;
    OwnObj fget = OwnObj::steal(PyObject_GetAttrString(self, "fget"));
    if (fget && fget.get() != Py_None) name = OwnObj::steal(PyObject_GetAttrString(fget.get(), "__name__"));
    fget.reset();
    PyErr_Clear();
    if (name) return PyUnicode_FromFormat("<qelvani property %R at %p>", name.get(), self);
    return PyUnicode_FromFormat("<qelvani property object at %p>", self);
}

// The base and the member table are filled in at start-up; layout,
// collection and the accessor methods come from the base.
PyTypeObject QelPropertyType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.property",
    .tp_repr = qelproperty_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_init = qelproperty_init,
};

// Fills the member table with the base's "__doc__" entry, made writable;
// without one the type keeps no members.
static void qelproperty_fill_members(void) {
    if (QelPropertyType.tp_members) return;
    for (PyMemberDef *m = base_property_type->tp_members; m && m->name; m++) {
        if (std::strcmp(m->name, "__doc__") != 0) continue;
        qelproperty_members[0] = {"__doc__", m->type, m->offset, 0, nullptr};
        qelproperty_members[1] = {};
        QelPropertyType.tp_members = qelproperty_members;
        return;
    }
}

// Finds the offset of the base's read-only object member "fget".
static void qelproperty_find_fget(void) {
    qel_property_fget_offset = 0;
    for (PyMemberDef *m = base_property_type->tp_members; m && m->name; m++) {
        if (std::strcmp(m->name, "fget") != 0) continue;
        const bool object = m->type == _Py_T_OBJECT || m->type == Py_T_OBJECT_EX;
        if (object && !(m->flags & Py_RELATIVE_OFFSET) && m->offset > 0)
            qel_property_fget_offset = m->offset;
        return;
    }
}

// Finds builtins.property, makes it the base and publishes the type under
// two names.
int qelvani_property_init(PyObject *module) {
    if (!property_type_ref) {
        OwnObj builtins = OwnObj::steal(PyImport_ImportModule("builtins"));
        if (!builtins) return -1;
        property_type_ref = PyObject_GetAttrString(builtins.get(), "property");
        if (!property_type_ref) return -1;
    }
    if (!PyType_Check(property_type_ref)) {
        PyErr_SetString(PyExc_TypeError, "builtins.property is not a type");
        return -1;
    }
    base_property_type = reinterpret_cast<PyTypeObject *>(property_type_ref);
    qel_property_base_type = base_property_type;
    if (!QelPropertyType.tp_base) QelPropertyType.tp_base = base_property_type;
    qelproperty_fill_members();
    qelproperty_find_fget();
    if (PyType_Ready(&QelPropertyType) < 0) return -1;
    PyObject *type = reinterpret_cast<PyObject *>(&QelPropertyType);
    if (PyModule_AddObjectRef(module, "QelProperty", type) < 0) return -1;
    return PyModule_AddObjectRef(module, "property", type);
}

// Forgets the base; the type keeps its base pointer.
int qelvani_property_clear(PyObject *module) {
    (void)module;
    base_property_type = nullptr;
    qel_property_base_type = nullptr;
    qel_property_fget_offset = 0;
    Py_CLEAR(property_type_ref);
    return 0;
}
