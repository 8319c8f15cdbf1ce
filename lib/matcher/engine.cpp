// The match engine: a recursive descent over a matcher's node array in the
// manner of a parsing-expression grammar (ordered choice, greedy repetition
// that is never re-entered, negative lookahead, nested sequences), with a
// trailing minimum passed down so that consuming nodes leave room for what
// must follow. Every capture write is logged so a failed alternative can be
// undone. The recursion is bounded by the pattern's nesting (references
// always point to lower nodes) and guarded by the host's recursion check.
#include "matcher/engine.h"

#include <cstring>

#include "atom.h"
#include "compat_313.h"
#include "demand.h"
#include "owned.h"
#include "pair.h"

using qel::OwnObj;

static inline const QelMatchNode *node_at(QelMatchEngine *e, uint32_t i) {
    return &e->m->nodes[i];
}

// Every kind of subject keeps its length in cached_length, which its length
// operation returns; reading it saves an indirect call per node.
static inline Py_ssize_t subj_len(QelMatchEngine *e) { return e->subj->cached_length; }
static inline PyObject *subj_get(QelMatchEngine *e, Py_ssize_t i) {
    return e->subj->vt->get(e->subj, i);
}

// The one-element room rule: cursor + 1 + trailing fits in the subject.
static inline bool room_for_one(QelMatchEngine *e, Py_ssize_t cursor, uint32_t trailing) {
    if (trailing == NO_INDEX) return false;
    return (uint64_t)cursor + 1u + trailing <= (uint64_t)subj_len(e);
}

// Trailing minimum for a child: remaining + outer, capped, NO_INDEX sticky.
static inline uint32_t add_trailing(uint64_t remaining, uint32_t outer) {
    if (outer == NO_INDEX) return NO_INDEX;
    uint64_t t = remaining + outer;
    return t >= NO_INDEX ? NO_INDEX : (uint32_t)t;
}

static inline PyObject *slot_name(QelMatchEngine *e, uint32_t slot) {
    return PyTuple_GET_ITEM(e->m->slots, slot);
}

static inline PyObject *extern_at(QelMatchEngine *e, uint32_t i) { return e->extern_env[i]; }

// ---------------------------------------------------------------------------
// The change log

static int engine_grow_changes(QelMatchEngine *e) {
    if (e->change_count < e->change_capacity) return 0;
    Py_ssize_t cap = e->change_capacity * 2;
    QelDictChange *mem;
    if (e->change_stack == e->change_inline) {
        mem = static_cast<QelDictChange *>(PyMem_Malloc(sizeof(QelDictChange) * (size_t)cap));
        if (mem) std::memcpy(mem, e->change_inline, sizeof(e->change_inline));
    } else {
        mem = static_cast<QelDictChange *>(
            PyMem_Realloc(e->change_stack, sizeof(QelDictChange) * (size_t)cap));
    }
    if (!mem) {
        PyErr_NoMemory();
        return -1;
    }
    e->change_stack = mem;
    e->change_capacity = cap;
    return 0;
}

void qel_match_engine_init(QelMatchEngine *e, QelMatcher *m, QelMatchSubject *subj,
                           PyObject *const *extern_env, PyObject **root_slots) {
    e->ts = PyThreadState_Get();
    e->m = m;
    e->subj = subj;
    e->extern_env = extern_env;
    e->root_slots = root_slots;
    e->cur_captures = nullptr;
    e->capture_parent = nullptr;
    e->slot_count = PyTuple_GET_SIZE(m->slots);
    e->change_stack = e->change_inline;
    e->change_count = 0;
    e->change_capacity = 8;
}

// Drops the entries above `mark` without undoing them.
static void engine_discard_above(QelMatchEngine *e, Py_ssize_t mark) {
    while (e->change_count > mark) {
        QelDictChange *c = &e->change_stack[--e->change_count];
        Py_XDECREF(c->dict);
        Py_XDECREF(c->old_value);
    }
}

void qel_match_engine_discard(QelMatchEngine *e) {
    engine_discard_above(e, 0);
    if (e->change_stack != e->change_inline) PyMem_Free(e->change_stack);
    e->change_stack = e->change_inline;
    e->change_capacity = 8;
}

// Undoes logged writes down to `mark`; a pending exception is kept aside
// while frames are restored, and restoring errors are ignored.
static void engine_rollback(QelMatchEngine *e, Py_ssize_t mark) {
    if (e->change_count <= mark) return;
    PyObject *pending = PyErr_GetRaisedException();
    while (e->change_count > mark) {
        QelDictChange *c = &e->change_stack[--e->change_count];
        if (c->dict) {
            PyObject *name = slot_name(e, c->slot_idx);
            int rc = c->old_value ? PyDict_SetItem(c->dict, name, c->old_value)
                                  : PyDict_DelItem(c->dict, name);
            if (rc < 0) PyErr_Clear();
            Py_DECREF(c->dict);
            Py_XDECREF(c->old_value);
        } else {
            PyObject *cur = e->root_slots[c->slot_idx];
            e->root_slots[c->slot_idx] = c->old_value;
            Py_XDECREF(cur);
        }
    }
    PyErr_SetRaisedException(pending);
}

// Binds a slot in the current scope, logging the old value; takes over value.
// A value captured from a boxing subject has its Datum binding set (boxed).
static int engine_bind_slot(QelMatchEngine *e, uint32_t slot, PyObject *value, bool boxed) {
    if ((Py_ssize_t)slot >= e->slot_count) {
        Py_DECREF(value);
        PyErr_Format(PyExc_RuntimeError, "internal: slot %u out of range", slot);
        return -1;
    }
    if (engine_grow_changes(e) < 0) {
        Py_DECREF(value);
        return -1;
    }
    PyObject *name = slot_name(e, slot);
    if (boxed) qel_datum_annotate_binding(value, name);
    QelDictChange *c = &e->change_stack[e->change_count];
    if (e->cur_captures) {
        PyObject *old;
        if (PyDict_GetItemRef(e->cur_captures, name, &old) < 0) {
            Py_DECREF(value);
            return -1;
        }
        if (PyDict_SetItem(e->cur_captures, name, value) < 0) {
            Py_XDECREF(old);
            Py_DECREF(value);
            return -1;
        }
        Py_DECREF(value);
        c->dict = Py_NewRef(e->cur_captures);
        c->slot_idx = slot;
        c->old_value = old;
    } else {
        c->dict = nullptr;
        c->slot_idx = slot;
        c->old_value = e->root_slots[slot];
        e->root_slots[slot] = value;
    }
    e->change_count++;
    return 0;
}

