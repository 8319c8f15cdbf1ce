// Contexts and evaluator tokens: creation from the current parameter
// snapshot, reuse, the `Context` and `EvaluatorToken` Python types, and the
// continuation exception classes.
#include "eval/eval_context.h"
#include "xfer_goal.h"

#include <atomic>

#include "domain.h"
#include "dynchain.h"
#include "dynchain/dyn_snapshot.h"
#include "eval/eval_chain.h"
#include "namespace.h"
#include "owned.h"

using qel::OwnObj;

PyObject *QelvaniContinuationDead = nullptr;
PyObject *QelvaniContinuationApply = nullptr;
PyObject *QelvaniContinuationError = nullptr;

// Process-wide source of token cookies; the first cookie is 1. This is the
// module's only atomic: cookies must stay unique even across interpreters'
// threads, everything else relies on the global lock.
static std::atomic<uint64_t> token_cookie_counter{1};

// ---------------------------------------------------------------------------
// EvaluatorToken

static PyObject *token_repr(PyObject *self) {
    QelEvaluatorToken *t = reinterpret_cast<QelEvaluatorToken *>(self);
    return PyUnicode_FromFormat("<QelEvaluatorToken cookie=%llu live_depth=%d>",
                                static_cast<unsigned long long>(t->cookie), t->live_depth);
}

static void token_dealloc(PyObject *self) { Py_TYPE(self)->tp_free(self); }

PyTypeObject QelEvaluatorTokenType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.EvaluatorToken",
    .tp_basicsize = sizeof(QelEvaluatorToken),
    .tp_dealloc = token_dealloc,
    .tp_repr = token_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "The identity of one context's evaluator for continuations.",
};

QelEvaluatorToken *QelContext_EnsureToken(QelContext *ctx) {
    if (ctx->token) return ctx->token;
    QelEvaluatorToken *t = PyObject_New(QelEvaluatorToken, &QelEvaluatorTokenType);
    if (!t) return nullptr;
    t->cookie = token_cookie_counter.fetch_add(1, std::memory_order_relaxed);
    t->live_depth = (ctx->flags & QEL_CTX_RUNNING) ? 1 : 0;
    ctx->token = t;
    return t;
}

// ---------------------------------------------------------------------------
// Context creation and reuse

int QelContext_Snapshot(PyObject **domain, PyObject **param_refs) {
    return QelContext_SnapshotOn(PyThreadState_GetUnchecked(), domain, param_refs);
}

int QelContext_SnapshotOn(PyThreadState *ts, PyObject **domain, PyObject **param_refs) {
    *domain = nullptr;
    *param_refs = nullptr;
    PyObject *d = nullptr;
    QelContext *cur = qel_ctx_current_on(ts, &d);
    if (cur) {
        if (cur->param_refs && PyDict_GET_SIZE(cur->param_refs) > 0) {
            PyObject *copy = PyDict_Copy(cur->param_refs);
            if (!copy) return -1;
            *param_refs = copy;
        }
        *domain = Py_XNewRef(cur->domain);
        return 0;
    }
    if (d) {
        *domain = Py_NewRef(d);
        return 0;
    }
    d = QelDomain_New();
    if (!d) return -1;
    *domain = d;
    return 0;
}

QelContext *QelContext_NewFromSnapshot(QelDynFrame *top, PyObject *domain, PyObject *param_refs) {
    QelContext *ctx = PyObject_GC_New(QelContext, &QelContextType);
    if (!ctx) {
        Py_XDECREF(domain);
        Py_XDECREF(param_refs);
        return nullptr;
    }
    // Every field after the header starts zero.
    memset(reinterpret_cast<char *>(ctx) + sizeof(PyObject), 0, sizeof(QelContext) - sizeof(PyObject));
    ctx->domain = domain;
    ctx->param_refs = param_refs;
    ctx->dyn_top = top;
    ctx->frame_top = top;
    if (top) {
        // Normalise the frozen registers so that block and namespace designate
        // the top frame's stack and namespace, as a drive would leave them.
        QelEvalState es;
        QelEvalState_Init(&es, ctx, &qelvani_breaker_always);
        QelEvalState_ThawFromContext(&es);
        qel_dyn_resync_chain(&es);
        QelEvalState_FreezeToContext(&es);
    }
    PyObject_GC_Track(ctx);
    return ctx;
}

QelContext *QelContext_New(QelDynFrame *top) {
    PyObject *domain, *param_refs;
    if (QelContext_Snapshot(&domain, &param_refs) < 0) return nullptr;
    return QelContext_NewFromSnapshot(top, domain, param_refs);
}

