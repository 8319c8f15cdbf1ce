// What may run while an exception's records are left unmade: releases that
// free nothing that runs host code, the raise walk's frame pops and unlinks
// made only of such releases, and the instructions of handlers that cannot
// look at the exception they caught.
#include "eval/eval_unseen.h"

#include "bytecode.h"
#include "compat_313.h"
#include "dynchain.h"
#include "eval/el_method.h"
#include "func.h"
#include "func/frame_cache.h"
#include "namespace.h"

// ---------------------------------------------------------------------------
// Releases
//
// Releasing references frees what loses its last one, and freeing runs host
// code when a finaliser, a weak reference callback or a deallocator that
// calls out is among what goes. The test follows the references the
// releases take, object by object: an object that keeps a holder stays;
// one that loses its last is freed, and is one whose freeing runs nothing
// of its own (a host number, string or bytes object, an exact list, tuple or
// dictionary, or an instance of a class made by a class statement without
// finaliser, weak references or slots, deriving from object), whose
// references, released in turn, are followed the same way.

// Whether freeing an object of this exact type runs no host code and
// releases nothing: its deallocation only gives memory back.
static inline bool dealloc_runs_nothing(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBytes_Type ||
           t == &PyComplex_Type;
}

// The deallocator of classes made by a class statement, found at start-up.
static destructor heap_class_dealloc;

// The most objects one test follows; more is answered "may run".
static constexpr size_t QEL_UNSEEN_TRACKED = 64;
static constexpr size_t QEL_UNSEEN_TABLE = 128;

namespace {

// The objects the releases reach, each with how many of its references
// they take, in a small open-addressed table (its used entries listed, so
// that it is emptied again cheaply); and the freed objects whose references
// are still to follow. One test runs at a time: it runs no host code.
struct ReleaseGraph {
    PyObject *obj[QEL_UNSEEN_TABLE];
    Py_ssize_t taken[QEL_UNSEEN_TABLE];
    uint8_t used[QEL_UNSEEN_TRACKED];
    size_t count;
    PyObject *freed[QEL_UNSEEN_TRACKED];
    size_t nfreed;
};
ReleaseGraph graph;

// Whether `o` is a class instance whose freeing, by the class statement's
// deallocator with object as the base that frees it, runs nothing but the
// releases of its instance values or dictionary and of its class: no
// finaliser, no weak reference to it, no slots to clear.
bool plain_instance(PyObject *o) {
    PyTypeObject *type = Py_TYPE(o);
    if (!heap_class_dealloc || type->tp_dealloc != heap_class_dealloc) return false;
    PyTypeObject *base = type;
    while (base && base->tp_dealloc == heap_class_dealloc) {
        if (base->tp_finalize || base->tp_del || base->tp_itemsize) return false;
        PyObject *slots = reinterpret_cast<PyHeapTypeObject *>(base)->ht_slots;
        if (slots && (!PyTuple_Check(slots) || PyTuple_GET_SIZE(slots))) return false;
        base = base->tp_base;
    }
    if (base != &PyBaseObject_Type) return false;
    return !type->tp_weaklistoffset || !*_PyObject_GET_WEAKREFS_LISTPTR_FROM_OFFSET(o);
}

bool take(ReleaseGraph &g, PyObject *o);

// Takes the references freeing `o` releases.
bool release_contents(ReleaseGraph &g, PyObject *o) {
    if (PyList_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); i++) {
            if (!take(g, PyList_GET_ITEM(o, i))) return false;
        }
        return true;
    }
    if (PyTuple_CheckExact(o)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(o); i++) {
            if (!take(g, PyTuple_GET_ITEM(o, i))) return false;
        }
        return true;
    }
    if (PyDict_CheckExact(o)) {
        if (qel_dict_watched(o)) return false;
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(o, &pos, &key, &value)) {
            if (!take(g, key) || !take(g, value)) return false;
        }
        return true;
    }
    if (!plain_instance(o)) return false;
    PyTypeObject *type = Py_TYPE(o);
    if (!(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)) {
        if (type->tp_dictoffset) return false;
    } else {
        PyObject *dict = qel_managed_dict_peek(o);
        if (qel_type_has_inline_values(type)) {
            PyDictValues *values = _PyObject_InlineValues(o);
            // A dictionary made over the inline values would have to be
            // given keys of its own, which may fail and report.
            if (dict && reinterpret_cast<PyDictObject *>(dict)->ma_values == values) return false;
            if (values->valid) {
                for (size_t i = 0; i < values->capacity; i++) {
                    if (!take(g, values->values[i])) return false;
                }
            }
        }
        if (!take(g, dict)) return false;
    }
    return take(g, reinterpret_cast<PyObject *>(type));
}

