// Call adapters of the evaluator-native callables, call shapes and argument
// spreads.
#include "callable.h"

#include <cstring>

#include "bytecode.h"
#include "evaluated.h"
#include "func.h"
#include "owned.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Call adapters

PyObject *Qelvani_AsyncCall(PyObject *callable, PyObject *args, PyObject *kwargs) {
    QelCallSlots *slots = QelEvaluated_CallSlots(Py_TYPE(callable));
    if (slots && slots->qc_pycall) return slots->qc_pycall(callable, args, kwargs);
    if (args) return PyObject_Call(callable, args, kwargs);
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    if (!empty) return nullptr;
    return PyObject_Call(callable, empty.get(), kwargs);
}

PyObject *QelCallAdapt_CallAsync(PyObject *callable, PyObject *args, PyObject *kwargs) {
    return Qelvani_AsyncCall(callable, args, kwargs);
}

// A new tuple of new references to the n values.
static PyObject *tuple_from_array(PyObject *const *items, Py_ssize_t n) {
    PyObject *t = PyTuple_New(n);
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) PyTuple_SET_ITEM(t, i, Py_NewRef(items[i]));
    return t;
}

// Without a vector-call slot the arguments are packed for qc_pycall or the
// host's generic call. The generic call of an object whose vector-call entry
// is this adapter comes straight back here, so that path counts as a nested
// call: a type with neither slot ends in RecursionError, not a stack overflow.
PyObject *QelCallAdapt_VectorAsync(PyObject *callable, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    QelCallSlots *slots = QelEvaluated_CallSlots(Py_TYPE(callable));
    if (slots && slots->qc_pyvectorcall) {
        return slots->qc_pyvectorcall(callable, args, nargsf, kwnames);
    }
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    OwnObj tuple = OwnObj::steal(tuple_from_array(args, nargs));
    if (!tuple) return nullptr;
    OwnObj dict;
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw > 0) {
        dict = OwnObj::steal(PyDict_New());
        if (!dict) return nullptr;
        for (Py_ssize_t i = 0; i < nkw; i++) {
            if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                return nullptr;
            }
        }
    }
    if (slots && slots->qc_pycall) return slots->qc_pycall(callable, tuple.get(), dict.get());
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = PyObject_Call(callable, tuple.get(), dict.get());
    Py_LeaveRecursiveCall();
    return result;
}

// ---------------------------------------------------------------------------
// Call shapes

void QelCallShape_Init(QelCallShape *shape, PyObject *callable) {
    shape->cs_callable = Py_NewRef(callable);
    shape->cs_kind = qel_callable_check(callable) ? QEL_CALL_SHAPE_FRAME : QEL_CALL_SHAPE_PLAIN;
    shape->cs_direct = 0;
    if (QelFunction_Check(callable)) {
        QelCode *code = reinterpret_cast<QelCode *>(qel_function_cast(callable)->code);
        shape->cs_direct = code && !(code->flags & QEL_CODE_YIELDS) ? 1 : 0;
    }
}

void QelCallShape_Clear(QelCallShape *shape) { Py_CLEAR(shape->cs_callable); }

// ---------------------------------------------------------------------------
// Argument spreads

static void spread_empty(QelArgSpread *spread) {
    spread->argv = nullptr;
    spread->nargs = 0;
    spread->kwnames = nullptr;
    spread->heap = nullptr;
    spread->nheld = 0;
    spread->held_tuple = nullptr;
}

// The argument vector for n pointers: buf when they fit, else a heap block
// the spread owns. NULL with MemoryError.
static PyObject **spread_vector(QelArgSpread *spread, Py_ssize_t n, PyObject **buf,
                                Py_ssize_t cap) {
    if (n <= cap && buf) return buf;
    if (static_cast<size_t>(n) > PY_SSIZE_T_MAX / sizeof(PyObject *)) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyObject **heap = static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(n) * sizeof(PyObject *)));
    if (!heap) {
        PyErr_NoMemory();
        return nullptr;
    }
    spread->heap = heap;
    return heap;
}

// Keyword names handed on in a vector call must be strings: callees compare
// them as such.
[[gnu::cold]] static int keywords_not_strings() {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return -1;
}

