// The `defer` type: creation from a call, the move of a `defer` result, the
// one-shot host await protocol, and the hand-over of a never-started
// compiled coroutine to the evaluator's await.
//
// The payload slot is read by state. Every transition that gives it up takes
// it out of the object first and releases it afterwards: releasing (or
// stepping) the payload may run host code that reaches this object again,
// and that code must find a consistent state.
#include "defer.h"

#include "compat.h"
#include "compat_313.h"
#include "coro.h"
#include "exception.h"
#include "owned.h"

using qel::OwnObj;

static QelDefer *as_defer(PyObject *o) { return reinterpret_cast<QelDefer *>(o); }

// True when the state owns a payload.
static bool defer_owns_payload(uint32_t state) { return state <= QEL_DEFER_ITERATING; }

// Takes the payload out (when the state owns one) and enters `state`; the
// caller releases what comes back, which may be null.
static PyObject *defer_take_payload(QelDefer *d, uint32_t state) {
    PyObject *payload = defer_owns_payload(d->state) ? d->u : nullptr;
    d->u = nullptr;
    d->state = state;
    return payload;
}

// Spending: the payload goes and the defer is SPENT.
static void defer_spend(QelDefer *d) { Py_XDECREF(defer_take_payload(d, QEL_DEFER_SPENT)); }

// The error of an operation the state refuses: a consumed result, a
// moved-from object, or anything else (an unknown state value, or a payload
// the collector cleared). Always -1.
static int defer_refuse(QelDefer *d) {
    if (d->state == QEL_DEFER_SPENT) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited defer");
    } else if (d->state == QEL_DEFER_MOVED_FROM) {
        PyErr_SetString(PyExc_RuntimeError, "cannot await defer after move (moved_from)");
    } else {
        PyErr_SetString(PyExc_RuntimeError, "defer in unexpected state");
    }
    return -1;
}

// True when the object is in a state that owns a payload and still has it.
static bool defer_usable(QelDefer *d) { return defer_owns_payload(d->state) && d->u; }

// A result whose type can be awaited, or a host generator made awaitable as an
// iterable coroutine, is kept for a later await; anything else is a value.
static bool defer_result_is_awaitable(PyObject *res) {
    PyAsyncMethods *am = Py_TYPE(res)->tp_as_async;
    if (am && am->am_await) return true;
    return PyGen_CheckExact(res) && qel_gen_is_iterable_coroutine(res);
}

// Normalises a call result (stolen; NULL when the call failed) into the new
// defer `d`, which is SPENT with no payload. A `defer` result gives up its
// content and is left moved-from. 0, or -1 with the call's error.
static int defer_take_result(QelDefer *d, PyObject *res) {
    if (!res) return -1;
    if (QelDefer_CheckExact(res)) {
        QelDefer *src = as_defer(res);
        uint32_t state = src->state;
        d->u = defer_take_payload(src, QEL_DEFER_MOVED_FROM);
        d->state = state;
        Py_DECREF(res);
        return 0;
    }
    d->u = res;
    d->state = defer_result_is_awaitable(res) ? QEL_DEFER_DELEGATING : QEL_DEFER_DONE;
    return 0;
}

// A new, tracked, SPENT defer, or NULL.
static QelDefer *defer_alloc() {
    QelDefer *d = PyObject_GC_New(QelDefer, &QelDeferType);
    if (!d) return nullptr;
    d->state = QEL_DEFER_SPENT;
    d->u = nullptr;
    PyObject_GC_Track(d);
    return d;
}

PyObject *QelDefer_New(PyObject *fn, PyObject *args, PyObject *kwargs) {
    OwnObj empty;
    if (!args) {
        empty = OwnObj::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        args = empty.get();
    }
    OwnObj d = OwnObj::steal(reinterpret_cast<PyObject *>(defer_alloc()));
    if (!d) return nullptr;
    if (defer_take_result(as_defer(d.get()), PyObject_Call(fn, args, kwargs)) < 0) return nullptr;
    return d.release();
}

// defer(fn, *args, **kwargs) through the type's call slot. A lone `defer`
// argument comes back as it is; the type argument is not used, since the
// type cannot be subclassed.
static PyObject *defer_tp_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    if (nargs == 0) {
        PyErr_SetString(PyExc_TypeError, "defer requires at least one argument (fn)");
        return nullptr;
    }
    PyObject *fn = PyTuple_GET_ITEM(args, 0);
    if (nargs == 1 && nkw == 0 && QelDefer_CheckExact(fn)) return Py_NewRef(fn);
    OwnObj rest = OwnObj::steal(PyTuple_GetSlice(args, 1, nargs));
    if (!rest) return nullptr;
    return QelDefer_New(fn, rest.get(), nkw ? kwargs : nullptr);
}

