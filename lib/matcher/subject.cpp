// Match subjects: a host sequence (as a tuple snapshot), a single value, or a
// language list (its cells and heads gathered once into arrays), all behind
// one table of operations so the engine reaches every element by index.
#include <cstring>

#include "matcher/match_types.h"
#include "pair.h"

// Every kind keeps its length in cached_length.
static Py_ssize_t subject_length(QelMatchSubject *s) { return s->cached_length; }

// ---------------------------------------------------------------------------
// Tuple snapshot

static PyObject *pyseq_get(QelMatchSubject *s, Py_ssize_t i) {
    // The reference is borrowed and the index is not checked, so callers must keep i within
    // 0..cached_length-1 and take their own reference if they keep the item.
    return PyTuple_GET_ITEM(s->backing, i);
}
static PyObject *pyseq_slice(QelMatchSubject *s, Py_ssize_t start, Py_ssize_t end) {
    // Gives a new reference. PyTuple_GetSlice cuts an end past the tuple back to its size, and a
    // range that is empty or reversed gives an empty tuple.
    return PyTuple_GetSlice(s->backing, start < 0 ? 0 : start, end);
}
static PyObject *pyseq_tail(QelMatchSubject *s, Py_ssize_t start) {
    return pyseq_slice(s, start, s->cached_length);
}
static void pyseq_release(QelMatchSubject *s) {
    Py_CLEAR(s->backing);
    s->cached_length = 0;
}

// The address of each table also serves as the kind tag: qel_match_subject_items compares vt with
// it to learn how the items are stored.
static const QelMatchSubjectVTable pyseq_vtable = {subject_length, pyseq_get, pyseq_tail,
                                                   pyseq_slice, pyseq_release};

// ---------------------------------------------------------------------------
// Item array snapshot: the items of an exact list, each held, in storage the
// maker provides, so a short list is matched without copying it into a
// tuple. Tails and slices are new tuples, as the tuple snapshot gives them.

static PyObject *items_get(QelMatchSubject *s, Py_ssize_t i) { return s->sub_cars[i]; }
// A new tuple of items start..end-1, the bounds clamped as a tuple slice
// clamps them.
static PyObject *items_range(QelMatchSubject *s, Py_ssize_t start, Py_ssize_t end) {
    // With three items, a request for -1..9 becomes 0..3 and gives n = 3, while 4..9 becomes 4..3
    // and gives an empty tuple.
    if (start < 0) start = 0;
    if (end > s->cached_length) end = s->cached_length;
    Py_ssize_t n = end > start ? end - start : 0;
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    // PyTuple_SET_ITEM steals a reference, so a new one is taken for the tuple and the one held in
    // storage stays for items_release.
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(t, i, Py_NewRef(s->sub_cars[start + i]));
    return t;
}
static PyObject *items_tail(QelMatchSubject *s, Py_ssize_t start) {
    return items_range(s, start, s->cached_length);
}
static void items_release(QelMatchSubject *s) {
    // Only the references are dropped. The array itself belongs to the maker and is not freed
    // here.
    for (Py_ssize_t i = 0; i < s->cached_length; i++) Py_DECREF(s->sub_cars[i]);
    s->sub_cars = nullptr;
    s->cached_length = 0;
}

static const QelMatchSubjectVTable items_vtable = {subject_length, items_get, items_tail,
                                                   items_range, items_release};

// ---------------------------------------------------------------------------
// Single value

static PyObject *single_get(QelMatchSubject *s, Py_ssize_t) { return s->backing; }
static PyObject *single_tail(QelMatchSubject *s, Py_ssize_t start) {
    // The value counts as item 0, so a start of 0 or less keeps it and a start of 1 or more leaves
    // nothing.
    return start < 1 ? PyTuple_Pack(1, s->backing) : PyTuple_New(0);
}
static PyObject *single_slice(QelMatchSubject *s, Py_ssize_t start, Py_ssize_t end) {
    // Item 0 lies in the range only when start <= 0 and end >= 1: (0, 1) gives the value, while
    // (0, 0) and (1, 1) give an empty tuple.
    if (end < 1 || start > 0) return PyTuple_New(0);
    return PyTuple_Pack(1, s->backing);
}
static void single_release(QelMatchSubject *s) {
    Py_CLEAR(s->backing);
    s->cached_length = 0;
}

static const QelMatchSubjectVTable single_vtable = {subject_length, single_get, single_tail,
                                                    single_slice, single_release};

// ---------------------------------------------------------------------------
// Pair list

