// The shared lookup of the parameter reading opcodes PARAM and PARAM_CONST:
// the current value of a dynamic parameter in the running context.
#pragma once

#include "handlers.h"

#include "../domain.h"
#include "../eval/eval_chain.h"
#include "../owned.h"
#include "../ref.h"

// The value of the parameter `name` as seen by the running context (its own
// cells, then its domain's root cells; domains entered from Python are not
// consulted): 1 with a new reference in *out, 0 when there is no cell or the
// cell holds no value, -1 with an exception set when a cell of another kind
// fails to answer.
static inline int qel_param_value(QelEvalState *es, PyObject *name, PyObject **out) {
    *out = nullptr;
    PyObject *cell = qel_param_lookup(es->ctx, name);
    if (!cell) return 0;
    if (Py_IS_TYPE(cell, &QelRefType)) [[likely]] {
        PyObject *v = reinterpret_cast<QelRef *>(cell)->obj;
        if (!v) return 0;
        *out = Py_NewRef(v);
        return 1;
    }
    // Another cell kind answers through the generic protocol, which may run
    // host code: the cell is held while it does.
    qel::OwnObj held = qel::OwnObj::borrow(cell);
    int empty = QelRef_IsEmpty(held.get());
    if (empty != 0) return empty < 0 ? -1 : 0;
    *out = QelRef_Deref(held.get());
    return *out ? 1 : -1;
}
