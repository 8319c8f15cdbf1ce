// PARAM nodes: dynamic parameter bindings. Entering makes the node's cells
// the context's cells for their names and records the cells they displaced;
// restoring puts the displaced cells back.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"

#include "domain.h"
#include "owned.h"
#include "ref.h"

using qel::OwnObj;

// Puts back every name recorded in `saved`: the displaced cell, or no cell
// when the sentinel was recorded. Errors of these restores are dropped; an
// exception pending on entry survives.
static void restore_saved(PyObject *refs, PyObject *saved) {
    PyObject *sentinel = qel_dyn_param_sentinel_unset();
    // Set aside first, because the dict calls below must not run with an exception set, and the
    // PyErr_Clear in the loop would wipe it.
    PyObject *pending = PyErr_GetRaisedException();
    Py_ssize_t pos = 0;
    PyObject *name, *old;
    while (PyDict_Next(saved, &pos, &name, &old)) {
        // PyDict_Next lends its references, and replacing a cell in `refs` can run arbitrary
        // destructors, so both are held across the change.
        OwnObj hold_name = OwnObj::borrow(name);
        OwnObj hold_old = OwnObj::borrow(old);
        int r = old == sentinel ? PyDict_DelItem(refs, name) : PyDict_SetItem(refs, name, old);
        // A failed name, such as one already gone from `refs`, must not keep the remaining names
        // from being restored.
        if (r < 0) PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

// With refs {a: c1} and bindings {a: c2, b: c3}, refs becomes {a: c2, b: c3} and `saved` {a: c1,
// b: sentinel}. On -1 an exception is set and the names already switched have been put back.
int qel_dynparam_enter(QelContext *ctx, QelDynNode *node) {
    PyObject *sentinel = qel_dyn_param_sentinel_unset();
    if (!ctx) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dynparam_enter: no context");
        return -1;
    }
    if (!sentinel) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dynparam_enter: the chain unit is not initialised");
        return -1;
    }
    PyObject *refs = qel_context_param_refs(ctx);
    if (!refs) return -1;
    OwnObj hold_refs = OwnObj::borrow(refs);
    OwnObj saved = OwnObj::steal(PyDict_New());
    if (!saved) return -1;
    Py_ssize_t pos = 0;
    PyObject *name, *cell;
    while (PyDict_Next(node->u.param.bindings, &pos, &name, &cell)) {
        OwnObj hold_name = OwnObj::borrow(name);
        OwnObj hold_cell = OwnObj::borrow(cell);
        PyObject *old = PyDict_GetItemWithError(refs, name);
        if (!old && PyErr_Occurred()) goto fail;
        {
            OwnObj hold_old = OwnObj::borrow(old ? old : sentinel);
            // Recorded before the new cell goes in, so that the rollback at `fail` covers this
            // name too if the next step fails.
            if (PyDict_SetItem(saved.get(), name, hold_old.get()) < 0) goto fail;
        }
        if (PyDict_SetItem(refs, name, cell) < 0) goto fail;
    }
    // A restore leaves `saved` in place, so a later enter replaces the old record with the cells
    // displaced this time.
    Py_XSETREF(node->u.param.saved, saved.release());
    return 0;
fail:
    restore_saved(refs, saved.get());
    return -1;
}

void qel_dynparam_restore(QelContext *ctx, QelDynNode *node) {
    if (!ctx || !node->u.param.saved || !ctx->param_refs) return;
    OwnObj refs = OwnObj::borrow(ctx->param_refs);
    OwnObj saved = OwnObj::borrow(node->u.param.saved);
    restore_saved(refs.get(), saved.get());
}

// Winding installs the cells the node already owns, not fresh ones, so a re-entered extent sees
// the same cell objects.
int qel_dyn_param_wind(QelEvalState *es, QelDynNode *node) { return qel_dynparam_enter(es->ctx, node); }

void qel_dyn_param_unwind(QelEvalState *es, QelDynNode *node) { qel_dynparam_restore(es->ctx, node); }

QelDynNode *qel_dyn_push_param_dict(QelEvalState *es, PyObject *bindings) {
    if (!bindings) {
        PyErr_SetString(PyExc_ValueError, "qel_dyn_push_param_dict: bindings is NULL");
        return nullptr;
    }
    if (!PyDict_CheckExact(bindings)) {
        PyErr_Format(PyExc_TypeError, "qel_dyn_push_param_dict expected dict, got %R", bindings);
        return nullptr;
    }
    if (PyDict_GET_SIZE(bindings) == 0) {
        PyErr_SetString(PyExc_ValueError, "QelDynParam requires at least one binding");
        return nullptr;
    }
    OwnObj cells = OwnObj::steal(PyDict_New());
    if (!cells) return nullptr;
    OwnObj hold = OwnObj::borrow(bindings);
    Py_ssize_t pos = 0;
    PyObject *name, *value;
    while (PyDict_Next(bindings, &pos, &name, &value)) {
        OwnObj hold_name = OwnObj::borrow(name);
        OwnObj hold_value = OwnObj::borrow(value);
        OwnObj cell = OwnObj::steal(QelSymbolicRef_New(name, value));
        if (!cell || PyDict_SetItem(cells.get(), name, cell.get()) < 0) return nullptr;
    }
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_PARAM, es->dyn_top, QEL_DYNCAP_REENTER);
    if (!node) return nullptr;
    node->u.param.bindings = cells.release();
    // Entered before the push: on failure the node is not on the chain yet and the context is
    // rolled back, so freeing the node is enough.
    if (qel_dynparam_enter(es->ctx, node) < 0) {
        qel_dynparam_free(node);
        return nullptr;
    }
    qel_dyn_push(es, node);
    return node;
}

int qel_dyn_pop_param(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top_kind(es, node, QEL_DYN_PARAM) < 0) return -1;
    // Must come before the delivery, which frees the node and `saved` with it. The top check keeps
    // nested bindings of one name unwinding innermost first.
    qel_dynparam_restore(es->ctx, node);
    return qel_dyn_pop_transparent_deliver(es, node);
}

// Only drops references and restores nothing; `saved` may be null, as after a failed first enter.
void qel_dynparam_free(QelDynNode *node) {
    Py_CLEAR(node->u.param.bindings);
    Py_CLEAR(node->u.param.saved);
    qel_dynnode_return_to_freelist(node);
}
