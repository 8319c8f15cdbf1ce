// Matcher runs: against a prepared subject with positional or named extern
// values, or a list of matchers tried in order; the process-wide extern
// defaults with their change counter; and the cheap tests made before a run
// (extern-name alignment, rejection by the root classification).
#include <cstring>

#include "atom.h"
#include "matcher/engine.h"
#include "owned.h"
#include "pair.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Extern defaults

static PyObject *qel_matcher_extern_defaults = nullptr;
static uint64_t qel_matcher_defaults_version = 1;
static int qel_matcher_defaults_watcher = -1;

// Every event on the watched dict moves the version, so cached environments
// are resolved again.
static int matcher_defaults_watch(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *) {
    qel_matcher_defaults_version++;
    return 0;
}

PyObject *QelMatcher_ExternDefaults(void) {
    if (qel_matcher_extern_defaults) return qel_matcher_extern_defaults;
    OwnObj d = OwnObj::steal(PyDict_New());
    if (!d) return nullptr;
    struct {
        const char *name;
        PyTypeObject *type;
    } initial[] = {
        {"pair", &QelPairType}, {"symbol", &QelSymbolType}, {"keyword", &QelKeywordType},
        {"int", &PyLong_Type},  {"str", &PyUnicode_Type},   {"tuple", &PyTuple_Type},
        {"list", &PyList_Type},
    };
    for (auto &entry : initial) {
        if (PyDict_SetItemString(d.obj(), entry.name, reinterpret_cast<PyObject *>(entry.type)) < 0) {
            return nullptr;
        }
    }
    qel_matcher_defaults_version++;
    if (qel_matcher_defaults_watcher < 0) {
        int id = PyDict_AddWatcher(matcher_defaults_watch);
        if (id < 0) return nullptr;
        qel_matcher_defaults_watcher = id;
    }
    if (PyDict_Watch(qel_matcher_defaults_watcher, d.obj()) < 0) return nullptr;
    qel_matcher_extern_defaults = d.release();
    return qel_matcher_extern_defaults;
}

uint64_t QelMatcher_ExternDefaultsVersion(void) { return qel_matcher_defaults_version; }

// Forgets the live dict; it stops being watched, so changes made to it later
// no longer move the version.
static void matcher_forget_defaults(void) {
    PyObject *old = qel_matcher_extern_defaults;
    if (!old) return;
    qel_matcher_extern_defaults = nullptr;
    if (qel_matcher_defaults_watcher >= 0 && PyDict_Unwatch(qel_matcher_defaults_watcher, old) < 0) {
        PyErr_Clear();
    }
    Py_DECREF(old);
}

PyObject *QelMatcher_ResetExternDefaults(void) {
    matcher_forget_defaults();
    qel_matcher_defaults_version++;
    return QelMatcher_ExternDefaults();
}

void qel_matcher_externs_clear(void) {
    matcher_forget_defaults();
    if (qel_matcher_defaults_watcher >= 0) {
        if (PyDict_ClearWatcher(qel_matcher_defaults_watcher) < 0) PyErr_Clear();
        qel_matcher_defaults_watcher = -1;
    }
}

// The default of one extern: 1 with a borrowed value, 0 missing, -1 error.
static int matcher_extern_default(PyObject *name, PyObject **out) {
    PyObject *d = QelMatcher_ExternDefaults();
    if (!d) return -1;
    PyObject *v;
    int rc = PyDict_GetItemRef(d, name, &v);
    if (rc <= 0) return rc;
    // The dict keeps the value alive for the caller's immediate use; callers
    // take their own reference at once.
    Py_DECREF(v);
    *out = v;
    return 1;
}

[[gnu::cold]] static void raise_missing_extern(PyObject *name) {
    PyErr_Format(PyExc_TypeError, "matcher missing extern binding: %R", name);
}

PyObject *QelMatcher_ResolveDefaultEnv(QelMatcher *m) {
    Py_ssize_t n = PyTuple_GET_SIZE(m->externs);
    OwnObj env = OwnObj::steal(PyTuple_New(n));
    if (!env) return nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(m->externs, i);
        PyObject *v;
        int rc = matcher_extern_default(name, &v);
        if (rc < 0) return nullptr;
        if (rc == 0) {
            raise_missing_extern(name);
            return nullptr;
        }
        PyTuple_SET_ITEM(env.obj(), i, Py_NewRef(v));
    }
    return env.release();
}

