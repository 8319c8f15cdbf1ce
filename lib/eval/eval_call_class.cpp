// Construction of built classes at compiled call sites (see the header).
//
// The host's call of such a class, made from compiled code, runs:
// the host's recursion guard of a type call, `object.__new__` (the
// type's allocator), the generic init slot, which finds the Procedure and
// calls it with the instance first, and the Procedure's demand drive: a
// context of its own whose entry guard counts once more, whose code starts
// with the caller's handled exception hidden, whose root frame denies
// suspension, and whose end records the frames an error left, restores the
// handled exception and drops `__init__`'s result (a Procedure answers
// None). The stand-in drive below does each of these at the same point,
// inside the running drive.
#include "eval/eval_call_class.h"

#include "demand.h"
#include "dynchain.h"
#include "eval/eval_chain.h"
#include "eval/eval_raise.h"
#include "exception.h"
#include "func.h"
#include "namespace.h"
#include "object.h"
#include "opcode/call_ops.h"

// The guards the host's call enters: the type call's, then the drive's.
static constexpr const char *QEL_CLASS_CALL_GUARD = " while calling a Python object";
static constexpr const char *QEL_CLASS_DRIVE_GUARD = " in qelvani_eval";

static PyObject *str_init = nullptr;
static PyObject *str_new = nullptr;

// ---------------------------------------------------------------------------
// The per-type cache

// What the host's call of one class consists of, as found at the type's
// version tag `version`. Every pointer is borrowed: the entry is used only
// while the class called is `type` at that tag, so that its dictionaries,
// and the Procedure found in them, are unchanged since.
struct ClassEntry {
    PyTypeObject *type;      // compared, never followed
    unsigned int version;
    QelDemandObject *init;   // the Procedure `__init__`; NULL: the host's call
    PyObject *fn;            // the compiled function it wrapped then
};

static constexpr size_t QEL_CLASS_CACHE_SIZE = 256;
static ClassEntry class_cache[QEL_CLASS_CACHE_SIZE];

// The entry a type hashes to.
static inline ClassEntry *class_entry_of(PyTypeObject *type) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(type) >> 4) * 0x9E3779B97F4A7C15ull;
    return &class_cache[h >> 56];
}

// Interns the names looked up on classes; false when that fails (the error
// cleared: the call then takes the host's way, which reports its own).
static bool class_names_ready(void) {
    if (!str_init) str_init = PyUnicode_InternFromString("__init__");
    if (!str_new && str_init) str_new = PyUnicode_InternFromString("__new__");
    if (str_init && str_new) return true;
    PyErr_Clear();
    return false;
}

// True when the host's call of `type` (a heap type of metaclass `type`) is
// exactly what the stand-in drive does, with `init` and `found_new` its
// `__init__` and `__new__` looked up along its MRO: it is called through the
// type call (no vector call of its own); `__new__` is `object.__new__`
// unshadowed, which with `__init__` overridden accepts any arguments and
// only allocates (an abstract class makes it raise); the init slot is the
// generic one (a heap type gets it for any `__init__` that is not a slot
// wrapper); `__init__` is the Procedure class building made for this very
// class around a compiled function whose code does not yield; and the
// instance is not awaitable (the call's result would be awaited).
static bool class_constructible(PyTypeObject *type, PyObject *init, PyObject *found_new) {
    const unsigned long need = Py_TPFLAGS_HEAPTYPE | Py_TPFLAGS_READY;
    if ((type->tp_flags & need) != need || (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) ||
        type->tp_vectorcall || !type->tp_alloc)
        return false;
    if (type->tp_new != PyBaseObject_Type.tp_new || !found_new ||
        found_new != _PyType_Lookup(&PyBaseObject_Type, str_new))
        return false;
    if (!type->tp_init || type->tp_init == PyBaseObject_Type.tp_init) return false;
    if (type->tp_as_async && type->tp_as_async->am_await) return false;
    if (!init || !Py_IS_TYPE(init, &QelProcedureCallableType.type)) return false;
    QelDemandObject *proc = reinterpret_cast<QelDemandObject *>(init);
    if (proc->built_for != type || !proc->wrapped || !QelFunction_Check(proc->wrapped)) return false;
    QelCode *code = reinterpret_cast<QelCode *>(qel_function_cast(proc->wrapped)->code);
    return code && !(code->flags & QEL_CODE_YIELDS);
}

