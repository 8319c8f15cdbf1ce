// Per-thread state, domains and parameters.
//
// The thread's block is anchored twice: a capsule in the thread-state
// dictionary owns it for the life of the thread state (the host destroys the
// capsule when it clears that dictionary, at thread exit), and the
// thread-specific-storage slot caches the pointer so that finding it costs one
// read and one comparison. The cache is trusted only while the block's owner
// is the calling thread state; a capsule that is destroyed forgets its owner,
// so a stale cached pointer is dropped on the next lookup.
#include "domain.h"

#include <cstring>

#include "atom.h"
#include "eval/eval_context.h"
#include "owned.h"
#include "ref.h"

using qel::OwnObj;

static const char tls_capsule_name[] = "qelvani.tls_state";

// Caches the block for the OS thread. Created at start-up, never deleted: a
// thread may still hold a cached pointer after the module is torn down.
static Py_tss_t tls_state_key = Py_tss_NEEDS_INIT;
// The interned "qelvani.tls_state": the capsule's key in the thread-state dict.
static PyObject *tls_state_dict_key = nullptr;
// Trusted only while its owner is the calling thread state; only a block
// whose capsule anchors it is kept here (the capsule's destruction forgets
// the owner before the thread state goes), and a block that is freed is
// forgotten. Every use is under the global lock.
QelTlsState *qel_tls_last = nullptr;

// ---------------------------------------------------------------------------
// The block and its counts

static void tls_state_free(QelTlsState *s) {
    if (qel_tls_last == s) qel_tls_last = nullptr;
    // Entered Domains are normally released with the capsule; a block that
    // never had one may still hold some. They are detached first: releasing
    // one may run host code, which must not find a half-freed block.
    PyObject **domains = s->python_domain_stack;
    Py_ssize_t ndomains = s->python_domain_depth;
    PyMem_Free(s->ctx_stack);
    PyMem_Free(s->eval_stack);
    PyMem_Free(s);
    for (Py_ssize_t i = 0; i < ndomains; i++) Py_XDECREF(domains[i]);
    PyMem_Free(domains);
}

static inline void tls_state_decref(QelTlsState *s) {
    if (--s->refs == 0) tls_state_free(s);
}

void qel_tls_state_free_last(QelTlsState *s) { tls_state_free(s); }

static QelTlsState *tls_cache_get(void) {
    if (!PyThread_tss_is_created(&tls_state_key)) return nullptr;
    return static_cast<QelTlsState *>(PyThread_tss_get(&tls_state_key));
}

// Stores the block in the cache with a count of its own; 0, or -1 when the
// slot cannot be set (the block then is not cached and gains no count).
static int tls_cache_set(QelTlsState *s) {
    if (!PyThread_tss_is_created(&tls_state_key)) return -1;
    if (PyThread_tss_set(&tls_state_key, s) != 0) return -1;
    s->refs++;
    return 0;
}

static void tls_cache_forget(QelTlsState *s) {
    PyThread_tss_set(&tls_state_key, nullptr);
    tls_state_decref(s);
}

// Releases the Domains still entered on the block, innermost first. Each
// entry is taken off the stack before its release, which may run host code.
static void tls_release_python_domains(QelTlsState *s) {
    while (s->python_domain_depth > 0) {
        Py_ssize_t i = --s->python_domain_depth;
        PyObject *domain = s->python_domain_stack[i];
        s->python_domain_stack[i] = nullptr;
        Py_XDECREF(domain);
    }
}

// Destroys the block's capsule count when the host clears the thread-state
// dictionary. The owner is forgotten first so that no cache trusts the block.
// Domains the thread's Python code entered and never left can no longer be
// exited, so they are released here, where running host code is expected;
// the last count may later be dropped where it is not (a stale cache found
// during a lookup, which the collector's traversal may make).
static void tls_state_capsule_free(PyObject *capsule) {
    if (!PyCapsule_IsValid(capsule, tls_capsule_name)) return;
    QelTlsState *s = static_cast<QelTlsState *>(PyCapsule_GetPointer(capsule, tls_capsule_name));
    if (!s) return;
    s->owner = nullptr;
    if (qel_tls_last == s) qel_tls_last = nullptr;
    if (tls_cache_get() == s) tls_cache_forget(s);
    tls_release_python_domains(s);  // the capsule's count still holds the block
    tls_state_decref(s);
}

