// Binding operations of namespaces: lookup, resolve, deref, store, bind and
// claim by name, the walk up the parent chain, and the fast-slot operations
// with type and bounds tests. At run time a namespace consults only itself:
// closure and global cells were fetched into it when it was made, so only
// QelNamespace_FindRef (and the Python resolve and find) walk parents.
#include <climits>

#include "namespace.h"
#include "owned.h"
#include "ref.h"

using qel::OwnObj;
using namespace qel_ns_detail;

namespace qel_ns_detail {

// Searches from start up to end, or to the tuple's length when end is negative, and returns the
// index in the whole tuple: in (a, b, c) a search for c from 1 gives 2. A miss gives -1 and a
// failed comparison gives -2 with its exception set, so callers that test only for a negative
// result must look at the pending error. Identity is tried over the full range first, because it
// runs no host code.
Py_ssize_t tuple_index(PyObject *tuple, PyObject *name, Py_ssize_t start, Py_ssize_t end) {
    if (!tuple) return -1;
    Py_ssize_t n = PyTuple_GET_SIZE(tuple);
    if (end >= 0 && end < n) n = end;
    for (Py_ssize_t i = start; i < n; i++) {
        if (PyTuple_GET_ITEM(tuple, i) == name) return i;
    }
    // Equality may run host code, which cannot change the tuple: it is
    // immutable and kept alive by the caller.
    for (Py_ssize_t i = start; i < n; i++) {
        int r = PyObject_RichCompareBool(PyTuple_GET_ITEM(tuple, i), name, Py_EQ);
        if (r < 0) return -2;
        if (r) return i;
    }
    return -1;
}

int ns_is_class_name(PyObject *name) {
    if (name == str_class) return 1;
    return PyUnicode_Check(name) && str_class && PyUnicode_Compare(name, str_class) == 0;
}

// Looks in binds first, then in the fast slots, and boxes nothing. A cell from binds leaves *index
// at -1; a cell from a slot sets *index; a raw slot gives Py_None with *index set, a marker that
// cannot be mistaken for a cell. Null means not bound or, with an exception pending, a failed
// lookup. The result is borrowed.
PyObject *ns_borrow_loose_ref_index(PyObject *self, PyObject *name, Py_ssize_t *index) {
    QelNamespace *ns = qel_ns_cast(self);
    *index = -1;
    if (ns->core.binds) {
        PyObject *cell = PyDict_GetItemWithError(ns->core.binds, name);
        if (cell || PyErr_Occurred()) return cell;
    }
    // A name found by identity runs no host code; only the search by
    // equality, which may, holds the names tuple.
    Py_ssize_t i = qel_ns_slot_by_identity(ns, name);
    if (i < 0) {
        OwnObj held = OwnObj::borrow(ns->u.fast.fast_names);
        i = tuple_index(held.get(), name, 0);
    }
    // A failed comparison (-2) also leaves here, with its exception still pending. A name whose
    // index is not below fast_count has no slot and counts as unbound.
    if (i < 0 || i > INT32_MAX || i >= (Py_ssize_t)ns->u.fast.fast_count) return nullptr;
    if (qel_ns_is_raw(ns, i)) {
        *index = i;
        return Py_None;
    }
    PyObject *cell = ns->fast[i];
    if (cell) *index = i;
    return cell;
}

}  // namespace qel_ns_detail

// The module namespace's own binding for name (borrowed), errors swallowed.
static PyObject *mdl_binds_quiet(PyObject *self, PyObject *name) {
    PyObject *binds = qel_ns_core(self)->binds;
    if (!binds) return nullptr;
    PyObject *cell = PyDict_GetItemWithError(binds, name);
    if (!cell) PyErr_Clear();
    return cell;
}

// Drops the slot index, so Py_None tells the caller only that the name has a raw slot. No cell is
// created or boxed, and a module's builtins do not count.
PyObject *QelNamespace_BorrowLooseRef(PyObject *ns, PyObject *name) {
    Py_ssize_t index;
    if (QelNamespace_CheckFast(ns)) return ns_borrow_loose_ref_index(ns, name, &index);
    if (QelModuleNamespace_CheckExact(ns)) {
        PyObject *binds = qel_ns_core(ns)->binds;
        return binds ? PyDict_GetItemWithError(binds, name) : nullptr;
    }
    return nullptr;
}

