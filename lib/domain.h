// Per-thread state, domains and parameters.
//
// Every host thread that runs the evaluator keeps one block of state
// (`QelTlsState`, private to this unit): the contexts active on the thread
// (innermost last), the evaluation states running them, the Domains its Python
// code entered with `with`, and the address of its eval-breaker word. The
// block is reference counted: its capsule in the thread-state dictionary, the
// thread-specific-storage cache and every running drive each hold a count.
//
// A parameter is a plain `Ref` cell found by name: first among the current
// context's parameter cells (which parameter extents rebind), then among the
// root cells of the context's Domain; without a context, among the root cells
// of the innermost Domain entered from Python.
#pragma once

#include "lib.h"

#include "compat_313.h"
#include "eval/eval_context.h"

// A domain of parameters: `root_refs` maps a parameter name to its root cell
// (a plain Ref); it is created on first need.
struct QelDomain {
    PyObject_HEAD
    PyObject *root_refs;
};

extern PyTypeObject QelDomainType;  // "qelvani.lib.Domain"

static inline int QelDomain_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelDomainType); }

// A new, tracked Domain without root cells; NULL with an exception.
PyObject *QelDomain_New(void);
// Drops a reference to a Domain (NULL: nothing). When it is the last one and
// the Domain holds no root cells, the Domain is kept for the next
// QelDomain_New instead of being freed; nothing runs then.
void qel_domain_release(PyObject *domain);

// The per-thread block. Allocated with the host's allocator; never a Python
// object. Each stack starts without storage and doubles from 32 entries. The
// layout is public so that a drive's entry and exit, made on every host call
// of compiled code and every host step of a compiled generator, are inline;
// everything else about the block is the unit's own.
struct QelTlsState {
    PyThreadState *owner;                   // NULL once the capsule is destroyed
    const volatile QelBreakerWord *breaker;  // owner's eval-breaker word
    Py_ssize_t refs;                        // capsule + cache + running drives
    QelContext **ctx_stack;                 // active contexts, not owned
    Py_ssize_t ctx_depth;
    Py_ssize_t ctx_cap;
    QelEvalState **eval_stack;              // running evaluation states, not owned
    Py_ssize_t eval_depth;
    Py_ssize_t eval_cap;
    PyObject **python_domain_stack;         // Domains entered from Python, owned
    Py_ssize_t python_domain_depth;
    Py_ssize_t python_domain_cap;
    bool anchored;                          // its capsule is in the owner's dictionary
};

// The block found last, so that a drive on the thread that ran the previous
// one finds its block with one comparison (see domain.cpp).
extern QelTlsState *qel_tls_last;

// The general drive entry (the block looked up or created, the stacks grown)
// and the release of a block whose last count a leaving drive dropped.
QelTlsState *qel_tls_enter_drive_slow(QelContext *ctx, QelEvalState *es, PyThreadState *ts);
void qel_tls_state_free_last(QelTlsState *s);

// Drives. A drive of the evaluator brackets its work with enter and leave:
// enter gets or creates the thread's block (failure is fatal), counts the
// drive, pushes the context and the evaluation state and raises the live depth
// of the context's token; leave undoes all of it (the evaluation state is
// popped separately, first).
QelTlsState *qel_tls_enter_drive(QelContext *ctx, QelEvalState *es);

// As qel_tls_enter_drive, for a drive that already holds the calling thread's
// state `ts` (NULL when there is none). The block of the thread that ran the
// last drive, with room on both stacks, takes the pushes inline.
static inline QelTlsState *qel_tls_enter_drive_on(QelContext *ctx, QelEvalState *es, PyThreadState *ts) {
    QelTlsState *s = qel_tls_last;
    if (!s || !ts || s->owner != ts || s->ctx_depth >= s->ctx_cap || s->eval_depth >= s->eval_cap) [[unlikely]]
        return qel_tls_enter_drive_slow(ctx, es, ts);
    s->refs++;
    s->ctx_stack[s->ctx_depth++] = ctx;
    if (ctx && ctx->token) ctx->token->live_depth++;
    s->eval_stack[s->eval_depth++] = es;
    return s;
}

// 1 when the calling thread (state `ts`) is known to have no current
// context and no Domain entered from Python: its block is the one found
// last and both stacks are empty. 0 when it has either, -1 when its block
// is not the one found last (the caller asks qel_ctx_current_on).
static inline int qel_tls_idle_on(PyThreadState *ts) {
    QelTlsState *s = qel_tls_last;
    if (!s || !ts || s->owner != ts) return -1;
    return s->ctx_depth == 0 && s->python_domain_depth == 0;
}

static inline const volatile QelBreakerWord *qel_tls_breaker(QelTlsState *tls) { return tls->breaker; }

static inline void qel_tls_pop_active_eval(QelTlsState *tls) {
    if (tls->eval_depth > 0) tls->eval_stack[--tls->eval_depth] = nullptr;
}

static inline void qel_tls_leave_drive(QelTlsState *tls, QelContext *ctx) {
    if (ctx && ctx->token && ctx->token->live_depth > 0) ctx->token->live_depth--;
    if (tls->ctx_depth > 0) tls->ctx_stack[--tls->ctx_depth] = nullptr;
    if (--tls->refs == 0) [[unlikely]]
        qel_tls_state_free_last(tls);
}

// The innermost evaluation state on this thread that runs `ctx`, or NULL.
QelEvalState *qel_tls_active_eval_for_ctx(QelContext *ctx);
// The context on top of this thread's context stack, or NULL.
QelContext *qel_ctx_current(void);
// The same, found with one lookup of the block of `ts` (the calling
// thread's state): when there is none, *python_domain is the innermost Domain
// entered from Python (borrowed, or NULL), which qel_domain_current then
// answers.
QelContext *qel_ctx_current_on(PyThreadState *ts, PyObject **python_domain);
// The current context's domain when it has one, else the innermost Domain
// entered from Python; borrowed, or NULL.
PyObject *qel_domain_current(void);
// 1 when the thread has a current context or an entered Domain, else 0.
int qel_domain_active(void);

// Domains entered from Python (owned references on the thread's stack). Push
// takes exactly a Domain; pop checks that the given Domain (unless NULL) is on
// top. Both return 0, or -1 with an exception.
int qel_domain_push_python_scope(PyObject *domain);
int qel_domain_pop_python_scope(PyObject *domain);
// Make a context current on this thread outside a drive, and undo it.
void qel_domain_push_scope(QelContext *ctx);
void qel_domain_pop_scope(QelContext *ctx);

// Parameters. Lookups return a borrowed cell or NULL and never raise.
//
// The context's parameter dictionary, created empty on first use; borrowed,
// or NULL with an exception.
PyObject *qel_context_param_refs(QelContext *ctx);
// The context's own cell for `name`, else its Domain's root cell.
PyObject *qel_param_lookup(QelContext *ctx, PyObject *name);
// As qel_param_lookup on the current context; without one, the root cell in
// the innermost Domain entered from Python.
PyObject *qel_param_lookup_ambient(PyObject *name);
// As qel_param_lookup_ambient, but a new reference (or NULL; never raises):
// for callers reached from Python, where the name's equality may run host
// code that releases the dictionary, Domain or context the cell was found in.
PyObject *qel_param_take_ambient(PyObject *name);
// The root cell for `name` in the context's Domain, created empty when
// absent: a new reference, or NULL with an exception.
PyObject *qel_param_root_resolve(QelContext *ctx, PyObject *name);
// As qel_param_root_resolve on the current context; without one, on the
// innermost Domain entered from Python.
PyObject *qel_param_root_resolve_ambient(PyObject *name);