// Whether releasing one reference frees nothing itself.
inline bool release_trivial(PyObject *o) { return !o || _Py_IsImmortal(o) || dealloc_runs_nothing(o); }

// Marks `o` freed: its own references are followed (once).
inline bool freed(ReleaseGraph &g, PyObject *o) {
    if (g.nfreed == QEL_UNSEEN_TRACKED) return false;
    g.freed[g.nfreed++] = o;
    return true;
}

// One more reference of `o` released: false when that may run host code.
// An object with one reference is freed by its release and met no more;
// the others are counted.
bool take(ReleaseGraph &g, PyObject *o) {
    if (release_trivial(o)) return true;
    Py_ssize_t refs = Py_REFCNT(o);
    if (refs == 1) return freed(g, o);
    size_t h = ((reinterpret_cast<uintptr_t>(o) >> 4) * 0x9E3779B97F4A7C15ull) >> 57;
    while (g.obj[h] && g.obj[h] != o) h = (h + 1) % QEL_UNSEEN_TABLE;
    if (!g.obj[h]) {
        if (g.count == QEL_UNSEEN_TRACKED) return false;
        g.used[g.count++] = static_cast<uint8_t>(h);
        g.obj[h] = o;
        g.taken[h] = 0;
    }
    if (++g.taken[h] < refs) return true;
    return g.taken[h] == refs && freed(g, o);
}

bool graph_releases(ReleaseGraph &g, PyObject *const *objs, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (!take(g, objs[i])) return false;
    }
    for (size_t done = 0; done < g.nfreed; done++) {
        if (!release_contents(g, g.freed[done])) return false;
    }
    return true;
}

}  // namespace

bool qel_unseen_releases(PyObject *const *objs, size_t n) {
    // The common answer first: every object keeps a reference the releases
    // leave it.
    size_t i = 0;
    for (; i < n; i++) {
        PyObject *o = objs[i];
        if (release_trivial(o)) continue;
        Py_ssize_t refs = Py_REFCNT(o);
        if (refs > static_cast<Py_ssize_t>(n)) continue;
        for (size_t j = i; j < n && refs > 0; j++) refs -= objs[j] == o;
        if (refs <= 0) break;
    }
    if (i == n) return true;
    ReleaseGraph &g = graph;
    bool ok = graph_releases(g, objs, n);
    for (size_t k = 0; k < g.count; k++) g.obj[g.used[k]] = nullptr;
    g.count = 0;
    g.nfreed = 0;
    return ok;
}

bool qel_unseen_block_clear(QelSegment **block) {
    QelSegment *seg = block ? *block : nullptr;
    return !seg || qel_unseen_releases(seg->objs, seg->len);
}

// ---------------------------------------------------------------------------
// Walk steps

// The most references a walk step may release to be weighed.
static constexpr size_t QEL_UNSEEN_MAX_RELEASES = 96;

