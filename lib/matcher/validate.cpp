// Structural validation of a finalised matcher: repetitions that consume,
// no capture under a negative lookahead, well-formed CLASS/FIELD chains, and
// per branch at most one REST followed only by fixed-width chunks, which is
// what lets the engine hand a REST exactly what the rest of its branch leaves.
#include <string.h>

#include "../matcher.h"

// Subtree facts of one node, computed bottom-up in index order.
enum : uint8_t {
    SUBTREE_HAS_CAPTURE = 1,
    SUBTREE_HAS_REST = 2,
};

// For each node, whether its subtree holds a CAPTURE (following the
// subnodes of FORM, REPEAT, OPTIONAL, NOT and APP and the chains of MATCH,
// GROUP and ONEOF) and whether it holds a REST (following CAPTURE and
// OPTIONAL subnodes and MATCH and GROUP children). Computed in one pass in
// index order, so shared subnodes cost nothing extra and nothing recurses.
// A new array (PyMem_Free), or NULL with MemoryError.
static uint8_t *subtree_facts(QelMatcher *m) {
    Py_ssize_t count = Py_SIZE(m);
    auto *f = static_cast<uint8_t *>(PyMem_Calloc(count > 0 ? count : 1, 1));
    if (!f) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto sub = [&](uint32_t ix, uint8_t bit) -> uint8_t {
        return ix == NO_INDEX ? 0 : (f[ix] & bit);
    };
    for (Py_ssize_t i = 0; i < count; i++) {
        const QelMatchNode &n = m->nodes[i];
        uint8_t v = 0;
        switch (n.kind) {
        case QEL_MATCH_NODE_CAPTURE:
            v = SUBTREE_HAS_CAPTURE | sub(n.as.capture.subnode, SUBTREE_HAS_REST);
            break;
        case QEL_MATCH_NODE_REST:
            v = SUBTREE_HAS_REST;
            break;
        case QEL_MATCH_NODE_FORM:
            v = sub(n.as.form.subnode, SUBTREE_HAS_CAPTURE);
            break;
        case QEL_MATCH_NODE_REPEAT:
            v = sub(n.as.repeat.subnode, SUBTREE_HAS_CAPTURE);
            break;
        case QEL_MATCH_NODE_NOT:
            v = sub(n.as.not_.subnode, SUBTREE_HAS_CAPTURE);
            break;
        case QEL_MATCH_NODE_APP:
            v = sub(n.as.app.subnode, SUBTREE_HAS_CAPTURE);
            break;
        case QEL_MATCH_NODE_OPTIONAL:
            v = sub(n.as.optional.subnode, SUBTREE_HAS_CAPTURE | SUBTREE_HAS_REST);
            break;
        case QEL_MATCH_NODE_MATCH:
        case QEL_MATCH_NODE_GROUP:
            for (uint32_t c = n.as.match.first_child; c != NO_INDEX; c = m->nodes[c].next)
                v |= f[c] & (SUBTREE_HAS_CAPTURE | SUBTREE_HAS_REST);
            break;
        case QEL_MATCH_NODE_ONEOF:
            for (uint32_t c = n.as.oneof.first_branch; c != NO_INDEX; c = m->nodes[c].next)
                v |= f[c] & SUBTREE_HAS_CAPTURE;
            break;
        default:
            break;
        }
        f[i] = v;
    }
    return f;
}

