// The shared routines of the with-block opcodes (see with_ops.h).
#include "with_ops.h"

#include "../dynchain/dyn_with.h"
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

// Whether resolving `attr` takes it as it is (no descriptor binding).
static inline bool resolves_to_itself(PyObject *attr) {
    PyTypeObject *at = Py_TYPE(attr);
    return PyType_HasFeature(at, Py_TPFLAGS_METHOD_DESCRIPTOR) || !at->tp_descr_get;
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
                        OwnObj *exit, uint8_t *flags, bool *cacheable) {
    *flags = 0;
    *cacheable = false;
    PyObject *found = lookup_special(obj, enter_name);
    if (!found) return PyErr_Occurred() ? -1 : 0;
    // Resolving the enter method may run host code that changes the type.
    OwnObj hold = OwnObj::borrow(found);
    PyObject *found_exit = lookup_special(obj, exit_name);
    if (!found_exit) return PyErr_Occurred() ? -1 : 2;
    OwnObj hold_exit = OwnObj::borrow(found_exit);
    // Read before resolving: a binding descriptor may run host code.
    *cacheable = resolves_to_itself(found) && resolves_to_itself(found_exit);
    *enter = OwnObj::steal(resolve_special(obj, found, 1, flags));
    if (!*enter) return -1;
    *exit = OwnObj::steal(resolve_special(obj, found_exit, 2, flags));
    if (!*exit) {
        enter->reset();
        return -1;
    }
    return 1;
}

// Resolved pairs by manager type. A pair whose two callables are the type's
// attributes themselves (method descriptors, or objects without a descriptor
// get) is the same on every push over an instance of the type for as long as
// the type's version tag stands: any change to the type or its bases gives it
// a new tag, and tags are never reused. The callables are borrowed from the
// type's method resolution order, as the host's own type attribute cache
// borrows them: while the tag stands, the dictionaries holding them are
// unchanged. Pairs that bind through a descriptor are resolved every time.
struct WithPairEntry {
    PyTypeObject *type;
    unsigned int tag;  // 0: the entry is empty
    uint8_t flags;
    PyObject *enter;
    PyObject *exit;
};
static constexpr size_t QEL_WITH_PAIR_CACHE = 64;
static WithPairEntry with_pair_cache[QEL_WITH_PAIR_CACHE];

static inline WithPairEntry *with_pair_entry(PyTypeObject *type) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(type)) * 0x9E3779B97F4A7C15ull;
    return &with_pair_cache[h >> 58];
}

// Records the resolved pair of `type`, found on the type just now with no
// host code run since.
static void with_pair_remember(PyTypeObject *type, PyObject *enter, PyObject *exit, uint8_t flags) {
    unsigned int tag = type->tp_version_tag;
    if (tag == 0) return;
    *with_pair_entry(type) = WithPairEntry{type, tag, flags, enter, exit};
}

void qel_with_pair_cache_clear(void) {
    for (WithPairEntry &e : with_pair_cache) e = WithPairEntry{};
}

