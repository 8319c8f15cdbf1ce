// Run heads: the shapes a simple compiler emits most, run in one handler
// entered at their first instruction.
//
//     FAST a; FAST b | CONST k; CHECK_COMPARE (kind, 2, target)
//     FAST a; FAST b | CONST k; OBJECT_OPERAND | OBJECT_INPLACE (op, 2) [; FAST_STORE z]
//     FAST a; FAST i | CONST i; ITEM [; FAST_STORE z]
//     FAST a; FAST i | CONST i; FAST v | CONST v; ITEM_STORE
//     FAST i | CONST i; ITEM                                       (list on the stack)
//     FAST b | CONST k; CHECK_COMPARE (kind, 2, target)          (left on the stack)
//     FAST b | CONST k; OBJECT_OPERAND | OBJECT_INPLACE (op, 2)   (left on the stack)
//
// When the code has cache slots, assembly gives the FAST or CONST that starts
// such a run the head handler of its shape in place of its opcode's own; the rows, the
// other instructions' handlers and everything else about the code stay as
// they were, so a jump into the middle of a run finds the plain handlers.
// The head serves a run only when the run's site holds the int or float body
// its election chose (for ITEM, the list body) and that body would hit on
// operands read where they lie: it then gives what the instructions give one
// after the other (the same comparison and branch; the same result, written
// into the object the store lets go of when nothing else holds it, the
// shared small int, or a new object; the same list item) without the pushes,
// the dispatches and the reference traffic of the operands.
// Anything else (an empty or generic site, other types, a value beyond 63
// bits, an overflow, a result that needs a new object, an unbound slot or a
// cell) runs the first instruction's own handler, and the run goes on
// instruction by instruction. No instruction of a run polls, syncs the pc or can fail on the
// served path, so nothing can tell the two apart; the site's counters are
// left as its body leaves them on a hit.
#include "eval/el_bodies.h"

#include "eval/eval_item.h"
#include "opcode/handlers.h"

namespace {

// The operand of a run's second instruction: a raw fast slot among the first
// 128, or the pooled constant. NULL when the run cannot be served.
template <bool Const>
static inline PyObject *head_right(QelNamespace *ns, const QelOp *o1) {
    if constexpr (Const) {
        return o1->u.obj;
    } else {
        return qel_fast_raw_inline(ns, o1->arg) ? ns->fast[o1->arg] : nullptr;
    }
}

// The body the run's site holds, NULL for an empty one.
static inline QelThreadFn head_body(const QelOp *site) {
    const QelCacheSlot *slot = site->slot;
    return slot->kind == QEL_CACHE_ELECTOR ? slot->u.elector.fn : nullptr;
}

// What the CHECK_COMPARE site's body answers for a and b: 1 when the
// comparison holds, 0 when it does not, -1 when the site holds neither the
// int nor the float body or that body would not hit on these operands.
[[gnu::always_inline]] static inline int head_holds(const QelOp *site, PyObject *a, PyObject *b) {
    QelThreadFn body = head_body(site);
    int kind = (int)site->u.row->f[0].imm;
    if (body == el_check_compare_int) {
        long long x, y;
        if (!ElInt::is(a) || !ElInt::is(b) || !qel_long_as_ll_digits(a, &x) ||
            !qel_long_as_ll_digits(b, &y)) [[unlikely]]
            return -1;
        return qel_ll_compare(kind, x, y);
    }
    if (body == el_check_compare_float) {
        if (!ElFloat::is(a) || !ElFloat::is(b)) [[unlikely]]
            return -1;
        return qel_double_compare(kind, PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b));
    }
    return -1;
}

// FAST; FAST | CONST; CHECK_COMPARE with the site's int or float body.
template <bool Const>
static inline QelOpResult head_compare(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelOp *site = op + 2;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *a = qel_fast_raw_inline(ns, op->arg) ? ns->fast[op->arg] : nullptr;
    PyObject *b = head_right<Const>(ns, op + 1);
    if (!a || !b) [[unlikely]]
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    int holds = head_holds(site, a, b);
    if (holds < 0) [[unlikely]]
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    if (holds) QEL_DISPATCH_NEXT(es, site);
    QEL_DISPATCH_OP(es, site->u.row->f[2].target);
}

