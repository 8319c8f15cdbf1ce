// Instance calls, class building, and the `Procedure` and `IterFunction`
// demand subtypes.
//
// Class building follows the host's own construction rules (bases resolved
// through __mro_entries__, the most derived metaclass, __prepare__) on a copy
// of the class body's namespace in which the language's callables under
// special-method names are wrapped once, so that host protocols calling them
// get a value at once: `__init__` in a Procedure, a generator `__iter__` in an
// IterFunction, the other special methods in a demand, and `__new__` and the
// implicit class methods in a staticmethod or classmethod around a demand.
#include "object.h"

#include <cstddef>
#include <utility>

#include "bytecode.h"
#include "demand.h"
#include "dynchain.h"
#include "eval/eval_await.h"
#include "eval/eval_call.h"
#include "func.h"
#include "iter.h"
#include "iterate.h"
#include "namespace.h"
#include "owned.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Interned names

static PyObject *str_call = nullptr;
static PyObject *str_func = nullptr;
static PyObject *str_class = nullptr;
static PyObject *str_iter = nullptr;
static PyObject *str_mro_entries = nullptr;
static PyObject *str_orig_bases = nullptr;

// Names whose evaluator-callable values become a Procedure.
static const char *const procedure_name_table[] = {"__init__"};
// Names whose values become a staticmethod around a demand.
static const char *const static_name_table[] = {"__new__"};
// Names whose values become a classmethod around a demand.
static const char *const class_name_table[] = {"__init_subclass__", "__class_getitem__",
                                               "__subclasshook__"};
// Special-method names whose evaluator-callable values are wrapped in demand.
static const char *const demand_dunders[] = {
    "__repr__",       "__str__",       "__format__",      "__bytes__",        "__hash__",
    "__bool__",       "__eq__",        "__ne__",          "__lt__",           "__le__",
    "__gt__",         "__ge__",        "__getattr__",     "__getattribute__", "__setattr__",
    "__delattr__",    "__dir__",       "__get__",         "__set__",          "__delete__",
    "__set_name__",   "__len__",       "__length_hint__", "__getitem__",      "__setitem__",
    "__delitem__",    "__missing__",   "__iter__",        "__next__",         "__reversed__",
    "__contains__",   "__add__",       "__radd__",        "__iadd__",         "__sub__",
    "__rsub__",       "__isub__",      "__mul__",         "__rmul__",         "__imul__",
    "__matmul__",     "__rmatmul__",   "__imatmul__",     "__truediv__",      "__rtruediv__",
    "__itruediv__",   "__floordiv__",  "__rfloordiv__",   "__ifloordiv__",    "__mod__",
    "__rmod__",       "__imod__",      "__divmod__",      "__rdivmod__",      "__pow__",
    "__rpow__",       "__ipow__",      "__lshift__",      "__rlshift__",      "__ilshift__",
    "__rshift__",     "__rrshift__",   "__irshift__",     "__and__",          "__rand__",
    "__iand__",       "__xor__",       "__rxor__",        "__ixor__",         "__or__",
    "__ror__",        "__ior__",       "__neg__",         "__pos__",          "__abs__",
    "__invert__",     "__complex__",   "__int__",         "__float__",        "__index__",
    "__round__",      "__trunc__",     "__floor__",       "__ceil__",         "__enter__",
    "__exit__",       "__reduce__",    "__reduce_ex__",   "__getstate__",     "__setstate__",
    "__getnewargs__", "__getnewargs_ex__", "__copy__",    "__deepcopy__",     "__sizeof__",
    "__fspath__",     "__del__",       "__instancecheck__", "__subclasscheck__",
};
static_assert(sizeof(demand_dunders) / sizeof(demand_dunders[0]) == 99,
              "the demand-wrapped special-method names");

// The number of entries of a string table.
template <size_t N>
constexpr size_t table_len(const char *const (&)[N]) {
    return N;
}

// The interned name lists, each ending with a null entry.
static PyObject *procedure_names[table_len(procedure_name_table) + 1];
static PyObject *static_names[table_len(static_name_table) + 1];
static PyObject *class_names[table_len(class_name_table) + 1];
static PyObject *demand_names[table_len(demand_dunders) + 1];

