// Operators and item loads on instances of classes whose special method for
// the operation is a `demand` around an evaluator callable (what the class
// builder makes of a compiled `__add__`, `__lt__`, `__getitem__` ...).
//
// The host reaches such a method through its slot function, which calls the
// demand, which runs the callable in a demand drive of its own: a context,
// a root native frame that denies suspension, a drive of the evaluator, for
// every operation. The sites below call the method in the running drive
// instead, the way a demand called from compiled code runs, and give exactly
// what the host's protocol gives:
//
// - A native frame stands for the demand drive's root: it denies suspension
//   (every frame above inherits it), its depth restarts at 1, so frames above
//   count against the recursion limit as in a drive of their own, it carries
//   the host's native recursion counts that the slot path takes (the drive's
//   own, and the comparison's and the wrapper call's where the host takes
//   them), it settles an awaitable result the way the demand root does, an
//   error leaving through it records it as left behind (as the demand root
//   is) and a shift does not look for its prompt below it.
// - Only the left operand's method is run this way, when the host runs it
//   first: the right operand's type is the left's or no subclass of it. What
//   the host does after a NotImplemented (the reflected method, the other
//   type's slot, the sequence fallbacks of + and *, the defaults of == and !=,
//   the TypeError) is done here by the host's own slots, in the host's order.
// - A handled exception makes the site take the host's path: the demand
//   drive runs its method with none, which this frame could not show.
//
// A site elects the instance body for the left operand's exact type at its
// version tag; the elected slot keeps the type, its tag and the demand (not
// owned: the type's dictionary holds it while the tag stands). A miss counts
// as any typed body's; a site that cannot take the path this once declines.
#pragma once

#include "lib.h"

#include "bytecode.h"
#include "demand.h"
#include "dynchain.h"
#include "eval/eval_chain.h"
#include "evaluated.h"
#include "func.h"

// The flags of a target, carried in the low bits of the demand pointer a body
// hands to qel_special_call and of the resume state of the native frame.
enum QelSpecialFlags : uintptr_t {
    // The target answers a comparison (every comparison target has it).
    QEL_SPECIAL_COMPARING = 0x1,
    // `!=` answered by the class's `__eq__` under `object.__ne__`, inverted.
    QEL_SPECIAL_INVERT = 0x2,
};

// The demand that runs the special method of `tp` for the site's operation,
// borrowed from the type's dictionary, or NULL when the site must take the
// host's path: the method the host's slot looks up along tp's bases must be
// exactly a `demand` wrapping an evaluator callable. Raises nothing.
// - binary operator `oper` (a QelOperand): `__add__` ... `__pow__`;
// - comparison `cmp` (LT .. GE): its method; for NE, when the class keeps
//   `object.__ne__`, its `__eq__` with QEL_SPECIAL_INVERT in *flags (which
//   always holds QEL_SPECIAL_COMPARING);
// - item load: `__getitem__`.
PyObject *qel_special_binary_target(PyTypeObject *tp, int oper);
PyObject *qel_special_compare_target(PyTypeObject *tp, int cmp, uintptr_t *flags);
PyObject *qel_special_getitem_target(PyTypeObject *tp);

// Fills an instance target for tp (its version tag assigned when it has
// none) and the demand with its flags. False, the target left alone, when tp
// cannot be guarded by a tag.
bool qel_special_target_fill(QelInstanceTarget *t, PyTypeObject *tp, PyObject *demand,
                             uintptr_t flags);

// True when the target describes `tp` at its current tag.
static inline bool qel_special_guard(const QelInstanceTarget &t, PyTypeObject *tp) {
    return t.type == tp && t.version == tp->tp_version_tag;
}

// True when some entry of the thread's handled-exception stack holds an
// exception (what sys.exc_info() would report).
static inline bool qel_special_handles_exception(PyThreadState *ts) {
    for (_PyErr_StackItem *item = ts->exc_info; item; item = item->previous_item) {
        PyObject *v = item->exc_value;
        if (v && v != Py_None) return true;
    }
    return false;
}

