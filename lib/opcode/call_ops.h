// The call opcodes: CALL (213) to CALL_FAST_ATTR_STAR (230), whose handlers
// also carry out the TAIL_CALL opcodes 18 above them. One template, stamped
// per callable source (the stack, a variable, a fast slot), with or without
// an attribute to call, and per argument form (positional, with keyword
// names, star). A handler finds the callable, lays out the argument window on
// the value stack and hands over to a call body; the plain CALL, CALL_VAR,
// CALL_FAST, CALL_ATTR and CALL_FAST_ATTR also enter a function's cached
// frame themselves, without leaving the threaded chain; the plain CALL,
// CALL_VAR and CALL_FAST enter so the function a `demand` wraps too, and
// make `demand(value)` themselves; the attribute forms call a builtin
// method descriptor their METHOD slot answers.
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "compat.h"
#include "compat_313.h"
#include "demand.h"
#include "dynchain.h"
#include "eval/eval_call.h"
#include "eval/eval_call_class.h"
#include "eval/eval_chain.h"
#include "eval/eval_obj.h"
#include "formals.h"
#include "func.h"
#include "func/call_defaults.h"
#include "namespace.h"
#include "object.h"
#include "opcode/release.h"
#include "stack.h"

// Entries of the native-stack vectors of the call paths.
inline constexpr Py_ssize_t QEL_CALL_STACK_VECTOR = 16;

// A builtin method descriptor (exactly the host's method descriptor type)
// called with `self` and n positional arguments, as the host's own vector
// call of the descriptor calls it, without that call's layers: for a
// receiver of exactly the descriptor's class and a descriptor whose C
// function takes no arguments (n 0), one (n 1), or a vector with or
// without keyword names, the C function is called directly between the
// host's recursion bracket, and its result checked as the host checks it.
// True with the result (or NULL with an exception) in *out; false, with
// nothing done, for any other shape (a receiver of a subclass, an argument
// count the function refuses, a function taking a tuple, no thread state),
// which the host's call of the descriptor then serves, raising what it
// raises.
[[gnu::always_inline]] static inline bool qel_call_method_descr(PyThreadState *ts,
                                                                PyObject *descr, PyObject *self,
                                                                PyObject *const *args, size_t n,
                                                                PyObject **out) {
    PyMethodDescrObject *d = reinterpret_cast<PyMethodDescrObject *>(descr);
    if (!ts || !Py_IS_TYPE(self, d->d_common.d_type)) return false;
    PyMethodDef *ml = d->d_method;
    const int kind = ml->ml_flags & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O |
                                     METH_KEYWORDS | METH_METHOD);
    // The C function's own type, by kind; the host stores them all as one.
    void (*fn)(void) = reinterpret_cast<void (*)(void)>(ml->ml_meth);
    const Py_ssize_t nargs = static_cast<Py_ssize_t>(n);
    PyObject *r;
    if (kind == METH_O && n == 1) {
        if (qel_enter_builtin_call(ts)) [[unlikely]] {
            *out = nullptr;
            return true;
        }
        r = reinterpret_cast<PyCFunction>(fn)(self, args[0]);
        qel_leave_builtin_call(ts);
        *out = qel_check_call_result(ts, descr, r);
        return true;
    }
    switch (kind) {
    case METH_NOARGS:
        if (n != 0) return false;
        break;
    case METH_FASTCALL:
    case METH_FASTCALL | METH_KEYWORDS:
    case METH_METHOD | METH_FASTCALL | METH_KEYWORDS:
        break;
    default:
        return false;
    }
    if (qel_enter_builtin_call(ts)) [[unlikely]] {
        *out = nullptr;
        return true;
    }
    switch (kind) {
    case METH_NOARGS:
        r = reinterpret_cast<PyCFunction>(fn)(self, nullptr);
        break;
    case METH_FASTCALL:
        r = reinterpret_cast<PyCFunctionFast>(fn)(self, args, nargs);
        break;
    case METH_FASTCALL | METH_KEYWORDS:
        r = reinterpret_cast<PyCFunctionFastWithKeywords>(fn)(self, args, nargs, nullptr);
        break;
    default:
        r = reinterpret_cast<PyCMethod>(fn)(self, d->d_common.d_type, args, nargs, nullptr);
        break;
    }
    qel_leave_builtin_call(ts);
    *out = qel_check_call_result(ts, descr, r);
    return true;
}

// The METHOD slot answer for an attribute call: a slot filled for exactly the
// object's type at its current version is asked first (a hit resets its miss
// count); the common hit is answered inline, the others by method_slot_hit.
// Anything else takes the full lookup, which also fills the slot.
// 1: a plain value in *out, to be called without the object; 0: an unbound
// method, to be called with the object first; -1: an exception is set.
// *objp is the caller's reference to the object; for an exact super object
// a method found through it is answered unbound, *objp then replaced by the
// instance to call it with (qel_resolve_super_attr).
static inline int qel_resolve_named_attr(PyObject **objp, PyObject *name, QelCacheSlot *slot,
                                         PyObject **out) {
    PyObject *obj = *objp;
    if (Py_IS_TYPE(obj, &PySuper_Type)) [[unlikely]]
        return qel_resolve_super_attr(objp, name, slot, out);
    int r;
    if (slot && slot->kind == QEL_CACHE_METHOD && slot->u.method.mode != QEL_METHOD_MEGAMORPHIC &&
        method_guard_ok(slot->u.method, Py_TYPE(obj))) {
        r = method_slot_hit_inline(slot->u.method, obj, Py_TYPE(obj), out);
        if (r == -2) r = method_slot_hit(slot, obj, Py_TYPE(obj), name, out);
        if (r != -2) {
            if (r >= 0) slot->u.method.misses = 0;
            return r;
        }
        r = qel_resolve_named_attr_refill(obj, name, slot, out);
    } else {
        r = qel_resolve_named_attr_cold(obj, name, slot, out);
    }
    // A bound method of a function over this very object is that function
    // called with the object first: answering so lets the call enter the
    // function by slot instead of going through the bound method.
    if (r == 1 && QelBoundMethod_CheckExact(*out)) {
        QelBoundMethod *bound = reinterpret_cast<QelBoundMethod *>(*out);
        if (bound->self == obj && QelFunction_Check(bound->func)) {
            Py_SETREF(*out, Py_NewRef(bound->func));
            return 0;
        }
    }
    return r;
}

// True for a function that a call of `arity1 - 1` positional arguments may
// enter by slot: simple formals of that arity, code that does not yield, and
// the self binding decided.
static inline bool qel_call_fn_simple(PyObject *callable, Py_ssize_t arity1) {
    if (!QelFunction_Check(callable)) return false;
    QelFunction *fn = qel_function_cast(callable);
    QelCode *code = reinterpret_cast<QelCode *>(fn->code);
    return fn->simple_arity1 == arity1 && code && !(code->flags & QEL_CODE_YIELDS) &&
           fn->bind_self_state != QEL_BIND_SELF_UNDECIDED;
}

// True for a function that a call of nargs positional arguments, fewer
// than its plain formals, may enter through its cached frame by slot, its
// recorded defaults (read again when the defaults dict changed) filling the
// formals left out: code that does not yield, the self binding decided,
// and a cached frame whose formal slots are raw and empty. The arguments
// then go into slots 0..nargs-1 and qel_function_fill_defaults fills the
// rest, with no host code run in between.
static inline bool qel_call_fn_defaults(PyObject *callable, Py_ssize_t nargs) {
    if (!QelFunction_Check(callable)) return false;
    QelFunction *fn = qel_function_cast(callable);
    QelCode *code = reinterpret_cast<QelCode *>(fn->code);
    QelDynFrame *frame = fn->cached_frame;
    if (!frame || !code || (code->flags & QEL_CODE_YIELDS) ||
        fn->bind_self_state == QEL_BIND_SELF_UNDECIDED || fn->plain_arity1 <= nargs + 1)
        return false;
    return qel_function_defaults_complete(fn, nargs) &&
           qel_ns_first_slots_free(qel_ns_cast(frame->ns), fn->plain_arity1 - 1);
}

// True for a function that a call of nargs positional arguments enters
// through its cached frame by slot: simple formals of that arity, or
// defaults completing the call (qel_call_fn_defaults).
static inline bool qel_call_fn_cached_entry(PyObject *callable, Py_ssize_t nargs) {
    return (qel_call_fn_simple(callable, nargs + 1) && qel_function_cast(callable)->cached_frame) ||
           qel_call_fn_defaults(callable, nargs);
}

// The function an exact `demand` wraps when a call of the demand may enter
// it as a call of the function itself (borrowed): a compiled function whose
// code does not yield, so that the call installs a frame and gives no value
// at once. NULL for any other callable, whose call then takes the demand's
// own call slot.
static inline PyObject *qel_call_demand_function(PyObject *callable) {
    if (!Py_IS_TYPE(callable, &QelDemandCallableType.type)) return nullptr;
    PyObject *fn = reinterpret_cast<QelDemandObject *>(callable)->wrapped;
    if (!fn || !QelFunction_Check(fn)) return nullptr;
    QelCode *code = reinterpret_cast<QelCode *>(qel_function_cast(fn)->code);
    return code && !(code->flags & QEL_CODE_YIELDS) ? fn : nullptr;
}

