// The utilities unit: the utility functions with `apply` and `constantly`,
// the printed form with its registry and module functions, and the string
// quoting that the pair renderings share.
#include "utils.h"

#include <utility>

#include "callable.h"
#include "demand.h"
#include "eval/eval_call.h"
#include "evaluated.h"
#include "object.h"
#include "operator.h"
#include "owned.h"
#include "pair.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Interned strings

namespace {

// Provides general helpers to Python and to other C++ code: printing of objects, chained attribute
// and item access, builders, repeated application, apply and constantly. The module wrappers parse
// their arguments and hand over to the QelUtils functions, which report failure as null or -1 with
// an exception set. Printing runs from QelUtils_Repr through a registry keyed by type to a
// handler, and the container handlers call QelUtils_Repr again for their parts. The string table
// and the registry are shared state: both are filled on demand as well as by qelvani_utils_init,
// and qelvani_utils_clear empties them.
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

// Indexed by UtilsStrId, so the order must follow the enum: entry 5, US_DICT_RECURSE, is "#{...}"
// and entry 13, US_TUPLE_OPEN, is "#(". A new id needs its text at the same position, or the ids
// after it read the wrong string.
const char *const utils_str_text[US_COUNT] = {
    "\"", "\\\"", "__qel_repr__", ": ", "", "#{...}", "#{}", "#{", "#[...]",
    "#[]", "#[", "#(...)", "#()", "#(", "}", "]", " ", ")",
};

// Each filled slot owns one reference; a null slot means not made yet, or cleared at tear-down.
PyObject *utils_strs[US_COUNT];

}  // namespace

// The interned string (borrowed), made on first use: other units register and
// render before this unit starts. NULL with an exception on failure.
static PyObject *ustr(UtilsStrId id) {
    // A failed creation leaves the slot null, so the next call tries again.
    if (!utils_strs[id]) utils_strs[id] = PyUnicode_InternFromString(utils_str_text[id]);
    return utils_strs[id];
}

// ---------------------------------------------------------------------------
// Registry

// Type object -> handler.
static PyObject *qel_utils_repr_registry = nullptr;

// Creates the registry when it is first needed, because a type may be registered before
// qelvani_utils_init runs. Once the dictionary exists, this does nothing and succeeds.
static int repr_registry_ensure() {
    if (!qel_utils_repr_registry) qel_utils_repr_registry = PyDict_New();
    return qel_utils_repr_registry ? 0 : -1;
}

// Adds or replaces the handler of a type. Both arguments are checked before the registry is
// touched, so a rejected call changes nothing. The dictionary takes its own references, which
// keeps the type and its handler alive until they are unregistered or cleared.
int QelUtils_ReprRegister(PyObject *type, PyObject *handler) {
    if (!type || !PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_register: first argument must be a type");
        return -1;
    }
    // Two tests, because a callable of the evaluator is accepted as well as one the host itself
    // can call.
    if (!handler || (!PyCallable_Check(handler) && !qel_callable_check(handler))) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_register: second argument must be a callable");
        return -1;
    }
    if (repr_registry_ensure() < 0) return -1;
    return PyDict_SetItem(qel_utils_repr_registry, type, handler);
}

// Registers the type's own `__qel_repr__` attribute as its handler. The attribute lookup also
// finds an inherited one, and a type that has none fails with the lookup's AttributeError.
int QelUtils_ReprRegisterBuiltin(PyTypeObject *type) {
    PyObject *name = ustr(US_QEL_REPR);
    if (!name) return -1;
    OwnObj handler = OwnObj::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), name));
    if (!handler) return -1;
    return QelUtils_ReprRegister(reinterpret_cast<PyObject *>(type), handler.get());
}

// Removing a type that has no entry counts as success, whether the registry is missing or just
// lacks the key.
int QelUtils_ReprUnregister(PyObject *type) {
    if (!type || !PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_unregister: argument must be a type");
        return -1;
    }
    if (!qel_utils_repr_registry) return 0;
    // PyDict_Pop answers 1 for a removed key, 0 for an absent one and -1 for an error; the first
    // two both become 0 here.
    return PyDict_Pop(qel_utils_repr_registry, type, nullptr) < 0 ? -1 : 0;
}

// Empties the dictionary but keeps it. The built-in handlers go as well, so afterwards a plain
// list prints through the host's repr until a handler is registered for it again.
void QelUtils_ReprRegistryClear() {
    if (qel_utils_repr_registry) PyDict_Clear(qel_utils_repr_registry);
}

// Gives the caller a dictionary of its own, so changing it leaves the registry as it was. The
// types and handlers inside are the same objects.
PyObject *QelUtils_ReprRegistrySnapshot() {
    if (!qel_utils_repr_registry) return PyDict_New();
    return PyDict_Copy(qel_utils_repr_registry);
}

// ---------------------------------------------------------------------------
// The printed form

