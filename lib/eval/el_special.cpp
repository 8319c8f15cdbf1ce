// Special methods of built classes called in the running drive: target
// lookup, the native frame that stands for the demand drive's root, the call,
// the step that finishes the site, the host's protocol after a NotImplemented,
// and the instance bodies of the elector sites.
#include "eval/el_special.h"

#include <array>

#include "demand.h"
#include "eval/el_bodies.h"
#include "eval/eval_call.h"
#include "eval/eval_obj.h"
#include "eval/eval_raise.h"
#include "evaluated.h"
#include "func.h"
#include "namespace.h"
#include "owned.h"
#include "property.h"
#include "stack.h"

using qel::OwnObj;

// The flags of the native frame's resume state beyond those of a target: a
// frame copied into a continuation carries no native recursion counts (they
// belong to the frame that took them), and a comparison site's frame carries
// the comparison's.
static constexpr uintptr_t QEL_SPECIAL_CLONE = 0x1;
static constexpr uintptr_t QEL_SPECIAL_COMPARE = 0x10;
// A binary site where the right operand is of another type: the host's slot
// would try the right operand's reflected method after a NotImplemented
// (OTHER), or the right type's own slot comes next (SLOTW). Both are decided
// by the host before the left method runs, so they are decided here then too.
static constexpr uintptr_t QEL_SPECIAL_OTHER = 0x4;
static constexpr uintptr_t QEL_SPECIAL_SLOTW = 0x8;
// Every flag a demand pointer (aligned to 16) or an instruction (aligned to
// 32) may carry; the tag's COMPARING becomes the state's COMPARE.
static constexpr uintptr_t QEL_SPECIAL_TAG_BITS = 0xF;
static constexpr uintptr_t QEL_SPECIAL_STATE_BITS = 0x1F;
static_assert(QEL_SPECIAL_COMPARING == 1 && QEL_SPECIAL_COMPARE == QEL_SPECIAL_COMPARING << 4,
              "the comparison flag moves up by four bits into the state");

// ---------------------------------------------------------------------------
// The host's slots and names

// object.__ne__, borrowed from object's dictionary.
static PyObject *object_ne;
// -1 not ready yet, 0 the names could not be made (no site takes the path),
// 1 ready.
static int names_state = -1;

// The method names, interned once.
static PyObject *binary_name[QEL_OPERAND_COUNT][2];
static PyObject *compare_name[6];
static PyObject *getitem_name;

static const char *const binary_text[QEL_OPERAND_COUNT][2] = {
    {"__add__", "__radd__"},           {"__sub__", "__rsub__"},
    {"__mul__", "__rmul__"},           {"__mod__", "__rmod__"},
    {"__and__", "__rand__"},           {"__or__", "__ror__"},
    {"__xor__", "__rxor__"},           {"__lshift__", "__rlshift__"},
    {"__rshift__", "__rrshift__"},     {"__truediv__", "__rtruediv__"},
    {"__floordiv__", "__rfloordiv__"}, {"__matmul__", "__rmatmul__"},
    {"__pow__", "__rpow__"},
};
static const char *const compare_text[6] = {"__lt__", "__le__", "__eq__",
                                            "__ne__", "__gt__", "__ge__"};
// The operator names of the host's TypeError for unsupported operands.
static const char *const binary_symbol[QEL_OPERAND_COUNT] = {
    "+", "-", "*", "%", "&", "|", "^", "<<", ">>", "/", "//", "@", "** or pow()",
};
static const char *const compare_symbol[6] = {"<", "<=", "==", "!=", ">", ">="};
// The comparison the reflected method answers: a < b is b > a.
static const int compare_swapped[6] = {Py_GT, Py_GE, Py_EQ, Py_NE, Py_LT, Py_LE};

// A type's number slot of the operator, as an untyped pointer (POWER's is
// ternary); NULL when it has none.
static void *binary_slot_of(PyTypeObject *tp, int oper) {
    PyNumberMethods *nb = tp->tp_as_number;
    if (!nb) return nullptr;
    switch (oper) {
    case QEL_OPERAND_ADD: return reinterpret_cast<void *>(nb->nb_add);
    case QEL_OPERAND_SUBTRACT: return reinterpret_cast<void *>(nb->nb_subtract);
    case QEL_OPERAND_MULTIPLY: return reinterpret_cast<void *>(nb->nb_multiply);
    case QEL_OPERAND_MODULO: return reinterpret_cast<void *>(nb->nb_remainder);
    case QEL_OPERAND_BIT_AND: return reinterpret_cast<void *>(nb->nb_and);
    case QEL_OPERAND_BIT_OR: return reinterpret_cast<void *>(nb->nb_or);
    case QEL_OPERAND_BIT_XOR: return reinterpret_cast<void *>(nb->nb_xor);
    case QEL_OPERAND_BIT_LEFT: return reinterpret_cast<void *>(nb->nb_lshift);
    case QEL_OPERAND_BIT_RIGHT: return reinterpret_cast<void *>(nb->nb_rshift);
    case QEL_OPERAND_TRUE_DIVIDE: return reinterpret_cast<void *>(nb->nb_true_divide);
    case QEL_OPERAND_FLOOR_DIVIDE: return reinterpret_cast<void *>(nb->nb_floor_divide);
    case QEL_OPERAND_MATRIX_MULTIPLY: return reinterpret_cast<void *>(nb->nb_matrix_multiply);
    case QEL_OPERAND_POWER: return reinterpret_cast<void *>(nb->nb_power);
    default: return nullptr;
    }
}

// Interns the names once; a failure is cleared and leaves every site on the
// host's path.
[[gnu::cold]] static bool special_names_now(void) {
    names_state = 0;
    for (int i = 0; i < QEL_OPERAND_COUNT; i++) {
        for (int j = 0; j < 2; j++) {
            if (!binary_name[i][j]) binary_name[i][j] = PyUnicode_InternFromString(binary_text[i][j]);
            if (!binary_name[i][j]) goto fail;
        }
    }
    for (int i = 0; i < 6; i++) {
        if (!compare_name[i]) compare_name[i] = PyUnicode_InternFromString(compare_text[i]);
        if (!compare_name[i]) goto fail;
    }
    if (!getitem_name) getitem_name = PyUnicode_InternFromString("__getitem__");
    if (!getitem_name) goto fail;
    object_ne = _PyType_Lookup(&PyBaseObject_Type, compare_name[Py_NE]);
    if (!object_ne) goto fail;
    names_state = 1;
    return true;
fail:
    PyErr_Clear();
    return false;
}

static inline bool special_names(void) {
    if (names_state > 0) [[likely]]
        return true;
    return names_state < 0 && special_names_now();
}

// ---------------------------------------------------------------------------
// Targets