// The calling thread's block, or NULL when it has none. Never raises and
// never creates anything (not even the thread-state dictionary), so the
// collector's traversal may use it.
static QelTlsState *tls_state_current_on(PyThreadState *ts) {
    QelTlsState *s = qel_tls_last;
    if (s && ts && s->owner == ts) return s;
    s = tls_cache_get();
    if (s) {
        if (ts && s->owner == ts) {
            if (s->anchored) qel_tls_last = s;
            return s;
        }
        // The OS thread's earlier thread state is gone.
        tls_cache_forget(s);
    }
    if (!ts || !tls_state_dict_key || !ts->dict) return nullptr;
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *capsule = PyDict_GetItemWithError(ts->dict, tls_state_dict_key);
    s = nullptr;
    if (capsule && PyCapsule_IsValid(capsule, tls_capsule_name)) {
        s = static_cast<QelTlsState *>(PyCapsule_GetPointer(capsule, tls_capsule_name));
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    if (!s) return nullptr;
    tls_cache_set(s);
    if (s->anchored) qel_tls_last = s;
    return s;
}

static QelTlsState *tls_state_current(void) { return tls_state_current_on(PyThreadState_GetUnchecked()); }

// The block of `ts` (the calling thread's state), created when it has none:
// NULL with an exception when it cannot be made.
static QelTlsState *get_or_alloc_tls_state_on(PyThreadState *ts) {
    QelTlsState *s = tls_state_current_on(ts);
    if (s) return s;
    s = static_cast<QelTlsState *>(PyMem_Calloc(1, sizeof(QelTlsState)));
    if (!s) {
        PyErr_NoMemory();
        return nullptr;
    }
    s->owner = ts;
    s->breaker = qelvani_eval_breaker_locate();
    s->refs = 1;
    if (!tls_state_dict_key) {
        // Only the cache holds it (the single count).
        if (PyThread_tss_is_created(&tls_state_key) &&
            PyThread_tss_set(&tls_state_key, s) == 0) {
            return s;
        }
        PyMem_Free(s);
        PyErr_SetString(PyExc_RuntimeError, "qelvani: TLS state cannot be cached");
        return nullptr;
    }
    PyObject *capsule = PyCapsule_New(s, tls_capsule_name, tls_state_capsule_free);
    if (!capsule) {
        PyMem_Free(s);
        return nullptr;
    }
    PyObject *dict = PyThreadState_GetDict();
    if (!dict || PyDict_SetItem(dict, tls_state_dict_key, capsule) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "no thread state dictionary");
        PyCapsule_SetDestructor(capsule, nullptr);
        Py_DECREF(capsule);
        PyMem_Free(s);
        return nullptr;
    }
    // The dictionary now owns the capsule, whose count is the 1 above.
    Py_DECREF(capsule);
    s->anchored = true;
    tls_cache_set(s);
    qel_tls_last = s;
    return s;
}

static QelTlsState *get_or_alloc_tls_state(void) {
    return get_or_alloc_tls_state_on(PyThreadState_GetUnchecked());
}

// Makes room for one more entry on a stack; failing to is fatal, because a
// drive cannot run without being registered on its thread.
template <typename T>
static void tls_stack_reserve(T ***stack, Py_ssize_t depth, Py_ssize_t *cap) {
    if (depth < *cap) return;
    Py_ssize_t ncap = *cap ? *cap * 2 : 32;
    T **grown = nullptr;
    if ((size_t)ncap <= PY_SSIZE_T_MAX / sizeof(T *)) {
        grown = static_cast<T **>(PyMem_Realloc(*stack, (size_t)ncap * sizeof(T *)));
    }
    if (!grown) Py_FatalError("qelvani: TLS stack allocation failed");
    std::memset(grown + *cap, 0, (size_t)(ncap - *cap) * sizeof(T *));
    *stack = grown;
    *cap = ncap;
}

static void tls_push_ctx(QelTlsState *s, QelContext *ctx) {
    tls_stack_reserve(&s->ctx_stack, s->ctx_depth, &s->ctx_cap);
    s->ctx_stack[s->ctx_depth++] = ctx;
    if (ctx) QelEvaluatorToken_IncrementLiveDepth(ctx->token);
}

