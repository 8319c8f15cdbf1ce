#include "eval/eval_electors.h"

#include "eval/el_bodies.h"
#include "eval/el_special.h"
#include "namespace.h"
#include "stack.h"
#include "operator.h"

// ---- Cold continuations shared by the typed bodies -------------------------------

extern "C" [[gnu::cold]] QelOpResult el_cold_underrun(QelEvalState *es, void *insn,
                                                       PyObject *val) {
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (QelStack_TailPtr(seg, (size_t)el_ll_bits(val)) && !PyErr_Occurred()) {
        // Unreachable: the body saw fewer values than it needs.
        PyErr_SetString(PyExc_SystemError, "elector body: stack read failed");
    }
    QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
}

// The releases of the cold continuations below go through the spare floats
// (qel_release_to_spares): a float expression's intermediates are dropped
// here when an inline release could not be made.

// Pops the n top values of the top segment (which holds them), top first.
static inline void el_cold_drop(QelEvalState *es, size_t n) {
    QelSegment *seg = *es->block;
    for (; n; n--) {
        if (PyObject *v = seg->objs[--seg->len]) qel_release_to_spares(v);
    }
}

extern "C" [[gnu::cold]] QelOpResult el_cold_release_next(QelEvalState *es, void *insn,
                                                           PyObject *val) {
    qel_release_to_spares(val);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" [[gnu::cold]] QelOpResult el_cold_drop_top_next(QelEvalState *es, void *insn,
                                                            PyObject *) {
    el_cold_drop(es, 1);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" [[gnu::cold]] QelOpResult el_cold_replace2_next(QelEvalState *es, void *insn,
                                                            PyObject *val) {
    QelSegment *seg = *es->block;
    PyObject *top = seg->objs[seg->len - 1];
    PyObject *second = seg->objs[seg->len - 2];
    seg->objs[seg->len - 2] = val;
    seg->len--;
    qel_release_to_spares(top);
    qel_release_to_spares(second);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" [[gnu::cold]] QelOpResult el_cold_push_next(QelEvalState *es, void *insn,
                                                        PyObject *val) {
    if (QelStack_PUSH(es->block, val) < 0) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" [[gnu::cold]] QelOpResult el_cold_drop_top_after_store(QelEvalState *es, void *insn,
                                                                   PyObject *) {
    el_cold_drop(es, 1);
    QEL_TAIL_RETURN el_after_store(es, insn, nullptr);
}

extern "C" [[gnu::cold]] QelOpResult el_cold_drop2_after_store(QelEvalState *es, void *insn,
                                                                PyObject *) {
    el_cold_drop(es, 2);
    QEL_TAIL_RETURN el_after_store(es, insn, nullptr);
}

extern "C" [[gnu::cold]] QelOpResult el_cold_raise(QelEvalState *es, void *insn, PyObject *) {
    QEL_EXIT_RAISE(es, insn);
}

// ---- Slots, misses, declines and ticks ---------------------------------------

QelThreadFn qel_elector_generic_of(const QelOp *op) {
    switch (op->op) {
    case QEL_OP_CHECK_COMPARE: return el_check_compare_generic;
    case QEL_OP_OBJECT_OPERAND: return el_operand_generic;
    case QEL_OP_OBJECT_INPLACE: return el_inplace_generic;
    case QEL_OP_OBJECT_OPERAND_CONST: return el_operand_const_generic;
    case QEL_OP_FAST_OPERAND_CONST: return el_fast_operand_const_generic;
    case QEL_OP_OBJECT_OPERAND_FAST: return el_operand_fast_generic;
    case QEL_OP_FAST_OPERAND_FAST: return el_fast_operand_fast_generic;
    case QEL_OP_FAST_ATTR_INPLACE: return el_fast_attr_inplace_generic;
    case QEL_OP_FAST_INPLACE: return el_fast_inplace_generic;
    case QEL_OP_FAST_INPLACE_CONST: return el_fast_inplace_const_generic;
    case QEL_OP_ITEM_CONST: return el_item_const_generic;
    case QEL_OP_ITEM_CONST_STORE: return el_item_const_store_generic;
    case QEL_OP_ITEM_CONST_STORE_CONST: return el_item_const_store_const_generic;
    case QEL_OP_ITEM_CONST_STORE_FAST: return el_item_const_store_fast_generic;
    case QEL_OP_FAST_ITEM_CONST: return el_fast_item_const_generic;
    case QEL_OP_FAST_ITEM_CONST_STORE: return el_fast_item_const_store_generic;
    case QEL_OP_FAST_ITEM_CONST_STORE_CONST: return el_fast_item_const_store_const_generic;
    case QEL_OP_FAST_ITEM_CONST_STORE_FAST: return el_fast_item_const_store_fast_generic;
    default: return el_object_compare_generic;
    }
}

