// Call bodies, tail calls and star calls.
//
// A call opcode leaves the callable's arguments on the value stack (the
// argument window, with the callable or the receiver below them for some
// opcodes) and hands them to a call body, which decides how the call runs:
// a compiled function of plain formals called with its exact arity, with
// left-out formals that have defaults, or with keywords it binds by slot is
// entered through one of its cached frames, the arguments moved from the
// caller's segment straight into the callee's fast slots; other calls of
// functions go through QelFunction_Install; an exact `demand` over a
// compiled function that does not yield is called as that function, its
// frame denying suspension; other evaluator callables and
// instance calls through the call dispatch; a built class whose `__init__`
// is compiled is constructed in the running drive (eval_call_class.h); host
// callables are vectorcalled and their result settled and pushed. A tail
// call reuses the current frame, and for a function calling itself even its
// namespace. Every body releases every window value before it returns,
// except those it moved into a callee's namespace.
#include "eval/eval_call.h"
#include "eval/eval_call_class.h"

#include "callable.h"
#include "compat_313.h"
#include "cont.h"
#include "demand.h"
#include "evaluated.h"
#include "formals.h"
#include "func.h"
#include "func/call_defaults.h"
#include "func/frame_cache.h"
#include "namespace.h"
#include "object.h"
#include "opcode/call_ops.h"

// The flags value that makes the template read its flags at run time.
static constexpr unsigned QEL_CALL_FLAGS_ANY = 0x8000u;

// The resolved call slots of a callable, or NULL for a host callable.
static inline QelCallSlots *call_slots_of(PyObject *callable) {
    QelCallSlots *slots = nullptr;
    return QelCallable_CheckSlots(callable, &slots) ? slots : nullptr;
}

// True when the callable's class routes its host call through an
// evaluator-callable `__call__`.
static inline bool is_instance_call(PyObject *callable) {
    return qel_instance_call_check(Py_TYPE(callable));
}

// A function whose code the collector cleared cannot run.
[[gnu::cold]] static void no_code_error(PyObject *fn) {
    PyErr_Format(PyExc_RuntimeError, "cannot call function %R: its code was cleared", fn);
}

// The common failure of every body: the window not yet moved is dropped,
// an owned callable released.
[[gnu::cold]] static QelOpResult body_failed(QelSegment **caller_slot, size_t window,
                                             PyObject *callable, unsigned flags) {
    if (window) qel_stack_drop_noerr_fast(caller_slot, window);
    if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
    return qel_op_result(QEL_RES_RAISE);
}

// A frame taken off a function's cache whose filling failed: its slots are
// reset and the node freed (it holds no function, so no cache receives it).
[[gnu::cold]] static void discard_cached_frame(QelDynFrame *frame) {
    QelNamespace_ResetToTemplate(frame->ns);
    qel_dynframe_free(frame);
}

// The segment length a failed steal left: the values it took are no longer
// part of the window.
static inline size_t window_after_steal(QelSegment *seg, size_t before, size_t window) {
    size_t now = seg ? seg->len : 0;
    size_t moved = before > now ? before - now : 0;
    return moved < window ? window - moved : 0;
}

// Enters a function by slot: self (borrowed; NULL for none) into slot 0,
// then the top nargs values of caller_slot's segment, through a cached
// frame when the function has one, else through a fresh call namespace; a
// cached frame's formals left out take the function's recorded defaults
// (qel_call_fn_defaults said they complete the call). The remaining window
// is dropped afterwards. POLL or NORMAL with the frame installed, or RAISE.
static QelOpResult simple_install(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                  PyObject *callable, PyObject *self, Py_ssize_t nargs,
                                  unsigned flags) {
    QelFunction *fn = qel_function_cast(callable);
    QelCode *code = reinterpret_cast<QelCode *>(fn->code);
    uint32_t depth = qel_call_next_depth(es);
    if (depth > es->recursion_limit) [[unlikely]] {
        qel_eval_recursion_error();
        return body_failed(caller_slot, window, callable, flags);
    }
    QelSegment *seg = *caller_slot;
    size_t n = static_cast<size_t>(nargs);
    QelDynFrame *frame = fn->cached_frame ? QelFunction_PopCachedFrame(fn) : nullptr;
    if (frame) {
        // The frame is off the cache before anything runs that could call
        // the function again and take it.
        if (!seg || seg->len < n) [[unlikely]] {
            qel_formals_steal_underrun(seg, n);
            discard_cached_frame(frame);
            return body_failed(caller_slot, window, callable, flags);
        }
        QelNamespace *q = qel_ns_cast(frame->ns);
        int rc = self ? qel_formals_steal_slot(q, 0, Py_NewRef(self)) : 0;
        if (rc < 0) [[unlikely]] {
            discard_cached_frame(frame);
            return body_failed(caller_slot, window, callable, flags);
        }
        rc = qel_call_steal_args(q, self ? 1 : 0, seg, n);
        window -= n;
        if (rc == 0) qel_function_fill_defaults(fn, q, static_cast<Py_ssize_t>(n) + (self ? 1 : 0));
        if (rc < 0 || (fn->bind_self_state == QEL_BIND_SELF_STORE &&
                       qel_call_store_self(fn, q) < 0)) [[unlikely]] {
            discard_cached_frame(frame);
            return body_failed(caller_slot, window, callable, flags);
        }
        qel_dyn_push_ready_frame(es, frame, static_cast<uint16_t>(depth));
    } else {
        size_t before = seg ? seg->len : 0;
        PyObject *ns = self ? QelFunction_SimpleCallNamespaceStealSelfBlock(callable, self, seg, n)
                            : QelFunction_SimpleCallNamespaceStealBlock(callable, seg, n);
        if (!ns) {
            window = window_after_steal(seg, before, window);
            return body_failed(caller_slot, window, callable, flags);
        }
        window -= n;
        frame = qel_dyn_push_frame_unchecked(es, code, ns);
        if (!frame) return body_failed(caller_slot, window, callable, flags);
        frame->u.frame.cache_shaped = qel_function_fresh_frame_shape(fn, frame);
    }
    frame->u.frame.fn = (flags & QEL_CALL_OWNED) ? callable : Py_NewRef(callable);
    if (window) qel_stack_drop_noerr_fast(caller_slot, window);
    return qel_call_installed(es);
}

