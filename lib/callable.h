// What every caller of the evaluator's callables shares: the host-facing call
// adapters of the evaluator-native types (a tp_call and a vector-call entry
// that route to the type's call slots), call shapes precomputed for callables
// called once per element, and argument spreads that turn an argument tuple
// and keyword dict, or stored partial arguments merged with a call's, into
// one vector-call argument list.
#pragma once

#include "lib.h"

enum QelCallShapeKind : uint8_t {
    QEL_CALL_SHAPE_FRAME = 0,  // the callable installs an evaluator frame
    QEL_CALL_SHAPE_PLAIN = 1,  // anything else
};

struct QelCallShape {
    PyObject *cs_callable;  // held reference
    uint8_t cs_kind;        // QelCallShapeKind
    uint8_t cs_direct;      // exactly a `function` whose code does not yield
};

// A vector-call argument list: positionals (borrowed from their source), then
// keyword values (the last nheld of them held by the spread).
struct QelArgSpread {
    PyObject **argv;
    Py_ssize_t nargs;
    PyObject *kwnames;     // held tuple or NULL
    PyObject **heap;       // vector block owned by the spread, or NULL
    Py_ssize_t nheld;
    PyObject *held_tuple;  // positional tuple kept alive, or NULL
};

// Calls through the evaluated type's qc_pycall when it has one, else the
// host's generic call (an empty tuple for NULL args).
PyObject *Qelvani_AsyncCall(PyObject *callable, PyObject *args, PyObject *kwargs);
// The tp_call of the evaluator-native callables: Qelvani_AsyncCall.
PyObject *QelCallAdapt_CallAsync(PyObject *callable, PyObject *args, PyObject *kwargs);
// The vector-call entry kept in every function object.
PyObject *QelCallAdapt_VectorAsync(PyObject *callable, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames);

// Fills a call shape (new reference to the callable); cannot fail.
void QelCallShape_Init(QelCallShape *shape, PyObject *callable);
// Releases the shape's callable.
void QelCallShape_Clear(QelCallShape *shape);

// A spread from a tuple (or NULL) and a dict (or NULL) into buf[cap] when it
// fits. 0, or -1 with an exception (the spread left cleared).
int QelArgSpread_Init(QelArgSpread *spread, PyObject *args, PyObject *kwargs, PyObject **buf,
                      Py_ssize_t cap);
// Stored positionals (tuple or NULL) and keywords (dict or NULL) merged with
// a call's vector (nargs positionals, then one value per kwnames entry):
// stored positionals first; call keywords override stored ones of the same
// name, keeping the stored order. 0 or -1.
int QelArgSpread_InitMerged(QelArgSpread *spread, PyObject *stored_args, PyObject *stored_kwargs,
                            PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                            PyObject **buf, Py_ssize_t cap);
// Releases what a spread holds; safe on a cleared spread.
void QelArgSpread_Clear(QelArgSpread *spread);

// Copies keyword arguments from a mapping (NULL: nothing) into a dict; keys
// must be str (subclass keys are stored as exact str). 0 or -1.
int QelKeywords_Update(PyObject *dict, PyObject *mapping);
