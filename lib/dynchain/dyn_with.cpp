// WITH nodes: a context manager's extent, with its enter and exit callables,
// the single-shot bookkeeping shared by clones, the obligation held while the
// exit runs, and the enter, leave, settle and abort steps that call the
// manager's methods through the evaluator.
#include "dynchain.h"
#include "dynchain/dyn_pop.h"
#include "dynchain/dyn_with.h"

#include "eval/eval_call.h"
#include "namespace.h"
#include "owned.h"
#include "ref.h"

// The exception-triple API: the exit receives the triple as it was raised.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

using qel::OwnObj;

QelDynNode *qel_dyn_push_with_provisional(QelEvalState *es, PyObject *mgr, PyObject *enter,
                                          PyObject *exit, uint8_t self_bind, PyObject *name,
                                          uint32_t resume_pc, uint8_t shot) {
    QelDynNode *node = qel_dynnode_take_raw();
    if (!node) {
        Py_XDECREF(mgr);
        Py_XDECREF(enter);
        Py_XDECREF(exit);
        Py_XDECREF(name);
        return nullptr;
    }
    qel_dyn_with_link(es, node, mgr, enter, exit, self_bind, name, resume_pc, shot);
    return node;
}

void qel_dynwith_free(QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    Py_CLEAR(w->mgr);
    Py_CLEAR(w->enter);
    Py_CLEAR(w->exit);
    Py_CLEAR(w->name);
    qel_dyn_ob_clear(&w->ob);
    Py_CLEAR(w->exit_done);
    qel_dynnode_return_to_freelist(node);
}

int qel_dyn_with_single_exit_done(QelDynNode *node) {
    switch (node->u.with.shot) {
    case 0: return 0;
    case 1: return node->u.with.exit_done && QelRef_IsEmpty(node->u.with.exit_done) == 0;
    default: return 1;
    }
}

// Marks a single-shot node's exit as run, in this copy and in the cell its
// clones share. Storing True into a plain cell does not fail; an error of an
// odd cell is dropped so that it cannot replace the exception being carried.
static void with_mark_exit_done(QelDynWithPayload *w) {
    if (w->shot != 1) return;
    w->shot = 2;
    if (!w->exit_done) return;
    PyObject *carried = PyErr_GetRaisedException();
    if (QelRef_Store(w->exit_done, Py_True) < 0) PyErr_Clear();
    if (carried) PyErr_SetRaisedException(carried);
}

// Abandons a step in flight: the exit counts as run, and the node is finished.
void qel_dynwith_abort(QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    if (w->phase != 1 && w->phase != 2) return;
    with_mark_exit_done(w);
    w->phase = 3;
}

int qel_dyn_with_bind_entered(QelEvalState *es, QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    OwnObj value = OwnObj::steal(es->block ? qel_stack_pop_ref_fast(es->block) : nullptr);
    if (!value) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "with enter: no entered value on the stack");
        return -1;
    }
    if (w->name && w->name != Py_None) {
        PyObject *ns = node->ns;
        if (!ns || !QelNamespace_CheckAny(ns)) {
            PyErr_Format(PyExc_TypeError, "with namespace must be Namespace, got %R", ns ? ns : Py_None);
            return -1;
        }
        // The node owns the namespace and the name, but the store may run host
        // code (a reference cell's store), which must not see them go.
        OwnObj hold_ns = OwnObj::borrow(ns);
        OwnObj hold_name = OwnObj::borrow(w->name);
        if (QelNamespace_Store(ns, hold_name.get(), value.get()) < 0) return -1;
    }
    w->entered = 1;
    w->phase = 0;
    return 0;
}

int qel_dyn_with_classify_exit(QelEvalState *es, QelDynNode *node, PyObject *result) {
    QelDynWithPayload *w = &node->u.with;
    OwnObj res = OwnObj::steal(result);
    if (w->ob.kind == QEL_OB_EXCEPTION) {
        int truth = PyObject_IsTrue(res.get());
        if (truth < 0) return -1;
        if (truth) {
            qel_dyn_ob_clear(&w->ob);
            w->ob.kind = QEL_OB_SWALLOWED;
        }
    }
    // An exception that is not swallowed leaves the pc alone: it goes on
    // from where it was raised.
    if (w->ob.kind != QEL_OB_EXCEPTION && es->frame) es->pc = w->resume_pc;
    res.reset();
    with_mark_exit_done(w);
    w->phase = 3;
    return 0;
}

QelOpResult qel_dynwith_enter(QelEvalState *es, QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    if (w->phase == 3 || qel_dyn_with_single_exit_done(node) || w->entered) {
        return qel_op_result(QEL_RES_NORMAL);
    }
    if (w->phase == 2) return qel_op_result(QEL_RES_REPROLOGUE);
    // The node owns these, but host code run by the call must not be able to
    // release them while it runs.
    OwnObj enter = OwnObj::borrow(w->enter);
    OwnObj mgr = OwnObj::borrow(w->mgr);
    PyObject *args[1] = {mgr.get()};
    Py_ssize_t nargs = (w->self_bind & 1) ? 1 : 0;
    return qel_dynwith_enter_after_call(es, node,
                                        QelEvalState_Call(es, enter.get(), args, nargs, nullptr, 0, nullptr, nullptr));
}