PyObject *qel_ns_deref_empty_raw(QelNamespace *ns, Py_ssize_t index) {
    PyObject *names = ns->u.fast.fast_names;
    if (names && index >= 0 && index < PyTuple_GET_SIZE(names)) {
        PyErr_Format(PyExc_NameError, "Empty reference: %S", PyTuple_GET_ITEM(names, index));
    } else {
        PyErr_Format(PyExc_NameError, "Empty reference at slot %zu", (size_t)index);
    }
    return nullptr;
}

// The value of a loose-lookup result: a cell's value or a raw slot's.
static PyObject *ns_value_of(PyObject *self, PyObject *found, Py_ssize_t index, PyObject *name) {
    if (found != Py_None) return QelRef_Deref(found);
    QelNamespace *ns = qel_ns_cast(self);
    PyObject *v = index < (Py_ssize_t)ns->u.fast.fast_count ? ns->fast[index] : nullptr;
    if (!v) {
        PyErr_Format(PyExc_NameError, "Empty reference: %S", name);
        return nullptr;
    }
    return Py_NewRef(v);
}

// Steps 1 to 3 of resolve and deref: the namespace's own binding. Sets
// *found to 0 when nothing is bound (with or without an error pending).
static PyObject *ns_own_value(PyObject *self, PyObject *name, int *found) {
    *found = 0;
    PyObject *hit = nullptr;
    Py_ssize_t index = -1;
    if (QelNamespace_CheckFast(self)) {
        hit = ns_borrow_loose_ref_index(self, name, &index);
    } else if (QelModuleNamespace_CheckExact(self)) {
        hit = mdl_binds_quiet(self, name);
    }
    if (!hit) return nullptr;
    *found = 1;
    // *found is already 1, so a binding without a value is still the namespace's answer and the
    // search ends there.
    return ns_value_of(self, hit, index, name);
}

// Resolve and deref: the namespace's own binding, then (resolve only) a
// module namespace's builtins; NameError when the name is bound nowhere.
static PyObject *ns_lookup(PyObject *self, PyObject *name, bool with_builtins) {
    if (!self) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "No such reference: %S", name);
        return nullptr;
    }
    int found;
    PyObject *v = ns_own_value(self, name, &found);
    // An own binding hides a builtin even when it is empty: once a module's "len" has been emptied
    // through QelNamespace_Store, Resolve does not fall back to the builtin.
    if (found || PyErr_Occurred()) return v;
    if (with_builtins && QelModuleNamespace_CheckExact(self)) {
        PyObject *builtins = reinterpret_cast<QelModuleNamespace *>(self)->builtins;
        if (builtins) {
            PyObject *b = PyDict_GetItemWithError(builtins, name);
            if (b) return Py_NewRef(b);
            if (PyErr_Occurred()) return nullptr;
        }
    }
    PyErr_Format(PyExc_NameError, "No such reference: %S", name);
    return nullptr;
}

PyObject *QelNamespace_Resolve(PyObject *self, PyObject *name) { return ns_lookup(self, name, true); }

// With "len" unbound in a module that has the builtin, Resolve returns the builtin while this
// raises NameError. The module namespace's setdefault and pop rely on that to tell bound names
// from builtins.
PyObject *QelNamespace_Deref(PyObject *self, PyObject *name) { return ns_lookup(self, name, false); }

