// The synchronous demand path for evaluator and host callables, the
// sync-violation error, the "demand" resume kind, the `demand` wrapper type
// and the module functions `demand_call` and `demand_apply`.
//
// An evaluator callable is started as the entry call of a drive whose root
// native frame carries the deny-suspension flag, which every frame pushed
// above inherits; its result reaches demand_resume, which returns it out of
// the root frame, so the drive ends with RETURN. An awaitable that a host
// callable returns is stepped once; one that would suspend gets
// QelvaniSyncViolation thrown in.
#include "demand.h"

#include <cstddef>

#include "callable.h"
#include "compat.h"
#include "compat_313.h"
#include "domain.h"
#include "dynchain.h"
#include "eval/eval_await.h"
#include "eval/eval_call.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "func.h"
#include "owned.h"

using qel::OwnObj;

static constexpr const char *QEL_DEMAND_SUSPEND_MESSAGE =
    "async suspension is not allowed in demand_sync";

// Arguments of a tuple-and-dict demand call fit a native-stack vector up to
// this many entries.
static constexpr Py_ssize_t QEL_DEMAND_STACK_ARGS = 8;

// The exception class. The unit keeps its own reference next to the module
// dictionary's, so that replacing the module attribute cannot leave a
// dangling pointer behind.
static PyObject *QelvaniSyncViolation = nullptr;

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

// Raises the instance itself, so that the pending exception is exactly it.
void qel_demand_set_sync_violation(const char *message) {
    PyObject *exc = demand_violation_new(message);
    if (!exc) return;
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
}

// ---------------------------------------------------------------------------
// Settling a result obtained outside the evaluator

// Throws a sync violation into a suspended awaitable's iterator. The value the
// awaitable returns when it handles the error is the result; yielding again
// raises a second violation; an error from the throw propagates.
static PyObject *demand_throw_violation(PyObject *iter) {
    OwnObj exc = OwnObj::steal(demand_violation_new(QEL_DEMAND_SUSPEND_MESSAGE));
    if (!exc) return nullptr;
    PyObject *out = nullptr;
    PySendResult sent = qel_iter_throw(iter, exc.get(), &out);
    if (sent == PYGEN_RETURN) return out;
    if (sent == PYGEN_NEXT) {
        Py_DECREF(out);
        qel_demand_set_sync_violation(QEL_DEMAND_SUSPEND_MESSAGE);
    }
    return nullptr;
}

// A plain value is the result; an awaitable takes one step, and one that
// would wait gets the violation thrown in.
PyObject *demand_finish_value(PyObject *value) {
    OwnObj held = OwnObj::steal(value);
    if (!held) return nullptr;
    int plain = QelEval_ResultIsValue(held.get());
    if (plain < 0) return nullptr;
    if (plain) return held.release();
    PyObject *iter = nullptr;
    PyObject *yielded = nullptr;
    PyObject *result = qel_await_first_step(held.get(), &iter, &yielded);
    held.reset();
    if (result) return result;
    if (!iter) return nullptr;
    OwnObj owned_iter = OwnObj::steal(iter);
    Py_DECREF(yielded);
    return demand_throw_violation(owned_iter.get());
}

// ---------------------------------------------------------------------------
// Running an evaluator callable

// The value (already settled: the kind settles) leaves the native frame; the
// frame is offered to no cache. As the root of a demand drive it ends the
// drive at once.
QelOpResult demand_resume(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    if (!value) return qel_op_result(QEL_RES_RAISE);
    return QelNativeFrame_ReturnFromRoot(es, value);
}

// Shared state (none) lets a continuation capture a frame armed with it.
const QelResumeKind demand_resume_kind = {
    "demand", demand_resume, nullptr, qel_resume_clone_shared, 1,
};

// The root frame of the last demand drive that ended with nothing but its
// root left, kept for the next drive's root (see qelvani_eval_entry); inert
// as qel_dynframe_cache_inert leaves it. Every use is under the global lock.
static QelDynFrame *demand_root_spare = nullptr;

