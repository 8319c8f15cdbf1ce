// The native matcher builder: appends nodes bottom-up into a growable array,
// links chain members through their own `next`, and finalises into a
// `Matcher` (index checks, widths, structural validation, root kind).
#include <string.h>

#include "../matcher.h"
#include "../owned.h"
#include "matcher/engine.h"

using qel::OwnObj;

// Indexes at or above this are refused so they always fit a signed 32-bit
// answer.
static constexpr Py_ssize_t QEL_MATCH_INDEX_LIMIT = 0x7FFFFFFF;

// A new empty builder, or NULL with an exception.
QelMatcherBuilder *QelMatcherBuilder_New(void) {
    // Zeroed memory matters: QelMatcherBuilder_Free may run on a half-built builder below and
    // relies on unset pointers being null. The node and claim arrays stay null with capacity 0
    // until builder_grow_nodes makes them. The raw allocator sets no exception, so MemoryError is
    // raised here.
    auto *b = static_cast<QelMatcherBuilder *>(PyMem_RawCalloc(1, sizeof(QelMatcherBuilder)));
    if (!b) {
        PyErr_NoMemory();
        return nullptr;
    }
    b->slots = PyList_New(0);
    b->externs = PyList_New(0);
    b->consts = PyList_New(0);
    // All three lists are tried before this test, so one path releases whichever of them exist;
    // the exception is the one PyList_New set.
    if (!b->slots || !b->externs || !b->consts) {
        QelMatcherBuilder_Free(b);
        return nullptr;
    }
    return b;
}

// Frees the builder and everything it holds; NULL is accepted.
void QelMatcherBuilder_Free(QelMatcherBuilder *b) {
    // PyMem_RawFree and Py_XDECREF both accept null, so a builder without nodes or without all its
    // lists can be freed too. A Matcher made by Finalize is unaffected, since it holds a copy of
    // the nodes and its own tuples rather than the lists.
    if (!b) return;
    PyMem_RawFree(b->nodes);
    PyMem_RawFree(b->claimed);
    Py_XDECREF(b->slots);
    Py_XDECREF(b->externs);
    Py_XDECREF(b->consts);
    PyMem_RawFree(b);
}

// Appends to one of the three tables and checks the index limit afterwards.
static int32_t builder_add(PyObject *list, PyObject *item) {
    // The list takes its own reference, so the caller keeps the one it passed. Nothing looks for
    // an equal item: adding the same name twice gives two indexes. When the limit is hit, the item
    // stays in the list although -1 is returned.
    if (PyList_Append(list, item) < 0) return -1;
    Py_ssize_t ix = PyList_GET_SIZE(list) - 1;
    if (ix >= QEL_MATCH_INDEX_LIMIT) {
        PyErr_SetString(PyExc_OverflowError, "matcher index space exhausted");
        return -1;
    }
    return static_cast<int32_t>(ix);
}

// Appends a capture slot name.
int32_t QelMatcherBuilder_AddSlot(QelMatcherBuilder *b, PyObject *name) {
    if (!b || !name) {
        PyErr_SetString(PyExc_ValueError, "AddSlot requires builder and name");
        return -1;
    }
    // A str subclass passes as well. The test is made before the list is touched, so a refused
    // name uses up no index.
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "slot name must be str");
        return -1;
    }
    return builder_add(b->slots, name);
}

// Appends an extern parameter name.
int32_t QelMatcherBuilder_AddExtern(QelMatcherBuilder *b, PyObject *name) {
    if (!b || !name) {
        PyErr_SetString(PyExc_ValueError, "AddExtern requires builder and name");
        return -1;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_SetString(PyExc_TypeError, "extern name must be str");
        return -1;
    }
    return builder_add(b->externs, name);
}

// Appends a constant of any type.
int32_t QelMatcherBuilder_AddConst(QelMatcherBuilder *b, PyObject *value) {
    if (!b || !value) {
        PyErr_SetString(PyExc_ValueError, "AddConst requires builder and value");
        return -1;
    }
    return builder_add(b->consts, value);
}

// Makes room for one more node: capacity 8, then doubling; the claim array
// grows with the node array and its new bytes start at 0.
static int builder_grow_nodes(QelMatcherBuilder *b) {
    // With capacity 0 the start is 8, which holds nodes 0 to 7; the ninth node finds count 8 and
    // capacity 8 and doubles it to 16. Pointers into b->nodes may be stale after a growth, so code
    // that appends must hold on to indexes instead.
    if (b->node_count < b->node_capacity) return 0;
    Py_ssize_t cap = b->node_capacity ? b->node_capacity : 8;
    while (cap <= b->node_count) cap *= 2;
    auto *nodes = static_cast<QelMatchNode *>(
        PyMem_RawRealloc(b->nodes, static_cast<size_t>(cap) * sizeof(QelMatchNode)));
    if (!nodes) {
        PyErr_NoMemory();
        return -1;
    }
    // Stored at once, because a successful realloc has already given up the old block. If the
    // claim array then fails to grow, node_capacity still has its old value, so both arrays remain
    // valid up to it and a later call can try again.
    b->nodes = nodes;
    auto *claimed = static_cast<uint8_t *>(PyMem_RawRealloc(b->claimed, static_cast<size_t>(cap)));
    if (!claimed) {
        PyErr_NoMemory();
        return -1;
    }
    // Only the added bytes are cleared; those below the old capacity carry claims that must
    // survive.
    memset(claimed + b->node_capacity, 0, static_cast<size_t>(cap - b->node_capacity));
    b->claimed = claimed;
    b->node_capacity = cap;
    return 0;
}

// Appends a finished node record; the index limit is checked after the
// append, so a refused node stays in the builder.
static int32_t builder_push(QelMatcherBuilder *b, const QelMatchNode &n) {
    // The count goes up only once there is room, so a failed allocation adds no node. The claim
    // byte starts at 0, meaning that no chain has the node yet.
    if (builder_grow_nodes(b) < 0) return -1;
    Py_ssize_t ix = b->node_count++;
    b->nodes[ix] = n;
    b->claimed[ix] = 0;
    if (ix >= QEL_MATCH_INDEX_LIMIT) {
        PyErr_SetString(PyExc_OverflowError, "matcher node space exhausted");
        return -1;
    }
    return static_cast<int32_t>(ix);
}