// The compiled `__init__` found by fresh lookups (borrowed), or NULL for
// the host's call. The entry for `type` is filled at its current version
// tag (the lookups assign one); a type without a tag, one whose tags ran
// out, gets no entry, and every call of it looks again: what the lookups
// find is then checked and used at once, never kept.
[[gnu::noinline]] static PyObject *class_entry_fill(ClassEntry *e, PyTypeObject *type) {
    *e = ClassEntry{};
    if (!class_names_ready()) return nullptr;
    PyObject *init = _PyType_Lookup(type, str_init);
    PyObject *found_new = _PyType_Lookup(type, str_new);
    bool ok = class_constructible(type, init, found_new);
    unsigned int version = type->tp_version_tag;
    if (version) {
        e->type = type;
        e->version = version;
        if (ok) {
            e->init = reinterpret_cast<QelDemandObject *>(init);
            e->fn = e->init->wrapped;
        }
    }
    return ok ? reinterpret_cast<QelDemandObject *>(init)->wrapped : nullptr;
}

// The compiled `__init__` of a class the stand-in drive may construct (the
// Procedure's wrapped function, borrowed), or NULL for the host's call.
static inline PyObject *class_init_of(PyTypeObject *type) {
    ClassEntry *e = class_entry_of(type);
    if (e->type != type || e->version != type->tp_version_tag || !e->version) [[unlikely]]
        return class_entry_fill(e, type);
    // A Procedure may be given another callable without the class changing.
    QelDemandObject *init = e->init;
    return init && init->wrapped == e->fn ? e->fn : nullptr;
}

// A root frame node kept between constructions: the root's return parks it
// here (QEL_FRAME_CACHE_SLOT) when the slot is empty, inert, without
// namespace, step or links, and the next construction links it again.
static QelDynFrame *root_spare = nullptr;

void qel_call_class_clear(void) {
    for (ClassEntry &e : class_cache) e = ClassEntry{};
    QelDynFrame *spare = root_spare;
    root_spare = nullptr;
    if (spare) qel_dynframe_free(spare);
    Py_CLEAR(str_init);
    Py_CLEAR(str_new);
}

// ---------------------------------------------------------------------------
// The stand-in drive's root frame

// The state of the root frame's step when the code around the call handled
// an exception, which stays hidden while `__init__` runs; otherwise the
// state is the instance itself.
struct CtorHidden {
    PyObject *self;       // owned
    QelExcState caller;   // the hidden handled exception, owned
};

// The state of a root frame copied into a continuation. Such a copy is
// never landed again (invoking it would resume a drive that ended), so its
// step never runs and it holds nothing.
static char ctor_inert;

// The keyword names of the host's call reach `__init__` through a keyword
// dict: names that are all distinct exact str come back as they were.
static bool kwnames_plain(PyObject *kwnames) {
    Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *k = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_CheckExact(k)) return false;
        for (Py_ssize_t j = 0; j < i; j++) {
            PyObject *o = PyTuple_GET_ITEM(kwnames, j);
            if (qel_str_equal(o, k)) return false;
        }
    }
    return true;
}

// The thread of the drive.
static inline PyThreadState *drive_thread(QelEvalState *es) {
    return es->tstate ? es->tstate : PyThreadState_Get();
}

// Whether an entry of the handled-exception stack holds an exception.
static inline bool exc_item_holds(const _PyErr_StackItem *item) {
    return item && item->exc_value && item->exc_value != Py_None;
}

// False when the thread surely handles no exception: its one entry of the
// handled-exception stack holds none (the common case, answered inline);
// true when qel_eval_hide_handled must look.
static inline bool handled_maybe(PyThreadState *ts) {
    const _PyErr_StackItem *item = ts->exc_info;
    return item && (item->previous_item || exc_item_holds(item));
}