// A spread reads its tuple and dict sources without checking them again:
// each must be absent or of its type. 0, or -1 with TypeError.
static int spread_check_sources(PyObject *args, PyObject *kwargs) {
    if (args && !PyTuple_Check(args)) {
        PyErr_Format(PyExc_TypeError, "args must be a tuple, not %R", args);
        return -1;
    }
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_Format(PyExc_TypeError, "kwargs must be a dict, not %R", kwargs);
        return -1;
    }
    return 0;
}

// Copies a dict's keywords, in its iteration order, into the first slots of
// the names tuple and, with new references, of the keyword vector kwv (just
// after the spread's positionals). No host code runs while the dict is
// walked; nheld counts the values taken so far, so a failure releases
// exactly those. The count copied, or -1 with the spread cleared and
// TypeError when a key is not a str.
static Py_ssize_t spread_take_keywords(QelArgSpread *spread, PyObject *dict, PyObject *names,
                                       PyObject **kwv) {
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0, n = 0;
    PyObject *key, *value;
    while (n < size && PyDict_Next(dict, &pos, &key, &value)) {
        if (!PyUnicode_Check(key)) {
            QelArgSpread_Clear(spread);
            return keywords_not_strings();
        }
        PyTuple_SET_ITEM(names, n, Py_NewRef(key));
        kwv[n] = Py_NewRef(value);
        spread->nheld = ++n;
    }
    return n;
}

int QelArgSpread_Init(QelArgSpread *spread, PyObject *args, PyObject *kwargs, PyObject **buf,
                      Py_ssize_t cap) {
    spread_empty(spread);
    if (spread_check_sources(args, kwargs) < 0) return -1;
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    spread->nargs = nargs;
    if (nkw == 0) {
        spread->argv = nargs ? &PyTuple_GET_ITEM(args, 0) : nullptr;
        return 0;
    }
    PyObject **argv = spread_vector(spread, nargs + nkw, buf, cap);
    if (!argv) {
        spread_empty(spread);
        return -1;
    }
    spread->argv = argv;
    OwnObj names = OwnObj::steal(PyTuple_New(nkw));
    if (!names) {
        QelArgSpread_Clear(spread);
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) argv[i] = PyTuple_GET_ITEM(args, i);
    if (spread_take_keywords(spread, kwargs, names.get(), argv + nargs) < 0) return -1;
    spread->kwnames = names.release();
    return 0;
}

// The number of call keywords a str key of the stored dict overrides; -1
// when a call keyword name is not a str.
static Py_ssize_t count_overridden(PyObject *stored_kwargs, PyObject *kwnames) {
    Py_ssize_t n = 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); i++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(name)) return keywords_not_strings();
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(stored_kwargs, &pos, &key, &value)) {
            if (PyUnicode_Check(key) && (key == name || PyUnicode_Compare(key, name) == 0)) {
                n++;
                break;
            }
        }
    }
    return n;
}

// The index among the first n names of the tuple of one equal to name (both
// str), or -1.
static Py_ssize_t str_index(PyObject *names, Py_ssize_t n, PyObject *name) {
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *k = PyTuple_GET_ITEM(names, i);
        if (k == name || PyUnicode_Compare(k, name) == 0) return i;
    }
    return -1;
}