// A node record the builder fills itself: everything zero, no next, no widths.
static QelMatchNode builder_blank(uint16_t kind) {
    QelMatchNode n;
    // Clears the whole union, so payload words a caller does not set read 0, including the flat
    // counts that Finalize computes later. Index 0 is a real node, so a caller must write NO_INDEX
    // itself wherever a reference is absent.
    memset(&n, 0, sizeof n);
    n.kind = kind;
    n.next = NO_INDEX;
    return n;
}

// Refuses a node reference that is neither NO_INDEX nor an existing node.
static int builder_check_ref(QelMatcherBuilder *b, uint32_t ref, const char *what) {
    // Together with the same test in builder_link_chain, this makes a subnode or first-member
    // reference point lower than the node that holds it, which lets matcher_compute_widths work in
    // one pass. With 3 nodes, references 0 to 2 pass and 3 is refused. NO_INDEX passes because it
    // can have a meaning, such as a bare capture.
    if (ref == NO_INDEX || static_cast<Py_ssize_t>(ref) < b->node_count) return 0;
    PyErr_Format(PyExc_ValueError, "matcher node forward reference: %s=%u (current count=%zd)", what,
                 ref, b->node_count);
    return -1;
}

// Appends a leaf node from the caller's record.
int32_t QelMatcherBuilder_AppendNode(QelMatcherBuilder *b, const QelMatchNode *node) {
    if (!b || !node) {
        PyErr_SetString(PyExc_ValueError, "AppendNode requires builder and node");
        return -1;
    }
    const char *ref_name = nullptr;
    uint32_t ref = NO_INDEX;
    // An accepted kind with a subnode only records it here, and one check after the switch covers
    // them all. Kinds whose members must be linked and claimed, or whose fields must agree, are
    // sent to their own append functions. Slot, extern and const indexes wait until Finalize, so a
    // node may be appended before the table entry it names.
    switch (node->kind) {
    case QEL_MATCH_NODE_TEST:
        if (node->as.test.test_kind >= QEL_MATCH_TEST_KIND_COUNT) {
            PyErr_Format(PyExc_ValueError, "invalid matcher TEST kind: %u",
                         static_cast<unsigned>(node->as.test.test_kind));
            return -1;
        }
        break;
    case QEL_MATCH_NODE_CAPTURE:
        ref_name = "capture.subnode", ref = node->as.capture.subnode;
        break;
    case QEL_MATCH_NODE_FORM:
        ref_name = "form.subnode", ref = node->as.form.subnode;
        break;
    case QEL_MATCH_NODE_REPEAT:
        ref_name = "repeat.subnode", ref = node->as.repeat.subnode;
        break;
    case QEL_MATCH_NODE_OPTIONAL:
        ref_name = "optional.subnode", ref = node->as.optional.subnode;
        break;
    case QEL_MATCH_NODE_NOT:
        ref_name = "not.subnode", ref = node->as.not_.subnode;
        break;
    case QEL_MATCH_NODE_APP:
        ref_name = "app.subnode", ref = node->as.app.subnode;
        break;
    case QEL_MATCH_NODE_REST:
    case QEL_MATCH_NODE_SAME:
        break;
    case QEL_MATCH_NODE_MATCH:
    case QEL_MATCH_NODE_GROUP:
    case QEL_MATCH_NODE_ONEOF:
        PyErr_SetString(PyExc_ValueError,
                        "AppendNode does not accept container kinds; use AppendMatch, AppendGroup, "
                        "or AppendOneof");
        return -1;
    case QEL_MATCH_NODE_CLASS:
    case QEL_MATCH_NODE_FIELD:
        PyErr_SetString(PyExc_ValueError,
                        "AppendNode does not accept CLASS or FIELD kinds; use AppendClass / "
                        "AppendFieldPositional / AppendFieldKeyword");
        return -1;
    case QEL_MATCH_NODE_MAP:
    case QEL_MATCH_NODE_MAP_ENTRY:
        PyErr_SetString(PyExc_ValueError,
                        "AppendNode does not accept MAP or MAP_ENTRY kinds; use AppendMap / "
                        "AppendMapEntry");
        return -1;
    default:
        PyErr_Format(PyExc_ValueError, "invalid matcher node kind: %u",
                     static_cast<unsigned>(node->kind));
        return -1;
    }
    if (ref_name && builder_check_ref(b, ref, ref_name) < 0) return -1;
    // The copy is made before builder_push can move the node array. The link and both widths in
    // the caller's record are overwritten: links come from builder_link_chain and widths from
    // matcher_compute_widths, so values left in the record have no effect.
    QelMatchNode n = *node;
    n.next = NO_INDEX;
    n.min_width = 0;
    n.max_width = 0;
    return builder_push(b, n);
}

// What a chain-building operation calls its members in its messages.
struct ChainSpec {
    const char *op;          // "AppendMatch", ...
    const char *member;      // "child", "field", "entry"
    const char *ptr_name;    // "children", "fields", "entries"
    const char *not_member;  // message when the member kind is wrong, or NULL
    uint16_t member_kind;    // required member kind when not_member is set
};