// Ends the stand-in drive as the host's call ends: the handled exception of
// the code around it comes back, the drive's guard is left, `__init__`'s
// result is dropped (a failed call has none, and the instance goes
// instead), then the type call's guard is left. `caller` NULL: nothing was
// hidden. The error pending, if any, stays.
static void ctor_end(PyThreadState *ts, PyObject *self, QelExcState *caller, PyObject *result) {
    if (caller) {
        qel_eval_restore_handled(ts, caller, true);
    } else if (exc_item_holds(ts->exc_info)) [[unlikely]] {
        QelExcState none;
        QelExc_Init(&none);
        qel_eval_restore_handled(ts, &none, false);
    }
    _Py_LeaveRecursiveCallTstate(ts);
    if (result) {
        Py_DECREF(result);
    } else {
        Py_DECREF(self);
    }
    _Py_LeaveRecursiveCallTstate(ts);
}

// The error of a call whose drive failed leaves through the root frame as it
// leaves a drive: the frames down to the root get their records and
// synthetic frames, the drive ends, the root goes, and the error goes on in
// the caller. The root's step has been taken off it.
static void ctor_unwind(QelEvalState *es, QelDynFrame *root, PyObject *self, QelExcState *caller) {
    qel_eval_prepare_drive_root_raise(es, root);
    ctor_end(drive_thread(es), self, caller, nullptr);
    // Popping the root runs no host code, but is done as the raise walk pops
    // frames, with the error kept aside.
    PyObject *exc = PyErr_GetRaisedException();
    if (es->dyn_top == root) qel_dyn_pop_frame(es);
    PyErr_SetRaisedException(exc);
}

// A step reached with the state of a copied root frame: nothing to resume.
[[gnu::cold]] static QelOpResult ctor_inert_step(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    Py_XDECREF(value);
    PyErr_SetString(PyExc_SystemError, "construct: the root frame of an ended construction was resumed");
    QEL_EXIT_RAISE_SYNCED(es);
}

// The failure of `__init__` reaching the root (value NULL), the state the
// instance.
[[gnu::cold]] static QelOpResult ctor_failed(QelEvalState *es, void *state, PyObject *) {
    ctor_unwind(es, es->frame, static_cast<PyObject *>(state), nullptr);
    QEL_EXIT_RAISE_SYNCED(es);
}

// The same, the state holding the instance and a hidden exception.
[[gnu::cold]] static QelOpResult ctor_failed_hidden(QelEvalState *es, void *state, PyObject *) {
    CtorHidden *h = static_cast<CtorHidden *>(state);
    ctor_unwind(es, es->frame, h->self, &h->caller);
    PyMem_Free(h);
    QEL_EXIT_RAISE_SYNCED(es);
}

// Parks the root frame just returned from in the spare slot (or frees it
// when the slot is taken), keeping its namespace reference.
static inline void park_root(QelDynFrame *root) {
    root->parent = nullptr;
    root->stack->back = nullptr;
    root->u.frame.back_frame = nullptr;
    root->u.frame.frame_flags = 0;
    root->u.frame.cache_slot = nullptr;
    if (!root_spare) {
        root_spare = root;
        return;
    }
    qel_dynframe_free(root);
}

// Whether a return from the root frame into `parent`, an extent node of the
// frame below it, is one that leaves nothing to do but go on in that frame:
// no frame, generator span, delimiter, iteration receiver or node with
// thunks (whose returns the return delivery settles).
static inline bool root_region_parent(const QelDynNode *parent) {
    return parent->kind != QEL_DYN_FRAME && parent->kind != QEL_DYN_GEN && parent->kind != QEL_DYN_DELIM &&
           !(parent->caps & (QEL_DYNCAP_ITER_RECEIVER | QEL_DYNCAP_THUNKS));
}

