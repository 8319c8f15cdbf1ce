// Shared pieces of the extent opcodes: the pop-pc memo of the push
// instructions that need the pc of their extent's pop instruction, and the
// check that the chain top is the region a clear or pop instruction closes.
#pragma once

#include "handlers.h"

#include "../bytecode.h"
#include "../dynchain.h"
#include "../eval/eval_chain.h"
#include "../opcodes.h"
#include "../stack.h"

// The pc of the pop instruction of the innermost extent of `kind` that
// encloses `op`. A TARGET slot answers at once; an EMPTY slot is filled from
// the code's extent table; a slot of any other kind is left alone and the
// table is read every time. QEL_DYN_NO_PC with RuntimeError when no such
// extent encloses the instruction.
static inline uint32_t qel_extent_pop_pc(QelEvalState *es, QelOp *op, uint32_t kind,
                                         const char *opname) {
    QelCacheSlot *slot = op->slot;
    if (slot && slot->kind == QEL_CACHE_TARGET) return slot->u.target.pop_pc;
    PyObject *code = reinterpret_cast<PyObject *>(es->code);
    uint32_t id = qel_extent_find(code, op->pc, kind);
    if (id == QEL_NO_EXTENT) {
        PyErr_Format(PyExc_RuntimeError, "%s: no extent at this PC", opname);
        return QEL_DYN_NO_PC;
    }
    const QelExtentDesc *desc = qel_extent_desc(code, id);
    if (!desc) {
        PyErr_Format(PyExc_RuntimeError, "%s: invalid extent", opname);
        return QEL_DYN_NO_PC;
    }
    if (slot && slot->kind == QEL_CACHE_EMPTY) {
        slot->kind = QEL_CACHE_TARGET;
        slot->u.target.pop_pc = desc->pop_pc;
    }
    return desc->pop_pc;
}

// The chain top when it is a node of `kind`, else NULL with RuntimeError
// "<message>".
static inline QelDynNode *qel_extent_top_of(QelEvalState *es, QelDynKind kind, const char *message) {
    QelDynNode *top = es->dyn_top;
    if (top && top->kind == kind) return top;
    PyErr_SetString(PyExc_RuntimeError, message);
    return nullptr;
}