// engine_bind_slot of a value captured from the current subject.
static inline int engine_set_slot(QelMatchEngine *e, uint32_t slot, PyObject *value) {
    return engine_bind_slot(e, slot, value, qel_subject_boxes_captures(e->subj));
}

// A slot's value in a scope (frame, or the slot array when NULL): 1 with a
// new reference, 0 when absent, -1 on error.
static int engine_frame_get(QelMatchEngine *e, PyObject *scope, uint32_t slot, PyObject **out) {
    if (scope) return PyDict_GetItemRef(scope, slot_name(e, slot), out);
    *out = Py_XNewRef(e->root_slots[slot]);
    return *out ? 1 : 0;
}

// A plain dict of the slots written since log entry `from`, with their
// current values in the current scope.
static PyObject *engine_changes_to_dict(QelMatchEngine *e, Py_ssize_t from) {
    OwnObj d = OwnObj::steal(PyDict_New());
    if (!d) return nullptr;
    for (Py_ssize_t i = from; i < e->change_count; i++) {
        uint32_t slot = e->change_stack[i].slot_idx;
        PyObject *v;
        int rc = engine_frame_get(e, e->cur_captures, slot, &v);
        if (rc < 0) return nullptr;
        if (rc == 0) continue;
        rc = PyDict_SetItem(d.obj(), slot_name(e, slot), v);
        Py_DECREF(v);
        if (rc < 0) return nullptr;
    }
    return d.release();
}

// ---------------------------------------------------------------------------
// Tests on single elements

bool qel_matcher_nominal_miss_is_final(PyObject *obj) {
    PyTypeObject *tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr || !qel_object_class_descr) return false;
    return _PyType_Lookup(tp, qel_class_name) == qel_object_class_descr;
}

int qel_matcher_isinstance(PyObject *obj, PyObject *cls) {
    if (Py_IS_TYPE(cls, &PyType_Type)) {
        if (PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject *>(cls))) return 1;
        if (qel_matcher_nominal_miss_is_final(obj)) return 0;
    }
    return PyObject_IsInstance(obj, cls);
}

bool qel_matcher_sequence_gate(PyObject *obj) {
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return true;
    if (PyUnicode_Check(obj) || PyBytes_Check(obj) || PyByteArray_Check(obj)) return false;
    if (QelPair_Check(obj)) return true;
    if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
    return (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_SEQUENCE) != 0;
}

bool qel_matcher_mapping_gate(PyObject *obj) {
    return PyDict_Check(obj) || (Py_TYPE(obj)->tp_flags & Py_TPFLAGS_MAPPING) != 0;
}

vectorcallfunc qel_matcher_function_entry = nullptr;

int qel_matcher_function_entry_init(void) {
    if (qel_matcher_function_entry) return 0;
    OwnObj code = OwnObj::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty("", "", 0)));
    if (!code) return -1;
    OwnObj globals = OwnObj::steal(PyDict_New());
    if (!globals) return -1;
    OwnObj fn = OwnObj::steal(PyFunction_New(code.obj(), globals.obj()));
    if (!fn) return -1;
    qel_matcher_function_entry = reinterpret_cast<PyFunctionObject *>(fn.obj())->vectorcall;
    return 0;
}

// Whether a call of the host function f with one positional argument may
// push its frame directly: f has the host's ordinary entry and its code
// takes exactly one positional parameter, with no *args, **kwargs or
// keyword-only ones, and runs with fast locals. Its call then needs no
// argument processing, as the host's own call of it from bytecode finds.
static inline bool matcher_function_takes_one(PyFunctionObject *f) {
    if (f->vectorcall != qel_matcher_function_entry) return false;
    auto *co = reinterpret_cast<PyCodeObject *>(f->func_code);
    return co->co_argcount == 1 && co->co_kwonlyargcount == 0 &&
           (co->co_flags & (CO_VARARGS | CO_VARKEYWORDS | CO_OPTIMIZED)) == CO_OPTIMIZED;
}

// Calls an extern function with one argument on the demand path: a
// compiled function runs in the matcher's idle demand context, which is
// kept for the next call; a host callable is called with the argument in
// place and its result settled. A host function of one parameter gets its
// frame pushed on the thread's frame stack and run at once, as the host's
// own entry would after its argument processing; the frame's evaluation
// handles the rest (recursion limit, monitoring, a frame evaluator set by a
// tool).
static PyObject *matcher_call_extern(QelMatcher *m, PyObject *fn, PyObject *arg) {
    // The argument has a free slot before it, so a bound method prepends its
    // self in place.
    PyObject *argv[2] = {nullptr, arg};
    size_t nargsf = 1 | PY_VECTORCALL_ARGUMENTS_OFFSET;
    PyObject *r;
    if (PyFunction_Check(fn) && reinterpret_cast<PyFunctionObject *>(fn)->vectorcall) {
        auto *f = reinterpret_cast<PyFunctionObject *>(fn);
        PyThreadState *ts;
        if (matcher_function_takes_one(f) && (ts = PyThreadState_GetUnchecked()) &&
            _PyThreadState_HasStackSpace(ts, reinterpret_cast<PyCodeObject *>(f->func_code)->co_framesize)) {
            // The frame takes over a reference of the function and of the
            // argument, its first local.
            _PyInterpreterFrame *frame =
                _PyFrame_PushUnchecked(ts, reinterpret_cast<PyFunctionObject *>(Py_NewRef(fn)), 1);
            frame->localsplus[0] = Py_NewRef(arg);
            r = _PyEval_EvalFrame(ts, frame, 0);
        } else {
            // A host function, through its own entry, which sets an error
            // whenever it returns NULL.
            r = f->vectorcall(fn, argv + 1, nargsf, nullptr);
        }
    } else if (qel_callable_check(fn)) {
        return demand_run_qelvani(fn, &arg, 1, nullptr, &m->demand_host);
    } else {
        r = PyObject_Vectorcall(fn, argv + 1, nargsf, nullptr);
    }
    if (!r && !PyErr_Occurred()) [[unlikely]] {
        PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", fn);
    }
    // A value whose type cannot be awaited is settled as it is.
    if (r) {
        PyAsyncMethods *am = Py_TYPE(r)->tp_as_async;
        if (!am || !am->am_await) return r;
    }
    return demand_finish_value(r);
}

