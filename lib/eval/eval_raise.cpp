// Raise processing and traceback records: what a pending exception means for
// the running drive, the `__qelvani_dynchain__` records of the frames an
// error crossed or left behind, the synthetic host frames that make those
// frames show in host tracebacks, and the boundary raise that ends a drive.
#include "eval/eval_raise.h"

#include <frameobject.h>

#include <cstring>

#include "bytecode.h"
#include "compat_313.h"
#include "cont.h"
#include "domain.h"
#include "dynchain.h"
#include "dynchain/dyn_walk.h"
#include "eval/el_special.h"
#include "eval/eval_await.h"
#include "eval/eval_unseen.h"
#include "namespace.h"
#include "owned.h"
#include "xfer_goal.h"

// The exception-triple API is the one that hands a traceback out separately,
// which PyTraceBack_Here needs; the host marks it deprecated.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

// The context finished or failed at its root.
static inline void mark_dead(QelContext *ctx) {
    ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING | QEL_CTX_DEAD);
    ctx->flags |= QEL_CTX_DEAD;
}

// ---------------------------------------------------------------------------
// Records

// Stores a value under a record key, taking the value (NULL skips the key).
// A failing store is cleared: a record is best effort.
static void record_put(PyObject *rec, PyObject *key, PyObject *value) {
    if (!value) {
        PyErr_Clear();
        return;
    }
    if (PyDict_SetItem(rec, key, value) < 0) PyErr_Clear();
    Py_DECREF(value);
}

// A record is made with room for its seven keys and the "traced" mark added
// later, so that filling it never resizes it.
static constexpr Py_ssize_t QEL_RECORD_KEYS = 8;

// The record keys in their order; the shapes hold them with None values.
// shape[0] has the seven keys a record is made with, shape[1] "traced" as
// well, for a record whose synthetic frame is made at once. A record is a
// copy of a shape, which takes over the shape's table whole, with its
// values written into the copy's entries: one allocation instead of a
// table insertion per key. Each shape is filled by the stores a record
// made key by key gets, so both ways give the same table.
static PyObject **const record_keys[QEL_RECORD_KEYS] = {
    &qel_eval_str_rec_name, &qel_eval_str_rec_filename, &qel_eval_str_rec_line,
    &qel_eval_str_rec_col,  &qel_eval_str_rec_pc,       &qel_eval_str_rec_crossed,
    &qel_eval_str_rec_frame, &qel_eval_str_rec_traced};
static PyObject *record_shapes[2];

// What a record says of a frame's place: its code's name and file name
// (borrowed; None without code) and the position of its acting pc.
struct RecordPlace {
    PyObject *name;
    PyObject *filename;
    int line, col;
    uint32_t pc;
};

// The place of acting pc `pc` in `code` (NULL: a frame without code). A
// code's name, file name and positions never change.
static void record_place_at(QelCode *code, uint32_t pc, RecordPlace *p) {
    *p = RecordPlace{Py_None, Py_None, 0, 0, pc};
    if (!code) return;
    if (code->name) p->name = code->name;
    if (code->filename) p->filename = code->filename;
    qel_loc_lookup(reinterpret_cast<PyObject *>(code), p->pc, &p->line, &p->col);
}

static void record_place_of(QelDynFrame *frame, RecordPlace *p) {
    record_place_at(frame->u.frame.code, frame->u.frame.acting_pc, p);
}

static RecordPlace record_place(QelDynFrame *frame) {
    RecordPlace p;
    record_place_of(frame, &p);
    return p;
}

// The record made key by key: each value that cannot be made leaves its key
// out. NULL only when the dictionary cannot be made.
static PyObject *record_by_stores(const RecordPlace &p, uint32_t frame_id, int crossed) {
    PyObject *rec = _PyDict_NewPresized(QEL_RECORD_KEYS);
    if (!rec) return nullptr;
    record_put(rec, qel_eval_str_rec_name, Py_NewRef(p.name));
    record_put(rec, qel_eval_str_rec_filename, Py_NewRef(p.filename));
    record_put(rec, qel_eval_str_rec_line, PyLong_FromLong(p.line));
    record_put(rec, qel_eval_str_rec_col, PyLong_FromLong(p.col));
    record_put(rec, qel_eval_str_rec_pc, PyLong_FromUnsignedLong(p.pc));
    record_put(rec, qel_eval_str_rec_crossed, Py_NewRef(crossed ? Py_True : Py_False));
    record_put(rec, qel_eval_str_rec_frame, PyLong_FromUnsignedLong(frame_id));
    return rec;
}

// A new record of the frame with id `frame_id` at `p`, with "traced" True
// when `traced`; NULL only when the dictionary cannot be made (an exception
// set).
static PyObject *record_new(const RecordPlace &p, uint32_t frame_id, int crossed, bool traced) {
    Py_ssize_t n = traced ? QEL_RECORD_KEYS : QEL_RECORD_KEYS - 1;
    PyObject *v[QEL_RECORD_KEYS] = {Py_NewRef(p.name), Py_NewRef(p.filename), PyLong_FromLong(p.line),
                                    PyLong_FromLong(p.col), PyLong_FromUnsignedLong(p.pc),
                                    Py_NewRef(crossed ? Py_True : Py_False),
                                    PyLong_FromUnsignedLong(frame_id),
                                    traced ? Py_NewRef(Py_True) : nullptr};
    bool made = v[2] && v[3] && v[4] && v[6];
    PyObject *rec = made && record_shapes[traced] ? PyDict_Copy(record_shapes[traced]) : nullptr;
    if (rec && qel_dict_holds_entries(rec, n)) {
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject **slot = qel_dict_entry_value(rec, i);
            PyObject *none = *slot;
            *slot = v[i];
            Py_DECREF(none);
        }
        // Only the name and file name can be objects the collector follows.
        qel_dict_track_for(rec, v[0]);
        qel_dict_track_for(rec, v[1]);
        return rec;
    }
    // Without a copy of the shape (or with an int that could not be made),
    // the record is made key by key, which leaves out what it cannot make.
    Py_XDECREF(rec);
    PyErr_Clear();
    for (PyObject *o : v) Py_XDECREF(o);
    rec = record_by_stores(p, frame_id, crossed);
    if (rec && traced) record_put(rec, qel_eval_str_rec_traced, Py_NewRef(Py_True));
    return rec;
}

