// Reference cells. Each kind has four operations (deref, store, clear and the
// emptiness test); the generic protocol picks them by the cell's exact type
// and asks any other object (a Python subclass of Ref, or a foreign object)
// through its Python methods, which for a subclass that overrides nothing end
// in the plain Ref's own methods below.
#include "ref.h"

#include "atom.h"
#include "demand.h"
#include "domain.h"
#include "evaluated.h"
#include "owned.h"

using qel::OwnObj;

// Interned at start-up: the default name of each kind and the names of the
// methods and attribute that the generic protocol falls back on.
static PyObject *str_dflt_ref = nullptr;
static PyObject *str_dflt_attribute = nullptr;
static PyObject *str_dflt_item = nullptr;
static PyObject *str_dflt_dynamic = nullptr;
static PyObject *str_dflt_constant = nullptr;
static PyObject *str_dflt_memoized = nullptr;
static PyObject *str_dflt_weak = nullptr;
static PyObject *str_deref = nullptr;
static PyObject *str_store = nullptr;
static PyObject *str_clear = nullptr;
static PyObject *str_empty = nullptr;

// These casts check nothing. The caller must already know the kind from the exact type or the
// method table, and as_ref fits every kind because each larger struct begins with the plain cell's
// fields (reached as super).
static inline QelRef *as_ref(PyObject *o) { return reinterpret_cast<QelRef *>(o); }
static inline QelAttributeRef *as_attr(PyObject *o) { return reinterpret_cast<QelAttributeRef *>(o); }
static inline QelItemRef *as_item(PyObject *o) { return reinterpret_cast<QelItemRef *>(o); }
static inline QelDynamicRef *as_dyn(PyObject *o) { return reinterpret_cast<QelDynamicRef *>(o); }
static inline QelMemoizedRef *as_memo(PyObject *o) { return reinterpret_cast<QelMemoizedRef *>(o); }

// ---------------------------------------------------------------------------
// Names

// The name to store for a name argument: the default for NULL or None, a str
// (or subclass) itself, a symbol's name string. A new reference, or NULL with
// a TypeError for anything else.
static PyObject *ref_name_arg(PyObject *name, PyObject *dflt) {
    // NULL comes from an omitted argument and None from an explicit one, and both select the
    // default, so a cell is never named None.
    if (!name || name == Py_None) {
        // QelParamRef_New passes a NULL default but refuses NULL and None names first, so this
        // error means that a cell is being made while the interned default names are unset.
        if (!dflt) {
            PyErr_SetString(PyExc_SystemError, "reference default name is not initialised");
            return nullptr;
        }
        return Py_NewRef(dflt);
    }
    if (PyUnicode_Check(name)) return Py_NewRef(name);
    // The cell keeps the symbol's name string and not the symbol, so the getter and the messages
    // handle just strings.
    if (QelSymbol_Check(name)) return Py_NewRef(QelAtom_Name(name));
    PyErr_Format(PyExc_TypeError, "expected str or symbol, not '%.200s'", Py_TYPE(name)->tp_name);
    return nullptr;
}

// The name for messages and the getter; the default when the cell was cleared
// by the collector.
static PyObject *ref_name_borrow(PyObject *self) {
    // The result is borrowed from the cell or from the module's interned slot. The fallback is the
    // plain Ref default whatever the kind, so a cleared ItemRef reports itself as "<Ref>".
    PyObject *name = as_ref(self)->name;
    return name ? name : str_dflt_ref;
}

// Returns NULL so that a deref can return the call directly. Operations that answer with an int
// use it in a comma expression, "return ref_empty_error(self), -1".
static PyObject *ref_empty_error(PyObject *self) {
    PyErr_Format(PyExc_NameError, "Empty reference: %S", ref_name_borrow(self));
    return nullptr;
}

// The message carries the full type name, so storing to an unnamed MemoizedRef gives "Cannot
// modify value of qelvani.lib.MemoizedRef <MemoizedRef>".
static int ref_readonly_error(PyObject *self) {
    PyErr_Format(PyExc_ValueError, "Cannot modify value of %s %S", Py_TYPE(self)->tp_name,
                 ref_name_borrow(self));
    return -1;
}

// The first type at or above `type` that is not a Python-level (heap) class.
static PyTypeObject *ref_static_type(PyTypeObject *type) {
    while (type && (type->tp_flags & Py_TPFLAGS_HEAPTYPE)) type = type->tp_base;
    // For a Python class derived from Ref this yields QelRefType, and for a native kind the kind
    // itself. The result tells which native field layout and which tp_clear belong to the object.
    return type;
}

// Raised when a method of Ref is applied explicitly to a cell of another kind, as in
// Ref.store(attribute_ref, v), where the raw field access would overwrite the target object
// instead of writing through it.
static int ref_not_applicable(const char *method, PyObject *self) {
    PyErr_Format(PyExc_TypeError, "Ref.%s does not apply to %s", method, Py_TYPE(self)->tp_name);
    return -1;
}

static int ref_no_kwargs(PyObject *kwds, const char *kind) {
    // The host may pass NULL or an empty dict when no keywords were given, so only a dict with
    // entries is refused.
    if (kwds && PyDict_Check(kwds) && PyDict_GET_SIZE(kwds) != 0) {
        PyErr_Format(PyExc_TypeError, "%s takes no named arguments", kind);
        return -1;
    }
    return 0;
}

// A callable to keep for calling from native code: an evaluator callable is
// wrapped in a demand object so that a call runs it to completion; anything
// else is kept as it is. None stands for no callable (NULL result, no error).
static int ref_keep_callable(PyObject *fn, PyObject **out) {
    *out = nullptr;
    // A result of 0 with *out still NULL means "no callable", so callers must test for a negative
    // result and not for a NULL pointer.
    if (!fn || fn == Py_None) return 0;
    // Whether fn can be called is not tested here. DynamicRef relies on this for its emptiness
    // test, which may be a plain value.
    if (qel_callable_check(fn)) {
        *out = QelDemand_New(fn);
        return *out ? 0 : -1;
    }
    *out = Py_NewRef(fn);
    return 0;
}

// ---------------------------------------------------------------------------
// Storage shared by every kind

static int ref_traverse(PyObject *self, visitproc visit, void *arg) {
    // Py_VISIT skips NULL, which matters because a new cell can be tracked by the collector before
    // its constructor has filled the fields. Each owned field must be visited, or a cycle running
    // through it is never collected.
    Py_VISIT(as_ref(self)->name);
    Py_VISIT(as_ref(self)->obj);
    return 0;
}

// Py_CLEAR sets the field to NULL before dropping the reference, so code run by the dropped
// object's destructor finds an empty field and not a dying object. This serves both the collector
// and ref_dealloc.
static int ref_clear_fields(PyObject *self) {
    Py_CLEAR(as_ref(self)->name);
    Py_CLEAR(as_ref(self)->obj);
    return 0;
}

