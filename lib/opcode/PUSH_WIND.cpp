// PUSH_WIND n: opens a dynamic-wind region. With n = 2 the after thunk is on
// top of the before thunk, with n = 1 only a before thunk is given. Each
// thunk is None (no thunk) or an evaluator callable. The region's node is
// pushed and the before thunk runs; a compiled thunk runs as a frame above the
// node, and the body starts when it returns.
#include "extent_ops.h"

#include "../evaluated.h"
#include "wind_ops.h"

// The thunk popped from the stack, or NULL with the underrun error.
static PyObject *pop_thunk(QelEvalState *es, const char *message) {
    PyObject *thunk = es->block ? qel_stack_pop_ref_fast(es->block) : nullptr;
    if (!thunk) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, message);
    }
    return thunk;
}

// A thunk the region accepts: None, or a callable the evaluator installs
// itself (host callables cannot run as the region's steps).
static inline bool thunk_acceptable(PyObject *thunk) {
    return thunk == Py_None || qel_callable_check(thunk);
}

extern "C" QelOpResult op_PUSH_WIND(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    if (op->arg != 1 && op->arg != 2) {
        PyErr_Format(PyExc_ValueError, "PUSH_WIND: COUNT must be 1 or 2, got %u", (unsigned)op->arg);
        QEL_EXIT_RAISE(es, insn);
    }
    PyObject *after = nullptr;
    if (op->arg == 2) {
        after = pop_thunk(es, "PUSH_WIND: stack underrun (after)");
        if (!after) QEL_EXIT_RAISE(es, insn);
    }
    PyObject *before = pop_thunk(es, "PUSH_WIND: stack underrun (before)");
    if (!before) {
        Py_XDECREF(after);
        QEL_EXIT_RAISE(es, insn);
    }
    const char *refused = nullptr;
    if (!thunk_acceptable(before))
        refused = "PUSH_WIND: before thunk must be callable or nil";
    else if (after && !thunk_acceptable(after))
        refused = "PUSH_WIND: after thunk must be callable or nil";
    QelDynNode *node = nullptr;
    if (!refused) {
        node = qel_dyn_push_wind(es, before == Py_None ? nullptr : before,
                                 after == Py_None ? nullptr : after);
    }
    Py_DECREF(before);
    Py_XDECREF(after);
    if (refused) {
        PyErr_SetString(PyExc_TypeError, refused);
        QEL_EXIT_RAISE(es, insn);
    }
    if (!node) QEL_EXIT_RAISE(es, insn);

    QelDynFrame *frame = es->frame;
    QelOpResult r = qel_dyn_extent_enter(es, node);
    switch (r.kind) {
    case QEL_RES_NORMAL: QEL_DISPATCH_NEXT(es, insn);
    case QEL_RES_RAISE: QEL_EXIT_RAISE_SYNCED(es);
    case QEL_RES_AWAIT: QEL_EXIT_AWAIT(es, r.val);
    case QEL_RES_REPROLOGUE:
        if (qel_wind_step_dispatches(es, frame)) QEL_DISPATCH_PC(es);
        return r;
    default: return r;
    }
}
