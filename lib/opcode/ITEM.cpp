// ITEM loads an item of a container from the value stack under a key from the value stack.
#include "opcode/access.h"

// The common shapes reached directly: an exact list indexed by a compact int
// within its bounds (at a site without a slot or whose slot holds the list
// load body), and an exact dict at a site whose slot holds the dict load body.
// Both give what those bodies answer; the item replaces container and key on
// the stack. Everything else, including the first run that fills the slot,
// takes the general access path.
extern "C" QelOpResult op_ITEM(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    const QelCacheSlot *slot = op->slot;
    QelSegment *seg = *es->block;
    if (seg && seg->len >= 2) [[likely]] {
        PyObject *cont = seg->objs[seg->len - 2];
        PyObject *key = seg->objs[seg->len - 1];
        QelItemLoadBody body = slot && slot->kind == QEL_CACHE_ITEM ? slot->u.item.fn.load : nullptr;
        if ((!slot || body == qel_item_list_load) && PyList_CheckExact(cont) &&
            PyLong_CheckExact(key) &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(key))) {
            Py_ssize_t i = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(key));
            Py_ssize_t len = PyList_GET_SIZE(cont);
            if (i < 0) i += len;
            if (i >= 0 && i < len) {
                qel_stack_replace2_fast(es->block, Py_NewRef(PyList_GET_ITEM(cont, i)));
                QEL_DISPATCH_NEXT(es, insn);
            }
        } else if (body == qel_item_dict_load && PyDict_CheckExact(cont)) {
            // The lookup may run a key's __hash__ and __eq__; the stack keeps
            // both operands alive meanwhile.
            qel_eval_sync_pc(es, insn);
            PyObject *item;
            int found = PyDict_GetItemRef(cont, key, &item);
            if (found > 0) {
                qel_stack_replace2_fast(es->block, item);
                QEL_DISPATCH_NEXT(es, insn);
            }
            if (found == 0) qel_elector_set_key_error(key);
            QEL_EXIT_RAISE(es, insn);
        }
    }
    using namespace qel_access;
    QEL_TAIL_RETURN access_op<Shape{Src::Stack, Loc::Item, Src::Stack, Act::Load, Src::None, 0}>(
        es, insn, val);
}