// Interns a name into its static when the static is still null. 0 or -1.
static int intern_name(PyObject **slot, const char *text) {
    if (*slot) return 0;
    *slot = PyUnicode_InternFromString(text);
    return *slot ? 0 : -1;
}

// Fills a null-terminated list from its string table, interning each entry
// afresh. 0, or -1 at the first failure.
static int intern_name_list(PyObject **list, const char *const *table, size_t n) {
    for (size_t i = 0; i < n; i++) {
        Py_XSETREF(list[i], PyUnicode_InternFromString(table[i]));
        if (!list[i]) return -1;
    }
    list[n] = nullptr;
    return 0;
}

// Releases every entry of a null-terminated list, nulling each.
static void clear_name_list(PyObject **list) {
    for (; *list; list++) Py_CLEAR(*list);
}

// ---------------------------------------------------------------------------
// Instance calls

// The call slot of marked classes; the host-level call of their instances.
PyObject *qel_instance_call(PyObject *self, PyObject *args, PyObject *kwds) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject *found = str_call ? _PyType_Lookup(tp, str_call) : nullptr;
    if (!found) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", tp->tp_name);
        return nullptr;
    }
    // Held across the binding: host code run by it may change the type.
    OwnObj held = OwnObj::borrow(found);
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    OwnObj fn = get ? OwnObj::steal(get(found, self, reinterpret_cast<PyObject *>(tp)))
                    : std::move(held);
    if (!fn) return nullptr;
    return PyObject_Call(fn.get(), args, kwds);
}

// Served by the host's type attribute cache; raises nothing.
PyObject *qel_instance_call_target(PyObject *self, int *binds) {
    *binds = 0;
    PyObject *found = str_call ? _PyType_Lookup(Py_TYPE(self), str_call) : nullptr;
    if (!found || !qel_callable_check(found)) return nullptr;
    *binds = Py_TYPE(found)->tp_descr_get ? 1 : 0;
    return found;
}

// Applied once, when the class is built; later changes of __call__ are not
// followed.
void install_call_sentinel(PyTypeObject *type) {
    PyObject *found = str_call ? _PyType_Lookup(type, str_call) : nullptr;
    if (!found || !qel_callable_check(found)) return;
    type->tp_call = qel_instance_call;
    PyType_Modified(type);
}

// Marks the Procedure under the class's own "__init__" as made for the
// class, so that a compiled call site may construct exactly this class
// inline (eval_call_class); any other class finding it takes the host's
// call.
static void mark_built_init(PyTypeObject *type) {
    PyObject *dict = type->tp_dict;
    PyObject *init = dict && PyDict_CheckExact(dict) ? PyDict_GetItemWithError(dict, procedure_names[0])
                                                     : nullptr;
    if (!init) {
        PyErr_Clear();
        return;
    }
    if (Py_IS_TYPE(init, &QelProcedureCallableType.type))
        reinterpret_cast<QelDemandObject *>(init)->built_for = type;
}

// ---------------------------------------------------------------------------
// Class building: the wrapping passes

// True when a namespace key names "__class__": that very interned object or
// a str equal to it.
static bool is_class_key(PyObject *key) {
    if (key == str_class) return true;
    return PyUnicode_Check(key) && PyUnicode_Compare(key, str_class) == 0;
}

// A new dict with every entry of the class body's namespace except
// "__class__", in the order of its keys; NULL with an exception set.
static PyObject *build_default_namespace(PyObject *ns) {
    OwnObj keys = OwnObj::steal(PyMapping_Keys(ns));
    if (!keys) return nullptr;
    OwnObj copy = OwnObj::steal(PyDict_New());
    if (!copy) return nullptr;
    // The keys are a list of our own, so host code run below cannot change
    // what is walked.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); i++) {
        PyObject *key = PyList_GET_ITEM(keys.get(), i);
        if (is_class_key(key)) continue;
        OwnObj value = OwnObj::steal(PyObject_GetItem(ns, key));
        if (!value || PyDict_SetItem(copy.get(), key, value.get()) < 0) return nullptr;
    }
    return copy.release();
}

// The value under name in the copy (a new reference), NULL when absent
// (no error) or on failure (error set).
static PyObject *copy_lookup(PyObject *copy, PyObject *name) {
    PyObject *value = nullptr;
    if (PyDict_GetItemRef(copy, name, &value) < 0) return nullptr;
    return value;
}

