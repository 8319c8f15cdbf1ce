// FAST_ITEM_FAST_INPLACE_CONST updates in place an item of a container from a fast slot under a
// key from a fast slot (right operands from a constant).
#include "opcode/access.h"

// A slot holding an in-place body runs it straight on the borrowed slot
// values and the constant (a dict body holds its own references across the
// host code its lookup may run); an empty or unusual slot, or a site without
// a slot, takes the general access path.
extern "C" QelOpResult op_FAST_ITEM_FAST_INPLACE_CONST(QelEvalState *es, void *insn,
                                                      PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelCacheSlot *slot = op->slot;
    if (slot && slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.inplace) {
        QelNamespace *ns = qel_ns_cast(es->namespace_);
        PyObject *cont = qel_ns_fast_peek(ns, op->u.row->f[1].imm);
        PyObject *key = qel_ns_fast_peek(ns, op->u.row->f[2].imm);
        if (cont && key) {
            PyObject *right = op->u.row->f[3].obj;
            qel_eval_sync_pc(es, insn);
            int code = slot->u.item.fn.inplace(cont, key, right);
            if (code == QEL_ITEM_HIT) QEL_DISPATCH_NEXT(es, insn);
            if (qel_item_inplace_after(slot, cont, key, (int)op->u.row->f[0].imm, right, code) < 0) {
                QEL_EXIT_RAISE_SYNCED(es);
            }
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    using namespace qel_access;
    QEL_TAIL_RETURN access_op<Shape{Src::Fast, Loc::Item, Src::Fast, Act::Inplace, Src::Const, 0}>(
        es, insn, val);
}