// FORM, REPEAT, OPTIONAL and NOT need a subnode; a REPEAT's subnode must
// consume; a NOT's subtree may not capture.
int qel_matcher_validate_subnodes(QelMatcher *m) {
    Py_ssize_t count = Py_SIZE(m);
    uint8_t *facts = nullptr;
    int rc = 0;
    for (Py_ssize_t i = 0; i < count && rc == 0; i++) {
        const QelMatchNode &n = m->nodes[i];
        switch (n.kind) {
        case QEL_MATCH_NODE_FORM:
            if (n.as.form.subnode == NO_INDEX) {
                PyErr_Format(PyExc_ValueError, "FORM at node %zd has no subnode", i);
                rc = -1;
            }
            break;
        case QEL_MATCH_NODE_REPEAT:
            if (n.as.repeat.subnode == NO_INDEX) {
                PyErr_Format(PyExc_ValueError, "REPEAT at node %zd has no subnode", i);
                rc = -1;
            } else if (m->nodes[n.as.repeat.subnode].min_width == 0) {
                PyErr_Format(PyExc_ValueError,
                             "REPEAT subnode at node %zd must consume at least one element "
                             "(min_width=%u)",
                             i, m->nodes[n.as.repeat.subnode].min_width);
                rc = -1;
            }
            break;
        case QEL_MATCH_NODE_OPTIONAL:
            if (n.as.optional.subnode == NO_INDEX) {
                PyErr_Format(PyExc_ValueError, "OPTIONAL at node %zd has no subnode", i);
                rc = -1;
            }
            break;
        case QEL_MATCH_NODE_NOT:
            if (n.as.not_.subnode == NO_INDEX) {
                PyErr_Format(PyExc_ValueError, "NOT at node %zd has no subnode", i);
                rc = -1;
                break;
            }
            if (!facts && !(facts = subtree_facts(m))) return -1;
            if (facts[n.as.not_.subnode] & SUBTREE_HAS_CAPTURE) {
                PyErr_Format(PyExc_ValueError, "NOT at node %zd contains a CAPTURE in its subtree", i);
                rc = -1;
            }
            break;
        default:
            break;
        }
    }
    PyMem_Free(facts);
    return rc;
}

// Every CLASS chain holds distinct FIELD nodes, positional ones first, each
// of width one; every FIELD belongs to some CLASS.
int qel_matcher_validate_class_and_field_structure(QelMatcher *m) {
    Py_ssize_t count = Py_SIZE(m);
    if (count == 0) return 0;
    auto *seen = static_cast<uint8_t *>(PyMem_Calloc(count, 1));
    if (!seen) {
        PyErr_NoMemory();
        return -1;
    }
    int rc = 0;
    for (Py_ssize_t i = 0; i < count && rc == 0; i++) {
        if (m->nodes[i].kind != QEL_MATCH_NODE_CLASS) continue;
        bool keyword_seen = false;
        for (uint32_t f = m->nodes[i].as.class_.first_field; f != NO_INDEX; f = m->nodes[f].next) {
            if (static_cast<Py_ssize_t>(f) >= count) {
                PyErr_Format(PyExc_ValueError, "CLASS at node %zd has out-of-range field index %u", i, f);
                rc = -1;
                break;
            }
            const QelMatchNode &fn = m->nodes[f];
            if (fn.kind != QEL_MATCH_NODE_FIELD) {
                PyErr_Format(PyExc_ValueError, "CLASS at node %zd references non-FIELD node %u", i, f);
                rc = -1;
                break;
            }
            if (seen[f]) {
                PyErr_Format(PyExc_ValueError, "FIELD at node %u participates in more than one CLASS chain",
                             f);
                rc = -1;
                break;
            }
            seen[f] = 1;
            if (fn.as.field.field_kind == QEL_MATCH_FIELD_POSITIONAL) {
                if (keyword_seen) {
                    PyErr_Format(PyExc_ValueError,
                                 "CLASS at node %zd has positional FIELD %u after a keyword FIELD", i, f);
                    rc = -1;
                    break;
                }
            } else {
                keyword_seen = true;
            }
            uint32_t sub = fn.as.field.subnode;
            if (sub != NO_INDEX && (m->nodes[sub].min_width != 1 || m->nodes[sub].max_width != 1)) {
                PyErr_Format(PyExc_ValueError,
                             "FIELD at node %u subnode must have width exactly 1 (got min=%u max=%u)", f,
                             m->nodes[sub].min_width, m->nodes[sub].max_width);
                rc = -1;
                break;
            }
        }
    }
    for (Py_ssize_t i = 0; i < count && rc == 0; i++) {
        if (m->nodes[i].kind == QEL_MATCH_NODE_FIELD && !seen[i]) {
            PyErr_Format(PyExc_ValueError, "FIELD at node %zd is not referenced by any CLASS", i);
            rc = -1;
        }
    }
    PyMem_Free(seen);
    return rc;
}