// The truth of a predicate's settled result (consumed): 1, 0 or -1.
static inline int matcher_truth(PyObject *r) {
    if (!r) return -1;
    int truth = r == Py_True ? 1 : r == Py_False ? 0 : PyObject_IsTrue(r);
    Py_DECREF(r);
    return truth;
}

// One TEST on one element under the extern environment `env`: 1, 0 or -1.
static int engine_test(QelMatcher *m, PyObject *const *env, const QelMatchTest *t,
                       PyObject *elem) {
    switch (t->test_kind) {
    case QEL_MATCH_TEST_ANY:
        return 1;
    case QEL_MATCH_TEST_LITERAL: {
        PyObject *lit = PyTuple_GET_ITEM(m->consts, t->ref_index);
        elem = qel_matcher_peel_datum(elem);
        if (elem == lit) return 1;
        if (QelGensym_CheckExact(elem) && reinterpret_cast<QelGensym *>(elem)->base == lit) return 1;
        return PyObject_RichCompareBool(lit, elem, Py_EQ);
    }
    case QEL_MATCH_TEST_TYPE:
        if (!env) {
            PyErr_SetString(PyExc_RuntimeError, "TEST_TYPE requires an extern environment");
            return -1;
        }
        return qel_matcher_isinstance(qel_matcher_peel_datum(elem), env[t->ref_index]);
    case QEL_MATCH_TEST_PREDICATE: {
        if (!env) {
            PyErr_SetString(PyExc_RuntimeError, "TEST_PREDICATE requires an extern environment");
            return -1;
        }
        return matcher_truth(matcher_call_extern(m, env[t->ref_index], qel_matcher_peel_datum(elem)));
    }
    default:
        PyErr_Format(PyExc_RuntimeError, "unknown TEST kind %u", (unsigned)t->test_kind);
        return -1;
    }
}

// ---------------------------------------------------------------------------
// Node matching

static int match_node(QelMatchEngine *e, uint32_t idx, Py_ssize_t *cursor, uint32_t trailing);

// Every node match passes the host's recursion guard, so a deeply nested
// pattern raises RecursionError instead of exhausting the C stack. The
// thread's C recursion budget is counted inline while it lasts; at its end
// the host's own guard decides and raises.
static inline int engine_enter(QelMatchEngine *e) {
    if (e->ts->c_recursion_remaining > 0) [[likely]] {
        e->ts->c_recursion_remaining--;
        return 0;
    }
    return Py_EnterRecursiveCall(" while matching") ? -1 : 0;
}
static inline void engine_leave(QelMatchEngine *e) { e->ts->c_recursion_remaining++; }


// Sum of the minimum widths of a chain of children (NO_INDEX adds nothing).
static uint64_t chain_min_sum(QelMatchEngine *e, uint32_t first) {
    uint64_t sum = 0;
    for (uint32_t c = first; c != NO_INDEX; c = node_at(e, c)->next) {
        uint32_t w = node_at(e, c)->min_width;
        if (w != NO_INDEX) sum += w;
    }
    return sum;
}

// A chain of `count` one-element children (flat_count): each would find
// room exactly when all of them fit before the trailing minimum, so the room
// is checked once and every child tests and binds its element in turn, as
// the children would one by one.
static int match_flat_children(QelMatchEngine *e, uint32_t first, uint32_t count,
                               Py_ssize_t *cursor, uint32_t trailing) {
    if (trailing == NO_INDEX) return 0;
    uint64_t need = (uint64_t)count - 1u + trailing;
    if (need >= NO_INDEX || (uint64_t)*cursor + 1u + need > (uint64_t)subj_len(e)) return 0;
    Py_ssize_t c = *cursor;
    for (uint32_t ix = first; ix != NO_INDEX; ix = node_at(e, ix)->next, c++) {
        const QelMatchNode *n = node_at(e, ix);
        PyObject *elem = subj_get(e, c);
        if (n->kind == QEL_MATCH_NODE_TEST) {
            int r = engine_test(e->m, e->extern_env, &n->as.test, elem);
            if (r != 1) return r;
            continue;
        }
        uint32_t sub = n->as.capture.subnode;
        if (sub != NO_INDEX) {
            int r = engine_test(e->m, e->extern_env, &node_at(e, sub)->as.test, elem);
            if (r != 1) return r;
        }
        uint32_t slot = n->as.capture.slot;
        if (slot == NO_INDEX) continue;
        PyObject *v = qel_datum_from_spine_cell(e->subj, c, Py_NewRef(subj_get(e, c)));
        if (!v || engine_set_slot(e, slot, v) < 0) return -1;
    }
    *cursor = c;
    return 1;
}

// The children of MATCH or GROUP in chain order, each leaving room for the
// minimum of the children after it plus the outer trailing minimum.
static int match_children(QelMatchEngine *e, uint32_t first, Py_ssize_t *cursor,
                          uint32_t trailing, uint32_t flat_count) {
    if (flat_count) return match_flat_children(e, first, flat_count, cursor, trailing);
    uint64_t remaining = chain_min_sum(e, first);
    for (uint32_t c = first; c != NO_INDEX; c = node_at(e, c)->next) {
        uint32_t w = node_at(e, c)->min_width;
        if (w != NO_INDEX) remaining = remaining > w ? remaining - w : 0;
        int r = match_node(e, c, cursor, add_trailing(remaining, trailing));
        if (r != 1) return r;
    }
    return 1;
}

static int match_form_elem(QelMatchEngine *e, const QelMatchNode *n, PyObject *elem);

// Matches subnode against val alone, as a one-element subject (which does
// not box); the caller keeps val alive. A bare capture takes val whole and
// a FORM matches it at once, with no subject made.
static int match_projected_value(QelMatchEngine *e, uint32_t subnode, PyObject *val) {
    if (subnode == NO_INDEX) return 1;
    const QelMatchNode *sn = node_at(e, subnode);
    if (sn->kind == QEL_MATCH_NODE_CAPTURE && sn->as.capture.subnode == NO_INDEX) {
        uint32_t slot = sn->as.capture.slot;
        if (slot == NO_INDEX) return 1;
        return engine_bind_slot(e, slot, Py_NewRef(val), false) < 0 ? -1 : 1;
    }
    if (sn->kind == QEL_MATCH_NODE_FORM) {
        if (engine_enter(e) < 0) return -1;
        int r = match_form_elem(e, sn, qel_matcher_peel_datum(val));
        engine_leave(e);
        return r;
    }
    QelMatchSubject single;
    QelMatchSubject_FromSingle(val, &single);
    QelMatchSubject *outer = e->subj;
    e->subj = &single;
    Py_ssize_t cur = 0;
    int r = match_node(e, subnode, &cur, 0);
    e->subj = outer;
    QelMatchSubject_Release(&single);
    if (r == 1 && cur != 1) r = 0;
    return r;
}