// The formal of plain formals at slot s: pos, then kwd, then kwd_only.
static inline PyObject *plain_formal_name(QelFormals *fm, Py_ssize_t P, Py_ssize_t K, Py_ssize_t s) {
    if (s < P) return PyTuple_GET_ITEM(fm->pos, s);
    if (s < P + K) return PyTuple_GET_ITEM(fm->kwd, s - P);
    return PyTuple_GET_ITEM(fm->kwd_only, s - P - K);
}

// A call with keywords of a function with plain formals and a cached frame:
// the positionals fill the first slots; each keyword name is found among the
// remaining formals by identity (interned names), first at its own place
// in order; a kwd or kwd_only formal left out takes its default, a pos
// formal never does (it is always required). Every value on the stack goes
// by slot into the frame, which is entered as a simple call's. When the
// call is of any other shape (a name not found by identity, one given twice,
// too many positionals, a pos formal left out, a formal without value or
// default) nothing is touched and false returned: the general binding then
// decides, and raises what it raises. True with the body's result in *out
// otherwise.
static bool keyword_install(QelEvalState *es, QelSegment **caller_slot, size_t window,
                            PyObject *callable, Py_ssize_t nargs, PyObject *kwnames,
                            unsigned flags, QelOpResult *out) {
    QelFunction *fn = qel_function_cast(callable);
    const Py_ssize_t N = fn->plain_arity1 - 1;
    QelCode *code = reinterpret_cast<QelCode *>(fn->code);
    if (N < 0 || N > 64 || !fn->cached_frame || fn->bind_self_state == QEL_BIND_SELF_UNDECIDED ||
        (code->flags & QEL_CODE_YIELDS))
        return false;
    QelFormals *fm = reinterpret_cast<QelFormals *>(fn->formals);
    const Py_ssize_t P = qel_formals_len(fm->pos), K = qel_formals_len(fm->kwd);
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    const size_t nvals = static_cast<size_t>(nargs + nkw);
    QelSegment *seg = *caller_slot;
    if (nargs > P + K || nargs + nkw > N || !seg || seg->len < nvals || nvals > window) return false;
    uint8_t slot_of[64];
    uint64_t filled = nargs == 64 ? ~static_cast<uint64_t>(0) : (static_cast<uint64_t>(1) << nargs) - 1;
    for (Py_ssize_t j = 0; j < nkw; j++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, j);
        Py_ssize_t s = nargs + j;
        if (plain_formal_name(fm, P, K, s) != name) {
            for (s = nargs; s < N && plain_formal_name(fm, P, K, s) != name; s++) {
            }
            if (s == N) return false;
        }
        const uint64_t bit = static_cast<uint64_t>(1) << s;
        if (filled & bit) return false;
        filled |= bit;
        slot_of[j] = static_cast<uint8_t>(s);
    }
    // Every pos formal must have its value from the call.
    const uint64_t pos_mask =
        P == 64 ? ~static_cast<uint64_t>(0) : (static_cast<uint64_t>(1) << P) - 1;
    if ((filled & pos_mask) != pos_mask) return false;
    // The defaults of the kwd and kwd_only formals left out, held until
    // stored.
    const uint64_t all = N == 64 ? ~static_cast<uint64_t>(0) : (static_cast<uint64_t>(1) << N) - 1;
    PyObject *dflt[64];
    uint8_t dflt_slot[64];
    int nd = 0;
    if (filled != all) {
        if (!fm->defaults) return false;
        for (Py_ssize_t s = nargs; s < N; s++) {
            if (filled & (static_cast<uint64_t>(1) << s)) continue;
            PyObject *d = PyDict_GetItemWithError(fm->defaults, plain_formal_name(fm, P, K, s));
            if (!d) {
                for (int k = 0; k < nd; k++) Py_DECREF(dflt[k]);
                if (!PyErr_Occurred()) return false;
                *out = body_failed(caller_slot, window, callable, flags);
                return true;
            }
            dflt[nd] = Py_NewRef(d);
            dflt_slot[nd++] = static_cast<uint8_t>(s);
        }
    }
    // The binding is sound; as in a frame install, the depth is checked
    // after it. A lookup above may have run host code (a name's own
    // equality) that took the cached frame for a nested call.
    uint32_t depth = qel_call_next_depth(es);
    if (depth > es->recursion_limit || !fn->cached_frame) [[unlikely]] {
        for (int k = 0; k < nd; k++) Py_DECREF(dflt[k]);
        if (fn->cached_frame) {
            qel_eval_recursion_error();
            *out = body_failed(caller_slot, window, callable, flags);
            return true;
        }
        return false;
    }
    // The frame is off the cache before anything runs that could call the
    // function again and take it.
    QelDynFrame *frame = QelFunction_PopCachedFrame(fn);
    QelNamespace *q = qel_ns_cast(frame->ns);
    seg->len -= nvals;
    window -= nvals;
    PyObject *const *vals = seg->objs + seg->len;
    int rc = 0;
    size_t i = 0;
    for (; i < nvals; i++) {
        Py_ssize_t s = i < static_cast<size_t>(nargs) ? static_cast<Py_ssize_t>(i) : slot_of[i - nargs];
        if (qel_formals_steal_slot(q, s, vals[i]) < 0) [[unlikely]] {
            rc = -1;
            i++;
            break;
        }
    }
    for (; i < nvals; i++) Py_DECREF(vals[i]);
    for (int k = 0; k < nd; k++) {
        if (rc < 0) {
            Py_DECREF(dflt[k]);
        } else if (qel_formals_steal_slot(q, dflt_slot[k], dflt[k]) < 0) [[unlikely]] {
            rc = -1;
        }
    }
    if (rc == 0 && fn->bind_self_state == QEL_BIND_SELF_STORE) rc = qel_call_store_self(fn, q);
    if (rc < 0) [[unlikely]] {
        discard_cached_frame(frame);
        *out = body_failed(caller_slot, window, callable, flags);
        return true;
    }
    qel_dyn_push_ready_frame(es, frame, static_cast<uint16_t>(depth));
    frame->u.frame.fn = (flags & QEL_CALL_OWNED) ? callable : Py_NewRef(callable);
    if (window) qel_stack_drop_noerr_fast(caller_slot, window);
    *out = qel_call_installed(es);
    return true;
}

