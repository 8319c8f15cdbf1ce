// The shared routines of the namespace and import opcodes: the outermost
// namespace of the frame, the host import of a module for compiled code
// (relative imports take their package from that outermost namespace), the
// from-import of one member with its submodule fallback, and the facet
// prefixes of the language's "use" form.
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"

// The outermost namespace of the parent chain of the current frame's
// namespace (borrowed): for module code, the module namespace. NULL, without
// an exception, when there is no frame or its namespace is missing or of
// another kind.
PyObject *qel_frame_globals(QelEvalState *es);

// Imports the module `name` (a str, or None for the empty name of a relative
// import) at `level` for the running code. With `leaf` nonzero the module
// named is returned, else its top-level package. A new reference, or NULL
// with an exception set.
PyObject *qel_import_module(QelEvalState *es, PyObject *name, uint32_t level, uint32_t leaf);

// The member `name` of `module`: its attribute, else its submodule of that
// name. A new reference, or NULL with an exception set; *missing (when
// given) is set to 1 when the failure means the member does not exist and to
// 0 otherwise.
PyObject *qel_import_from_member(PyObject *module, PyObject *name, int *missing);

// The facet prefixes of the "use" form, tried in this order.
inline constexpr const char *qel_use_facet_prefixes[] = {"compile/", "layout/"};

// True when a stem (UTF-8 text) already begins with a facet prefix.
bool qel_use_stem_is_literal(const char *stem);
