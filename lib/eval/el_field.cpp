// FAST_ATTR_INPLACE as an elector site: `var.name op= top`, the variable a
// fast slot, the right operand the stack top. The instruction's first slot is
// the FIELD slot of the attribute (where it lives for the object's type), the
// second its ELECTOR slot. The typed bodies (two exact ints, two exact floats,
// two exact strs for ADD) compute the result and write it straight into the
// attribute's inline value or member slot; everything else runs the generic
// body, the attribute access path through the FIELD slot, which is also what
// fills that slot. The election only reads the FIELD slot.
#include "eval/el_bodies.h"

#include "compat_313.h"
#include "eval/eval_cache.h"
#include "opcode/access.h"

// The cold finishes the bodies share with the attribute access path: a new
// result (val, owned) takes the attribute's place, or an int or float result
// (raw bits in val) is boxed first; then the right operand goes. The
// dictionary hint update of the generic body is the access path's too.
using qel_access::attr_inplace_box_next;
using qel_access::attr_inplace_dict_next;
using qel_access::attr_inplace_store_next;
using qel_access::Src;

// The guard every body and the election share: the variable holds an
// object whose attribute the FIELD slot places, holding a value that may be
// rewritten directly (qel_access::field_inplace_place).
static inline PyObject **el_field_place(const QelOp *op, PyObject *obj,
                                        QelFieldMode *mode = nullptr) {
    return obj ? qel_access::field_inplace_place(op->slot, obj, mode) : nullptr;
}