static void tls_pop_ctx(QelTlsState *s, QelContext *ctx) {
    if (ctx) QelEvaluatorToken_DecrementLiveDepth(ctx->token);
    if (s->ctx_depth > 0) s->ctx_stack[--s->ctx_depth] = nullptr;
}

static PyObject *python_domain_top(QelTlsState *s);

// ---------------------------------------------------------------------------
// Drives

QelTlsState *qel_tls_enter_drive(QelContext *ctx, QelEvalState *es) {
    return qel_tls_enter_drive_on(ctx, es, PyThreadState_GetUnchecked());
}

// The fatal report names the drive's enter operation, whichever form ran.
[[gnu::cold, gnu::noinline]] static void tls_enter_drive_failed(void) {
    _Py_FatalErrorFunc("qel_tls_enter_drive", "qelvani: TLS state allocation failed");
}

QelTlsState *qel_tls_enter_drive_slow(QelContext *ctx, QelEvalState *es, PyThreadState *ts) {
    QelTlsState *s = qel_tls_last;
    if (!s || !ts || s->owner != ts) {
        s = get_or_alloc_tls_state_on(ts);
        if (!s) tls_enter_drive_failed();
    }
    s->refs++;
    tls_push_ctx(s, ctx);
    tls_stack_reserve(&s->eval_stack, s->eval_depth, &s->eval_cap);
    s->eval_stack[s->eval_depth++] = es;
    return s;
}


QelEvalState *qel_tls_active_eval_for_ctx(QelContext *ctx) {
    if (!ctx) return nullptr;
    QelTlsState *s = tls_state_current();
    if (!s) return nullptr;
    for (Py_ssize_t i = s->eval_depth - 1; i >= 0; i--) {
        QelEvalState *es = s->eval_stack[i];
        if (es && es->ctx == ctx) return es;
    }
    return nullptr;
}

QelContext *qel_ctx_current(void) {
    QelTlsState *s = tls_state_current();
    if (!s || s->ctx_depth == 0) return nullptr;
    return s->ctx_stack[s->ctx_depth - 1];
}

QelContext *qel_ctx_current_on(PyThreadState *ts, PyObject **python_domain) {
    *python_domain = nullptr;
    QelTlsState *s = tls_state_current_on(ts);
    if (!s) return nullptr;
    QelContext *ctx = s->ctx_depth > 0 ? s->ctx_stack[s->ctx_depth - 1] : nullptr;
    if (!ctx) *python_domain = python_domain_top(s);
    return ctx;
}

// The innermost Domain entered from Python on this thread (borrowed), or NULL.
static PyObject *python_domain_top(QelTlsState *s) {
    if (!s || s->python_domain_depth == 0) return nullptr;
    return s->python_domain_stack[s->python_domain_depth - 1];
}

PyObject *qel_domain_current(void) {
    QelTlsState *s = tls_state_current();
    if (!s) return nullptr;
    if (s->ctx_depth > 0) {
        QelContext *ctx = s->ctx_stack[s->ctx_depth - 1];
        if (ctx && ctx->domain) return ctx->domain;
    }
    return python_domain_top(s);
}

int qel_domain_active(void) {
    QelTlsState *s = tls_state_current();
    return s && (s->ctx_depth > 0 || s->python_domain_depth > 0);
}

int qel_domain_push_python_scope(PyObject *domain) {
    if (!domain || !QelDomain_CheckExact(domain)) {
        PyErr_SetString(PyExc_TypeError, "expected a Domain instance");
        return -1;
    }
    QelTlsState *s = get_or_alloc_tls_state();
    if (!s) return -1;
    tls_stack_reserve(&s->python_domain_stack, s->python_domain_depth, &s->python_domain_cap);
    s->python_domain_stack[s->python_domain_depth++] = Py_NewRef(domain);
    return 0;
}

int qel_domain_pop_python_scope(PyObject *domain) {
    QelTlsState *s = tls_state_current();
    if (!s || s->python_domain_depth == 0) {
        PyErr_SetString(PyExc_RuntimeError, "python domain stack underflow");
        return -1;
    }
    PyObject *top = s->python_domain_stack[s->python_domain_depth - 1];
    if (domain && top != domain) {
        PyErr_SetString(PyExc_RuntimeError,
                        "python domain stack mismatch: popped domain not at top");
        return -1;
    }
    s->python_domain_stack[--s->python_domain_depth] = nullptr;
    Py_DECREF(top);
    return 0;
}