// The release of the old value a run's last instruction replaced (the
// store's slot value after the slot took the result or the item, or a list's
// old element after an item store) when it was the last reference; the run
// continues after that instruction, the fourth of the run.
[[gnu::cold, gnu::noinline]] QelOpResult head_store_dealloc(QelEvalState *es, void *insn,
                                                            PyObject *old) {
    qel_release_to_spares(old);
    QEL_DISPATCH_NEXT(es, static_cast<QelOp *>(insn) + 3);
}

static_assert(QEL_OPERAND_ADD == 0 && QEL_OPERAND_SUBTRACT == 1 && QEL_OPERAND_MULTIPLY == 2 &&
                  QEL_OPERAND_MODULO == 3,
              "the heads serve the first four operators");

// x op y for the lanes the heads serve (ADD, SUBTRACT, MULTIPLY, MODULO),
// by the kernels of the site's bodies: 0 where they decline (an overflow, a
// zero divisor), which runs the instructions one by one.
static inline int head_ll(int oper, long long x, long long y, long long *r) {
    switch (oper) {
    case QEL_OPERAND_ADD: return qel_ll_add(x, y, r);
    case QEL_OPERAND_SUBTRACT: return qel_ll_subtract(x, y, r);
    case QEL_OPERAND_MULTIPLY: return qel_ll_multiply(x, y, r);
    default: return qel_ll_modulo(x, y, r);
    }
}
static inline int head_d(int oper, double x, double y, double *r) {
    switch (oper) {
    case QEL_OPERAND_ADD: return qel_d_add(x, y, r);
    case QEL_OPERAND_SUBTRACT: return qel_d_subtract(x, y, r);
    case QEL_OPERAND_MULTIPLY: return qel_d_multiply(x, y, r);
    default: return qel_d_modulo(x, y, r);
    }
}

// Boxes a run's int or float result (raw bits in val) and pushes it, then
// continues after the run's site; a failed allocation raises at the site, as
// the site's own box would.
template <bool Float>
[[gnu::cold, gnu::noinline]] QelOpResult head_push_box(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *site = static_cast<QelOp *>(insn) + 2;
    PyObject *res =
        Float ? qel_spare_float_or_new(el_d_bits(val)) : PyLong_FromLongLong(el_ll_bits(val));
    if (!res || qel_stack_push_steal_fast(es->block, res) < 0) QEL_EXIT_RAISE(es, site);
    QEL_DISPATCH_NEXT(es, site);
}