PyObject *QelUtils_QuoteStr(PyObject *str) {
    // Escapes the double quotes and wraps the text in a pair of them. Three characters a"b become
    // a\"b and then "a\"b", six characters with the outer quotes. Backslashes and newlines in the
    // text stay as they are.
    PyObject *quote = ustr(US_QUOTE), *escaped = ustr(US_ESCAPED_QUOTE);
    if (!quote || !escaped) return nullptr;
    OwnObj body = OwnObj::steal(PyUnicode_Replace(str, quote, escaped, -1));
    if (!body) return nullptr;
    return PyUnicode_FromFormat("\"%U\"", body.get());
}

// A built-in handler: a host function with no bound self that takes no
// arguments. Its native function is called with the object as self.
static int repr_handler_is_native(PyObject *h) {
    // A function with a bound self is refused, because its native code expects that self and not
    // the object being printed.
    if (!PyCFunction_Check(h) || PyCFunction_GET_SELF(h)) return 0;
    // METH_CLASS is masked out before the comparison; any other extra or different flag, such as
    // METH_O, sends the handler down the general path, since its native function would expect
    // other arguments.
    return (PyCFunction_GET_FLAGS(h) & ~METH_CLASS) == METH_NOARGS;
}

static PyObject *repr_call_handler(PyObject *handler, PyObject *obj) {
    if (repr_handler_is_native(handler)) {
        // Calls the C function directly, which saves an argument tuple; a METH_NOARGS function
        // gets null as its second argument.
        PyObject *res = PyCFunction_GET_FUNCTION(handler)(obj, nullptr);
        // An exact str is required, so an instance of a str subclass is refused too. A null result
        // skips the test and keeps the handler's own exception.
        if (res && !PyUnicode_CheckExact(res)) {
            Py_DECREF(res);
            PyErr_SetString(PyExc_TypeError, "qel_repr handler must return str");
            return nullptr;
        }
        return res;
    }
    // Any other handler receives the object as its single positional argument.
    OwnObj args = OwnObj::steal(PyTuple_Pack(1, obj));
    if (!args) return nullptr;
    return Qelvani_DemandSync(handler, args.get(), nullptr);
}