// Replaces each evaluator-callable value under the listed names by the
// wrapper `wrap` makes of it, when that is another object. 0 or -1.
static int wrap_names_with(PyObject *copy, PyObject *const *names, PyObject *(*wrap)(PyObject *)) {
    for (; *names; names++) {
        OwnObj value = OwnObj::steal(copy_lookup(copy, *names));
        if (!value) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        if (!qel_callable_check(value.get())) continue;
        OwnObj wrapped = OwnObj::steal(wrap(value.get()));
        if (!wrapped) return -1;
        if (wrapped.get() != value.get() && PyDict_SetItem(copy, *names, wrapped.get()) < 0) return -1;
    }
    return 0;
}

// `Procedure(value)`.
static PyObject *procedure_wrap(PyObject *value) {
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&QelProcedureCallableType.type), value);
}

// The Procedure pass.
static int wrap_name_list(PyObject *copy, PyObject *const *names) {
    return wrap_names_with(copy, names, procedure_wrap);
}

// The iterator pass: an "__iter__" that is exactly a function over yielding
// code becomes an IterFunction.
static int wrap_iter_function(PyObject *copy) {
    OwnObj value = OwnObj::steal(copy_lookup(copy, str_iter));
    if (!value) return PyErr_Occurred() ? -1 : 0;
    if (!QelFunction_Check(value.get())) return 0;
    QelCode *code = reinterpret_cast<QelCode *>(qel_function_cast(value.get())->code);
    if (!code || !(code->flags & QEL_CODE_YIELDS)) return 0;
    OwnObj wrapped = OwnObj::steal(
        PyObject_CallOneArg(reinterpret_cast<PyObject *>(&QelIterFunctionType.type), value.get()));
    if (!wrapped) return -1;
    return PyDict_SetItem(copy, str_iter, wrapped.get());
}

// The demand pass over the special-method names.
static int demand_wrap_namespace(PyObject *copy) {
    return wrap_names_with(copy, demand_names, QelDemand_New);
}