// The self store of a call entering a function in state STORE: a raw
// own-name slot takes the function in place; a boxed one, or a slot out of
// range, goes the general way. 0 or -1.
static inline int qel_call_store_self(QelFunction *fn, QelNamespace *ns) {
    Py_ssize_t i = fn->self_slot;
    if (i >= 0 && i < static_cast<Py_ssize_t>(ns->u.fast.fast_locals) && qel_ns_is_raw(ns, i)) {
        PyObject *old = ns->fast[i];
        ns->fast[i] = Py_NewRef(reinterpret_cast<PyObject *>(fn));
        Py_XDECREF(old);
        return 0;
    }
    return QelFunction_StoreSelf(reinterpret_cast<PyObject *>(fn), reinterpret_cast<PyObject *>(ns));
}

// Moves n argument pointers (their references with them) from the stack
// into fast slots. Calls pass few arguments: a plain loop, which the
// compiler must neither widen into a vector loop nor unroll, whose set-up
// and extra registers cost more than the moves.
[[gnu::always_inline]] static inline void qel_call_move_values(PyObject **dst,
                                                               PyObject *const *src, size_t n) {
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
    for (size_t i = 0; i < n; i++) dst[i] = src[i];
}

// The depth of a frame pushed above the current one.
static inline uint32_t qel_call_next_depth(const QelEvalState *es) {
    return es->frame ? static_cast<uint32_t>(es->frame->u.frame.depth) + 1u : 1u;
}

// Moves the top n values of a segment holding at least n, without new
// references, into fast slots base..base+n-1 (a raw slot in place, a cell
// slot through the cell). The values leave the segment even when a store
// fails; those not yet stored are then released. 0 or -1.
[[gnu::always_inline]] static inline int qel_call_steal_args(QelNamespace *ns, size_t base,
                                                             QelSegment *seg, size_t n) {
    seg->len -= n;
    PyObject *const *values = seg->objs + seg->len;
    for (size_t i = 0; i < n; i++) {
        if (qel_formals_steal_slot(ns, static_cast<Py_ssize_t>(base + i), values[i]) < 0)
            [[unlikely]] {
            for (size_t j = i + 1; j < n; j++) Py_DECREF(values[j]);
            return -1;
        }
    }
    return 0;
}

// A self tail call whose frame namespace can be reset in place (the frame
// is the chain top and not armed, the callable is the frame's own simple
// function, qel_tail_ns_reusable holds): the locals are emptied, the top
// nargs values of the frame's stack moved into their slots, the rest of the
// stack dropped; frame, code and namespace object stay. POLL or NORMAL at pc
// 0, or RAISE with the window dropped.
QelOpResult qel_call_tail_reuse_namespace(QelEvalState *es, QelDynFrame *frame, size_t window,
                                          PyObject *callable, Py_ssize_t nargs, unsigned flags);

