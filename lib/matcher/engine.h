// The match engine's run state, shared by the engine and the runs.
#pragma once

#include "atom.h"
#include "matcher/match_types.h"

// Whether a literal test against a value of o's exact type runs no host code
// and agrees with a hash lookup: str, int, float, bool, None, symbol and
// keyword compare with one another by value or identity only, with hashes
// that agree with their equality.
static inline bool qel_matcher_plain_literal(PyObject *o) {
    PyTypeObject *t = Py_TYPE(o);
    return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
           o == Py_None || t == &QelSymbolType || t == &QelKeywordType;
}

// One logged capture write: the frame written (owned; NULL for the slot
// array), the slot and the value it held before (owned or NULL).
struct QelDictChange {
    PyObject *dict;
    uint32_t slot_idx;
    PyObject *old_value;
};

// The state of one run.
struct QelMatchEngine {
    PyThreadState *ts;  // the running thread, for the inline recursion guard
    QelMatcher *m;
    QelMatchSubject *subj;
    PyObject *const *extern_env;
    PyObject **root_slots;
    PyObject *cur_captures;    // innermost GROUP frame, NULL: the slot array
    PyObject *capture_parent;  // its enclosing scope, NULL: the slot array
    Py_ssize_t slot_count;
    QelDictChange *change_stack;
    Py_ssize_t change_count;
    Py_ssize_t change_capacity;
    QelDictChange change_inline[8];
};

// Prepares an engine for a run over subj with root_slots (slot_count NULL
// entries).
void qel_match_engine_init(QelMatchEngine *e, QelMatcher *m, QelMatchSubject *subj,
                           PyObject *const *extern_env, PyObject **root_slots);
// Runs the matcher from its entry: 1 when it matched the whole subject, 0,
// or -1 with an exception set.
int qel_match_engine_run(QelMatchEngine *e);
// Drops the log's references without undoing them and frees its storage.
void qel_match_engine_discard(QelMatchEngine *e);
// The run of a matcher that reduces to its flat MATCH (QelMatcher.flat_match)
// over the n items of a sequence the caller keeps alive and unchanged: as
// the chain would from cursor 0, the children test and bind items 0..count-1
// in order when n is at least count, and the run matches when n is exactly
// count. Captures go straight into out_slots (all NULL on entry; a later
// capture of a slot replaces an earlier one); on 0 or -1 the caller clears
// them. 1, 0 or -1.
int qel_matcher_run_flat(QelMatcher *m, PyObject *const *items, Py_ssize_t n,
                         PyObject *const *env, PyObject **out_slots);
// qel_matcher_run_flat over the items of an exact list or tuple `seq` (kept
// alive by the caller): in place for a tuple, or a list while the chain runs
// no host code; else over a snapshot of the list's items, or 2 (nothing
// done) when the list is too long for one. 1, 0, -1 or 2.
int qel_matcher_run_flat_seq(QelMatcher *m, PyObject *seq, PyObject *const *env,
                             PyObject **out_slots);
// The MatchResult of a matcher whose entry is its flat chain (at most
// QEL_RESULT_INLINE_SLOTS slots) over the items of `seq`, an exact list or
// tuple, as the run over the subject of `seq` gives it; NULL with no
// exception set when the list is too long for the chain's snapshot and the
// subject must be made, NULL with one on failure.
PyObject *qel_matcher_match_flat_seq(QelMatcher *m, PyObject *seq, PyObject *const *env);
// The flat run of a matcher whose entry is a FORM over its flat MATCH, on
// the FORM's element (peeled), which the caller keeps alive: the FORM's
// width test, then the chain over the items of an exact list (a snapshot of
// them when the children may run host code) or tuple. 1, 0, -1, or 2 when
// the element is no exact list or tuple, or a list too long for a snapshot,
// and the engine must run.
int qel_matcher_run_flat_form(QelMatcher *m, PyObject *elem, PyObject *const *env,
                              PyObject **out_slots);
// The run of a matcher whose entry is one literal alternation (entry_set)
// over the one element `elem`, its slot entries all NULL: when the element
// (peeled) is a plain literal, a lookup in the literal set, binding the
// entry's capture to the element on a hit; 1, 0, -1, or 2 (nothing done) for
// another element.
int qel_matcher_run_entry_set(QelMatcher *m, PyObject *elem, PyObject **out_slots);
// The vectorcall entry of functions the host makes its ordinary way, read
// from one made at unit start by qel_matcher_function_entry_init (0 or -1):
// a predicate or application function with this entry and one positional
// parameter is called by pushing its frame directly.
extern vectorcallfunc qel_matcher_function_entry;
int qel_matcher_function_entry_init(void);
// The isinstance rule of TEST TYPE and CLASS: 1, 0 or -1.
int qel_matcher_isinstance(PyObject *obj, PyObject *cls);
// 1 when obj's __class__ is object's own descriptor under generic lookup.
bool qel_matcher_nominal_miss_is_final(PyObject *obj);
// The gates of FORM and MAP (obj already peeled).
bool qel_matcher_sequence_gate(PyObject *obj);
bool qel_matcher_mapping_gate(PyObject *obj);

// An extern environment made for one run: `values` is the array to run with
// (NULL for a matcher without externs); it may point into `inline_values` or
// `heap` (owning `owned` references), into the tuple `hold`, or at the
// caller's argument array.
struct MatcherEnv {
    PyObject **values;
    PyObject **heap;
    PyObject *inline_values[8];
    Py_ssize_t owned;
    PyObject *hold;
};

// The environment of a call with keyword values `kwvalues` named by the
// tuple `kwnames` (or NULL): each extern from the keyword of its name, else
// from the extern defaults, else TypeError "matcher missing extern binding:
// %R"; other keywords are ignored. 0, or -1 with an exception; release the
// environment in either case.
int qel_matcher_call_env(QelMatcher *m, PyObject *const *kwvalues, PyObject *kwnames,
                         MatcherEnv *env);
void matcher_env_release(MatcherEnv *env);
// Runs m over subj with the environment array and returns a MatchResult.
PyObject *qel_matcher_match_env(QelMatcher *m, QelMatchSubject *subj, PyObject *const *env);
