// VAR_STORE pops the value and stores it under the name.
#include "opcode/access.h"
#include "opcode/release.h"
#include "opcode/var_slot.h"

// The store through the namespace unit: cells, bindings dictionaries, module
// namespaces, names found by equality, an empty stack.
[[gnu::cold, gnu::noinline]] static QelOpResult var_store_general(QelEvalState *es, void *insn,
                                                                  PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *ns = es->namespace_;
    int rc =
        qel_frame_ns_ok(ns) ? QelNamespace_Store(ns, op->u.obj, v) : (qel_frame_ns_error(ns), -1);
    Py_DECREF(v);
    if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// The release of the slot's old value when it was the last reference: the
// slot holds the new value first, since the deallocation may run host code.
[[gnu::cold, gnu::noinline]] static QelOpResult var_store_dealloc(QelEvalState *es, void *insn,
                                                                  PyObject *old) {
    Py_DECREF(old);
    QEL_DISPATCH_NEXT(es, insn);
}

// A name bound to a raw slot takes the value straight off the top segment.
extern "C" QelOpResult op_VAR_STORE(QelEvalState *es, void *insn, PyObject *val) {
    Py_ssize_t i = qel_var_raw_slot(es, static_cast<QelOp *>(insn)->u.obj);
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (i < 0 || !seg || !seg->len) [[unlikely]]
        QEL_TAIL_RETURN var_store_general(es, insn, val);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *old = ns->fast[i];
    ns->fast[i] = seg->objs[--seg->len];
    if (old && !qel_release_unless_last(old)) QEL_TAIL_RETURN var_store_dealloc(es, insn, old);
    QEL_DISPATCH_NEXT(es, insn);
}