namespace qel_callops {

// After an inline entry: a poll when the breaker word asks, else straight
// on to the callee's first instruction.
#define QEL_CALL_ENTER(es)                                                                   \
    do {                                                                                     \
        if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll((es), nullptr, nullptr); \
        QEL_DISPATCH_OP(es, &(es)->code->code[0]);                                           \
    } while (0)

enum class Src { Stack, Var, Fast };
enum class Form { Plain, Names, Star };

// Continues after a body: NORMAL re-fetches at es->pc of the current frame
// (the callee's first instruction after an installation, the next one after
// a pushed result); anything else goes through the relay.
#define QEL_CALL_FINISH(es, res)                               \
    do {                                                       \
        if ((res).kind == QEL_RES_NORMAL) {                    \
            QelOp *qel_next_op = qel_eval_op_at_pc(es);        \
            if (qel_next_op) QEL_DISPATCH_OP(es, qel_next_op); \
            QEL_DISPATCH_PC(es);                               \
        }                                                      \
        QEL_EXIT_RELAY(es, res);                               \
    } while (0)

// Raises the names error of a _NAMES form.
[[gnu::cold]] static inline void names_error(QelOp *op, PyObject *names) {
    PyErr_Format(PyExc_RuntimeError, "%s names must be tuple, not %R", qel_opcode_name(op->op),
                 names);
}

// The window pointer for `window` values at the top of the current block:
// in place when the top segment holds them, else gathered into it from the
// segments of the running frame's extents below it, never from the caller's.
// NULL for an empty window; NULL with an exception on an underrun.
static inline PyObject **window_ptr(QelEvalState *es, size_t window) {
    if (!window) return nullptr;
    QelSegment *seg = *es->block;
    if (seg && window <= seg->len) [[likely]]
        return seg->objs + (seg->len - window);
    return QelStack_GatherWindow(seg, window, es->frame ? es->frame->stack : nullptr);
}

// A new reference to the VAR or FAST operand of field 0.
template <Src S>
static inline PyObject *read_source(QelEvalState *es, QelOp *op) {
    if constexpr (S == Src::Var) {
        return frame_ns_deref(es, op->u.row->f[0].obj);
    } else {
        return qel_ns_fast_deref(qel_ns_cast(es->namespace_), op->u.row->f[0].imm);
    }
}

// The frame of a simple function taken off its cache and filled for a
// CALL_FAST / CALL_FAST_ATTR inline entry failed: its slots are reset and it
// is freed, the arguments still on the stack are dropped, the handler's
// references released, and the failure raised.
[[gnu::cold]] static QelOpResult inline_install_failed(QelEvalState *es, QelDynFrame *frame,
                                                       size_t left, PyObject *fn, PyObject *obj) {
    if (frame) {
        QelNamespace_ResetToTemplate(frame->ns);
        qel_dynframe_free(frame);
    }
    qel_stack_drop_noerr_fast(es->block, left);
    Py_DECREF(fn);
    Py_XDECREF(obj);
    return qel_op_result(QEL_RES_RAISE);
}

// The inline entry of CALL_FAST (obj NULL, or a plain-value attribute's
// object to release) and CALL_FAST_ATTR with a method (obj moved into slot
// 0): the function has a cached frame and takes the n stack arguments by
// slot, its defaults the formals left out (qel_call_fn_cached_entry).
// RAISE, or NORMAL with the frame linked as the current one. fn and obj are
// the handler's references.
static inline QelOpResult inline_install(QelEvalState *es, PyObject *fn, PyObject *obj, bool method,
                                         size_t n) {
    uint32_t depth = qel_call_next_depth(es);
    if (depth > es->recursion_limit) [[unlikely]] {
        qel_eval_recursion_error();
        return inline_install_failed(es, nullptr, n, fn, obj);
    }
    QelFunction *f = qel_function_cast(fn);
    QelDynFrame *frame = QelFunction_PopCachedFrame(f);
    QelNamespace *ns = qel_ns_cast(frame->ns);
    size_t base = 0;
    if (method) {
        PyObject *self = obj;
        obj = nullptr;
        base = 1;
        if (qel_formals_steal_slot(ns, 0, self) < 0) [[unlikely]]
            return inline_install_failed(es, frame, n, fn, nullptr);
    }
    if (n) {
        QelSegment *seg = *es->block;
        if (!seg || seg->len < n) [[unlikely]] {
            qel_formals_steal_underrun(seg, n);
            return inline_install_failed(es, frame, n, fn, obj);
        }
        if (qel_call_steal_args(ns, base, seg, n) < 0) [[unlikely]]
            return inline_install_failed(es, frame, 0, fn, obj);
    }
    qel_function_fill_defaults(f, ns, static_cast<Py_ssize_t>(base + n));
    if (f->bind_self_state == QEL_BIND_SELF_STORE && qel_call_store_self(f, ns) < 0)
        [[unlikely]] {
        return inline_install_failed(es, frame, 0, fn, obj);
    }
    qel_dyn_push_ready_frame(es, frame, static_cast<uint16_t>(depth));
    frame->u.frame.fn = fn;
    Py_XDECREF(obj);
    return qel_op_result(QEL_RES_NORMAL);
}


// The tail form of CALL_FAST: a function calling itself from its own frame,
// with nothing above the frame, has its namespace reset in place (NORMAL at
// pc 0, or POLL) without the layers of the tail body; anything else takes
// the tail body. Out of line, so that the non-tail entry of the handler
// keeps its registers.
[[gnu::noinline]] static inline QelOpResult fast_tail_call(QelEvalState *es, PyObject *callable,
                                                           PyObject **p, size_t window,
                                                           Py_ssize_t n) {
    QelDynFrame *frame = es->frame;
    if (frame && callable == frame->u.frame.fn && es->dyn_top == frame &&
        es->block == &frame->stack && !frame->u.frame.resume_kind &&
        qel_call_fn_simple(callable, n + 1) && qel_tail_ns_reusable(frame->ns)) {
        return qel_call_tail_reuse_namespace(es, frame, window, callable, n,
                                             QEL_CALL_WINDOW | QEL_CALL_OWNED);
    }
    return qel_call_body_window_owned_tail(es, es->block, window, callable, p, n, nullptr);
}

// The half of self_tail_in_place's tests that a frame shaped by its
// function's cache (cache_shaped) is known to pass: the callable is a
// function running its own code, the namespace is a call copy of a direct
// template with at most 64 locals and 128 slots, and the frame has a stack.
[[gnu::always_inline]] static inline bool self_tail_static_shape(QelDynFrame *frame,
                                                                 QelNamespace *ns,
                                                                 PyObject *callable) {
    if (frame->u.frame.cache_shaped) [[likely]]
        return true;
    if (!QelFunction_Check(callable) ||
        qel_function_cast(callable)->code != reinterpret_cast<PyObject *>(frame->u.frame.code) ||
        ns->u.fast.fast_locals > 64 || ns->u.fast.fast_count > 128 || !frame->stack ||
        !QelNamespace_CheckExact(frame->ns))
        return false;
    PyObject *tmpl = ns->core.template_ns;
    return tmpl && QelNamespace_CheckFast(tmpl);
}

// The common self tail call of TAIL_CALL_FAST, done in the handler: the
// fast slot `ci` holds (raw) the very function running in the current frame,
// which is the chain top with nothing armed, its namespace is private
// (qel_tail_ns_reusable), every local is a raw slot as in the template,
// the stack holds exactly the n arguments, the function takes them as its
// simple formals and slot `ci` is its own-name slot, which keeps it.
// The arguments then move into slots 0..n-1, every other local but `ci` is
// emptied, and the frame runs again from pc 0. False (nothing touched) for
// any other shape, which the general tail path then takes.
[[gnu::always_inline]] static inline bool self_tail_in_place(QelEvalState *es, Py_ssize_t ci,
                                                             size_t n) {
    QelDynFrame *frame = es->frame;
    if (!frame || es->dyn_top != frame || es->block != &frame->stack ||
        frame->u.frame.resume_kind || frame->ns != es->namespace_)
        return false;
    QelNamespace *ns = qel_ns_cast(frame->ns);
    const Py_ssize_t nlocals = ns->u.fast.fast_locals;
    if (ci < static_cast<Py_ssize_t>(n) || ci >= nlocals) return false;
    PyObject *callable = ns->fast[ci];
    if (!callable || callable != frame->u.frame.fn ||
        !self_tail_static_shape(frame, ns, callable))
        return false;
    const uint64_t locals_mask = qel_ns_raw_mask_first(nlocals);
    if ((ns->core.fast_raw[0] & locals_mask) != locals_mask) return false;
    // The function's own tests (simple formals of this arity, code that
    // does not yield, the self binding decided) were made once:
    // entry_arity1 says they hold.
    QelFunction *fn = qel_function_cast(callable);
    if (fn->entry_arity1 != static_cast<Py_ssize_t>(n) + 1 ||
        fn->bind_self_state != QEL_BIND_SELF_STORE || fn->self_slot != ci)
        return false;
    QelNamespace *t = qel_ns_cast(ns->core.template_ns);
    if (t->core.fast_raw[0] != ns->core.fast_raw[0] || t->core.fast_raw[1] != ns->core.fast_raw[1])
        return false;
    QelSegment *seg = frame->stack;
    // The stack can park every local (nlocals - 1 of them may die).
    if (seg->len != n || seg->max < static_cast<size_t>(nlocals) || Py_REFCNT(frame->ns) != 1 ||
        qel_ns_core(frame->ns)->binds || qel_gc_is_tracked(frame->ns))
        return false;
    // The old values are released without a call: one still referenced
    // elsewhere loses a reference in place; one this release would free is
    // parked on the emptied stack for the cold step to drop before the run
    // starts. The arguments go into slots 0..n-1 (below ci), every other
    // local but ci is emptied.
    size_t dead = 0;
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
    for (size_t i = 0; i < n; i++) {
        PyObject *old = ns->fast[i];
        ns->fast[i] = seg->objs[i];
        if (old && !qel_release_unless_last(old)) seg->objs[dead++] = old;
    }
#pragma clang loop vectorize(disable) interleave(disable) unroll(disable)
    for (Py_ssize_t i = static_cast<Py_ssize_t>(n); i < nlocals; i++) {
        if (i == ci) continue;
        PyObject *old = ns->fast[i];
        ns->fast[i] = nullptr;
        if (old && !qel_release_unless_last(old)) seg->objs[dead++] = old;
    }
    seg->len = dead;
    es->pc = 0;
    es->acting_pc = 0;
    return true;
}

// After an in-place self tail call that parked values to free on the
// frame's stack: they are dropped, then the frame runs from pc 0.
[[gnu::cold]] [[gnu::noinline]] static QelOpResult self_tail_drop_and_enter(QelEvalState *es,
                                                                          void *insn,
                                                                          PyObject *val) {
    (void)insn;
    (void)val;
    qel_stack_clear_fast(es->block);
    QEL_CALL_ENTER(es);
}

// Calls a method found on an object that is not on the stack (the VAR and
// FAST ATTR forms): a simple function takes self and the stack arguments by
// slot, anything else a vector object, arguments..., keyword values. The
// method is the handler's; the object stays the handler's.
static inline QelOpResult call_held_method(QelEvalState *es, PyObject *method, PyObject *obj,
                                           PyObject **p, size_t window, Py_ssize_t n,
                                           PyObject *kwnames, bool tail) {
    if (!tail && !kwnames &&
        (qel_call_fn_simple(method, n + 2) || qel_call_fn_defaults(method, n + 1))) {
        return qel_call_invoke_self_steal(es, es->block, window, method, obj, n,
                                          QEL_CALL_WINDOW | QEL_CALL_OWNED);
    }
    PyObject *small[QEL_CALL_STACK_VECTOR];
    size_t total = window + 1;
    PyObject **vec = small;
    if (total > static_cast<size_t>(QEL_CALL_STACK_VECTOR)) {
        vec = static_cast<PyObject **>(PyMem_Malloc(total * sizeof(PyObject *)));
        if (!vec) {
            PyErr_NoMemory();
            qel_stack_drop_noerr_fast(es->block, window);
            Py_DECREF(method);
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    vec[0] = obj;
    for (size_t i = 0; i < window; i++) vec[i + 1] = p[i];
    QelOpResult res = tail ? qel_call_body_window_owned_tail_prepended(es, es->block, window,
                                                                       method, vec, n + 1, kwnames)
                           : qel_call_body_window_owned_prepended(es, es->block, window, method,
                                                                  vec, n + 1, kwnames);
    if (vec != small) PyMem_Free(vec);
    return res;
}

// One call handler. Field layout of the extra row: the VAR or FAST source
// (when not the stack), the attribute name (ATTR forms), the names constant
// (_NAMES forms), then the count or star operand; CALL, CALL_NAMES and
// CALL_STAR keep theirs in the argument.
template <Src S, bool Attr, Form F>
QelOpResult call_op(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    const bool tail = qel_opcode_is_tail_call(op->op);
    constexpr int f_name = S == Src::Stack ? 0 : 1;
    constexpr int f_names = f_name + (Attr ? 1 : 0);
    constexpr int f_count = f_names + (F == Form::Names ? 1 : 0);
    constexpr bool in_row = S != Src::Stack || Attr;
    const uint32_t count = in_row ? op->u.row->f[f_count].imm : op->arg;
    PyObject *name = Attr ? op->u.row->f[f_name].obj : nullptr;
    QelCacheSlot *slot = Attr ? op->slot : nullptr;

    if constexpr (F == Form::Star) {
        PyObject *subject = nullptr;
        if constexpr (S != Src::Stack) {
            subject = read_source<S>(es, op);
            if (!subject) QEL_EXIT_RAISE_SYNCED(es);
        }
        QelOpResult res = qel_op_call_star(es, subject, name, slot, count, tail);
        QEL_CALL_FINISH(es, res);
    } else {
        const Py_ssize_t n = count;
        PyObject *names = nullptr;  // the popped names tuple (CALL_NAMES), owned
        PyObject *kwnames = nullptr;
        if constexpr (F == Form::Names) {
            if constexpr (S == Src::Stack && !Attr) {
                QelSegment *seg = *es->block;
                PyObject *top = seg && seg->len ? seg->objs[seg->len - 1] : QelStack_Peek(seg);
                if (!top) {
                    if (!PyErr_Occurred())
                        PyErr_SetString(PyExc_RuntimeError, "CALL_NAMES: value stack underrun");
                    QEL_EXIT_RAISE_SYNCED(es);
                }
                if (!PyTuple_CheckExact(top)) {
                    names_error(op, top);
                    QEL_EXIT_RAISE_SYNCED(es);
                }
                names = qel_stack_pop_ref_fast(es->block);
                kwnames = names;
            } else {
                kwnames = op->u.row->f[f_names].obj;
                if (!PyTuple_CheckExact(kwnames)) {
                    names_error(op, kwnames);
                    QEL_EXIT_RAISE_SYNCED(es);
                }
            }
            if (PyTuple_GET_SIZE(kwnames) == 0) kwnames = nullptr;
        }
        const size_t nkw = kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0;

        if constexpr (S == Src::Stack && !Attr) {
            // CALL / CALL_NAMES: the callable lies in the window, below the
            // arguments.
            size_t window = static_cast<size_t>(n) + nkw + 1;
            PyObject **p = window_ptr(es, window);
            if (!p) {
                Py_XDECREF(names);
                QEL_EXIT_RAISE_SYNCED(es);
            }
            PyObject *const *argv = window > 1 ? p + 1 : nullptr;
            QelOpResult res =
                tail ? qel_call_body_window_callable_tail(es, es->block, window, p[0], argv, n,
                                                          kwnames)
                     : qel_call_body_window_callable(es, es->block, window, p[0], argv, n, kwnames);
            Py_XDECREF(names);
            QEL_CALL_FINISH(es, res);
        } else if constexpr (S == Src::Stack) {
            // CALL_ATTR / CALL_ATTR_NAMES: the object lies in the window.
            size_t window = static_cast<size_t>(n) + nkw + 1;
            PyObject **p = window_ptr(es, window);
            if (!p) QEL_EXIT_RAISE_SYNCED(es);
            PyObject *callable = nullptr;
            int r = qel_resolve_named_attr(&p[0], name, slot, &callable);
            if (r < 0) QEL_EXIT_RAISE_SYNCED(es);
            // The lookup may have run host code: the window is found again.
            p = (*es->block)->objs + ((*es->block)->len - window);
            QelOpResult res;
            if (r == 0) {
                res = tail ? qel_call_body_window_owned_tail(es, es->block, window, callable, p,
                                                             n + 1, kwnames)
                           : qel_call_body_window_owned(es, es->block, window, callable, p, n + 1,
                                                        kwnames);
            } else {
                PyObject *const *argv = window > 1 ? p + 1 : nullptr;
                res = tail ? qel_call_body_window_owned_tail(es, es->block, window, callable, argv,
                                                             n, kwnames)
                           : qel_call_body_window_owned(es, es->block, window, callable, argv, n,
                                                        kwnames);
            }
            QEL_CALL_FINISH(es, res);
        } else if constexpr (!Attr) {
            // CALL_VAR / CALL_FAST (and _NAMES): the window holds only the
            // arguments.
            PyObject *callable = read_source<S>(es, op);
            if (!callable) QEL_EXIT_RAISE_SYNCED(es);
            size_t window = static_cast<size_t>(n) + nkw;
            PyObject **p = window_ptr(es, window);
            if (window && !p) {
                Py_DECREF(callable);
                QEL_EXIT_RAISE_SYNCED(es);
            }
            if constexpr (S == Src::Fast && F == Form::Plain) {
                if (!tail && qel_call_fn_cached_entry(callable, n)) {
                    QelOpResult res = inline_install(es, callable, nullptr, false, window);
                    if (res.kind != QEL_RES_NORMAL) [[unlikely]]
                        QEL_EXIT_RAISE_SYNCED(es);
                    QEL_CALL_ENTER(es);
                }
            }
            QelOpResult res;
            if constexpr (S == Src::Fast && F == Form::Plain) {
                res = tail ? fast_tail_call(es, callable, p, window, n)
                           : qel_call_body_window_owned(es, es->block, window, callable, p, n,
                                                        nullptr);
            } else {
                res = tail ? qel_call_body_window_owned_tail(es, es->block, window, callable, p, n,
                                                             kwnames)
                           : qel_call_body_window_owned(es, es->block, window, callable, p, n,
                                                        kwnames);
            }
            QEL_CALL_FINISH(es, res);
        } else {
            // CALL_VAR_ATTR / CALL_FAST_ATTR (and _NAMES): the object is the
            // handler's, not on the stack.
            PyObject *obj = read_source<S>(es, op);
            if (!obj) QEL_EXIT_RAISE_SYNCED(es);
            size_t window = static_cast<size_t>(n) + nkw;
            if (window && !window_ptr(es, window)) {
                Py_DECREF(obj);
                QEL_EXIT_RAISE_SYNCED(es);
            }
            PyObject *callable = nullptr;
            int r = qel_resolve_named_attr(&obj, name, slot, &callable);
            if (r < 0) {
                Py_DECREF(obj);
                QEL_EXIT_RAISE_SYNCED(es);
            }
            if constexpr (S == Src::Fast && F == Form::Plain) {
                if (!tail && qel_call_fn_cached_entry(callable, r == 0 ? n + 1 : n)) {
                    QelOpResult res = inline_install(es, callable, obj, r == 0, window);
                    if (res.kind != QEL_RES_NORMAL) [[unlikely]]
                        QEL_EXIT_RAISE_SYNCED(es);
                    QEL_CALL_ENTER(es);
                }
            }
            // The lookup may have run host code: the window is found again.
            PyObject **p = window ? (*es->block)->objs + ((*es->block)->len - window) : nullptr;
            QelOpResult res;
            if (r == 0) {
                res = call_held_method(es, callable, obj, p, window, n, kwnames, tail);
            } else {
                res = tail ? qel_call_body_window_owned_tail(es, es->block, window, callable, p, n,
                                                             kwnames)
                           : qel_call_body_window_owned(es, es->block, window, callable, p, n,
                                                        kwnames);
            }
            Py_DECREF(obj);
            QEL_CALL_FINISH(es, res);
        }
    }
}


// The entry of a function through its cached frame, done without a call,
// shared by CALL_FAST, CALL_FAST_ATTR and CALL_ATTR: `callable` is a
// function taking the receiver (when Self) and the n stack values by slot
// (simple formals of that arity, or plain formals whose current recorded
// defaults complete the call), its code does not yield, it has a cached
// frame whose formal slots (and own-name slot, when it stores one) are raw
// and empty, and the depth is within the limit. The receiver goes into slot
// 0 (a new reference to a fast slot's value, or the stack's reference when
// it lies below the arguments, which it then leaves too), the stack values
// after it, the defaults of the formals left out after them, and the frame
// is linked as the current one. False (nothing touched) otherwise. Stamped
// twice: for the simple arity only, the hot entry, and (Dflt) for calls the
// defaults complete only, tried after it; a defaults record that is no
// longer current is left to the general path, which reads it again.
//
// With FnOnStack (CALL: no receiver), the callable itself lies on the stack
// below the arguments; it leaves the stack with them, its reference moving
// to the frame.
template <bool Self, bool SelfOnStack, bool Dflt = false, bool FnOnStack = false>
[[gnu::always_inline]] static inline bool enter_cached_step(QelEvalState *es, PyObject *callable,
                                                            PyObject *self, QelSegment *seg,
                                                            size_t n) {
    static_assert(!(FnOnStack && Self), "a callable on the stack takes no receiver");
    constexpr size_t first = Self ? 1 : 0;
    const size_t nslots = n + first;
    QelFunction *fn = qel_function_cast(callable);
    QelDynFrame *frame = fn->cached_frame;
    size_t total = nslots;
    const bool store = fn->bind_self_state == QEL_BIND_SELF_STORE;
    const Py_ssize_t si = fn->self_slot;
    QelNamespace *q;
    uint32_t depth;
    if constexpr (Dflt) {
        QelCode *code = reinterpret_cast<QelCode *>(fn->code);
        if (!qel_function_defaults_cover(fn, static_cast<Py_ssize_t>(nslots)) ||
            fn->plain_arity1 <= static_cast<Py_ssize_t>(nslots) + 1 ||
            !qel_function_defaults_current(fn))
            return false;
        total = static_cast<size_t>(fn->plain_arity1 - 1);
        if (!frame || !code || (code->flags & QEL_CODE_YIELDS) ||
            fn->bind_self_state == QEL_BIND_SELF_UNDECIDED || total > 63)
            return false;
        depth = qel_call_next_depth(es);
        if (depth > es->recursion_limit || !seg || seg->len < n + (FnOnStack ? 1 : 0))
            return false;
        q = qel_ns_cast(frame->ns);
        const uint64_t mask = (static_cast<uint64_t>(1) << total) - 1;
        if ((q->core.fast_raw[0] & mask) != mask) return false;
        if (store && (si < static_cast<Py_ssize_t>(total) ||
                      si >= static_cast<Py_ssize_t>(q->u.fast.fast_locals) ||
                      !qel_ns_is_raw(q, si) || q->fast[si]))
            return false;
    } else {
        // The function's own tests (simple formals of this arity, code that
        // does not yield, the self binding decided, the slots concerned
        // below 64) were made once: entry_arity1 says they hold. The frame
        // is one of its reset call copies, whose formal slots and own-name
        // slot are raw (entry_raw_mask) and empty.
        if (fn->entry_arity1 != static_cast<Py_ssize_t>(nslots) + 1 || !frame) return false;
        depth = qel_call_next_depth(es);
        if (depth > es->recursion_limit || !seg || seg->len < n + (FnOnStack ? 1 : 0))
            return false;
        q = qel_ns_cast(frame->ns);
        if ((q->core.fast_raw[0] & fn->entry_raw_mask) != fn->entry_raw_mask ||
            (store && q->fast[si]))
            return false;
    }
    // A reset frame's raw slots are empty; the values move in without any
    // release.
    for (size_t i = 0; i < total; i++) {
        if (q->fast[i]) return false;
    }
    // The frame's back link is set again when it is pushed.
    fn->cached_frame = frame->u.frame.back_frame;
    if constexpr (Self) {
        if constexpr (SelfOnStack) {
            q->fast[0] = self;
        } else {
            q->fast[0] = Py_NewRef(self);
        }
    }
    size_t len = seg->len - n;
    qel_call_move_values(q->fast + first, seg->objs + len, n);
    if constexpr (SelfOnStack || FnOnStack) len--;
    seg->len = len;
    if constexpr (Dflt) {
        for (size_t i = nslots; i < total; i++) q->fast[i] = Py_NewRef(fn->dflt_values[i]);
    }
    if (store) q->fast[si] = Py_NewRef(callable);
    qel_dyn_push_ready_frame(es, frame, static_cast<uint16_t>(depth));
    frame->u.frame.fn = FnOnStack ? callable : Py_NewRef(callable);
    return true;
}

// The callee of a plain CALL_FAST, CALL_VAR or CALL, borrowed, when it is
// found without a call: a fast slot's value, raw or in a plain cell (a
// global's); a name's, as qel_var_peek finds it; the value below the n
// arguments in the top segment. NULL when the general template must find
// it (and raise what it raises).
template <Src S>
[[gnu::always_inline]] static inline PyObject *peek_callee(QelEvalState *es, QelOp *op,
                                                           size_t n) {
    if constexpr (S == Src::Fast) {
        return qel_ns_fast_peek(qel_ns_cast(es->namespace_), op->u.row->f[0].imm);
    } else if constexpr (S == Src::Var) {
        return qel_var_peek(es, op->u.row->f[0].obj);
    } else {
        QelSegment *seg = *es->block;
        return seg && seg->len > n ? seg->objs[seg->len - n - 1] : nullptr;
    }
}

// The argument count of a plain CALL_FAST, CALL_VAR or CALL.
template <Src S>
static inline size_t plain_count(QelOp *op) {
    if constexpr (S == Src::Stack) {
        return op->arg;
    } else {
        return op->u.row->f[1].imm;
    }
}

// The entry of a plain call through the callee's cached frame: the callee
// found by peek_callee, a function, is one that enter_cached_step can enter
// with the n stack values (for CALL the callee leaves the stack with them).
template <Src S, bool Dflt = false>
[[gnu::always_inline]] static inline bool plain_enter_cached(QelEvalState *es, QelOp *op,
                                                             PyObject *callable, size_t n) {
    return enter_cached_step<false, false, Dflt, S == Src::Stack>(es, callable, nullptr,
                                                                  *es->block, n);
}

// The entry of a plain call of a function after the hot one failed: a call
// the callee's defaults complete enters its cached frame the same way;
// anything else goes on in the general template. Out of line, so that the
// hot entry keeps its registers; the callee, borrowed, comes as the
// delivered value.
template <Src S>
[[gnu::noinline]] static QelOpResult call_plain_defaults(QelEvalState *es, void *insn,
                                                         PyObject *callable) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (plain_enter_cached<S, true>(es, op, callable, plain_count<S>(op))) QEL_CALL_ENTER(es);
    QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, nullptr);
}

// The construction of a class that a plain CALL_FAST, CALL_VAR or CALL
// finds (peek_callee, borrowed, as the delivered value) and that the
// construction unit may take (qel_call_class_candidate): the call body's
// construction is entered with the argument window straight away. The
// general template would reach it with the same window, arguments and
// flags, after tests of functions, instance calls and evaluator callables
// that a class of metaclass `type` never passes; the class is held as its
// read of a variable holds it. A class the unit does not take, or a window
// not all in the top segment, goes on in the general template, which then
// answers as it always does.
template <Src S>
[[gnu::noinline]] static QelOpResult call_class_plain(QelEvalState *es, void *insn,
                                                      PyObject *callable) {
    QelOp *op = static_cast<QelOp *>(insn);
    constexpr bool in_window = S == Src::Stack;
    const size_t n = plain_count<S>(op);
    const size_t window = n + (in_window ? 1 : 0);
    QelSegment *seg = *es->block;
    if (!window || (seg && seg->len >= window)) {
        PyObject *const *argv = n ? seg->objs + (seg->len - n) : nullptr;
        constexpr unsigned flags =
            in_window ? QEL_CALL_WINDOW | QEL_CALL_CALLABLE_IN_WINDOW : QEL_CALL_WINDOW | QEL_CALL_OWNED;
        if constexpr (!in_window) Py_INCREF(callable);
        QelOpResult res;
        if (qel_call_class_body(es, es->block, window, callable, argv, static_cast<Py_ssize_t>(n),
                                nullptr, flags, &res))
            QEL_CALL_FINISH(es, res);
        // Not taken: nothing ran, and the variable still holds the class.
        if constexpr (!in_window) Py_DECREF(callable);
    }
    QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, nullptr);
}