// Chooses how to print in three stages: a registered handler, then the object's `__qel_repr__`,
// then the host's repr. A dict subclass without an entry of its own reaches PyDict_Type on the
// chain and prints with the dict handler, even if it defines `__qel_repr__`.
static PyObject *repr_dispatch(PyObject *obj) {
    if (qel_utils_repr_registry) {
        // The first registered type on the tp_base chain wins (not the MRO).
        for (PyTypeObject *t = Py_TYPE(obj); t; t = t->tp_base) {
            PyObject *handler;
            // The lookup gives a new reference, so a handler that unregisters itself or clears the
            // registry while running stays alive until it returns.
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
    // Looked up on the object and not on its type, so an attribute set on a single instance counts
    // as well.
    OwnObj method = OwnObj::steal(PyObject_GetAttr(obj, name));
    if (!method) {
        // A missing attribute leads on to the plain repr; any other error raised by the lookup is
        // passed to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return PyObject_Repr(obj);
    }
    // The lookup has already bound the method to the object, so no arguments are passed.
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
    // Exact strings leave before the registry is consulted, so a handler registered for str serves
    // instances of its subclasses only.
    if (PyUnicode_CheckExact(obj)) return QelUtils_QuoteStr(obj);
    // Each successful enter needs its leave, so nothing may return between the two. On too deep a
    // nesting the enter sets a RecursionError and counts nothing, so no leave is due.
    if (Py_EnterRecursiveCall(" while getting the printed form of an object")) return nullptr;
    PyObject *res = repr_dispatch(obj);
    Py_LeaveRecursiveCall();
    return res;
}

// ---------------------------------------------------------------------------
// Built-in handlers

static PyObject *handler_type_error(const char *name, const char *expected, PyObject *got) {
    // The got argument may be null, when a handler was called with no object, and is then named
    // "nothing". The null returned lets a caller end with this call.
    PyErr_Format(PyExc_TypeError, "%s takes a %s, not %s", name, expected,
                 got ? Py_TYPE(got)->tp_name : "nothing");
    return nullptr;
}

// Takes over the reference to item and releases it, as the list holds its own. A null item is
// passed on as -1, so the result of a rendering call can be handed in unchecked.
static int parts_push(PyObject *parts, PyObject *item) {
    if (!item) return -1;
    int rc = PyList_Append(parts, item);
    Py_DECREF(item);
    return rc;
}

// The interned string is borrowed from the table, so nothing is released here, unlike in
// parts_push.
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
    // The pieces are collected in a list and joined once at the end. A list holding 1 and "a"
    // gives the pieces #[ then 1, a space, "a" and ], joined as #[1 "a"].
    OwnObj parts = OwnObj::steal(PyList_New(0));
    if (!parts || parts_push_str(parts.get(), open) < 0) return nullptr;
    // The kind is settled once, as an object cannot turn from a list into a tuple; the callers
    // have checked that it is one of the two.
    int is_list = PyList_Check(seq);
    for (Py_ssize_t i = 0;; i++) {
        Py_ssize_t n = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        if (i >= n) break;
        OwnObj item = OwnObj::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
        // The separator goes before each item except the first, so no space is left before the
        // closing bracket even if the list shrinks during the loop.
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
    // The size is tested first, so the short form needs no recursion guard. Py_XNewRef passes on a
    // null when the string could not be made.
    if (size == 0) return Py_XNewRef(ustr(empty));
    // Py_ReprEnter answers 1 when this object is already being printed further up. A list that
    // contains just itself enters once, meets itself inside and prints as #[#[...]].
    int entered = Py_ReprEnter(self);
    if (entered < 0) return nullptr;
    if (entered > 0) return Py_XNewRef(ustr(recurse));
    PyObject *res = render(self);
    // Runs whether the rendering worked or failed. Without it the container would stay marked, and
    // its next printing would give the recursive form.
    Py_ReprLeave(self);
    return res;
}

static PyObject *list_qel_repr(PyObject *self, PyObject *) {
    // Python code can take this handler out of a registry snapshot and call it by itself, and self
    // is then null; hence the check here and in the other handlers. Subclasses of list pass.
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
    // Builds key, colon, value, with a space between entries: a dictionary of 1 to "a" and 2 to
    // "b" gives #{1: "a" 2: "b"}. PyDict_Next lends its references, so both are taken before any
    // rendering runs host code.
    while (PyDict_Next(dict, &pos, &k, &v)) {
        OwnObj key = OwnObj::borrow(k), value = OwnObj::borrow(v);
        if (!first && parts_push_str(parts.get(), US_SPACE) < 0) return nullptr;
        first = 0;
        // The chain stops at the first failure, so the value is not rendered once the key has
        // failed and the exception stays the first one.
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
    // Having a handler for classes matters: a class that defines `__qel_repr__` for its instances
    // would otherwise be asked for that attribute itself, and the unbound function would be called
    // without an object.
    return PyObject_Repr(self);
}

static PyObject *ellipsis_qel_repr(PyObject *self, PyObject *) {
    // The ellipsis is a single object, so comparing identity is enough.
    if (self != Py_Ellipsis) {
        return handler_type_error("ellipsis_qel_repr", Py_TYPE(Py_Ellipsis)->tp_name, self);
    }
    return PyUnicode_FromString("...");
}

// The entries pair by position with the types array in register_builtin_handlers. The table must
// be static, because the function objects made from it keep pointers to their entries.
static PyMethodDef builtin_handler_defs[] = {
    {"list_qel_repr", list_qel_repr, METH_NOARGS, nullptr},
    {"tuple_qel_repr", tuple_qel_repr, METH_NOARGS, nullptr},
    {"dict_qel_repr", dict_qel_repr, METH_NOARGS, nullptr},
    {"type_qel_repr", type_qel_repr, METH_NOARGS, nullptr},
    {"ellipsis_qel_repr", ellipsis_qel_repr, METH_NOARGS, nullptr},
};

// Puts the five native handlers into the registry, replacing what is there for the same types.
// Position links the two arrays: types[2] is the dict type and builtin_handler_defs[2] its
// handler. A type added to one array needs its partner at the same index of the other.
static int register_builtin_handlers() {
    PyObject *types[] = {
        reinterpret_cast<PyObject *>(&PyList_Type), reinterpret_cast<PyObject *>(&PyTuple_Type),
        reinterpret_cast<PyObject *>(&PyDict_Type), reinterpret_cast<PyObject *>(&PyType_Type),
        reinterpret_cast<PyObject *>(Py_TYPE(Py_Ellipsis)),
    };
    for (size_t i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        // The null self, together with METH_NOARGS, is what repr_handler_is_native looks for, so
        // these handlers take the direct call.
        OwnObj fn = OwnObj::steal(PyCFunction_NewEx(&builtin_handler_defs[i], nullptr, nullptr));
        if (!fn || QelUtils_ReprRegister(types[i], fn.get()) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Repeated application, identity, builders

PyObject *QelUtils_Reapply(PyObject *func, PyObject *data, long long count) {
    // With count 3 the result is func(func(func(data))). A count of zero or less skips the loop
    // and gives data itself as a new reference.
    OwnObj cur = OwnObj::borrow(data);
    for (long long i = 0; i < count; i++) {
        // The current value is held until its successor exists; an exception from func ends the
        // loop and drops it.
        OwnObj next = OwnObj::steal(PyObject_CallOneArg(func, cur.get()));
        if (!next) return nullptr;
        cur = std::move(next);
    }
    return cur.release();
}

PyObject *QelUtils_Identity(PyObject *obj) { return Py_NewRef(obj); }

PyObject *QelUtils_BuildTuple(PyObject *const *args, Py_ssize_t n) {
    PyObject *tuple = PyTuple_New(n);
    if (!tuple) return nullptr;
    // PyTuple_SET_ITEM takes over the reference it is given, while args are borrowed, so a new one
    // is made for each slot.
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    return tuple;
}

PyObject *QelUtils_BuildList(PyObject *const *args, Py_ssize_t n) {
    PyObject *list = PyList_New(n);
    if (!list) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) PyList_SET_ITEM(list, i, Py_NewRef(args[i]));
    return list;
}

// Added in order, so of equal elements the first one stays.
PyObject *QelUtils_BuildSet(PyObject *const *args, Py_ssize_t n) {
    OwnObj set = OwnObj::steal(PySet_New(nullptr));
    if (!set) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        // An unhashable element fails here, and the half-built set is released by its handle.
        if (PySet_Add(set.get(), args[i]) < 0) return nullptr;
    }
    return set.release();
}

PyObject *QelUtils_BuildStr(PyObject *const *args, Py_ssize_t n) {
    return QelOperator_BuildStr(args, n);
}

int QelUtils_ListAppend(PyObject *list, PyObject *item) {
    // List subclasses pass the test, and the append below works on the list directly, without
    // calling an append method the subclass may override.
    if (!PyList_Check(list)) {
        PyErr_Format(PyExc_TypeError, "list_append requires list, not %R", list);
        return -1;
    }
    return PyList_Append(list, item);
}

// ---------------------------------------------------------------------------
// Chained access

enum StarWalk {
    STAR_DONE = 0,        // *out holds the last object
    STAR_BAD_STEPS = -1,  // the step list could not be used; the error passes
    STAR_STEP_FAILED = -2,  // a lookup failed; the caller decides on its error
};

// Walks from obj through each element of steps, by attribute or by item.
// Each intermediate is released once the next one is had.
static StarWalk star_walk(PyObject *obj, PyObject *steps, int by_item, PyObject **out) {
    // A tuple made up front fixes the steps, so a lookup that changes the caller's list cannot
    // alter the walk. Any iterable will do, including a string: "ab" is walked as the two steps
    // "a" and "b".
    OwnObj seq = OwnObj::steal(PySequence_Tuple(steps));
    if (!seq) return STAR_BAD_STEPS;
    Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    // No steps at all is a ValueError and does not answer obj itself.
    if (n == 0) {
        PyErr_SetString(PyExc_ValueError, by_item ? "keylist is empty" : "attrlist is empty");
        return STAR_BAD_STEPS;
    }
    OwnObj cur = OwnObj::borrow(obj);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *step = PyTuple_GET_ITEM(seq.get(), i);
        // With the names "a" and "b" the first round gets obj.a and the second gets b from that;
        // by item it is obj["a"]["b"].
        OwnObj next = OwnObj::steal(by_item ? PyObject_GetItem(cur.get(), step)
                                            : PyObject_GetAttr(cur.get(), step));
        if (!next) return STAR_STEP_FAILED;
        cur = std::move(next);
    }
    *out = cur.release();
    return STAR_DONE;
}

// A getter: the last object, or the default when a step failed with the
// given error and a default was given.
static PyObject *star_get(PyObject *obj, PyObject *steps, PyObject *dflt, int by_item,
                          PyObject *absent) {
    PyObject *res;
    StarWalk rc = star_walk(obj, steps, by_item, &res);
    if (rc == STAR_DONE) return res;
    // The default covers a failed step alone. An unusable or empty step list still raises with a
    // default given, and so does a step that fails with another kind of error.
    if (rc == STAR_STEP_FAILED && dflt && PyErr_ExceptionMatches(absent)) {
        PyErr_Clear();
        return Py_NewRef(dflt);
    }
    return nullptr;
}

// A tester: True when every step succeeds, False when a step failed with
// one of the errors that mean "absent" (NULL ends the list).
static PyObject *star_has(PyObject *obj, PyObject *steps, int by_item, PyObject *absent,
                          PyObject *absent2) {
    PyObject *res;
    StarWalk rc = star_walk(obj, steps, by_item, &res);
    if (rc == STAR_DONE) {
        // Only the success counts, so the object reached is released.
        Py_DECREF(res);
        Py_RETURN_TRUE;
    }
    // Testing the walk's answer before the exception matters: steps that cannot be iterated raise
    // TypeError, which the item test also accepts as absent, and must not be answered with False.
    if (rc == STAR_STEP_FAILED &&
        (PyErr_ExceptionMatches(absent) || (absent2 && PyErr_ExceptionMatches(absent2)))) {
        PyErr_Clear();
        Py_RETURN_FALSE;
    }
    return nullptr;
}

PyObject *QelUtils_GetAttrStar(PyObject *obj, PyObject *names, PyObject *dflt) {
    return star_get(obj, names, dflt, 0, PyExc_AttributeError);
}

PyObject *QelUtils_HasAttrStar(PyObject *obj, PyObject *names) {
    return star_has(obj, names, 0, PyExc_AttributeError, nullptr);
}

PyObject *QelUtils_GetItemStar(PyObject *obj, PyObject *keys, PyObject *dflt) {
    // LookupError covers both KeyError and IndexError. A TypeError from an object that cannot be
    // subscripted passes through here, although QelUtils_HasItemStar answers False for it.
    return star_get(obj, keys, dflt, 1, PyExc_LookupError);
}

// An absent key or index, and a container that cannot be subscripted by the
// key, answer False; any other error (an interrupt, a failing __getitem__)
// passes.
PyObject *QelUtils_HasItemStar(PyObject *obj, PyObject *keys) {
    return star_has(obj, keys, 1, PyExc_LookupError, PyExc_TypeError);
}

// ---------------------------------------------------------------------------
// Dict and class building

// Key and value of one build_dict item (new references in *key and *value):
// a pair gives its head and the head of its tail (a dotted pair: the tail);
// anything else must be a sequence of exactly two. 0, or -1 with an exception.
static int build_dict_entry(PyObject *item, OwnObj *key, OwnObj *value) {
    // A chain of k and v gives k and v, and a dotted pair of k and v gives the same. Elements
    // after the second are ignored in a chain, whereas a sequence must have exactly two. Nil is
    // sent on to the sequence tests.
    if (QelPair_Check(item) && !QelNil_Check(item)) {
        PyObject *tail = QelPair_Tail(item);
        // A nil tail means a chain of one element, which has a key but no value.
        if (QelNil_Check(tail)) {
            PyErr_SetString(PyExc_ValueError, "build_dict pair must have at least 2 elements");
            return -1;
        }
        *key = OwnObj::borrow(QelPair_Head(item));
        *value = OwnObj::borrow(QelPair_IsCell(tail) ? QelPair_Head(tail) : tail);
        return 0;
    }
    // The test is for any sequence and not for tuples alone, so a two-character string such as
    // "ab" is accepted as key "a" and value "b".
    if (!PySequence_Check(item)) {
        PyErr_SetString(PyExc_ValueError, "build_dict items must be (key, value) pairs");
        return -1;
    }
    Py_ssize_t n = PySequence_Size(item);
    if (n < 0) return -1;
    if (n != 2) {
        PyErr_SetString(PyExc_ValueError, "build_dict items must be (key, value) pairs");
        return -1;
    }
    *key = OwnObj::steal(PySequence_GetItem(item, 0));
    // On failure the handles keep what they already own, and the caller's destructors release it.
    if (!*key) return -1;
    *value = OwnObj::steal(PySequence_GetItem(item, 1));
    return *value ? 0 : -1;
}

PyObject *QelUtils_BuildDict(PyObject *items, PyObject *kwargs) {
    OwnObj dict = OwnObj::steal(PyDict_New());
    if (!dict) return nullptr;
    Py_ssize_t n = items ? PyTuple_GET_SIZE(items) : 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        OwnObj key, value;
        if (build_dict_entry(PyTuple_GET_ITEM(items, i), &key, &value) < 0) return nullptr;
        // Entries are stored in order, so for equal keys the later value replaces the earlier one.
        if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
    }
    // The 1 asks for overriding, so a keyword wins over a pair with the same key: the pair "a" and
    // 1 together with the keyword a=2 gives "a" the value 2.
    if (kwargs && PyDict_Merge(dict.get(), kwargs, 1) < 0) return nullptr;
    return dict.release();
}

PyObject *QelUtils_BuildClass(PyObject *name, PyObject *bases, PyObject *ns, PyObject *metaclass) {
    // A metaclass of None is turned into null, the same as one that was not given.
    return qel_build_class(name, bases, ns, metaclass == Py_None ? nullptr : metaclass);
}

// ---------------------------------------------------------------------------
// apply

PyObject *QelApplyObject = nullptr;

// The call arguments as a tuple (new reference): none for NULL or None, the
// elements of a pair chain (bracket chains too; nil gives none), a tuple
// itself, a list or any other iterable converted.
static PyObject *apply_args_tuple(PyObject *args) {
    if (!args || args == Py_None) return PyTuple_New(0);
    if (QelPair_Check(args)) {
        OwnObj elements = OwnObj::steal(QelPair_Unpack(args));
        return elements ? PySequence_Tuple(elements.get()) : nullptr;
    }
    // A tuple is shared and not copied, and a tuple subclass instance is handed on as it is.
    if (PyTuple_Check(args)) return Py_NewRef(args);
    if (PyList_Check(args)) return PyList_AsTuple(args);
    return PySequence_Tuple(args);
}

// The keywords (borrowed) as a dict or NULL for None; -1 for anything else.
static int apply_kwargs_dict(PyObject *kwargs, PyObject **out) {
    if (!kwargs || kwargs == Py_None) {
        *out = nullptr;
        return 0;
    }
    // The dictionary goes out borrowed and uncopied, so the caller must keep it alive until the
    // call is made.
    if (!PyDict_Check(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "apply kwargs must be a dict or None");
        return -1;
    }
    *out = kwargs;
    return 0;
}

PyObject *QelUtils_Apply(PyObject *func, PyObject *args, PyObject *kwargs) {
    if (!func) {
        PyErr_SetString(PyExc_TypeError, "apply requires a callable");
        return nullptr;
    }
    // The positional arguments are converted before the keywords are checked, so a bad args value
    // is reported first. With args as the list 1, 2 and kwargs mapping "k" to 3 the call is
    // func(1, 2, k=3).
    OwnObj tuple = OwnObj::steal(apply_args_tuple(args));
    if (!tuple) return nullptr;
    PyObject *kw;
    if (apply_kwargs_dict(kwargs, &kw) < 0) return nullptr;
    return PyObject_Call(func, tuple.get(), kw);
}

static const char *const apply_kwlist[] = {"func", "args", "kwargs", nullptr};

// The host call: apply(func, args=(), kwargs=None).
static PyObject *apply_call(PyObject *self, PyObject *args, PyObject *kwds) {
    PyObject *func, *fargs = nullptr, *fkw = nullptr;
    OwnObj empty;
    // The parser needs a real tuple. With an empty one in place of null, a missing func gets the
    // parser's usual TypeError.
    if (!args) {
        empty = OwnObj::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        args = empty.get();
    }
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:apply", const_cast<char **>(apply_kwlist),
                                     &func, &fargs, &fkw)) {
        return nullptr;
    }
    return QelUtils_Apply(func, fargs, fkw);
}