int QelArgSpread_InitMerged(QelArgSpread *spread, PyObject *stored_args, PyObject *stored_kwargs,
                            PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                            PyObject **buf, Py_ssize_t cap) {
    spread_empty(spread);
    if (spread_check_sources(stored_args, stored_kwargs) < 0) return -1;
    if (kwnames && !PyTuple_Check(kwnames)) {
        PyErr_Format(PyExc_TypeError, "kwnames must be a tuple, not %R", kwnames);
        return -1;
    }
    const Py_ssize_t P = PyVectorcall_NARGS(static_cast<size_t>(nargs));
    const Py_ssize_t S = stored_args ? PyTuple_GET_SIZE(stored_args) : 0;
    const Py_ssize_t D = stored_kwargs ? PyDict_GET_SIZE(stored_kwargs) : 0;
    const Py_ssize_t K = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    spread->nargs = S + P;

    if (S == 0 && D == 0) {
        spread->argv = const_cast<PyObject **>(args);
        spread->kwnames = K > 0 ? Py_NewRef(kwnames) : nullptr;
        return 0;
    }

    Py_ssize_t total = K;
    if (D > 0) {
        Py_ssize_t overridden = K > 0 ? count_overridden(stored_kwargs, kwnames) : 0;
        if (overridden < 0) {
            spread_empty(spread);
            return -1;
        }
        total = K + D - overridden;
    }
    PyObject **argv = spread_vector(spread, S + P + total, buf, cap);
    if (!argv) {
        spread_empty(spread);
        return -1;
    }
    spread->argv = argv;
    if (S > 0) {
        spread->held_tuple = Py_NewRef(stored_args);
        for (Py_ssize_t i = 0; i < S; i++) argv[i] = PyTuple_GET_ITEM(stored_args, i);
    }
    for (Py_ssize_t i = 0; i < P; i++) argv[S + i] = args[i];
    PyObject **kwv = argv + S + P;

    if (D == 0) {
        for (Py_ssize_t i = 0; i < K; i++) kwv[i] = args[P + i];
        spread->kwnames = K > 0 ? Py_NewRef(kwnames) : nullptr;
        return 0;
    }

    OwnObj names = OwnObj::steal(PyTuple_New(total));
    if (!names) {
        QelArgSpread_Clear(spread);
        return -1;
    }
    // The spread holds every keyword value from here on.
    Py_ssize_t n = spread_take_keywords(spread, stored_kwargs, names.get(), kwv);
    if (n < 0) return -1;
    const Py_ssize_t nstored = n;
    for (Py_ssize_t i = 0; i < K; i++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, i);
        PyObject *v = args[P + i];
        Py_ssize_t at = str_index(names.get(), nstored, name);
        if (at >= 0) {
            PyObject *old = kwv[at];
            kwv[at] = Py_NewRef(v);
            Py_DECREF(old);
            continue;
        }
        if (n >= total) {
            // Only reachable when the counts disagree; never write past the vector.
            QelArgSpread_Clear(spread);
            PyErr_SetString(PyExc_SystemError, "keyword merge count mismatch");
            return -1;
        }
        PyTuple_SET_ITEM(names.get(), n, Py_NewRef(name));
        kwv[n] = Py_NewRef(v);
        spread->nheld = ++n;
    }
    if (n != total) {
        QelArgSpread_Clear(spread);
        PyErr_SetString(PyExc_SystemError, "keyword merge count mismatch");
        return -1;
    }
    spread->kwnames = names.release();
    return 0;
}

void QelArgSpread_Clear(QelArgSpread *spread) {
    if (spread->argv) {
        for (Py_ssize_t i = 0; i < spread->nheld; i++) Py_DECREF(spread->argv[spread->nargs + i]);
    }
    spread->nheld = 0;
    Py_CLEAR(spread->held_tuple);
    Py_CLEAR(spread->kwnames);
    if (spread->heap) {
        PyMem_Free(spread->heap);
        spread->heap = nullptr;
    }
    spread->argv = nullptr;
    spread->nargs = 0;
}

// ---------------------------------------------------------------------------
// Keyword updates

int QelKeywords_Update(PyObject *dict, PyObject *mapping) {
    if (!mapping) return 0;
    OwnObj copy;
    PyObject *source = mapping;
    if (!PyDict_CheckExact(mapping)) {
        copy = OwnObj::steal(PyDict_New());
        if (!copy || PyDict_Update(copy.get(), mapping) < 0) return -1;
        source = copy.get();
    }
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(source, &pos, &key, &value)) {
        // Held across the store: a key's comparisons may run host code that
        // changes the source dict.
        OwnObj k = OwnObj::borrow(key);
        OwnObj v = OwnObj::borrow(value);
        if (!PyUnicode_Check(key)) {
            PyErr_SetString(PyExc_TypeError, "keywords must be strings");
            return -1;
        }
        if (!PyUnicode_CheckExact(key)) {
            k = OwnObj::steal(PyUnicode_FromObject(key));
            if (!k) return -1;
        }
        if (PyDict_SetItem(dict, k.get(), v.get()) < 0) return -1;
    }
    return 0;
}

int qelvani_callable_init(PyObject *module) { return 0; }

int qelvani_callable_clear(PyObject *module) { return 0; }
