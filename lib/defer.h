// Deferred results: awaitables kept as plain values.
//
// `defer(fn, *args, **kwargs)` calls `fn` at once and wraps what it returns,
// so that the result stays a value when the evaluator settles it; only an
// explicit await opens it. Under an await a `defer` over a never-started
// compiled coroutine hands that coroutine out, and its body runs inline.
// From host code a `defer` is a one-shot awaitable over the wrapped result.
#pragma once

#include "lib.h"

// What a `defer` holds; only DELEGATING, DONE and ITERATING own a payload.
enum QelDeferState : uint32_t {
    QEL_DEFER_DELEGATING = 0,  // `u` is the awaitable result, not awaited yet
    QEL_DEFER_DONE = 1,        // `u` is the plain result, finished at creation
    QEL_DEFER_ITERATING = 2,   // `u` is the awaitable's iterator, being awaited
    QEL_DEFER_SPENT = 3,       // the result was consumed, or creation failed
    QEL_DEFER_MOVED_FROM = 4,  // its content moved into another defer
};

// The instance layout of `defer`. The payload is read as the inner awaitable,
// the plain value or the iterator according to the state.
struct QelDefer {
    PyObject_HEAD
    uint32_t state;  // QelDeferState
    PyObject *u;     // owned in states 0 to 2; may be null after a collector clear
};

extern PyTypeObject QelDeferType;  // "qelvani.lib.defer"

// True when `o` is exactly a `defer` (the type cannot be subclassed).
static inline int QelDefer_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelDeferType); }

// A new `defer` over the result of `fn(*args, **kwargs)`; `args` (a tuple) and
// `kwargs` (a dict) are borrowed and may be NULL. NULL with an exception set
// when the call fails.
PyObject *QelDefer_New(PyObject *fn, PyObject *args, PyObject *kwargs);

// For a `defer` still delegating to a `Coroutine` of exact type in state NEW:
// takes the coroutine out (the reference moves to the caller) and spends the
// defer. Otherwise NULL, with no exception and nothing changed.
PyObject *QelDefer_TakeFreshCoroutine(PyObject *o);