// True for a Domain that nothing but its holder refers to and that holds no
// root cells: what QelDomain_New makes. An empty root dictionary is dropped
// (releasing it runs nothing).
static bool demand_domain_fresh(PyObject *domain) {
    if (!domain || !QelDomain_CheckExact(domain) || Py_REFCNT(domain) != 1) return false;
    QelDomain *d = reinterpret_cast<QelDomain *>(domain);
    PyObject *roots = d->root_refs;
    if (!roots) return true;
    if (!PyDict_CheckExact(roots) || PyDict_GET_SIZE(roots) != 0) return false;
    d->root_refs = nullptr;
    Py_DECREF(roots);
    return true;
}

// The context for one demand drive: the idle one parked in the slot (taken
// out, with a fresh snapshot of the domain and parameter cells), else a new
// one. A parked context keeps the fresh Domain of its last drive; when the
// thread has no current context and no entered Domain a snapshot would give
// it a fresh Domain and no cells again, so that one stays. NULL with an
// exception set.
static QelContext *demand_take_context(PyObject **host_slot, PyThreadState *ts) {
    if (host_slot && *host_slot) {
        QelContext *ctx = reinterpret_cast<QelContext *>(*host_slot);
        *host_slot = nullptr;
        if (demand_domain_fresh(ctx->domain)) {
            int idle = qel_tls_idle_on(ts);
            if (idle < 0) {
                PyObject *entered = nullptr;
                idle = !qel_ctx_current_on(ts, &entered) && !entered;
            }
            if (idle) return ctx;
        }
        if (QelContext_TakeSnapshotOn(ctx, ts) < 0) {
            Py_DECREF(ctx);
            return nullptr;
        }
        return ctx;
    }
    PyObject *domain, *param_refs;
    if (QelContext_SnapshotOn(ts, &domain, &param_refs) < 0) return nullptr;
    return QelContext_NewFromSnapshot(nullptr, domain, param_refs);
}

// Takes the chain of a finished demand drive off its context into the spare
// slot when it is only the drive's root frame, unarmed and empty, and the
// slot is free: the next drive's root is then that frame. Nothing runs.
static void demand_keep_root(QelContext *ctx) {
    QelDynNode *top = ctx->dyn_top;
    if (!top || demand_root_spare || top->parent || top->kind != QEL_DYN_FRAME || ctx->goal) return;
    QelDynFrame *root = qel_dyn_as_frame(top);
    if (root->u.frame.code || root->u.frame.fn || root->u.frame.resume_kind || !root->stack ||
        root->stack->len || root->stack != qel_inline_segment(&root->iseg))
        return;
    if (!qel_dynframe_cache_inert(root, &demand_root_spare)) return;
    ctx->dyn_top = nullptr;
    ctx->frame_top = nullptr;
    ctx->block = nullptr;
    ctx->namespace_ = nullptr;
}

// QelContext_Recycle for the context of a demand drive, which after a plain
// return holds nothing to release (no chain, token, goal, parked values or
// handled exception): the flags and the small fields are reset in place;
// anything else takes the general recycle.
static inline int demand_recycle(QelContext *ctx) {
    if (ctx->goal || ctx->token || ctx->dyn_top || ctx->inject_type || ctx->inject_value ||
        ctx->py_resume_inject || ctx->py_await_iter || QelExc_Held(&ctx->exc_info))
        return QelContext_Recycle(ctx);
    ctx->frame_top = nullptr;
    ctx->block = nullptr;
    ctx->namespace_ = nullptr;
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING | QEL_CTX_DEAD);
    ctx->suspension_event = QEL_SUSP_NONE;
    ctx->inject_mode = 0;
    ctx->py_resume_kind = 0;
    ctx->entry_call = nullptr;
    return 0;
}

