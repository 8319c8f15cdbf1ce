// The utilities unit: the printed form with its registry and module
// functions, and the string quoting that the pair renderings share.
#include "utils.h"

#include "demand.h"
#include "evaluated.h"
#include "owned.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Interned strings

namespace {

enum UtilsStrId {
    US_QUOTE,
    US_ESCAPED_QUOTE,
    US_QEL_REPR,
    US_COLON,
    US_EMPTY,
    US_DICT_RECURSE,
    US_DICT_EMPTY,
    US_DICT_OPEN,
    US_LIST_RECURSE,
    US_LIST_EMPTY,
    US_LIST_OPEN,
    US_TUPLE_RECURSE,
    US_TUPLE_EMPTY,
    US_TUPLE_OPEN,
    US_BRACE_CLOSE,
    US_BRACKET_CLOSE,
    US_SPACE,
    US_PAREN_CLOSE,
    US_COUNT,
};

const char *const utils_str_text[US_COUNT] = {
    "\"", "\\\"", "__qel_repr__", ": ", "", "#{...}", "#{}", "#{", "#[...]",
    "#[]", "#[", "#(...)", "#()", "#(", "}", "]", " ", ")",
};

PyObject *utils_strs[US_COUNT];

}  // namespace

// The interned string (borrowed), made on first use: other units register and
// render before this unit starts. NULL with an exception on failure.
static PyObject *ustr(UtilsStrId id) {
    if (!utils_strs[id]) utils_strs[id] = PyUnicode_InternFromString(utils_str_text[id]);
    return utils_strs[id];
}

// ---------------------------------------------------------------------------
// Registry

// Type object -> handler.
static PyObject *qel_utils_repr_registry = nullptr;

static int repr_registry_ensure() {
    if (!qel_utils_repr_registry) qel_utils_repr_registry = PyDict_New();
    return qel_utils_repr_registry ? 0 : -1;
}

int QelUtils_ReprRegister(PyObject *type, PyObject *handler) {
    if (!type || !PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_register: first argument must be a type");
        return -1;
    }
    if (!handler || (!PyCallable_Check(handler) && !qel_callable_check(handler))) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_register: second argument must be a callable");
        return -1;
    }
    if (repr_registry_ensure() < 0) return -1;
    return PyDict_SetItem(qel_utils_repr_registry, type, handler);
}

int QelUtils_ReprRegisterBuiltin(PyTypeObject *type) {
    PyObject *name = ustr(US_QEL_REPR);
    if (!name) return -1;
    OwnObj handler = OwnObj::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name));
    if (!handler) return -1;
    return QelUtils_ReprRegister(reinterpret_cast<PyObject *>(type), handler.get());
}

int QelUtils_ReprUnregister(PyObject *type) {
    if (!type || !PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_unregister: argument must be a type");
        return -1;
    }
    if (!qel_utils_repr_registry) return 0;
    return PyDict_Pop(qel_utils_repr_registry, type, nullptr) < 0 ? -1 : 0;
}

void QelUtils_ReprRegistryClear() {
    if (qel_utils_repr_registry) PyDict_Clear(qel_utils_repr_registry);
}

PyObject *QelUtils_ReprRegistrySnapshot() {
    if (!qel_utils_repr_registry) return PyDict_New();
    return PyDict_Copy(qel_utils_repr_registry);
}

// ---------------------------------------------------------------------------
// The printed form

PyObject *QelUtils_QuoteStr(PyObject *str) {
    PyObject *quote = ustr(US_QUOTE), *escaped = ustr(US_ESCAPED_QUOTE);
    if (!quote || !escaped) return nullptr;
    OwnObj body = OwnObj::steal(PyUnicode_Replace(str, quote, escaped, -1));
    if (!body) return nullptr;
    return PyUnicode_FromFormat("\"%U\"", body.get());
}

// A built-in handler: a host function with no bound self that takes no
// arguments. Its native function is called with the object as self.
static int repr_handler_is_native(PyObject *h) {
    if (!PyCFunction_Check(h) || PyCFunction_GET_SELF(h)) return 0;
    return (PyCFunction_GET_FLAGS(h) & ~METH_CLASS) == METH_NOARGS;
}

static PyObject *repr_call_handler(PyObject *handler, PyObject *obj) {
    if (repr_handler_is_native(handler)) {
        PyObject *res = PyCFunction_GET_FUNCTION(handler)(obj, nullptr);
        if (res && !PyUnicode_CheckExact(res)) {
            Py_DECREF(res);
            PyErr_SetString(PyExc_TypeError, "qel_repr handler must return str");
            return nullptr;
        }
        return res;
    }
    OwnObj args = OwnObj::steal(PyTuple_Pack(1, obj));
    if (!args) return nullptr;
    return Qelvani_DemandSync(handler, args.get(), nullptr);
}