// The found method when it is exactly a demand wrapping an evaluator callable.
static inline PyObject *demand_target(PyObject *found) {
    if (!found || !Py_IS_TYPE(found, &QelDemandCallableType.type)) return nullptr;
    PyObject *w = reinterpret_cast<QelDemandObject *>(found)->wrapped;
    return w && qel_callable_check(w) ? found : nullptr;
}

// A class whose method of an operation, found along its bases, is anything
// but the host's own wrapper has the host's generic slot function for it
// (the host derives every slot from the class's dictionary so), which calls
// that method: a demand found so is what the host's operation calls.

PyObject *qel_special_binary_target(PyTypeObject *tp, int oper) {
    if ((unsigned)oper >= QEL_OPERAND_COUNT || !special_names()) return nullptr;
    if (!binary_slot_of(tp, oper)) return nullptr;
    return demand_target(_PyType_Lookup(tp, binary_name[oper][0]));
}

PyObject *qel_special_compare_target(PyTypeObject *tp, int cmp, uintptr_t *flags) {
    *flags = QEL_SPECIAL_COMPARING;
    if ((unsigned)cmp > QEL_COMPARE_GE || !special_names()) return nullptr;
    if (!tp->tp_richcompare) return nullptr;
    PyObject *found = _PyType_Lookup(tp, compare_name[cmp]);
    if (cmp == Py_NE && found == object_ne) {
        // object.__ne__ asks the class's slot for == and inverts its answer.
        *flags |= QEL_SPECIAL_INVERT;
        return demand_target(_PyType_Lookup(tp, compare_name[Py_EQ]));
    }
    return demand_target(found);
}

PyObject *qel_special_getitem_target(PyTypeObject *tp) {
    if (!special_names()) return nullptr;
    if (!tp->tp_as_mapping || !tp->tp_as_mapping->mp_subscript) return nullptr;
    return demand_target(_PyType_Lookup(tp, getitem_name));
}

bool qel_special_target_fill(QelInstanceTarget *t, PyTypeObject *tp, PyObject *demand,
                             uintptr_t flags) {
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || !tp->tp_version_tag) {
        if (!PyUnstable_Type_AssignVersionTag(tp)) return false;
    }
    t->type = tp;
    t->version = tp->tp_version_tag;
    t->target = demand;
    t->flags = static_cast<uint8_t>(flags);
    return t->version != 0;
}

QelSpecialMemo qel_special_memo[QEL_SPECIAL_MEMO];

PyObject *qel_special_memo_fill(PyTypeObject *tp, unsigned what, uintptr_t *flags) {
    *flags = 0;
    PyObject *d = what >= QEL_MEMO_GETITEM   ? qel_special_getitem_target(tp)
                  : what >= QEL_MEMO_COMPARE ? qel_special_compare_target(tp, (int)(what - QEL_MEMO_COMPARE), flags)
                                             : qel_special_binary_target(tp, (int)what);
    QelInstanceTarget t{};
    if (qel_special_target_fill(&t, tp, d, *flags)) {
        QelSpecialMemo &m = qel_special_memo[qel_special_memo_index(tp, what)];
        m.type = tp;
        m.demand = d;
        m.version = t.version;
        m.what = static_cast<uint8_t>(what);
        m.flags = t.flags;
    }
    return d;
}

QelAttrMemo qel_attr_memo[QEL_ATTR_MEMO];

PyObject *qel_attr_memo_fill(PyTypeObject *tp, PyObject *name) {
    if (tp->tp_getattro != PyObject_GenericGetAttr || !PyUnicode_CheckExact(name)) return nullptr;
    PyObject *found = _PyType_Lookup(tp, name);
    PyObject *descr = found && (Py_IS_TYPE(found, &QelPropertyType) ||
                                Py_IS_TYPE(found, qel_property_base_type))
                          ? found
                          : nullptr;
    if (!(tp->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) || !tp->tp_version_tag) {
        if (!PyUnstable_Type_AssignVersionTag(tp) || !tp->tp_version_tag) return descr;
    }
    QelAttrMemo &m = const_cast<QelAttrMemo &>(qel_attr_memo_at(tp, name));
    PyObject *old = m.name;
    m.type = tp;
    m.name = Py_NewRef(name);
    m.descr = descr;
    m.version = tp->tp_version_tag;
    // A string dies without running code.
    Py_XDECREF(old);
    return descr;
}

bool qel_special_subclass_first(PyObject *a, PyObject *b) {
    return PyType_IsSubtype(Py_TYPE(b), Py_TYPE(a));
}

QelItemCode qel_item_inst_load(PyObject *container, PyObject *key, PyObject **out) {
    (void)key;
    (void)out;
    return qel_special_getitem_target(Py_TYPE(container)) ? QEL_ITEM_DECLINE : QEL_ITEM_MISS;
}

bool qel_special_item_elect(QelCacheSlot *slot, PyTypeObject *tp, PyObject *demand) {
    QelInstanceTarget t{};
    if (!qel_special_target_fill(&t, tp, demand, 0)) return false;
    slot->u.item.fn.load = qel_item_inst_load;
    slot->u.item.election = QelElection{0, QEL_ELECTOR_ELECTED, 0};
    slot->u.item.inst = t;
    slot->kind = QEL_CACHE_ITEM;
    return true;
}

// ---------------------------------------------------------------------------
// Native recursion counts

// The host's counts on the slot path, in the order it takes them: a
// comparison counts itself, then (for != through object.__ne__) the call of
// the wrapper, then the demand drive its own.
static const char *const unit_where[3] = {" in comparison", " while calling a Python object",
                                          " in qelvani_eval"};

// How many counts the frame with state flags `s` carries.
static inline int special_units(uintptr_t s) {
    if (!(s & QEL_SPECIAL_COMPARE)) return 1;
    return (s & QEL_SPECIAL_INVERT) ? 3 : 2;
}

// Takes the counts, as the host would (the same checks and messages). 0, or
// -1 with RecursionError set and none taken.
static inline int special_units_enter(PyThreadState *ts, uintptr_t s) {
    if (!(s & QEL_SPECIAL_COMPARE)) return _Py_EnterRecursiveCallTstate(ts, unit_where[2]) ? -1 : 0;
    int taken = 0;
    for (int i = 0; i < 3; i++) {
        if (i == 1 && !(s & QEL_SPECIAL_INVERT)) continue;
        if (_Py_EnterRecursiveCallTstate(ts, unit_where[i])) {
            ts->c_recursion_remaining += taken;
            return -1;
        }
        taken++;
    }
    return 0;
}

static inline void special_units_leave(PyThreadState *ts, int n) { ts->c_recursion_remaining += n; }

// The thread state of the drive.
static inline PyThreadState *special_ts(QelEvalState *es) {
    return es->tstate ? es->tstate : PyThreadState_Get();
}

// ---------------------------------------------------------------------------
// The native frame