bool qel_unseen_frame_pop(QelEvalState *es, QelDynFrame *frame) {
    (void)es;
    // The pop, as qel_dynframe_free makes it: no armed step to clear, no
    // cache slot of a native frame, the function's cache takes the frame by
    // its locals' fast reset (every local raw), then the function reference
    // goes. The namespace and the code stay with the cached frame.
    // A demand drive's root is recorded as left behind, by the general note.
    if (frame->u.frame.resume_kind ||
        (frame->u.frame.frame_flags & (QEL_FRAME_CACHE_SLOT | QEL_FRAME_DEMAND_ROOT)))
        return false;
    PyObject *fn = frame->u.frame.fn;
    if (!fn || !QelFunction_Check(fn)) return false;
    QelFunction *f = qel_function_cast(fn);
    if (!qel_function_frame_cacheable(f, frame)) return false;
    QelNamespace *q = qel_ns_cast(frame->ns);
    QelNamespace *t = qel_ns_cast(f->base_ns);
    const Py_ssize_t nlocals = q->u.fast.fast_locals;
    if (nlocals > 64 || q->u.fast.fast_count > 128) return false;
    const uint64_t mask = qel_ns_raw_mask_first(nlocals);
    if ((q->core.fast_raw[0] & t->core.fast_raw[0] & mask) != mask) return false;
    QelSegment *seg = frame->stack;
    const size_t nstack = seg ? seg->len : 0;
    const size_t n = static_cast<size_t>(nlocals) + nstack + 1;
    if (n > QEL_UNSEEN_MAX_RELEASES) return false;
    PyObject *released[QEL_UNSEEN_MAX_RELEASES];
    size_t k = 0;
    for (Py_ssize_t i = 0; i < nlocals; i++) released[k++] = q->fast[i];
    for (size_t i = 0; i < nstack; i++) released[k++] = seg->objs[i];
    released[k++] = fn;
    return qel_unseen_releases(released, k);
}

bool qel_unseen_unlink(QelEvalState *es, QelDynNode *node) {
    // Both kinds unlink by the handler uninstall and the generic free: the
    // node's segment values and namespace are released, a loop's result
    // too, and a try that saved the handled exception gives it back, which
    // releases the one it replaces with the saved type and traceback.
    PyObject *released[QEL_UNSEEN_MAX_RELEASES];
    size_t k = 0;
    if (node->caps & (QEL_DYNCAP_THUNKS | QEL_DYNCAP_BARRIER | QEL_DYNCAP_STASH_RAISE | QEL_DYNCAP_OBLIGATION))
        return false;
    switch (node->kind) {
    case QEL_DYN_LOOP:
        released[k++] = node->u.loop.result;
        break;
    case QEL_DYN_TRY: {
        const QelDynTryPayload &t = node->u.try_;
        if (t.enabled || t.exc_frozen) return false;
        if (t.exc_saved) {
            PyThreadState *ts = es->tstate;
            if (!ts || !ts->exc_info) return false;
            released[k++] = ts->exc_info->exc_value;
            released[k++] = t.saved.type;
            released[k++] = t.saved.tb;
        } else if (t.saved.type || t.saved.value || t.saved.tb) {
            return false;
        }
        break;
    }
    default:
        return false;
    }
    released[k++] = node->ns;
    QelSegment *seg = node->stack;
    if (seg) {
        if (k + seg->len > QEL_UNSEEN_MAX_RELEASES) return false;
        for (size_t i = 0; i < seg->len; i++) released[k++] = seg->objs[i];
    }
    return qel_unseen_releases(released, k);
}

// ---------------------------------------------------------------------------
// Handlers

// The builtin method a handler may call: list.append, which takes a
// reference to its argument and may grow the list's storage, and nothing
// else.
static PyObject *list_append_descr;

// The builtins a handler may call with one argument (held): len, which only
// reads the size of an exact host container or string, and str, which gives
// a host string back and formats an exception from its arguments alone.
static PyObject *builtin_len;
static PyObject *builtin_str;

