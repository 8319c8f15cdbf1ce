// Synchronous iterators and async steppers over iteration providers.
//
// `Iterator` presents a native iteration provider (an `AsyncGenerator` or a
// lazy transform) to host code as a plain iterator whose steps run to
// completion with suspension denied; `async_generator_asend` is the one-shot
// awaitable behind a provider's `__anext__`, `asend`, `athrow` and `aclose`,
// which may suspend on host awaitables the provider's code awaits.
//
// Both run the provider in a host context chosen on the first step: the
// provider's own context when its `qi_pyctx` offers one and it is not
// recyclable (direct mode: sends and throws go into that context's drive),
// else a recyclable context of the provider or one the adapter creates
// (plain mode: sends and throws go through the provider's slots).
#pragma once

#include "lib.h"

#include "evaluated.h"

// The instance layout of `Iterator`.
struct QelPyIter {
    PyObject_HEAD
    PyObject *provider;      // owned; NULL once the iteration has ended
    QelIterSlots *islots;    // the iteration slots of the provider's first static type
    QelContext *host;        // owned or NULL: the context the provider runs in
    PyObject *display_name;  // owned str or NULL: the provider's __name__
    uint8_t host_owned;      // 1 when this iterator created the host context
    uint8_t running;         // 1 while a step runs
};

// The instance layout of `async_generator_asend`.
struct QelIterStepper {
    PyObject_HEAD
    PyObject *provider;    // owned; released when the step is over
    QelIterSlots *islots;  // the provider's iteration slots
    QelContext *host;      // owned or NULL: the context the provider runs in
    PyObject *send_value;  // owned or NULL: what the next step sends
    PyObject *throw_typ;   // owned or NULL: what the next step throws
    PyObject *throw_exc;   // owned or NULL
    uint8_t host_owned;    // 1 when this stepper created the host context
    uint8_t is_throw;      // athrow, aclose, or after throw()
    uint8_t closing;       // made by aclose
    uint8_t awaiting;      // suspended on a host awaitable inside the host context
    uint8_t drive_mode;    // 1 when the drive's return value is the item
    uint8_t running;       // 1 while a step runs
    uint8_t started;       // 1 once the first step ran
    PyObject **ret;        // armed during am_send: where the item goes
};

extern QelEvaluatedTypeObject QelPyIterType;  // "qelvani.lib.Iterator"
extern PyTypeObject QelIterStepperType;       // "qelvani.lib.async_generator_asend"

static inline int QelPyIter_Check(PyObject *o) {
    return Py_IS_TYPE(o, reinterpret_cast<PyTypeObject *>(&QelPyIterType));
}

static inline int QelIterStepper_Check(PyObject *o) { return Py_IS_TYPE(o, &QelIterStepperType); }

// The `tp_iter` of every provider: a new `Iterator` over it, or NULL
// (TypeError "not a QelIter provider" for anything else).
PyObject *QelIterAdapt_PyIter(PyObject *provider);

// The adapters behind a provider's `am_anext` and its `asend`, `athrow` and
// `aclose` methods: each returns a new stepper, or NULL.
PyObject *QelIterAdapt_Anext(PyObject *provider);
PyObject *QelIterAdapt_Asend(PyObject *provider, PyObject *value);
PyObject *QelIterAdapt_Athrow(PyObject *provider, PyObject *args);
PyObject *QelIterAdapt_Aclose(PyObject *provider);

// One step of a provider in the host context `*host` (chosen and stored on
// first use, `*host_owned` telling whether it was created here): the chain
// is thawed into an evaluation state, the provider's `qi_step` (or
// `qi_throw`) runs on it and the chain is frozen back. `send`, `type` and
// `value` are borrowed; *out receives a new reference or NULL. ERROR leaves
// an exception set.
QelIterStepResult iterate_suite_step(PyObject *provider, QelIterSlots *slots, QelContext **host,
                                     uint8_t *host_owned, PyObject *send, PyObject **out);
QelIterStepResult iterate_suite_throw(PyObject *provider, QelIterSlots *slots, QelContext **host,
                                      uint8_t *host_owned, PyObject *type, PyObject *value,
                                      PyObject **out);