// The instance (owned) is the value of the call: it leaves the root frame as
// a return leaves a frame. When the root returns into the unarmed code frame
// that called, directly or through one of that frame's plain extents, with
// room on its stack, the registers are loaded from that frame, the root is
// parked and the code goes on; anything else takes the return delivery.
static QelOpResult root_return(QelEvalState *es, void *, PyObject *self) {
    QelDynFrame *root = es->frame;
    QelDynNode *parent = root->parent;
    QelDynFrame *below = root->u.frame.back_frame;
    QelSegment *rseg = root->stack;
    if (es->dyn_top == root && parent && below && below->u.frame.code && !below->u.frame.resume_kind &&
        rseg && !rseg->len && rseg->back && es->block == &root->stack && parent->ns &&
        (parent == below || root_region_parent(parent))) [[likely]] {
        QelSegment **block = rseg->back;
        QelSegment *seg = *block;
        if (seg && seg->len < seg->max) [[likely]] {
            qel_dyn_load_returned_into(es, parent, below, block);
            park_root(root);
            seg->objs[seg->len++] = self;
            if (parent == below) QEL_DISPATCH_PC(es);
            QelOpResult r = qel_eval_delivery_done(es);
            if (r.kind == QEL_RES_DISPATCH) QEL_DISPATCH_PC(es);
            QEL_EXIT_PROLOGUE(es);
        }
    }
    QEL_TAIL_RETURN qel_return_deliver(es, nullptr, self);
}

// The step of the root frame, its state the instance: `__init__` returned
// `value` (settled: the kind settles), which is dropped, and the instance is
// the call's value.
static QelOpResult ctor_resume(QelEvalState *es, void *state, PyObject *value) {
    if (state == &ctor_inert) [[unlikely]] QEL_TAIL_RETURN ctor_inert_step(es, state, value);
    if (!value) [[unlikely]] QEL_TAIL_RETURN ctor_failed(es, state, nullptr);
    PyObject *self = static_cast<PyObject *>(state);
    ctor_end(drive_thread(es), self, nullptr, value);
    QEL_TAIL_RETURN root_return(es, nullptr, self);
}

// The same with a hidden handled exception.
static QelOpResult ctor_resume_hidden(QelEvalState *es, void *state, PyObject *value) {
    if (state == &ctor_inert) [[unlikely]] QEL_TAIL_RETURN ctor_inert_step(es, state, value);
    if (!value) [[unlikely]] QEL_TAIL_RETURN ctor_failed_hidden(es, state, nullptr);
    CtorHidden *h = static_cast<CtorHidden *>(state);
    PyObject *self = h->self;
    ctor_end(drive_thread(es), self, &h->caller, value);
    PyMem_Free(h);
    QEL_TAIL_RETURN root_return(es, nullptr, self);
}

// A root frame that goes without its step running (a continuation invoked
// inside `__init__` left it, or its chain is freed): the stand-in drive ends
// as one left by such a transfer ends, the instance dropped.
static void ctor_clear(void *state) {
    if (state == &ctor_inert) return;
    ctor_end(PyThreadState_Get(), static_cast<PyObject *>(state), nullptr, nullptr);
}

static void ctor_clear_hidden(void *state) {
    if (state == &ctor_inert) return;
    CtorHidden *h = static_cast<CtorHidden *>(state);
    ctor_end(PyThreadState_Get(), h->self, &h->caller, nullptr);
    PyMem_Free(h);
}

// A continuation's copy of the root frame holds nothing.
static void *ctor_clone(void *state) {
    (void)state;
    return &ctor_inert;
}

// The kinds settle: an awaitable result of `__init__` is awaited before the
// step drops it, as the demand drive's root does, and the deny flag makes an
// await that would suspend raise QelvaniSyncViolation.
static const QelResumeKind ctor_resume_kind = {
    "construct", ctor_resume, ctor_clear, ctor_clone, 1,
};
static const QelResumeKind ctor_resume_hidden_kind = {
    "construct", ctor_resume_hidden, ctor_clear_hidden, ctor_clone, 1,
};