// A descriptor already around a demand stays the same object.
int canonicalize_name_list(PyObject *dict, PyObject *const *names, PyTypeObject *descr_type,
                           PyObject *(*make_descr)(PyObject *)) {
    for (; *names; names++) {
        OwnObj value = OwnObj::steal(copy_lookup(dict, *names));
        if (!value) {
            if (PyErr_Occurred()) return -1;
            continue;
        }
        bool described = Py_IS_TYPE(value.get(), descr_type);
        OwnObj candidate = described ? OwnObj::steal(PyObject_GetAttr(value.get(), str_func))
                                     : OwnObj::borrow(value.get());
        if (!candidate) return -1;
        if (!qel_callable_check(candidate.get())) continue;
        OwnObj wrapper = OwnObj::steal(QelDemand_New(candidate.get()));
        if (!wrapper) return -1;
        if (wrapper.get() == candidate.get() && described) continue;
        OwnObj descr = OwnObj::steal(make_descr(wrapper.get()));
        if (!descr || PyDict_SetItem(dict, *names, descr.get()) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Class building: bases, metaclass and class namespace

// The bases after __mro_entries__ (a new reference): a base that is not a
// class and has __mro_entries__ is replaced by the items of the tuple it
// returns for the whole bases tuple. When any base was replaced the copy
// records the original tuple under "__orig_bases__".
static PyObject *resolve_mro_entries(PyObject *bases, PyObject *copy) {
    OwnObj list;
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        OwnObj meth;
        if (!PyType_Check(base)) {
            PyObject *m = nullptr;
            if (PyObject_GetOptionalAttr(base, str_mro_entries, &m) < 0) return nullptr;
            meth = OwnObj::steal(m);
        }
        if (!meth) {
            if (list && PyList_Append(list.get(), base) < 0) return nullptr;
            continue;
        }
        OwnObj entries = OwnObj::steal(PyObject_CallOneArg(meth.get(), bases));
        if (!entries) return nullptr;
        if (!PyTuple_Check(entries.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return nullptr;
        }
        if (!list) {
            list = OwnObj::steal(PyTuple_GetSlice(bases, 0, i));
            if (!list) return nullptr;
            list = OwnObj::steal(PySequence_List(list.get()));
            if (!list) return nullptr;
        }
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(entries.get()); j++) {
            if (PyList_Append(list.get(), PyTuple_GET_ITEM(entries.get(), j)) < 0) return nullptr;
        }
    }
    if (!list) return Py_NewRef(bases);
    if (PyDict_SetItem(copy, str_orig_bases, bases) < 0) return nullptr;
    return PyList_AsTuple(list.get());
}

// The metaclass to call (a new reference): `type` when none is given; for a
// class, the most derived of it and the types of the bases that are classes
// (TypeError when they are unrelated); any other callable as it is.
static PyObject *resolve_metaclass(PyObject *metaclass, PyObject *bases) {
    PyObject *meta = metaclass ? metaclass : reinterpret_cast<PyObject *>(&PyType_Type);
    if (!PyType_Check(meta)) return Py_NewRef(meta);
    PyTypeObject *winner = reinterpret_cast<PyTypeObject *>(meta);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases); i++) {
        PyObject *base = PyTuple_GET_ITEM(bases, i);
        if (!PyType_Check(base)) continue;
        PyTypeObject *base_meta = Py_TYPE(base);
        if (PyType_IsSubtype(winner, base_meta)) continue;
        if (PyType_IsSubtype(base_meta, winner)) {
            winner = base_meta;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return Py_NewRef(reinterpret_cast<PyObject *>(winner));
}

// The class namespace: what the metaclass's __prepare__ returns for (name,
// bases), or a new dict when it has none. A new reference, or NULL.
static PyObject *resolve_prepare_namespace(PyObject *meta, PyObject *name, PyObject *bases) {
    PyObject *prepare = nullptr;
    if (PyObject_GetOptionalAttrString(meta, "__prepare__", &prepare) < 0) return nullptr;
    if (!prepare) return PyDict_New();
    OwnObj held = OwnObj::steal(prepare);
    return PyObject_CallFunctionObjArgs(prepare, name, bases, nullptr);
}

// Copies every entry of the copy, in order, into the class namespace by item
// assignment. 0 or -1.
static int fill_class_namespace(PyObject *cls_ns, PyObject *copy) {
    // The copy is private to class building: no host code can change it
    // while it is walked.
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy, &pos, &key, &value)) {
        OwnObj k = OwnObj::borrow(key);
        OwnObj v = OwnObj::borrow(value);
        if (PyObject_SetItem(cls_ns, k.get(), v.get()) < 0) return -1;
    }
    return 0;
}

// Stores the built class under "__class__" in the namespace passed in.
static int store_class_cell(PyObject *ns, PyObject *cls) {
    if (QelNamespace_CheckAny(ns)) return QelNamespace_Store(ns, str_class, cls);
    return PyObject_SetItem(ns, str_class, cls);
}

// The passes run on a copy of the body's namespace; the namespace passed in
// changes only when the class is stored under "__class__" at the end.
PyObject *qel_build_class(PyObject *name, PyObject *bases, PyObject *ns, PyObject *metaclass) {
    if (!name || !PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "name must be a str");
        return nullptr;
    }
    if (!bases || !ns) {
        PyErr_BadInternalCall();
        return nullptr;
    }
    if (!str_call) {
        PyErr_SetString(PyExc_SystemError, "class building is not initialised");
        return nullptr;
    }
    OwnObj base_tuple = PyTuple_CheckExact(bases) ? OwnObj::borrow(bases)
                                                  : OwnObj::steal(PySequence_Tuple(bases));
    if (!base_tuple) return nullptr;
    OwnObj copy = OwnObj::steal(build_default_namespace(ns));
    if (!copy) return nullptr;
    if (wrap_name_list(copy.get(), procedure_names) < 0 || wrap_iter_function(copy.get()) < 0 ||
        demand_wrap_namespace(copy.get()) < 0 ||
        canonicalize_name_list(copy.get(), static_names, &PyStaticMethod_Type, PyStaticMethod_New) < 0 ||
        canonicalize_name_list(copy.get(), class_names, &PyClassMethod_Type, PyClassMethod_New) < 0) {
        return nullptr;
    }
    OwnObj resolved = OwnObj::steal(resolve_mro_entries(base_tuple.get(), copy.get()));
    if (!resolved) return nullptr;
    OwnObj meta = OwnObj::steal(resolve_metaclass(metaclass, resolved.get()));
    if (!meta) return nullptr;
    OwnObj cls_ns = OwnObj::steal(resolve_prepare_namespace(meta.get(), name, resolved.get()));
    if (!cls_ns || fill_class_namespace(cls_ns.get(), copy.get()) < 0) return nullptr;
    copy.reset();
    OwnObj cls = OwnObj::steal(
        PyObject_CallFunctionObjArgs(meta.get(), name, resolved.get(), cls_ns.get(), nullptr));
    cls_ns.reset();
    meta.reset();
    resolved.reset();
    base_tuple.reset();
    if (!cls) return nullptr;
    if (PyType_Check(cls.get())) {
        install_call_sentinel(reinterpret_cast<PyTypeObject *>(cls.get()));
        mark_built_init(reinterpret_cast<PyTypeObject *>(cls.get()));
    }
    if (store_class_cell(ns, cls.get()) < 0) return nullptr;
    return cls.release();
}

