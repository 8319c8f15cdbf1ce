// C-level tests of the matcher builder: the paths the frozen form cannot
// reach (null arguments, leaf records with flags, refused kinds) and what
// Finalize computes but Python cannot see (widths, root classification).
#include <gtest/gtest.h>

#include <string>

#include "matcher.h"
#include "support.h"

namespace {

using namespace qel_test;

// A builder freed at scope exit.
struct Builder {
    // Created with the scope and freed on every way out of it, including the early return of a
    // failed ASSERT, so the tests never free a builder themselves.
    QelMatcherBuilder *b = QelMatcherBuilder_New();
    ~Builder() { QelMatcherBuilder_Free(b); }
};

// Zeroes the whole record, payload included, so a test sets just the fields it is about. An
// operand left alone is therefore index 0, not NO_INDEX, and must refer to something real if
// Finalize is to accept it.
QelMatchNode leaf(uint16_t kind) {
    QelMatchNode n = {};
    n.kind = kind;
    return n;
}

// Appends a test that takes exactly one item, so its width is 1..1. Returns the new node's index,
// or -1 on failure, which turns into a huge index when the caller keeps it in a uint32_t.
int32_t any(QelMatcherBuilder *b) {
    QelMatchNode n = leaf(QEL_MATCH_NODE_TEST);
    n.as.test.test_kind = QEL_MATCH_TEST_ANY;
    return QelMatcherBuilder_AppendNode(b, &n);
}

// Appends an open-ended node: Finalize turns min_tail into its min_width and leaves its max_width
// at NO_INDEX, meaning unbounded.
int32_t rest(QelMatcherBuilder *b, uint32_t min_tail) {
    QelMatchNode n = leaf(QEL_MATCH_NODE_REST);
    n.as.rest.min_tail = min_tail;
    return QelMatcherBuilder_AppendNode(b, &n);
}

// The caller owns the matcher returned and must release it. A null from Finalize passes through
// the cast unchanged, so check it before reading any field.
QelMatcher *finalize(QelMatcherBuilder *b, uint32_t entry) {
    return reinterpret_cast<QelMatcher *>(QelMatcherBuilder_Finalize(b, entry));
}

}  // namespace

