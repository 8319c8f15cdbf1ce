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

// Drives. A drive of the evaluator brackets its work with enter and leave:
// enter gets or creates the thread's block (failure is fatal), counts the
// drive, pushes the context and the evaluation state and raises the live depth
// of the context's token; leave undoes all of it (the evaluation state is
// popped separately, first).
QelTlsState *qel_tls_enter_drive(QelContext *ctx, QelEvalState *es);
// As qel_tls_enter_drive, for a drive that already holds the calling thread's
// state `ts` (NULL when there is none).
QelTlsState *qel_tls_enter_drive_on(QelContext *ctx, QelEvalState *es, PyThreadState *ts);
const volatile QelBreakerWord *qel_tls_breaker(QelTlsState *tls);
void qel_tls_pop_active_eval(QelTlsState *tls);
void qel_tls_leave_drive(QelTlsState *tls, QelContext *ctx);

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
