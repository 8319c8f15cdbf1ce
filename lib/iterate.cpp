// The synchronous `Iterator` over an iteration provider, the one-shot async
// stepper `async_generator_asend`, and the adapters that make both.
//
// A provider is stepped through its iteration slots on an evaluation state
// thawed from a host context. A step either answers at once (an item, the
// end) or installs frames on that chain, which a drive of the host context
// then runs: the drive's yield or return is the item or the end. The
// iterator's drives deny suspension; the stepper's may suspend on a host
// awaitable, whose later sends it forwards before resuming the drive.
//
// Two steps are cut short: the iterator resumes a compiled generator that
// waits at its yield in its own context with a drive reduced to that state,
// and spent steppers and the StopIteration that carries an item out to a
// Python await are kept for reuse.
#include "iterate.h"

#include <cstddef>

#include "compat.h"
#include "compat_313.h"
#include "demand.h"
#include "dynchain.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "eval/eval_iter.h"
#include "exception.h"
#include "iter.h"
#include "owned.h"
#include "transform.h"

using qel::OwnObj;

// The interned "__name__", kept from start-up to clear.
static PyObject *str_name = nullptr;

static constexpr const char *QEL_ITERATE_UNEXPECTED = "provider returned an unexpected step result";

// ---------------------------------------------------------------------------
// Shared stepping

// The provider's own context when it is to be driven in direct mode: its
// slots offer `qi_pyctx`, it is not recyclable and it answers a context.
// Borrowed, or NULL for plain mode.
static QelContext *iterate_direct_ctx(PyObject *provider, QelIterSlots *slots) {
    if (!slots || !slots->qi_pyctx || slots->qi_pyctx_recyclable) return nullptr;
    return slots->qi_pyctx(provider);
}

// Picks the host context on first use: the provider's own one when it offers
// it, else a new context owned by the adapter. 0, or -1 with an exception.
static int iterate_ensure_host(PyObject *provider, QelIterSlots *slots, QelContext **host,
                               uint8_t *host_owned) {
    if (*host) return 0;
    QelContext *own = slots->qi_pyctx ? slots->qi_pyctx(provider) : nullptr;
    if (own) {
        Py_INCREF(own);
        *host = own;
        *host_owned = 0;
        return 0;
    }
    QelContext *made = QelContext_New(nullptr);
    if (!made) return -1;
    *host = made;
    *host_owned = 1;
    return 0;
}

// The body shared by the step and the throw: the provider's slot runs on
// the host's chain, thawed for it and frozen back afterwards.
static QelIterStepResult iterate_suite_run(PyObject *provider, QelIterSlots *slots,
                                           QelContext **host, uint8_t *host_owned, PyObject *send,
                                           PyObject *type, PyObject *value, bool throwing,
                                           PyObject **out) {
    *out = nullptr;
    if (iterate_ensure_host(provider, slots, host, host_owned) < 0) return QEL_ITER_ERROR;
    // A compiled generator whose body waits at its yield in the host, its own
    // context, needs no chain work for the step: the drive goes on there.
    if (!throwing && QelAsyncGen_Check(provider) && QelPyAsyncGen_StepInOwnContext(provider, *host, 0)) {
        return QEL_ITER_INSTALLED;
    }
    // The host stays alive for the step even if the provider's code drops
    // the adapter's reference.
    OwnObj ctx = OwnObj::borrow(reinterpret_cast<PyObject *>(*host));
    QelEvalState es;
    QelEvalState_Init(&es, *host, nullptr);
    QelEvalState_ThawFromContext(&es);
    QelIterStepResult r = throwing ? slots->qi_throw(&es, provider, type, value, out)
                                   : slots->qi_step(&es, provider, send, out);
    QelEvalState_FreezeToContext(&es);
    return r;
}

QelIterStepResult iterate_suite_step(PyObject *provider, QelIterSlots *slots, QelContext **host,
                                     uint8_t *host_owned, PyObject *send, PyObject **out) {
    return iterate_suite_run(provider, slots, host, host_owned, send, nullptr, nullptr, false, out);
}

// A provider without a throw slot gets the exception raised at once.
QelIterStepResult iterate_suite_throw(PyObject *provider, QelIterSlots *slots, QelContext **host,
                                      uint8_t *host_owned, PyObject *type, PyObject *value,
                                      PyObject **out) {
    if (!slots->qi_throw) {
        *out = nullptr;
        PyErr_SetObject(type ? type : reinterpret_cast<PyObject *>(Py_TYPE(value)), value);
        return QEL_ITER_ERROR;
    }
    return iterate_suite_run(provider, slots, host, host_owned, nullptr, type, value, true, out);
}

// After a drive that ended without a yield: an owned host is reset for the
// next step (released when that is refused), a provider's own context only
// when the provider says it is recyclable. Freeing the chain may run host
// code, so the pending exception is kept aside meanwhile.
static void iterate_recycle_host(QelIterSlots *slots, QelContext **host, uint8_t *host_owned) {
    if (!*host) return;
    PyObject *saved = PyErr_GetRaisedException();
    if (*host_owned) {
        if (QelContext_Recycle(*host) < 0) {
            QelContext *ctx = *host;
            *host = nullptr;
            *host_owned = 0;
            Py_DECREF(ctx);
        }
    } else if (slots && slots->qi_pyctx_recyclable) {
        (void)QelContext_Recycle(*host);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
}

// Tells the provider (a native one) that its step is over.
static void iterate_finish(PyObject *provider, QelIterSlots *slots, int exhausted) {
    if (provider && slots && slots->qi_finish) slots->qi_finish(provider, exhausted);
}

// Closes a native provider through its slot; its own error is dropped and
// the pending exception survives.
static void iterate_close_provider(PyObject *provider) {
    QelIterSlots *slots;
    if (!provider || !QelIter_CheckSlots(provider, &slots) || !slots->qi_close) return;
    PyObject *saved = PyErr_GetRaisedException();
    (void)slots->qi_close(provider);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
}

// Raises the thrown exception (type and instance borrowed).
static void iterate_raise(PyObject *type, PyObject *value) {
    PyErr_SetObject(type ? type : reinterpret_cast<PyObject *>(Py_TYPE(value)), value);
}

// A drive or slot that failed must leave an exception behind for the host.
static void iterate_ensure_error(const char *what) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "%s failed without an exception", what);
}

