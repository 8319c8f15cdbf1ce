// Async generators of compiled code.
//
// A compiled function whose code yields makes an `AsyncGenerator`. Its body
// has no stack of its own: its frames and extents form a span of chain nodes
// parked under a GEN node between steps. A consumer in compiled code steps it
// through its iteration slots, which splice the span onto the consumer's
// chain; host code steps it through `iter()` (a synchronous `Iterator`) or
// through `anext`, `asend`, `athrow` and `aclose` (one-shot steppers), which
// drive the generator's own context.
#pragma once

#include "lib.h"

#include "dynchain.h"
#include "evaluated.h"

struct QelPyAsyncGen {
    PyObject_HEAD
    QelContext *ctx;       // owned or NULL; the own context, made on first request
    QelDynNode *gen;       // the GEN node owning the parked span; NULL after teardown
    PyObject *code_name;   // owned or NULL
    int in_progress;       // 1 from a step's install until the consumer finishes it
    int started;           // 1 once the body was installed the first time
    int closed;            // 1 once exhausted or closed
};

// "qelvani.lib.AsyncGenerator".
extern QelEvaluatedTypeObject QelPyAsyncGenType;

// 1 when the object is an `AsyncGenerator`.
static inline int QelAsyncGen_Check(PyObject *o) {
    return Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(&QelPyAsyncGenType));
}

// A new tracked generator over `gen` with the context `ctx` (stolen, may be
// NULL); on failure `ctx` is released and NULL returned (the caller frees the
// node).
PyObject *QelPyAsyncGen_New(QelContext *ctx, QelDynNode *gen);

// Closes the body, releases the GEN node and the own context.
void QelPyAsyncGen_Teardown(QelPyAsyncGen *ag);