// Disposes of a context after its drive (reference consumed): with a slot it
// is recycled and parked there, without parameter cells and with its Domain
// only while that is fresh, unless a nested call through the same slot
// refilled it meanwhile or recycling is refused; otherwise it is released. The root frame of a chain that holds
// nothing else is kept for the next drive (from a context about to be freed
// only: one that lives on keeps its chain). The pending exception, if any,
// is kept across: freeing the chain may run host code.
static void demand_park_context(QelContext *ctx, PyObject **host_slot, PyThreadState *ts) {
    if (!host_slot) {
        if (Py_REFCNT(ctx) == 1) demand_keep_root(ctx);
        Py_DECREF(ctx);
        return;
    }
    PyObject *exc = qel_error_take_on(ts);
    demand_keep_root(ctx);
    if (demand_recycle(ctx) == 0 && !*host_slot) {
        if (ctx->param_refs || !demand_domain_fresh(ctx->domain)) {
            PyObject *domain = ctx->domain;
            ctx->domain = nullptr;
            qel_domain_release(domain);
            Py_CLEAR(ctx->param_refs);
        }
        // Releasing the domain may run host code that fills the slot.
        if (!*host_slot) {
            *host_slot = reinterpret_cast<PyObject *>(ctx);
            ctx = nullptr;
        }
    }
    Py_XDECREF(ctx);
    qel_error_restore_on(ts, exc);
}

// One drive with the callable as its entry call; the drive ends with RETURN
// unless the callable failed, since nothing above the root frame may suspend.
PyObject *demand_run_qelvani(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames, PyObject **host_slot) {
    QelEntryCall call{callable, args, nargs, kwnames, &demand_resume_kind, QEL_FRAME_DENY_SUSPEND};
    // The thread state is looked up once for the snapshot, the drive and the
    // context's disposal.
    PyThreadState *ts = PyThreadState_GetUnchecked();
    QelContext *ctx = demand_take_context(host_slot, ts);
    if (!ctx) return nullptr;
    QelOpResult res = qelvani_eval_entry(ctx, &call, ts, &demand_root_spare);
    demand_park_context(ctx, host_slot, ts);
    switch (res.kind) {
    case QEL_RES_RETURN: {
        // A value of a type without the await slot is plain, as
        // demand_finish_value finds it.
        PyAsyncMethods *am = res.val ? Py_TYPE(res.val)->tp_as_async : nullptr;
        if (res.val && (!am || !am->am_await)) return res.val;
        return demand_finish_value(res.val);
    }
    case QEL_RES_RAISE:
    case QEL_RES_FATAL:
        Py_XDECREF(res.val);
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "demand_sync: the drive failed without an error");
        }
        return nullptr;
    case QEL_RES_YIELD:
    case QEL_RES_AWAIT:
        Py_XDECREF(res.val);
        PyErr_SetString(PyExc_RuntimeError, "demand_sync: unexpected suspension (missing deny guard)");
        return nullptr;
    default:
        Py_XDECREF(res.val);
        PyErr_SetString(PyExc_RuntimeError, "unexpected QelOpResult kind");
        return nullptr;
    }
}

// Evaluator callables get their arguments spread into vector form.
PyObject *Qelvani_DemandSync(PyObject *callable, PyObject *args, PyObject *kwargs) {
    if (qel_callable_check(callable)) {
        PyObject *buf[QEL_DEMAND_STACK_ARGS];
        QelArgSpread spread;
        if (QelArgSpread_Init(&spread, args, kwargs, buf, QEL_DEMAND_STACK_ARGS) < 0) return nullptr;
        PyObject *res = demand_run_qelvani(callable, spread.argv, spread.nargs, spread.kwnames, nullptr);
        QelArgSpread_Clear(&spread);
        return res;
    }
    OwnObj empty;
    if (!args) {
        empty = OwnObj::steal(PyTuple_New(0));
        if (!empty) return nullptr;
        args = empty.get();
    }
    return demand_finish_value(PyObject_Call(callable, args, kwargs));
}