// A compiled call that names its arguments is read with the host call's
// rules, through a tuple and a dict made for it; the three references land
// in the given handles (a NULL for one not given). 0, or -1 with an exception.
[[gnu::cold]] static int apply_parse_named(PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames, OwnObj out[3]) {
    OwnObj tuple = OwnObj::steal(QelUtils_BuildTuple(args, nargs));
    OwnObj dict = OwnObj::steal(PyDict_New());
    if (!tuple || !dict) return -1;
    // The values of the named arguments follow the positional ones in args, in the order of
    // kwnames. With nargs 1 and the single name "args", its value is args[1].
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
        if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) return -1;
    }
    PyObject *got[3] = {nullptr, nullptr, nullptr};
    if (!PyArg_ParseTupleAndKeywords(tuple.get(), dict.get(), "O|OO:apply",
                                     const_cast<char **>(apply_kwlist), &got[0], &got[1],
                                     &got[2])) {
        return -1;
    }
    // The parser lends references that belong to the temporary tuple and dictionary, which go away
    // on return, so each is taken into a handle first.
    for (int i = 0; i < 3; i++) out[i] = OwnObj::borrow(got[i]);
    return 0;
}

// The evaluator call: the applied callable runs through the evaluator's own
// call machinery in place of the apply call (as a tail call when apply stood
// in tail position). apply can be made to apply itself without end, and that
// forwarding stays native, so it counts the native depth.
static QelOpResult qel_vinstall_apply(QelEvalState *es, PyObject *self, PyObject *const *args,
                                      Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    const QelOpResult raise = qel_op_result(QEL_RES_RAISE);
    // Declared at function level because func, fargs and fkw may point into these handles and must
    // stay valid until the call below has returned.
    OwnObj named[3];
    PyObject *func, *fargs, *fkw;
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        if (apply_parse_named(args, nargs, kwnames, named) < 0) return raise;
        func = named[0].get();
        fargs = named[1].get();
        fkw = named[2].get();
    } else {
        // Purely positional calls skip the parser, so the count is checked here. An optional
        // argument left out becomes null, which the two helpers below treat like None.
        if (nargs < 1 || nargs > 3) {
            PyErr_SetString(PyExc_TypeError, "apply expects 1, 2, or 3 arguments");
            return raise;
        }
        func = args[0];
        fargs = nargs >= 2 ? args[1] : nullptr;
        fkw = nargs == 3 ? args[2] : nullptr;
    }
    OwnObj tuple = OwnObj::steal(apply_args_tuple(fargs));
    if (!tuple) return raise;
    PyObject *kw;
    if (apply_kwargs_dict(fkw, &kw) < 0) return raise;
    if (Py_EnterRecursiveCall(" while calling apply")) return raise;
    QelOpResult res = QelEvalState_CallArgs(es, func, tuple.get(), kw, tail_call, nullptr, nullptr);
    // Balances the enter above whatever the call answered, which is why the result is stored first
    // and returned after.
    Py_LeaveRecursiveCall();
    return res;
}

