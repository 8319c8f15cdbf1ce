// The match data types: Datum (a matched value with its source position and
// capture binding), DatumIter (a Datum-yielding walk over a held list),
// DatumFrame (a capture dict that remembers what it matched) and MatchResult
// (a run's outcome, its captures dict made when first read), with the result
// free list and the pool of capture dicts kept for reuse. Deallocations of
// match data nested past a fixed depth go through the host's trashcan, so a
// long chain of them frees without exhausting the C stack.
#include "matcher/match_types.h"

#include <cstring>

#include "compat_313.h"
#include "owned.h"
#include "pair.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Deallocation nesting

// The deallocations of match data (Datum, DatumIter, DatumFrame, MatchResult)
// now running one inside another. Past DATA_DEALLOC_NESTING each one goes
// through the host's trashcan, which defers the deepest, so that a long
// chain of them, each holding the next, is freed without exhausting the C
// stack, while a shallow one does not ask for the thread state.
static int data_dealloc_depth = 0;
static constexpr int DATA_DEALLOC_NESTING = 50;

template <void (*Free)(PyObject *), destructor Self>
[[gnu::noinline]] static void data_dealloc_nested(PyObject *o) {
    Py_TRASHCAN_BEGIN(o, Self)
    Free(o);
    Py_TRASHCAN_END
}

// Frees o, whose deallocation is Self and which is no longer tracked (the
// trashcan may keep it for later), with Free.
template <void (*Free)(PyObject *), destructor Self>
static inline void data_dealloc(PyObject *o) {
    if (data_dealloc_depth >= DATA_DEALLOC_NESTING) [[unlikely]] {
        data_dealloc_nested<Free, Self>(o);
        return;
    }
    data_dealloc_depth++;
    Free(o);
    data_dealloc_depth--;
}

// ---------------------------------------------------------------------------
// Datum

PyObject *qel_datum_new(PyObject *datum, PyObject *position, PyObject *binding) {
    QelDatum *d = PyObject_GC_New(QelDatum, &QelDatum_Type);
    if (!d) return nullptr;
    d->datum = Py_NewRef(datum);
    d->position = Py_NewRef(position ? position : Py_None);
    d->binding = Py_NewRef(binding ? binding : Py_None);
    PyObject_GC_Track(d);
    return reinterpret_cast<PyObject *>(d);
}

void qel_datum_set_binding(PyObject *d, PyObject *name) {
    QelDatum *self = reinterpret_cast<QelDatum *>(d);
    Py_SETREF(self->binding, Py_NewRef(name ? name : Py_None));
}

void qel_datum_annotate_binding(PyObject *value, PyObject *name) {
    if (QelDatum_Check(value)) {
        qel_datum_set_binding(value, name);
    } else if (PyTuple_Check(value)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); i++) {
            PyObject *item = PyTuple_GET_ITEM(value, i);
            if (QelDatum_Check(item)) qel_datum_set_binding(item, name);
        }
    }
}

// Datum(datum, position=None, binding=None): always a plain Datum.
static PyObject *datum_tp_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"datum", "position", "binding", nullptr};
    PyObject *datum, *position = Py_None, *binding = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|OO:Datum", const_cast<char **>(kwlist),
                                     &datum, &position, &binding)) {
        return nullptr;
    }
    return qel_datum_new(datum, position, binding);
}

static int datum_traverse(PyObject *o, visitproc visit, void *arg) {
    QelDatum *d = reinterpret_cast<QelDatum *>(o);
    Py_VISIT(d->datum);
    Py_VISIT(d->position);
    Py_VISIT(d->binding);
    return 0;
}

// Breaks cycles; the datum becomes None rather than NULL so that peeling
// never meets a hole.
static int datum_clear(PyObject *o) {
    QelDatum *d = reinterpret_cast<QelDatum *>(o);
    Py_SETREF(d->datum, Py_NewRef(Py_None));
    Py_SETREF(d->position, Py_NewRef(Py_None));
    Py_SETREF(d->binding, Py_NewRef(Py_None));
    return 0;
}

static void datum_free(PyObject *o) {
    QelDatum *d = reinterpret_cast<QelDatum *>(o);
    Py_CLEAR(d->datum);
    Py_CLEAR(d->position);
    Py_CLEAR(d->binding);
    PyObject_GC_Del(o);
}

static void datum_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    data_dealloc<datum_free, datum_dealloc>(o);
}