// Checks, links and claims the members of a new chain; on success the
// members are linked in order and claimed. A repeat within one call is found
// with a temporary mark (2) in the claim array, removed before returning.
static int builder_link_chain(QelMatcherBuilder *b, const ChainSpec &cs, const uint32_t *ix,
                              Py_ssize_t n) {
    // Works in three steps: check and mark the members, settle the marks, then link. No `next` is
    // written before all members have passed, so a refused call leaves nodes and claims as they
    // were. A node has a single `next`, so it can belong to one chain at most, and the claim array
    // enforces that.
    if (!b) {
        PyErr_Format(PyExc_ValueError, "%s requires builder", cs.op);
        return -1;
    }
    if (n < 0) {
        PyErr_Format(PyExc_ValueError, "%s count must be non-negative", cs.op);
        return -1;
    }
    // A null pointer is accepted for an empty chain, because nothing is read through it when n is
    // 0.
    if (n > 0 && !ix) {
        PyErr_Format(PyExc_ValueError, "%s requires %s pointer", cs.op, cs.ptr_name);
        return -1;
    }
    Py_ssize_t i = 0;
    for (; i < n; i++) {
        uint32_t c = ix[i];
        if (c == NO_INDEX) {
            PyErr_Format(PyExc_ValueError, "%s %s index may not be NO_INDEX", cs.op, cs.member);
            break;
        }
        if (static_cast<Py_ssize_t>(c) >= b->node_count) {
            PyErr_Format(PyExc_ValueError, "%s forward reference: %s=%u (current count=%zd)", cs.op,
                         cs.member, c, b->node_count);
            break;
        }
        // not_member is itself the format string, so its text must take the operation's name and
        // then the index, in that order.
        if (cs.not_member && b->nodes[c].kind != cs.member_kind) {
            PyErr_Format(PyExc_ValueError, cs.not_member, cs.op, c);
            break;
        }
        if (b->claimed[c] == 1) {
            PyErr_Format(PyExc_ValueError, "%s child %u already participates in another chain",
                         cs.op, c);
            break;
        }
        if (b->claimed[c] == 2) {
            PyErr_Format(PyExc_ValueError, "%s repeats %s index %u", cs.op, cs.member, c);
            break;
        }
        // The mark tells a repeat within this call from a claim by an earlier one. For members {4,
        // 2, 4}, nodes 4 and 2 are marked, the third step finds node 4 marked and stops with i at
        // 2, and the clean-up loop puts both back to 0.
        b->claimed[c] = 2;
    }
    // The loop ends with i below n only through one of the breaks, so no separate error flag is
    // needed. Members marked before a failure held 0 when they passed, so writing 0 restores them
    // exactly.
    bool failed = i < n;
    // Every index below i passed the range check and carries the mark.
    for (Py_ssize_t k = 0; k < i; k++) b->claimed[ix[k]] = failed ? 0 : 1;
    if (failed) return -1;
    // For members {4, 2, 7} this sets the `next` of node 4 to 2, of node 2 to 7 and of node 7 to
    // NO_INDEX. The order is the caller's and not that of the indexes, so a `next` may point to a
    // higher index than its own node.
    for (Py_ssize_t k = 0; k < n; k++) b->nodes[ix[k]].next = k + 1 < n ? ix[k + 1] : NO_INDEX;
    return 0;
}

// The shared body of AppendMatch, AppendGroup and AppendOneof.
static int32_t builder_append_chain_container(QelMatcherBuilder *b, uint16_t kind, const char *op,
                                              const uint32_t *children, Py_ssize_t n) {
    // With not_member null the member kind is not checked here, so an existing node that no chain
    // has claimed is accepted whatever its kind. Linking comes first, so n and the pointer have
    // been checked by the time children[0] is read.
    ChainSpec cs = {op, "child", "children", nullptr, 0};
    if (builder_link_chain(b, cs, children, n) < 0) return -1;
    QelMatchNode node = builder_blank(kind);
    // first_child and first_branch share the payload's first word.
    node.as.match.first_child = n > 0 ? children[0] : NO_INDEX;
    return builder_push(b, node);
}

// Appends a MATCH over the children, in order.
int32_t QelMatcherBuilder_AppendMatch(QelMatcherBuilder *b, const uint32_t *children, Py_ssize_t n) {
    return builder_append_chain_container(b, QEL_MATCH_NODE_MATCH, "AppendMatch", children, n);
}

// Appends a GROUP over the children, in order.
int32_t QelMatcherBuilder_AppendGroup(QelMatcherBuilder *b, const uint32_t *children, Py_ssize_t n) {
    return builder_append_chain_container(b, QEL_MATCH_NODE_GROUP, "AppendGroup", children, n);
}

// Appends a ONEOF over the branches, in order.
int32_t QelMatcherBuilder_AppendOneof(QelMatcherBuilder *b, const uint32_t *branches, Py_ssize_t n) {
    return builder_append_chain_container(b, QEL_MATCH_NODE_ONEOF, "AppendOneof", branches, n);
}

// Appends a positional FIELD.
int32_t QelMatcherBuilder_AppendFieldPositional(QelMatcherBuilder *b, uint32_t subnode) {
    if (!b) {
        PyErr_SetString(PyExc_ValueError, "AppendFieldPositional requires builder");
        return -1;
    }
    if (builder_check_ref(b, subnode, "field.subnode") < 0) return -1;
    QelMatchNode n = builder_blank(QEL_MATCH_NODE_FIELD);
    n.as.field.field_kind = QEL_MATCH_FIELD_POSITIONAL;
    n.as.field.subnode = subnode;
    // The blank record would leave 0 here, and matcher_check_indexes refuses a positional field
    // whose name_const is not NO_INDEX.
    n.as.field.name_const = NO_INDEX;
    return builder_push(b, n);
}

// Appends a keyword FIELD reading the attribute named by const name_const.
int32_t QelMatcherBuilder_AppendFieldKeyword(QelMatcherBuilder *b, uint32_t subnode,
                                             uint32_t name_const) {
    if (!b) {
        PyErr_SetString(PyExc_ValueError, "AppendFieldKeyword requires builder");
        return -1;
    }
    if (name_const == NO_INDEX) {
        PyErr_SetString(PyExc_ValueError, "AppendFieldKeyword requires a name_const index");
        return -1;
    }
    // Unlike the indexes in the records given to AppendNode, this one is checked at once, so the
    // constant has to be added before the field. Whether it is a str is tested only in
    // matcher_check_indexes.
    if (static_cast<Py_ssize_t>(name_const) >= PyList_GET_SIZE(b->consts)) {
        PyErr_Format(PyExc_ValueError, "AppendFieldKeyword name_const %u out of range (consts size=%zd)",
                     name_const, PyList_GET_SIZE(b->consts));
        return -1;
    }
    if (builder_check_ref(b, subnode, "field.subnode") < 0) return -1;
    QelMatchNode n = builder_blank(QEL_MATCH_NODE_FIELD);
    n.as.field.field_kind = QEL_MATCH_FIELD_KEYWORD;
    n.as.field.subnode = subnode;
    n.as.field.name_const = name_const;
    return builder_push(b, n);
}