[[gnu::always_inline]] static inline QelOpResult builtin_result(QelEvalState *es, void *insn,
                                                                PyObject *result);

// A plain call of exactly the host's `super` type with two positional
// arguments (the class and the instance of a method's super call): the
// type's vector call is made with the two stack values, as the general
// template makes it for a host callable, without that template's tests of
// the callable, or, for an instance of a subclass of the class, the super
// object is made in the spare one a finished super call left; the window
// (and for CALL the type below it) is dropped and the result settles as
// every call result does. The pc is synced.
template <Src S>
[[gnu::noinline]] static QelOpResult call_super_pair(QelEvalState *es, void *insn,
                                                     PyObject *callable) {
    QelSegment *seg = *es->block;
    PyObject **args = seg->objs + (seg->len - 2);
    PyObject *result = qel_super_from_spare(args[0], args[1]);
    if (!result) result = PyObject_Vectorcall(callable, args, 2, nullptr);
    qel_stack_drop_noerr_fast(es->block, S == Src::Stack ? 3 : 2);
    QEL_TAIL_RETURN builtin_result(es, insn, result);
}

// True for the callee of a plain call that call_super_pair serves: exactly
// the `super` type, with two positional values in the top segment.
static inline bool call_is_super_pair(QelEvalState *es, PyObject *callable, size_t n) {
    QelSegment *seg = *es->block;
    return callable == reinterpret_cast<PyObject *>(&PySuper_Type) && n == 2 && seg &&
           seg->len >= 2;
}

