// Thawing the frozen matcher form: a 6-tuple ("MATCHER", slots, externs,
// consts, nodes, entry) of plain host values, usually from outside the
// module. Every item is checked as it is read and the nodes go through the
// builder, whose checks and Finalize's validation apply unchanged, so a
// malformed tuple fails with an error and never yields a partial matcher.
#include <string.h>

#include "../matcher.h"
#include "../owned.h"

using qel::OwnObj;

// The limit keeps the casts to uint32_t from losing bits. It does not say whether an index names
// an existing node, slot, const or extern.
static constexpr uint32_t QEL_THAW_INDEX_MAX = 0xFFFFFFFEu;

// Parses an index item: an int 0..0xFFFFFFFE, or -1 for NO_INDEX.
static int thaw_parse_index(PyObject *o, uint32_t *out, const char *what) {
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, got %.200s", what, Py_TYPE(o)->tp_name);
        return -1;
    }
    Py_ssize_t v = PyLong_AsSsize_t(o);
    // -1 is both the failure result and a valid input, so only a pending error tells them apart.
    // An int too large for Py_ssize_t stops here with OverflowError.
    if (v == -1 && PyErr_Occurred()) return -1;
    if (v == -1) {
        *out = NO_INDEX;
        return 0;
    }
    // A genuine -1 has already been handled, so the negative values refused here start at -2.
    if (v < 0 || v > static_cast<Py_ssize_t>(QEL_THAW_INDEX_MAX)) {
        PyErr_Format(PyExc_ValueError, "%s index out of range: %zd", what, v);
        return -1;
    }
    *out = static_cast<uint32_t>(v);
    return 0;
}

// Parses a count item: an int 0..0xFFFFFFFE.
static int thaw_parse_uint32_nonneg(PyObject *o, uint32_t *out, const char *what) {
    if (!PyLong_Check(o)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int, got %.200s", what, Py_TYPE(o)->tp_name);
        return -1;
    }
    unsigned long v = PyLong_AsUnsignedLong(o);
    // A negative int fails in the conversion itself and so raises OverflowError, not the
    // ValueError below.
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
    // The bound is exclusive: 4294967294 is accepted and 4294967295 is refused.
    if (v >= 0xFFFFFFFFul) {
        PyErr_Format(PyExc_ValueError, "%s out of range", what);
        return -1;
    }
    *out = static_cast<uint32_t>(v);
    return 0;
}

// Parses a TEST kind: an int 0..3 or one of the four names.
static int thaw_parse_test_kind(PyObject *o, uint16_t *out) {
    if (PyLong_Check(o)) {
        long v = PyLong_AsLong(o);
        // An int of -1 without a pending error goes on to the range check, which refuses it.
        if (v == -1 && PyErr_Occurred()) return -1;
        if (v < 0 || v >= QEL_MATCH_TEST_KIND_COUNT) {
            PyErr_Format(PyExc_ValueError, "test_kind out of range: %ld", v);
            return -1;
        }
        *out = static_cast<uint16_t>(v);
        return 0;
    }
    if (PyUnicode_Check(o)) {
        // The position of a name is stored as the kind, so "TYPE" gives 2. The order must follow
        // the kind numbers, and the array needs one name for each kind counted by
        // QEL_MATCH_TEST_KIND_COUNT, since the loop below runs to that count.
        static const char *const names[] = {"ANY", "LITERAL", "TYPE", "PREDICATE"};
        for (uint16_t k = 0; k < QEL_MATCH_TEST_KIND_COUNT; k++) {
            if (PyUnicode_CompareWithASCIIString(o, names[k]) == 0) {
                *out = k;
                return 0;
            }
        }
        PyErr_Format(PyExc_ValueError, "unknown test_kind: %R", o);
        return -1;
    }
    PyErr_SetString(PyExc_TypeError, "test_kind must be str or int");
    return -1;
}

// Node tags, in the order of the frozen form's table.
enum ThawTag {
    TAG_TEST,
    TAG_CAPTURE,
    TAG_FORM,
    TAG_APP,
    TAG_MAP,
    TAG_MAP_ENTRY_CONST,
    TAG_MAP_ENTRY_EXTERN,
    TAG_MATCH,
    TAG_GROUP,
    TAG_ONEOF,
    TAG_REPEAT,
    TAG_OPTIONAL,
    TAG_REST,
    TAG_NOT,
    TAG_SAME,
    TAG_CLASS,
    TAG_FIELD_POS,
    TAG_FIELD_KW,
    // Must stay last: it sizes thaw_tags and ends the search in thaw_lookup_tag.
    TAG_COUNT,
};

