// Module namespaces and modules. A module namespace is a dict subclass so
// that the host's import machinery can use it as globals, but its bindings
// are cells in its own bindings dictionary: the dict storage only mirrors six
// module attributes the host reads from globals. A name without a module
// binding falls through to the builtins dictionary. `Module` is a host
// module whose attribute dictionary is a namespace.
#include "namespace.h"
#include "owned.h"
#include "ref.h"

using qel::OwnObj;
using namespace qel_ns_detail;

static inline QelModuleNamespace *mns_cast(PyObject *o) {
    return reinterpret_cast<QelModuleNamespace *>(o);
}

// ---------------------------------------------------------------------------
// The module claim and promotion

// A dict lookup whose errors count as a miss.
static PyObject *dict_get_quiet(PyObject *dict, PyObject *key) {
    if (!dict) return nullptr;
    PyObject *v = PyDict_GetItemWithError(dict, key);
    // A failing hash or comparison leaves an exception set; clearing it lets callers read null as
    // plain absence. The reference returned is borrowed from the dict.
    if (!v) PyErr_Clear();
    return v;
}

// Finds or creates the cell for name and returns it borrowed. The module's own bindings win over
// cells made for builtins. If neither has one, a new cell is entered: when "len" is a builtin,
// asking for it puts a cell holding the builtin in builtin_refs, while asking for an unknown "foo"
// puts an empty cell in binds. Code that takes the cell before "foo" is assigned sees the later
// store, because QelNamespace_Store writes to that same cell.
PyObject *mdl_ns_borrow_ref(PyObject *self, PyObject *name) {
    QelModuleNamespace *m = mns_cast(self);
    PyObject *cell = dict_get_quiet(m->core.binds, name);
    if (cell) return cell;
    cell = dict_get_quiet(m->builtin_refs, name);
    if (cell) return cell;
    PyObject *builtin = dict_get_quiet(m->builtins, name);
    OwnObj fresh = OwnObj::steal(QelSymbolicRef_New(name, builtin));
    if (!fresh) return nullptr;
    PyObject **home = builtin ? &m->builtin_refs : &m->core.binds;
    if (!*home && !(*home = PyDict_New())) return nullptr;
    // The dict keeps the cell alive; hold the dict while it stores.
    OwnObj dict = OwnObj::borrow(*home);
    if (PyDict_SetItem(dict.get(), name, fresh.get()) < 0) return nullptr;
    return fresh.get();
}