// True when the method can run in this drive now: the demand wraps an
// evaluator callable and the thread handles no exception.
static inline bool qel_special_ready(QelEvalState *es, PyObject *demand) {
    PyObject *w = reinterpret_cast<QelDemandObject *>(demand)->wrapped;
    if (!w || (!QelFunction_Check(w) && !qel_callable_check(w))) return false;
    PyThreadState *ts = es->tstate;
    return ts && !qel_special_handles_exception(ts);
}

// The body an ITEM slot holds for an instance container with a compiled
// `__getitem__`, the slot's instance target naming the type and the demand.
// The load sites call the method in this drive when the slot guards the
// container's type; called as a body (the method cannot run now), it answers
// DECLINE for a container whose method the sites would call, so that the
// host's protocol runs it, and MISS for any other.
QelItemCode qel_item_inst_load(PyObject *container, PyObject *key, PyObject **out);

// Makes an ITEM slot hold qel_item_inst_load for tp and the demand, with
// fresh counters (the kind written last). False, the slot left alone, when tp
// cannot be guarded by a tag.
bool qel_special_item_elect(QelCacheSlot *slot, PyTypeObject *tp, PyObject *demand);

// The demand with its flags, as a body passes it in `val` (demands are
// aligned well beyond the flag bits).
static inline PyObject *qel_special_tag(PyObject *demand, uintptr_t flags) {
    return reinterpret_cast<PyObject *>(reinterpret_cast<uintptr_t>(demand) | flags);
}

// The targets that sites without a slot of their own found last, by type
// and operation, so that a site applied again and again to instances of one
// class does not look the method up every time. An entry (its answer NULL
// included) stands while its type keeps the version tag it had: the tag
// changes with every change of the type's dictionary or bases, and no other
// type ever gets it. The operations: the binary operators, the comparisons
// from QEL_MEMO_COMPARE, the item load at QEL_MEMO_GETITEM.
struct QelSpecialMemo {
    PyTypeObject *type;
    PyObject *demand;
    uint32_t version;
    uint8_t what;
    uint8_t flags;
};
inline constexpr size_t QEL_SPECIAL_MEMO = 64;
inline constexpr unsigned QEL_MEMO_COMPARE = 16;
inline constexpr unsigned QEL_MEMO_GETITEM = 32;
extern QelSpecialMemo qel_special_memo[QEL_SPECIAL_MEMO];

static inline size_t qel_special_memo_index(PyTypeObject *tp, unsigned what) {
    return ((reinterpret_cast<uintptr_t>(tp) >> 4) ^ (what * 0x9Eu)) % QEL_SPECIAL_MEMO;
}

// Looks the target up and remembers it (when tp has a tag); NULL for none.
PyObject *qel_special_memo_fill(PyTypeObject *tp, unsigned what, uintptr_t *flags);

// The target of `what` for tp, from the memo or looked up.
static inline PyObject *qel_special_memo_target(PyTypeObject *tp, unsigned what, uintptr_t *flags) {
    const QelSpecialMemo &m = qel_special_memo[qel_special_memo_index(tp, what)];
    if (m.type == tp && m.what == what && m.version == tp->tp_version_tag && m.version) [[likely]] {
        *flags = m.flags;
        return m.demand;
    }
    return qel_special_memo_fill(tp, what, flags);
}

// The class attributes that attribute load sites without a slot of their
// own found last, by type and name: the property the host's read of an
// instance of the type finds for the name (NULL when it finds none, or the
// type does not read by the host's generic rule). An entry stands while its
// type keeps the version tag it had (the property's getter is read at every
// use); it holds its name, so that no other string takes its address.
struct QelAttrMemo {
    PyTypeObject *type;
    PyObject *name;
    PyObject *descr;
    uint32_t version;
};
inline constexpr size_t QEL_ATTR_MEMO = 64;
extern QelAttrMemo qel_attr_memo[QEL_ATTR_MEMO];

// Looks the property up and remembers the answer (when tp has a tag).
PyObject *qel_attr_memo_fill(PyTypeObject *tp, PyObject *name);

// The memo entry of (tp, name), and whether it answers for them.
static inline const QelAttrMemo &qel_attr_memo_at(PyTypeObject *tp, PyObject *name) {
    return qel_attr_memo[((reinterpret_cast<uintptr_t>(tp) >> 4) ^
                          (reinterpret_cast<uintptr_t>(name) >> 3)) % QEL_ATTR_MEMO];
}
static inline bool qel_attr_memo_hit(const QelAttrMemo &m, PyTypeObject *tp, PyObject *name) {
    return m.type == tp && m.name == name && m.version == tp->tp_version_tag && m.version;
}