// One frame node kept between calls; taken while its call runs, so that a
// nested call (the method running an operator of its own) makes another.
static QelDynFrame *special_parked = nullptr;

// Pops the native frame, the current frame and the chain top, back to the
// site's frame, whose registers it saved; the node goes back to its parking
// place (or is freed).
static inline void special_frame_pop(QelEvalState *es) {
    QelDynFrame *n = es->frame;
    QelDynNode *parent = n->parent;
    QelDynFrame *below = n->u.frame.back_frame;
    QelSegment **block = n->stack ? n->stack->back : nullptr;
    if (es->dyn_top != n || !parent || !below || !block || !parent->ns) [[unlikely]] {
        (void)qel_dyn_pop_frame(es);
        return;
    }
    qel_dyn_load_returned_into(es, parent, below, block);
    n->parent = nullptr;
    if (special_parked || n->u.frame.resume_kind || n->stack->len ||
        !(n->u.frame.frame_flags & QEL_FRAME_CACHE_SLOT)) [[unlikely]] {
        qel_dynframe_free(n);
        return;
    }
    // Parked as qel_dynframe_cache_inert leaves a node; the shared empty
    // namespace is immortal, so dropping it needs no release.
    n->ns = nullptr;
    n->u.frame.cache_slot = nullptr;
    n->stack->back = nullptr;
    n->u.frame.back_frame = nullptr;
    n->flags = 0;
    n->caps = 0;
    n->u.frame.pc = 0;
    n->u.frame.acting_pc = 0;
    n->u.frame.frame_flags = 0;
    special_parked = n;
}

void qel_special_clear(void) {
    QelDynFrame *n = special_parked;
    special_parked = nullptr;
    if (n) {
        n->ns = nullptr;
        qel_dynframe_free(n);
    }
    for (auto &names : binary_name)
        for (PyObject *&name : names) Py_CLEAR(name);
    for (PyObject *&name : compare_name) Py_CLEAR(name);
    Py_CLEAR(getitem_name);
    object_ne = nullptr;
    names_state = -1;
    for (QelSpecialMemo &m : qel_special_memo) m = QelSpecialMemo{};
    for (QelAttrMemo &m : qel_attr_memo) {
        PyObject *name = m.name;
        m = QelAttrMemo{};
        Py_XDECREF(name);
    }
}

// ---------------------------------------------------------------------------
// The host's protocol after a NotImplemented

// The right operand's reflected method as the host's slot calls it: looked up
// on its type, called unbound when it is a method descriptor, else bound
// first; NotImplemented when the type has none.
static PyObject *special_call_reflected(PyObject *name, PyObject *self, PyObject *other) {
    PyTypeObject *tp = Py_TYPE(self);
    PyObject *found = _PyType_Lookup(tp, name);
    if (!found) return Py_NewRef(Py_NotImplemented);
    OwnObj func = OwnObj::borrow(found);
    if (PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject *args[2] = {self, other};
        return PyObject_Vectorcall(func.get(), args, 2, nullptr);
    }
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (get) {
        func = OwnObj::steal(get(found, self, reinterpret_cast<PyObject *>(tp)));
        if (!func) return nullptr;
    }
    return PyObject_CallOneArg(func.get(), other);
}

// `seq * n` as the host's multiplication repeats a sequence.
static PyObject *special_sequence_repeat(ssizeargfunc repeat, PyObject *seq, PyObject *n) {
    if (!PyIndex_Check(n)) {
        PyErr_Format(PyExc_TypeError, "can't multiply sequence by non-int of type '%.200s'",
                     Py_TYPE(n)->tp_name);
        return nullptr;
    }
    Py_ssize_t count = PyNumber_AsSsize_t(n, PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) return nullptr;
    return repeat(seq, count);
}

// What the host does for a op b once a's method answered NotImplemented:
// the reflected method or the right type's own slot (as `s` recorded), the
// sequence fallbacks of + and *, then its TypeError.
[[gnu::cold]] static PyObject *special_binary_rest(int oper, PyObject *a, PyObject *b, uintptr_t s) {
    PyTypeObject *ta = Py_TYPE(a), *tb = Py_TYPE(b);
    if (s & QEL_SPECIAL_OTHER) {
        PyObject *r = special_call_reflected(binary_name[oper][1], b, a);
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    } else if (s & QEL_SPECIAL_SLOTW) {
        void *slot = binary_slot_of(tb, oper);
        if (slot) {
            PyObject *r = oper == QEL_OPERAND_POWER
                              ? reinterpret_cast<ternaryfunc>(slot)(a, b, Py_None)
                              : reinterpret_cast<binaryfunc>(slot)(a, b);
            if (r != Py_NotImplemented) return r;
            Py_DECREF(r);
        }
    }
    if (oper == QEL_OPERAND_ADD) {
        PySequenceMethods *m = ta->tp_as_sequence;
        if (m && m->sq_concat) return m->sq_concat(a, b);
    } else if (oper == QEL_OPERAND_MULTIPLY) {
        PySequenceMethods *mv = ta->tp_as_sequence, *mw = tb->tp_as_sequence;
        if (mv && mv->sq_repeat) return special_sequence_repeat(mv->sq_repeat, a, b);
        if (mw && mw->sq_repeat) return special_sequence_repeat(mw->sq_repeat, b, a);
    }
    PyErr_Format(PyExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s' and '%.100s'",
                 binary_symbol[oper], ta->tp_name, tb->tp_name);
    return nullptr;
}

