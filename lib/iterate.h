// Synchronous iterators and async steppers over iteration providers.
//
// `Iterator` presents a native iteration provider (an `AsyncGenerator` or a
// lazy transform) to host code as a plain iterator whose steps run to
// completion with suspension denied; `async_generator_asend` is the one-shot
// awaitable behind a provider's `__anext__`, `asend`, `athrow` and `aclose`,
// which may suspend on host awaitables the provider's code awaits.
#pragma once

#include "lib.h"

#include "evaluated.h"

extern QelEvaluatedTypeObject QelPyIterType;  // "qelvani.lib.Iterator"
extern PyTypeObject QelIterStepperType;       // "qelvani.lib.async_generator_asend"

// The `tp_iter` of every provider: a new `Iterator` over it, or NULL
// (TypeError "not a QelIter provider" for anything else).
PyObject *QelIterAdapt_PyIter(PyObject *provider);

// The adapters behind a provider's `am_anext` and its `asend`, `athrow` and
// `aclose` methods: each returns a new stepper, or NULL.
PyObject *QelIterAdapt_Anext(PyObject *provider);
PyObject *QelIterAdapt_Asend(PyObject *provider, PyObject *value);
PyObject *QelIterAdapt_Athrow(PyObject *provider, PyObject *args);
PyObject *QelIterAdapt_Aclose(PyObject *provider);