static PyObject *datum_repr(PyObject *o) {
    QelDatum *d = reinterpret_cast<QelDatum *>(o);
    return PyUnicode_FromFormat("<qelvani datum %R position=%R binding=%R>", d->datum,
                                d->position, d->binding);
}

static PyObject *datum_iter(PyObject *o) {
    QelDatum *d = reinterpret_cast<QelDatum *>(o);
    if (!QelPair_Check(d->datum)) {
        PyErr_Format(PyExc_TypeError, "cannot iterate Datum with non-pair datum: %R", d->datum);
        return nullptr;
    }
    QelDatumIter *it = PyObject_GC_New(QelDatumIter, &QelDatumIter_Type);
    if (!it) return nullptr;
    it->current = Py_NewRef(d->datum);
    it->fallback = Py_NewRef(d->position);
    it->binding = Py_NewRef(d->binding);
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

static PyObject *datum_get_datum(PyObject *o, void *) {
    return Py_NewRef(reinterpret_cast<QelDatum *>(o)->datum);
}
static PyObject *datum_get_position(PyObject *o, void *) {
    return Py_NewRef(reinterpret_cast<QelDatum *>(o)->position);
}
static PyObject *datum_get_binding(PyObject *o, void *) {
    return Py_NewRef(reinterpret_cast<QelDatum *>(o)->binding);
}
static PyObject *datum_get_car(PyObject *o, void *) {
    return PyObject_GetAttrString(reinterpret_cast<QelDatum *>(o)->datum, "car");
}
static PyObject *datum_get_cdr(PyObject *o, void *) {
    return PyObject_GetAttrString(reinterpret_cast<QelDatum *>(o)->datum, "cdr");
}

static PyGetSetDef datum_getset[] = {
    {"datum", datum_get_datum, nullptr, PyDoc_STR("Matched value"), nullptr},
    {"position", datum_get_position, nullptr,
     PyDoc_STR("Source position from enclosing pair cell, or None"), nullptr},
    {"binding", datum_get_binding, nullptr, PyDoc_STR("Capture slot name (str) or None"), nullptr},
    {"car", datum_get_car, nullptr, PyDoc_STR("Underlying datum car (delegates to pair)"),
     nullptr},
    {"cdr", datum_get_cdr, nullptr, PyDoc_STR("Underlying datum cdr (delegates to pair)"),
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject QelDatum_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.datum",
    .tp_basicsize = sizeof(QelDatum),
    .tp_dealloc = datum_dealloc,
    .tp_repr = datum_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("Matched value with optional QelPair source position and capture binding name"),
    .tp_traverse = datum_traverse,
    .tp_clear = datum_clear,
    .tp_iter = datum_iter,
    .tp_getset = datum_getset,
    .tp_new = datum_tp_new,
};

// ---------------------------------------------------------------------------
// DatumIter

static PyObject *datum_iter_iternext(PyObject *o) {
    QelDatumIter *it = reinterpret_cast<QelDatumIter *>(o);
    PyObject *cell = it->current;
    if (!cell || !QelPair_IsCell(cell)) {
        Py_CLEAR(it->current);
        return nullptr;
    }
    PyObject *pos = reinterpret_cast<QelPair *>(cell)->position;
    if (!pos || pos == Py_None) pos = it->fallback;
    PyObject *d = qel_datum_new(QelPair_Head(cell), pos, it->binding);
    if (!d) return nullptr;
    it->current = Py_NewRef(QelPair_Tail(cell));
    Py_DECREF(cell);
    return d;
}

static int datum_iter_traverse(PyObject *o, visitproc visit, void *arg) {
    QelDatumIter *it = reinterpret_cast<QelDatumIter *>(o);
    Py_VISIT(it->current);
    Py_VISIT(it->fallback);
    Py_VISIT(it->binding);
    return 0;
}

static int datum_iter_clear(PyObject *o) {
    QelDatumIter *it = reinterpret_cast<QelDatumIter *>(o);
    Py_CLEAR(it->current);
    Py_CLEAR(it->fallback);
    Py_CLEAR(it->binding);
    return 0;
}

static void datum_iter_free(PyObject *o) {
    datum_iter_clear(o);
    PyObject_GC_Del(o);
}

static void datum_iter_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    data_dealloc<datum_iter_free, datum_iter_dealloc>(o);
}

PyTypeObject QelDatumIter_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.DatumIter",
    .tp_basicsize = sizeof(QelDatumIter),
    .tp_dealloc = datum_iter_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = datum_iter_traverse,
    .tp_clear = datum_iter_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = datum_iter_iternext,
};

