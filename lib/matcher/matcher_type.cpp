// The Python face of the matcher: the `Matcher` type (built only by
// `Matcher.from_tuple` and the match-case opcode's thaw) and the module
// functions `match_select`, `get_extern_defaults` and `reset_extern_defaults`.
#include "../matcher.h"
#include "../owned.h"
#include "engine.h"

using qel::OwnObj;

// Visits the three tuples, the cached default environment, the literal
// sets, the idle demand context, the result names and the aligned keyword
// names.
static int matcher_traverse(PyObject *self, visitproc visit, void *arg) {
    auto *m = reinterpret_cast<QelMatcher *>(self);
    Py_VISIT(m->slots);
    Py_VISIT(m->externs);
    Py_VISIT(m->consts);
    Py_VISIT(m->default_env);
    Py_VISIT(m->literal_sets);
    Py_VISIT(m->demand_host);
    Py_VISIT(m->result_names);
    Py_VISIT(m->aligned_kwnames);
    return 0;
}

// Drops every member; the nodes hold no references. Not the type's
// tp_clear: the engine reads the tuples without checks, and a cycle through
// a matcher always runs through a mutable container that the collector
// clears instead.
static int matcher_clear(PyObject *self) {
    auto *m = reinterpret_cast<QelMatcher *>(self);
    Py_CLEAR(m->slots);
    Py_CLEAR(m->externs);
    Py_CLEAR(m->consts);
    Py_CLEAR(m->default_env);
    Py_CLEAR(m->literal_sets);
    Py_CLEAR(m->demand_host);
    Py_CLEAR(m->result_names);
    Py_CLEAR(m->aligned_kwnames);
    return 0;
}

// The collector's clear: drops only the cached default environment, which
// may hold the matcher itself through an extern default, and the idle
// demand context; the three tuples stay (see matcher_clear), a run holds its
// own reference to the environment it uses, and a running call has taken the
// context out.
static int matcher_gc_clear(PyObject *self) {
    Py_CLEAR(reinterpret_cast<QelMatcher *>(self)->default_env);
    Py_CLEAR(reinterpret_cast<QelMatcher *>(self)->demand_host);
    return 0;
}

static void matcher_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    matcher_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static PyObject *matcher_repr(PyObject *self) {
    auto *m = reinterpret_cast<QelMatcher *>(self);
    return PyUnicode_FromFormat("<Matcher nodes=%zd slots=%zd externs=%zd consts=%zd entry=%u>", Py_SIZE(m),
                                PyTuple_GET_SIZE(m->slots), PyTuple_GET_SIZE(m->externs),
                                PyTuple_GET_SIZE(m->consts), m->entry);
}

static PyObject *matcher_get_slots(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<QelMatcher *>(self)->slots);
}
static PyObject *matcher_get_externs(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<QelMatcher *>(self)->externs);
}
static PyObject *matcher_get_consts(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<QelMatcher *>(self)->consts);
}
static PyObject *matcher_get_node_count(PyObject *self, void *) { return PyLong_FromSsize_t(Py_SIZE(self)); }
static PyObject *matcher_get_entry(PyObject *self, void *) {
    return PyLong_FromUnsignedLong(reinterpret_cast<QelMatcher *>(self)->entry);
}