PyObject *qel_matcher_cached_default_env(QelMatcher *m) {
    // The version is read before resolving: a change made while the lookups
    // run leaves the cache stale, so it is resolved again next time.
    uint64_t version = QelMatcher_ExternDefaultsVersion();
    if (m->default_env && m->default_env_version == version) {
        return Py_NewRef(m->default_env);
    }
    PyObject *env = QelMatcher_ResolveDefaultEnv(m);
    if (!env) return nullptr;
    Py_XSETREF(m->default_env, Py_NewRef(env));
    m->default_env_version = version;
    return env;
}

int qel_matcher_extern_env(QelMatcher *m, PyObject *provided, PyObject **out_env) {
    *out_env = nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(m->externs);
    if (n == 0) return 0;
    OwnObj env = OwnObj::steal(PyTuple_New(n));
    if (!env) return -1;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(m->externs, i);
        PyObject *v = nullptr;
        if (provided) {
            int rc = PyDict_GetItemRef(provided, name, &v);
            if (rc < 0) return -1;
        }
        if (!v) {
            PyObject *dv;
            int rc = matcher_extern_default(name, &dv);
            if (rc < 0) return -1;
            if (rc == 0) {
                raise_missing_extern(name);
                return -1;
            }
            v = Py_NewRef(dv);
        }
        PyTuple_SET_ITEM(env.obj(), i, v);
    }
    *out_env = env.release();
    return 0;
}

// Two names match by identity, else by equality: 1, 0 or -1.
static inline int names_equal(PyObject *a, PyObject *b) {
    if (a == b) return 1;
    return PyObject_RichCompareBool(a, b, Py_EQ);
}

int QelMatcher_ExternNamesAligned(QelMatcher *m, PyObject *names) {
    Py_ssize_t n = PyTuple_GET_SIZE(m->externs);
    Py_ssize_t given = (names && PyTuple_Check(names)) ? PyTuple_GET_SIZE(names) : 0;
    if (given != n) return 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        int eq = names_equal(PyTuple_GET_ITEM(names, i), PyTuple_GET_ITEM(m->externs, i));
        if (eq <= 0) return eq;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// Root rejection

// The class test of the root on a value: 1 when it certainly fails.
static int root_type_reject(PyObject *value, PyObject *cls) {
    if (!Py_IS_TYPE(cls, &PyType_Type)) return 0;
    if (PyType_IsSubtype(Py_TYPE(value), reinterpret_cast<PyTypeObject *>(cls))) return 0;
    return qel_matcher_nominal_miss_is_final(value) ? 1 : 0;
}

int QelMatcher_RootReject(QelMatcher *m, PyObject *subject, PyObject *const *extern_env) {
    if (!m || !subject) return 0;
    switch (m->root_kind) {
    case QEL_MATCH_ROOT_TEST_TYPE:
        if (!extern_env || m->root_ref >= (uint32_t)PyTuple_GET_SIZE(m->externs)) return 0;
        return root_type_reject(qel_matcher_peel_datum(subject), extern_env[m->root_ref]);
    case QEL_MATCH_ROOT_CLASS:
        if (!extern_env || m->root_ref >= (uint32_t)PyTuple_GET_SIZE(m->externs)) return 0;
        return root_type_reject(subject, extern_env[m->root_ref]);
    case QEL_MATCH_ROOT_SEQUENCE:
        return qel_matcher_sequence_gate(qel_matcher_peel_datum(subject)) ? 0 : 1;
    case QEL_MATCH_ROOT_MAPPING:
        return qel_matcher_mapping_gate(qel_matcher_peel_datum(subject)) ? 0 : 1;
    default:
        return 0;
    }
}

// ---------------------------------------------------------------------------
// Runs

static void matcher_clear_slots(PyObject **slots, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; i++) Py_CLEAR(slots[i]);
}

// The flat run (qel_matcher_run_flat) of a matcher with flat_match set over
// a subject that does not box its captures, as the engine would run it from
// the entry: 1, 0, -1, or 2 when the subject's shape needs the engine.
static int matcher_run_flat_subject(QelMatcher *m, QelMatchSubject *subj,
                                    PyObject *const *extern_env, PyObject **out_slots) {
    PyObject *const *items = qel_match_subject_items(subj);
    if (!items) return 2;
    if (!m->flat_form) return qel_matcher_run_flat(m, items, subj->cached_length, extern_env, out_slots);
    // The entry FORM over the subject's one element; with more elements the
    // FORM would run its pattern before the run is refused, so the engine
    // does it.
    if (subj->cached_length != 1) return subj->cached_length == 0 ? 0 : 2;
    return qel_matcher_run_flat_form(m, qel_matcher_peel_datum(items[0]), extern_env, out_slots);
}