static PyObject *qelpair_get(QelMatchSubject *s, Py_ssize_t i) {
    // sub_cars keeps the heads as they were gathered, and peeling happens on each read. Code that
    // reads the array directly would see unpeeled heads.
    return qel_matcher_peel_datum(s->sub_cars[i]);
}
static PyObject *qelpair_tail(QelMatchSubject *s, Py_ssize_t start) {
    if (start < 0) start = 0;
    if (start > s->cached_length) start = s->cached_length;
    // Unlike the other kinds, the tail is the list's own cell and not a new tuple, so nothing is
    // copied. A start equal to the length gives the closing nil, stored at
    // sub_tails[cached_length].
    return Py_NewRef(s->sub_tails[start]);
}
static PyObject *qelpair_slice(QelMatchSubject *s, Py_ssize_t start, Py_ssize_t end) {
    if (start < 0) start = 0;
    if (end > s->cached_length) end = s->cached_length;
    Py_ssize_t n = end > start ? end - start : 0;
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        // The peeled item is taken as borrowed, so a new reference is made for the tuple to own.
        PyTuple_SET_ITEM(t, i, Py_NewRef(qel_matcher_peel_datum(s->sub_cars[start + i])));
    }
    return t;
}
static void qelpair_release(QelMatchSubject *s) {
    Py_ssize_t n = s->cached_length;
    // An empty list has no heads array, so sub_cars may be null here while sub_tails still holds
    // one entry.
    if (s->sub_cars) {
        for (Py_ssize_t i = 0; i < n; i++) Py_XDECREF(s->sub_cars[i]);
        PyMem_Free(s->sub_cars);
        s->sub_cars = nullptr;
    }
    if (s->sub_tails) {
        // The bound is <= n because sub_tails has n + 1 entries: one for each cell and one for the
        // closing nil.
        for (Py_ssize_t i = 0; i <= n; i++) Py_XDECREF(s->sub_tails[i]);
        PyMem_Free(s->sub_tails);
        s->sub_tails = nullptr;
    }
    Py_CLEAR(s->backing);
    s->cached_length = 0;
}

static const QelMatchSubjectVTable qelpair_vtable = {subject_length, qelpair_get, qelpair_tail,
                                                     qelpair_slice, qelpair_release};

PyObject *qel_subject_cell_position(QelMatchSubject *s, Py_ssize_t i) {
    // Only pair lists fill sub_tails, so the other kinds leave here. The index of the closing nil
    // is refused too. A null result means no position and sets no error.
    if (!s->sub_tails || i < 0 || i >= s->cached_length) return nullptr;
    PyObject *cell = s->sub_tails[i];
    // The spine can hold pairs of more than one kind, and the cast below is valid only for one
    // that passes this check.
    if (!QelPair_IsCell(cell)) return nullptr;
    PyObject *pos = reinterpret_cast<QelPair *>(cell)->position;
    return pos == Py_None ? nullptr : pos;
}

// ---------------------------------------------------------------------------
// Constructors

static void subject_clear(QelMatchSubject *out) { std::memset(out, 0, sizeof(*out)); }

int QelMatchSubject_FromPySequence(PyObject *seq, QelMatchSubject *out) {
    if (!seq || !out) {
        PyErr_SetString(PyExc_ValueError, "FromPySequence requires seq and out");
        return -1;
    }
    // The snapshot keeps the match independent of later changes to seq. It accepts any iterable,
    // and an exact tuple comes back as itself with a new reference.
    PyObject *t = PySequence_Tuple(seq);
    if (!t) return -1;
    subject_clear(out);
    out->vt = &pyseq_vtable;
    out->backing = t;
    out->cached_length = PyTuple_GET_SIZE(t);
    return 0;
}

// Returns 1 with no error set when the list does not qualify, leaving out and storage untouched so
// the caller can try another kind. On success storage must outlive the subject.
int qel_match_subject_from_list_items(PyObject *list, PyObject **storage, Py_ssize_t capacity,
                                      QelMatchSubject *out) {
    if (!PyList_CheckExact(list)) return 1;
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (n > capacity) return 1;
    subject_clear(out);
    // Each item is held because the list may be changed while the subject is in use, which could
    // otherwise free an item.
    for (Py_ssize_t i = 0; i < n; i++) storage[i] = Py_NewRef(PyList_GET_ITEM(list, i));
    out->vt = &items_vtable;
    out->sub_cars = storage;
    out->cached_length = n;
    return 0;
}

void QelMatchSubject_FromSingle(PyObject *value, QelMatchSubject *out) {
    subject_clear(out);
    out->vt = &single_vtable;
    out->backing = Py_NewRef(value);
    out->cached_length = 1;
}

// A cell of a list spine: a pair of either kind that is not a nil token.
static inline bool spine_cell(PyObject *o) { return QelPair_Check(o) && !QelNil_Check(o); }

