// The return opcodes' direct path: a compiled function's frame returning its
// value to the code frame that called it (or to an extent of that frame, a
// call made inside a loop) goes back to its function's frame cache and the
// value onto the caller's stack inside the handler, without the return
// delivery. It does exactly what the delivery's common path does, in the same
// order; every other shape, and every release that may deallocate, leaves
// it: before anything changed, to the delivery; after the registers moved, to
// a cold step that finishes the same work with calls.
#pragma once

#include "lib.h"

#include "dynchain.h"
#include "eval/el_special.h"
#include "eval/eval_chain.h"
#include "func.h"
#include "func/frame_cache.h"
#include "namespace.h"
#include "opcode/release.h"

namespace qel_return {

// True for a code frame without an armed resume step.
static inline bool code_frame_unarmed(const QelDynNode *n) {
    return n && n->kind == QEL_DYN_FRAME && n->u.frame.code && !n->u.frame.resume_kind;
}

// True when the returning `child`, the chain top, is a frame its function's
// cache takes back with no call: it is marked shaped (cache_shaped: a
// simple function's call copy of the direct layout, the static half of
// qel_function_frame_cacheable), and what may have changed while it ran
// still allows it: nothing armed on it, its stack the current block and
// linked back to a segment, its namespace neither seen by the host nor
// given a bindings dictionary, its locals still raw (in the template too),
// and room in the cache.
[[gnu::always_inline]] static inline bool child_direct(QelEvalState *es, QelDynFrame *child) {
    if (!child->u.frame.cache_shaped || es->block != &child->stack || child->u.frame.resume_kind)
        return false;
    QelSegment **back = child->stack->back;
    if (!back || !*back) return false;
    QelFunction *f = qel_function_cast(child->u.frame.fn);
    PyObject *ns = child->ns;
    QelNamespace *q = qel_ns_cast(ns);
    const uint64_t mask = f->locals_mask;
    if (q->core.binds || qel_gc_is_tracked(ns) ||
        (q->core.fast_raw[0] & qel_ns_cast(f->base_ns)->core.fast_raw[0] & mask) != mask)
        return false;
    QelDynFrame *top = f->cached_frame;
    return !top || top->u.frame.depth < QEL_FUNCTION_FRAME_CACHE_MAX;
}

// True when `parent`, an extent node of the frame the child returns to,
// settles after a return with only the delivery check (no thunks, not an
// iteration receiver, no pending value, goal or exception; a state without
// its thread state is not read and takes the delivery).
[[gnu::always_inline]] static inline bool extent_settles_plainly(QelEvalState *es,
                                                                 QelDynNode *parent) {
    return parent->kind != QEL_DYN_FRAME && parent->kind != QEL_DYN_GEN &&
           !(parent->caps & (QEL_DYNCAP_ITER_RECEIVER | QEL_DYNCAP_THUNKS)) &&
           !es->pending_value && !es->goal && es->tstate && !es->tstate->current_exception;
}

// The frame the returning `child` goes back to when the direct path serves
// the return, else NULL: its parent is that frame, an unarmed code frame,
// or an extent node of it that settles plainly; the child is the chain top
// and one child_direct serves.
[[gnu::always_inline]] static inline QelDynFrame *direct_below(QelEvalState *es,
                                                               QelDynFrame *child) {
    QelDynFrame *below = child->u.frame.back_frame;
    if (es->dyn_top != child || !below || !below->u.frame.code || below->u.frame.resume_kind)
        return nullptr;
    // The back link names a frame below the child: the child has a parent.
    QelDynNode *parent = child->parent;
    if (!parent->ns || (parent != below && !extent_settles_plainly(es, parent))) return nullptr;
    return child_direct(es, child) ? below : nullptr;
}

// Finishes a direct return whose release of a local or of the function may
// deallocate it: the locals still set are released (host code may run), the
// frame goes to the cache as QelFunction_CacheFrame leaves it, or is freed
// when the cache filled meanwhile, the function reference is dropped, then
// the value (val, owned) is pushed and the caller continues. `insn` carries
// the child frame.
[[gnu::cold]] [[gnu::noinline]] QelOpResult finish_cold(QelEvalState *es, void *insn,
                                                         PyObject *val);

// The same for a return to a special method's native frame: the value goes
// to the frame's step instead of a stack.
[[gnu::cold]] [[gnu::noinline]] QelOpResult finish_cold_special(QelEvalState *es, void *insn,
                                                                 PyObject *val);

// Links the reset child frame (the chain's registers already moved off it)
// on top of its function's frame cache, as QelFunction_CacheFrame does.
static inline void cache_push(QelFunction *f, QelDynFrame *child) {
    QelDynFrame *top = f->cached_frame;
    child->u.frame.back_frame = top;
    child->u.frame.depth = static_cast<uint16_t>(top ? top->u.frame.depth + 1 : 1);
    f->cached_frame = child;
}

// Moves the registers from the returning child to `below` (and its parent
// node), empties the child's locals and caches it, all without a call. The
// child's stack holds `on_stack` values, dropped from it (their references
// pass to the caller). False when done; true when a release would
// deallocate: the registers have moved, and freeing the child is left to
// the caller's cold step.
[[gnu::always_inline]] static inline bool direct_pop(QelEvalState *es, QelDynFrame *child,
                                                      QelDynFrame *below, size_t on_stack) {
    QelSegment *seg = child->stack;
    seg->len -= on_stack;
    QelDynNode *parent = child->parent;
    qel_dyn_load_returned_into(es, parent, below, seg->back);
    QelFunction *f = qel_function_cast(child->u.frame.fn);
    QelNamespace *q = qel_ns_cast(child->ns);
    QelNamespace *t = qel_ns_cast(f->base_ns);
    q->core.fast_raw[0] = t->core.fast_raw[0];
    q->core.fast_raw[1] = t->core.fast_raw[1];
    qel_dyn_frame_reset_for_cache(child);
    const Py_ssize_t nlocals = q->u.fast.fast_locals;
    for (Py_ssize_t i = 0; i < nlocals; i++) {
        PyObject *old = q->fast[i];
        if (old && !qel_release_unless_last(old)) [[unlikely]]
            return true;
        q->fast[i] = nullptr;
    }
    PyObject *fn = child->u.frame.fn;
    if (!qel_release_is_safe(fn)) [[unlikely]]
        return true;
    child->u.frame.fn = nullptr;
    cache_push(f, child);
    qel_release_known_safe(fn);
    return false;
}

// True when the direct path serves the return of the current frame `child`
// with `on_stack` values left on its stack: direct_below finds the frame
// below, the child's stack holds exactly those values and the caller's
// segment has room for the value. Nothing is changed either way.
[[gnu::always_inline]] static inline bool direct_serves(QelEvalState *es, QelDynFrame *child,
                                                         size_t on_stack) {
    if (!child || !direct_below(es, child) || child->stack->len != on_stack) return false;
    QelSegment *cs = *child->stack->back;
    return cs->len < cs->max;
}

// The direct return of `v` from the current frame `child`, which
// direct_serves answered for (`v` is on top of the child's stack when
// `on_stack` is 1, the handler's new reference when 0): the child goes to
// its function's cache, v onto the caller's stack, and the caller's next
// instruction runs. A return handler enters it by a tail call once its
// tests held, so that neither keeps many values live across the other (and
// neither saves registers); the child comes in `insn`.
template <size_t on_stack>
[[gnu::noinline]] QelOpResult direct_finish(QelEvalState *es, void *insn, PyObject *v) {
    QelDynFrame *child = static_cast<QelDynFrame *>(insn);
    if (direct_pop(es, child, child->u.frame.back_frame, on_stack)) [[unlikely]]
        QEL_TAIL_RETURN finish_cold(es, child, v);
    QelSegment *cs = *es->block;
    cs->objs[cs->len++] = v;
    QelOp *next = qel_eval_op_at_pc(es);
    if (next) [[likely]]
        QEL_DISPATCH_OP(es, next);
    QEL_DISPATCH_PC(es);
}

// The direct return of `v` in a return handler when direct_serves answers:
// direct_finish carries it out. Falls through (nothing changed) otherwise,
// and the handler takes the return delivery.
#define QEL_RETURN_DIRECT(es, v, on_stack)                                              \
    do {                                                                                \
        QelDynFrame *qr_child = (es)->frame;                                            \
        if (qel_return::direct_serves((es), qr_child, (on_stack)))                      \
            QEL_TAIL_RETURN qel_return::direct_finish<(on_stack)>((es), qr_child, (v)); \
    } while (0)

// A child returning to the native frame of a special method called at an
// operator site (el_special.h): that frame, armed with its step, is the
// child's parent and the frame below it.
static inline bool special_parent(const QelDynFrame *child) {
    const QelDynFrame *below = child->u.frame.back_frame;
    return below && below == child->parent && below->kind == QEL_DYN_FRAME &&
           below->u.frame.resume_kind == &qel_special_resume_kind;
}

// The direct return to a special method's native frame, taken after the
// common direct path declined: the child goes back to its function's cache
// as there, and the value goes straight to the frame's step, which finishes
// the operator's site; no poll may be due and the value must need no
// settling. Anything else takes `Fallback`, the handler's delivery.
template <size_t OnStack, QelThreadFn Fallback>
[[gnu::noinline]] QelOpResult special_direct(QelEvalState *es, void *insn, PyObject *v) {
    QelDynFrame *child = es->frame;
    QelDynNode *parent = child->parent;
    if (es->dyn_top != child || !parent->ns || qel_eval_breaker_set(es) || !qel_special_takes(v) ||
        !child_direct(es, child) || child->stack->len != OnStack)
        QEL_TAIL_RETURN Fallback(es, insn, v);
    if (direct_pop(es, child, qel_dyn_as_frame(parent), OnStack)) [[unlikely]]
        QEL_TAIL_RETURN finish_cold_special(es, child, v);
    QEL_TAIL_RETURN qel_special_return(es, nullptr, v);
}

// After QEL_RETURN_DIRECT declined: the direct return to a special method's
// native frame, when the child returns to one.
#define QEL_RETURN_SPECIAL(es, insn, v, on_stack, fallback)                                   \
    do {                                                                                      \
        QelDynFrame *qs_child = (es)->frame;                                                  \
        if (qs_child && qel_return::special_parent(qs_child))                                 \
            QEL_TAIL_RETURN qel_return::special_direct<(on_stack), (fallback)>((es), (insn), (v)); \
    } while (0)

// The return delivery of v (owned) with the pc synced to insn.
QelOpResult exit_return(QelEvalState *es, void *insn, PyObject *v);

}  // namespace qel_return
