// Views of CPython 3.13 object layouts and interpreter state that the runtime
// reads directly, one section each: the thread's eval-breaker word, shared
// instance keys and managed dictionaries, dictionary entries and version
// tags, watcher bits, the collector's tracking links, the reference tracer,
// code flags, immortal reference counts, the range iterator and the host
// evaluator's current instruction.
//
// The layouts come from the host's own internal headers, which are included
// here and nowhere else. They need Py_BUILD_CORE; Py_BUILD_CORE_MODULE makes
// their inline functions reach the thread state through the exported accessor
// rather than the interpreter's own thread-local variable. Both macros are
// defined only around the includes so the rest of a unit sees the public
// interface. Where the runtime keeps a layout of its own that must match the
// host's, a static_assert pins it.
#pragma once

#include "lib.h"

#if !defined(Py_BUILD_CORE)
#define Py_BUILD_CORE 1
#define QEL_COMPAT_313_UNDEF_CORE 1
#endif
#if !defined(Py_BUILD_CORE_MODULE)
#define Py_BUILD_CORE_MODULE 1
#define QEL_COMPAT_313_UNDEF_CORE_MODULE 1
#endif
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include "internal/pycore_call.h"
#include "internal/pycore_ceval.h"
#include "internal/pycore_dict.h"
#include "internal/pycore_frame.h"
#include "internal/pycore_gc.h"
#include "internal/pycore_interp.h"
#include "internal/pycore_long.h"
#include "internal/pycore_object.h"
#include "internal/pycore_range.h"
#include "opcode_ids.h"
#pragma clang diagnostic pop
#if defined(QEL_COMPAT_313_UNDEF_CORE)
#undef Py_BUILD_CORE
#undef QEL_COMPAT_313_UNDEF_CORE
#endif
#if defined(QEL_COMPAT_313_UNDEF_CORE_MODULE)
#undef Py_BUILD_CORE_MODULE
#undef QEL_COMPAT_313_UNDEF_CORE_MODULE
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(Py_GIL_DISABLED)
#error "the runtime's layout views assume the host build with the global lock"
#endif

// ---- The pending exception ------------------------------------------------

// Takes the pending exception of the thread `ts` (owned, NULL when none;
// NULL `ts`: the current thread's, looked up) and leaves its error
// indicator clear, as PyErr_GetRaisedException does.
static inline PyObject *qel_error_take_on(PyThreadState *ts) {
    if (!ts) return PyErr_GetRaisedException();
    PyObject *exc = ts->current_exception;
    ts->current_exception = nullptr;
    return exc;
}

// Makes `exc` (taken; may be NULL) the pending exception of `ts` (NULL: the
// current thread's), releasing one still pending, as
// PyErr_SetRaisedException does.
static inline void qel_error_restore_on(PyThreadState *ts, PyObject *exc) {
    if (!ts) {
        PyErr_SetRaisedException(exc);
        return;
    }
    PyObject *old = ts->current_exception;
    ts->current_exception = exc;
    Py_XDECREF(old);
}

// ---- The eval-breaker word ------------------------------------------------

// The host's eval-breaker word of a thread state.
typedef uintptr_t QelBreakerWord;
static_assert(sizeof(QelBreakerWord) == sizeof(((PyThreadState *)nullptr)->eval_breaker),
              "the breaker word must be the thread state's eval_breaker");
static_assert(_PY_GIL_DROP_REQUEST_BIT == 1u, "bit 0 of the breaker is the lock-drop request");

// Stands in for the breaker word when there is no thread state. It reads 1 so
// that every test of the word takes the slow path. Each unit that includes
// this header has its own read-only copy.
static const QelBreakerWord qelvani_breaker_always = 1;

// The address of the current thread state's eval-breaker word, or of
// qelvani_breaker_always when there is no thread state.
static inline const volatile QelBreakerWord *qelvani_eval_breaker_locate(void) {
    PyThreadState *ts = PyThreadState_GetUnchecked();
    if (!ts) return &qelvani_breaker_always;
    return &ts->eval_breaker;
}

// True when there is a thread state and the host asks it to drop the global
// lock (bit 0 of its eval-breaker word).
static inline bool qelvani_gil_drop_requested(void) {
    PyThreadState *ts = PyThreadState_GetUnchecked();
    if (!ts) return false;
    const volatile QelBreakerWord *word = &ts->eval_breaker;
    return (*word & _PY_GIL_DROP_REQUEST_BIT) != 0;
}

// ---- Shared dictionary keys -----------------------------------------------

// One entry of str-keyed or split keys.
struct QelSharedKeyEntry {
    PyObject *me_key;
    PyObject *me_value;
};

// The header of the host's dictionary keys object. `dk_kind` is 0 for general
// keys, 1 for str keys and 2 for split keys. The index table holds
// 2**dk_log2_index_bytes bytes and the entry array follows it.
struct QelSharedKeys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[];
};

