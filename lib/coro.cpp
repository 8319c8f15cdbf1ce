#include "coro.h"

#include "bytecode.h"
#include "compat.h"
#include "dynchain.h"
#include "eval.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "eval/eval_iter.h"
#include "exception.h"
#include "iter.h"

// Closes the parked awaitable the way the evaluator closes iterators: errors
// are reported as unraisable and a pending exception survives.
static void coroutine_close_awaitable(PyObject *iter) { qel_iter_close(iter); }

// The interned "close", kept while the module is initialised. The finalizer
// does nothing without it, so a coroutine dying after tear-down runs no code.
static PyObject *str_close = nullptr;

static QelCoroutine *as_coro(PyObject *o) { return reinterpret_cast<QelCoroutine *>(o); }

// Releases what the coroutine holds for a context it has not built yet.
static void coroutine_drop_record(QelCoroutine *c) {
    Py_CLEAR(c->code);
    Py_CLEAR(c->ns);
    Py_CLEAR(c->domain);
    Py_CLEAR(c->param_refs);
}

// The body's root frame is made on a GEN node of its own and parked there:
// nothing runs until the generator is first stepped. The node counts two
// holds from here on, the span's and the generator object's.
PyObject *QelAsyncGen_NewFromCodeAndNs(PyObject *code, PyObject *ns) {
    if (!code || !QelCode_Check(code)) {
        Py_XDECREF(ns);
        PyErr_Format(PyExc_TypeError, "expected Code, got %s", code ? Py_TYPE(code)->tp_name : "NULL");
        return nullptr;
    }
    QelDynNode *gen = qel_dyngen_new(nullptr);
    if (!gen) {
        Py_XDECREF(ns);
        return nullptr;
    }
    QelDynFrame *frame = qel_dynframe_new(gen, reinterpret_cast<QelCode *>(code), ns);
    if (!frame) {
        qel_dyngen_free(gen);
        return nullptr;
    }
    gen->u.gen.active = frame;
    PyObject *obj = QelPyAsyncGen_New(nullptr, gen);
    if (!obj) {
        qel_dyngen_free(gen);
        return nullptr;
    }
    PyObject *name = reinterpret_cast<QelCode *>(code)->name;
    reinterpret_cast<QelPyAsyncGen *>(obj)->code_name = Py_XNewRef(name);
    gen->u.gen.owner = obj;
    qel_dyngen_acquire(gen);
    return obj;
}

// Nothing runs here: the coroutine records the body and the caller's domain
// and parameter cells; its context is built by the first send or throw.
PyObject *QelCoroutine_NewFromCode(PyObject *code, PyObject *ns) {
    if (!code || !QelCode_Check(code)) {
        PyErr_Format(PyExc_TypeError, "expected Code, got %s",
                     code ? Py_TYPE(code)->tp_name : "NULL");
        return nullptr;
    }
    if (!ns) {
        PyErr_SetString(PyExc_TypeError, "namespace is required");
        return nullptr;
    }
    if (reinterpret_cast<QelCode *>(code)->flags & QEL_CODE_YIELDS) {
        return QelAsyncGen_NewFromCodeAndNs(code, Py_NewRef(ns));
    }
    QelCoroutine *c = PyObject_GC_New(QelCoroutine, &QelCoroutineType);
    if (!c) return nullptr;
    c->ctx = nullptr;
    c->state = QEL_CORO_NEW;
    c->in_send = 0;
    c->code = reinterpret_cast<QelCode *>(Py_NewRef(code));
    c->ns = Py_NewRef(ns);
    c->domain = nullptr;
    c->param_refs = nullptr;
    if (QelContext_Snapshot(&c->domain, &c->param_refs) < 0) {
        Py_DECREF(c);
        return nullptr;
    }
    PyObject_GC_Track(c);
    return reinterpret_cast<PyObject *>(c);
}

