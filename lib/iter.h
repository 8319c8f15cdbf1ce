// Async generators of compiled code.
#pragma once

#include "lib.h"

// 1 when the object is an `AsyncGenerator` (or a subtype). The answer comes
// with the async-generator type; until that type exists no object is one.
static inline int QelAsyncGen_Check(PyObject *o) {
    (void)o;
    return 0;
}
