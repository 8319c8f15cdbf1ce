// Raise processing and traceback records: what a pending exception means for
// the running drive, the `__qelvani_dynchain__` records of the frames an
// error crossed or left behind, the synthetic host frames that make those
// frames show in host tracebacks, and the boundary raise that ends a drive.
#include "eval/eval_raise.h"

#include <frameobject.h>

#include "bytecode.h"
#include "cont.h"
#include "domain.h"
#include "dynchain.h"
#include "dynchain/dyn_walk.h"
#include "eval/eval_await.h"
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

PyObject *dynchain_frame_meta(QelDynFrame *frame, int crossed) {
    PyObject *rec = _PyDict_NewPresized(QEL_RECORD_KEYS);
    if (!rec) return nullptr;
    QelCode *code = frame->u.frame.code;
    PyObject *name = (code && code->name) ? code->name : Py_None;
    PyObject *filename = (code && code->filename) ? code->filename : Py_None;
    int line = 0, col = 0;
    if (code) qel_loc_lookup(reinterpret_cast<PyObject *>(code), frame->u.frame.acting_pc, &line, &col);
    record_put(rec, qel_eval_str_rec_name, Py_NewRef(name));
    record_put(rec, qel_eval_str_rec_filename, Py_NewRef(filename));
    record_put(rec, qel_eval_str_rec_line, PyLong_FromLong(line));
    record_put(rec, qel_eval_str_rec_col, PyLong_FromLong(col));
    record_put(rec, qel_eval_str_rec_pc, PyLong_FromUnsignedLong(frame->u.frame.acting_pc));
    record_put(rec, qel_eval_str_rec_crossed, Py_NewRef(crossed ? Py_True : Py_False));
    record_put(rec, qel_eval_str_rec_frame, PyLong_FromUnsignedLong(qel_dynnode_id(frame)));
    return rec;
}

int dynchain_record_has_frame(PyObject *list, QelDynFrame *frame) {
    unsigned long id = qel_dynnode_id(frame);
    // A look-up may run host code (a key's __eq__) that changes the list or
    // the record: each record is held while it is looked at, and the list's
    // length is read again for every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject *item = PyList_GET_ITEM(list, i);
        if (!PyDict_Check(item)) continue;
        qel::Own<> rec = qel::Own<>::borrow(item);
        PyObject *found = nullptr;
        if (PyDict_GetItemRef(rec.get(), qel_eval_str_rec_frame, &found) < 0) {
            PyErr_Clear();
            continue;
        }
        qel::Own<> v = qel::Own<>::steal(found);
        if (!v || !PyLong_Check(v.get())) continue;
        unsigned long have = PyLong_AsUnsignedLong(v.get());
        if (have == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        if (have == id) return 1;
    }
    return 0;
}