// A kind with extra fields handles those and then delegates to the shared function. A field added
// to such a struct must be added to both its traverse and its clear.
static int attribute_ref_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_attr(self)->attr);
    return ref_traverse(self, visit, arg);
}

static int attribute_ref_clear_fields(PyObject *self) {
    Py_CLEAR(as_attr(self)->attr);
    return ref_clear_fields(self);
}

static int item_ref_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_item(self)->key);
    return ref_traverse(self, visit, arg);
}

static int item_ref_clear_fields(PyObject *self) {
    Py_CLEAR(as_item(self)->key);
    return ref_clear_fields(self);
}

// The emptiness test is not listed here because it is kept in the shared obj field, which
// ref_traverse visits.
static int dynamic_ref_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_dyn(self)->getfn);
    Py_VISIT(as_dyn(self)->setfn);
    Py_VISIT(as_dyn(self)->delfn);
    return ref_traverse(self, visit, arg);
}

static int dynamic_ref_clear_fields(PyObject *self) {
    Py_CLEAR(as_dyn(self)->getfn);
    Py_CLEAR(as_dyn(self)->setfn);
    Py_CLEAR(as_dyn(self)->delfn);
    return ref_clear_fields(self);
}

static int memoized_ref_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_memo(self)->getfn);
    return ref_traverse(self, visit, arg);
}

static int memoized_ref_clear_fields(PyObject *self) {
    Py_CLEAR(as_memo(self)->getfn);
    return ref_clear_fields(self);
}

static PyTypeObject *ref_static_type(PyTypeObject *type);

// Deallocation goes through the trashcan so that long chains of cells holding
// cells do not overflow the C stack. The kind's own clear releases its fields;
// a Python subclass has released its own before its base's dealloc runs.
// Dead cells of exactly the Ref type kept for reuse, linked through `obj`:
// a closure boxes a variable into a new cell on every call of the function
// that defines it. Their name is cleared; they are untracked.
#ifndef Py_TRACE_REFS
static constexpr int QEL_REF_FREELIST_MAX = 64;
#else
// With a limit of 0 the test "0 < 0" in ref_dealloc fails, so no cell enters the list and each one
// is freed normally.
static constexpr int QEL_REF_FREELIST_MAX = 0;
#endif
// The list owns its cells outright although their reference count has dropped to zero.
// ref_freecount must equal the length of the chain, so push, pop and the final drain change the
// two together.
static QelRef *ref_freelist = nullptr;
static int ref_freecount = 0;

static void ref_dealloc(PyObject *self) {
    // Untracking comes first so that the collector cannot visit the cell while its fields are
    // being taken away. The trashcan macros also expect an untracked object.
    PyObject_GC_UnTrack(self);
    // A nested deallocation may be postponed here and ref_dealloc run again later for the same
    // object, so nothing before this line may release a field.
    Py_TRASHCAN_BEGIN(self, ref_dealloc)
    ref_static_type(Py_TYPE(self))->tp_clear(self);
    // Only an exact Ref has the known size and the type that a reused cell must have; a Python
    // subclass may be larger. With 63 cells kept the dying one becomes the 64th, and with 64 kept
    // it is freed.
    if (Py_IS_TYPE(self, &QelRefType) && ref_freecount < QEL_REF_FREELIST_MAX) {
        // From here obj is a bare link that holds no reference. The clear above has already
        // released the real value and set the field to NULL, so nothing is leaked by overwriting
        // it.
        as_ref(self)->obj = reinterpret_cast<PyObject *>(ref_freelist);
        ref_freelist = as_ref(self);
        ref_freecount++;
    } else {
        // Freed through the object's own type, since a subclass may have been allocated
        // differently from Ref.
        Py_TYPE(self)->tp_free(self);
    }
    Py_TRASHCAN_END
}

// Drops everything up to the last dot, so "qelvani.lib.ItemRef" prints as "ItemRef"; a name
// without a dot is printed whole. An unnamed Ref gives "<qelvani Ref '<Ref>' at 0x...>".
static PyObject *ref_repr(PyObject *self) {
    const char *tp_name = Py_TYPE(self)->tp_name;
    const char *dot = strrchr(tp_name, '.');
    return PyUnicode_FromFormat("<qelvani %s %R at %p>", dot ? dot + 1 : tp_name,
                                ref_name_borrow(self), self);
}

// Allocates a cell of `type` with the given name (new reference taken) and
// every other field NULL; the host's allocator starts tracking it.
static PyObject *ref_alloc(PyTypeObject *type, PyObject *name) {
    PyObject *self;
    // The reuse path has to do by hand what tp_alloc does for a fresh object: reset the reference
    // count, start tracking and make sure that each field is NULL or valid.
    if (type == &QelRefType && ref_freelist) {
        QelRef *r = ref_freelist;
        // The link must be read before obj is reset below, or the rest of the list would be lost.
        ref_freelist = reinterpret_cast<QelRef *>(r->obj);
        ref_freecount--;
        // Without this reset the new cell would appear to hold the next dead cell as its value.
        r->obj = nullptr;
        self = reinterpret_cast<PyObject *>(r);
        // Revives the object with a reference count of one. It must come before tracking, because
        // the collector expects tracked objects to have live counts.
        _Py_NewReference(self);
        PyObject_GC_Track(self);
    } else {
        // tp_alloc returns zeroed memory, which is what makes all the kind's own fields start as
        // NULL.
        self = type->tp_alloc(type, 0);
        if (!self) return nullptr;
    }
    as_ref(self)->name = Py_NewRef(name);
    return self;
}

// Allocates a cell whose name comes from a name argument.
static PyObject *ref_alloc_named(PyTypeObject *type, PyObject *name, PyObject *dflt) {
    // The name is resolved before the allocation, so a bad name raises its TypeError with no cell
    // to undo.
    OwnObj n = OwnObj::steal(ref_name_arg(name, dflt));
    if (!n) return nullptr;
    return ref_alloc(type, n.get());
}

// ---------------------------------------------------------------------------
// Kind operations. Each takes a cell of its exact kind that the caller keeps
// alive for the duration.

// Ref and ConstantRef: the held value.
static PyObject *plain_deref(PyObject *self) {
    // Only NULL means empty. A cell holding None is full, and its deref returns None.
    PyObject *v = as_ref(self)->obj;
    if (!v) return ref_empty_error(self);
    return Py_NewRef(v);
}

static void plain_set(PyObject *self, PyObject *value) {
    // The new value is in place before the old one is released, so a destructor triggered by the
    // release sees the updated cell. A NULL value empties the cell.
    Py_XSETREF(as_ref(self)->obj, Py_XNewRef(value));
}

