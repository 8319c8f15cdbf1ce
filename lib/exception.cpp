// Exception state records and the normalisation of throw() arguments.
#include "exception.h"

#include "owned.h"

// Makes the exception instance for class `cls` from `val` the way the host
// does when it normalises a raised class: no value or None calls the class
// with no arguments, a tuple is spread as the arguments, anything else is the
// one argument. The result must be an exception instance.
static PyObject *throw_create_exception(PyObject *cls, PyObject *val) {
    PyObject *exc;
    if (!val || val == Py_None) {
        exc = PyObject_CallNoArgs(cls);
    } else if (PyTuple_Check(val)) {
        exc = PyObject_Call(cls, val, nullptr);
    } else {
        exc = PyObject_CallOneArg(cls, val);
    }
    if (exc && !PyExceptionInstance_Check(exc)) {
        PyErr_Format(PyExc_TypeError,
                     "calling %R should have returned an instance of BaseException, not %s", cls,
                     Py_TYPE(exc)->tp_name);
        Py_CLEAR(exc);
    }
    return exc;
}

int QelExc_NormalizeThrow(PyObject *typ, PyObject *val, PyObject *tb, PyObject **typ_out,
                          PyObject **exc_out) {
    *typ_out = nullptr;
    *exc_out = nullptr;
    if (PyExceptionClass_Check(typ)) {
        // A value that already is an instance of the class (or of a subclass)
        // is used unchanged, and its own class is reported.
        if (val && PyExceptionInstance_Check(val)) {
            PyObject *inclass = reinterpret_cast<PyObject *>(Py_TYPE(val));
            int is_sub = PyObject_IsSubclass(inclass, typ);
            if (is_sub < 0) return -1;
            if (is_sub) {
                *typ_out = Py_NewRef(inclass);
                *exc_out = Py_NewRef(val);
                return 0;
            }
        }
        PyObject *exc = throw_create_exception(typ, val);
        if (!exc) return -1;
        *typ_out = Py_NewRef(typ);
        *exc_out = exc;
        return 0;
    }
    if (PyExceptionInstance_Check(typ)) {
        if (val && val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return -1;
        }
        *typ_out = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(typ)));
        *exc_out = Py_NewRef(typ);
        return 0;
    }
    PyErr_SetString(PyExc_TypeError,
                    "exceptions must be classes or instances deriving from BaseException");
    return -1;
}

int QelExc_NormalizeThrowArgs(PyObject *args, const char *format, PyObject **typ_out,
                              PyObject **exc_out) {
    *typ_out = nullptr;
    *exc_out = nullptr;
    PyObject *typ = nullptr, *val = nullptr, *tb = nullptr;
    if (!PyArg_ParseTuple(args, format, &typ, &val, &tb)) return -1;
    return QelExc_NormalizeThrow(typ, val, tb, typ_out, exc_out);
}
