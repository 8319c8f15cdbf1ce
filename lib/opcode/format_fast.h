// format(x, format_spec) for the format opcodes, with the host's own __format__ of
// exact str, int and float called directly.
#pragma once

#include "lib.h"

#include <cstring>

// The METH_O implementation of a builtin type's __format__, found once in
// the type's method table; NULL when the table has none of that shape.
static inline PyCFunction qel_format_impl_of(PyTypeObject *tp) {
    for (PyMethodDef *m = tp->tp_methods; m && m->ml_name; m++) {
        if (std::strcmp(m->ml_name, "__format__") == 0)
            return (m->ml_flags & ~METH_COEXIST) == METH_O ? m->ml_meth : nullptr;
    }
    return nullptr;
}

// The host's PyObject_Format(x, spec), the format spec a str or NULL. For an
// exact str, int or float with a str format spec that the host would not
// answer by its own shortcut (a non-empty one, or a float), the type's
// __format__ is called directly: the host would look it up on the type (it
// cannot be replaced on a builtin type), bind it to x and call the bound
// method with the format spec,
// which is the same call. The implementations return a str. A new
// reference, or NULL with the host's exception.
static inline PyObject *qel_format(PyObject *x, PyObject *spec) {
    static PyCFunction str_format = qel_format_impl_of(&PyUnicode_Type);
    static PyCFunction int_format = qel_format_impl_of(&PyLong_Type);
    static PyCFunction float_format = qel_format_impl_of(&PyFloat_Type);
    if (spec && PyUnicode_CheckExact(spec)) {
        PyTypeObject *tp = Py_TYPE(x);
        PyCFunction impl = tp == &PyFloat_Type     ? float_format
                           : PyUnicode_GET_LENGTH(spec) == 0 ? nullptr
                           : tp == &PyLong_Type    ? int_format
                           : tp == &PyUnicode_Type ? str_format
                                                   : nullptr;
        if (impl) return impl(x, spec);
    }
    return PyObject_Format(x, spec);
}