PyObject *dynchain_frame_meta(QelDynFrame *frame, int crossed) {
    RecordPlace p = record_place(frame);
    return record_new(p, qel_dynnode_id(frame), crossed, false);
}

// The frame id a record carries: true with it in *id when the item is a
// dictionary whose "frame" is an int (errors of the look-up cleared).
static bool record_frame_id(PyObject *item, unsigned long *id) {
    if (!PyDict_Check(item)) return false;
    // A look-up may run host code (a key's __eq__) that changes the record:
    // the record is held while it is looked at.
    qel::Own<> rec = qel::Own<>::borrow(item);
    PyObject *found = nullptr;
    if (PyDict_GetItemRef(rec.get(), qel_eval_str_rec_frame, &found) < 0) {
        PyErr_Clear();
        return false;
    }
    qel::Own<> v = qel::Own<>::steal(found);
    if (!v || !PyLong_Check(v.get())) return false;
    unsigned long have = PyLong_AsUnsignedLong(v.get());
    if (have == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    *id = have;
    return true;
}

int dynchain_record_has_frame(PyObject *list, QelDynFrame *frame) {
    unsigned long id = qel_dynnode_id(frame);
    // The list's length is read again for every step: a look-up may change it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        unsigned long have;
        if (record_frame_id(PyList_GET_ITEM(list, i), &have) && have == id) return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// What is known of the last long records list
//
// An error that crosses n frames asks n times whether its records list has
// a frame's record, and each catch on the way asks which records still need
// their synthetic frames: read record by record, that is quadratic in the
// depth. What the reads found in the last list of more than a few records is
// kept: the ids of its records' frames and how many of its first records are
// traced. It stands while the list has the size and the last record it had
// then: this unit only appends to a records list and marks its records traced
// in order, and updates what it keeps as it does; anything else that adds,
// removes or replaces a record changes one of the two. The list is held, so
// that its identity means it.

// Lists shorter than this are read whole.
static constexpr Py_ssize_t QEL_RECORDS_SCAN = 8;

struct RecordsMemo {
    PyObject *list;        // held; NULL when nothing is kept
    Py_ssize_t size;       // its size then
    PyObject *last;        // its last record then (the list holds it)
    Py_ssize_t traced;     // its records before this index are traced
    Py_ssize_t ids_upto;   // the frame ids of its records before this index are in `ids`
    uint32_t *ids;         // open-addressed set of frame ids (0: an empty entry)
    size_t cap;            // entries in `ids`, a power of two (0: none allocated)
    size_t count;          // ids in the set
};
static RecordsMemo memo;

static bool memo_describes(PyObject *list) {
    if (memo.list != list || PyList_GET_SIZE(list) != memo.size) return false;
    return memo.size == 0 || PyList_GET_ITEM(list, memo.size - 1) == memo.last;
}

// Starts over on `list`: nothing is known of it yet.
static void memo_reset(PyObject *list) {
    Py_XSETREF(memo.list, Py_NewRef(list));
    memo.size = PyList_GET_SIZE(list);
    memo.last = memo.size ? PyList_GET_ITEM(list, memo.size - 1) : nullptr;
    memo.traced = 0;
    memo.ids_upto = 0;
    memo.count = 0;
    if (memo.ids) std::memset(memo.ids, 0, memo.cap * sizeof(uint32_t));
}

static void memo_clear(void) {
    Py_CLEAR(memo.list);
    PyMem_Free(memo.ids);
    memo = RecordsMemo{};
}

static inline size_t memo_slot(uint32_t id) { return (id * 0x9E3779B1u) & (memo.cap - 1); }

static bool memo_ids_has(uint32_t id) {
    for (size_t h = memo_slot(id);; h = (h + 1) & (memo.cap - 1)) {
        if (memo.ids[h] == id) return true;
        if (!memo.ids[h]) return false;
    }
}

// Adds an id to the set, growing it first when it is half full; false when
// it cannot grow.
static bool memo_ids_add(uint32_t id) {
    if ((memo.count + 1) * 2 > memo.cap) {
        size_t cap = memo.cap ? memo.cap * 2 : 64;
        uint32_t *old = memo.ids;
        size_t old_cap = memo.cap;
        uint32_t *ids = static_cast<uint32_t *>(PyMem_Calloc(cap, sizeof(uint32_t)));
        if (!ids) return false;
        memo.ids = ids;
        memo.cap = cap;
        for (size_t i = 0; i < old_cap; i++) {
            if (!old[i]) continue;
            size_t h = memo_slot(old[i]);
            while (ids[h]) h = (h + 1) & (cap - 1);
            ids[h] = old[i];
        }
        PyMem_Free(old);
    }
    size_t h = memo_slot(id);
    while (memo.ids[h] && memo.ids[h] != id) h = (h + 1) & (memo.cap - 1);
    if (!memo.ids[h]) {
        memo.ids[h] = id;
        memo.count++;
    }
    return true;
}

// Reads the frame ids of the records the set does not have yet; false when
// that cannot be done (an allocation failed, or host code a look-up ran
// changed the list), and the set is then given up.
static bool memo_index(PyObject *list) {
    for (Py_ssize_t i = memo.ids_upto; i < memo.size; i++) {
        unsigned long id;
        // Ids are never 0 and fit 32 bits: any other value matches no frame.
        if (record_frame_id(PyList_GET_ITEM(list, i), &id) && id && id <= UINT32_MAX &&
            !memo_ids_add(static_cast<uint32_t>(id))) {
            memo_clear();
            return false;
        }
        if (!memo_describes(list)) {
            memo_clear();
            return false;
        }
    }
    memo.ids_upto = memo.size;
    return true;
}

// Whether the records list has the record of `frame`, as
// dynchain_record_has_frame answers: a frame that has no id yet has never
// been recorded; one re-raised through, the common case, has the last
// record; a long list answers from the ids kept of it.
static bool records_hold_frame(PyObject *list, QelDynFrame *frame) {
    if (frame->node_id == 0) {
        (void)qel_dynnode_id(frame);
        return false;
    }
    Py_ssize_t n = PyList_GET_SIZE(list);
    unsigned long have;
    if (n && record_frame_id(PyList_GET_ITEM(list, n - 1), &have) && have == frame->node_id) return true;
    if (n < QEL_RECORDS_SCAN) return dynchain_record_has_frame(list, frame);
    if (!memo_describes(list)) memo_reset(list);
    if (!memo_index(list)) return dynchain_record_has_frame(list, frame);
    return memo_ids_has(frame->node_id);
}

// `rec`, the record of `frame`, was appended to `list`: what is kept of the
// list before the append stands after it.
static void memo_appended(PyObject *list, PyObject *rec, QelDynFrame *frame) {
    if (memo.list != list) return;
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n != memo.size + 1 || PyList_GET_ITEM(list, n - 1) != rec ||
        (memo.size && PyList_GET_ITEM(list, n - 2) != memo.last)) {
        memo_clear();
        return;
    }
    memo.size = n;
    memo.last = rec;
    if (memo.ids_upto == n - 1) {
        if (!memo_ids_add(frame->node_id)) return memo_clear();
        memo.ids_upto = n;
    }
}

// Whether an exception of this type keeps its records attribute as a plain
// entry of its instance dictionary: the type keeps that dictionary where
// BaseException does (not shared-key, not managed), uses the generic
// attribute access both ways, and neither it nor a base defines the name.
// Reading the attribute is then a look-up in the dictionary (none when
// there is no dictionary yet) and storing it a store into the dictionary,
// made first when missing, as the generic access does.
static bool records_type_is_plain(PyTypeObject *type) {
    return type->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(PyBaseExceptionObject, dict)) &&
           type->tp_getattro == PyObject_GenericGetAttr && type->tp_setattro == PyObject_GenericSetAttr &&
           !(type->tp_flags & (Py_TPFLAGS_MANAGED_DICT | Py_TPFLAGS_INLINE_VALUES)) &&
           !((type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
             reinterpret_cast<PyHeapTypeObject *>(type)->ht_cached_keys) &&
           !_PyType_Lookup(type, qel_eval_str_dynchain);
}

// The answers of records_type_is_plain, by type and version tag: the host
// gives a type a new tag whenever the type or a base changes, and never
// gives a tag twice, so an entry holds no reference.
struct PlainRecordsType {
    PyTypeObject *type;
    unsigned int version;
    bool plain;
};
static constexpr size_t QEL_PLAIN_RECORDS_TYPES = 8;
static PlainRecordsType plain_records_types[QEL_PLAIN_RECORDS_TYPES];

static bool records_plain(PyObject *exc) {
    PyTypeObject *type = Py_TYPE(exc);
    if (!PyExceptionInstance_Check(exc)) return false;
    size_t slot = (reinterpret_cast<uintptr_t>(type) >> 4) % QEL_PLAIN_RECORDS_TYPES;
    PlainRecordsType &e = plain_records_types[slot];
    unsigned int version = type->tp_version_tag;
    if (version && e.type == type && e.version == version) return e.plain;
    bool plain = records_type_is_plain(type);
    // The look-up has given the type its tag when it had none.
    version = type->tp_version_tag;
    if (version) e = PlainRecordsType{type, version, plain};
    return plain;
}

// The exception's records list (a new reference) when it has one; errors are
// cleared and give NULL.
static PyObject *records_of(PyObject *exc) {
    PyObject *list = nullptr;
    if (records_plain(exc)) {
        PyObject *dict = reinterpret_cast<PyBaseExceptionObject *>(exc)->dict;
        if (!dict) return nullptr;
        if (PyDict_CheckExact(dict)) {
            if (PyDict_GetItemRef(dict, qel_eval_str_dynchain, &list) < 0) {
                PyErr_Clear();
                return nullptr;
            }
            if (list && !PyList_Check(list)) Py_CLEAR(list);
            return list;
        }
    }
    if (PyObject_GetOptionalAttr(exc, qel_eval_str_dynchain, &list) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    if (list && !PyList_Check(list)) Py_CLEAR(list);
    return list;
}

// Stores the records list as the exception's attribute: 0, or -1 with an
// exception set.
static int records_store(PyObject *exc, PyObject *list) {
    if (records_plain(exc)) {
        PyObject **dictptr = &reinterpret_cast<PyBaseExceptionObject *>(exc)->dict;
        if (!*dictptr) {
            *dictptr = PyDict_New();
            if (!*dictptr) return -1;
        }
        return PyDict_SetItem(*dictptr, qel_eval_str_dynchain, list);
    }
    return PyObject_SetAttr(exc, qel_eval_str_dynchain, list);
}

// A new records list holding `rec` (taken), or an empty one when there is
// no record; NULL when no list can be made (the error cleared).
static PyObject *records_list_new(PyObject *rec) {
    PyObject *list = rec ? PyList_New(1) : nullptr;
    if (list) {
        PyList_SET_ITEM(list, 0, rec);
        return list;
    }
    Py_XDECREF(rec);
    PyErr_Clear();
    list = PyList_New(0);
    if (!list) PyErr_Clear();
    return list;
}

// Appends a new record of `frame` to `list`; a failure is cleared.
static void records_append(PyObject *list, QelDynFrame *frame, int crossed) {
    PyObject *rec = dynchain_frame_meta(frame, crossed);
    if (!rec || PyList_Append(list, rec) < 0) {
        PyErr_Clear();
    } else {
        memo_appended(list, rec, frame);
    }
    Py_XDECREF(rec);
}

// Records `frame` in the records of the exception `exc` (an instance),
// unless they have its record already; `crossed` is the record's flag.
static void record_frame(PyObject *exc, QelDynFrame *frame, int crossed) {
    PyObject *list = records_of(exc);
    if (!list) {
        list = records_list_new(dynchain_frame_meta(frame, crossed));
        if (list && records_store(exc, list) < 0) PyErr_Clear();
        Py_XDECREF(list);
        return;
    }
    if (!records_hold_frame(list, frame)) records_append(list, frame, crossed);
    Py_DECREF(list);
}

void qel_eval_note_crossed_frame(QelEvalState *es) {
    if (!es || !es->frame || !qel_eval_error_pending(es)) return;
    // The frames crossed before, whose records wait, come first.
    qel_eval_make_pending_catch();
    QelEvalState_FlushLiveRegsToFrame(es);
    // A frame standing for a demand drive's root is recorded as that root is
    // when an error leaves its drive: left behind, not crossed.
    int crossed = !qel_dyn_is_demand_root(es->frame);
    PyObject *exc = qel_eval_take_error(es);
    if (PyExceptionInstance_Check(exc)) record_frame(exc, es->frame, crossed);
    if (es->frame->u.frame.resume_kind == &qel_special_resume_kind)
        qel_special_error_leaving(es->frame, &exc);
    qel_eval_restore_error(es, exc);
}

// ---------------------------------------------------------------------------
// Synthetic host frames

// The empty code objects of the synthetic frames, by file name, name (NULL
// for "<module>") and line. A frame stands for a place in compiled code, and
// the same places are raised through again and again (a loop that raises and
// catches makes one frame per pass): their code objects, which nothing ever
// runs or changes, are made once. Each entry holds its key and code.
struct SyntheticCode {
    PyObject *filename;
    PyObject *name;
    int line;
    PyCodeObject *code;
};
static constexpr size_t QEL_SYNTHETIC_CODES = 64;
static SyntheticCode synthetic_codes[QEL_SYNTHETIC_CODES];

static inline SyntheticCode *synthetic_code_entry(PyObject *filename, PyObject *name, int line) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(filename)) * 0x9E3779B97F4A7C15ull;
    h ^= static_cast<uint64_t>(reinterpret_cast<uintptr_t>(name)) * 0xC2B2AE3D27D4EB4Full;
    h ^= static_cast<uint64_t>(static_cast<uint32_t>(line)) * 0x165667B19E3779F9ull;
    return &synthetic_codes[(h * 0x9E3779B97F4A7C15ull) >> 58];
}


