// The shared pieces of the unpack opcodes: pushing a run of a popped
// sequence's items onto the value stack last first, so that the lowest item
// ends on top and the stores that follow pop the items in their order.
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

// Pushes new references to items[hi-1], ..., items[lo] one by one through the
// full push, for a top segment without room for all of them. 0, or -1 with an
// exception set; the items pushed before a failure stay.
[[gnu::cold]] static inline int qel_unpack_push_slow(QelEvalState *es, PyObject *const *items,
                                                     Py_ssize_t lo, Py_ssize_t hi) {
    for (Py_ssize_t i = hi; i > lo; --i) {
        if (qel_stack_push_ref_fast(es->block, items[i - 1]) < 0) return -1;
    }
    return 0;
}

// Pushes new references to items[hi-1], ..., items[lo], items[lo] ending on
// top; all at once when the top segment has room. 0, or -1 with an exception
// set.
static inline int qel_unpack_push_reversed(QelEvalState *es, PyObject *const *items,
                                           Py_ssize_t lo, Py_ssize_t hi) {
    QelSegment *seg = es->block ? *es->block : nullptr;
    size_t n = static_cast<size_t>(hi - lo);
    if (seg && seg->max - seg->len >= n) [[likely]] {
        PyObject **dst = seg->objs + seg->len;
        for (Py_ssize_t i = hi; i > lo; --i) *dst++ = Py_NewRef(items[i - 1]);
        seg->len += n;
        return 0;
    }
    return qel_unpack_push_slow(es, items, lo, hi);
}

// Pops a sequence of exactly two items for UNPACK_VAR and UNPACK_FAST and
// hands out new references to them. 0, or -1 with an exception set and
// nothing stored.
static inline int qel_unpack_pop_pair(QelEvalState *es, const char *opname, PyObject **first,
                                      PyObject **second) {
    PyObject *seq = QelEvalState_PopUnpackSequence(es, 2, 1, opname);
    if (!seq) return -1;
    *first = Py_NewRef(PySequence_Fast_GET_ITEM(seq, 0));
    *second = Py_NewRef(PySequence_Fast_GET_ITEM(seq, 1));
    Py_DECREF(seq);
    return 0;
}