// The enter step's second half, also entered by the with opcodes after they
// called a plain enter themselves.
QelOpResult qel_dynwith_enter_after_call(QelEvalState *es, QelDynNode *node, QelOpResult r) {
    QelDynWithPayload *w = &node->u.with;
    if (r.kind == QEL_RES_RETURN) {
        r = QelEvalState_PushOrAwait(es, r.val);
        if (r.kind == QEL_RES_NORMAL) {
            if (qel_dyn_with_bind_entered(es, node) < 0) return qel_op_result(QEL_RES_RAISE);
            return qel_op_result(QEL_RES_NORMAL);
        }
    }
    if (r.kind == QEL_RES_RAISE) {
        Py_XDECREF(r.val);
        return qel_op_result(QEL_RES_RAISE);
    }
    // The step is in flight: an evaluator frame or an await delivers its value
    // later, and the settle step binds it.
    w->phase = 2;
    if (r.kind == QEL_RES_NORMAL) {
        Py_XDECREF(r.val);
        return qel_op_result(QEL_RES_REPROLOGUE);
    }
    return r;
}

// Takes the pending exception into the node's EXCEPTION obligation, so that
// the exit can be given it and it can be raised again when the node goes.
// -1 leaves an error pending that carries the taken exception as context.
static int with_take_pending(QelDynNode *node) {
    if (node->u.with.ob.kind != QEL_OB_NONE) {
        PyObject *carried = PyErr_GetRaisedException();
        PyErr_Format(PyExc_SystemError, "obligation stored on a %s node already holding one",
                     qel_dynnode_kind_name(node->kind));
        PyObject *fresh = PyErr_GetRaisedException();
        PyException_SetContext(fresh, carried);
        PyErr_SetRaisedException(fresh);
        return -1;
    }
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    return qel_dyn_ob_store_exception(node, type, value, tb);
}

QelOpResult qel_dynwith_leave(QelEvalState *es, QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    if (w->phase == 1 || w->phase == 2) {
        qel_dynwith_abort(node);
        return qel_op_result(QEL_RES_NORMAL);
    }
    if (w->phase == 3) return qel_op_result(QEL_RES_NORMAL);
    if (!w->entered) {
        w->phase = 3;
        return qel_op_result(QEL_RES_NORMAL);
    }
    if (qel_dyn_with_single_exit_done(node)) {
        if (!PyErr_Occurred() && es->frame) es->pc = w->resume_pc;
        w->phase = 3;
        return qel_op_result(QEL_RES_NORMAL);
    }
    if (PyErr_Occurred() && with_take_pending(node) < 0) return qel_op_result(QEL_RES_RAISE);

    OwnObj exit = OwnObj::borrow(w->exit);
    OwnObj mgr = OwnObj::borrow(w->mgr);
    PyObject *args[4];
    Py_ssize_t n = 0;
    if (w->self_bind & 2) args[n++] = mgr.get();
    if (w->ob.kind == QEL_OB_EXCEPTION) {
        // The obligation keeps its references for as long as the call runs:
        // the node stays on the chain until the exit is settled.
        args[n++] = w->ob.u.exc.type ? w->ob.u.exc.type : Py_None;
        args[n++] = w->ob.u.exc.value ? w->ob.u.exc.value : Py_None;
        args[n++] = w->ob.u.exc.tb ? w->ob.u.exc.tb : Py_None;
    } else {
        args[n++] = Py_None;
        args[n++] = Py_None;
        args[n++] = Py_None;
    }
    OwnObj hold[3];
    for (int i = 0; i < 3; i++) hold[i] = OwnObj::borrow(args[n - 3 + i]);
    w->phase = 1;
    return qel_dynwith_leave_after_call(es, node,
                                        QelEvalState_Call(es, exit.get(), args, n, nullptr, 0, nullptr, nullptr));
}

// The leave step's second half, also entered by the with opcodes after they
// called a plain exit themselves.
QelOpResult qel_dynwith_leave_after_call(QelEvalState *es, QelDynNode *node, QelOpResult r) {
    switch (r.kind) {
    case QEL_RES_RETURN: {
        PyObject *out = nullptr;
        QelOpResult s = QelEvalState_Settle(es, r.val, &out);
        if (s.kind == QEL_RES_NORMAL) {
            if (qel_dyn_with_classify_exit(es, node, out) < 0) return qel_op_result(QEL_RES_RAISE);
            return qel_op_result(QEL_RES_NORMAL);
        }
        if (s.kind == QEL_RES_RAISE) {
            Py_XDECREF(s.val);
            return qel_op_result(QEL_RES_RAISE);
        }
        return s;
    }
    case QEL_RES_NORMAL:
        Py_XDECREF(r.val);
        return qel_op_result(QEL_RES_REPROLOGUE);
    case QEL_RES_RAISE:
        Py_XDECREF(r.val);
        return qel_op_result(QEL_RES_RAISE);
    default:
        return r;
    }
}

int qel_dynwith_settle(QelEvalState *es, QelDynNode *node) {
    if (!es->frame) {
        PyErr_SetString(PyExc_SystemError, "with settle: pending node with no live frame");
        return -1;
    }
    QelDynWithPayload *w = &node->u.with;
    if (w->phase == 1) {
        PyObject *result = es->block ? qel_stack_pop_ref_fast(es->block) : nullptr;
        if (!result) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "with settle: no exit result on the stack");
            return -1;
        }
        return qel_dyn_with_classify_exit(es, node, result);
    }
    if (w->phase == 2) return qel_dyn_with_bind_entered(es, node);
    return 0;
}

int qel_dyn_pop_with(QelEvalState *es, QelDynNode *node) {
    if (qel_dyn_check_top(es, node, QEL_DYN_WITH) < 0) return -1;
    QelOpResult r = qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_NONE, 0, nullptr);
    if (r.kind == QEL_RES_NORMAL) return 0;
    Py_XDECREF(r.val);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "qel_dyn_pop_with: __exit__ ran on a rollback");
    return -1;
}