// FAST; FAST | CONST; OBJECT_OPERAND | OBJECT_INPLACE with the site's int or
// float pair body, then (Store) a FAST_STORE, or (not Store) anything else.
// The operands are read where they lie, so neither can carry the result (on
// the stack each would have another holder). With the store, as the body
// does through the store target, the result goes into the object the store
// lets go of when that slot is its only holder, or is the shared small int;
// a result that needs a new object runs the instructions one by one.
// Without it the result is pushed: the shared small int, or a new object.
template <bool Const, bool Store>
static inline QelOpResult head_pair(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelOp *site = op + 2, *store = op + 3;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *a = qel_fast_raw_inline(ns, op->arg) ? ns->fast[op->arg] : nullptr;
    PyObject *b = head_right<Const>(ns, op + 1);
    uint32_t z = store->arg;
    QelSegment *seg = *es->block;
    bool placed = Store ? qel_fast_raw_inline(ns, z) : seg && seg->len < seg->max;
    if (!a || !b || !placed) [[unlikely]]
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    QelThreadFn body = head_body(site);
    int oper = site->arg >> 8;
    if (body == qel_pair_int_bodies[oper]) {
        long long x, y, r;
        if (!ElInt::is(a) || !ElInt::is(b) || !qel_long_as_ll_digits(a, &x) ||
            !qel_long_as_ll_digits(b, &y) || !head_ll(oper, x, y, &r)) [[unlikely]]
            QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
        if constexpr (Store) {
            PyObject *t = ns->fast[z];
            if (el_is_small(r)) {
                ns->fast[z] = el_small_int(r);
                if (t && !qel_release_unless_last(t)) [[unlikely]]
                    QEL_TAIL_RETURN head_store_dealloc(es, insn, t);
                QEL_DISPATCH_NEXT(es, store);
            }
            if (!qel_long_reusable(t, r)) [[unlikely]]
                QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
            qel_long_write(t, r);
            QEL_DISPATCH_NEXT(es, store);
        } else {
            if (!el_is_small(r)) QEL_TAIL_RETURN head_push_box<false>(es, insn, el_bits_ll(r));
            seg->objs[seg->len++] = el_small_int(r);
            QEL_DISPATCH_NEXT(es, site);
        }
    }
    if (body == qel_pair_float_bodies[oper]) {
        double d;
        if (!ElFloat::is(a) || !ElFloat::is(b) ||
            !head_d(oper, PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), &d)) [[unlikely]]
            QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
        if constexpr (Store) {
            PyObject *t = ns->fast[z];
            if (!t || Py_REFCNT(t) != 1 || !ElFloat::is(t)) [[unlikely]]
                QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
            reinterpret_cast<PyFloatObject *>(t)->ob_fval = d;
            QEL_DISPATCH_NEXT(es, store);
        } else {
            // A spare float (qel_spare_float_take) is pushed without a call.
            PyObject *res = qel_spare_float_take(d);
            if (!res) QEL_TAIL_RETURN head_push_box<true>(es, insn, el_bits_d(d));
            seg->objs[seg->len++] = res;
            QEL_DISPATCH_NEXT(es, site);
        }
    }
    QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
}

// True when the ITEM site holds the list body, whose answers for an exact
// list under a compact int in range the heads give inline.
static inline bool head_list_load(const QelOp *site) {
    const QelCacheSlot *slot = site->slot;
    return slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.load == qel_item_list_load;
}

// FAST; FAST | CONST; ITEM with the site's list body over an exact list and
// a compact int index in range, then (Store) a FAST_STORE of the item, or
// (not Store) anything else, the item pushed.
template <bool Const, bool Store>
static inline QelOpResult head_item(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelOp *site = op + 2, *store = op + 3;
    // A site that holds another body (a dict's) is told apart first.
    if (!head_list_load(site)) [[unlikely]]
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *a = qel_fast_raw_inline(ns, op->arg) ? ns->fast[op->arg] : nullptr;
    PyObject *k = head_right<Const>(ns, op + 1);
    uint32_t z = store->arg;
    QelSegment *seg = *es->block;
    bool placed = Store ? qel_fast_raw_inline(ns, z) : seg && seg->len < seg->max;
    Py_ssize_t i;
    if (!a || !k || !placed || !qel_item_list_index(a, k, &i)) [[unlikely]]
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    PyObject *x = PyList_GET_ITEM(a, i);
    Py_INCREF(x);
    if constexpr (Store) {
        PyObject *old = ns->fast[z];
        ns->fast[z] = x;
        if (old && !qel_release_unless_last(old)) [[unlikely]]
            QEL_TAIL_RETURN head_store_dealloc(es, insn, old);
        QEL_DISPATCH_NEXT(es, store);
    } else {
        seg->objs[seg->len++] = x;
        QEL_DISPATCH_NEXT(es, site);
    }
}

// FAST; FAST | CONST; FAST | CONST; ITEM_STORE with the site's list store
// body over an exact list and a compact int index in range: the element is
// replaced by the value and the old one released, as the site's direct path
// does with the three pushed.
template <bool KConst, bool VConst>
static inline QelOpResult head_item_store(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelOp *site = op + 3;
    const QelCacheSlot *slot = site->slot;
    if (slot->kind != QEL_CACHE_ITEM || slot->u.item.fn.store != qel_item_list_store) [[unlikely]]
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *a = qel_fast_raw_inline(ns, op->arg) ? ns->fast[op->arg] : nullptr;
    PyObject *k = head_right<KConst>(ns, op + 1);
    PyObject *v = head_right<VConst>(ns, op + 2);
    Py_ssize_t i;
    if (!a || !k || !v || !qel_item_list_index(a, k, &i)) [[unlikely]]
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    PyObject *old = PyList_GET_ITEM(a, i);
    Py_INCREF(v);
    PyList_SET_ITEM(a, i, v);
    if (!qel_release_unless_last(old)) [[unlikely]]
        QEL_TAIL_RETURN head_store_dealloc(es, insn, old);
    QEL_DISPATCH_NEXT(es, site);
}