int resolve_context_enter_exit(PyObject *obj, PyObject **enter_out, PyObject **exit_out,
                               uint8_t *flags_out) {
    PyTypeObject *type = Py_TYPE(obj);
    WithPairEntry *e = with_pair_entry(type);
    if (e->type == type && e->tag != 0 && e->tag == type->tp_version_tag) {
        *enter_out = Py_NewRef(e->enter);
        *exit_out = Py_NewRef(e->exit);
        *flags_out = e->flags;
        return 0;
    }
    OwnObj enter, exit;
    uint8_t flags = 0;
    bool cacheable = false;
    int found = resolve_pair(obj, qel_eval_str_aenter, qel_eval_str_aexit, &enter, &exit, &flags, &cacheable);
    if (found < 0) return -1;
    if (found != 1) {
        found = resolve_pair(obj, qel_eval_str_enter, qel_eval_str_exit, &enter, &exit, &flags, &cacheable);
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
    if (cacheable) with_pair_remember(type, enter.get(), exit.get(), flags);
    *enter_out = enter.release();
    *exit_out = exit.release();
    *flags_out = flags;
    return 0;
}

// The enter step of a fresh node whose enter callable is a plain host
// callable: the call is made directly, and a value that needs no settling
// with no name to bind finishes the step here. Anything else continues in the
// node's own enter step from the call's result.
static QelOpResult with_enter_plain(QelEvalState *es, QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    // The node owns these, but host code run by the call must not be able to
    // release them while it runs.
    OwnObj enter = OwnObj::borrow(w->enter);
    OwnObj mgr = OwnObj::borrow(w->mgr);
    PyObject *args[1] = {mgr.get()};
    size_t nargs = (w->self_bind & 1) ? 1 : 0;
    PyObject *value = PyObject_Vectorcall(enter.get(), args, nargs, nullptr);
    if (value && qel_dyn_with_plain_value(value) && (!w->name || w->name == Py_None)) {
        Py_DECREF(value);
        w->entered = 1;
        w->phase = 0;
        return qel_op_result(QEL_RES_NORMAL);
    }
    return qel_dynwith_enter_after_call(
        es, node, value ? qel_op_result(QEL_RES_RETURN, value) : qel_op_result(QEL_RES_RAISE));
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
    QelDynNode *node = qel_dynnode_take_cached();
    if (node) {
        qel_dyn_with_link(es, node, mgr.release(), enter, exit, flags, name, pop_pc + 1u, shot);
    } else {
        node = qel_dyn_push_with_provisional(es, mgr.release(), enter, exit, flags, name, pop_pc + 1u, shot);
        if (!node) {
            if (!PyErr_Occurred()) PyErr_NoMemory();
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    QelOpResult r = qel_dyn_with_plain_callable(enter) ? with_enter_plain(es, node) : qel_dyn_extent_enter(es, node);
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

// Whether the WITH node at the top is left by the plain leave step: entered
// and idle, its exit not yet run elsewhere (no shared cell to ask),
// holding no obligation but the body's value, with a plain host exit and no
// exception to hand it.
static inline bool with_leave_is_plain(QelEvalState *es, QelDynNode *node) {
    const QelDynWithPayload *w = &node->u.with;
    return w->entered && w->phase == 0 && !w->exit_done && w->shot < 2 &&
           (w->ob.kind == QEL_OB_NONE || w->ob.kind == QEL_OB_VALUE) && qel_dyn_with_plain_callable(w->exit) &&
           !qel_eval_error_pending(es);
}

// Unlinks a finished WITH node holding no obligation from the top and frees
// it. When its own empty inline segment is the current block and the links
// below are stamped, the registers go back to what they designate and the
// node is recycled at once; its references are released last, when the
// chain is consistent again (a manager's finaliser may run host code).
static void with_unlink_finished(QelEvalState *es, QelDynNode *node) {
    QelDynNode *parent = node->parent;
    QelSegment *seg = node->stack;
    if (!parent || !parent->ns || seg != qel_inline_segment(&node->iseg) || es->block != &node->stack ||
        seg->len != 0 || !seg->back || es->frame == reinterpret_cast<QelDynFrame *>(node)) {
        qel_dyn_commit_dyn_top(es, parent);
        node->parent = nullptr;
        qel_dynwith_free(node);
        return;
    }
    es->dyn_top = parent;
    es->block = seg->back;
    es->namespace_ = parent->ns;
    QelDynWithPayload *w = &node->u.with;
    PyObject *held[5] = {w->mgr, w->enter, w->exit, w->name, node->ns};
    PyObject *cell = w->exit_done;
    node->parent = nullptr;
    node->stack = nullptr;
    node->ns = nullptr;
    if (!qel_dynnode_recycle_cached(node)) PyMem_Free(node);
    for (PyObject *o : held) Py_XDECREF(o);
    Py_XDECREF(cell);
}

// The leave step and unlink of a node that passed with_leave_is_plain: the
// exit is called directly with None, None, None; a result that needs no
// settling is classified here (no exception: the exit counts as run and the
// block resumes after its pop), and the node is unlinked with its value
// pushed. Any other result continues in the node's own leave step, and the
// unlink in the generic one.
static QelOpResult with_leave_plain(QelEvalState *es, QelDynNode *node) {
    QelDynWithPayload *w = &node->u.with;
    OwnObj exit = OwnObj::borrow(w->exit);
    OwnObj mgr = OwnObj::borrow(w->mgr);
    PyObject *args[4] = {mgr.get(), Py_None, Py_None, Py_None};
    bool self_arg = (w->self_bind & 2) != 0;
    w->phase = 1;
    PyObject *result = PyObject_Vectorcall(exit.get(), self_arg ? args : args + 1, self_arg ? 4 : 3, nullptr);
    if (!result || !qel_dyn_with_plain_value(result)) {
        QelOpResult r = qel_dynwith_leave_after_call(
            es, node, result ? qel_op_result(QEL_RES_RETURN, result) : qel_op_result(QEL_RES_RAISE));
        if (r.kind != QEL_RES_NORMAL) return r;
        return qel_dyn_unlink_top(es, QEL_XFER_EVENT_NONE, 0);
    }
    if (es->frame) es->pc = w->resume_pc;
    Py_DECREF(result);
    if (w->shot == 1) w->shot = 2;
    w->phase = 3;
    if (es->dyn_top != node || (w->ob.kind != QEL_OB_NONE && w->ob.kind != QEL_OB_VALUE)) {
        return qel_dyn_unlink_top(es, QEL_XFER_EVENT_NONE, 0);
    }
    // The unlink of a finished node: its obligation is taken, the node goes,
    // and the body's value lands on the block below.
    PyObject *value = w->ob.kind == QEL_OB_VALUE ? w->ob.u.value : nullptr;
    w->ob.kind = QEL_OB_NONE;
    w->ob.u.value = nullptr;
    with_unlink_finished(es, node);
    if (!value) return qel_op_result(QEL_RES_NORMAL);
    if (!es->block) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_RuntimeError, "no current value stack");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (qel_stack_push_steal_fast(es->block, value) < 0) return qel_op_result(QEL_RES_RAISE);
    return qel_op_result(QEL_RES_NORMAL);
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
        QelObligation *ob = &top->u.with.ob;
        if (value && ob->kind == QEL_OB_NONE) {
            ob->kind = QEL_OB_VALUE;
            ob->u.value = value;
        } else if (!value || qel_dyn_ob_store_value(top, value) < 0) {
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    if (with_leave_is_plain(es, top)) return with_leave_plain(es, top);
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