static PyGetSetDef matcher_getset[] = {
    {"slots", matcher_get_slots, nullptr, "Tuple of capture slot names", nullptr},
    {"externs", matcher_get_externs, nullptr, "Tuple of extern parameter names", nullptr},
    {"consts", matcher_get_consts, nullptr, "Tuple of literal/sub-matcher consts", nullptr},
    {"node_count", matcher_get_node_count, nullptr, "Number of nodes in the matcher", nullptr},
    {"entry", matcher_get_entry, nullptr, "Index of the entry node", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The argument error of a call of match with other than one positional
// argument: the one the "O" argument format gives.
[[gnu::cold]] static PyObject *matcher_match_arity_error(PyObject *const *args, Py_ssize_t nargs) {
    OwnObj t = OwnObj::steal(PyTuple_New(nargs));
    if (!t) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; i++) PyTuple_SET_ITEM(t.obj(), i, Py_NewRef(args[i]));
    PyObject *subject;
    if (PyArg_ParseTuple(t.obj(), "O", &subject)) {
        PyErr_SetString(PyExc_SystemError, "match takes one positional argument");
    }
    return nullptr;
}

// The items of a short list subject are held here rather than copied into a
// tuple.
static constexpr Py_ssize_t MATCH_INLINE_ITEMS = 16;

// The MatchResult of a matcher whose entry is one literal alternation (bare
// or captured, QelMatcher.entry_set) over the one-element subject of `elem`,
// when the element (peeled) is a plain literal: a lookup in the literal set,
// as the run over the subject makes it. NULL with no exception set for
// another element.
[[gnu::noinline]] static PyObject *matcher_match_literal_set(QelMatcher *m, PyObject *elem) {
    // The lookup binds straight into the result, which nothing else sees yet.
    QelMatchResult *res = qel_match_result_new();
    if (!res) return nullptr;
    int r = qel_matcher_run_entry_set(m, elem, res->values);
    if (r == 0 || (r == 1 && qel_match_result_set_hit(m, res) == 0)) {
        return reinterpret_cast<PyObject *>(res);
    }
    Py_DECREF(res);
    return nullptr;
}

// The MatchResult of a matcher whose entry is its flat chain, pure and
// mapped by position (QelMatcher.flat_map), over the items of `seq`, an exact
// list or tuple: what the chain's run over the subject of `seq` gives.
static inline PyObject *matcher_match_mapped(QelMatcher *m, PyObject *seq) {
    Py_ssize_t n = Py_SIZE(seq);
    // A new result is a miss.
    if (n != m->flat_map_count) return reinterpret_cast<PyObject *>(qel_match_result_new());
    PyObject *const *items = PyTuple_CheckExact(seq)
                                 ? reinterpret_cast<PyTupleObject *>(seq)->ob_item
                                 : reinterpret_cast<PyListObject *>(seq)->ob_item;
    return qel_match_result_of_items(m, items, n);
}

// The run of Matcher.match over the subject of `arg`, when no shortcut of
// matcher_match_value serves it.
[[gnu::noinline]] static PyObject *matcher_match_subject(QelMatcher *m, PyObject *arg,
                                                         PyObject *const *env) {
    PyObject *items[MATCH_INLINE_ITEMS];
    QelMatchSubject subj = {};
    if (qel_match_subject_from_any_in(arg, &subj, items, MATCH_INLINE_ITEMS) != 0) return nullptr;
    PyObject *result = qel_matcher_match_env(m, &subj, env);
    QelMatchSubject_Release(&subj);
    return result;
}

// The run of Matcher.match over `arg` with the extern environment `env`:
// the cases that need no subject (a flat chain over the items of a list or
// tuple, one literal alternation over the one item of one), else the run
// over the subject of `arg`.
[[gnu::always_inline]] static inline PyObject *matcher_match_value(QelMatcher *m, PyObject *arg,
                                                                  PyObject *const *env) {
    PyObject *value = qel_matcher_peel_datum(arg);
    if ((PyList_CheckExact(value) || PyTuple_CheckExact(value)) &&
        m->slot_count <= QEL_RESULT_INLINE_SLOTS) {
        PyObject *result;
        if (m->flat_match != NO_INDEX && !m->flat_form) {
            if (m->flat_map_count && m->flat_pure) return matcher_match_mapped(m, value);
            result = qel_matcher_match_flat_seq(m, value, env);
            if (result || PyErr_Occurred()) return result;
        } else if (m->entry_set != NO_INDEX && Py_SIZE(value) == 1) {
            result = matcher_match_literal_set(m, PyTuple_CheckExact(value)
                                                      ? PyTuple_GET_ITEM(value, 0)
                                                      : PyList_GET_ITEM(value, 0));
            if (result || PyErr_Occurred()) return result;
        }
    }
    return matcher_match_subject(m, arg, env);
}

// Matcher.match with the extern environment made from the keywords and the
// extern defaults.
[[gnu::noinline]] static PyObject *matcher_match_with_env(QelMatcher *m, PyObject *const *args,
                                                          PyObject *kwnames) {
    MatcherEnv env;
    PyObject *result = nullptr;
    if (qel_matcher_call_env(m, args + 1, kwnames, &env) == 0) {
        result = matcher_match_value(m, args[0], env.values);
    }
    matcher_env_release(&env);
    return result;
}

// match(subject, **externs): runs the matcher with the externs taken from
// the keywords, else from the extern defaults. The environment is made
// before the subject, so a missing extern is reported first; a matcher
// without externs ignores every keyword.
static PyObject *matcher_match_method(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                      PyObject *kwnames) {
    auto *m = reinterpret_cast<QelMatcher *>(self);
    if (nargs != 1) return matcher_match_arity_error(args, nargs);
    if (m->extern_count == 0) return matcher_match_value(m, args[0], nullptr);
    // Keywords that line up with the externs are the environment itself.
    if (kwnames && kwnames == m->aligned_kwnames) return matcher_match_value(m, args[0], args + 1);
    return matcher_match_with_env(m, args, kwnames);
}

// Whether `provided` (a mapping) has an item under `name`: 1, 0, or -1.
static int matcher_provided_has(PyObject *provided, PyObject *name) {
    PyObject *v = PyObject_GetItem(provided, name);
    if (v) {
        Py_DECREF(v);
        return 1;
    }
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) return -1;
    PyErr_Clear();
    return 0;
}