// Releases the stack value that a two-instruction run replaced there (the
// list an item took the place of, or the left operand a shared small int
// did), when that was its last reference; the run continues after the site.
[[gnu::cold, gnu::noinline]] QelOpResult head_top_release(QelEvalState *es, void *insn,
                                                          PyObject *a) {
    Py_DECREF(a);
    QEL_DISPATCH_NEXT(es, static_cast<QelOp *>(insn) + 1);
}

// The plain handler of a head's own instruction.
template <bool Const>
static inline QelOpResult head_plain(QelEvalState *es, void *insn, PyObject *val) {
    if constexpr (Const) {
        QEL_TAIL_RETURN op_CONST(es, insn, val);
    } else {
        QEL_TAIL_RETURN op_FAST(es, insn, nullptr);
    }
}

// FAST | CONST; ITEM with the site's list body, the list on the stack: the
// item takes the list's place there.
template <bool Const>
static inline QelOpResult head_top_item(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelOp *site = op + 1;
    if (!head_list_load(site)) [[unlikely]]
        QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *k = head_right<Const>(ns, op);
    QelSegment *seg = *es->block;
    Py_ssize_t i;
    if (!k || !seg || !seg->len || !qel_item_list_index(seg->objs[seg->len - 1], k, &i)) [[unlikely]]
        QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
    PyObject *cont = seg->objs[seg->len - 1];
    PyObject *x = PyList_GET_ITEM(cont, i);
    Py_INCREF(x);
    seg->objs[seg->len - 1] = x;
    if (!qel_release_unless_last(cont)) [[unlikely]]
        QEL_TAIL_RETURN head_top_release(es, insn, cont);
    QEL_DISPATCH_NEXT(es, site);
}

// Pops the left operand of a two-instruction compare run (the release may
// deallocate it) and branches on val: after the site when it is non-null,
// else to the site's target.
[[gnu::cold, gnu::noinline]] QelOpResult head_top_compare_drop(QelEvalState *es, void *insn,
                                                               PyObject *val) {
    QelOp *site = static_cast<QelOp *>(insn) + 1;
    QelSegment *seg = *es->block;
    PyObject *a = seg->objs[--seg->len];
    qel_release_to_spares(a);
    if (val) QEL_DISPATCH_NEXT(es, site);
    QEL_DISPATCH_OP(es, site->u.row->f[2].target);
}

// FAST | CONST; CHECK_COMPARE with the site's int or float body, the left
// operand on the stack: it is popped and the branch taken.
template <bool Const>
static inline QelOpResult head_top_compare(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelOp *site = op + 1;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *b = head_right<Const>(ns, op);
    QelSegment *seg = *es->block;
    if (!b || !seg || !seg->len) [[unlikely]]
        QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
    PyObject *a = seg->objs[seg->len - 1];
    int holds = head_holds(site, a, b);
    if (holds < 0) [[unlikely]]
        QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
    if (!qel_release_unless_last(a)) [[unlikely]]
        QEL_TAIL_RETURN head_top_compare_drop(es, insn, holds ? Py_True : nullptr);
    seg->len--;
    if (holds) QEL_DISPATCH_NEXT(es, site);
    QEL_DISPATCH_OP(es, site->u.row->f[2].target);
}

// Boxes the result of a two-instruction arithmetic run (raw bits in val) and
// puts it in place of the left operand on the stack, which is released; a
// failed allocation raises at the site, as the site's own box would.
template <bool Float>
[[gnu::cold, gnu::noinline]] QelOpResult head_top_box(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *site = static_cast<QelOp *>(insn) + 1;
    PyObject *res =
        Float ? qel_spare_float_or_new(el_d_bits(val)) : PyLong_FromLongLong(el_ll_bits(val));
    if (!res) QEL_EXIT_RAISE(es, site);
    QelSegment *seg = *es->block;
    PyObject *a = seg->objs[seg->len - 1];
    seg->objs[seg->len - 1] = res;
    qel_release_to_spares(a);
    QEL_DISPATCH_NEXT(es, site);
}