int qel_matcher_run_entry_set(QelMatcher *m, PyObject *elem, PyObject **out_slots) {
    PyObject *v = qel_matcher_peel_datum(elem);
    if (!qel_matcher_plain_literal(v)) return 2;
    int r = PySet_Contains(PyTuple_GET_ITEM(m->literal_sets, m->entry_set), v);
    if (r == 1 && m->entry_set_slot != NO_INDEX) out_slots[m->entry_set_slot] = Py_NewRef(elem);
    return r;
}

// The checks of QelMatcher_RunSlots; clears the slot entries first. 0 or -1.
static int matcher_run_slots_check(QelMatcher *m, QelMatchSubject *subj, PyObject *const *extern_env,
                                   Py_ssize_t n_extern_env, PyObject **out_slots) {
    if (!m || !out_slots) {
        PyErr_SetString(PyExc_ValueError, "QelMatcher_RunSlots requires matcher and out");
        return -1;
    }
    for (Py_ssize_t i = 0; i < m->slot_count; i++) out_slots[i] = nullptr;
    if (!subj || !subj->vt) {
        PyErr_SetString(PyExc_ValueError, "QelMatcher_RunSlots requires a subject");
        return -1;
    }
    Py_ssize_t nexterns = m->extern_count;
    if (n_extern_env != nexterns) {
        PyErr_Format(PyExc_TypeError, "extern_env has %zd entries, expected %zd", n_extern_env,
                     nexterns);
        return -1;
    }
    if (!extern_env && nexterns > 0) {
        PyErr_Format(PyExc_TypeError, "matcher requires %zd extern bindings", nexterns);
        return -1;
    }
    return 0;
}

// The run of QelMatcher_RunSlots past its checks: the literal set of a
// one-element subject or the flat run, unless `shortcuts` is false (its
// caller has tried them on this subject already), else the engine.
static int matcher_run_slots(QelMatcher *m, QelMatchSubject *subj, PyObject *const *extern_env,
                             PyObject **out_slots, bool shortcuts) {
    Py_ssize_t nslots = m->slot_count;
    if (shortcuts && m->entry_set != NO_INDEX && subj->cached_length == 1 &&
        !qel_subject_boxes_captures(subj)) {
        // The pattern is one literal alternation and the subject one element:
        // a plain element is looked up, as the engine's ONEOF would.
        int r = qel_matcher_run_entry_set(m, subj->vt->get(subj, 0), out_slots);
        if (r != 2) return r;
    }
    if (shortcuts && m->flat_match != NO_INDEX && !qel_subject_boxes_captures(subj)) {
        int r = matcher_run_flat_subject(m, subj, extern_env, out_slots);
        if (r != 2) {
            if (r != 1) matcher_clear_slots(out_slots, nslots);
            return r;
        }
    }
    QelMatchEngine e;
    qel_match_engine_init(&e, m, subj, extern_env, out_slots);
    int r = qel_match_engine_run(&e);
    qel_match_engine_discard(&e);
    if (r != 1) matcher_clear_slots(out_slots, nslots);
    return r;
}

int QelMatcher_RunSlots(QelMatcher *m, QelMatchSubject *subj, PyObject *const *extern_env,
                        Py_ssize_t n_extern_env, PyObject **out_slots) {
    if (matcher_run_slots_check(m, subj, extern_env, n_extern_env, out_slots) < 0) return -1;
    return matcher_run_slots(m, subj, extern_env, out_slots, true);
}

int qel_matcher_run_single_engine(QelMatcher *m, PyObject *value, PyObject *const *extern_env,
                                  PyObject **out_slots) {
    QelMatchSubject subj;
    QelMatchSubject_FromSingle(value, &subj);
    int r = matcher_run_slots_check(m, &subj, extern_env, m->extern_count, out_slots);
    if (r == 0) r = matcher_run_slots(m, &subj, extern_env, out_slots, false);
    QelMatchSubject_Release(&subj);
    return r;
}