// ---------------------------------------------------------------------------
// DatumFrame

PyObject *qel_datum_frame_new(void) {
    return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&QelDatumFrame_Type));
}

int qel_datum_frame_set_source(PyObject *frame, QelMatchSubject *subj, Py_ssize_t start,
                               Py_ssize_t end) {
    if (!QelDatumFrame_Check(frame)) return 0;
    QelDatumFrame *f = reinterpret_cast<QelDatumFrame *>(frame);
    Py_ssize_t len = subj->vt->length(subj);
    Py_ssize_t n = end - start;
    PyObject *source;
    if (n < 1 || end == len) {
        source = subj->vt->tail(subj, start);
    } else if (n > 1) {
        source = subj->vt->slice(subj, start, end);
    } else {
        source = Py_NewRef(subj->vt->get(subj, start));
    }
    if (!source) return -1;
    PyObject *pos = (start >= 0 && start < len) ? qel_subject_cell_position(subj, start) : nullptr;
    Py_XSETREF(f->source, source);
    Py_XSETREF(f->position, Py_XNewRef(pos));
    return 0;
}

PyObject *qel_match_frame_copy(PyObject *frame) {
    if (!QelDatumFrame_Check(frame)) return PyDict_Copy(frame);
    PyObject *copy = qel_datum_frame_new();
    if (!copy) return nullptr;
    if (PyDict_Update(copy, frame) < 0) {
        Py_DECREF(copy);
        return nullptr;
    }
    QelDatumFrame *src = reinterpret_cast<QelDatumFrame *>(frame);
    QelDatumFrame *dst = reinterpret_cast<QelDatumFrame *>(copy);
    Py_XSETREF(dst->source, Py_XNewRef(src->source));
    Py_XSETREF(dst->position, Py_XNewRef(src->position));
    return copy;
}

static PyObject *frame_get_source(PyObject *o, void *) {
    PyObject *v = reinterpret_cast<QelDatumFrame *>(o)->source;
    return Py_NewRef(v ? v : Py_None);
}
static PyObject *frame_get_position(PyObject *o, void *) {
    PyObject *v = reinterpret_cast<QelDatumFrame *>(o)->position;
    return Py_NewRef(v ? v : Py_None);
}

