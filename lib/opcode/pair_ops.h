// The shared bodies of the pair opcodes: CAR/CDR (taking lists apart),
// CONS/BRACKET_CONS and PROPER/BRACKET_PROPER (building them). Each pair of
// opcodes differs only in the accessor or constructor and the empty list it
// uses, so each handler is stamped from one template.
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../pair.h"
#include "../stack.h"

// The top n values in place: straight in the top segment when it holds them,
// else through the stack unit. NULL with an exception set on an underrun.
static inline PyObject **qel_pair_tail_ptr(QelEvalState *es, size_t n) {
    QelSegment *seg = *es->block;
    if (seg && seg->len >= n) return seg->objs + (seg->len - n);
    return QelStack_TailPtr(seg, n);
}

// Pops one value: straight off the top segment, else through the stack unit.
static inline PyObject *qel_pair_pop(QelEvalState *es) {
    QelSegment *seg = *es->block;
    if (seg && seg->len > 0) return seg->objs[--seg->len];
    return QelStack_PopRef(es->block);
}

// Pushes a value (stolen): into the top segment when it has room, else
// through the stack unit. 0, or -1 with the value released.
static inline int qel_pair_push(QelEvalState *es, PyObject *v) {
    QelSegment *seg = *es->block;
    if (seg && seg->len < seg->max) {
        seg->objs[seg->len++] = v;
        return 0;
    }
    return QelStack_PUSH(es->block, v);
}

// Releases the top n values (known to be there).
static inline void qel_pair_drop_top(QelEvalState *es, size_t n) {
    QelSegment *seg = *es->block;
    if (seg && seg->len >= n) {
        while (n--) {
            PyObject *v = seg->objs[--seg->len];
            Py_DECREF(v);
        }
        return;
    }
    QelStack_DropNoErr(es->block, n);
}

[[gnu::cold]] static inline void qel_pair_walk_error(const char *name, unsigned i, unsigned n,
                                                     PyObject *v) {
    PyErr_Format(PyExc_TypeError, "%s at index %d of %d requires a non-nil pair, got %s", name,
                 (int)i, (int)n, QelNil_Check(v) ? "nil" : Py_TYPE(v)->tp_name);
}

[[gnu::cold]] static inline void qel_pair_count_error(const char *name) {
    PyErr_Format(PyExc_RuntimeError, "%s invoked with invalid argument count: %i", name, 0);
}

// CAR and CDR with count n: the n-fold head or tail of the popped value.
// Returns a new reference or NULL with an exception set.
template <bool HEAD>
static inline PyObject *qel_pair_walk(QelEvalState *es, unsigned n) {
    const char *name = HEAD ? "CAR" : "CDR";
    if (n == 0) {
        qel_pair_count_error(name);
        return nullptr;
    }
    PyObject *v = qel_pair_pop(es);
    if (!v) return nullptr;
    for (unsigned i = 0; i < n; ++i) {
        if (QelNil_Check(v) || !QelPair_Check(v)) {
            qel_pair_walk_error(name, i, n, v);
            Py_DECREF(v);
            return nullptr;
        }
        PyObject *next = Py_NewRef(HEAD ? QelPair_Head(v) : QelPair_Tail(v));
        Py_DECREF(v);
        v = next;
    }
    return v;
}

#define QEL_PAIR_WALK_HANDLER(NAME, HEAD)                                        \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) { \
        QelOp *op = static_cast<QelOp *>(insn);                                  \
        qel_eval_sync_pc(es, op);                                             \
        PyObject *r = qel_pair_walk<HEAD>(es, op->arg);                          \
        if (!r || qel_pair_push(es, r) < 0) QEL_EXIT_RAISE(es, insn);            \
        QEL_DISPATCH_NEXT(es, insn);                                             \
    }

// The chain built from n values in place with the plain or bracket
// constructor.
template <bool BRACKET>
static inline PyObject *qel_pair_build(PyObject *const *items, size_t n) {
    return BRACKET ? QelBracketPair_ConsFromPtr(items, (Py_ssize_t)n)
                   : QelPair_ConsFromPtr(items, (Py_ssize_t)n);
}

// CONS and BRACKET_CONS with count n: the chain of the top n values whose last
// value is the final tail; n = 0 gives the empty list of the kind. 0, or -1
// with an exception set (the values stay on the stack).
template <bool BRACKET>
static inline int qel_pair_cons(QelEvalState *es, unsigned n) {
    if (n == 0) return qel_pair_push(es, Py_NewRef(BRACKET ? Qel_BracketNil : Qel_Nil));
    PyObject **items = qel_pair_tail_ptr(es, n);
    if (!items) return -1;
    PyObject *chain = qel_pair_build<BRACKET>(items, n);
    if (!chain) return -1;
    if (QelStack_Drop(es->block, n) < 0) {
        Py_DECREF(chain);
        return -1;
    }
    return qel_pair_push(es, chain);
}

#define QEL_PAIR_CONS_HANDLER(NAME, BRACKET)                                     \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) { \
        QelOp *op = static_cast<QelOp *>(insn);                                  \
        qel_eval_sync_pc(es, op);                                             \
        if (qel_pair_cons<BRACKET>(es, op->arg) < 0) QEL_EXIT_RAISE(es, insn);   \
        QEL_DISPATCH_NEXT(es, insn);                                             \
    }

// PROPER and BRACKET_PROPER with count n: the proper list of the top n
// values, ended by the kind's empty list. 0, or -1 with an exception set (the
// values and the pushed terminator stay on the stack).
template <bool BRACKET>
static inline int qel_pair_proper(QelEvalState *es, unsigned n) {
    if (qel_pair_push(es, Py_NewRef(BRACKET ? Qel_BracketNil : Qel_Nil)) < 0) return -1;
    if (n == 0) return 0;
    size_t count = (size_t)n + 1;
    PyObject **items = qel_pair_tail_ptr(es, count);
    if (!items) return -1;
    PyObject *list = qel_pair_build<BRACKET>(items, count);
    if (!list) return -1;
    qel_pair_drop_top(es, count);
    return qel_pair_push(es, list);
}

#define QEL_PAIR_PROPER_HANDLER(NAME, BRACKET)                                   \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) { \
        QelOp *op = static_cast<QelOp *>(insn);                                  \
        qel_eval_sync_pc(es, op);                                             \
        if (qel_pair_proper<BRACKET>(es, op->arg) < 0) QEL_EXIT_RAISE(es, insn); \
        QEL_DISPATCH_NEXT(es, insn);                                             \
    }