// What the host's rich comparison does once a's method answered
// NotImplemented: b's slot with the swapped comparison, then identity for ==
// and !=, else its TypeError.
[[gnu::cold]] static PyObject *special_compare_rest(int cmp, PyObject *a, PyObject *b) {
    richcmpfunc f = Py_TYPE(b)->tp_richcompare;
    if (f) {
        PyObject *r = f(b, a, compare_swapped[cmp]);
        if (r != Py_NotImplemented) return r;
        Py_DECREF(r);
    }
    if (cmp == Py_EQ) return Py_NewRef(a == b ? Py_True : Py_False);
    if (cmp == Py_NE) return Py_NewRef(a != b ? Py_True : Py_False);
    PyErr_Format(PyExc_TypeError, "'%s' not supported between instances of '%.100s' and '%.100s'",
                 compare_symbol[cmp], Py_TYPE(a)->tp_name, Py_TYPE(b)->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------------------
// The sites

// What a site does with the method's answer. An Attr site (a property's
// getter) holds one value, the object; every other site holds two.
enum class SiteKind : uint8_t { None, Binary, Compare, Branch, Item, Attr };
// Where a site's operator or comparison is: the argument's high byte, field
// 0 of the row, or its low four bits (a CMPSRC field).
enum class OperAt : uint8_t { None, ArgHigh, Field0, Field0Low };

struct SiteInfo {
    SiteKind kind;
    bool deeper_first;  // the site's two held values are released deeper first
    OperAt oper_at;
};

// The sites by opcode (SiteKind::None for every other opcode).
static constexpr auto site_table = [] {
    std::array<SiteInfo, QEL_OPCODE_COUNT> t{};
    t[QEL_OP_OBJECT_OPERAND] = {SiteKind::Binary, false, OperAt::ArgHigh};
    t[QEL_OP_OBJECT_OPERAND_CONST] = {SiteKind::Binary, false, OperAt::Field0};
    t[QEL_OP_OBJECT_OPERAND_FAST] = {SiteKind::Binary, false, OperAt::Field0};
    t[QEL_OP_FAST_OPERAND_CONST] = {SiteKind::Binary, true, OperAt::Field0};
    t[QEL_OP_FAST_OPERAND_FAST] = {SiteKind::Binary, true, OperAt::Field0};
    t[QEL_OP_OBJECT_COMPARE] = {SiteKind::Compare, false, OperAt::ArgHigh};
    t[QEL_OP_CHECK_COMPARE] = {SiteKind::Branch, false, OperAt::Field0};
    t[QEL_OP_CHECK_COMPARE_FAST] = {SiteKind::Branch, true, OperAt::Field0Low};
    t[QEL_OP_ITEM] = {SiteKind::Item, false, OperAt::None};
    t[QEL_OP_ITEM_FAST] = {SiteKind::Item, true, OperAt::None};
    t[QEL_OP_FAST_ITEM] = {SiteKind::Item, true, OperAt::None};
    t[QEL_OP_FAST_ITEM_FAST] = {SiteKind::Item, true, OperAt::None};
    t[QEL_OP_ITEM_CONST] = {SiteKind::Item, true, OperAt::None};
    t[QEL_OP_FAST_ITEM_CONST] = {SiteKind::Item, true, OperAt::None};
    t[QEL_OP_ATTR] = {SiteKind::Attr, false, OperAt::None};
    t[QEL_OP_FAST_ATTR] = {SiteKind::Attr, false, OperAt::None};
    return t;
}();

static inline const SiteInfo &site_of(const QelOp *op) { return site_table[op->op]; }

// The site's operator or comparison.
static inline int site_oper(const QelOp *op, const SiteInfo &si) {
    switch (si.oper_at) {
    case OperAt::ArgHigh: return op->arg >> 8;
    case OperAt::Field0: return static_cast<int>(op->u.row->f[0].imm);
    case OperAt::Field0Low: return static_cast<int>(op->u.row->f[0].imm & 0x0Fu);
    default: return 0;
    }
}

// The jump target of a branching site.
static inline QelOp *site_target(const QelOp *op) {
    return op->op == QEL_OP_CHECK_COMPARE ? op->u.row->f[2].target : op->u.row->f[3].target;
}

// How many values the site holds on the stack while its method runs.
static inline size_t site_held(const SiteInfo &si) { return si.kind == SiteKind::Attr ? 1 : 2; }

// The site's held values, borrowed: the method's arguments in order (b NULL
// for an Attr site).
static inline void site_operands(const QelOp *op, QelSegment *seg, PyObject **a, PyObject **b) {
    if (op->op == QEL_OP_ATTR || op->op == QEL_OP_FAST_ATTR) {
        *a = seg->objs[seg->len - 1];
        *b = nullptr;
        return;
    }
    PyObject *below = seg->objs[seg->len - 2], *top = seg->objs[seg->len - 1];
    if (op->op == QEL_OP_FAST_ITEM) {
        *a = top;
        *b = below;
    } else {
        *a = below;
        *b = top;
    }
}

// Releases the two held values (already off the segment) in the site's order.
static inline void site_release(const SiteInfo &si, PyObject *below, PyObject *top) {
    if (si.deeper_first) {
        Py_DECREF(below);
        Py_DECREF(top);
    } else {
        Py_DECREF(top);
        Py_DECREF(below);
    }
}

// Drops the held values in the site's order.
static inline void site_drop(QelEvalState *es, const SiteInfo &si) {
    QelSegment *seg = *es->block;
    if (!seg || seg->len < 2 || si.kind == SiteKind::Attr) [[unlikely]] {
        (void)qel_stack_drop_noerr_fast(es->block, site_held(si));
        return;
    }
    PyObject *below = seg->objs[seg->len - 2], *top = seg->objs[seg->len - 1];
    seg->len -= 2;
    site_release(si, below, top);
}

// The held values give way to the result r (stolen), released in the
// site's order.
static inline void site_place(QelEvalState *es, const SiteInfo &si, PyObject *r) {
    QelSegment *seg = *es->block;
    if (si.kind == SiteKind::Attr && seg && seg->len >= 1) {
        PyObject *obj = seg->objs[seg->len - 1];
        seg->objs[seg->len - 1] = r;
        Py_DECREF(obj);
        return;
    }
    if (!seg || seg->len < 2 || si.kind == SiteKind::Attr) [[unlikely]] {
        (void)qel_stack_drop_noerr_fast(es->block, site_held(si));
        (void)QelStack_PUSH(es->block, r);
        return;
    }
    PyObject *below = seg->objs[seg->len - 2], *top = seg->objs[seg->len - 1];
    seg->objs[seg->len - 2] = r;
    seg->len -= 1;
    site_release(si, below, top);
}

// site_place followed by the next instruction, for a release that may
// deallocate (val is the result).
[[gnu::cold]] static QelOpResult site_place_next(QelEvalState *es, void *insn, PyObject *val) {
    site_place(es, site_of(static_cast<QelOp *>(insn)), val);
    QEL_DISPATCH_NEXT(es, insn);
}

// The attribute name of an Attr site.
static inline PyObject *site_attr_name(const QelOp *op) {
    return op->op == QEL_OP_ATTR ? op->u.obj : op->u.row->f[1].obj;
}

// The site failed (an error is set): its held values go, and the error is
// raised at the site's instruction.
[[gnu::cold]] static QelOpResult site_fail(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    const SiteInfo &si = site_of(op);
    QelSegment *seg = *es->block;
    if (si.kind == SiteKind::Attr && seg && seg->len >= 1 && PyErr_Occurred()) {
        PyObject *exc = PyErr_GetRaisedException();
        qel_attr_error_context(&exc, seg->objs[seg->len - 1], site_attr_name(op));
        PyErr_SetRaisedException(exc);
    }
    site_drop(es, si);
    QEL_EXIT_RAISE(es, insn);
}

// ---------------------------------------------------------------------------
// The step

static inline QelOp *state_op(uintptr_t s) { return reinterpret_cast<QelOp *>(s & ~QEL_SPECIAL_STATE_BITS); }

// The frame received an error (the callable could not be called, or its
// awaitable result could not be settled): it is recorded as the demand
// drive's root would be, its counts are given back, it goes, and the error
// is raised at the site.
[[gnu::cold]] static QelOpResult special_resume_error(QelEvalState *es, void *state, PyObject *value) {
    uintptr_t s = reinterpret_cast<uintptr_t>(state);
    Py_XDECREF(value);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "special method: no result and no error");
    qel_eval_note_crossed_frame(es);
    if (!(s & QEL_SPECIAL_CLONE)) special_units_leave(special_ts(es), special_units(s));
    special_frame_pop(es);
    QEL_TAIL_RETURN site_fail(es, state_op(s), nullptr);
}

// A comparison site's answer once the drive's count is given back: the
// inversion of !=, the host's rest after NotImplemented, then the comparison's
// count; NULL with an error.
static PyObject *special_compare_answer(PyThreadState *ts, uintptr_t s, int cmp, PyObject *a,
                                        PyObject *b, PyObject *value) {
    bool counts = !(s & QEL_SPECIAL_CLONE);
    if (s & QEL_SPECIAL_INVERT) {
        if (value != Py_NotImplemented) {
            int truth = value == Py_True ? 1 : value == Py_False ? 0 : PyObject_IsTrue(value);
            Py_DECREF(value);
            value = truth < 0 ? nullptr : Py_NewRef(truth ? Py_False : Py_True);
        }
        if (counts) special_units_leave(ts, 1);
    }
    if (value == Py_NotImplemented) {
        Py_DECREF(value);
        value = special_compare_rest(cmp, a, b);
    }
    if (counts) special_units_leave(ts, 1);
    return value;
}

// Finishes a site whose answer needs more than placing the result: a binary
// NotImplemented, a comparison, a branch. The native frame is gone.
[[gnu::cold]] static QelOpResult special_resume_finish(QelEvalState *es, void *state,
                                                        PyObject *value) {
    uintptr_t s = reinterpret_cast<uintptr_t>(state);
    QelOp *op = state_op(s);
    const SiteInfo &si = site_of(op);
    int oper = site_oper(op, si);
    QelSegment *seg = *es->block;
    if (!seg || seg->len < 2) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_SystemError, "special method: the site's operands are gone");
        QEL_EXIT_RAISE(es, op);
    }
    PyObject *a, *b;
    site_operands(op, seg, &a, &b);
    if (si.kind == SiteKind::Binary) {
        Py_DECREF(value);
        value = special_binary_rest(oper, a, b, s);
    } else {
        value = special_compare_answer(special_ts(es), s, oper, a, b, value);
    }
    if (!value) QEL_TAIL_RETURN site_fail(es, op, nullptr);
    if (si.kind != SiteKind::Branch) {
        site_place(es, si, value);
        QEL_DISPATCH_NEXT(es, op);
    }
    int truth = value == Py_True ? 1 : value == Py_False ? 0 : PyObject_IsTrue(value);
    Py_DECREF(value);
    site_drop(es, si);
    if (truth < 0) QEL_EXIT_RAISE(es, op);
    if (truth) QEL_DISPATCH_NEXT(es, op);
    QEL_DISPATCH_OP(es, site_target(op));
}