// The base exception's getters a handler may read through (held): of the
// arguments, the context, the cause and the suppress flag, in that order.
// A getter reads its field whatever name finds it.
static constexpr const char *exc_getter_names[4] = {"args", "__context__", "__cause__",
                                                    "__suppress_context__"};
static PyObject *exc_getters[4];

int qel_unseen_init(void) {
    if (!heap_class_dealloc) {
        PyObject *cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s()N",
                                              "qelvani_unseen_probe", PyDict_New());
        if (!cls) return -1;
        heap_class_dealloc = reinterpret_cast<PyTypeObject *>(cls)->tp_dealloc;
        Py_DECREF(cls);
    }
    if (!builtin_len) {
        PyObject *builtins = PyImport_ImportModule("builtins");
        if (!builtins) return -1;
        builtin_len = PyObject_GetAttrString(builtins, "len");
        Py_DECREF(builtins);
        if (!builtin_len) return -1;
    }
    if (!builtin_str) builtin_str = Py_NewRef(reinterpret_cast<PyObject *>(&PyUnicode_Type));
    for (size_t i = 0; i < 4; i++) {
        if (exc_getters[i]) continue;
        PyObject *d = PyObject_GetAttrString(PyExc_BaseException, exc_getter_names[i]);
        if (!d) return -1;
        exc_getters[i] = d;
    }
    if (list_append_descr) return 0;
    PyObject *name = PyUnicode_InternFromString("append");
    if (!name) return -1;
    PyObject *d = _PyType_Lookup(&PyList_Type, name);
    Py_DECREF(name);
    if (!d) {
        PyErr_SetString(PyExc_SystemError, "list.append not found");
        return -1;
    }
    list_append_descr = Py_NewRef(d);
    return 0;
}

void qel_unseen_clear(void) {
    Py_CLEAR(list_append_descr);
    Py_CLEAR(builtin_len);
    Py_CLEAR(builtin_str);
    for (PyObject *&d : exc_getters) Py_CLEAR(d);
}