// The loop of a flat chain (QelMatchMatch.flat_count) `mn` over the n items
// of a sequence the caller keeps alive: when n is at least the chain's
// count, each child tests its item in order and a capture child binds it
// with bind(slot, k) (0 or -1); the chain matches when it consumed all n
// items. Shared by the engine's FORM and the flat runs, which bind
// differently. 1, 0 or -1.
template <typename Bind>
static inline int flat_chain_run(QelMatcher *m, const QelMatchNode *mn, PyObject *const *items,
                                 Py_ssize_t n, PyObject *const *env, Bind &&bind) {
    if (n < static_cast<Py_ssize_t>(mn->as.match.flat_count)) return 0;
    Py_ssize_t k = 0;
    for (uint32_t ix = mn->as.match.first_child; ix != NO_INDEX; ix = m->nodes[ix].next, k++) {
        const QelMatchNode *c = &m->nodes[ix];
        PyObject *elem = items[k];
        const QelMatchTest *t = c->kind == QEL_MATCH_NODE_TEST ? &c->as.test
                                : c->as.capture.subnode != NO_INDEX
                                    ? &m->nodes[c->as.capture.subnode].as.test
                                    : nullptr;
        if (t && t->test_kind != QEL_MATCH_TEST_ANY) {
            int r = t->test_kind == QEL_MATCH_TEST_PREDICATE && env
                        ? matcher_truth(matcher_call_extern(m, env[t->ref_index],
                                                            qel_matcher_peel_datum(elem)))
                        : engine_test(m, env, t, elem);
            if (r != 1) return r;
        }
        if (c->kind == QEL_MATCH_NODE_CAPTURE && c->as.capture.slot != NO_INDEX &&
            bind(c->as.capture.slot, k) < 0) {
            return -1;
        }
    }
    return n == k ? 1 : 0;
}

// A flat MATCH (sub) as the whole pattern of a FORM over the len items of
// an exact list or tuple (items, held unchanged by the caller), len already
// within the chain's width: the children test and bind the items as over
// the list's own subject, which does not box. 1, 0 or -1.
static int match_flat_items(QelMatchEngine *e, const QelMatchNode *sub, PyObject *const *items,
                            Py_ssize_t len) {
    return flat_chain_run(e->m, sub, items, len, e->extern_env, [&](uint32_t slot, Py_ssize_t k) {
        return engine_bind_slot(e, slot, Py_NewRef(items[k]), false);
    });
}

// FORM on one element (peeled), which the caller keeps alive: 1 when its
// pattern matches the element's items, 0, or -1.
static int match_form_elem(QelMatchEngine *e, const QelMatchNode *n, PyObject *elem) {
    if (!qel_matcher_sequence_gate(elem)) return 0;
    const QelMatchNode *sub = node_at(e, n->as.form.subnode);
    if (sub->kind == QEL_MATCH_NODE_MATCH && sub->as.match.flat_count &&
        (PyTuple_CheckExact(elem) || (PyList_CheckExact(elem) && sub->as.match.flat_pure))) {
        // A flat chain over a tuple, or over a list while no host code runs,
        // reads the items in place.
        Py_ssize_t len = Py_SIZE(elem);
        if ((uint64_t)len < sub->min_width ||
            (sub->max_width != NO_INDEX && (uint64_t)len > sub->max_width)) {
            return 0;
        }
        PyObject *const *items = PyTuple_CheckExact(elem)
                                     ? reinterpret_cast<PyTupleObject *>(elem)->ob_item
                                     : reinterpret_cast<PyListObject *>(elem)->ob_item;
        return match_flat_items(e, sub, items, len);
    }
    QelMatchSubject inner;
    PyObject *items[8];
    if (!PyList_CheckExact(elem) && !PyTuple_CheckExact(elem) && QelPair_Check(elem)) {
        int rc = QelMatchSubject_FromQelPair(elem, &inner);
        if (rc != 0) return rc < 0 ? -1 : 0;
    } else {
        Py_ssize_t len;
        if (PyList_CheckExact(elem) || PyTuple_CheckExact(elem)) {
            len = Py_SIZE(elem);
        } else {
            len = PyObject_Length(elem);
            if (len < 0) return -1;
        }
        if ((uint64_t)len < sub->min_width ||
            (sub->max_width != NO_INDEX && (uint64_t)len > sub->max_width)) {
            return 0;
        }
        if (qel_match_subject_from_list_items(elem, items, 8, &inner) != 0 &&
            QelMatchSubject_FromPySequence(elem, &inner) < 0) {
            return -1;
        }
    }
    QelMatchSubject *outer = e->subj;
    e->subj = &inner;
    Py_ssize_t cur = 0;
    int r = match_node(e, n->as.form.subnode, &cur, 0);
    if (r == 1 && cur != inner.vt->length(&inner)) r = 0;
    e->subj = outer;
    QelMatchSubject_Release(&inner);
    return r;
}

static int match_form(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor,
                      uint32_t trailing) {
    if (!room_for_one(e, *cursor, trailing)) return 0;
    int r = match_form_elem(e, n, qel_matcher_peel_datum(subj_get(e, *cursor)));
    if (r == 1) (*cursor)++;
    return r;
}

static int match_oneof(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor,
                       uint32_t trailing) {
    uint32_t set_ix = n->as.oneof.literal_set;
    if (set_ix != NO_INDEX) {
        // Every branch tests one element against a plain literal: a plain
        // element is looked up, anything else is compared branch by branch.
        if (!room_for_one(e, *cursor, trailing)) return 0;
        PyObject *elem = qel_matcher_peel_datum(subj_get(e, *cursor));
        if (qel_matcher_plain_literal(elem)) {
            int r = PySet_Contains(PyTuple_GET_ITEM(e->m->literal_sets, set_ix), elem);
            if (r == 1) (*cursor)++;
            return r;
        }
    }
    Py_ssize_t start = *cursor;
    Py_ssize_t mark = e->change_count;
    for (uint32_t b = n->as.oneof.first_branch; b != NO_INDEX; b = node_at(e, b)->next) {
        int r = match_node(e, b, cursor, trailing);
        if (r != 0) return r;
        *cursor = start;
        engine_rollback(e, mark);
    }
    return 0;
}