// The step when the common path does not serve: the drive's count is given
// back, the frame goes by the general pop when need be, and the site is
// finished.
[[gnu::cold]] [[gnu::noinline]] static QelOpResult special_resume_slow(QelEvalState *es, void *state,
                                                                       PyObject *value) {
    uintptr_t s = reinterpret_cast<uintptr_t>(state);
    if (!value || PyErr_Occurred()) QEL_TAIL_RETURN special_resume_error(es, state, value);
    QelOp *op = state_op(s);
    if (!(s & QEL_SPECIAL_CLONE)) special_units_leave(special_ts(es), 1);
    special_frame_pop(es);
    const SiteInfo &si = site_of(op);
    if (si.kind != SiteKind::Item && si.kind != SiteKind::Attr &&
        (si.kind != SiteKind::Binary || value == Py_NotImplemented))
        QEL_TAIL_RETURN special_resume_finish(es, state, value);
    QEL_TAIL_RETURN site_place_next(es, op, value);
}

// The step: the method's result (settled, as the demand root settles it)
// comes back; the drive's count is given back, the frame goes, and the site
// places the result and goes on. The common case (a binary or item result
// taking the place of two values none of which this releases for good, the
// frame going back to its parking place) makes no call; anything else is
// the slow step's.
[[gnu::always_inline]] static inline QelOpResult special_resume_inline(QelEvalState *es, void *state,
                                                                       PyObject *value) {
    uintptr_t s = reinterpret_cast<uintptr_t>(state);
    PyThreadState *ts = es->tstate;
    if (!value || !ts || ts->current_exception) [[unlikely]]
        QEL_TAIL_RETURN special_resume_slow(es, state, value);
    QelOp *op = state_op(s);
    const SiteInfo &si = site_of(op);
    QelDynFrame *n = es->frame;
    QelDynNode *parent = n->parent;
    QelDynFrame *below = n->u.frame.back_frame;
    QelSegment **block = n->stack ? n->stack->back : nullptr;
    // A comparison whose answer is its method's (no inversion, no
    // NotImplemented) is placed like a binary result; a branch whose answer
    // is a bool decides at once.
    const bool plain = !(s & QEL_SPECIAL_INVERT) && value != Py_NotImplemented;
    const bool place = si.kind == SiteKind::Item || si.kind == SiteKind::Attr ||
                       (plain && si.kind != SiteKind::Branch);
    const bool branch = si.kind == SiteKind::Branch && plain && (value == Py_True || value == Py_False);
    if ((s & QEL_SPECIAL_CLONE) || es->dyn_top != n || !parent || !below || !block || !*block ||
        !parent->ns || special_parked || n->stack->len ||
        !(n->u.frame.frame_flags & QEL_FRAME_CACHE_SLOT) || !(place || branch)) [[unlikely]]
        QEL_TAIL_RETURN special_resume_slow(es, state, value);
    QelSegment *seg = *block;
    size_t len = seg->len;
    const size_t held = site_held(si);
    if (len < held) [[unlikely]]
        QEL_TAIL_RETURN special_resume_slow(es, state, value);
    // An Attr site's one held value is `top`; `lower` is then the object too,
    // released once only.
    PyObject *lower = seg->objs[len - held], *top = seg->objs[len - 1];
    if (held == 1 ? !qel_release_is_safe(top) : !el_can_unref2(lower, top)) [[unlikely]]
        QEL_TAIL_RETURN special_resume_slow(es, state, value);
    // An original frame runs in the drive that pushed it, which knows its
    // thread; the counts it gives back are the drive's and the comparison's.
    ts->c_recursion_remaining += (s & QEL_SPECIAL_COMPARE) ? 2 : 1;
    qel_dyn_load_returned_into(es, parent, below, block);
    // Parked off the chain; the next push sets every link and register
    // field again (the shared empty namespace is immortal: dropping it needs
    // no release).
    n->parent = nullptr;
    n->u.frame.cache_slot = nullptr;
    n->u.frame.frame_flags = 0;
    n->flags = 0;
    special_parked = n;
    if (branch) {
        // The bool is immortal: dropping it needs no release.
        seg->len = len - 2;
        qel_release_known_safe(lower);
        qel_release_known_safe(top);
        if (value == Py_True) QEL_DISPATCH_NEXT(es, op);
        QEL_DISPATCH_OP(es, site_target(op));
    }
    seg->objs[len - held] = value;
    seg->len = len - held + 1;
    if (held == 2) qel_release_known_safe(lower);
    qel_release_known_safe(top);
    QEL_DISPATCH_NEXT(es, op);
}

