// The Python surface shared by Namespace, CollectorNamespace and
// ModuleNamespace (methods, members, mapping protocol, iteration), the
// read-only NamespaceRefs view and the slot maps of the match-case opcode.
#include "namespace.h"
#include "owned.h"
#include "ref.h"

using qel::OwnObj;
using namespace qel_ns_detail;

// ---------------------------------------------------------------------------
// Ownership and listings

namespace qel_ns_detail {

// Answers 1, 0 or -1 with an exception set. An object that is not exactly a CollectorNamespace
// answers 1 for every name, which leaves the decision to the lookup the caller makes next. A
// collector owns the names in its binds and those tuple_index finds under the fast_locals bound.
int ns_mapping_owns(PyObject *self, PyObject *name) {
    if (!QelCollectorNamespace_CheckExact(self)) return 1;
    QelNamespace *ns = qel_ns_cast(self);
    if (ns->core.binds) {
        int r = PyDict_Contains(ns->core.binds, name);
        if (r != 0) return r;
    }
    // A strong reference keeps the tuple alive during the search, since comparing names can run
    // host code that changes the namespace.
    OwnObj names = OwnObj::borrow(ns->u.fast.fast_names);
    Py_ssize_t i = tuple_index(names.get(), name, 0, ns->u.fast.fast_locals);
    if (i == -2) return -1;
    return i >= 0;
}

// Returns a new list: the fast names in slot order, then the keys of binds that are not among
// them. A namespace that is neither fast nor a module one gives an empty list. Names are listed
// whether or not they hold a value; ns_value_listing does that filtering.
PyObject *ns_declared_names(PyObject *self, int value_listing) {
    OwnObj out = OwnObj::steal(PyList_New(0));
    if (!out) return nullptr;
    QelNamespaceCore *core = qel_ns_core(self);
    OwnObj names;
    if (QelNamespace_CheckFast(self)) {
        QelNamespace *ns = qel_ns_cast(self);
        names = OwnObj::borrow(ns->u.fast.fast_names);
        Py_ssize_t n = names ? PyTuple_GET_SIZE(names.get()) : 0;
        // The count is the smaller of the tuple's length and fast_count, which keeps the unchecked
        // PyTuple_GET_ITEM below inside the tuple.
        if (n > (Py_ssize_t)ns->u.fast.fast_count) n = ns->u.fast.fast_count;
        // A collector's value listing stops at its locals. With five fast names, a fast_count of 5
        // and fast_locals of 3, the value listing takes the first three while the refs view takes
        // all five. This replaces the count above, so fast_locals must not exceed the tuple's
        // length.
        if (value_listing && QelCollectorNamespace_CheckExact(self)) n = ns->u.fast.fast_locals;
        for (Py_ssize_t i = 0; i < n; i++) {
            if (PyList_Append(out.get(), PyTuple_GET_ITEM(names.get(), i)) < 0) return nullptr;
        }
    } else if (!QelModuleNamespace_CheckExact(self)) {
        return out.release();
    }
    if (!core->binds) return out.release();
    // A snapshot of the keys: the equality tests below may run host code.
    OwnObj keys = OwnObj::steal(PyDict_Keys(core->binds));
    if (!keys) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        PyObject *key = PyList_GET_ITEM(keys.get(), i);
        // Skips a key already known as a fast name: fast names (a, b) with binds keys b and x give
        // a, b, x. The answer -2 means that a comparison raised, and is kept apart from a name
        // that is merely not found.
        Py_ssize_t at = tuple_index(names.get(), key, 0);
        if (at == -2) return nullptr;
        if (at >= 0) continue;
        if (PyList_Append(out.get(), key) < 0) return nullptr;
    }
    return out.release();
}