static PyObject *attribute_deref(PyObject *self) {
    QelAttributeRef *r = as_attr(self);
    // The constructor fills both fields, so a NULL here means that the collector has cleared the
    // cell. The same test opens the store, clear and emptiness operations of this kind and of
    // ItemRef.
    if (!r->super.obj || !r->attr) return ref_empty_error(self);
    // The cell caches nothing: each deref looks the attribute up afresh, and a missing attribute
    // surfaces as the host's AttributeError and not as the empty-reference NameError.
    return PyObject_GetAttr(r->super.obj, r->attr);
}

static int attribute_store(PyObject *self, PyObject *value) {
    QelAttributeRef *r = as_attr(self);
    if (!r->super.obj || !r->attr) return ref_empty_error(self), -1;
    return PyObject_SetAttr(r->super.obj, r->attr, value);
}

static int attribute_clear(PyObject *self) {
    QelAttributeRef *r = as_attr(self);
    if (!r->super.obj || !r->attr) return ref_empty_error(self), -1;
    return PyObject_DelAttr(r->super.obj, r->attr);
}

// Answers 1 for empty, 0 for full and -1 with an exception, as all the emptiness tests do.
static int attribute_is_empty(PyObject *self) {
    QelAttributeRef *r = as_attr(self);
    if (!r->super.obj || !r->attr) return 1;
    // Only an AttributeError counts as absent. Another exception raised by the lookup, for example
    // inside a property getter, is passed on as -1.
    int has = PyObject_HasAttrWithError(r->super.obj, r->attr);
    return has < 0 ? -1 : !has;
}

// Nothing is cached, so a later change in the container is seen by the next deref. A missing key
// raises the container's own error, such as KeyError or IndexError.
static PyObject *item_deref(PyObject *self) {
    QelItemRef *r = as_item(self);
    if (!r->super.obj || !r->key) return ref_empty_error(self);
    return PyObject_GetItem(r->super.obj, r->key);
}

static int item_store(PyObject *self, PyObject *value) {
    QelItemRef *r = as_item(self);
    if (!r->super.obj || !r->key) return ref_empty_error(self), -1;
    return PyObject_SetItem(r->super.obj, r->key, value);
}

static int item_clear(PyObject *self) {
    QelItemRef *r = as_item(self);
    if (!r->super.obj || !r->key) return ref_empty_error(self), -1;
    return PyObject_DelItem(r->super.obj, r->key);
}

// A dict is asked whether it holds the key, so that a default-making mapping
// gains no entry from the test; any other container is asked for the item.
// Errors of either test mean "empty" and are cleared.
static int item_is_empty(PyObject *self) {
    QelItemRef *r = as_item(self);
    if (!r->super.obj || !r->key) return 1;
    // The container and the key are held for the whole test, because hashing, comparing and
    // __getitem__ can run Python code that drops the cell's references to them.
    OwnObj container = OwnObj::borrow(r->super.obj);
    OwnObj key = OwnObj::borrow(r->key);
    // True for dict subclasses too. A defaultdict is therefore asked with a containment test,
    // where an item read would have inserted the default and made the cell look full.
    if (PyDict_Check(container.get())) {
        int has = PyDict_Contains(container.get(), key.get());
        if (has < 0) {
            PyErr_Clear();
            return 1;
        }
        return !has;
    }
    // The item is fetched only to see whether that works, and is then dropped. For a list of 3
    // items and key 5 the IndexError is cleared and the answer is 1.
    OwnObj item = OwnObj::steal(PyObject_GetItem(container.get(), key.get()));
    if (!item) {
        PyErr_Clear();
        return 1;
    }
    return 0;
}

static PyObject *dynamic_deref(PyObject *self) {
    // The handler is held by a local reference for the call, since the code it runs could lead to
    // the cell's fields being cleared.
    OwnObj fn = OwnObj::borrow(as_dyn(self)->getfn);
    if (!fn) {
        PyErr_Format(PyExc_AttributeError, "Dynamic reference %S has no deref handler",
                     ref_name_borrow(self));
        return nullptr;
    }
    return PyObject_CallNoArgs(fn.get());
}

static int dynamic_store(PyObject *self, PyObject *value) {
    OwnObj fn = OwnObj::borrow(as_dyn(self)->setfn);
    if (!fn) {
        PyErr_Format(PyExc_AttributeError, "Dynamic reference %S has no store handler",
                     ref_name_borrow(self));
        return -1;
    }
    // The handler's result is discarded; only NULL, meaning that it raised, counts as failure.
    OwnObj res = OwnObj::steal(PyObject_CallOneArg(fn.get(), value));
    return res ? 0 : -1;
}

static int dynamic_clear(PyObject *self) {
    OwnObj fn = OwnObj::borrow(as_dyn(self)->delfn);
    if (!fn) {
        PyErr_Format(PyExc_AttributeError, "Dynamic reference %S has no clear handler",
                     ref_name_borrow(self));
        return -1;
    }
    OwnObj res = OwnObj::steal(PyObject_CallNoArgs(fn.get()));
    return res ? 0 : -1;
}

static int dynamic_is_empty(PyObject *self) {
    // For this kind obj holds the emptiness test and not a value. Without one the reference
    // reports itself as full, and finding that out does not call the getter.
    OwnObj test = OwnObj::borrow(as_ref(self)->obj);
    if (!test) return 0;
    // A callable test is called each time and the truth of its result is the answer, while any
    // other object answers by its own truth. A test of True thus means always empty, and an
    // exception gives -1.
    if (PyCallable_Check(test.get())) {
        OwnObj res = OwnObj::steal(PyObject_CallNoArgs(test.get()));
        if (!res) return -1;
        return PyObject_IsTrue(res.get());
    }
    return PyObject_IsTrue(test.get());
}

// The cached value, computing it once. The getter may itself read the cell;
// whatever was cached first wins so that every reader sees one value.
static PyObject *memoized_deref(PyObject *self) {
    QelMemoizedRef *r = as_memo(self);
    // Once a value is cached the getter is not called again until the cell is cleared. A cached
    // None counts as a value, since only NULL means "not computed".
    if (r->super.obj) return Py_NewRef(r->super.obj);
    OwnObj fn = OwnObj::borrow(r->getfn);
    if (!fn) {
        PyErr_Format(PyExc_AttributeError, "Memoize reference %S has no deref handler",
                     ref_name_borrow(self));
        return nullptr;
    }
    PyObject *v = PyObject_CallNoArgs(fn.get());
    // A failing getter leaves the cache empty, so the next deref calls it again.
    if (!v) return nullptr;
    // The call can have filled the cell in the meantime. If an inner deref cached A and this outer
    // call then computed B, B is released and A is returned, so both readers get A.
    if (r->super.obj) {
        Py_DECREF(v);
        return Py_NewRef(r->super.obj);
    }
    // Two references are needed here: one stays in the cell and the other, from the call, goes to
    // the caller.
    r->super.obj = Py_NewRef(v);
    return v;
}

