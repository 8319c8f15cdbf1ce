// Exception state records and the normalisation of throw() arguments.
//
// A `QelExcState` is a saved exception triple held by chain nodes (try,
// finally, wind and with extents, generator spans), contexts and the
// evaluation loop. Its operations are inline because the evaluator moves
// these records on hot paths; each one keeps the invariant that a field is
// either null or an owned reference.
#pragma once

#include "lib.h"

// A saved exception: type, value and traceback, each an owned reference or
// null. All three null means the record is empty.
struct QelExcState {
    PyObject *type;
    PyObject *value;
    PyObject *tb;
};

// Makes the record empty without releasing anything (for fresh storage).
static inline void QelExc_Init(QelExcState *st) {
    st->type = nullptr;
    st->value = nullptr;
    st->tb = nullptr;
}

// True when the record holds anything.
static inline bool QelExc_Held(const QelExcState *st) {
    return st->type != nullptr || st->value != nullptr || st->tb != nullptr;
}

// Releases each field and leaves the record empty. The fields are nulled
// before the releases so that a finaliser run by a release sees an empty
// record.
static inline void QelExc_Clear(QelExcState *st) {
    PyObject *type = st->type;
    PyObject *value = st->value;
    PyObject *tb = st->tb;
    QelExc_Init(st);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
}

// Loads the thread's handled exception (the sys.exc_info() triple) into the
// record, replacing what it held. The host reports "nothing handled" as a
// None value (or a null value with a None type); such a report leaves the
// record empty.
static inline void QelExc_Fetch(QelExcState *st) {
    QelExc_Clear(st);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&type, &value, &tb);
    if (value == Py_None || (value == nullptr && type == Py_None)) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return;
    }
    st->type = type;
    st->value = value;
    st->tb = tb;
}

// Makes the record the thread's handled exception; the host takes the three
// references and the record is left empty.
static inline void QelExc_Install(QelExcState *st) {
    PyObject *type = st->type, *value = st->value, *tb = st->tb;
    QelExc_Init(st);
    PyErr_SetExcInfo(type, value, tb);
}

// The handled exception of the thread state `ts` (borrowed; NULL or None
// when there is none): the one of the innermost item of the thread's
// exception stack that holds one (the outermost item when none does), as the
// host finds it.
static inline PyObject *QelExc_HandledOn(PyThreadState *ts) {
    _PyErr_StackItem *item = ts->exc_info;
    while (item->exc_value == nullptr && item->previous_item != nullptr) item = item->previous_item;
    return item->exc_value;
}

// QelExc_Fetch and QelExc_Install on the thread state `ts` (NULL: the
// current one, found by the host), which a caller that has it in hand passes
// so that the host need not look it up. Installing writes the current item
// of the thread's exception stack, as the host does.
static inline void QelExc_FetchOn(PyThreadState *ts, QelExcState *st) {
    if (!ts) {
        QelExc_Fetch(st);
        return;
    }
    QelExc_Clear(st);
    PyObject *value = QelExc_HandledOn(ts);
    if (value == nullptr || value == Py_None) return;
    PyObject *tb = PyException_GetTraceback(value);
    st->type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value)));
    st->value = Py_NewRef(value);
    st->tb = tb ? tb : Py_NewRef(Py_None);
}

static inline void QelExc_InstallOn(PyThreadState *ts, QelExcState *st) {
    if (!ts) {
        QelExc_Install(st);
        return;
    }
    PyObject *type = st->type, *value = st->value, *tb = st->tb;
    QelExc_Init(st);
    PyObject *old = ts->exc_info->exc_value;
    ts->exc_info->exc_value = (value && value != Py_None) ? value : nullptr;
    if (value == Py_None) Py_DECREF(value);
    Py_XDECREF(old);
    Py_XDECREF(type);
    Py_XDECREF(tb);
}

// Takes the pending (raised) error into the record, replacing what it held.
// The host keeps raised errors normalised, so `value` is the exception
// instance, `type` its class and `tb` its traceback. The error indicator is
// left clear; with nothing pending the record is left empty.
static inline void QelExc_TakeRaised(QelExcState *st) {
    QelExc_Clear(st);
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return;
    st->type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    st->tb = PyException_GetTraceback(exc);
    st->value = exc;
}

// Restores the record as the pending error; the host takes the references and
// the record is left empty.
static inline void QelExc_Reraise(QelExcState *st) {
    PyObject *type = st->type, *value = st->value, *tb = st->tb;
    QelExc_Init(st);
    PyErr_Restore(type, value, tb);
}

// Moves the three fields of src into dst (which must be empty); src is left
// empty. No reference count changes.
static inline void QelExc_Move(QelExcState *dst, QelExcState *src) {
    dst->type = src->type;
    dst->value = src->value;
    dst->tb = src->tb;
    QelExc_Init(src);
}

// Copies the three fields of src into dst (which must be empty), taking a new
// reference to each non-null field.
static inline void QelExc_Copy(QelExcState *dst, const QelExcState *src) {
    dst->type = Py_XNewRef(src->type);
    dst->value = Py_XNewRef(src->value);
    dst->tb = Py_XNewRef(src->tb);
}

// Visits each non-null field for the garbage collector; the first non-zero
// answer of the visitor is returned at once.
static inline int QelExc_Traverse(const QelExcState *st, visitproc visit, void *arg) {
    Py_VISIT(st->type);
    Py_VISIT(st->value);
    Py_VISIT(st->tb);
    return 0;
}

// Normalises the arguments of a throw(): `typ` an exception class (called with
// `val` unless `val` already is an instance of it; a tuple is spread as the
// arguments, a null or None value means no arguments) or an exception instance
// (then `val` must be null or None). `tb` is accepted and not used. Returns 0
// with new references to the class and the instance in the outputs, or -1 with
// an exception set and both outputs null.
int QelExc_NormalizeThrow(PyObject *typ, PyObject *val, PyObject *tb, PyObject **typ_out,
                          PyObject **exc_out);

// Parses a throw() argument tuple with `format` (for example "O|OO:throw")
// into type, value and traceback (absent ones null) and normalises them as
// QelExc_NormalizeThrow does. Returns 0 or -1 with an exception set.
int QelExc_NormalizeThrowArgs(PyObject *args, const char *format, PyObject **typ_out,
                              PyObject **exc_out);