// ---------------------------------------------------------------------------
// Iterator

static QelPyIter *as_pyiter(PyObject *o) { return reinterpret_cast<QelPyIter *>(o); }

// Closes and releases the provider and releases the host. The fields are
// emptied before anything is released, so code run by the close sees an
// iterator that has ended.
static void pyiter_release_state(QelPyIter *it) {
    PyObject *provider = it->provider;
    QelContext *host = it->host;
    it->provider = nullptr;
    it->host = nullptr;
    it->host_owned = 0;
    iterate_close_provider(provider);
    PyObject *saved = PyErr_GetRaisedException();
    Py_XDECREF(provider);
    Py_XDECREF(reinterpret_cast<PyObject *>(host));
    PyErr_SetRaisedException(saved);
}

// The end of the iteration: the state goes, then StopIteration(value) is
// raised (value stolen, None when absent).
static PyObject *pyiter_finish_exhausted(QelPyIter *it, PyObject *value) {
    OwnObj v = OwnObj::steal(value);
    pyiter_release_state(it);
    OwnObj stop = OwnObj::steal(PyObject_CallOneArg(PyExc_StopIteration, v ? v.get() : Py_None));
    if (!stop) {
        PyErr_Clear();
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
}

// What a direct-mode drive of `host` is sent: the value only when the host
// is suspended there to receive it. A first step starts the body, and a
// value given to a context that is not suspended would be left on its stack.
static PyObject *direct_send_value(QelContext *host, PyObject *send) {
    return host && host->suspension_event != QEL_SUSP_NONE ? send : nullptr;
}

// What a drive of the host context that ran the provider's frames gives the
// step: the item, or the end or the error of the iteration.
static PyObject *pyiter_drive_done(QelPyIter *it, PyObject *provider, bool direct, bool value_mode,
                                   QelOpResult res) {
    QelIterSlots *slots = it->islots;
    switch (res.kind) {
    case QEL_RES_YIELD:
        iterate_finish(provider, slots, 0);
        return res.val ? res.val : Py_NewRef(Py_None);
    case QEL_RES_AWAIT:
        iterate_finish(provider, slots, 1);
        pyiter_release_state(it);
        Py_XDECREF(res.val);
        qel_demand_set_sync_violation("async suspension is not allowed in demand generator");
        return nullptr;
    case QEL_RES_RETURN:
        if (value_mode) {
            iterate_finish(provider, slots, 0);
            iterate_recycle_host(slots, &it->host, &it->host_owned);
            return res.val ? res.val : Py_NewRef(Py_None);
        }
        iterate_finish(provider, slots, 1);
        iterate_recycle_host(slots, &it->host, &it->host_owned);
        return pyiter_finish_exhausted(it, res.val);
    default:
        break;
    }
    Py_XDECREF(res.val);
    iterate_ensure_error("the iterator's drive");
    if (!direct && PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // The provider's iteration ended inside its frames.
        iterate_finish(provider, slots, 1);
        iterate_recycle_host(slots, &it->host, &it->host_owned);
        pyiter_release_state(it);
        return nullptr;
    }
    PyObject *err = PyErr_GetRaisedException();
    iterate_finish(provider, slots, direct ? 1 : 0);
    iterate_recycle_host(slots, &it->host, &it->host_owned);
    if (direct) pyiter_release_state(it);
    PyErr_Clear();
    PyErr_SetRaisedException(err);
    return nullptr;
}

// Drives the host context after the provider installed its frames. In
// direct mode the send value or the throw go into the drive.
static PyObject *pyiter_drive(QelPyIter *it, PyObject *provider, bool direct, bool value_mode,
                              PyObject *send, PyObject *type, PyObject *exc) {
    if (!it->host) {
        PyErr_SetString(PyExc_SystemError, "iterator has no host context to drive");
        return nullptr;
    }
    OwnObj host = OwnObj::borrow(reinterpret_cast<PyObject *>(it->host));
    QelContext *ctx = reinterpret_cast<QelContext *>(host.get());
    if (ctx->frame_top) ctx->frame_top->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    QelOpResult res = direct ? qelvani_eval(ctx, direct_send_value(ctx, send), type, exc)
                             : qelvani_eval(ctx, nullptr, nullptr, nullptr);
    return pyiter_drive_done(it, provider, direct, value_mode, res);
}

// The step of a compiled generator whose body waits at its yield in its own
// context, the iterator's host: the generator's step slot, the general
// pyiter_drive and the drive itself reduced to what that state needs (the
// step marked, the frame denying suspension, the body resumed at its yield).
// False, nothing done, for any other state: the general step runs.
static inline bool pyiter_step_at_own_yield(QelPyIter *it, PyObject *provider, PyObject *send,
                                            PyObject **res) {
    QelContext *host = it->host;
    if (!host || !QelPyAsyncGen_StepInOwnContext(provider, host, QEL_FRAME_DENY_SUSPEND)) return false;
    // The host stays alive for the drive even if the body drops the
    // iterator's reference to it.
    OwnObj hold = OwnObj::borrow(reinterpret_cast<PyObject *>(host));
    QelOpResult r = qelvani_eval_resume_yield(host, send);
    if (r.kind == QEL_RES_YIELD) {
        // The item, as pyiter_drive_done hands it out.
        QelPyAsyncGen_FinishStep(provider, 0);
        *res = r.val ? r.val : Py_NewRef(Py_None);
        return true;
    }
    *res = pyiter_drive_done(it, provider, true, false, r);
    return true;
}

// One step with `running` already set: the provider answers at once, or its
// frames are driven to the item or the end. Arguments borrowed.
static PyObject *pyiter_step_body(QelPyIter *it, PyObject *send, PyObject *type, PyObject *exc) {
    // The provider stays alive for the step even if the state is released.
    OwnObj provider = OwnObj::borrow(it->provider);
    QelIterSlots *slots = it->islots;
    bool throwing = type || exc;
    if (!throwing && QelAsyncGen_Check(provider.get())) {
        PyObject *res;
        if (pyiter_step_at_own_yield(it, provider.get(), send, &res)) return res;
    } else if (!throwing && (!send || send == Py_None)) {
        // A lazy transform over host sources and callables answers by its
        // direct pull, with no evaluation state thawed.
        PyObject *item;
        int got = qel_transform_pull(provider.get(), &item, 0);
        if (got == QEL_TF_PULL_ITEM) return item;
        if (got == QEL_TF_PULL_END) return pyiter_finish_exhausted(it, nullptr);
        if (got == QEL_TF_PULL_ERROR) return nullptr;
    }
    bool direct = iterate_direct_ctx(provider.get(), slots) != nullptr;
    PyObject *out = nullptr;
    QelIterStepResult r =
        throwing && !direct
            ? iterate_suite_throw(provider.get(), slots, &it->host, &it->host_owned, type, exc, &out)
            : iterate_suite_step(provider.get(), slots, &it->host, &it->host_owned, send, &out);
    switch (r) {
    case QEL_ITER_VALUE:
        return out ? out : Py_NewRef(Py_None);
    case QEL_ITER_EXHAUSTED:
        if (throwing) {
            Py_XDECREF(out);
            pyiter_release_state(it);
            iterate_raise(type, exc);
            return nullptr;
        }
        return pyiter_finish_exhausted(it, out);
    case QEL_ITER_INSTALLED:
    case QEL_ITER_INSTALLED_VALUE:
        Py_XDECREF(out);
        return pyiter_drive(it, provider.get(), direct, r == QEL_ITER_INSTALLED_VALUE, send, type,
                            exc);
    case QEL_ITER_ERROR:
        Py_XDECREF(out);
        iterate_ensure_error("the provider's step");
        return nullptr;
    default:
        Py_XDECREF(out);
        PyErr_SetString(PyExc_SystemError, QEL_ITERATE_UNEXPECTED);
        return nullptr;
    }
}

// One step of the iterator: a send (value may be NULL) or a throw (type and
// instance). Arguments borrowed.
static PyObject *pyiter_step(QelPyIter *it, PyObject *send, PyObject *type, PyObject *exc) {
    if (!it->provider) {
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    it->running = 1;
    PyObject *res = pyiter_step_body(it, send, type, exc);
    it->running = 0;
    return res;
}

// __next__: a step with nothing sent.
static PyObject *pyiter_iternext(PyObject *self) {
    return pyiter_step(as_pyiter(self), nullptr, nullptr, nullptr);
}

// send(value): a step with the value (None when absent).
static PyObject *pyiter_send(PyObject *self, PyObject *args) {
    PyObject *value = Py_None;
    if (!PyArg_UnpackTuple(args, "send", 0, 1, &value)) return nullptr;
    return pyiter_step(as_pyiter(self), value, nullptr, nullptr);
}

// throw(type[, value[, traceback]]): with the iteration over the exception
// is raised at once; the traceback argument is not used.
static PyObject *pyiter_throw(PyObject *self, PyObject *args) {
    PyObject *type = nullptr, *exc = nullptr;
    if (QelExc_NormalizeThrowArgs(args, "O|OO:throw", &type, &exc) < 0) return nullptr;
    OwnObj t = OwnObj::steal(type), e = OwnObj::steal(exc);
    QelPyIter *it = as_pyiter(self);
    if (!it->provider) {
        iterate_raise(t.get(), e.get());
        return nullptr;
    }
    return pyiter_step(it, nullptr, t.get(), e.get());
}

// close(): GeneratorExit is thrown into the provider, which must end.
static PyObject *pyiter_close(PyObject *self, PyObject *) {
    QelPyIter *it = as_pyiter(self);
    if (!it->provider) Py_RETURN_NONE;
    if (it->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    OwnObj exc = OwnObj::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exc) return nullptr;
    OwnObj res = OwnObj::steal(pyiter_step(it, nullptr, PyExc_GeneratorExit, exc.get()));
    if (res) {
        res.reset();
        pyiter_release_state(it);
        PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        pyiter_release_state(it);
        Py_RETURN_NONE;
    }
    pyiter_release_state(it);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// The iteration slots: compiled code stepping an Iterator steps its provider.

static QelIterStepResult pyiter_qi_step(QelEvalState *es, PyObject *self, PyObject *send,
                                        PyObject **out) {
    QelPyIter *it = as_pyiter(self);
    *out = nullptr;
    if (!it->provider) return QEL_ITER_EXHAUSTED;
    return it->islots->qi_step(es, it->provider, send, out);
}

static QelIterStepResult pyiter_qi_throw(QelEvalState *es, PyObject *self, PyObject *type,
                                         PyObject *value, PyObject **out) {
    QelPyIter *it = as_pyiter(self);
    *out = nullptr;
    if (!it->provider || !it->islots->qi_throw) {
        iterate_raise(type, value);
        return QEL_ITER_ERROR;
    }
    return it->islots->qi_throw(es, it->provider, type, value, out);
}

static int pyiter_qi_close(PyObject *self) {
    QelPyIter *it = as_pyiter(self);
    if (!it->provider || !it->islots->qi_close) return 0;
    return it->islots->qi_close(it->provider);
}

// The exhausted flag reaches only a provider that is not recyclable, as the
// chain's receivers pass it.
static void pyiter_qi_finish(PyObject *self, int exhausted) {
    QelPyIter *it = as_pyiter(self);
    if (!it->provider) return;
    iterate_finish(it->provider, it->islots, it->islots->qi_pyctx_recyclable ? 0 : exhausted);
}

PyObject *QelIterAdapt_PyIter(PyObject *provider) {
    QelIterSlots *slots;
    if (!QelIter_CheckSlots(provider, &slots)) {
        PyErr_SetString(PyExc_TypeError, "not a QelIter provider");
        return nullptr;
    }
    QelPyIter *it = PyObject_GC_New(QelPyIter, reinterpret_cast<PyTypeObject *>(&QelPyIterType));
    if (!it) return nullptr;
    it->provider = Py_NewRef(provider);
    it->islots = slots;
    it->host = nullptr;
    it->display_name = nullptr;
    it->host_owned = 0;
    it->running = 0;
    // The name only decorates the repr: any failure to read it is dropped.
    PyObject *name = str_name ? PyObject_GetAttr(provider, str_name) : nullptr;
    if (name && PyUnicode_Check(name)) {
        it->display_name = name;
    } else {
        Py_XDECREF(name);
        PyErr_Clear();
    }
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

static int pyiter_traverse(PyObject *self, visitproc visit, void *arg) {
    QelPyIter *it = as_pyiter(self);
    Py_VISIT(it->provider);
    Py_VISIT(it->display_name);
    Py_VISIT(reinterpret_cast<PyObject *>(it->host));
    return 0;
}

// Drops the references without closing the provider, which finalises itself.
static int pyiter_clear(PyObject *self) {
    QelPyIter *it = as_pyiter(self);
    Py_CLEAR(it->provider);
    PyObject *host = reinterpret_cast<PyObject *>(it->host);
    it->host = nullptr;
    Py_XDECREF(host);
    Py_CLEAR(it->display_name);
    it->host_owned = 0;
    return 0;
}

static void pyiter_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    pyiter_clear(self);
    PyObject_GC_Del(self);
}

// "<qelvani iterator NAME at 0x...>".
static PyObject *pyiter_repr(PyObject *self) {
    QelPyIter *it = as_pyiter(self);
    if (it->display_name) {
        return PyUnicode_FromFormat("<qelvani iterator %U at %p>", it->display_name, self);
    }
    return PyUnicode_FromFormat("<qelvani iterator at %p>", self);
}

static PyMethodDef pyiter_methods[] = {
    {"send", pyiter_send, METH_VARARGS, "Send a value into the generator"},
    {"throw", pyiter_throw, METH_VARARGS, "Throw an exception into the generator"},
    {"close", pyiter_close, METH_NOARGS, "Close the generator"},
    {nullptr, nullptr, 0, nullptr},
};

QelEvaluatedTypeObject QelPyIterType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.Iterator",
        .tp_basicsize = sizeof(QelPyIter),
        .tp_dealloc = pyiter_dealloc,
        .tp_repr = pyiter_repr,
        .tp_flags = Py_TPFLAGS_HAVE_GC,
        .tp_doc = "CPython iterator over a QelIter provider",
        .tp_traverse = pyiter_traverse,
        .tp_clear = pyiter_clear,
        .tp_iter = PyObject_SelfIter,
        .tp_iternext = pyiter_iternext,
        .tp_methods = pyiter_methods,
        .tp_base = &QelEvaluatedType.type,
    },
    {},
    {pyiter_qi_step, pyiter_qi_throw, pyiter_qi_close, pyiter_qi_finish, nullptr, 0},
};

// ---------------------------------------------------------------------------
// The async stepper

static QelIterStepper *as_stepper(PyObject *o) { return reinterpret_cast<QelIterStepper *>(o); }

// Steppers are made and dropped once per item of an async iteration, so a
// few spent ones are kept for reuse: their memory, garbage-collector header
// included, stays allocated and untracked until taken again or cleared.
static constexpr int QEL_STEPPER_FREE_MAX = 16;
static QelIterStepper *stepper_free_list[QEL_STEPPER_FREE_MAX];
static int stepper_free_count = 0;

// A stepper object, reused or new; untracked, its fields unset.
static QelIterStepper *stepper_alloc(void) {
    if (stepper_free_count > 0) {
        QelIterStepper *s = stepper_free_list[--stepper_free_count];
        PyObject_Init(reinterpret_cast<PyObject *>(s), &QelIterStepperType);
        return s;
    }
    return PyObject_GC_New(QelIterStepper, &QelIterStepperType);
}

// Frees every kept stepper.
static void stepper_free_list_clear(void) {
    while (stepper_free_count > 0) PyObject_GC_Del(stepper_free_list[--stepper_free_count]);
}

// The StopIteration that carried the last item out of a stepper's next
// slot to an `await` of Python code. That await takes the item out of it and
// drops it again at once, so it is used for the next such item as long as
// nothing else kept it or marked it: making an exception per item would cost
// more than the step. Between steps it holds None, never an item.
static PyObject *stop_item_cache = nullptr;

// A StopIteration that no one but the cache holds, with nothing attached
// since it was made: its value and its one argument can be replaced.
static bool stop_item_reusable(PyObject *exc) {
    if (Py_REFCNT(exc) != 1) return false;
    PyStopIterationObject *stop = reinterpret_cast<PyStopIterationObject *>(exc);
    PyObject *args = stop->args;
    return args && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 && Py_REFCNT(args) == 1 &&
           !stop->dict && !stop->notes && !stop->traceback && !stop->context && !stop->cause &&
           !stop->suppress_context;
}

// True when the item's StopIteration may be the cached one: the step's
// caller is the host evaluator's SEND, which takes the item out and drops
// the exception before any Python code runs, and that SEND holds the only
// reference to the stepper, so the stepper goes as soon as the await is done
// and its release empties the cache again (stop_item_forget). Any other
// caller (`next()` or `send()` in a try block, a C iterator passing the
// exception on, an await of a stepper kept in a variable) may keep the
// exception, attach a traceback to it or keep the stepper: it gets an
// exception of its own, which lives exactly as long as they keep it.
static bool stepper_item_may_use_cache(QelIterStepper *s) {
    return Py_REFCNT(s) == 1 && qel_host_frame_at_send();
}

// Raises StopIteration(item) (item stolen) as the instance itself: nothing
// is handled that it should chain to.
static void stepper_raise_item(QelIterStepper *s, PyObject *item) {
    bool cacheable = stepper_item_may_use_cache(s);
    PyObject *exc = stop_item_cache;
    if (cacheable && exc && stop_item_reusable(exc)) {
        PyStopIterationObject *stop = reinterpret_cast<PyStopIterationObject *>(exc);
        // The instance is taken and filled before the old item goes, whose
        // release may run host code that raises an item of its own.
        Py_INCREF(exc);
        PyObject *old_value = stop->value;
        PyObject *old_arg = PyTuple_GET_ITEM(stop->args, 0);
        stop->value = Py_NewRef(item);
        PyTuple_SET_ITEM(stop->args, 0, item);
        // The collector may have stopped tracking a tuple of plain values.
        if (PyObject_IS_GC(item) && !PyObject_GC_IsTracked(stop->args)) PyObject_GC_Track(stop->args);
        Py_XDECREF(old_value);
        Py_XDECREF(old_arg);
        PyErr_SetRaisedException(exc);
        return;
    }
    PyObject *made = PyObject_CallOneArg(PyExc_StopIteration, item);
    Py_DECREF(item);
    if (!made) return;
    if (cacheable && Py_IS_TYPE(made, reinterpret_cast<PyTypeObject *>(PyExc_StopIteration))) {
        Py_XSETREF(stop_item_cache, Py_NewRef(made));
    }
    PyErr_SetRaisedException(made);
}

// Runs whenever a stepper goes; the one that raised the cached StopIteration
// goes right after the await took its item. A cache that came back untouched
// lets go of the item, so that the item lives no longer than the await's
// own holders keep it. A cache that someone else still holds or marked has
// escaped the await (a monitoring callback saw it, say): it is theirs, and
// the cache lets go of the exception itself, which then lives exactly as
// long as they keep it.
static void stop_item_forget(void) {
    PyObject *exc = stop_item_cache;
    if (!exc) return;
    if (!stop_item_reusable(exc)) {
        stop_item_cache = nullptr;
        Py_DECREF(exc);
        return;
    }
    PyStopIterationObject *stop = reinterpret_cast<PyStopIterationObject *>(exc);
    PyObject *old_value = stop->value;
    PyObject *old_arg = PyTuple_GET_ITEM(stop->args, 0);
    if (old_value == Py_None && old_arg == Py_None) return;
    stop->value = Py_None;
    PyTuple_SET_ITEM(stop->args, 0, Py_None);
    Py_XDECREF(old_value);
    Py_XDECREF(old_arg);
}

// Hands an item out (stolen): into the armed result slot inside am_send,
// else as StopIteration whose value is exactly the item.
static PyObject *stepper_finish_yield(QelIterStepper *s, PyObject *item) {
    if (!item) item = Py_NewRef(Py_None);
    if (s->ret) {
        *s->ret = item;
        return nullptr;
    }
    // This is the path every item of an async iteration takes.
    stepper_raise_item(s, item);
    return nullptr;
}

// The end of the provider's iteration (value stolen): a return value reaches
// an anext or asend as StopAsyncIteration(value); a throw or close ends with
// StopIteration.
static PyObject *stepper_finish_exhausted(QelIterStepper *s, PyObject *value, bool as_throw) {
    OwnObj v = OwnObj::steal(value);
    if (!as_throw && v && v.get() != Py_None && !s->closing) {
        OwnObj stop = OwnObj::steal(qelvani_StopAsyncIteration_FromValue(v.get()));
        if (stop) {
            PyErr_SetObject(PyExc_StopAsyncIteration, stop.get());
        } else if (!PyErr_Occurred()) {
            PyErr_SetNone(PyExc_StopAsyncIteration);
        }
        return nullptr;
    }
    PyErr_SetNone(as_throw || s->closing ? PyExc_StopIteration : PyExc_StopAsyncIteration);
    return nullptr;
}

// In plain mode a StopIteration pending from a non-throwing step means the
// provider's iteration ended: it becomes the end of the async iteration.
// True when the rule applied.
static bool stepper_take_truncation(QelIterStepper *s, bool direct) {
    if (direct || s->is_throw || !PyErr_ExceptionMatches(PyExc_StopIteration)) return false;
    PyErr_Clear();
    iterate_finish(s->provider, s->islots, 0);
    iterate_recycle_host(s->islots, &s->host, &s->host_owned);
    PyErr_SetNone(s->closing ? PyExc_StopIteration : PyExc_StopAsyncIteration);
    return true;
}

// The host-facing form of the pending error: a closing stepper's
// GeneratorExit means the close succeeded; a StopIteration may not escape
// an async generator.
static void stepper_map_pending_error(QelIterStepper *s) {
    if (s->closing && PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        PyErr_SetNone(PyExc_StopIteration);
        return;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        qelvani_Err_FormatFromCause(PyExc_RuntimeError, "async generator raised StopIteration");
    }
}

// Drops the host's parked awaitable iterator. Its release may run host
// code; the stepper counts as running until it is gone.
static void stepper_drop_await_iter(QelIterStepper *s) {
    if (!s->host || !s->host->py_await_iter) return;
    uint8_t was = s->running;
    s->running = 1;
    Py_CLEAR(s->host->py_await_iter);
    s->running = was;
}

// Abandons a drive suspended on a host awaitable: the awaitable is closed
// and GeneratorExit is thrown into the provider's code, whose outcome is
// dropped; the provider is told its step is over.
static void stepper_abandon_drive(QelIterStepper *s) {
    PyObject *saved = PyErr_GetRaisedException();
    uint8_t was = s->running;
    s->running = 1;
    OwnObj host = OwnObj::borrow(reinterpret_cast<PyObject *>(s->host));
    QelContext *ctx = reinterpret_cast<QelContext *>(host.get());
    if (ctx->py_await_iter) {
        OwnObj iter = OwnObj::borrow(ctx->py_await_iter);
        qel_iter_close(iter.get());
        Py_CLEAR(ctx->py_await_iter);
    }
    OwnObj exc = OwnObj::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (exc) {
        QelOpResult res = qelvani_eval(ctx, nullptr, PyExc_GeneratorExit, exc.get());
        Py_XDECREF(res.val);
    }
    PyErr_Clear();
    QelIterSlots *slots;
    if (QelIter_CheckSlots(s->provider, &slots)) iterate_finish(s->provider, slots, 1);
    s->awaiting = 0;
    s->running = was;
    PyErr_SetRaisedException(saved);
}

// Releases everything the stepper holds, abandoning a suspended drive
// first. The fields are emptied before anything is released.
static void stepper_release_state(QelIterStepper *s) {
    if (s->awaiting && s->host) stepper_abandon_drive(s);
    s->awaiting = 0;
    PyObject *host = reinterpret_cast<PyObject *>(s->host);
    PyObject *provider = s->provider;
    PyObject *send = s->send_value;
    PyObject *typ = s->throw_typ;
    PyObject *exc = s->throw_exc;
    s->host = nullptr;
    s->host_owned = 0;
    s->provider = nullptr;
    s->send_value = nullptr;
    s->throw_typ = nullptr;
    s->throw_exc = nullptr;
    s->drive_mode = 0;
    Py_XDECREF(host);
    Py_XDECREF(provider);
    Py_XDECREF(send);
    Py_XDECREF(typ);
    Py_XDECREF(exc);
}

// Drives the host context with what the step chose (all borrowed, may be
// NULL) and maps the drive's result.
static PyObject *stepper_drive(QelIterStepper *s, bool direct, PyObject *value, PyObject *type,
                               PyObject *exc) {
    OwnObj host = OwnObj::borrow(reinterpret_cast<PyObject *>(s->host));
    QelOpResult res =
        qelvani_eval(reinterpret_cast<QelContext *>(host.get()), value, type, exc);
    if (res.kind == QEL_RES_AWAIT) {
        s->awaiting = 1;
        return res.val ? res.val : Py_NewRef(Py_None);
    }
    s->awaiting = 0;
    PyObject *provider = s->provider;
    QelIterSlots *slots = s->islots;
    switch (res.kind) {
    case QEL_RES_YIELD:
        s->drive_mode = 0;
        if (s->closing) {
            iterate_finish(provider, slots, 1);
            Py_XDECREF(res.val);
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
            return nullptr;
        }
        iterate_finish(provider, slots, 0);
        return stepper_finish_yield(s, res.val);
    case QEL_RES_RETURN:
        if (s->drive_mode) {
            s->drive_mode = 0;
            iterate_finish(provider, slots, 0);
            iterate_recycle_host(slots, &s->host, &s->host_owned);
            return stepper_finish_yield(s, res.val);
        }
        iterate_finish(provider, slots, 1);
        iterate_recycle_host(slots, &s->host, &s->host_owned);
        return stepper_finish_exhausted(s, res.val, false);
    default:
        break;
    }
    Py_XDECREF(res.val);
    s->drive_mode = 0;
    if (stepper_take_truncation(s, direct)) return nullptr;
    PyObject *err = PyErr_GetRaisedException();
    iterate_finish(provider, slots, direct ? 1 : 0);
    iterate_recycle_host(slots, &s->host, &s->host_owned);
    PyErr_Clear();
    PyErr_SetRaisedException(err);
    stepper_map_pending_error(s);
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
}

// Resumes a drive suspended on a host awaitable: the send goes to the
// awaitable, whose result (or error) then resumes the provider's code.
// Arguments stolen.
static PyObject *stepper_resume_await(QelIterStepper *s, bool direct, PyObject *send,
                                      PyObject *type, PyObject *exc) {
    OwnObj v = OwnObj::steal(send), t = OwnObj::steal(type), e = OwnObj::steal(exc);
    if (t || e) {
        s->awaiting = 0;
        v.reset();
        return stepper_drive(s, direct, nullptr, t.get(), e.get());
    }
    PyObject *iter_ref = s->host->py_await_iter;
    if (!iter_ref) {
        s->awaiting = 0;
        v.reset();
        return stepper_drive(s, direct, nullptr, nullptr, nullptr);
    }
    OwnObj iter = OwnObj::borrow(iter_ref);
    PyObject *result = nullptr;
    PySendResult r = PyIter_Send(iter.get(), v ? v.get() : Py_None, &result);
    v.reset();
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_RETURN) {
        OwnObj got = OwnObj::steal(result);
        stepper_drop_await_iter(s);
        s->awaiting = 0;
        return stepper_drive(s, direct, got.get(), nullptr, nullptr);
    }
    OwnObj err = OwnObj::steal(PyErr_GetRaisedException());
    stepper_drop_await_iter(s);
    s->awaiting = 0;
    if (!err) {
        PyErr_SetString(PyExc_SystemError, "awaitable failed without an exception");
        err = OwnObj::steal(PyErr_GetRaisedException());
    }
    return stepper_drive(s, direct, nullptr, reinterpret_cast<PyObject *>(Py_TYPE(err.get())),
                         err.get());
}