static int match_repeat(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor,
                        uint32_t trailing) {
    uint32_t count = 0;
    for (;;) {
        Py_ssize_t start = *cursor;
        Py_ssize_t mark = e->change_count;
        int r = match_node(e, n->as.repeat.subnode, cursor, trailing);
        if (r < 0) return -1;
        if (r == 0 || *cursor == start) {
            *cursor = start;
            engine_rollback(e, mark);
            break;
        }
        if (count < NO_INDEX) count++;
    }
    return count >= n->as.repeat.min_count ? 1 : 0;
}

static int match_rest(QelMatchEngine *e, uint32_t min_tail, Py_ssize_t *cursor,
                      uint32_t trailing) {
    if (trailing == NO_INDEX) return 0;
    Py_ssize_t left = subj_len(e) - *cursor;
    if (left < (Py_ssize_t)trailing || (uint64_t)(left - trailing) < min_tail) return 0;
    *cursor = subj_len(e) - trailing;
    return 1;
}

static int match_not(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor) {
    Py_ssize_t start = *cursor;
    Py_ssize_t mark = e->change_count;
    int r = match_node(e, n->as.not_.subnode, cursor, 0);
    *cursor = start;
    engine_rollback(e, mark);
    if (r < 0) return -1;
    return r ? 0 : 1;
}

// GROUP: its captures go into a frame of its own, handed back on success.
static int match_group(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor,
                       uint32_t trailing, PyObject **out_sub) {
    *out_sub = nullptr;
    Py_ssize_t mark = e->change_count;
    Py_ssize_t start = *cursor;
    PyObject *frame = qel_subject_boxes_captures(e->subj) ? qel_datum_frame_new() : PyDict_New();
    if (!frame) return -1;
    PyObject *saved_cur = e->cur_captures;
    PyObject *saved_parent = e->capture_parent;
    e->capture_parent = saved_cur;
    e->cur_captures = frame;
    int r = match_children(e, n->as.group.first_child, cursor, trailing, n->as.group.flat_count);
    e->cur_captures = saved_cur;
    e->capture_parent = saved_parent;
    if (r != 1) {
        engine_rollback(e, mark);
        Py_DECREF(frame);
        return r;
    }
    if (qel_datum_frame_set_source(frame, e->subj, start, *cursor) < 0) {
        engine_rollback(e, mark);
        Py_DECREF(frame);
        return -1;
    }
    engine_discard_above(e, mark);
    *out_sub = frame;
    return 1;
}

static int match_one_field(QelMatchEngine *e, const QelMatchNode *f, PyObject *elem,
                           PyObject *match_args, Py_ssize_t k) {
    PyObject *name;
    if (f->as.field.field_kind == QEL_MATCH_FIELD_KEYWORD) {
        name = PyTuple_GET_ITEM(e->m->consts, f->as.field.name_const);
    } else {
        name = PyTuple_GET_ITEM(match_args, k);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "__match_args__[%zd] must be str (got %.200s)", k,
                         Py_TYPE(name)->tp_name);
            return -1;
        }
    }
    PyObject *val;
    int rc = PyObject_GetOptionalAttr(elem, name, &val);
    if (rc <= 0) return rc;
    int r = match_projected_value(e, f->as.field.subnode, val);
    Py_DECREF(val);
    return r;
}

[[gnu::noinline]] static int match_class(QelMatchEngine *e, const QelMatchNode *n,
                                         Py_ssize_t *cursor, uint32_t trailing) {
    if (!room_for_one(e, *cursor, trailing)) return 0;
    if (!e->extern_env) {
        PyErr_SetString(PyExc_RuntimeError, "CLASS requires an extern environment");
        return -1;
    }
    PyObject *cls = extern_at(e, n->as.class_.type_extern);
    PyObject *elem = subj_get(e, *cursor);
    OwnObj hold = OwnObj::borrow(elem);
    int r = qel_matcher_isinstance(elem, cls);
    if (r != 1) return r;
    OwnObj match_args;
    Py_ssize_t npos = n->as.class_.num_positional;
    if (npos > 0) {
        PyObject *ma;
        int rc = PyObject_GetOptionalAttr(cls, qel_match_args_name, &ma);
        if (rc < 0) return -1;
        if (rc == 0) {
            PyErr_Format(PyExc_TypeError,
                         "%R has no __match_args__ but %zd positional field pattern(s) were "
                         "supplied",
                         cls, npos);
            return -1;
        }
        match_args = OwnObj::steal(ma);
        if (!PyTuple_Check(ma)) {
            PyErr_Format(PyExc_TypeError, "%R.__match_args__ must be a tuple (got %.200s)", cls,
                         Py_TYPE(ma)->tp_name);
            return -1;
        }
        if (PyTuple_GET_SIZE(ma) < npos) {
            PyErr_Format(PyExc_TypeError,
                         "%R.__match_args__ has %zd entries; cannot satisfy %zd positional field "
                         "pattern(s)",
                         cls, PyTuple_GET_SIZE(ma), npos);
            return -1;
        }
    }
    Py_ssize_t k = 0;
    for (uint32_t f = n->as.class_.first_field; f != NO_INDEX; f = node_at(e, f)->next) {
        const QelMatchNode *fn = node_at(e, f);
        r = match_one_field(e, fn, elem, match_args.obj(), k);
        if (fn->as.field.field_kind != QEL_MATCH_FIELD_KEYWORD) k++;
        if (r != 1) return r;
    }
    (*cursor)++;
    return 1;
}

