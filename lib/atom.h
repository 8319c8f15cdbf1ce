// Symbols, keywords and gensyms. Atoms are interned: one object per spelling,
// compared by identity. A gensym is a symbol scoped by the marks of the macro
// expansions that introduced it; it is spelled as its base symbol followed by
// "#<mark in hex>" for each mark and shares the symbol table.
//
// The unit owns the two interning tables (spelled name -> symbol or gensym,
// name -> keyword), which hold their atoms weakly: an atom removes its own
// entry when it dies. It also owns the process-wide counter of expansion
// marks, seeded from os.urandom(4) at the first start-up and never reset.
#pragma once

#include "lib.h"

// A symbol or keyword: its name, an exact str. Never tracked by the collector.
struct QelInternedAtom {
    PyObject_HEAD
    PyObject *name;
};

// A gensym: an atom header whose name is the spelled name, the base symbol and
// a non-empty tuple of non-negative int marks, outermost first.
struct QelGensym {
    QelInternedAtom atom;
    PyObject *base;
    PyObject *marks;
};

extern PyTypeObject QelSymbolType;
extern PyTypeObject QelKeywordType;
extern PyTypeObject QelGensymType;

static inline int QelSymbol_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelSymbolType); }
static inline int QelSymbol_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelSymbolType); }
static inline int QelKeyword_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelKeywordType); }
static inline int QelGensym_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelGensymType); }
static inline int QelGensym_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelGensymType); }
// The name of a symbol, keyword or gensym (borrowed; a gensym's spelled name).
static inline PyObject *QelAtom_Name(PyObject *atom) {
    return reinterpret_cast<QelInternedAtom *>(atom)->name;
}

// The atom of the symbol table spelled by name (a new reference), made as a
// plain symbol when the spelling is new. name may be any object: a str subclass
// is copied to an exact str, anything else converted with str(). The spelled
// name of a live gensym yields that gensym. NULL with an exception on failure.
PyObject *QelSymbol_FromString(PyObject *name);

// The keyword named by name with its leading and trailing colons stripped (a
// new reference); name is converted with str() unless it is an exact str.
PyObject *QelKeyword_FromString(PyObject *name);

// The gensym of base (exactly a symbol) under explicit marks (an int, or an
// iterable of ints, each in 0 .. 2**64-1): the same object for the same base
// and equal marks while it lives. ValueError when the spelling belongs to
// another atom.
PyObject *QelGensym_New(PyObject *base, PyObject *marks);

// Mints a gensym with a fresh mark. name (NULL for "<gensym>") is interned in
// the symbol table; a gensym found there contributes its base and marks. When
// predicate is not NULL, minting goes on until predicate(gensym) is true.
PyObject *QelGensym_FromString(PyObject *name, PyObject *predicate);

// Takes the next expansion mark from the process-wide counter.
uint64_t QelGensym_NextMark();
