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
