// The inline halves of the WITH node's push and of its enter and leave
// steps, shared by the node's own operations and the with-block opcodes. A
// with-block inside a loop pushes a node and runs both steps on every pass,
// so the common case (a plain host enter and exit, a value returned at once)
// runs without the generic push, call dispatch and unlink; every other case
// continues in the node's general steps from the point it reached.
#pragma once

#include <cstring>

#include "dynchain.h"

// Makes `node` (any field unset) the chain top as a WITH node holding the
// given references, with an empty inline segment and the current namespace,
// setting the registers as the generic push sets them. A node of shot 0 is
// reusable: it gets the re-enter capability.
static inline void qel_dyn_with_link(QelEvalState *es, QelDynNode *node, PyObject *mgr, PyObject *enter,
                                     PyObject *exit, uint8_t self_bind, PyObject *name, uint32_t resume_pc,
                                     uint8_t shot) {
    qel_dyn_link_head(es, node, QEL_DYN_WITH,
                      QEL_DYNCAP_CATCH_RESUME | QEL_DYNCAP_THUNKS | QEL_DYNCAP_OBLIGATION |
                          (shot ? 0u : static_cast<uint32_t>(QEL_DYNCAP_REENTER)));
    // The payload is cleared whole (a few stores) so that every field not
    // given here starts empty, as in a node from the generic allocation.
    QelDynWithPayload *w = &node->u.with;
    memset(w, 0, sizeof(*w));
    w->mgr = mgr;
    w->enter = enter;
    w->exit = exit;
    w->self_bind = self_bind;
    w->shot = shot;
    w->name = name;
    w->resume_pc = resume_pc;
    qel_dyn_link_tail(es, node);
}

// Whether a callable of the node is called by the host's vector call alone:
// a host function or method descriptor, which no evaluator call slot or
// instance call applies to.
static inline bool qel_dyn_with_plain_callable(PyObject *callable) {
    PyTypeObject *t = Py_TYPE(callable);
    return t == &PyFunction_Type || t == &PyMethodDescr_Type;
}

// Whether a value returned by a step is settled as it is (its type cannot be
// awaited).
static inline bool qel_dyn_with_plain_value(PyObject *value) {
    PyAsyncMethods *am = Py_TYPE(value)->tp_as_async;
    return !am || !am->am_await;
}

// The enter step from the result of the enter call on: the value is settled
// and bound, or the step stays in flight. As qel_dynwith_enter after its call.
QelOpResult qel_dynwith_enter_after_call(QelEvalState *es, QelDynNode *node, QelOpResult r);

// The leave step from the result of the exit call on (the node in phase 1):
// the result is settled and classified, or the step stays in flight. As
// qel_dynwith_leave after its call.
QelOpResult qel_dynwith_leave_after_call(QelEvalState *es, QelDynNode *node, QelOpResult r);