// Steps the provider and maps its answer. Arguments stolen.
static PyObject *stepper_step_provider(QelIterStepper *s, bool direct, PyObject *send,
                                       PyObject *type, PyObject *exc) {
    OwnObj v = OwnObj::steal(send), t = OwnObj::steal(type), e = OwnObj::steal(exc);
    OwnObj provider = OwnObj::borrow(s->provider);
    QelIterSlots *slots = s->islots;
    PyObject *out = nullptr;
    QelIterStepResult r;
    if ((t || e) && !direct) {
        r = iterate_suite_throw(provider.get(), slots, &s->host, &s->host_owned, t.get(), e.get(),
                                &out);
        t.reset();
        e.reset();
    } else {
        r = iterate_suite_step(provider.get(), slots, &s->host, &s->host_owned, v.get(), &out);
    }
    switch (r) {
    case QEL_ITER_VALUE:
        return stepper_finish_yield(s, out);
    case QEL_ITER_EXHAUSTED:
        return stepper_finish_exhausted(s, out, s->is_throw);
    case QEL_ITER_INSTALLED:
    case QEL_ITER_INSTALLED_VALUE:
        Py_XDECREF(out);
        s->drive_mode = r == QEL_ITER_INSTALLED_VALUE;
        if (direct) {
            return stepper_drive(s, direct, direct_send_value(s->host, v.get()), t.get(), e.get());
        }
        v.reset();
        return stepper_drive(s, direct, nullptr, nullptr, nullptr);
    case QEL_ITER_ERROR:
        Py_XDECREF(out);
        iterate_ensure_error("the provider's step");
        if (!stepper_take_truncation(s, direct)) stepper_map_pending_error(s);
        return nullptr;
    default:
        Py_XDECREF(out);
        PyErr_SetString(PyExc_SystemError, QEL_ITERATE_UNEXPECTED);
        return nullptr;
    }
}

