#include "domain.h"

int qelvani_domain_init(PyObject *module) { return 0; }

int qelvani_domain_clear(PyObject *module) { return 0; }