// Mode 0 lists names, mode 1 values, and any other mode (name, value) pairs. Every mode
// dereferences each name, so keys, values, items, the length and iteration agree on which names
// count.
PyObject *ns_value_listing(PyObject *self, int mode) {
    OwnObj names = OwnObj::steal(ns_declared_names(self, 1));
    if (!names) return nullptr;
    OwnObj out = OwnObj::steal(PyList_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
        PyObject *name = PyList_GET_ITEM(names.get(), i);
        OwnObj v = OwnObj::steal(QelNamespace_Deref(self, name));
        if (!v) {
            // A NameError marks a declared name that has no value now, and the name is left out.
            // With a holding 1 and b empty, the keys are just a. Any other exception abandons the
            // whole listing.
            if (!PyErr_ExceptionMatches(PyExc_NameError)) return nullptr;
            PyErr_Clear();
            continue;
        }
        OwnObj item;
        if (mode == 0) {
            item = OwnObj::borrow(name);
        } else if (mode == 1) {
            item = std::move(v);
        } else {
            item = OwnObj::steal(PyTuple_Pack(2, name, v.get()));
            if (!item) return nullptr;
        }
        if (PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

// Iterates over a list made up front, so stores and clears during the loop do not disturb it; a
// name emptied meanwhile is still produced.
PyObject *ns_iter(PyObject *self) {
    OwnObj names = OwnObj::steal(ns_value_listing(self, 0));
    if (!names) return nullptr;
    return PyObject_GetIter(names.get());
}

}  // namespace qel_ns_detail

// ---------------------------------------------------------------------------
// Methods

static PyObject *ns_m_ref(PyObject *self, PyObject *name) {
    // The claimed cell is borrowed, so the caller gets its own reference. A null result passes
    // through with its exception still set.
    PyObject *cell = QelNamespace_ClaimRef(self, name);
    return Py_XNewRef(cell);
}

static PyObject *ns_m_deref(PyObject *self, PyObject *name) { return QelNamespace_Deref(self, name); }

// Looks at this namespace alone, unlike resolve, which also walks the ancestors. A name that a
// collector does not own gives the default without a lookup, and so does a NameError from the
// lookup; other exceptions propagate.
static PyObject *ns_m_get(PyObject *self, PyObject *args) {
    PyObject *name, *dflt = Py_None;
    if (!PyArg_UnpackTuple(args, "get", 1, 2, &name, &dflt)) return nullptr;
    int owns = ns_mapping_owns(self, name);
    if (owns < 0) return nullptr;
    if (!owns) return Py_NewRef(dflt);
    PyObject *v = QelNamespace_Deref(self, name);
    if (!v && PyErr_ExceptionMatches(PyExc_NameError)) {
        PyErr_Clear();
        return Py_NewRef(dflt);
    }
    return v;
}

// The Python walk: the namespace, then each ancestor; the first binding
// found answers (an empty one raises); module namespaces fall back to their
// builtins before the walk goes on.
static PyObject *ns_walk_resolve(PyObject *self, PyObject *name, int *lookup_failed) {
    *lookup_failed = 0;
    PyObject *cur = self;
    while (cur) {
        // Keeps the current namespace alive while the lookups run, since they may call host code,
        // and until its parent pointer has been read at the end of the step.
        OwnObj hold = OwnObj::borrow(cur);
        PyObject *hit = nullptr;
        Py_ssize_t index = -1;
        int module = QelModuleNamespace_CheckExact(cur);
        if (QelNamespace_CheckFast(cur)) {
            // For a fast namespace the hit is either a reference cell or Py_None, which marks a
            // raw slot. In the second case the value itself sits in fast[index].
            hit = ns_borrow_loose_ref_index(cur, name, &index);
        } else if (module && qel_ns_core(cur)->binds) {
            hit = PyDict_GetItemWithError(qel_ns_core(cur)->binds, name);
        }
        if (hit) {
            if (hit != Py_None) return QelRef_Deref(hit);
            QelNamespace *ns = qel_ns_cast(cur);
            PyObject *v = ns->fast[index];
            if (!v) {
                // The walk stops at an empty slot and does not look for the name further out.
                // lookup_failed stays 0 here, so a default given to resolve covers an empty
                // binding as well as an absent one.
                PyErr_Format(PyExc_NameError, "Empty reference: %S", name);
                return nullptr;
            }
            return Py_NewRef(v);
        }
        // A null hit can mean absent or failed, so the pending exception must be checked before
        // going outward. The flag tells resolve that the lookup itself broke: even a NameError
        // raised by a key's comparison is then not replaced by the default.
        if (PyErr_Occurred()) {
            *lookup_failed = 1;
            return nullptr;
        }
        if (module) {
            PyObject *builtins = reinterpret_cast<QelModuleNamespace *>(cur)->builtins;
            if (builtins) {
                // The builtins dictionary holds plain values rather than cells, so what is found
                // is returned without a dereference.
                PyObject *b = PyDict_GetItemWithError(builtins, name);
                if (b) return Py_NewRef(b);
                if (PyErr_Occurred()) {
                    *lookup_failed = 1;
                    return nullptr;
                }
            }
        }
        // An ancestor that is not a namespace ends the walk, because it has no core to read a
        // parent from.
        cur = QelNamespace_CheckAny(cur) ? qel_ns_core(cur)->parent : nullptr;
    }
    PyErr_Format(PyExc_NameError, "No such reference: %S", name);
    return nullptr;
}

// The default starts as null rather than None, so that passing None counts as giving one: for a
// missing x, resolve("x") raises and resolve("x", None) returns None.
static PyObject *ns_m_resolve(PyObject *self, PyObject *args) {
    PyObject *name, *dflt = nullptr;
    if (!PyArg_UnpackTuple(args, "resolve", 1, 2, &name, &dflt)) return nullptr;
    int lookup_failed;
    PyObject *v = ns_walk_resolve(self, name, &lookup_failed);
    if (!v && dflt && !lookup_failed && PyErr_ExceptionMatches(PyExc_NameError)) {
        PyErr_Clear();
        return Py_NewRef(dflt);
    }
    return v;
}

static PyObject *ns_m_store(PyObject *self, PyObject *args) {
    PyObject *name, *value;
    if (!PyArg_ParseTuple(args, "OO:Namespace.store", &name, &value)) return nullptr;
    if (QelNamespace_Store(self, name, value) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *ns_m_clear(PyObject *self, PyObject *name) {
    if (QelNamespace_Clear(self, name) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *ns_m_bind(PyObject *self, PyObject *args) {
    // Compared by identity and tested before the arguments are parsed, so the empty namespace
    // gives this error whatever is passed.
    if (self == QelNamespace_Empty()) {
        PyErr_SetString(PyExc_TypeError, "the empty namespace accepts no bindings");
        return nullptr;
    }
    PyObject *name, *ref;
    if (!PyArg_ParseTuple(args, "OO:Namespace.bind", &name, &ref)) return nullptr;
    if (QelNamespace_Bind(self, name, ref) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *ns_m_bound(PyObject *self, PyObject *name) {
    int r = QelNamespace_IsBound(self, name);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

// Uses the loose lookup because it reports a raw slot as Py_None and leaves it raw. The ordinary
// cell lookup would box the slot and so change the very thing being asked about.
static PyObject *ns_m_raw(PyObject *self, PyObject *name) {
    PyObject *hit = QelNamespace_BorrowLooseRef(self, name);
    if (hit) return PyBool_FromLong(hit == Py_None);
    // The lookup returns null both for an absent name and for a failure; an exception already
    // pending must not be overwritten by the NameError.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "No such reference: %S", name);
    return nullptr;
}

static PyObject *ns_m_keys(PyObject *self, PyObject *) { return ns_value_listing(self, 0); }
static PyObject *ns_m_values(PyObject *self, PyObject *) { return ns_value_listing(self, 1); }
static PyObject *ns_m_items(PyObject *self, PyObject *) { return ns_value_listing(self, 2); }

// Owned and holding a value.
static int ns_sq_contains(PyObject *self, PyObject *name) {
    int owns = ns_mapping_owns(self, name);
    // Passes on both 0 for not owned and -1 for an error. The ownership test comes first, so a
    // name a collector does not own is never reported as contained.
    if (owns <= 0) return owns;
    return QelNamespace_HasValue(self, name);
}

static PyObject *ns_m_contains(PyObject *self, PyObject *name) {
    int r = ns_sq_contains(self, name);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

static PyObject *ns_m_find(PyObject *self, PyObject *name) {
    // Success with the cell still null means that no namespace on the way has the name, which
    // becomes None; a negative result is a real error.
    PyObject *cell = nullptr;
    if (QelNamespace_FindRef(self, name, &cell) < 0) return nullptr;
    return Py_NewRef(cell ? cell : Py_None);
}

static PyObject *ns_m_copy(PyObject *self, PyObject *) {
    PyObject *copy = QelNamespace_Copy(self);
    if (copy) QelNamespace_TrackChain(copy);
    return copy;
}

// The entries common to both method tables; copy is absent because each table supplies its own.
// METH_COEXIST makes the explicit __contains__ method take the place of the wrapper Python would
// otherwise create from the sq_contains slot.
#define QEL_NS_SHARED_METHODS                                                                  \
    {"ref", ns_m_ref, METH_O, "ref(name)\nThe reference cell that holds name's binding."},     \
    {"deref", ns_m_deref, METH_O, "deref(name)\nThe value of this namespace's own binding."}, \
    {"get", ns_m_get, METH_VARARGS, "get(name, default=None)\nThe value of name, or default."}, \
    {"resolve", ns_m_resolve, METH_VARARGS,                                                    \
     "resolve(name[, default])\nThe value of name here or in an enclosing namespace."},        \
    {"store", ns_m_store, METH_VARARGS, "store(name, value)\nAssign name's binding."},         \
    {"clear", ns_m_clear, METH_O, "clear(name)\nEmpty name's binding."},                       \
    {"bind", ns_m_bind, METH_VARARGS, "bind(name, ref)\nMake ref the binding of name."},       \
    {"bound", ns_m_bound, METH_O, "bound(name)\nWhether name has a binding here."},            \
    {"raw", ns_m_raw, METH_O, "raw(name)\nWhether name's binding is a raw slot."},             \
    {"keys", ns_m_keys, METH_NOARGS, "keys()\nThe names that hold a value."},                  \
    {"values", ns_m_values, METH_NOARGS, "values()\nThe values of the names that hold one."},  \
    {"items", ns_m_items, METH_NOARGS, "items()\nThe (name, value) pairs."},                   \
    {"__contains__", ns_m_contains, METH_O | METH_COEXIST, nullptr},                           \
    {"find", ns_m_find, METH_O,                                                                \
     "find(name)\nThe cell of name here or in an enclosing namespace, or None."}

namespace qel_ns_detail {

PyMethodDef ns_methods[] = {
    QEL_NS_SHARED_METHODS,
    {"copy", ns_m_copy, METH_NOARGS, "copy()\nA call copy of this namespace."},
    {nullptr, nullptr, 0, nullptr},
};

// The module table returns a plain dict from copy and adds dict-style methods. The update function
// takes a third, keyword argument, so it is cast through a neutral function type to fit the table;
// METH_KEYWORDS makes Python call it with all three.
PyMethodDef mns_methods[] = {
    QEL_NS_SHARED_METHODS,
    {"copy", mdl_m_copy, METH_NOARGS,
     "copy()\nA plain dict of the names holding a value and their values."},
    {"__reversed__", mdl_m_reversed, METH_NOARGS,
     "__reversed__()\nAn iterator over the names holding a value, last first."},
    {"setdefault", mdl_m_setdefault, METH_VARARGS,
     "setdefault(name, default=None)\nThe value of name, storing default when it has none."},
    {"pop", mdl_m_pop, METH_VARARGS,
     "pop(name[, default])\nThe value of name, after which its binding is emptied."},
    {"update", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(mdl_m_update)),
     METH_VARARGS | METH_KEYWORDS,
     "update([mapping], **kwds)\nStore every item of the mapping, then of the keywords."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qel_ns_detail

// ---------------------------------------------------------------------------
// Members, getset, mapping protocol

static PyObject *ns_get_name(PyObject *self, void *) {
    PyObject *name = qel_ns_core(self)->name;
    return Py_NewRef(name ? name : Py_None);
}

static PyObject *ns_get_parent(PyObject *self, void *) {
    PyObject *parent = qel_ns_core(self)->parent;
    return Py_NewRef(parent ? parent : Py_None);
}

// The view owns a strong reference to its namespace, which becomes null once the garbage collector
// has cleared the view. The methods below treat a null namespace as one without names.
struct QelNamespaceRefs {
    PyObject_HEAD
    PyObject *ns;
};

// Each access makes a new view, so two reads of refs give different objects that show the same
// namespace.
static PyObject *ns_get_refs(PyObject *self, void *) {
    QelNamespaceRefs *view = PyObject_GC_New(QelNamespaceRefs, &QelNamespaceRefsType);
    if (!view) return nullptr;
    // Filled in before tracking, since allocation leaves the member undefined and a tracked object
    // may be traversed by the collector.
    view->ns = Py_NewRef(self);
    PyObject_GC_Track(view);
    return reinterpret_cast<PyObject *>(view);
}

namespace qel_ns_detail {

PyGetSetDef ns_getset[] = {
    {"name", ns_get_name, nullptr, "The namespace's name.", nullptr},
    {"parent", ns_get_parent, nullptr, "The enclosing namespace, or None.", nullptr},
    {"refs", ns_get_refs, nullptr, "A read-only view of the cells bound in this namespace.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef mns_getset[] = {
    {"name", ns_get_name, nullptr, "The namespace's name.", nullptr},
    {"parent", ns_get_parent, nullptr, "The enclosing namespace, or None.", nullptr},
    {"refs", ns_get_refs, nullptr, "A read-only view of the cells bound in this namespace.",
     nullptr},
    {"builtins", mdl_get_builtins, nullptr,
     "A read-only view of the builtins dictionary, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace qel_ns_detail

// Counts names that hold a value, not declared ones: three declared names of which one is empty
// give 2. The cost grows with the namespace, as the full listing is built each time.
static Py_ssize_t ns_mp_length(PyObject *self) {
    OwnObj names = OwnObj::steal(ns_value_listing(self, 0));
    if (!names) return -1;
    return PyList_GET_SIZE(names.get());
}

// The mapping protocol reports a missing key as KeyError, so a name that is not owned and a
// NameError from the lookup both end there. Other exceptions reach the caller unchanged.
static PyObject *ns_mp_subscript(PyObject *self, PyObject *name) {
    int owns = ns_mapping_owns(self, name);
    if (owns < 0) return nullptr;
    if (owns) {
        PyObject *v = QelNamespace_Deref(self, name);
        if (v || !PyErr_ExceptionMatches(PyExc_NameError)) return v;
        PyErr_Clear();
    }
    PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
}

// Python passes a null value for deletion. Deleting empties the binding through
// QelNamespace_Clear; an unbound name, or a NameError from the clear, becomes a KeyError, while
// any other failure is kept.
static int ns_mp_ass_subscript(PyObject *self, PyObject *name, PyObject *value) {
    if (value) return QelNamespace_Store(self, name, value);
    int bound = QelNamespace_IsBound(self, name);
    if (bound < 0) return -1;
    if (bound && QelNamespace_Clear(self, name) == 0) return 0;
    if (bound && !PyErr_ExceptionMatches(PyExc_NameError)) return -1;
    PyErr_Clear();
    PyErr_SetObject(PyExc_KeyError, name);
    return -1;
}

namespace qel_ns_detail {

PyMappingMethods ns_as_mapping = {
    .mp_length = ns_mp_length,
    .mp_subscript = ns_mp_subscript,
    .mp_ass_subscript = ns_mp_ass_subscript,
};

// With this slot, the in operator asks about one name directly instead of falling back to
// iteration, which would build the whole listing.
PySequenceMethods ns_as_sequence = {
    .sq_contains = ns_sq_contains,
};

}  // namespace qel_ns_detail

// ---------------------------------------------------------------------------
// NamespaceRefs

static void refs_dealloc(PyObject *self) {
    // Untracked first, so that the collector cannot traverse the view while it is being taken
    // apart.
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<QelNamespaceRefs *>(self)->ns);
    PyObject_GC_Del(self);
}

// Reports the namespace so that cycles can be found, such as a namespace that stores its own refs
// view as a value.
static int refs_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<QelNamespaceRefs *>(self)->ns);
    return 0;
}

static int refs_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<QelNamespaceRefs *>(self)->ns);
    return 0;
}

// Asks for declared names rather than the value listing, so names with empty bindings appear too,
// and len(ns.refs) can be larger than len(ns).
static PyObject *refs_names(PyObject *self) {
    PyObject *ns = reinterpret_cast<QelNamespaceRefs *>(self)->ns;
    if (!ns) return PyList_New(0);
    return ns_declared_names(ns, 0);
}

static Py_ssize_t refs_length(PyObject *self) {
    OwnObj names = OwnObj::steal(refs_names(self));
    if (!names) return -1;
    return PyList_GET_SIZE(names.get());
}

static PyObject *refs_iter(PyObject *self) {
    OwnObj names = OwnObj::steal(refs_names(self));
    if (!names) return nullptr;
    return PyObject_GetIter(names.get());
}

// Returns the cell, not its value. BorrowRef boxes a raw slot to have a cell to give, so reading
// through the view can change how the namespace stores the name, though not its value.
static PyObject *refs_subscript(PyObject *self, PyObject *name) {
    PyObject *ns = reinterpret_cast<QelNamespaceRefs *>(self)->ns;
    PyObject *cell = ns ? QelNamespace_BorrowRef(ns, name) : nullptr;
    if (cell) return Py_NewRef(cell);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
    return nullptr;
}

// The loose lookup answers without boxing anything; a raw slot shows up as Py_None, which is
// non-null and so counts as present.
static int refs_contains(PyObject *self, PyObject *name) {
    PyObject *ns = reinterpret_cast<QelNamespaceRefs *>(self)->ns;
    if (!ns) return 0;
    PyObject *hit = QelNamespace_BorrowLooseRef(ns, name);
    if (hit) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

// Cells (mode 1) or (name, cell) pairs (mode 2) of every declared name that
// has a cell, boxing raw slots.
static PyObject *refs_listing(PyObject *self, int mode) {
    OwnObj names = OwnObj::steal(refs_names(self));
    if (!names) return nullptr;
    // Held because host code may run during the loop. If the view has been cleared this is null,
    // but the list of names is then empty and the loop body never runs.
    OwnObj ns = OwnObj::borrow(reinterpret_cast<QelNamespaceRefs *>(self)->ns);
    OwnObj out = OwnObj::steal(PyList_New(0));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names.get()); i++) {
        PyObject *name = PyList_GET_ITEM(names.get(), i);
        PyObject *cell = QelNamespace_BorrowRef(ns.get(), name);
        if (!cell) {
            if (PyErr_Occurred()) return nullptr;
            continue;
        }
        // The cell is borrowed, so the item takes its own reference at once, either directly or
        // through the tuple.
        OwnObj item = mode == 1 ? OwnObj::borrow(cell)
                                : OwnObj::steal(PyTuple_Pack(2, name, cell));
        if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
    }
    return out.release();
}

static PyObject *refs_m_keys(PyObject *self, PyObject *) { return refs_names(self); }
static PyObject *refs_m_values(PyObject *self, PyObject *) { return refs_listing(self, 1); }
static PyObject *refs_m_items(PyObject *self, PyObject *) { return refs_listing(self, 2); }

static PyMethodDef refs_methods[] = {
    {"keys", refs_m_keys, METH_NOARGS, "keys()\nThe declared names of the namespace."},
    {"values", refs_m_values, METH_NOARGS, "values()\nThe cells of the declared names."},
    {"items", refs_m_items, METH_NOARGS, "items()\nThe (name, cell) pairs."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no assignment slot, so setting or deleting an item of the view raises TypeError.
static PyMappingMethods refs_as_mapping = {
    .mp_length = refs_length,
    .mp_subscript = refs_subscript,
};

static PySequenceMethods refs_as_sequence = {
    .sq_contains = refs_contains,
};

// A static type derived from object with no tp_new cannot be called from Python to make an
// instance; views are made by the refs getter.
PyTypeObject QelNamespaceRefsType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.NamespaceRefs",
    .tp_basicsize = sizeof(QelNamespaceRefs),
    .tp_dealloc = refs_dealloc,
    .tp_as_sequence = &refs_as_sequence,
    .tp_as_mapping = &refs_as_mapping,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Read-only view of the refs bound in a namespace",
    .tp_traverse = refs_traverse,
    .tp_clear = refs_clear,
    .tp_iter = refs_iter,
    .tp_methods = refs_methods,
};

// ---------------------------------------------------------------------------
// Slot maps

// Untracked before the members go; a map that failed construction was never
// tracked.
static void slotmap_dealloc(PyObject *self) {
    QelSlotMap *map = reinterpret_cast<QelSlotMap *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(map->names);
    Py_CLEAR(map->layout);
    PyObject_GC_Del(self);
}

// The layout is a namespace's fast-names tuple, whose symbols may hold the
// code that caches this map. No clear function: both members are immutable
// tuples, and the matcher reads them without checking for NULL.
static int slotmap_traverse(PyObject *self, visitproc visit, void *arg) {
    QelSlotMap *map = reinterpret_cast<QelSlotMap *>(self);
    Py_VISIT(map->names);
    Py_VISIT(map->layout);
    return 0;
}

// A variable-size object: the fixed part ends where indices begins, and each name adds one 32-bit
// index, so a map of three names has 12 bytes of indices.
PyTypeObject QelSlotMapType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.slot_map",
    .tp_basicsize = (Py_ssize_t)offsetof(QelSlotMap, indices),
    .tp_itemsize = sizeof(int32_t),
    .tp_dealloc = slotmap_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Fast-slot indices of capture names for one namespace layout.",
    .tp_traverse = slotmap_traverse,
};

// Returns a borrowed tuple, or null without an exception when there is no namespace or it is not a
// fast one.
PyObject *qel_ns_layout(PyObject *ns) {
    if (!ns || !QelNamespace_CheckFast(ns)) return nullptr;
    return qel_ns_cast(ns)->u.fast.fast_names;
}

// Looks up each capture name once in the namespace's layout and records its slot. For the layout
// (x, y, z) and the names (z, w) the indices are 2 and -1, where -1 tells qel_ns_store_slotmap to
// store by name.
PyObject *QelSlotMap_New(PyObject *ns, PyObject *names) {
    if (!names || !PyTuple_Check(names)) {
        PyErr_SetString(PyExc_TypeError, "SlotMap requires a names tuple");
        return nullptr;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(names);
    QelSlotMap *map = PyObject_GC_NewVar(QelSlotMap, &QelSlotMapType, n);
    if (!map) return nullptr;
    // Both members are set before the owner takes the map, because an early return below runs
    // slotmap_dealloc, which reads them, and allocation does not clear them.
    map->names = Py_NewRef(names);
    map->layout = Py_XNewRef(qel_ns_layout(ns));
    OwnObj owner = OwnObj::steal(reinterpret_cast<PyObject *>(map));
    for (Py_ssize_t i = 0; i < n; i++) map->indices[i] = -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "expected str, got %R", name);
            return nullptr;
        }
        Py_ssize_t at = tuple_index(map->layout, name, 0);
        if (at == -2) return nullptr;
        // An index too large for 32 bits is recorded as -1, so that name is stored the slower way
        // instead of into a truncated slot.
        map->indices[i] = at >= 0 && at <= INT32_MAX ? (int32_t)at : -1;
    }
    // Tracked last, once the members and all indices are in place.
    PyObject_GC_Track(map);
    return owner.release();
}

// Returns 1 when the map's indices fit ns, 0 when they do not, and -1 if a comparison raised. The
// same tuple matches at once; otherwise the lengths and then the names, position by position, must
// be equal. A null layout on either side gives 0.
int QelSlotMap_Valid(PyObject *self, PyObject *ns) {
    QelSlotMap *map = reinterpret_cast<QelSlotMap *>(self);
    PyObject *mine = map->layout;
    PyObject *theirs = qel_ns_layout(ns);
    if (mine == theirs && mine) return 1;
    if (!mine || !theirs) return 0;
    Py_ssize_t n = PyTuple_GET_SIZE(mine);
    if (n != PyTuple_GET_SIZE(theirs)) return 0;
    // Both tuples are held because an equality test may run host code that replaces either layout.
    OwnObj hold_mine = OwnObj::borrow(mine);
    OwnObj hold_theirs = OwnObj::borrow(theirs);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *a = PyTuple_GET_ITEM(mine, i);
        PyObject *b = PyTuple_GET_ITEM(theirs, i);
        if (!a || !b) return 0;
        if (a == b) continue;
        int r = PyObject_RichCompareBool(a, b, Py_EQ);
        if (r <= 0) return r;
    }
    // Adopt the equal tuple so that the next check is a pointer comparison.
    PyObject *old = map->layout;
    // The new tuple is installed before the old one is released, so code run by that release finds
    // a usable layout in the map.
    map->layout = Py_NewRef(theirs);
    Py_XDECREF(old);
    return 1;
}

// The pointer test comes first to spare the full check. It also answers 1 when both layouts are
// null, where QelSlotMap_Valid would answer 0.
int qel_slotmap_holds(PyObject *self, PyObject *ns) {
    if (reinterpret_cast<QelSlotMap *>(self)->layout == qel_ns_layout(ns)) return 1;
    return QelSlotMap_Valid(self, ns);
}

// Takes over the reference in each of the map's entries of values and nulls the entry, on failure
// too. The map must fit ns, since its indices are used without a check here. Returns 0, or the
// negative result of the failed store.
int qel_ns_store_slotmap(PyObject *ns, PyObject *self, PyObject **values) {
    QelSlotMap *map = reinterpret_cast<QelSlotMap *>(self);
    int rc = 0;
    for (Py_ssize_t i = 0; i < Py_SIZE(map); i++) {
        PyObject *v = values[i];
        values[i] = nullptr;
        // A null entry means there is nothing to store for that name, and its binding is left as
        // it was.
        if (!v) continue;
        // After a failure the remaining values are still released but no longer stored. If the
        // second of three stores fails, the first stays in the namespace and the third is dropped;
        // nothing is rolled back.
        if (rc < 0) {
            Py_DECREF(v);
            continue;
        }
        int32_t at = map->indices[i];
        if (at < 0) {
            // Store leaves our reference with us, so it is released afterwards whether or not the
            // store succeeded. The indexed store below consumes the reference instead, and a
            // release there would be one too many.
            rc = QelNamespace_Store(ns, PyTuple_GET_ITEM(map->names, i), v);
            Py_DECREF(v);
        } else {
            rc = qel_ns_fast_store_steal(qel_ns_cast(ns), at, v);
        }
    }
    return rc;
}

namespace qel_ns_detail {

// Readies the two static types, which must happen before a view or a slot map is created. The
// first failure returns -1 with its exception set.
int ns_init_views(PyObject *module) {
    if (PyType_Ready(&QelNamespaceRefsType) < 0) return -1;
    if (PyType_Ready(&QelSlotMapType) < 0) return -1;
    return 0;
}

}  // namespace qel_ns_detail