// As Qelvani_DemandSync, the arguments already in vector form.
int Qelvani_DemandSyncVector(PyObject *callable, PyObject *const *args, Py_ssize_t nargs,
                             PyObject *kwnames, PyObject **result) {
    PyObject *res = qel_callable_check(callable)
                        ? demand_run_qelvani(callable, args, nargs, kwnames, nullptr)
                        : demand_finish_value(PyObject_Vectorcall(callable, args,
                                                                  static_cast<size_t>(nargs), kwnames));
    *result = res;
    return res ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Module functions

// demand_call(callable, *args, **kwargs)
static PyObject *demand_call_fn(PyObject *, PyObject *args, PyObject *kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "demand_call() requires at least 1 argument (callable)");
        return nullptr;
    }
    OwnObj rest = OwnObj::steal(PyTuple_GetSlice(args, 1, n));
    if (!rest) return nullptr;
    return Qelvani_DemandSync(PyTuple_GET_ITEM(args, 0), rest.get(), kwargs);
}

// demand_apply(callable, args, kwargs=None)
static PyObject *demand_apply_fn(PyObject *, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"callable", "args", "kwargs", nullptr};
    PyObject *callable, *call_args, *call_kwargs = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:demand_apply", const_cast<char **>(kwlist),
                                     &callable, &call_args, &call_kwargs)) {
        return nullptr;
    }
    if (!PyTuple_Check(call_args)) {
        PyErr_SetString(PyExc_TypeError, "demand_apply: args must be a tuple");
        return nullptr;
    }
    if (call_kwargs == Py_None) call_kwargs = nullptr;
    if (call_kwargs && !PyDict_Check(call_kwargs)) {
        PyErr_SetString(PyExc_TypeError, "demand_apply: kwargs must be a dict or None");
        return nullptr;
    }
    // A dict subclass is read through its own mapping methods once, here;
    // the call then sees a plain dict.
    OwnObj copy;
    if (call_kwargs && !PyDict_CheckExact(call_kwargs)) {
        copy = OwnObj::steal(PyDict_New());
        if (!copy || PyDict_Merge(copy.get(), call_kwargs, 1) < 0) return nullptr;
        call_kwargs = copy.get();
    }
    return Qelvani_DemandSync(callable, call_args, call_kwargs);
}

// The module functions of the demand path.
static PyMethodDef demand_module_methods[] = {
    {"demand_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(demand_call_fn)),
     METH_VARARGS | METH_KEYWORDS, "Invoke Qelvani callable synchronously without suspension"},
    {"demand_apply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(demand_apply_fn)),
     METH_VARARGS | METH_KEYWORDS,
     "Invoke Qelvani callable on the demand path with tuple and optional dict args"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// The demand type

// The demand layout of an object known to be a demand.
static inline QelDemandObject *as_demand(PyObject *o) { return reinterpret_cast<QelDemandObject *>(o); }

// A compiled wrapped callable runs on the demand path in the object's parked
// context; any other is called by the host and its result finished.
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
    if (qel_callable_check(wrapped.get())) {
        return demand_run_qelvani(wrapped.get(), args, nargs, kwnames, &d->host);
    }
    // Demands may wrap host callables that call demands again, and the host's
    // vectorcall path does not count the native depth, so this call counts it.
    if (Py_EnterRecursiveCall(" while calling a demand")) return nullptr;
    PyObject *res = demand_finish_value(PyObject_Vectorcall(wrapped.get(), args, nargs, kwnames));
    Py_LeaveRecursiveCall();
    return res;
}

// The vector-call entry kept in every demand object.
static PyObject *demand_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    return QelDemand_CallVector(self, args, nargsf, kwnames);
}

