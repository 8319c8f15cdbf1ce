// The constant-key item sites: container[key] read or written where the key
// is a constant of the code, the container on the stack or in a fast
// variable, and the stored value on the stack, a constant or a fast variable.
//
// Election gives a site a typed body for an exact dict (any key) and, when
// the key is an exact int of at most 63 bits, for an exact list (loads and
// stores) or an exact tuple (loads); the int key is decoded once into the
// slot's `index`. The list and tuple bodies read and write the item array
// directly and make no call on a hit (a release that may deallocate goes to
// a cold continuation); the dict bodies call the dict's own lookup and store.
// Everything else, and every miss and decline, runs the site's generic body
// through the host's item protocol. One template per body family, the site
// and the container kind as its parameters.
#include "eval/el_bodies.h"

#include "eval/el_special.h"
#include "eval/eval_item.h"

namespace {

// Where a site's container is: the stack top, the value below the top, or
// fast variable f0.
enum class ElCont : uint8_t { Top, Below, Fast };
// What a site does: a load, or a store of the stack top, of a constant or of
// a fast variable.
enum class ElVal : uint8_t { Load, Top, Const, Fast };
// The container kinds with typed bodies.
enum class ElKind : uint8_t { Dict, List, Tuple };

// One site: its container and value, the row field of its key (-1 for the
// instruction's operand object) and of its constant or fast value, and its
// generic body (also the target of its declines).
struct ElItemSite {
    ElCont cont;
    ElVal val;
    int8_t fkey;
    int8_t fval;
    QelThreadFn generic;
};

// The stack values a site reads in place: the container and a stacked value.
constexpr size_t el_stack_in(ElItemSite s) {
    return (s.cont == ElCont::Top ? 1 : 0) + (s.cont == ElCont::Below ? 2 : 0) +
           (s.cont == ElCont::Fast && s.val == ElVal::Top ? 1 : 0);
}

// The host type a kind's bodies accept, by identity (subclasses miss).
constexpr PyTypeObject *el_kind_type(ElKind k) {
    return k == ElKind::Dict ? &PyDict_Type : k == ElKind::List ? &PyList_Type : &PyTuple_Type;
}

// The site's constant key (borrowed from the code's pool).
template <ElItemSite S>
inline PyObject *el_key(const QelOp *op) {
    if constexpr (S.fkey < 0) {
        return op->u.obj;
    } else {
        return op->u.row->f[S.fkey].obj;
    }
}

// The container as the typed bodies and election see it (borrowed, NULL when
// a fast variable cannot be peeked); seg holds the site's stack values.
template <ElItemSite S>
inline PyObject *el_container(QelEvalState *es, const QelOp *op, QelSegment *seg) {
    if constexpr (S.cont == ElCont::Top) {
        return seg->objs[seg->len - 1];
    } else if constexpr (S.cont == ElCont::Below) {
        return seg->objs[seg->len - 2];
    } else {
        return el_fast_peek(es, op->u.row->f[0].imm);
    }
}

// The value a store site stores (borrowed, NULL when a fast variable cannot
// be peeked).
template <ElItemSite S>
inline PyObject *el_value(QelEvalState *es, const QelOp *op, QelSegment *seg) {
    if constexpr (S.val == ElVal::Top) {
        return seg->objs[seg->len - 1];
    } else if constexpr (S.val == ElVal::Const) {
        return op->u.row->f[S.fval].obj;
    } else {
        return el_fast_peek(es, op->u.row->f[S.fval].imm);
    }
}

// The element index of the pre-decoded key in a sequence of len items, or
// len or more when it lies outside: a negative key counts from the end, and
// one unsigned comparison then tests both bounds.
inline uint64_t el_seq_index(const QelOp *op, Py_ssize_t len) {
    int64_t i = op->slot->u.elector.index;
    if (i < 0) i += len;
    return static_cast<uint64_t>(i);
}

// ---- Cold continuations -----------------------------------------------------

// A dict lookup that found nothing: the lookup's own error when it raised,
// else KeyError for the key (in val); then the error exit.
[[gnu::cold, gnu::noinline]] QelOpResult el_item_const_absent(QelEvalState *es, void *insn,
                                                              PyObject *val) {
    if (!PyErr_Occurred()) qel_elector_set_key_error(val);
    QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
}

// The end of a store whose releases may deallocate: val (the replaced
// element, or NULL) is released, then the N top values, top first.
template <size_t N>
[[gnu::cold, gnu::noinline]] QelOpResult el_item_const_release_drop(QelEvalState *es, void *insn,
                                                                    PyObject *val) {
    Py_XDECREF(val);
    if constexpr (N != 0) (void)qel_stack_drop_noerr_fast(es->block, N);
    QEL_DISPATCH_NEXT(es, insn);
}

// ---- Typed bodies -------------------------------------------------------------

// A typed body: the pc brought up to date (host code a dict call runs is
// attributed to the instruction), the site's stack values located, the
// container's exact type tested (a miss otherwise, as is an unreadable fast
// variable), then the kind's work:
// - dict: the dict's own lookup or store. A container read from a fast
//   variable is held across the call, whose key hashing and comparison (and
//   a replaced value's release) may run host code that rebinds the variable.
// - list, tuple: the element at the decoded index read or replaced in the
//   item array; an index outside the sequence declines (the generic body
//   raises the host's IndexError). A release that might deallocate, and a
//   push that must grow the stack, continue in a cold function.
template <ElItemSite S, ElKind K>
inline QelOpResult el_item_const_typed(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    constexpr size_t n = el_stack_in(S);
    constexpr bool held = S.cont == ElCont::Fast;
    QelSegment *seg = nullptr;
    if constexpr (n != 0) {
        seg = el_segment(es, n);
        if (!seg) [[unlikely]]
            QEL_TAIL_RETURN el_cold_underrun(es, insn, el_bits_ll(n));
    }
    PyObject *cont = el_container<S>(es, op, seg);
    if (!cont || !Py_IS_TYPE(cont, el_kind_type(K))) [[unlikely]]
        QEL_TAIL_RETURN el_miss(es, insn, nullptr);

    if constexpr (K == ElKind::Dict && S.val == ElVal::Load) {
        PyObject *key = el_key<S>(op);
        if constexpr (held) Py_INCREF(cont);
        PyObject *item = PyDict_GetItemWithError(cont, key);
        Py_XINCREF(item);
        if constexpr (held) Py_DECREF(cont);
        if (!item) [[unlikely]]
            QEL_TAIL_RETURN el_item_const_absent(es, insn, key);
        if constexpr (S.cont == ElCont::Top) {
            // The container's place on the stack goes to the item.
            QelSegment *top = *es->block;
            top->objs[top->len - 1] = item;
            Py_DECREF(cont);
        } else {
            if (qel_stack_push_steal_fast(es->block, item) < 0) [[unlikely]]
                QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
        }
        QEL_DISPATCH_NEXT(es, insn);
    } else if constexpr (K == ElKind::Dict) {
        PyObject *value = el_value<S>(es, op, seg);
        if (!value) [[unlikely]]
            QEL_TAIL_RETURN el_miss(es, insn, nullptr);
        if constexpr (held) Py_INCREF(cont);
        int rc = PyDict_SetItem(cont, el_key<S>(op), value);
        if constexpr (held) Py_DECREF(cont);
        if (rc < 0) [[unlikely]]
            QEL_TAIL_RETURN el_cold_raise(es, insn, nullptr);
        if constexpr (n != 0) (void)qel_stack_drop_noerr_fast(es->block, n);
        QEL_DISPATCH_NEXT(es, insn);
    } else {
        Py_ssize_t len = Py_SIZE(cont);
        uint64_t i = el_seq_index(op, len);
        if (i >= static_cast<uint64_t>(len)) [[unlikely]]
            QEL_TAIL_RETURN S.generic(es, insn, nullptr);
        PyObject **items = K == ElKind::List ? reinterpret_cast<PyListObject *>(cont)->ob_item
                                             : reinterpret_cast<PyTupleObject *>(cont)->ob_item;
        if constexpr (S.val == ElVal::Load) {
            PyObject *item = Py_NewRef(items[i]);
            if constexpr (S.cont == ElCont::Top) {
                seg->objs[seg->len - 1] = item;
                if (!qel_release_is_safe(cont)) [[unlikely]]
                    QEL_TAIL_RETURN el_cold_release_next(es, insn, cont);
                qel_release_known_safe(cont);
                QEL_DISPATCH_NEXT(es, insn);
            } else {
                QelSegment *top = es->block ? *es->block : nullptr;
                if (!top || top->len >= top->max) [[unlikely]]
                    QEL_TAIL_RETURN el_cold_push_next(es, insn, item);
                top->objs[top->len++] = item;
                QEL_DISPATCH_NEXT(es, insn);
            }
        } else {
            PyObject *value = el_value<S>(es, op, seg);
            if (!value) [[unlikely]]
                QEL_TAIL_RETURN el_miss(es, insn, nullptr);
            PyObject *old = items[i];
            items[i] = Py_NewRef(value);
            // Each release is tested just before it is made, so that one
            // object met twice (the value stored into itself, a list holding
            // itself) is never dropped below its last reference without its
            // deallocation.
            if (!qel_release_is_safe(old)) [[unlikely]]
                QEL_TAIL_RETURN el_item_const_release_drop<n>(es, insn, old);
            qel_release_known_safe(old);
            if constexpr (n >= 1) {
                PyObject *top = seg->objs[seg->len - 1];
                if (!qel_release_is_safe(top)) [[unlikely]]
                    QEL_TAIL_RETURN el_item_const_release_drop<n>(es, insn, nullptr);
                seg->len--;
                qel_release_known_safe(top);
            }
            if constexpr (n == 2) {
                PyObject *below = seg->objs[seg->len - 1];
                if (!qel_release_is_safe(below)) [[unlikely]]
                    QEL_TAIL_RETURN el_item_const_release_drop<1>(es, insn, nullptr);
                seg->len--;
                qel_release_known_safe(below);
            }
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
}

// ---- Generic bodies -----------------------------------------------------------

// The common entry and tick, then the operation through the host's item
// protocol. Fast variables are read in full (an empty slot raises NameError,
// other cell kinds read by their own protocol) and released after the
// operation; stack operands stay on the stack when anything fails. The
// operands are read in the site's order: a fast value before the stack top
// it is stored into, the stack value before the container variable it is
// stored into, the container variable before the fast value.
template <ElItemSite S>
QelOpResult el_item_const_generic_run(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    el_generic_enter(es, op);
    constexpr size_t n = el_stack_in(S);
    QelNamespace *ns = qel_ns_cast(es->namespace_);
    PyObject *key = el_key<S>(op);
    PyObject *cont_own = nullptr, *value_own = nullptr;
    PyObject **v = nullptr;
    if constexpr (S.cont != ElCont::Fast && S.val == ElVal::Fast) {
        value_own = qel_ns_fast_deref(ns, op->u.row->f[S.fval].imm);
        if (!value_own) QEL_EXIT_RAISE_SYNCED(es);
    }
    if constexpr (n != 0) {
        v = qel_stack_tail_ptr_fast(es->block ? *es->block : nullptr, n);
        if (!v) {
            Py_XDECREF(value_own);
            QEL_EXIT_RAISE_SYNCED(es);
        }
    }
    if constexpr (S.cont == ElCont::Fast) {
        cont_own = qel_ns_fast_deref(ns, op->u.row->f[0].imm);
        if (!cont_own) QEL_EXIT_RAISE_SYNCED(es);
        if constexpr (S.val == ElVal::Fast) {
            value_own = qel_ns_fast_deref(ns, op->u.row->f[S.fval].imm);
            if (!value_own) {
                Py_DECREF(cont_own);
                QEL_EXIT_RAISE_SYNCED(es);
            }
        }
    }
    PyObject *cont = S.cont == ElCont::Fast ? cont_own : v[0];
    if constexpr (S.val == ElVal::Load) {
        PyObject *item = PyObject_GetItem(cont, key);
        Py_XDECREF(cont_own);
        if (!item) QEL_EXIT_RAISE_SYNCED(es);
        if constexpr (S.cont == ElCont::Top) {
            QelSegment *top = *es->block;
            PyObject *old = top->objs[top->len - 1];
            top->objs[top->len - 1] = item;
            Py_DECREF(old);
        } else {
            if (qel_stack_push_steal_fast(es->block, item) < 0) QEL_EXIT_RAISE_SYNCED(es);
        }
    } else {
        PyObject *value = S.val == ElVal::Top     ? v[n - 1]
                          : S.val == ElVal::Const ? op->u.row->f[S.fval].obj
                                                  : value_own;
        int rc = PyObject_SetItem(cont, key, value);
        Py_XDECREF(cont_own);
        Py_XDECREF(value_own);
        if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
        if constexpr (n != 0) (void)qel_stack_drop_noerr_fast(es->block, n);
    }
    QEL_DISPATCH_NEXT(es, insn);
}

// ---- Election -----------------------------------------------------------------

// The choice of a site: only an instruction with its slot elects a typed
// body. An exact dict takes the dict body whatever the key; an exact list
// (or, for a load, tuple) takes its body when the key is an exact int that
// fits in 63 bits, whose value then goes to the slot's index.
//
// A load whose container is an instance of a class with a compiled
// `__getitem__` takes the instance body (el_special.h), the container's type
// and the method kept in the slot.
template <ElItemSite S, QelThreadFn Dict, QelThreadFn List, QelThreadFn Tuple>
QelOpResult el_item_const_elect_run(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, op);
    constexpr bool has_tuple = Tuple != nullptr;
    QelThreadFn fn = S.generic;
    constexpr size_t n = S.cont == ElCont::Fast ? 0 : el_stack_in(S);
    QelSegment *seg = n ? el_segment(es, n) : nullptr;
    if (op->slot && (n == 0 || seg)) {
        PyObject *cont = el_container<S>(es, op, seg);
        long long index;
        if (!cont) {
        } else if (Py_IS_TYPE(cont, &PyDict_Type)) {
            fn = Dict;
        } else if ((Py_IS_TYPE(cont, &PyList_Type) ||
                    (has_tuple && Py_IS_TYPE(cont, &PyTuple_Type))) &&
                   qel_long_as_ll(el_key<S>(op), &index)) {
            op->slot->u.elector.index = index;
            fn = Py_IS_TYPE(cont, &PyList_Type) ? List : Tuple;
        } else if constexpr (S.val == ElVal::Load) {
            PyObject *demand = qel_special_getitem_target(Py_TYPE(cont));
            if (demand && qel_special_target_fill(&op->slot->u.elector.inst, Py_TYPE(cont), demand, 0))
                fn = S.cont == ElCont::Fast ? el_fast_item_const_inst : el_item_const_inst;
        }
    }
    fn = el_install(op, fn);
    QEL_TAIL_RETURN fn(es, insn, nullptr);
}

}  // namespace

// The eight sites: name, container, value, key field, value field, and
// whether a tuple body serves it (the loads).
#define QEL_EL_ITEM_CONST_SITES(X)                                  \
    X(item_const, Top, Load, -1, 0, true)                           \
    X(item_const_store, Below, Top, -1, 0, false)                   \
    X(item_const_store_const, Top, Const, 0, 1, false)              \
    X(item_const_store_fast, Top, Fast, 0, 1, false)                \
    X(fast_item_const, Fast, Load, 1, 0, true)                      \
    X(fast_item_const_store, Fast, Top, 1, 0, false)                \
    X(fast_item_const_store_const, Fast, Const, 1, 2, false)        \
    X(fast_item_const_store_fast, Fast, Fast, 1, 2, false)

// Each site's description and its named bodies: generic, dict, list, the
// tuple body for the loads, and the election routine.
#define QEL_EL_ITEM_CONST_DEFINE(SITE, CONT, VAL, FKEY, FVAL, TUPLE)                           \
    namespace {                                                                                \
    constexpr ElItemSite el_site_##SITE{ElCont::CONT, ElVal::VAL, FKEY, FVAL,                   \
                                        el_##SITE##_generic};                                  \
    }                                                                                          \
    extern "C" QelOpResult el_##SITE##_generic(QelEvalState *es, void *insn, PyObject *val) {  \
        QEL_TAIL_RETURN el_item_const_generic_run<el_site_##SITE>(es, insn, val);              \
    }                                                                                          \
    extern "C" QelOpResult el_##SITE##_dict(QelEvalState *es, void *insn, PyObject *val) {     \
        QEL_TAIL_RETURN el_item_const_typed<el_site_##SITE, ElKind::Dict>(es, insn, val);      \
    }                                                                                          \
    extern "C" QelOpResult el_##SITE##_list(QelEvalState *es, void *insn, PyObject *val) {     \
        QEL_TAIL_RETURN el_item_const_typed<el_site_##SITE, ElKind::List>(es, insn, val);      \
    }                                                                                          \
    QEL_EL_ITEM_CONST_TUPLE_##TUPLE(SITE)                                                      \
    extern "C" QelOpResult el_##SITE##_elect(QelEvalState *es, void *insn, PyObject *val) {    \
        QEL_TAIL_RETURN el_item_const_elect_run<el_site_##SITE, el_##SITE##_dict,              \
                                                el_##SITE##_list,                              \
                                                QEL_EL_ITEM_CONST_TUPLE_FN_##TUPLE(SITE)>(     \
            es, insn, val);                                                                    \
    }
#define QEL_EL_ITEM_CONST_TUPLE_true(SITE)                                                     \
    extern "C" QelOpResult el_##SITE##_tuple(QelEvalState *es, void *insn, PyObject *val) {    \
        QEL_TAIL_RETURN el_item_const_typed<el_site_##SITE, ElKind::Tuple>(es, insn, val);     \
    }
#define QEL_EL_ITEM_CONST_TUPLE_false(SITE)
#define QEL_EL_ITEM_CONST_TUPLE_FN_true(SITE) el_##SITE##_tuple
#define QEL_EL_ITEM_CONST_TUPLE_FN_false(SITE) nullptr

QEL_EL_ITEM_CONST_SITES(QEL_EL_ITEM_CONST_DEFINE)