// Each tag's text, its length rule (min..max items, max -1 for any) and the
// message for a wrong length (NULL when any length goes).
struct ThawTagInfo {
    const char *name;
    // Lengths count the tag itself, so the 2..3 of REPEAT means the tag, the subnode and an
    // optional minimum count.
    Py_ssize_t min_len;
    Py_ssize_t max_len;
    // Used as a format with one %zd for the actual length. It may be null only where the rule
    // cannot fail, as with 1..any, because thaw_node has already refused empty tuples.
    const char *len_message;
};

// Indexed by ThawTag, so the rows must keep the order of the enum. A row out of place would give a
// tag the wrong text and length rule.
static const ThawTagInfo thaw_tags[TAG_COUNT] = {
    {"TEST", 3, 3, "TEST node tuple must be 3-tuple, got %zd"},
    {"CAPTURE", 3, 3, "CAPTURE node tuple must be 3-tuple (kind, slot, subnode), got %zd"},
    {"FORM", 2, 2, "FORM node tuple must be 2-tuple, got %zd"},
    {"APP", 3, 3, "APP node tuple must be 3-tuple, got %zd"},
    {"MAP", 1, -1, nullptr},
    {"MAP_ENTRY_CONST", 3, 3, "MAP_ENTRY node tuple must be 3-tuple, got %zd"},
    {"MAP_ENTRY_EXTERN", 3, 3, "MAP_ENTRY node tuple must be 3-tuple, got %zd"},
    {"MATCH", 1, -1, nullptr},
    {"GROUP", 1, -1, nullptr},
    {"ONEOF", 1, -1, nullptr},
    {"REPEAT", 2, 3, "REPEAT node tuple must be 2- or 3-tuple, got %zd"},
    {"OPTIONAL", 2, 2, "OPTIONAL node tuple must be 2-tuple, got %zd"},
    {"REST", 2, 2, "REST node tuple must be (REST, min_tail), got %zd"},
    {"NOT", 2, 2, "NOT node tuple must be 2-tuple, got %zd"},
    {"SAME", 3, 3, "SAME node tuple must be 3-tuple, got %zd"},
    {"CLASS", 2, -1, "CLASS node tuple must have at least 2 entries, got %zd"},
    {"FIELD_POS", 2, 2, "FIELD_POS node tuple must be 2-tuple, got %zd"},
    {"FIELD_KW", 3, 3, "FIELD_KW node tuple must be 3-tuple, got %zd"},
};

// The tag of a node tuple, compared as exact text; -1 with an error.
static int thaw_lookup_tag(PyObject *tag) {
    // The tag must already be known to be a str, which thaw_node checks first.
    for (int k = 0; k < TAG_COUNT; k++)
        if (PyUnicode_CompareWithASCIIString(tag, thaw_tags[k].name) == 0) return k;
    PyErr_Format(PyExc_ValueError, "unknown frozen node tag: %R", tag);
    return -1;
}

// Appends a chain container (MAP, MATCH, GROUP, ONEOF, CLASS) whose member
// indexes are items `first`.. of the node tuple.
static int thaw_chain(QelMatcherBuilder *b, PyObject *t, Py_ssize_t first, int tag,
                      const char *label, uint32_t type_extern) {
    // For ("CLASS", 5, 7, 8) with first = 2 this gives n = 2 and the members 7 and 8. The minimum
    // lengths in thaw_tags keep n from going negative.
    Py_ssize_t n = PyTuple_GET_SIZE(t) - first;
    // At least one element is allocated, so an empty chain also has a real array to pass on.
    auto *ix = static_cast<uint32_t *>(PyMem_Malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(uint32_t)));
    if (!ix) {
        PyErr_NoMemory();
        return -1;
    }
    int32_t r = 0;
    // The loop stops at the first bad item with r = -1, which skips the append but still reaches
    // the PyMem_Free below.
    for (Py_ssize_t k = 0; k < n && r == 0; k++)
        if (thaw_parse_index(PyTuple_GET_ITEM(t, first + k), &ix[k], label) < 0) r = -1;
    if (r == 0) {
        switch (tag) {
        case TAG_MAP:
            r = QelMatcherBuilder_AppendMap(b, ix, n);
            break;
        case TAG_MATCH:
            r = QelMatcherBuilder_AppendMatch(b, ix, n);
            break;
        case TAG_GROUP:
            r = QelMatcherBuilder_AppendGroup(b, ix, n);
            break;
        case TAG_ONEOF:
            r = QelMatcherBuilder_AppendOneof(b, ix, n);
            break;
        // CLASS lands here. It is the one container that uses type_extern; the others pass 0 and
        // it is ignored.
        default:
            r = QelMatcherBuilder_AppendClass(b, type_extern, ix, n);
            break;
        }
    }
    // The array is freed whether or not the append worked, so the builder must not keep a pointer
    // to it.
    PyMem_Free(ix);
    return r < 0 ? -1 : 0;
}