static PyObject *apply_repr(PyObject *) { return PyUnicode_FromString("<qelvani apply>"); }

// The object holds no references and its type is static, so freeing the memory is all there is to
// do.
static void apply_dealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

// A callable object with no fields, hence the plain PyObject size and no garbage collector flag.
// The evaluator's entry and the host's entry both read their arguments with apply_args_tuple and
// apply_kwargs_dict, so a change to the accepted forms belongs in those helpers.
QelEvaluatedTypeObject QelApplyType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.apply",
        .tp_basicsize = sizeof(PyObject),
        .tp_dealloc = apply_dealloc,
        .tp_repr = apply_repr,
        .tp_call = QelCallAdapt_CallAsync,
        .tp_flags = Py_TPFLAGS_DEFAULT,
        .tp_doc = "Callable helper implementing apply(func, args=(), kwargs=None)",
        .tp_base = &QelEvaluatedType.type,
        .tp_alloc = PyType_GenericAlloc,
        .tp_new = PyType_GenericNew,
        .tp_free = PyObject_Free,
    },
    {
        .qc_vinstall = qel_vinstall_apply,
        .qc_pycall = apply_call,
        .qc_pyvectorcall = nullptr,
    },
    {},
};

// ---------------------------------------------------------------------------
// constantly

static inline QelConstantly *as_constantly(PyObject *o) { return reinterpret_cast<QelConstantly *>(o); }

