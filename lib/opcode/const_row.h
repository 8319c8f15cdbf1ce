// The shared body of CONST2, CONST3 and CONST4: the push of the first k
// pooled constants of the instruction's extra row, in field order.
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"

#include "../bytecode.h"
#include "../stack.h"

// Pushes new references to fields 0 to k-1 of the row: all at once when the
// top segment has room for k, else one by one through the full push. 0, or
// -1 with an exception set; the constants pushed before a failure stay.
template <unsigned K>
static inline int qel_const_row_push(QelEvalState *es, const QelOp *op) {
    const QelExtra *row = op->u.row;
    QelSegment *seg = *es->block;
    if (seg && seg->max - seg->len >= K) {
        PyObject **dst = seg->objs + seg->len;
        for (unsigned i = 0; i < K; ++i) dst[i] = Py_NewRef(row->f[i].obj);
        seg->len += K;
        return 0;
    }
    for (unsigned i = 0; i < K; ++i) {
        if (qel_stack_push_ref_fast(es->block, row->f[i].obj) < 0) return -1;
    }
    return 0;
}

// Stamps the handler op_CONST<K>.
#define QEL_CONST_ROW_HANDLER(NAME, K)                                          \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) { \
        QelOp *op = static_cast<QelOp *>(insn);                                 \
        qel_eval_sync_pc(es, op);                                            \
        if (qel_const_row_push<K>(es, op) < 0) QEL_EXIT_RAISE(es, insn);        \
        QEL_DISPATCH_NEXT(es, insn);                                            \
    }