// The plain call of a demand found by peek_callee (borrowed, as the
// delivered value) over a compiled function that does not yield
// (qel_call_demand_function): the function's cached frame is entered as a
// plain call of the function enters it, and the frame denies suspension, as
// the demand's call slot marks the frame it installs. The host's recursion
// bracket around that call changes nothing when the counter has room (the
// entry runs no host code), so it is left out then. For CALL the demand
// leaves the stack with the arguments. Anything else goes on in the general
// template, whose call body makes the same call.
template <Src S>
[[gnu::noinline]] static QelOpResult call_demand_plain(QelEvalState *es, void *insn,
                                                       PyObject *demand) {
    QelOp *op = static_cast<QelOp *>(insn);
    const size_t n = plain_count<S>(op);
    PyObject *fn = qel_call_demand_function(demand);
    PyThreadState *ts = es->tstate;
    if (fn && ts && ts->c_recursion_remaining > 0) {
        constexpr bool on_stack = S == Src::Stack;
        if (enter_cached_step<false, false, false, on_stack>(es, fn, nullptr, *es->block, n) ||
            enter_cached_step<false, false, true, on_stack>(es, fn, nullptr, *es->block, n)) {
            QelDynFrame *frame = es->frame;
            frame->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
            if constexpr (on_stack) {
                // The stack's reference to the demand moved to the frame.
                frame->u.frame.fn = Py_NewRef(fn);
                Py_DECREF(demand);
            }
            QEL_CALL_ENTER(es);
        }
    }
    QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, nullptr);
}

// A plain call of the demand type itself (found by peek_callee, as the
// delivered value) with one argument, `demand(value)`: the type's call with
// that argument, the window (the argument, and for CALL the type below it)
// dropped and the result settled and pushed, as the general call body
// gives it without the tests for the callable kinds a type never is.
// Another count, or a window not all in the top segment, goes on in the
// general template.
template <Src S>
[[gnu::noinline]] static QelOpResult call_demand_new(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    constexpr size_t window = S == Src::Stack ? 2 : 1;
    QelSegment *seg = *es->block;
    if (plain_count<S>(op) == 1 && seg && seg->len >= window) {
        PyObject *result = QelDemand_New(seg->objs[seg->len - 1]);
        qel_stack_drop_noerr_fast(es->block, window);
        QelOpResult res = qel_op_result_PUSH_OR_AWAIT(es, result);
        QEL_CALL_FINISH(es, res);
    }
    QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, nullptr);
}