PyObject *QelUtils_Constantly(PyObject *value) {
    QelConstantly *c = PyObject_GC_New(QelConstantly, &QelConstantlyType);
    if (!c) return nullptr;
    // The value must be set before the object is tracked: the new memory is not cleared, and the
    // collector may visit a tracked object at any allocation. The value passed in must not be
    // null.
    c->value = Py_NewRef(value);
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject *>(c);
}

static PyObject *constantly_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        PyErr_SetString(PyExc_TypeError, "constantly takes no keyword arguments");
        return nullptr;
    }
    PyObject *value;
    // Exactly one argument is accepted. The type parameter can be left unread below because
    // QelConstantlyType does not allow subclasses.
    if (!PyArg_UnpackTuple(args, "constantly", 1, 1, &value)) return nullptr;
    return QelUtils_Constantly(value);
}

// Arguments of any number and kind are accepted and left unread; each call hands out a new
// reference to the same object, so a mutable value is shared by all callers.
static PyObject *constantly_call(PyObject *self, PyObject *, PyObject *) {
    return Py_NewRef(as_constantly(self)->value);
}

static PyObject *constantly_repr(PyObject *self) {
    // Uses the host's repr for the value and not the printed form, so a string shows in the host's
    // quoting.
    return PyUnicode_FromFormat("constantly(%R)", as_constantly(self)->value);
}

