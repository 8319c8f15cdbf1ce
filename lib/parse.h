// The source stream: characters with line and column for the reader. The unit
// owns `BaseSourceStream`, the native base class of the reader's stream. It
// wraps any host text stream offering read, tell and seek, tracks the line and
// column of what has been consumed, and does look-ahead by reading ahead and
// seeking back.
#pragma once

#include "lib.h"

// A source stream: the wrapped host stream (null only before initialisation),
// an object naming the source for error reports (null stands for None), and
// the current 1-based line and 0-based column. Not tracked by the collector.
struct QelBaseSourceStream {
    PyObject_HEAD
    PyObject *stream;
    PyObject *filename;
    Py_ssize_t line;
    Py_ssize_t col;
};

extern PyTypeObject QelBaseSourceStreamType;

static inline int QelBaseSourceStream_Check(PyObject *o) {
    return PyObject_TypeCheck(o, &QelBaseSourceStreamType);
}

// Verdicts of a scan test for one character.
enum bss_scan_verdict {
    BSS_SCAN_GO = 0,    // take the character and go on
    BSS_SCAN_STOP = 1,  // stop before it
    BSS_SCAN_TAKE = 2,  // take it and stop
};

// A scan test: the one-character str just read and a context; answers a
// verdict, or -1 with an exception set.
typedef int (*bss_scan_stop)(PyObject *ch, void *context);

// A character predicate: one code point and a context; non-zero stops.
typedef int (*QelCharPredicate)(Py_UCS4 ch, void *context);

// Each of these returns a new reference, or null with an exception set.

// A new stream over `stream` (null gives TypeError); a null filename is None.
PyObject *QelBaseSourceStream_New(PyObject *stream, PyObject *filename, Py_ssize_t line,
                                  Py_ssize_t col);
// Reads `count` (>= 1) characters and advances line and col over them.
PyObject *QelBaseSourceStream_Read(QelBaseSourceStream *self, Py_ssize_t count);
// The next `count` (>= 1) characters, leaving stream position and line/col.
PyObject *QelBaseSourceStream_Peek(QelBaseSourceStream *self, Py_ssize_t count);
// The tuple (line, col).
PyObject *QelBaseSourceStream_Position(QelBaseSourceStream *self);
// Consumes characters up to, not including, the first one `pred` stops at.
PyObject *QelBaseSourceStream_ReadUntilPred(QelBaseSourceStream *self, QelCharPredicate pred,
                                            void *context);
// Consumes characters up to, not including, the first for which testf is true.
PyObject *QelBaseSourceStream_ReadUntil(QelBaseSourceStream *self, PyObject *testf);
// Consumes characters up to, not including, the first one in `terminators`.
PyObject *QelBaseSourceStream_ReadUntilChars(QelBaseSourceStream *self, PyObject *terminators);
// Consumes tabs, line feeds, carriage returns and spaces and returns them.
PyObject *QelBaseSourceStream_SkipWhitespace(QelBaseSourceStream *self);