static QelOpResult special_resume(QelEvalState *es, void *state, PyObject *value) {
    QEL_TAIL_RETURN special_resume_inline(es, state, value);
}

extern "C" QelOpResult qel_special_return(QelEvalState *es, void *, PyObject *val) {
    QelDynFrame *n = es->frame;
    void *state = n->u.frame.resume_state;
    n->u.frame.resume_kind = nullptr;
    n->u.frame.resume_state = nullptr;
    QEL_TAIL_RETURN special_resume_inline(es, state, val);
}

void qel_special_error_leaving(QelDynFrame *n, PyObject **exc) {
    uintptr_t s = reinterpret_cast<uintptr_t>(n->u.frame.resume_state);
    if (!s) return;
    QelOp *op = state_op(s);
    if (site_of(op).kind != SiteKind::Attr) return;
    QelSegment **block = n->stack ? n->stack->back : nullptr;
    QelSegment *seg = block ? *block : nullptr;
    if (!seg || !seg->len) return;
    qel_attr_error_context(exc, seg->objs[seg->len - 1], site_attr_name(op));
}

// A frame dropped with its step armed (an error crossed it, or its chain was
// freed) gives back the counts it carries.
static void special_resume_clear(void *state) {
    uintptr_t s = reinterpret_cast<uintptr_t>(state);
    if (s & QEL_SPECIAL_CLONE) return;
    PyThreadState *ts = PyThreadState_GetUnchecked();
    if (ts) special_units_leave(ts, special_units(s));
}

// A copy made for a continuation carries no counts.
static void *special_resume_clone(void *state) {
    return reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(state) | QEL_SPECIAL_CLONE);
}

const QelResumeKind qel_special_resume_kind = {
    "special-method", special_resume, special_resume_clear, special_resume_clone, 1,
};

// ---------------------------------------------------------------------------
// The call

// The general call of the wrapped callable into the native frame (the
// current frame, armed), as the demand drive's entry call makes it: any
// evaluator callable, and a function whose frame cannot be entered from its
// cache.
[[gnu::cold]] [[gnu::noinline]] static QelOpResult special_call_general(QelEvalState *es, void *insn,
                                                                        PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelDynFrame *n = es->frame;
    PyObject *args[2];
    site_operands(op, *n->stack->back, &args[0], &args[1]);
    const size_t nargs = site_held(site_of(op));
    // Held across the call: host code it runs may re-initialise the demand.
    PyObject *w = Py_NewRef(reinterpret_cast<QelDemandObject *>(val)->wrapped);
    QelCallSlots *slots = nullptr;
    (void)QelCallable_CheckSlots(w, &slots);
    const QelResumeKind *kind = n->u.frame.resume_kind;
    void *state = n->u.frame.resume_state;
    QelOpResult res = qel_call_dispatch(es, slots, w, args, nargs, nullptr, 0);
    if (qel_call_kind_arms(res.kind)) {
        n->u.frame.resume_kind = kind;
        n->u.frame.resume_state = state;
    } else if (res.kind == QEL_RES_RETURN) {
        res = qel_entry_value(es, n, res.val, kind, state);
        if (res.kind == QEL_RES_RETURN) {
            QelEvalState_StageDelivery(es, res.val);
            res = qel_op_result(QEL_RES_REPROLOGUE);
        }
    }
    Py_DECREF(w);
    if (res.kind == QEL_RES_NORMAL) QEL_DISPATCH_PC(es);
    QEL_EXIT_RELAY(es, res);
}

// The native recursion counts could not all be taken at once: the host's
// checks one by one, with its messages; then the call goes on.
[[gnu::cold]] [[gnu::noinline]] static QelOpResult special_call_counted(QelEvalState *es, void *insn,
                                                                        PyObject *val);

// The native frame could not come from its parking place: a node is made.
[[gnu::cold]] [[gnu::noinline]] static QelOpResult special_call_new_frame(QelEvalState *es, void *insn,
                                                                          PyObject *val);

// The native frame's state for a call at `op` with the tag's flags.
static inline uintptr_t special_state(QelOp *op, uintptr_t tag) {
    return reinterpret_cast<uintptr_t>(op) | (tag & (QEL_SPECIAL_TAG_BITS & ~QEL_SPECIAL_COMPARING)) |
           ((tag & QEL_SPECIAL_COMPARING) << 4);
}

