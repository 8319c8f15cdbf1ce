// The access opcodes (variables, attributes and items) stamped from one
// template per location kind. An opcode's shape says where its container,
// key and value come from and what it does with the location; its operands
// sit in the instruction when it has exactly one, else in its extra row in
// the order: operator (in-place), container or variable, key or attribute
// name, value.
//
// Ownership: operands named by the instruction are read as new references
// and released before the handler leaves; stack operands are located in
// place and stay owned by the stack until they are dropped; a stored value
// from the stack is popped first and consumed by the store.
#pragma once

#include "lib.h"

#include "eval/eval_cache.h"
#include "eval/eval_chain.h"
#include "eval/eval_item.h"
#include "eval/eval_obj.h"
#include "namespace.h"
#include "opcode/handlers.h"
#include "opcode/object_ops.h"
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

// One attribute or item access opcode.
template <Shape S>
QelOpResult access_op(QelEvalState *es, void *insn, PyObject *) {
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
            x = qel_field_load(slot, cont, name);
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

// Loads of one to four variables (VAR, VAR2..4, FAST, FAST2..4): the operands
// are read in field order, and pushed only when all of them were read, field
// 0 deepest. When a push fails the values not yet pushed are released.
template <Src S, int N>
QelOpResult var_load(QelEvalState *es, void *insn, PyObject *) {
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
    PyObject *s = Spec ? qel_format_const_spec(v, op->u.row->f[1].obj) : PyObject_Format(v, nullptr);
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
        QEL_TAIL_RETURN access_op<Shape{Src::C, Loc::LOC, Src::K, Act::ACT, Src::V, SLOT}>( \
            es, insn, val);                                                                 \
    }
