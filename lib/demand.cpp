// The synchronous demand path for host callables, the sync-violation error and
// the `demand` wrapper type. An awaitable that a host callable returns is
// stepped once; one that would suspend gets QelvaniSyncViolation thrown in.
#include "demand.h"

#include <cstddef>

#include "owned.h"

using qel::OwnObj;

static constexpr const char *QEL_DEMAND_SUSPEND_MESSAGE =
    "async suspension is not allowed in demand_sync";

// The exception class, owned by the unit as well as by the module dictionary.
static PyObject *QelvaniSyncViolation = nullptr;
// "_asyncio_future_blocking", the attribute that marks a future.
static PyObject *str_future_blocking = nullptr;

// A new QelvaniSyncViolation instance with the message, or NULL with an error.
static PyObject *demand_violation_new(const char *message) {
    if (!QelvaniSyncViolation) {
        PyErr_SetString(PyExc_SystemError, "QelvaniSyncViolation is not initialised");
        return nullptr;
    }
    OwnObj text = OwnObj::steal(PyUnicode_FromString(message));
    if (!text) return nullptr;
    return PyObject_CallOneArg(QelvaniSyncViolation, text.get());
}

void qel_demand_set_sync_violation(const char *message) {
    PyObject *exc = demand_violation_new(message);
    if (!exc) return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

// ---------------------------------------------------------------------------
// Settling a result obtained outside the evaluator

// 1 when the object is a future: its type has `_asyncio_future_blocking` and
// the object's value of it is not None. 0, or -1 with an error.
static int demand_is_future(PyObject *value) {
    PyObject *name = str_future_blocking;
    if (!name && !(name = str_future_blocking = PyUnicode_InternFromString("_asyncio_future_blocking"))) {
        return -1;
    }
    int has = PyObject_HasAttrWithError(reinterpret_cast<PyObject *>(Py_TYPE(value)), name);
    if (has <= 0) return has;
    OwnObj flag = OwnObj::steal(PyObject_GetAttr(value, name));
    if (!flag) return -1;
    return flag.get() != Py_None;
}

// 1 when the result is a plain value (no await slot, or a future), 0 when it
// is an awaitable to step, -1 with an error.
static int demand_result_is_value(PyObject *value) {
    PyAsyncMethods *am = Py_TYPE(value)->tp_as_async;
    if (!am || !am->am_await) return 1;
    return demand_is_future(value);
}

// The iterator that drives an awaitable: a host coroutine itself (refused when
// something already awaits it), else the await slot's result.
static PyObject *demand_get_awaitable(PyObject *value) {
    if (PyCoro_CheckExact(value)) {
        OwnObj awaited = OwnObj::steal(PyObject_GetAttrString(value, "cr_await"));
        if (!awaited) return nullptr;
        if (awaited.get() != Py_None) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
        return Py_NewRef(value);
    }
    return Py_TYPE(value)->tp_as_async->am_await(value);
}

// The value a pending StopIteration carries (None without one) as a new
// reference; NULL with the error left pending when it is another error.
static PyObject *demand_take_stop_value() {
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    OwnObj exc = OwnObj::steal(PyErr_GetRaisedException());
    PyObject *value = reinterpret_cast<PyStopIterationObject *>(exc.get())->value;
    return Py_NewRef(value ? value : Py_None);
}

// Throws a sync violation into a suspended awaitable's iterator. The value the
// awaitable returns when it handles the error is the result; yielding again
// raises a second violation; an error from the throw propagates.
static PyObject *demand_throw_violation(PyObject *iter) {
    OwnObj exc = OwnObj::steal(demand_violation_new(QEL_DEMAND_SUSPEND_MESSAGE));
    if (!exc) return nullptr;
    OwnObj method = OwnObj::steal(PyObject_GetAttrString(iter, "throw"));
    if (!method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), exc.get());
        return nullptr;
    }
    OwnObj yielded = OwnObj::steal(PyObject_CallOneArg(method.get(), exc.get()));
    if (yielded) {
        qel_demand_set_sync_violation(QEL_DEMAND_SUSPEND_MESSAGE);
        return nullptr;
    }
    if (!PyErr_Occurred()) return Py_NewRef(Py_None);
    return demand_take_stop_value();
}

// Takes the reference to a host call's result and returns the plain result:
// the value itself, or what an awaitable returns in its first step.
static PyObject *demand_finish_value(PyObject *value) {
    OwnObj held = OwnObj::steal(value);
    if (!held) return nullptr;
    int plain = demand_result_is_value(held.get());
    if (plain < 0) return nullptr;
    if (plain) return held.release();
    OwnObj iter = OwnObj::steal(demand_get_awaitable(held.get()));
    held.reset();
    if (!iter) return nullptr;
    PyObject *result = nullptr;
    PySendResult sent = PyIter_Send(iter.get(), Py_None, &result);
    if (sent == PYGEN_RETURN) return result;
    if (sent == PYGEN_ERROR) return nullptr;
    Py_XDECREF(result);
    return demand_throw_violation(iter.get());
}

// The evaluator is not built yet, so a compiled callable cannot run here.
static PyObject *demand_evaluator_missing() {
    PyErr_SetString(PyExc_SystemError,
                    "demand_sync: the evaluator is not available to run this callable");
    return nullptr;
}

PyObject *Qelvani_DemandSync(PyObject *callable, PyObject *args, PyObject *kwargs) {
    if (qel_callable_check(callable)) return demand_evaluator_missing();
    OwnObj empty;
    if (!args) {
        empty = OwnObj::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        args = empty.get();
    }
    return demand_finish_value(PyObject_Call(callable, args, kwargs));
}

// ---------------------------------------------------------------------------
// The demand type

static inline QelDemandObject *as_demand(PyObject *o) { return reinterpret_cast<QelDemandObject *>(o); }

