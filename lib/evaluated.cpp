#include "evaluated.h"

// A bare object header with no flags: host code cannot subclass it and it
// takes no part in garbage collection. Every slot of both tables is empty.
QelEvaluatedTypeObject QelEvaluatedType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib._QelEvaluated",
        .tp_basicsize = sizeof(PyObject),
        .tp_flags = 0,
        .tp_doc = "Internal base type for native types the evaluator dispatches to directly",
    },
    {},
    {},
};

int qelvani_evaluated_init(PyObject *module) { return PyType_Ready(&QelEvaluatedType.type); }

int qelvani_evaluated_clear(PyObject *module) { return 0; }