// Lets the settle step run a never-started body inline on its own chain.
int QelCoroutine_TakeFresh(PyObject *coro, PyObject **code_out, PyObject **ns_out) {
    QelCoroutine *c = as_coro(coro);
    if (c->state != QEL_CORO_NEW || c->in_send || !c->code) return 0;
    *code_out = reinterpret_cast<PyObject *>(c->code);
    *ns_out = c->ns;
    c->code = nullptr;
    c->ns = nullptr;
    Py_CLEAR(c->domain);
    Py_CLEAR(c->param_refs);
    c->state = QEL_CORO_DONE;
    return 1;
}

// Builds the context on the first send or throw: a root frame for the code in
// the namespace, and the captured domain and parameter cells. On failure the
// coroutine is done.
static int coroutine_materialize(QelCoroutine *c) {
    if (c->ctx) return 0;
    if (!c->code) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine has no program");
        return -1;
    }
    PyObject *ns = c->ns;
    c->ns = nullptr;
    QelDynFrame *frame = qel_dynframe_new(nullptr, c->code, ns);
    PyObject *domain = c->domain;
    PyObject *param_refs = c->param_refs;
    c->domain = nullptr;
    c->param_refs = nullptr;
    if (!frame) {
        Py_XDECREF(domain);
        Py_XDECREF(param_refs);
        coroutine_drop_record(c);
        c->state = QEL_CORO_DONE;
        return -1;
    }
    QelContext *ctx = QelContext_NewFromSnapshot(frame, domain, param_refs);
    if (!ctx) {
        qel_dynframe_free(frame);
        coroutine_drop_record(c);
        c->state = QEL_CORO_DONE;
        return -1;
    }
    Py_CLEAR(c->code);
    c->ctx = ctx;
    return 0;
}

// Maps the result of a drive onto the coroutine: 1 with the value to hand
// out, 0 with the returned value, or -1 with an exception set.
static int coroutine_settle(QelCoroutine *c, QelOpResult res, PyObject **out) {
    *out = nullptr;
    switch (res.kind) {
    case QEL_RES_YIELD:
        c->state = QEL_CORO_YIELDED;
        *out = res.val ? res.val : Py_NewRef(Py_None);
        return 1;
    case QEL_RES_AWAIT:
        if (!res.val) {
            c->state = QEL_CORO_DONE;
            PyErr_SetString(PyExc_RuntimeError, "QEL_RES_AWAIT with NULL payload");
            return -1;
        }
        c->state = QEL_CORO_WAITING_PY;
        *out = res.val;
        return 1;
    case QEL_RES_RETURN:
        c->state = QEL_CORO_DONE;
        *out = res.val ? res.val : Py_NewRef(Py_None);
        return 0;
    case QEL_RES_RAISE:
    case QEL_RES_FATAL:
        c->state = QEL_CORO_DONE;
        Py_XDECREF(res.val);
        if (!PyErr_Occurred()) {
            // A fatal drive may end without an exception; the caller still
            // needs one to report the failure.
            PyErr_SetString(PyExc_SystemError, "coroutine drive failed without an exception");
        } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            qelvani_Err_FormatFromCause(PyExc_RuntimeError, "coroutine raised StopIteration");
        }
        return -1;
    default:
        c->state = QEL_CORO_DONE;
        Py_XDECREF(res.val);
        PyErr_SetString(PyExc_RuntimeError, "unexpected QelOpResult kind");
        return -1;
    }
}

// One drive of the evaluator with `value` (owned, may be null) as what is sent.
static int coroutine_drive(QelCoroutine *c, PyObject *value, PyObject **out) {
    c->state = QEL_CORO_RUNNING;
    c->in_send = 1;
    QelOpResult res = qelvani_eval(c->ctx, value, nullptr, nullptr);
    Py_XDECREF(value);
    c->in_send = 0;
    return coroutine_settle(c, res, out);
}

// Releases up to three references while the coroutine counts as busy. A
// release may run host code (a finaliser) that steps, throws into or closes
// this coroutine; that is refused instead of driving a context whose last
// drive has not been settled yet.
static void coroutine_release_busy(QelCoroutine *c, PyObject *a, PyObject *b = nullptr,
                                   PyObject *d = nullptr) {
    int32_t was = c->in_send;
    c->in_send = 1;
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(d);
    c->in_send = was;
}

