// POP_TRY: closes a try region. The value of the body (or of the handler) is
// moved to the enclosing block and the handled exception that was current
// before the handler ran is given back.
//
// The common close (the body's one value on the node's own segment, room
// below, no handled exception to give back, no host error pending) moves the
// value and recycles the node inline; everything else goes through the
// node's pop out of line.
#include "extent_ops.h"

#include "../dynchain/dyn_try.h"
#include "release.h"

[[gnu::cold]] [[gnu::noinline]] static QelOpResult pop_try_general(QelEvalState *es, void *insn,
                                                                  PyObject *val) {
    qel_eval_sync_pc(es, insn);
    // A host error left pending by the handler body is not the region's to
    // carry out.
    if (qel_eval_error_pending(es)) PyErr_Clear();
    PyObject *value = qel_stack_pop_ref_fast(es->block);
    if (!value) QEL_EXIT_RAISE(es, insn);
    if (qel_dyn_pop_try(es, es->dyn_top) < 0) {
        Py_DECREF(value);
        QEL_EXIT_RAISE(es, insn);
    }
    if (qel_stack_push_steal_fast(es->block, value) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult op_POP_TRY(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *node = es->dyn_top;
    if (!node || node->kind != QEL_DYN_TRY || !qel_dyn_try_plain_pop_ok(es, node, 1)) [[unlikely]]
        QEL_TAIL_RETURN pop_try_general(es, insn, val);
    // The namespace is held below the node as well, so releasing the node's
    // reference only lowers its count; the node goes back on the free list.
    PyObject *ns = node->ns;
    QelSegment *below = *node->stack->back;
    PyThreadState *ts = es->tstate;
    if (!below || below->len >= below->max || !ns || Py_REFCNT(ns) <= 1 ||
        qel_dynnode_freecount >= QEL_DYN_FREELIST_MAX || !ts || ts->current_exception) [[unlikely]]
        QEL_TAIL_RETURN pop_try_general(es, insn, val);
    QelSegment *seg = node->stack;
    below->objs[below->len++] = seg->objs[0];
    seg->len = 0;
    (void)qel_dyn_try_plain_unlink(es, node, &ns);
    qel_release_known_safe(ns);  // another holder was checked above
    QEL_DISPATCH_NEXT(es, insn);
}
