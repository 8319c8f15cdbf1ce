// The pattern matcher: a compiled pattern is one `Matcher` object holding a
// flat array of fixed-layout nodes and three tuples (capture slot names,
// extern names, constants). This unit owns the node and matcher layouts, the
// native builder that appends nodes bottom-up and finalises them (index
// checks, widths, structural validation, root classification), the thaw of
// the frozen tuple form, match subjects, the engine, the extern defaults, the
// match data types and the Python-visible `Matcher` type.
#pragma once

#include <stdint.h>

#include "lib.h"

// No node, end of a chain, no slot, or an unbounded width.
inline constexpr uint32_t NO_INDEX = 0xFFFFFFFFu;

// The longest flat chain a matcher maps by position (QelMatcher.flat_map),
// and the map's entry for a child that binds nothing.
inline constexpr Py_ssize_t QEL_MATCH_FLAT_MAP_MAX = 8;
inline constexpr uint8_t QEL_MATCH_FLAT_MAP_NONE = 0xFF;

// ---------------------------------------------------------------------------
// Nodes

enum QelMatchNodeKind : uint16_t {
    QEL_MATCH_NODE_TEST = 0,
    QEL_MATCH_NODE_CAPTURE = 1,
    QEL_MATCH_NODE_FORM = 2,
    QEL_MATCH_NODE_MATCH = 3,
    QEL_MATCH_NODE_GROUP = 4,
    QEL_MATCH_NODE_ONEOF = 5,
    QEL_MATCH_NODE_REPEAT = 6,
    QEL_MATCH_NODE_OPTIONAL = 7,
    QEL_MATCH_NODE_REST = 8,
    QEL_MATCH_NODE_NOT = 9,
    QEL_MATCH_NODE_CLASS = 10,
    QEL_MATCH_NODE_FIELD = 11,
    QEL_MATCH_NODE_SAME = 12,
    QEL_MATCH_NODE_APP = 13,
    QEL_MATCH_NODE_MAP = 14,
    QEL_MATCH_NODE_MAP_ENTRY = 15,
    QEL_MATCH_NODE_KIND_COUNT = 16,
};

enum QelMatchTestKind : uint16_t {
    QEL_MATCH_TEST_ANY = 0,
    QEL_MATCH_TEST_LITERAL = 1,
    QEL_MATCH_TEST_TYPE = 2,
    QEL_MATCH_TEST_PREDICATE = 3,
    QEL_MATCH_TEST_KIND_COUNT = 4,
};

enum QelMatchFieldKind : uint16_t {
    QEL_MATCH_FIELD_POSITIONAL = 0,
    QEL_MATCH_FIELD_KEYWORD = 1,
    QEL_MATCH_FIELD_KIND_COUNT = 2,
};

enum QelMatchMapKeyKind : uint16_t {
    QEL_MATCH_MAPKEY_CONST = 0,
    QEL_MATCH_MAPKEY_EXTERN = 1,
    QEL_MATCH_MAPKEY_KIND_COUNT = 2,
};

// What the first subject element must be for a match to be possible.
enum QelMatchRootKind : uint32_t {
    QEL_MATCH_ROOT_NONE = 0,
    QEL_MATCH_ROOT_TEST_TYPE = 1,
    QEL_MATCH_ROOT_CLASS = 2,
    QEL_MATCH_ROOT_SEQUENCE = 3,
    QEL_MATCH_ROOT_MAPPING = 4,
};