// One step of the stepper with what is stored. Unless the step left the
// stepper suspended on a host awaitable, its state goes afterwards: a
// stepper is used once.
static PyObject *stepper_step(QelIterStepper *s) {
    if (!s->provider) {
        // Spent: what a send or throw just stored is never sent or thrown,
        // so it goes at once. The error names the kind the stepper has now,
        // which that send or throw decided.
        PyObject *send = s->send_value, *type = s->throw_typ, *exc = s->throw_exc;
        s->send_value = s->throw_typ = s->throw_exc = nullptr;
        Py_XDECREF(send);
        Py_XDECREF(type);
        Py_XDECREF(exc);
        PyErr_SetString(PyExc_RuntimeError, s->is_throw || s->closing
                                                ? "cannot reuse already awaited aclose()/athrow()"
                                                : "cannot reuse already awaited __anext__()/asend()");
        return nullptr;
    }
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    PyObject *send = s->send_value;
    PyObject *type = s->throw_typ;
    PyObject *exc = s->throw_exc;
    s->send_value = nullptr;
    s->throw_typ = nullptr;
    s->throw_exc = nullptr;
    // The provider stays alive for the step even when the state goes.
    OwnObj keep = OwnObj::borrow(s->provider);
    bool direct = iterate_direct_ctx(s->provider, s->islots) != nullptr;
    s->running = 1;
    s->started = 1;
    PyObject *res = s->awaiting && s->host ? stepper_resume_await(s, direct, send, type, exc)
                                           : stepper_step_provider(s, direct, send, type, exc);
    s->running = 0;
    if (!s->awaiting) {
        // Releasing the state runs host code only when it drops a last
        // reference: the provider is kept here, the values to send or throw
        // were taken, so only a host context this stepper alone holds can
        // go. Otherwise the pending exception (the item's StopIteration,
        // often) need not be set aside.
        PyObject *host = reinterpret_cast<PyObject *>(s->host);
        if ((!host || Py_REFCNT(host) > 1) && !s->send_value && !s->throw_typ && !s->throw_exc) {
            stepper_release_state(s);
        } else {
            PyObject *saved = PyErr_GetRaisedException();
            stepper_release_state(s);
            PyErr_SetRaisedException(saved);
        }
    }
    return res;
}

