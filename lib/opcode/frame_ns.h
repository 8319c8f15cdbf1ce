// The by-name store into the namespace of the running code, shared by the
// for-each steps that store each item under a name.
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"

// Stores `value` (borrowed) under `name` in the evaluation state's namespace,
// which must be a Namespace (or subtype) or exactly a ModuleNamespace. 0, or
// -1 with an exception set.
int frame_ns_store(QelEvalState *es, PyObject *name, PyObject *value);