// The empty code object named after a record at its line (a new reference),
// made with PyCode_NewEmpty the first time; NULL with an exception set.
static PyCodeObject *synthetic_code(PyObject *filename, PyObject *name, int line) {
    PyObject *key_name = name && PyUnicode_Check(name) ? name : nullptr;
    SyntheticCode *e = synthetic_code_entry(filename, key_name, line);
    if (e->code && e->filename == filename && e->name == key_name && e->line == line) {
        return reinterpret_cast<PyCodeObject *>(Py_NewRef(e->code));
    }
    const char *file_text = PyUnicode_AsUTF8(filename);
    if (!file_text) return nullptr;
    const char *name_text = "<module>";
    if (key_name) {
        name_text = PyUnicode_AsUTF8(key_name);
        if (!name_text) return nullptr;
    }
    PyCodeObject *code = PyCode_NewEmpty(file_text, name_text, line);
    if (!code) return nullptr;
    // The entry is complete before what it replaces is released.
    PyObject *held[3] = {e->filename, e->name, reinterpret_cast<PyObject *>(e->code)};
    e->filename = Py_NewRef(filename);
    e->name = Py_XNewRef(key_name);
    e->line = line;
    e->code = reinterpret_cast<PyCodeObject *>(Py_NewRef(code));
    for (PyObject *o : held) Py_XDECREF(o);
    return code;
}

