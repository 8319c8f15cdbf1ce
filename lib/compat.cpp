// Host compatibility helpers.
#include "compat.h"

#include <cstdarg>

#include "compat_313.h"
#include "owned.h"

// Method and attribute names looked up on host objects. Plain strings: they
// are only used for lookups, so they need not be interned.
static PyObject *str_send = nullptr;
static PyObject *str_throw = nullptr;
static PyObject *str_close = nullptr;
static PyObject *str_await = nullptr;
static PyObject *str_cr_await = nullptr;

// The host coroutine type's cr_await getter and its closure, captured once at
// start-up so that the awaited check of an exact coroutine needs no attribute
// lookup. It stays captured across tear-downs: it belongs to the host.
static getter coro_cr_await_get = nullptr;
static void *coro_cr_await_closure = nullptr;

PyObject *qel_list_append_descr = nullptr;

// Attribute lookups by one of the unit's names. Objects of the runtime can
// outlive the module's tear-down (finalisers at interpreter shutdown), after
// which the cached string is gone; the name is then made from its text.
static PyObject *compat_getattr(PyObject *obj, PyObject *name, const char *text) {
    return name ? PyObject_GetAttr(obj, name) : PyObject_GetAttrString(obj, text);
}

// As compat_getattr, with a missing attribute answered 0 instead of an
// AttributeError: 1 found (new reference in *out), 0 missing, -1 error.
static int compat_getattr_optional(PyObject *obj, PyObject *name, const char *text,
                                   PyObject **out) {
    return name ? PyObject_GetOptionalAttr(obj, name, out)
                : PyObject_GetOptionalAttrString(obj, text, out);
}

// The value an iteration-ending exception carries: its first argument when
// its arguments are a non-empty tuple, else its `value` attribute, else None.
// A failed lookup of either is cleared. Always a new reference.
static PyObject *stop_exception_value(PyObject *exc) {
    PyObject *args = PyExceptionInstance_Check(exc) ? PyException_GetArgs(exc)
                                                    : PyObject_GetAttrString(exc, "args");
    if (args) {
        if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) {
            PyObject *first = Py_NewRef(PyTuple_GET_ITEM(args, 0));
            Py_DECREF(args);
            return first;
        }
        Py_DECREF(args);
    } else {
        PyErr_Clear();
    }
    PyObject *value = PyObject_GetAttrString(exc, "value");
    if (value) return value;
    PyErr_Clear();
    Py_RETURN_NONE;
}

PyObject *qelvani_StopAsyncIteration_value(PyObject *exc) {
    if (!exc) Py_RETURN_NONE;
    return stop_exception_value(exc);
}

PyObject *qelvani_StopAsyncIteration_FromValue(PyObject *payload) {
    return PyObject_CallOneArg(PyExc_StopAsyncIteration, payload ? payload : Py_None);
}

int qelvani_List_Extend(PyObject *list, PyObject *iterable) { return PyList_Extend(list, iterable); }

PyObject *qelvani_List_ExtendRet(PyObject *list, PyObject *iterable) {
    if (PyList_Extend(list, iterable) < 0) return nullptr;
    return Py_NewRef(list);
}

int qelvani_Unicode_Equal(PyObject *a, PyObject *b) {
    if (a == b) return 1;
    // PyUnicode_Compare reports a failure as -1, which is also "less than";
    // only two str arguments can compare without an error.
    if (!PyUnicode_Check(a) || !PyUnicode_Check(b)) {
        (void)PyUnicode_Compare(a, b);
        return 0;
    }
    return PyUnicode_Compare(a, b) == 0;
}

