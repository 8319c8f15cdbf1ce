// CLEAR_TRY: the normal end of a try body. The TRY node at the top stays on
// the chain until POP_TRY but catches no raise any more.
#include "extent_ops.h"

[[gnu::cold]] [[gnu::noinline]] static QelOpResult clear_try_misplaced(QelEvalState *es, void *insn,
                                                                      PyObject *val) {
    PyErr_SetString(PyExc_RuntimeError, "CLEAR_TRY: top is not a TRY region");
    QEL_EXIT_RAISE(es, insn);
}

extern "C" QelOpResult op_CLEAR_TRY(QelEvalState *es, void *insn, PyObject *val) {
    QelDynNode *top = es->dyn_top;
    if (!top || top->kind != QEL_DYN_TRY) [[unlikely]] QEL_TAIL_RETURN clear_try_misplaced(es, insn, val);
    top->u.try_.enabled = 0;
    QEL_DISPATCH_NEXT(es, insn);
}