static PyGetSetDef frame_getset[] = {
    {"source", frame_get_source, nullptr,
     PyDoc_STR("Matched source represented by this capture frame"), nullptr},
    {"position", frame_get_position, nullptr,
     PyDoc_STR("Source position from the frame start, or None"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyObject *frame_repr(PyObject *o) {
    QelDatumFrame *f = reinterpret_cast<QelDatumFrame *>(o);
    return PyUnicode_FromFormat("<DatumFrame source=%R position=%R captures=%zd>",
                                f->source ? f->source : Py_None,
                                f->position ? f->position : Py_None, PyDict_GET_SIZE(o));
}

static int frame_traverse(PyObject *o, visitproc visit, void *arg) {
    QelDatumFrame *f = reinterpret_cast<QelDatumFrame *>(o);
    Py_VISIT(f->source);
    Py_VISIT(f->position);
    return PyDict_Type.tp_traverse(o, visit, arg);
}

static int frame_clear(PyObject *o) {
    QelDatumFrame *f = reinterpret_cast<QelDatumFrame *>(o);
    Py_CLEAR(f->source);
    Py_CLEAR(f->position);
    return PyDict_Type.tp_clear(o);
}

// The extra fields go first; dict's own deallocation frees the object.
static void frame_free(PyObject *o) {
    QelDatumFrame *f = reinterpret_cast<QelDatumFrame *>(o);
    Py_CLEAR(f->source);
    Py_CLEAR(f->position);
    PyDict_Type.tp_dealloc(o);
}

// The dict's own deallocation uses the trashcan only for exact dicts, so a
// frame brings its own.
static void frame_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    data_dealloc<frame_free, frame_dealloc>(o);
}

PyTypeObject QelDatumFrame_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.DatumFrame",
    .tp_basicsize = sizeof(QelDatumFrame),
    .tp_dealloc = frame_dealloc,
    .tp_repr = frame_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DICT_SUBCLASS,
    .tp_doc = PyDoc_STR("Capture dict with source provenance"),
    .tp_traverse = frame_traverse,
    .tp_clear = frame_clear,
    .tp_getset = frame_getset,
    .tp_base = &PyDict_Type,
};

// ---------------------------------------------------------------------------
// MatchResult

QelMatchResult *qel_result_free_list[QEL_RESULT_FREE_MAX];
int qel_result_free_count = 0;

QelMatchResult *qel_match_result_alloc(void) {
    QelMatchResult *r = PyObject_GC_New(QelMatchResult, &QelMatchResult_Type);
    if (!r) return nullptr;
    r->captures = nullptr;
    r->captures_names = nullptr;
    r->matched = 0;
    r->captures_read = 0;
    r->names = nullptr;
    for (Py_ssize_t i = 0; i < QEL_RESULT_INLINE_SLOTS; i++) r->values[i] = nullptr;
    return r;
}

// Starts tracking a result that is not tracked yet.
static inline void result_track(QelMatchResult *r) {
    if (!qel_gc_is_tracked(reinterpret_cast<PyObject *>(r))) PyObject_GC_Track(r);
}

PyObject *qel_make_match_result(PyObject *captures, int matched) {
    QelMatchResult *r = qel_match_result_new();
    if (!r) return nullptr;
    r->captures = Py_XNewRef(captures);
    r->matched = matched ? 1 : 0;
    if (captures) PyObject_GC_Track(r);
    return reinterpret_cast<PyObject *>(r);
}

// Whether a dict is a combined table of str keys whose first n entries are
// its n items, in insertion order, with no deleted entry among them: the
// shape of a result names dict and of its copies.
static inline bool result_names_shape(PyObject *d, Py_ssize_t n) {
    auto *mp = reinterpret_cast<PyDictObject *>(d);
    return mp->ma_values == nullptr && mp->ma_used == n && mp->ma_keys->dk_kind == DICT_KEYS_UNICODE &&
           mp->ma_keys->dk_nentries == n;
}

// The entries of a dict of str keys.
static inline PyDictUnicodeEntry *dict_entries(PyObject *d) {
    return DK_UNICODE_ENTRIES(reinterpret_cast<PyDictObject *>(d)->ma_keys);
}

PyObject *qel_match_result_names_make(QelMatcher *m) {
    Py_ssize_t n = PyTuple_GET_SIZE(m->slots);
    bool exact = true;
    for (Py_ssize_t i = 0; i < n && exact; i++) exact = PyUnicode_CheckExact(PyTuple_GET_ITEM(m->slots, i));
    PyObject *names = m->slots;
    OwnObj d;
    if (exact) {
        d = OwnObj::steal(PyDict_New());
        if (!d) return nullptr;
        for (Py_ssize_t i = 0; i < n; i++) {
            if (PyDict_SetItem(d.obj(), PyTuple_GET_ITEM(m->slots, i), Py_None) < 0) return nullptr;
        }
        // Repeated names leave fewer items than slots: the tuple serves.
        if (result_names_shape(d.obj(), n)) names = d.obj();
    }
    m->result_names = Py_NewRef(names);
    return names;
}

// Capture dicts kept for reuse. When a result goes and the captures dict it
// made from a names dict goes with it (nothing else holds the dict), and the
// dict has not changed since (see result_release_captures), its values are
// released as its deallocation would release them, in entry order, and the
// dict, left with None under each name, waits here with its names dict for
// a later result of the same names, which is given it instead of a copy of
// the names dict.
// Nothing outside can reach a kept dict: it has no other reference, is not
// tracked, and no watcher watches it; a reference tracer is told that it is
// gone when it is kept and new when it is given out, as the host's own free
// lists tell it. A run gives a new result a kept dict at once only when the
// dict's last result had its captures read, so a loop that never reads them
// goes back to holding the values in its results; a read takes any kept dict.
// The pool is in order of keeping, the latest last; a full pool lets its
// oldest dict go, so the names of a matcher no longer run give way to those
// of the current one. Emptied at module clear.
struct SpareCaptures {
    PyObject *dict;
    PyObject *names;  // owned
    bool read;        // the captures of the dict's last result were read
};
static constexpr int SPARE_CAPTURES_MAX = 8;
static SpareCaptures spare_captures[SPARE_CAPTURES_MAX];
static int spare_captures_count = 0;

// Lets a dict reported gone and its names dict go, the dict reported new
// first, so that its release reports it gone again. Releasing a kept dict
// or a names dict runs no code: they hold only strs and None.
static void spare_let_go(SpareCaptures kept) {
    qel_ref_trace(kept.dict, PyRefTracer_CREATE);
    Py_DECREF(kept.dict);
    Py_DECREF(kept.names);
}

// spare_keep into a full pool: the oldest kept dict goes.
[[gnu::cold]] static void spare_keep_evicting(SpareCaptures kept) {
    SpareCaptures oldest = spare_captures[0];
    std::memmove(&spare_captures[0], &spare_captures[1],
                 sizeof(SpareCaptures) * (SPARE_CAPTURES_MAX - 1));
    spare_captures[SPARE_CAPTURES_MAX - 1] = kept;
    spare_let_go(oldest);
}

// Keeps a dict and its names dict (both references pass to the pool), the
// dict reported gone already, letting the oldest kept dict go when the pool
// is full.
static inline void spare_keep(SpareCaptures kept) {
    if (spare_captures_count == SPARE_CAPTURES_MAX) [[unlikely]] {
        spare_keep_evicting(kept);
        return;
    }
    spare_captures[spare_captures_count++] = kept;
}

// Drops a result's captures dict and the names dict it was made from (both
// owned), keeping the dict for reuse when only the caller holds it and its
// version is still `version`, the one it had when it was filled: no change
// has been made to it since (every change, and watching it, gives it a new
// version), so its keys are still exactly the names, in order. Its values
// are released in entry order, as its deallocation would release them; code
// run by that cannot reach the dict, which is no longer tracked. `read`:
// the result's captures were read.
static void result_release_captures(PyObject *d, PyObject *names, uint64_t version, bool read) {
    if (Py_REFCNT(d) != 1 || qel_dict_version(d) != version) {
        Py_DECREF(d);
        Py_DECREF(names);
        return;
    }
    // The dict is gone as its deallocation would report it, before its
    // values; should it turn out not to be kept after all, it is new again
    // before it goes for good.
    qel_ref_trace(d, PyRefTracer_DESTROY);
    qel_gc_untrack(d);
    PyDictUnicodeEntry *entries = dict_entries(d);
    for (Py_ssize_t i = 0, n = PyDict_GET_SIZE(d); i < n; i++) {
        PyObject *old = entries[i].me_value;
        entries[i].me_value = Py_None;
        Py_DECREF(old);
    }
    if (Py_REFCNT(d) != 1) {
        spare_let_go({d, names, read});
        return;
    }
    spare_keep({d, names, read});
}

// A kept dict of the names dict `names` (with `read_only`, one whose last
// result had its captures read), taken out of the pool with the pool's
// reference to `names`, which passes to the caller; NULL when none is.
static inline PyObject *spare_take(PyObject *names, bool read_only) {
    for (int k = spare_captures_count - 1; k >= 0; k--) {
        if (spare_captures[k].names != names || (read_only && !spare_captures[k].read)) continue;
        PyObject *d = spare_captures[k].dict;
        spare_captures_count--;
        if (k < spare_captures_count) {
            std::memmove(&spare_captures[k], &spare_captures[k + 1],
                         sizeof(SpareCaptures) * (size_t)(spare_captures_count - k));
        }
        qel_ref_trace(d, PyRefTracer_CREATE);
        return d;
    }
    return nullptr;
}

// Keeps one more copy of the names dict `names` in the pool: a loop of runs
// keeps the captures dict of one result while the next run is made, so with
// one dict to spare the next run is given a kept dict at once
// (qel_match_result_set_hit) and the dicts of the loop's results go round
// instead of being made and freed. A failure to copy is ignored.
static void spare_prime(PyObject *names) {
    PyObject *d = PyDict_Copy(names);
    if (!d) {
        PyErr_Clear();
        return;
    }
    if (!result_names_shape(d, PyDict_GET_SIZE(names)) || qel_gc_is_tracked(d)) {
        Py_DECREF(d);
        return;
    }
    qel_ref_trace(d, PyRefTracer_DESTROY);
    spare_keep({d, Py_NewRef(names), true});
}

// Fills a dict whose n entries hold None (immortal, so replacing it releases
// nothing) with the values, taking them over (entries cleared). With
// `track` (a value may be tracked) the dict is tracked, as insertion would
// track it.
static inline void captures_fill(PyObject *d, PyObject **values, Py_ssize_t n, bool track) {
    PyDictUnicodeEntry *entries = dict_entries(d);
    for (Py_ssize_t i = 0; i < n; i++) {
        entries[i].me_value = values[i];
        values[i] = nullptr;
    }
    if (track && !qel_gc_is_tracked(d)) PyObject_GC_Track(d);
}

int qel_match_result_set_hit(QelMatcher *m, QelMatchResult *r) {
    Py_ssize_t n = m->slot_count;
    PyObject *names = m->result_names;
    if (!names && !(names = qel_match_result_names_make(m))) [[unlikely]] {
        for (Py_ssize_t i = 0; i < n; i++) Py_CLEAR(r->values[i]);
        return -1;
    }
    r->matched = 1;
    // The slots tuple serves as names when a name is of a str subclass,
    // which may hold the result through its attributes; the names dict has
    // exact str keys and None values and is never tracked.
    bool by_dict = PyDict_CheckExact(names);
    bool track = !by_dict && qel_gc_is_tracked(names);
    bool all = by_dict && spare_captures_count > 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = r->values[i];
        all &= v != nullptr;
        track |= v && qel_match_value_may_be_tracked(v);
    }
    PyObject *d;
    if (all && (d = spare_take(names, true))) {
        // A kept dict of these names becomes the captures at once.
        captures_fill(d, r->values, n, track);
        r->captures = d;
        r->captures_names = names;
        r->captures_version = qel_dict_version(d);
    } else {
        r->names = Py_NewRef(names);
    }
    if (track) PyObject_GC_Track(r);
    return 0;
}

