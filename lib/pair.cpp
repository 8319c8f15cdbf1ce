// Pairs and nil: cells, their host protocols, the list algorithms over a spine
// of cells and the three text renderings. Every walk here terminates on a
// circular spine, which the language allows.
#include "pair.h"

#include "atom.h"
#include "compat_313.h"
#include "owned.h"
#include "utils.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Interned strings

namespace {

enum PairStrId {
    PS_CLOSE,
    PS_COMMA,
    PS_CONS,
    PS_DOT,
    PS_ELLIPSIS,
    PS_EMPTY,
    PS_NIL,
    PS_OPEN,
    PS_RECURSIVE,
    PS_SPACE,
    PS_BOPEN,
    PS_BCLOSE,
    PS_BCONS,
    PS_NIL_TEXT,
    PS_BNIL_TEXT,
    PS_BNIL,
    PS_COUNT,
};

const char *const pair_str_text[PS_COUNT] = {
    ")", ", ", "cons(", ". ", "...", "", "nil", "(", "recursive=True", " ", "[", "]",
    "bracket-cons(", "()", "[]", "bracket-nil",
};

PyObject *pair_strs[PS_COUNT];

}  // namespace

// The interned string (borrowed), made on demand so that a rendering that runs
// after the unit was cleared still works. NULL with an exception on failure.
static PyObject *pstr(PairStrId id) {
    if (!pair_strs[id]) pair_strs[id] = PyUnicode_InternFromString(pair_str_text[id]);
    return pair_strs[id];
}

// ---------------------------------------------------------------------------
// Cells, the singletons and the free list

QelPair _QelNil = {PyObject_HEAD_INIT(&QelNilType) nullptr, nullptr, nullptr};
QelPair _QelBracketNil = {PyObject_HEAD_INIT(&QelBracketNilType) nullptr, nullptr, nullptr};

// Released cells linked through `tail`; at most QEL_PAIR_FREELIST_MAX of them.
static constexpr int QEL_PAIR_FREELIST_MAX = 256;
static QelPair *pair_free_list = nullptr;
static int pair_free_count = 0;

// The nil token that ends chains of the cell's kind.
static inline PyObject *pair_kind_nil(PyObject *cell) {
    return QelBracketPair_Check(cell) ? Qel_BracketNil : Qel_Nil;
}

static inline QelPair *as_pair(PyObject *o) { return reinterpret_cast<QelPair *>(o); }

// A tracked cell of `type` with new references to head and tail and no
// position, taken from the free list when one is there.
static PyObject *pair_alloc(PyTypeObject *type, PyObject *head, PyObject *tail) {
    QelPair *p;
    if (pair_free_list) {
        p = pair_free_list;
        pair_free_list = reinterpret_cast<QelPair *>(p->tail);
        pair_free_count--;
        Py_SET_TYPE(p, type);
        _Py_NewReference(reinterpret_cast<PyObject *>(p));
    } else {
        p = PyObject_GC_New(QelPair, type);
        if (!p) return nullptr;
    }
    p->position = nullptr;
    p->head = Py_NewRef(head);
    p->tail = Py_NewRef(tail);
    PyObject_GC_Track(p);
    return reinterpret_cast<PyObject *>(p);
}

// The trashcan turns the release of a long chain (through tails) or a deep
// nest (through heads) into bounded recursion: past its depth it defers cells
// and frees them from a loop.
static void pair_dealloc(PyObject *op) {
    QelPair *p = as_pair(op);
    PyObject_GC_UnTrack(op);
    Py_TRASHCAN_BEGIN(op, pair_dealloc)
    Py_CLEAR(p->head);
    Py_CLEAR(p->tail);
    Py_CLEAR(p->position);
    if (pair_free_count < QEL_PAIR_FREELIST_MAX) {
        p->tail = reinterpret_cast<PyObject *>(pair_free_list);
        pair_free_list = p;
        pair_free_count++;
    } else {
        Py_TYPE(op)->tp_free(op);
    }
    Py_TRASHCAN_END
}

static int pair_traverse(PyObject *op, visitproc visit, void *arg) {
    QelPair *p = as_pair(op);
    Py_VISIT(p->head);
    Py_VISIT(p->tail);
    Py_VISIT(p->position);
    return 0;
}

// Breaks reference cycles (circular lists, a cell holding itself) for the
// collector. Head and tail stay non-null: they become nil tokens.
static int pair_tp_clear(PyObject *op) {
    QelPair *p = as_pair(op);
    if (QelNil_Check(op)) return 0;
    Py_SETREF(p->head, Py_NewRef(Qel_Nil));
    Py_SETREF(p->tail, Py_NewRef(pair_kind_nil(op)));
    Py_CLEAR(p->position);
    return 0;
}

// The nil tokens are static and immortal: never collected, never freed.
static int nil_is_gc(PyObject *) { return 0; }
static void nil_dealloc(PyObject *) {}

static PyObject *pair_new_of(PyTypeObject *type, PyObject *head, PyObject *tail) {
    if (!head || !tail) {
        PyErr_Format(PyExc_TypeError, "%s requires a head and a tail", type->tp_name);
        return nullptr;
    }
    return pair_alloc(type, head, tail);
}

PyObject *QelPair_New(PyObject *head, PyObject *tail) {
    return pair_new_of(&QelPairType, head, tail);
}

PyObject *QelBracketPair_New(PyObject *head, PyObject *tail) {
    return pair_new_of(&QelBracketPairType, head, tail);
}

// The first cell is made first with a temporary tail, then the rest from the
// back, so that each new cell points at the chain built so far.
static PyObject *pair_cons_from_ptr(PyTypeObject *type, PyObject *nil, PyObject *const *items,
                                    Py_ssize_t n) {
    if (n < 1) return Py_NewRef(nil);
    if (n == 1) return pair_alloc(type, items[0], nil);
    OwnObj first = OwnObj::steal(pair_alloc(type, items[0], nil));
    if (!first) return nullptr;
    OwnObj chain = OwnObj::borrow(items[n - 1]);
    for (Py_ssize_t i = n - 2; i >= 1; i--) {
        PyObject *cell = pair_alloc(type, items[i], chain.get());
        if (!cell) return nullptr;
        chain.reset(cell);
    }
    Py_SETREF(as_pair(first.get())->tail, chain.release());
    return first.release();
}

PyObject *QelPair_ConsFromPtr(PyObject *const *items, Py_ssize_t n) {
    return pair_cons_from_ptr(&QelPairType, Qel_Nil, items, n);
}

PyObject *QelBracketPair_ConsFromPtr(PyObject *const *items, Py_ssize_t n) {
    return pair_cons_from_ptr(&QelBracketPairType, Qel_BracketNil, items, n);
}