// Appends a CLASS over FIELD nodes; positional fields are counted.
int32_t QelMatcherBuilder_AppendClass(QelMatcherBuilder *b, uint32_t type_extern,
                                      const uint32_t *fields, Py_ssize_t n) {
    ChainSpec cs = {"AppendClass", "field", "fields", "%s child %u is not a FIELD node",
                    QEL_MATCH_NODE_FIELD};
    // Must come before the counting loop below: once it succeeds, the fields are known to be
    // existing FIELD nodes, so reading the `field` member of their payload union is valid.
    // type_extern is stored unchecked and tested in matcher_check_indexes.
    if (builder_link_chain(b, cs, fields, n) < 0) return -1;
    QelMatchNode node = builder_blank(QEL_MATCH_NODE_CLASS);
    node.as.class_.type_extern = type_extern;
    node.as.class_.first_field = n > 0 ? fields[0] : NO_INDEX;
    uint32_t positional = 0;
    // Positional fields are counted wherever they stand in the chain, and no order between
    // positional and keyword fields is checked here. The fields {positional, keyword, positional}
    // give 2.
    for (Py_ssize_t k = 0; k < n; k++)
        if (b->nodes[fields[k]].as.field.field_kind == QEL_MATCH_FIELD_POSITIONAL) positional++;
    node.as.class_.num_positional = positional;
    return builder_push(b, node);
}

// Appends a MAP_ENTRY whose key is a const or an extern.
int32_t QelMatcherBuilder_AppendMapEntry(QelMatcherBuilder *b, uint16_t key_kind, uint32_t key_ref,
                                         uint32_t subnode) {
    if (!b) {
        PyErr_SetString(PyExc_ValueError, "AppendMapEntry requires builder");
        return -1;
    }
    if (key_kind >= QEL_MATCH_MAPKEY_KIND_COUNT) {
        PyErr_Format(PyExc_ValueError, "AppendMapEntry unknown key kind %u",
                     static_cast<unsigned>(key_kind));
        return -1;
    }
    // Only the NO_INDEX marker is refused here. The range of key_ref is tested in
    // matcher_check_indexes against the table that key_kind selects, so the key may be added to
    // its table after this node.
    if (key_ref == NO_INDEX) {
        PyErr_SetString(PyExc_ValueError, "AppendMapEntry requires a key_ref index");
        return -1;
    }
    if (builder_check_ref(b, subnode, "map_entry.subnode") < 0) return -1;
    QelMatchNode n = builder_blank(QEL_MATCH_NODE_MAP_ENTRY);
    n.as.map_entry.key_kind = key_kind;
    n.as.map_entry.key_ref = key_ref;
    n.as.map_entry.subnode = subnode;
    return builder_push(b, n);
}

// Appends a MAP over MAP_ENTRY nodes, in order.
int32_t QelMatcherBuilder_AppendMap(QelMatcherBuilder *b, const uint32_t *entries, Py_ssize_t n) {
    ChainSpec cs = {"AppendMap", "entry", "entries", "%s child %u is not a MAP_ENTRY node",
                    QEL_MATCH_NODE_MAP_ENTRY};
    if (builder_link_chain(b, cs, entries, n) < 0) return -1;
    QelMatchNode node = builder_blank(QEL_MATCH_NODE_MAP);
    // An empty MAP is accepted here. Its first entry must then be NO_INDEX, since the 0 of the
    // blank record would name node 0.
    node.as.map.first_entry = n > 0 ? entries[0] : NO_INDEX;
    return builder_push(b, node);
}

// ---------------------------------------------------------------------------
// Finalize