// qel_match_result_of_items for a new result r when no kept dict is filled
// at once: every item of the map goes into the result's slot values.
[[gnu::noinline]] static PyObject *result_of_items_held(QelMatcher *m, QelMatchResult *r,
                                                        PyObject *const *items, Py_ssize_t n) {
    for (Py_ssize_t k = 0; k < n; k++) {
        uint8_t slot = m->flat_map[k];
        if (slot != QEL_MATCH_FLAT_MAP_NONE) Py_XSETREF(r->values[slot], Py_NewRef(items[k]));
    }
    if (qel_match_result_set_hit(m, r) < 0) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(r);
}

// Puts the items of a map that is not the identity into a kept dict of its
// names, replacing None (immortal) or an earlier item of the same slot,
// which the sequence still holds. Whether a value may be tracked.
[[gnu::noinline]] static bool captures_fill_mapped(QelMatcher *m, PyDictUnicodeEntry *entries,
                                                   PyObject *const *items, Py_ssize_t n) {
    for (Py_ssize_t k = 0; k < n; k++) {
        uint8_t slot = m->flat_map[k];
        if (slot == QEL_MATCH_FLAT_MAP_NONE) continue;
        PyObject *old = entries[slot].me_value;
        entries[slot].me_value = Py_NewRef(items[k]);
        Py_DECREF(old);
    }
    bool track = false;
    for (Py_ssize_t i = 0, ns = m->slot_count; i < ns; i++) {
        track |= qel_match_value_may_be_tracked(entries[i].me_value);
    }
    return track;
}