static PyObject *repr_dispatch(PyObject *obj) {
    if (qel_utils_repr_registry) {
        // The first registered type on the tp_base chain wins (not the MRO).
        for (PyTypeObject *t = Py_TYPE(obj); t; t = t->tp_base) {
            PyObject *handler;
            int found = PyDict_GetItemRef(qel_utils_repr_registry, reinterpret_cast<PyObject *>(t),
                                          &handler);
            if (found < 0) return nullptr;
            if (found) {
                PyObject *res = repr_call_handler(handler, obj);
                Py_DECREF(handler);
                return res;
            }
        }
    }
    PyObject *name = ustr(US_QEL_REPR);
    if (!name) return nullptr;
    OwnObj method = OwnObj::steal(PyObject_GetAttr(obj, name));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return PyObject_Repr(obj);
    }
    PyObject *res = Qelvani_DemandSync(method.get(), nullptr, nullptr);
    if (res && !PyUnicode_CheckExact(res)) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_TypeError, "__qel_repr__ must return str");
        return nullptr;
    }
    return res;
}

// The container handlers recurse through this function without passing the
// host's own guarded calls, so it guards the native stack itself.
PyObject *QelUtils_Repr(PyObject *obj) {
    if (PyUnicode_CheckExact(obj)) return QelUtils_QuoteStr(obj);
    if (Py_EnterRecursiveCall(" while getting the printed form of an object")) return nullptr;
    PyObject *res = repr_dispatch(obj);
    Py_LeaveRecursiveCall();
    return res;
}

// ---------------------------------------------------------------------------
// Built-in handlers

static PyObject *handler_type_error(const char *name, const char *expected, PyObject *got) {
    PyErr_Format(PyExc_TypeError, "%s takes a %s, not %s", name, expected,
                 got ? Py_TYPE(got)->tp_name : "nothing");
    return nullptr;
}

static int parts_push(PyObject *parts, PyObject *item) {
    if (!item) return -1;
    int rc = PyList_Append(parts, item);
    Py_DECREF(item);
    return rc;
}

static int parts_push_str(PyObject *parts, UtilsStrId id) {
    PyObject *s = ustr(id);
    return s ? PyList_Append(parts, s) : -1;
}

static PyObject *parts_join(PyObject *parts) {
    PyObject *empty = ustr(US_EMPTY);
    return empty ? PyUnicode_Join(empty, parts) : nullptr;
}

// Renders the items of a list or tuple between open and close, separated by
// spaces. The length is read again each round because rendering an item may
// change a list; each item is held while it is rendered.
static PyObject *render_sequence(PyObject *seq, UtilsStrId open, UtilsStrId close) {
    OwnObj parts = OwnObj::steal(PyList_New(0));
    if (!parts || parts_push_str(parts.get(), open) < 0) return nullptr;
    int is_list = PyList_Check(seq);
    for (Py_ssize_t i = 0;; i++) {
        Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        if (i >= n) break;
        OwnObj item = OwnObj::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
        if (i > 0 && parts_push_str(parts.get(), US_SPACE) < 0) return nullptr;
        if (parts_push(parts.get(), QelUtils_Repr(item.get())) < 0) return nullptr;
    }
    if (parts_push_str(parts.get(), close) < 0) return nullptr;
    return parts_join(parts.get());
}

// Shared frame of the container handlers: the empty form, the host's repr
// recursion guard (a container met again while printed gives the recursive
// form) and the rendering itself.
template <typename Render>
static PyObject *render_container(PyObject *self, Py_ssize_t size, UtilsStrId empty,
                                  UtilsStrId recurse, Render render) {
    if (size == 0) return Py_XNewRef(ustr(empty));
    int entered = Py_ReprEnter(self);
    if (entered < 0) return nullptr;
    if (entered > 0) return Py_XNewRef(ustr(recurse));
    PyObject *res = render(self);
    Py_ReprLeave(self);
    return res;
}

static PyObject *list_qel_repr(PyObject *self, PyObject *) {
    if (!self || !PyList_Check(self)) return handler_type_error("list_qel_repr", "list", self);
    return render_container(self, PyList_GET_SIZE(self), US_LIST_EMPTY, US_LIST_RECURSE,
                            [](PyObject *s) { return render_sequence(s, US_LIST_OPEN, US_BRACKET_CLOSE); });
}

static PyObject *tuple_qel_repr(PyObject *self, PyObject *) {
    if (!self || !PyTuple_Check(self)) return handler_type_error("tuple_qel_repr", "tuple", self);
    return render_container(self, PyTuple_GET_SIZE(self), US_TUPLE_EMPTY, US_TUPLE_RECURSE,
                            [](PyObject *s) { return render_sequence(s, US_TUPLE_OPEN, US_PAREN_CLOSE); });
}

// Entries in the dictionary's order; key and value are held while rendered.
static PyObject *render_dict(PyObject *dict) {
    OwnObj parts = OwnObj::steal(PyList_New(0));
    if (!parts || parts_push_str(parts.get(), US_DICT_OPEN) < 0) return nullptr;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    int first = 1;
    while (PyDict_Next(dict, &pos, &k, &v)) {
        OwnObj key = OwnObj::borrow(k), value = OwnObj::borrow(v);
        if (!first && parts_push_str(parts.get(), US_SPACE) < 0) return nullptr;
        first = 0;
        if (parts_push(parts.get(), QelUtils_Repr(key.get())) < 0 ||
            parts_push_str(parts.get(), US_COLON) < 0 ||
            parts_push(parts.get(), QelUtils_Repr(value.get())) < 0) {
            return nullptr;
        }
    }
    if (parts_push_str(parts.get(), US_BRACE_CLOSE) < 0) return nullptr;
    return parts_join(parts.get());
}

