// The test every path that offers a finished frame to its function's frame
// cache makes: the cache, the direct return and the return delivery decide
// alike which frames may be refilled without allocating.
#pragma once

#include "lib.h"

#include "compat_313.h"
#include "dynchain.h"
#include "func.h"
#include "namespace.h"

// The shared empty namespace, never a frame's private copy; read here as a
// plain global so that the hot test makes no call and takes no guard.
extern PyObject *const qel_function_empty_ns;

// A frame may be kept only when it still runs this function's code in a
// private call copy of its base namespace that the host never saw: then its
// slots can be refilled without allocating. The field tests come first; the
// collector's bit is read in place.
[[gnu::always_inline]] static inline bool qel_function_frame_cacheable(QelFunction *f,
                                                                       QelDynFrame *frame) {
    PyObject *ns = frame->ns;
    if (!ns || !QelNamespace_CheckExact(ns) || qel_ns_core(ns)->template_ns != f->base_ns)
        return false;
    if (reinterpret_cast<PyObject *>(frame->u.frame.code) != f->code) return false;
    if (qel_ns_core(ns)->binds || qel_gc_is_tracked(ns) || ns == qel_function_empty_ns)
        return false;
    return static_cast<Py_ssize_t>(qel_ns_cast(ns)->u.fast.fast_locals) >= f->plain_arity1 - 1;
}