// Payloads, one per node kind. Every field is u32 unless it is a sub-kind.
struct QelMatchTest {
    uint16_t test_kind;
    uint16_t reserved;
    uint32_t ref_index;  // const index (LITERAL) or extern index (TYPE, PREDICATE)
};
struct QelMatchCapture {
    uint32_t slot;     // NO_INDEX: match without binding
    uint32_t subnode;  // NO_INDEX: any one element
};
struct QelMatchForm {
    uint32_t subnode;
};
// flat_count (MATCH and GROUP): the number of children when every child is
// a TEST or a CAPTURE of one element (bare or over a TEST), so the chain
// consumes exactly that many elements and the engine runs it in one loop;
// 0 otherwise. Set by Finalize.
struct QelMatchMatch {
    uint32_t first_child;
    uint32_t flat_count;
    // With flat_count: 1 when every child is an ANY test or a capture that
    // is bare or over ANY, so the chain runs no host code. Set by Finalize.
    uint32_t flat_pure;
};
struct QelMatchGroup {
    uint32_t first_child;
    uint32_t flat_count;
};
struct QelMatchOneof {
    uint32_t first_branch;
    // Index into the matcher's literal_sets when every branch is a LITERAL
    // test of a str, int, float, bool, None, symbol or keyword: an element of
    // one of those exact types is then looked up instead of compared with
    // each branch in turn. NO_INDEX otherwise. Set by Finalize.
    uint32_t literal_set;
};
struct QelMatchRepeat {
    uint32_t subnode;
    uint32_t min_count;
};
struct QelMatchOptional {
    uint32_t subnode;
};
struct QelMatchRest {
    uint32_t min_tail;
};
struct QelMatchNot {
    uint32_t subnode;
};
struct QelMatchClass {
    uint32_t type_extern;
    uint32_t first_field;
    uint32_t num_positional;
};
struct QelMatchField {
    uint16_t field_kind;
    uint16_t reserved;
    uint32_t subnode;
    uint32_t name_const;  // NO_INDEX for positional fields
};
struct QelMatchSame {
    uint32_t slot;
    uint32_t depth;  // 0 the current capture scope, 1 the enclosing one
};
struct QelMatchApp {
    uint32_t fn_extern;
    uint32_t subnode;
};
struct QelMatchMap {
    uint32_t first_entry;
};
struct QelMatchMapEntry {
    uint16_t key_kind;
    uint16_t reserved;
    uint32_t key_ref;
    uint32_t subnode;
};

// One node of a matcher's node array. Chain members (MATCH/GROUP children,
// ONEOF branches, CLASS fields, MAP entries) link through their own `next`;
// every reference names a node with a lower index, so the graph is acyclic.
struct QelMatchNode {
    uint16_t kind;
    uint16_t flags;  // carried from AppendNode's record; read by nothing
    uint32_t next;
    uint32_t min_width;
    uint32_t max_width;  // NO_INDEX: unbounded
    union {
        QelMatchTest test;
        QelMatchCapture capture;
        QelMatchForm form;
        QelMatchMatch match;
        QelMatchGroup group;
        QelMatchOneof oneof;
        QelMatchRepeat repeat;
        QelMatchOptional optional;
        QelMatchRest rest;
        QelMatchNot not_;
        QelMatchClass class_;
        QelMatchField field;
        QelMatchSame same;
        QelMatchApp app;
        QelMatchMap map;
        QelMatchMapEntry map_entry;
    } as;
};

// The instance layout of `Matcher`: immutable once built; Py_SIZE is the node
// count.
struct QelMatcher {
    PyObject_VAR_HEAD
    PyObject *slots;    // tuple of str
    PyObject *externs;  // tuple of str
    PyObject *consts;   // tuple
    // The sizes of `slots` and `externs`, read by every run.
    Py_ssize_t slot_count;
    Py_ssize_t extern_count;
    uint32_t entry;
    uint32_t root_kind;
    uint32_t root_ref;  // extern index of the root's type, else NO_INDEX
    // The extern environment resolved from the defaults alone, with the
    // defaults version it was resolved at: a run given no extern by name
    // reuses it while the version stands. NULL until first needed.
    PyObject *default_env;
    uint64_t default_env_version;
    // One frozenset per ONEOF whose branches are all plain literals (see
    // QelMatchOneof.literal_set); NULL when there is none.
    PyObject *literal_sets;
    // When the entry is such a ONEOF, bare or captured: its literal_sets
    // index and the capture's slot (NO_INDEX: bare or anonymous), so a run
    // over one plain element is a single lookup. NO_INDEX otherwise.
    uint32_t entry_set;
    uint32_t entry_set_slot;
    // A MATCH whose children are all one-element (flat_count > 0) that the
    // whole run reduces to: the entry itself (flat_form 0), or the subnode of
    // an entry FORM (flat_form 1), so a run over an exact list or tuple tests
    // and binds its items in one loop. flat_pure: every child is an ANY test
    // or a capture that is bare or over ANY, so the loop runs no host code.
    // NO_INDEX when the entry has neither shape.
    uint32_t flat_match;
    uint8_t flat_form;
    uint8_t flat_pure;
    // When flat_match has at most QEL_MATCH_FLAT_MAP_MAX children and the
    // matcher at most that many slots: the number of children, and for each
    // position the slot its child binds (QEL_MATCH_FLAT_MAP_NONE: none) and
    // the kind and ref index of its test (ANY for a bare capture), so a run
    // tests and binds items by position without walking the chain. 0
    // otherwise.
    uint8_t flat_map_count;
    // With the flat map: 1 when it binds every slot, and 1 when child k
    // binds slot k, for each slot.
    uint8_t flat_map_full;
    uint8_t flat_map_identity;
    uint8_t flat_map[QEL_MATCH_FLAT_MAP_MAX];
    uint8_t flat_test[QEL_MATCH_FLAT_MAP_MAX];
    uint32_t flat_ref[QEL_MATCH_FLAT_MAP_MAX];
    // The keyword names of the last Matcher.match call found to line up
    // with `externs` (exact strs, see qel_matcher_call_env): a call passing
    // this same tuple again takes its values as the environment at once.
    // NULL until then.
    PyObject *aligned_kwnames;
    // The idle context in which predicate and application nodes run a
    // compiled function on the demand path, kept between calls; NULL until
    // the first such call (and while one runs).
    PyObject *demand_host;
    // What a MatchResult of this matcher holds for the slot names until its
    // captures are read (see qel_make_match_result_slots): a dict of the
    // names to None in slot order, which the captures are copied from, when
    // the names are distinct exact strs; else the slots tuple. NULL until
    // first needed.
    PyObject *result_names;
    QelMatchNode nodes[];
};

