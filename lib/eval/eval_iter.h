// Iteration requests of the evaluator: acquiring and closing iterators,
// stepping the request of a FOREACH, NEXT or YIELD_FROM node once over a
// native provider, a host iterator or a host async iterator, routing the late
// answer of an installed native step back to its node, the for-each store
// step armed on a frame when the item arrives later, and the step of an
// iterator a native step reads from.
#pragma once

#include "lib.h"

#include "dynchain.h"
#include "eval.h"
#include "eval/eval_state.h"
#include "evaluated.h"

// The outcome of stepping a host iterator or async iterator once.
enum QelGetNextResult : int {
    GET_NEXT_VALUE = 0,
    GET_NEXT_EXHAUSTED = 1,
    GET_NEXT_SUSPEND = 2,
    GET_NEXT_ERROR = 3,
};

// A new reference to the iterator of `iterable` (a native provider is its own
// iterator, an async iterable gives its async iterator), or NULL.
PyObject *qel_iter_acquire(PyObject *iterable);

// Closes a native provider, host iterator or async iterator (borrowed, may be
// NULL). Never fails: errors are reported as unraisable and the caller's
// pending exception survives.
void qel_iter_close(PyObject *iter);

// Steps the node's request once; `send_val` (borrowed or NULL) reaches only a
// native provider. *fast_out receives a new reference or NULL.
QelIterRequestStatus QelIterRequest_Next(QelEvalState *es, QelDynNode *node, PyObject *send_val,
                                         PyObject **fast_out);

// Routes the answer of an installed native step (`value` stolen) to its node.
QelOpResult QelIterRequest_Deliver(QelEvalState *es, QelDynNode *node, int ev, PyObject *value);

// One step of a host async iterator: `awaitable` (stolen) is the iterator of
// its `__anext__` awaitable, as get_await_next gives it.
QelGetNextResult next_from_python_async_iter(QelEvalState *es, PyObject **await_out, PyObject *iter,
                                             PyObject **result_out, PyObject *awaitable);

// The awaitable iterator of `iter.__anext__()`, or NULL (no exception when
// the type has no anext slot).
PyObject *get_await_next(PyObject *iter);

// After a host iterator's next returned NULL: EXHAUSTED or ERROR.
QelGetNextResult op_get_next_sync_ended(int had_next);

// The innermost enabled LOOP or FOREACH node above the current frame (not
// past a delimited-return marker), or NULL: the loop an iteration step of the
// running code belongs to. A loop of a frame further down is never the
// current code's.
static inline QelDynNode *qel_iter_find_step_loop(QelEvalState *es) {
    for (QelDynNode *n = es->dyn_top; n && n != es->frame; n = n->parent) {
        if (n->kind == QEL_DYN_DELIM && n->u.delim.mode == QEL_DELIM_RETURN) return nullptr;
        if ((n->kind == QEL_DYN_LOOP || n->kind == QEL_DYN_FOREACH) && n->u.loop.enabled) return n;
    }
    return nullptr;
}

// The step armed on a frame by the for-each steps when the item arrives
// later (its state is the step instruction); the for-each pops disarm it.
extern const QelResumeKind qel_foreach_store_resume_kind;

// The step armed by the storing for-each steps (the state is the
// instruction) when the item arrives later through the chain, and by every
// for-each step whose host async step suspended the drive: it takes the item
// as the instruction does (push or store) and marks that step answered.
QelOpResult foreach_store_resume(QelEvalState *es, void *state, PyObject *value);

// Steps a plain host iterator once from a native step: 0 and nothing done
// unless `iter` is a host iterator that is not a provider; else 1 with the
// item (new reference or NULL) and DELIVERED, EXHAUSTED (a StopIteration is
// cleared) or ERROR (left pending).
static inline int qel_iter_next_plain(PyObject *iter, PyObject **item, QelIterRequestStatus *status) {
    if (!QelIter_CheckSync(iter)) return 0;
    PyObject *v = Py_TYPE(iter)->tp_iternext(iter);
    *item = v;
    if (v) {
        *status = QEL_IREQ_DELIVERED;
    } else if (!PyErr_Occurred()) {
        *status = QEL_IREQ_EXHAUSTED;
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        *status = QEL_IREQ_EXHAUSTED;
    } else {
        *status = QEL_IREQ_ERROR;
    }
    return 1;
}

// The next item of an inner iterator for a native step: a plain host iterator
// is stepped at once; anything else installs a native frame (reusing the one
// in `cache` when present) armed with `kind` and `state`, whose step fetches
// the item inside the evaluator, and answers CONTINUES (ERROR when the
// install fails).
QelIterRequestStatus QelEvalState_NextOrDefer(QelEvalState *es, PyObject *iter, const QelResumeKind *kind,
                                              void *state, QelDynFrame **cache, PyObject **item);