// The const index of a keyword field's name: the first str const equal to
// it, else a new const.
static int thaw_field_name_const(QelMatcherBuilder *b, PyObject *name, uint32_t *out) {
    // The list holds the consts of the frozen tuple and any names added by earlier keyword fields.
    // With consts (1, "x"), the name "x" gives index 1, while "y" is added as a new const.
    Py_ssize_t n = PyList_GET_SIZE(b->consts);
    for (Py_ssize_t k = 0; k < n; k++) {
        PyObject *c = PyList_GET_ITEM(b->consts, k);
        // Consts may be of any type and PyUnicode_Compare raises an error for a non-str, so those
        // are skipped.
        if (!PyUnicode_Check(c)) continue;
        int eq = PyUnicode_Compare(c, name);
        // -1 also means that c sorts before name, so it counts as a failure only with an error
        // pending.
        if (eq == -1 && PyErr_Occurred()) return -1;
        if (eq == 0) {
            *out = static_cast<uint32_t>(k);
            return 0;
        }
    }
    int32_t ix = QelMatcherBuilder_AddConst(b, name);
    if (ix < 0) return -1;
    *out = static_cast<uint32_t>(ix);
    return 0;
}

// Appends the node of one node tuple to the builder.
static int thaw_node(QelMatcherBuilder *b, PyObject *t) {
    // Refusing an empty tuple makes the read of item 0 valid and meets the minimum length of 1
    // that several tags rely on.
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) == 0) {
        PyErr_SetString(PyExc_TypeError, "frozen node must be a non-empty tuple");
        return -1;
    }
    PyObject *tagobj = PyTuple_GET_ITEM(t, 0);
    if (!PyUnicode_Check(tagobj)) {
        PyErr_SetString(PyExc_TypeError, "node kind tag must be str");
        return -1;
    }
    int tag = thaw_lookup_tag(tagobj);
    if (tag < 0) return -1;
    const ThawTagInfo &info = thaw_tags[tag];
    Py_ssize_t len = PyTuple_GET_SIZE(t);
    // Checking the length first is what lets the cases below read their items without bounds
    // checks. Only the optional item of REPEAT needs a further look at len.
    if (len < info.min_len || (info.max_len >= 0 && len > info.max_len)) {
        PyErr_Format(PyExc_ValueError, info.len_message, len);
        return -1;
    }
    auto item = [t](Py_ssize_t k) { return PyTuple_GET_ITEM(t, k); };
    // Leaf nodes start from zero with the second payload word NO_INDEX.
    QelMatchNode n;
    memset(&n, 0, sizeof n);
    // This must follow the memset, which would otherwise wipe it. The cases below then overwrite
    // the fields they parse.
    reinterpret_cast<uint32_t *>(&n.as)[1] = NO_INDEX;
    switch (tag) {
    case TAG_TEST:
        n.kind = QEL_MATCH_NODE_TEST;
        if (thaw_parse_test_kind(item(1), &n.as.test.test_kind) < 0) return -1;
        if (thaw_parse_index(item(2), &n.as.test.ref_index, "TEST.ref_index") < 0) return -1;
        break;
    case TAG_CAPTURE:
        n.kind = QEL_MATCH_NODE_CAPTURE;
        if (thaw_parse_index(item(1), &n.as.capture.slot, "CAPTURE.slot") < 0) return -1;
        if (thaw_parse_index(item(2), &n.as.capture.subnode, "CAPTURE.subnode") < 0) return -1;
        break;
    case TAG_FORM:
        n.kind = QEL_MATCH_NODE_FORM;
        if (thaw_parse_index(item(1), &n.as.form.subnode, "FORM.subnode") < 0) return -1;
        break;
    case TAG_APP:
        n.kind = QEL_MATCH_NODE_APP;
        if (thaw_parse_index(item(1), &n.as.app.fn_extern, "APP.fn_extern") < 0) return -1;
        if (thaw_parse_index(item(2), &n.as.app.subnode, "APP.subnode") < 0) return -1;
        break;
    case TAG_REPEAT:
        n.kind = QEL_MATCH_NODE_REPEAT;
        if (thaw_parse_index(item(1), &n.as.repeat.subnode, "REPEAT.subnode") < 0) return -1;
        // A two-item REPEAT means at least one repetition: ("REPEAT", 4) gives min_count 1, while
        // ("REPEAT", 4, 0) sets it to 0.
        n.as.repeat.min_count = 1;
        if (len == 3 && thaw_parse_uint32_nonneg(item(2), &n.as.repeat.min_count, "REPEAT.min_count") < 0)
            return -1;
        break;
    case TAG_OPTIONAL:
        n.kind = QEL_MATCH_NODE_OPTIONAL;
        if (thaw_parse_index(item(1), &n.as.optional.subnode, "OPTIONAL.subnode") < 0) return -1;
        break;
    case TAG_REST:
        n.kind = QEL_MATCH_NODE_REST;
        if (thaw_parse_uint32_nonneg(item(1), &n.as.rest.min_tail, "REST.min_tail") < 0) return -1;
        break;
    case TAG_NOT:
        n.kind = QEL_MATCH_NODE_NOT;
        if (thaw_parse_index(item(1), &n.as.not_.subnode, "NOT.subnode") < 0) return -1;
        break;
    case TAG_SAME:
        n.kind = QEL_MATCH_NODE_SAME;
        if (thaw_parse_index(item(1), &n.as.same.slot, "SAME.slot") < 0) return -1;
        if (thaw_parse_uint32_nonneg(item(2), &n.as.same.depth, "SAME.depth") < 0) return -1;
        break;
    // From here on each case appends through its own builder call and returns, so n is not used
    // and the shared AppendNode at the end is not reached.
    case TAG_MAP:
        return thaw_chain(b, t, 1, tag, "MAP entry", 0);
    case TAG_MATCH:
        return thaw_chain(b, t, 1, tag, "MATCH child", 0);
    case TAG_GROUP:
        return thaw_chain(b, t, 1, tag, "GROUP child", 0);
    case TAG_ONEOF:
        return thaw_chain(b, t, 1, tag, "ONEOF child", 0);
    case TAG_CLASS: {
        uint32_t type_extern;
        if (thaw_parse_index(item(1), &type_extern, "CLASS.type_extern") < 0) return -1;
        // Item 1 was the type extern, so the field indexes start at item 2.
        return thaw_chain(b, t, 2, tag, "CLASS field", type_extern);
    }
    case TAG_MAP_ENTRY_CONST:
    case TAG_MAP_ENTRY_EXTERN: {
        uint32_t key_ref, subnode;
        if (thaw_parse_index(item(1), &key_ref, "MAP_ENTRY.key_ref") < 0) return -1;
        if (thaw_parse_index(item(2), &subnode, "MAP_ENTRY.subnode") < 0) return -1;
        // Both tags make the same kind of node. The tag only decides whether key_ref is recorded
        // as a const or an extern reference.
        uint16_t kk = tag == TAG_MAP_ENTRY_CONST ? QEL_MATCH_MAPKEY_CONST : QEL_MATCH_MAPKEY_EXTERN;
        return QelMatcherBuilder_AppendMapEntry(b, kk, key_ref, subnode) < 0 ? -1 : 0;
    }
    case TAG_FIELD_POS: {
        uint32_t subnode;
        if (thaw_parse_index(item(1), &subnode, "FIELD_POS.subnode") < 0) return -1;
        return QelMatcherBuilder_AppendFieldPositional(b, subnode) < 0 ? -1 : 0;
    }
    case TAG_FIELD_KW: {
        uint32_t subnode, name_const;
        if (thaw_parse_index(item(1), &subnode, "FIELD_KW.subnode") < 0) return -1;
        PyObject *name = item(2);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "FIELD_KW attr name must be str (got %.200s)",
                         Py_TYPE(name)->tp_name);
            return -1;
        }
        // The field node stores an index and not the name itself, so the const must be found or
        // added before the field is appended.
        if (thaw_field_name_const(b, name, &name_const) < 0) return -1;
        return QelMatcherBuilder_AppendFieldKeyword(b, subnode, name_const) < 0 ? -1 : 0;
    }
    // Reached only if a tag is added to the enum and table without a case here.
    default:
        PyErr_SetString(PyExc_SystemError, "thaw_node: unhandled tag");
        return -1;
    }
    // The append result is reduced to 0 or -1, the convention of the other returns here.
    return QelMatcherBuilder_AppendNode(b, &n) < 0 ? -1 : 0;
}