PyObject *qel_match_result_of_items(QelMatcher *m, PyObject *const *items, Py_ssize_t n) {
    QelMatchResult *r = qel_match_result_new();
    if (!r) return nullptr;
    PyObject *names = m->result_names;
    PyObject *d;
    if (!m->flat_map_full || !names || !PyDict_CheckExact(names) ||
        !(d = spare_take(names, true))) {
        return result_of_items_held(m, r, items, n);
    }
    // Every slot is bound: the items go straight into a kept dict of the
    // names; where child k binds slot k they replace None, which is
    // immortal.
    PyDictUnicodeEntry *entries = dict_entries(d);
    bool track = false;
    if (m->flat_map_identity) {
        for (Py_ssize_t k = 0; k < n; k++) {
            PyObject *v = items[k];
            entries[k].me_value = Py_NewRef(v);
            track |= qel_match_value_may_be_tracked(v);
        }
    } else {
        track = captures_fill_mapped(m, entries, items, n);
    }
    if (track) {
        PyObject_GC_Track(d);
        PyObject_GC_Track(r);
    }
    r->captures = d;
    r->captures_names = names;
    r->captures_version = qel_dict_version(d);
    r->matched = 1;
    return reinterpret_cast<PyObject *>(r);
}

PyObject *qel_make_match_result_slots(QelMatcher *m, PyObject **values) {
    Py_ssize_t n = m->slot_count;
    QelMatchResult *r = qel_match_result_new();
    if (!r) {
        for (Py_ssize_t i = 0; i < n; i++) Py_CLEAR(values[i]);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        r->values[i] = values[i];
        values[i] = nullptr;
    }
    if (qel_match_result_set_hit(m, r) < 0) {
        Py_DECREF(r);
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(r);
}

// The number of slots of result names (a names dict or a slots tuple).
static inline Py_ssize_t result_names_count(PyObject *names) {
    return PyDict_CheckExact(names) ? PyDict_GET_SIZE(names) : PyTuple_GET_SIZE(names);
}

// The name of slot i of result names (borrowed).
static inline PyObject *result_names_item(PyObject *names, Py_ssize_t i) {
    if (!PyDict_CheckExact(names)) return PyTuple_GET_ITEM(names, i);
    return dict_entries(names)[i].me_key;
}

// The number of slot values a result holds (names set).
static inline Py_ssize_t result_held(QelMatchResult *r) {
    return r->names ? result_names_count(r->names) : 0;
}

static int result_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *r = reinterpret_cast<QelMatchResult *>(o);
    Py_VISIT(r->captures);
    Py_VISIT(r->captures_names);
    Py_VISIT(r->names);
    for (Py_ssize_t i = 0, n = result_held(r); i < n; i++) Py_VISIT(r->values[i]);
    return 0;
}