// Returns 0 on success, -1 with an error set, and 1 without an error when the spine does not end
// in nil, so each caller decides how to report that.
int QelMatchSubject_FromQelPair(PyObject *pair_or_nil, QelMatchSubject *out) {
    if (!pair_or_nil || !out) {
        PyErr_SetString(PyExc_ValueError, "FromQelPair requires pair_or_nil and out");
        return -1;
    }
    // Count with a slow and a fast cursor, so a circular spine is caught.
    Py_ssize_t n = 0;
    PyObject *slow = pair_or_nil;
    PyObject *fast = pair_or_nil;
    // slow moves one cell per round and fast two. For three cells a, b, c: round one gives slow =
    // b and fast = c, round two slow = c and fast = null, round three slow = nil with n = 3.
    while (spine_cell(slow)) {
        slow = QelPair_Tail(slow);
        n++;
        if (fast) {
            if (spine_cell(fast) && spine_cell(QelPair_Tail(fast))) {
                fast = QelPair_Tail(QelPair_Tail(fast));
            } else {
                // Once fast runs off the end the spine cannot be circular, so the test below is
                // switched off and slow finishes the count alone.
                fast = nullptr;
            }
        }
        // For a spine a, b, a, ... the first round gives slow = b and fast = a, and the second
        // brings both to a, which raises the error.
        if (fast && fast == slow && spine_cell(slow)) {
            PyErr_SetString(PyExc_ValueError, "FromQelPair requires a non-recursive list");
            return -1;
        }
    }
    if (!QelNil_Check(slow)) return 1;
    PyObject **cars = nullptr;
    if (n > 0) {
        cars = static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * (size_t)n));
        if (!cars) {
            PyErr_NoMemory();
            return -1;
        }
    }
    // The extra entry holds the closing nil, so an empty list still gets an array of one and
    // qelpair_tail needs no special case.
    PyObject **tails = static_cast<PyObject **>(PyMem_Malloc(sizeof(PyObject *) * (size_t)(n + 1)));
    if (!tails) {
        PyMem_Free(cars);
        PyErr_NoMemory();
        return -1;
    }
    PyObject *cell = pair_or_nil;
    for (Py_ssize_t i = 0; i < n; i++) {
        cars[i] = Py_NewRef(QelPair_Head(cell));
        tails[i] = Py_NewRef(cell);
        cell = QelPair_Tail(cell);
    }
    tails[n] = Py_NewRef(cell);
    // out is written only after both arrays are filled, so a failing call leaves it as it was.
    subject_clear(out);
    out->vt = &qelpair_vtable;
    out->backing = Py_NewRef(pair_or_nil);
    out->sub_cars = cars;
    out->sub_tails = tails;
    out->cached_length = n;
    return 0;
}

int qel_match_subject_from_any(PyObject *value, QelMatchSubject *out) {
    return qel_match_subject_from_any_in(value, out, nullptr, 0);
}

int qel_match_subject_from_any_in(PyObject *value, QelMatchSubject *out, PyObject **storage,
                                  Py_ssize_t capacity) {
    if (!value || !out) {
        PyErr_SetString(PyExc_ValueError, "FromPySequence requires seq and out");
        return -1;
    }
    value = qel_matcher_peel_datum(value);
    // A result of 1 falls through to the kinds below: with a capacity of 8, a list of nine items
    // ends up as a tuple snapshot.
    if (capacity > 0 && qel_match_subject_from_list_items(value, storage, capacity, out) == 0) {
        return 0;
    }
    if (QelPair_Check(value)) {
        int rc = QelMatchSubject_FromQelPair(value, out);
        // Callers of this function see only 0 or -1, so the silent 1 for an improper list becomes
        // a TypeError here.
        if (rc == 1) {
            PyErr_SetString(PyExc_TypeError, "match subject must be a proper list (nil-terminated)");
            return -1;
        }
        return rc;
    }
    return QelMatchSubject_FromPySequence(value, out);
}

void QelMatchSubject_Release(QelMatchSubject *s) {
    // A null vt marks a zeroed or already released subject, which makes a second release do
    // nothing. A failed constructor does not set vt, so a caller that releases regardless must
    // zero the subject first.
    if (!s || !s->vt) return;
    s->vt->release(s);
    s->vt = nullptr;
}

// The array is borrowed and lasts until release; for a single value it points into the subject
// itself, which must then stay in place. Pair lists give null because their heads need peeling on
// each read.
PyObject *const *qel_match_subject_items(const QelMatchSubject *s) {
    if (s->vt == &items_vtable) return s->sub_cars;
    if (s->vt == &single_vtable) return &s->backing;
    if (s->vt == &pyseq_vtable) return reinterpret_cast<PyTupleObject *>(s->backing)->ob_item;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Capture values

PyObject *qel_datum_from_spine_cell(QelMatchSubject *s, Py_ssize_t cell_idx,
                                    PyObject *datum_owned) {
    // Takes over the caller's reference in all cases. A null item passes through, and a subject
    // that does not box its captures gives the same reference back.
    if (!datum_owned || !qel_subject_boxes_captures(s)) return datum_owned;
    PyObject *d = qel_datum_new(datum_owned, qel_subject_cell_position(s, cell_idx), nullptr);
    Py_DECREF(datum_owned);
    return d;
}

PyObject *qel_wrap_slice_datums(QelMatchSubject *s, Py_ssize_t a, Py_ssize_t b) {
    Py_ssize_t n = b > a ? b - a : 0;
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        // The range is not clamped as the table's slices are, so a..b-1 must lie within the
        // subject.
        PyObject *v = qel_datum_from_spine_cell(s, a + i, Py_NewRef(s->vt->get(s, a + i)));
        if (!v) {
            Py_DECREF(t);
            return nullptr;
        }
        PyTuple_SET_ITEM(t, i, v);
    }
    return t;
}
