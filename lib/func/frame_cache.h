// The test every path that offers a finished frame to its function's frame
// cache makes: the cache, the direct return and the return delivery decide
// alike which frames may be refilled without allocating.
#pragma once

#include "lib.h"

#include "compat_313.h"
#include "dynchain.h"
#include "func.h"
#include "namespace.h"

// A frame may be kept only when its function caches frames, the cache is
// not full, and the frame still runs this function's code in a private call
// copy of its base namespace that the host never saw (never the shared empty
// namespace): then its slots can be refilled without allocating. The field
// tests come first; the collector's bit is read in place.
[[gnu::always_inline]] static inline bool qel_function_frame_cacheable(QelFunction *f,
                                                                       QelDynFrame *frame) {
    QelDynFrame *top = f->cached_frame;
    if (f->plain_arity1 == 0 || (top && top->u.frame.depth >= QEL_FUNCTION_FRAME_CACHE_MAX))
        return false;
    PyObject *ns = frame->ns;
    if (!ns || !QelNamespace_CheckExact(ns) || qel_ns_core(ns)->template_ns != f->base_ns)
        return false;
    if (reinterpret_cast<PyObject *>(frame->u.frame.code) != f->code) return false;
    if (qel_ns_core(ns)->binds || qel_gc_is_tracked(ns) || ns == reinterpret_cast<PyObject *>(&qel_ns_empty_object))
        return false;
    return static_cast<Py_ssize_t>(qel_ns_cast(ns)->u.fast.fast_locals) >= f->plain_arity1 - 1;
}

// The mark a frame the cache takes gets (cache_shaped): 1 when the direct
// return can empty its locals without a call, that is when at most 64
// locals and 128 slots keep their raw bits in the namespace's two inline
// words (the function's locals_mask covers the locals) and the frame has a
// stack; the cacheable test has just held. 0 sends the frame's returns to
// the delivery, which caches it all the same. The mark also spares the
// in-place self tail call the tests it stands for.
[[gnu::always_inline]] static inline uint8_t qel_function_frame_shape(QelDynFrame *frame) {
    const QelNamespace *q = qel_ns_cast(frame->ns);
    return q->u.fast.fast_locals <= 64 && q->u.fast.fast_count <= 128 && frame->stack ? 1 : 0;
}

// The same mark for a frame a call of `f` has just made (not one off its
// cache): 1 when the static half of qel_function_frame_cacheable holds (the
// function caches frames, the frame runs its code in a call copy of its base
// namespace, never the shared empty one, with room for its plain formals)
// and qel_function_frame_shape does; what may change while the frame runs
// is tested at its return.
[[gnu::always_inline]] static inline uint8_t qel_function_fresh_frame_shape(QelFunction *f,
                                                                          QelDynFrame *frame) {
    PyObject *ns = frame->ns;
    if (f->plain_arity1 == 0 || !ns || !QelNamespace_CheckExact(ns) ||
        qel_ns_core(ns)->template_ns != f->base_ns ||
        reinterpret_cast<PyObject *>(frame->u.frame.code) != f->code ||
        ns == reinterpret_cast<PyObject *>(&qel_ns_empty_object) ||
        static_cast<Py_ssize_t>(qel_ns_cast(ns)->u.fast.fast_locals) < f->plain_arity1 - 1)
        return 0;
    return qel_function_frame_shape(frame);
}