static int constantly_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_constantly(self)->value);
    return 0;
}

static int constantly_clear(PyObject *self) {
    // Breaks cycles, such as a constantly object whose value is a list that contains it.
    Py_CLEAR(as_constantly(self)->value);
    return 0;
}

// Through the trashcan: a chain of constantly objects holding each other is
// released iteratively. The value is NULL after a collector clear.
static void constantly_dealloc(PyObject *self) {
    // Untracking comes before the trashcan, which may postpone the rest; the collector must not
    // visit an object already waiting to be released.
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, constantly_dealloc)
    Py_XDECREF(as_constantly(self)->value);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

PyTypeObject QelConstantlyType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "constantly",
    .tp_basicsize = sizeof(QelConstantly),
    .tp_dealloc = constantly_dealloc,
    .tp_repr = constantly_repr,
    .tp_call = constantly_call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A callable that always returns the same value",
    .tp_traverse = constantly_traverse,
    .tp_clear = constantly_clear,
    .tp_new = constantly_new,
    .tp_free = PyObject_GC_Del,
};

// ---------------------------------------------------------------------------
// Module functions

static PyObject *m_reapply(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"func", "data", "count", nullptr};
    PyObject *func, *data;
    long count;
    // The count is read as a C long, so a larger Python integer fails with an OverflowError before
    // func is called.
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOl:reapply", const_cast<char **>(kwlist), &func,
                                     &data, &count)) {
        return nullptr;
    }
    return QelUtils_Reapply(func, data, count);
}

static PyObject *m_identity(PyObject *, PyObject *obj) { return QelUtils_Identity(obj); }

static PyObject *m_pass(PyObject *, PyObject *, PyObject *) { Py_RETURN_NONE; }

static PyObject *m_build_tuple(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return QelUtils_BuildTuple(args, n);
}

static PyObject *m_build_list(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return QelUtils_BuildList(args, n);
}