static int same_match(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor,
                      uint32_t trailing) {
    if (!room_for_one(e, *cursor, trailing)) return 0;
    uint32_t depth = n->as.same.depth;
    if (depth > 1) return 0;
    PyObject *scope = e->cur_captures;
    if (depth == 1) {
        if (!e->cur_captures) return 0;
        scope = e->capture_parent;
    }
    uint32_t slot = n->as.same.slot;
    if ((Py_ssize_t)slot >= e->slot_count) return 0;
    PyObject *value;
    int rc = engine_frame_get(e, scope, slot, &value);
    if (rc <= 0) return rc;
    OwnObj hold = OwnObj::steal(value);
    PyObject *elem = qel_matcher_peel_datum(subj_get(e, *cursor));
    PyObject *v = qel_matcher_peel_datum(value);
    if (QelDatumFrame_Check(elem) || QelDatumFrame_Check(v)) return 0;
    int r = elem == v ? 1 : PyObject_RichCompareBool(elem, v, Py_EQ);
    if (r == 1) (*cursor)++;
    return r;
}

static int match_app(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor,
                     uint32_t trailing) {
    if (!room_for_one(e, *cursor, trailing)) return 0;
    if (!e->extern_env) {
        PyErr_SetString(PyExc_RuntimeError, "APP requires an extern environment");
        return -1;
    }
    PyObject *result =
        matcher_call_extern(e->m, extern_at(e, n->as.app.fn_extern), qel_matcher_peel_datum(subj_get(e, *cursor)));
    if (!result) return -1;
    int r = match_projected_value(e, n->as.app.subnode, result);
    Py_DECREF(result);
    if (r == 1) (*cursor)++;
    return r;
}

// The sentinel that tells a missing key from a stored value in a mapping's
// get, and the name "get"; both kept for the life of the process.
static PyObject *map_probe_absent = nullptr;
static PyObject *map_probe_get_name = nullptr;

// A mapping's value under key: 1 with a new reference, 0 missing, -1 error.
static int map_probe(PyObject *mapping, PyObject *key, PyObject **out) {
    if (PyDict_CheckExact(mapping)) return PyDict_GetItemRef(mapping, key, out);
    if (!map_probe_absent) {
        map_probe_absent = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
        if (!map_probe_absent) return -1;
    }
    if (!map_probe_get_name) {
        map_probe_get_name = PyUnicode_InternFromString("get");
        if (!map_probe_get_name) return -1;
    }
    PyObject *v = PyObject_CallMethodObjArgs(mapping, map_probe_get_name, key, map_probe_absent,
                                             nullptr);
    if (!v) return -1;
    if (v == map_probe_absent) {
        Py_DECREF(v);
        *out = nullptr;
        return 0;
    }
    *out = v;
    return 1;
}

[[gnu::noinline]] static int match_map(QelMatchEngine *e, const QelMatchNode *n,
                                       Py_ssize_t *cursor, uint32_t trailing) {
    if (!room_for_one(e, *cursor, trailing)) return 0;
    PyObject *elem = qel_matcher_peel_datum(subj_get(e, *cursor));
    if (!qel_matcher_mapping_gate(elem)) return 0;
    OwnObj hold = OwnObj::borrow(elem);
    for (uint32_t i = n->as.map.first_entry; i != NO_INDEX; i = node_at(e, i)->next) {
        const QelMatchMapEntry *me = &node_at(e, i)->as.map_entry;
        PyObject *key;
        if (me->key_kind == QEL_MATCH_MAPKEY_EXTERN) {
            if (!e->extern_env) {
                PyErr_SetString(PyExc_RuntimeError, "MAP extern key requires an extern environment");
                return -1;
            }
            key = extern_at(e, me->key_ref);
        } else {
            key = PyTuple_GET_ITEM(e->m->consts, me->key_ref);
        }
        PyObject *val;
        int rc = map_probe(elem, key, &val);
        if (rc <= 0) return rc;
        int r = match_projected_value(e, me->subnode, val);
        Py_DECREF(val);
        if (r != 1) return r;
    }
    (*cursor)++;
    return 1;
}

// The consumed range start..end as a capture value: the element (boxed) for
// one element, else a tuple of them.
static PyObject *consumed_value(QelMatchEngine *e, Py_ssize_t start, Py_ssize_t end) {
    if (end == start + 1) {
        return qel_datum_from_spine_cell(e->subj, start, Py_NewRef(subj_get(e, start)));
    }
    return qel_wrap_slice_datums(e->subj, start, end);
}

// The value of a captured REST over start..end.
static PyObject *rest_value_for_range(QelMatchEngine *e, Py_ssize_t s, Py_ssize_t end) {
    QelMatchSubject *subj = e->subj;
    Py_ssize_t len = subj_len(e);
    if (end == s) {
        PyObject *t = subj->vt->tail(subj, len);
        if (!t || !qel_subject_boxes_captures(subj)) return t;
        PyObject *d = qel_datum_new(t, nullptr, nullptr);
        Py_DECREF(t);
        return d;
    }
    if (end == len) {
        PyObject *t = subj->vt->tail(subj, s);
        return qel_datum_from_spine_cell(subj, s, t);
    }
    return qel_wrap_slice_datums(subj, s, end);
}

// CAPTURE over a REPEAT: a list with one item per counted iteration.
[[gnu::noinline]] static int match_repeat_capture_list(QelMatchEngine *e, uint32_t slot,
                                                       const QelMatchNode *rep,
                                                       Py_ssize_t *cursor, uint32_t trailing) {
    OwnObj items = OwnObj::steal(PyList_New(0));
    if (!items) return -1;
    uint32_t sub_idx = rep->as.repeat.subnode;
    const QelMatchNode *sub = node_at(e, sub_idx);
    bool group = sub->kind == QEL_MATCH_NODE_GROUP;
    for (;;) {
        Py_ssize_t i = *cursor;
        Py_ssize_t mark = e->change_count;
        PyObject *frame = nullptr;
        int r;
        if (group) {
            if (engine_enter(e) < 0) return -1;
            r = match_group(e, sub, cursor, trailing, &frame);
            engine_leave(e);
        } else {
            r = match_node(e, sub_idx, cursor, trailing);
        }
        OwnObj hold = OwnObj::steal(frame);
        if (r < 0) return -1;
        Py_ssize_t j = *cursor;
        if (r == 0 || j == i) {
            *cursor = i;
            engine_rollback(e, mark);
            break;
        }
        // The iteration advanced the cursor (else the loop has ended).
        PyObject *item;
        if (group && PyDict_GET_SIZE(frame) > 0) {
            item = qel_match_frame_copy(frame);
        } else if (!group && e->change_count > mark) {
            item = engine_changes_to_dict(e, mark);
        } else {
            item = consumed_value(e, i, j);
        }
        engine_rollback(e, mark);
        if (!item) return -1;
        int rc = PyList_Append(items.obj(), item);
        Py_DECREF(item);
        if (rc < 0) return -1;
    }
    if ((uint64_t)PyList_GET_SIZE(items.obj()) < rep->as.repeat.min_count) return 0;
    if (slot == NO_INDEX) return 1;
    return engine_set_slot(e, slot, items.release()) < 0 ? -1 : 1;
}