// The call once the counts are taken: the native frame is pushed (the
// parked node when Parked) and the method's frame entered from its
// function's cache, the Held (1 or 2) operands stored into its first slots;
// anything else takes the general call. `val` is the tagged demand.
template <bool Parked, size_t Held>
[[gnu::always_inline]] static inline QelOpResult special_call_enter(QelEvalState *es, void *insn,
                                                                   PyObject *val) {
    static_assert(Held == 1 || Held == 2);
    QelOp *op = static_cast<QelOp *>(insn);
    uintptr_t tag = reinterpret_cast<uintptr_t>(val);
    PyObject *demand = reinterpret_cast<PyObject *>(tag & ~QEL_SPECIAL_TAG_BITS);
    uintptr_t state = special_state(op, tag);
    QelDynFrame *n = special_parked;
    if constexpr (Parked) {
        special_parked = nullptr;
        n->ns = reinterpret_cast<PyObject *>(&qel_ns_empty_object);
    } else {
        n = qel_dynframe_new(es->dyn_top, nullptr, reinterpret_cast<PyObject *>(&qel_ns_empty_object));
        if (!n) [[unlikely]] {
            special_units_leave(es->tstate, special_units(state));
            QEL_TAIL_RETURN site_fail(es, op, nullptr);
        }
    }
    n->u.frame.frame_flags = QEL_FRAME_DENY_SUSPEND | QEL_FRAME_CACHE_SLOT | QEL_FRAME_DEMAND_ROOT;
    n->u.frame.cache_slot = &special_parked;
    n->u.frame.resume_kind = &qel_special_resume_kind;
    n->u.frame.resume_state = reinterpret_cast<void *>(state);
    QelSegment *seg = *es->block;
    PyObject *w = reinterpret_cast<QelDemandObject *>(demand)->wrapped;
    if (!QelFunction_Check(w)) [[unlikely]] {
        qel_dyn_push_ready_frame(es, n, 1);
        QEL_TAIL_RETURN special_call_general(es, op, demand);
    }
    QelFunction *f = qel_function_cast(w);
    QelCode *code = reinterpret_cast<QelCode *>(f->code);
    QelDynFrame *frame = f->cached_frame;
    QelNamespace *q = frame ? qel_ns_cast(frame->ns) : nullptr;
    // The method's frame is entered from its function's cache when it is a
    // simple function of Held formals whose first Held slots, and own-name
    // slot, take their values in place (raw and empty); anything else takes
    // the general call from the pushed native frame.
    if (f->simple_arity1 != static_cast<Py_ssize_t>(Held) + 1 ||
        f->bind_self_state == QEL_BIND_SELF_UNDECIDED ||
        !frame || !code || (code->flags & QEL_CODE_YIELDS) || es->recursion_limit < 2 || !frame->stack ||
        !qel_ns_is_raw(q, 0) || q->fast[0] || (Held == 2 && (!qel_ns_is_raw(q, 1) || q->fast[1])) ||
        (f->bind_self_state == QEL_BIND_SELF_STORE &&
         (f->self_slot < static_cast<Py_ssize_t>(Held) ||
          f->self_slot >= static_cast<Py_ssize_t>(q->u.fast.fast_locals) ||
          !qel_ns_is_raw(q, f->self_slot) || q->fast[f->self_slot]))) [[unlikely]] {
        qel_dyn_push_ready_frame(es, n, 1);
        QEL_TAIL_RETURN special_call_general(es, op, demand);
    }
    f->cached_frame = frame->u.frame.back_frame;
    PyObject *a, *b;
    site_operands(op, seg, &a, &b);
    q->fast[0] = Py_NewRef(a);
    if constexpr (Held == 2) q->fast[1] = Py_NewRef(b);
    if (f->bind_self_state == QEL_BIND_SELF_STORE) q->fast[f->self_slot] = Py_NewRef(w);
    frame->u.frame.fn = Py_NewRef(w);
    // Both frames linked at once, as qel_dyn_push_ready_frame links each:
    // the native frame at depth 1 above the site's frame, whose pc it saves,
    // then the method's at depth 2 denying suspension; the registers are the
    // method frame's.
    QelDynFrame *caller = es->frame;
    caller->u.frame.pc = es->pc;
    caller->u.frame.acting_pc = es->acting_pc;
    n->parent = es->dyn_top;
    n->node_id = 0;
    n->u.frame.depth = 1;
    n->u.frame.pc = 0;
    n->u.frame.acting_pc = 0;
    n->u.frame.back_frame = caller;
    n->stack->back = es->block;
    frame->parent = n;
    frame->node_id = 0;
    frame->u.frame.depth = 2;
    frame->u.frame.pc = 0;
    frame->u.frame.acting_pc = 0;
    frame->u.frame.back_frame = n;
    frame->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    frame->stack->back = &n->stack;
    es->block = &frame->stack;
    es->dyn_top = frame;
    es->frame = frame;
    if (frame->ns) es->namespace_ = frame->ns;
    es->code = code;
    es->pc = 0;
    es->acting_pc = 0;
    if (qel_eval_breaker_set(es)) QEL_TAIL_RETURN qel_eval_poll(es, nullptr, nullptr);
    QEL_DISPATCH_OP(es, &es->code->code[0]);
}

// The entry of the sites holding Held values: the counts are taken, then
// the call goes on from the parked native frame.
template <size_t Held>
[[gnu::always_inline]] static inline QelOpResult special_call(QelEvalState *es, void *insn,
                                                             PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    uintptr_t state = special_state(op, reinterpret_cast<uintptr_t>(val));
    qel_eval_sync_pc(es, op);
    // Each count the host takes passes while it finds the count at 0 or
    // above before taking it, so all of them pass when the first would
    // still pass after the others.
    PyThreadState *ts = es->tstate;
    int units = special_units(state);
    if (ts->c_recursion_remaining < units - 1) [[unlikely]]
        QEL_TAIL_RETURN special_call_counted(es, insn, val);
    ts->c_recursion_remaining -= units;
    if (!special_parked) [[unlikely]]
        QEL_TAIL_RETURN special_call_new_frame(es, insn, val);
    QEL_TAIL_RETURN special_call_enter<true, Held>(es, insn, val);
}

extern "C" QelOpResult qel_special_call(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN special_call<2>(es, insn, val);
}

extern "C" QelOpResult qel_special_call_attr(QelEvalState *es, void *insn, PyObject *val) {
    QEL_TAIL_RETURN special_call<1>(es, insn, val);
}

[[gnu::cold]] [[gnu::noinline]] static QelOpResult special_call_new_frame(QelEvalState *es, void *insn,
                                                                          PyObject *val) {
    if (site_held(site_of(static_cast<QelOp *>(insn))) == 1) {
        if (special_parked) QEL_TAIL_RETURN special_call_enter<true, 1>(es, insn, val);
        QEL_TAIL_RETURN special_call_enter<false, 1>(es, insn, val);
    }
    if (special_parked) QEL_TAIL_RETURN special_call_enter<true, 2>(es, insn, val);
    QEL_TAIL_RETURN special_call_enter<false, 2>(es, insn, val);
}

[[gnu::cold]] [[gnu::noinline]] static QelOpResult special_call_counted(QelEvalState *es, void *insn,
                                                                        PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    uintptr_t tag = reinterpret_cast<uintptr_t>(val);
    if (special_units_enter(es->tstate, special_state(op, tag)) < 0)
        QEL_TAIL_RETURN site_fail(es, op, nullptr);
    QEL_TAIL_RETURN special_call_new_frame(es, insn, val);
}

// ---------------------------------------------------------------------------
// The elector bodies

// Where a site's operands come from: the stack, a constant of the row, the
// instruction's own constant, a fast variable of the row.
enum class Src : uint8_t { Stack, Const, Operand, Fast };

template <Src S>
static inline PyObject *site_value(QelEvalState *es, const QelOp *op, int field, QelSegment *seg,
                                   size_t depth) {
    if constexpr (S == Src::Stack) {
        return seg->objs[seg->len - 1 - depth];
    } else if constexpr (S == Src::Operand) {
        return op->u.obj;
    } else if constexpr (S == Src::Const) {
        return op->u.row->f[field].obj;
    } else {
        return el_fast_peek(es, op->u.row->f[field].imm);
    }
}