int qel_matcher_run_single(QelMatcher *m, PyObject *value, PyObject *const *extern_env,
                           PyObject **out_slots) {
    Py_ssize_t nslots = m->slot_count;
    if (extern_env || m->extern_count == 0) {
        if (m->entry_set != NO_INDEX) {
            // One literal alternation over one plain value: a lookup, as the
            // run over the value's subject makes it.
            for (Py_ssize_t i = 0; i < nslots; i++) out_slots[i] = nullptr;
            int r = qel_matcher_run_entry_set(m, value, out_slots);
            if (r != 2) return r;
            return qel_matcher_run_single_engine(m, value, extern_env, out_slots);
        } else if (m->flat_match != NO_INDEX && m->flat_form) {
            for (Py_ssize_t i = 0; i < nslots; i++) out_slots[i] = nullptr;
            // Host code run by the children could drop the caller's reference.
            if (!m->flat_pure) Py_INCREF(value);
            int r = qel_matcher_run_flat_form(m, qel_matcher_peel_datum(value), extern_env, out_slots);
            if (!m->flat_pure) Py_DECREF(value);
            if (r != 2) {
                if (r != 1) matcher_clear_slots(out_slots, nslots);
                return r;
            }
            return qel_matcher_run_single_engine(m, value, extern_env, out_slots);
        }
    }
    QelMatchSubject subj;
    QelMatchSubject_FromSingle(value, &subj);
    int r = QelMatcher_RunSlots(m, &subj, extern_env, m->extern_count, out_slots);
    QelMatchSubject_Release(&subj);
    return r;
}

// The capture frame of a whole run: a DatumFrame for a pair-list subject.
static PyObject *match_frame_new(QelMatcher *m, QelMatchSubject *subj, PyObject **slots) {
    OwnObj frame = OwnObj::steal(qel_subject_boxes_captures(subj) ? qel_datum_frame_new()
                                                                  : PyDict_New());
    if (!frame) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(m->slots); i++) {
        if (!slots[i]) continue;
        if (PyDict_SetItem(frame.obj(), PyTuple_GET_ITEM(m->slots, i), slots[i]) < 0) {
            return nullptr;
        }
    }
    if (qel_datum_frame_set_source(frame.obj(), subj, 0, subj->vt->length(subj)) < 0) {
        return nullptr;
    }
    return frame.release();
}

int QelMatcher_Run(QelMatcher *m, QelMatchSubject *subj, PyObject *const *extern_env,
                   Py_ssize_t n_extern_env, PyObject **out_caps) {
    if (!m || !out_caps) {
        PyErr_SetString(PyExc_ValueError, "QelMatcher_Run requires matcher and out");
        return -1;
    }
    *out_caps = nullptr;
    Py_ssize_t nslots = PyTuple_GET_SIZE(m->slots);
    PyObject *inline_slots[8];
    PyObject **slots = inline_slots;
    if (nslots > 8) {
        slots = static_cast<PyObject **>(PyMem_Calloc((size_t)nslots, sizeof(PyObject *)));
        if (!slots) {
            PyErr_NoMemory();
            return -1;
        }
    }
    int r = QelMatcher_RunSlots(m, subj, extern_env, n_extern_env, slots);
    if (r == 1) {
        *out_caps = match_frame_new(m, subj, slots);
        if (!*out_caps) r = -1;
        matcher_clear_slots(slots, nslots);
    }
    if (slots != inline_slots) PyMem_Free(slots);
    return r;
}

PyObject *qel_matcher_match_env(QelMatcher *m, QelMatchSubject *subj, PyObject *const *env) {
    if (!qel_subject_boxes_captures(subj) && m->slot_count <= QEL_RESULT_INLINE_SLOTS) {
        // The captures would be a plain dict: the result keeps the slot
        // values and builds it when read.
        PyObject *slots[QEL_RESULT_INLINE_SLOTS];
        int r = QelMatcher_RunSlots(m, subj, env, m->extern_count, slots);
        if (r < 0) return nullptr;
        if (r == 0) return qel_make_match_result(nullptr, 0);
        return qel_make_match_result_slots(m, slots);
    }
    PyObject *caps;
    int r = QelMatcher_Run(m, subj, env, PyTuple_GET_SIZE(m->externs), &caps);
    if (r < 0) return nullptr;
    // A miss gets its empty captures dict only when they are read.
    PyObject *res = qel_make_match_result(caps, r);
    Py_XDECREF(caps);
    return res;
}

