// Pairs and nil: the two-field cells of the language's lists, the two empty-list
// singletons, the list algorithms over a chain of cells and its renderings.
// A `pair` chain ends in `nil`; a `bracket-pair` chain (the bracketed lists)
// ends in `bracket_nil`. Both nil tokens are statically allocated instances of
// subtypes of the cell types, so every walk can treat them as cells and stop at
// them by identity. The unit also keeps a bounded free list of released cells.
#pragma once

#include "lib.h"

// One cell. `head` and `tail` are owned and never null in a live cell;
// `position` is owned or null (reads as None). The nil tokens have all three
// null.
struct QelPair {
    PyObject_HEAD
    PyObject *head;
    PyObject *tail;
    PyObject *position;
};

extern PyTypeObject QelPairType;
extern PyTypeObject QelBracketPairType;
extern PyTypeObject QelNilType;
extern PyTypeObject QelBracketNilType;
extern PyTypeObject QelPairIteratorType;
extern PyTypeObject QelPairFollowerType;

// The two singletons, immortal, recognised by identity.
extern QelPair _QelNil;
extern QelPair _QelBracketNil;

#define Qel_Nil (reinterpret_cast<PyObject *>(&_QelNil))
#define Qel_BracketNil (reinterpret_cast<PyObject *>(&_QelBracketNil))

// True for either nil token.
static inline int QelNil_Check(PyObject *o) { return o == Qel_Nil || o == Qel_BracketNil; }
// True for a cell of either kind or a nil token (the pair type or a subtype).
static inline int QelPair_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelPairType); }
// True for a live cell of either kind: the pair types admit no other subtypes
// than the nil types, so an exact type test suffices.
static inline int QelPair_IsCell(PyObject *o) {
    return Py_IS_TYPE(o, &QelPairType) || Py_IS_TYPE(o, &QelBracketPairType);
}
// True for a bracket-pair cell or bracket_nil.
static inline int QelBracketPair_Check(PyObject *o) {
    return PyObject_TypeCheck(o, &QelBracketPairType);
}
static inline PyObject *QelPair_Head(PyObject *p) { return reinterpret_cast<QelPair *>(p)->head; }
static inline PyObject *QelPair_Tail(PyObject *p) { return reinterpret_cast<QelPair *>(p)->tail; }

// One cell holding new references to head and tail, with no position; a null
// head or tail raises TypeError. New reference or NULL.
PyObject *QelPair_New(PyObject *head, PyObject *tail);
PyObject *QelBracketPair_New(PyObject *head, PyObject *tail);
// A chain from n values: n < 1 gives the nil token, n == 1 a one-cell proper
// list, otherwise the last value is the final tail (so (1 2 nil) is proper and
// (1 2) is the dotted (1 . 2)). New reference or NULL.
PyObject *QelPair_ConsFromPtr(PyObject *const *items, Py_ssize_t n);
PyObject *QelBracketPair_ConsFromPtr(PyObject *const *items, Py_ssize_t n);
// The same from any sequence or iterable, converted to a tuple first.
PyObject *QelPair_Cons(PyObject *seq);
PyObject *QelBracketPair_Cons(PyObject *seq);
// An iterator over the elements of a chain, then an improper end.
PyObject *QelPair_Unpack(PyObject *p);

// 1 when the spine ends in a nil token or is circular, else 0.
int QelPair_IsProper(PyObject *p);
// 1 when the spine is circular, else 0.
int QelPair_IsRecursive(PyObject *p);
// Link the last cell back to the head. 0, or -1: with an exception when the
// spine loops below the head, without one for any other refusal.
int QelPair_MakeRecursive(PyObject *p);
// Cut the first link back to the head (its tail becomes nil). Same results.
int QelPair_BreakRecursive(PyObject *p);