static PyObject *pair_cons_seq(PyTypeObject *type, PyObject *nil, PyObject *seq,
                               const char *message) {
    OwnObj tuple = OwnObj::steal(PySequence_Tuple(seq));
    if (!tuple) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_SetString(PyExc_TypeError, message);
        }
        return nullptr;
    }
    return pair_cons_from_ptr(type, nil, &PyTuple_GET_ITEM(tuple.get(), 0),
                              PyTuple_GET_SIZE(tuple.get()));
}

PyObject *QelPair_Cons(PyObject *seq) {
    return pair_cons_seq(&QelPairType, Qel_Nil, seq, "cons members object must be a sequence");
}

PyObject *QelBracketPair_Cons(PyObject *seq) {
    return pair_cons_seq(&QelBracketPairType, Qel_BracketNil, seq,
                         "bracket-cons members object must be a sequence");
}

// ---------------------------------------------------------------------------
// Construction

static int no_keywords(PyObject *kwds) { return !kwds || PyDict_GET_SIZE(kwds) == 0; }

static PyObject *pair_tp_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (!no_keywords(kwds)) {
        PyErr_SetString(PyExc_TypeError, "pair takes no named arguments");
        return nullptr;
    }
    PyObject *head, *tail;
    if (!PyArg_ParseTuple(args, "OO:pair", &head, &tail)) return nullptr;
    return pair_alloc(&QelPairType, head, tail);
}

static PyObject *bracket_pair_tp_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (!no_keywords(kwds)) {
        PyErr_SetString(PyExc_TypeError, "bracket-pair takes no named arguments");
        return nullptr;
    }
    PyObject *head, *tail;
    if (!PyArg_ParseTuple(args, "OO:bracket-pair", &head, &tail)) return nullptr;
    return pair_alloc(&QelBracketPairType, head, tail);
}

static PyObject *nil_tp_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (PyTuple_GET_SIZE(args) != 0 || !no_keywords(kwds)) {
        PyErr_SetString(PyExc_TypeError, "NilType takes no arguments");
        return nullptr;
    }
    return Py_NewRef(Qel_Nil);
}

static PyObject *bracket_nil_tp_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (PyTuple_GET_SIZE(args) != 0 || !no_keywords(kwds)) {
        PyErr_SetString(PyExc_TypeError, "BracketNilType takes no arguments");
        return nullptr;
    }
    return Py_NewRef(Qel_BracketNil);
}

// ---------------------------------------------------------------------------
// Sequence of length 2 (and of length 0 for the nil tokens)

static int nil_set_error(int index) {
    PyErr_SetString(PyExc_TypeError, index == 0 ? "cannot set car of nil" : "cannot set cdr of nil");
    return -1;
}

static PyObject *nil_get_error(int index) {
    PyErr_SetString(PyExc_TypeError, index == 0 ? "cannot get car of nil" : "cannot get cdr of nil");
    return nullptr;
}

static Py_ssize_t pair_sq_length(PyObject *self) { return QelNil_Check(self) ? 0 : 2; }

// The slots of the cell types are also reachable with a nil token through
// their descriptors (pair.__getitem__(nil, 0)); the nil fields are null, so
// every one of them checks.
static PyObject *pair_sq_item(PyObject *self, Py_ssize_t i) {
    if (i != 0 && i != 1) {
        PyErr_SetString(PyExc_IndexError, QelNil_Check(self) ? "nil has no items"
                                                             : "pair index out of range");
        return nullptr;
    }
    if (QelNil_Check(self)) return nil_get_error(static_cast<int>(i));
    return Py_NewRef(i == 0 ? as_pair(self)->head : as_pair(self)->tail);
}

static int pair_sq_ass_item(PyObject *self, Py_ssize_t i, PyObject *value) {
    if (i != 0 && i != 1) {
        PyErr_SetString(PyExc_IndexError, QelNil_Check(self) ? "nil has no items"
                                                             : "pair index out of range");
        return -1;
    }
    if (QelNil_Check(self)) return nil_set_error(static_cast<int>(i));
    QelPair *p = as_pair(self);
    if (i == 0) {
        if (!value) {
            PyErr_SetString(PyExc_TypeError, "cannot delete car of pair");
            return -1;
        }
        Py_SETREF(p->head, Py_NewRef(value));
        return 0;
    }
    Py_SETREF(p->tail, Py_NewRef(value ? value : pair_kind_nil(self)));
    return 0;
}

static Py_ssize_t nil_sq_length(PyObject *) { return 0; }

static PyObject *nil_sq_item(PyObject *, Py_ssize_t) {
    PyErr_SetString(PyExc_IndexError, "nil has no items");
    return nullptr;
}

static int nil_sq_ass_item(PyObject *, Py_ssize_t, PyObject *) {
    PyErr_SetString(PyExc_IndexError, "nil has no items");
    return -1;
}

// Subscripts take the index as given: the sequence slots alone would let the
// host count a negative index from the end, and a cell has only the items 0
// and 1.
static int pair_subscript_index(PyObject *key, Py_ssize_t *out) {
    if (!PyIndex_Check(key)) {
        PyErr_Format(PyExc_TypeError, "pair indices must be integers, not %.200s",
                     Py_TYPE(key)->tp_name);
        return -1;
    }
    Py_ssize_t i = PyNumber_AsSsize_t(key, PyExc_IndexError);
    if (i == -1 && PyErr_Occurred()) return -1;
    *out = i;
    return 0;
}

static PyObject *pair_mp_subscript(PyObject *self, PyObject *key) {
    Py_ssize_t i;
    if (pair_subscript_index(key, &i) < 0) return nullptr;
    return pair_sq_item(self, i);
}

static int pair_mp_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    Py_ssize_t i;
    if (pair_subscript_index(key, &i) < 0) return -1;
    return pair_sq_ass_item(self, i, value);
}

static PyMappingMethods pair_as_mapping = {
    .mp_length = pair_sq_length,
    .mp_subscript = pair_mp_subscript,
    .mp_ass_subscript = pair_mp_ass_subscript,
};

static PySequenceMethods pair_as_sequence = {
    .sq_length = pair_sq_length,
    .sq_item = pair_sq_item,
    .sq_ass_item = pair_sq_ass_item,
};

// The nil tokens would otherwise inherit the cell types' subscripts.
static PyObject *nil_mp_subscript(PyObject *self, PyObject *) { return nil_sq_item(self, 0); }

static int nil_mp_ass_subscript(PyObject *self, PyObject *, PyObject *value) {
    return nil_sq_ass_item(self, 0, value);
}

static PyMappingMethods nil_as_mapping = {
    .mp_length = nil_sq_length,
    .mp_subscript = nil_mp_subscript,
    .mp_ass_subscript = nil_mp_ass_subscript,
};

static PySequenceMethods nil_as_sequence = {
    .sq_length = nil_sq_length,
    .sq_item = nil_sq_item,
    .sq_ass_item = nil_sq_ass_item,
};

// ---------------------------------------------------------------------------
// Iteration of one cell: head, then tail