// Pushes a context made current outside a drive; named for the fatal report.
static void push_active_ctx(QelContext *ctx) {
    QelTlsState *s = get_or_alloc_tls_state();
    if (!s) Py_FatalError("qelvani: TLS state allocation failed");
    tls_push_ctx(s, ctx);
}

void qel_domain_push_scope(QelContext *ctx) { push_active_ctx(ctx); }

void qel_domain_pop_scope(QelContext *ctx) {
    QelTlsState *s = tls_state_current();
    if (s) tls_pop_ctx(s, ctx);
}

// ---------------------------------------------------------------------------
// Parameters

// A dictionary lookup whose errors are not reported (borrowed result).
static PyObject *dict_lookup_quiet(PyObject *dict, PyObject *key) {
    if (!dict) return nullptr;
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *v = PyDict_GetItemWithError(dict, key);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    return v;
}

// The root cell under `name` in a Domain (borrowed), or NULL.
static PyObject *domain_root_cell(PyObject *domain, PyObject *name) {
    if (!domain || !QelDomain_CheckExact(domain)) return nullptr;
    return dict_lookup_quiet(reinterpret_cast<QelDomain *>(domain)->root_refs, name);
}

PyObject *qel_context_param_refs(QelContext *ctx) {
    if (!ctx->param_refs) {
        ctx->param_refs = PyDict_New();
        if (!ctx->param_refs) return nullptr;
    }
    return ctx->param_refs;
}

PyObject *qel_param_lookup(QelContext *ctx, PyObject *name) {
    if (!ctx) return nullptr;
    PyObject *cell = dict_lookup_quiet(ctx->param_refs, name);
    if (cell) return cell;
    return domain_root_cell(ctx->domain, name);
}

PyObject *qel_param_lookup_ambient(PyObject *name) {
    QelTlsState *s = tls_state_current();
    if (!s) return nullptr;
    if (s->ctx_depth > 0) return qel_param_lookup(s->ctx_stack[s->ctx_depth - 1], name);
    return domain_root_cell(python_domain_top(s), name);
}

// A dictionary lookup whose errors are not reported, giving a new reference.
// The dictionary is held while the key's hash and equality run: host code
// there may drop its owner's last reference to it.
static PyObject *dict_take_quiet(PyObject *dict, PyObject *key) {
    if (!dict) return nullptr;
    OwnObj held = OwnObj::borrow(dict);
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *v = nullptr;
    if (PyDict_GetItemRef(held.get(), key, &v) < 0) PyErr_Clear();
    PyErr_SetRaisedException(saved);
    return v;
}

// The root cell under `name` in a Domain, a new reference or NULL. The
// Domain is held across the lookup for the same reason.
static PyObject *domain_root_take(PyObject *domain, PyObject *name) {
    if (!domain || !QelDomain_CheckExact(domain)) return nullptr;
    OwnObj held = OwnObj::borrow(domain);
    return dict_take_quiet(reinterpret_cast<QelDomain *>(domain)->root_refs, name);
}

PyObject *qel_param_take_ambient(PyObject *name) {
    QelTlsState *s = tls_state_current();
    if (!s) return nullptr;
    if (s->ctx_depth == 0) return domain_root_take(python_domain_top(s), name);
    QelContext *ctx = s->ctx_stack[s->ctx_depth - 1];
    if (!ctx) return nullptr;
    OwnObj hold_ctx = OwnObj::borrow(reinterpret_cast<PyObject *>(ctx));
    PyObject *cell = dict_take_quiet(ctx->param_refs, name);
    if (cell) return cell;
    return domain_root_take(ctx->domain, name);
}