// One element-consuming unit of a branch, in matching order.
struct BranchChunk {
    uint32_t min;
    uint32_t max;
    int is_rest;
};

// The chunks of one branch. `budget` bounds the steps of all collections of
// one validation: a subnode shared by several captures is walked once per
// reference, so without a bound a small graph could expand exponentially.
struct ChunkList {
    BranchChunk *items;
    Py_ssize_t count;
    Py_ssize_t capacity;
    Py_ssize_t *budget;
    const uint8_t *facts;
};

// Appends a chunk: room for 8 first, then doubling.
static int chunklist_push(ChunkList *cl, BranchChunk c) {
    if (cl->count == cl->capacity) {
        Py_ssize_t cap = cl->capacity ? cl->capacity * 2 : 8;
        auto *items =
            static_cast<BranchChunk *>(PyMem_Realloc(cl->items, static_cast<size_t>(cap) * sizeof(BranchChunk)));
        if (!items) {
            PyErr_NoMemory();
            return -1;
        }
        cl->items = items;
        cl->capacity = cap;
    }
    cl->items[cl->count++] = c;
    return 0;
}

// Charges one step of chunk collection against the validation's budget.
static int chunk_step(ChunkList *cl) {
    if (--*cl->budget >= 0) return 0;
    PyErr_SetString(PyExc_ValueError,
                    "matcher branches expand too far to validate (shared subnodes)");
    return -1;
}

static int collect_chunks_guarded(QelMatcher *m, uint32_t idx, ChunkList *cl);

// Appends the chunks of the node at idx in matching order; descends through
// CAPTURE subnodes and MATCH and GROUP children under the recursion guard.
static int collect_chunks(QelMatcher *m, uint32_t idx, ChunkList *cl) {
    if (idx == NO_INDEX) return 0;
    if (chunk_step(cl) < 0) return -1;
    if (Py_EnterRecursiveCall(" while validating a matcher")) return -1;
    int rc = collect_chunks_guarded(m, idx, cl);
    Py_LeaveRecursiveCall();
    return rc;
}

static int collect_chunks_guarded(QelMatcher *m, uint32_t idx, ChunkList *cl) {
    const QelMatchNode &n = m->nodes[idx];
    switch (n.kind) {
    case QEL_MATCH_NODE_TEST:
    case QEL_MATCH_NODE_FORM:
    case QEL_MATCH_NODE_CLASS:
    case QEL_MATCH_NODE_SAME:
    case QEL_MATCH_NODE_APP:
    case QEL_MATCH_NODE_MAP:
        return chunklist_push(cl, {1, 1, 0});
    case QEL_MATCH_NODE_CAPTURE:
        if (n.as.capture.subnode == NO_INDEX) return chunklist_push(cl, {1, 1, 0});
        return collect_chunks(m, n.as.capture.subnode, cl);
    case QEL_MATCH_NODE_MATCH:
    case QEL_MATCH_NODE_GROUP:
        for (uint32_t c = n.as.match.first_child; c != NO_INDEX; c = m->nodes[c].next)
            if (collect_chunks(m, c, cl) < 0) return -1;
        return 0;
    case QEL_MATCH_NODE_ONEOF:
    case QEL_MATCH_NODE_REPEAT:
    case QEL_MATCH_NODE_NOT:
        return chunklist_push(cl, {n.min_width, n.max_width, 0});
    case QEL_MATCH_NODE_OPTIONAL: {
        uint32_t sub = n.as.optional.subnode;
        int rest = sub != NO_INDEX && (cl->facts[sub] & SUBTREE_HAS_REST);
        return chunklist_push(cl, {0, n.max_width, rest});
    }
    case QEL_MATCH_NODE_REST:
        return chunklist_push(cl, {n.as.rest.min_tail, NO_INDEX, 1});
    case QEL_MATCH_NODE_FIELD:
        PyErr_Format(PyExc_ValueError, "FIELD at node %u may not appear on a spine branch", idx);
        return -1;
    default:
        PyErr_Format(PyExc_ValueError, "unknown node kind during branch chunk collection: %u",
                     static_cast<unsigned>(n.kind));
        return -1;
    }
}

