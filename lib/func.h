// Compiled functions, expressions, function specs and bound methods.
//
// So far the unit holds `Expression`: a `Code` run directly in a given
// namespace, with no arguments and no copy of the namespace (the front end's
// top-level forms). Calling one from host code returns a `Coroutine`.
#pragma once

#include "lib.h"

#include "evaluated.h"

struct QelExpression {
    PyObject_HEAD
    PyObject *code;  // owned Code
    PyObject *ns;    // owned Namespace (or subtype) or ModuleNamespace
};

extern QelEvaluatedTypeObject QelExpressionType;  // "qelvani.lib.Expression"

static inline int QelExpression_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelExpressionType.type);
}

// A new Expression over `code` and `ns` (both borrowed), or NULL with a
// TypeError when the code is not a Code or the namespace is missing or not a
// namespace.
PyObject *QelExpression_New(PyObject *code, PyObject *ns);
// The expression's code and namespace (new references).
PyObject *QelExpression_GetCode(PyObject *expr);
PyObject *QelExpression_GetNs(PyObject *expr);
// A new Coroutine running the expression's code in its namespace, or NULL.
PyObject *QelExpression_Eval(PyObject *expr);