// The referent of the held weak reference. A dead weak reference is dropped
// on any access, so the cell then reads as empty.
static int weak_referent(PyObject *self, PyObject **out) {
    *out = nullptr;
    PyObject *wr = as_ref(self)->obj;
    if (!wr) return 0;
    // The result is 1 with a new strong reference in *out, 0 with *out NULL for a dead referent,
    // or -1 with an exception. Taking a strong reference at once keeps the value from dying
    // between the test and its use.
    int alive = PyWeakref_GetRef(wr, out);
    if (alive < 0) return -1;
    // Dropping the dead weak reference lets later accesses stop at the NULL test above.
    if (alive == 0) Py_CLEAR(as_ref(self)->obj);
    return alive;
}

static PyObject *weak_deref(PyObject *self) {
    PyObject *v;
    int alive = weak_referent(self, &v);
    if (alive < 0) return nullptr;
    if (alive == 0) return ref_empty_error(self);
    // The strong reference taken by weak_referent passes straight to the caller.
    return v;
}

static int weak_store(PyObject *self, PyObject *value) {
    // The weak reference is made before the cell is touched. A value that does not support weak
    // references, such as an int, therefore raises TypeError and leaves the old referent in place.
    PyObject *wr = PyWeakref_NewRef(value, nullptr);
    if (!wr) return -1;
    Py_XSETREF(as_ref(self)->obj, wr);
    return 0;
}

static int weak_is_empty(PyObject *self) {
    PyObject *v;
    int alive = weak_referent(self, &v);
    if (alive < 0) return -1;
    // weak_referent hands out an owned reference even though only liveness is wanted, so it has to
    // be released. It is NULL for an empty or dead cell.
    Py_XDECREF(v);
    return !alive;
}

// ParamRef: the cell of the parameter named by the reference, looked up in
// the thread's current context or entered Domain.
static PyObject *param_deref(PyObject *self) {
    // For this kind obj holds the optional default and never the parameter's value, which lives in
    // a separate cell found by name.
    PyObject *dflt = as_ref(self)->obj;
    // Outside an active domain no lookup is made: the default is the answer if there is one, and
    // otherwise the error is a RuntimeError and not the NameError used for an unbound parameter.
    if (!qel_domain_active()) {
        if (dflt) return Py_NewRef(dflt);
        PyErr_SetString(PyExc_RuntimeError, "ParamRef.deref outside active domain and no default");
        return nullptr;
    }
    OwnObj cell = OwnObj::steal(qel_param_take_ambient(ref_name_borrow(self)));
    if (cell) {
        int empty = QelRef_IsEmpty(cell.get());
        if (empty < 0) return nullptr;
        // An empty cell counts as no binding and falls through to the default. With a default of
        // 5, a cell holding 7 gives 7 and an empty cell gives 5.
        if (!empty) return QelRef_Deref(cell.get());
    }
    // Read again because the emptiness test above can run Python code, after which the pointer
    // taken at the start might no longer be the one held.
    dflt = as_ref(self)->obj;
    if (dflt) return Py_NewRef(dflt);
    PyErr_Format(PyExc_NameError, "Param %S has no binding and no default", ref_name_borrow(self));
    return nullptr;
}

static int param_store(PyObject *self, PyObject *value) {
    PyObject *name = ref_name_borrow(self);
    // A cell already in force is preferred; only when there is none is one asked for from the root
    // resolver. Unlike param_clear, this function makes no test for an active domain itself.
    OwnObj cell = OwnObj::steal(qel_param_take_ambient(name));
    if (!cell) {
        cell = OwnObj::steal(qel_param_root_resolve_ambient(name));
        if (!cell) return -1;
    }
    // Storing goes through the generic protocol, so the rules of the found cell's own kind apply;
    // a ConstantRef there refuses the value.
    return QelRef_Store(cell.get(), value);
}

static int param_clear(PyObject *self) {
    if (!qel_domain_active()) {
        PyErr_SetString(PyExc_RuntimeError, "ParamRef.clear outside active domain");
        return -1;
    }
    OwnObj cell = OwnObj::steal(qel_param_take_ambient(ref_name_borrow(self)));
    // Clearing a parameter that has no cell succeeds without doing anything. The default in the
    // reference is not touched by a clear in either case.
    if (!cell) return 0;
    return QelRef_Clear(cell.get());
}

static int param_is_empty(PyObject *self) {
    // Emptiness speaks of the binding alone. A reference with a default but no bound value answers
    // 1, although its deref gives the default.
    if (!qel_domain_active()) return 1;
    OwnObj cell = OwnObj::steal(qel_param_take_ambient(ref_name_borrow(self)));
    if (!cell) return 1;
    return QelRef_IsEmpty(cell.get());
}

// ---------------------------------------------------------------------------
// Generic protocol

PyObject *QelRef_Deref(PyObject *ref) {
    // Comparing exact types sends a Python subclass of Ref to the method call at the end, where
    // its overrides take part. Without an override that call reaches ref_m_deref, which reads the
    // field directly, so it does not loop back here.
    PyTypeObject *t = Py_TYPE(ref);
    if (t == &QelRefType || t == &QelConstantRefType) {
        PyObject *v = as_ref(ref)->obj;
        if (v) return Py_NewRef(v);
        // The hold is needed only for the error, because formatting the name may run Python code.
        // The successful path takes its new reference without running any, so it saves the cost.
        OwnObj hold = OwnObj::borrow(ref);
        return ref_empty_error(ref);
    }
    // The operations below may call back into Python, which could drop the last outside reference
    // to the cell while its fields are still in use.
    OwnObj hold = OwnObj::borrow(ref);
    if (t == &QelMemoizedRefType) return memoized_deref(ref);
    if (t == &QelAttributeRefType) return attribute_deref(ref);
    if (t == &QelItemRefType) return item_deref(ref);
    if (t == &QelDynamicRefType) return dynamic_deref(ref);
    if (t == &QelWeakRefType) return weak_deref(ref);
    if (t == &QelParamRefType) return param_deref(ref);
    return PyObject_CallMethodNoArgs(ref, str_deref);
}

int QelRef_Store(PyObject *ref, PyObject *value) {
    PyTypeObject *t = Py_TYPE(ref);
    // Ref comes before the NULL test because plain_set already treats NULL as emptying. It needs
    // no hold either, as nothing reads the cell after the old value is released.
    if (t == &QelRefType) {
        plain_set(ref, value);
        return 0;
    }
    // Every other kind stores a real value; a NULL value asks for the cell
    // to be emptied, which is its clear.
    if (!value) return QelRef_Clear(ref);
    // From here on value is known to be non-NULL, which the kind operations and the method call
    // below depend on.
    OwnObj hold = OwnObj::borrow(ref);
    if (t == &QelConstantRefType || t == &QelMemoizedRefType) return ref_readonly_error(ref);
    if (t == &QelAttributeRefType) return attribute_store(ref, value);
    if (t == &QelItemRefType) return item_store(ref, value);
    if (t == &QelDynamicRefType) return dynamic_store(ref, value);
    if (t == &QelWeakRefType) return weak_store(ref, value);
    if (t == &QelParamRefType) return param_store(ref, value);
    OwnObj res = OwnObj::steal(PyObject_CallMethodOneArg(ref, str_store, value));
    return res ? 0 : -1;
}