// The same through the type's vector call: the remaining arguments and the
// keyword names go straight on to `fn`.
static PyObject *defer_vectorcall(PyObject *, PyObject *const *args, size_t nargsf,
                                  PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 0) {
        PyErr_SetString(PyExc_TypeError, "defer requires at least one argument (fn)");
        return nullptr;
    }
    if (nargs == 1 && nkw == 0 && QelDefer_CheckExact(args[0])) return Py_NewRef(args[0]);
    OwnObj d = OwnObj::steal(reinterpret_cast<PyObject *>(defer_alloc()));
    if (!d) return nullptr;
    // No offset flag: the slot before args + 1 is the caller's `fn`, which
    // the callee must not overwrite.
    PyObject *res = PyObject_Vectorcall(args[0], args + 1, static_cast<size_t>(nargs - 1),
                                        nkw ? kwnames : nullptr);
    if (defer_take_result(as_defer(d.get()), res) < 0) return nullptr;
    return d.release();
}

PyObject *QelDefer_TakeFreshCoroutine(PyObject *o) {
    QelDefer *d = as_defer(o);
    if (d->state != QEL_DEFER_DELEGATING || !d->u) return nullptr;
    PyObject *inner = d->u;
    if (!QelCoroutine_CheckExact(inner) ||
        reinterpret_cast<QelCoroutine *>(inner)->state != QEL_CORO_NEW) {
        return nullptr;
    }
    return defer_take_payload(d, QEL_DEFER_SPENT);
}

// Opens a delegating defer: the inner awaitable gives way to its awaitable
// iterator. 0, or -1 with the error of the lookup (the state unchanged).
static int defer_open(QelDefer *d) {
    PyObject *iter = qel_get_awaitable(d->u);
    if (!iter) return -1;
    PyObject *inner = d->u;
    d->u = iter;
    d->state = QEL_DEFER_ITERATING;
    Py_DECREF(inner);
    return 0;
}

// Makes sure the defer iterates over its awaitable: a delegating one is
// opened. 0 for an iterating defer, 1 for a done one, -1 with an exception
// set for any state that refuses.
static int defer_prepare(QelDefer *d) {
    if (!defer_usable(d)) return defer_refuse(d);
    if (d->state == QEL_DEFER_DONE) return 1;
    if (d->state == QEL_DEFER_DELEGATING && defer_open(d) < 0) return -1;
    return 0;
}

// After a forwarded step that finished (returned or failed): the defer is
// spent, unless host code run by the step already changed it.
static void defer_finish_forward(QelDefer *d, PyObject *iter) {
    if (d->state == QEL_DEFER_ITERATING && d->u == iter) defer_spend(d);
}

// One send: PYGEN_NEXT with a yielded value, PYGEN_RETURN with the result, or
// PYGEN_ERROR. `value` is borrowed and may be null (a send of None).
static PySendResult defer_send_step(QelDefer *d, PyObject *value, PyObject **out) {
    *out = nullptr;
    int ready = defer_prepare(d);
    if (ready < 0) return PYGEN_ERROR;
    if (ready == 1) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        *out = defer_take_payload(d, QEL_DEFER_SPENT);
        return PYGEN_RETURN;
    }
    // Held across the send: host code run by it may spend this defer.
    OwnObj iter = OwnObj::borrow(d->u);
    PySendResult r = PyIter_Send(iter.get(), value ? value : Py_None, out);
    if (r != PYGEN_NEXT) defer_finish_forward(d, iter.get());
    return r;
}

// Raises StopIteration carrying the value (stolen) as one argument, so that a
// tuple result stays one value. Always NULL.
static PyObject *defer_raise_stop(PyObject *value) {
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, value);
    Py_DECREF(value);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

// The host-level answer of a step: a yielded value, or NULL with
// StopIteration(result) or the step's error.
static PyObject *defer_report(PySendResult r, PyObject *out) {
    if (r == PYGEN_NEXT) return out;
    if (r == PYGEN_RETURN) return defer_raise_stop(out);
    return nullptr;
}

// send(value).
static PyObject *defer_send(PyObject *self, PyObject *value) {
    PyObject *out;
    PySendResult r = defer_send_step(as_defer(self), value, &out);
    return defer_report(r, out);
}

// __next__: a send of None.
static PyObject *defer_iternext(PyObject *self) { return defer_send(self, Py_None); }

// The send slot used by PyIter_Send.
static PySendResult defer_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    return defer_send_step(as_defer(self), arg, presult);
}

// __await__: the defer is its own awaitable iterator; a delegating one is
// opened first.
static PyObject *defer_await(PyObject *self) {
    if (defer_prepare(as_defer(self)) < 0) return nullptr;
    return Py_NewRef(self);
}