namespace qel_ns_detail {

// Claims the cell for a write and returns a new reference, unlike mdl_ns_borrow_ref. A cell that
// so far only stood for a builtin moves from builtin_refs to binds as the same object: once "len"
// is assigned, code already holding its cell sees the module's value too.
PyObject *mdl_ns_claim_promote(PyObject *self, PyObject *name) {
    PyObject *found = mdl_ns_borrow_ref(self, name);
    if (!found) return nullptr;
    // Held from here: the lookups below may run the name's equality, and host
    // code there may take the cell out of every dictionary that holds it.
    OwnObj cell = OwnObj::borrow(found);
    QelModuleNamespace *m = mns_cast(self);
    if (!m->builtin_refs || dict_get_quiet(m->builtin_refs, name) != cell.get()) {
        return cell.release();
    }
    if (!m->core.binds && !(m->core.binds = PyDict_New())) return nullptr;
    // Entered in binds before it leaves builtin_refs, so a failed insert leaves the cell where it
    // was.
    if (PyDict_SetItem(m->core.binds, name, cell.get()) < 0) return nullptr;
    if (PyDict_DelItem(m->builtin_refs, name) < 0) {
        // Host code run by a key comparison may already have removed the entry; the wanted state
        // is reached, so the KeyError is dropped.
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return nullptr;
        PyErr_Clear();
    }
    return cell.release();
}

// Repeats a binding change in the dict storage when name is a mirrored one; a null value removes
// the entry. Other names and other kinds of namespace give 0, so callers can call it after a store
// without testing first.
int mdl_ns_mirror(PyObject *self, PyObject *name, PyObject *value) {
    if (!QelModuleNamespace_CheckExact(self) || !PyUnicode_Check(name)) return 0;
    // A cheap filter before the tuple search: a name needs four characters and two leading
    // underscores to pass, so "x" and "_tmp" leave here.
    if (PyUnicode_GET_LENGTH(name) < 4 || PyUnicode_READ_CHAR(name, 0) != '_' ||
        PyUnicode_READ_CHAR(name, 1) != '_') {
        return 0;
    }
    Py_ssize_t at = tuple_index(mirrored_names, name, 0);
    if (at == -2) return -1;
    if (at < 0) return 0;
    // PyDict_SetItem writes the storage directly, past the type's own mapping slots, so mirroring
    // does not store into the cells again.
    if (value) return PyDict_SetItem(self, name, value);
    if (PyDict_DelItem(self, name) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
        PyErr_Clear();
    }
    return 0;
}

// Follows the rules of the host's dict.update: an object with a keys attribute is read as a
// mapping, anything else as a series of pairs. Items go through QelNamespace_Store one at a time,
// so a later duplicate wins and a failure part way leaves the earlier items stored.
int mdl_ns_store_from(PyObject *self, PyObject *other) {
    OwnObj keys_attr;
    {
        PyObject *attr = nullptr;
        if (PyObject_GetOptionalAttrString(other, "keys", &attr) < 0) return -1;
        keys_attr = OwnObj::steal(attr);
    }
    if (keys_attr) {
        // The keys are listed before the first store, so the loop stays valid when other is self.
        OwnObj keys = OwnObj::steal(PyMapping_Keys(other));
        if (!keys) return -1;
        OwnObj it = OwnObj::steal(PyObject_GetIter(keys.get()));
        if (!it) return -1;
        while (PyObject *key = PyIter_Next(it.get())) {
            OwnObj k = OwnObj::steal(key);
            OwnObj v = OwnObj::steal(PyObject_GetItem(other, key));
            if (!v || QelNamespace_Store(self, key, v.get()) < 0) return -1;
        }
        // PyIter_Next returns null both at the end and on failure; only the pending exception
        // tells them apart.
        return PyErr_Occurred() ? -1 : 0;
    }
    OwnObj it = OwnObj::steal(PyObject_GetIter(other));
    if (!it) return -1;
    while (PyObject *elem = PyIter_Next(it.get())) {
        OwnObj e = OwnObj::steal(elem);
        OwnObj pair = OwnObj::steal(PySequence_Tuple(elem));
        if (!pair) return -1;
        if (PyTuple_GET_SIZE(pair.get()) != 2) {
            PyErr_SetString(PyExc_ValueError, "update sequence element is not a pair");
            return -1;
        }
        if (QelNamespace_Store(self, PyTuple_GET_ITEM(pair.get(), 0),
                               PyTuple_GET_ITEM(pair.get(), 1)) < 0) {
            return -1;
        }
    }
    return PyErr_Occurred() ? -1 : 0;
}

// ---------------------------------------------------------------------------
// ModuleNamespace methods

PyObject *mdl_get_builtins(PyObject *self, void *) {
    PyObject *builtins = mns_cast(self)->builtins;
    if (!builtins) Py_RETURN_NONE;
    return PyDictProxy_New(builtins);
}

// Kind 2 of the listing gives name and value pairs, so the result is a plain dict of values, not
// cells, and later stores into the namespace do not reach it.
PyObject *mdl_m_copy(PyObject *self, PyObject *) {
    OwnObj items = OwnObj::steal(ns_value_listing(self, 2));
    if (!items) return nullptr;
    OwnObj out = OwnObj::steal(PyDict_New());
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); i++) {
        PyObject *pair = PyList_GET_ITEM(items.get(), i);
        if (PyDict_SetItem(out.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1)) < 0) {
            return nullptr;
        }
    }
    return out.release();
}

PyObject *mdl_m_reversed(PyObject *self, PyObject *) {
    OwnObj names = OwnObj::steal(ns_value_listing(self, 0));
    if (!names || PyList_Reverse(names.get()) < 0) return nullptr;
    return PyObject_GetIter(names.get());
}

PyObject *mdl_m_setdefault(PyObject *self, PyObject *args) {
    PyObject *name, *dflt = Py_None;
    if (!PyArg_UnpackTuple(args, "setdefault", 1, 2, &name, &dflt)) return nullptr;
    // Deref leaves the builtins out, so a builtin of the same name does not count as present:
    // setdefault("len", f) binds "len" to f when the module has no binding for it.
    PyObject *v = QelNamespace_Deref(self, name);
    if (v || !PyErr_ExceptionMatches(PyExc_NameError)) return v;
    PyErr_Clear();
    if (QelNamespace_Store(self, name, dflt) < 0) return nullptr;
    return Py_NewRef(dflt);
}