int QelRef_Clear(PyObject *ref) {
    PyTypeObject *t = Py_TYPE(ref);
    // These three kinds empty by dropping obj: the value, the cached result or the weak reference.
    // For a MemoizedRef this resets the cache, so the next deref calls the getter again.
    if (t == &QelRefType || t == &QelMemoizedRefType || t == &QelWeakRefType) {
        Py_CLEAR(as_ref(ref)->obj);
        return 0;
    }
    OwnObj hold = OwnObj::borrow(ref);
    if (t == &QelConstantRefType) {
        PyErr_Format(PyExc_ValueError, "Cannot modify value of ConstantRef %S",
                     ref_name_borrow(ref));
        return -1;
    }
    if (t == &QelAttributeRefType) return attribute_clear(ref);
    if (t == &QelItemRefType) return item_clear(ref);
    if (t == &QelDynamicRefType) return dynamic_clear(ref);
    if (t == &QelParamRefType) return param_clear(ref);
    OwnObj res = OwnObj::steal(PyObject_CallMethodNoArgs(ref, str_clear));
    return res ? 0 : -1;
}

int QelRef_IsEmpty(PyObject *ref) {
    PyTypeObject *t = Py_TYPE(ref);
    // An uncomputed MemoizedRef reads as empty; the test does not trigger the getter.
    if (t == &QelRefType || t == &QelConstantRefType || t == &QelMemoizedRefType) {
        return as_ref(ref)->obj == nullptr;
    }
    OwnObj hold = OwnObj::borrow(ref);
    if (t == &QelWeakRefType) return weak_is_empty(ref);
    if (t == &QelAttributeRefType) return attribute_is_empty(ref);
    if (t == &QelItemRefType) return item_is_empty(ref);
    if (t == &QelDynamicRefType) return dynamic_is_empty(ref);
    if (t == &QelParamRefType) return param_is_empty(ref);
    // Other objects are asked for an attribute named "empty", not a method. A foreign object that
    // defines it as a plain method would answer with the truth of the bound method, which is true.
    OwnObj attr = OwnObj::steal(PyObject_GetAttr(ref, str_empty));
    if (!attr) return -1;
    return PyObject_IsTrue(attr.get());
}

// ---------------------------------------------------------------------------
// Native constructors

PyObject *QelSymbolicRef_New(PyObject *name, PyObject *value) {
    PyObject *self = ref_alloc_named(&QelRefType, name, str_dflt_ref);
    // A NULL value makes an empty cell, while None is stored as an ordinary value. The caller
    // keeps its own references to both arguments.
    if (self) as_ref(self)->obj = Py_XNewRef(value);
    return self;
}

PyObject *QelAttributeRef_New(PyObject *name, PyObject *obj, PyObject *attr) {
    // Tested before the allocation so that a failure leaves nothing to release. Only an exact str
    // is accepted, so a str subclass is refused as well.
    if (!PyUnicode_CheckExact(attr)) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                     Py_TYPE(attr)->tp_name);
        return nullptr;
    }
    PyObject *self = ref_alloc_named(&QelAttributeRefType, name, str_dflt_attribute);
    if (!self) return nullptr;
    as_ref(self)->obj = Py_NewRef(obj);
    as_attr(self)->attr = Py_NewRef(attr);
    return self;
}

PyObject *QelItemRef_New(PyObject *name, PyObject *container, PyObject *key) {
    // Neither the container nor the key is examined here; an unsuitable pair shows up only when
    // the reference is used.
    PyObject *self = ref_alloc_named(&QelItemRefType, name, str_dflt_item);
    if (!self) return nullptr;
    as_ref(self)->obj = Py_NewRef(container);
    as_item(self)->key = Py_NewRef(key);
    return self;
}

PyObject *QelParamRef_New(PyObject *name, PyObject *dflt) {
    // The name is the lookup key, so a shared default name would make unrelated references meet at
    // one parameter. For that reason this kind has no default name and passes NULL for it below.
    if (!name || name == Py_None) {
        PyErr_SetString(PyExc_ValueError, "ParamRef requires a key (name)");
        return nullptr;
    }
    PyObject *self = ref_alloc_named(&QelParamRefType, name, nullptr);
    // NULL means "no default", which deref reports as an error. A default of None is a real
    // default and is returned.
    if (self) as_ref(self)->obj = Py_XNewRef(dflt);
    return self;
}

// ---------------------------------------------------------------------------
// Ref: allocator, initialiser, methods, getters, truth

static PyObject *ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    // The arguments are left to ref_init. Until that runs the cell is valid, empty and named
    // "<Ref>", so a subclass whose __init__ does not call the base's still has a usable cell.
    return ref_alloc(type, str_dflt_ref);
}

// Ref([name[, value]]) for Ref and its Python subclasses. Initialising again
// replaces both the name and the value (an omitted value empties the cell).
static int ref_init(PyObject *self, PyObject *args, PyObject *kwds) {
    // The other kinds derive from Ref, so Ref.__init__ could be called on one explicitly. That
    // would replace obj, which for them is a target object, a default or a test, so it is refused.
    if (ref_static_type(Py_TYPE(self)) != &QelRefType) return ref_not_applicable("__init__", self);
    if (ref_no_kwargs(kwds, "Ref") < 0) return -1;
    PyObject *name = nullptr, *value = nullptr;
    if (!PyArg_UnpackTuple(args, "Ref", 0, 2, &name, &value)) return -1;
    // The name is resolved before either field changes, so a call that fails on a bad name leaves
    // the cell as it was.
    PyObject *n = ref_name_arg(name, str_dflt_ref);
    if (!n) return -1;
    Py_SETREF(as_ref(self)->name, n);
    plain_set(self, value);
    return 0;
}

// The other kinds are built by their constructors; their initialiser takes
// whatever the constructor took and does nothing.
static int ref_kind_init(PyObject *self, PyObject *args, PyObject *kwds) { return 0; }

// ConstantRef lists no deref of its own and inherits this one, which suits it because its value is
// also kept in obj.
static PyObject *ref_m_deref(PyObject *self, PyObject *) { return plain_deref(self); }