// The globals of every synthetic frame start as a copy of this shape,
// {"__name__": "qelvani.native", "__qelvani_trace__": None}, filled as two
// stores into a new dictionary fill it; the copy's trace entry then gets
// the records list.
static PyObject *globals_shape;

// The globals of a synthetic frame for `records`: a new dictionary, NULL
// with an exception set.
static PyObject *synthetic_globals(PyObject *records) {
    PyObject *globals = globals_shape ? PyDict_Copy(globals_shape) : nullptr;
    if (globals && qel_dict_holds_entries(globals, 2)) {
        PyObject **slot = qel_dict_entry_value(globals, 1);
        PyObject *none = *slot;
        *slot = Py_NewRef(records);
        Py_DECREF(none);
        qel_dict_track_for(globals, records);
        return globals;
    }
    Py_XDECREF(globals);
    PyErr_Clear();
    globals = PyDict_New();
    if (!globals || PyDict_SetItem(globals, qel_eval_str_name, qel_eval_str_native) < 0 ||
        PyDict_SetItem(globals, qel_eval_str_trace, records) < 0) {
        Py_XDECREF(globals);
        return nullptr;
    }
    return globals;
}

// A host frame standing for one record: an empty code object named after the
// record at its line, with globals that mark it as native and carry the
// records. `ts` is the current thread state (NULL: looked up). A new
// reference, or NULL with an exception set.
static PyFrameObject *synthetic_frame(PyThreadState *ts, PyObject *filename, PyObject *name, int line,
                                      PyObject *records) {
    qel::Own<PyCodeObject> code = qel::Own<PyCodeObject>::steal(synthetic_code(filename, name, line));
    if (!code) return nullptr;
    qel::Own<> globals = qel::Own<>::steal(synthetic_globals(records));
    if (!globals) return nullptr;
    return PyFrame_New(ts ? ts : PyThreadState_Get(), code.get(), globals.get(), nullptr);
}

// Makes the synthetic frame for one untraced record and adds it to the
// exception's traceback. Every failure only skips the record.
static void inject_record(PyObject **type, PyObject **value, PyObject **tb, PyObject *rec,
                          PyObject *records) {
    if (PyDict_SetItem(rec, qel_eval_str_rec_traced, Py_True) < 0) {
        PyErr_Clear();
        return;
    }
    // Each value is held as it is read: a look-up may run host code (a key's
    // __eq__) that changes the record.
    PyObject *filename = nullptr, *name = nullptr, *line_obj = nullptr;
    if (PyDict_GetItemRef(rec, qel_eval_str_rec_filename, &filename) < 0 ||
        (filename && PyDict_GetItemRef(rec, qel_eval_str_rec_name, &name) < 0) ||
        (filename && PyDict_GetItemRef(rec, qel_eval_str_rec_line, &line_obj) < 0)) {
        PyErr_Clear();
    }
    qel::Own<> hold_file = qel::Own<>::steal(filename);
    qel::Own<> hold_name = qel::Own<>::steal(name);
    qel::Own<> hold_line = qel::Own<>::steal(line_obj);
    if (!filename || !PyUnicode_Check(filename) || !line_obj) return;
    int line = PyLong_Check(line_obj) ? PyLong_AsInt(line_obj) : 0;
    if (line == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        line = 0;
    }
    PyFrameObject *frame = synthetic_frame(nullptr, filename, name, line, records);
    if (!frame) {
        PyErr_Clear();
        return;
    }
    // The triple is kept so that a failure to extend the traceback can put
    // the exception back exactly as it was.
    PyObject *keep_type = Py_XNewRef(*type), *keep_value = Py_XNewRef(*value), *keep_tb = Py_XNewRef(*tb);
    PyErr_Restore(*type, *value, *tb);
    int failed = PyTraceBack_Here(frame) < 0;
    Py_DECREF(frame);
    if (failed) {
        PyErr_Clear();
        *type = keep_type;
        *value = keep_value;
        *tb = keep_tb;
        return;
    }
    Py_XDECREF(keep_type);
    Py_XDECREF(keep_value);
    Py_XDECREF(keep_tb);
    PyErr_Fetch(type, value, tb);
}

