#include "coro.h"

int qelvani_coro_init(PyObject *module) { return 0; }

int qelvani_coro_clear(PyObject *module) { return 0; }