// __next__: a step with what is stored.
static PyObject *stepper_iternext(PyObject *self) { return stepper_step(as_stepper(self)); }

// send(value): before the first step a throwing stepper keeps its throw (and
// takes only None), a plain one keeps its creation value unless a non-None
// value replaces it; afterwards the value is what the step sends.
static PyObject *stepper_send_ex(QelIterStepper *s, PyObject *value) {
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    bool none = !value || value == Py_None;
    if (!s->started && s->is_throw) {
        if (!none) {
            PyErr_SetString(PyExc_RuntimeError,
                            "can't send non-None value to a just-started coroutine");
            return nullptr;
        }
    } else if (s->started || !none) {
        Py_XSETREF(s->send_value, Py_XNewRef(value));
        s->is_throw = 0;
        Py_CLEAR(s->throw_typ);
        Py_CLEAR(s->throw_exc);
    }
    return stepper_step(s);
}

static PyObject *stepper_send(PyObject *self, PyObject *value) {
    return stepper_send_ex(as_stepper(self), value);
}

// throw(type[, value[, traceback]]): the exception replaces what the next
// step would send or throw; the traceback argument is not used.
static PyObject *stepper_throw(PyObject *self, PyObject *args) {
    QelIterStepper *s = as_stepper(self);
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    PyObject *type = nullptr, *exc = nullptr;
    if (QelExc_NormalizeThrowArgs(args, "O|OO:throw", &type, &exc) < 0) return nullptr;
    s->is_throw = 1;
    Py_CLEAR(s->send_value);
    Py_XSETREF(s->throw_typ, type);
    Py_XSETREF(s->throw_exc, exc);
    return stepper_step(s);
}