// Checks every slot, extern and const index a node holds.
static int matcher_check_indexes(QelMatcher *m) {
    // Finalize runs this first, because later steps read the constants with PyTuple_GET_ITEM,
    // which does no bounds check. References between nodes are not covered, as the append
    // functions have tested them. NO_INDEX lies above the table sizes the builder allows, so it
    // fails a range test unless the case lets it through.
    Py_ssize_t ns = PyTuple_GET_SIZE(m->slots);
    Py_ssize_t ne = PyTuple_GET_SIZE(m->externs);
    Py_ssize_t nc = PyTuple_GET_SIZE(m->consts);
    for (Py_ssize_t i = 0; i < Py_SIZE(m); i++) {
        const QelMatchNode &n = m->nodes[i];
        switch (n.kind) {
        case QEL_MATCH_NODE_TEST: {
            uint32_t r = n.as.test.ref_index;
            switch (n.as.test.test_kind) {
            // An ANY test names no table entry, so its ref_index is not looked at.
            case QEL_MATCH_TEST_ANY:
                break;
            case QEL_MATCH_TEST_TYPE:
            case QEL_MATCH_TEST_PREDICATE:
                if (static_cast<Py_ssize_t>(r) >= ne) {
                    PyErr_Format(PyExc_ValueError,
                                 "TEST type/predicate ref_index %u out of range (externs size=%zd) at "
                                 "node %zd",
                                 r, ne, i);
                    return -1;
                }
                break;
            case QEL_MATCH_TEST_LITERAL:
                if (static_cast<Py_ssize_t>(r) >= nc) {
                    PyErr_Format(PyExc_ValueError,
                                 "TEST_LITERAL ref_index %u out of range (consts size=%zd) at node %zd",
                                 r, nc, i);
                    return -1;
                }
                break;
            default:
                PyErr_Format(PyExc_ValueError, "unknown TEST kind %u at node %zd",
                             static_cast<unsigned>(n.as.test.test_kind), i);
                return -1;
            }
            break;
        }
        case QEL_MATCH_NODE_CAPTURE:
            // A capture without a slot is valid, hence the exemption for NO_INDEX; SAME below has
            // none and must name a real slot.
            if (n.as.capture.slot != NO_INDEX && static_cast<Py_ssize_t>(n.as.capture.slot) >= ns) {
                PyErr_Format(PyExc_ValueError, "CAPTURE slot %u out of range (slots size=%zd) at node %zd",
                             n.as.capture.slot, ns, i);
                return -1;
            }
            break;
        case QEL_MATCH_NODE_CLASS:
            if (static_cast<Py_ssize_t>(n.as.class_.type_extern) >= ne) {
                PyErr_Format(PyExc_ValueError,
                             "CLASS type_extern %u out of range (externs size=%zd) at node %zd",
                             n.as.class_.type_extern, ne, i);
                return -1;
            }
            break;
        case QEL_MATCH_NODE_FIELD: {
            uint32_t nc_ix = n.as.field.name_const;
            if (n.as.field.field_kind == QEL_MATCH_FIELD_KEYWORD) {
                if (static_cast<Py_ssize_t>(nc_ix) >= nc) {
                    PyErr_Format(PyExc_ValueError,
                                 "FIELD keyword name_const %u out of range (consts size=%zd) at node %zd",
                                 nc_ix, nc, i);
                    return -1;
                }
                PyObject *name = PyTuple_GET_ITEM(m->consts, nc_ix);
                // Must follow the range test, since it reads the constant. A wrong type raises
                // TypeError, while the other refusals in this function raise ValueError.
                if (!PyUnicode_Check(name)) {
                    PyErr_Format(PyExc_TypeError,
                                 "FIELD keyword name_const at node %zd refers to a non-str const (got "
                                 "%.200s)",
                                 i, Py_TYPE(name)->tp_name);
                    return -1;
                }
            } else if (n.as.field.field_kind == QEL_MATCH_FIELD_POSITIONAL) {
                if (nc_ix != NO_INDEX) {
                    PyErr_Format(PyExc_ValueError,
                                 "FIELD positional at node %zd must have name_const == NO_INDEX", i);
                    return -1;
                }
            } else {
                PyErr_Format(PyExc_ValueError, "FIELD field_kind %u out of range at node %zd",
                             static_cast<unsigned>(n.as.field.field_kind), i);
                return -1;
            }
            break;
        }
        case QEL_MATCH_NODE_SAME:
            if (static_cast<Py_ssize_t>(n.as.same.slot) >= ns) {
                PyErr_Format(PyExc_ValueError, "SAME slot %u out of range (slots size=%zd) at node %zd",
                             n.as.same.slot, ns, i);
                return -1;
            }
            break;
        case QEL_MATCH_NODE_APP:
            if (static_cast<Py_ssize_t>(n.as.app.fn_extern) >= ne) {
                PyErr_Format(PyExc_ValueError, "APP fn_extern %u out of range (externs size=%zd) at node %zd",
                             n.as.app.fn_extern, ne, i);
                return -1;
            }
            break;
        case QEL_MATCH_NODE_MAP_ENTRY: {
            uint32_t r = n.as.map_entry.key_ref;
            // The same number can be right for one key kind and wrong for the other: with 2
            // externs and 5 consts, key_ref 3 passes as a const and fails as an extern.
            if (n.as.map_entry.key_kind == QEL_MATCH_MAPKEY_EXTERN) {
                if (static_cast<Py_ssize_t>(r) >= ne) {
                    PyErr_Format(PyExc_ValueError,
                                 "MAP_ENTRY extern key_ref %u out of range (externs size=%zd) at node %zd",
                                 r, ne, i);
                    return -1;
                }
            } else if (n.as.map_entry.key_kind == QEL_MATCH_MAPKEY_CONST) {
                if (static_cast<Py_ssize_t>(r) >= nc) {
                    PyErr_Format(PyExc_ValueError,
                                 "MAP_ENTRY const key_ref %u out of range (consts size=%zd) at node %zd",
                                 r, nc, i);
                    return -1;
                }
            } else {
                PyErr_Format(PyExc_ValueError, "unknown MAP_ENTRY key kind %u at node %zd",
                             static_cast<unsigned>(n.as.map_entry.key_kind), i);
                return -1;
            }
            break;
        }
        default:
            break;
        }
    }
    return 0;
}