extern "C" QelOpResult el_miss(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    QelThreadFn generic = qel_elector_generic_of(op);
    QelCacheSlot *slot = qel_elector_slot(op);
    if (slot && slot->kind == QEL_CACHE_ELECTOR) {
        QelElection &e = slot->u.elector.election;
        if (++e.misses > 7) {
            // The 8th miss since the election: the generic body, until its
            // ticks empty the slot.
            e.ticks = 0;
            e.misses = 0;
            e.mode = QEL_ELECTOR_MEGAMORPHIC;
            slot->u.elector.fn = generic;
        }
    }
    QEL_TAIL_RETURN generic(es, insn, nullptr);
}

extern "C" QelOpResult el_decline(QelEvalState *es, void *insn, PyObject *) {
    QEL_TAIL_RETURN qel_elector_generic_of(static_cast<QelOp *>(insn))(es, insn, nullptr);
}

// ---- Generic bodies ------------------------------------------------------------

[[gnu::cold]] static void elector_count_error(const char *opname) {
    PyErr_Format(PyExc_TypeError, "%s requires at least 2 elements", opname);
}

// Replaces the n top values by the reduction of them (values borrowed, all
// popped whether or not the reduction succeeds). 0 or -1.
template <PyObject *(*Reduce)(int, PyObject *const *, Py_ssize_t)>
static int elector_reduce_stack(QelEvalState *es, int op, size_t n) {
    // Two values in the top segment, the common count: the result takes the
    // deeper one's place before both are released, as a pop of two and a
    // push would leave the stack.
    QelSegment *seg = *es->block;
    if (n == 2 && seg && seg->len >= 2) [[likely]] {
        PyObject *res = Reduce(op, &seg->objs[seg->len - 2], 2);
        if (!res) {
            (void)qel_stack_drop_noerr_fast(es->block, 2);
            return -1;
        }
        qel_stack_replace2_fast(es->block, res);
        return 0;
    }
    PyObject **vals = nullptr;
    if (n) {
        vals = qel_stack_tail_ptr_fast(*es->block, n);
        if (!vals) return -1;
    }
    PyObject *res = Reduce(op, vals, (Py_ssize_t)n);
    (void)qel_stack_drop_noerr_fast(es->block, n);
    if (!res) return -1;
    return qel_stack_push_steal_fast(es->block, res);
}

int qel_object_operand(QelEvalState *es, int op, size_t n) {
    return elector_reduce_stack<qel_operand_reduce>(es, op, n);
}

int qel_object_inplace(QelEvalState *es, int op, size_t n) {
    return elector_reduce_stack<qel_inplace_reduce>(es, op, n);
}