// Drops the parked host awaitable, busy while it is released.
static void coroutine_drop_awaitable(QelCoroutine *c) {
    PyObject *iter = c->ctx->py_await_iter;
    c->ctx->py_await_iter = nullptr;
    coroutine_release_busy(c, iter);
}

// The host awaitable raised: its error is thrown into the body at the await.
static QelOpResult coroutine_drive_await_error(QelCoroutine *c) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    coroutine_drop_awaitable(c);
    c->state = QEL_CORO_RUNNING;
    c->in_send = 1;
    QelOpResult res = qelvani_eval(c->ctx, nullptr, type, value ? value : type);
    // Still busy while the exception goes: the drive is not settled yet.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    c->in_send = 0;
    return res;
}

// One step: 1 suspended (`out` is the value to hand out), 0 finished (`out`
// is the result), -1 with an exception set. `send` is borrowed and may be null.
static int coroutine_step(QelCoroutine *c, PyObject *send, PyObject **out) {
    *out = nullptr;
    if (c->in_send) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine already being awaited");
        return -1;
    }
    switch (c->state) {
    case QEL_CORO_NEW:
        if (send && send != Py_None) {
            PyErr_SetString(PyExc_TypeError,
                            "can't send non-None value to a just-started coroutine");
            return -1;
        }
        if (coroutine_materialize(c) < 0) return -1;
        return coroutine_drive(c, nullptr, out);
    case QEL_CORO_DONE:
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return -1;
    case QEL_CORO_WAITING_PY: {
        PyObject *iter = c->ctx->py_await_iter;
        // A bare suspension point has no awaitable: the sent value itself
        // is the await's result (a value staged by a throw still wins).
        if (!iter) return coroutine_drive(c, send ? Py_NewRef(send) : nullptr, out);
        Py_INCREF(iter);
        c->in_send = 1;
        PyObject *result = nullptr;
        PySendResult r = PyIter_Send(iter, send ? send : Py_None, &result);
        c->in_send = 0;
        Py_DECREF(iter);
        if (r == PYGEN_NEXT) {
            *out = result;
            return 1;
        }
        if (r == PYGEN_RETURN) {
            coroutine_drop_awaitable(c);
            return coroutine_drive(c, result, out);
        }
        return coroutine_settle(c, coroutine_drive_await_error(c), out);
    }
    case QEL_CORO_YIELDED:
        return coroutine_drive(c, Py_NewRef(send ? send : Py_None), out);
    default:
        return coroutine_drive(c, nullptr, out);
    }
}

// The host-level answer of a step: the handed-out value, or NULL with
// StopIteration(result) (raised as an instance, so a tuple stays one value) or
// the step's error.
static PyObject *coroutine_report(int rc, PyObject *out) {
    if (rc == 1) return out;
    if (rc < 0) return nullptr;
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, out);
    Py_DECREF(out);
    if (!stop) return nullptr;
    PyErr_SetObject(PyExc_StopIteration, stop);
    Py_DECREF(stop);
    return nullptr;
}

// Throws the normalised exception (type and instance, borrowed) into the
// coroutine and reports the outcome.
static PyObject *coroutine_throw_exc(QelCoroutine *c, PyObject *type, PyObject *exc) {
    if (c->in_send) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine already being awaited");
        return nullptr;
    }
    if (c->state == QEL_CORO_DONE) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return nullptr;
    }
    if (c->state == QEL_CORO_NEW && coroutine_materialize(c) < 0) return nullptr;
    PyObject *out = nullptr;
    if (c->state == QEL_CORO_WAITING_PY && c->ctx->py_await_iter) {
        PyObject *iter = Py_NewRef(c->ctx->py_await_iter);
        c->in_send = 1;
        PySendResult r = qel_iter_throw(iter, exc, &out);
        c->in_send = 0;
        Py_DECREF(iter);
        if (r == PYGEN_NEXT) return out;
        if (r == PYGEN_RETURN) {
            // The awaitable absorbed the exception: its result is the await's.
            coroutine_drop_awaitable(c);
            c->state = QEL_CORO_RUNNING;
            Py_XSETREF(c->ctx->py_resume_inject, out);
            c->ctx->py_resume_kind = 1;
            int rc = coroutine_step(c, Py_None, &out);
            return coroutine_report(rc, out);
        }
        int rc = coroutine_settle(c, coroutine_drive_await_error(c), &out);
        return coroutine_report(rc, out);
    }
    c->state = QEL_CORO_RUNNING;
    c->in_send = 1;
    QelOpResult res = qelvani_eval(c->ctx, nullptr, type, exc);
    c->in_send = 0;
    int rc = coroutine_settle(c, res, &out);
    return coroutine_report(rc, out);
}