static PyObject *ref_m_store(PyObject *self, PyObject *value) {
    // Calling Ref.store on another kind must not get past this test, since plain_set would replace
    // what that kind keeps in obj.
    if (ref_static_type(Py_TYPE(self)) != &QelRefType) {
        ref_not_applicable("store", self);
        return nullptr;
    }
    plain_set(self, value);
    Py_RETURN_NONE;
}

static PyObject *ref_m_clear(PyObject *self, PyObject *) {
    PyTypeObject *st = ref_static_type(Py_TYPE(self));
    // Clearing obj is right for these three kinds only. MemoizedRef depends on being admitted
    // here, because its method table has no clear.
    if (st != &QelRefType && st != &QelMemoizedRefType && st != &QelWeakRefType) {
        ref_not_applicable("clear", self);
        return nullptr;
    }
    Py_CLEAR(as_ref(self)->obj);
    Py_RETURN_NONE;
}

// ConstantRef and MemoizedRef have no getters of their own and inherit this one, where NULL
// likewise means that no value is held.
static PyObject *ref_get_empty(PyObject *self, void *) {
    return PyBool_FromLong(as_ref(self)->obj == nullptr);
}

static PyObject *ref_get_name(PyObject *self, void *) { return Py_NewRef(ref_name_borrow(self)); }

static int ref_bool(PyObject *self) {
    int empty = QelRef_IsEmpty(self);
    // Truth tells whether the cell holds something, not whether the held value is true: a Ref
    // holding 0 is true and an empty one is false. The other kinds inherit the slot, and the
    // dispatch inside QelRef_IsEmpty picks their own test.
    return empty < 0 ? -1 : !empty;
}

// Wraps a kind operation that answers 0/-1 as a Python method result.
static PyObject *none_or_null(int rc) {
    // The exception set by the operation is left in place for the host to raise.
    if (rc < 0) return nullptr;
    Py_RETURN_NONE;
}

// Wraps an emptiness test as a Python bool.
static PyObject *bool_or_null(int rc) {
    if (rc < 0) return nullptr;
    return PyBool_FromLong(rc);
}

// Python methods of the kinds, each keeping the cell alive while host code runs.
#define QEL_REF_KIND_METHODS(kind)                                                       \
    static PyObject *kind##_m_deref(PyObject *self, PyObject *) {                        \
        OwnObj hold = OwnObj::borrow(self);                                              \
        return kind##_deref(self);                                                       \
    }                                                                                    \
    static PyObject *kind##_m_store(PyObject *self, PyObject *value) {                   \
        OwnObj hold = OwnObj::borrow(self);                                              \
        return none_or_null(kind##_store(self, value));                                  \
    }                                                                                    \
    static PyObject *kind##_m_clear(PyObject *self, PyObject *) {                        \
        OwnObj hold = OwnObj::borrow(self);                                              \
        return none_or_null(kind##_clear(self));                                         \
    }                                                                                    \
    static PyObject *kind##_get_empty(PyObject *self, void *) {                          \
        OwnObj hold = OwnObj::borrow(self);                                              \
        return bool_or_null(kind##_is_empty(self));                                      \
    }

// Each use defines four static wrappers, such as attribute_m_deref and attribute_get_empty, over
// the operations with the same prefix. The method and getter tables further down refer to them by
// these names.
QEL_REF_KIND_METHODS(attribute)
QEL_REF_KIND_METHODS(item)
QEL_REF_KIND_METHODS(dynamic)
QEL_REF_KIND_METHODS(param)
#undef QEL_REF_KIND_METHODS

static PyObject *weak_m_deref(PyObject *self, PyObject *) { return weak_deref(self); }
// WeakRef has hand-written wrappers that call its operations without an extra hold on the cell.
static PyObject *weak_m_store(PyObject *self, PyObject *value) {
    return none_or_null(weak_store(self, value));
}
static PyObject *weak_m_clear(PyObject *self, PyObject *) {
    Py_CLEAR(as_ref(self)->obj);
    Py_RETURN_NONE;
}
static PyObject *weak_get_empty(PyObject *self, void *) {
    return bool_or_null(weak_is_empty(self));
}

static PyObject *memoized_m_deref(PyObject *self, PyObject *) {
    // The getter can run arbitrary Python code, and the cell's cache field is read and written
    // after it returns.
    OwnObj hold = OwnObj::borrow(self);
    return memoized_deref(self);
}

// Shared by the method tables of ConstantRef and MemoizedRef.
static PyObject *readonly_m_store(PyObject *self, PyObject *) {
    ref_readonly_error(self);
    return nullptr;
}

static PyObject *constant_m_clear(PyObject *self, PyObject *) {
    PyErr_Format(PyExc_ValueError, "Cannot modify value of ConstantRef %S", ref_name_borrow(self));
    return nullptr;
}

static PyObject *ref_get_obj(PyObject *self, void *) {
    PyObject *o = as_ref(self)->obj;
    // A field emptied by the collector shows as None, since a getter may not return NULL without
    // an exception.
    return Py_NewRef(o ? o : Py_None);
}

static PyObject *attribute_get_attr(PyObject *self, void *) {
    PyObject *a = as_attr(self)->attr;
    return Py_NewRef(a ? a : Py_None);
}

static PyObject *item_get_key(PyObject *self, void *) {
    PyObject *k = as_item(self)->key;
    return Py_NewRef(k ? k : Py_None);
}

// ---------------------------------------------------------------------------
// Constructors of the other kinds (positional arguments only)

static PyObject *attribute_ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (ref_no_kwargs(kwds, "AttributeRef") < 0) return nullptr;
    PyObject *name, *obj, *attr;
    if (!PyArg_UnpackTuple(args, "AttributeRef", 3, 3, &name, &obj, &attr)) return nullptr;
    // The type argument can be ignored because this kind does not set the base-type flag, so it
    // cannot be subclassed and type is always the kind itself.
    return QelAttributeRef_New(name, obj, attr);
}

static PyObject *item_ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (ref_no_kwargs(kwds, "ItemRef") < 0) return nullptr;
    PyObject *name, *obj, *key;
    if (!PyArg_UnpackTuple(args, "ItemRef", 3, 3, &name, &obj, &key)) return nullptr;
    return QelItemRef_New(name, obj, key);
}

static PyObject *dynamic_ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (ref_no_kwargs(kwds, "DynamicRef") < 0) return nullptr;
    PyObject *name, *getfn, *setfn = nullptr, *delfn = nullptr, *test = nullptr;
    // The name and the getter must both be given, though either may be None. A None getter is
    // stored as NULL, and deref then reports that there is no handler.
    if (!PyArg_ParseTuple(args, "OO|OOO:DynamicRef", &name, &getfn, &setfn, &delfn, &test)) {
        return nullptr;
    }
    OwnObj self = OwnObj::steal(ref_alloc_named(type, name, str_dflt_dynamic));
    if (!self) return nullptr;
    QelDynamicRef *r = as_dyn(self.get());
    // Evaluation stops at the first failure. The fields not reached are still NULL, so dropping
    // the half-built cell releases just the callables already stored.
    if (ref_keep_callable(getfn, &r->getfn) < 0 || ref_keep_callable(setfn, &r->setfn) < 0 ||
        ref_keep_callable(delfn, &r->delfn) < 0 || ref_keep_callable(test, &r->super.obj) < 0) {
        return nullptr;
    }
    // Ownership leaves the guard only here; each earlier return lets the guard deallocate the
    // cell.
    return self.release();
}