// A self tail call whose frame namespace can be reset in place: the frame,
// its code and namespace object stay; the locals are emptied and the
// arguments moved into their slots.
QelOpResult qel_call_tail_reuse_namespace(QelEvalState *es, QelDynFrame *frame, size_t window,
                                          PyObject *callable, Py_ssize_t nargs, unsigned flags) {
    QelFunction *fn = qel_function_cast(callable);
    QelSegment **slot = &frame->stack;
    QelSegment *seg = *slot;
    size_t n = static_cast<size_t>(nargs);
    if (!seg || seg->len < n) [[unlikely]] {
        qel_formals_steal_underrun(seg, n);
        return body_failed(slot, window, callable, flags);
    }
    QelNamespace *ns = qel_ns_cast(frame->ns);
    PyObject *tmpl = ns->core.template_ns;
    // The own-name slot already holding the function in place keeps it:
    // emptying it only for the self store to refill it changes nothing.
    Py_ssize_t keep = -1;
    bool stored = false;
    if (fn->bind_self_state == QEL_BIND_SELF_STORE) {
        Py_ssize_t i = fn->self_slot;
        if (i >= static_cast<Py_ssize_t>(n) && i < static_cast<Py_ssize_t>(ns->u.fast.fast_locals) &&
            ns->fast[i] == callable && qel_ns_is_raw(ns, i) && tmpl &&
            QelNamespace_CheckFast(tmpl) && qel_ns_is_raw(qel_ns_cast(tmpl), i)) {
            keep = i;
            stored = true;
        }
    }
    if (tmpl && QelNamespace_CheckFast(tmpl)) {
        // Argument slots that are raw in the template are overwritten by the
        // moves below (each old value released then) instead of emptied
        // first: the namespace is private to the frame, so nothing can tell.
        QelNamespace *t = qel_ns_cast(tmpl);
        Py_ssize_t first = 0;
        if (n <= 64) {
            uint64_t mask = qel_ns_raw_mask_first(static_cast<Py_ssize_t>(n));
            if ((t->core.fast_raw[0] & mask) == mask) first = static_cast<Py_ssize_t>(n);
        }
        qel_ns_reset_from(ns, t, first, keep);
    }
    if (qel_call_steal_args(ns, 0, seg, n) < 0 ||
        (!stored && fn->bind_self_state == QEL_BIND_SELF_STORE && qel_call_store_self(fn, ns) < 0))
        [[unlikely]] {
        return body_failed(slot, window > n ? window - n : 0, callable, flags);
    }
    // Whatever else lies on the frame's stack (the callable, when it sat in
    // the window) belongs to the finished run.
    qel_stack_clear_fast(slot);
    es->pc = 0;
    es->acting_pc = 0;
    // The frame's own reference keeps the function alive.
    if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
    return qel_call_installed(es);
}

