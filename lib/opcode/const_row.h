// The shared body of CONST2, CONST3 and CONST4: the push of the first k
// pooled constants of the instruction's extra row, in field order.
#pragma once

#include "handlers.h"

#include "../bytecode.h"
#include "../eval/eval_chain.h"
#include "../stack.h"

// Pushes new references to fields 0 to k-1 of the row one by one through the
// full push, for a top segment without room for all k. 0, or -1 with an
// exception set; the constants pushed before a failure stay.
template <unsigned K>
[[gnu::cold]] static int qel_const_row_push_slow(QelEvalState *es, const QelOp *op) {
    for (unsigned i = 0; i < K; ++i) {
        if (qel_stack_push_ref_fast(es->block, op->u.row->f[i].obj) < 0) return -1;
    }
    return 0;
}

// Stamps the handler op_<NAME> for K constants: when the top segment has room
// for all K they are stored at once, otherwise the slow push runs.
#define QEL_CONST_ROW_HANDLER(NAME, K)                                              \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) { \
        QelOp *op = static_cast<QelOp *>(insn);                                     \
        qel_eval_sync_pc(es, op);                                                   \
        QelSegment *seg = *es->block;                                               \
        if (seg && seg->max - seg->len >= (K)) {                                    \
            PyObject **dst = seg->objs + seg->len;                                  \
            for (unsigned i = 0; i < (K); ++i) dst[i] = Py_NewRef(op->u.row->f[i].obj); \
            seg->len += (K);                                                        \
            QEL_DISPATCH_NEXT(es, insn);                                            \
        }                                                                           \
        if (qel_const_row_push_slow<K>(es, op) < 0) QEL_EXIT_RAISE(es, insn);       \
        QEL_DISPATCH_NEXT(es, insn);                                                \
    }