// The property the host's read of `name` on an instance of tp finds, from
// the memo or looked up; NULL for none. Raises nothing.
static inline PyObject *qel_attr_memo_property(PyTypeObject *tp, PyObject *name) {
    const QelAttrMemo &m = qel_attr_memo_at(tp, name);
    if (qel_attr_memo_hit(m, tp, name)) [[likely]]
        return m.descr;
    return qel_attr_memo_fill(tp, name);
}

// True when b's type is a subclass of a's (their types differ), whose
// method the host asks first.
bool qel_special_subclass_first(PyObject *a, PyObject *b);

// For a site without an elected target: the tagged demand of the method
// that runs `a cmp b` or `container[key]`, for the left operand's type, when
// it can run now (the right operand's type does not take precedence,
// qel_special_ready holds); else NULL. Raises nothing.
static inline PyObject *qel_special_compare_admit(QelEvalState *es, PyObject *a, PyObject *b, int cmp) {
    uintptr_t flags = 0;
    PyObject *d = qel_special_memo_target(Py_TYPE(a), QEL_MEMO_COMPARE + (unsigned)cmp, &flags);
    if (!d || !qel_special_ready(es, d)) return nullptr;
    if (Py_TYPE(b) != Py_TYPE(a) && qel_special_subclass_first(a, b)) return nullptr;
    return qel_special_tag(d, flags);
}

static inline PyObject *qel_special_getitem_admit(QelEvalState *es, PyObject *container) {
    uintptr_t flags = 0;
    PyObject *d = qel_special_memo_target(Py_TYPE(container), QEL_MEMO_GETITEM, &flags);
    return d && qel_special_ready(es, d) ? d : nullptr;
}

extern "C" {
// Calls the method of the demand tagged in `val` for the site `insn`, whose
// handler has left the operands as the top values of the current block:
// [left, right] (FAST_ITEM: [key, container]), each a reference the site
// releases once the operation is over. The method runs in this drive above
// the native frame; its result reaches the frame's step, which finishes the
// site's work and continues after it.
QelOpResult qel_special_call(QelEvalState *es, void *insn, PyObject *val);

// As qel_special_call for an attribute load site (ATTR, FAST_ATTR) whose
// attribute is a property: the one held value, the object, is the top of the
// current block, and `val` is the getter's demand (no flags). The getter's
// result takes the object's place; an AttributeError leaving it gets the
// name and the object, as the host's attribute read gives them.
QelOpResult qel_special_call_attr(QelEvalState *es, void *insn, PyObject *val);

// The elected instance bodies of the elector sites.
QelOpResult el_pair_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_const_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_operand_fast_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_const_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_operand_fast_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_object_compare_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_check_compare_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_item_const_inst(QelEvalState *es, void *insn, PyObject *val);
QelOpResult el_fast_item_const_inst(QelEvalState *es, void *insn, PyObject *val);
}

// The resume kind of the native frame (its step finishes the site).
extern const QelResumeKind qel_special_resume_kind;

// An error (*exc, an instance taken off the thread) leaving the getter of an
// attribute load site through its native frame `n` (armed with the resume
// kind above) is made what the host's attribute read makes of it: an
// AttributeError gets the name and the object. The raise walk calls this as
// it crosses the frame.
void qel_special_error_leaving(QelDynFrame *n, PyObject **exc);

// True when a value returned to the native frame may go to its step at once:
// it needs no settling (it is not awaitable).
static inline bool qel_special_takes(PyObject *v) {
    PyAsyncMethods *am = Py_TYPE(v)->tp_as_async;
    return !am || !am->am_await;
}

extern "C" {
// A return to the native frame, the current frame now, with the value (owned)
// for its step, which it takes off the frame and runs.
QelOpResult qel_special_return(QelEvalState *es, void *insn, PyObject *val);
}

// Module tear-down: frees the parked native frame and forgets the names and
// the memo.
void qel_special_clear(void);