PyObject *mdl_m_pop(PyObject *self, PyObject *args) {
    PyObject *name, *dflt = nullptr;
    if (!PyArg_UnpackTuple(args, "pop", 1, 2, &name, &dflt)) return nullptr;
    // The value is held before the binding is cleared, because clearing may drop the last other
    // reference to it.
    OwnObj v = OwnObj::steal(QelNamespace_Deref(self, name));
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_NameError)) return nullptr;
        PyErr_Clear();
        if (dflt) return Py_NewRef(dflt);
        PyErr_SetObject(PyExc_KeyError, name);
        return nullptr;
    }
    if (QelNamespace_Clear(self, name) < 0) return nullptr;
    return v.release();
}

PyObject *mdl_m_update(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *other = nullptr;
    if (!PyArg_UnpackTuple(args, "update", 0, 1, &other)) return nullptr;
    if (other && mdl_ns_store_from(self, other) < 0) return nullptr;
    // Keywords are stored after the positional argument, so update({"a": 1}, a=2) leaves a at 2.
    if (kwds && mdl_ns_store_from(self, kwds) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace qel_ns_detail

// A plain dict copy of a module namespace through the host's dict update,
// which lists its keys and reads each item; other operands are kept as is.
static PyObject *mns_as_plain(PyObject *o) {
    if (!QelModuleNamespace_CheckExact(o)) return Py_NewRef(o);
    OwnObj d = OwnObj::steal(PyDict_New());
    // The type replaces the dict iterator with its own, which makes PyDict_Update take the route
    // through keys. With the inherited iterator it would copy the dict storage, which holds only
    // the mirrored names.
    if (!d || PyDict_Update(d.get(), o) < 0) return nullptr;
    return d.release();
}

// A namespace operand is replaced by a plain dict copy, so with two dict operands the result is a
// new plain dict in which the right side wins on equal names, and neither namespace changes.
static PyObject *mns_or(PyObject *a, PyObject *b) {
    OwnObj left = OwnObj::steal(mns_as_plain(a));
    if (!left) return nullptr;
    OwnObj right = OwnObj::steal(mns_as_plain(b));
    if (!right) return nullptr;
    return PyNumber_Or(left.get(), right.get());
}

// Unlike the | operator, this stores into the namespace itself and takes what update takes, pairs
// included.
static PyObject *mns_inplace_or(PyObject *self, PyObject *other) {
    if (mdl_ns_store_from(self, other) < 0) return nullptr;
    return Py_NewRef(self);
}

static PyObject *mns_richcompare(PyObject *a, PyObject *b, int op) {
    // Identity replaces the dict comparison, which would look at the mirrored storage alone and
    // could call two different modules equal.
    if (op == Py_EQ) return PyBool_FromLong(a == b);
    if (op == Py_NE) return PyBool_FromLong(a != b);
    Py_RETURN_NOTIMPLEMENTED;
}

// Dicts are unhashable. Hashing by address agrees with the identity comparison and stays the same
// while bindings change.
static Py_hash_t mns_hash(PyObject *self) { return Py_HashPointer(self); }

static PyObject *mns_repr(PyObject *self) { return PyBaseObject_Type.tp_repr(self); }

// ---------------------------------------------------------------------------
// ModuleNamespace lifecycle

PyObject *QelModuleNamespace_New(PyObject *name, PyObject *builtins) {
    if (!name || name == Py_None) name = intern_once(&str_module, "<module>");
    if (!name) return nullptr;
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "Namespace name must be str, not %R", name);
        return nullptr;
    }
    // The exact type is required because the lookups use the dict functions directly and would
    // pass over anything a subclass overrides. Null means no builtins; None is refused, so a
    // Python caller has to give a dict.
    if (builtins && !PyDict_CheckExact(builtins)) {
        PyErr_Format(PyExc_TypeError, "ModuleNamespace builtins must be a dict, not %R", builtins);
        return nullptr;
    }
    // The parts that can fail are made before the object, so once tp_new succeeds no step is left
    // that could leave the namespace half filled.
    OwnObj binds = OwnObj::steal(PyDict_New());
    if (!binds) return nullptr;
    OwnObj brefs = OwnObj::steal(PyDict_New());
    if (!brefs) return nullptr;
    OwnObj noargs = OwnObj::steal(PyTuple_New(0));
    if (!noargs) return nullptr;
    // The dict constructor sets up the storage and zeroes the added fields, so core.parent and
    // core.template_ns start null. A null parent makes this namespace the end of a lookup chain.
    PyObject *self = PyDict_Type.tp_new(&QelModuleNamespaceType, noargs.get(), nullptr);
    if (!self) return nullptr;
    QelModuleNamespace *m = mns_cast(self);
    m->core.name = Py_NewRef(name);
    m->core.binds = binds.release();
    m->builtins = Py_XNewRef(builtins);
    m->builtin_refs = brefs.release();
    return self;
}