static PyObject *constant_ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (ref_no_kwargs(kwds, "ConstantRef") < 0) return nullptr;
    PyObject *name, *value;
    if (!PyArg_ParseTuple(args, "OO:ConstantRef", &name, &value)) return nullptr;
    PyObject *self = ref_alloc_named(type, name, str_dflt_constant);
    // None is stored like any other value, so ConstantRef(name, None) is not empty.
    if (self) as_ref(self)->obj = Py_NewRef(value);
    return self;
}

static PyObject *memoized_ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (ref_no_kwargs(kwds, "MemoizedRef") < 0) return nullptr;
    PyObject *name, *getter;
    if (!PyArg_ParseTuple(args, "OO:MemoizedRef", &name, &getter)) return nullptr;
    // ref_keep_callable would turn None into a NULL getter, and the cell could then never be
    // computed, so None is refused here instead.
    if (getter == Py_None) {
        PyErr_SetString(PyExc_ValueError, "MemoizedRef requires a callable");
        return nullptr;
    }
    OwnObj self = OwnObj::steal(ref_alloc_named(type, name, str_dflt_memoized));
    if (!self) return nullptr;
    if (ref_keep_callable(getter, &as_memo(self.get())->getfn) < 0) return nullptr;
    return self.release();
}

static PyObject *weak_ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (ref_no_kwargs(kwds, "WeakRef") < 0) return nullptr;
    PyObject *name = nullptr, *obj = nullptr;
    if (!PyArg_ParseTuple(args, "|OO:WeakRef", &name, &obj)) return nullptr;
    OwnObj self = OwnObj::steal(ref_alloc_named(type, name, str_dflt_weak));
    if (!self) return nullptr;
    // An omitted object gives an empty cell. An explicit None is a different case: None does not
    // support weak references, so it raises TypeError.
    if (obj && weak_store(self.get(), obj) < 0) return nullptr;
    return self.release();
}

// The name is optional in the argument list only so that a missing name gets
// the same ValueError as None.
static PyObject *param_ref_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (ref_no_kwargs(kwds, "ParamRef") < 0) return nullptr;
    PyObject *name = nullptr, *dflt = nullptr;
    if (!PyArg_ParseTuple(args, "|OO:ParamRef", &name, &dflt)) return nullptr;
    // The native constructor does the name check, so both routes to a ParamRef give the same
    // error.
    return QelParamRef_New(name, dflt);
}

// ---------------------------------------------------------------------------
// Type objects