int QelContext_TakeSnapshot(QelContext *ctx) { return QelContext_TakeSnapshotOn(ctx, PyThreadState_GetUnchecked()); }

int QelContext_TakeSnapshotOn(QelContext *ctx, PyThreadState *ts) {
    PyObject *domain, *param_refs;
    if (QelContext_SnapshotOn(ts, &domain, &param_refs) < 0) return -1;
    PyObject *old_domain = ctx->domain;
    PyObject *old_refs = ctx->param_refs;
    ctx->domain = domain;
    ctx->param_refs = param_refs;
    Py_XDECREF(old_domain);
    Py_XDECREF(old_refs);
    return 0;
}

// Drops the frozen chain and the registers that point into it.
static void context_drop_chain(QelContext *ctx) {
    QelDynNode *top = ctx->dyn_top;
    ctx->dyn_top = nullptr;
    ctx->frame_top = nullptr;
    ctx->block = nullptr;
    ctx->namespace_ = nullptr;
    if (top) qel_dynchain_free(top, nullptr);
}

// Drops the parked throw, the resume inject and the await iterator.
static void context_drop_parked(QelContext *ctx) {
    ctx->inject_mode = 0;
    Py_CLEAR(ctx->inject_type);
    Py_CLEAR(ctx->inject_value);
    ctx->py_resume_kind = 0;
    Py_CLEAR(ctx->py_resume_inject);
    Py_CLEAR(ctx->py_await_iter);
}

int QelContext_Recycle(QelContext *ctx) {
    if (ctx->goal) return -1;
    Py_CLEAR(ctx->token);
    context_drop_chain(ctx);
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING | QEL_CTX_DEAD);
    ctx->suspension_event = QEL_SUSP_NONE;
    context_drop_parked(ctx);
    ctx->entry_call = nullptr;
    QelExc_Clear(&ctx->exc_info);
    return 0;
}

// ---------------------------------------------------------------------------
// The Context type

static int context_clear(PyObject *self) {
    QelContext *ctx = reinterpret_cast<QelContext *>(self);
    Py_CLEAR(ctx->token);
    context_drop_chain(ctx);
    // Pending transfer goals own target chains and payloads.
    QelXferGoal *goals = ctx->goal;
    ctx->goal = nullptr;
    qel_xfer_goal_free_all(goals);
    context_drop_parked(ctx);
    QelExc_Clear(&ctx->exc_info);
    Py_CLEAR(ctx->domain);
    Py_CLEAR(ctx->param_refs);
    return 0;
}

static void context_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    context_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static int context_traverse(PyObject *self, visitproc visit, void *arg) {
    QelContext *ctx = reinterpret_cast<QelContext *>(self);
    Py_VISIT(reinterpret_cast<PyObject *>(ctx->token));
    Py_VISIT(ctx->domain);
    Py_VISIT(ctx->param_refs);
    Py_VISIT(ctx->py_await_iter);
    Py_VISIT(ctx->py_resume_inject);
    Py_VISIT(ctx->inject_type);
    Py_VISIT(ctx->inject_value);
    Py_VISIT(ctx->exc_info.type);
    Py_VISIT(ctx->exc_info.value);
    Py_VISIT(ctx->exc_info.tb);
    QelDynNode *top = ctx->dyn_top;
    if (ctx->flags & QEL_CTX_RUNNING) {
        QelEvalState *es = qel_tls_active_eval_for_ctx(ctx);
        if (es) {
            Py_VISIT(es->pending_value);
            top = es->dyn_top;
        }
    }
    QelXferGoal *goals = ctx->goal;
    if ((ctx->flags & QEL_CTX_RUNNING) && qel_tls_active_eval_for_ctx(ctx))
        goals = qel_tls_active_eval_for_ctx(ctx)->goal;
    int r = qel_xfer_goal_traverse(goals, visit, arg);
    if (r) return r;
    return qel_dynchain_traverse(top, nullptr, visit, arg);
}

// The evaluation state running the context on this thread, or NULL.
static QelEvalState *context_live_state(QelContext *ctx) {
    if (!(ctx->flags & QEL_CTX_RUNNING)) return nullptr;
    return qel_tls_active_eval_for_ctx(ctx);
}