static PyObject *mns_tp_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "ModuleNamespace takes no named arguments");
        return nullptr;
    }
    PyObject *name, *builtins;
    if (!PyArg_ParseTuple(args, "OO:ModuleNamespace", &name, &builtins)) return nullptr;
    return QelModuleNamespace_New(name, builtins);
}

// Calling a type runs tp_init after tp_new with the same arguments. The inherited dict version
// takes at most one positional argument and would reject the name and builtins pair.
static int mns_tp_init(PyObject *, PyObject *, PyObject *) { return 0; }

// The owned references and the inherited dict storage must both be visited, or the collector could
// not free a cycle such as a function held in a cell of the namespace that is its globals.
static int mns_traverse(PyObject *self, visitproc visit, void *arg) {
    QelModuleNamespace *m = mns_cast(self);
    Py_VISIT(m->builtins);
    Py_VISIT(m->builtin_refs);
    Py_VISIT(m->core.name);
    Py_VISIT(m->core.parent);
    Py_VISIT(m->core.template_ns);
    Py_VISIT(m->core.binds);
    return PyDict_Type.tp_traverse(self, visit, arg);
}

// Py_CLEAR sets each field to null before dropping the reference, so host code run by a destructor
// finds null and not a freed object. This is one reason why readers of builtins and binds test for
// null.
static void mns_release_fields(QelModuleNamespace *m) {
    Py_CLEAR(m->builtins);
    Py_CLEAR(m->builtin_refs);
    Py_CLEAR(m->core.name);
    Py_CLEAR(m->core.parent);
    Py_CLEAR(m->core.template_ns);
    Py_CLEAR(m->core.binds);
}

static int mns_tp_clear(PyObject *self) {
    mns_release_fields(mns_cast(self));
    return PyDict_Type.tp_clear(self);
}

static void mns_dealloc(PyObject *self) {
    // Untracked first, so that a collection started by the releases below does not traverse a
    // half-released object. The base dealloc comes last because it frees the memory.
    PyObject_GC_UnTrack(self);
    mns_release_fields(mns_cast(self));
    PyDict_Type.tp_dealloc(self);
}

static PyNumberMethods mns_as_number = {
    .nb_or = mns_or,
    .nb_inplace_or = mns_inplace_or,
};

PyTypeObject QelModuleNamespaceType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.ModuleNamespace",
    .tp_basicsize = sizeof(QelModuleNamespace),
    .tp_dealloc = mns_dealloc,
    .tp_repr = mns_repr,
    .tp_as_number = &mns_as_number,
    .tp_as_sequence = &ns_as_sequence,
    .tp_as_mapping = &ns_as_mapping,
    .tp_hash = mns_hash,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "ModuleNamespace(name, builtins)\n"
              "The outermost namespace of a program: module bindings as cells over builtins.",
    .tp_traverse = mns_traverse,
    .tp_clear = mns_tp_clear,
    .tp_richcompare = mns_richcompare,
    .tp_iter = ns_iter,
    .tp_methods = mns_methods,
    .tp_getset = mns_getset,
    .tp_base = &PyDict_Type,
    .tp_init = mns_tp_init,
    .tp_new = mns_tp_new,
};

// ---------------------------------------------------------------------------
// Module

// The host module object's layout; checked against the host type at start-up.
struct QelHostModuleObject {
    PyObject_HEAD
    PyObject *md_dict;
    PyModuleDef *md_def;
    void *md_state;
    PyObject *md_weaklist;
    PyObject *md_name;
};