static PyMethodDef ref_methods[] = {
    {"deref", ref_m_deref, METH_NOARGS, nullptr},
    {"store", ref_m_store, METH_O, nullptr},
    {"clear", ref_m_clear, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The setter slots are NULL throughout these tables, which makes the attributes read-only in
// Python.
static PyGetSetDef ref_getset[] = {
    {"empty", ref_get_empty, nullptr, nullptr, nullptr},
    {"name", ref_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The emptiness rule decides the truth of a cell in conditions such as "if ref:".
static PyNumberMethods ref_as_number = {
    .nb_bool = ref_bool,
};

#define QEL_REF_KIND_METHOD_TABLE(kind)                            \
    static PyMethodDef kind##_methods[] = {                        \
        {"deref", kind##_m_deref, METH_NOARGS, nullptr},           \
        {"store", kind##_m_store, METH_O, nullptr},                \
        {"clear", kind##_m_clear, METH_NOARGS, nullptr},           \
        {nullptr, nullptr, 0, nullptr},                            \
    };
// The tables pair with the wrappers by prefix. Each defines all three methods, so none of these
// five kinds falls back on Ref's versions in normal use.
QEL_REF_KIND_METHOD_TABLE(attribute)
QEL_REF_KIND_METHOD_TABLE(item)
QEL_REF_KIND_METHOD_TABLE(dynamic)
QEL_REF_KIND_METHOD_TABLE(weak)
QEL_REF_KIND_METHOD_TABLE(param)
#undef QEL_REF_KIND_METHOD_TABLE

static PyMethodDef constant_methods[] = {
    {"store", readonly_m_store, METH_O, nullptr},
    {"clear", constant_m_clear, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// There is no clear here: the one inherited from Ref drops the cached value, and the getter stays
// for the next deref.
static PyMethodDef memoized_methods[] = {
    {"deref", memoized_m_deref, METH_NOARGS, nullptr},
    {"store", readonly_m_store, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Here "empty" must replace Ref's version, which would look only at obj and call the reference
// full while the attribute is missing. The name getter is inherited.
static PyGetSetDef attribute_getset[] = {
    {"empty", attribute_get_empty, nullptr, nullptr, nullptr},
    {"obj", ref_get_obj, nullptr, nullptr, nullptr},
    {"attr", attribute_get_attr, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyGetSetDef item_getset[] = {
    {"empty", item_get_empty, nullptr, nullptr, nullptr},
    {"obj", ref_get_obj, nullptr, nullptr, nullptr},
    {"key", item_get_key, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Replaces Ref's "empty", which would read a missing test as an empty cell, whereas
// dynamic_is_empty reads it as full.
static PyGetSetDef dynamic_getset[] = {
    {"empty", dynamic_get_empty, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyGetSetDef weak_getset[] = {
    {"empty", weak_get_empty, nullptr, nullptr, nullptr},
    {"name", ref_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Ref's "empty" would report on the default kept in obj, so this kind supplies its own test of the
// binding.
static PyGetSetDef param_getset[] = {
    {"empty", param_get_empty, nullptr, nullptr, nullptr},
    {"name", ref_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The only type of the family with the base-type flag. ref_static_type, the freelist test and the
// generic protocol all build on the fact that a Python subclass can derive from no other kind.
PyTypeObject QelRefType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Ref",
    .tp_basicsize = sizeof(QelRef),
    .tp_dealloc = ref_dealloc,
    .tp_repr = ref_repr,
    .tp_as_number = &ref_as_number,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A reference cell: Ref([name[, value]])",
    .tp_traverse = ref_traverse,
    .tp_clear = ref_clear_fields,
    .tp_methods = ref_methods,
    .tp_getset = ref_getset,
    .tp_init = ref_init,
    .tp_new = ref_new,
};

// Fills the slots every kind other than Ref shares.
#define QEL_REF_KIND_TYPE(Type, Name, Struct, Doc, traverse, clear, methods, getset, newfn) \
    PyTypeObject Type = {                                                                   \
        PyVarObject_HEAD_INIT(nullptr, 0)                                                   \
        .tp_name = "qelvani.lib." Name,                                                     \
        .tp_basicsize = sizeof(Struct),                                                     \
        .tp_dealloc = ref_dealloc,                                                          \
        .tp_repr = ref_repr,                                                                \
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,                                \
        .tp_doc = Doc,                                                                      \
        .tp_traverse = traverse,                                                            \
        .tp_clear = clear,                                                                  \
        .tp_methods = methods,                                                              \
        .tp_getset = getset,                                                                \
        .tp_base = &QelRefType,                                                             \
        .tp_init = ref_kind_init,                                                           \
        .tp_new = newfn,                                                                    \
    };

// Each kind has Ref as its base and inherits its truth slot and any method it does not list. Kinds
// without extra fields use the plain struct with the shared traverse and clear; the others must
// pass their own pair.
QEL_REF_KIND_TYPE(QelAttributeRefType, "AttributeRef", QelAttributeRef,
                  "A reference to an attribute: AttributeRef(name, obj, attr)",
                  attribute_ref_traverse, attribute_ref_clear_fields, attribute_methods,
                  attribute_getset, attribute_ref_new)
QEL_REF_KIND_TYPE(QelItemRefType, "ItemRef", QelItemRef,
                  "A reference to an item: ItemRef(name, obj, key)", item_ref_traverse,
                  item_ref_clear_fields, item_methods, item_getset, item_ref_new)
QEL_REF_KIND_TYPE(QelDynamicRefType, "DynamicRef", QelDynamicRef,
                  "A reference through callables: DynamicRef(name, deref[, store[, clear[, "
                  "empty]]])",
                  dynamic_ref_traverse, dynamic_ref_clear_fields, dynamic_methods,
                  dynamic_getset, dynamic_ref_new)
QEL_REF_KIND_TYPE(QelConstantRefType, "ConstantRef", QelRef,
                  "A reference to a fixed value: ConstantRef(name, value)", ref_traverse,
                  ref_clear_fields, constant_methods, nullptr, constant_ref_new)
QEL_REF_KIND_TYPE(QelMemoizedRefType, "MemoizedRef", QelMemoizedRef,
                  "A reference to a value computed once: MemoizedRef(name, getter)",
                  memoized_ref_traverse, memoized_ref_clear_fields, memoized_methods, nullptr,
                  memoized_ref_new)
QEL_REF_KIND_TYPE(QelWeakRefType, "WeakRef", QelRef,
                  "A reference holding its value weakly: WeakRef([name[, obj]])", ref_traverse,
                  ref_clear_fields, weak_methods, weak_getset, weak_ref_new)
QEL_REF_KIND_TYPE(QelParamRefType, "ParamRef", QelRef,
                  "A reference to a dynamic parameter: ParamRef(name[, default])", ref_traverse,
                  ref_clear_fields, param_methods, param_getset, param_ref_new)
#undef QEL_REF_KIND_TYPE

// ---------------------------------------------------------------------------
// Module function and unit life cycle

// deref(ref): the reference's own deref method, so that a Python override is
// honoured for every kind.
static PyObject *m_deref(PyObject *, PyObject *ref) {
    // Unlike QelRef_Deref this makes no type test, so any object with a deref method is accepted
    // and one without raises AttributeError.
    return PyObject_CallMethodNoArgs(ref, str_deref);
}

static PyMethodDef ref_module_methods[] = {
    {"deref", m_deref, METH_O, "deref(ref) -> the value the reference holds"},
    {nullptr, nullptr, 0, nullptr},
};

static int intern_once(PyObject **slot, const char *text) {
    // A filled slot is left alone, so initialising again neither leaks a string nor replaces one
    // that live cells use as their name.
    if (*slot) return 0;
    *slot = PyUnicode_InternFromString(text);
    return *slot ? 0 : -1;
}

int qelvani_ref_init(PyObject *module) {
    PyTypeObject *types[] = {&QelRefType,         &QelAttributeRefType, &QelItemRefType,
                             &QelDynamicRefType,  &QelConstantRefType,  &QelMemoizedRefType,
                             &QelWeakRefType,     &QelParamRefType};
    for (PyTypeObject *t : types) {
        // The types must be ready before any cell is allocated, since readying fills in inherited
        // slots such as tp_alloc and tp_free that the allocation and deallocation paths call.
        if (PyType_Ready(t) < 0) return -1;
    }
    // The names are interned before the types are published below, so no Python code can make a
    // cell while a default name is missing. If one fails, those already made stay for a later
    // attempt.
    if (intern_once(&str_dflt_ref, "<Ref>") < 0 ||
        intern_once(&str_dflt_attribute, "<AttributeRef>") < 0 ||
        intern_once(&str_dflt_item, "<ItemRef>") < 0 ||
        intern_once(&str_dflt_dynamic, "<DynamicRef>") < 0 ||
        intern_once(&str_dflt_constant, "<ConstantRef>") < 0 ||
        intern_once(&str_dflt_memoized, "<MemoizedRef>") < 0 ||
        intern_once(&str_dflt_weak, "<WeakRef>") < 0 || intern_once(&str_deref, "deref") < 0 ||
        intern_once(&str_store, "store") < 0 || intern_once(&str_clear, "clear") < 0 ||
        intern_once(&str_empty, "empty") < 0) {
        return -1;
    }
    for (PyTypeObject *t : types) {
        if (qel_module_add_type(module, t) < 0) return -1;
    }
    return PyModule_AddFunctions(module, ref_module_methods);
}

int qelvani_ref_clear(PyObject *module) {
    // The cells are freed directly and not through ref_dealloc: their names are already released,
    // and obj is only the link, which must not be treated as an owned reference.
    while (QelRef *r = ref_freelist) {
        // The next link is saved before the cell that contains it is freed.
        ref_freelist = reinterpret_cast<QelRef *>(r->obj);
        PyObject_GC_Del(r);
    }
    // Resetting the count along with the list lets cells that die later be kept again, up to the
    // same limit.
    ref_freecount = 0;
    // Live cells hold their own references to their names, so they outlast this. The slots become
    // NULL, and intern_once fills them again at the next initialisation.
    Py_CLEAR(str_dflt_ref);
    Py_CLEAR(str_dflt_attribute);
    Py_CLEAR(str_dflt_item);
    Py_CLEAR(str_dflt_dynamic);
    Py_CLEAR(str_dflt_constant);
    Py_CLEAR(str_dflt_memoized);
    Py_CLEAR(str_dflt_weak);
    Py_CLEAR(str_deref);
    Py_CLEAR(str_store);
    Py_CLEAR(str_clear);
    Py_CLEAR(str_empty);
    return 0;
}