// throw(type[, value[, traceback]]). A done defer is spent and the exception
// raised; an awaitable gets it thrown in, its answer reported as a send's.
static PyObject *defer_throw(PyObject *self, PyObject *args) {
    QelDefer *d = as_defer(self);
    PyObject *typ = nullptr, *val = nullptr, *tb = nullptr;
    if (!PyArg_ParseTuple(args, "O|OO:throw", &typ, &val, &tb)) return nullptr;
    int ready = defer_prepare(d);
    if (ready < 0) return nullptr;
    if (ready == 1) defer_spend(d);
    PyObject *exc_type = nullptr, *exc = nullptr;
    if (QelExc_NormalizeThrow(typ, val, tb, &exc_type, &exc) < 0) return nullptr;
    OwnObj owned_type = OwnObj::steal(exc_type);
    OwnObj owned_exc = OwnObj::steal(exc);
    if (ready == 1) {
        PyErr_SetObject(exc_type, exc);
        return nullptr;
    }
    // Spent meanwhile by host code run while normalising.
    if (d->state != QEL_DEFER_ITERATING || !d->u) {
        defer_refuse(d);
        return nullptr;
    }
    OwnObj iter = OwnObj::borrow(d->u);
    PyObject *out = nullptr;
    PySendResult r = qel_iter_throw(iter.get(), exc, &out);
    if (r != PYGEN_NEXT) defer_finish_forward(d, iter.get());
    return defer_report(r, out);
}

// close(): an awaitable payload is closed (a missing close() is no error);
// the defer is spent whatever the close answers.
static PyObject *defer_close(PyObject *self, PyObject *) {
    QelDefer *d = as_defer(self);
    switch (d->state) {
    case QEL_DEFER_SPENT:
    case QEL_DEFER_MOVED_FROM:
        Py_RETURN_NONE;
    case QEL_DEFER_DONE:
        if (!d->u) break;
        defer_spend(d);
        Py_RETURN_NONE;
    case QEL_DEFER_DELEGATING:
    case QEL_DEFER_ITERATING: {
        if (!d->u) break;
        OwnObj payload = OwnObj::steal(defer_take_payload(d, QEL_DEFER_SPENT));
        if (qel_iter_close_or_raise(payload.get()) < 0) return nullptr;
        Py_RETURN_NONE;
    }
    default:
        break;
    }
    PyErr_SetString(PyExc_RuntimeError, "defer in unexpected state");
    return nullptr;
}

// "<qelvani defer STATE>", with the inner awaitable while delegating.
static PyObject *defer_repr(PyObject *self) {
    QelDefer *d = as_defer(self);
    switch (d->state) {
    case QEL_DEFER_DELEGATING:
        if (!d->u) break;
        return PyUnicode_FromFormat("<qelvani defer delegating inner=%R>", d->u);
    case QEL_DEFER_DONE:
        return PyUnicode_FromString("<qelvani defer done>");
    case QEL_DEFER_ITERATING:
        return PyUnicode_FromString("<qelvani defer iterating>");
    case QEL_DEFER_SPENT:
        return PyUnicode_FromString("<qelvani defer spent>");
    case QEL_DEFER_MOVED_FROM:
        return PyUnicode_FromString("<qelvani defer moved_from>");
    default:
        break;
    }
    return PyUnicode_FromString("<defer ?>");
}

// The payload is the only reference held, and only in states 0 to 2.
static int defer_traverse(PyObject *self, visitproc visit, void *arg) {
    QelDefer *d = as_defer(self);
    if (defer_owns_payload(d->state)) Py_VISIT(d->u);
    return 0;
}

// Drops the payload and keeps the state: a later operation finds a state
// without its payload and refuses with "defer in unexpected state".
static int defer_clear(PyObject *self) {
    QelDefer *d = as_defer(self);
    if (defer_owns_payload(d->state)) Py_CLEAR(d->u);
    return 0;
}

static void defer_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    defer_clear(self);
    PyObject_GC_Del(self);
}

static PyMethodDef defer_methods[] = {
    {"send", defer_send, METH_O, nullptr},
    {"throw", defer_throw, METH_VARARGS, nullptr},
    {"close", defer_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

static PyAsyncMethods defer_async = {
    .am_await = defer_await,
    .am_aiter = nullptr,
    .am_anext = nullptr,
    .am_send = defer_am_send,
};

PyTypeObject QelDeferType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.defer",
    .tp_basicsize = sizeof(QelDefer),
    .tp_dealloc = defer_dealloc,
    .tp_as_async = &defer_async,
    .tp_repr = defer_repr,
    .tp_flags = Py_TPFLAGS_HAVE_GC,
    .tp_traverse = defer_traverse,
    .tp_clear = defer_clear,
    .tp_iternext = defer_iternext,
    .tp_methods = defer_methods,
    .tp_new = defer_tp_new,
    .tp_vectorcall = defer_vectorcall,
};

// Start-up: the type, published as "defer".
int qelvani_defer_init(PyObject *module) { return qel_module_add_type(module, &QelDeferType, "defer"); }

// Nothing is kept between start-up and tear-down.
int qelvani_defer_clear(PyObject *module) {
    (void)module;
    return 0;
}