void qel_eval_inject_recorded_frames(PyObject **type, PyObject **value, PyObject **tb) {
    if (!*value) return;
    PyObject *list = records_of(*value);
    if (!list) return;
    // The records before the first that may be untraced are passed over.
    Py_ssize_t i = memo_describes(list) ? memo.traced : 0;
    for (; i < PyList_GET_SIZE(list); i++) {
        PyObject *rec = PyList_GET_ITEM(list, i);
        if (!PyDict_Check(rec)) continue;
        Py_INCREF(rec);
        PyObject *traced = PyDict_GetItemWithError(rec, qel_eval_str_rec_traced);
        if (!traced && PyErr_Occurred()) PyErr_Clear();
        if (traced != Py_True) inject_record(type, value, tb, rec, list);
        Py_DECREF(rec);
    }
    // Every record is traced now, unless host code the frames ran changed
    // the list meanwhile.
    if (memo_describes(list)) {
        memo.traced = memo.size;
    } else if (PyList_GET_SIZE(list) >= QEL_RECORDS_SCAN && memo.list != list) {
        memo_reset(list);
        memo.traced = memo.size;
    }
    Py_DECREF(list);
    if (*tb && *value && PyExceptionInstance_Check(*value)) {
        if (PyException_SetTraceback(*value, *tb) < 0) PyErr_Clear();
    }
}

// Adds `frame` to the traceback of `exc` (an exception instance, borrowed),
// as PyTraceBack_Here does for the pending exception; a failure is cleared
// and leaves the traceback as it was. Nothing may be pending.
static void traceback_add(PyThreadState *ts, PyObject *exc, PyFrameObject *frame) {
    qel_error_restore_on(ts, Py_NewRef(exc));
    // On failure the pending error is the failure, with the exception as
    // its context; either way what is pending is let go.
    (void)PyTraceBack_Here(frame);
    Py_XDECREF(qel_error_take_on(ts));
}

// The first record of an exception that has none (crossed, of the frame with
// id `frame_id` at `p`), and its synthetic frame, made together: the new
// list holds the record only, so the record is marked traced from the start
// and its frame is made from the values it was made with, as
// qel_eval_inject_recorded_frames would make it. Nothing may be pending.
static void record_first(PyThreadState *ts, PyObject *exc, const RecordPlace &p, uint32_t frame_id) {
    PyObject *list = records_list_new(record_new(p, frame_id, 1, true));
    if (!list) return;
    if (records_store(exc, list) < 0) {
        PyErr_Clear();
    } else if (PyList_GET_SIZE(list) == 1 && PyUnicode_Check(p.filename)) {
        PyFrameObject *f = synthetic_frame(ts, p.filename, p.name, p.line, list);
        if (f) {
            traceback_add(ts, exc, f);
            Py_DECREF(f);
        } else {
            PyErr_Clear();
        }
    }
    Py_DECREF(list);
}

// ---------------------------------------------------------------------------
// Records nothing has seen yet
//
// Most of what a raise costs is its records and synthetic frames, and most
// exceptions die without anything looking at them: a parser's error crosses
// a few frames and is caught by a handler that counts it, reads its
// position and lets it go. So while nothing can look at a fresh exception,
// its records are kept unmade: the raise walk notes each frame it crosses,
// in order, with what its record is made of, as long as the steps between
// run no host code (frames going back to their caches, loops and finished
// try regions, each releasing only what frees nothing that runs code), and
// a TRY whose handler cannot look at the exception before its region closes
// (eval_unseen) adds the catching frame and keeps the lot. The records are
// made, exactly as the walk and the catch would have made them, as soon as
// anything could look: the walk reaching any other step, the catch of a
// handler that could look, a raise (it chains the exception as a context or
// raises it again), a poll (signal handlers, collections and other threads
// run there), the end of the region when the exception outlives it, and any
// other way the region goes. Only one exception waits at a time: nothing
// that waits makes a call that could raise another, and nothing gives the
// global lock away.

// What one unmade record is made of: the frame's code (held; NULL for a
// frame without code) and acting pc, which give its place, and its id.
struct UnmadeRecord {
    QelCode *code;
    uint32_t pc;
    uint32_t frame_id;
};

// The most records kept unmade; a walk crossing more makes them.
static constexpr uint32_t QEL_UNMADE_RECORDS = 32;

// The exception whose records wait (held; NULL when none), its thread, the
// TRY whose catch keeps them (NULL while the walk goes on) and the records,
// innermost first, all "crossed".
struct Unmade {
    PyObject *exc;
    PyThreadState *ts;
    QelDynNode *node;
    uint32_t count;
    UnmadeRecord recs[QEL_UNMADE_RECORDS];
};
static Unmade unmade;

QelDynNode *qel_eval_pending_catch_node = nullptr;

// Adds the frame's record unless one for its id is there; false when full.
static bool unmade_add(QelDynFrame *frame) {
    uint32_t id = qel_dynnode_id(frame);
    for (uint32_t i = 0; i < unmade.count; i++) {
        if (unmade.recs[i].frame_id == id) return true;
    }
    if (unmade.count == QEL_UNMADE_RECORDS) return false;
    UnmadeRecord &r = unmade.recs[unmade.count++];
    r.code = frame->u.frame.code;
    Py_XINCREF(reinterpret_cast<PyObject *>(r.code));
    r.pc = frame->u.frame.acting_pc;
    r.frame_id = id;
    return true;
}

// Takes the waiting records out (the caller releases them with
// unmade_release): nothing waits afterwards.
static Unmade *unmade_take(Unmade *out) {
    *out = Unmade{};
    out->exc = unmade.exc;
    out->ts = unmade.ts;
    out->node = unmade.node;
    out->count = unmade.count;
    for (uint32_t i = 0; i < unmade.count; i++) out->recs[i] = unmade.recs[i];
    unmade.exc = nullptr;
    unmade.node = nullptr;
    unmade.count = 0;
    qel_eval_pending_catch_node = nullptr;
    return out;
}

