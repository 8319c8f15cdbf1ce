#include "arena.h"

int qelvani_arena_init(PyObject *module) { return 0; }

int qelvani_arena_clear(PyObject *module) { return 0; }