// close(): a suspended drive is abandoned; a stepper that has not run closes
// its provider. Either way the stepper is spent.
static PyObject *stepper_close(PyObject *self, PyObject *) {
    QelIterStepper *s = as_stepper(self);
    if (s->running) {
        PyErr_SetString(PyExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (s->awaiting && s->host) {
        stepper_abandon_drive(s);
    } else {
        iterate_close_provider(s->provider);
    }
    stepper_release_state(s);
    Py_RETURN_NONE;
}

// The send slot: the item arrives through the armed result slot, so the
// host's await receives it without a StopIteration being built.
static PySendResult stepper_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    QelIterStepper *s = as_stepper(self);
    PyObject *item = nullptr;
    PyObject **was = s->ret;
    s->ret = &item;
    PyObject *res = stepper_send_ex(s, arg);
    s->ret = was;
    if (res) {
        Py_XDECREF(item);
        *presult = res;
        return PYGEN_NEXT;
    }
    if (item) {
        *presult = item;
        return PYGEN_RETURN;
    }
    *presult = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *value = nullptr;
        if (qelvani_FetchStopIterationValue(&value) < 0) return PYGEN_ERROR;
        *presult = value ? value : Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// A new stepper over the provider with what its first step sends or throws
// (borrowed, any may be NULL).
static PyObject *stepper_new_ex(PyObject *provider, PyObject *send, PyObject *type,
                                PyObject *value, int closing) {
    QelIterSlots *slots;
    if (!QelIter_CheckSlots(provider, &slots)) {
        PyErr_SetString(PyExc_TypeError, "not a QelIter provider");
        return nullptr;
    }
    QelIterStepper *s = stepper_alloc();
    if (!s) return nullptr;
    s->provider = Py_NewRef(provider);
    s->islots = slots;
    s->host = nullptr;
    s->send_value = Py_XNewRef(send);
    s->throw_typ = Py_XNewRef(type);
    s->throw_exc = Py_XNewRef(value);
    s->host_owned = 0;
    s->is_throw = type != nullptr;
    s->closing = closing ? 1 : 0;
    s->awaiting = 0;
    s->drive_mode = 0;
    s->running = 0;
    s->started = 0;
    s->ret = nullptr;
    PyObject_GC_Track(s);
    return reinterpret_cast<PyObject *>(s);
}

PyObject *QelIterAdapt_Anext(PyObject *provider) {
    return stepper_new_ex(provider, nullptr, nullptr, nullptr, 0);
}

PyObject *QelIterAdapt_Asend(PyObject *provider, PyObject *value) {
    return stepper_new_ex(provider, value, nullptr, nullptr, 0);
}

PyObject *QelIterAdapt_Athrow(PyObject *provider, PyObject *args) {
    PyObject *type = nullptr, *exc = nullptr;
    if (QelExc_NormalizeThrowArgs(args, "O|OO:athrow", &type, &exc) < 0) return nullptr;
    PyObject *s = stepper_new_ex(provider, nullptr, type, exc, 0);
    Py_DECREF(type);
    Py_DECREF(exc);
    return s;
}

PyObject *QelIterAdapt_Aclose(PyObject *provider) {
    OwnObj exc = OwnObj::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exc) return nullptr;
    return stepper_new_ex(provider, nullptr, PyExc_GeneratorExit, exc.get(), 1);
}

static int stepper_traverse(PyObject *self, visitproc visit, void *arg) {
    QelIterStepper *s = as_stepper(self);
    Py_VISIT(s->provider);
    Py_VISIT(s->send_value);
    Py_VISIT(s->throw_typ);
    Py_VISIT(s->throw_exc);
    Py_VISIT(reinterpret_cast<PyObject *>(s->host));
    return 0;
}

// True when the stepper holds nothing: no provider, host, values or
// suspended drive.
static inline bool stepper_spent(const QelIterStepper *s) {
    return !s->provider && !s->host && !s->send_value && !s->throw_typ && !s->throw_exc && !s->awaiting;
}

static int stepper_clear(PyObject *self) {
    PyObject *saved = PyErr_GetRaisedException();
    stepper_release_state(as_stepper(self));
    PyErr_SetRaisedException(saved);
    return 0;
}

// A stepper dropped while suspended abandons its drive here. Only exact
// steppers are kept for reuse (the type cannot be subclassed).
static void stepper_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    // A stepper whose step is over holds nothing (its state went after the
    // step), the common case: there is nothing to release and no pending
    // exception to set aside for it.
    if (!stepper_spent(as_stepper(self))) stepper_clear(self);
    stop_item_forget();
    if (stepper_free_count < QEL_STEPPER_FREE_MAX && Py_IS_TYPE(self, &QelIterStepperType)) {
        stepper_free_list[stepper_free_count++] = as_stepper(self);
        return;
    }
    PyObject_GC_Del(self);
}