// The exception's records list (a new reference) when it has one; errors are
// cleared and give NULL.
static PyObject *records_of(PyObject *exc) {
    // When the exception's type neither defines the attribute nor customises
    // attribute access, the attribute is what the instance dictionary holds:
    // a fresh exception (no dictionary yet) has none, and an exception that
    // already carries records is answered by one dictionary look-up.
    PyTypeObject *type = Py_TYPE(exc);
    PyObject *list = nullptr;
    if (PyExceptionInstance_Check(exc) &&
        type->tp_dictoffset == static_cast<Py_ssize_t>(offsetof(PyBaseExceptionObject, dict)) &&
        type->tp_getattro == PyObject_GenericGetAttr && !_PyType_Lookup(type, qel_eval_str_dynchain)) {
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

void qel_eval_note_crossed_frame(QelEvalState *es) {
    if (!es || !es->frame || !PyErr_Occurred()) return;
    QelEvalState_FlushLiveRegsToFrame(es);
    // A frame standing for a demand drive's root is recorded as that root is
    // when an error leaves its drive: left behind, not crossed.
    int crossed = !(es->frame->u.frame.frame_flags & QEL_FRAME_DEMAND_ROOT);
    PyObject *exc = PyErr_GetRaisedException();
    if (PyExceptionInstance_Check(exc)) {
        PyObject *list = records_of(exc);
        if (!list) {
            // A new list, made with its one record in place.
            PyObject *rec = dynchain_frame_meta(es->frame, crossed);
            list = rec ? PyList_New(1) : nullptr;
            if (list) {
                PyList_SET_ITEM(list, 0, rec);
            } else {
                Py_XDECREF(rec);
                PyErr_Clear();
                list = PyList_New(0);
            }
            if (list && PyObject_SetAttr(exc, qel_eval_str_dynchain, list) < 0) PyErr_Clear();
            if (!list) PyErr_Clear();
            Py_XDECREF(list);
        } else {
            if (!dynchain_record_has_frame(list, es->frame)) {
                PyObject *rec = dynchain_frame_meta(es->frame, crossed);
                if (!rec || PyList_Append(list, rec) < 0) PyErr_Clear();
                Py_XDECREF(rec);
            }
            Py_DECREF(list);
        }
    }
    PyErr_SetRaisedException(exc);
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

void qel_eval_raise_clear(void) {
    for (SyntheticCode &e : synthetic_codes) {
        PyObject *held[3] = {e.filename, e.name, reinterpret_cast<PyObject *>(e.code)};
        e = SyntheticCode{};
        for (PyObject *o : held) Py_XDECREF(o);
    }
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

// A host frame standing for one record: an empty code object named after the
// record at its line, with globals that mark it as native and carry the
// records. A new reference, or NULL with an exception set.
static PyFrameObject *synthetic_frame(PyObject *filename, PyObject *name, int line, PyObject *records) {
    qel::Own<PyCodeObject> code = qel::Own<PyCodeObject>::steal(synthetic_code(filename, name, line));
    if (!code) return nullptr;
    qel::Own<> globals = qel::Own<>::steal(PyDict_New());
    if (!globals) return nullptr;
    if (PyDict_SetItem(globals.get(), qel_eval_str_name, qel_eval_str_native) < 0) return nullptr;
    if (PyDict_SetItem(globals.get(), qel_eval_str_trace, records) < 0) return nullptr;
    return PyFrame_New(PyThreadState_Get(), code.get(), globals.get(), nullptr);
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
    PyFrameObject *frame = synthetic_frame(filename, name, line, records);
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); i++) {
        PyObject *rec = PyList_GET_ITEM(list, i);
        if (!PyDict_Check(rec)) continue;
        Py_INCREF(rec);
        PyObject *traced = PyDict_GetItemWithError(rec, qel_eval_str_rec_traced);
        if (!traced && PyErr_Occurred()) PyErr_Clear();
        if (traced != Py_True) inject_record(type, value, tb, rec, list);
        Py_DECREF(rec);
    }
    Py_DECREF(list);
    if (*tb && *value && PyExceptionInstance_Check(*value)) {
        if (PyException_SetTraceback(*value, *tb) < 0) PyErr_Clear();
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

// Builds the exception's final records list: its own records, then one
// "crossed" False record for every frame still on the chain that has none.
static void record_remaining_frames(PyObject *value, QelDynNode *top) {
    qel::Own<> list = qel::Own<>::steal(PyList_New(0));
    if (!list) {
        PyErr_Clear();
        return;
    }
    PyObject *old = records_of(value);
    if (old) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(old); i++) {
            PyObject *rec = PyList_GET_ITEM(old, i);
            if (!PyDict_Check(rec)) continue;
            if (PyList_Append(list.get(), rec) < 0) PyErr_Clear();
        }
        Py_DECREF(old);
    }
    for (QelDynNode *n = top; n; n = n->parent) {
        if (n->kind != QEL_DYN_FRAME) continue;
        QelDynFrame *f = qel_dyn_as_frame(n);
        if (dynchain_record_has_frame(list.get(), f)) continue;
        PyObject *rec = dynchain_frame_meta(f, 0);
        if (!rec || PyList_Append(list.get(), rec) < 0) PyErr_Clear();
        Py_XDECREF(rec);
    }
    if (PyObject_SetAttr(value, qel_eval_str_dynchain, list.get()) < 0) PyErr_Clear();
}

void qel_eval_prepare_boundary_raise(QelContext *ctx, QelEvalState *es) {
    if (es) QelEvalState_FlushLiveRegsToFrame(es);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (wants_records(type, value) && PyExceptionInstance_Check(value)) {
        record_remaining_frames(value, chain_top_of(ctx, es));
        qel_eval_inject_recorded_frames(&type, &value, &tb);
    }
    PyErr_Restore(type, value, tb);
    if (ctx) mark_dead(ctx);
    if (es) es->terminal = 1;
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

QelOpResult process_raise(QelEvalState *es) {
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "process_raise: no exception set");
        qel_eval_prepare_boundary_raise(es->ctx, es);
        return qel_op_result(QEL_RES_RAISE);
    }
    Py_CLEAR(es->pending_value);
    if (QelvaniContinuationApply && PyErr_ExceptionMatches(QelvaniContinuationApply)) {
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