// throw with the normalised exception (type and instance, both stolen),
// which are released while the coroutine still counts as busy.
static PyObject *coroutine_throw_steal(QelCoroutine *c, PyObject *type, PyObject *exc) {
    PyObject *res = coroutine_throw_exc(c, type, exc);
    coroutine_release_busy(c, type, exc);
    return res;
}

// send(value): one step, reported to the host.
static PyObject *coroutine_send(PyObject *self, PyObject *value) {
    PyObject *out;
    int rc = coroutine_step(as_coro(self), value, &out);
    return coroutine_report(rc, out);
}

// __next__: a send of None.
static PyObject *coroutine_iternext(PyObject *self) { return coroutine_send(self, Py_None); }

// The send slot used by PyIter_Send: the step's value passes through as it is.
static PySendResult coroutine_am_send(PyObject *self, PyObject *arg, PyObject **presult) {
    int rc = coroutine_step(as_coro(self), arg, presult);
    if (rc == 1) return PYGEN_NEXT;
    if (rc == 0) return PYGEN_RETURN;
    return PYGEN_ERROR;
}

// throw(type[, value[, traceback]]): the traceback argument is not used.
static PyObject *coroutine_throw(PyObject *self, PyObject *args) {
    PyObject *type = nullptr, *exc = nullptr;
    if (QelExc_NormalizeThrowArgs(args, "O|OO:throw", &type, &exc) < 0) return nullptr;
    return coroutine_throw_steal(as_coro(self), type, exc);
}

// close(): a new coroutine is dropped without running; a suspended one has
// its awaitable closed and GeneratorExit thrown in, which must end it.
static PyObject *coroutine_close(PyObject *self, PyObject *) {
    QelCoroutine *c = as_coro(self);
    if (c->in_send) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine already being awaited");
        return nullptr;
    }
    if (c->state == QEL_CORO_DONE) Py_RETURN_NONE;
    if (c->state == QEL_CORO_NEW) {
        coroutine_drop_record(c);
        c->state = QEL_CORO_DONE;
        Py_RETURN_NONE;
    }
    if (c->ctx && c->ctx->py_await_iter) {
        PyObject *iter = Py_NewRef(c->ctx->py_await_iter);
        c->in_send = 1;
        coroutine_close_awaitable(iter);
        Py_DECREF(iter);
        coroutine_drop_awaitable(c);
        c->in_send = 0;
    }
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject *res = coroutine_throw_steal(c, Py_NewRef(PyExc_GeneratorExit), exc);
    if (res) {
        Py_DECREF(res);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        c->state = QEL_CORO_DONE;
        Py_RETURN_NONE;
    }
    return nullptr;
}