namespace {

// What a scanned instruction left in a place: an object (borrowed: the
// place that held it before the handler ran, or the code, keeps it alive),
// a host number an in-place update or a call computed, or a host string a
// call made. The two marks stand for values that are never looked into.
PyObject *const QEL_SCAN_NUMBER = reinterpret_cast<PyObject *>(static_cast<uintptr_t>(1));
PyObject *const QEL_SCAN_STRING = reinterpret_cast<PyObject *>(static_cast<uintptr_t>(2));

bool is_mark(PyObject *o) { return o == QEL_SCAN_NUMBER || o == QEL_SCAN_STRING; }

constexpr int QEL_SCAN_STEPS = 24;
constexpr int QEL_SCAN_DEPTH = 6;
constexpr int QEL_SCAN_SLOTS = 6;

// The handler's effect so far, as the scan follows it: the values it pushed,
// the fast slots it wrote (with what each holds now, NULL when cleared) and
// the references it released of what the slots held before it ran.
struct HandlerScan {
    QelEvalState *es;
    QelNamespace *ns;
    PyObject *exc;
    PyObject *stack[QEL_SCAN_DEPTH];
    int depth;
    uint32_t slot_index[QEL_SCAN_SLOTS];
    PyObject *slot_value[QEL_SCAN_SLOTS];
    int slots;
    PyObject *taken[QEL_SCAN_SLOTS];
    int ntaken;
};

bool numeric(PyObject *o) {
    if (is_mark(o)) return o == QEL_SCAN_NUMBER;
    return o && (PyLong_CheckExact(o) || PyFloat_CheckExact(o));
}

int written(const HandlerScan &s, uint32_t i) {
    for (int j = 0; j < s.slots; j++) {
        if (s.slot_index[j] == i) return j;
    }
    return -1;
}

// The value of fast slot i as the handler finds it, read without a call (a
// raw slot, or the value of a plain or constant Ref); NULL when unbound or
// not readable so.
PyObject *slot_peek(const HandlerScan &s, uint32_t i, bool *raw) {
    *raw = false;
    if (!s.ns || i >= s.ns->u.fast.fast_count) return nullptr;
    *raw = qel_ns_is_raw(s.ns, i);
    int w = written(s, i);
    if (w >= 0) return s.slot_value[w];
    return qel_ns_fast_peek(s.ns, i);
}

// Whether releasing one reference to `v` frees nothing: the exception (the
// handled-exception slot holds it), a number, an immortal or plainly freed
// object, or one that still has a holder: of the references it had before
// the handler ran, less those the handler released (`from_slot`: this is
// one of them), plus those the handler made and still holds.
bool release_ok(HandlerScan &s, PyObject *v, bool from_slot) {
    if (!v || v == s.exc || is_mark(v) || _Py_IsImmortal(v) || dealloc_runs_nothing(v)) return true;
    if (from_slot) {
        if (s.ntaken == QEL_SCAN_SLOTS) return false;
        s.taken[s.ntaken++] = v;
    }
    Py_ssize_t left = Py_REFCNT(v);
    for (int j = 0; j < s.ntaken; j++) left -= s.taken[j] == v;
    for (int j = 0; j < s.depth; j++) left += s.stack[j] == v;
    for (int j = 0; j < s.slots; j++) left += s.slot_value[j] == v;
    return left >= 1;
}

bool push(HandlerScan &s, PyObject *v) {
    if (s.depth == QEL_SCAN_DEPTH) return false;
    s.stack[s.depth++] = v;
    return true;
}

// Pops a value the instruction releases.
bool pop_release(HandlerScan &s) {
    if (s.depth == 0) return false;
    PyObject *v = s.stack[--s.depth];
    return release_ok(s, v, false);
}

// A raw slot takes `v` (NULL clears it); its old value is released.
bool slot_write(HandlerScan &s, uint32_t i, PyObject *v) {
    if (!s.ns || i >= s.ns->u.fast.fast_count || !qel_ns_is_raw(s.ns, i)) return false;
    int w = written(s, i);
    PyObject *old;
    if (w >= 0) {
        old = s.slot_value[w];
        s.slot_value[w] = v;
    } else {
        if (s.slots == QEL_SCAN_SLOTS) return false;
        old = s.ns->fast[i];
        s.slot_index[s.slots] = i;
        s.slot_value[s.slots++] = v;
    }
    return release_ok(s, old, w < 0);
}

// An attribute read of the exception that runs no host code and reads what
// the records never change: the exception's type reads attributes
// generically, and the name finds either one of the base exception's getters
// of the arguments, the context, the cause or the suppress flag (never the
// traceback, which the synthetic frames extend), or nothing on the type and
// is looked up in an instance dictionary keyed by strings only.
// The value read is pushed.
bool exc_attr(HandlerScan &s, PyObject *name) {
    PyObject *exc = s.exc;
    PyTypeObject *type = Py_TYPE(exc);
    if (type->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) return false;
    PyObject *descr = _PyType_Lookup(type, name);
    auto *base = reinterpret_cast<PyBaseExceptionObject *>(exc);
    if (descr) {
        if (descr == exc_getters[0]) return push(s, base->args ? base->args : Py_None);
        if (descr == exc_getters[1]) return push(s, base->context ? base->context : Py_None);
        if (descr == exc_getters[2]) return push(s, base->cause ? base->cause : Py_None);
        if (descr == exc_getters[3]) return push(s, base->suppress_context ? Py_True : Py_False);
        return false;
    }
    if (type->tp_dictoffset != static_cast<Py_ssize_t>(offsetof(PyBaseExceptionObject, dict)) ||
        (type->tp_flags & (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES)))
        return false;
    PyObject *dict = base->dict;
    if (!dict || !PyDict_CheckExact(dict) || !qel_dict_has_str_keys_only(dict)) return false;
    PyObject *v = PyDict_GetItemWithError(dict, name);
    if (!v) {
        PyErr_Clear();
        return false;
    }
    return push(s, v);
}

// A CALL_FAST_ATTR that calls list.append on an exact list in a raw slot,
// with one argument, by the builtin-method path its warm METHOD slot takes
// (the call fast_attr_builtin makes); None is pushed.
bool list_append_call(HandlerScan &s, const QelOp *op) {
    const QelExtra *row = op->u.row;
    uint32_t ci = row->f[0].imm;
    bool raw = false;
    PyObject *obj = slot_peek(s, ci, &raw);
    if (!raw || !obj || is_mark(obj) || !PyList_CheckExact(obj) || row->f[2].imm != 1) return false;
    const QelCacheSlot *slot = op->slot;
    if (!slot || slot->kind != QEL_CACHE_METHOD) return false;
    const QelMethodCache &m = slot->u.method;
    if (m.mode != QEL_METHOD_DIRECT_METHOD_GUARDED || m.resolved != list_append_descr ||
        !method_guard_ok(m, &PyList_Type) || !method_slot_unshadowed(m, obj, &PyList_Type))
        return false;
    // The argument's reference on the stack goes once the list holds its own.
    if (!pop_release(s)) return false;
    return push(s, Py_None);
}

// What str(v) gives when making it runs no host code and reads nothing of
// the records: a host string, or a new one made from a host string, number,
// bool or None, or from the exception whose class formats it as the base
// exception does (from its arguments alone: none, or one such value). A
// mark stands for the result; NULL when making it may run host code.
PyObject *str_of(const HandlerScan &s, PyObject *v, bool top = true) {
    if (is_mark(v)) return QEL_SCAN_STRING;
    if (!v) return nullptr;
    if (PyUnicode_CheckExact(v) || PyLong_CheckExact(v) || PyFloat_CheckExact(v) || PyBool_Check(v) ||
        v == Py_None)
        return QEL_SCAN_STRING;
    if (!top || v != s.exc ||
        Py_TYPE(v)->tp_str != reinterpret_cast<PyTypeObject *>(PyExc_BaseException)->tp_str)
        return nullptr;
    PyObject *args = reinterpret_cast<PyBaseExceptionObject *>(v)->args;
    if (!args || !PyTuple_CheckExact(args) || PyTuple_GET_SIZE(args) > 1) return nullptr;
    if (PyTuple_GET_SIZE(args) == 0) return QEL_SCAN_STRING;
    return str_of(s, PyTuple_GET_ITEM(args, 0), false);
}

// Whether len(v) only reads a size: v is an exact host container or string.
bool len_reads_size(PyObject *v) {
    if (v == QEL_SCAN_STRING) return true;
    if (!v || v == QEL_SCAN_NUMBER) return false;
    return PyTuple_CheckExact(v) || PyList_CheckExact(v) || PyDict_CheckExact(v) ||
           PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PySet_CheckExact(v) ||
           PyFrozenSet_CheckExact(v);
}

// A call of len or str with the one argument on top of the stack: whichever
// opcode makes it, the builtin is reached through the host's vector call,
// which runs no host code for the arguments len_reads_size and str_of
// accept (an error it raises, such as a too deep recursion, is a raise).
// The argument is released and the result pushed.
bool builtin_call(HandlerScan &s, PyObject *callee) {
    if (s.depth == 0) return false;
    PyObject *arg = s.stack[s.depth - 1];
    PyObject *out = nullptr;
    if (callee == builtin_len) {
        if (len_reads_size(arg)) out = QEL_SCAN_NUMBER;
    } else if (callee == builtin_str) {
        out = str_of(s, arg);
    }
    if (!out || !pop_release(s)) return false;
    return push(s, out);
}

// An item read of the exact tuple on top of the stack at an exact int key
// within it, which runs no host code: the tuple is released and the element
// pushed.
bool tuple_item(HandlerScan &s, PyObject *key) {
    if (s.depth == 0) return false;
    PyObject *t = s.stack[s.depth - 1];
    if (is_mark(t) || !t || !PyTuple_CheckExact(t) || !key || !PyLong_CheckExact(key)) return false;
    int overflow = 0;
    long i = PyLong_AsLongAndOverflow(key, &overflow);
    if (overflow || i < 0 || i >= PyTuple_GET_SIZE(t)) return false;
    PyObject *item = PyTuple_GET_ITEM(t, i);
    return pop_release(s) && push(s, item);
}

// Whether the instruction runs as its opcode's handler would run it: it has
// that handler, or it is a FAST or CONST that starts a run and was given its
// run's head handler, which gives what the run's instructions give one
// after the other (heads are the only other handlers those two are given).
bool runs_as_its_opcode(const QelOp *op) {
    return op->fn == qel_op_handlers[op->op] || op->op == QEL_OP_FAST || op->op == QEL_OP_CONST;
}

}  // namespace