// Every call here has to be refused before it changes the builder. One builder serves all the
// cases, so anything that a refused call left behind would carry over into the later ones.
TEST(MatcherBuilder, NullArgumentsAndRefusedKinds) {
    Builder bb;
    QelMatcherBuilder *b = bb.b;
    ASSERT_NE(b, nullptr);
    using Call = int32_t (*)(QelMatcherBuilder *);
    // The lambdas capture nothing, which lets them convert to the plain function pointer in Call.
    // Each takes the shared builder and either passes it on or passes null in its place.
    struct {
        Call call;
        const char *message;
    } cases[] = {
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AddSlot(nullptr, Py_None); },
         "AddSlot requires builder and name"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AddExtern(b, nullptr); },
         "AddExtern requires builder and name"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AddConst(b, nullptr); },
         "AddConst requires builder and value"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendNode(b, nullptr); },
         "AppendNode requires builder and node"},
        {[](QelMatcherBuilder *b) { QelMatchNode n = leaf(QEL_MATCH_NODE_MATCH); return QelMatcherBuilder_AppendNode(b, &n); },
         "AppendNode does not accept container kinds; use AppendMatch, AppendGroup, or AppendOneof"},
        {[](QelMatcherBuilder *b) { QelMatchNode n = leaf(QEL_MATCH_NODE_FIELD); (void)0; return QelMatcherBuilder_AppendNode(b, &n); },
         "AppendNode does not accept CLASS or FIELD kinds; use AppendClass / AppendFieldPositional / "
         "AppendFieldKeyword"},
        {[](QelMatcherBuilder *b) { QelMatchNode n = leaf(QEL_MATCH_NODE_MAP_ENTRY); (void)0; return QelMatcherBuilder_AppendNode(b, &n); },
         "AppendNode does not accept MAP or MAP_ENTRY kinds; use AppendMap / AppendMapEntry"},
        {[](QelMatcherBuilder *b) { QelMatchNode n = leaf(16); (void)0; return QelMatcherBuilder_AppendNode(b, &n); },
         "invalid matcher node kind: 16"},
        {[](QelMatcherBuilder *b) { QelMatchNode n = leaf(QEL_MATCH_NODE_TEST); n.as.test.test_kind = 4; return QelMatcherBuilder_AppendNode(b, &n); },
         "invalid matcher TEST kind: 4"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendMatch(nullptr, nullptr, 0); },
         "AppendMatch requires builder"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendGroup(b, nullptr, -1); },
         "AppendGroup count must be non-negative"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendOneof(b, nullptr, 1); },
         "AppendOneof requires children pointer"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendClass(b, 0, nullptr, 1); },
         "AppendClass requires fields pointer"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendMap(b, nullptr, 2); },
         "AppendMap requires entries pointer"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendFieldPositional(nullptr, NO_INDEX); },
         "AppendFieldPositional requires builder"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendFieldKeyword(b, NO_INDEX, NO_INDEX); },
         "AppendFieldKeyword requires a name_const index"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendFieldKeyword(b, NO_INDEX, 0); },
         "AppendFieldKeyword name_const 0 out of range (consts size=0)"},
        {[](QelMatcherBuilder *b) { return QelMatcherBuilder_AppendMapEntry(b, 2, 0, NO_INDEX); },
         "AppendMapEntry unknown key kind 2"},
    };
    // The whole message is compared, not just the failure, because several cases fail in the same
    // function for different reasons: AppendNode alone has six.
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.call(b), -1);
        EXPECT_EQ(take_message(), c.message);
    }
    // No node may remain from the cases above; the "consts size=0" message in the table shows the
    // same for constants.
    EXPECT_EQ(b->node_count, 0);
    // Kept out of the table because Finalize returns a pointer and reports failure as null, not as
    // -1.
    EXPECT_EQ(QelMatcherBuilder_Finalize(nullptr, 0), nullptr);
    EXPECT_EQ(take_message(), "Finalize requires builder");
}

// Separates what AppendNode takes from the caller's record (kind, flags, payload) from what it
// resets (the link and the computed width).
TEST(MatcherBuilder, LeafRecordKeepsFlagsAndResetsLinks) {
    Builder bb;
    QelMatcherBuilder *b = bb.b;
    QelMatchNode n = leaf(QEL_MATCH_NODE_REST);
    // The values differ from what a reset gives, so a kept field cannot pass for a reset one. A
    // kept next of 3 would also point past the single node here.
    n.flags = 0x55;
    n.next = 3;
    n.min_width = 9;
    n.as.rest.min_tail = 2;
    ASSERT_EQ(QelMatcherBuilder_AppendNode(b, &n), 0);
    EXPECT_EQ(b->nodes[0].flags, 0x55);
    EXPECT_EQ(b->nodes[0].next, NO_INDEX);
    EXPECT_EQ(b->nodes[0].min_width, 0u);
    // The widths are worked out now: min_tail 2 gives min_width 2, and the 9 passed in has no part
    // in it.
    QelMatcher *m = finalize(b, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->nodes[0].min_width, 2u);
    EXPECT_EQ(m->nodes[0].max_width, NO_INDEX);
    // Finalize leaves the builder as it was.
    EXPECT_EQ(b->nodes[0].min_width, 0u);
    Py_DECREF(m);
}