static void unmade_release(Unmade *u) {
    for (uint32_t i = 0; i < u->count; i++) Py_XDECREF(reinterpret_cast<PyObject *>(u->recs[i].code));
    Py_XDECREF(u->exc);
}

// Makes the records of `u` on its exception (which has none), with their
// synthetic frames when `traced`: the list and records the walk's notes and
// the catch would have made, each record marked traced from the start and
// its frame made from the values it was made with, innermost first, as
// qel_eval_inject_recorded_frames would make them. A record that cannot be
// made is left out, and so is its frame. Nothing may be pending.
static void unmade_make(Unmade *u, bool traced) {
    PyObject *exc = u->exc;
    if (!exc || !u->count) return;
    RecordPlace places[QEL_UNMADE_RECORDS];
    uint32_t listed[QEL_UNMADE_RECORDS];
    uint32_t n = 0;
    for (uint32_t i = 0; i < u->count; i++) record_place_at(u->recs[i].code, u->recs[i].pc, &places[i]);
    PyObject *first = record_new(places[0], u->recs[0].frame_id, 1, traced);
    if (first) listed[n++] = 0;
    PyObject *list = records_list_new(first);
    if (!list) return;
    for (uint32_t i = 1; i < u->count; i++) {
        PyObject *rec = record_new(places[i], u->recs[i].frame_id, 1, traced);
        if (rec && PyList_Append(list, rec) == 0) {
            listed[n++] = i;
        } else {
            PyErr_Clear();
        }
        Py_XDECREF(rec);
    }
    if (records_store(exc, list) < 0) {
        PyErr_Clear();
    } else if (traced) {
        for (uint32_t i = 0; i < n; i++) {
            const RecordPlace &p = places[listed[i]];
            if (!PyUnicode_Check(p.filename)) continue;
            PyFrameObject *f = synthetic_frame(u->ts, p.filename, p.name, p.line, list);
            if (f) {
                traceback_add(u->ts, exc, f);
                Py_DECREF(f);
            } else {
                PyErr_Clear();
            }
        }
    }
    Py_DECREF(list);
}

// Makes what waits, as it would have been made: with the frames when a
// catch keeps it (the catch makes them), without while the walk goes on. A
// pending error is kept aside.
static void unmade_make_now(void) {
    if (!unmade.exc) return;
    Unmade u;
    unmade_take(&u);
    PyObject *aside = qel_error_take_on(u.ts);
    unmade_make(&u, u.node != nullptr);
    qel_error_restore_on(u.ts, aside);
    unmade_release(&u);
}

void qel_eval_make_pending_catch(void) { unmade_make_now(); }

void qel_eval_crossed_records_due(void) {
    if (unmade.exc && !unmade.node) unmade_make_now();
}

void qel_eval_pending_catch_gives_back(QelDynNode *node) {
    if (qel_eval_pending_catch_node != node) return;
    // The handled exception is about to be let go. Held by the thread's
    // handled-exception slot and by the waiting records only, it dies then,
    // unseen.
    PyThreadState *ts = unmade.ts ? unmade.ts : PyThreadState_Get();
    if (Py_REFCNT(unmade.exc) == 2 && ts->exc_info && ts->exc_info->exc_value == unmade.exc) {
        Unmade u;
        unmade_take(&u);
        unmade_release(&u);
        return;
    }
    unmade_make_now();
}

// Whether the exception (an instance) has no records yet and keeps them as a
// plain entry of an instance dictionary that is missing, or keyed by strings
// only and watched by no extension: making its first record then runs no
// host code, neither in the record's store nor in the look-ups that find it
// again.
static bool records_fresh(PyObject *exc) {
    if (!records_plain(exc)) return false;
    PyObject *dict = reinterpret_cast<PyBaseExceptionObject *>(exc)->dict;
    if (!dict) return true;
    if (!PyDict_CheckExact(dict) || !qel_dict_has_str_keys_only(dict) || qel_dict_watched(dict)) return false;
    PyObject *list = records_of(exc);
    Py_XDECREF(list);
    return list == nullptr;
}

// Whether something runs when `exc` is freed that could look at it: a
// finaliser of its class (its own `__del__` or a base's), or a weak
// reference to it, whose callback runs then.
static bool death_observed(PyObject *exc) {
    PyTypeObject *type = Py_TYPE(exc);
    if (type->tp_finalize || type->tp_del) return true;
    return type->tp_weaklistoffset && *_PyObject_GET_WEAKREFS_LISTPTR_FROM_OFFSET(exc);
}

// Whether the records of `exc` may wait: a fresh exception that only the
// error indicator (and the waiting records) hold, whose freeing runs
// nothing that could look at it (the records are dropped when it dies
// unseen), whose instance dictionary, when it has one, is its own alone (it
// is where the records go), with no extension watching function and code
// objects come and go (a synthetic frame makes both), and no other
// exception waiting.
static bool records_may_wait(PyThreadState *ts, PyObject *exc) {
    if (unmade.exc && unmade.exc != exc) return false;
    Py_ssize_t holders = unmade.exc == exc ? 2 : 1;
    if (Py_REFCNT(exc) != holders || !PyExceptionInstance_Check(exc) || death_observed(exc)) return false;
    PyObject *dict = reinterpret_cast<PyBaseExceptionObject *>(exc)->dict;
    if ((dict && Py_REFCNT(dict) != 1) || !records_fresh(exc)) return false;
    return !qel_object_watchers_active(ts ? ts : PyThreadState_Get());
}

void qel_eval_note_crossed_frame_unseen(QelEvalState *es) {
    if (!es || !es->frame || !qel_eval_error_pending(es)) return;
    // Without the thread state in hand the record is made at once.
    if (!es->tstate) return qel_eval_note_crossed_frame(es);
    QelEvalState_FlushLiveRegsToFrame(es);
    PyObject *exc = es->tstate->current_exception;
    if (unmade.exc == exc) {
        if (!unmade.node && unmade_add(es->frame)) return;
    } else if (!unmade.exc && records_may_wait(es->tstate, exc)) {
        unmade.exc = Py_NewRef(exc);
        unmade.ts = es->tstate;
        if (unmade_add(es->frame)) return;
    }
    qel_eval_note_crossed_frame(es);
}