static int match_capture(QelMatchEngine *e, const QelMatchNode *n, Py_ssize_t *cursor,
                         uint32_t trailing) {
    uint32_t slot = n->as.capture.slot;
    uint32_t sub_idx = n->as.capture.subnode;
    Py_ssize_t start = *cursor;
    if (sub_idx == NO_INDEX) {
        if (!room_for_one(e, start, trailing)) return 0;
        (*cursor)++;
        if (slot == NO_INDEX) return 1;
        PyObject *v = qel_datum_from_spine_cell(e->subj, start, Py_NewRef(subj_get(e, start)));
        if (!v) return -1;
        return engine_set_slot(e, slot, v) < 0 ? -1 : 1;
    }
    const QelMatchNode *sub = node_at(e, sub_idx);
    switch (sub->kind) {
    case QEL_MATCH_NODE_GROUP: {
        PyObject *frame;
        if (engine_enter(e) < 0) return -1;
        int r = match_group(e, sub, cursor, trailing, &frame);
        engine_leave(e);
        if (r != 1) return r;
        if (slot == NO_INDEX) {
            Py_DECREF(frame);
            return 1;
        }
        return engine_set_slot(e, slot, frame) < 0 ? -1 : 1;
    }
    case QEL_MATCH_NODE_REST: {
        int r = match_rest(e, sub->as.rest.min_tail, cursor, trailing);
        if (r != 1 || slot == NO_INDEX) return r;
        PyObject *v = rest_value_for_range(e, start, *cursor);
        if (!v) return -1;
        return engine_set_slot(e, slot, v) < 0 ? -1 : 1;
    }
    case QEL_MATCH_NODE_REPEAT: {
        if (engine_enter(e) < 0) return -1;
        int r = match_repeat_capture_list(e, slot, sub, cursor, trailing);
        engine_leave(e);
        return r;
    }
    default: {
        int r = match_node(e, sub_idx, cursor, trailing);
        if (r != 1) return r;
        if (*cursor == start || slot == NO_INDEX) return 1;
        PyObject *v = consumed_value(e, start, *cursor);
        if (!v) return -1;
        return engine_set_slot(e, slot, v) < 0 ? -1 : 1;
    }
    }
}

static int match_node_kind(QelMatchEngine *e, uint32_t idx, Py_ssize_t *cursor,
                           uint32_t trailing) {
    const QelMatchNode *n = node_at(e, idx);
    switch (n->kind) {
    case QEL_MATCH_NODE_TEST: {
        if (!room_for_one(e, *cursor, trailing)) return 0;
        int r = engine_test(e->m, e->extern_env, &n->as.test, subj_get(e, *cursor));
        if (r == 1) (*cursor)++;
        return r;
    }
    case QEL_MATCH_NODE_CAPTURE:
        return match_capture(e, n, cursor, trailing);
    case QEL_MATCH_NODE_FORM:
        return match_form(e, n, cursor, trailing);
    case QEL_MATCH_NODE_MATCH:
        return match_children(e, n->as.match.first_child, cursor, trailing,
                              n->as.match.flat_count);
    case QEL_MATCH_NODE_GROUP: {
        PyObject *frame;
        int r = match_group(e, n, cursor, trailing, &frame);
        Py_XDECREF(frame);
        return r;
    }
    case QEL_MATCH_NODE_ONEOF:
        return match_oneof(e, n, cursor, trailing);
    case QEL_MATCH_NODE_REPEAT:
        return match_repeat(e, n, cursor, trailing);
    case QEL_MATCH_NODE_OPTIONAL: {
        Py_ssize_t start = *cursor;
        Py_ssize_t mark = e->change_count;
        int r = match_node(e, n->as.optional.subnode, cursor, trailing);
        if (r < 0) return -1;
        if (r == 0) {
            *cursor = start;
            engine_rollback(e, mark);
        }
        return 1;
    }
    case QEL_MATCH_NODE_REST:
        return match_rest(e, n->as.rest.min_tail, cursor, trailing);
    case QEL_MATCH_NODE_NOT:
        return match_not(e, n, cursor);
    case QEL_MATCH_NODE_CLASS:
        return match_class(e, n, cursor, trailing);
    case QEL_MATCH_NODE_FIELD:
        PyErr_SetString(PyExc_RuntimeError,
                        "FIELD node may not be matched directly (must be reached via a CLASS "
                        "chain)");
        return -1;
    case QEL_MATCH_NODE_SAME:
        return same_match(e, n, cursor, trailing);
    case QEL_MATCH_NODE_APP:
        return match_app(e, n, cursor, trailing);
    case QEL_MATCH_NODE_MAP:
        return match_map(e, n, cursor, trailing);
    case QEL_MATCH_NODE_MAP_ENTRY:
        PyErr_SetString(PyExc_RuntimeError,
                        "MAP_ENTRY node may not be matched directly (must be reached via a MAP "
                        "chain)");
        return -1;
    default:
        PyErr_Format(PyExc_RuntimeError, "unknown matcher node kind: %u", (unsigned)n->kind);
        return -1;
    }
}

static int match_node(QelMatchEngine *e, uint32_t idx, Py_ssize_t *cursor, uint32_t trailing) {
    if (engine_enter(e) < 0) return -1;
    int r = match_node_kind(e, idx, cursor, trailing);
    engine_leave(e);
    return r;
}

int qel_match_engine_run(QelMatchEngine *e) {
    Py_ssize_t len = subj_len(e);
    if (Py_SIZE(e->m) == 0) return len == 0 ? 1 : 0;
    Py_ssize_t cursor = 0;
    int r = match_node(e, e->m->entry, &cursor, 0);
    if (r == 1 && cursor != len) r = 0;
    return r;
}