// Builds the matcher from a checked frozen tuple with a fresh builder.
static PyObject *thaw_with_builder(QelMatcherBuilder *b, PyObject *frozen) {
    // The caller has checked that the tuple has six items and that items 1 to 4 are tuples, which
    // the unchecked macros here depend on. All of these references are borrowed from frozen.
    PyObject *slots = PyTuple_GET_ITEM(frozen, 1);
    PyObject *externs = PyTuple_GET_ITEM(frozen, 2);
    PyObject *consts = PyTuple_GET_ITEM(frozen, 3);
    PyObject *nodes = PyTuple_GET_ITEM(frozen, 4);
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(slots); k++)
        if (QelMatcherBuilder_AddSlot(b, PyTuple_GET_ITEM(slots, k)) < 0) return nullptr;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(externs); k++)
        if (QelMatcherBuilder_AddExtern(b, PyTuple_GET_ITEM(externs, k)) < 0) return nullptr;
    // The consts must all go in before the nodes. A keyword field may append a const of its own,
    // and doing that earlier would shift the positions that the frozen indexes count on.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(consts); k++)
        if (QelMatcherBuilder_AddConst(b, PyTuple_GET_ITEM(consts, k)) < 0) return nullptr;
    // Nodes are appended in tuple order because the indexes inside them refer to positions in this
    // tuple. The first failure ends the thaw, and the caller frees the half-filled builder.
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(nodes); k++)
        if (thaw_node(b, PyTuple_GET_ITEM(nodes, k)) < 0) return nullptr;
    Py_ssize_t entry = PyLong_AsSsize_t(PyTuple_GET_ITEM(frozen, 5));
    // Unlike the indexes inside nodes, an entry of -1 does not stand for NO_INDEX: without a
    // pending error it goes on to the range check and is refused.
    if (entry == -1 && PyErr_Occurred()) return nullptr;
    // This check only makes the cast below fit. The comparison of the entry with the node count is
    // in qel_matcher_validate_branches.
    if (entry < 0 || entry > static_cast<Py_ssize_t>(QEL_THAW_INDEX_MAX)) {
        PyErr_Format(PyExc_ValueError, "entry index out of range: %zd", entry);
        return nullptr;
    }
    return QelMatcherBuilder_Finalize(b, static_cast<uint32_t>(entry));
}