PyObject *qel_eval_take_caught(QelEvalState *es, QelDynNode *node) {
    QelEvalState_FlushLiveRegsToFrame(es);
    PyObject *exc = qel_eval_take_error(es);
    QelDynFrame *frame = es->frame;
    // Held by the waiting records and here only.
    bool waiting = exc && unmade.exc == exc && !unmade.node && Py_REFCNT(exc) == 2;
    if (waiting && frame) {
        // The frames the walk crossed wait; the catching frame is added, and
        // the lot waits on when the handler cannot look, else is made now,
        // with the synthetic frames the catch makes.
        if (unmade_add(frame)) {
            if (node->kind == QEL_DYN_TRY && qel_unseen_handler(es, node, exc)) {
                unmade.node = node;
                qel_eval_pending_catch_node = node;
                return exc;
            }
            Unmade u;
            unmade_take(&u);
            unmade_make(&u, true);
            unmade_release(&u);
            return exc;
        }
    }
    // Anything else that waits is made first, as the walk would have made it.
    qel_eval_crossed_records_due();
    if (!exc || !PyExceptionInstance_Check(exc)) return exc;
    if (frame && node->kind == QEL_DYN_TRY && records_may_wait(es->tstate, exc) &&
        qel_unseen_handler(es, node, exc)) {
        // Filled where it stays. The frame gets its id now, as the record
        // would give it.
        unmade.exc = Py_NewRef(exc);
        unmade.ts = es->tstate;
        unmade_add(frame);
        unmade.node = node;
        qel_eval_pending_catch_node = node;
        return exc;
    }
    if (frame && records_fresh(exc)) {
        RecordPlace place = record_place(frame);
        record_first(es->tstate, exc, place, qel_dynnode_id(frame));
        return exc;
    }
    if (frame) record_frame(exc, frame, 1);
    PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    PyObject *tb = PyException_GetTraceback(exc);
    qel_eval_inject_recorded_frames(&type, &exc, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return exc;
}

// A shape: a dictionary filled by stores of None under the first `n`
// record keys, presized as a record is.
static PyObject *record_shape_new(Py_ssize_t n) {
    PyObject *shape = _PyDict_NewPresized(QEL_RECORD_KEYS);
    for (Py_ssize_t i = 0; shape && i < n; i++) {
        if (PyDict_SetItem(shape, *record_keys[i], Py_None) < 0) Py_CLEAR(shape);
    }
    return shape;
}

int qel_eval_raise_init(void) {
    if (qel_unseen_init() < 0) return -1;
    if (!record_shapes[0] && !(record_shapes[0] = record_shape_new(QEL_RECORD_KEYS - 1))) return -1;
    if (!record_shapes[1] && !(record_shapes[1] = record_shape_new(QEL_RECORD_KEYS))) return -1;
    if (!globals_shape) {
        PyObject *g = PyDict_New();
        if (!g || PyDict_SetItem(g, qel_eval_str_name, qel_eval_str_native) < 0 ||
            PyDict_SetItem(g, qel_eval_str_trace, Py_None) < 0) {
            Py_XDECREF(g);
            return -1;
        }
        globals_shape = g;
    }
    return 0;
}

void qel_eval_raise_clear(void) {
    qel_eval_make_pending_catch();
    memo_clear();
    qel_unseen_clear();
    for (PyObject *&shape : record_shapes) Py_CLEAR(shape);
    Py_CLEAR(globals_shape);
    for (PlainRecordsType &e : plain_records_types) e = PlainRecordsType{};
    for (SyntheticCode &e : synthetic_codes) {
        PyObject *held[3] = {e.filename, e.name, reinterpret_cast<PyObject *>(e.code)};
        e = SyntheticCode{};
        for (PyObject *o : held) Py_XDECREF(o);
    }
}

// ---------------------------------------------------------------------------
// The boundary raise

// The chain top the context's frames are found from: the live chain of the
// state running it on this thread, else its frozen chain.
static QelDynNode *chain_top_of(QelContext *ctx, QelEvalState *es) {
    if (es && es->ctx == ctx) return es->dyn_top;
    if (ctx && (ctx->flags & QEL_CTX_RUNNING)) {
        QelEvalState *live = qel_tls_active_eval_for_ctx(ctx);
        if (live) return live->dyn_top;
    }
    return ctx ? ctx->dyn_top : nullptr;
}

// Whether an exception leaving the drive gets records and synthetic frames:
// GeneratorExit itself and continuation requests travel without them.
static bool wants_records(PyObject *type, PyObject *value) {
    if (!value || !type) return false;
    if (type == PyExc_GeneratorExit) return false;
    if (QelvaniContinuationApply && PyType_Check(type) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject *>(type),
                         reinterpret_cast<PyTypeObject *>(QelvaniContinuationApply))) {
        return false;
    }
    return true;
}

// Completes the exception's records: one "crossed" False record for every
// frame from `top` down to, not including, `stop` (NULL: the bottom of the
// chain) that has none, after the records it has. They go into the list the
// exception already carries, made when it has none: an error that leaves
// one drive after another on its way out (recursion through host code into
// compiled code) gives every boundary the same list, so that each adds only
// its own frames' records and the cost stays linear in the depth.
static void record_remaining_frames(PyObject *value, QelDynNode *top, QelDynNode *stop) {
    qel::Own<> list = qel::Own<>::steal(records_of(value));
    if (!list) {
        list = qel::Own<>::steal(PyList_New(0));
        if (!list) {
            PyErr_Clear();
            return;
        }
        if (records_store(value, list.get()) < 0) {
            PyErr_Clear();
            return;
        }
    }
    for (QelDynNode *n = top; n && n != stop; n = n->parent) {
        if (n->kind != QEL_DYN_FRAME) continue;
        QelDynFrame *f = qel_dyn_as_frame(n);
        if (!records_hold_frame(list.get(), f)) records_append(list.get(), f, 0);
    }
}

