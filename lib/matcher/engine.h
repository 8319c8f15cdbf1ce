// The match engine's run state, shared by the engine and the runs.
#pragma once

#include "matcher/match_types.h"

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
// The isinstance rule of TEST TYPE and CLASS: 1, 0 or -1.
int qel_matcher_isinstance(PyObject *obj, PyObject *cls);
// 1 when obj's __class__ is object's own descriptor under generic lookup.
bool qel_matcher_nominal_miss_is_final(PyObject *obj);
// The gates of FORM and MAP (obj already peeled).
bool qel_matcher_sequence_gate(PyObject *obj);
bool qel_matcher_mapping_gate(PyObject *obj);