extern "C" {
QelOpResult el_fast_attr_inplace_generic(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_attr_inplace_elect(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_attr_inplace_str_add(QelEvalState *es, void *insn, PyObject *val);
}

// The attribute access path of the generic body.
static constexpr qel_access::Shape el_field_generic_shape{
    qel_access::Src::Fast, qel_access::Loc::Attr, qel_access::Src::None,
    qel_access::Act::Inplace, qel_access::Src::Stack, 0};

// The generic body: a tick of the ELECTOR slot (the 256th empties it, so the
// site elects again), then the update through a dictionary hint the FIELD
// slot holds, or the attribute access path with the FIELD slot.
extern "C" QelOpResult el_fast_attr_inplace_generic(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelCacheSlot *slot = qel_elector_slot(op);
    if (slot && slot->kind == QEL_CACHE_ELECTOR && ++slot->u.elector.election.ticks == 0) {
        slot->kind = QEL_CACHE_EMPTY;
    }
    if (op->slot && op->slot->kind == QEL_CACHE_FIELD &&
        op->slot->u.field.mode == QEL_FIELD_DICT_HINT)
        QEL_TAIL_RETURN attr_inplace_dict_next<el_field_generic_shape>(es, insn, val);
    QEL_TAIL_RETURN qel_access::access_op<el_field_generic_shape>(es, insn, val);
}

// Pops the right operand when dropping it cannot deallocate it; true then.
static inline bool el_field_pop_right(QelSegment *seg) {
    PyObject *right = seg->objs[seg->len - 1];
    if (!qel_release_is_safe(right)) return false;
    qel_release_known_safe(right);
    seg->len--;
    return true;
}

// The int body of one operator: attribute and right operand exact ints.
template <QelElIntKernel K>
static inline QelOpResult el_field_int(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = el_segment(es, 1);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    PyObject **place = el_field_place(op, el_fast_peek(es, op->u.row->f[1].imm));
    PyObject *b = seg->objs[seg->len - 1];
    if (!place || !ElInt::is(*place) || !ElInt::is(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    PyObject *a = *place;
    long long x, y, r;
    double d;
    if (!qel_long_as_ll_digits(a, &x) || !qel_long_as_ll_digits(b, &y)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    int k = K(x, y, &r, &d);
    if (!k) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    if (k == 2) QEL_TAIL_RETURN attr_inplace_box_next<Src::Fast, true>(es, insn, el_bits_d(d));
    if (el_is_small(r)) QEL_TAIL_RETURN attr_inplace_store_next<Src::Fast>(es, insn, el_small_int(r));
    if (qel_long_reusable(a, r)) {
        qel_long_write(a, r);
        if (el_field_pop_right(seg)) QEL_DISPATCH_NEXT(es, insn);
        QEL_TAIL_RETURN el_cold_drop_top_next(es, insn, nullptr);
    }
    QEL_TAIL_RETURN attr_inplace_box_next<Src::Fast, false>(es, insn, el_bits_ll(r));
}

// The float body of one operator: attribute and right operand exact floats.
template <QelElFloatKernel K>
static inline QelOpResult el_field_float(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = el_segment(es, 1);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    PyObject **place = el_field_place(op, el_fast_peek(es, op->u.row->f[1].imm));
    PyObject *b = seg->objs[seg->len - 1];
    if (!place || !ElFloat::is(*place) || !ElFloat::is(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    PyObject *a = *place;
    double d;
    if (!K(PyFloat_AS_DOUBLE(a), PyFloat_AS_DOUBLE(b), &d)) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    if (qel_float_reusable(a)) {
        reinterpret_cast<PyFloatObject *>(a)->ob_fval = d;
        if (el_field_pop_right(seg)) QEL_DISPATCH_NEXT(es, insn);
        QEL_TAIL_RETURN el_cold_drop_top_next(es, insn, nullptr);
    }
    QEL_TAIL_RETURN attr_inplace_box_next<Src::Fast, true>(es, insn, el_bits_d(d));
}

// The str body: a member string is taken out of its slot and handed to the
// append, which extends it in place when nothing else holds it (on failure
// the member keeps its old string and the error is raised); an inline value
// is never emptied: the concatenation is a new string.
extern "C" QelOpResult el_fast_attr_inplace_str_add(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = el_segment(es, 1);
    if (!seg) [[unlikely]]
        QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    QelFieldMode mode = QEL_FIELD_GENERIC;
    PyObject **place = el_field_place(op, el_fast_peek(es, op->u.row->f[1].imm), &mode);
    PyObject *b = seg->objs[seg->len - 1];
    if (!place || !PyUnicode_CheckExact(*place) || !PyUnicode_CheckExact(b)) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    PyObject *res;
    if (mode == QEL_FIELD_SLOT) {
        res = *place;
        *place = nullptr;
        int failed = str_fast_append(&res, b);
        *place = res;
        if (failed) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
        (void)qel_stack_drop1_fast(es->block);
        QEL_DISPATCH_NEXT(es, insn);
    }
    res = PyUnicode_Concat(*place, b);
    if (!res) QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
    QEL_TAIL_RETURN attr_inplace_store_next<Src::Fast>(es, insn, res);
}

#define QEL_EL_FIELD_BODY(TYPE, TEMPLATE, KERNEL, name)                                      \
    extern "C" QelOpResult el_fast_attr_inplace_##TYPE##_##name(QelEvalState *es, void *insn, \
                                                                 PyObject *val) {            \
        QEL_TAIL_RETURN TEMPLATE<KERNEL>(es, insn, val);                                     \
    }
#define QEL_EL_FIELD_INT(name, OP) QEL_EL_FIELD_BODY(int, el_field_int, el_ik_of_##name, name)
#define QEL_EL_FIELD_FLOAT(name, OP) QEL_EL_FIELD_BODY(float, el_field_float, qel_d_##name, name)
QEL_EL_INT_OPS(QEL_EL_FIELD_INT)
QEL_EL_FLOAT_OPS(QEL_EL_FIELD_FLOAT)

// The body tables, from the same rows.
#define QEL_EL_FIELD_ROW_int(name, OP) t[QEL_OPERAND_##OP] = el_fast_attr_inplace_int_##name;
#define QEL_EL_FIELD_ROW_float(name, OP) t[QEL_OPERAND_##OP] = el_fast_attr_inplace_float_##name;
const QelElectorTable qel_fast_attr_inplace_int_bodies = [] {
    QelElectorTable t{};
    QEL_EL_INT_OPS(QEL_EL_FIELD_ROW_int)
    return t;
}();
const QelElectorTable qel_fast_attr_inplace_float_bodies = [] {
    QelElectorTable t{};
    QEL_EL_FLOAT_OPS(QEL_EL_FIELD_ROW_float)
    return t;
}();

// The choice: one right operand, the FIELD slot filled for the variable's
// type with a value at its place, and the attribute and the top of one exact
// type among int, float and (ADD only) str.
static QelThreadFn el_field_choice(QelEvalState *es, const QelOp *op) {
    unsigned packed = (unsigned)(op->u.row->f[0].imm & 0xFFFFu);
    unsigned oper = packed >> 8;
    QelSegment *seg = el_segment(es, 1);
    if ((packed & 0xFFu) != 1 || oper >= QEL_OPERAND_COUNT || !seg)
        return el_fast_attr_inplace_generic;
    PyObject **place = el_field_place(op, el_fast_peek(es, op->u.row->f[1].imm));
    if (!place) return el_fast_attr_inplace_generic;
    PyObject *a = *place, *b = seg->objs[seg->len - 1];
    QelThreadFn fn = nullptr;
    if (Py_TYPE(a) != Py_TYPE(b)) return el_fast_attr_inplace_generic;
    if (ElInt::is(a)) fn = qel_fast_attr_inplace_int_bodies[oper];
    else if (ElFloat::is(a)) fn = qel_fast_attr_inplace_float_bodies[oper];
    else if (PyUnicode_CheckExact(a) && oper == QEL_OPERAND_ADD) fn = el_fast_attr_inplace_str_add;
    return fn ? fn : el_fast_attr_inplace_generic;
}

// Election: installs the choice in the ELECTOR slot with fresh counters (the
// kind last) and continues with it; without slots only continues.
extern "C" QelOpResult el_fast_attr_inplace_elect(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    QelThreadFn fn = el_field_choice(es, op);
    QelCacheSlot *slot = qel_elector_slot(op);
    if (slot) {
        slot->u.elector.fn = fn;
        slot->u.elector.election.misses = 0;
        slot->u.elector.election.mode = QEL_ELECTOR_ELECTED;
        slot->u.elector.election.ticks = 0;
        slot->kind = QEL_CACHE_ELECTOR;
    }
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}
