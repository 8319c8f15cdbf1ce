// Compiled coroutines: driving a context from asyncio or any awaiting caller.
//
// Calling a compiled function or expression from host code runs nothing: it
// makes a `Coroutine` that holds the body's code and namespace and the
// caller's domain and parameter cells. The first send or throw builds the
// coroutine's context with a root frame for the code; every step then drives
// the evaluator on that context and maps the drive's result onto the host's
// coroutine protocol (a value handed out, a return value, or an exception).
#pragma once

#include "lib.h"

// Where a coroutine is in its life.
enum QelCoroState : uint32_t {
    QEL_CORO_NEW = 0,         // created; the context is not built yet
    QEL_CORO_RUNNING = 1,     // a drive is under way, or the next one starts without a value
    QEL_CORO_WAITING_PY = 2,  // suspended on a host awaitable
    QEL_CORO_YIELDED = 3,     // suspended at a yield that reached the root of the drive
    QEL_CORO_DONE = 4,        // finished, failed, closed or taken out fresh
};

// Before the context is built `ctx` is null and `code` and `ns` are held;
// once it is built `code`, `ns`, `domain` and `param_refs` are null.
struct QelCoroutine {
    PyObject_HEAD
    QelContext *ctx;       // owned; none until the first send or throw
    uint32_t state;        // QelCoroState
    int32_t in_send;       // 1 while a drive runs, or a step is forwarded to the awaitable
    QelCode *code;         // owned; the body's code
    PyObject *ns;          // owned; the body's namespace
    PyObject *domain;      // owned; the domain captured at creation
    PyObject *param_refs;  // owned dict or null; the parameter cells captured at creation
};

extern PyTypeObject QelCoroutineType;  // "qelvani.lib.Coroutine"

static inline int QelCoroutine_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelCoroutineType); }

// A new coroutine for `code` running in `ns` (both borrowed), or, when the
// code yields, a new async generator. Nothing runs. NULL with an exception
// set: TypeError for a non-Code or a missing namespace, or a failed snapshot.
PyObject *QelCoroutine_NewFromCode(PyObject *code, PyObject *ns);

// A new async generator over `code` in `ns`; the reference to `ns` passes to
// it in every outcome. NULL with an exception set. The body's root frame is
// parked under a GEN node of its own; nothing runs until the first step.
PyObject *QelAsyncGen_NewFromCodeAndNs(PyObject *code, PyObject *ns);

// For a coroutine that never started (state NEW, not in a send, still holding
// its code): moves its code and namespace references to the caller, drops its
// captured domain and parameter cells, marks it done and returns 1. Anything
// else returns 0 and changes nothing. Cannot fail.
int QelCoroutine_TakeFresh(PyObject *coro, PyObject **code_out, PyObject **ns_out);