// The root cell under `name` in a Domain, created empty when absent.
static PyObject *domain_root_resolve(PyObject *domain, PyObject *name) {
    if (!domain || !QelDomain_CheckExact(domain)) {
        PyErr_SetString(PyExc_RuntimeError, "parameter store outside an active domain");
        return nullptr;
    }
    QelDomain *d = reinterpret_cast<QelDomain *>(domain);
    if (!d->root_refs) {
        d->root_refs = PyDict_New();
        if (!d->root_refs) return nullptr;
    }
    // Keep the dictionary alive while the key's hash and equality run.
    OwnObj roots = OwnObj::borrow(d->root_refs);
    PyObject *cell = nullptr;
    int found = PyDict_GetItemRef(roots.get(), name, &cell);
    if (found != 0) return cell;  // found (new reference) or error
    OwnObj fresh = OwnObj::steal(QelSymbolicRef_New(name, nullptr));
    if (!fresh) return nullptr;
    if (PyDict_SetDefaultRef(roots.get(), name, fresh.get(), &cell) < 0) return nullptr;
    return cell;
}

PyObject *qel_param_root_resolve(QelContext *ctx, PyObject *name) {
    return domain_root_resolve(ctx ? ctx->domain : nullptr, name);
}

PyObject *qel_param_root_resolve_ambient(PyObject *name) {
    QelTlsState *s = tls_state_current();
    if (s && s->ctx_depth > 0) return qel_param_root_resolve(s->ctx_stack[s->ctx_depth - 1], name);
    return domain_root_resolve(python_domain_top(s), name);
}

// ---------------------------------------------------------------------------
// The Domain type

// One Domain given back by qel_domain_release while it was as QelDomain_New
// makes it (nothing else refers to it and it holds no root cells), kept for
// the next QelDomain_New: the demand path asks for a new Domain on every
// host call of a compiled special method and drops it again right after.
// Every use is under the global lock.
static PyObject *domain_spare = nullptr;

PyObject *QelDomain_New(void) {
    PyObject *d = domain_spare;
    if (d) {
        domain_spare = nullptr;
        return d;
    }
    return QelDomainType.tp_alloc(&QelDomainType, 0);
}

void qel_domain_release(PyObject *domain) {
    if (!domain) return;
    if (!domain_spare && Py_REFCNT(domain) == 1 && QelDomain_CheckExact(domain)) {
        QelDomain *d = reinterpret_cast<QelDomain *>(domain);
        PyObject *roots = d->root_refs;
        if (!roots || (PyDict_Check(roots) && PyDict_GET_SIZE(roots) == 0)) {
            // An empty dictionary holds nothing whose release runs code.
            d->root_refs = nullptr;
            Py_XDECREF(roots);
            domain_spare = domain;
            return;
        }
    }
    Py_DECREF(domain);
}

static int domain_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<QelDomain *>(self)->root_refs);
    return 0;
}

static int domain_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<QelDomain *>(self)->root_refs);
    return 0;
}

static void domain_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    domain_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static PyObject *domain_repr(PyObject *self) { return PyUnicode_FromFormat("<Domain %p>", self); }

static PyObject *domain_current_domain(PyObject *, PyObject *) {
    PyObject *d = qel_domain_current();
    return Py_NewRef(d ? d : Py_None);
}

static PyObject *domain_get_contexts(PyObject *self, PyObject *) {
    OwnObj out = OwnObj::steal(PyList_New(0));
    if (!out) return nullptr;
    QelTlsState *s = tls_state_current();
    for (Py_ssize_t i = s ? s->ctx_depth - 1 : -1; i >= 0; i--) {
        QelContext *ctx = s->ctx_stack[i];
        if (ctx && ctx->domain == self &&
            PyList_Append(out.get(), reinterpret_cast<PyObject *>(ctx)) < 0) {
            return nullptr;
        }
    }
    return out.release();
}

// A shallow copy of a dictionary that may be missing (an empty one then).
static PyObject *dict_copy_or_empty(PyObject *dict) {
    return dict ? PyDict_Copy(dict) : PyDict_New();
}

static PyObject *domain_param_scopes(PyObject *self, PyObject *) {
    QelContext *top = qel_ctx_current();
    PyObject *shadow_src = (top && top->domain == self) ? top->param_refs : nullptr;
    OwnObj shadow = OwnObj::steal(dict_copy_or_empty(shadow_src));
    if (!shadow) return nullptr;
    OwnObj root = OwnObj::steal(dict_copy_or_empty(reinterpret_cast<QelDomain *>(self)->root_refs));
    if (!root) return nullptr;
    OwnObj out = OwnObj::steal(PyDict_New());
    if (!out || PyDict_SetItemString(out.get(), "shadow", shadow.get()) < 0 ||
        PyDict_SetItemString(out.get(), "root", root.get()) < 0) {
        return nullptr;
    }
    return out.release();
}