// The call from compiled code: the wrapped callable is called from the
// evaluator and whatever frame that installs denies suspension; an awaitable
// result is settled in a native frame that denies it too. A demand may wrap
// another demand, so the native depth is counted.
static QelOpResult demand_qel_vinstall(QelEvalState *es, PyObject *callable, PyObject *const *args,
                                       Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    QelDemandObject *d = as_demand(callable);
    if (!d->wrapped) {
        PyErr_SetString(PyExc_TypeError, "Demand object is not initialized");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (Py_EnterRecursiveCall(" while calling a demand")) return qel_op_result(QEL_RES_RAISE);
    OwnObj wrapped = OwnObj::borrow(d->wrapped);
    QelOpResult res =
        QelEvalState_Call(es, wrapped.get(), args, nargs, kwnames, tail_call, nullptr, nullptr);
    Py_LeaveRecursiveCall();
    switch (res.kind) {
    case QEL_RES_NORMAL:
    case QEL_RES_REPROLOGUE:
    case QEL_RES_POLL:
        if (es->frame) es->frame->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
        return res;
    case QEL_RES_RETURN: {
        int plain = QelEval_ResultIsValue(res.val);
        if (plain > 0) return res;
        if (plain < 0) {
            Py_DECREF(res.val);
            return qel_op_result(QEL_RES_RAISE);
        }
        return QelEvalState_SettleInto(es, res.val, &demand_resume_kind, nullptr,
                                       QEL_FRAME_DENY_SUSPEND);
    }
    default:
        return res;
    }
}

// The object given to the constructor in its idempotent forms: one positional
// argument and no keywords, or only the keyword "wrapped". Borrowed, or null.
static PyObject *demand_single_argument(PyObject *args, PyObject *kwds) {
    Py_ssize_t nkw = kwds ? PyDict_GET_SIZE(kwds) : 0;
    if (PyTuple_GET_SIZE(args) == 1 && nkw == 0) return PyTuple_GET_ITEM(args, 0);
    if (PyTuple_GET_SIZE(args) == 0 && nkw == 1) {
        PyObject *v = nullptr;
        // A lookup error (an unhashable key cannot occur: keywords are str)
        // leaves the general path to report the arguments.
        if (PyDict_GetItemStringRef(kwds, "wrapped", &v) < 0) PyErr_Clear();
        // The dict keeps the value alive for the constructor's duration.
        Py_XDECREF(v);
        return v;
    }
    return nullptr;
}

// Dead demands of exactly the demand type kept for reuse, linked through
// `wrapped`: a wrapper made and dropped on every pass of a loop then costs
// no allocation. Their fields are cleared; they are untracked.
#ifndef Py_TRACE_REFS
static constexpr int QEL_DEMAND_FREELIST_MAX = 16;
#else
static constexpr int QEL_DEMAND_FREELIST_MAX = 0;
#endif
static QelDemandObject *demand_freelist = nullptr;
static int demand_freecount = 0;

// A new, tracked object of the type with every field zero, off the free
// list for exactly the demand type; NULL with an exception set.
static PyObject *demand_alloc(PyTypeObject *type) {
    QelDemandObject *d = demand_freelist;
    if (!d || type != &QelDemandCallableType.type) return type->tp_alloc(type, 0);
    demand_freelist = reinterpret_cast<QelDemandObject *>(d->wrapped);
    demand_freecount--;
    d->wrapped = nullptr;
    _Py_NewReference(reinterpret_cast<PyObject *>(d));
    PyObject_GC_Track(d);
    return reinterpret_cast<PyObject *>(d);
}

// Frees the objects kept for reuse.
static void demand_freelist_drain(void) {
    while (QelDemandObject *d = demand_freelist) {
        demand_freelist = reinterpret_cast<QelDemandObject *>(d->wrapped);
        PyObject_GC_Del(d);
    }
    demand_freecount = 0;
}

// Construction: the idempotent forms return the given object when it already
// is of the requested type; otherwise a new, uninitialised object whose call
// entry is the one of its native type.
static PyObject *demand_tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    PyObject *given = args ? demand_single_argument(args, kwds) : nullptr;
    if (given && PyObject_TypeCheck(given, type)) return Py_NewRef(given);
    PyObject *self = demand_alloc(type);
    if (!self) return nullptr;
    QelDemandObject *d = as_demand(self);
    d->wrapped = nullptr;
    d->host = nullptr;
    d->built_for = nullptr;
    QelCallSlots *slots = QelEvaluated_CallSlots(type);
    d->vectorcall = slots && slots->qc_vinstall ? slots->qc_pyvectorcall : nullptr;
    return self;
}