// The hot entry of a plain call of a demand (borrowed) over a compiled
// function, made in the handler without a call: the entry of
// call_demand_plain through the function's cached frame for its simple
// arity (which says the code does not yield). For CALL the stack's
// reference to the demand goes when that release cannot free it. False,
// nothing touched, for anything else, which call_demand_plain then serves.
template <Src S>
[[gnu::always_inline]] static inline bool demand_enter_cached(QelEvalState *es, QelOp *op,
                                                              PyObject *demand, size_t n) {
    PyObject *fn = reinterpret_cast<QelDemandObject *>(demand)->wrapped;
    PyThreadState *ts = es->tstate;
    if (!fn || !QelFunction_Check(fn) || !ts || ts->c_recursion_remaining <= 0) return false;
    if constexpr (S == Src::Stack) {
        if (!qel_release_is_safe(demand)) return false;
    }
    if (!plain_enter_cached<S>(es, op, fn, n)) return false;
    es->frame->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    if constexpr (S == Src::Stack) {
        // The frame took the function in the place of the stack's value,
        // the demand, whose reference goes.
        Py_INCREF(fn);
        qel_release_known_safe(demand);
    }
    return true;
}

template <Src S>
[[gnu::noinline]] static QelOpResult call_slice(QelEvalState *es, void *insn, PyObject *val);
template <Src S>
[[gnu::noinline]] static QelOpResult call_cfunction(QelEvalState *es, void *insn, PyObject *val);

// The CALL_VAR and CALL handlers: the entry through a cached frame is tried
// first, in a body that makes no call, so that it saves no registers; a
// class goes to its construction; anything else (the tail forms included)
// goes on by a tail call.
template <Src S>
static inline QelOpResult call_plain_hot(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (qel_opcode_is_tail_call(op->op))
        QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, val);
    qel_eval_sync_pc(es, insn);
    const size_t n = plain_count<S>(op);
    PyObject *callable = peek_callee<S>(es, op, n);
    if (callable && QelFunction_Check(callable)) {
        if (plain_enter_cached<S>(es, op, callable, n)) QEL_CALL_ENTER(es);
        QEL_TAIL_RETURN call_plain_defaults<S>(es, insn, callable);
    }
    if (callable && Py_IS_TYPE(callable, &QelDemandCallableType.type)) {
        if (demand_enter_cached<S>(es, op, callable, n)) QEL_CALL_ENTER(es);
        QEL_TAIL_RETURN call_demand_plain<S>(es, insn, callable);
    }
    if (callable == reinterpret_cast<PyObject *>(&QelDemandCallableType.type))
        QEL_TAIL_RETURN call_demand_new<S>(es, insn, callable);
    if (callable == reinterpret_cast<PyObject *>(&PySlice_Type))
        QEL_TAIL_RETURN call_slice<S>(es, insn, val);
    if (callable && PyCFunction_CheckExact(callable))
        QEL_TAIL_RETURN call_cfunction<S>(es, insn, val);
    if (callable && qel_call_class_candidate(callable))
        QEL_TAIL_RETURN call_class_plain<S>(es, insn, callable);
    if (call_is_super_pair(es, callable, n)) QEL_TAIL_RETURN call_super_pair<S>(es, insn, callable);
    QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, val);
}

// The CALL_FAST handler: the entry through a cached frame and the in-place
// self tail call are tried first, in a body that makes no call, so that
// these paths save no registers; a class goes to its construction; anything
// else goes on by a tail call.
static inline QelOpResult call_fast_hot(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const Py_ssize_t ci = op->u.row->f[0].imm;
    const size_t n = op->u.row->f[1].imm;
    if (qel_opcode_is_tail_call(op->op)) {
        if (self_tail_in_place(es, ci, n)) {
            if ((*es->block)->len) QEL_TAIL_RETURN self_tail_drop_and_enter(es, insn, val);
            QEL_CALL_ENTER(es);
        }
        QEL_TAIL_RETURN call_op<Src::Fast, false, Form::Plain>(es, insn, val);
    }
    qel_eval_sync_pc(es, insn);
    PyObject *callable = peek_callee<Src::Fast>(es, op, n);
    if (callable && QelFunction_Check(callable)) {
        if (plain_enter_cached<Src::Fast>(es, op, callable, n)) QEL_CALL_ENTER(es);
        QEL_TAIL_RETURN call_plain_defaults<Src::Fast>(es, insn, callable);
    }
    if (callable && Py_IS_TYPE(callable, &QelDemandCallableType.type)) {
        if (demand_enter_cached<Src::Fast>(es, op, callable, n)) QEL_CALL_ENTER(es);
        QEL_TAIL_RETURN call_demand_plain<Src::Fast>(es, insn, callable);
    }
    if (callable == reinterpret_cast<PyObject *>(&QelDemandCallableType.type))
        QEL_TAIL_RETURN call_demand_new<Src::Fast>(es, insn, callable);
    if (callable == reinterpret_cast<PyObject *>(&PySlice_Type))
        QEL_TAIL_RETURN call_slice<Src::Fast>(es, insn, val);
    if (callable && PyCFunction_CheckExact(callable))
        QEL_TAIL_RETURN call_cfunction<Src::Fast>(es, insn, val);
    if (callable && qel_call_class_candidate(callable))
        QEL_TAIL_RETURN call_class_plain<Src::Fast>(es, insn, callable);
    if (call_is_super_pair(es, callable, n))
        QEL_TAIL_RETURN call_super_pair<Src::Fast>(es, insn, callable);
    QEL_TAIL_RETURN call_op<Src::Fast, false, Form::Plain>(es, insn, val);
}


// The most stack arguments of a builtin method call made by attr_builtin.
inline constexpr size_t QEL_CALL_BUILTIN_MAX_ARGS = 3;

// The receiver of a CALL_FAST_ATTR (its fast slot's value, raw or in a
// plain cell) or CALL_ATTR (the value below the n arguments in the top
// segment), borrowed, when it is found without a call; NULL otherwise.
template <bool OnStack>
[[gnu::always_inline]] static inline PyObject *peek_receiver(QelEvalState *es, QelOp *op,
                                                             size_t n) {
    if constexpr (OnStack) {
        QelSegment *seg = *es->block;
        return seg && seg->len > n ? seg->objs[seg->len - n - 1] : nullptr;
    } else {
        return qel_ns_fast_peek(qel_ns_cast(es->namespace_), op->u.row->f[0].imm);
    }
}

// The class attribute the site's METHOD slot answers for the receiver
// without a call (borrowed), or NULL: the slot holds, for the receiver's
// exact type at its current version, a method found on the class, and the
// receiver (its inline values, with unchanged shared keys) does not shadow
// the name. The caller resets the slot's misses when it uses the answer.
template <bool OnStack>
[[gnu::always_inline]] static inline PyObject *attr_slot_method(QelEvalState *es, QelOp *op,
                                                                size_t n, PyObject **recv) {
    QelCacheSlot *slot = op->slot;
    if (!slot || slot->kind != QEL_CACHE_METHOD) return nullptr;
    QelMethodCache &m = slot->u.method;
    if (m.mode != QEL_METHOD_DIRECT_METHOD_GUARDED) return nullptr;
    PyObject *obj = peek_receiver<OnStack>(es, op, n);
    if (!obj) return nullptr;
    PyTypeObject *type = Py_TYPE(obj);
    if (!method_guard_ok(m, type) || !method_slot_unshadowed(m, obj, type)) return nullptr;
    *recv = obj;
    return m.resolved;
}

// The CALL_FAST_ATTR and CALL_ATTR entry of a method through its cached
// frame: the site's METHOD slot answers a function (attr_slot_method) that
// enter_cached_step then enters with the receiver (the fast slot's value,
// or for CALL_ATTR the stack value below the arguments) and the n stack
// values; the hit resets the slot's misses. No bound method is made.
// False (nothing touched) for anything else, which the general template
// resolves.
template <bool OnStack, bool Dflt = false>
[[gnu::always_inline]] static inline bool attr_enter_cached(QelEvalState *es, QelOp *op, size_t n) {
    PyObject *obj = nullptr;
    PyObject *callable = attr_slot_method<OnStack>(es, op, n, &obj);
    if (!callable || !QelFunction_Check(callable) ||
        !enter_cached_step<true, OnStack, Dflt>(es, callable, obj, *es->block, n))
        return false;
    op->slot->u.method.misses = 0;
    return true;
}

