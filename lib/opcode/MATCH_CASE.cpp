// MATCH_CASE: runs one case of a match form. The subject and the site's
// extern values sit on the stack; the frozen matcher of field 1 is thawed
// once into the MATCHER cache slot, which also keeps the slot map of the
// capture names; the default extern environment is the one the matcher
// caches with the defaults version it was resolved at. On a match the
// captures are bound into the namespace and the case body follows;
// otherwise the subject stays for the next case at field 0's instruction.
#include "handlers.h"

#include <cstring>

#include "../bytecode.h"
#include "../eval/eval_chain.h"
#include "../matcher.h"
#include "../matcher/engine.h"
#include "../namespace.h"
#include "../stack.h"

namespace {

enum MatchCaseOutcome : int { CASE_RAISE = -1, CASE_BODY = 0, CASE_NEXT_CASE = 1 };

enum MatchEnvKind : uint8_t { ENV_UNDECIDED = 0, ENV_POSITIONAL = 1, ENV_DEFAULTS = 2, ENV_BY_NAME = 3 };

// The matcher of this execution, freshly thawed: the slot (when there is
// one) keeps it, and *owned takes a reference of this execution's own, so
// that host code run by releasing what the slot held before cannot free it
// under the run. Borrowed result.
[[gnu::cold]] QelMatcher *match_case_thaw(QelCacheSlot *slot, PyObject *frozen, PyObject **owned) {
    PyObject *m = QelMatcher_FromTuple(frozen);
    if (!m) return nullptr;
    *owned = m;
    if (slot) {
        // The old content is detached before it is released, so whatever
        // the release runs finds the new matcher installed.
        QelCacheSlot old = *slot;
        std::memset(slot, 0, sizeof(*slot));
        slot->kind = QEL_CACHE_MATCHER;
        slot->u.matcher.matcher = Py_NewRef(m);
        slot->u.matcher.env_kind = ENV_UNDECIDED;
        qel_cache_slot_clear(&old);
    }
    return reinterpret_cast<QelMatcher *>(m);
}

// Binds the captures through the slot map (cached while it fits the
// namespace); every captured value is consumed whatever happens.
int match_case_bind(QelCacheSlot *slot, QelMatcher *m, PyObject *ns, PyObject **caps,
                    Py_ssize_t ncaps) {
    PyObject *map = nullptr;
    if (slot && slot->u.matcher.slotmap) {
        int fits = qel_slotmap_holds(slot->u.matcher.slotmap, ns);
        if (fits < 0) {
            for (Py_ssize_t i = 0; i < ncaps; i++) Py_CLEAR(caps[i]);
            return -1;
        }
        if (fits) map = Py_NewRef(slot->u.matcher.slotmap);
    }
    if (!map) {
        map = QelSlotMap_New(ns, m->slots);
        if (!map) {
            for (Py_ssize_t i = 0; i < ncaps; i++) Py_CLEAR(caps[i]);
            return -1;
        }
        if (slot) Py_XSETREF(slot->u.matcher.slotmap, Py_NewRef(map));
    }
    int rc = qel_ns_store_slotmap(ns, map, caps);
    Py_DECREF(map);
    return rc;
}

// The whole case apart from the dispatch, so that no owned local lives
// across the handler's tail call.
[[gnu::noinline]] int match_case_run(QelEvalState *es, QelOp *op) {
    QelExtra *row = op->u.row;
    QelCacheSlot *slot = op->slot;
    PyObject *ns = es->namespace_;
    PyObject *owned_matcher = nullptr;
    QelMatcher *m;
    if (slot && slot->kind == QEL_CACHE_MATCHER && slot->u.matcher.matcher) {
        m = reinterpret_cast<QelMatcher *>(slot->u.matcher.matcher);
    } else {
        m = match_case_thaw(slot, row->f[1].obj, &owned_matcher);
        if (!m) return CASE_RAISE;
    }
    PyObject *names = row->f[2].obj;
    Py_ssize_t n_names =
        Py_IS_TYPE(names, &PyTuple_Type) || PyTuple_Check(names) ? PyTuple_GET_SIZE(names) : 0;
    PyObject **top = qel_stack_tail_ptr_fast(*es->block, (size_t)n_names + 1);
    if (!top) {
        PyErr_Clear();
        PyErr_SetString(PyExc_SystemError, "MATCH_CASE stack underflow");
        Py_XDECREF(owned_matcher);
        return CASE_RAISE;
    }
    // The values on the stack stay put while host code runs in other drives;
    // the run holds the subject too while its patterns may run host code.
    PyObject *subject = top[0];
    PyObject *const *ext_values = n_names ? top + 1 : nullptr;
    Py_ssize_t n_externs = m->extern_count;

    uint8_t kind = slot ? slot->u.matcher.env_kind : ENV_UNDECIDED;
    if (kind == ENV_UNDECIDED) {
        if (n_externs == 0) {
            kind = ENV_POSITIONAL;
        } else if (n_names == 0) {
            kind = ENV_DEFAULTS;
        } else {
            int aligned = QelMatcher_ExternNamesAligned(m, names);
            if (aligned < 0) {
                Py_XDECREF(owned_matcher);
                return CASE_RAISE;
            }
            kind = aligned ? ENV_POSITIONAL : ENV_BY_NAME;
        }
        if (slot) slot->u.matcher.env_kind = kind;
    }
    PyObject *default_env = nullptr;
    PyObject *const *env = nullptr;
    if (kind == ENV_POSITIONAL) {
        env = n_externs ? ext_values : nullptr;
    } else if (kind == ENV_DEFAULTS) {
        default_env = qel_matcher_cached_default_env(m);
        if (!default_env) {
            Py_XDECREF(owned_matcher);
            return CASE_RAISE;
        }
        env = PyTuple_GET_SIZE(default_env) ? &PyTuple_GET_ITEM(default_env, 0) : nullptr;
    }
    int r;
    Py_ssize_t ncaps = m->slot_count;
    PyObject *inline_caps[8];
    PyObject **caps = inline_caps;
    // A FORM over a flat chain tests the subject's shape itself at once.
    bool flat = m->flat_match != NO_INDEX && m->flat_form;
    if (kind != ENV_BY_NAME && !flat && m->root_kind != QEL_MATCH_ROOT_NONE &&
        QelMatcher_RootReject(m, subject, env)) {
        r = 0;
        ncaps = 0;
    } else {
        if (ncaps > 8) {
            caps = static_cast<PyObject **>(PyMem_Calloc((size_t)ncaps, sizeof(PyObject *)));
            if (!caps) {
                PyErr_NoMemory();
                Py_XDECREF(default_env);
                Py_XDECREF(owned_matcher);
                return CASE_RAISE;
            }
        }
        if (kind == ENV_BY_NAME) {
            QelMatchSubject subj;
            QelMatchSubject_FromSingle(subject, &subj);
            r = QelMatcher_RunSlotsVectorcall(m, &subj, ext_values, names, caps);
            QelMatchSubject_Release(&subj);
        } else if (flat && caps == inline_caps) {
            // The FORM's chain over the subject's items; a subject of
            // another shape is refused before any capture (2) and runs as a
            // whole.
            for (PyObject *&c : inline_caps) c = nullptr;
            if (!m->flat_pure) Py_INCREF(subject);
            r = qel_matcher_run_flat_form(m, qel_matcher_peel_datum(subject), env, caps);
            if (!m->flat_pure) Py_DECREF(subject);
            if (r == 2) {
                r = qel_matcher_run_single_engine(m, subject, env, caps);
            } else if (r != 1) {
                for (Py_ssize_t i = 0; i < ncaps; i++) Py_CLEAR(caps[i]);
            }
        } else {
            r = qel_matcher_run_single(m, subject, env, caps);
        }
    }
    Py_XDECREF(default_env);
    int outcome;
    if (r < 0) {
        outcome = CASE_RAISE;
    } else if (r == 0) {
        (void)qel_stack_drop_noerr_fast(es->block, (size_t)n_names);
        outcome = CASE_NEXT_CASE;
    } else {
        size_t drop = (size_t)n_names + (row->f[3].imm == 0 ? 1 : 0);
        (void)qel_stack_drop_noerr_fast(es->block, drop);
        outcome = match_case_bind(slot, m, ns, caps, ncaps) < 0 ? CASE_RAISE : CASE_BODY;
    }
    if (caps != inline_caps) PyMem_Free(caps);
    Py_XDECREF(owned_matcher);
    return outcome;
}

}  // namespace

extern "C" QelOpResult op_MATCH_CASE(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    int outcome = match_case_run(es, static_cast<QelOp *>(insn));
    if (outcome == CASE_BODY) QEL_DISPATCH_NEXT(es, insn);
    if (outcome == CASE_NEXT_CASE) QEL_DISPATCH_OP(es, static_cast<QelOp *>(insn)->u.row->f[0].target);
    QEL_EXIT_RAISE_SYNCED(es);
}