// Calling the type itself with one positional argument, `demand(value)`,
// gives what construction and initialisation give, without the host's type
// call: the value itself when it is exactly a demand (a demand's own
// initialisation with itself leaves it as it is), else a new demand
// wrapping it. Any other call (keywords, another count, a demand of a
// subtype, whose class may initialise it differently) is the host's type
// call. Subtypes never inherit this entry.
static PyObject *demand_type_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf,
                                        PyObject *kwnames) {
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(type);
    if (PyVectorcall_NARGS(nargsf) == 1 && (!kwnames || PyTuple_GET_SIZE(kwnames) == 0) &&
        tp == &QelDemandCallableType.type) {
        PyObject *given = args[0];
        if (Py_IS_TYPE(given, tp)) return Py_NewRef(given);
        // A compiled function, the common wrapped value, is no demand.
        if (QelFunction_Check(given) || !PyObject_TypeCheck(given, tp)) {
            PyObject *self = demand_tp_new(tp, nullptr, nullptr);
            if (self) as_demand(self)->wrapped = Py_NewRef(given);
            return self;
        }
    }
    return _PyObject_MakeTpCall(PyThreadState_Get(), type, args, PyVectorcall_NARGS(nargsf),
                                kwnames);
}

// Initialisation stores the wrapped callable, replacing a previous one; the
// object given to its own idempotent construction is left as it is.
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

// The wrapped callable and the parked context are the only references held.
static int demand_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_demand(self)->wrapped);
    Py_VISIT(as_demand(self)->host);
    return 0;
}

// Drops both held references.
static int demand_tp_clear(PyObject *self) {
    Py_CLEAR(as_demand(self)->wrapped);
    Py_CLEAR(as_demand(self)->host);
    return 0;
}

// Untracks before clearing, as every collected type must.
static void demand_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    demand_tp_clear(self);
    if (Py_IS_TYPE(self, &QelDemandCallableType.type) && demand_freecount < QEL_DEMAND_FREELIST_MAX) {
        QelDemandObject *d = as_demand(self);
        d->wrapped = reinterpret_cast<PyObject *>(demand_freelist);
        demand_freelist = d;
        demand_freecount++;
        return;
    }
    Py_TYPE(self)->tp_free(self);
}

// Binding: through an instance a BoundMethod of the demand and the instance;
// through the class the demand itself.
static PyObject *demand_descr_get(PyObject *self, PyObject *obj, PyObject *type) {
    (void)type;
    if (!as_demand(self)->wrapped) {
        PyErr_SetString(PyExc_TypeError, "Demand object is not initialized");
        return nullptr;
    }
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return QelBoundMethod_New(self, obj);
}

// Shared by the reprs of the three demand types.
PyObject *qel_demand_repr_as(PyObject *self, const char *prefix) {
    PyObject *wrapped = as_demand(self)->wrapped;
    if (!wrapped) return PyUnicode_FromFormat("<%s ?>", prefix);
    OwnObj name = OwnObj::steal(PyObject_GetAttrString(wrapped, "__name__"));
    if (!name) {
        PyErr_Clear();
        return PyUnicode_FromFormat("<%s <lambda>>", prefix);
    }
    return PyUnicode_FromFormat("<%s %R>", prefix, name.get());
}

// "<qelvani demand 'name'>" from the wrapped callable's __name__.
static PyObject *demand_repr(PyObject *self) { return qel_demand_repr_as(self, "qelvani demand"); }

// `__wrapped__`: the wrapped callable, None until initialised; read-only.
static PyObject *demand_get_wrapped(PyObject *self, void *) {
    PyObject *w = as_demand(self)->wrapped;
    return Py_NewRef(w ? w : Py_None);
}