// Writes value, or clears when it is null, and keeps the kind of storage: a raw slot stays raw and
// a cell keeps its identity, so others holding the cell see the change. An unbound name is created
// in a module namespace or a collector; a plain fast namespace does not grow and raises NameError.
int QelNamespace_Store(PyObject *self, PyObject *name, PyObject *value) {
    PyObject *hit = nullptr;
    Py_ssize_t index = -1;
    // Holds the cell found; the module claim hands out a new reference.
    OwnObj cell;
    if (QelNamespace_CheckFast(self)) {
        hit = ns_borrow_loose_ref_index(self, name, &index);
        if (hit != Py_None) cell = OwnObj::borrow(hit);
    } else if (QelModuleNamespace_CheckExact(self)) {
        cell = OwnObj::steal(mdl_ns_claim_promote(self, name));
        hit = cell.get();
    }
    if (hit == Py_None) {
        QelNamespace *ns = qel_ns_cast(self);
        // The new value is in place before the old one is released, because a destructor may run
        // host code that reads this slot.
        PyObject *old = ns->fast[index];
        ns->fast[index] = Py_XNewRef(value);
        Py_XDECREF(old);
        return 0;
    }
    if (hit) {
        int rc = value ? QelRef_Store(hit, value) : QelRef_Clear(hit);
        if (rc < 0) return -1;
        return mdl_ns_mirror(self, name, value);
    }
    if (PyErr_Occurred()) return -1;
    // A collector may meet names that have no slot, so they get a new cell in binds, which is
    // itself made on first need. With a null value the cell starts empty.
    if (QelCollectorNamespace_CheckExact(self)) {
        QelNamespaceCore *core = qel_ns_core(self);
        if (!core->binds && !(core->binds = PyDict_New())) return -1;
        OwnObj cell = OwnObj::steal(QelSymbolicRef_New(name, value));
        if (!cell) return -1;
        return PyDict_SetItem(core->binds, name, cell.get());
    }
    PyErr_Format(PyExc_NameError, "No such reference: %S", name);
    return -1;
}

// Installs the given cell under name, in contrast to QelNamespace_Store, which writes through the
// cell already there. Code that took an earlier cell keeps it and does not see later stores made
// through the new one.
int QelNamespace_Bind(PyObject *self, PyObject *name, PyObject *ref) {
    if (!self || !QelNamespace_CheckAny(self)) {
        PyErr_Format(PyExc_TypeError, "expected Namespace instance, found %R", self ? self : Py_None);
        return -1;
    }
    if (!ref || !QelRef_Check(ref)) {
        PyErr_Format(PyExc_TypeError, "namespace binding must be a ref, not: %R", ref ? ref : Py_None);
        return -1;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %R", name);
        return -1;
    }
    QelNamespaceCore *core = qel_ns_core(self);
    if (QelNamespace_CheckFast(self)) {
        QelNamespace *ns = qel_ns_cast(self);
        OwnObj names = OwnObj::borrow(ns->u.fast.fast_names);
        Py_ssize_t i = tuple_index(names.get(), name, 0);
        if (i == -2) return -1;
        if (i >= 0 && i < (Py_ssize_t)ns->u.fast.fast_count) {
            // Lookups consult binds before the slots, so when it exists it must get the same cell.
            // It is updated first because that step can fail, and the slot is then still
            // untouched.
            if (core->binds && PyDict_SetItem(core->binds, name, ref) < 0) return -1;
            PyObject *old = ns->fast[i];
            ns->fast[i] = Py_NewRef(ref);
            // The slot now holds a cell; with the raw mark left on, readers would take the cell
            // itself for the value.
            qel_ns_set_raw(ns, i, 0);
            Py_XDECREF(old);
            return 0;
        }
    }
    if (!core->binds && !(core->binds = PyDict_New())) return -1;
    if (PyDict_SetItem(core->binds, name, ref) < 0) return -1;
    if (QelModuleNamespace_CheckExact(self)) {
        PyObject *brefs = reinterpret_cast<QelModuleNamespace *>(self)->builtin_refs;
        // An explicit binding replaces the cell made for a builtin, so the name keeps one cell.
        // Having had none is no error.
        if (brefs && PyDict_DelItem(brefs, name) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
            PyErr_Clear();
        }
    }
    return 0;
}