// The operands of an elector instance body, borrowed (NULL for a fast
// variable that cannot be peeked).
template <Src L, Src R, int FL, int FR>
static inline void el_inst_operands(QelEvalState *es, const QelOp *op, QelSegment *seg, PyObject **a,
                                    PyObject **b) {
    *a = site_value<L>(es, op, FL, seg, R == Src::Stack ? 1 : 0);
    *b = site_value<R>(es, op, FR, seg, 0);
}

// The last step of an elector instance body (written where it runs, so
// that it ends in its tail call), its operands and target admitted: the
// method must be ready to run, and the operands the stack does not hold yet
// are pushed (held for the site until its work is over).
#define QEL_EL_INST_GO(es, insn, seg, a, b, t)                                                 \
    do {                                                                                       \
        constexpr size_t qi_pushes = (L == Src::Stack ? 0 : 1) + (R == Src::Stack ? 0 : 1);   \
        PyObject *qi_demand =                                                                  \
            reinterpret_cast<PyObject *>(reinterpret_cast<uintptr_t>(t) & ~QEL_SPECIAL_TAG_BITS); \
        if (!qel_special_ready((es), qi_demand) || (seg)->max - (seg)->len < qi_pushes)         \
            [[unlikely]]                                                                       \
            QEL_TAIL_RETURN el_decline((es), (insn), nullptr);                                 \
        if constexpr (L != Src::Stack) (seg)->objs[(seg)->len++] = Py_NewRef(a);               \
        if constexpr (R != Src::Stack) (seg)->objs[(seg)->len++] = Py_NewRef(b);               \
        QEL_TAIL_RETURN qel_special_call((es), (insn), (t));                                   \
    } while (0)

// An elector instance body whose right operand is of another type than the
// left: a right operand of a subclass is the host's first to ask, so the
// site declines; a binary site decides here, as the host's slot does before
// the left method runs, what follows a NotImplemented.
template <SiteKind K, Src L, Src R, int FL, int FR>
[[gnu::cold]] [[gnu::noinline]] static QelOpResult el_inst_mixed(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    PyObject *a, *b;
    el_inst_operands<L, R, FL, FR>(es, op, seg, &a, &b);
    PyTypeObject *ta = Py_TYPE(a), *tb = Py_TYPE(b);
    if (PyType_IsSubtype(tb, ta)) QEL_TAIL_RETURN el_decline(es, insn, nullptr);
    uintptr_t t = reinterpret_cast<uintptr_t>(val);
    if constexpr (K == SiteKind::Binary) {
        int oper = site_oper(op, site_of(op));
        // The left type's slot is the host's generic one (its method is a
        // demand): a right type with the same slot has its reflected method
        // tried by that slot, any other slot is tried next.
        void *slotw = binary_slot_of(tb, oper);
        t |= slotw == binary_slot_of(ta, oper) ? QEL_SPECIAL_OTHER : slotw ? QEL_SPECIAL_SLOTW : 0;
    }
    PyObject *tagged = reinterpret_cast<PyObject *>(t);
    QEL_EL_INST_GO(es, insn, seg, a, b, tagged);
}

// An elector instance body in code without cache slots: the target is the
// host's lookup for the left operand's type at every run.
template <SiteKind K, Src L, Src R, int FL, int FR>
[[gnu::cold]] [[gnu::noinline]] static QelOpResult el_inst_unslotted(QelEvalState *es, void *insn,
                                                                     PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    PyObject *a, *b;
    el_inst_operands<L, R, FL, FR>(es, op, seg, &a, &b);
    unsigned oper = static_cast<unsigned>(site_oper(op, site_of(op)));
    uintptr_t flags = 0;
    unsigned what = K == SiteKind::Item     ? QEL_MEMO_GETITEM
                    : K == SiteKind::Binary ? oper
                                            : QEL_MEMO_COMPARE + oper;
    PyObject *d = oper < QEL_MEMO_COMPARE ? qel_special_memo_target(Py_TYPE(a), what, &flags) : nullptr;
    if (!d) QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    PyObject *t = qel_special_tag(d, flags);
    if constexpr (K != SiteKind::Item) {
        if (Py_TYPE(b) != Py_TYPE(a)) QEL_TAIL_RETURN el_inst_mixed<K, L, R, FL, FR>(es, insn, t);
    }
    QEL_EL_INST_GO(es, insn, seg, a, b, t);
}

// One elector instance body: the left operand's exact type guarded, then the
// right operand's admitted and the method called. A miss counts; anything
// that keeps the method from running now declines to the generic body.
template <SiteKind K, Src L, Src R, int FL, int FR>
static inline QelOpResult el_inst_body(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    constexpr size_t on_stack = (L == Src::Stack ? 1 : 0) + (R == Src::Stack ? 1 : 0);
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (!seg || seg->len < on_stack) [[unlikely]]
        QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(on_stack));
    PyObject *a, *b;
    el_inst_operands<L, R, FL, FR>(es, op, seg, &a, &b);
    if (!a || !b) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    const QelCacheSlot *slot = qel_elector_slot(op);
    if (!slot) [[unlikely]]
        QEL_TAIL_RETURN el_inst_unslotted<K, L, R, FL, FR>(es, insn, nullptr);
    const QelInstanceTarget &it = slot->u.elector.inst;
    if (!qel_special_guard(it, Py_TYPE(a))) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);
    PyObject *t = qel_special_tag(it.target, it.flags);
    if constexpr (K != SiteKind::Item) {
        if (Py_TYPE(b) != Py_TYPE(a)) [[unlikely]]
            QEL_TAIL_RETURN el_inst_mixed<K, L, R, FL, FR>(es, insn, t);
    }
    QEL_EL_INST_GO(es, insn, seg, a, b, t);
}

// One stamped body per site, named for debuggers and profilers.
#define QEL_EL_INST(NAME, KIND, L, R, FL, FR)                                                   \
    extern "C" QelOpResult NAME(QelEvalState *es, void *insn, PyObject *val) {                  \
        QEL_TAIL_RETURN el_inst_body<SiteKind::KIND, Src::L, Src::R, FL, FR>(es, insn, val); \
    }

QEL_EL_INST(el_pair_inst, Binary, Stack, Stack, 0, 0)
QEL_EL_INST(el_operand_const_inst, Binary, Stack, Const, 0, 1)
QEL_EL_INST(el_operand_fast_inst, Binary, Stack, Fast, 0, 1)
QEL_EL_INST(el_fast_operand_const_inst, Binary, Fast, Const, 1, 2)
QEL_EL_INST(el_fast_operand_fast_inst, Binary, Fast, Fast, 1, 2)
QEL_EL_INST(el_object_compare_inst, Compare, Stack, Stack, 0, 0)
QEL_EL_INST(el_check_compare_inst, Compare, Stack, Stack, 0, 0)
QEL_EL_INST(el_item_const_inst, Item, Stack, Operand, 0, 0)
QEL_EL_INST(el_fast_item_const_inst, Item, Fast, Const, 0, 1)
#undef QEL_EL_INST