// a + b, NO_INDEX when either is NO_INDEX, capped at 0xFFFFFFFF.
static inline uint32_t saturating_add(uint32_t a, uint32_t b) {
    // NO_INDEX also means unbounded, so it absorbs whatever is added to it. The 64-bit sum cannot
    // wrap: 2 + 3 gives 5, while 0xFFFFFFFE + 1 lands on 0xFFFFFFFF and counts as unbounded from
    // then on.
    if (a == NO_INDEX || b == NO_INDEX) return NO_INDEX;
    uint64_t s = static_cast<uint64_t>(a) + b;
    return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// The widths of the node `ix` refers to, or (1, 1) without a subnode.
static inline void sub_widths(QelMatcher *m, uint32_t ix, uint32_t *mn, uint32_t *mx) {
    if (ix == NO_INDEX) {
        *mn = *mx = 1;
    } else {
        *mn = m->nodes[ix].min_width;
        *mx = m->nodes[ix].max_width;
    }
}

// Computes every node's widths in index order; every reference points lower,
// so the widths a node needs are already known.
static int matcher_compute_widths(QelMatcher *m) {
    for (Py_ssize_t i = 0; i < Py_SIZE(m); i++) {
        QelMatchNode &n = m->nodes[i];
        uint32_t mn = 0, mx = 0;
        switch (n.kind) {
        case QEL_MATCH_NODE_TEST:
        case QEL_MATCH_NODE_FORM:
        case QEL_MATCH_NODE_CLASS:
        case QEL_MATCH_NODE_SAME:
        case QEL_MATCH_NODE_APP:
        case QEL_MATCH_NODE_MAP:
        case QEL_MATCH_NODE_MAP_ENTRY:
            // These kinds take one element whatever their subnode holds. A FORM over a MATCH of
            // five tests still has width 1, because the five are counted inside that one element.
            mn = mx = 1;
            break;
        case QEL_MATCH_NODE_CAPTURE:
            sub_widths(m, n.as.capture.subnode, &mn, &mx);
            break;
        case QEL_MATCH_NODE_FIELD:
            sub_widths(m, n.as.field.subnode, &mn, &mx);
            break;
        case QEL_MATCH_NODE_MATCH:
        case QEL_MATCH_NODE_GROUP:
            // The widths of a chain are the sums over its members. A TEST (1, 1) followed by an
            // OPTIONAL over a TEST (0, 1) gives (1, 2), and a further REST with min_tail 0 makes
            // the maximum unbounded. An empty chain keeps (0, 0).
            for (uint32_t c = n.as.match.first_child; c != NO_INDEX; c = m->nodes[c].next) {
                mn = saturating_add(mn, m->nodes[c].min_width);
                mx = saturating_add(mx, m->nodes[c].max_width);
            }
            break;
        case QEL_MATCH_NODE_ONEOF: {
            bool first = true;
            for (uint32_t c = n.as.oneof.first_branch; c != NO_INDEX; c = m->nodes[c].next) {
                const QelMatchNode &br = m->nodes[c];
                // The first branch seeds both bounds, because the initial 0 would otherwise win
                // the minimum. Branches (2, 2) and (1, 3) give (1, 3). Once the maximum is
                // unbounded it stays so, and without branches both remain 0.
                if (first) {
                    mn = br.min_width;
                    mx = br.max_width;
                    first = false;
                    continue;
                }
                if (br.min_width < mn) mn = br.min_width;
                if (mx != NO_INDEX && (br.max_width == NO_INDEX || br.max_width > mx)) mx = br.max_width;
            }
            break;
        }
        case QEL_MATCH_NODE_REPEAT: {
            uint64_t base = n.as.repeat.subnode == NO_INDEX ? 1 : m->nodes[n.as.repeat.subnode].min_width;
            // The product is formed in 64 bits, where two 32-bit factors cannot overflow, and is
            // capped one below NO_INDEX so that a huge minimum is not taken for the marker. A
            // min_count of 3 over a subnode of minimum 2 gives 6. The node holds no upper limit,
            // so its maximum is unbounded.
            uint64_t p = static_cast<uint64_t>(n.as.repeat.min_count) * base;
            mn = p > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<uint32_t>(p);
            mx = NO_INDEX;
            break;
        }
        case QEL_MATCH_NODE_OPTIONAL:
            // The subnode's own minimum is dropped, since the optional part may be absent. Its
            // maximum is passed on, unbounded included.
            mn = 0;
            mx = n.as.optional.subnode == NO_INDEX ? 1 : m->nodes[n.as.optional.subnode].max_width;
            break;
        case QEL_MATCH_NODE_REST:
            mn = n.as.rest.min_tail;
            mx = NO_INDEX;
            break;
        case QEL_MATCH_NODE_NOT:
            // A NOT counts as consuming nothing, so it adds nothing to the widths of the chain it
            // stands in.
            mn = mx = 0;
            break;
        default:
            PyErr_Format(PyExc_ValueError, "unknown node kind during width compute: %u",
                         static_cast<unsigned>(n.kind));
            return -1;
        }
        n.min_width = mn;
        n.max_width = mx;
    }
    return 0;
}

// Classifies what the first subject element must be, walking down from the
// entry through captures and first children; the walk is bounded by the
// node count since every step goes to a lower index.
static void matcher_compute_root(QelMatcher *m) {
    // A MATCH whose first child is a capture over a TYPE test on extern 2 takes three steps and
    // ends with QEL_MATCH_ROOT_TEST_TYPE and root_ref 2. Kinds that the walk does not look into,
    // such as ONEOF, GROUP or REPEAT, reach the default and leave QEL_MATCH_ROOT_NONE, as does a
    // TEST that is not a TYPE test.
    m->root_kind = QEL_MATCH_ROOT_NONE;
    m->root_ref = NO_INDEX;
    Py_ssize_t count = Py_SIZE(m);
    if (count == 0 || m->entry == NO_INDEX) return;
    uint32_t ix = m->entry;
    for (Py_ssize_t steps = 0; steps < count; steps++) {
        // A bare capture or an empty MATCH arrives here with NO_INDEX, and the root then stays
        // QEL_MATCH_ROOT_NONE.
        if (ix == NO_INDEX || static_cast<Py_ssize_t>(ix) >= count) return;
        const QelMatchNode &n = m->nodes[ix];
        switch (n.kind) {
        case QEL_MATCH_NODE_TEST:
            if (n.as.test.test_kind == QEL_MATCH_TEST_TYPE) {
                m->root_kind = QEL_MATCH_ROOT_TEST_TYPE;
                m->root_ref = n.as.test.ref_index;
            }
            return;
        case QEL_MATCH_NODE_CAPTURE:
            ix = n.as.capture.subnode;
            continue;
        case QEL_MATCH_NODE_MATCH:
            ix = n.as.match.first_child;
            continue;
        case QEL_MATCH_NODE_FORM:
            m->root_kind = QEL_MATCH_ROOT_SEQUENCE;
            return;
        case QEL_MATCH_NODE_CLASS:
            m->root_kind = QEL_MATCH_ROOT_CLASS;
            m->root_ref = n.as.class_.type_extern;
            return;
        case QEL_MATCH_NODE_MAP:
            m->root_kind = QEL_MATCH_ROOT_MAPPING;
            return;
        default:
            return;
        }
    }
}

// Gives every ONEOF whose branches (at least four) are all LITERAL tests of
// plain literals a frozenset of those literals in the matcher's
// literal_sets, so the engine looks an element up instead of comparing it
// with each branch; the others get NO_INDEX.
static int matcher_compute_literal_sets(QelMatcher *m) {
    OwnObj sets;
    for (Py_ssize_t i = 0; i < Py_SIZE(m); i++) {
        QelMatchNode &n = m->nodes[i];
        if (n.kind != QEL_MATCH_NODE_ONEOF) continue;
        // Written before the tests below, so that a ONEOF without a set holds the marker. The 0
        // left by builder_blank would name the first set in the tuple.
        n.as.oneof.literal_set = NO_INDEX;
        Py_ssize_t count = 0;
        bool plain = true;
        for (uint32_t c = n.as.oneof.first_branch; c != NO_INDEX && plain; c = m->nodes[c].next) {
            const QelMatchNode &b = m->nodes[c];
            // The order of these tests matters: the `test` payload may be read only once the kind
            // is known to be TEST, and ref_index is a const index only for a LITERAL.
            plain = b.kind == QEL_MATCH_NODE_TEST && b.as.test.test_kind == QEL_MATCH_TEST_LITERAL &&
                    qel_matcher_plain_literal(PyTuple_GET_ITEM(m->consts, b.as.test.ref_index));
            count++;
        }
        // The count is of branches and not of distinct literals, so four branches with one literal
        // repeated still get a set, of three items.
        if (!plain || count < 4) continue;
        OwnObj set = OwnObj::steal(PyFrozenSet_New(nullptr));
        if (!set) return -1;
        for (uint32_t c = n.as.oneof.first_branch; c != NO_INDEX; c = m->nodes[c].next) {
            PyObject *lit = PyTuple_GET_ITEM(m->consts, m->nodes[c].as.test.ref_index);
            // PySet_Add may fill a frozenset only while it is new and nothing else holds it, so
            // the set is completed before it goes into the list. Equal literals collapse into one
            // item.
            if (PySet_Add(set.obj(), lit) < 0) return -1;
        }
        if (!sets) {
            sets = OwnObj::steal(PyList_New(0));
            if (!sets) return -1;
        }
        // Taken before the append, so it is the position the set is about to get. PyList_AsTuple
        // keeps the order, so the index stays right in literal_sets.
        n.as.oneof.literal_set = static_cast<uint32_t>(PyList_GET_SIZE(sets.obj()));
        if (PyList_Append(sets.obj(), set.obj()) < 0) return -1;
    }
    if (sets) {
        m->literal_sets = PyList_AsTuple(sets.obj());
        if (!m->literal_sets) return -1;
    }
    // An empty matcher may carry an entry that names no node, so this return has to come before
    // m->entry is used as an index.
    if (Py_SIZE(m) == 0) return 0;
    const QelMatchNode *entry = &m->nodes[m->entry];
    uint32_t slot = NO_INDEX;
    // Looks through one capture at most, so a capture over a capture over a ONEOF sets no
    // entry_set. An anonymous capture leaves `slot` at NO_INDEX, the same as a bare ONEOF.
    if (entry->kind == QEL_MATCH_NODE_CAPTURE && entry->as.capture.subnode != NO_INDEX) {
        slot = entry->as.capture.slot;
        entry = &m->nodes[entry->as.capture.subnode];
    }
    if (entry->kind == QEL_MATCH_NODE_ONEOF && entry->as.oneof.literal_set != NO_INDEX) {
        m->entry_set = entry->as.oneof.literal_set;
        m->entry_set_slot = slot;
    }
    return 0;
}

// Whether a node matches exactly one element by a single test: a TEST, or a
// CAPTURE that is bare or over a TEST.
static bool matcher_flat_child(const QelMatcher *m, const QelMatchNode &c) {
    if (c.kind == QEL_MATCH_NODE_TEST) return true;
    if (c.kind != QEL_MATCH_NODE_CAPTURE) return false;
    // Only one level is looked through: a CAPTURE over another CAPTURE is not flat, even when the
    // inner one is bare.
    uint32_t sub = c.as.capture.subnode;
    return sub == NO_INDEX || m->nodes[sub].kind == QEL_MATCH_NODE_TEST;
}

// Whether a flat child runs no host code: an ANY test, or a capture that is
// bare or over an ANY test.
static bool matcher_pure_child(const QelMatcher *m, const QelMatchNode &c) {
    // `t` is the test to judge: the node itself, or the subnode of a capture. Only ANY counts as
    // pure; a LITERAL, TYPE or PREDICATE test makes the child impure.
    const QelMatchNode *t = &c;
    if (c.kind == QEL_MATCH_NODE_CAPTURE) {
        if (c.as.capture.subnode == NO_INDEX) return true;
        t = &m->nodes[c.as.capture.subnode];
    }
    return t->kind == QEL_MATCH_NODE_TEST && t->as.test.test_kind == QEL_MATCH_TEST_ANY;
}

// Sets flat_count on every MATCH and GROUP node (see QelMatchMatch).
static void matcher_compute_flat(QelMatcher *m) {
    for (Py_ssize_t i = 0; i < Py_SIZE(m); i++) {
        QelMatchNode &n = m->nodes[i];
        uint32_t *flat;
        uint32_t first;
        if (n.kind == QEL_MATCH_NODE_MATCH) {
            flat = &n.as.match.flat_count;
            first = n.as.match.first_child;
        } else if (n.kind == QEL_MATCH_NODE_GROUP) {
            flat = &n.as.group.flat_count;
            first = n.as.group.first_child;
        } else {
            continue;
        }
        uint32_t count = 0;
        bool pure = true;
        for (uint32_t c = first; c != NO_INDEX; c = m->nodes[c].next) {
            // One unsuitable child sets the count to 0 for the whole chain, so flat_count is not
            // left at a partial count. A TEST, a bare CAPTURE and a TEST give 3; the same chain
            // with a REST at its end gives 0, as an empty chain does.
            if (!matcher_flat_child(m, m->nodes[c])) {
                count = 0;
                break;
            }
            pure = pure && matcher_pure_child(m, m->nodes[c]);
            count++;
        }
        *flat = count;
        // The test of `count` is needed because `pure` can still be true when the chain is empty
        // or the loop stopped early. A GROUP has no flat_pure field, so the result is kept for
        // MATCH alone.
        if (n.kind == QEL_MATCH_NODE_MATCH) n.as.match.flat_pure = count && pure ? 1 : 0;
    }
}

// Sets flat_match, flat_form, flat_pure and the flat map (see QelMatcher)
// from the entry; runs after matcher_compute_flat.
static void matcher_compute_flat_entry(QelMatcher *m) {
    m->flat_match = NO_INDEX;
    m->flat_form = 0;
    m->flat_pure = 0;
    m->flat_map_count = 0;
    m->flat_map_full = 0;
    m->flat_map_identity = 0;
    if (Py_SIZE(m) == 0) return;
    uint32_t ix = m->entry;
    uint8_t form = 0;
    // One FORM at most is unwrapped, and a CAPTURE around the entry is not looked through, so a
    // captured FORM leaves flat_match at NO_INDEX.
    if (m->nodes[ix].kind == QEL_MATCH_NODE_FORM) {
        ix = m->nodes[ix].as.form.subnode;
        form = 1;
    }
    const QelMatchNode &n = m->nodes[ix];
    // This relies on the flat_count that matcher_compute_flat has just set; before that pass a
    // node from the builder still has 0 there and would be turned away.
    if (n.kind != QEL_MATCH_NODE_MATCH || n.as.match.flat_count == 0) return;
    m->flat_match = ix;
    m->flat_form = form;
    m->flat_pure = static_cast<uint8_t>(n.as.match.flat_pure);
    // flat_match, flat_form and flat_pure stay set; only the map is given up, which flat_map_count
    // 0 shows. The limit on slots also serves the loop below: matcher_check_indexes keeps slot
    // numbers under slot_count, so here they fit a byte and a shift of `bound`.
    if (n.as.match.flat_count > QEL_MATCH_FLAT_MAP_MAX || m->slot_count > QEL_MATCH_FLAT_MAP_MAX) {
        return;
    }
    uint8_t k = 0;
    uint32_t bound = 0;  // one bit per slot
    for (uint32_t c = n.as.match.first_child; c != NO_INDEX; c = m->nodes[c].next, k++) {
        const QelMatchNode &child = m->nodes[c];
        // With two slots and the children capture into slot 0, plain TEST, capture into slot 1,
        // flat_map becomes {0, QEL_MATCH_FLAT_MAP_NONE, 1} and `bound` ends as binary 11. The map
        // is then full but not an identity, since three children do not equal two slots.
        bool binds = child.kind == QEL_MATCH_NODE_CAPTURE && child.as.capture.slot != NO_INDEX;
        m->flat_map[k] =
            binds ? static_cast<uint8_t>(child.as.capture.slot) : QEL_MATCH_FLAT_MAP_NONE;
        if (binds) bound |= 1u << child.as.capture.slot;
        // A child is a TEST, or a CAPTURE that is bare or over a TEST.
        const QelMatchNode *test = &child;
        // A bare capture has no test node, so `test` becomes null and the two lines below record
        // ANY with no ref index. For a capture over a TEST the test's own kind and index are
        // recorded.
        if (child.kind == QEL_MATCH_NODE_CAPTURE) {
            uint32_t sub = child.as.capture.subnode;
            test = sub == NO_INDEX ? nullptr : &m->nodes[sub];
        }
        m->flat_test[k] = test ? static_cast<uint8_t>(test->as.test.test_kind) : QEL_MATCH_TEST_ANY;
        m->flat_ref[k] = test ? test->as.test.ref_index : NO_INDEX;
    }
    m->flat_map_count = k;
    // Compares with a mask of slot_count ones: three slots give (1 << 3) - 1 = 7. With no slots
    // both sides are 0, so the map counts as full.
    m->flat_map_full = bound == (1u << m->slot_count) - 1u ? 1 : 0;
    // The counts must agree first, or a map {0, 1} with three slots would pass the loop although
    // slot 2 is unbound. Captures into slots {1, 0} agree in count but fail at position 0.
    bool identity = k == m->slot_count;
    for (uint8_t i = 0; i < k && identity; i++) identity = m->flat_map[i] == i;
    m->flat_map_identity = identity ? 1 : 0;
}

// A new Matcher from the builder's nodes and tables; the builder is not
// changed.
PyObject *QelMatcherBuilder_Finalize(QelMatcherBuilder *b, uint32_t entry) {
    if (!b) {
        PyErr_SetString(PyExc_ValueError, "Finalize requires builder");
        return nullptr;
    }
    // With no nodes the entry is not checked at all, which is why the later steps test for size 0
    // before they use it as an index.
    if (b->node_count > 0 && static_cast<Py_ssize_t>(entry) >= b->node_count) {
        PyErr_Format(PyExc_ValueError, "matcher entry index %u out of range (node_count=%zd)", entry,
                     b->node_count);
        return nullptr;
    }
    // The tables are turned into tuples before the matcher exists, so on a failure OwnObj has only
    // these to drop. Names and constants added to the builder afterwards do not reach this
    // matcher.
    OwnObj slots = OwnObj::steal(PyList_AsTuple(b->slots));
    if (!slots) return nullptr;
    OwnObj externs = OwnObj::steal(PyList_AsTuple(b->externs));
    if (!externs) return nullptr;
    OwnObj consts = OwnObj::steal(PyList_AsTuple(b->consts));
    if (!consts) return nullptr;
    QelMatcher *m = PyObject_GC_NewVar(QelMatcher, &QelMatcher_Type, b->node_count);
    if (!m) return nullptr;
    // PyObject_GC_NewVar does not clear these fields, so the object pointers need a value before
    // PyObject_GC_Track: from then on the collector may visit the object. release() hands the
    // reference to each tuple over to the matcher, and the two sizes are read from the tuples just
    // stored.
    m->slots = slots.release();
    m->externs = externs.release();
    m->consts = consts.release();
    m->slot_count = PyTuple_GET_SIZE(m->slots);
    m->extern_count = PyTuple_GET_SIZE(m->externs);
    m->entry = entry;
    m->root_kind = QEL_MATCH_ROOT_NONE;
    m->root_ref = NO_INDEX;
    m->default_env = nullptr;
    m->default_env_version = 0;
    m->literal_sets = nullptr;
    m->entry_set = NO_INDEX;
    m->entry_set_slot = NO_INDEX;
    m->flat_match = NO_INDEX;
    m->flat_form = 0;
    m->flat_pure = 0;
    m->flat_map_count = 0;
    m->flat_map_full = 0;
    m->flat_map_identity = 0;
    m->aligned_kwnames = nullptr;
    m->demand_host = nullptr;
    m->result_names = nullptr;
    if (b->node_count > 0)
        memcpy(m->nodes, b->nodes, static_cast<size_t>(b->node_count) * sizeof(QelMatchNode));
    PyObject_GC_Track(m);
    // From here `hold` owns the matcher, so a failed check needs only to return null and the
    // half-checked object is dropped. It is handed to the caller by the release() at the end.
    OwnObj hold = OwnObj::steal(reinterpret_cast<PyObject *>(m));
    // The sequence is fixed by what the steps read. The index checks allow the unchecked tuple
    // reads and slot shifts further down, and matcher_compute_flat must run before
    // matcher_compute_flat_entry. The literal sets depend on the index checks too; that step can
    // also fail, since it allocates Python objects.
    if (matcher_check_indexes(m) < 0) return nullptr;
    if (matcher_compute_widths(m) < 0) return nullptr;
    if (qel_matcher_validate_subnodes(m) < 0) return nullptr;
    if (qel_matcher_validate_class_and_field_structure(m) < 0) return nullptr;
    if (qel_matcher_validate_branches(m) < 0) return nullptr;
    matcher_compute_root(m);
    matcher_compute_flat(m);
    matcher_compute_flat_entry(m);
    if (matcher_compute_literal_sets(m) < 0) return nullptr;
    return hold.release();
}