// A Module: the host module object, plus a dictionary that the host's
// generic attribute functions may use. The host module type points its
// instances' dict offset at md_dict, and its generic setattr (reachable
// through object.__setattr__ and ModuleType.__setattr__) writes into that
// dictionary without checking its type; the Module moves its dict offset to
// `host_dict` so that those writes land in a real dict that attribute access
// never consults, instead of corrupting the namespace.
struct QelModuleObject {
    QelHostModuleObject module;
    PyObject *host_dict;
};

// Borrowed, and null once the collector has cleared the module, so callers test it before use.
static inline PyObject *module_ns(PyObject *self) {
    return reinterpret_cast<QelHostModuleObject *>(self)->md_dict;
}

static void module_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    // Only this type knows host_dict, so it is released here; the base dealloc releases md_dict,
    // and with it the namespace.
    Py_CLEAR(reinterpret_cast<QelModuleObject *>(self)->host_dict);
    PyModule_Type.tp_dealloc(self);
}

static int module_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<QelModuleObject *>(self)->host_dict);
    return PyModule_Type.tp_traverse(self, visit, arg);
}

static int module_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<QelModuleObject *>(self)->host_dict);
    return PyModule_Type.tp_clear(self);
}

PyObject *QelModule_New(PyObject *ns) {
    if (!ns || !QelNamespace_CheckAny(ns)) {
        PyErr_Format(PyExc_TypeError, "Module's namespace must be a Namespace, not %R",
                     ns ? ns : Py_None);
        return nullptr;
    }
    OwnObj noargs = OwnObj::steal(PyTuple_New(0));
    if (!noargs) return nullptr;
    PyObject *self = PyModule_Type.tp_new(&QelModuleType, noargs.get(), nullptr);
    if (!self) return nullptr;
    QelHostModuleObject *m = reinterpret_cast<QelHostModuleObject *>(self);
    // The host constructor has put an ordinary dict in md_dict; the namespace takes its place
    // before that dict is released.
    PyObject *old = m->md_dict;
    m->md_dict = Py_NewRef(ns);
    Py_XDECREF(old);
    return self;
}

static PyObject *module_tp_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "Module takes no named arguments");
        return nullptr;
    }
    PyObject *ns;
    if (!PyArg_ParseTuple(args, "O:Module", &ns)) return nullptr;
    return QelModule_New(ns);
}

// The inherited module init expects a name string and writes into the module dictionary, so it
// would reject the namespace passed to the constructor.
static int module_tp_init(PyObject *, PyObject *, PyObject *) { return 0; }

static PyObject *module_ns_name(PyObject *self) {
    PyObject *ns = module_ns(self);
    PyObject *name = ns && QelNamespace_CheckAny(ns) ? qel_ns_core(ns)->name : nullptr;
    return name ? name : Py_None;
}

static PyObject *module_no_attribute(PyObject *self, PyObject *name) {
    // An exception from a failed lookup is kept; only a plain miss becomes AttributeError, the
    // error that hasattr and getattr with a default understand.
    if (!PyErr_Occurred()) {
        PyErr_Format(PyExc_AttributeError, "module %R has no attribute %R", module_ns_name(self),
                     name);
    }
    return nullptr;
}