// A new validated Matcher thawed from its frozen form, or NULL with an error.
PyObject *QelMatcher_FromTuple(PyObject *frozen) {
    if (!frozen || !PyTuple_Check(frozen)) {
        PyErr_SetString(PyExc_TypeError, "frozen matcher must be a tuple");
        return nullptr;
    }
    if (PyTuple_GET_SIZE(frozen) != 6) {
        PyErr_Format(PyExc_ValueError, "frozen matcher must be 6-tuple, got %zd", PyTuple_GET_SIZE(frozen));
        return nullptr;
    }
    PyObject *tag = PyTuple_GET_ITEM(frozen, 0);
    // The type test must come first, since the comparison may only be given a str.
    if (!PyUnicode_Check(tag) || PyUnicode_CompareWithASCIIString(tag, "MATCHER") != 0) {
        PyErr_SetString(PyExc_ValueError, "frozen matcher must start with 'MATCHER' tag");
        return nullptr;
    }
    // These checks run before a builder exists, so the early returns have nothing to free.
    for (Py_ssize_t k = 1; k <= 4; k++) {
        if (!PyTuple_Check(PyTuple_GET_ITEM(frozen, k))) {
            PyErr_SetString(PyExc_TypeError, "slots/externs/consts/nodes must be tuples");
            return nullptr;
        }
    }
    if (!PyLong_Check(PyTuple_GET_ITEM(frozen, 5))) {
        PyErr_SetString(PyExc_TypeError, "entry must be int");
        return nullptr;
    }
    QelMatcherBuilder *b = QelMatcherBuilder_New();
    if (!b) return nullptr;
    PyObject *m = thaw_with_builder(b, frozen);
    // The builder is freed on success and failure alike, which is why thaw_with_builder can return
    // at any point without cleaning up. m is then a new matcher or null with the error still set.
    QelMatcherBuilder_Free(b);
    return m;
}