// FAST | CONST; OBJECT_OPERAND | OBJECT_INPLACE with the site's int or float
// pair body, the left operand on the stack. As the body does, the result is
// the shared small int, or is written into the left operand when only the
// stack holds it; otherwise it is a new object, or, when a store follows
// (Store), whose target the body would consider, the instructions run one by
// one.
template <bool Const, bool Store>
static inline QelOpResult head_top_pair(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelOp *site = op + 1;
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *b = head_right<Const>(ns, op);
    QelSegment *seg = *es->block;
    if (!b || !seg || !seg->len) [[unlikely]]
        QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
    PyObject **top = &seg->objs[seg->len - 1];
    PyObject *a = *top;
    QelThreadFn body = head_body(site);
    int oper = site->arg >> 8;
    if (body == qel_pair_int_bodies[oper]) {
        long long x, y, r;
        if (!ElInt::is(a) || !ElInt::is(b) || !qel_long_as_ll_digits(a, &x) ||
            !qel_long_as_ll_digits(b, &y) || !head_ll(oper, x, y, &r)) [[unlikely]]
            QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
        if (el_is_small(r)) {
            *top = el_small_int(r);
            if (!qel_release_unless_last(a)) [[unlikely]]
                QEL_TAIL_RETURN head_top_release(es, insn, a);
            QEL_DISPATCH_NEXT(es, site);
        }
        if (qel_long_reusable(a, r)) {
            qel_long_write(a, r);
            QEL_DISPATCH_NEXT(es, site);
        }
        if constexpr (Store) QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
        QEL_TAIL_RETURN head_top_box<false>(es, insn, el_bits_ll(r));
    }
    if (body == qel_pair_float_bodies[oper]) {
        double d;
        if (!ElFloat::is(a) || !ElFloat::is(b) ||
            !head_d(oper, PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), &d)) [[unlikely]]
            QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
        if (Py_REFCNT(a) == 1) {
            reinterpret_cast<PyFloatObject *>(a)->ob_fval = d;
            QEL_DISPATCH_NEXT(es, site);
        }
        if constexpr (Store) QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
        QEL_TAIL_RETURN head_top_box<true>(es, insn, el_bits_d(d));
    }
    QEL_TAIL_RETURN head_plain<Const>(es, insn, nullptr);
}

}  // namespace

extern "C" {
// The heads by shape, named for profilers: the second operand from a fast
// slot or a constant.
QelOpResult el_head_fast_fast_compare(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN head_compare<false>(es, insn, val);
}
QelOpResult el_head_fast_const_compare(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN head_compare<true>(es, insn, val);
}
#define QEL_EL_HEAD(NAME, TEMPLATE)                                                   \
    QelOpResult el_head_##NAME(QelEvalState *es, void *insn, PyObject *val) {         \
        QEL_TAIL_RETURN TEMPLATE(es, insn, val);                                      \
    }
QEL_EL_HEAD(fast_fast_pair_store, (head_pair<false, true>))
QEL_EL_HEAD(fast_const_pair_store, (head_pair<true, true>))
QEL_EL_HEAD(fast_fast_pair, (head_pair<false, false>))
QEL_EL_HEAD(fast_const_pair, (head_pair<true, false>))
QEL_EL_HEAD(fast_fast_item_store, (head_item<false, true>))
QEL_EL_HEAD(fast_const_item_store, (head_item<true, true>))
QEL_EL_HEAD(fast_fast_item, (head_item<false, false>))
QEL_EL_HEAD(fast_const_item, (head_item<true, false>))
QEL_EL_HEAD(fast_fast_fast_item_store, (head_item_store<false, false>))
QEL_EL_HEAD(fast_fast_const_item_store, (head_item_store<false, true>))
QEL_EL_HEAD(fast_const_fast_item_store, (head_item_store<true, false>))
QEL_EL_HEAD(fast_const_const_item_store, (head_item_store<true, true>))
QEL_EL_HEAD(fast_item, (head_top_item<false>))
QEL_EL_HEAD(const_item, (head_top_item<true>))
QEL_EL_HEAD(fast_compare, (head_top_compare<false>))
QEL_EL_HEAD(const_compare, (head_top_compare<true>))
QEL_EL_HEAD(fast_pair_store, (head_top_pair<false, true>))
QEL_EL_HEAD(const_pair_store, (head_top_pair<true, true>))
QEL_EL_HEAD(fast_pair, (head_top_pair<false, false>))
QEL_EL_HEAD(const_pair, (head_top_pair<true, false>))
#undef QEL_EL_HEAD
}

