// The access opcodes (variables, attributes and items) stamped from one
// template per location kind. An opcode's shape says where its container,
// key and value come from and what it does with the location; its operands
// sit in the instruction when it has exactly one, else in its extra row in
// the order: operator (in-place), container or variable, key or attribute
// name, value. The common load and store shapes (an exact list or dict, an
// attribute the FIELD slot places) take direct paths ahead of the template's
// general one. The single-operand forms over a name or a fast slot (loads of
// one to four values, iteration, next, format, yield and return) are here too.
//
// Ownership: operands named by the instruction are read as new references
// and released before the handler leaves; stack operands are located in
// place and stay owned by the stack until they are dropped; a stored value
// from the stack is popped first and consumed by the store.
#pragma once

#include "lib.h"

#include <bit>

#include "eval/el_bodies.h"
#include "eval/el_special.h"
#include "eval/eval_cache.h"
#include "eval/eval_chain.h"
#include "eval/eval_item.h"
#include "eval/eval_obj.h"
#include "namespace.h"
#include "operator.h"
#include "property.h"
#include "opcode/handlers.h"
#include "opcode/object_ops.h"
#include "opcode/release.h"
#include "eval/eval_iter.h"
#include "ref.h"

namespace qel_access {

enum class Src : uint8_t { None, Stack, Var, Fast, Const };
enum class Loc : uint8_t { Attr, Item };
enum class Act : uint8_t { Load, Clear, Take, Ref, Store, Inplace };

// An access opcode's shape: container source, location kind, key source (Item
// only), action, value source (Store: the stored value; Inplace: Stack for a
// counted run of right operands, Const for one constant) and which of the
// instruction's cache slots serves the location.
struct Shape {
    Src c;
    Loc loc;
    Src k;
    Act act;
    Src v;
    uint8_t slot_ix;
};

constexpr bool named(Src s) {
    return s == Src::Var || s == Src::Fast || s == Src::Const;
}

// The positions of the operands in the instruction.
struct Layout {
    int f_cont, f_key, f_val, count;
};
constexpr Layout layout_of(Shape s) {
    int n = 0;
    if (s.act == Act::Inplace) n++;
    int fc = n;
    if (named(s.c)) n++;
    int fk = n;
    if (s.loc == Loc::Attr || named(s.k)) n++;
    int fv = n;
    if ((s.act == Act::Store || s.act == Act::Inplace) && named(s.v)) n++;
    return Layout{fc, fk, fv, n};
}

// Operand field `i` of an instruction with `count` operands.
template <int Count>
static inline PyObject *operand_obj(QelOp *op, int i) {
    if constexpr (Count == 1) {
        return op->u.obj;
    } else {
        return op->u.row->f[i].obj;
    }
}
template <int Count>
static inline uint32_t operand_imm(QelOp *op, int i) {
    if constexpr (Count == 1) {
        return op->arg;
    } else {
        return op->u.row->f[i].imm;
    }
}

// A new reference to a named operand: a name resolved in the frame
// namespace, a fast slot's value or a constant. NULL with an exception set.
template <Src S, int Count>
static inline PyObject *read_operand(QelEvalState *es, QelOp *op, int i) {
    if constexpr (S == Src::Var) {
        return frame_ns_deref(es, operand_obj<Count>(op, i));
    } else if constexpr (S == Src::Fast) {
        return qel_ns_fast_deref(qel_ns_cast(es->namespace_), operand_imm<Count>(op, i));
    } else {
        return Py_NewRef(operand_obj<Count>(op, i));
    }
}

// Replaces the `m` (0 to 2) located stack operands, the top values of the
// block's segment, by the result (stolen); with none it is pushed. 0, or -1
// when the push failed (the result is then released).
static inline int place_result(QelEvalState *es, size_t m, PyObject *x) {
    if (m == 2) {
        qel_stack_replace2_fast(es->block, x);
        return 0;
    }
    if (m == 1) {
        QelSegment *seg = *es->block;
        PyObject *old = seg->objs[seg->len - 1];
        seg->objs[seg->len - 1] = x;
        Py_DECREF(old);
        return 0;
    }
    return qel_stack_push_steal_fast(es->block, x);
}

// Releases the operands a failing handler still owns.
[[gnu::cold]] static inline void release3(PyObject *a, PyObject *b, PyObject *c) {
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(c);
}

// One attribute or item access opcode: the general path. It stays a function
// of its own, so that the registers it needs are never saved on the way
// through a handler's direct path.
template <Shape S>
[[gnu::noinline]] QelOpResult access_op(QelEvalState *es, void *insn, PyObject *) {
    constexpr Layout L = layout_of(S);
    constexpr bool counted = S.act == Act::Inplace && S.v == Src::Stack;
    // VAR_ATTR_STORE, FAST_ATTR_STORE and ATTR_STORE pop their value before
    // reading anything else.
    constexpr bool pop_value_first = S.act == Act::Store && S.v == Src::Stack && S.loc == Loc::Attr;
    constexpr bool pop_value = S.act == Act::Store && S.v == Src::Stack;
    // ATTR_CLEAR, ATTR_TAKE and ATTR_REF pop their object.
    constexpr bool pop_object = S.loc == Loc::Attr && S.c == Src::Stack &&
                                (S.act == Act::Clear || S.act == Act::Take || S.act == Act::Ref);
    constexpr size_t fixed_located = (S.c == Src::Stack && !pop_object ? 1 : 0) +
                                     (S.loc == Loc::Item && S.k == Src::Stack ? 1 : 0);

    QelOp *op = static_cast<QelOp *>(insn);
    QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
    PyObject *c_own = nullptr, *k_own = nullptr, *v_own = nullptr;
    PyObject *cont = nullptr, *key = nullptr, *name = nullptr, *x = nullptr;
    PyObject **located = nullptr;
    PyObject *const *rights = nullptr;
    size_t n = 0, nloc = 0;
    int oper = 0, rc = 0;
    qel_eval_sync_pc(es, insn);

    if constexpr (S.act == Act::Inplace) {
        if constexpr (counted) {
            uint32_t packed = operand_imm<L.count>(op, 0) & 0xFFFFu;
            oper = (int)(packed >> 8);
            n = packed & 0xFFu;
        } else {
            oper = (int)operand_imm<L.count>(op, 0);
            n = 1;
        }
    }
    if constexpr (pop_value_first) {
        v_own = qel_stack_pop_ref_fast(es->block);
        if (!v_own) goto fail;
    }
    if constexpr (named(S.c)) {
        c_own = read_operand<S.c, L.count>(es, op, L.f_cont);
        if (!c_own) goto fail;
        cont = c_own;
    }
    if constexpr (S.loc == Loc::Attr) {
        name = operand_obj<L.count>(op, L.f_key);
    } else if constexpr (named(S.k)) {
        k_own = read_operand<S.k, L.count>(es, op, L.f_key);
        if (!k_own) goto fail;
        key = k_own;
    }
    if constexpr ((S.act == Act::Store || S.act == Act::Inplace) && named(S.v)) {
        v_own = read_operand<S.v, L.count>(es, op, L.f_val);
        if (!v_own) goto fail;
        if constexpr (S.act == Act::Inplace) rights = &v_own;
    }
    if constexpr (pop_value && !pop_value_first) {
        v_own = qel_stack_pop_ref_fast(es->block);
        if (!v_own) goto fail;
    }
    if constexpr (pop_object) {
        c_own = qel_stack_pop_ref_fast(es->block);
        if (!c_own) goto fail;
        cont = c_own;
    }
    nloc = fixed_located + (counted ? n : 0);
    if (nloc) {
        located = qel_stack_tail_ptr_fast(*es->block, nloc);
        if (!located) goto fail;
        size_t at = 0;
        if constexpr (S.c == Src::Stack && !pop_object) cont = located[at++];
        if constexpr (S.loc == Loc::Item && S.k == Src::Stack) key = located[at++];
        if constexpr (counted) rights = located + at;
    }

    if constexpr (S.loc == Loc::Attr) {
        if constexpr (S.act == Act::Load) {
            x = qel_attr_load(slot, cont, name);
        } else if constexpr (S.act == Act::Clear) {
            rc = PyObject_DelAttr(cont, name);
        } else if constexpr (S.act == Act::Take) {
            x = PyObject_GetAttr(cont, name);
            if (x && PyObject_DelAttr(cont, name) < 0) Py_CLEAR(x);
        } else if constexpr (S.act == Act::Ref) {
            x = QelAttributeRef_New(name, cont, name);
        } else if constexpr (S.act == Act::Store) {
            rc = qel_field_store(slot, cont, name, v_own);
            v_own = nullptr;
        } else {
            // The right operands and a stack object go whatever the outcome.
            rc = qel_attr_inplace_cached(slot, cont, name, oper, rights, (Py_ssize_t)n);
            (void)qel_stack_drop_noerr_fast(es->block, nloc);
        }
    } else {
        if constexpr (S.act == Act::Load) {
            x = qel_item_load(slot, cont, key);
        } else if constexpr (S.act == Act::Clear) {
            rc = qel_item_clear(cont, key);
        } else if constexpr (S.act == Act::Take) {
            x = qel_item_take(cont, key);
        } else if constexpr (S.act == Act::Ref) {
            x = qel_item_ref(cont, key);
        } else if constexpr (S.act == Act::Store) {
            rc = qel_item_store(slot, cont, key, v_own);
            v_own = nullptr;
        } else {
            rc = qel_item_inplace(slot, cont, key, oper, rights, (Py_ssize_t)n);
            if (rc == 0) (void)qel_stack_drop_noerr_fast(es->block, nloc);
        }
    }

    if constexpr (S.act == Act::Load || S.act == Act::Take || S.act == Act::Ref) {
        if (!x) goto fail;
        if (place_result(es, nloc, x) < 0) goto fail;
    } else {
        if (rc < 0) goto fail;
        if constexpr (S.act != Act::Inplace) {
            if (nloc) (void)qel_stack_drop_noerr_fast(es->block, nloc);
        }
    }
    Py_XDECREF(c_own);
    Py_XDECREF(k_own);
    Py_XDECREF(v_own);
    QEL_DISPATCH_NEXT(es, insn);

fail:
    release3(c_own, k_own, v_own);
    QEL_EXIT_RAISE_SYNCED(es);
}

// ---- Direct paths ------------------------------------------------------------
//
// The common shapes of the load and store sites are served before the general
// path: an exact list under a compact int index within its bounds, an exact
// dict, and an attribute the FIELD slot places in the object's inline values
// or a member slot. Each gives exactly what the body or cache entry the
// general path would run answers, and leaves everything else (including the
// first run that fills a slot) to it. The list and attribute paths make no
// call: a release that may deallocate, a push that must grow the stack and the
// dict lookup continue by a tail call into a function of their own, so that
// the direct path saves no registers and its dispatch stays a jump. The
// handlers are entered without a `val`, so its register is free throughout.

// True when the direct paths serve the shape: loads and stores from the stack,
// fast slots and constants (names are resolved by the general path), item
// keys other than constants, and the in-place update of an attribute of a
// stack object.
constexpr bool direct_shape(Shape s) {
    // ATTR_INPLACE: the object and a counted run of right operands on the stack.
    if (s.act == Act::Inplace)
        return s.c == Src::Stack && s.loc == Loc::Attr && s.v == Src::Stack;
    if (s.act != Act::Load && s.act != Act::Store) return false;
    if (s.c != Src::Stack && s.c != Src::Fast) return false;
    if (s.loc == Loc::Item && s.k != Src::Stack && s.k != Src::Fast) return false;
    if (s.act == Act::Store) {
        if (s.v != Src::Stack && s.v != Src::Fast && s.v != Src::Const) return false;
        if (s.loc == Loc::Attr && s.v != Src::Stack) return false;
    }
    return true;
}

// The number of the shape's operands that lie on the stack: container and key
// below, a stored value on top.
constexpr size_t stack_operands(Shape s) {
    return (s.c == Src::Stack ? 1 : 0) + (s.loc == Loc::Item && s.k == Src::Stack ? 1 : 0) +
           (s.act == Act::Store && s.v == Src::Stack ? 1 : 0);
}

// A borrowed view of a container, key or value operand for the direct paths:
// a stack operand at its depth below the top of `seg`, a fast slot's value
// (NULL when empty or another kind of cell) or a constant.
template <Src Source, int Count>
static inline PyObject *peek_operand(QelEvalState *es, QelOp *op, int field, QelSegment *seg,
                                     size_t depth) {
    if constexpr (Source == Src::Stack) {
        return seg->objs[seg->len - 1 - depth];
    } else if constexpr (Source == Src::Fast) {
        return qel_ns_fast_peek(qel_ns_cast(es->namespace_), operand_imm<Count>(op, field));
    } else {
        return operand_obj<Count>(op, field);
    }
}

// The container and key (or object) of a direct site, borrowed; false when a
// fast slot holds no value.
template <Shape S>
static inline bool peek_target(QelEvalState *es, QelOp *op, QelSegment *seg, PyObject **cont,
                               PyObject **key) {
    constexpr Layout L = layout_of(S);
    constexpr size_t vdepth = S.act == Act::Store && S.v == Src::Stack ? 1 : 0;
    constexpr size_t kdepth = vdepth;
    constexpr size_t cdepth = kdepth + (S.loc == Loc::Item && S.k == Src::Stack ? 1 : 0);
    *cont = peek_operand<S.c, L.count>(es, op, L.f_cont, seg, cdepth);
    if constexpr (S.loc == Loc::Item) {
        *key = peek_operand<S.k, L.count>(es, op, L.f_key, seg, kdepth);
        return *cont && *key;
    } else {
        *key = nullptr;
        return *cont != nullptr;
    }
}

// The place of the attribute a FIELD slot locates on obj, or NULL: the slot
// describes obj's exact type at its current version, and the place is a
// member slot or a usable entry of the inline values. For an in-place update
// (Inplace) the place also holds a value, and an inline value belongs to an
// object that has no dictionary (a dictionary must see every change through
// its own operations). A hit resets the slot's misses when Hit, as the
// general path's hit test does.
template <bool Inplace, bool Hit>
static inline PyObject **field_guard(QelCacheSlot *slot, PyObject *obj,
                                     QelFieldMode *mode_out = nullptr) {
    if (!slot) return nullptr;
    PyTypeObject *tp = Py_TYPE(obj);
    QelFieldMode mode;
    uint32_t index;
    if (slot->kind == QEL_CACHE_FIELD) {
        QelFieldCache &f = slot->u.field;
        if (f.type != tp || f.type_version != tp->tp_version_tag) return nullptr;
        mode = f.mode;
        index = f.index;
    } else if (slot->kind == QEL_CACHE_FIELD_POLY) {
        if (!qel_field_poly_find(slot, tp, &mode, &index)) return nullptr;
    } else {
        return nullptr;
    }
    PyObject **place;
    if (mode == QEL_FIELD_SLOT) {
        place = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(obj) + index);
    } else if (mode == QEL_FIELD_INSTANCE_VALUE) {
        if (Inplace && qel_field_dict_made(obj)) return nullptr;
        PyDictValues *values = _PyObject_InlineValues(obj);
        if (!values->valid || index >= values->capacity) return nullptr;
        place = &values->values[index];
    } else {
        return nullptr;
    }
    if (Inplace && !*place) return nullptr;
    if (Hit && slot->kind == QEL_CACHE_FIELD && slot->u.field.misses) slot->u.field.misses = 0;
    if (mode_out) *mode_out = mode;
    return place;
}