// At most one REST per branch, and only fixed-width chunks after it.
static int validate_one_branch(QelMatcher *m, uint32_t idx, ChunkList *cl) {
    cl->count = 0;
    if (collect_chunks(m, idx, cl) < 0) return -1;
    if (cl->count == 0) return 0;
    int rests = 0;
    Py_ssize_t first_rest = -1;
    for (Py_ssize_t k = 0; k < cl->count; k++) {
        if (!cl->items[k].is_rest) continue;
        if (rests++ == 0) first_rest = k;
    }
    if (rests > 1) {
        PyErr_Format(PyExc_ValueError, "branch at node %u has %d REST nodes (max 1 per branch)", idx,
                     rests);
        return -1;
    }
    if (rests == 0) return 0;
    for (Py_ssize_t k = first_rest + 1; k < cl->count; k++) {
        const BranchChunk &c = cl->items[k];
        if (c.min != c.max) {
            PyErr_Format(PyExc_ValueError,
                         "branch at node %u has non-deterministic chunk after REST (chunk %zd: min=%u "
                         "max=%u)",
                         idx, k, c.min, c.max);
            return -1;
        }
    }
    return 0;
}

// Runs the branch check on the entry and on every node that starts a branch
// of its own, in index order.
int qel_matcher_validate_branches(QelMatcher *m) {
    Py_ssize_t count = Py_SIZE(m);
    if (count == 0) return 0;
    if (static_cast<Py_ssize_t>(m->entry) >= count) {
        PyErr_Format(PyExc_ValueError, "matcher entry index %u out of range (node_count=%zd)", m->entry,
                     count);
        return -1;
    }
    uint8_t *facts = subtree_facts(m);
    if (!facts) return -1;
    // Generous for any graph without shared subnodes, which walks each node
    // about once per branch it lies on.
    Py_ssize_t budget = 64 * count + 65536;
    ChunkList cl = {nullptr, 0, 0, &budget, facts};
    int rc = validate_one_branch(m, m->entry, &cl);
    for (Py_ssize_t i = 0; i < count && rc == 0; i++) {
        const QelMatchNode &n = m->nodes[i];
        switch (n.kind) {
        case QEL_MATCH_NODE_FORM:
            if (n.as.form.subnode != NO_INDEX) rc = validate_one_branch(m, n.as.form.subnode, &cl);
            break;
        case QEL_MATCH_NODE_REPEAT:
            if (n.as.repeat.subnode != NO_INDEX) rc = validate_one_branch(m, n.as.repeat.subnode, &cl);
            break;
        case QEL_MATCH_NODE_NOT:
            if (n.as.not_.subnode != NO_INDEX) rc = validate_one_branch(m, n.as.not_.subnode, &cl);
            break;
        case QEL_MATCH_NODE_ONEOF:
            for (uint32_t c = n.as.oneof.first_branch; c != NO_INDEX && rc == 0; c = m->nodes[c].next)
                rc = validate_one_branch(m, c, &cl);
            break;
        case QEL_MATCH_NODE_CLASS:
            for (uint32_t f = n.as.class_.first_field; f != NO_INDEX && rc == 0; f = m->nodes[f].next) {
                const QelMatchNode &fn = m->nodes[f];
                if (fn.kind != QEL_MATCH_NODE_FIELD) break;
                if (fn.as.field.subnode != NO_INDEX) rc = validate_one_branch(m, fn.as.field.subnode, &cl);
            }
            break;
        case QEL_MATCH_NODE_APP:
            if (n.as.app.subnode != NO_INDEX) rc = validate_one_branch(m, n.as.app.subnode, &cl);
            break;
        case QEL_MATCH_NODE_MAP:
            for (uint32_t e = n.as.map.first_entry; e != NO_INDEX && rc == 0; e = m->nodes[e].next) {
                const QelMatchNode &en = m->nodes[e];
                if (en.kind != QEL_MATCH_NODE_MAP_ENTRY) break;
                if (en.as.map_entry.subnode != NO_INDEX)
                    rc = validate_one_branch(m, en.as.map_entry.subnode, &cl);
            }
            break;
        default:
            break;
        }
    }
    PyMem_Free(cl.items);
    PyMem_Free(facts);
    return rc;
}