static PyObject *mdl_getattro(PyObject *self, PyObject *name) {
    if (!PyUnicode_CheckExact(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be a str, not %R", name);
        return nullptr;
    }
    PyObject *attr = _PyType_Lookup(Py_TYPE(self), name);
    // Descriptors on the type win over bindings, so __name__ and __dict__ come from the getters
    // below even if the namespace binds those names. A type attribute that is not a descriptor is
    // passed over and the namespace is asked.
    if (attr && Py_TYPE(attr)->tp_descr_get) {
        OwnObj hold = OwnObj::borrow(attr);
        return Py_TYPE(attr)->tp_descr_get(attr, self, reinterpret_cast<PyObject *>(Py_TYPE(self)));
    }
    OwnObj ns = OwnObj::borrow(module_ns(self));
    if (!ns || !QelNamespace_CheckAny(ns.get())) return module_no_attribute(self, name);
    // For a module namespace this looks at its own bindings only, so a builtin is not an
    // attribute: with no binding for "len", reading it from the module gives AttributeError.
    PyObject *cell = QelNamespace_BorrowRef(ns.get(), name);
    if (!cell) return module_no_attribute(self, name);
    OwnObj hold = OwnObj::borrow(cell);
    // A cell can exist without a value, for example when a name was claimed but not yet assigned.
    // Testing first reports that as a missing attribute.
    int empty = QelRef_IsEmpty(cell);
    if (empty < 0) return nullptr;
    if (empty) return module_no_attribute(self, name);
    return QelRef_Deref(cell);
}

static int mdl_setattro(PyObject *self, PyObject *name, PyObject *value) {
    if (!PyUnicode_CheckExact(name)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be a str, not %R", name);
        return -1;
    }
    PyObject *attr = _PyType_Lookup(Py_TYPE(self), name);
    if (attr) {
        OwnObj hold = OwnObj::borrow(attr);
        descrsetfunc set = Py_TYPE(attr)->tp_descr_set;
        if (set) return set(attr, self, value);
        PyErr_Format(PyExc_AttributeError, "module %R attribute %R is read-only",
                     module_ns_name(self), name);
        return -1;
    }
    OwnObj ns = OwnObj::borrow(module_ns(self));
    if (!ns || !QelNamespace_CheckAny(ns.get())) {
        module_no_attribute(self, name);
        return -1;
    }
    // A module namespace uses the promoting claim, so setting "len" turns the builtin's cell into
    // a module binding. That claim returns a new reference and ns_claim_ref a borrowed one, hence
    // steal and borrow.
    OwnObj hold = QelModuleNamespace_CheckExact(ns.get())
                      ? OwnObj::steal(mdl_ns_claim_promote(ns.get(), name))
                      : OwnObj::borrow(ns_claim_ref(ns.get(), name));
    if (!hold) {
        module_no_attribute(self, name);
        return -1;
    }
    PyObject *cell = hold.get();
    // A null value is how the host asks for deletion. The cell is cleared, not removed from the
    // namespace.
    int rc = value ? QelRef_Store(cell, value) : QelRef_Clear(cell);
    if (rc < 0) return -1;
    return mdl_ns_mirror(ns.get(), name, value);
}

static PyObject *module_get_name(PyObject *self, void *) { return Py_NewRef(module_ns_name(self)); }

static PyObject *module_get_dict(PyObject *self, void *) {
    PyObject *ns = module_ns(self);
    return Py_NewRef(ns ? ns : Py_None);
}

static PyObject *module_m_dir(PyObject *self, PyObject *) {
    PyObject *ns = module_ns(self);
    if (!ns || !QelNamespace_CheckAny(ns)) return PyList_New(0);
    OwnObj hold = OwnObj::borrow(ns);
    return ns_value_listing(ns, 0);
}

static PyGetSetDef module_getset[] = {
    {"__name__", module_get_name, nullptr, "The namespace's name.", nullptr},
    {"__dict__", module_get_dict, nullptr, "The module's namespace.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef module_methods[] = {
    {"__dir__", module_m_dir, METH_NOARGS, "__dir__()\nThe names holding a value."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject QelModuleType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Module",
    .tp_basicsize = sizeof(QelModuleObject),
    .tp_dealloc = module_dealloc,
    .tp_getattro = mdl_getattro,
    .tp_setattro = mdl_setattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Module(ns)\nA module whose attributes are the bindings of a namespace.",
    .tp_traverse = module_traverse,
    .tp_clear = module_clear,
    .tp_methods = module_methods,
    .tp_getset = module_getset,
    .tp_base = &PyModule_Type,
    .tp_dictoffset = offsetof(QelModuleObject, host_dict),
    .tp_init = module_tp_init,
    .tp_new = module_tp_new,
};

namespace qel_ns_detail {

int ns_init_module_types(PyObject *module) {
    // Runs before the types are readied: the code above reaches md_dict through its own struct, so
    // with another host layout it would touch the wrong memory. Both the size and the dict offset
    // must match, or start-up fails with SystemError.
    if (PyModule_Type.tp_basicsize != (Py_ssize_t)sizeof(QelHostModuleObject) ||
        PyModule_Type.tp_dictoffset != (Py_ssize_t)offsetof(QelHostModuleObject, md_dict)) {
        PyErr_SetString(PyExc_SystemError, "host module object layout is not the expected one");
        return -1;
    }
    if (PyType_Ready(&QelModuleNamespaceType) < 0) return -1;
    if (PyType_Ready(&QelModuleType) < 0) return -1;
    return 0;
}

}  // namespace qel_ns_detail