// missing_externs(provided=None, exclude_defaults=False): the extern names
// neither `provided` nor, when asked, the defaults satisfy, in extern order.
static PyObject *matcher_missing_externs_method(PyObject *self, PyObject *args, PyObject *kwargs) {
    static const char *kwlist[] = {"provided", "exclude_defaults", nullptr};
    auto *m = reinterpret_cast<QelMatcher *>(self);
    PyObject *provided = Py_None;
    int exclude_defaults = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|Op", const_cast<char **>(kwlist), &provided,
                                     &exclude_defaults))
        return nullptr;
    if (provided != Py_None && !PyMapping_Check(provided)) {
        PyErr_SetString(PyExc_TypeError, "provided must be None or a mapping");
        return nullptr;
    }
    OwnObj externs = OwnObj::borrow(m->externs);
    OwnObj missing = OwnObj::steal(PyList_New(0));
    if (!missing) return nullptr;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(externs.get()); k++) {
        PyObject *name = PyTuple_GET_ITEM(externs.get(), k);
        if (provided != Py_None) {
            int has = matcher_provided_has(provided, name);
            if (has < 0) return nullptr;
            if (has) continue;
        }
        if (exclude_defaults) {
            PyObject *defaults = QelMatcher_ExternDefaults();
            if (!defaults) return nullptr;
            int has = PyDict_Contains(defaults, name);
            if (has < 0) return nullptr;
            if (has) continue;
        }
        if (PyList_Append(missing.get(), name) < 0) return nullptr;
    }
    return PyList_AsTuple(missing.get());
}

// Matcher.from_tuple(tagged_tuple): always a plain Matcher.
static PyObject *matcher_from_tuple(PyObject *cls, PyObject *args) {
    PyObject *frozen;
    if (!PyArg_ParseTuple(args, "O", &frozen)) return nullptr;
    return QelMatcher_FromTuple(frozen);
}

static PyMethodDef matcher_methods[] = {
    {"match", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(matcher_match_method)),
     METH_FASTCALL | METH_KEYWORDS, "match(subject, **externs) -> MatchResult"},
    {"missing_externs",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(matcher_missing_externs_method)),
     METH_VARARGS | METH_KEYWORDS,
     "missing_externs(provided=None, *, exclude_defaults=False)\nReturn extern parameter names not "
     "satisfied by provided or defaults, in extern table order"},
    {"from_tuple", matcher_from_tuple, METH_VARARGS | METH_CLASS,
     "Matcher.from_tuple(tagged_tuple) -> Matcher\n\nReconstruct a Matcher from its frozen tagged-tuple "
     "representation: ('MATCHER', slots, externs, consts, nodes, entry)"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject QelMatcher_Type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Matcher",
    .tp_basicsize = sizeof(QelMatcher),
    .tp_itemsize = sizeof(QelMatchNode),
    .tp_dealloc = matcher_dealloc,
    .tp_repr = matcher_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "Compiled native matcher (matcher)",
    .tp_traverse = matcher_traverse,
    .tp_clear = matcher_gc_clear,
    .tp_methods = matcher_methods,
    .tp_getset = matcher_getset,
};

// ---------------------------------------------------------------------------
// Module functions

// match_select(matchers, subject, /, **externs) -> (index, result).
static PyObject *m_match_select(PyObject *, PyObject *args, PyObject *kwargs) {
    PyObject *matchers, *subject;
    if (!PyArg_ParseTuple(args, "OO", &matchers, &subject)) return nullptr;
    PyObject *result = nullptr;
    Py_ssize_t index = -1;
    int rc = QelMatcher_MatchSelect(matchers, subject, kwargs, &result, &index);
    if (rc < 0) return nullptr;
    if (rc == 1) return Py_BuildValue("(nO)", static_cast<Py_ssize_t>(-1), Py_None);
    return Py_BuildValue("(nN)", index, result);
}

// get_extern_defaults(): the live defaults dict.
static PyObject *m_get_extern_defaults(PyObject *, PyObject *) {
    return Py_XNewRef(QelMatcher_ExternDefaults());
}

// reset_extern_defaults(): a fresh defaults dict, now the live one.
static PyObject *m_reset_extern_defaults(PyObject *, PyObject *) {
    return Py_XNewRef(QelMatcher_ResetExternDefaults());
}

PyMethodDef qel_matcher_mod_methods[] = {
    {"match_select", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(m_match_select)),
     METH_VARARGS | METH_KEYWORDS,
     "match_select(matchers, subject, /, **externs) -> (index, result)\n\nRun each Matcher in "
     "``matchers`` in order against ``subject`` until one matches. Returns ``(index, MatchResult)`` for "
     "the first success, or ``(-1, None)`` if none match. Keyword arguments are extern bindings, same as "
     "``Matcher.match``."},
    {"get_extern_defaults", m_get_extern_defaults, METH_NOARGS,
     "Return the live matcher extern defaults dict (mutable)."},
    {"reset_extern_defaults", m_reset_extern_defaults, METH_NOARGS,
     "Reset matcher extern defaults to the built-in baseline and return the new dict (mutable)."},
    {nullptr, nullptr, 0, nullptr},
};