// Follows widths upwards through nested nodes. The order of the appends matters: a child must have
// an index before its parent can name it, and the numbers beside the calls are those indices.
TEST(MatcherBuilder, WidthsSaturate) {
    Builder bb;
    QelMatcherBuilder *b = bb.b;
    uint32_t r = rest(b, 0x80000000u);  // 0: min 0x80000000, unbounded
    QelMatchNode rep = leaf(QEL_MATCH_NODE_REPEAT);
    rep.as.repeat.subnode = r;
    // Three times 0x80000000 is 0x180000000, which does not fit in 32 bits. Wrapping would give
    // 0x80000000, a believable but far too small minimum; the expected result is the cap,
    // 0xFFFFFFFE.
    rep.as.repeat.min_count = 3;
    uint32_t big = QelMatcherBuilder_AppendNode(b, &rep);  // 1
    uint32_t a = any(b);                                        // 2
    uint32_t empty = QelMatcherBuilder_AppendMatch(b, nullptr, 0);  // 3
    // One branch has width 1..1 and the other 0..0, so the choice gets the smaller minimum and the
    // larger maximum, 0..1.
    uint32_t one_of[] = {a, empty};
    uint32_t oneof = QelMatcherBuilder_AppendOneof(b, one_of, 2);  // 4
    QelMatchNode opt = leaf(QEL_MATCH_NODE_OPTIONAL);
    opt.as.optional.subnode = oneof;
    uint32_t o = QelMatcherBuilder_AppendNode(b, &opt);  // 5
    uint32_t seq[] = {o, big};
    uint32_t top = QelMatcherBuilder_AppendMatch(b, seq, 2);  // 6
    // A failed append would store no node and shift the later indices, so 6 confirms that all
    // seven appends worked.
    ASSERT_EQ(top, 6u);
    QelMatcher *m = finalize(b, top);
    ASSERT_NE(m, nullptr) << take_message();
    EXPECT_EQ(m->nodes[big].min_width, 0xFFFFFFFEu);
    EXPECT_EQ(m->nodes[empty].min_width, 0u);
    EXPECT_EQ(m->nodes[empty].max_width, 0u);
    EXPECT_EQ(m->nodes[oneof].min_width, 0u);
    EXPECT_EQ(m->nodes[oneof].max_width, 1u);
    EXPECT_EQ(m->nodes[o].min_width, 0u);
    EXPECT_EQ(m->nodes[o].max_width, 1u);
    // The sequence adds up its children: 0 + 0xFFFFFFFE stays at the cap, and a maximum of 1 plus
    // an unbounded one is unbounded.
    EXPECT_EQ(m->nodes[top].min_width, 0xFFFFFFFEu);
    EXPECT_EQ(m->nodes[top].max_width, NO_INDEX);
    Py_DECREF(m);

}

