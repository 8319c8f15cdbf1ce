// The language's property type: a subclass of the host's built-in `property`
// whose accessors, when they are evaluator callables, are wrapped in demand so
// that attribute access gets their value at once.
#pragma once

#include "lib.h"

#include "demand.h"
#include "evaluated.h"

extern PyTypeObject QelPropertyType;  // "qelvani.lib.property"

// An accessor as the property keeps it (a new reference): None for none, a
// demand around an evaluator callable, anything else as it is. NULL with an
// exception set when the wrapping fails.
PyObject *qel_demand_wrap_accessor(PyObject *accessor);

// The host's property type and the byte offset of the getter in a property
// object (the base's "fget" member), found at start-up; NULL and 0 before.
extern PyTypeObject *qel_property_base_type;
extern Py_ssize_t qel_property_fget_offset;

// The getter a load site may call in its own drive for the attribute `descr`
// found on an instance's type, borrowed: `descr` is exactly this module's
// property or the host's, and its getter is exactly a `demand` around an
// evaluator callable, which the host's read calls on the demand path. NULL
// for anything else (no getter, a bare compiled function, whose call from
// the host gives a coroutine, a property subclass). Raises nothing.
static inline PyObject *qel_property_getter_demand(PyObject *descr) {
    PyTypeObject *tp = Py_TYPE(descr);
    if ((tp != &QelPropertyType && tp != qel_property_base_type) || !qel_property_fget_offset)
        return nullptr;
    PyObject *get =
        *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(descr) + qel_property_fget_offset);
    if (!get || !Py_IS_TYPE(get, &QelDemandCallableType.type)) return nullptr;
    PyObject *w = reinterpret_cast<QelDemandObject *>(get)->wrapped;
    return w && qel_callable_check(w) ? get : nullptr;
}