// A tail call of a function that runs in the current frame: the frame is
// reset and reused with a new call namespace (the arguments copied before
// the reset drops the window), or with its own namespace reset in place when
// the function calls itself and the namespace has not escaped.
static QelOpResult tail_in_place(QelEvalState *es, QelDynFrame *frame, size_t window,
                                 PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                                 PyObject *kwnames, unsigned flags) {
    QelSegment **caller_slot = &frame->stack;
    if (es->dyn_top != frame && qel_dyn_teardown_to_frame(es, frame) < 0)
        return body_failed(caller_slot, window, callable, flags);
    QelFunction *fn = qel_function_cast(callable);
    bool simple = !kwnames && nargs + 1 == fn->simple_arity1;
    if (simple && !(flags & QEL_CALL_SELF_PREPENDED) && callable == frame->u.frame.fn &&
        fn->bind_self_state != QEL_BIND_SELF_UNDECIDED && !frame->u.frame.resume_kind &&
        qel_tail_ns_reusable(frame->ns)) {
        return qel_call_tail_reuse_namespace(es, frame, window, callable, nargs, flags);
    }
    PyObject *ns = simple
                       ? QelFunction_SimpleCallNamespaceFromVector(callable, argv, nargs)
                       : QelFunction_PrepareCallNamespaceFromVector(callable, argv, nargs, kwnames);
    if (!ns) return body_failed(caller_slot, window, callable, flags);
    QelCode *code = reinterpret_cast<QelCode *>(fn->code);
    if (qel_code_fits_namespace(code, ns) < 0) {
        Py_DECREF(ns);
        return body_failed(caller_slot, window, callable, flags);
    }
    // The reset releases the window and the frame's function, either of
    // which may hold the last other reference to the callable or its code.
    PyObject *held = (flags & QEL_CALL_OWNED) ? callable : Py_NewRef(callable);
    Py_INCREF(code);
    qel_dynframe_reset_for_tail(frame);
    QelEvalState_SetFrameCodeAndNamespace(es, frame, code, ns);
    Py_DECREF(code);
    frame->u.frame.fn = held;
    es->pc = 0;
    es->acting_pc = 0;
    return qel_call_installed(es);
}

template <unsigned F>
static QelOpResult qel_call_invoke_impl(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                        PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                                        PyObject *kwnames, unsigned dyn);

// The flags of the call of a demand's function made by demand_invoke: the
// function is the body's own reference, and a demand in the window is one
// more window value below the arguments.
static constexpr unsigned demand_function_flags(unsigned flags) {
    return (flags & ~static_cast<unsigned>(QEL_CALL_CALLABLE_IN_WINDOW)) | QEL_CALL_OWNED;
}

// A call of a demand over a compiled function that does not yield
// (demand_direct_function): the call of the function itself, through the
// same bodies as a call of the function (its cached frame included), inside
// the host's recursion bracket the demand's call slot counts; the frame it
// installs denies suspension, as the demand's call slot marks it, so an
// await that would suspend raises QelvaniSyncViolation there alike. The
// function's code never yields, so the install gives no value at once.
template <unsigned F>
static QelOpResult demand_invoke(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                 PyObject *demand, PyObject *fn, PyObject *const *argv,
                                 Py_ssize_t nargs, PyObject *kwnames, unsigned dyn) {
    const unsigned flags = F == QEL_CALL_FLAGS_ANY ? dyn : F;
    PyThreadState *ts = es->tstate ? es->tstate : PyThreadState_Get();
    if (_Py_EnterRecursiveCallTstate(ts, " while calling a demand")) [[unlikely]]
        return body_failed(caller_slot, window, demand, flags);
    // Held for the call: releasing the demand or the window may drop the
    // demand's reference to it.
    Py_INCREF(fn);
    if (flags & QEL_CALL_OWNED) Py_DECREF(demand);
    constexpr unsigned G = F == QEL_CALL_FLAGS_ANY ? F : demand_function_flags(F);
    QelOpResult res = qel_call_invoke_impl<G>(es, caller_slot, window, fn, argv, nargs, kwnames,
                                              demand_function_flags(flags));
    _Py_LeaveRecursiveCallTstate(ts);
    if ((res.kind == QEL_RES_NORMAL || res.kind == QEL_RES_REPROLOGUE || res.kind == QEL_RES_POLL) &&
        es->frame)
        es->frame->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    return res;
}