// Finalize classifies the root by what the entry node must match first, looking through wrappers,
// and sets root_ref to the extern index where the kind has one.
TEST(MatcherBuilder, RootKinds) {
    PyObject *name = PyUnicode_FromString("C");
    {
        // CAPTURE of a MATCH whose first child is a CLASS.
        Builder bb;
        QelMatcherBuilder *b = bb.b;
        ASSERT_EQ(QelMatcherBuilder_AddExtern(b, name), 0);
        // The same name added twice gets two entries. The CLASS uses index 1, so a root_ref that
        // was merely left at 0 would be noticed.
        ASSERT_EQ(QelMatcherBuilder_AddExtern(b, name), 1);
        uint32_t cls = QelMatcherBuilder_AppendClass(b, 1, nullptr, 0);
        uint32_t kids[] = {cls};
        uint32_t mt = QelMatcherBuilder_AppendMatch(b, kids, 1);
        QelMatchNode cap = leaf(QEL_MATCH_NODE_CAPTURE);
        // No slot was added to this builder, so the capture names none and serves purely as a
        // wrapper to look through.
        cap.as.capture.slot = NO_INDEX;
        cap.as.capture.subnode = mt;
        uint32_t c = QelMatcherBuilder_AppendNode(b, &cap);
        QelMatcher *m = finalize(b, c);
        ASSERT_NE(m, nullptr) << take_message();
        EXPECT_EQ(m->root_kind, QEL_MATCH_ROOT_CLASS);
        EXPECT_EQ(m->root_ref, 1u);
        Py_DECREF(m);
    }
    struct {
        uint16_t kind;
        uint32_t root;
    } cases[] = {
        {QEL_MATCH_NODE_FORM, QEL_MATCH_ROOT_SEQUENCE},
        {QEL_MATCH_NODE_MAP, QEL_MATCH_ROOT_MAPPING},
        {QEL_MATCH_NODE_TEST, QEL_MATCH_ROOT_TEST_TYPE},
        {QEL_MATCH_NODE_REST, QEL_MATCH_ROOT_NONE},
    };
    // Each case has a builder of its own, with one extern at index 0 for the case that needs it.
    for (auto &c : cases) {
        SCOPED_TRACE(c.kind);
        Builder bb;
        QelMatcherBuilder *b = bb.b;
        ASSERT_EQ(QelMatcherBuilder_AddExtern(b, name), 0);
        uint32_t top;
        if (c.kind == QEL_MATCH_NODE_FORM) {
            uint32_t a = any(b);
            QelMatchNode f = leaf(QEL_MATCH_NODE_FORM);
            f.as.form.subnode = a;
            top = QelMatcherBuilder_AppendNode(b, &f);
        } else if (c.kind == QEL_MATCH_NODE_MAP) {
            // A null entries pointer is accepted with a count of 0; the refusal tested earlier
            // needs a non-zero count.
            top = QelMatcherBuilder_AppendMap(b, nullptr, 0);
        } else if (c.kind == QEL_MATCH_NODE_TEST) {
            QelMatchNode t = leaf(QEL_MATCH_NODE_TEST);
            // The type operand stays at the 0 set by leaf, which is the extern added above; hence
            // the expected root_ref of 0 below.
            t.as.test.test_kind = QEL_MATCH_TEST_TYPE;
            top = QelMatcherBuilder_AppendNode(b, &t);
        } else {
            top = rest(b, 0);
        }
        QelMatcher *m = finalize(b, top);
        ASSERT_NE(m, nullptr) << take_message();
        EXPECT_EQ(m->root_kind, c.root);
        EXPECT_EQ(m->root_ref, c.kind == QEL_MATCH_NODE_TEST ? 0u : NO_INDEX);
        Py_DECREF(m);
    }
    {
        // No nodes: any entry, root NONE.
        Builder bb;
        QelMatcher *m = finalize(bb.b, NO_INDEX);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(Py_SIZE(m), 0);
        EXPECT_EQ(m->root_kind, QEL_MATCH_ROOT_NONE);
        Py_DECREF(m);
    }
    Py_DECREF(name);
}

// The type of a keyword name is checked late: appending the field tests just that the constant's
// index is in range, and Finalize is where a non-str constant is refused.
TEST(MatcherBuilder, KeywordFieldNameMustBeStr) {
    Builder bb;
    QelMatcherBuilder *b = bb.b;
    PyObject *name = PyUnicode_FromString("C");
    PyObject *five = PyLong_FromLong(5);
    ASSERT_EQ(QelMatcherBuilder_AddExtern(b, name), 0);
    ASSERT_EQ(QelMatcherBuilder_AddConst(b, five), 0);
    uint32_t f = QelMatcherBuilder_AppendFieldKeyword(b, NO_INDEX, 0);
    uint32_t fields[] = {f};
    uint32_t c = QelMatcherBuilder_AppendClass(b, 0, fields, 1);
    EXPECT_EQ(finalize(b, c), nullptr);
    Raised r = take_raised();
    EXPECT_EQ(r.type, PyExc_TypeError);
    // Node 0 is the field, appended before the class that holds it, so the message points at the
    // culprit and not at the entry node.
    EXPECT_EQ(r.message, "FIELD keyword name_const at node 0 refers to a non-str const (got int)");
    Py_DECREF(name);
    Py_DECREF(five);
}