PyObject *QelMatcher_Match(QelMatcher *m, QelMatchSubject *subj, PyObject *extern_env) {
    if (!m || !subj) {
        PyErr_SetString(PyExc_ValueError, "QelMatcher_Match requires matcher and subject");
        return nullptr;
    }
    Py_ssize_t nexterns = PyTuple_GET_SIZE(m->externs);
    PyObject *const *env = nullptr;
    if (nexterns > 0) {
        if (!extern_env) {
            PyErr_Format(PyExc_TypeError, "matcher requires %zd extern bindings", nexterns);
            return nullptr;
        }
        if (!PyTuple_Check(extern_env)) {
            PyErr_SetString(PyExc_TypeError, "extern_env must be a tuple");
            return nullptr;
        }
        if (PyTuple_GET_SIZE(extern_env) != nexterns) {
            PyErr_Format(PyExc_TypeError, "extern_env has %zd entries, expected %zd",
                         PyTuple_GET_SIZE(extern_env), nexterns);
            return nullptr;
        }
        env = &PyTuple_GET_ITEM(extern_env, 0);
    }
    return qel_matcher_match_env(m, subj, env);
}

void matcher_env_release(MatcherEnv *env) {
    for (Py_ssize_t i = 0; i < env->owned; i++) Py_XDECREF(env->values[i]);
    env->owned = 0;
    if (env->heap) {
        PyMem_Free(env->heap);
        env->heap = nullptr;
    }
    Py_CLEAR(env->hold);
}

static void matcher_env_init(MatcherEnv *env) {
    env->values = env->inline_values;
    env->heap = nullptr;
    env->owned = 0;
    env->hold = nullptr;
}

static int matcher_env_resolve(QelMatcher *m, PyObject *const *ext_values, PyObject *ext_names,
                               MatcherEnv *env) {
    Py_ssize_t n = PyTuple_GET_SIZE(m->externs);
    matcher_env_init(env);
    if (n > 8) {
        env->heap = static_cast<PyObject **>(PyMem_Calloc((size_t)n, sizeof(PyObject *)));
        if (!env->heap) {
            PyErr_NoMemory();
            return -1;
        }
        env->values = env->heap;
    }
    Py_ssize_t given = (ext_names && PyTuple_Check(ext_names)) ? PyTuple_GET_SIZE(ext_names) : 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(m->externs, i);
        PyObject *v = nullptr;
        for (Py_ssize_t k = 0; k < given && ext_values; k++) {
            int eq = names_equal(PyTuple_GET_ITEM(ext_names, k), name);
            if (eq < 0) return -1;
            if (eq) {
                v = ext_values[k];
                break;
            }
        }
        if (!v) {
            int rc = matcher_extern_default(name, &v);
            if (rc < 0) return -1;
            if (rc == 0) {
                raise_missing_extern(name);
                return -1;
            }
        }
        env->values[i] = Py_NewRef(v);
        env->owned = i + 1;
    }
    return 0;
}

// Whether every item of a tuple is an exact str.
static bool all_exact_str(PyObject *t) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(t); i++) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(t, i))) return false;
    }
    return true;
}

int qel_matcher_call_env(QelMatcher *m, PyObject *const *kwvalues, PyObject *kwnames,
                         MatcherEnv *env) {
    matcher_env_init(env);
    Py_ssize_t n = PyTuple_GET_SIZE(m->externs);
    if (n == 0) {
        env->values = nullptr;
        return 0;
    }
    Py_ssize_t given = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (given == 0) {
        env->hold = qel_matcher_cached_default_env(m);
        if (!env->hold) return -1;
        env->values = &PyTuple_GET_ITEM(env->hold, 0);
        return 0;
    }
    // A call site passes the same names tuple every time.
    if (kwnames == m->aligned_kwnames) {
        env->values = const_cast<PyObject **>(kwvalues);
        return 0;
    }
    if (all_exact_str(kwnames) && all_exact_str(m->externs)) {
        // Exact str names compare without host code, so matching them by
        // position finds what a lookup in the keyword dict would; a tuple
        // and its items never change, so the same tuple lines up again.
        int aligned = QelMatcher_ExternNamesAligned(m, kwnames);
        if (aligned < 0) return -1;
        if (aligned) {
            Py_XSETREF(m->aligned_kwnames, Py_NewRef(kwnames));
            env->values = const_cast<PyObject **>(kwvalues);
            return 0;
        }
        return matcher_env_resolve(m, kwvalues, kwnames, env);
    }
    OwnObj provided = OwnObj::steal(PyDict_New());
    if (!provided) return -1;
    for (Py_ssize_t i = 0; i < given; i++) {
        if (PyDict_SetItem(provided.obj(), PyTuple_GET_ITEM(kwnames, i), kwvalues[i]) < 0) return -1;
    }
    if (qel_matcher_extern_env(m, provided.obj(), &env->hold) < 0) return -1;
    env->values = &PyTuple_GET_ITEM(env->hold, 0);
    return 0;
}

