// Layouts and native operations of the match data types (`Datum`,
// `DatumIter`, `DatumFrame`, `MatchResult`) and the capture-value helpers the
// engine and the runs share with them.
#pragma once

#include "compat_313.h"
#include "lib.h"
#include "matcher.h"

// A matched value with the source position of its pair cell and the name of
// the slot that captured it. `datum` is never NULL (a cleared one reads None).
struct QelDatum {
    PyObject_HEAD
    PyObject *datum;
    PyObject *position;
    PyObject *binding;
};

// Walks the list held by a Datum; `current` is NULL once exhausted.
struct QelDatumIter {
    PyObject_HEAD
    PyObject *current;
    PyObject *fallback;
    PyObject *binding;
};

// A capture dict with the source it matched; NULL fields read as None.
struct QelDatumFrame {
    PyDictObject dict;
    PyObject *source;
    PyObject *position;
};

// A result keeps the values of a run's slots (up to this many) until its
// captures are first read, and builds the captures dict then, unless a dict
// kept for reuse takes the values at once.
inline constexpr Py_ssize_t QEL_RESULT_INLINE_SLOTS = 8;

// A result is tracked by the collector only while it may be part of a
// cycle: once its captures have been read, or when it holds a value that
// the collector may track (the rule the host's own containers follow).
struct QelMatchResult {
    PyObject_HEAD
    PyObject *captures;  // NULL until read (or built)
    // The names dict the captures dict was made from (owned), so that the
    // dict may be kept for reuse when the result goes, and the dict's
    // version when it was filled; NULL otherwise.
    PyObject *captures_names;
    uint64_t captures_version;
    int matched;
    int captures_read;  // 1 once the captures have been read
    // Until the captures are built: the matcher's result names (owned, NULL
    // when none are held; see QelMatcher.result_names) and each slot's
    // captured value (owned or NULL).
    PyObject *names;
    PyObject *values[QEL_RESULT_INLINE_SLOTS];
};

// Neither type admits subclasses, so an exact type test is the whole check.
static inline bool QelDatum_Check(PyObject *o) { return Py_IS_TYPE(o, &QelDatum_Type); }
static inline bool QelDatumFrame_Check(PyObject *o) { return Py_IS_TYPE(o, &QelDatumFrame_Type); }

// Removes Datum wrappers (borrowed in, borrowed out).
static inline PyObject *qel_matcher_peel_datum(PyObject *o) {
    while (QelDatum_Check(o)) o = reinterpret_cast<QelDatum *>(o)->datum;
    return o;
}

// A new Datum; NULL position or binding gives None.
PyObject *qel_datum_new(PyObject *datum, PyObject *position, PyObject *binding);
// Replaces the binding of a Datum.
void qel_datum_set_binding(PyObject *d, PyObject *name);
// On a Datum sets the binding; on a tuple sets it on every Datum item.
void qel_datum_annotate_binding(PyObject *value, PyObject *name);
// A new empty DatumFrame.
PyObject *qel_datum_frame_new(void);
// Records the range start..end of subj as what frame matched; a frame that is
// not a DatumFrame is left alone. 0 or -1.
int qel_datum_frame_set_source(PyObject *frame, QelMatchSubject *subj, Py_ssize_t start,
                               Py_ssize_t end);
// A copy of a capture frame: a DatumFrame with its source, or a plain dict.
PyObject *qel_match_frame_copy(PyObject *frame);
// A new MatchResult (captures borrowed; NULL: empty, made when read).
PyObject *qel_make_match_result(PyObject *captures, int matched);

// Results whose last reference went, kept untracked and holding nothing for
// reuse: a loop of runs then neither allocates nor frees its results.
// Emptied at module clear.
inline constexpr int QEL_RESULT_FREE_MAX = 16;
extern QelMatchResult *qel_result_free_list[QEL_RESULT_FREE_MAX];
extern int qel_result_free_count;
// A newly allocated result, as qel_match_result_new gives it.
QelMatchResult *qel_match_result_alloc(void);

// A new result that did not match and holds nothing, untracked; a run may
// put the slot values of a match into its `values` (owned, at most
// QEL_RESULT_INLINE_SLOTS) and then make it a match with
// qel_match_result_set_hit, or clear them and keep it as a miss.
static inline QelMatchResult *qel_match_result_new(void) {
    if (qel_result_free_count == 0) [[unlikely]] return qel_match_result_alloc();
    QelMatchResult *r = qel_result_free_list[--qel_result_free_count];
    _Py_NewReference(reinterpret_cast<PyObject *>(r));
    return r;
}

// Whether the collector may track v, so that a container holding it may be
// part of a cycle: the host's own rule (an exact tuple counts while it is
// tracked; a type that decides per object, like a static type, answers).
static inline bool qel_match_value_may_be_tracked(PyObject *v) {
    if (!_PyObject_IS_GC(v)) return false;
    return !PyTuple_CheckExact(v) || qel_gc_is_tracked(v);
}

// The names of m that its results hold (see QelMatcher.result_names), made
// and kept in m; borrowed, NULL with an exception set.
PyObject *qel_match_result_names_make(QelMatcher *m);

// Makes a result from qel_match_result_new whose values hold the slot values
// of m's run a match: its captures are those values under m's slot names,
// made when first read or, when a dict kept from an earlier result of these
// names is at hand, at once. On failure (-1) the values are cleared and the
// result stays a miss, for the caller to drop.
int qel_match_result_set_hit(QelMatcher *m, QelMatchResult *r);
// The matched result of a matcher whose flat chain is pure and mapped by
// position (QelMatcher.flat_map), over its n items (n the chain's length),
// which the caller holds: slot flat_map[k] holds items[k], a later item of a
// slot replacing an earlier one. When every slot is bound and a dict kept
// from an earlier result of these names is at hand, its captures are made at
// once. NULL with an exception set on failure.
PyObject *qel_match_result_of_items(QelMatcher *m, PyObject *const *items, Py_ssize_t n);
// A new matched MatchResult whose captures are the slot values `values`
// under the slot names of `m` (at most QEL_RESULT_INLINE_SLOTS), a plain
// dict in slot order, as qel_match_result_set_hit makes it. Takes over the
// values' references and clears the entries, on failure too.
PyObject *qel_make_match_result_slots(QelMatcher *m, PyObject **values);
// Frees the results and the capture dicts kept for reuse (module clear).
void qel_match_result_free_list_clear(void);

// Subjects: 1 when the subject boxes captures (a pair-list subject).
static inline bool qel_subject_boxes_captures(const QelMatchSubject *s) {
    return s->sub_tails != nullptr;
}
// The position of the pair cell i of a pair-list subject (borrowed), or NULL.
PyObject *qel_subject_cell_position(QelMatchSubject *s, Py_ssize_t i);
// Takes over `datum_owned`; returns it unchanged when the subject does not
// box, else a new Datum carrying the position of cell `cell_idx`.
PyObject *qel_datum_from_spine_cell(QelMatchSubject *s, Py_ssize_t cell_idx,
                                    PyObject *datum_owned);
// A new tuple of elements a..b-1, each through qel_datum_from_spine_cell.
PyObject *qel_wrap_slice_datums(QelMatchSubject *s, Py_ssize_t a, Py_ssize_t b);