// Continues after a call whose settled result is pushed (or dropped with
// the POP that follows, which is then skipped): the next instruction.
[[gnu::always_inline]] static inline QelOpResult builtin_result(QelEvalState *es, void *insn,
                                                                PyObject *result) {
    PyTypeObject *rt = result ? Py_TYPE(result) : nullptr;
    if (!rt || (rt->tp_as_async && rt->tp_as_async->am_await)) {
        QelOpResult res = qel_op_result_PUSH_OR_AWAIT(es, result);
        QEL_CALL_FINISH(es, res);
    }
    QelOp *next = qel_eval_op_at_pc(es);
    if (next && next->op == QEL_OP_POP && next->arg == 1) {
        // A call in statement position: the POP that follows is skipped.
        Py_DECREF(result);
        es->pc++;
        QEL_CALL_FINISH(es, qel_op_result(QEL_RES_NORMAL));
    }
    if (qel_stack_push_steal_fast(es->block, result) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_CALL_FINISH(es, qel_op_result(QEL_RES_NORMAL));
}

// A slice call (insn) followed by an item load of an exact list (the
// delivered value) under it (ITEM with the list below the call's window,
// FAST_ITEM with the list in a fast slot): the load runs as its own direct
// path runs it, through the list's subscript, and is done with. The slice is one the load
// alone sees: an immortal, untracked slice object on the C stack that the
// list's subscript only reads and no host code can reach (a bound's
// __index__ sees only the bound), so the heap slice the call would make and
// the load would free at once is never made. The pc is synced to the load,
// whose errors these are; a list in a fast slot is held across the host
// code the bounds may run. Then the window is dropped, and the result takes
// the list's place (ITEM) or is pushed (FAST_ITEM); a failing load leaves
// the window to the raise, as the load leaves its slice.
template <Src S>
[[gnu::noinline]] static QelOpResult call_slice_list_load(QelEvalState *es, void *insn,
                                                           PyObject *list) {
    QelOp *site = static_cast<QelOp *>(insn) + 1;
    const size_t n = plain_count<S>(static_cast<QelOp *>(insn));
    QelSegment *seg = *es->block;
    PyObject *const *args = seg->objs + (seg->len - n);
    PySliceObject key;
    key.ob_base.ob_refcnt = _Py_IMMORTAL_REFCNT;
    key.ob_base.ob_type = &PySlice_Type;
    key.start = n == 1 ? Py_None : args[0];
    key.stop = n == 1 ? args[0] : args[1];
    key.step = n == 3 ? args[2] : Py_None;
    const bool on_stack = site->op == QEL_OP_ITEM;
    qel_eval_sync_pc(es, site);
    if (!on_stack) Py_INCREF(list);
    PyObject *x = PyList_Type.tp_as_mapping->mp_subscript(list, reinterpret_cast<PyObject *>(&key));
    if (!on_stack) Py_DECREF(list);
    if (!x) QEL_EXIT_RAISE_SYNCED(es);
    // The window leaves the stack; its values go in the order the released
    // slice lets go of its fields (step, start, stop), then the type, which
    // CALL had in the window.
    seg = *es->block;
    seg->len -= n;
    Py_DECREF(key.step);
    Py_DECREF(key.start);
    Py_DECREF(key.stop);
    if constexpr (S == Src::Stack) (void)qel_stack_drop_noerr_fast(es->block, 1);
    if (on_stack) {
        seg = *es->block;
        PyObject *old = seg->objs[seg->len - 1];
        seg->objs[seg->len - 1] = x;
        Py_DECREF(old);
    } else if (qel_stack_push_steal_fast(es->block, x) < 0) {
        QEL_EXIT_RAISE_SYNCED(es);
    }
    QEL_DISPATCH_NEXT(es, site);
}

// A plain call of exactly the host slice type (CALL, CALL_VAR, CALL_FAST)
// with one to three stack arguments: the slice is made as the type's
// constructor makes it (slice(stop), slice(start, stop) or slice(start,
// stop, step)), without the argument tuple the general path's call of the
// type builds and unpacks; then the window is dropped top first (for CALL
// the type with it) and the slice settles as every call result does. The
// host's call of a type enters its recursion check, which raises at the
// limit: there, and for any other count or a window not all in the top
// segment, the general template runs the call. The pc is synced.
template <Src S>
[[gnu::noinline]] static QelOpResult call_slice(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const size_t n = plain_count<S>(op);
    const size_t window = n + (S == Src::Stack ? 1 : 0);
    QelSegment *seg = *es->block;
    if (n < 1 || n > 3 || !seg || seg->len < window || !es->tstate ||
        es->tstate->c_recursion_remaining <= 0)
        QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, val);
    PyObject *const *args = seg->objs + (seg->len - n);
    QelOp *next = qel_eval_op_at_pc(es);
    if (next && (next->op == QEL_OP_FAST_ITEM || next->op == QEL_OP_ITEM)) {
        PyObject *list = next->op == QEL_OP_FAST_ITEM
                             ? qel_ns_fast_peek(qel_ns_cast(es->namespace_), next->arg)
                             : (seg->len > window ? seg->objs[seg->len - window - 1] : nullptr);
        if (list && PyList_CheckExact(list))
            QEL_TAIL_RETURN call_slice_list_load<S>(es, insn, list);
    }
    PyObject *slice = n == 1 ? PySlice_New(nullptr, args[0], nullptr)
                             : PySlice_New(args[0], args[1], n == 3 ? args[2] : nullptr);
    (void)qel_stack_drop_noerr_fast(es->block, window);
    QEL_TAIL_RETURN builtin_result(es, insn, slice);
}

// A plain call (CALL, CALL_VAR, CALL_FAST) of a builtin function of the
// host's exact builtin-function type (`len`, `isinstance`, `operator.neg`,
// a module's C function) with at most QEL_CALL_BUILTIN_MAX_ARGS stack
// arguments: the function's vector call is made with the stack values, as
// the general template's call body makes it for a host callable, without
// that template's tests of the callable kinds; the callable (borrowed from
// its slot, or in the window) is held across the call, which may rebind the
// slot; then the window is dropped and the result settles as every call
// result does. Another count, or a window not all in the top segment, goes
// on in the general template. The pc is synced.
template <Src S>
[[gnu::noinline]] static QelOpResult call_cfunction(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const size_t n = plain_count<S>(op);
    const size_t window = n + (S == Src::Stack ? 1 : 0);
    QelSegment *seg = *es->block;
    if (n > QEL_CALL_BUILTIN_MAX_ARGS || !seg || seg->len < window)
        QEL_TAIL_RETURN call_op<S, false, Form::Plain>(es, insn, val);
    PyObject *callable = peek_callee<S>(es, op, n);
    PyObject *const *args = seg->objs + (seg->len - n);
    Py_INCREF(callable);
    PyObject *result = PyObject_Vectorcall(callable, args, n, nullptr);
    Py_DECREF(callable);
    qel_stack_drop_noerr_fast(es->block, window);
    QEL_TAIL_RETURN builtin_result(es, insn, result);
}

// The call of a builtin method descriptor that the site's METHOD slot
// answers (attr_slot_method) with n <= QEL_CALL_BUILTIN_MAX_ARGS arguments
// in the top segment: the descriptor's C function is called with the
// receiver and the stack arguments as the host's own call of the descriptor
// calls it (qel_call_method_descr), or else the descriptor is called with
// them in one vector (the stack window itself for CALL_ATTR, whose receiver
// lies below the arguments), as the general path's prepended call makes
// it; then the arguments (and a receiver on the stack) are dropped, and the
// result settles as every call result does. The pc is synced; the
// receiver, borrowed, comes as the delivered value.
template <bool OnStack>
[[gnu::noinline]] static QelOpResult attr_builtin(QelEvalState *es, void *insn, PyObject *obj) {
    QelOp *op = static_cast<QelOp *>(insn);
    const size_t n = op->u.row->f[OnStack ? 1 : 2].imm;
    // Both are held across the call: host code may rebind the slot or
    // refill the cache slot. A receiver on the stack stays there until the
    // call is over.
    if constexpr (!OnStack) Py_INCREF(obj);
    PyObject *method = Py_NewRef(op->slot->u.method.resolved);
    op->slot->u.method.misses = 0;
    QelSegment *seg = *es->block;
    PyObject **args = seg->objs + (seg->len - n);
    PyObject *result;
    if (!qel_call_method_descr(es->tstate, method, obj, args, n, &result)) {
        if constexpr (OnStack) {
            result = PyObject_Vectorcall(method, args - 1, n + 1, nullptr);
        } else {
            PyObject *vec[QEL_CALL_BUILTIN_MAX_ARGS + 1];
            vec[0] = obj;
            for (size_t i = 0; i < n; i++) vec[i + 1] = args[i];
            result = PyObject_Vectorcall(method, vec, n + 1, nullptr);
        }
    }
    qel_stack_drop_noerr_fast(es->block, n + (OnStack ? 1 : 0));
    Py_DECREF(method);
    if constexpr (!OnStack) Py_DECREF(obj);
    QEL_TAIL_RETURN builtin_result(es, insn, result);
}