extern PyTypeObject QelMatcher_Type;

static inline bool QelMatcher_Check(PyObject *o) { return Py_IS_TYPE(o, &QelMatcher_Type); }

// ---------------------------------------------------------------------------
// Builder: native only. Every append and add returns the new item's index or
// -1 with an exception set.

struct QelMatcherBuilder {
    QelMatchNode *nodes;
    uint8_t *claimed;  // 1 when the node is a member of a chain
    Py_ssize_t node_count;
    Py_ssize_t node_capacity;
    PyObject *slots;  // list
    PyObject *externs;
    PyObject *consts;
};

QelMatcherBuilder *QelMatcherBuilder_New(void);
void QelMatcherBuilder_Free(QelMatcherBuilder *b);
int32_t QelMatcherBuilder_AddSlot(QelMatcherBuilder *b, PyObject *name);
int32_t QelMatcherBuilder_AddExtern(QelMatcherBuilder *b, PyObject *name);
int32_t QelMatcherBuilder_AddConst(QelMatcherBuilder *b, PyObject *value);
int32_t QelMatcherBuilder_AppendNode(QelMatcherBuilder *b, const QelMatchNode *node);
int32_t QelMatcherBuilder_AppendMatch(QelMatcherBuilder *b, const uint32_t *children, Py_ssize_t n);
int32_t QelMatcherBuilder_AppendGroup(QelMatcherBuilder *b, const uint32_t *children, Py_ssize_t n);
int32_t QelMatcherBuilder_AppendOneof(QelMatcherBuilder *b, const uint32_t *branches, Py_ssize_t n);
int32_t QelMatcherBuilder_AppendFieldPositional(QelMatcherBuilder *b, uint32_t subnode);
int32_t QelMatcherBuilder_AppendFieldKeyword(QelMatcherBuilder *b, uint32_t subnode,
                                             uint32_t name_const);
int32_t QelMatcherBuilder_AppendClass(QelMatcherBuilder *b, uint32_t type_extern,
                                      const uint32_t *fields, Py_ssize_t n);
int32_t QelMatcherBuilder_AppendMapEntry(QelMatcherBuilder *b, uint16_t key_kind, uint32_t key_ref,
                                         uint32_t subnode);
int32_t QelMatcherBuilder_AppendMap(QelMatcherBuilder *b, const uint32_t *entries, Py_ssize_t n);
// A new `Matcher`; the builder is left unchanged and the caller frees it.
PyObject *QelMatcherBuilder_Finalize(QelMatcherBuilder *b, uint32_t entry);

// Structural validation run by Finalize, in this order.
int qel_matcher_validate_subnodes(QelMatcher *m);
int qel_matcher_validate_class_and_field_structure(QelMatcher *m);
int qel_matcher_validate_branches(QelMatcher *m);

// Thaws the frozen 6-tuple ("MATCHER", slots, externs, consts, nodes, entry)
// into a new validated `Matcher`.
PyObject *QelMatcher_FromTuple(PyObject *frozen);

// ---------------------------------------------------------------------------
// Subjects

struct QelMatchSubject;

struct QelMatchSubjectVTable {
    Py_ssize_t (*length)(QelMatchSubject *s);
    PyObject *(*get)(QelMatchSubject *s, Py_ssize_t i);  // borrowed
    PyObject *(*tail)(QelMatchSubject *s, Py_ssize_t start);
    PyObject *(*slice)(QelMatchSubject *s, Py_ssize_t start, Py_ssize_t end);
    void (*release)(QelMatchSubject *s);
};

// A subject under match; lives in its maker's storage, released once.
struct QelMatchSubject {
    const QelMatchSubjectVTable *vt;  // NULL once released
    PyObject *backing;
    PyObject **sub_cars;   // pair lists only
    PyObject **sub_tails;  // pair lists only; index length holds the terminator
    Py_ssize_t cached_length;
};