// The place of the attribute a FIELD slot locates on obj, a hit resetting
// the slot's misses; *mode_out (when given) is the place's mode.
static inline PyObject **field_hit(QelCacheSlot *slot, PyObject *obj,
                                   QelFieldMode *mode_out = nullptr) {
    return field_guard<false, true>(slot, obj, mode_out);
}

// The place an in-place update may rewrite directly, a hit resetting the
// slot's misses.
static inline PyObject **field_inplace_hit(QelCacheSlot *slot, PyObject *obj) {
    return field_guard<true, true>(slot, obj);
}

// The place an in-place update may rewrite directly; the slot's misses are
// left as they are. *mode_out (when given) is the place's mode.
static inline PyObject **field_inplace_place(QelCacheSlot *slot, PyObject *obj,
                                             QelFieldMode *mode_out = nullptr) {
    return field_guard<true, false>(slot, obj, mode_out);
}

// Cold continuations of the direct paths. Each finishes what the direct path
// began with calls it could not make itself, then continues.

// Pushes val (a new reference) through the stack unit, which may grow it.
[[gnu::cold]] inline QelOpResult cold_push_next(QelEvalState *es, void *insn, PyObject *val) {
    if (QelStack_PUSH(es->block, val) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

// Replaces the M (1 or 2) top values by val (stolen), releasing them top first.
template <size_t M>
[[gnu::cold]] QelOpResult cold_place_next(QelEvalState *es, void *insn, PyObject *val) {
    (void)place_result(es, M, val);
    QEL_DISPATCH_NEXT(es, insn);
}

// Releases val (when there is one), then drops the N top values top first.
template <size_t N>
[[gnu::cold]] QelOpResult cold_release_drop_next(QelEvalState *es, void *insn, PyObject *val) {
    Py_XDECREF(val);
    if constexpr (N > 0) (void)qel_stack_drop_noerr_fast(es->block, N);
    QEL_DISPATCH_NEXT(es, insn);
}

// What a direct path continues with: the next instruction (no function), or
// a cold continuation with its `val`.
struct Next {
    QelThreadFn fn;
    PyObject *val;
};

// Drops the N top values (the stack operands a store leaves) top first,
// inline while no release can deallocate. The length is kept in a local and
// written once (the caller passes the current length): a reference count store could alias it, which would reload it
// after every release.
template <size_t N>
static inline Next drop_operands(QelSegment *seg, size_t len) {
    static_assert(N <= 2, "a direct site leaves at most two stack operands");
    if constexpr (N >= 1) {
        if (!qel_release_unless_last(seg->objs[len - 1])) [[unlikely]]
            return Next{cold_release_drop_next<N>, nullptr};
        if constexpr (N >= 2) {
            if (!qel_release_unless_last(seg->objs[len - 2])) [[unlikely]] {
                seg->len = len - 1;
                return Next{cold_release_drop_next<N - 1>, nullptr};
            }
        }
        seg->len = len - N;
    }
    return Next{nullptr, nullptr};
}

// Places a load's result x (a new reference) where the general path puts it:
// pushed, or in place of the located stack operands, released top first. As
// above, the caller passes the length it read.
template <size_t M>
static inline Next place_load(QelSegment *seg, size_t len, PyObject *x) {
    if constexpr (M == 0) {
        if (len >= seg->max) [[unlikely]]
            return Next{cold_push_next, x};
        seg->objs[len] = x;
        seg->len = len + 1;
    } else if constexpr (M == 1) {
        PyObject **top = &seg->objs[len - 1];
        if (!qel_release_unless_last(*top)) [[unlikely]]
            return Next{cold_place_next<1>, x};
        *top = x;
    } else {
        if (!qel_release_unless_last(seg->objs[len - 1])) [[unlikely]]
            return Next{cold_place_next<2>, x};
        if (!qel_release_unless_last(seg->objs[len - 2])) [[unlikely]] {
            seg->len = len - 1;
            return Next{cold_place_next<1>, x};
        }
        seg->objs[len - 2] = x;
        seg->len = len - 1;
    }
    return Next{nullptr, nullptr};
}

// Continues as a direct path's Next says.
#define QEL_ACCESS_CONTINUE(es, insn, next)                            \
    do {                                                               \
        Next n_ = (next);                                              \
        if (n_.fn) [[unlikely]]                                        \
            QEL_TAIL_RETURN n_.fn((es), (insn), n_.val);               \
        QEL_DISPATCH_NEXT((es), (insn));                               \
    } while (0)

template <Shape S>
[[gnu::noinline]] QelOpResult item_load_instance(QelEvalState *es, void *insn, PyObject *val);

// An item load at a direct site whose container is an instance of a class
// with a compiled `__getitem__`: the method runs in this drive
// (el_special.h), container and key held on the stack while it runs (for
// FAST_ITEM the key below the container). The site's ITEM slot keeps the
// container's type and the method once it has seen them
// (qel_special_item_elect): an empty slot, or none, looks the method up; a
// slot holding anything else takes the general path, which counts its miss.
template <Shape S>
[[gnu::noinline]] QelOpResult item_load_instance_lookup(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
    QelSegment *seg = *es->block;
    PyObject *cont, *key;
    (void)peek_target<S>(es, op, seg, &cont, &key);
    PyObject *t = nullptr;
    if ((!slot || slot->kind == QEL_CACHE_EMPTY) &&
        PyType_HasFeature(Py_TYPE(cont), Py_TPFLAGS_HEAPTYPE)) {
        t = qel_special_getitem_admit(es, cont);
    }
    if (!t) QEL_TAIL_RETURN access_op<S>(es, insn, val);
    if (slot) (void)qel_special_item_elect(slot, Py_TYPE(cont), t);
    QEL_TAIL_RETURN item_load_instance<S>(es, insn, t);
}

// `val` is the demand when the lookup just found it, else NULL and the
// slot's target is read; the operands the stack does not hold yet are
// pushed and the method called.
template <Shape S>
[[gnu::noinline]] QelOpResult item_load_instance(QelEvalState *es, void *insn, PyObject *val) {
    constexpr size_t pushes = (S.c == Src::Stack ? 0 : 1) + (S.k == Src::Stack ? 0 : 1);
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    PyObject *cont, *key;
    (void)peek_target<S>(es, op, seg, &cont, &key);
    if (!val) {
        QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
        if (!slot || slot->kind != QEL_CACHE_ITEM || slot->u.item.fn.load != qel_item_inst_load)
            QEL_TAIL_RETURN item_load_instance_lookup<S>(es, insn, nullptr);
        const QelInstanceTarget &it = slot->u.item.inst;
        if (!qel_special_guard(it, Py_TYPE(cont)) || !qel_special_ready(es, it.target)) [[unlikely]]
            QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
        val = it.target;
    }
    if (seg->max - seg->len < pushes) [[unlikely]]
        QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
    if constexpr (S.c != Src::Stack) seg->objs[seg->len++] = Py_NewRef(cont);
    if constexpr (S.k != Src::Stack) seg->objs[seg->len++] = Py_NewRef(key);
    QEL_TAIL_RETURN qel_special_call(es, insn, val);
}

// The store both direct store sites end in: the value is popped (a stack
// value) or held (a slot's), container and key from fast slots are held
// across the host code the store may run, `store` is made, the value is
// consumed, and the stack operands are dropped once it is stored. The pc
// is synced; the store's answer (-1 with an exception set) is returned.
template <Shape S, int (*Store)(PyObject *, PyObject *, PyObject *)>
[[gnu::always_inline]] inline int store_held(QelEvalState *es, void *insn, QelSegment *seg, PyObject *cont,
                                             PyObject *key, PyObject *value) {
    constexpr size_t left = stack_operands(S) - (S.v == Src::Stack ? 1 : 0);
    qel_eval_sync_pc(es, insn);
    if constexpr (S.v == Src::Stack) {
        seg->len--;
    } else {
        Py_INCREF(value);
    }
    if constexpr (S.c != Src::Stack) Py_INCREF(cont);
    if constexpr (S.k != Src::Stack) Py_INCREF(key);
    int rc = Store(cont, key, value);
    Py_DECREF(value);
    if constexpr (S.k != Src::Stack) Py_DECREF(key);
    if constexpr (S.c != Src::Stack) Py_DECREF(cont);
    if (rc < 0) return rc;
    if constexpr (left > 0) (void)qel_stack_drop_noerr_fast(es->block, left);
    return 0;
}

// The list's own slice assignment, as the store of list_slice_store_next.
inline int list_slice_assign(PyObject *list, PyObject *slice, PyObject *value) {
    return PyList_Type.tp_as_mapping->mp_ass_subscript(list, slice, value);
}

// An exact list under an exact slice at a direct site: the list's own
// subscript, the one the protocol's PyObject_GetItem and PyObject_SetItem
// reach for these operands (a copy of the slice for a load; for a store the
// slice's assignment, extended slices included, with the host's errors).
// The slice's bounds may run host code (__index__): the pc is synced, and
// operands from fast slots are held, as the host code may rebind the slot.
// A load's result takes the place of the stack operands; a stored value is
// popped first and consumed, and the stack operands are dropped once it is
// stored.
template <Shape S>
[[gnu::noinline]] QelOpResult list_slice_load_next(QelEvalState *es, void *insn, PyObject *) {
    constexpr size_t m = stack_operands(S);
    QelOp *op = static_cast<QelOp *>(insn);
    PyObject *cont, *key;
    (void)peek_target<S>(es, op, *es->block, &cont, &key);
    qel_eval_sync_pc(es, insn);
    if constexpr (S.c != Src::Stack) Py_INCREF(cont);
    if constexpr (S.k != Src::Stack) Py_INCREF(key);
    PyObject *x = PyList_Type.tp_as_mapping->mp_subscript(cont, key);
    if constexpr (S.k != Src::Stack) Py_DECREF(key);
    if constexpr (S.c != Src::Stack) Py_DECREF(cont);
    if (!x || place_result(es, m, x) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

template <Shape S>
[[gnu::noinline]] QelOpResult list_slice_store_next(QelEvalState *es, void *insn, PyObject *) {
    constexpr Layout L = layout_of(S);
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    PyObject *cont, *key;
    (void)peek_target<S>(es, op, seg, &cont, &key);
    PyObject *value = peek_operand<S.v, L.count>(es, op, L.f_val, seg, 0);
    if (store_held<S, list_slice_assign>(es, insn, seg, cont, key, value) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// The exact dict load of a direct site: the dict body's lookup, with container
// and key held across the host code a key's __hash__ and __eq__ may run; an
// absent key raises the dict's KeyError, a failing lookup its own error. Any
// other operands go to the general path.
template <Shape S>
[[gnu::noinline]] QelOpResult dict_load_next(QelEvalState *es, void *insn, PyObject *val) {
    constexpr size_t m = stack_operands(S);
    QelOp *op = static_cast<QelOp *>(insn);
    const QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
    PyObject *cont, *key, *item;
    (void)peek_target<S>(es, op, *es->block, &cont, &key);
    if (!PyDict_CheckExact(cont)) QEL_TAIL_RETURN item_load_instance<S>(es, insn, nullptr);
    if (slot && (slot->kind != QEL_CACHE_ITEM || slot->u.item.fn.load != qel_item_dict_load)) {
        QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
    }
    qel_eval_sync_pc(es, insn);
    // The stack keeps its operands alive; a fast slot's value is held, as the
    // host code may rebind the slot.
    if constexpr (S.c != Src::Stack) Py_INCREF(cont);
    if constexpr (S.k != Src::Stack) Py_INCREF(key);
    int found = PyDict_GetItemRef(cont, key, &item);
    if (found == 0) qel_elector_set_key_error(key);
    if constexpr (S.k != Src::Stack) Py_DECREF(key);
    if constexpr (S.c != Src::Stack) Py_DECREF(cont);
    if (found <= 0 || place_result(es, m, item) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// The exact dict store of a direct site: the dict body's insertion, with
// container and key held across the host code it may run; the value is
// consumed, and the stack operands are dropped once it is stored. Any other
// operands go to the general path.
template <Shape S>
[[gnu::noinline]] QelOpResult dict_store_next(QelEvalState *es, void *insn, PyObject *val) {
    constexpr Layout L = layout_of(S);
    QelOp *op = static_cast<QelOp *>(insn);
    const QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
    QelSegment *seg = *es->block;
    PyObject *cont, *key, *value;
    (void)peek_target<S>(es, op, seg, &cont, &key);
    value = peek_operand<S.v, L.count>(es, op, L.f_val, seg, 0);
    if (!value || !PyDict_CheckExact(cont) ||
        (slot && (slot->kind != QEL_CACHE_ITEM || slot->u.item.fn.store != qel_item_dict_store))) {
        QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
    }
    if (store_held<S, PyDict_SetItem>(es, insn, seg, cont, key, value) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// An item load at a direct site.
template <Shape S>
static inline QelOpResult item_load_direct(QelEvalState *es, void *insn, PyObject *val) {
    constexpr size_t m = stack_operands(S);
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = es->block ? *es->block : nullptr;
    PyObject *cont, *key;
    if (seg && seg->len >= m && peek_target<S>(es, op, seg, &cont, &key)) [[likely]] {
        const QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
        if (slot && (slot->kind != QEL_CACHE_ITEM || slot->u.item.fn.load != qel_item_list_load)) {
            if (slot->kind == QEL_CACHE_ITEM && slot->u.item.fn.load == qel_item_inst_load)
                QEL_TAIL_RETURN item_load_instance<S>(es, insn, nullptr);
            if (PyList_CheckExact(cont) && PySlice_Check(key))
                QEL_TAIL_RETURN list_slice_load_next<S>(es, insn, nullptr);
            QEL_TAIL_RETURN dict_load_next<S>(es, insn, nullptr);
        }
        Py_ssize_t i;
        if (qel_item_list_index(cont, key, &i)) {
            size_t len = seg->len;
            PyObject *x = PyList_GET_ITEM(cont, i);
            Py_INCREF(x);
            QEL_ACCESS_CONTINUE(es, insn, place_load<m>(seg, len, x));
        }
        if (PyList_CheckExact(cont) && PySlice_Check(key))
            QEL_TAIL_RETURN list_slice_load_next<S>(es, insn, nullptr);
        QEL_TAIL_RETURN dict_load_next<S>(es, insn, nullptr);
    }
    QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
}

// An item store at a direct site: the list element is replaced by the value
// (the stack's reference moves into the list), the old element is released,
// then the stack operands.
template <Shape S>
static inline QelOpResult item_store_direct(QelEvalState *es, void *insn, PyObject *val) {
    constexpr Layout L = layout_of(S);
    constexpr size_t m = stack_operands(S);
    constexpr size_t left = m - (S.v == Src::Stack ? 1 : 0);
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = es->block ? *es->block : nullptr;
    PyObject *cont, *key, *value;
    if (seg && seg->len >= m && peek_target<S>(es, op, seg, &cont, &key)) [[likely]] {
        const QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
        value = peek_operand<S.v, L.count>(es, op, L.f_val, seg, 0);
        if (slot &&
            (slot->kind != QEL_CACHE_ITEM || slot->u.item.fn.store != qel_item_list_store)) {
            if (value && PyList_CheckExact(cont) && PySlice_Check(key))
                QEL_TAIL_RETURN list_slice_store_next<S>(es, insn, nullptr);
            QEL_TAIL_RETURN dict_store_next<S>(es, insn, nullptr);
        }
        Py_ssize_t i;
        if (value && qel_item_list_index(cont, key, &i)) {
            size_t len = seg->len;
            if constexpr (S.v == Src::Stack) {
                seg->len = --len;
            } else {
                Py_INCREF(value);
            }
            PyObject *old = PyList_GET_ITEM(cont, i);
            PyList_SET_ITEM(cont, i, value);
            if (!qel_release_unless_last(old)) [[unlikely]]
                QEL_TAIL_RETURN cold_release_drop_next<left>(es, insn, old);
            QEL_ACCESS_CONTINUE(es, insn, drop_operands<left>(seg, len));
        }
        if (value && PyList_CheckExact(cont) && PySlice_Check(key))
            QEL_TAIL_RETURN list_slice_store_next<S>(es, insn, nullptr);
        QEL_TAIL_RETURN dict_store_next<S>(es, insn, nullptr);
    }
    QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
}

// A property read at an attribute load site: the getter of the property the
// site's FIELD slot keeps (PROPERTY, for the object's exact type at its
// version tag), or, at a site without slots, of the property the host's
// lookup finds (qel_attr_memo_property), runs in this drive
// (qel_special_call_attr) when it is a demand around an evaluator callable
// that can run now. The object is held on the stack (pushed by FAST_ATTR;
// ATTR's already lies there) and the getter's result takes its place.
// Anything else takes the general path, which counts a miss.
template <Shape S>
[[gnu::noinline]] QelOpResult attr_property_next(QelEvalState *es, void *insn, PyObject *val) {
    constexpr Layout L = layout_of(S);
    QelOp *op = static_cast<QelOp *>(insn);
    QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
    QelSegment *seg = *es->block;
    PyObject *obj, *unused;
    (void)peek_target<S>(es, op, seg, &obj, &unused);
    PyObject *descr;
    if (slot) {
        QelFieldCache &f = slot->u.field;
        PyTypeObject *tp = Py_TYPE(obj);
        if (f.type != tp || f.type_version != tp->tp_version_tag) [[unlikely]]
            QEL_TAIL_RETURN access_op<S>(es, insn, val);
        descr = f.descr;
        if (f.misses) f.misses = 0;
    } else {
        descr = qel_attr_memo_property(Py_TYPE(obj), operand_obj<L.count>(op, L.f_key));
    }
    PyObject *demand = descr ? qel_property_getter_demand(descr) : nullptr;
    if (!demand || !qel_special_ready(es, demand)) [[unlikely]]
        QEL_TAIL_RETURN access_op<S>(es, insn, val);
    if constexpr (S.c != Src::Stack) {
        if (seg->len >= seg->max) [[unlikely]]
            QEL_TAIL_RETURN access_op<S>(es, insn, val);
        seg->objs[seg->len++] = Py_NewRef(obj);
    }
    QEL_TAIL_RETURN qel_special_call_attr(es, insn, demand);
}

// An attribute load at a direct site whose FIELD slot places the attribute.
template <Shape S>
static inline QelOpResult attr_load_direct(QelEvalState *es, void *insn, PyObject *val) {
    constexpr size_t m = stack_operands(S);
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = es->block ? *es->block : nullptr;
    PyObject *obj, *unused;
    if (seg && seg->len >= m && peek_target<S>(es, op, seg, &obj, &unused)) [[likely]] {
        QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
        PyObject **place = field_hit(slot, obj);
        if (place && *place) {
            PyObject *x = *place;
            Py_INCREF(x);
            QEL_ACCESS_CONTINUE(es, insn, place_load<m>(seg, seg->len, x));
        }
        // A class attribute the slot's METHOD entry keeps, not shadowed by
        // the instance.
        if (slot && slot->kind == QEL_CACHE_METHOD) {
            QelMethodCache &mc = slot->u.method;
            PyTypeObject *tp = Py_TYPE(obj);
            if (mc.mode == QEL_METHOD_DIRECT_OBJECT_GUARDED && method_guard_ok(mc, tp) &&
                method_slot_unshadowed(mc, obj, tp)) {
                PyObject *x = mc.resolved;
                Py_INCREF(x);
                if (mc.misses) mc.misses = 0;
                QEL_ACCESS_CONTINUE(es, insn, place_load<m>(seg, seg->len, x));
            }
        }
        // A property whose getter may run in this drive: the slot's entry, or
        // without a slot the memo's (an answer of none is taken here).
        if (slot) {
            if (slot->kind == QEL_CACHE_FIELD && slot->u.field.mode == QEL_FIELD_PROPERTY)
                QEL_TAIL_RETURN attr_property_next<S>(es, insn, nullptr);
        } else {
            constexpr Layout L = layout_of(S);
            PyObject *name = operand_obj<L.count>(op, L.f_key);
            const QelAttrMemo &am = qel_attr_memo_at(Py_TYPE(obj), name);
            if (am.descr || !qel_attr_memo_hit(am, Py_TYPE(obj), name))
                QEL_TAIL_RETURN attr_property_next<S>(es, insn, nullptr);
        }
    }
    QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
}

// An attribute store at a direct site: a member slot takes the value whatever
// it held; an inline value is stored while no dictionary has been made for
// the object (the dictionary must see every change through its own
// operations), into an empty entry too, which then joins the insertion order
// as a new attribute (the first store of `__init__` into a fresh instance).
// The old value, if any, is released, then the stack object.
template <Shape S>
static inline QelOpResult attr_store_direct(QelEvalState *es, void *insn, PyObject *val) {
    constexpr size_t m = stack_operands(S);
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = es->block ? *es->block : nullptr;
    PyObject *obj, *unused;
    if (seg && seg->len >= m && peek_target<S>(es, op, seg, &obj, &unused)) [[likely]] {
        QelCacheSlot *slot = op->slot ? op->slot + S.slot_ix : nullptr;
        QelFieldMode mode = QEL_FIELD_GENERIC;
        PyObject **place = field_hit(slot, obj, &mode);
        const bool member = place && mode == QEL_FIELD_SLOT;
        if (place && (member || !qel_field_dict_made(obj))) {
            PyObject *old = *place;
            size_t len = seg->len - 1;
            *place = seg->objs[len];
            seg->len = len;
            if (!old) {
                if (!member) {
                    PyDictValues *values = _PyObject_InlineValues(obj);
                    qel_inline_values_added(values, (uint32_t)(place - values->values));
                }
            } else if (!qel_release_unless_last(old)) [[unlikely]] {
                QEL_TAIL_RETURN cold_release_drop_next<m - 1>(es, insn, old);
            }
            QEL_ACCESS_CONTINUE(es, insn, drop_operands<m - 1>(seg, len));
        }
    }
    QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
}

// The object of an in-place attribute site: below the right operand on the
// stack, or in the fast slot the instruction names.
template <Src Obj>
static inline PyObject *inplace_object(QelEvalState *es, QelOp *op, QelSegment *seg) {
    if constexpr (Obj == Src::Stack) {
        return seg->objs[seg->len - 2];
    } else {
        static_assert(Obj == Src::Fast);
        return qel_ns_fast_peek(qel_ns_cast(es->namespace_), op->u.row->f[1].imm);
    }
}

// Finishes an in-place attribute update whose result (val, owned) is a new
// object: it takes the attribute's place, the old value is released, then
// the stack operands (the right operand, and the object when it lies on the
// stack) are dropped. No host code ran since the direct path's guard, so
// the place is the one it found.
template <Src Obj>
[[gnu::cold]] QelOpResult attr_inplace_store_next(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = *es->block;
    PyObject **place = field_inplace_place(op->slot, inplace_object<Obj>(es, op, seg));
    PyObject *old = *place;
    *place = val;
    Py_DECREF(old);
    (void)qel_stack_drop_noerr_fast(es->block, Obj == Src::Stack ? 2 : 1);
    QEL_DISPATCH_NEXT(es, insn);
}

// Boxes an int or float result (raw bits in val) of an in-place attribute
// update, then finishes; a failed allocation raises with the attribute
// unchanged and the stack operands dropped, as the general path leaves them.
template <Src Obj, bool Float>
[[gnu::cold]] QelOpResult attr_inplace_box_next(QelEvalState *es, void *insn, PyObject *val) {
    const uintptr_t bits = reinterpret_cast<uintptr_t>(val);
    PyObject *res = Float ? PyFloat_FromDouble(std::bit_cast<double>(bits))
                          : PyLong_FromLongLong(static_cast<long long>(bits));
    if (!res) [[unlikely]] {
        qel_eval_sync_pc(es, insn);
        (void)qel_stack_drop_noerr_fast(es->block, Obj == Src::Stack ? 2 : 1);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    QEL_TAIL_RETURN attr_inplace_store_next<Obj>(es, insn, res);
}

// The in-place update of an in-place attribute site with one right operand
// through the FIELD slot's dictionary hint (qel_attr_inplace_dict_hint1);
// any other shape, and an update the hint declines, take the general path.
// A variable's object is held across the dictionary's store, whose watchers
// may run host code; the stack operands go once the update has run, then
// that hold.
template <Shape S>
[[gnu::noinline]] QelOpResult attr_inplace_dict_next(QelEvalState *es, void *insn, PyObject *val) {
    constexpr Layout L = layout_of(S);
    // The one right operand, below it the object when it lies on the stack.
    constexpr size_t m = S.c == Src::Stack ? 2 : 1;
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    const uint32_t packed = op->u.row->f[0].imm & 0xFFFFu;
    QelSegment *seg;
    PyObject *obj = nullptr;
    if constexpr (S.c == Src::Stack) {
        // Reached from attr_inplace_direct, which has checked both.
        seg = *es->block;
        obj = inplace_object<S.c>(es, op, seg);
    } else {
        seg = es->block ? *es->block : nullptr;
        if (seg && seg->len >= m && (packed & 0xFFu) == 1) obj = inplace_object<S.c>(es, op, seg);
    }
    if (obj) {
        if constexpr (S.c != Src::Stack) Py_INCREF(obj);
        int rc = qel_attr_inplace_dict_hint1(op->slot, obj, operand_obj<L.count>(op, L.f_key),
                                             static_cast<int>(packed >> 8),
                                             seg->objs[seg->len - 1]);
        if (rc != 0) {
            (void)qel_stack_drop_noerr_fast(es->block, m);
            if constexpr (S.c != Src::Stack) Py_DECREF(obj);
            if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
            QEL_DISPATCH_NEXT(es, insn);
        }
        if constexpr (S.c != Src::Stack) Py_DECREF(obj);
    }
    QEL_TAIL_RETURN access_op<S>(es, insn, val);
}

// An in-place attribute update of an object on the stack with one right
// operand above it (ATTR_INPLACE with a count of 1), when the FIELD slot
// places the attribute and attribute and operand are both exact ints of one
// digit under + or -, or both exact floats under +, - or *: the result is
// computed here and written where the attribute lives. An int or float that
// only its place holds is rewritten in place (as the general path's float
// step and the typed field bodies do); a shared small int result is stored
// as it is. Anything else, and every shape outside these, takes the general
// path, which computes the same value through the host's operators.
template <Shape S>
static inline QelOpResult attr_inplace_direct(QelEvalState *es, void *insn, PyObject *val) {
    QelOp *op = static_cast<QelOp *>(insn);
    QelSegment *seg = es->block ? *es->block : nullptr;
    const uint32_t packed = op->u.row->f[0].imm & 0xFFFFu;
    if (seg && seg->len >= 2 && (packed & 0xFFu) == 1) [[likely]] {
        const size_t len = seg->len;
        PyObject *obj = seg->objs[len - 2];
        PyObject *right = seg->objs[len - 1];
        PyObject **place = field_inplace_hit(op->slot, obj);
        const uint32_t oper = packed >> 8;
        if (place) {
            PyObject *a = *place;
            long long r;
            double d;
            const int k = qel_attr_number_step(a, right, static_cast<int>(oper), &r, &d);
            if (k == 1) {
                if (el_is_small(r)) {
                    PyObject *small = el_small_int(r);
                    if (!qel_release_unless_last(a)) [[unlikely]]
                        QEL_TAIL_RETURN attr_inplace_store_next<Src::Stack>(es, insn, small);
                    *place = small;
                } else if (qel_long_reusable(a, r)) {
                    qel_long_write(a, r);
                } else {
                    QEL_TAIL_RETURN attr_inplace_box_next<Src::Stack, false>(es, insn,
                                                                             el_bits_ll(r));
                }
                QEL_ACCESS_CONTINUE(es, insn, drop_operands<2>(seg, len));
            }
            if (k == 2) {
                if (!qel_float_reusable(a)) [[unlikely]]
                    QEL_TAIL_RETURN attr_inplace_box_next<Src::Stack, true>(es, insn, el_bits_d(d));
                reinterpret_cast<PyFloatObject *>(a)->ob_fval = d;
                QEL_ACCESS_CONTINUE(es, insn, drop_operands<2>(seg, len));
            }
        } else if (op->slot && op->slot->kind == QEL_CACHE_FIELD &&
                   op->slot->u.field.mode == QEL_FIELD_DICT_HINT) {
            QEL_TAIL_RETURN attr_inplace_dict_next<S>(es, insn, nullptr);
        }
    }
    QEL_TAIL_RETURN access_op<S>(es, insn, nullptr);
}

// An access opcode: its direct path when the shape has one, else the general
// path.
template <Shape S>
static inline QelOpResult access_direct(QelEvalState *es, void *insn, PyObject *val) {
    if constexpr (!direct_shape(S)) {
        QEL_TAIL_RETURN access_op<S>(es, insn, val);
    } else if constexpr (S.loc == Loc::Item && S.act == Act::Load) {
        QEL_TAIL_RETURN item_load_direct<S>(es, insn, val);
    } else if constexpr (S.loc == Loc::Item) {
        QEL_TAIL_RETURN item_store_direct<S>(es, insn, val);
    } else if constexpr (S.act == Act::Load) {
        QEL_TAIL_RETURN attr_load_direct<S>(es, insn, val);
    } else if constexpr (S.act == Act::Inplace) {
        QEL_TAIL_RETURN attr_inplace_direct<S>(es, insn, val);
    } else {
        QEL_TAIL_RETURN attr_store_direct<S>(es, insn, val);
    }
}

// Loads of one to four variables (VAR, VAR2..4, FAST, FAST2..4): the operands
// are read in field order, and pushed only when all of them were read, field
// 0 deepest. When a push fails the values not yet pushed are released.
template <Src S, int N>
[[gnu::noinline]] QelOpResult var_load_general(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    PyObject *vals[N];
    int got = 0;
    // FAST leaves the pc alone on its success path; everything else syncs it
    // on entry because a name lookup can run host code.
    if constexpr (S == Src::Var) qel_eval_sync_pc(es, insn);
    for (; got < N; got++) {
        vals[got] = read_operand<S, N>(es, op, got);
        if (!vals[got]) goto fail_read;
    }
    if (qel_stack_push_steal_n_fast(es->block, vals, N) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);

fail_read:
    for (int j = 0; j < got; j++) Py_DECREF(vals[j]);
    QEL_EXIT_RAISE(es, insn);
}

// The loads with their common case inline: fast slots that all hold values
// and room for them on the top segment take no call; names, an empty slot or
// a full segment go to the general load.
template <Src S, int N>
QelOpResult var_load(QelEvalState *es, void *insn, PyObject *val) {
    if constexpr (S == Src::Fast) {
        QelOp *op = static_cast<QelOp *>(insn);
        QelNamespace *ns = qel_ns_cast(es->namespace_);
        QelSegment *seg = es->block ? *es->block : nullptr;
        PyObject *vals[N];
        bool ok = seg && (size_t)N <= seg->max - seg->len;
        for (int i = 0; ok && i < N; i++) {
            vals[i] = qel_ns_fast_peek(ns, operand_imm<N>(op, i));
            ok = vals[i] != nullptr;
        }
        if (ok) [[likely]] {
            for (int i = 0; i < N; i++) {
                Py_INCREF(vals[i]);
                seg->objs[seg->len + i] = vals[i];
            }
            seg->len += N;
            QEL_DISPATCH_NEXT(es, insn);
        }
    }
    QEL_TAIL_RETURN var_load_general<S, N>(es, insn, val);
}

// VAR_ITER / FAST_ITER: the value's iterator is pushed.
template <Src S>
QelOpResult var_iter(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = read_operand<S, 1>(es, static_cast<QelOp *>(insn), 0);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *it = qel_iter_acquire(v);
    Py_DECREF(v);
    if (!it || qel_stack_push_steal_fast(es->block, it) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// VAR_FORMAT / FAST_FORMAT (no specification) and their CONST forms (the
// specification in field 1).
template <Src S, bool Spec>
QelOpResult var_format(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    constexpr int count = Spec ? 2 : 1;
    PyObject *v = read_operand<S, count>(es, op, 0);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *s = Spec ? qel_format_const_spec(v, op->u.row->f[1].obj) : qel_format(v, nullptr);
    Py_DECREF(v);
    if (!s || qel_stack_push_steal_fast(es->block, s) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// RETURN_VAR / RETURN_FAST and YIELD_VAR / YIELD_FAST: the value leaves
// through the return or yield exit.
template <Src S, bool Yield>
QelOpResult var_leave(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = read_operand<S, 1>(es, static_cast<QelOp *>(insn), 0);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    if constexpr (Yield) {
        QEL_EXIT_YIELD(es, insn, v);
    } else {
        QEL_EXIT_RETURN(es, insn, v);
    }
}

[[gnu::cold]] static inline void next_count_error(const char *opname, uint32_t count) {
    PyErr_Format(PyExc_ValueError, "%s arg must be 1 or 2, got %u", opname, (unsigned)count);
}

// VAR_NEXT / FAST_NEXT: the count (field 1) is checked before the stack is
// touched; with count 2 the default is popped, then the iterator is read and
// the step of OBJECT_NEXT runs on both.
template <Src S>
QelOpResult var_next(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    uint32_t count = op->u.row->f[1].imm;
    PyObject *dflt = nullptr;
    PyObject *it = nullptr;
    QelOpResult r;
    if (count != 1 && count != 2) {
        next_count_error(S == Src::Var ? "VAR_NEXT" : "FAST_NEXT", count);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (count == 2) {
        dflt = qel_stack_pop_ref_fast(es->block);
        if (!dflt) QEL_EXIT_RAISE_SYNCED(es);
    }
    it = read_operand<S, 2>(es, op, 0);
    if (!it) {
        Py_XDECREF(dflt);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    r = object_next_step(es, it, dflt, count);
    if (r.kind == QEL_RES_NORMAL) QEL_DISPATCH_PC(es);
    QEL_EXIT_RELAY(es, r);
}

}  // namespace qel_access

// Defines op_<NAME> as the access template of the given shape. The handler
// keeps its own symbol so that debuggers and profilers show it by name.
#define QEL_ACCESS_HANDLER(NAME, C, LOC, K, ACT, V, SLOT)                                   \
    extern "C" QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) {         \
        using namespace qel_access;                                                         \
        QEL_TAIL_RETURN access_direct<Shape{Src::C, Loc::LOC, Src::K, Act::ACT, Src::V, SLOT}>( \
            es, insn, val);                                                                     \
    }