// Boxes raw slot i of a fast namespace into a new plain cell holding its
// value: the cell is entered in binds (when there is one) before it replaces
// the slot, so a failure leaves the slot as it was. Borrowed cell or NULL.
namespace qel_ns_detail {
PyObject *ns_box_slot(QelNamespace *ns, Py_ssize_t i) {
    PyObject *names = ns->u.fast.fast_names;
    PyObject *name = names && i < PyTuple_GET_SIZE(names) ? PyTuple_GET_ITEM(names, i) : nullptr;
    OwnObj cell = OwnObj::steal(QelSymbolicRef_New(name, ns->fast[i]));
    if (!cell) return nullptr;
    if (ns->core.binds && name && PyDict_SetItem(ns->core.binds, name, cell.get()) < 0) {
        return nullptr;
    }
    PyObject *old = ns->fast[i];
    ns->fast[i] = cell.release();
    qel_ns_set_raw(ns, i, 0);
    Py_XDECREF(old);
    return ns->fast[i];
}
}  // namespace qel_ns_detail

// The plain claim: the loose lookup's cell, boxing a raw slot.
static PyObject *ns_plain_claim(PyObject *self, PyObject *name) {
    Py_ssize_t index;
    PyObject *hit = ns_borrow_loose_ref_index(self, name, &index);
    if (hit == Py_None) return ns_box_slot(qel_ns_cast(self), index);
    return hit;
}

// A collector's own closure or global cell for name (fast names from
// fast_locals on). Borrowed, or NULL (error set only on failure).
static PyObject *collector_outer_cell(PyObject *self, PyObject *name) {
    QelNamespace *ns = qel_ns_cast(self);
    OwnObj names = OwnObj::borrow(ns->u.fast.fast_names);
    // The search begins at fast_locals: with names (a, b, c) and fast_locals 2, only c can be
    // found, and a is a miss even though it has a slot.
    Py_ssize_t i = tuple_index(names.get(), name, ns->u.fast.fast_locals);
    if (i < 0 || i >= (Py_ssize_t)ns->u.fast.fast_count) return nullptr;
    if (qel_ns_is_raw(ns, i)) return nullptr;
    return ns->fast[i];
}

namespace qel_ns_detail {

// Gives a borrowed cell through which name can be read or written later. A collector answers from
// its own bindings only for the name that ns_is_class_name accepts; for others it gives its outer
// cell or asks its parents, so names bound in its own body are skipped. A module creates a missing
// cell, so null from it means an error.
PyObject *ns_claim_ref(PyObject *self, PyObject *name) {
    if (QelNamespace_CheckExact(self)) return ns_plain_claim(self, name);
    if (QelCollectorNamespace_CheckExact(self)) {
        if (ns_is_class_name(name)) return ns_plain_claim(self, name);
        PyObject *cell = collector_outer_cell(self, name);
        if (cell || PyErr_Occurred()) return cell;
        PyObject *found = nullptr;
        if (QelNamespace_FindRef(qel_ns_core(self)->parent, name, &found) < 0) return nullptr;
        return found;
    }
    if (QelModuleNamespace_CheckExact(self)) return mdl_ns_borrow_ref(self, name);
    return nullptr;
}

}  // namespace qel_ns_detail

PyObject *QelNamespace_ClaimRef(PyObject *self, PyObject *name) {
    PyObject *cell = ns_claim_ref(self, name);
    if (!cell && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "no such reference: %R", name);
    }
    return cell;
}

// Walks from self outwards and gives the first cell, borrowed. It returns 0 for a hit and for a
// miss alike, and a miss leaves *out unwritten, so the caller must set it to null beforehand. A
// module namespace ends the walk, since it creates a cell for a name it lacks.
int QelNamespace_FindRef(PyObject *self, PyObject *name, PyObject **out) {
    PyObject *cur = self;
    while (cur) {
        if (!QelNamespace_CheckAny(cur)) {
            PyErr_Format(PyExc_TypeError, "expected Namespace instance, found %R", cur);
            return -1;
        }
        // Host code run by the lookups may drop the chain's references.
        OwnObj hold = OwnObj::borrow(cur);
        PyObject *cell;
        // ns_claim_ref on a collector would search the parents by itself; asking only for the
        // outer cell leaves the climb to this loop.
        if (PyObject_TypeCheck(cur, &QelCollectorNamespaceType) && !ns_is_class_name(name)) {
            cell = collector_outer_cell(cur, name);
        } else {
            cell = ns_claim_ref(cur, name);
        }
        if (cell) {
            *out = cell;
            return 0;
        }
        if (PyErr_Occurred()) return -1;
        cur = qel_ns_core(cur)->parent;
    }
    return 0;
}

