#include "async_loop.h"

int qelvani_async_loop_init(PyObject *module) { return 0; }

int qelvani_async_loop_clear(PyObject *module) { return 0; }