// The one call body, stamped with fixed flags (F) so that the flag tests
// fold away; QEL_CALL_FLAGS_ANY reads them from `dyn` instead.
template <unsigned F>
static QelOpResult qel_call_invoke_impl(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                        PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                                        PyObject *kwnames, unsigned dyn) {
    const unsigned flags = F == QEL_CALL_FLAGS_ANY ? dyn : F;
    const bool is_fn = QelFunction_Check(callable);
    if (is_fn && !qel_function_cast(callable)->code) [[unlikely]] {
        no_code_error(callable);
        return body_failed(caller_slot, window, callable, flags);
    }
    if (!is_fn) {
        if (PyObject *fn = qel_call_demand_function(callable))
            return demand_invoke<F>(es, caller_slot, window, callable, fn, argv, nargs, kwnames, dyn);
    }

    if (flags & QEL_CALL_TAIL) {
        QelDynFrame *frame = es->frame;
        if (is_fn && frame && caller_slot == &frame->stack &&
            !(reinterpret_cast<QelCode *>(qel_function_cast(callable)->code)->flags &
              QEL_CODE_YIELDS)) {
            return tail_in_place(es, frame, window, callable, argv, nargs, kwnames, flags);
        }
        if (window) return qel_call_legacy_spill(es, window, callable, argv, nargs, kwnames, flags);
        QelOpResult res = qel_call_push(es, callable, argv, nargs, kwnames, 1);
        if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
        return res;
    }

    if (!is_fn) {
        if (is_instance_call(callable)) {
            int binds = 0;
            PyObject *target = qel_instance_call_target(callable, &binds);
            if (target) {
                return qel_call_invoke_instance(es, callable, target, binds, argv, nargs, kwnames,
                                                flags);
            }
        }
        if (qel_callable_check(callable)) {
            if (window)
                return qel_call_legacy_spill(es, window, callable, argv, nargs, kwnames, flags);
            QelOpResult res = qel_call_push(es, callable, argv, nargs, kwnames, 0);
            if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
            return res;
        }
        // A class built here with a compiled __init__ is constructed in
        // the running drive.
        QelOpResult built;
        if (qel_call_class_candidate(callable) &&
            qel_call_class_body(es, caller_slot, window, callable, argv, nargs, kwnames, flags, &built))
            return built;
        // A builtin method descriptor called with its receiver first (the
        // unbound method of an attribute call) may have its C function
        // called directly.
        PyObject *result;
        if (!(Py_IS_TYPE(callable, &PyMethodDescr_Type) && !kwnames && nargs >= 1 &&
              qel_call_method_descr(es->tstate, callable, argv[0], argv + 1,
                                    static_cast<size_t>(nargs - 1), &result)))
            result = qel_eval_vectorcall(es, callable, argv, static_cast<size_t>(nargs), kwnames);
        if (window) qel_stack_drop_noerr_fast(caller_slot, window);
        if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
        return qel_op_result_PUSH_OR_AWAIT(es, result);
    }

    if ((flags & QEL_CALL_WINDOW) && !(flags & QEL_CALL_SELF_PREPENDED) && !kwnames &&
        (qel_call_fn_simple(callable, nargs + 1) || qel_call_fn_defaults(callable, nargs))) {
        return simple_install(es, caller_slot, window, callable, nullptr, nargs, flags);
    }
    if ((flags & QEL_CALL_WINDOW) && !(flags & QEL_CALL_SELF_PREPENDED) && kwnames) {
        QelOpResult res;
        if (keyword_install(es, caller_slot, window, callable, nargs, kwnames, flags, &res))
            return res;
    }
    QelOpResult res = QelFunction_Install(es, callable, argv, nargs, kwnames, 0);
    if (res.kind == QEL_RES_RAISE) return body_failed(caller_slot, window, callable, flags);
    if (window) qel_stack_drop_noerr_fast(caller_slot, window);
    if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
    if (res.kind == QEL_RES_RETURN) return qel_op_result_PUSH_OR_AWAIT(es, res.val);
    return res;
}

// The six fixed bodies of the call opcodes, and the one with run-time flags.
#define QEL_CALL_BODY(NAME, FLAGS)                                                         \
    QelOpResult NAME(QelEvalState *es, QelSegment **caller_slot, size_t window,            \
                     PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,          \
                     PyObject *kwnames) {                                                  \
        return qel_call_invoke_impl<FLAGS>(es, caller_slot, window, callable, argv, nargs, \
                                           kwnames, 0);                                    \
    }
QEL_CALL_BODY(qel_call_body_window_callable, QEL_CALL_WINDOW | QEL_CALL_CALLABLE_IN_WINDOW)
QEL_CALL_BODY(qel_call_body_window_callable_tail,
              QEL_CALL_WINDOW | QEL_CALL_CALLABLE_IN_WINDOW | QEL_CALL_TAIL)
QEL_CALL_BODY(qel_call_body_window_owned, QEL_CALL_WINDOW | QEL_CALL_OWNED)
QEL_CALL_BODY(qel_call_body_window_owned_prepended,
              QEL_CALL_WINDOW | QEL_CALL_OWNED | QEL_CALL_SELF_PREPENDED)
QEL_CALL_BODY(qel_call_body_window_owned_tail, QEL_CALL_WINDOW | QEL_CALL_OWNED | QEL_CALL_TAIL)
QEL_CALL_BODY(qel_call_body_window_owned_tail_prepended,
              QEL_CALL_WINDOW | QEL_CALL_OWNED | QEL_CALL_TAIL | QEL_CALL_SELF_PREPENDED)
#undef QEL_CALL_BODY

// The body with run-time flags, for instance-call targets.
QelOpResult qel_call_body_any(QelEvalState *es, QelSegment **caller_slot, size_t window,
                              PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                              PyObject *kwnames, unsigned flags) {
    return qel_call_invoke_impl<QEL_CALL_FLAGS_ANY>(es, caller_slot, window, callable, argv, nargs,
                                                    kwnames, flags);
}