void qel_eval_prepare_boundary_raise(QelContext *ctx, QelEvalState *es) {
    qel_eval_crossed_records_due();
    if (es) QelEvalState_FlushLiveRegsToFrame(es);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (wants_records(type, value) && PyExceptionInstance_Check(value)) {
        record_remaining_frames(value, chain_top_of(ctx, es), nullptr);
        qel_eval_inject_recorded_frames(&type, &value, &tb);
    }
    PyErr_Restore(type, value, tb);
    if (ctx) mark_dead(ctx);
    if (es) es->terminal = 1;
}

// The records and synthetic frames of the boundary raise, limited to the
// frames down to the drive-root frame; the drive goes on.
void qel_eval_prepare_drive_root_raise(QelEvalState *es, QelDynFrame *root) {
    QelEvalState_FlushLiveRegsToFrame(es);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (wants_records(type, value) && PyExceptionInstance_Check(value)) {
        record_remaining_frames(value, es->dyn_top, root->parent);
        qel_eval_inject_recorded_frames(&type, &value, &tb);
    }
    PyErr_Restore(type, value, tb);
}

// ---------------------------------------------------------------------------
// Raise processing

// True when `obj` is a captured continuation of either type.
static bool is_continuation(PyObject *obj) { return QelPyContinuation_Check(obj); }

// A continuation request: invoke it here when it targets this context,
// otherwise it must travel out of this drive to the one that owns the token.
static QelOpResult process_continuation_apply(QelEvalState *es) {
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) {
        PyErr_SetString(PyExc_RuntimeError, "QelvaniContinuationApply: missing exception value");
        return qel_op_result(QEL_RES_RAISE);
    }
    qel::Own<> hold = qel::Own<>::steal(exc);
    qel::Own<> target = qel::Own<>::steal(PyObject_GetAttr(exc, qel_eval_str_target));
    if (!target) return qel_op_result(QEL_RES_RAISE);
    PyObject *token = reinterpret_cast<PyObject *>(QelEvalState_Token(es));
    if (token && target.get() == token) {
        qel::Own<> cont = qel::Own<>::steal(PyObject_GetAttr(exc, qel_eval_str_continuation));
        if (!cont) return qel_op_result(QEL_RES_RAISE);
        if (!is_continuation(cont.get())) {
            PyErr_Format(PyExc_TypeError,
                         "QelvaniContinuationApply.continuation must be Continuation or "
                         "DelimitedContinuation, got %R",
                         cont.get());
            return qel_op_result(QEL_RES_RAISE);
        }
        qel::Own<> args = qel::Own<>::steal(PyObject_GetAttr(exc, qel_eval_str_args));
        if (!args) return qel_op_result(QEL_RES_RAISE);
        if (!PyTuple_Check(args.get())) {
            PyErr_Format(PyExc_TypeError, "QelvaniContinuationApply.args must be tuple, got %R", args.get());
            return qel_op_result(QEL_RES_RAISE);
        }
        PyObject *resume = PyTuple_GET_SIZE(args.get()) ? PyTuple_GET_ITEM(args.get(), 0) : Py_None;
        QelContinuation *k = reinterpret_cast<QelPyContinuation *>(cont.get())->captured;
        if (k && qel_invoke_continuation(es, k, resume, cont.get()) == 0) return qel_op_result(QEL_RES_REPROLOGUE);
        qel_xfer_goal_abandon_all(es);
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_RuntimeError, k ? "QelvaniContinuationApply: invoke failed without PyErr"
                                                  : "QelvaniContinuationApply: invalid continuation");
        }
        return qel_op_result(QEL_RES_RAISE);
    }
    // The request belongs to another drive: this chain is unwound (down to a
    // generator node at its bottom, if any) and the request raised again at
    // the boundary, so that it reaches the host code between the two drives.
    QelDynNode *bottom = es->dyn_top;
    while (bottom && bottom->parent) bottom = bottom->parent;
    QelDynNode *seam = bottom && bottom->kind == QEL_DYN_GEN ? bottom : nullptr;
    QelXferGoal *goal = qel_xfer_goal_new(nullptr, seam, exc, QEL_DYN_NO_PC, nullptr, 1);
    if (!goal) return qel_op_result(QEL_RES_RAISE);
    qel_xfer_goal_push(es, goal);
    return qel_op_result(QEL_RES_REPROLOGUE);
}

// Whether the pending exception is a continuation request, as
// PyErr_ExceptionMatches answers, without asking the host for the thread.
static bool pending_is_continuation_apply(QelEvalState *es) {
    PyThreadState *ts = es->tstate;
    if (!ts) return PyErr_ExceptionMatches(QelvaniContinuationApply);
    PyObject *exc = ts->current_exception;
    return PyErr_GivenExceptionMatches(reinterpret_cast<PyObject *>(Py_TYPE(exc)), QelvaniContinuationApply);
}

QelOpResult process_raise(QelEvalState *es) {
    // A raise while a handler waits with its exception's records unmade: the
    // exception may be raised again or become the new one's context.
    qel_eval_catch_records_due();
    if (!qel_eval_error_pending(es)) {
        PyErr_SetString(PyExc_SystemError, "process_raise: no exception set");
        qel_eval_prepare_boundary_raise(es->ctx, es);
        return qel_op_result(QEL_RES_RAISE);
    }
    Py_CLEAR(es->pending_value);
    if (QelvaniContinuationApply && pending_is_continuation_apply(es)) {
        return process_continuation_apply(es);
    }
    // Any other error abandons the pending transfers. A failure in the root
    // frame of a generator body spliced onto a consumer is left to the raise
    // walk, which records the frame, finishes the generator once and tears
    // its span down.
    qel_xfer_goal_abandon_all(es);
    QelDynFrame *f = es->frame;
    if (f && !f->u.frame.code && f->u.frame.resume_kind) return qel_op_result(QEL_RES_REPROLOGUE);
    QelOpResult r = qel_dyn_unwind_raise(es);
    switch (r.kind) {
    case QEL_RES_REPROLOGUE:
        return r;
    case QEL_RES_AWAIT:
        es->ctx->flags &= ~static_cast<uint32_t>(QEL_CTX_RUNNING);
        es->ctx->suspension_event = QEL_SUSP_AWAIT;
        return r;
    case QEL_RES_FATAL:
        Py_XDECREF(r.val);
        mark_dead(es->ctx);
        es->terminal = 1;
        return qel_op_result(QEL_RES_FATAL);
    default:
        Py_XDECREF(r.val);
        return qel_op_result(QEL_RES_RAISE);
    }
}
