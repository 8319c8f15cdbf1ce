// The shared routines of the with-block opcodes (see with_ops.h).
#include "with_ops.h"

#include "../owned.h"

using qel::OwnObj;

// Resolves the attribute `attr` found on the type of `obj` (borrowed): a
// method descriptor is kept unbound and called with obj (its flag bit set);
// another descriptor is bound to obj; anything else is used as it is. A new
// reference, or NULL with an exception set.
static PyObject *resolve_special(PyObject *obj, PyObject *attr, uint8_t bit, uint8_t *flags) {
    PyTypeObject *at = Py_TYPE(attr);
    if (PyType_HasFeature(at, Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        *flags |= bit;
        return Py_NewRef(attr);
    }
    if (at->tp_descr_get) {
        // The lookup's result is borrowed from the type, which the descriptor
        // may change.
        OwnObj hold = OwnObj::borrow(attr);
        return at->tp_descr_get(attr, obj, reinterpret_cast<PyObject *>(Py_TYPE(obj)));
    }
    return Py_NewRef(attr);
}

// The special method `name` (an interned str the evaluator keeps) on the
// type of obj (the type's method resolution order only, never the instance
// dictionary): borrowed, or NULL when absent.
static PyObject *lookup_special(PyObject *obj, PyObject *name) {
    if (!name) {
        PyErr_SetString(PyExc_SystemError, "with-block method names are not initialised");
        return nullptr;
    }
    return _PyType_Lookup(Py_TYPE(obj), name);
}

// Resolves the pair of `enter_name` and `exit_name`. 1 with both resolved,
// 0 when the enter method is absent, 2 when only the exit method is absent
// (nothing resolved either time), -1 with an exception.
static int resolve_pair(PyObject *obj, PyObject *enter_name, PyObject *exit_name, OwnObj *enter,
                        OwnObj *exit, uint8_t *flags) {
    *flags = 0;
    PyObject *found = lookup_special(obj, enter_name);
    if (!found) return PyErr_Occurred() ? -1 : 0;
    // Resolving the enter method may run host code that changes the type.
    OwnObj hold = OwnObj::borrow(found);
    PyObject *found_exit = lookup_special(obj, exit_name);
    if (!found_exit) return PyErr_Occurred() ? -1 : 2;
    OwnObj hold_exit = OwnObj::borrow(found_exit);
    *enter = OwnObj::steal(resolve_special(obj, found, 1, flags));
    if (!*enter) return -1;
    *exit = OwnObj::steal(resolve_special(obj, found_exit, 2, flags));
    if (!*exit) {
        enter->reset();
        return -1;
    }
    return 1;
}

int resolve_context_enter_exit(PyObject *obj, PyObject **enter_out, PyObject **exit_out,
                               uint8_t *flags_out) {
    OwnObj enter, exit;
    uint8_t flags = 0;
    int found = resolve_pair(obj, qel_eval_str_aenter, qel_eval_str_aexit, &enter, &exit, &flags);
    if (found < 0) return -1;
    if (found != 1) {
        found = resolve_pair(obj, qel_eval_str_enter, qel_eval_str_exit, &enter, &exit, &flags);
        if (found < 0) return -1;
        if (found == 0) {
            PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                         Py_TYPE(obj)->tp_name);
            return -1;
        }
        if (found == 2) {
            PyErr_Format(PyExc_TypeError,
                         "'%.200s' object does not support the context manager protocol "
                         "(missed __exit__ method)",
                         Py_TYPE(obj)->tp_name);
            return -1;
        }
    }
    *enter_out = enter.release();
    *exit_out = exit.release();
    *flags_out = flags;
    return 0;
}

QelOpResult qel_with_push(QelEvalState *es, QelOp *op, uint32_t ext_kind, const char *opname,
                          uint8_t shot, QelDynFrame **frame_before) {
    *frame_before = es->frame;
    OwnObj mgr = OwnObj::steal(qel_stack_pop_ref_fast(es->block));
    if (!mgr) return qel_op_result(QEL_RES_RAISE);
    PyObject *enter = nullptr, *exit = nullptr;
    uint8_t flags = 0;
    if (resolve_context_enter_exit(mgr.get(), &enter, &exit, &flags) < 0) return qel_op_result(QEL_RES_RAISE);
    uint32_t pop_pc = qel_extent_pop_pc(es, op, ext_kind, opname);
    if (pop_pc == QEL_DYN_NO_PC) {
        Py_DECREF(enter);
        Py_DECREF(exit);
        return qel_op_result(QEL_RES_RAISE);
    }
    PyObject *name = Py_XNewRef(op->u.obj);
    QelDynNode *node =
        qel_dyn_push_with_provisional(es, mgr.release(), enter, exit, flags, name, pop_pc + 1u, shot);
    if (!node) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return qel_op_result(QEL_RES_RAISE);
    }
    QelOpResult r = qel_dyn_extent_enter(es, node);
    if (r.kind != QEL_RES_RAISE) return r;
    // The enter step failed: the node goes without its exit being called, and
    // the enter step's error is what is raised.
    Py_XDECREF(r.val);
    if (es->dyn_top == node) {
        PyObject *err = PyErr_GetRaisedException();
        if (qel_dyn_pop_with(es, node) < 0) {
            PyErr_Clear();
        }
        PyErr_SetRaisedException(err);
    }
    return qel_op_result(QEL_RES_RAISE);
}

QelOpResult qel_with_pop(QelEvalState *es, QelDynFrame **frame_before) {
    *frame_before = es->frame;
    QelDynNode *top = es->dyn_top;
    if (!top) {
        PyErr_SetString(PyExc_RuntimeError, "POP_WITH: dyn_top is NULL");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (top->kind != QEL_DYN_WITH) {
        PyErr_Format(PyExc_RuntimeError, "POP_WITH: top is %s (expected WITH), node=%p",
                     qel_dynnode_kind_name(top->kind), static_cast<void *>(top));
        return qel_op_result(QEL_RES_RAISE);
    }
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (seg && seg->len > 0) {
        PyObject *value = qel_stack_pop_ref_fast(es->block);
        if (!value || qel_dyn_ob_store_value(top, value) < 0) return qel_op_result(QEL_RES_RAISE);
    }
    return qel_dyn_unlink_top(es, QEL_XFER_EVENT_NONE, 0);
}

extern "C" QelOpResult qel_with_pop_handler(QelEvalState *es, void *insn, PyObject *val) {
    (void)val;
    qel_eval_sync_pc(es, insn);
    QelDynFrame *before = nullptr;
    QelOpResult r = qel_with_pop(es, &before);
    switch (r.kind) {
    case QEL_RES_NORMAL: QEL_DISPATCH_NEXT(es, insn);
    case QEL_RES_RAISE: QEL_EXIT_RAISE_SYNCED(es);
    case QEL_RES_REPROLOGUE:
        // The exit callable runs as an evaluator frame.
        if (qel_with_refetch_ok(es, before)) QEL_DISPATCH_PC(es);
        return r;
    case QEL_RES_AWAIT:
        // The exit awaits: the drive suspends on this instruction, and the
        // settle step moves on past it once the exit completed.
        es->pc = es->acting_pc;
        return r;
    default:
        Py_XDECREF(r.val);
        QEL_DISPATCH_NEXT(es, insn);
    }
}
