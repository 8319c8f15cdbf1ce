#include "matcher.h"

int qelvani_matcher_init(PyObject *module) { return 0; }

int qelvani_matcher_clear(PyObject *module) { return 0; }