bool qel_unseen_handler(QelEvalState *es, QelDynNode *node, PyObject *exc) {
    const QelCode *code = es->code;
    if (!code || es->dyn_top != node || node->kind != QEL_DYN_TRY) return false;
    // Only the counts start at zero: no entry is read above them.
    HandlerScan s;
    s.es = es;
    s.exc = exc;
    s.depth = s.slots = s.ntaken = 0;
    PyObject *ns = es->namespace_;
    s.ns = ns && QelNamespace_CheckFast(ns) ? qel_ns_cast(ns) : nullptr;
    uint32_t pc = node->u.try_.handler_pc;
    for (int steps = 0; steps < QEL_SCAN_STEPS; steps++) {
        if (pc >= code->code_len) return false;
        const QelOp *op = &code->code[pc];
        if (op->op >= QEL_OPCODE_COUNT || !runs_as_its_opcode(op)) return false;
        bool raw = false;
        switch (op->op) {
        case QEL_OP_CONST:
            if (!push(s, op->u.obj)) return false;
            pc++;
            break;
        case QEL_OP_FAST: {
            PyObject *v = slot_peek(s, op->arg, &raw);
            if (!v || !push(s, v)) return false;
            pc++;
            break;
        }
        case QEL_OP_EXCEPTION:
            if (!push(s, exc)) return false;
            pc++;
            break;
        case QEL_OP_CHECK_EXCEPTION: {
            // The match compares classes (or tuples of them, or identity)
            // and releases the class popped; it is known here, since the
            // handled exception is `exc`.
            if (s.depth == 0) return false;
            PyObject *cls = s.stack[s.depth - 1];
            if (is_mark(cls)) return false;
            int match = PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(exc)), cls);
            if (!pop_release(s)) return false;
            pc = match ? pc + 1 : op->u.target->pc;
            break;
        }
        case QEL_OP_FAST_STORE:
            if (s.depth == 0) return false;
            if (!slot_write(s, op->arg, s.stack[--s.depth])) return false;
            pc++;
            break;
        case QEL_OP_FAST_CLEAR:
            if (!slot_write(s, op->arg, nullptr)) return false;
            pc++;
            break;
        case QEL_OP_POP:
            for (uint32_t i = 0; i < op->arg; i++) {
                if (!pop_release(s)) return false;
            }
            pc++;
            break;
        case QEL_OP_FAST_INPLACE_CONST:
        case QEL_OP_FAST_INPLACE: {
            // A raw slot holding a host number updated by a host number (the
            // constant, or the value popped): whichever body the site has
            // elected, it computes with the host's numbers only, stores a
            // number and releases numbers, and its error, if any, is a raise.
            uint32_t i = op->u.row->f[1].imm;
            PyObject *v = slot_peek(s, i, &raw);
            if (!raw || !numeric(v)) return false;
            if (op->op == QEL_OP_FAST_INPLACE_CONST) {
                if (!numeric(op->u.row->f[2].obj)) return false;
            } else {
                if (s.depth == 0 || !numeric(s.stack[s.depth - 1])) return false;
                s.depth--;
            }
            if (!slot_write(s, i, QEL_SCAN_NUMBER)) return false;
            pc++;
            break;
        }
        case QEL_OP_OBJECT_OPERAND:
        case QEL_OP_OBJECT_INPLACE: {
            // Two host numbers combined by an operator (the high byte; the
            // low one counts the operands): whichever body the site has
            // elected, it computes with the host's numbers only, releases
            // numbers and pushes one, and its error, if any, is a raise.
            if ((op->arg & 0xff) != 2 || s.depth < 2 || !numeric(s.stack[s.depth - 1]) ||
                !numeric(s.stack[s.depth - 2]))
                return false;
            s.depth -= 2;
            if (!push(s, QEL_SCAN_NUMBER)) return false;
            pc++;
            break;
        }
        case QEL_OP_OBJECT_OPERAND_CONST:
            // A host number on the stack combined with a number constant:
            // as for two popped numbers, the number popped is released and
            // the result pushed.
            if (s.depth == 0 || !numeric(s.stack[s.depth - 1]) || !numeric(op->u.row->f[1].obj))
                return false;
            s.depth--;
            if (!push(s, QEL_SCAN_NUMBER)) return false;
            pc++;
            break;
        case QEL_OP_FAST_ATTR: {
            PyObject *obj = slot_peek(s, op->u.row->f[0].imm, &raw);
            if (obj != exc || !exc_attr(s, op->u.row->f[1].obj)) return false;
            pc++;
            break;
        }
        case QEL_OP_ITEM_CONST:
            // An exact tuple read at an int constant within it: whichever
            // body the site has elected, it reads the element, runs no host
            // code and releases the tuple.
            if (!tuple_item(s, op->u.obj)) return false;
            pc++;
            break;
        case QEL_OP_ITEM: {
            // The same read with the key popped above the tuple: a key that
            // is not a mark was pushed by CONST or read from a slot, and
            // its release is weighed like any other.
            if (s.depth < 2) return false;
            PyObject *key = s.stack[s.depth - 1];
            if (is_mark(key) || !pop_release(s) || !tuple_item(s, key)) return false;
            pc++;
            break;
        }
        case QEL_OP_ATTR:
            // The same read of the exception, popped from the stack (the
            // handled-exception slot keeps it).
            if (s.depth == 0 || s.stack[s.depth - 1] != exc) return false;
            s.depth--;
            if (!exc_attr(s, op->u.obj)) return false;
            pc++;
            break;
        case QEL_OP_CALL_FAST_ATTR:
            if (!list_append_call(s, op)) return false;
            pc++;
            break;
        case QEL_OP_CALL_FAST: {
            // The callee stays in its slot.
            if (op->u.row->f[1].imm != 1) return false;
            PyObject *callee = slot_peek(s, op->u.row->f[0].imm, &raw);
            if (is_mark(callee) || !builtin_call(s, callee)) return false;
            pc++;
            break;
        }
        case QEL_OP_CALL: {
            // The callee lies below the argument and is released with it.
            if (op->arg != 1 || s.depth < 2) return false;
            PyObject *callee = s.stack[s.depth - 2];
            if (is_mark(callee)) return false;
            s.stack[s.depth - 2] = s.stack[s.depth - 1];
            s.depth--;
            if (!release_ok(s, callee, false) || !builtin_call(s, callee)) return false;
            pc++;
            break;
        }
        case QEL_OP_JUMP:
            pc = op->u.target->pc;
            break;
        case QEL_OP_POP_TRY:
            return true;
        default:
            return false;
        }
    }
    return false;
}