// Pushes the root frame of a construction, armed with (kind, state). Its
// depth is 1, as the root of a drive's chain: the frames above count from
// it. NULL with an exception.
static QelDynFrame *push_root(QelEvalState *es, const QelResumeKind *kind, void *state) {
    PyObject *empty = QelNamespace_Empty();
    if (!empty) [[unlikely]] {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "empty namespace is not available");
        return nullptr;
    }
    QelDynFrame *root = root_spare;
    if (root) {
        root_spare = nullptr;
        if (!root->ns) root->ns = Py_NewRef(empty);
        qel_dyn_push_ready_frame(es, root, 1);
    } else {
        root = qel_dyn_push_frame_unchecked(es, nullptr, Py_NewRef(empty));
        if (!root) return nullptr;
        root->u.frame.depth = 1;
    }
    root->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND | QEL_FRAME_DRIVE_ROOT | QEL_FRAME_CACHE_SLOT;
    root->u.frame.cache_slot = &root_spare;
    root->u.frame.resume_kind = kind;
    root->u.frame.resume_state = state;
    return root;
}

// ---------------------------------------------------------------------------
// Construction

// The common failure of a call that was taken: the window goes, and an
// owned callable.
[[gnu::cold]] static bool construct_failed(QelSegment **caller_slot, size_t window,
                                           PyObject *callable, unsigned flags, QelOpResult *out) {
    if (caller_slot && window) qel_stack_drop_noerr_fast(caller_slot, window);
    if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
    *out = qel_op_result(QEL_RES_RAISE);
    return true;
}

// The drive's limit is the host's limit read when the drive started; a
// drive of its own would read it now.
static inline bool recursion_limit_current(QelEvalState *es, PyThreadState *ts) {
    int limit = ts->py_recursion_limit;
    if (limit < 1) limit = 1;
    if (limit > 65535) limit = 65535;
    return limit == es->recursion_limit;
}