// True for an arithmetic site of two operands under one of the lanes the
// heads serve.
static bool head_pair_site(const QelOp *site) {
    return (site->op == QEL_OP_OBJECT_OPERAND || site->op == QEL_OP_OBJECT_INPLACE) &&
           (site->arg & 0xFFu) == 2 && (site->arg >> 8) <= QEL_OPERAND_MODULO;
}

// Gives each FAST or CONST that starts a run its head: the site of the run
// must have its cache slot, a count of 2 and, for the arithmetic sites, one
// of the lanes the heads serve; a store counts when it follows the site
// directly.
void qel_el_heads_install(QelOp *ops, uint32_t code_len) {
    for (uint32_t pc = 0; pc + 1 < code_len; pc++) {
        QelOp *op = &ops[pc], *o1 = op + 1;
        if (op->op != QEL_OP_FAST && op->op != QEL_OP_CONST) continue;
        bool self_k = op->op == QEL_OP_CONST;
        if (o1->slot) {
            // the left operand on the stack, the right one this instruction's
            bool store = pc + 2 < code_len && ops[pc + 2].op == QEL_OP_FAST_STORE;
            if (o1->op == QEL_OP_CHECK_COMPARE && o1->u.row->f[1].imm == 2) {
                op->fn = self_k ? el_head_const_compare : el_head_fast_compare;
            } else if (head_pair_site(o1)) {
                op->fn = store ? (self_k ? el_head_const_pair_store : el_head_fast_pair_store)
                               : (self_k ? el_head_const_pair : el_head_fast_pair);
            } else if (o1->op == QEL_OP_ITEM) {
                op->fn = self_k ? el_head_const_item : el_head_fast_item;
            }
            continue;
        }
        QelOp *site = op + 2;
        if (self_k || pc + 2 >= code_len || (o1->op != QEL_OP_FAST && o1->op != QEL_OP_CONST))
            continue;
        bool k = o1->op == QEL_OP_CONST;
        if ((site->op == QEL_OP_FAST || site->op == QEL_OP_CONST) && pc + 3 < code_len &&
            ops[pc + 3].op == QEL_OP_ITEM_STORE && ops[pc + 3].slot) {
            bool v = site->op == QEL_OP_CONST;
            op->fn = k ? (v ? el_head_fast_const_const_item_store : el_head_fast_const_fast_item_store)
                       : (v ? el_head_fast_fast_const_item_store : el_head_fast_fast_fast_item_store);
            continue;
        }
        if (!site->slot) continue;
        bool store = pc + 3 < code_len && ops[pc + 3].op == QEL_OP_FAST_STORE;
        if (site->op == QEL_OP_CHECK_COMPARE && site->u.row->f[1].imm == 2) {
            op->fn = k ? el_head_fast_const_compare : el_head_fast_fast_compare;
        } else if (head_pair_site(site)) {
            op->fn = store ? (k ? el_head_fast_const_pair_store : el_head_fast_fast_pair_store)
                           : (k ? el_head_fast_const_pair : el_head_fast_fast_pair);
        } else if (site->op == QEL_OP_ITEM) {
            op->fn = store ? (k ? el_head_fast_const_item_store : el_head_fast_fast_item_store)
                           : (k ? el_head_fast_const_item : el_head_fast_fast_item);
        }
    }
}