int QelMatchSubject_FromPySequence(PyObject *seq, QelMatchSubject *out);
void QelMatchSubject_FromSingle(PyObject *value, QelMatchSubject *out);
int QelMatchSubject_FromQelPair(PyObject *pair_or_nil, QelMatchSubject *out);
int qel_match_subject_from_any(PyObject *value, QelMatchSubject *out);
// The subject of an exact list of at most `capacity` items: its items held in
// `storage`, which must outlive the subject; 1 (nothing done) for any other
// value. Matches exactly as the tuple snapshot of the list would.
int qel_match_subject_from_list_items(PyObject *list, PyObject **storage, Py_ssize_t capacity,
                                      QelMatchSubject *out);
// subject_from_any, taking a short exact list into `storage` (capacity 0:
// never).
int qel_match_subject_from_any_in(PyObject *value, QelMatchSubject *out, PyObject **storage,
                                  Py_ssize_t capacity);
void QelMatchSubject_Release(QelMatchSubject *s);
// The elements of a subject as one array (borrowed, held by the subject), or
// NULL for a subject that keeps none (a pair list).
PyObject *const *qel_match_subject_items(const QelMatchSubject *s);

// ---------------------------------------------------------------------------
// Runs and externs

int QelMatcher_RunSlots(QelMatcher *m, QelMatchSubject *subj, PyObject *const *extern_env,
                        Py_ssize_t n_extern_env, PyObject **out_slots);
// QelMatcher_RunSlots over the one-value subject of `value`, with as many
// extern values as the matcher declares, as QelMatchSubject_FromSingle, the
// run and QelMatchSubject_Release give it; a FORM over a flat chain runs on
// the value's items directly.
int qel_matcher_run_single(QelMatcher *m, PyObject *value, PyObject *const *extern_env,
                           PyObject **out_slots);
// qel_matcher_run_single for a caller whose own shortcut for the value (the
// flat run of the FORM, qel_matcher_run_flat_form, or the lookup of the
// entry's literal set) has refused it (2): the run over the value's subject,
// which does not try them again.
int qel_matcher_run_single_engine(QelMatcher *m, PyObject *value, PyObject *const *extern_env,
                                  PyObject **out_slots);
int QelMatcher_Run(QelMatcher *m, QelMatchSubject *subj, PyObject *const *extern_env,
                   Py_ssize_t n_extern_env, PyObject **out_caps);
PyObject *QelMatcher_Match(QelMatcher *m, QelMatchSubject *subj, PyObject *extern_env);
int QelMatcher_RunSlotsVectorcall(QelMatcher *m, QelMatchSubject *subj, PyObject *const *ext_values,
                                  PyObject *ext_names, PyObject **out_slots);
int QelMatcher_MatchSelect(PyObject *matchers, PyObject *subject, PyObject *kwargs,
                           PyObject **out_result, Py_ssize_t *out_index);
// The extern tuple of a run from `provided` (a dict or NULL) and the
// defaults; NULL through `out_env` when the matcher has no externs.
int qel_matcher_extern_env(QelMatcher *m, PyObject *provided, PyObject **out_env);
PyObject *QelMatcher_ExternDefaults(void);       // borrowed
PyObject *QelMatcher_ResetExternDefaults(void);  // borrowed
uint64_t QelMatcher_ExternDefaultsVersion(void);
PyObject *QelMatcher_ResolveDefaultEnv(QelMatcher *m);
// The matcher's cached default environment (a new reference), resolved again
// when the defaults version moved; errors as QelMatcher_ResolveDefaultEnv.
PyObject *qel_matcher_cached_default_env(QelMatcher *m);
int QelMatcher_ExternNamesAligned(QelMatcher *m, PyObject *names);
int QelMatcher_RootReject(QelMatcher *m, PyObject *subject, PyObject *const *extern_env);
// Drops the extern defaults dict and its watcher (module clear).
void qel_matcher_externs_clear(void);

// ---------------------------------------------------------------------------
// Match data types

extern PyTypeObject QelMatchResult_Type;
extern PyTypeObject QelDatumIter_Type;
extern PyTypeObject QelDatum_Type;
extern PyTypeObject QelDatumFrame_Type;

// Unit state shared by the engine: interned "__match_args__" and "__class__",
// and object's own `__class__` descriptor; interned "captures", the name a
// result's attribute lookup answers without the type's lookup.
extern PyObject *qel_match_args_name;
extern PyObject *qel_class_name;
extern PyObject *qel_object_class_descr;
extern PyObject *qel_result_captures_name;