// ---------------------------------------------------------------------------
// Procedure

// Drops the callable's result: a Procedure answers None.
static QelOpResult procedure_resume(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    if (!value) return qel_op_result(QEL_RES_RAISE);
    Py_DECREF(value);
    return QelNativeFrame_ReturnToCache(es, Py_NewRef(Py_None), nullptr);
}

// Shared state (none) lets a continuation capture a frame armed with it.
const QelResumeKind procedure_resume_kind = {
    "procedure", procedure_resume, nullptr, qel_resume_clone_shared, 1,
};

// The host call: the demand path, then None.
static PyObject *procedure_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                      PyObject *kwnames) {
    PyObject *res = QelDemand_CallVector(self, args, nargsf, kwnames);
    if (!res) return nullptr;
    Py_DECREF(res);
    Py_RETURN_NONE;
}

// The call from compiled code: the wrapped callable is called into a native
// frame that denies suspension and whose step drops the result. A Procedure
// may wrap another, so the native depth is counted.
static QelOpResult procedure_qel_vinstall(QelEvalState *es, PyObject *callable,
                                          PyObject *const *args, Py_ssize_t nargs,
                                          PyObject *kwnames, int tail_call) {
    PyObject *w = reinterpret_cast<QelDemandObject *>(callable)->wrapped;
    if (!w) {
        PyErr_SetString(PyExc_TypeError, "Procedure object is not initialized");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (Py_EnterRecursiveCall(" while calling a Procedure")) return qel_op_result(QEL_RES_RAISE);
    OwnObj wrapped = OwnObj::borrow(w);
    QelOpResult res = QelEvalState_CallInto(es, wrapped.get(), args, nargs, kwnames,
                                            &procedure_resume_kind, nullptr, QEL_FRAME_DENY_SUSPEND,
                                            tail_call);
    Py_LeaveRecursiveCall();
    return res;
}

// "<Procedure 'name'>".
static PyObject *procedure_repr(PyObject *self) { return qel_demand_repr_as(self, "Procedure"); }

// ---------------------------------------------------------------------------
// IterFunction

// The host call: the generator function is called as it is (calling it runs
// no code) and an async generator it makes is presented as a synchronous
// iterator. Host vector calls do not count the native depth, and an
// IterFunction may wrap another, so this call counts it.
static PyObject *iterfunction_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                         PyObject *kwnames) {
    PyObject *w = reinterpret_cast<QelDemandObject *>(self)->wrapped;
    if (!w) {
        PyErr_SetString(PyExc_TypeError, "IterFunction object is not initialized");
        return nullptr;
    }
    OwnObj wrapped = OwnObj::borrow(w);
    if (Py_EnterRecursiveCall(" while calling an IterFunction")) return nullptr;
    OwnObj res = OwnObj::steal(PyObject_Vectorcall(wrapped.get(), args, nargsf, kwnames));
    Py_LeaveRecursiveCall();
    if (!res || !QelAsyncGen_Check(res.get())) return res.release();
    return QelIterAdapt_PyIter(res.get());
}