// `list.append` called on an exact list with the one stack argument, as the
// host's own call of the method runs it: the argument's stack reference moves
// into the list while it has room, else the list grows by the host's append;
// a receiver on the stack is dropped after. The result, None, settles as
// every call result does. The pc is synced; the list, borrowed, comes as the
// delivered value.
template <bool OnStack>
[[gnu::noinline]] static QelOpResult attr_list_append(QelEvalState *es, void *insn, PyObject *list) {
    QelOp *op = static_cast<QelOp *>(insn);
    op->slot->u.method.misses = 0;
    QelSegment *seg = *es->block;
    PyObject *item = seg->objs[seg->len - 1];
    PyListObject *l = reinterpret_cast<PyListObject *>(list);
    const Py_ssize_t len = Py_SIZE(l);
    PyObject *result = Py_None;
    if (len < l->allocated) [[likely]] {
        l->ob_item[len] = item;
        Py_SET_SIZE(l, len + 1);
        seg->len--;
        if constexpr (OnStack) qel_stack_drop_noerr_fast(es->block, 1);
    } else {
        if (PyList_Append(list, item) < 0) result = nullptr;
        qel_stack_drop_noerr_fast(es->block, OnStack ? 2 : 1);
    }
    QEL_TAIL_RETURN builtin_result(es, insn, result);
}

// The entry of an attribute call of a method its site's METHOD slot
// answers after the hot one failed: a method call its defaults complete
// enters the cached frame the same way; anything else goes on in the
// general template. Out of line, so that the hot entry keeps its registers.
template <bool OnStack>
[[gnu::noinline]] static QelOpResult attr_call_defaults(QelEvalState *es, void *insn,
                                                        PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (attr_enter_cached<OnStack, true>(es, op, op->u.row->f[OnStack ? 1 : 2].imm))
        QEL_CALL_ENTER(es);
    QEL_TAIL_RETURN call_op<OnStack ? Src::Stack : Src::Fast, true, Form::Plain>(es, insn, val);
}

// True when enter_cached_step<true, ...> (not Dflt) will enter `callable`,
// a function, with a receiver and the n values at the top of seg, at the
// depth `depth`: the same tests, made before anything is pushed, none of
// them touched by a native frame pushed in between.
static inline bool enter_cached_ready(QelEvalState *es, PyObject *callable, QelSegment *seg,
                                      size_t n, uint32_t depth) {
    QelFunction *fn = qel_function_cast(callable);
    QelDynFrame *frame = fn->cached_frame;
    if (fn->entry_arity1 != static_cast<Py_ssize_t>(n) + 2 || !frame || !seg || seg->len < n ||
        depth > es->recursion_limit)
        return false;
    QelNamespace *q = qel_ns_cast(frame->ns);
    if ((q->core.fast_raw[0] & fn->entry_raw_mask) != fn->entry_raw_mask ||
        (fn->bind_self_state == QEL_BIND_SELF_STORE && q->fast[fn->self_slot]))
        return false;
    for (size_t i = 0; i <= n; i++) {
        if (q->fast[i]) return false;
    }
    return true;
}

// The call of a Procedure over a compiled function with `self` in front of
// the n values at the top of seg, made as the Procedure's own call from
// compiled code makes it: its native frame, which denies suspension to the
// frames above it and whose step drops the function's result for None
// (qel_procedure_direct_resume_kind, which then goes straight on in the
// caller's code),
// pushed under the host's recursion guard of that call; but the function is
// then entered above it through its cached frame by slot, without the call
// layers. 1 with both frames linked (self taken as a new reference, the
// values moved off seg); 0, nothing done, when the function cannot be
// entered so, or the guard would fail (the general path then calls, and
// raises what it raises); -1 with an exception, the values left on seg,
// when the native frame could not be made (or, which the tests made before
// rule out, the entry above it failed: the native frame is then current).
static inline int procedure_enter_cached(QelEvalState *es, PyObject *proc, PyObject *self,
                                         QelSegment *seg, size_t n) {
    PyObject *fn = reinterpret_cast<QelDemandObject *>(proc)->wrapped;
    PyThreadState *ts = es->tstate;
    // The guard only counts while it has room: the pair it brackets the
    // install with is then a no-op.
    if (!fn || !QelFunction_Check(fn) || !ts || ts->c_recursion_remaining <= 1 ||
        !enter_cached_ready(es, fn, seg, n, qel_call_next_depth(es) + 1))
        return 0;
    QelDynFrame *native = qel_dyn_push_frame_native(es);
    if (!native) return -1;
    native->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    native->u.frame.resume_kind = &qel_procedure_direct_resume_kind;
    native->u.frame.resume_state = nullptr;
    if (!enter_cached_step<true, false>(es, fn, self, seg, n)) [[unlikely]] {
        PyErr_SetString(PyExc_SystemError, "Procedure: the cached entry of its function failed");
        return -1;
    }
    return 1;
}

// The attribute call of a method on an exact super object that the site's
// SUPER entry answers (method_super_receiver): a function is entered
// through its cached frame with the instance the super object binds in
// front of the n stack arguments (a super object on the stack then leaves
// it, after the frame is linked, and may be kept as the spare: its death
// runs no host code, the instance and the classes it holds being held
// elsewhere); the hit resets the slot's
// misses. Anything else goes on in the general template, which resolves
// through the same entry. The receiver comes as the delivered value.
template <bool OnStack>
[[gnu::noinline]] static QelOpResult attr_call_super(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const size_t n = op->u.row->f[OnStack ? 1 : 2].imm;
    QelMethodCache &m = op->slot->u.method;
    PyObject *self = method_super_receiver(m, val);
    PyObject *callable = m.resolved;
    QelSegment *seg = *es->block;
    if (self && QelFunction_Check(callable)) {
        if (enter_cached_step<true, false>(es, callable, self, seg, n) ||
            enter_cached_step<true, false, true>(es, callable, self, seg, n)) {
            m.misses = 0;
            if constexpr (OnStack) qel_super_release_spent(seg->objs[--seg->len]);
            QEL_CALL_ENTER(es);
        }
    } else if (self && Py_IS_TYPE(callable, &QelProcedureCallableType.type)) {
        QelSegment **caller_block = es->block;
        int r = procedure_enter_cached(es, callable, self, seg, n);
        if (r > 0) {
            m.misses = 0;
            if constexpr (OnStack) qel_super_release_spent(seg->objs[--seg->len]);
            QEL_CALL_ENTER(es);
        }
        if (r < 0) [[unlikely]] {
            qel_stack_drop_noerr_fast(caller_block, n + (OnStack ? 1 : 0));
            QEL_EXIT_RAISE_SYNCED(es);
        }
    }
    QEL_TAIL_RETURN call_op<OnStack ? Src::Stack : Src::Fast, true, Form::Plain>(es, insn, val);
}

// The CALL_FAST_ATTR and CALL_ATTR handlers: a method the site's METHOD
// slot answers is entered through its cached frame, or a builtin method
// descriptor it answers is called, in a body that makes no call; anything
// else (the tail forms included) goes on by a tail call.
template <bool OnStack>
static inline QelOpResult attr_call_hot(QelEvalState *es, void *insn, PyObject *val) {
    constexpr Src S = OnStack ? Src::Stack : Src::Fast;
    QelOp *op = static_cast<QelOp *>(insn);
    if (qel_opcode_is_tail_call(op->op))
        QEL_TAIL_RETURN call_op<S, true, Form::Plain>(es, insn, val);
    qel_eval_sync_pc(es, insn);
    const size_t n = op->u.row->f[OnStack ? 1 : 2].imm;
    PyObject *obj = nullptr;
    PyObject *callable = attr_slot_method<OnStack>(es, op, n, &obj);
    if (callable) {
        if (QelFunction_Check(callable)) {
            if (enter_cached_step<true, OnStack>(es, callable, obj, *es->block, n)) {
                op->slot->u.method.misses = 0;
                QEL_CALL_ENTER(es);
            }
            QEL_TAIL_RETURN attr_call_defaults<OnStack>(es, insn, val);
        }
        if (callable == qel_list_append_descr && n == 1 && PyList_CheckExact(obj) &&
            (*es->block)->len >= 1) {
            QEL_TAIL_RETURN attr_list_append<OnStack>(es, insn, obj);
        }
        if (Py_IS_TYPE(callable, &PyMethodDescr_Type) && n <= QEL_CALL_BUILTIN_MAX_ARGS &&
            (*es->block)->len >= n) {
            QEL_TAIL_RETURN attr_builtin<OnStack>(es, insn, obj);
        }
    } else if (op->slot && op->slot->kind == QEL_CACHE_METHOD &&
               op->slot->u.method.mode == QEL_METHOD_SUPER_GUARDED) {
        obj = peek_receiver<OnStack>(es, op, n);
        if (obj && Py_IS_TYPE(obj, &PySuper_Type))
            QEL_TAIL_RETURN attr_call_super<OnStack>(es, insn, obj);
    }
    QEL_TAIL_RETURN call_op<S, true, Form::Plain>(es, insn, val);
}

}  // namespace qel_callops

// Defines op_<NAME> as the call template of the given shape.
#define QEL_CALL_HANDLER(NAME, SRC, ATTR, FORM)                                       \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) {   \
        QEL_TAIL_RETURN qel_callops::call_op<qel_callops::Src::SRC, ATTR,             \
                                             qel_callops::Form::FORM>(es, insn, val); \
    }
