// Deferred results: awaitables kept as plain values.
//
// A `defer` wraps an awaitable so that a call result stays a value until the
// code awaits it explicitly; under an await it hands out its never-started
// coroutine, which then runs inline. The defer type comes with the coroutine
// layer; until then no object is a `defer`, and the tests below answer as
// they do for any other value.
#pragma once

#include "lib.h"

// True when `o` is exactly a `defer`. The defer type comes with the
// coroutine layer; until then this answers 0.
static inline int QelDefer_CheckExact(PyObject *o) {
    (void)o;
    return 0;
}

// For a `defer` still delegating to a never-started coroutine of exact type:
// takes the coroutine out (the reference moves to the caller) and spends the
// defer. Otherwise NULL, with no exception and nothing changed. The defer
// type comes with the coroutine layer; until then this answers NULL.
static inline PyObject *QelDefer_TakeFreshCoroutine(PyObject *o) {
    (void)o;
    return nullptr;
}