// CHECK_COMPARE (comparison, count n, label): the top n values compared as a
// chain are popped; the branch is taken when the comparison does not hold.
extern "C" QelOpResult el_check_compare_generic(QelEvalState *es, void *insn, PyObject *) {
    QelExtra *row = static_cast<QelOp *>(insn)->u.row;
    el_generic_enter(es, static_cast<QelOp *>(insn));
    size_t n = row->f[1].imm;
    if (n < 2) {
        elector_count_error("CHECK_COMPARE");
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject **vals = qel_stack_tail_ptr_fast(*es->block, n);
    if (!vals) QEL_EXIT_RAISE_SYNCED(es);
    int holds = qel_compare_chain((int)row->f[0].imm, vals, (Py_ssize_t)n);
    (void)qel_stack_drop_noerr_fast(es->block, n);
    if (holds < 0) QEL_EXIT_RAISE_SYNCED(es);
    if (holds) QEL_DISPATCH_NEXT(es, insn);
    QEL_DISPATCH_OP(es, row->f[2].target);
}

// OBJECT_COMPARE (comparison << 8 | n): the top n values are replaced by
// the result object of the chained comparison.
extern "C" QelOpResult el_object_compare_generic(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    el_generic_enter(es, op);
    size_t n = op->arg & 0xFFu;
    if (n < 2) {
        elector_count_error("OBJECT_COMPARE");
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (elector_reduce_stack<qel_compare_reduce>(es, op->arg >> 8, n) < 0)
        QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_operand_generic(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    el_generic_enter(es, op);
    if (qel_object_operand(es, op->arg >> 8, op->arg & 0xFFu) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_inplace_generic(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    el_generic_enter(es, op);
    if (qel_object_inplace(es, op->arg >> 8, op->arg & 0xFFu) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// Stack top op right (the constant of field 1, or the fast variable of field
// 1): the result replaces the top, which stays when anything fails.
template <bool Fast>
static QelOpResult elector_top_generic(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    el_generic_enter(es, op);
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, 1);
    if (!top) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *right = Fast ? qel_ns_fast_deref(qel_ns_cast(es->namespace_), row->f[1].imm)
                           : Py_NewRef(row->f[1].obj);
    if (!right) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *pair[2] = {*top, right};
    PyObject *res = qel_operand_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(right);
    if (!res) QEL_EXIT_RAISE_SYNCED(es);
    (void)qel_stack_drop_noerr_fast(es->block, 1);
    if (qel_stack_push_steal_fast(es->block, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_operand_const_generic(QelEvalState *es, void *insn, PyObject *) {
    QEL_TAIL_RETURN elector_top_generic<false>(es, insn, nullptr);
}
extern "C" QelOpResult el_operand_fast_generic(QelEvalState *es, void *insn, PyObject *) {
    QEL_TAIL_RETURN elector_top_generic<true>(es, insn, nullptr);
}

// Fast variable (field 1) op right (the constant of field 2, or the fast
// variable of field 2): the result is pushed; the variables are unchanged.
template <bool RightFast>
static QelOpResult elector_push_generic(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    el_generic_enter(es, op);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *left = qel_ns_fast_deref(ns, row->f[1].imm);
    if (!left) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *right = RightFast ? qel_ns_fast_deref(ns, row->f[2].imm) : Py_NewRef(row->f[2].obj);
    if (!right) {
        Py_DECREF(left);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    PyObject *pair[2] = {left, right};
    PyObject *res = qel_operand_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(left);
    Py_DECREF(right);
    if (!res || qel_stack_push_steal_fast(es->block, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_fast_operand_const_generic(QelEvalState *es, void *insn, PyObject *) {
    QEL_TAIL_RETURN elector_push_generic<false>(es, insn, nullptr);
}
extern "C" QelOpResult el_fast_operand_fast_generic(QelEvalState *es, void *insn, PyObject *) {
    QEL_TAIL_RETURN elector_push_generic<true>(es, insn, nullptr);
}

// Fast variable (field 1) op= right (the stack top, consumed, or the
// constant of field 2) through the in-place fold. The variable keeps its
// value when the operation fails; the stack top stays when the variable
// cannot be read and is consumed otherwise.
template <bool Const>
static QelOpResult elector_fast_inplace_generic(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelExtra *row = op->u.row;
    el_generic_enter(es, op);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    uint32_t index = row->f[1].imm;
    PyObject *cur = qel_ns_fast_deref(ns, index);
    if (!cur) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *right;
    if constexpr (Const) {
        right = Py_NewRef(row->f[2].obj);
    } else {
        right = qel_stack_pop_ref_fast(es->block);
        if (!right) {
            Py_DECREF(cur);
            QEL_EXIT_RAISE_SYNCED(es);
        }
    }
    PyObject *pair[2] = {cur, right};
    PyObject *res = qel_inplace_reduce((int)row->f[0].imm, pair, 2);
    Py_DECREF(cur);
    Py_DECREF(right);
    if (!res || qel_ns_fast_store_steal(ns, index, res) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult el_fast_inplace_generic(QelEvalState *es, void *insn, PyObject *) {
    QEL_TAIL_RETURN elector_fast_inplace_generic<false>(es, insn, nullptr);
}
extern "C" QelOpResult el_fast_inplace_const_generic(QelEvalState *es, void *insn, PyObject *) {
    QEL_TAIL_RETURN elector_fast_inplace_generic<true>(es, insn, nullptr);
}

// ---- Election ------------------------------------------------------------------

// The exact types of the operands among int and float: 1 two ints, 2 two
// floats, 3 a float and an int, 4 an int and a float, 0 otherwise (absent
// operands included).
static inline int el_pair_kind(PyObject *a, PyObject *b) {
    if (!a || !b) return 0;
    bool ai = Py_IS_TYPE(a, &PyLong_Type), af = Py_IS_TYPE(a, &PyFloat_Type);
    bool bi = Py_IS_TYPE(b, &PyLong_Type), bf = Py_IS_TYPE(b, &PyFloat_Type);
    if (ai) return bi ? 1 : bf ? 4 : 0;
    if (af) return bf ? 2 : bi ? 3 : 0;
    return 0;
}

// The family's table for the operand kind k (el_pair_kind), NULL for none.
static inline const QelElectorTable *el_family_table(const QelElectorFamily &f, int k) {
    switch (k) {
    case 1: return &f.ints;
    case 2: return &f.floats;
    case 3: return &f.float_int;
    case 4: return &f.int_float;
    default: return nullptr;
    }
}

// False for a float with an int (kind 3 or 4) whose int a float body cannot
// read exactly: the body would decline, so the site elects the generic body.
static inline bool el_mixed_exact(int k, PyObject *a, PyObject *b) {
    double unused;
    if (k == 3) return ElInt::as_d(b, &unused);
    if (k == 4) return ElInt::as_d(a, &unused);
    return true;
}

// The entry of a table, or the generic body where it is null.
static inline QelThreadFn el_pick(const QelElectorTable &t, unsigned op, QelThreadFn generic) {
    return t[op] ? t[op] : generic;
}

// The stack top, or NULL when the top segment is empty.
static inline PyObject *el_elect_top(QelEvalState *es) {
    QelSegment *seg = el_segment(es, 1);
    return seg ? seg->objs[seg->len - 1] : nullptr;
}

// The instance body `fn` for a site whose left operand `left` has the
// special-method target `demand` (with its flags), the target written into
// the ELECTOR slot when there is one; NULL when there is no target or the
// left operand's type cannot be guarded.
static QelThreadFn el_inst_choice(const QelOp *op, PyObject *left, PyObject *demand,
                                  uintptr_t flags, QelThreadFn fn) {
    if (!demand) return nullptr;
    QelCacheSlot *slot = qel_elector_slot(op);
    if (slot && !qel_special_target_fill(&slot->u.elector.inst, Py_TYPE(left), demand, flags))
        return nullptr;
    return fn;
}

// The instance body of a binary site whose left operand is an instance of a
// class with a compiled special method for the operator, else NULL.
static QelThreadFn el_binary_inst_choice(const QelOp *op, unsigned oper, PyObject *left,
                                         QelThreadFn fn) {
    if (!left || oper >= QEL_OPERAND_COUNT) return nullptr;
    return el_inst_choice(op, left, qel_special_binary_target(Py_TYPE(left), (int)oper), 0, fn);
}

// The choice of OBJECT_OPERAND and OBJECT_INPLACE (the same typed bodies;
// only OBJECT_OPERAND has an instance body).
static QelThreadFn el_counted_choice(QelEvalState *es, const QelOp *op, QelThreadFn generic) {
    unsigned oper = op->arg >> 8;
    size_t n = op->arg & 0xFFu;
    QelSegment *seg = el_segment(es, n);
    if (oper >= QEL_OPERAND_COUNT || n < 2 || !seg) return generic;
    PyObject **v = &seg->objs[seg->len - n];
    if (n == 2 && generic == el_operand_generic) {
        if (QelThreadFn inst = el_binary_inst_choice(op, oper, v[0], el_pair_inst)) return inst;
    }
    bool pair = n == 2;
    if (pair) {
        int k = el_pair_kind(v[0], v[1]);
        if (!el_mixed_exact(k, v[0], v[1])) return generic;
        if (const QelElectorTable *t = el_family_table(QEL_EL_FAMILY(pair), k))
            return el_pick(*t, oper, generic);
    }
    PyTypeObject *tp = Py_TYPE(v[0]);
    for (size_t i = 1; i < n; i++) {
        if (Py_TYPE(v[i]) != tp) return generic;
    }
    if (tp == &PyLong_Type) return el_pick(qel_pair_fold_int_bodies, oper, generic);
    if (tp == &PyFloat_Type) return el_pick(qel_pair_fold_float_bodies, oper, generic);
    if (tp == &PyUnicode_Type && oper == QEL_OPERAND_ADD)
        return pair ? el_pair_str_add : el_pair_str_join;
    return generic;
}

extern "C" QelOpResult el_operand_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(op, el_counted_choice(es, op, el_operand_generic));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

extern "C" QelOpResult el_inplace_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(op, el_counted_choice(es, op, el_inplace_generic));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

// The choice of the comparison sites: an ordering over exactly two exact
// ints or two exact floats, or over an instance of a class with a compiled
// special method for the comparison.
static QelThreadFn el_compare_choice(QelEvalState *es, const QelOp *op, unsigned kind, size_t n,
                                     QelThreadFn fint, QelThreadFn ffloat, QelThreadFn finst,
                                     QelThreadFn generic) {
    QelSegment *seg = el_segment(es, 2);
    if (kind > QEL_COMPARE_GE || n != 2 || !seg) return generic;
    PyObject *left = seg->objs[seg->len - 2];
    int k = el_pair_kind(left, seg->objs[seg->len - 1]);
    if (k == 1) return fint;
    if (k == 2) return ffloat;
    uintptr_t flags = 0;
    PyObject *demand = qel_special_compare_target(Py_TYPE(left), (int)kind, &flags);
    if (QelThreadFn inst = el_inst_choice(op, left, demand, flags, finst)) return inst;
    return generic;
}

extern "C" QelOpResult el_check_compare_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_compare_choice(es, op, op->u.row->f[0].imm, op->u.row->f[1].imm,
                              el_check_compare_int, el_check_compare_float, el_check_compare_inst,
                              el_check_compare_generic));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

extern "C" QelOpResult el_object_compare_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_compare_choice(es, op, op->arg >> 8, op->arg & 0xFFu, el_object_compare_int,
                              el_object_compare_float, el_object_compare_inst,
                              el_object_compare_generic));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

// The choice of a two-operand site from its family's tables. A constant that
// is an exact int must fit in 63 bits (else the generic body); its value is
// written to the slot's index first, whatever the choice.
static QelThreadFn el_binary_choice(QelOp *op, PyObject *left, PyObject *right, bool right_const,
                                    const QelElectorFamily &family, QelThreadFn generic,
                                    QelThreadFn finst = nullptr) {
    unsigned oper = op->u.row->f[0].imm;
    if (finst && right) {
        if (QelThreadFn inst = el_binary_inst_choice(op, oper, left, finst)) return inst;
    }
    if (right_const && PyLong_CheckExact(right)) {
        long long value;
        if (!qel_long_as_ll_digits(right, &value)) return generic;
        if (op->slot) op->slot->u.elector.index = value;
    }
    if (oper >= QEL_OPERAND_COUNT) return generic;
    int k = el_pair_kind(left, right);
    if (!el_mixed_exact(k, left, right)) return generic;
    const QelElectorTable *t = el_family_table(family, k);
    return t ? el_pick(*t, oper, generic) : generic;
}

extern "C" QelOpResult el_operand_const_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_binary_choice(op, el_elect_top(es), op->u.row->f[1].obj, true,
                             QEL_EL_FAMILY(operand_const), el_operand_const_generic,
                             el_operand_const_inst));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

extern "C" QelOpResult el_fast_operand_const_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_binary_choice(op, el_fast_peek(es, op->u.row->f[1].imm), op->u.row->f[2].obj, true,
                             QEL_EL_FAMILY(fast_operand_const), el_fast_operand_const_generic,
                             el_fast_operand_const_inst));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

extern "C" QelOpResult el_operand_fast_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_binary_choice(op, el_elect_top(es), el_fast_peek(es, op->u.row->f[1].imm), false,
                             QEL_EL_FAMILY(operand_fast), el_operand_fast_generic,
                             el_operand_fast_inst));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

extern "C" QelOpResult el_fast_operand_fast_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_binary_choice(op, el_fast_peek(es, op->u.row->f[1].imm),
                             el_fast_peek(es, op->u.row->f[2].imm), false,
                             QEL_EL_FAMILY(fast_operand_fast), el_fast_operand_fast_generic,
                             el_fast_operand_fast_inst));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

// The choice of the fast-slot in-place sites: the family's tables for a
// variable and right operand among int and float, the str body for ADD of
// two exact strs.
static QelThreadFn el_fast_inplace_choice(QelOp *op, PyObject *left, PyObject *right, bool rconst,
                                          const QelElectorFamily &family, QelThreadFn fstr,
                                          QelThreadFn generic) {
    if (left && right && PyUnicode_CheckExact(left) && PyUnicode_CheckExact(right))
        return op->u.row->f[0].imm == QEL_OPERAND_ADD ? fstr : generic;
    return el_binary_choice(op, left, right, rconst, family, generic);
}

extern "C" QelOpResult el_fast_inplace_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_fast_inplace_choice(op, el_fast_peek(es, op->u.row->f[1].imm), el_elect_top(es),
                                   false, QEL_EL_FAMILY(fast_inplace), el_fast_inplace_str_add,
                                   el_fast_inplace_generic));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

extern "C" QelOpResult el_fast_inplace_const_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_install(
        op, el_fast_inplace_choice(op, el_fast_peek(es, op->u.row->f[1].imm), op->u.row->f[2].obj,
                                   true, QEL_EL_FAMILY(fast_inplace_const),
                                   el_fast_inplace_const_str_add, el_fast_inplace_const_generic));
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}