// Enters `__init__` (fn) with the instance first, above the root frame: by
// slot from the window when the call is simple, else through the
// function's install with the instance prepended to the arguments. The
// window is gone afterwards. NORMAL or POLL, or RAISE with the root frame
// current.
static QelOpResult enter_init(QelEvalState *es, QelSegment **caller_slot, size_t window, PyObject *fn,
                              PyObject *self, PyObject *const *argv, Py_ssize_t nargs,
                              PyObject *kwnames) {
    if (caller_slot && !kwnames) {
        // The common call: the function's cached frame takes the instance and
        // the arguments by slot; what else the window holds (the class) goes.
        QelSegment *seg = *caller_slot;
        size_t n = static_cast<size_t>(nargs);
        if (seg && seg->len >= window &&
            qel_callops::enter_cached_step<true, false>(es, fn, self, seg, n)) {
            if (window > n) qel_stack_drop_noerr_fast(caller_slot, window - n);
            return qel_call_installed(es);
        }
        if (qel_call_fn_simple(fn, nargs + 2))
            return qel_call_invoke_self_steal(es, caller_slot, window, fn, self, nargs, QEL_CALL_WINDOW);
    }
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    size_t total = static_cast<size_t>(nargs + nkw) + 1;
    PyObject *small[QEL_CALL_STACK_VECTOR];
    PyObject **vec = small;
    if (total > static_cast<size_t>(QEL_CALL_STACK_VECTOR)) {
        vec = static_cast<PyObject **>(PyMem_Malloc(total * sizeof(PyObject *)));
        if (!vec) {
            PyErr_NoMemory();
            if (caller_slot && window) qel_stack_drop_noerr_fast(caller_slot, window);
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    vec[0] = self;
    for (size_t i = 1; i < total; i++) vec[i] = argv[i - 1];
    QelOpResult res = QelFunction_Install(es, fn, vec, nargs + 1, kwnames, 0);
    if (vec != small) PyMem_Free(vec);
    if (caller_slot && window) qel_stack_drop_noerr_fast(caller_slot, window);
    if (res.kind == QEL_RES_RETURN) [[unlikely]] {
        // Only a function whose code yields gives its value at once.
        Py_XDECREF(res.val);
        PyErr_SetString(PyExc_SystemError, "construct: __init__ did not install a frame");
        return qel_op_result(QEL_RES_RAISE);
    }
    return res;
}

// The construction once the class and its `__init__` (fn) are known.
static bool construct_with(QelEvalState *es, QelSegment **caller_slot, size_t window,
                           PyTypeObject *type, PyObject *fn, PyObject *const *argv,
                           Py_ssize_t nargs, PyObject *kwnames, unsigned flags, PyThreadState *ts,
                           QelOpResult *out) {
    PyObject *callable = reinterpret_cast<PyObject *>(type);

    if (_Py_EnterRecursiveCallTstate(ts, QEL_CLASS_CALL_GUARD))
        return construct_failed(caller_slot, window, callable, flags, out);
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) {
        _Py_LeaveRecursiveCallTstate(ts);
        return construct_failed(caller_slot, window, callable, flags, out);
    }
    if (_Py_EnterRecursiveCallTstate(ts, QEL_CLASS_DRIVE_GUARD)) {
        Py_DECREF(self);
        _Py_LeaveRecursiveCallTstate(ts);
        return construct_failed(caller_slot, window, callable, flags, out);
    }
    QelExcState caller;
    bool hidden = handled_maybe(ts) && qel_eval_hide_handled(ts, &caller);
    const QelResumeKind *kind = &ctor_resume_kind;
    void *state = self;
    CtorHidden *h = nullptr;
    if (hidden) [[unlikely]] {
        h = static_cast<CtorHidden *>(PyMem_Malloc(sizeof(CtorHidden)));
        if (!h) {
            ctor_end(ts, self, &caller, nullptr);
            PyErr_NoMemory();
            return construct_failed(caller_slot, window, callable, flags, out);
        }
        h->self = self;
        h->caller = caller;
        kind = &ctor_resume_hidden_kind;
        state = h;
    }
    QelDynFrame *root = push_root(es, kind, state);
    if (!root) [[unlikely]] {
        ctor_end(ts, self, h ? &h->caller : nullptr, nullptr);
        PyMem_Free(h);
        return construct_failed(caller_slot, window, callable, flags, out);
    }

    QelOpResult res = enter_init(es, caller_slot, window, fn, self, argv, nargs, kwnames);
    if (res.kind == QEL_RES_RAISE) [[unlikely]] {
        // The error of binding the arguments (or of the depth) is the
        // drive's, raised at its root.
        root->u.frame.resume_kind = nullptr;
        root->u.frame.resume_state = nullptr;
        ctor_unwind(es, root, self, h ? &h->caller : nullptr);
        PyMem_Free(h);
    }
    if (flags & QEL_CALL_OWNED) Py_DECREF(callable);
    *out = res;
    return true;
}

// The construction: see qel_call_class_body; caller_slot NULL means no
// window.
static bool construct(QelEvalState *es, QelSegment **caller_slot, size_t window, PyObject *callable,
                      PyObject *const *argv, Py_ssize_t nargs, PyObject *kwnames, unsigned flags,
                      QelOpResult *out) {
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(callable);
    PyObject *fn = class_init_of(type);
    if (!fn || es->goal || (kwnames && !kwnames_plain(kwnames))) return false;
    PyThreadState *ts = drive_thread(es);
    if (!recursion_limit_current(es, ts)) return false;
    // Held for the construction: the allocation may collect, and code run
    // then may rebind the class's `__init__`.
    Py_INCREF(fn);
    bool taken = construct_with(es, caller_slot, window, type, fn, argv, nargs, kwnames, flags, ts,
                                out);
    Py_DECREF(fn);
    return taken;
}

bool qel_call_class_body(QelEvalState *es, QelSegment **caller_slot, size_t window,
                         PyObject *callable, PyObject *const *argv, Py_ssize_t nargs,
                         PyObject *kwnames, unsigned flags, QelOpResult *out) {
    if (flags & QEL_CALL_TAIL) return false;
    return construct(es, (flags & QEL_CALL_WINDOW) ? caller_slot : nullptr, window, callable, argv,
                     nargs, kwnames, flags, out);
}

bool qel_call_class_dispatch(QelEvalState *es, PyObject *callable, PyObject *const *args,
                             Py_ssize_t nargs, PyObject *kwnames, QelOpResult *out) {
    if (!construct(es, nullptr, 0, callable, args, nargs, kwnames, 0, out)) return false;
    if (out->kind == QEL_RES_POLL) *out = qel_op_result(QEL_RES_REPROLOGUE);
    return true;
}