// The call from compiled code: a plain call, so compiled code receives the
// async generator itself.
static QelOpResult iterfunction_qel_vinstall(QelEvalState *es, PyObject *callable,
                                             PyObject *const *args, Py_ssize_t nargs,
                                             PyObject *kwnames, int tail_call) {
    PyObject *w = reinterpret_cast<QelDemandObject *>(callable)->wrapped;
    if (!w) {
        PyErr_SetString(PyExc_TypeError, "IterFunction object is not initialized");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (Py_EnterRecursiveCall(" while calling an IterFunction")) return qel_op_result(QEL_RES_RAISE);
    OwnObj wrapped = OwnObj::borrow(w);
    QelOpResult res =
        QelEvalState_Call(es, wrapped.get(), args, nargs, kwnames, tail_call, nullptr, nullptr);
    Py_LeaveRecursiveCall();
    return res;
}

// "<IterFunction 'name'>".
static PyObject *iterfunction_repr(PyObject *self) { return qel_demand_repr_as(self, "IterFunction"); }

// ---------------------------------------------------------------------------
// The two types: the rest (layout, construction, binding, forwarded
// attributes, collection) is inherited from `demand`.

// `Procedure`.
QelEvaluatedTypeObject QelProcedureCallableType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.Procedure",
        .tp_basicsize = sizeof(QelDemandObject),
        .tp_vectorcall_offset = offsetof(QelDemandObject, vectorcall),
        .tp_repr = procedure_repr,
        .tp_call = PyVectorcall_Call,
        // Collection support comes with the inherited traverse and clear.
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        .tp_doc = "A Demand with no result: runs its wrapped callable on the demand path and "
                  "returns None",
        .tp_getset = qel_demand_getset,
        .tp_base = &QelDemandCallableType.type,
    },
    {procedure_qel_vinstall, nullptr, procedure_vectorcall},
    {},
};

// `IterFunction`.
QelEvaluatedTypeObject QelIterFunctionType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.IterFunction",
        .tp_basicsize = sizeof(QelDemandObject),
        .tp_vectorcall_offset = offsetof(QelDemandObject, vectorcall),
        .tp_repr = iterfunction_repr,
        .tp_call = PyVectorcall_Call,
        // Collection support comes with the inherited traverse and clear.
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
        .tp_doc = "A generator function bound as __iter__: called from Python, presents its "
                  "generator as an iterator",
        .tp_getset = qel_demand_getset,
        .tp_base = &QelDemandCallableType.type,
    },
    {iterfunction_qel_vinstall, nullptr, iterfunction_vectorcall},
    {},
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

// Interns the names (each static only when still null), fills the name lists
// and readies the two demand subtypes, which stay out of the module.
int qelvani_object_init(PyObject *module) {
    (void)module;
    if (intern_name(&str_call, "__call__") < 0 || intern_name(&str_func, "__func__") < 0 ||
        intern_name(&str_class, "__class__") < 0 || intern_name(&str_iter, "__iter__") < 0 ||
        intern_name(&str_mro_entries, "__mro_entries__") < 0 ||
        intern_name(&str_orig_bases, "__orig_bases__") < 0) {
        return -1;
    }
    if (intern_name_list(procedure_names, procedure_name_table, table_len(procedure_name_table)) < 0 ||
        intern_name_list(static_names, static_name_table, table_len(static_name_table)) < 0 ||
        intern_name_list(class_names, class_name_table, table_len(class_name_table)) < 0 ||
        intern_name_list(demand_names, demand_dunders, table_len(demand_dunders)) < 0) {
        return -1;
    }
    if (PyType_Ready(&QelProcedureCallableType.type) < 0) return -1;
    return PyType_Ready(&QelIterFunctionType.type);
}

// Releases every name, so that start-up may run again.
int qelvani_object_clear(PyObject *module) {
    (void)module;
    Py_CLEAR(str_call);
    Py_CLEAR(str_mro_entries);
    Py_CLEAR(str_orig_bases);
    Py_CLEAR(str_func);
    Py_CLEAR(str_class);
    Py_CLEAR(str_iter);
    clear_name_list(procedure_names);
    clear_name_list(static_names);
    clear_name_list(class_names);
    clear_name_list(demand_names);
    return 0;
}