void qelvani_Err_SetMissingAttribute(PyObject *obj, PyObject *name) {
    // %U reads the name as a str; any other name object is formatted with
    // str() so that a bad argument gives a message instead of a bad read.
    qel::OwnObj msg = qel::OwnObj::steal(
        PyUnicode_Check(name)
            ? PyUnicode_FromFormat("'%.100s' object has no attribute '%U'", Py_TYPE(obj)->tp_name,
                                   name)
            : PyUnicode_FromFormat("'%.100s' object has no attribute '%S'", Py_TYPE(obj)->tp_name,
                                   name));
    if (!msg) return;
    qel::OwnObj exc = qel::OwnObj::steal(PyObject_CallOneArg(PyExc_AttributeError, msg.get()));
    if (!exc) return;
    // A freshly made AttributeError has neither field set; the host's own
    // missing-attribute errors fill them the same way.
    PyAttributeErrorObject *ae = reinterpret_cast<PyAttributeErrorObject *>(exc.get());
    Py_XSETREF(ae->name, Py_NewRef(name));
    Py_XSETREF(ae->obj, Py_NewRef(obj));
    // Raised as the host raises a new error, with the exception being
    // handled, if any, as its context.
    PyErr_SetObject(PyExc_AttributeError, exc.get());
}

PyObject *qelvani_Err_GetRaisedException(void) { return PyErr_GetRaisedException(); }

PyObject *qelvani_DictView_Items(PyObject *dict) { return PyObject_CallMethod(dict, "items", nullptr); }

PyObject *qelvani_DictView_Keys(PyObject *dict) { return PyObject_CallMethod(dict, "keys", nullptr); }

PyObject *qelvani_DictView_New(PyObject *dict, PyTypeObject *view_type) {
    if (view_type == &PyDictItems_Type) return qelvani_DictView_Items(dict);
    if (view_type == &PyDictKeys_Type) return qelvani_DictView_Keys(dict);
    PyErr_SetString(PyExc_TypeError, "unsupported dict view type");
    return nullptr;
}

int qelvani_FetchStopIterationValue(PyObject **out) {
    *out = nullptr;
    // The host keeps the raised error normalised: an instance whose
    // traceback travels with it, so restoring it restores the traceback too.
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return -1;
    if (!PyErr_GivenExceptionMatches(exc, PyExc_StopIteration) &&
        !PyErr_GivenExceptionMatches(exc, PyExc_StopAsyncIteration)) {
        PyErr_SetRaisedException(exc);
        return -1;
    }
    *out = stop_exception_value(exc);
    Py_DECREF(exc);
    return 0;
}

int qel_iter_close_or_raise(PyObject *iter) {
    PyObject *close = nullptr;
    int found = compat_getattr_optional(iter, str_close, "close", &close);
    if (found <= 0) return found;
    PyObject *res = PyObject_CallNoArgs(close);
    Py_DECREF(close);
    if (!res) return -1;
    Py_DECREF(res);
    return 0;
}

// Raises the exception instance itself, as a throw() that cannot be
// forwarded does: no implicit context is added.
static void raise_exception_itself(PyObject *exc) { PyErr_SetRaisedException(Py_NewRef(exc)); }

PySendResult qel_iter_throw(PyObject *iter, PyObject *exc, PyObject **out) {
    *out = nullptr;
    if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
        if (qel_iter_close_or_raise(iter) < 0) return PYGEN_ERROR;
        raise_exception_itself(exc);
        return PYGEN_ERROR;
    }
    PyObject *throw_meth = nullptr;
    int found = compat_getattr_optional(iter, str_throw, "throw", &throw_meth);
    if (found < 0) return PYGEN_ERROR;
    if (found == 0) {
        raise_exception_itself(exc);
        return PYGEN_ERROR;
    }
    PyObject *res = PyObject_CallOneArg(throw_meth, exc);
    Py_DECREF(throw_meth);
    if (res) {
        *out = res;
        return PYGEN_NEXT;
    }
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_StopIteration)) return PYGEN_ERROR;
    if (qelvani_FetchStopIterationValue(out) < 0) {
        if (PyErr_Occurred()) return PYGEN_ERROR;
        *out = Py_NewRef(Py_None);
    }
    return PYGEN_RETURN;
}

// The cr_await of a coroutine: through the captured getter for an exact host
// coroutine, else by attribute lookup (the getter must never see any other
// layout).
static PyObject *coro_get_cr_await(PyObject *coro) {
    if (PyCoro_CheckExact(coro) && coro_cr_await_get) {
        return coro_cr_await_get(coro, coro_cr_await_closure);
    }
    return compat_getattr(coro, str_cr_await, "cr_await");
}

int qel_coro_awaited(PyObject *coro) {
    PyObject *aw = coro_get_cr_await(coro);
    if (!aw) return -1;
    int awaited = aw != Py_None;
    Py_DECREF(aw);
    return awaited;
}