static_assert(DICT_KEYS_GENERAL == 0 && DICT_KEYS_UNICODE == 1 && DICT_KEYS_SPLIT == 2,
              "dictionary key kinds");
static_assert(sizeof(QelSharedKeys) == sizeof(PyDictKeysObject), "keys header size");
static_assert(offsetof(QelSharedKeys, dk_refcnt) == offsetof(PyDictKeysObject, dk_refcnt));
static_assert(offsetof(QelSharedKeys, dk_log2_size) == offsetof(PyDictKeysObject, dk_log2_size));
static_assert(offsetof(QelSharedKeys, dk_log2_index_bytes) ==
              offsetof(PyDictKeysObject, dk_log2_index_bytes));
static_assert(offsetof(QelSharedKeys, dk_kind) == offsetof(PyDictKeysObject, dk_kind));
static_assert(offsetof(QelSharedKeys, dk_version) == offsetof(PyDictKeysObject, dk_version));
static_assert(offsetof(QelSharedKeys, dk_usable) == offsetof(PyDictKeysObject, dk_usable));
static_assert(offsetof(QelSharedKeys, dk_nentries) == offsetof(PyDictKeysObject, dk_nentries));
static_assert(offsetof(QelSharedKeys, dk_indices) == offsetof(PyDictKeysObject, dk_indices));
static_assert(sizeof(QelSharedKeyEntry) == sizeof(PyDictUnicodeEntry), "str-keyed entry size");
static_assert(offsetof(QelSharedKeyEntry, me_key) == offsetof(PyDictUnicodeEntry, me_key));
static_assert(offsetof(QelSharedKeyEntry, me_value) == offsetof(PyDictUnicodeEntry, me_value));

// The entry array of a str-keyed or split keys object: it starts right after
// the index table.
static inline QelSharedKeyEntry *qel_shared_key_entries(QelSharedKeys *keys) {
    return reinterpret_cast<QelSharedKeyEntry *>(keys->dk_indices +
                                                 ((size_t)1 << keys->dk_log2_index_bytes));
}

// True when two exact str objects hold the same text, decided without a
// call: the same object; else the same length, the same kind (the host keeps
// every str in the narrowest kind its text fits, so equal texts share it) and
// the same code units. Two interned str that are not the same object differ,
// since interning keeps one object per text; two whose hashes are both
// cached and differ differ too. Both must be exact str.
[[gnu::always_inline]] static inline bool qel_str_equal(PyObject *a, PyObject *b) {
    if (a == b) return true;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b)) return false;
    if (PyUnicode_CHECK_INTERNED(a) && PyUnicode_CHECK_INTERNED(b)) return false;
    int kind = PyUnicode_KIND(a);
    if (kind != (int)PyUnicode_KIND(b)) return false;
    Py_hash_t ha = reinterpret_cast<PyASCIIObject *>(a)->hash;
    Py_hash_t hb = reinterpret_cast<PyASCIIObject *>(b)->hash;
    if (ha != -1 && hb != -1 && ha != hb) return false;
    return memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)n * (size_t)kind) == 0;
}

// Finds `name` among the cached instance keys of a heap type. Answers 1 with
// the entry's position in *index when the type is a heap type whose cached
// keys are str-keyed or split and an entry below dk_nentries holds the name
// (the same object, or both exact str and equal; the first match wins, and
// positions above 0xFFFFFFFF never match); else 0. Raises nothing: comparing
// two exact str objects cannot fail or run code. The keys are usually
// interned, like the names of compiled code, so qel_str_equal turns most
// other keys away on their flags and lengths.
static inline int qel_type_value_index(PyTypeObject *type, PyObject *name, uint32_t *index) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return 0;
    QelSharedKeys *keys =
        reinterpret_cast<QelSharedKeys *>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys);
    if (!keys || keys->dk_kind == DICT_KEYS_GENERAL) return 0;
    QelSharedKeyEntry *entries = qel_shared_key_entries(keys);
    Py_ssize_t n = keys->dk_nentries;
    if (n > (Py_ssize_t)UINT32_MAX + 1) n = (Py_ssize_t)UINT32_MAX + 1;
    bool name_is_str = PyUnicode_CheckExact(name);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *key = entries[i].me_key;
        if (key == name ||
            (key && name_is_str && PyUnicode_CheckExact(key) && qel_str_equal(key, name))) {
            *index = (uint32_t)i;
            return 1;
        }
    }
    return 0;
}

// True when the cached instance keys of a heap type are split keys with room
// for another name: the host's store of an attribute they lack, into an
// object whose inline values are valid, then adds the name to them.
static inline bool qel_type_keys_have_room(PyTypeObject *type) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    QelSharedKeys *keys =
        reinterpret_cast<QelSharedKeys *>(reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys);
    return keys && keys->dk_kind == DICT_KEYS_SPLIT && keys->dk_usable > 0;
}

