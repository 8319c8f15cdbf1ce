// FAST_ITEM_FAST loads an item of a container from a fast slot under a key from a fast slot.
#include "opcode/access.h"

// Indexing an exact list by a compact int within its bounds, where the site
// has no cache slot or its slot already holds the list load body: the item is
// pushed straight from the borrowed slot values, which is what that body (or
// the body a slotless site selects) answers. Everything else, including the
// first run that fills the slot, takes the general access path. Nothing here
// runs host code, so the pc is synced only on the way to an exit.
extern "C" QelOpResult op_FAST_ITEM_FAST(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const QelCacheSlot *slot = op->slot;
    if (!slot || (slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.load == qel_item_list_load)) {
        QelNamespace *ns = qel_ns_cast(es->namespace_);
        PyObject *cont = qel_ns_fast_peek(ns, op->u.row->f[0].imm);
        PyObject *key = qel_ns_fast_peek(ns, op->u.row->f[1].imm);
        if (cont && key && PyList_CheckExact(cont) && PyLong_CheckExact(key) &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(key))) {
            Py_ssize_t i = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(key));
            Py_ssize_t len = PyList_GET_SIZE(cont);
            if (i < 0) i += len;
            if (i >= 0 && i < len) {
                if (qel_stack_push_ref_fast(es->block, PyList_GET_ITEM(cont, i)) < 0) {
                    QEL_EXIT_RAISE(es, insn);
                }
                QEL_DISPATCH_NEXT(es, insn);
            }
        }
    }
    using namespace qel_access;
    QEL_TAIL_RETURN access_op<Shape{Src::Fast, Loc::Item, Src::Fast, Act::Load, Src::None, 0}>(
        es, insn, val);
}
