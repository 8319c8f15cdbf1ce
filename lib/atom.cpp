#include "atom.h"

int qelvani_atom_init(PyObject *module) { return 0; }

int qelvani_atom_clear(PyObject *module) { return 0; }