int QelMatcher_RunSlotsVectorcall(QelMatcher *m, QelMatchSubject *subj, PyObject *const *ext_values,
                                  PyObject *ext_names, PyObject **out_slots) {
    if (!m || !out_slots) {
        PyErr_SetString(PyExc_ValueError, "QelMatcher_RunSlotsVectorcall requires matcher and out");
        return -1;
    }
    Py_ssize_t nexterns = PyTuple_GET_SIZE(m->externs);
    int aligned = QelMatcher_ExternNamesAligned(m, ext_names);
    if (aligned < 0) goto fail;
    if (aligned && (ext_values || nexterns == 0)) {
        return QelMatcher_RunSlots(m, subj, ext_values, nexterns, out_slots);
    }
    {
        MatcherEnv env;
        if (matcher_env_resolve(m, ext_values, ext_names, &env) < 0) {
            matcher_env_release(&env);
            goto fail;
        }
        int r = QelMatcher_RunSlots(m, subj, nexterns ? env.values : nullptr, nexterns, out_slots);
        matcher_env_release(&env);
        return r;
    }
fail:
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(m->slots); i++) out_slots[i] = nullptr;
    return -1;
}

int QelMatcher_MatchSelect(PyObject *matchers, PyObject *subject, PyObject *kwargs,
                           PyObject **out_result, Py_ssize_t *out_index) {
    if (!matchers || !subject) {
        PyErr_SetString(PyExc_ValueError, "QelMatcher_MatchSelect requires matchers and subject");
        return -1;
    }
    if (!out_result || !out_index) {
        PyErr_SetString(PyExc_SystemError, "QelMatcher_MatchSelect requires non-NULL out pointers");
        return -1;
    }
    *out_result = nullptr;
    *out_index = -1;
    if (kwargs && !PyDict_Check(kwargs)) {
        PyErr_SetString(PyExc_TypeError, "QelMatcher_MatchSelect kwargs must be a dict or NULL");
        return -1;
    }
    OwnObj seq =
        OwnObj::steal(PySequence_Fast(matchers, "QelMatcher_MatchSelect matchers must be a sequence"));
    if (!seq) return -1;
    if (PySequence_Fast_GET_SIZE(seq.obj()) == 0) return 1;
    QelMatchSubject subj;
    if (qel_match_subject_from_any(subject, &subj) < 0) return -1;
    int outcome = 1;
    // The fast sequence holds its items; the loop reads the size again since
    // a list can change while matchers run host code.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.obj()); i++) {
        OwnObj item = OwnObj::borrow(PySequence_Fast_GET_ITEM(seq.obj(), i));
        if (!QelMatcher_Check(item.obj())) {
            PyErr_Format(PyExc_TypeError, "QelMatcher_MatchSelect: item %zd is not a Matcher", i);
            outcome = -1;
            break;
        }
        QelMatcher *m = reinterpret_cast<QelMatcher *>(item.obj());
        PyObject *env;
        if (qel_matcher_extern_env(m, kwargs, &env) < 0) {
            outcome = -1;
            break;
        }
        PyObject *res = QelMatcher_Match(m, &subj, env);
        Py_XDECREF(env);
        if (!res) {
            outcome = -1;
            break;
        }
        if (!Py_IS_TYPE(res, &QelMatchResult_Type)) {
            Py_DECREF(res);
            PyErr_SetString(PyExc_SystemError, "internal: QelMatcher_Match did not return MatchResult");
            outcome = -1;
            break;
        }
        if (reinterpret_cast<QelMatchResult *>(res)->matched) {
            *out_result = res;
            *out_index = i;
            outcome = 0;
            break;
        }
        Py_DECREF(res);
    }
    QelMatchSubject_Release(&subj);
    return outcome;
}