// Binds item k to its slot: taken over when the items are Owned, else a new
// reference.
template <bool Owned>
static inline void flat_bind(PyObject **items, Py_ssize_t k, PyObject **out_slots, uint32_t slot) {
    PyObject *v;
    if constexpr (Owned) {
        v = items[k];
        items[k] = nullptr;
    } else {
        v = Py_NewRef(items[k]);
    }
    Py_XSETREF(out_slots[slot], v);
}

// The flat chain run of qel_matcher_run_flat: captures go straight into
// out_slots, a later capture of a slot replacing an earlier one. With Owned,
// items holds a reference of each item, and the capture of an item takes it
// over (the entry becomes NULL): every item is the element of one child only.
template <bool Owned>
static inline int run_flat(QelMatcher *m, PyObject **items, Py_ssize_t n, PyObject *const *env,
                           PyObject **out_slots) {
    return flat_chain_run(m, &m->nodes[m->flat_match], items, n, env,
                          [&](uint32_t slot, Py_ssize_t k) {
                              flat_bind<Owned>(items, k, out_slots, slot);
                              return 0;
                          });
}

// Items of an exact list are taken into a snapshot of up to this many for a
// flat run whose children may run host code.
static constexpr Py_ssize_t FLAT_SNAPSHOT_ITEMS = 8;

// One step's test on its item, as the child's TEST answers it.
static inline int flat_step_test(QelMatcher *m, PyObject *const *env, uint8_t kind, uint32_t ref,
                                 PyObject *elem) {
    if (kind == QEL_MATCH_TEST_PREDICATE && env) {
        return matcher_truth(matcher_call_extern(m, env[ref], qel_matcher_peel_datum(elem)));
    }
    QelMatchTest t = {kind, 0, ref};
    return engine_test(m, env, &t, elem);
}

// The run of a flat chain mapped by position (QelMatcher.flat_map) over n
// items, as run_flat gives it: when n is at least the chain's length, each
// step tests its item and binds it in order, and the chain matches when it
// took all n items; a pure chain tests nothing, so it matches exactly n
// items of its length. Owned as for run_flat.
template <bool Owned>
static inline int run_flat_steps(QelMatcher *m, PyObject **items, Py_ssize_t n, PyObject *const *env,
                                 PyObject **out_slots) {
    Py_ssize_t count = m->flat_map_count;
    if (m->flat_pure ? n != count : n < count) return 0;
    for (Py_ssize_t k = 0; k < count; k++) {
        uint8_t kind = m->flat_test[k];
        if (kind != QEL_MATCH_TEST_ANY) {
            int r = flat_step_test(m, env, kind, m->flat_ref[k], items[k]);
            if (r != 1) return r;
        }
        uint8_t slot = m->flat_map[k];
        if (slot != QEL_MATCH_FLAT_MAP_NONE) flat_bind<Owned>(items, k, out_slots, slot);
    }
    return n == count ? 1 : 0;
}

int qel_matcher_run_flat(QelMatcher *m, PyObject *const *items, Py_ssize_t n,
                         PyObject *const *env, PyObject **out_slots) {
    auto *held = const_cast<PyObject **>(items);
    if (m->flat_map_count) return run_flat_steps<false>(m, held, n, env, out_slots);
    return run_flat<false>(m, held, n, env, out_slots);
}

// The body of qel_matcher_run_flat_seq, also inlined into the flat run of
// Matcher.match.
[[gnu::always_inline]] static inline int run_flat_seq(QelMatcher *m, PyObject *seq,
                                                      PyObject *const *env, PyObject **out_slots) {
    Py_ssize_t n = Py_SIZE(seq);
    PyObject **items = PyTuple_CheckExact(seq) ? reinterpret_cast<PyTupleObject *>(seq)->ob_item
                                               : reinterpret_cast<PyListObject *>(seq)->ob_item;
    // A tuple's items are fixed; a list's stay put while no host code runs.
    if (m->flat_pure || PyTuple_CheckExact(seq)) {
        if (m->flat_map_count) return run_flat_steps<false>(m, items, n, env, out_slots);
        return run_flat<false>(m, items, n, env, out_slots);
    }
    if (n > FLAT_SNAPSHOT_ITEMS) return 2;
    // Host code may change the list: the children see a snapshot of it, as
    // the list's subject would be; captures take the snapshot's references.
    PyObject *snapshot[FLAT_SNAPSHOT_ITEMS];
    for (Py_ssize_t i = 0; i < n; i++) snapshot[i] = Py_NewRef(items[i]);
    int r = m->flat_map_count ? run_flat_steps<true>(m, snapshot, n, env, out_slots)
                              : run_flat<true>(m, snapshot, n, env, out_slots);
    for (Py_ssize_t i = 0; i < n; i++) Py_XDECREF(snapshot[i]);
    return r;
}

int qel_matcher_run_flat_seq(QelMatcher *m, PyObject *seq, PyObject *const *env,
                             PyObject **out_slots) {
    return run_flat_seq(m, seq, env, out_slots);
}

PyObject *qel_matcher_match_flat_seq(QelMatcher *m, PyObject *seq, PyObject *const *env) {
    // The run binds straight into the result, which nothing else sees yet.
    QelMatchResult *res = qel_match_result_new();
    if (!res) return nullptr;
    int r = run_flat_seq(m, seq, env, res->values);
    if (r == 1) {
        if (qel_match_result_set_hit(m, res) == 0) return reinterpret_cast<PyObject *>(res);
    } else {
        for (Py_ssize_t i = 0; i < m->slot_count; i++) Py_CLEAR(res->values[i]);
        if (r == 0) return reinterpret_cast<PyObject *>(res);
    }
    Py_DECREF(res);
    return nullptr;
}

int qel_matcher_run_flat_form(QelMatcher *m, PyObject *elem, PyObject *const *env,
                              PyObject **out_slots) {
    if (!PyList_CheckExact(elem) && !PyTuple_CheckExact(elem)) return 2;
    Py_ssize_t n = Py_SIZE(elem);
    if (!m->flat_pure && PyList_CheckExact(elem) && n > FLAT_SNAPSHOT_ITEMS) return 2;
    // The FORM's width test, before any child runs.
    const QelMatchNode *sub = &m->nodes[m->flat_match];
    if (static_cast<uint64_t>(n) < sub->min_width ||
        (sub->max_width != NO_INDEX && static_cast<uint64_t>(n) > sub->max_width)) {
        return 0;
    }
    return qel_matcher_run_flat_seq(m, elem, env, out_slots);
}