static PyObject *domain_enter(PyObject *self, PyObject *) {
    if (qel_domain_push_python_scope(self) < 0) return nullptr;
    return Py_NewRef(self);
}

static PyObject *domain_exit(PyObject *self, PyObject *const *args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_Format(PyExc_TypeError, "__exit__ expected 3 arguments, got %zd", nargs);
        return nullptr;
    }
    if (qel_domain_pop_python_scope(self) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef domain_methods[] = {
    {"current_domain", domain_current_domain, METH_CLASS | METH_NOARGS,
     "The Domain parameters currently resolve against, or None"},
    {"get_contexts", domain_get_contexts, METH_NOARGS,
     "The contexts active on this thread that use this Domain, innermost first"},
    {"param_scopes", domain_param_scopes, METH_NOARGS,
     "A dict with the current context's parameter cells ('shadow') and this Domain's root "
     "cells ('root')"},
    {"__enter__", domain_enter, METH_NOARGS, nullptr},
    {"__exit__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(domain_exit)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject QelDomainType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Domain",
    .tp_basicsize = sizeof(QelDomain),
    .tp_dealloc = domain_dealloc,
    .tp_repr = domain_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A domain of dynamic parameters: the root cells parameter look-ups fall back on",
    .tp_traverse = domain_traverse,
    .tp_clear = domain_clear,
    .tp_methods = domain_methods,
    .tp_new = PyType_GenericNew,
};

// ---------------------------------------------------------------------------
// parameter(name[, default])

static PyObject *m_parameter(PyObject *, PyObject *args) {
    PyObject *name, *dflt = nullptr;
    if (!PyArg_ParseTuple(args, "O|O:parameter", &name, &dflt)) return nullptr;
    if (name == Py_None) {
        PyErr_SetString(PyExc_ValueError, "parameter requires a key (name)");
        return nullptr;
    }
    OwnObj key;
    if (PyUnicode_Check(name)) {
        key = OwnObj::borrow(name);
    } else if (QelSymbol_Check(name)) {
        key = OwnObj::borrow(QelAtom_Name(name));
    } else {
        PyErr_Format(PyExc_TypeError, "expected str or symbol, not '%.200s'",
                     Py_TYPE(name)->tp_name);
        return nullptr;
    }
    if (!qel_domain_active()) {
        if (dflt) return Py_NewRef(dflt);
        PyErr_SetString(PyExc_RuntimeError, "parameter outside active domain and no default");
        return nullptr;
    }
    OwnObj cell = OwnObj::steal(qel_param_take_ambient(key.get()));
    if (cell) {
        int empty = QelRef_IsEmpty(cell.get());
        if (empty < 0) return nullptr;
        if (!empty) return QelRef_Deref(cell.get());
    }
    if (dflt) return Py_NewRef(dflt);
    PyErr_Format(PyExc_NameError, "Param %S has no binding and no default", name);
    return nullptr;
}

static PyMethodDef domain_module_methods[] = {
    {"parameter", m_parameter, METH_VARARGS,
     "parameter(name[, default]) -> the current value of the dynamic parameter"},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Unit life cycle

int qelvani_domain_init(PyObject *module) {
    if (qel_module_add_type(module, &QelDomainType) < 0) return -1;
    if (!PyThread_tss_is_created(&tls_state_key) && PyThread_tss_create(&tls_state_key) != 0) {
        PyErr_SetString(PyExc_RuntimeError, "qelvani: cannot create the TLS key");
        return -1;
    }
    if (!tls_state_dict_key) {
        tls_state_dict_key = PyUnicode_InternFromString(tls_capsule_name);
        if (!tls_state_dict_key) return -1;
    }
    return PyModule_AddFunctions(module, domain_module_methods);
}

int qelvani_domain_clear(PyObject *module) {
    Py_CLEAR(domain_spare);
    Py_CLEAR(tls_state_dict_key);
    return 0;
}