PyObject *qel_get_awaitable(PyObject *o) {
    if (PyCoro_CheckExact(o)) {
        int awaited = qel_coro_awaited(o);
        if (awaited < 0) return nullptr;
        if (awaited) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(o);
    }
    PyAsyncMethods *am = Py_TYPE(o)->tp_as_async;
    if (am && am->am_await) return am->am_await(o);
    if (PyGen_CheckExact(o) && qel_gen_is_iterable_coroutine(o)) return Py_NewRef(o);
    PyObject *meth = compat_getattr(o, str_await, "__await__");
    if (!meth) return nullptr;
    PyObject *res = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    return res;
}

PyObject *qel_await_first_step(PyObject *o, PyObject **iter_out, PyObject **yielded_out) {
    *iter_out = nullptr;
    *yielded_out = nullptr;
    PyObject *iter = qel_get_awaitable(o);
    if (!iter) return nullptr;
    PyObject *result = nullptr;
    PySendResult sr = PyIter_Send(iter, Py_None, &result);
    if (sr == PYGEN_NEXT) {
        *iter_out = iter;
        *yielded_out = result;
        return nullptr;
    }
    Py_DECREF(iter);
    if (sr == PYGEN_RETURN) return result;
    return nullptr;
}

PyObject *qelvani_Err_FormatFromCause(PyObject *exc_class, const char *format, ...) {
    PyObject *cause = PyErr_GetRaisedException();
    va_list vargs;
    va_start(vargs, format);
    PyErr_FormatV(exc_class, format, vargs);
    va_end(vargs);
    if (!cause) return nullptr;
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) {
        // Formatting the message cannot leave nothing pending; keep the cause
        // rather than lose the error.
        PyErr_SetRaisedException(cause);
        return nullptr;
    }
    PyException_SetCause(exc, Py_NewRef(cause));
    PyException_SetContext(exc, cause);
    PyErr_SetRaisedException(exc);
    return nullptr;
}

// Creates one of the unit's lookup strings when its static is still null.
static int compat_string_init(PyObject **slot, const char *text) {
    if (*slot) return 0;
    *slot = PyUnicode_FromString(text);
    return *slot ? 0 : -1;
}

int qelvani_compat_init(PyObject *module) {
    if (compat_string_init(&str_send, "send") < 0 || compat_string_init(&str_throw, "throw") < 0 ||
        compat_string_init(&str_close, "close") < 0 ||
        compat_string_init(&str_await, "__await__") < 0 ||
        compat_string_init(&str_cr_await, "cr_await") < 0) {
        return -1;
    }
    if (!qel_list_append_descr) {
        PyObject *name = PyUnicode_InternFromString("append");
        if (!name) return -1;
        PyObject *append = _PyType_Lookup(&PyList_Type, name);
        Py_DECREF(name);
        if (!append || !Py_IS_TYPE(append, &PyMethodDescr_Type)) {
            PyErr_SetString(PyExc_SystemError, "list type has no append method");
            return -1;
        }
        qel_list_append_descr = append;
    }
    if (coro_cr_await_get) return 0;
    // _PyType_Lookup finds the class attribute without invoking descriptors.
    PyObject *descr = _PyType_Lookup(&PyCoro_Type, str_cr_await);
    if (!descr || !Py_IS_TYPE(descr, &PyGetSetDescr_Type)) {
        PyErr_SetString(PyExc_SystemError, "coroutine type has no cr_await getset");
        return -1;
    }
    PyGetSetDef *def = reinterpret_cast<PyGetSetDescrObject *>(descr)->d_getset;
    if (!def || !def->get) {
        PyErr_SetString(PyExc_SystemError, "coroutine type has no cr_await getset");
        return -1;
    }
    coro_cr_await_get = def->get;
    coro_cr_await_closure = def->closure;
    return 0;
}

int qelvani_compat_clear(PyObject *module) {
    Py_CLEAR(str_send);
    Py_CLEAR(str_throw);
    Py_CLEAR(str_close);
    Py_CLEAR(str_await);
    Py_CLEAR(str_cr_await);
    return 0;
}