static PyObject *dict_qel_repr(PyObject *self, PyObject *) {
    if (!self || !PyDict_Check(self)) return handler_type_error("dict_qel_repr", "dict", self);
    return render_container(self, PyDict_GET_SIZE(self), US_DICT_EMPTY, US_DICT_RECURSE,
                            render_dict);
}

// Classes made by a metaclass are instances of a subclass of type and reach
// this handler through the tp_base chain, so subclasses are accepted.
static PyObject *type_qel_repr(PyObject *self, PyObject *) {
    if (!self || !PyType_Check(self)) return handler_type_error("type_qel_repr", "type", self);
    return PyObject_Repr(self);
}

static PyObject *ellipsis_qel_repr(PyObject *self, PyObject *) {
    if (self != Py_Ellipsis) {
        return handler_type_error("ellipsis_qel_repr", Py_TYPE(Py_Ellipsis)->tp_name, self);
    }
    return PyUnicode_FromString("...");
}

static PyMethodDef builtin_handler_defs[] = {
    {"list_qel_repr", list_qel_repr, METH_NOARGS, nullptr},
    {"tuple_qel_repr", tuple_qel_repr, METH_NOARGS, nullptr},
    {"dict_qel_repr", dict_qel_repr, METH_NOARGS, nullptr},
    {"type_qel_repr", type_qel_repr, METH_NOARGS, nullptr},
    {"ellipsis_qel_repr", ellipsis_qel_repr, METH_NOARGS, nullptr},
};

static int register_builtin_handlers() {
    PyObject *types[] = {
        reinterpret_cast<PyObject *>(&PyList_Type), reinterpret_cast<PyObject *>(&PyTuple_Type),
        reinterpret_cast<PyObject *>(&PyDict_Type), reinterpret_cast<PyObject *>(&PyType_Type),
        reinterpret_cast<PyObject *>(Py_TYPE(Py_Ellipsis)),
    };
    for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        OwnObj fn = OwnObj::steal(PyCFunction_NewEx(&builtin_handler_defs[i], nullptr, nullptr));
        if (!fn || QelUtils_ReprRegister(types[i], fn.get()) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Module functions

static PyObject *m_qel_repr(PyObject *, PyObject *obj) { return QelUtils_Repr(obj); }

static PyObject *m_qel_repr_register(PyObject *, PyObject *args) {
    PyObject *type, *handler;
    if (!PyArg_ParseTuple(args, "OO", &type, &handler)) return nullptr;
    if (QelUtils_ReprRegister(type, handler) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *m_qel_repr_unregister(PyObject *, PyObject *args) {
    PyObject *type;
    if (!PyArg_ParseTuple(args, "O", &type)) return nullptr;
    if (QelUtils_ReprUnregister(type) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *m_qel_repr_registry_clear(PyObject *, PyObject *) {
    QelUtils_ReprRegistryClear();
    Py_RETURN_NONE;
}

static PyObject *m_qel_repr_registry_snapshot(PyObject *, PyObject *) {
    return QelUtils_ReprRegistrySnapshot();
}

static PyMethodDef utils_methods[] = {
    {"qel_repr", m_qel_repr, METH_O,
     "qel_repr(obj) -> str\nQelvani-style string: str uses double quotes; then type registry;\n"
     "then __qel_repr__; otherwise repr(obj)."},
    {"qel_repr_register", m_qel_repr_register, METH_VARARGS,
     "qel_repr_register(type, handler) -> None\nRegister a type-to-callable mapping for qel_repr. "
     "Handler receives\nthe object and must return str."},
    {"qel_repr_unregister", m_qel_repr_unregister, METH_VARARGS,
     "qel_repr_unregister(type) -> None\nRemove a type from the qel_repr registry if present."},
    {"qel_repr_registry_clear", m_qel_repr_registry_clear, METH_NOARGS,
     "qel_repr_registry_clear() -> None\nClear all qel_repr type registry entries."},
    {"qel_repr_registry_snapshot", m_qel_repr_registry_snapshot, METH_NOARGS,
     "qel_repr_registry_snapshot() -> dict\nReturn a shallow copy of the type registry for "
     "inspection."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_utils_init(PyObject *module) {
    if (!module) return -1;
    for (int i = 0; i < US_COUNT; i++) {
        if (!ustr(static_cast<UtilsStrId>(i))) return -1;
    }
    if (repr_registry_ensure() < 0) return -1;
    if (PyModule_AddFunctions(module, utils_methods) < 0) return -1;
    return register_builtin_handlers();
}

int qelvani_utils_clear(PyObject *module) {
    Py_CLEAR(qel_utils_repr_registry);
    for (PyObject *&s : utils_strs) Py_CLEAR(s);
    return 0;
}