// Drops the held slot values and their names.
static void result_drop_values(QelMatchResult *r) {
    Py_ssize_t n = result_held(r);
    PyObject *names = r->names;
    r->names = nullptr;
    for (Py_ssize_t i = 0; i < n; i++) Py_CLEAR(r->values[i]);
    Py_XDECREF(names);
}

static int result_clear(PyObject *o) {
    auto *r = reinterpret_cast<QelMatchResult *>(o);
    Py_CLEAR(r->captures);
    Py_CLEAR(r->captures_names);
    result_drop_values(r);
    return 0;
}

// The result goes to the free list, holding nothing, as a miss; its captures
// dict may be kept for reuse.
static void result_free(PyObject *o) {
    auto *r = reinterpret_cast<QelMatchResult *>(o);
    if (PyObject *caps = r->captures) {
        PyObject *names = r->captures_names;
        r->captures = nullptr;
        r->captures_names = nullptr;
        if (names) {
            result_release_captures(caps, names, r->captures_version, r->captures_read);
        } else {
            Py_DECREF(caps);
        }
    }
    if (r->names) result_drop_values(r);
    r->matched = 0;
    r->captures_read = 0;
    if (qel_result_free_count < QEL_RESULT_FREE_MAX) {
        qel_result_free_list[qel_result_free_count++] = r;
        return;
    }
    PyObject_GC_Del(o);
}

static void result_dealloc(PyObject *o) {
    qel_gc_untrack(o);
    data_dealloc<result_free, result_dealloc>(o);
}

void qel_match_result_free_list_clear(void) {
    while (qel_result_free_count > 0) {
        PyObject_GC_Del(qel_result_free_list[--qel_result_free_count]);
    }
    while (spare_captures_count > 0) spare_let_go(spare_captures[--spare_captures_count]);
}

static PyObject *result_get_matched(PyObject *o, void *) {
    return PyBool_FromLong(reinterpret_cast<QelMatchResult *>(o)->matched);
}

