// The language's property type: a subclass of the host's built-in `property`
// whose accessors, when they are evaluator callables, are wrapped in demand so
// that attribute access gets their value at once.
#pragma once

#include "lib.h"

extern PyTypeObject QelPropertyType;  // "qelvani.lib.property"

// An accessor as the property keeps it (a new reference): None for none, a
// demand around an evaluator callable, anything else as it is. NULL with an
// exception set when the wrapping fails.
PyObject *qel_demand_wrap_accessor(PyObject *accessor);

// The getter a load site may call in its own drive for the attribute `descr`
// found on an instance's type, borrowed: `descr` is exactly this module's
// property or the host's, and its getter is exactly a `demand` around an
// evaluator callable, which the host's read calls on the demand path. NULL
// for anything else (no getter, a bare compiled function, whose call from
// the host gives a coroutine, a property subclass). Raises nothing.
PyObject *qel_property_getter_demand(PyObject *descr);