// ---- Calls of builtin functions --------------------------------------------

// The host's bracket around every call of a builtin function's C code: the
// thread's C recursion counter goes down for the call (RecursionError "...
// while calling a Python object" when it is spent; nonzero then, and the
// counter is as before) and back up after it, so a call made directly
// reaches the same depth as the host's own call would.
static inline int qel_enter_builtin_call(PyThreadState *ts) {
    return _Py_EnterRecursiveCallTstate(ts, " while calling a Python object");
}
static inline void qel_leave_builtin_call(PyThreadState *ts) { _Py_LeaveRecursiveCallTstate(ts); }

// The host's check of a call's result: a result returned with an exception
// set, or NULL without one, becomes the host's SystemError naming the
// callable. Only those two cases need the call.
static inline PyObject *qel_check_call_result(PyThreadState *ts, PyObject *callable,
                                              PyObject *result) {
    if (result ? ts->current_exception != nullptr : ts->current_exception == nullptr) [[unlikely]]
        return _Py_CheckFunctionResult(ts, callable, result, nullptr);
    return result;
}

// ---- Dictionary versions --------------------------------------------------

// The version tag of a dictionary: every change made to it through the host
// gives it a new value, drawn from one counter that only grows, and watching
// it sets bits in it, so an unchanged tag on the same live dictionary means
// unchanged contents and no watcher. The field is marked deprecated for
// extensions; this host still keeps it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
static inline uint64_t qel_dict_version(PyObject *dict) {
    return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#pragma clang diagnostic pop

// ---- Combined dictionaries ------------------------------------------------

// True when `dict` (an exact dict) keeps its keys and values in one table
// whose first `n` entries are all in use: a copy of a dictionary filled by
// `n` stores and never deleted from, whose entry i holds the i-th key stored.
static inline bool qel_dict_holds_entries(PyObject *dict, Py_ssize_t n) {
    PyDictObject *mp = reinterpret_cast<PyDictObject *>(dict);
    return mp->ma_values == nullptr && mp->ma_used == n && mp->ma_keys->dk_nentries == n;
}

// The value slot of entry i of a dictionary that qel_dict_holds_entries
// describes, whichever kind its keys are.
static inline PyObject **qel_dict_entry_value(PyObject *dict, Py_ssize_t i) {
    PyDictKeysObject *keys = reinterpret_cast<PyDictObject *>(dict)->ma_keys;
    if (DK_IS_UNICODE(keys)) return &DK_UNICODE_ENTRIES(keys)[i].me_value;
    return &DK_ENTRIES(keys)[i].me_value;
}

// True when every key of `dict` (an exact dict) is an exact str: a look-up
// of a str key then compares strings only and runs no host code.
static inline bool qel_dict_has_str_keys_only(PyObject *dict) {
    return DK_IS_UNICODE(reinterpret_cast<PyDictObject *>(dict)->ma_keys);
}

// True when an extension watches `dict` (an exact dict): each change of it
// then calls the watcher, which may run host code.
// The watcher bits live in the version tag, which the host marks deprecated
// for other uses.
static inline bool qel_dict_watched(PyObject *dict) {
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
    return (reinterpret_cast<PyDictObject *>(dict)->ma_version_tag & DICT_WATCHER_MASK) != 0;
#pragma clang diagnostic pop
}

// After a value was written into a dictionary's entry directly: the
// collector starts tracking the dictionary when the value is one it must
// follow, as a store into the dictionary would have made it.
static inline void qel_dict_track_for(PyObject *dict, PyObject *value) {
    if (!_PyObject_GC_IS_TRACKED(dict) && _PyObject_GC_MAY_BE_TRACKED(value)) PyObject_GC_Track(dict);
}

// ---- Watchers ---------------------------------------------------------------

// True when an extension of the interpreter of `ts` watches function or code
// objects being made and freed.
static inline bool qel_object_watchers_active(PyThreadState *ts) {
    return ts->interp->active_func_watchers != 0 || ts->interp->active_code_watchers != 0;
}

// ---- Object layouts -------------------------------------------------------

static_assert(Py_TPFLAGS_INLINE_VALUES == (1UL << 2), "inline-values type flag");
static_assert(MANAGED_DICT_OFFSET == -3 * (Py_ssize_t)sizeof(PyObject *),
              "the managed dictionary slot is three pointers before the object");

// True when the type's instances keep their attribute values inline.
static inline bool qel_type_has_inline_values(PyTypeObject *type) {
    return (type->tp_flags & Py_TPFLAGS_INLINE_VALUES) != 0;
}

// Records a value just stored into the empty entry `index` of an object's
// inline values: the entry joins the block's insertion order, which its
// dictionary (`__dict__`, `vars()`) follows once made, as the host's own
// store of a new attribute records it.
static inline void qel_inline_values_added(PyDictValues *values, uint32_t index) {
    _PyDictValues_AddToInsertionOrder(values, static_cast<Py_ssize_t>(index));
}

// The managed dictionary of an object whose type has Py_TPFLAGS_MANAGED_DICT:
// borrowed, null while the instance has none.
static inline PyObject *qel_managed_dict_peek(PyObject *obj) {
    return reinterpret_cast<PyObject *>(_PyObject_ManagedDictPointer(obj)->dict);
}

// True when the collector tracks the object; the object's type must take part
// in garbage collection.
static inline bool qel_gc_is_tracked(PyObject *obj) { return _PyObject_GC_IS_TRACKED(obj) != 0; }

// Starts tracking an untracked object of a collected type in the young
// generation of `interp`, as the host's own tracking links it, without
// looking the interpreter up through the thread.
static inline void qel_gc_track_in(PyInterpreterState *interp, PyObject *obj) {
    PyGC_Head *gc = _Py_AS_GC(obj);
    PyGC_Head *generation0 = interp->gc.generation0;
    PyGC_Head *last = reinterpret_cast<PyGC_Head *>(generation0->_gc_prev);
    _PyGCHead_SET_NEXT(last, gc);
    _PyGCHead_SET_PREV(gc, last);
    _PyGCHead_SET_NEXT(gc, generation0);
    generation0->_gc_prev = reinterpret_cast<uintptr_t>(gc);
}

// Stops the collector tracking an object when it tracks it, as
// PyObject_GC_UnTrack does, without the call.
static inline void qel_gc_untrack(PyObject *obj) {
    if (_PyObject_GC_IS_TRACKED(obj)) _PyObject_GC_UNTRACK(obj);
}

// ---- Reference tracer -----------------------------------------------------

// Reports obj to the reference tracer set with PyRefTracer_SetTracer, when
// there is one, as gone (PyRefTracer_DESTROY) or as new (PyRefTracer_CREATE):
// what the host's own free lists report when they take an object back and
// hand it out again.
static inline void qel_ref_trace(PyObject *obj, PyRefTracerEvent event) {
    const _reftracer_runtime_state &tracer = _PyRuntime.ref_tracer;
    if (tracer.tracer_func) tracer.tracer_func(obj, event, tracer.tracer_data);
}

static_assert(CO_ITERABLE_COROUTINE == 0x100, "iterable-coroutine code flag");

// True when the generator's code carries the iterable-coroutine flag (a
// generator made awaitable by types.coroutine). `gen` must be a host generator.
static inline bool qel_gen_is_iterable_coroutine(PyObject *gen) {
    _PyInterpreterFrame *frame =
        reinterpret_cast<_PyInterpreterFrame *>(reinterpret_cast<PyGenObject *>(gen)->gi_iframe);
    return (_PyFrame_GetCode(frame)->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

// Makes the object immortal: its reference count becomes the host's immortal
// value unless it already is immortal.
static inline void qel_immortalize(PyObject *obj) {
    if (!_Py_IsImmortal(obj)) obj->ob_refcnt = _Py_IMMORTAL_REFCNT;
}

// ---- Range iterators --------------------------------------------------------

// One step of the host's iterator over a range of C longs (exactly
// PyRangeIter_Type), as its next slot takes it: the value at start, start
// advanced by step, one value fewer left. False, nothing changed, when none
// is left. The advance past the last value wraps rather than overflowing.
static inline bool qel_range_iter_step(PyObject *iter, long *value) {
    _PyRangeIterObject *r = reinterpret_cast<_PyRangeIterObject *>(iter);
    if (r->len <= 0) return false;
    long v = r->start;
    r->start = static_cast<long>(static_cast<unsigned long>(v) + static_cast<unsigned long>(r->step));
    r->len--;
    *value = v;
    return true;
}

// ---- The host evaluator's current instruction -----------------------------

// True when the innermost frame of the running thread is a Python frame
// executing SEND, the step of an `await` or `yield from`: the host evaluator
// then takes the value out of a StopIteration its receiver raises and drops
// the exception at once, before any Python code runs. A specialised SEND_GEN
// that fell back on the general step counts too. An entry frame of C code,
// any other instruction (an instrumented one included) or no frame at all
// answers false.
static inline bool qel_host_frame_at_send(void) {
    PyThreadState *ts = PyThreadState_GetUnchecked();
    _PyInterpreterFrame *frame = ts ? ts->current_frame : nullptr;
    if (!frame || frame->owner == FRAME_OWNED_BY_CSTACK || !frame->instr_ptr) return false;
    uint8_t code = frame->instr_ptr->op.code;
    return code == SEND || code == SEND_GEN;
}