// The captures dict of slot values under their names: each bound slot, in
// slot order.
static PyObject *result_build_captures(PyObject *names, PyObject *const *values) {
    PyObject *d = PyDict_New();
    if (!d) return nullptr;
    for (Py_ssize_t i = 0, n = result_names_count(names); i < n; i++) {
        if (values[i] && PyDict_SetItem(d, result_names_item(names, i), values[i]) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
    }
    return d;
}

// Builds the captures of a result that holds slot values. When every slot is
// bound and the names are a names dict, the captures are a kept dict of
// those names (see spare_take) or else a copy of the names dict, whose
// entries are the names in slot order, each None replaced by the slot's
// value: what dict insertion would build, without a lookup per name, and
// with no host code run. Otherwise the values are taken out first, since a
// slot name of a str subclass may run host code while the dict is filled;
// a failure gives them back when nothing was built meanwhile. 0 or -1.
[[gnu::noinline]] static int result_captures_from_values(QelMatchResult *r) {
    PyObject *names = r->names;
    Py_ssize_t n = result_names_count(names);
    if (PyDict_CheckExact(names)) {
        bool all = true;
        for (Py_ssize_t i = 0; i < n; i++) all &= r->values[i] != nullptr;
        PyObject *d = nullptr;
        if (all && !(d = spare_take(names, false))) {
            d = PyDict_Copy(names);
            if (!d) return -1;
            if (result_names_shape(d, n)) {
                Py_INCREF(names);  // the reference the pool would have passed on
                spare_prime(names);
            } else {
                Py_CLEAR(d);
            }
        }
        if (d) {
            bool track = false;
            for (Py_ssize_t i = 0; i < n; i++) track |= qel_match_value_may_be_tracked(r->values[i]);
            captures_fill(d, r->values, n, track);
            r->names = nullptr;
            r->captures = d;
            r->captures_names = names;
            r->captures_version = qel_dict_version(d);
            Py_DECREF(names);  // the result's own reference
            return 0;
        }
    }
    PyObject *values[QEL_RESULT_INLINE_SLOTS];
    r->names = nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        values[i] = r->values[i];
        r->values[i] = nullptr;
    }
    PyObject *d = result_build_captures(names, values);
    if (!d && !r->captures && !r->names) {
        r->names = names;
        for (Py_ssize_t i = 0; i < n; i++) r->values[i] = values[i];
        return -1;
    }
    for (Py_ssize_t i = 0; i < n; i++) Py_XDECREF(values[i]);
    Py_DECREF(names);
    if (!d) return -1;
    if (r->captures) {
        Py_DECREF(d);
    } else {
        r->captures = d;
    }
    return 0;
}

// The captures, made when first read unless a run attached them: from the
// held slot values, else (a miss) an empty dict, so a run whose captures are
// never read builds none. Code given the dict may put the result into it, so
// the result is tracked from then on.
static PyObject *result_get_captures(PyObject *o, void *) {
    auto *r = reinterpret_cast<QelMatchResult *>(o);
    if (!r->captures) {
        if (r->names) {
            if (result_captures_from_values(r) < 0) return nullptr;
        } else {
            r->captures = PyDict_New();
            if (!r->captures) return nullptr;
        }
    }
    result_track(r);
    r->captures_read = 1;
    return Py_NewRef(r->captures);
}

// Attribute lookup: "captures" (by its interned name, as code reads it)
// goes straight to its getter, which is what the generic lookup finds, since
// the type is immutable, admits no subclass and gives its instances no dict;
// every other name takes the generic lookup.
static PyObject *result_getattro(PyObject *o, PyObject *name) {
    if (name == qel_result_captures_name) return result_get_captures(o, nullptr);
    return PyObject_GenericGetAttr(o, name);
}

static int result_bool(PyObject *o) { return reinterpret_cast<QelMatchResult *>(o)->matched; }

static PyObject *result_repr(PyObject *o) {
    QelMatchResult *r = reinterpret_cast<QelMatchResult *>(o);
    Py_ssize_t n = 0;
    if (r->captures && PyDict_Check(r->captures)) {
        n = PyDict_GET_SIZE(r->captures);
    } else {
        for (Py_ssize_t i = 0, held = result_held(r); i < held; i++) n += r->values[i] != nullptr;
    }
    return PyUnicode_FromFormat("<MatchResult matched=%s captures=%zd>",
                                r->matched ? "True" : "False", n);
}

static PyGetSetDef result_getset[] = {
    {"matched", result_get_matched, nullptr, PyDoc_STR("True if the matcher matched the subject"),
     nullptr},
    {"captures", result_get_captures, nullptr,
     PyDoc_STR("dict[str, value] of captured slot values"), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyNumberMethods result_as_number = {
    .nb_bool = result_bool,
};

PyTypeObject QelMatchResult_Type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.MatchResult",
    .tp_basicsize = sizeof(QelMatchResult),
    .tp_dealloc = result_dealloc,
    .tp_repr = result_repr,
    .tp_as_number = &result_as_number,
    .tp_getattro = result_getattro,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = PyDoc_STR("Result of running a matcher against a subject"),
    .tp_traverse = result_traverse,
    .tp_clear = result_clear,
    .tp_getset = result_getset,
};
