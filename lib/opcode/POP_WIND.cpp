// POP_WIND: closes a dynamic-wind region on its normal way out. The body's
// value is held by the node while the after thunk runs, and is left on the
// enclosing block when the node goes.
#include "extent_ops.h"

#include "wind_ops.h"

extern "C" QelOpResult op_POP_WIND(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *top = qel_extent_top_of(es, QEL_DYN_WIND, "POP_WIND: top is not a wind node");
    if (!top) QEL_EXIT_RAISE(es, insn);
    PyObject *value = qel_stack_pop_ref_fast(es->block);
    if (!value) QEL_EXIT_RAISE(es, insn);
    if (qel_dyn_ob_store_value(top, value) < 0) QEL_EXIT_RAISE(es, insn);

    QelDynFrame *frame = es->frame;
    QelOpResult r = qel_dyn_unlink_top(es, QEL_XFER_EVENT_NONE, 0);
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