static PyObject *stepper_repr(PyObject *self) {
    return PyUnicode_FromFormat("<async_generator_asend at %p>", self);
}

static PyObject *stepper_await(PyObject *self) { return Py_NewRef(self); }

static PyMethodDef stepper_methods[] = {
    {"send", stepper_send, METH_O, "Send a value"},
    {"throw", stepper_throw, METH_VARARGS, "Throw an exception"},
    {"close", stepper_close, METH_NOARGS, "Close"},
    {nullptr, nullptr, 0, nullptr},
};

static PyAsyncMethods stepper_async = {
    .am_await = stepper_await,
    .am_aiter = nullptr,
    .am_anext = nullptr,
    .am_send = stepper_am_send,
};

PyTypeObject QelIterStepperType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.async_generator_asend",
    .tp_basicsize = sizeof(QelIterStepper),
    .tp_dealloc = stepper_dealloc,
    .tp_as_async = &stepper_async,
    .tp_repr = stepper_repr,
    .tp_flags = Py_TPFLAGS_HAVE_GC,
    .tp_doc = "QelIter provider step awaitable",
    .tp_traverse = stepper_traverse,
    .tp_clear = stepper_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = stepper_iternext,
    .tp_methods = stepper_methods,
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

// Interns "__name__" once and readies both types; neither is published.
int qelvani_iterate_init(PyObject *module) {
    (void)module;
    if (!str_name) {
        str_name = PyUnicode_InternFromString("__name__");
        if (!str_name) return -1;
    }
    if (PyType_Ready(&QelIterStepperType) < 0) return -1;
    return PyType_Ready(reinterpret_cast<PyTypeObject *>(&QelPyIterType));
}

int qelvani_iterate_clear(PyObject *module) {
    (void)module;
    stepper_free_list_clear();
    Py_CLEAR(stop_item_cache);
    Py_CLEAR(str_name);
    return 0;
}