// demand(): steps until the body finishes, dropping the values it hands out;
// it stops with an error when the body waits on a host awaitable.
static PyObject *coroutine_demand(PyObject *self, PyObject *) {
    QelCoroutine *c = as_coro(self);
    for (;;) {
        PyObject *out;
        int rc = coroutine_step(c, Py_None, &out);
        PyObject *value = coroutine_report(rc, out);
        if (!value) break;
        Py_DECREF(value);
        if (c->state == QEL_CORO_WAITING_PY) {
            PyErr_SetString(PyExc_RuntimeError,
                            "coroutine.demand() cannot complete: coroutine is waiting on a "
                            "Python awaitable; use async await");
            return nullptr;
        }
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
    PyObject *result = nullptr;
    if (qelvani_FetchStopIterationValue(&result) < 0) return nullptr;
    return result ? result : Py_NewRef(Py_None);
}

// A suspended coroutine that dies is closed, with every frame of its frozen
// chain denying suspension so that an await reached while closing fails at
// the await instead of suspending a coroutine nobody will resume.
static void coroutine_finalize(PyObject *self) {
    QelCoroutine *c = as_coro(self);
    if (!c->ctx || c->in_send || !str_close) return;
    if (c->state != QEL_CORO_WAITING_PY && c->state != QEL_CORO_YIELDED) return;
    PyObject *saved = PyErr_GetRaisedException();
    for (QelDynNode *n = c->ctx->dyn_top; n; n = n->parent) {
        if (n->kind == QEL_DYN_FRAME) n->u.frame.frame_flags |= 1;
    }
    PyObject *res = PyObject_CallMethodNoArgs(self, str_close);
    if (res) {
        Py_DECREF(res);
    } else {
        PyErr_WriteUnraisable(self);
    }
    PyErr_SetRaisedException(saved);
}

// The collector sees the context and, before it is built, the record.
static int coroutine_traverse(PyObject *self, visitproc visit, void *arg) {
    QelCoroutine *c = as_coro(self);
    Py_VISIT(c->ctx);
    Py_VISIT(c->code);
    Py_VISIT(c->ns);
    Py_VISIT(c->domain);
    Py_VISIT(c->param_refs);
    return 0;
}

// Drops the context first, then whatever the record still holds.
static int coroutine_clear(PyObject *self) {
    QelCoroutine *c = as_coro(self);
    Py_CLEAR(c->ctx);
    coroutine_drop_record(c);
    return 0;
}

// The finalizer runs first (a suspended coroutine is closed); a coroutine
// it resurrects is left alive.
static void coroutine_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    coroutine_clear(self);
    PyObject_GC_Del(self);
}

// "<coroutine at 0x... [state]>".
static PyObject *coroutine_repr(PyObject *self) {
    static const char *const names[] = {"new", "running", "waiting", "yielded", "done"};
    uint32_t state = as_coro(self)->state;
    const char *name = state < sizeof names / sizeof names[0] ? names[state] : "unknown";
    return PyUnicode_FromFormat("<coroutine at %p [%s]>", self, name);
}

// __await__: the coroutine is its own awaitable iterator.
static PyObject *coroutine_await(PyObject *self) { return Py_NewRef(self); }

static PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "Send a value into the coroutine"},
    {"throw", coroutine_throw, METH_VARARGS, "Throw an exception into the coroutine"},
    {"close", coroutine_close, METH_NOARGS, "Close the coroutine"},
    {"demand", coroutine_demand, METH_NOARGS,
     "Run coroutine to completion from sync context on the demand path (no asyncio). Raises if "
     "the coroutine waits on a Python awaitable."},
    {nullptr, nullptr, 0, nullptr},
};

static PyAsyncMethods coroutine_async = {
    .am_await = coroutine_await,
    .am_aiter = nullptr,
    .am_anext = nullptr,
    .am_send = coroutine_am_send,
};

PyTypeObject QelCoroutineType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Coroutine",
    .tp_basicsize = sizeof(QelCoroutine),
    .tp_dealloc = coroutine_dealloc,
    .tp_as_async = &coroutine_async,
    .tp_repr = coroutine_repr,
    .tp_flags = Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Qelvani coroutine wrapper",
    .tp_traverse = coroutine_traverse,
    .tp_clear = coroutine_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = coroutine_iternext,
    .tp_methods = coroutine_methods,
    .tp_finalize = coroutine_finalize,
};

// Start-up: the interned "close" (made once) and the Coroutine type.
int qelvani_coro_init(PyObject *module) {
    if (!str_close) {
        str_close = PyUnicode_InternFromString("close");
        if (!str_close) return -1;
    }
    return qel_module_add_type(module, &QelCoroutineType, "Coroutine");
}

// Tear-down: drops the interned "close"; the finalizer then stays inert.
int qelvani_coro_clear(PyObject *module) {
    Py_CLEAR(str_close);
    return 0;
}