// ---------------------------------------------------------------------------
// Instances, self-steal and spilled windows

// An instance whose class `__call__` is an evaluator callable, called
// through that target: a bound target gets the instance first, by slot when
// it is a simple function, else in a prepended vector. The target is
// borrowed from the instance's type, which the call may change, so it is
// held for the call.
QelOpResult qel_call_invoke_instance(QelEvalState *es, PyObject *instance, PyObject *target,
                                     int binds, PyObject *const *argv, Py_ssize_t nargs,
                                     PyObject *kwnames, unsigned flags) {
    unsigned reentry = flags & ~static_cast<unsigned>(QEL_CALL_OWNED);
    if (flags & QEL_CALL_CALLABLE_IN_WINDOW) {
        reentry &= ~static_cast<unsigned>(QEL_CALL_CALLABLE_IN_WINDOW);
        reentry |= QEL_CALL_EXTRA_SLOT;
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    size_t window = 0;
    if (flags & QEL_CALL_WINDOW) {
        window = static_cast<size_t>(nargs + nkw) + ((reentry & QEL_CALL_EXTRA_SLOT) ? 1 : 0);
    }
    Py_INCREF(target);
    QelOpResult res;
    if (binds && (flags & QEL_CALL_WINDOW) && !(flags & QEL_CALL_TAIL) && !kwnames &&
        (qel_call_fn_simple(target, nargs + 2) || qel_call_fn_defaults(target, nargs + 1))) {
        res = qel_call_invoke_self_steal(es, es->block, window, target, instance, nargs, reentry);
    } else if (binds) {
        PyObject *small[QEL_CALL_STACK_VECTOR];
        size_t total = static_cast<size_t>(nargs + nkw) + 1;
        PyObject **vec = small;
        if (total > static_cast<size_t>(QEL_CALL_STACK_VECTOR)) {
            vec = static_cast<PyObject **>(PyMem_Malloc(total * sizeof(PyObject *)));
        }
        if (!vec) {
            PyErr_NoMemory();
            if (window) qel_stack_drop_noerr_fast(es->block, window);
            res = qel_op_result(QEL_RES_RAISE);
        } else {
            vec[0] = instance;
            for (size_t i = 1; i < total; i++) vec[i] = argv[i - 1];
            res = qel_call_body_any(es, es->block, window, target, vec, nargs + 1, kwnames,
                                    reentry | QEL_CALL_SELF_PREPENDED);
            if (vec != small) PyMem_Free(vec);
        }
    } else {
        res = qel_call_body_any(es, es->block, window, target, argv, nargs, kwnames, reentry);
    }
    Py_DECREF(target);
    if (flags & QEL_CALL_OWNED) Py_DECREF(instance);
    return res;
}

// A simple function with self (borrowed) in slot 0 and the nargs stack
// arguments after it.
QelOpResult qel_call_invoke_self_steal(QelEvalState *es, QelSegment **caller_slot, size_t window,
                                       PyObject *fn, PyObject *self_arg, Py_ssize_t nargs,
                                       unsigned flags) {
    if (!qel_function_cast(fn)->code) [[unlikely]] {
        no_code_error(fn);
        return body_failed(caller_slot, window, fn, flags);
    }
    return simple_install(es, caller_slot, window, fn, self_arg, nargs, flags);
}

// Moves the window off the stack into a buffer (16 entries on the native
// stack, else the heap), then calls: for callables that install frames or
// tail calls that replace the frame, which must not find their arguments on
// the stack they reset.
QelOpResult qel_call_legacy_spill(QelEvalState *es, size_t window, PyObject *callable,
                                  PyObject *const *argv, Py_ssize_t nargs, PyObject *kwnames,
                                  unsigned flags) {
    PyObject *small[QEL_CALL_STACK_VECTOR];
    PyObject **buf = small;
    if (window > static_cast<size_t>(QEL_CALL_STACK_VECTOR)) {
        buf = static_cast<PyObject **>(PyMem_Malloc(window * sizeof(PyObject *)));
        if (!buf) {
            PyErr_NoMemory();
            if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    QelSegment *seg = *es->block;
    if (seg && seg->len >= window) {
        seg->len -= window;
        for (size_t i = 0; i < window; i++) buf[i] = seg->objs[seg->len + i];
    } else if (QelStack_PopTailPtr(es->block, window, buf) < 0) {
        if (buf != small) PyMem_Free(buf);
        if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
        return qel_op_result(QEL_RES_RAISE);
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    size_t nvals = static_cast<size_t>(nargs + nkw);
    PyObject *const *args;
    if (flags & QEL_CALL_CALLABLE_IN_WINDOW) {
        callable = buf[0];
        args = buf + 1;
    } else if (flags & QEL_CALL_SELF_PREPENDED) {
        args = argv;
    } else {
        args = buf + (window - nvals);
    }
    if (nvals == 0) args = nullptr;
    // The callable taken off the stack may be held by nothing else: a
    // continuation called so is resumed for the last time.
    bool last = (flags & QEL_CALL_CALLABLE_IN_WINDOW) && qel_continuation_mark_last_call(callable);
    QelOpResult res =
        qel_call_push(es, callable, args, nargs, kwnames, (flags & QEL_CALL_TAIL) ? 1 : 0);
    if (last) qel_continuation_unmark_last_call(callable);
    for (size_t i = window; i-- > 0;) Py_XDECREF(buf[i]);
    if (buf != small) PyMem_Free(buf);
    if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
    return res;
}

// ---------------------------------------------------------------------------
// Pushing calls, results and tail calls of host callables

// Before a tail call of a host callable: when the current frame is the chain
// top and its parent a plain code frame without an armed step, the frame is
// popped now, so that the value lands on its caller's stack and the caller
// continues. Anywhere else (the bottom frame, extents above the frame, an
// armed or native parent) the value must go through return delivery, which
// leaves the extents and hands it to whatever receives the frame's return:
// *defer is set. 0, or -1 with an exception set.
static int tail_prep_py_call(QelEvalState *es, int *defer) {
    *defer = 0;
    QelDynFrame *frame = es->frame;
    if (!frame) return 0;
    QelDynNode *parent = frame->parent;
    if (es->dyn_top == frame && parent && parent->kind == QEL_DYN_FRAME && parent->u.frame.code &&
        !parent->u.frame.resume_kind) {
        return qel_dyn_pop_frame(es);
    }
    *defer = 1;
    return 0;
}

// The step of the native frame that settles the awaitable value of a tail
// call that could not pop its frame: the native frame goes, and the settled
// value is returned from the frame below it, the one that tail-called (its
// code after the call must not run). A failure of the settling propagates
// from that frame.
static QelOpResult tail_value_resume(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    if (qel_dyn_pop_frame(es) < 0) {
        Py_XDECREF(value);
        return qel_op_result(QEL_RES_RAISE);
    }
    if (!value) return qel_op_result(QEL_RES_RAISE);
    return qel_op_result(QEL_RES_RETURN, value);
}

// Stateless, so a continuation may capture a frame armed with it.
static const QelResumeKind tail_value_resume_kind = {
    "tail value", tail_value_resume, nullptr, qel_resume_clone_shared, 0,
};

// A call's value, settled: pushed for the frame that continues (the
// control-returned exit resumes it after a host tail call that popped the
// frame), or the frame's return value when the tail call could not pop it.
// Such a value that is still to be settled (a coroutine run as a frame, an
// awaitable the drive waits for) is settled into a native frame above the
// tail-calling one, whose step returns it from that frame: settled in place,
// it would land on the frame's stack and the frame would run on.
QelOpResult deliver_call_value(QelEvalState *es, PyObject *result, int py_tail,
                               int tail_defer_return) {
    if (py_tail && tail_defer_return) {
        int plain = QelEval_ResultIsValue(result);
        if (plain < 0) {
            Py_DECREF(result);
            return qel_op_result(QEL_RES_RAISE);
        }
        if (plain) return qel_op_result(QEL_RES_RETURN, result);
        return QelEvalState_SettleInto(es, result, &tail_value_resume_kind, nullptr, 0);
    }
    PyObject *out = nullptr;
    QelOpResult res = qel_settle_value(es, result, 0, &out);
    if (res.kind != QEL_RES_NORMAL) return res;
    if (qel_stack_push_steal_fast(es->block, out) < 0) return qel_op_result(QEL_RES_RAISE);
    return qel_op_result(py_tail ? QEL_RES_CONTROL_RETURNED : QEL_RES_NORMAL);
}

// Dispatches a call whose arguments are off the stack; a value it gives at
// once is delivered as the call's value.
QelOpResult qel_call_push(QelEvalState *es, PyObject *callable, PyObject *const *args,
                          Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    QelCallSlots *slots = call_slots_of(callable);
    if (slots || !tail_call || is_instance_call(callable)) {
        QelOpResult res = qel_call_dispatch(es, slots, callable, args, nargs, kwnames, tail_call);
        // A tail call that finished at once without replacing the frame
        // gives the frame's return value: the code after the tail call
        // must not run.
        if (res.kind == QEL_RES_RETURN)
            return deliver_call_value(es, res.val, tail_call, tail_call);
        return res;
    }
    int defer = 0;
    if (tail_prep_py_call(es, &defer) < 0) return qel_op_result(QEL_RES_RAISE);
    QelOpResult res = qel_call_dispatch(es, nullptr, callable, args, nargs, kwnames, tail_call);
    if (res.kind == QEL_RES_RETURN) return deliver_call_value(es, res.val, 1, defer);
    return res;
}

// A host call's result (stolen; NULL: the call failed), settled and pushed.
QelOpResult qel_op_result_PUSH_OR_AWAIT(QelEvalState *es, PyObject *val) {
    if (!val) return qel_op_result(QEL_RES_RAISE);
    PyObject *out = nullptr;
    QelOpResult res = qel_settle_value(es, val, 0, &out);
    if (res.kind != QEL_RES_NORMAL) return res;
    // A call in statement position: its result is dropped by the POP that
    // follows, which is skipped instead of run.
    QelOp *next = qel_eval_op_at_pc(es);
    if (next && next->op == QEL_OP_POP && next->arg == 1) {
        Py_DECREF(out);
        es->pc++;
        return qel_op_result(QEL_RES_NORMAL);
    }
    if (qel_stack_push_steal_fast(es->block, out) < 0) return qel_op_result(QEL_RES_RAISE);
    return qel_op_result(QEL_RES_NORMAL);
}

// ---------------------------------------------------------------------------
// Star calls

// Calls with an argument tuple and a keyword dict (or NULL): as qel_call_push,
// through the tuple-and-dict dispatch.
static QelOpResult qel_call_push_args(QelEvalState *es, PyObject *callable, PyObject *args,
                                      PyObject *kwargs, int tail) {
    QelCallSlots *slots = call_slots_of(callable);
    if (slots && !kwargs && PyTuple_Check(args)) {
        // Positional arguments only: an evaluator callable reads the tuple's
        // items in place, as the spread would hand them on.
        Py_ssize_t n = PyTuple_GET_SIZE(args);
        PyObject *const *argv = n ? &PyTuple_GET_ITEM(args, 0) : nullptr;
        QelOpResult res = qel_call_dispatch(es, slots, callable, argv, n, nullptr, tail);
        if (res.kind == QEL_RES_RETURN) return deliver_call_value(es, res.val, tail, tail);
        return res;
    }
    if (slots || !tail || is_instance_call(callable)) {
        QelOpResult res = qel_call_dispatch_args(es, slots, callable, args, kwargs, tail);
        if (res.kind == QEL_RES_RETURN) return deliver_call_value(es, res.val, tail, tail);
        return res;
    }
    int defer = 0;
    if (tail_prep_py_call(es, &defer) < 0) return qel_op_result(QEL_RES_RAISE);
    QelOpResult res = qel_call_dispatch_args(es, nullptr, callable, args, kwargs, tail);
    if (res.kind == QEL_RES_RETURN) return deliver_call_value(es, res.val, 1, defer);
    return res;
}

// The positional tuple of a star call: an exact tuple as it is, anything
// else converted; a TypeError of the conversion names the operand's type.
static PyObject *star_positional(PyObject *iterable) {
    if (PyTuple_CheckExact(iterable)) return Py_NewRef(iterable);
    PyObject *tuple = PySequence_Tuple(iterable);
    if (!tuple && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "argument after *: must be an iterable, not %.100s",
                     Py_TYPE(iterable)->tp_name);
    }
    return tuple;
}

// The keyword dict of a star call, copied from the mapping operand.
static PyObject *star_keywords(PyObject *mapping) {
    PyObject *dict = PyDict_New();
    if (!dict) return nullptr;
    if (PyDict_Update(dict, mapping) < 0) {
        Py_DECREF(dict);
        if (PyErr_ExceptionMatches(PyExc_TypeError) ||
            PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "argument after **: must be a mapping, not %.100s",
                         Py_TYPE(mapping)->tp_name);
        }
        return nullptr;
    }
    return dict;
}

// A call with a positional iterable and/or a keyword mapping popped from
// the stack, of the callable below them, of `subject`, or of its attribute.
QelOpResult qel_op_call_star(QelEvalState *es, PyObject *subject, PyObject *attr_name,
                             QelCacheSlot *cache, unsigned opa, int tail) {
    PyObject *mapping = nullptr, *iterable = nullptr, *args = nullptr, *kwargs = nullptr;
    PyObject *callable = nullptr;
    QelOpResult res = qel_op_result(QEL_RES_RAISE);
    if (opa & QEL_STAR_KWARGS) {
        mapping = qel_stack_pop_ref_fast(es->block);
        if (!mapping) goto done;
    }
    if (opa & QEL_STAR_ARGS) {
        iterable = qel_stack_pop_ref_fast(es->block);
        if (!iterable) goto done;
    }
    if (!subject) {
        subject = qel_stack_pop_ref_fast(es->block);
        if (!subject) goto done;
    }
    args = iterable ? star_positional(iterable) : PyTuple_New(0);
    if (!args) goto done;
    if (mapping) {
        kwargs = star_keywords(mapping);
        if (!kwargs) goto done;
    }
    if (attr_name) {
        int r = qel_resolve_named_attr(&subject, attr_name, cache, &callable);
        if (r < 0) goto done;
        if (r == 0) {
            // An unbound method takes the subject in front of the arguments.
            Py_ssize_t n = PyTuple_GET_SIZE(args);
            PyObject *with_self = PyTuple_New(n + 1);
            if (!with_self) goto done;
            PyTuple_SET_ITEM(with_self, 0, Py_NewRef(subject));
            for (Py_ssize_t i = 0; i < n; i++)
                PyTuple_SET_ITEM(with_self, i + 1, Py_NewRef(PyTuple_GET_ITEM(args, i)));
            Py_SETREF(args, with_self);
        }
    } else {
        callable = Py_NewRef(subject);
    }
    res = qel_call_push_args(es, callable, args, kwargs, tail);
done:
    Py_XDECREF(mapping);
    Py_XDECREF(iterable);
    Py_XDECREF(args);
    Py_XDECREF(kwargs);
    Py_XDECREF(subject);
    Py_XDECREF(callable);
    return res;
}