// Unlike the loose lookup, this boxes a raw slot, so the caller gets a cell and not the Py_None
// marker. For a module it creates nothing: a name without a binding gives null.
PyObject *QelNamespace_BorrowRef(PyObject *self, PyObject *name) {
    if (QelNamespace_CheckFast(self)) return ns_plain_claim(self, name);
    if (QelModuleNamespace_CheckExact(self)) {
        PyObject *binds = qel_ns_core(self)->binds;
        return binds ? PyDict_GetItemWithError(binds, name) : nullptr;
    }
    return nullptr;
}

int QelNamespace_IsBound(PyObject *self, PyObject *name) {
    if (!self || !QelNamespace_CheckAny(self)) {
        PyErr_Format(PyExc_TypeError, "expected Namespace instance, found %R", self ? self : Py_None);
        return -1;
    }
    // Bound does not mean filled: a raw slot or an empty cell counts as bound, and
    // QelNamespace_HasValue makes the finer test.
    PyObject *hit = QelNamespace_BorrowLooseRef(self, name);
    if (hit) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

int QelNamespace_HasValue(PyObject *self, PyObject *name) {
    if (!self || !QelNamespace_CheckAny(self)) {
        PyErr_Format(PyExc_TypeError, "expected Namespace instance, found %R", self ? self : Py_None);
        return -1;
    }
    Py_ssize_t index = -1;
    PyObject *hit;
    if (QelNamespace_CheckFast(self)) {
        hit = ns_borrow_loose_ref_index(self, name, &index);
    } else {
        hit = QelNamespace_BorrowLooseRef(self, name);
    }
    if (!hit) return PyErr_Occurred() ? -1 : 0;
    if (hit == Py_None) {
        QelNamespace *ns = qel_ns_cast(self);
        return index < (Py_ssize_t)ns->u.fast.fast_count && ns->fast[index] != nullptr;
    }
    OwnObj cell = OwnObj::borrow(hit);
    int empty = QelRef_IsEmpty(hit);
    if (empty < 0) return -1;
    return !empty;
}

// The result -1 covers a miss, a namespace without fast slots and a failure; only a failure leaves
// an exception, so callers who need the difference must check for one.
Py_ssize_t QelNamespace_FastIndex(PyObject *self, PyObject *name) {
    if (!self || !QelNamespace_CheckFast(self)) return -1;
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "expected str, got %R", name);
        return -1;
    }
    QelNamespace *ns = qel_ns_cast(self);
    OwnObj names = OwnObj::borrow(ns->u.fast.fast_names);
    Py_ssize_t i = tuple_index(names.get(), name, 0);
    if (i == -2) return -1;
    if (i >= (Py_ssize_t)ns->u.fast.fast_count) return -1;
    return i;
}

// ---------------------------------------------------------------------------
// Fast slots with type and bounds tests

// The namespace as a fast namespace when it is one and index is in bounds;
// NULL with the operation's TypeError or the bounds NameError otherwise.
static QelNamespace *fast_checked(PyObject *self, Py_ssize_t index, const char *op) {
    if (!self || !QelNamespace_CheckFast(self)) {
        PyErr_Format(PyExc_TypeError, "%s requires fast namespace, not %R", op,
                     self ? self : Py_None);
        return nullptr;
    }
    QelNamespace *ns = qel_ns_cast(self);
    // The slot functions below index fast only after this test. The cast prints a negative index
    // as a large unsigned number.
    if (index < 0 || index >= (Py_ssize_t)ns->u.fast.fast_count) {
        PyErr_Format(PyExc_NameError, "Namespace fast index out of bounds, %zu", (size_t)index);
        return nullptr;
    }
    return ns;
}

