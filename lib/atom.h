// Symbols, keywords and gensyms. Atoms are interned: one object per spelling,
// compared by identity. A gensym is a symbol scoped by the marks of the macro
// expansions that introduced it; it is spelled as its base symbol followed by
// "#<mark in hex>" for each mark and shares the symbol table.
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
