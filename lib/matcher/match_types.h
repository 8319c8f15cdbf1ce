// Layouts and native operations of the match data types (`Datum`,
// `DatumIter`, `DatumFrame`, `MatchResult`) and the capture-value helpers the
// engine and the runs share with them.
#pragma once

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
// captures are first read, and builds the captures dict then.
inline constexpr Py_ssize_t QEL_RESULT_INLINE_SLOTS = 8;

// A result is tracked by the collector only while it may be part of a
// cycle: once its captures are built, or when it holds a value that the
// collector may track (the rule the host's own containers follow).
struct QelMatchResult {
    PyObject_HEAD
    PyObject *captures;  // NULL until read (or built)
    int matched;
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
// A new matched MatchResult whose captures are the slot values `values`
// under the slot names of `m` (at most QEL_RESULT_INLINE_SLOTS), made into
// a plain dict in slot order when first read. Takes over the values' references
// and clears the entries, on failure too.
PyObject *qel_make_match_result_slots(QelMatcher *m, PyObject **values);
// Frees the results kept for reuse (module clear).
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