PyObject *QelNamespace_FastDeref(PyObject *self, Py_ssize_t index) {
    QelNamespace *ns = fast_checked(self, index, "QelNamespace_FastDeref");
    if (!ns) return nullptr;
    if (qel_ns_is_raw(ns, index)) {
        PyObject *v = ns->fast[index];
        if (!v) return qel_ns_deref_empty_raw(ns, index);
        return Py_NewRef(v);
    }
    return QelRef_Deref(ns->fast[index]);
}

PyObject *QelNamespace_FastRef(PyObject *self, Py_ssize_t index) {
    QelNamespace *ns = fast_checked(self, index, "QelNamespace_FastRef");
    if (!ns) return nullptr;
    // A plain namespace hands out the slot's own cell, boxing a raw slot first. A collector goes
    // by name through its claim rules, so the result may be an outer cell or a parent's and not
    // what this slot holds.
    if (QelNamespace_CheckExact(self)) {
        if (qel_ns_is_raw(ns, index)) return ns_box_slot(ns, index);
        return ns->fast[index];
    }
    PyObject *name = PyTuple_GET_ITEM(ns->u.fast.fast_names, index);
    return QelNamespace_ClaimRef(self, name);
}

int QelNamespace_FastStore(PyObject *self, Py_ssize_t index, PyObject *value) {
    QelNamespace *ns = fast_checked(self, index, "QelNamespace_FastStore");
    if (!ns) return -1;
    if (qel_ns_is_raw(ns, index)) {
        PyObject *old = ns->fast[index];
        ns->fast[index] = Py_XNewRef(value);
        Py_XDECREF(old);
        return 0;
    }
    // The cell is written through, not replaced, so closures that share it see the store.
    return QelRef_Store(ns->fast[index], value);
}

int QelNamespace_FastClear(PyObject *self, Py_ssize_t index) {
    QelNamespace *ns = fast_checked(self, index, "QelNamespace_FastClear");
    if (!ns) return -1;
    if (qel_ns_is_raw(ns, index)) {
        Py_CLEAR(ns->fast[index]);
        return 0;
    }
    return QelRef_Clear(ns->fast[index]);
}

PyObject *QelNamespace_FastTake(PyObject *self, Py_ssize_t index) {
    QelNamespace *ns = fast_checked(self, index, "QelNamespace_FastTake");
    if (!ns) return nullptr;
    if (qel_ns_is_raw(ns, index)) {
        PyObject *v = ns->fast[index];
        if (!v) return qel_ns_deref_empty_raw(ns, index);
        // The slot's reference passes to the caller, so no count changes.
        ns->fast[index] = nullptr;
        return v;
    }
    OwnObj cell = OwnObj::borrow(ns->fast[index]);
    // The value is held before the cell is cleared, and it is released again if the clear fails.
    OwnObj v = OwnObj::steal(QelRef_Deref(cell.get()));
    if (!v) return nullptr;
    if (QelRef_Clear(cell.get()) < 0) return nullptr;
    return v.release();
}

int QelNamespace_FastBind(PyObject *self, Py_ssize_t index, PyObject *ref) {
    QelNamespace *ns = fast_checked(self, index, "QelNamespace_FastBind");
    if (!ns) return -1;
    if (!ref || !QelRef_Check(ref)) {
        PyErr_Format(PyExc_TypeError, "Namespace bindings must be reference, not %R",
                     ref ? ref : Py_None);
        return -1;
    }
    // As in QelNamespace_Bind, the step that can fail comes first, and binds and the slot end up
    // with the same cell.
    if (ns->core.binds) {
        PyObject *name = PyTuple_GET_ITEM(ns->u.fast.fast_names, index);
        if (PyDict_SetItem(ns->core.binds, name, ref) < 0) return -1;
    }
    PyObject *old = ns->fast[index];
    ns->fast[index] = Py_NewRef(ref);
    qel_ns_set_raw(ns, index, 0);
    Py_XDECREF(old);
    return 0;
}