static PyObject *context_repr(PyObject *self) {
    QelContext *ctx = reinterpret_cast<QelContext *>(self);
    const char *state;
    if (ctx->flags & QEL_CTX_RUNNING) {
        state = "running";
    } else if (ctx->flags & QEL_CTX_DEAD) {
        state = "dead";
    } else {
        QelEvalState *es = context_live_state(ctx);
        QelDynNode *top = es ? es->dyn_top : ctx->dyn_top;
        state = top ? "suspended" : "idle";
    }
    return PyUnicode_FromFormat("<qelvani.lib.Context %s at %p>", state, self);
}

// The namespace the context acts in, revealed to the host; None when none.
static PyObject *context_acting_namespace(QelContext *ctx) {
    QelEvalState *es = context_live_state(ctx);
    PyObject *ns = (es && es->namespace_) ? es->namespace_ : ctx->namespace_;
    if (!ns) Py_RETURN_NONE;
    return QelNamespace_Reveal(ns);
}

static PyObject *context_get_namespace(PyObject *self, void *) {
    return context_acting_namespace(reinterpret_cast<QelContext *>(self));
}

static PyObject *context_get_domain(PyObject *self, void *) {
    QelContext *ctx = reinterpret_cast<QelContext *>(self);
    return Py_NewRef(ctx->domain ? ctx->domain : Py_None);
}

static PyObject *context_get_running(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<QelContext *>(self)->flags & QEL_CTX_RUNNING);
}

static PyObject *context_get_dead(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<QelContext *>(self)->flags & QEL_CTX_DEAD);
}

static PyObject *context_get_suspension_event(PyObject *self, void *) {
    return PyLong_FromLong(reinterpret_cast<QelContext *>(self)->suspension_event);
}

static PyGetSetDef context_getset[] = {
    {"namespace", context_get_namespace, nullptr, "The namespace the context is acting in, or None",
     nullptr},
    {"domain", context_get_domain, nullptr, "The Domain this context resolves parameters against",
     nullptr},
    {"running", context_get_running, nullptr, "bool; a drive is running on this context", nullptr},
    {"dead", context_get_dead, nullptr, "bool; the context completed or failed at its root", nullptr},
    {"suspension_event", context_get_suspension_event, nullptr,
     "int; why the last drive left the evaluator", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The chain a snapshot reports. While a drive runs the context on this thread
// the chain lives in that drive's evaluation state, so it comes from there;
// the current frame's pcs are written back from the registers first, since
// the frame's own fields are only saved copies that go stale while it is
// current.
static QelDynNode *context_snapshot_top(QelContext *ctx) {
    QelEvalState *es = context_live_state(ctx);
    if (!es) return ctx->dyn_top;
    QelEvalState_FlushLiveRegsToFrame(es);
    return es->dyn_top;
}

// The dictionary of `Context.snapshot()`. The chain top is taken only when the
// node list is built, after the allocations before it.
static PyObject *context_snapshot(PyObject *self, PyObject *) {
    QelContext *ctx = reinterpret_cast<QelContext *>(self);
    OwnObj out = OwnObj::steal(PyDict_New());
    if (!out) return nullptr;
    // Stores a new reference (NULL: its creation failed) under the key.
    auto put = [&out](const char *key, PyObject *value) {
        OwnObj hold = OwnObj::steal(value);
        return value && PyDict_SetItemString(out.get(), key, value) == 0;
    };
    if (!put("schema_version", PyLong_FromLong(1)) ||
        !put("context_id", PyLong_FromVoidPtr(self)) ||
        !put("flags", PyLong_FromUnsignedLong(ctx->flags)) ||
        !put("suspension_event", PyLong_FromLong(ctx->suspension_event)) ||
        !put("domain", Py_NewRef(ctx->domain ? ctx->domain : Py_None)) ||
        !put("namespace", context_acting_namespace(ctx)) ||
        !put("dynnodes", qel_dynchain_snapshot_to_list(context_snapshot_top(ctx)))) {
        return nullptr;
    }
    return out.release();
}

static PyMethodDef context_methods[] = {
    {"snapshot", context_snapshot, METH_NOARGS,
     "snapshot() -> dict\nA picture of the context now: flags, suspension event, domain, the acting "
     "namespace, and one entry per dynamic chain node with its kind, namespace, operand stack, and "
     "payload."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject QelContextType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Context",
    .tp_basicsize = sizeof(QelContext),
    .tp_dealloc = context_dealloc,
    .tp_repr = context_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "An evaluator execution context: the dynamic chain, operand stacks, and namespaces of "
              "one running or suspended computation. Created by the runtime, never from Python.",
    .tp_traverse = context_traverse,
    .tp_clear = context_clear,
    .tp_methods = context_methods,
    .tp_getset = context_getset,
};