// The attributes read through from the wrapped callable; the closure is the
// attribute name.
static PyObject *demand_get_forwarded(PyObject *self, void *closure) {
    const char *name = static_cast<const char *>(closure);
    PyObject *w = as_demand(self)->wrapped;
    if (!w) {
        PyErr_Format(PyExc_AttributeError, "'Demand' object has no attribute '%s'", name);
        return nullptr;
    }
    return PyObject_GetAttrString(w, name);
}

// One read-only forwarded attribute.
#define QEL_DEMAND_FORWARD(NAME) \
    {NAME, demand_get_forwarded, nullptr, nullptr, const_cast<char *>(NAME)}

PyGetSetDef qel_demand_getset[] = {
    {"__wrapped__", demand_get_wrapped, nullptr, nullptr, nullptr},
    QEL_DEMAND_FORWARD("__doc__"),
    QEL_DEMAND_FORWARD("__name__"),
    QEL_DEMAND_FORWARD("__qualname__"),
    QEL_DEMAND_FORWARD("__module__"),
    QEL_DEMAND_FORWARD("__annotations__"),
    QEL_DEMAND_FORWARD("__isabstractmethod__"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef QEL_DEMAND_FORWARD

// The demand type: a method descriptor, so that the host calls it unbound with
// the instance first instead of binding it on every method call.
QelEvaluatedTypeObject QelDemandCallableType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.demand",
        .tp_basicsize = sizeof(QelDemandObject),
        .tp_dealloc = demand_dealloc,
        .tp_vectorcall_offset = offsetof(QelDemandObject, vectorcall),
        .tp_repr = demand_repr,
        .tp_call = PyVectorcall_Call,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                    Py_TPFLAGS_METHOD_DESCRIPTOR,
        .tp_doc = "Callable adapter that runs its wrapped callable on the demand path",
        .tp_traverse = demand_traverse,
        .tp_clear = demand_tp_clear,
        .tp_getset = qel_demand_getset,
        .tp_base = &QelEvaluatedType.type,
        .tp_descr_get = demand_descr_get,
        .tp_init = demand_tp_init,
        .tp_new = demand_tp_new,
        .tp_free = PyObject_GC_Del,
        .tp_vectorcall = demand_type_vectorcall,
    },
    {demand_qel_vinstall, nullptr, demand_vectorcall},
    {},
};

// The type's call with the one argument, so that the idempotent forms
// apply; its entry is called directly, as the host's call would call it.
PyObject *QelDemand_New(PyObject *value) {
    return demand_type_vectorcall(reinterpret_cast<PyObject *>(&QelDemandCallableType.type), &value, 1,
                                  nullptr);
}

// Borrowed; null for anything that is not an initialised demand.
PyObject *QelDemand_GetWrapped(PyObject *demand) {
    if (!demand || !QelDemand_Check(demand)) return nullptr;
    return as_demand(demand)->wrapped;
}

// ---------------------------------------------------------------------------
// Start-up and tear-down

// Creates the exception class once, readies the type and publishes both with
// the module functions.
int qelvani_demand_init(PyObject *module) {
    if (!QelvaniSyncViolation) {
        QelvaniSyncViolation =
            PyErr_NewException("qelvani.lib.QelvaniSyncViolation", PyExc_TypeError, nullptr);
        if (!QelvaniSyncViolation) return -1;
    }
    if (PyModule_AddObjectRef(module, "QelvaniSyncViolation", QelvaniSyncViolation) < 0) return -1;
    if (PyType_Ready(&QelDemandCallableType.type) < 0) return -1;
    if (PyModule_AddFunctions(module, demand_module_methods) < 0) return -1;
    return qel_module_add_type(module, &QelDemandCallableType.type, "demand");
}

// Forgets the exception class; the module dictionary keeps its own reference.
int qelvani_demand_clear(PyObject *module) {
    (void)module;
    QelDynFrame *spare = demand_root_spare;
    demand_root_spare = nullptr;
    if (spare) qel_dynframe_free(spare);
    demand_freelist_drain();
    Py_CLEAR(QelvaniSyncViolation);
    return 0;
}