static PyObject *m_list_append(PyObject *, PyObject *const *args, Py_ssize_t n) {
    // A METH_FASTCALL function receives a bare array and its length with no count check by the
    // host, so it must test n before reading args.
    if (n != 2) {
        PyErr_SetString(PyExc_TypeError, "list_append takes exactly 2 arguments");
        return nullptr;
    }
    if (QelUtils_ListAppend(args[0], args[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *m_build_set(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return QelUtils_BuildSet(args, n);
}

static PyObject *m_build_str(PyObject *, PyObject *const *args, Py_ssize_t n) {
    return QelUtils_BuildStr(args, n);
}

static PyObject *m_getattr_star(PyObject *, PyObject *args) {
    // The default starts as null to tell a missing one from an explicit None: with None given, an
    // absent attribute answers None, and without a default the AttributeError passes. The item
    // getter works the same way.
    PyObject *obj, *names, *dflt = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:getattr_star", &obj, &names, &dflt)) return nullptr;
    return QelUtils_GetAttrStar(obj, names, dflt);
}

static PyObject *m_hasattr_star(PyObject *, PyObject *args) {
    PyObject *obj, *names;
    if (!PyArg_ParseTuple(args, "OO:hasattr_star", &obj, &names)) return nullptr;
    return QelUtils_HasAttrStar(obj, names);
}

static PyObject *m_getitem_star(PyObject *, PyObject *args) {
    PyObject *obj, *keys, *dflt = nullptr;
    if (!PyArg_ParseTuple(args, "OO|O:getitem_star", &obj, &keys, &dflt)) return nullptr;
    return QelUtils_GetItemStar(obj, keys, dflt);
}

static PyObject *m_hasitem_star(PyObject *, PyObject *args) {
    PyObject *obj, *keys;
    if (!PyArg_ParseTuple(args, "OO:hasitem_star", &obj, &keys)) return nullptr;
    return QelUtils_HasItemStar(obj, keys);
}

static PyObject *m_build_dict(PyObject *, PyObject *args, PyObject *kwds) {
    // The host passes the positional arguments as a tuple, which QelUtils_BuildDict relies on, and
    // kwds may be null when no keyword is given.
    return QelUtils_BuildDict(args, kwds);
}

static PyObject *m_build_class(PyObject *, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"name", "bases", "namespace", "metaclass", nullptr};
    PyObject *name, *bases, *ns, *metaclass = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOO|O:build_class", const_cast<char **>(kwlist),
                                     &name, &bases, &ns, &metaclass)) {
        return nullptr;
    }
    return QelUtils_BuildClass(name, bases, ns, metaclass);
}

// The printed-form functions.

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

// The flags must match each function's real signature, because the casts through a plain function
// pointer hide a mismatch from the compiler. The table has to stay static, as the function objects
// refer to its entries.
static PyMethodDef utils_methods[] = {
    {"reapply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_reapply)),
     METH_VARARGS | METH_KEYWORDS,
     "reapply(func, data, count) -> result\nCalls data = func(data) count times, returns final "
     "result."},
    {"identity", m_identity, METH_O, "identity(value) -> value\nReturns its argument unchanged."},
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
    {"_pass", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_pass)),
     METH_VARARGS | METH_KEYWORDS, "_pass(*args, **kwargs) -> None\nAccepts any arguments, returns None."},
    {"build_tuple", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_build_tuple)),
     METH_FASTCALL, "build_tuple(*args) -> tuple\nBuild a tuple from arguments."},
    {"build_list", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_build_list)),
     METH_FASTCALL, "build_list(*args) -> list\nBuild a list from arguments."},
    {"list_append", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_list_append)),
     METH_FASTCALL,
     "list_append(list, item) -> None\nAppend item to list; TypeError when list is not a list."},
    {"build_set", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_build_set)),
     METH_FASTCALL, "build_set(*args) -> set\nBuild a set from arguments."},
    {"build_str", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_build_str)),
     METH_FASTCALL,
     "build_str(*args) -> str\nJoin the str of each argument; an exact str is taken as it is."},
    {"getattr_star", m_getattr_star, METH_VARARGS,
     "getattr_star(obj, attrlist[, default]) -> value\nChained attribute access through "
     "attrlist; optional default on\nAttributeError."},
    {"hasattr_star", m_hasattr_star, METH_VARARGS,
     "hasattr_star(obj, attrlist) -> bool\nChained attribute presence test; false on first "
     "failed step."},
    {"getitem_star", m_getitem_star, METH_VARARGS,
     "getitem_star(obj, keylist[, default]) -> value\nChained item access through keylist; "
     "optional default on\nLookupError."},
    {"hasitem_star", m_hasitem_star, METH_VARARGS,
     "hasitem_star(obj, keylist) -> bool\nChained item presence test; false on first failed "
     "step."},
    {"build_dict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_build_dict)),
     METH_VARARGS | METH_KEYWORDS,
     "build_dict(*pairs, **kwargs) -> dict\nBuild a dict from (key, value) pairs and keyword "
     "arguments."},
    {"build_class", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m_build_class)),
     METH_VARARGS | METH_KEYWORDS,
     "build_class(name, bases, namespace, metaclass=None) -> type\nBuild a class using Qelvani "
     "class-construction semantics."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_utils_init(PyObject *module) {
    if (!module) return -1;
    // Makes all the strings now, so a failure shows at start-up and later lookups just read the
    // table. Slots filled by earlier use are kept.
    for (int i = 0; i < US_COUNT; i++) {
        if (!ustr(static_cast<UtilsStrId>(i))) return -1;
    }
    if (repr_registry_ensure() < 0) return -1;
    // Both types must be ready before they are published in the module and before the apply object
    // is made from one of them.
    if (PyType_Ready(&QelConstantlyType) < 0 || PyType_Ready(&QelApplyType.type) < 0) return -1;
    if (PyModule_AddObjectRef(module, "constantly", reinterpret_cast<PyObject *>(&QelConstantlyType)) < 0) {
        return -1;
    }
    if (PyModule_AddFunctions(module, utils_methods) < 0) return -1;
    // Drops the object of a previous start-up, so running this again does not leak it.
    Py_CLEAR(QelApplyObject);
    QelApplyObject = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&QelApplyType.type));
    // The module takes a reference of its own, and the global keeps the one from the creation;
    // qelvani_utils_clear releases the latter.
    if (!QelApplyObject || PyModule_AddObjectRef(module, "apply", QelApplyObject) < 0) return -1;
    return register_builtin_handlers();
}

int qelvani_utils_clear(PyObject *module) {
    Py_CLEAR(QelApplyObject);
    // Sets the pointer to null as well, and printing then goes straight to the attribute and repr
    // stages. A later registration creates a new dictionary.
    Py_CLEAR(qel_utils_repr_registry);
    // The loop variable is a reference to the slot, so the slot itself becomes null and ustr can
    // fill it again; a copy would leave a dangling pointer in the table.
    for (PyObject *&s : utils_strs) Py_CLEAR(s);
    return 0;
}