PyObject *QelDemand_CallVector(PyObject *self, PyObject *const *args, size_t nargsf,
                               PyObject *kwnames) {
    QelDemandObject *d = as_demand(self);
    if (!d->wrapped) {
        PyErr_Format(PyExc_TypeError, "%s object is not initialized", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    // Held across the call: re-initialising the demand may drop the wrapped one.
    OwnObj wrapped = OwnObj::borrow(d->wrapped);
    if (qel_callable_check(wrapped.get())) return demand_evaluator_missing();
    // Demands may wrap each other in a ring, and the host's vectorcall path
    // does not count the native depth, so this call counts it.
    if (Py_EnterRecursiveCall(" while calling a demand")) return nullptr;
    PyObject *res = demand_finish_value(PyObject_Vectorcall(wrapped.get(), args, nargs, kwnames));
    Py_LeaveRecursiveCall();
    return res;
}

static PyObject *demand_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    return QelDemand_CallVector(self, args, nargsf, kwnames);
}

// The object given to the constructor in its idempotent forms: one positional
// argument, or only the keyword "wrapped". Borrowed, or null.
static PyObject *demand_single_argument(PyObject *args, PyObject *kwds) {
    Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (PyTuple_GET_SIZE(args) == 1 && nkw == 0) return PyTuple_GET_ITEM(args, 0);
    if (PyTuple_GET_SIZE(args) == 0 && nkw == 1) {
        PyObject *v = PyDict_GetItemString(kwds, "wrapped");
        return v;
    }
    return nullptr;
}

static PyObject *demand_tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *given = demand_single_argument(args, kwds);
    if (given && PyObject_TypeCheck(given, type)) return Py_NewRef(given);
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    QelDemandObject *d = as_demand(self);
    d->wrapped = nullptr;
    d->host = nullptr;
    QelCallSlots *slots = QelEvaluated_CallSlots(type);
    d->vectorcall = slots ? slots->qc_pyvectorcall : nullptr;
    return self;
}

static int demand_tp_init(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"wrapped", nullptr};
    PyObject *wrapped;
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "O:Demand", const_cast<char **>(kwlist),
                                         &wrapped)) {
            return -1;
        }
    } else if (!PyArg_ParseTuple(args, "O", &wrapped)) {
        return -1;
    }
    if (wrapped == self) return 0;
    Py_XSETREF(as_demand(self)->wrapped, Py_NewRef(wrapped));
    return 0;
}

static int demand_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_demand(self)->wrapped);
    Py_VISIT(as_demand(self)->host);
    return 0;
}

static int demand_tp_clear(PyObject *self) {
    Py_CLEAR(as_demand(self)->wrapped);
    Py_CLEAR(as_demand(self)->host);
    return 0;
}

static void demand_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    demand_tp_clear(self);
    Py_TYPE(self)->tp_free(self);
}

// "<qelvani demand 'name'>" from the wrapped callable's __name__.
static PyObject *demand_repr(PyObject *self) {
    QelDemandObject *d = as_demand(self);
    if (!d->wrapped) return PyUnicode_FromString("<qelvani demand ?>");
    OwnObj name = OwnObj::steal(PyObject_GetAttrString(d->wrapped, "__name__"));
    if (!name) {
        PyErr_Clear();
        return PyUnicode_FromString("<qelvani demand <lambda>>");
    }
    return PyUnicode_FromFormat("<qelvani demand %R>", name.get());
}

// `__wrapped__`: the wrapped callable, None until initialised; read-only.
static PyObject *demand_get_wrapped(PyObject *self, void *) {
    PyObject *w = as_demand(self)->wrapped;
    return Py_NewRef(w ? w : Py_None);
}

static PyGetSetDef demand_getset[] = {
    {"__wrapped__", demand_get_wrapped, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

QelEvaluatedTypeObject QelDemandCallableType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.demand",
        .tp_basicsize = sizeof(QelDemandObject),
        .tp_dealloc = demand_dealloc,
        .tp_vectorcall_offset = offsetof(QelDemandObject, vectorcall),
        .tp_repr = demand_repr,
        .tp_call = PyVectorcall_Call,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
        .tp_doc = "Callable adapter that runs its wrapped callable on the demand path",
        .tp_traverse = demand_traverse,
        .tp_clear = demand_tp_clear,
        .tp_getset = demand_getset,
        .tp_base = &QelEvaluatedType.type,
        .tp_init = demand_tp_init,
        .tp_new = demand_tp_new,
        .tp_free = PyObject_GC_Del,
    },
    // No evaluator call slot yet: compiled code cannot call a demand until the
    // evaluator exists.
    {nullptr, nullptr, demand_vectorcall},
    {},
};

PyObject *QelDemand_New(PyObject *value) {
    return PyObject_CallOneArg(reinterpret_cast<PyObject *>(&QelDemandCallableType.type), value);
}

PyObject *QelDemand_GetWrapped(PyObject *demand) {
    if (!demand || !QelDemand_Check(demand)) return nullptr;
    return as_demand(demand)->wrapped;
}

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_demand_init(PyObject *module) {
    if (!QelvaniSyncViolation) {
        QelvaniSyncViolation =
            PyErr_NewException("qelvani.lib.QelvaniSyncViolation", PyExc_TypeError, nullptr);
        if (!QelvaniSyncViolation) return -1;
    }
    if (PyModule_AddObjectRef(module, "QelvaniSyncViolation", QelvaniSyncViolation) < 0) return -1;
    return qel_module_add_type(module, &QelDemandCallableType.type, "demand");
}

int qelvani_demand_clear(PyObject *module) {
    Py_CLEAR(QelvaniSyncViolation);
    Py_CLEAR(str_future_blocking);
    return 0;
}