struct QelPairIterator {
    PyObject_HEAD
    PyObject *cell;  // owned, null once the tail was yielded
    Py_ssize_t index;
};

static PyObject *pair_iterator_new(PyObject *cell) {
    QelPairIterator *it = PyObject_GC_New(QelPairIterator, &QelPairIteratorType);
    if (!it) return nullptr;
    it->cell = QelNil_Check(cell) ? nullptr : Py_NewRef(cell);
    it->index = it->cell ? 0 : 2;
    PyObject_GC_Track(it);
    return reinterpret_cast<PyObject *>(it);
}

static PyObject *pair_tp_iter(PyObject *self) { return pair_iterator_new(self); }

// The iterator takes part in collection: its cell may hold the iterator.
static void pair_iterator_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    Py_XDECREF(reinterpret_cast<QelPairIterator *>(op)->cell);
    PyObject_GC_Del(op);
}

static int pair_iterator_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(reinterpret_cast<QelPairIterator *>(op)->cell);
    return 0;
}

// Breaks a cycle through the cell; a cleared iterator is exhausted.
static int pair_iterator_clear(PyObject *op) {
    QelPairIterator *it = reinterpret_cast<QelPairIterator *>(op);
    it->index = 2;
    Py_CLEAR(it->cell);
    return 0;
}

static PyObject *pair_iterator_next(PyObject *op) {
    QelPairIterator *it = reinterpret_cast<QelPairIterator *>(op);
    if (!it->cell) return nullptr;
    if (it->index == 0) {
        it->index = 1;
        return Py_NewRef(as_pair(it->cell)->head);
    }
    PyObject *cell = it->cell;
    PyObject *tail = Py_NewRef(as_pair(cell)->tail);
    it->cell = nullptr;
    it->index = 2;
    Py_DECREF(cell);
    return tail;
}

// ---------------------------------------------------------------------------
// Attributes

static PyObject *pair_get_car(PyObject *self, void *) {
    if (QelNil_Check(self)) return nil_get_error(0);
    return Py_NewRef(as_pair(self)->head);
}

static int pair_set_car(PyObject *self, PyObject *value, void *) {
    if (QelNil_Check(self)) return nil_set_error(0);
    return pair_sq_ass_item(self, 0, value);
}

static PyObject *pair_get_cdr(PyObject *self, void *) {
    if (QelNil_Check(self)) return nil_get_error(1);
    return Py_NewRef(as_pair(self)->tail);
}

static int pair_set_cdr(PyObject *self, PyObject *value, void *) {
    if (QelNil_Check(self)) return nil_set_error(1);
    return pair_sq_ass_item(self, 1, value);
}

static PyObject *pair_get_position(PyObject *self, void *) {
    PyObject *pos = as_pair(self)->position;
    return Py_NewRef(pos ? pos : Py_None);
}

static int pair_set_position(PyObject *self, PyObject *value, void *) {
    if (QelNil_Check(self)) return 0;
    Py_XSETREF(as_pair(self)->position, Py_XNewRef(value));
    return 0;
}

