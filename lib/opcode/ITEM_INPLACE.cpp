// ITEM_INPLACE updates in place an item of a container from the value stack under a key from the
// value stack (right operands from the value stack, counted).
#include "opcode/access.h"

// One right operand at a slot holding an in-place body: the body runs on the
// three stack values, which stay alive on the stack meanwhile, and they are
// dropped once the update succeeded. Everything else takes the general
// access path.
extern "C" QelOpResult op_ITEM_INPLACE(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelCacheSlot *slot = op->slot;
    QelSegment *seg = *es->block;
    if ((op->arg & 0xFFu) == 1 && seg && seg->len >= 3 && slot && slot->kind == QEL_CACHE_ITEM &&
        slot->u.item.fn.inplace) {
        PyObject *cont = seg->objs[seg->len - 3];
        PyObject *key = seg->objs[seg->len - 2];
        PyObject *right = seg->objs[seg->len - 1];
        qel_eval_sync_pc(es, insn);
        int code = slot->u.item.fn.inplace(cont, key, right);
        if (code != QEL_ITEM_HIT &&
            qel_item_inplace_after(slot, cont, key, (int)((op->arg & 0xFFFFu) >> 8), right, code) <
                0) {
            QEL_EXIT_RAISE_SYNCED(es);
        }
        using namespace qel_access;
        // The three operands go top first, inline while none is the last
        // reference; a release that deallocates continues out of line.
        seg = *es->block;
        size_t len = seg->len;
        if (!qel_release_unless_last(seg->objs[len - 1])) [[unlikely]]
            QEL_TAIL_RETURN cold_release_drop_next<3>(es, insn, nullptr);
        seg->len = len - 1;
        QEL_ACCESS_CONTINUE(es, insn, drop_operands<2>(seg, len - 1));
    }
    using namespace qel_access;
    QEL_TAIL_RETURN access_op<Shape{Src::Stack, Loc::Item, Src::Stack, Act::Inplace, Src::Stack, 0}>(
        es, insn, val);
}
