#include "parse.h"

int qelvani_parse_init(PyObject *module) { return 0; }

int qelvani_parse_clear(PyObject *module) { return 0; }