static PyGetSetDef pair_getset[] = {
    {"car", pair_get_car, pair_set_car, nullptr, nullptr},
    {"cdr", pair_get_cdr, pair_set_cdr, nullptr, nullptr},
    {"position", pair_get_position, pair_set_position, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Equality

// Walks both chains in step. References to the current cells and the two
// checkpoints are held, because element comparisons run host code that may
// change the lists. The checkpoints follow Brent's method over the pair of
// positions: when the walk comes back to both at once, the rest would only
// repeat comparisons that already held, so the chains are equal.
// 1 equal, 0 not, -1 error.
static int pair_equal(PyObject *a, PyObject *b) {
    if (a == b) return 1;
    OwnObj x = OwnObj::borrow(a), y = OwnObj::borrow(b);
    OwnObj cx = OwnObj::borrow(a), cy = OwnObj::borrow(b);
    unsigned long long step = 1, power = 2;
    for (;;) {
        if (QelNil_Check(x.get())) return QelNil_Check(y.get());
        if (QelNil_Check(y.get())) return 0;
        if (!QelPair_IsCell(x.get())) return PyObject_RichCompareBool(x.get(), y.get(), Py_EQ);
        if (!QelPair_IsCell(y.get())) return 0;
        if (x.get() == cx.get() && y.get() == cy.get() && step != 1) return 1;
        if (step == power) {
            cx.reset(Py_NewRef(x.get()));
            cy.reset(Py_NewRef(y.get()));
            power *= 2;
        }
        OwnObj hx = OwnObj::borrow(as_pair(x.get())->head);
        OwnObj hy = OwnObj::borrow(as_pair(y.get())->head);
        int eq = PyObject_RichCompareBool(hx.get(), hy.get(), Py_EQ);
        if (eq <= 0) return eq;
        x.reset(Py_NewRef(as_pair(x.get())->tail));
        y.reset(Py_NewRef(as_pair(y.get())->tail));
        step++;
        if (x.get() == y.get()) return 1;
    }
}

static PyObject *pair_richcompare(PyObject *a, PyObject *b, int op) {
    if (op != Py_EQ && op != Py_NE) {
        PyErr_SetString(PyExc_TypeError, "unsupported pair comparison");
        return nullptr;
    }
    int eq = pair_equal(a, b);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// ---------------------------------------------------------------------------
// Spine walks

// Floyd's two-speed walk from p: the cell where both walkers meet when the
// spine is circular, else null. Pure pointer chasing, no host code.
static PyObject *spine_meet(PyObject *p) {
    if (!QelPair_IsCell(p)) return nullptr;
    PyObject *slow = p, *fast = p;
    for (;;) {
        for (int k = 0; k < 2; k++) {
            if (!QelPair_IsCell(fast)) return nullptr;
            fast = QelPair_Tail(fast);
        }
        slow = QelPair_Tail(slow);
        if (slow == fast) return slow;
    }
}

// The cell where the cycle of a circular spine begins, given a meeting cell.
static PyObject *spine_cycle_start(PyObject *p, PyObject *meet) {
    PyObject *a = p, *b = meet;
    while (a != b) {
        a = QelPair_Tail(a);
        b = QelPair_Tail(b);
    }
    return a;
}

// The terminal of a non-circular spine: the first object that is not a cell.
static PyObject *spine_terminal(PyObject *p) {
    while (QelPair_IsCell(p)) p = QelPair_Tail(p);
    return p;
}

static Py_ssize_t spine_length(PyObject *p) {
    if (!QelPair_IsCell(p)) return 0;
    PyObject *meet = spine_meet(p);
    Py_ssize_t n = 0;
    if (meet) {
        // Distinct cells: the distance to the cycle's start plus its length.
        PyObject *start = spine_cycle_start(p, meet);
        for (PyObject *c = p; c != start; c = QelPair_Tail(c)) n++;
        PyObject *c = start;
        do {
            n++;
            c = QelPair_Tail(c);
        } while (c != start);
        return n;
    }
    PyObject *c = p;
    while (QelPair_IsCell(c)) {
        n++;
        c = QelPair_Tail(c);
    }
    return QelNil_Check(c) ? n : n + 1;
}

int QelPair_IsRecursive(PyObject *p) { return spine_meet(p) != nullptr; }

int QelPair_IsProper(PyObject *p) {
    if (!QelPair_IsCell(p)) return QelNil_Check(p);
    if (spine_meet(p)) return 1;
    return QelNil_Check(spine_terminal(p));
}

static PyObject *pair_length(PyObject *self, PyObject *) {
    return PyLong_FromSsize_t(spine_length(self));
}

static PyObject *pair_is_proper(PyObject *self, PyObject *) {
    return PyBool_FromLong(QelPair_IsProper(self));
}

static PyObject *pair_is_recursive(PyObject *self, PyObject *) {
    return PyBool_FromLong(QelPair_IsRecursive(self));
}

// Identities of cells seen by a walk that runs host code. The cells are held
// as well, so that a cell freed by that code cannot lend its address to a new
// one and fake a cycle.
namespace {
struct Visited {
    OwnObj ids;   // dict: id(cell) -> int (a part index)
    OwnObj held;  // list of the visited cells

    int init() {
        ids = OwnObj::steal(PyDict_New());
        if (!ids) return -1;
        held = OwnObj::steal(PyList_New(0));
        return held ? 0 : -1;
    }
    // 1 with the recorded index when the cell was seen, 0 after recording it
    // with `index`, -1 on error.
    int visit(PyObject *cell, Py_ssize_t index, Py_ssize_t *found) {
        OwnObj key = OwnObj::steal(PyLong_FromVoidPtr(cell));
        if (!key) return -1;
        PyObject *prior;
        int r = PyDict_GetItemRef(ids.get(), key.get(), &prior);
        if (r < 0) return -1;
        if (r > 0) {
            *found = PyLong_AsSsize_t(prior);
            Py_DECREF(prior);
            return 1;
        }
        OwnObj idx = OwnObj::steal(PyLong_FromSsize_t(index));
        if (!idx || PyDict_SetItem(ids.get(), key.get(), idx.get()) < 0) return -1;
        return PyList_Append(held.get(), cell) < 0 ? -1 : 0;
    }
};
}  // namespace

// ---------------------------------------------------------------------------
// Followers: iteration over the cells or the elements of a spine

struct QelPairFollower {
    PyObject_HEAD
    PyObject *current;  // the next object to visit, owned; null when done
    PyObject *seen;     // set of visited cell identities, only for a circular spine
    long just_items;    // non-zero: yield heads; zero: yield cells and the terminal
};

static PyObject *pair_follower_new(PyObject *p, long just_items) {
    OwnObj seen;
    if (spine_meet(p)) {
        seen = OwnObj::steal(PySet_New(nullptr));
        if (!seen) return nullptr;
    }
    QelPairFollower *f = PyObject_GC_New(QelPairFollower, &QelPairFollowerType);
    if (!f) return nullptr;
    f->current = Py_NewRef(p);
    f->seen = seen.release();
    f->just_items = just_items;
    PyObject_GC_Track(f);
    return reinterpret_cast<PyObject *>(f);
}

PyObject *QelPair_Unpack(PyObject *p) { return pair_follower_new(p, 1); }

// The follower takes part in collection: the spine it walks may hold it.
static void pair_follower_dealloc(PyObject *op) {
    QelPairFollower *f = reinterpret_cast<QelPairFollower *>(op);
    PyObject_GC_UnTrack(op);
    Py_XDECREF(f->current);
    Py_XDECREF(f->seen);
    PyObject_GC_Del(op);
}

static int pair_follower_traverse(PyObject *op, visitproc visit, void *arg) {
    QelPairFollower *f = reinterpret_cast<QelPairFollower *>(op);
    Py_VISIT(f->current);
    Py_VISIT(f->seen);
    return 0;
}

// Breaks a cycle through the walked spine; a cleared follower is finished.
static int pair_follower_clear(PyObject *op) {
    QelPairFollower *f = reinterpret_cast<QelPairFollower *>(op);
    Py_CLEAR(f->current);
    Py_CLEAR(f->seen);
    return 0;
}

static PyObject *pair_follower_next(PyObject *op) {
    QelPairFollower *f = reinterpret_cast<QelPairFollower *>(op);
    for (;;) {
        if (!f->current) return nullptr;
        if (f->seen) {
            OwnObj key = OwnObj::steal(PyLong_FromVoidPtr(f->current));
            if (!key) return nullptr;
            int seen = PySet_Contains(f->seen, key.get());
            if (seen < 0) return nullptr;
            if (seen) {
                Py_CLEAR(f->current);
                return nullptr;
            }
            if (PySet_Add(f->seen, key.get()) < 0) return nullptr;
        }
        OwnObj cur = OwnObj::steal(f->current);
        int is_cell = QelPair_IsCell(cur.get());
        f->current = is_cell ? Py_NewRef(as_pair(cur.get())->tail) : nullptr;
        if (!f->just_items) return cur.release();
        if (is_cell) return Py_NewRef(as_pair(cur.get())->head);
        if (QelNil_Check(cur.get())) return nullptr;
        return cur.release();
    }
}

static PyObject *pair_follow(PyObject *self, PyObject *) { return pair_follower_new(self, 0); }
static PyObject *pair_unpack(PyObject *self, PyObject *) { return pair_follower_new(self, 1); }

// ---------------------------------------------------------------------------
// Copy

// Copies the spine: new cells of the source cells' kinds with the same heads
// and positions; the terminal is shared. A dictionary from source identity to
// copy closes a cycle at the same place.
static PyObject *pair_copy_spine(PyObject *self) {
    if (!QelPair_IsCell(self)) return Py_NewRef(self);
    OwnObj memo = OwnObj::steal(PyDict_New());
    if (!memo) return nullptr;
    OwnObj first;
    PyObject *prev = nullptr;  // last copy, owned through `first`
    OwnObj src = OwnObj::borrow(self);
    while (QelPair_IsCell(src.get())) {
        OwnObj key = OwnObj::steal(PyLong_FromVoidPtr(src.get()));
        if (!key) return nullptr;
        PyObject *done;
        int r = PyDict_GetItemRef(memo.get(), key.get(), &done);
        if (r < 0) return nullptr;
        if (r > 0) {
            Py_SETREF(as_pair(prev)->tail, done);
            return first.release();
        }
        PyTypeObject *type = QelBracketPair_Check(src.get()) ? &QelBracketPairType : &QelPairType;
        OwnObj cell = OwnObj::steal(pair_alloc(type, as_pair(src.get())->head, Qel_Nil));
        if (!cell) return nullptr;
        as_pair(cell.get())->position = Py_XNewRef(as_pair(src.get())->position);
        if (PyDict_SetItem(memo.get(), key.get(), cell.get()) < 0) return nullptr;
        PyObject *c = cell.get();
        if (prev) {
            Py_SETREF(as_pair(prev)->tail, cell.release());
        } else {
            first = std::move(cell);
        }
        prev = c;
        src.reset(Py_NewRef(as_pair(src.get())->tail));
    }
    Py_SETREF(as_pair(prev)->tail, src.release());
    return first.release();
}

static PyObject *pair_copy(PyObject *self, PyObject *) { return pair_copy_spine(self); }

// ---------------------------------------------------------------------------
// Adding to the end

// The last cell of a non-circular spine and its tail (both borrowed); -1 with
// ValueError for a circular one.
static int pair_find_last(PyObject *p, PyObject **last, PyObject **tail) {
    if (spine_meet(p)) {
        PyErr_SetString(PyExc_ValueError, "cannot append/extend/splice: recursive pair");
        return -1;
    }
    PyObject *c = p;
    while (QelPair_IsCell(QelPair_Tail(c))) c = QelPair_Tail(c);
    *last = c;
    *tail = QelPair_Tail(c);
    return 0;
}

// A proper pair chain of the items of an iterable (nil for none).
static PyObject *pair_iterable_to_proper_cons(PyObject *obj) {
    OwnObj items = OwnObj::steal(PySequence_List(obj));
    if (!items) return nullptr;
    OwnObj chain = OwnObj::borrow(Qel_Nil);
    for (Py_ssize_t i = PyList_GET_SIZE(items.get()); i-- > 0;) {
        PyObject *cell = pair_alloc(&QelPairType, PyList_GET_ITEM(items.get(), i), chain.get());
        if (!cell) return nullptr;
        chain.reset(cell);
    }
    return chain.release();
}

// Links `chain` (stolen) after the last cell: in place of a nil end, or after
// an atom end, which becomes an element.
static int pair_splice_at_last(PyObject *last, PyObject *tail, PyObject *chain) {
    OwnObj link = OwnObj::steal(chain);
    if (!QelNil_Check(tail)) {
        OwnObj hold_last = OwnObj::borrow(last), hold_tail = OwnObj::borrow(tail);
        PyObject *cell = pair_alloc(&QelPairType, tail, link.get());
        if (!cell) return -1;
        link.reset(cell);
    }
    Py_SETREF(as_pair(last)->tail, link.release());
    return 0;
}

static PyObject *pair_append(PyObject *self, PyObject *obj) {
    if (QelNil_Check(self)) {
        PyErr_SetString(PyExc_TypeError, "cannot append to nil");
        return nullptr;
    }
    PyObject *last, *tail;
    if (pair_find_last(self, &last, &tail) < 0) return nullptr;
    OwnObj hold_last = OwnObj::borrow(last), hold_tail = OwnObj::borrow(tail);
    OwnObj cell = OwnObj::steal(QelNil_Check(tail) ? pair_alloc(&QelPairType, obj, Qel_Nil)
                                                    : pair_alloc(&QelPairType, tail, obj));
    if (!cell) return nullptr;
    Py_SETREF(as_pair(last)->tail, cell.release());
    Py_RETURN_NONE;
}

// extend (copy a list argument) and splice (link it itself).
static PyObject *pair_link(PyObject *self, PyObject *obj, int copy, const char *nil_message) {
    if (QelNil_Check(self)) {
        PyErr_SetString(PyExc_TypeError, nil_message);
        return nullptr;
    }
    OwnObj chain;
    if (QelPair_IsCell(obj)) {
        chain = OwnObj::steal(copy ? pair_copy_spine(obj) : Py_NewRef(obj));
    } else {
        chain = OwnObj::steal(pair_iterable_to_proper_cons(obj));
    }
    if (!chain) return nullptr;
    PyObject *last, *tail;
    if (pair_find_last(self, &last, &tail) < 0) return nullptr;
    if (pair_splice_at_last(last, tail, chain.release()) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *pair_extend(PyObject *self, PyObject *obj) {
    return pair_link(self, obj, 1, "cannot extend nil");
}

static PyObject *pair_splice(PyObject *self, PyObject *obj) {
    return pair_link(self, obj, 0, "cannot splice nil");
}

// ---------------------------------------------------------------------------
// Making and breaking the circle

// The walk shared by make and break: a first walker moves one cell per step
// and hands each cell to `act`; a second moves two and reports a loop that
// does not pass through the head, which the first walker would never leave.
// `act` answers 1 done, 0 go on, -1 refused.
template <typename Act>
static int recursive_walk(PyObject *p, const char *loop_message, Act act) {
    PyObject *cur = p, *fast = p;
    int fast_on = 1;
    for (;;) {
        int r = act(cur);
        if (r != 0) return r > 0 ? 0 : -1;
        cur = QelPair_Tail(cur);
        for (int k = 0; k < 2 && fast_on; k++) {
            PyObject *next = QelPair_Tail(fast);
            if (QelNil_Check(next) || next == p || !QelPair_IsCell(next)) {
                fast_on = 0;
            } else {
                fast = next;
            }
        }
        if (fast_on && fast == cur) {
            PyErr_SetString(PyExc_ValueError, loop_message);
            return -1;
        }
    }
}

int QelPair_MakeRecursive(PyObject *p) {
    if (!QelPair_IsCell(p)) return -1;
    QelPair *cell = as_pair(p);
    if (cell->tail == p) return 0;
    return recursive_walk(p, "make_recursive: spine loops below the head", [p](PyObject *c) {
        PyObject *t = QelPair_Tail(c);
        if (t == p || QelNil_Check(t)) {
            Py_SETREF(as_pair(c)->tail, Py_NewRef(p));
            return 1;
        }
        return QelPair_IsCell(t) ? 0 : -1;
    });
}

int QelPair_BreakRecursive(PyObject *p) {
    if (!QelPair_IsCell(p)) return -1;
    OwnObj hold = OwnObj::borrow(p);
    return recursive_walk(p, "break_recursive: spine loops below the head", [p](PyObject *c) {
        PyObject *t = QelPair_Tail(c);
        if (t == p) {
            Py_SETREF(as_pair(c)->tail, Py_NewRef(Qel_Nil));
            return 1;
        }
        return QelPair_IsCell(t) ? 0 : -1;
    });
}

static PyObject *m_make_recursive(PyObject *, PyObject *p) {
    if (QelPair_MakeRecursive(p) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "make_recursive failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

static PyObject *m_break_recursive(PyObject *, PyObject *p) {
    if (QelPair_BreakRecursive(p) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "break_recursive failed");
        return nullptr;
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Source positions

enum PositionMode { POS_SET, POS_FILL };

// Stamps the position on every cell reachable through tails and heads, each
// once. Pending tails wait on an explicit stack, so a deep nest does not use
// the native stack; the stack and the current object hold references because
// replacing a position may run host code. `position` null clears.
static int pwalk_position(PyObject *root, PyObject *position, PositionMode mode) {
    OwnObj seen = OwnObj::steal(PySet_New(nullptr));
    if (!seen) return -1;
    Py_ssize_t cap = 64, n = 0;
    PyObject **stack = PyMem_New(PyObject *, cap);
    if (!stack) {
        PyErr_NoMemory();
        return -1;
    }
    int rc = 0;
    PyObject *cur = Py_NewRef(root);
    for (;;) {
        if (!cur) {
            if (n == 0) break;
            cur = stack[--n];
        }
        if (!QelPair_IsCell(cur)) {
            Py_CLEAR(cur);
            continue;
        }
        OwnObj key = OwnObj::steal(PyLong_FromVoidPtr(cur));
        int known = key ? PySet_Contains(seen.get(), key.get()) : -1;
        if (known == 0) known = PySet_Add(seen.get(), key.get());
        if (known < 0) {
            rc = -1;
            break;
        }
        if (known) {
            Py_CLEAR(cur);
            continue;
        }
        QelPair *c = as_pair(cur);
        if (mode == POS_FILL && c->position) {
            Py_CLEAR(cur);
            continue;
        }
        Py_XSETREF(c->position, Py_XNewRef(position));
        PyObject *next;
        if (QelPair_IsCell(c->head)) {
            if (n == cap) {
                Py_ssize_t want = cap * 2;
                // Realloc, not the resizing macro: that one overwrites the
                // stack pointer with null on failure, losing the pending
                // references the clean-up below releases.
                PyObject **grown =
                    static_cast<PyObject **>(PyMem_Realloc(stack, want * sizeof(PyObject *)));
                if (!grown) {
                    PyErr_NoMemory();
                    rc = -1;
                    break;
                }
                stack = grown;
                cap = want;
            }
            stack[n++] = Py_NewRef(c->tail);
            next = Py_NewRef(c->head);
        } else {
            next = Py_NewRef(c->tail);
        }
        Py_SETREF(cur, next);
    }
    Py_XDECREF(cur);
    while (n > 0) Py_DECREF(stack[--n]);
    PyMem_Free(stack);
    return rc;
}

static int pair_position_apply(PyObject *self, PyObject *position, PositionMode mode, int follow) {
    if (!QelPair_IsCell(self)) return 0;
    if (follow) return pwalk_position(self, position, mode);
    QelPair *p = as_pair(self);
    if (mode == POS_FILL && p->position) return 0;
    Py_XSETREF(p->position, Py_XNewRef(position));
    return 0;
}

static PyObject *pair_clear_position(PyObject *self, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"follow", nullptr};
    int follow = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|p", const_cast<char **>(kwlist), &follow)) {
        return nullptr;
    }
    if (pair_position_apply(self, nullptr, POS_SET, follow) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *pair_position_with(PyObject *self, PyObject *args, PyObject *kwds,
                                    PositionMode mode) {
    static const char *kwlist[] = {"position", "follow", nullptr};
    PyObject *position;
    int follow = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|p", const_cast<char **>(kwlist), &position,
                                     &follow)) {
        return nullptr;
    }
    if (pair_position_apply(self, position, mode, follow) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *pair_set_position_m(PyObject *self, PyObject *args, PyObject *kwds) {
    return pair_position_with(self, args, kwds, POS_SET);
}

static PyObject *pair_fill_position(PyObject *self, PyObject *args, PyObject *kwds) {
    return pair_position_with(self, args, kwds, POS_FILL);
}

static PyObject *pair_get_position_m(PyObject *self, PyObject *) {
    return pair_get_position(self, nullptr);
}

// ---------------------------------------------------------------------------
// Renderings

// Appends a new reference (stolen) to the parts list.
static int parts_push(PyObject *parts, PyObject *item) {
    if (!item) return -1;
    int rc = PyList_Append(parts, item);
    Py_DECREF(item);
    return rc;
}

static int parts_push_str(PyObject *parts, PairStrId id) {
    PyObject *s = pstr(id);
    return s ? PyList_Append(parts, s) : -1;
}

static int parts_insert_str(PyObject *parts, Py_ssize_t at, PairStrId id) {
    PyObject *s = pstr(id);
    return s ? PyList_Insert(parts, at, s) : -1;
}

static PyObject *parts_join(PyObject *parts) {
    PyObject *empty = pstr(PS_EMPTY);
    return empty ? PyUnicode_Join(empty, parts) : nullptr;
}

// repr: cons(1, 2, nil) for a proper list, cons(1, 2) for (1 . 2), and
// recursive=True where a cycle closes; a cycle that re-enters below the
// first cell opens a nested cons( at the re-entered element.
static PyObject *pair_repr(PyObject *self) {
    if (QelNil_Check(self)) return Py_XNewRef(pstr(self == Qel_Nil ? PS_NIL : PS_BNIL));
    PairStrId prefix = QelBracketPair_Check(self) ? PS_BCONS : PS_CONS;
    OwnObj parts = OwnObj::steal(PyList_New(0));
    Visited visited;
    if (!parts || visited.init() < 0 || parts_push_str(parts.get(), prefix) < 0) return nullptr;
    OwnObj cur = OwnObj::borrow(self);
    Py_ssize_t reentry = -1;
    while (QelPair_IsCell(cur.get())) {
        int r = visited.visit(cur.get(), PyList_GET_SIZE(parts.get()), &reentry);
        if (r < 0) return nullptr;
        if (r > 0) break;
        OwnObj head = OwnObj::borrow(as_pair(cur.get())->head);
        if (parts_push(parts.get(), PyObject_Repr(head.get())) < 0 ||
            parts_push_str(parts.get(), PS_COMMA) < 0) {
            return nullptr;
        }
        cur.reset(Py_NewRef(as_pair(cur.get())->tail));
    }
    if (reentry < 0) {
        if (parts_push(parts.get(), PyObject_Repr(cur.get())) < 0 ||
            parts_push_str(parts.get(), PS_CLOSE) < 0) {
            return nullptr;
        }
    } else {
        if (parts_push_str(parts.get(), PS_RECURSIVE) < 0) return nullptr;
        if (reentry != 1) {
            if (parts_insert_str(parts.get(), reentry, prefix) < 0 ||
                parts_push_str(parts.get(), PS_CLOSE) < 0) {
                return nullptr;
            }
        }
        if (parts_push_str(parts.get(), PS_CLOSE) < 0) return nullptr;
    }
    return parts_join(parts.get());
}

using ElementText = PyObject *(*)(PyObject *);

// The list layout shared by str and __qel_repr__: (1 2 3), (1 2 . 3),
// (1 2 ...) for a cycle through the first cell and (1 . (2 3 ...)) for one
// that re-enters at a later cell; brackets for bracket cells.
static PyObject *pair_render_inner(PyObject *self, PairStrId open, PairStrId close,
                                   ElementText element) {
    if (QelNil_Check(self)) {
        return Py_XNewRef(pstr(self == Qel_Nil ? PS_NIL_TEXT : PS_BNIL_TEXT));
    }
    OwnObj parts = OwnObj::steal(PyList_New(0));
    Visited visited;
    if (!parts || visited.init() < 0 || parts_push_str(parts.get(), open) < 0) return nullptr;
    OwnObj cur = OwnObj::borrow(self);
    Py_ssize_t reentry = -1;
    while (QelPair_IsCell(cur.get())) {
        int r = visited.visit(cur.get(), PyList_GET_SIZE(parts.get()), &reentry);
        if (r < 0) return nullptr;
        if (r > 0) break;
        OwnObj head = OwnObj::borrow(as_pair(cur.get())->head);
        if (parts_push(parts.get(), element(head.get())) < 0 ||
            parts_push_str(parts.get(), PS_SPACE) < 0) {
            return nullptr;
        }
        cur.reset(Py_NewRef(as_pair(cur.get())->tail));
    }
    if (reentry < 0) {
        if (QelNil_Check(cur.get())) {
            PyObject *c = pstr(close);
            if (!c) return nullptr;
            Py_ssize_t last = PyList_GET_SIZE(parts.get()) - 1;
            if (PyList_SetItem(parts.get(), last, Py_NewRef(c)) < 0) return nullptr;
        } else if (parts_push_str(parts.get(), PS_DOT) < 0 ||
                   parts_push(parts.get(), element(cur.get())) < 0 ||
                   parts_push_str(parts.get(), close) < 0) {
            return nullptr;
        }
    } else {
        if (parts_push_str(parts.get(), PS_ELLIPSIS) < 0 || parts_push_str(parts.get(), close) < 0) {
            return nullptr;
        }
        if (reentry != 1) {
            if (parts_insert_str(parts.get(), reentry, open) < 0 ||
                parts_insert_str(parts.get(), reentry, PS_DOT) < 0 ||
                parts_push_str(parts.get(), close) < 0) {
                return nullptr;
            }
        }
    }
    return parts_join(parts.get());
}

// Element text of str: strings quoted, a gensym by its base name, anything
// else by its host str.
static PyObject *pair_elem_str(PyObject *o) {
    if (PyUnicode_CheckExact(o)) return QelUtils_QuoteStr(o);
    if (QelGensym_CheckExact(o)) {
        return PyObject_Str(reinterpret_cast<QelGensym *>(o)->base);
    }
    return PyObject_Str(o);
}

static PyObject *pair_str(PyObject *self) {
    int bracket = QelBracketPair_Check(self);
    return pair_render_inner(self, bracket ? PS_BOPEN : PS_OPEN, bracket ? PS_BCLOSE : PS_CLOSE,
                             pair_elem_str);
}

static PyObject *pair_qel_repr(PyObject *self, PyObject *) {
    int bracket = QelBracketPair_Check(self);
    return pair_render_inner(self, bracket ? PS_BOPEN : PS_OPEN, bracket ? PS_BCLOSE : PS_CLOSE,
                             QelUtils_Repr);
}

// ---------------------------------------------------------------------------
// Type objects

static PyMethodDef pair_methods[] = {
    {"length", pair_length, METH_NOARGS, "P.length()"},
    {"is_proper", pair_is_proper, METH_NOARGS, "P.is_proper()"},
    {"is_recursive", pair_is_recursive, METH_NOARGS, "P.is_recursive()"},
    {"follow", pair_follow, METH_NOARGS, "P.follow()"},
    {"unpack", pair_unpack, METH_NOARGS, "P.unpack()"},
    {"copy", pair_copy, METH_NOARGS, "P.copy()"},
    {"__copy__", pair_copy, METH_NOARGS, "P.__copy__()"},
    {"append", pair_append, METH_O, "P.append(obj)"},
    {"extend", pair_extend, METH_O, "P.extend(obj)"},
    {"splice", pair_splice, METH_O, "P.splice(obj)"},
    {"clear_position", reinterpret_cast<PyCFunction>(pair_clear_position),
     METH_VARARGS | METH_KEYWORDS, "P.clear_position(follow=False)"},
    {"set_position", reinterpret_cast<PyCFunction>(pair_set_position_m),
     METH_VARARGS | METH_KEYWORDS, "P.set_position(position, follow=False)"},
    {"fill_position", reinterpret_cast<PyCFunction>(pair_fill_position),
     METH_VARARGS | METH_KEYWORDS,
     "P.fill_position(position, follow=False)\nGive this cell position when it has none. With "
     "follow, do the same\nalong the cdr spine and into cell cars; a cell that already has a\n"
     "position ends its branch, subtree included."},
    {"get_position", pair_get_position_m, METH_NOARGS, "P.get_position()"},
    {"__qel_repr__", pair_qel_repr, METH_NOARGS,
     "P.__qel_repr__() -> str\nQelvani-style list string for this pair spine."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef bracket_pair_methods[] = {
    {"__qel_repr__", pair_qel_repr, METH_NOARGS,
     "P.__qel_repr__() -> str\nQelvani-style bracket-list string for this pair spine."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef nil_methods[] = {
    {"__qel_repr__", pair_qel_repr, METH_NOARGS, "nil.__qel_repr__() -> str\nQelvani-style nil token."},
    {nullptr, nullptr, 0, nullptr},
};

static PyMethodDef bracket_nil_methods[] = {
    {"__qel_repr__", pair_qel_repr, METH_NOARGS,
     "bracket-nil.__qel_repr__() -> str\nQelvani-style empty bracket-list token."},
    {nullptr, nullptr, 0, nullptr},
};

// Equality without a hash: cells and nil tokens are unhashable. No type here
// carries the base-type flag, so host code cannot subclass any of them.
PyTypeObject QelPairType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "pair",
    .tp_basicsize = sizeof(QelPair),
    .tp_dealloc = pair_dealloc,
    .tp_repr = pair_repr,
    .tp_as_sequence = &pair_as_sequence,
    .tp_as_mapping = &pair_as_mapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_str = pair_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = pair_traverse,
    .tp_clear = pair_tp_clear,
    .tp_richcompare = pair_richcompare,
    .tp_iter = pair_tp_iter,
    .tp_methods = pair_methods,
    .tp_getset = pair_getset,
    .tp_new = pair_tp_new,
    .tp_free = PyObject_GC_Del,
};

PyTypeObject QelBracketPairType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "bracket-pair",
    .tp_basicsize = sizeof(QelPair),
    .tp_dealloc = pair_dealloc,
    .tp_repr = pair_repr,
    .tp_as_sequence = &pair_as_sequence,
    .tp_as_mapping = &pair_as_mapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_str = pair_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = pair_traverse,
    .tp_clear = pair_tp_clear,
    .tp_richcompare = pair_richcompare,
    .tp_iter = pair_tp_iter,
    .tp_methods = bracket_pair_methods,
    .tp_base = &QelPairType,
    .tp_new = bracket_pair_tp_new,
    .tp_free = PyObject_GC_Del,
};

PyTypeObject QelNilType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "NilType",
    .tp_basicsize = sizeof(QelPair),
    .tp_dealloc = nil_dealloc,
    .tp_repr = pair_repr,
    .tp_as_sequence = &nil_as_sequence,
    .tp_as_mapping = &nil_as_mapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_str = pair_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = pair_traverse,
    .tp_clear = pair_tp_clear,
    .tp_richcompare = pair_richcompare,
    .tp_iter = pair_tp_iter,
    .tp_methods = nil_methods,
    .tp_base = &QelPairType,
    .tp_new = nil_tp_new,
    .tp_is_gc = nil_is_gc,
};

PyTypeObject QelBracketNilType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "BracketNilType",
    .tp_basicsize = sizeof(QelPair),
    .tp_dealloc = nil_dealloc,
    .tp_repr = pair_repr,
    .tp_as_sequence = &nil_as_sequence,
    .tp_as_mapping = &nil_as_mapping,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_str = pair_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = pair_traverse,
    .tp_clear = pair_tp_clear,
    .tp_richcompare = pair_richcompare,
    .tp_iter = pair_tp_iter,
    .tp_methods = bracket_nil_methods,
    .tp_base = &QelBracketPairType,
    .tp_new = bracket_nil_tp_new,
    .tp_is_gc = nil_is_gc,
};

PyTypeObject QelPairIteratorType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "pair_iterator",
    .tp_basicsize = sizeof(QelPairIterator),
    .tp_dealloc = pair_iterator_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = pair_iterator_traverse,
    .tp_clear = pair_iterator_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = pair_iterator_next,
};

PyTypeObject QelPairFollowerType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "pair_follower",
    .tp_basicsize = sizeof(QelPairFollower),
    .tp_dealloc = pair_follower_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = pair_follower_traverse,
    .tp_clear = pair_follower_clear,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = pair_follower_next,
};

// ---------------------------------------------------------------------------
// Module functions

static PyObject *m_cons(PyObject *, PyObject *args) {
    return QelPair_ConsFromPtr(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
}

static PyObject *m_bracket_cons(PyObject *, PyObject *args) {
    return QelBracketPair_ConsFromPtr(&PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args));
}

static PyObject *m_car(PyObject *, PyObject *p) {
    if (!QelPair_Check(p)) {
        PyErr_SetString(PyExc_TypeError, "car argument must be pair");
        return nullptr;
    }
    return pair_get_car(p, nullptr);
}

static PyObject *m_cdr(PyObject *, PyObject *p) {
    if (!QelPair_Check(p)) {
        PyErr_SetString(PyExc_TypeError, "cdr argument must be pair");
        return nullptr;
    }
    return pair_get_cdr(p, nullptr);
}

static PyObject *m_nilp(PyObject *, PyObject *value) { return PyBool_FromLong(QelNil_Check(value)); }

static PyObject *m_setcar(PyObject *, PyObject *args) {
    PyObject *p, *obj;
    if (!PyArg_ParseTuple(args, "O!O", &QelPairType, &p, &obj)) return nullptr;
    if (pair_set_car(p, obj, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *m_setcdr(PyObject *, PyObject *args) {
    PyObject *p, *obj;
    if (!PyArg_ParseTuple(args, "O!O", &QelPairType, &p, &obj)) return nullptr;
    if (pair_set_cdr(p, obj, nullptr) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyMethodDef pair_module_methods[] = {
    {"cons", m_cons, METH_VARARGS,
     "cons(head, *tail) -> new pair\nBuild a pair chain from the given sequence. No tail implies "
     "nil."},
    {"bracket_cons", m_bracket_cons, METH_VARARGS,
     "bracket_cons(head, *tail) -> new bracket-pair\nLike cons, but builds bracket-pair cells. No "
     "args implies bracket-nil."},
    {"car", m_car, METH_O, "car(P) -> object\nReturns the head element of a qelvani pair instance P."},
    {"cdr", m_cdr, METH_O, "cdr(P) -> object\nReturns the tail element of a qelvani pair instance P."},
    {"nilp", m_nilp, METH_O,
     "nilp(value) -> bool\nTrue if value is an empty-list singleton (nil or bracket-nil)."},
    {"setcar", m_setcar, METH_VARARGS,
     "setcar(P, obj) -> None\nAssigns the head element of a qelvani pair instance P to obj."},
    {"setcdr", m_setcdr, METH_VARARGS,
     "setcdr(P, obj) -> None\nAssigns the tail element of a qelvani pair instance P to obj."},
    {"make_recursive", m_make_recursive, METH_O,
     "make_recursive(pair) -> None\nSet the tail-most link's cdr to the head, making the chain "
     "circular."},
    {"break_recursive", m_break_recursive, METH_O,
     "break_recursive(pair) -> None\nSet the first link whose cdr is the head to nil, breaking the "
     "cycle."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_pair_init(PyObject *module) {
    for (int i = 0; i < PS_COUNT; i++) {
        if (!pstr(static_cast<PairStrId>(i))) return -1;
    }
    PyTypeObject *types[] = {&QelPairType,  &QelPairIteratorType, &QelPairFollowerType,
                             &QelNilType, &QelBracketPairType,  &QelBracketNilType};
    for (PyTypeObject *t : types) {
        if (PyType_Ready(t) < 0) return -1;
    }
    // Nothing may ever release the singletons (their static initialiser
    // already gives them the immortal count on this host).
    qel_immortalize(Qel_Nil);
    qel_immortalize(Qel_BracketNil);
    PyTypeObject *registered[] = {&QelPairType, &QelNilType, &QelBracketPairType,
                                  &QelBracketNilType};
    for (PyTypeObject *t : registered) {
        if (QelUtils_ReprRegisterBuiltin(t) < 0) return -1;
    }
    if (qel_module_add_type(module, &QelPairType, "pair") < 0 ||
        PyModule_AddObjectRef(module, "nil", Qel_Nil) < 0 ||
        qel_module_add_type(module, &QelBracketPairType, "bracket_pair") < 0 ||
        PyModule_AddObjectRef(module, "bracket_nil", Qel_BracketNil) < 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, pair_module_methods);
}

int qelvani_pair_clear(PyObject *module) {
    while (pair_free_list) {
        QelPair *p = pair_free_list;
        pair_free_list = reinterpret_cast<QelPair *>(p->tail);
        PyObject_GC_Del(p);
    }
    pair_free_count = 0;
    for (PyObject *&s : pair_strs) Py_CLEAR(s);
    return 0;
}
