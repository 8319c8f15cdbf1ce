// C-level tests of the dynamic chain: node ids and the free list, pushes and
// pops of every kind with the registers checked against a full
// resynchronisation after each step, frames with depth counting and their
// caches, tail-call teardown, transparent delivery, parameter bindings,
// splices, freeing of long chains and the collector's traversal.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bytecode.h"
#include "domain.h"
#include "evaluated.h"
#include "dynchain.h"
#include "namespace.h"
#include "ref.h"
#include "support.h"

namespace {

using qel_test::py_eval;
using qel_test::take_message;
using qel_test::take_typed_message;

// Holds bare pointers in the order a traversal reported them, duplicates included, so a test can
// ask both whether an object was reached and how often. It takes no references; the pointers serve
// for identity comparison.
struct Visits {
    std::vector<PyObject *> seen;
};

// Fits the collector's visit callback shape. Returning 0 tells the walk to go on; a different
// result ends it, which TraversalVisitsEveryOwnedReference checks with a callback returning 7.
int record_visit(PyObject *o, void *arg) {
    static_cast<Visits *>(arg)->seen.push_back(o);
    return 0;
}

// Compares by identity rather than with Python equality. The traversal tests track several empty
// lists, which are all equal to one another, so an equality test would report a hit for the wrong
// one.
bool visited(const Visits &v, PyObject *o) {
    for (PyObject *s : v.seen)
        if (s == o) return true;
    return false;
}

// Gives each test a zeroed evaluation state to drive the chain API on directly. The two dicts play
// distinct namespaces and also act as reference-count probes. A test may leave nodes on the chain,
// because TearDown frees whatever es.dyn_top still reaches; nodes detached from it are the test's
// own to free.
class ChainTest : public ::testing::Test {
  protected:
    QelEvalState es{};
    QelContext ctx{};  // only the fields the chain reads; never a host object

    void SetUp() override {
        // Far above the depth the tests push to, so a refusal happens only where a test lowers the
        // limit, as RecursionLimitRaisesAndReleasesNamespace does.
        es.recursion_limit = 1000;
        es.ctx = &ctx;
        ns_a = PyDict_New();
        ns_b = PyDict_New();
        // A fatal failure here keeps the test body from running, but TearDown still runs, which is
        // why it releases the dicts with Py_CLEAR, which accepts null.
        ASSERT_TRUE(ns_a && ns_b);
    }

    void TearDown() override {
        // The chain goes before the exception check below, so an error raised while freeing
        // leftover nodes fails the test as well. The message expression after the check is
        // evaluated only when the check fails.
        qel_dynchain_free(es.dyn_top, nullptr);
        es.dyn_top = nullptr;
        EXPECT_FALSE(PyErr_Occurred()) << take_typed_message();
        // ctx is a bare struct, so no deallocator would release this dict. It is null unless the
        // test asked for the parameter table.
        Py_CLEAR(ctx.param_refs);
        Py_CLEAR(ns_a);
        Py_CLEAR(ns_b);
    }

    // The live registers must equal what a full resynchronisation computes
    // from the chain top (run on a copy of the state).
    void expect_synced(const char *where) {
        // The copy is shallow: both states share the same nodes and only the registers are
        // independent. The recomputed values land in the copy, leaving the live ones to compare
        // against.
        QelEvalState fresh = es;
        qel_dyn_resync_chain(&fresh);
        EXPECT_EQ(es.frame, fresh.frame) << where;
        EXPECT_EQ(es.code, fresh.code) << where;
        EXPECT_EQ(es.block, fresh.block) << where;
        EXPECT_EQ(es.namespace_, fresh.namespace_) << where;
        // Compares the code register with the frame node itself, a check that does not go through
        // the recomputed state.
        if (es.frame) {
            EXPECT_EQ(es.code, es.frame->u.frame.code) << where;
        } else {
            // The program counter is not compared with the fresh state anywhere here; the one rule
            // checked is that it is zero while no frame is on the chain.
            EXPECT_EQ(es.pc, 0u) << where;
        }
    }

    // Pushes a frame and checks the registers at once. The push consumes the namespace reference
    // it is given, so a new one is made here and the caller keeps its own; code is passed borrowed
    // and the frame takes its own reference. A null namespace is allowed and leaves the one below
    // in effect. EXPECT is used because gtest's fatal ASSERT macros cannot appear in a function
    // that returns a value.
    QelDynFrame *push_frame(PyObject *ns, QelCode *code = nullptr) {
        QelDynFrame *f = qel_dyn_push_frame(&es, code, Py_XNewRef(ns));
        EXPECT_NE(f, nullptr) << take_typed_message();
        expect_synced("push frame");
        return f;
    }

    PyObject *ns_a = nullptr;
    PyObject *ns_b = nullptr;
};

// ---------------------------------------------------------------------------
// Names, ids and the free list.

TEST(ChainBasics, KindNamesAndUnknown) {
    // The position of each name is the numeric value of its kind, so this table pins the numbering
    // as well as the spelling. Inserting a kind in the middle shifts the later entries.
    const char *names[] = {"FRAME", "PROMPT", "DELIM", "WIND", "TRY", "FINALLY", "LOOP", "FOREACH", "NS",
                           "COLLECT", "CC", "YIELD_FROM", "PARAM", "WITH", "SHIFT", "GEN", "NEXT"};
    for (uint32_t k = 0; k < 17; k++) EXPECT_STREQ(qel_dynnode_kind_name(k), names[k]) << k;
    // 17 is the first value past the 17 known kinds (0 to 16); the largest 32-bit value checks
    // that the range test is not limited to near misses.
    for (uint32_t k : {17u, 18u, 0xFFFFFFFFu}) EXPECT_STREQ(qel_dynnode_kind_name(k), "UNKNOWN") << k;
}

// Zero on a node means that no id has been given yet, so the counter must skip it when it wraps.
// Starting at 0xFFFFFFFF the mints run 0xFFFFFFFF, 1, 2, and the node below then gets 3.
TEST(ChainBasics, IdsNeverZeroAcrossWrap) {
    qel_dynnode_set_id_counter(0xFFFFFFFFu);
    EXPECT_EQ(qel_dynnode_mint_id(), 0xFFFFFFFFu);
    EXPECT_EQ(qel_dynnode_mint_id(), 1u);
    EXPECT_EQ(qel_dynnode_mint_id(), 2u);
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_CC, nullptr, 0);
    ASSERT_NE(node, nullptr);
    // Allocation does not spend an id. The first qel_dynnode_id call mints one and stores it in
    // the node, and later calls return the stored value.
    EXPECT_EQ(node->node_id, 0u);
    uint32_t id = qel_dynnode_id(node);
    EXPECT_EQ(id, 3u);
    EXPECT_EQ(qel_dynnode_id(node), id);  // minted once
    qel_dynnode_free(node);
}

TEST(ChainBasics, FreeListKeepsAtMost128) {
    std::vector<QelDynNode *> nodes;
    // 130 is two more than the list can hold. The allocations therefore drain whatever earlier
    // tests left on it, which makes the count of zero below hold in any test order.
    for (int i = 0; i < 130; i++) {
        QelDynNode *n = qel_dynnode_alloc(QEL_DYN_LOOP, nullptr, 0);
        ASSERT_NE(n, nullptr);
        nodes.push_back(n);
    }
    EXPECT_EQ(qel_dynnode_freelist_count(), 0u);
    for (QelDynNode *n : nodes) qel_dynnode_free(n);
    // The first 128 freed nodes are kept and the last two are not.
    EXPECT_EQ(qel_dynnode_freelist_count(), 128u);
    // A recycled node comes back zeroed.
    QelDynNode *again = qel_dynnode_alloc(QEL_DYN_TRY, nullptr, 0x500);
    // Taking one node leaves 127, which shows that the allocation was served from the list rather
    // than from fresh memory.
    EXPECT_EQ(qel_dynnode_freelist_count(), 127u);
    EXPECT_EQ(again->kind, QEL_DYN_TRY);
    EXPECT_EQ(again->caps, 0x500u);
    EXPECT_EQ(again->stack, nullptr);
    EXPECT_EQ(again->ns, nullptr);
    qel_dynnode_free(again);
}

TEST(ChainBasics, FreeOfUnknownKindRaisesAndFreesNothing) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_CC, nullptr, 0);
    // 40 lies outside the known kinds. The free has to refuse, since it cannot tell which fields
    // such a node owns, and it reports this by setting an exception, as it has no return value.
    node->kind = static_cast<QelDynKind>(40);
    size_t before = qel_dynnode_freelist_count();
    qel_dynnode_free(node);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dynnode_free: unknown node kind 40");
    EXPECT_EQ(qel_dynnode_freelist_count(), before);
    // The refused node is still allocated, so its real kind is put back and it is freed properly.
    node->kind = QEL_DYN_CC;
    qel_dynnode_free(node);
}

TEST(ChainBasics, UnitClearEmptiesTheFreeListAndInitRemakesTheSentinel) {
    // Guarantees at least one node on the list, so that finding it empty after the clear proves
    // something.
    qel_dynnode_free(qel_dynnode_alloc(QEL_DYN_CC, nullptr, 0));
    EXPECT_GT(qel_dynnode_freelist_count(), 0u);
    // Holding a reference keeps the old sentinel's address from being reused, so the pointer
    // comparison with the new one is meaningful. It also lets the final count of 1 show that the
    // unit dropped its own reference.
    PyObject *old = Py_XNewRef(qel_dyn_param_sentinel_unset());
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(qelvani_dynchain_clear(nullptr), 0);
    EXPECT_EQ(qel_dynnode_freelist_count(), 0u);
    EXPECT_EQ(qel_dyn_param_sentinel_unset(), nullptr);
    EXPECT_EQ(qelvani_dynchain_clear(nullptr), 0);  // twice is harmless
    // Besides being under test, the init call puts back the sentinel that the clear removed, for
    // tests that run later in the same process.
    ASSERT_EQ(qelvani_dynchain_init(nullptr), 0);
    ASSERT_EQ(qelvani_dynchain_init(nullptr), 0);  // an older sentinel is replaced
    PyObject *fresh = qel_dyn_param_sentinel_unset();
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, old);
    PyObject *expected = Py_BuildValue("(s)", "<param was unset>");
    EXPECT_EQ(PyObject_RichCompareBool(fresh, expected, Py_EQ), 1);
    EXPECT_EQ(Py_REFCNT(old), 1);
    Py_DECREF(expected);
    Py_DECREF(old);
}

// ---------------------------------------------------------------------------
// Pushes, pops and the registers.

TEST_F(ChainTest, FramePushLoadsRegistersAndPopRestoresThem) {
    QelDynFrame *f1 = push_frame(ns_a);
    EXPECT_EQ(es.dyn_top, f1);
    EXPECT_EQ(es.frame, f1);
    EXPECT_EQ(es.namespace_, ns_a);
    // The block register holds the address of the node's stack field, not the segment itself, so
    // it still leads to the right place if that field is given another segment.
    EXPECT_EQ(es.block, &f1->stack);
    EXPECT_EQ(f1->u.frame.depth, 1);
    EXPECT_EQ(f1->caps, 0u);  // no code
    // Stands for progress made inside f1. The next push must save both counters into f1 and start
    // the new frame at 0; popping f2 loads 7 and 6 back.
    es.pc = 7;
    es.acting_pc = 6;
    QelDynFrame *f2 = push_frame(ns_b);
    EXPECT_EQ(f2->u.frame.depth, 2);
    EXPECT_EQ(f2->u.frame.back_frame, f1);
    EXPECT_EQ(f2->stack->back, &f1->stack);
    EXPECT_EQ(f1->u.frame.pc, 7u);
    EXPECT_EQ(f1->u.frame.acting_pc, 6u);
    EXPECT_EQ(es.pc, 0u);
    // This progress belongs to f2 and has to vanish with it. If the pop failed to reload the
    // counter, 3 would show up in f1 instead of 7.
    es.pc = 3;
    ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
    expect_synced("pop frame");
    EXPECT_EQ(es.frame, f1);
    EXPECT_EQ(es.pc, 7u);
    EXPECT_EQ(es.acting_pc, 6u);
    EXPECT_EQ(es.namespace_, ns_a);
}

TEST_F(ChainTest, FrameHoldsAndReleasesCodeAndNamespace) {
    PyObject *code = py_eval("lib.Code(S(None, (), ()), [(O.RETURN_CONST, None)])");
    ASSERT_NE(code, nullptr);
    // Both counts are taken before the push, so the rise of one on each is what the frame holds.
    // The registers add nothing to the counts: they borrow from the chain.
    Py_ssize_t code_rc = Py_REFCNT(code), ns_rc = Py_REFCNT(ns_a);
    QelDynFrame *f = push_frame(ns_a, reinterpret_cast<QelCode *>(code));
    // Compare the frame without code in the test above, whose caps are 0: the capability bit
    // appears once the frame has code.
    EXPECT_EQ(f->caps, (uint32_t)QEL_DYNCAP_OWNS_NS);
    EXPECT_EQ(es.code, reinterpret_cast<QelCode *>(code));
    EXPECT_EQ(Py_REFCNT(code), code_rc + 1);
    EXPECT_EQ(Py_REFCNT(ns_a), ns_rc + 1);
    ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
    expect_synced("pop");
    EXPECT_EQ(Py_REFCNT(code), code_rc);
    EXPECT_EQ(Py_REFCNT(ns_a), ns_rc);
    Py_DECREF(code);
}

TEST_F(ChainTest, FrameWithoutNamespaceKeepsTheNamespaceBelow) {
    push_frame(ns_a);
    QelDynFrame *native = qel_dyn_push_frame_empty(&es);
    ASSERT_NE(native, nullptr);
    expect_synced("empty frame");
    // A frame that brings no namespace is transparent for lookups, while it still gets a segment
    // of its own, as the block register shows.
    EXPECT_EQ(es.namespace_, ns_a);
    EXPECT_EQ(es.block, &native->stack);
    QelDynFrame *with_empty = qel_dyn_push_frame_native(&es);
    ASSERT_NE(with_empty, nullptr) << take_typed_message();
    expect_synced("native frame");
    // Unlike the empty frame, this one switches to the empty namespace, hiding ns_a.
    EXPECT_EQ(es.namespace_, QelNamespace_Empty());
}

TEST_F(ChainTest, RecursionLimitRaisesAndReleasesNamespace) {
    // Frames at depths 1, 2 and 3 fit a limit of 3; the fourth is refused.
    es.recursion_limit = 3;
    for (int i = 0; i < 3; i++) push_frame(ns_a);
    QelDynNode *top = es.dyn_top;
    Py_ssize_t rc = Py_REFCNT(ns_b);
    // The refused push must still consume the reference handed to it. Otherwise each recursion
    // error would leak a namespace, since the caller has already given the reference away.
    EXPECT_EQ(qel_dyn_push_frame(&es, nullptr, Py_NewRef(ns_b)), nullptr);
    EXPECT_EQ(take_message(PyExc_RecursionError), "maximum recursion depth exceeded");
    EXPECT_EQ(Py_REFCNT(ns_b), rc);
    EXPECT_EQ(es.dyn_top, top);
    expect_synced("refused push");
    // The unchecked push does not count.
    ASSERT_NE(qel_dyn_push_frame_unchecked(&es, nullptr, nullptr), nullptr);
    // The frame is still numbered: it has depth 4 under a limit of 3. The unchecked push skips the
    // limit test, not the depth bookkeeping.
    EXPECT_EQ(es.frame->u.frame.depth, 4);
    expect_synced("unchecked push");
}

TEST_F(ChainTest, DenySuspensionIsInheritedCacheFlagIsNot) {
    QelDynFrame *f1 = push_frame(ns_a);
    // Denying suspension has to reach nested frames, while the cache flag concerns one particular
    // frame and its slot. The new frame should therefore carry over the first bit only.
    f1->u.frame.frame_flags = QEL_FRAME_DENY_SUSPEND | QEL_FRAME_CACHE_SLOT;
    QelDynFrame *f2 = push_frame(ns_a);
    EXPECT_EQ(f2->u.frame.frame_flags, (uint32_t)QEL_FRAME_DENY_SUSPEND);
    // No cache slot was given to f1, so its flags are cleared and teardown frees it as an ordinary
    // frame.
    f1->u.frame.frame_flags = 0;
}

// One push of each kind over a frame with a namespace, the caps it starts
// with, whether it owns a segment and which namespace becomes current.
struct KindCase {
    const char *name;
    // The namespace is passed borrowed. A case whose push consumes a reference makes a new one
    // itself, and cases that need no object ignore the argument.
    QelDynNode *(*push)(QelEvalState *es, PyObject *own_ns);
    // Returns 0 on success. The wrappers below bring removal functions with other signatures into
    // this shape.
    int (*pop)(QelEvalState *es, QelDynNode *node);
    uint32_t caps;
    bool has_segment;
    // True when the node makes its own namespace current; otherwise it keeps a reference to the
    // one already in effect.
    bool owns_ns;
};

// Adapts the collecting pop, which hands the namespace to its caller, by dropping that reference.
// The pointer starts null so that the release is harmless when the pop is refused, which lets the
// error tests use this wrapper too.
int pop_collect_drop(QelEvalState *es, QelDynNode *node) {
    PyObject *ns = nullptr;
    int r = qel_dyn_pop_collect(es, node, &ns);
    Py_XDECREF(ns);
    return r;
}

// Unlinks whatever is on top and ignores the node argument, so the node must be the top one. The
// event NONE means no transfer of control is under way, and the result structure is reduced to 0
// or -1.
int pop_shift_top(QelEvalState *es, QelDynNode *node) {
    QelOpResult r = qel_dyn_unlink_top(es, QEL_XFER_EVENT_NONE, 0);
    return r.kind == QEL_RES_NORMAL ? 0 : -1;
}

// Also acts on the top of the chain and ignores the node argument; the callee itself checks that
// the top is a NEXT node.
int pop_next_top(QelEvalState *es, QelDynNode *node) { return qel_dyn_next_abort_after_failed_attach(es); }

// Usable for a WIND that stores no obligation. One that does would have it settled by the unlink,
// as UnlinkSettlesObligations shows.
int pop_wind_top(QelEvalState *es, QelDynNode *node) {
    QelOpResult r = qel_dyn_unlink_top(es, QEL_XFER_EVENT_NONE, 0);
    return r.kind == QEL_RES_NORMAL ? 0 : -1;
}

// Capabilities are written as literal masks so that a change of a bit value or of a kind's
// starting set fails here. Variants of one kind show which bit separates them: a native delegation
// has 0x202 against 0x2 for a host one, and a reusable WITH has 0x1051 against 0x1041 for a
// single-shot one.
const KindCase kKindCases[] = {
    {"PROMPT", [](QelEvalState *es, PyObject *) { return qel_dyn_push_prompt(es, 9, 4); }, qel_dyn_pop_prompt,
     0x180, true, false},
    {"DELIM",
     [](QelEvalState *es, PyObject *) { return qel_dyn_push_delim(es, QEL_DELIM_RETURN, nullptr, 1, nullptr, nullptr); },
     qel_dyn_pop_delim, 0, false, false},
    {"DELIM in place",
     [](QelEvalState *es, PyObject *) { return qel_dyn_push_delim(es, QEL_DELIM_INPLACE, nullptr, 1, nullptr, nullptr); },
     qel_dyn_pop_delim, 0x400, false, false},
    {"WIND", [](QelEvalState *es, PyObject *) { return qel_dyn_push_wind(es, nullptr, nullptr); }, pop_wind_top,
     0x1040, true, false},
    {"TRY", [](QelEvalState *es, PyObject *) { return qel_dyn_push_try(es, 5); }, qel_dyn_pop_try, 0x500, true, false},
    {"FINALLY", [](QelEvalState *es, PyObject *) { return qel_dyn_push_finally(es, 5); }, qel_dyn_pop_finally, 0x500,
     true, false},
    {"LOOP", [](QelEvalState *es, PyObject *) { return qel_dyn_push_loop(es, 1, 2); }, qel_dyn_pop_loop, 0, true, false},
    {"FOREACH", [](QelEvalState *es, PyObject *) { return qel_dyn_push_foreach(es, 1, 2); }, qel_dyn_pop_foreach, 0,
     true, false},
    {"NS", [](QelEvalState *es, PyObject *ns) { return qel_dyn_push_ns(es, Py_NewRef(ns)); }, qel_dyn_pop_ns, 0x800,
     true, true},
    {"COLLECT", [](QelEvalState *es, PyObject *ns) { return qel_dyn_push_collect(es, Py_NewRef(ns)); },
     pop_collect_drop, 0x800, true, true},
    {"CC", [](QelEvalState *es, PyObject *) { return qel_dyn_push_cc(es, 3); }, qel_dyn_pop_cc, 0, false, false},
    {"SHIFT",
     [](QelEvalState *es, PyObject *) { return qel_dyn_push_shift(es, 1) < 0 ? nullptr : es->dyn_top; },
     pop_shift_top, 0, true, false},
    {"YIELD_FROM host",
     [](QelEvalState *es, PyObject *ns) { return qel_dyn_push_yield_from(es, ns, QEL_YF_SYNC_GEN); },
     qel_dyn_pop_yield_from, 0x2, false, false},
    {"YIELD_FROM native",
     [](QelEvalState *es, PyObject *ns) { return qel_dyn_push_yield_from(es, ns, QEL_YF_QEL_ITER); },
     qel_dyn_pop_yield_from, 0x202, false, false},
    {"WITH reusable",
     [](QelEvalState *es, PyObject *ns) {
         // Each argument built with Py_NewRef is consumed by the node. The reference-count check
         // on ns_b after the pop therefore covers all three uses of it.
         return qel_dyn_push_with_provisional(es, Py_NewRef(ns), Py_NewRef(ns), Py_NewRef(ns), 0, Py_NewRef(Py_None),
                                              7, 0);
     },
     qel_dyn_pop_with, 0x1051, true, false},
    {"WITH single-shot",
     [](QelEvalState *es, PyObject *ns) {
         // Differs from the reusable case only in the last argument, which selects the single-shot
         // form.
         return qel_dyn_push_with_provisional(es, Py_NewRef(ns), Py_NewRef(ns), Py_NewRef(ns), 0, Py_NewRef(Py_None),
                                              7, 1);
     },
     qel_dyn_pop_with, 0x1041, true, false},
    {"NEXT",
     [](QelEvalState *es, PyObject *ns) { return qel_dyn_push_next_node(es, ns, nullptr, 1) < 0 ? nullptr : es->dyn_top; },
     pop_next_top, 0x200, false, false},
};

TEST_F(ChainTest, EveryKindPushesAndPopsInSyncWithResync) {
    for (const KindCase &c : kKindCases) {
        SCOPED_TRACE(c.name);
        QelDynFrame *frame = push_frame(ns_a);
        // Taken after the frame push, so the frame's own hold on ns_a is part of the baseline and
        // any rise belongs to the node under test.
        Py_ssize_t rc_a = Py_REFCNT(ns_a), rc_b = Py_REFCNT(ns_b);
        QelDynNode *node = c.push(&es, ns_b);
        ASSERT_NE(node, nullptr) << take_typed_message();
        expect_synced("after push");
        EXPECT_EQ(es.dyn_top, node);
        EXPECT_EQ(node->parent, frame);
        EXPECT_EQ(node->caps, c.caps);
        EXPECT_EQ(es.frame, frame);
        // A kind with its own segment redirects pushed values into it and links back to the
        // frame's segment. A kind without one must leave the block register on the frame, so
        // values keep going there.
        if (c.has_segment) {
            EXPECT_EQ(es.block, &node->stack);
            EXPECT_EQ(node->stack->back, &frame->stack);
        } else {
            EXPECT_EQ(node->stack, nullptr);
            EXPECT_EQ(es.block, &frame->stack);
        }
        if (c.owns_ns) {
            EXPECT_EQ(es.namespace_, ns_b);
        } else {
            // The node holds its own reference to the namespace in effect.
            EXPECT_EQ(node->ns, ns_a);
            EXPECT_EQ(es.namespace_, ns_a);
            EXPECT_EQ(Py_REFCNT(ns_a), rc_a + 1);
        }
        ASSERT_EQ(c.pop(&es, node), 0) << take_typed_message();
        expect_synced("after pop");
        EXPECT_EQ(es.dyn_top, frame);
        EXPECT_EQ(es.block, &frame->stack);
        EXPECT_EQ(es.namespace_, ns_a);
        // Both namespaces must be back at the baseline, whichever of them the node held; a count
        // that stays high points to a pop that leaks.
        EXPECT_EQ(Py_REFCNT(ns_a), rc_a);
        EXPECT_EQ(Py_REFCNT(ns_b), rc_b);
        // Each case starts from an empty chain, so one kind cannot influence the next.
        ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
        expect_synced("empty");
    }
}

TEST_F(ChainTest, PushOnEmptyChainAndDeepChainsStaySynced) {
    // Kinds mixed over several frames; registers checked after every step.
    QelDynNode *loop = qel_dyn_push_loop(&es, 1, 2);
    ASSERT_NE(loop, nullptr);
    expect_synced("loop on empty chain");
    // A node pushed with no frame below it leaves the frame and namespace registers null; the
    // chain does not need a frame at its bottom.
    EXPECT_EQ(es.frame, nullptr);
    EXPECT_EQ(es.namespace_, nullptr);
    push_frame(ns_a);
    ASSERT_NE(qel_dyn_push_cc(&es, 1), nullptr);
    expect_synced("cc");
    ASSERT_NE(qel_dyn_push_ns(&es, Py_NewRef(ns_b)), nullptr);
    expect_synced("ns");
    QelDynFrame *inner = push_frame(nullptr);
    // The frame brought no namespace, so lookup continues to the NS node beneath it, not to the
    // outer frame's ns_a.
    EXPECT_EQ(es.namespace_, ns_b);
    ASSERT_NE(qel_dyn_push_try(&es, 3), nullptr);
    expect_synced("try");
    EXPECT_EQ(es.dyn_top->ns, ns_b);
    while (es.dyn_top) {
        QelDynNode *top = es.dyn_top;
        // The registers are moved to the parent before the node is freed, so they never point into
        // released memory. The node's parent link is then cut, which leaves it a single detached
        // node for the free below.
        qel_dyn_commit_dyn_top(&es, top->parent);
        top->parent = nullptr;
        expect_synced(qel_dynnode_kind_name(top->kind));
        // Removing the inner frame does not change the namespace, because its value came from the
        // NS node that is still on the chain.
        if (top == inner) EXPECT_EQ(es.namespace_, ns_b);
        qel_dynnode_free(top);
    }
    EXPECT_EQ(es.block, nullptr);
    EXPECT_EQ(es.frame, nullptr);
}

TEST_F(ChainTest, CommitFarBelowAndResyncStampsLinks) {
    QelDynFrame *f1 = push_frame(ns_a);
    QelDynNode *loop = qel_dyn_push_loop(&es, 1, 2);
    push_frame(ns_b);
    ASSERT_NE(qel_dyn_push_try(&es, 1), nullptr);
    // Drop two nodes at once: not the parent, so a full resynchronisation.
    QelDynNode *cut = es.dyn_top;
    QelDynNode *below_cut = cut->parent;
    // From the top the chain reads TRY, frame, LOOP, f1. Cutting the link under the frame
    // separates the upper two nodes, so freeing from cut later stops there and does not run into
    // the part that stays live.
    below_cut->parent = nullptr;
    qel_dyn_commit_dyn_top(&es, loop);
    expect_synced("commit far");
    EXPECT_EQ(es.frame, f1);
    EXPECT_EQ(es.block, &loop->stack);
    // Freed only after the registers have moved to the loop, since until the commit they still
    // pointed into these two nodes.
    qel_dynchain_free(cut, nullptr);
    // Cleared links are stamped again by the next resynchronisation.
    qel_dyn_clear_unwind_caches(es.dyn_top, nullptr);
    EXPECT_EQ(loop->stack->back, nullptr);
    qel_dyn_resync_chain(&es);
    EXPECT_EQ(loop->stack->back, &f1->stack);
    // A push and pop on top of the restored links show that they are usable and not merely filled
    // in.
    QelDynNode *ns = qel_dyn_push_ns(&es, Py_NewRef(ns_b));
    ASSERT_NE(ns, nullptr);
    ASSERT_EQ(qel_dyn_pop_ns(&es, ns), 0);
    expect_synced("after ns");
}

TEST_F(ChainTest, CommitFindsWhatMissingLinksWouldHaveSaid) {
    QelDynFrame *f1 = push_frame(ns_a);
    QelDynFrame *f2 = push_frame(ns_b);
    QelDynNode *loop = qel_dyn_push_loop(&es, 1, 2);
    // Links cleared and not yet stamped again: the pops look below instead.
    loop->stack->back = nullptr;
    f2->u.frame.back_frame = nullptr;
    f2->stack->back = nullptr;
    ASSERT_EQ(qel_dyn_pop_loop(&es, loop), 0);
    expect_synced("loop without back link");
    EXPECT_EQ(es.block, &f2->stack);
    ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
    expect_synced("frame without links");
    EXPECT_EQ(es.frame, f1);
    EXPECT_EQ(es.block, &f1->stack);
    EXPECT_EQ(es.namespace_, ns_a);
}

TEST_F(ChainTest, ResyncStampsLongUnstampedRunsInBatches) {
    // 200 nodes built detached, without any stamped link, then made the chain.
    QelDynNode *bottom = reinterpret_cast<QelDynNode *>(qel_dynframe_new(nullptr, nullptr, Py_NewRef(ns_a)));
    ASSERT_NE(bottom, nullptr);
    QelDynNode *top = bottom;
    for (int i = 0; i < 200; i++) {
        // The remainder is 49 at i = 49, 99, 149 and 199, so four frames without a namespace are
        // spread among 196 TRY nodes. The scans have to cross frames as well as plain nodes, and
        // the last node built is a frame.
        QelDynNode *n = i % 50 == 49 ? reinterpret_cast<QelDynNode *>(qel_dynframe_new(top, nullptr, nullptr))
                                     : qel_dyntry_new(top, 1);
        ASSERT_NE(n, nullptr);
        top = n;
    }
    // Assigned directly rather than committed, so the registers know nothing of these nodes until
    // the resynchronisation.
    es.dyn_top = top;
    qel_dyn_resync_chain(&es);
    expect_synced("resync");
    QelDynFrame *prev_frame = nullptr;
    for (QelDynNode *n = bottom; n;) {
        // Walk upward by searching: check each node's stamps against a scan below it.
        QelDynFrame *f;
        QelSegment **b;
        PyObject *ns;
        // Computes, from the part of the chain below n, the frame, segment and namespace that n
        // should have been stamped with. For the bottom node the start is null, so the scan covers
        // the empty case too.
        qel_dyn_resync_from(n->parent, &f, &b, &ns);
        if (n->stack) EXPECT_EQ(n->stack->back, b);
        if (n->kind == QEL_DYN_FRAME) {
            EXPECT_EQ(n->u.frame.back_frame, f);
            prev_frame = qel_dyn_as_frame(n);
        } else {
            // The TRY nodes were built detached, with no namespace given. Finding ns_a in each
            // shows that the resynchronisation filled it in, passing through the frames that have
            // none.
            EXPECT_EQ(n->ns, ns_a);
        }
        QelDynNode *above = nullptr;
        // Nodes link only downward, so the node above n is found by walking from the top until n
        // is reached. For the top node nothing precedes it, above stays null and the outer loop
        // ends. The repeated walk is quadratic, which is fine for 201 nodes.
        for (QelDynNode *m = es.dyn_top; m && m != n; m = m->parent) above = m;
        n = above;
    }
    EXPECT_NE(prev_frame, nullptr);
}

// ---------------------------------------------------------------------------
// Pop errors.

TEST_F(ChainTest, PopsRefuseNodesNotAtTopAndWrongKinds) {
    push_frame(ns_a);
    // This node ends up below a TRY, so passing it to a pop breaks the rule that only the top may
    // be popped.
    QelDynNode *loop = qel_dyn_push_loop(&es, 1, 2);
    ASSERT_NE(qel_dyn_push_try(&es, 1), nullptr);
    QelDynNode *top = es.dyn_top;
    struct {
        const char *message;
        int (*pop)(QelEvalState *, QelDynNode *);
    } not_top[] = {
        {"DELIM node is not at top of chain", qel_dyn_pop_delim},
        {"CC node is not at top of chain", qel_dyn_pop_cc},
        {"TRY node is not at top of chain", qel_dyn_pop_try},
        {"FINALLY node is not at top of chain", qel_dyn_pop_finally},
        {"LOOP node is not at top of chain", qel_dyn_pop_loop},
        {"FOREACH node is not at top of chain", qel_dyn_pop_foreach},
        {"NS node is not at top of chain", qel_dyn_pop_ns},
        {"COLLECT node is not at top of chain", pop_collect_drop},
        {"PARAM node is not at top of chain", qel_dyn_pop_param},
        {"YIELD_FROM node is not at top of chain", qel_dyn_pop_yield_from},
        {"WITH node is not at top of chain", qel_dyn_pop_with},
    };
    // The position is checked before the kind: a LOOP node given to the DELIM pop is reported as
    // not at the top, not as the wrong kind. Each refusal must leave the chain as it was.
    for (auto &c : not_top) {
        EXPECT_EQ(c.pop(&es, loop), -1) << c.message;
        EXPECT_EQ(take_message(PyExc_RuntimeError), c.message);
        EXPECT_EQ(es.dyn_top, top);
    }
    // A prompt that is not on top is left alone without an error.
    EXPECT_EQ(qel_dyn_pop_prompt(&es, loop), 0);
    EXPECT_FALSE(PyErr_Occurred());

    // Here the node is the top one, so the position check passes and the kind check has to stop
    // the pop.
    struct {
        const char *message;
        int (*pop)(QelEvalState *, QelDynNode *);
    } wrong_kind[] = {
        {"POP_CC: top of chain is TRY, not CC", qel_dyn_pop_cc},
        {"POP_NS: top of chain is TRY, not NS", qel_dyn_pop_ns},
        {"POP_COLLECT: top of chain is TRY, not COLLECT", pop_collect_drop},
        {"POP_PARAM: top of chain is TRY, not PARAM", qel_dyn_pop_param},
    };
    for (auto &c : wrong_kind) {
        EXPECT_EQ(c.pop(&es, top), -1) << c.message;
        EXPECT_EQ(take_message(PyExc_RuntimeError), c.message);
        EXPECT_EQ(es.dyn_top, top);
    }
    ASSERT_EQ(qel_dyn_pop_try(&es, top), 0);
    // With the TRY gone the loop is on top, so the same node that was refused for its position is
    // now refused for its kind.
    EXPECT_EQ(qel_dyn_pop_try(&es, loop), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "POP_TRY: top of chain is LOOP, not TRY");
    expect_synced("after refusals");
}

TEST_F(ChainTest, FramePopAndDetachErrors) {
    EXPECT_EQ(qel_dyn_pop_frame(&es), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "no node to pop");
    QelDynFrame *out = nullptr;
    EXPECT_EQ(qel_dyn_detach_top_frame(&es, &out), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "no node to detach");
    QelDynFrame *f = push_frame(ns_a);
    // A non-frame on top must be refused by both functions, even though a frame sits directly
    // below it.
    ASSERT_NE(qel_dyn_push_loop(&es, 1, 2), nullptr);
    EXPECT_EQ(qel_dyn_pop_frame(&es), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "top node is not a frame");
    EXPECT_EQ(qel_dyn_detach_top_frame(&es, &out), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "top node is not a frame");
    ASSERT_EQ(qel_dyn_pop_loop(&es, es.dyn_top), 0);
    ASSERT_EQ(qel_dyn_detach_top_frame(&es, &out), 0);
    expect_synced("detached");
    // Detaching moves the frame to the caller instead of freeing it, and clears its parent link so
    // that it no longer refers to the chain.
    EXPECT_EQ(out, f);
    EXPECT_EQ(out->parent, nullptr);
    EXPECT_EQ(es.dyn_top, nullptr);
    // The frame is off the chain, so TearDown would not find it; whoever detaches a frame has to
    // free it.
    qel_dynframe_free(out);
}

TEST_F(ChainTest, BarrierRefusesPlainUnlinkAndPromptPopRemovesIt) {
    push_frame(ns_a);
    QelDynNode *prompt = qel_dyn_push_prompt(&es, 4, 9);
    ASSERT_NE(prompt, nullptr);
    EXPECT_EQ(prompt->u.prompt.pop_pc, 9u);
    // The general unlink must not cross a prompt, even with a raise under way. It reports the
    // refusal as an exception and leaves the node in place; the dedicated prompt pop is what takes
    // it off.
    QelOpResult r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_RAISE, 0);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "cannot unwind past barrier node");
    EXPECT_EQ(es.dyn_top, prompt);
    ASSERT_EQ(qel_dyn_pop_prompt(&es, prompt), 0);
    expect_synced("prompt popped");
    EXPECT_EQ(es.dyn_top->kind, QEL_DYN_FRAME);
    ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
    r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_NONE, 1);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "cannot pop from empty dynamic chain");
}

// ---------------------------------------------------------------------------
// Frame details.

TEST_F(ChainTest, FastSlotCodeNeedsAFittingNamespace) {
    // Three slot names and an instruction reading slot 2, the last one, make the code need three
    // fast slots. A namespace with the single slot a is therefore too small.
    PyObject *code = py_eval("lib.Code(S(None, ('a', 'b', 'c'), ()), [(O.FAST, 2), (O.RETURN_CONST, None)], name='f')");
    PyObject *small = py_eval("lib.Namespace(None, None, ['a'])");
    PyObject *fits = py_eval("lib.Namespace(None, None, ['a', 'b', 'c'])");
    ASSERT_TRUE(code && small && fits);
    QelCode *c = reinterpret_cast<QelCode *>(code);
    // A null message marks the case whose text contains an object address. It is checked by its
    // beginning and its end instead of in full.
    struct {
        PyObject *ns;
        const char *message;
    } cases[] = {
        {nullptr, "code 'f' uses fast slots but namespace None does not support them"},
        {ns_a, "code 'f' uses fast slots but namespace {} does not support them"},
        {small, nullptr},
    };
    for (auto &k : cases) {
        PyObject *ns = Py_XNewRef(k.ns);
        // Counted after the extra reference was made. The failed push has to consume that
        // reference, so the count afterwards is one lower.
        Py_ssize_t rc = k.ns ? Py_REFCNT(k.ns) : 0;
        qel_dynnode_free(qel_dynnode_alloc(QEL_DYN_CC, nullptr, 0));  // the list is not empty
        // With a node already on the list, the failing push takes that one and has to put it back,
        // so the count is unchanged. Starting from an empty list, a returned node would raise the
        // count by one instead.
        size_t free_before = qel_dynnode_freelist_count();
        EXPECT_EQ(qel_dyn_push_frame(&es, c, ns), nullptr);
        std::string err = take_message(PyExc_RuntimeError);
        if (k.message) {
            EXPECT_EQ(err, k.message);
        } else {
            EXPECT_EQ(err.rfind("code 'f' needs 3 fast slots; namespace <Namespace object at ", 0), 0u) << err;
            EXPECT_NE(err.find("> has 1"), std::string::npos) << err;
        }
        if (k.ns) EXPECT_EQ(Py_REFCNT(k.ns), rc - 1);
        EXPECT_EQ(es.dyn_top, nullptr);
        EXPECT_EQ(qel_dynnode_freelist_count(), free_before);  // the node went back
    }
    EXPECT_EQ(qel_code_fits_namespace(c, fits), 0);
    QelDynFrame *f = qel_dyn_push_frame(&es, c, Py_NewRef(fits));
    ASSERT_NE(f, nullptr) << take_typed_message();
    expect_synced("fast frame");
    // Without code there are no slots to satisfy, so even a null namespace fits.
    EXPECT_EQ(qel_code_fits_namespace(nullptr, nullptr), 0);
    Py_DECREF(code);
    Py_DECREF(small);
    Py_DECREF(fits);
}

TEST_F(ChainTest, CacheSlotFramesParkOrFallThrough) {
    QelDynFrame *slot = nullptr;
    // A native frame with flag 4 parks in its empty slot, reset.
    QelDynFrame *f = qel_dynframe_new(nullptr, nullptr, Py_NewRef(ns_a));
    ASSERT_NE(f, nullptr);
    // Larger than the integers CPython caches, so its reference count reflects only this test and
    // the frame's stack.
    PyObject *v = PyLong_FromLong(12345678);
    ASSERT_EQ(QelStack_PUSH(&f->stack, Py_NewRef(v)), 0);
    f->u.frame.frame_flags = QEL_FRAME_CACHE_SLOT | QEL_FRAME_DENY_SUSPEND;
    f->u.frame.cache_slot = &slot;
    f->u.frame.depth = 5;
    f->node_id = 77;
    Py_ssize_t rc = Py_REFCNT(v), rc_ns = Py_REFCNT(ns_a);
    // Freeing parks the frame instead of releasing it. What it owns is dropped and its flags are
    // reset, while its depth of 5 and its id 77 stay; code that takes it out of the slot has to
    // expect those old values.
    qel_dynframe_free(f);
    EXPECT_EQ(slot, f);
    EXPECT_EQ(Py_REFCNT(v), rc - 1);
    EXPECT_EQ(Py_REFCNT(ns_a), rc_ns - 1);
    EXPECT_EQ(f->ns, nullptr);
    EXPECT_EQ(f->stack->len, 0u);
    EXPECT_EQ(f->u.frame.frame_flags, 0u);
    EXPECT_EQ(f->u.frame.depth, 5);
    EXPECT_EQ(f->node_id, 77u);
    // A second frame for the occupied slot goes to the free list.
    QelDynFrame *g = qel_dynframe_new(nullptr, nullptr, nullptr);
    g->u.frame.frame_flags = QEL_FRAME_CACHE_SLOT;
    g->u.frame.cache_slot = &slot;
    size_t before = qel_dynnode_freelist_count();
    qel_dynframe_free(g);
    EXPECT_EQ(slot, f);
    EXPECT_EQ(qel_dynnode_freelist_count(), before + 1);
    // A frame with code is never parked.
    QelDynFrame *empty_slot = nullptr;
    // Zero means not parked: the slot already holds f itself and must not be overwritten.
    EXPECT_EQ(qel_dynframe_cache_inert(f, &slot), 0);
    // The pointer is borrowed and is cleared again before the frame is freed, because the free
    // would otherwise release a reference the frame never took.
    f->u.frame.code = reinterpret_cast<QelCode *>(Py_None);
    EXPECT_EQ(qel_dynframe_cache_inert(f, &empty_slot), 0);
    f->u.frame.code = nullptr;
    // Emptied by hand because the frame is about to be freed. Its flags were reset when it was
    // parked, so this free does not put it back into the slot.
    slot = nullptr;
    qel_dynframe_free(f);
    Py_DECREF(v);
}

// Shared by the tests below that count clear calls; each resets it before the step it measures.
int resume_clears = 0;
void count_clear(void *) { resume_clears++; }
// Fills the step slot of the table. These tests arm and disarm the kind without running it, and a
// run would report a fatal result.
QelOpResult never_step(QelEvalState *, void *, PyObject *) { return qel_op_result(QEL_RES_FATAL); }
// Several tests compare the address of this object to tell which resume kind a frame is armed
// with, so it has to be one object and not a copy per test.
const QelResumeKind kCountingKind = {"counting", never_step, count_clear, qel_resume_clone_shared, 0};

TEST_F(ChainTest, ResumeStepIsClearedOnFreeAndTailReset) {
    int state = 0;
    QelDynFrame *f = push_frame(ns_a);
    f->u.frame.resume_kind = &kCountingKind;
    f->u.frame.resume_state = &state;
    resume_clears = 0;
    // Popping frees the frame while it is still armed, and the stored state has to be cleared
    // exactly once on the way.
    ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
    EXPECT_EQ(resume_clears, 1);

    PyObject *code = py_eval("lib.Code(S(None, (), ()), [(O.RETURN_CONST, None)])");
    ASSERT_NE(code, nullptr);
    // Taken before the push, so returning to these values after the reset proves that the frame
    // gave up its code, its namespace and the extra ns_b on its stack.
    Py_ssize_t rc_code = Py_REFCNT(code), rc_ns = Py_REFCNT(ns_b);
    f = push_frame(ns_b, reinterpret_cast<QelCode *>(code));
    f->u.frame.resume_kind = &kCountingKind;
    f->u.frame.resume_state = &state;
    f->u.frame.frame_flags = QEL_FRAME_DENY_SUSPEND | QEL_FRAME_CACHE_SLOT;
    f->u.frame.fn = Py_NewRef(ns_a);
    f->u.frame.pc = 4;
    ASSERT_EQ(QelStack_PUSH(&f->stack, Py_NewRef(ns_b)), 0);
    // The reset prepares the same frame for another callee while it stays on the chain. Its depth
    // and the denial of suspension describe the position and remain; the code, function, stack
    // contents, resume step and cache flag belong to the old callee and go.
    qel_dynframe_reset_for_tail(f);
    EXPECT_EQ(resume_clears, 2);
    EXPECT_EQ(Py_REFCNT(code), rc_code);
    EXPECT_EQ(Py_REFCNT(ns_b), rc_ns);
    EXPECT_EQ(f->u.frame.code, nullptr);
    EXPECT_EQ(f->u.frame.fn, nullptr);
    EXPECT_EQ(f->u.frame.frame_flags, (uint32_t)QEL_FRAME_DENY_SUSPEND);
    EXPECT_EQ(f->u.frame.depth, 1);
    EXPECT_EQ(f->stack->len, 0u);
    // This drops the last reference the test holds to the code. The code register is borrowed, so
    // it has to be cleared before anything reads it.
    Py_DECREF(code);
    // The registers still designate the old code until the caller reloads.
    es.code = nullptr;
    es.namespace_ = nullptr;
    qel_dyn_resync_chain(&es);
}

TEST_F(ChainTest, TailTeardownDiscardsOnlyLoopsAndNamespaces) {
    QelDynFrame *f = push_frame(ns_a);
    ASSERT_NE(qel_dyn_push_loop(&es, 1, 2), nullptr);
    ASSERT_NE(qel_dyn_push_foreach(&es, 1, 2), nullptr);
    ASSERT_NE(qel_dyn_push_ns(&es, Py_NewRef(ns_b)), nullptr);
    // Works from the top down and stops once f is on top, so f itself is kept and its registers
    // are live again.
    ASSERT_EQ(qel_dyn_teardown_to_frame(&es, f), 0);
    expect_synced("teardown");
    EXPECT_EQ(es.dyn_top, f);

    QelDynNode *tr = qel_dyn_push_try(&es, 1);
    ASSERT_NE(qel_dyn_push_loop(&es, 1, 2), nullptr);
    // The loop above the TRY is already gone when the refusal comes. A failed teardown is not
    // rolled back: the chain ends at the node that could not be discarded, and the registers have
    // to match that.
    EXPECT_EQ(qel_dyn_teardown_to_frame(&es, f), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "tail call through non-discardable TRY extent");
    EXPECT_EQ(es.dyn_top, tr);
    expect_synced("refused teardown");
    ASSERT_EQ(qel_dyn_pop_try(&es, tr), 0);

    // This frame is never linked in, so the teardown meets f before finding its target. A frame
    // that is not the target may not be discarded. Once f is popped, the same call runs out of
    // chain and reports that instead.
    QelDynFrame *other = qel_dynframe_new(nullptr, nullptr, nullptr);
    EXPECT_EQ(qel_dyn_teardown_to_frame(&es, other), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "tail call through non-discardable FRAME extent");
    ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
    EXPECT_EQ(qel_dyn_teardown_to_frame(&es, other), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "tail-call frame not on the dynamic chain");
    qel_dynframe_free(other);
}

TEST(ChainFrames, DepthCountingAndRenumbering) {
    // The base is not a frame and marks the exclusive lower end of the span; counting and
    // renumbering stop before it.
    QelDynNode *base = qel_dyntry_new(nullptr, 1);
    QelDynNode *top = base;
    for (int i = 0; i < 3; i++) {
        top = qel_dynframe_new(top, nullptr, nullptr);
        top = qel_dynloop_new(top, 1, 2);
    }
    EXPECT_EQ(qel_dyn_frame_count(top, base), 3u);
    EXPECT_EQ(qel_dyn_frame_count(top, top), 0u);
    // Numbering continues from the given depth, bottom frame first: 11, 12 and 13 for the three
    // frames. Starting from a loop, the depth is that of the nearest frame at or below it.
    qel_dyn_renumber_frames(top, base, 10);
    EXPECT_EQ(qel_dyn_frame_depth_at(top), 13);
    // Three steps down from the top loop pass the third frame and the second loop and land on the
    // second frame, hence 12.
    EXPECT_EQ(qel_dyn_frame_depth_at(top->parent->parent->parent), 12);
    // The caller supplies the number of frames, here 3, so the topmost frame gets 4 + 3 = 7.
    qel_dyn_renumber_frames_counted(top, base, 4, 3);
    EXPECT_EQ(qel_dyn_frame_depth_at(top), 7);
    // No frame lies at or below the base, which gives depth 0.
    EXPECT_EQ(qel_dyn_frame_depth_at(base), 0);
    qel_dynchain_free(top, nullptr);
}

// ---------------------------------------------------------------------------
// Node kinds.

TEST_F(ChainTest, NamespacePopDeliversValuesInOrder) {
    QelDynFrame *f = push_frame(ns_a);
    // A value already on the frame's stack, to show that delivered values land above it and leave
    // it alone.
    ASSERT_EQ(QelStack_PUSH(es.block, PyLong_FromLong(0)), 0);
    for (int n : {3, 12}) {
        SCOPED_TRACE(n);
        QelDynNode *ns = qel_dyn_push_ns(&es, Py_NewRef(ns_b));
        ASSERT_NE(ns, nullptr);
        EXPECT_EQ(es.namespace_, ns_b);
        for (int i = 1; i <= n; i++) ASSERT_EQ(QelStack_PUSH(es.block, PyLong_FromLong(i)), 0);
        // Values left in the node's segment are delivered to the segment below in their original
        // order, so the frame's stack then reads 0, 1, up to n.
        ASSERT_EQ(qel_dyn_pop_ns(&es, ns), 0) << take_typed_message();
        expect_synced("ns pop");
        EXPECT_EQ(es.namespace_, ns_a);
        ASSERT_EQ(f->stack->len, (size_t)n + 1);
        for (int i = 0; i <= n; i++) EXPECT_EQ(PyLong_AsLong(f->stack->objs[i]), i);
        // Removes the delivered values and leaves the initial 0, so the second round starts as the
        // first did.
        ASSERT_EQ(QelStack_Drop(es.block, n), 0);
    }
}

TEST_F(ChainTest, CollectPopHandsOutTheNamespaceAndDropsValues) {
    push_frame(ns_a);
    PyObject *coll = py_eval("lib.Namespace(None, None, ['x'])");
    ASSERT_NE(coll, nullptr);
    QelDynNode *node = qel_dyn_push_collect(&es, Py_NewRef(coll));
    ASSERT_NE(node, nullptr);
    PyObject *v = PyLong_FromLong(424242);
    ASSERT_EQ(QelStack_PUSH(es.block, Py_NewRef(v)), 0);
    // Both counts already include what the node holds. The namespace keeps its count because the
    // reference only changes hands, while the value loses one because it is dropped instead of
    // delivered.
    Py_ssize_t rc_v = Py_REFCNT(v), rc_c = Py_REFCNT(coll);
    PyObject *out = nullptr;
    ASSERT_EQ(qel_dyn_pop_collect(&es, node, &out), 0) << take_typed_message();
    expect_synced("collect pop");
    EXPECT_EQ(out, coll);
    EXPECT_EQ(Py_REFCNT(coll), rc_c);  // the node's reference moved to the caller
    EXPECT_EQ(Py_REFCNT(v), rc_v - 1);
    // Nothing reached the frame's stack; this is where a collecting pop differs from the plain
    // namespace pop.
    EXPECT_EQ(es.block[0]->len, 0u);
    Py_DECREF(out);
    Py_DECREF(coll);
    Py_DECREF(v);
}

TEST_F(ChainTest, ParamPushValidatesItsBindings) {
    push_frame(ns_a);
    PyObject *empty = PyDict_New();
    PyObject *list = PyList_New(0);
    // The three rejections are a missing dict, an object of another type and a dict with nothing
    // to bind. Each has to happen before a node reaches the chain.
    struct {
        PyObject *bindings;
        PyObject *type;
        std::string message;
    } cases[] = {
        {nullptr, PyExc_ValueError, "qel_dyn_push_param_dict: bindings is NULL"},
        {list, PyExc_TypeError, "qel_dyn_push_param_dict expected dict, got []"},
        {empty, PyExc_ValueError, "QelDynParam requires at least one binding"},
    };
    for (auto &c : cases) {
        QelDynNode *top = es.dyn_top;
        EXPECT_EQ(qel_dyn_push_param_dict(&es, c.bindings), nullptr);
        EXPECT_EQ(take_message(c.type), c.message);
        EXPECT_EQ(es.dyn_top, top);
    }
    Py_DECREF(empty);
    Py_DECREF(list);
}

TEST_F(ChainTest, ParamBindsRestoresAndDeletesUnsetNames) {
    push_frame(ns_a);
    PyObject *old_cell = QelSymbolicRef_New(nullptr, Py_False);
    ASSERT_NE(old_cell, nullptr) << take_typed_message();
    PyObject *refs = qel_context_param_refs(&ctx);
    ASSERT_NE(refs, nullptr);
    PyObject *x = PyUnicode_InternFromString("x"), *y = PyUnicode_InternFromString("y");
    // Only x is bound beforehand. The pop therefore has to take both routes: put a previous cell
    // back for x and remove the entry for y.
    ASSERT_EQ(PyDict_SetItem(refs, x, old_cell), 0);
    PyObject *bindings = Py_BuildValue("{OiOi}", x, 1, y, 2);
    ASSERT_NE(bindings, nullptr);
    QelDynNode *node = qel_dyn_push_param_dict(&es, bindings);
    ASSERT_NE(node, nullptr) << take_typed_message();
    expect_synced("param");
    EXPECT_EQ(node->caps, (uint32_t)QEL_DYNCAP_REENTER);
    ASSERT_NE(node->stack, nullptr);
    PyObject *cx = PyDict_GetItem(refs, x), *cy = PyDict_GetItem(refs, y);
    ASSERT_TRUE(cx && cy);
    // Binding installs a new cell instead of writing into the old one, so a holder of the old cell
    // does not see the temporary value.
    EXPECT_NE(cx, old_cell);
    PyObject *vx = QelRef_Deref(cx);
    EXPECT_EQ(PyLong_AsLong(vx), 1);
    Py_XDECREF(vx);
    ASSERT_EQ(QelStack_PUSH(es.block, PyLong_FromLong(5)), 0);
    ASSERT_EQ(qel_dyn_pop_param(&es, node), 0) << take_typed_message();
    expect_synced("param pop");
    // The same cell object returns, not an equal one.
    EXPECT_EQ(PyDict_GetItem(refs, x), old_cell);
    EXPECT_EQ(PyDict_GetItem(refs, y), nullptr);
    EXPECT_EQ(es.block[0]->len, 1u);  // the value was delivered below
    // A restore with an exception pending keeps that exception.
    node = qel_dyn_push_param_dict(&es, bindings);
    ASSERT_NE(node, nullptr);
    PyErr_SetString(PyExc_KeyError, "pending");
    // This restores the bindings without unlinking the node, which stays on the chain until
    // TearDown frees it. The quotes in the expected text come from KeyError, whose string form is
    // the repr of its argument.
    qel_dynparam_restore(&ctx, node);
    EXPECT_EQ(take_message(PyExc_KeyError), "'pending'");
    EXPECT_EQ(PyDict_GetItem(refs, y), nullptr);
    Py_DECREF(bindings);
    Py_DECREF(old_cell);
    Py_DECREF(x);
    Py_DECREF(y);
}

// A native iteration provider: an evaluated type whose step slot is set. Its
// close slot counts the closes.
int provider_closes = 0;
// The step is not run by these tests. Its presence in the slot is what marks the type as a native
// provider.
QelIterStepResult provider_step(QelEvalState *, PyObject *, PyObject *, PyObject **) { return QEL_ITER_ERROR; }
int provider_close(PyObject *) {
    provider_closes++;
    return 0;
}

QelEvaluatedTypeObject FakeProviderType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani_test.FakeProvider",
        .tp_basicsize = sizeof(PyObject),
        .tp_flags = Py_TPFLAGS_DEFAULT,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = PyType_GenericNew,
    },
    {},
    {provider_step, nullptr, provider_close, nullptr, nullptr, 0},
};

// Readies the type on each call, since a test may run alone or in any order; PyType_Ready returns
// at once for a type that is already ready. Returns a new reference, or null with an exception
// set.
PyObject *new_provider() {
    if (PyType_Ready(&FakeProviderType.type) < 0) return nullptr;
    return PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&FakeProviderType.type));
}

TEST_F(ChainTest, NextNodeClassifiesItsIterator) {
    push_frame(ns_a);
    // The dict itself is iterable but is not an iterator, so ns_b is classified as NONE below,
    // while the iterator made from a dict is SYNC. The object with only an __anext__ method is
    // ASYNC.
    PyObject *it = PyObject_GetIter(ns_a);
    PyObject *agen = py_eval("type('AsyncIt', (), {'__anext__': lambda self: None})()");
    PyObject *provider = new_provider();
    ASSERT_TRUE(it && agen && provider) << take_typed_message();
    struct {
        PyObject *iter;
        uint8_t kind;
    } cases[] = {{ns_b, QEL_IREQ_KIND_NONE},  {it, QEL_IREQ_KIND_SYNC},       {agen, QEL_IREQ_KIND_ASYNC},
                 {provider, QEL_IREQ_KIND_NATIVE}, {nullptr, QEL_IREQ_KIND_NONE}};
    for (auto &c : cases) {
        Py_ssize_t rc = c.iter ? Py_REFCNT(c.iter) : 0;
        ASSERT_EQ(qel_dyn_push_next_node(&es, c.iter, Py_None, 2), 0);
        expect_synced("next");
        QelDynNode *node = es.dyn_top;
        EXPECT_EQ(node->u.next.req.kind, c.kind);
        // For a native provider the request points at the slot table inside the type object; for
        // the other kinds it stays null.
        EXPECT_EQ(node->u.next.req.islots, c.kind == QEL_IREQ_KIND_NATIVE ? &FakeProviderType.qel_iter : nullptr);
        EXPECT_EQ(node->u.next.req.iter, c.iter);
        EXPECT_EQ(node->u.next.n, 2);
        if (c.iter) EXPECT_EQ(Py_REFCNT(c.iter), rc + 1);
        ASSERT_EQ(qel_dyn_next_abort_after_failed_attach(&es), 0);
        expect_synced("next removed");
        if (c.iter) EXPECT_EQ(Py_REFCNT(c.iter), rc);
    }
    // The frame is on top now, so the call has nothing of its kind to remove and must refuse
    // rather than take the frame.
    EXPECT_EQ(qel_dyn_next_abort_after_failed_attach(&es), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyn_next_abort_after_failed_attach: top is not NEXT");
    Py_DECREF(it);
    Py_DECREF(agen);
    Py_DECREF(provider);
}

TEST_F(ChainTest, UnlinkingANativeDelegationClosesTheProvider) {
    push_frame(ns_a);
    PyObject *provider = new_provider();
    ASSERT_NE(provider, nullptr) << take_typed_message();
    provider_closes = 0;
    // Popping leaves the delegate open; unlinking closes it, also with an
    // exception leaving the extent, which survives the close.
    QelDynNode *yf = qel_dyn_push_yield_from(&es, provider, QEL_YF_QEL_ITER);
    // The plain pop belongs to the case where the delegation is over, so it must not call the
    // close slot.
    ASSERT_EQ(qel_dyn_pop_yield_from(&es, yf), 0);
    EXPECT_EQ(provider_closes, 0);
    yf = qel_dyn_push_yield_from(&es, provider, QEL_YF_QEL_ITER);
    PyErr_SetString(PyExc_ValueError, "leaving");
    QelOpResult r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_RAISE, 0);
    EXPECT_EQ(r.kind, QEL_RES_NORMAL);
    EXPECT_EQ(take_message(PyExc_ValueError), "leaving");
    EXPECT_EQ(provider_closes, 1);
    expect_synced("yield-from unlinked");
    yf = qel_dyn_push_yield_from(&es, provider, QEL_YF_QEL_ITER);
    ASSERT_EQ(qel_dyn_unlink_yield_from(&es, yf), 0);
    EXPECT_EQ(provider_closes, 2);
    // After three delegations only the test's reference remains, so each node released its hold,
    // whether it was popped or unlinked.
    EXPECT_EQ(Py_REFCNT(provider), 1);
    Py_DECREF(provider);
}

TEST_F(ChainTest, ReceiversBelowTheTopAreSplicedOut) {
    push_frame(ns_a);
    // From the bottom the chain becomes frame, NEXT, YIELD_FROM, frame, LOOP. Both receivers are
    // then taken out from under the live frame and loop, which must keep working.
    ASSERT_EQ(qel_dyn_push_next_node(&es, ns_a, nullptr, 1), 0);
    QelDynNode *next = es.dyn_top;
    QelDynNode *yf = qel_dyn_push_yield_from(&es, ns_b, QEL_YF_PY_ASYNC_GEN);
    ASSERT_NE(yf, nullptr);
    // The node owns this reference. The pointer read back below is borrowed until the test takes
    // one of its own, so the value can still be inspected after the node has let go.
    yf->u.yield_from.inflight = PyLong_FromLong(99999);
    PyObject *inflight = yf->u.yield_from.inflight;
    QelDynFrame *f = push_frame(ns_b);
    ASSERT_NE(qel_dyn_push_loop(&es, 1, 2), nullptr);
    // The inner frame is armed with the node's resume kind; it is disarmed.
    f->u.frame.resume_kind = &kCountingKind;
    yf->u.yield_from.resume = &kCountingKind;
    ASSERT_EQ(es.frame, f);
    // Counted with the inner frame already holding ns_b, so the drop of one is the delegate
    // reference of the removed node and not the frame's.
    Py_ssize_t rc_b = Py_REFCNT(ns_b);
    Py_INCREF(inflight);
    ASSERT_EQ(qel_dyn_unlink_yield_from(&es, yf), 0) << take_typed_message();
    expect_synced("yield-from spliced");
    EXPECT_EQ(f->u.frame.resume_kind, nullptr);
    EXPECT_EQ(Py_REFCNT(inflight), 1);  // only the in-flight awaitable was released
    EXPECT_EQ(Py_REFCNT(ns_b), rc_b - 1);
    Py_DECREF(inflight);
    qel_dyn_unlink_next_node(&es, next);
    expect_synced("next spliced");
    // With both receivers gone, the inner frame's parent is the outer frame again.
    EXPECT_EQ(f->parent->kind, QEL_DYN_FRAME);
    EXPECT_EQ(qel_dyn_unlink_yield_from(&es, nullptr), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyn_unlink_yield_from: invalid arguments");
}

TEST_F(ChainTest, YieldFromPopLeavesTheDelegateOpen) {
    push_frame(ns_a);
    QelDynNode *yf = qel_dyn_push_yield_from(&es, ns_b, QEL_YF_PY_ASYNC_ITER);
    ASSERT_NE(yf, nullptr);
    // Arms the current frame on behalf of the node. The pop has to undo this, or the frame would
    // keep a step for a delegation that no longer exists.
    qel_dyn_yield_from_set_resume(&es, yf, &kCountingKind);
    EXPECT_EQ(es.frame->u.frame.resume_kind, &kCountingKind);
    ASSERT_EQ(qel_dyn_pop_yield_from(&es, yf), 0);
    expect_synced("yf pop");
    EXPECT_EQ(es.frame->u.frame.resume_kind, nullptr);
}

TEST_F(ChainTest, ForeachPopDisarmsOnlyTheStoreStep) {
    // The first kind is the one the foreach pop takes off the frame. The second is foreign, and it
    // must still be armed after the pop, because the loop does not own it.
    for (const QelResumeKind *kind : {&qel_foreach_store_resume_kind, &kCountingKind}) {
        QelDynFrame *f = push_frame(ns_a);
        QelDynNode *node = qel_dyn_push_foreach(&es, 1, 2);
        ASSERT_NE(node, nullptr);
        node->u.foreach.result = PyLong_FromLong(5);
        f->u.frame.resume_kind = kind;
        resume_clears = 0;
        ASSERT_EQ(qel_dyn_pop_foreach(&es, node), 0);
        expect_synced("foreach pop");
        EXPECT_EQ(resume_clears, 0);  // disarming never calls the clear operation
        EXPECT_EQ(f->u.frame.resume_kind, kind == &kCountingKind ? kind : nullptr);
        // Disarmed by hand before the frame goes, since freeing an armed frame runs its clear
        // operation.
        f->u.frame.resume_kind = nullptr;
        ASSERT_EQ(qel_dyn_pop_frame(&es), 0);
    }
}

TEST_F(ChainTest, DelimFreesItsSliceHeldFrameAndSavedStep) {
    push_frame(ns_a);
    // The baseline for two references added next, one through the frame at the bottom of the slice
    // and one through the held frame.
    Py_ssize_t rc = Py_REFCNT(ns_b);
    QelDynNode *slice = qel_dynframe_new(nullptr, nullptr, Py_NewRef(ns_b));
    slice = qel_dyntry_new(slice, 1);
    QelDynFrame *held = qel_dynframe_new(nullptr, nullptr, Py_NewRef(ns_b));
    int state = 0;
    QelDynNode *d = qel_dyn_push_delim(&es, QEL_DELIM_INPLACE, slice, 4, held, nullptr);
    ASSERT_NE(d, nullptr);
    d->flags |= QEL_DYNF_HOLDS_RETURN_FRAME;
    // A step saved in the delimiter is owned by it, so freeing the delimiter has to run the clear
    // operation although no frame is armed with it.
    d->u.delim.saved_resume_kind = &kCountingKind;
    d->u.delim.saved_resume_state = &state;
    Visits v;
    EXPECT_EQ(qel_dynnode_traverse(d, record_visit, &v), 0);
    // Two visits, one by way of the slice and one by way of the held frame. The collector needs
    // one visit per owned reference, so a single visit would be as wrong as none.
    EXPECT_EQ(std::count(v.seen.begin(), v.seen.end(), ns_b), 2);
    EXPECT_EQ(Py_REFCNT(ns_b), rc + 2);
    resume_clears = 0;
    ASSERT_EQ(qel_dyn_pop_delim(&es, d), 0);
    expect_synced("delim pop");
    EXPECT_EQ(resume_clears, 1);
    EXPECT_EQ(Py_REFCNT(ns_b), rc);
}

TEST_F(ChainTest, TryPopGivesBackTheSavedHandledException) {
    push_frame(ns_a);
    QelDynNode *node = qel_dyn_push_try(&es, 3);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->u.try_.enabled, 1);
    PyObject *exc = PyObject_CallFunction(PyExc_ValueError, "s", "saved");
    // The node owns what is stored here: the type gets a new reference and the only reference to
    // the exception moves in. The exc_saved mark goes with them.
    node->u.try_.saved.type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    node->u.try_.saved.value = exc;
    node->u.try_.exc_saved = 1;
    ASSERT_EQ(qel_dyn_pop_try(&es, node), 0);
    // Popping moves the saved exception into the thread's handled slot, which keeps it alive. That
    // is why exc can still be compared after the node is gone.
    PyObject *handled = PyErr_GetHandledException();
    EXPECT_EQ(handled, exc);
    Py_XDECREF(handled);
    // The handled exception belongs to the thread, not to the chain, so it would otherwise stay
    // set for later tests.
    PyErr_SetHandledException(nullptr);
}

TEST_F(ChainTest, UnlinkSettlesObligations) {
    push_frame(ns_a);
    PyObject *value = PyLong_FromLong(31337);
    // VALUE with event NONE: pushed below. With another event: dropped.
    for (int event : {QEL_XFER_EVENT_NONE, QEL_XFER_EVENT_BREAK}) {
        QelDynNode *w = qel_dyn_push_wind(&es, nullptr, nullptr);
        ASSERT_NE(w, nullptr);
        w->u.wind.ob.kind = QEL_OB_VALUE;
        w->u.wind.ob.u.value = Py_NewRef(value);
        // Includes the node's reference. With NONE the reference moves to the stack below and the
        // count stays; with BREAK the value has no receiver and the count falls by one.
        Py_ssize_t rc = Py_REFCNT(value);
        QelOpResult r = qel_dyn_unlink_top(&es, event, 0);
        EXPECT_EQ(r.kind, QEL_RES_NORMAL);
        expect_synced("wind unlinked");
        if (event == QEL_XFER_EVENT_NONE) {
            EXPECT_EQ(Py_REFCNT(value), rc);
            EXPECT_EQ(QelStack_Peek(*es.block), value);
            // Takes the delivered value off again, so the next round starts with an empty stack.
            ASSERT_EQ(QelStack_Drop1(es.block), 0);
        } else {
            EXPECT_EQ(Py_REFCNT(value), rc - 1);
        }
    }
    // A stored exception is raised again for NONE and RAISE, with a new
    // exception taking it as its context.
    QelDynNode *w = qel_dyn_push_wind(&es, nullptr, nullptr);
    PyObject *stored = PyObject_CallFunction(PyExc_KeyError, "s", "stored");
    w->u.wind.ob.kind = QEL_OB_EXCEPTION;
    w->u.wind.ob.u.exc.type = Py_NewRef(PyExc_KeyError);
    w->u.wind.ob.u.exc.value = Py_NewRef(stored);
    // Both exceptions exist at once: the stored one in the node and this one pending. The newer
    // one wins, and the stored one must survive as its context rather than be lost.
    PyErr_SetString(PyExc_TypeError, "fresh");
    QelOpResult r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_RAISE, 0);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    PyObject *raised = PyErr_GetRaisedException();
    ASSERT_NE(raised, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(raised, PyExc_TypeError));
    PyObject *context = PyException_GetContext(raised);
    EXPECT_EQ(context, stored);
    Py_XDECREF(context);
    Py_DECREF(raised);
    Py_DECREF(stored);
    // A stored return with nobody to resume it.
    w = qel_dyn_push_wind(&es, nullptr, nullptr);
    w->u.wind.ob.kind = QEL_OB_RETURN;
    // The return path is left as the push set it, so nothing says who should resume. Losing the
    // value silently would hide an interrupted return, so the unlink raises.
    w->u.wind.ob.u.ret.value = Py_NewRef(value);
    r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_NONE, 0);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_message(PyExc_SystemError), "a stored return was unlinked with no one to resume it");
    // ... and with one.
    w = qel_dyn_push_wind(&es, nullptr, nullptr);
    w->u.wind.ob.kind = QEL_OB_RETURN;
    w->u.wind.ob.u.ret.value = Py_NewRef(value);
    w->u.wind.ob.u.ret.path = QEL_PENDING_RETURN_FRAME;
    QelObligation out{};
    // The taking variant moves the obligation out to the caller, who then owns the value and has
    // to resume or clear it.
    r = qel_dyn_unlink_top_take(&es, QEL_XFER_EVENT_NONE, 0, &out);
    EXPECT_EQ(r.kind, QEL_RES_NORMAL);
    EXPECT_EQ(out.kind, QEL_OB_RETURN);
    EXPECT_EQ(out.u.ret.value, value);
    qel_dyn_ob_clear(&out);
    EXPECT_EQ(out.kind, QEL_OB_NONE);
    expect_synced("after obligations");
    Py_DECREF(value);
}

TEST_F(ChainTest, WithLeaveWithoutExitBookkeeping) {
    push_frame(ns_a);
    // Never entered (the enter step failed): the pop undoes it.
    QelDynNode *w = qel_dyn_push_with_provisional(&es, Py_NewRef(ns_b), Py_NewRef(ns_b), Py_NewRef(ns_b), 3,
                                                  Py_NewRef(Py_None), 11, 1);
    ASSERT_NE(w, nullptr);
    // The node has not been marked as entered, so leaving it must only release what it holds and
    // undo the entry bookkeeping. No exit runs, which matters because a dict has none to call.
    ASSERT_EQ(qel_dyn_pop_with(&es, w), 0) << take_typed_message();
    expect_synced("with rolled back");
    // A single-shot node whose exit ran in another copy skips it and resumes.
    w = qel_dyn_push_with_provisional(&es, Py_NewRef(ns_b), Py_NewRef(ns_b), Py_NewRef(ns_b), 0,
                                      Py_NewRef(Py_None), 11, 1);
    w->u.with.entered = 1;
    // The cell is shared between copies of a single-shot node. A cell holding a value means that
    // the exit has already run; an empty cell means that it has not.
    w->u.with.exit_done = QelSymbolicRef_New(nullptr, Py_True);
    EXPECT_EQ(qel_dyn_with_single_exit_done(w), 1);
    QelOpResult r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_NONE, 0);
    EXPECT_EQ(r.kind, QEL_RES_NORMAL);
    // 11 is the program counter given at the push; with the exit skipped, execution continues
    // there.
    EXPECT_EQ(es.pc, 11u);
    expect_synced("with skipped");
    // An abandoned in-flight exit marks the shared cell.
    w = qel_dyn_push_with_provisional(&es, Py_NewRef(ns_b), Py_NewRef(ns_b), Py_NewRef(ns_b), 0,
                                      Py_NewRef(Py_None), 11, 1);
    PyObject *cell = QelSymbolicRef_New(nullptr, nullptr);
    // The node gets its own reference, so the test can still look into the cell after the node has
    // been freed.
    w->u.with.exit_done = Py_NewRef(cell);
    // Marks the exit as started but not finished. If the unlink left the cell empty, another copy
    // could run the same exit again.
    w->u.with.phase = 1;
    EXPECT_EQ(qel_dyn_with_single_exit_done(w), 0);
    r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_RAISE, 0);
    EXPECT_EQ(r.kind, QEL_RES_NORMAL);
    EXPECT_EQ(QelRef_IsEmpty(cell), 0);
    Py_DECREF(cell);
}

TEST(ChainGen, TraversalSeesKeepaliveOwnerAndParkedSpan) {
    PyObject *owner = PyList_New(0);
    PyObject *ns = PyDict_New();
    QelDynNode *gen = qel_dyngen_new(owner);
    QelDynNode *bottom = qel_dynframe_new(gen, nullptr, Py_NewRef(ns));
    // A parked span is reached through its top node, and its bottom node has the GEN node as
    // parent. Walking the span therefore ends at the GEN node itself.
    gen->u.gen.active = qel_dynloop_new(bottom, 1, 2);
    Visits v;
    EXPECT_EQ(qel_dynnode_traverse(gen, record_visit, &v), 0);
    // Reporting a reference the node does not own would make the collector subtract one too many
    // from the owner's count.
    EXPECT_FALSE(visited(v, owner));  // no strong reference without keepalive
    EXPECT_TRUE(visited(v, ns));
    gen->flags |= QEL_DYNF_GEN_KEEPALIVE;
    // The flag and the reference go together: once the flag is set, the node owns the owner,
    // reports it in traversal and releases it at the end.
    gen->u.gen.owner = Py_NewRef(owner);
    v.seen.clear();
    EXPECT_EQ(qel_dynnode_traverse(gen, record_visit, &v), 0);
    EXPECT_TRUE(visited(v, owner));
    qel_dyngen_release(gen);
    EXPECT_EQ(Py_REFCNT(owner), 1);
    EXPECT_EQ(Py_REFCNT(ns), 1);
    Py_DECREF(owner);
    Py_DECREF(ns);
}

TEST(ChainGen, ReleaseCountsAndUnderflow) {
    PyObject *owner = PyList_New(0);
    QelDynNode *gen = qel_dyngen_new(owner);
    ASSERT_NE(gen, nullptr);
    EXPECT_EQ(gen->caps, 0x400u);
    EXPECT_EQ(gen->u.gen.base_depth, 0xFFFF);
    // A parked span of three nodes and a keepalive reference.
    QelDynNode *span = qel_dynframe_new(gen, nullptr, Py_NewRef(owner));
    span = qel_dyntry_new(span, 1);
    span = qel_dynframe_new(span, nullptr, nullptr);
    gen->u.gen.active = span;
    gen->flags |= QEL_DYNF_GEN_KEEPALIVE;
    // The owner pointer was stored without a reference at creation, so turning it into a keepalive
    // takes one now.
    Py_INCREF(owner);
    // The node starts with a count of 1. This makes it 2, so the first release returns to 1 and
    // frees nothing.
    qel_dyngen_acquire(gen);
    qel_dyngen_release(gen);
    EXPECT_EQ(gen->u.gen.refcount, 1u);
    // The three are the test's own reference, the one held as namespace by the bottom frame of the
    // span, and the keepalive.
    EXPECT_EQ(Py_REFCNT(owner), 3);
    qel_dyngen_release(gen);  // frees the span and the keepalive
    EXPECT_EQ(Py_REFCNT(owner), 1);
    EXPECT_FALSE(PyErr_Occurred());

    // A GEN node still counted by its generator outlives the chain it was
    // installed on, without a link into it.
    gen = qel_dyngen_new(nullptr);
    // The count is now 2, one for the generator and one for the chain the node is installed on.
    // Freeing that chain gives up one of them.
    qel_dyngen_acquire(gen);
    gen->parent = qel_dyntry_new(nullptr, 1);
    QelDynNode *above = qel_dynframe_new(gen, nullptr, nullptr);
    qel_dynchain_free(above, nullptr);
    EXPECT_EQ(gen->u.gen.refcount, 1u);
    // The TRY below was freed with the chain, so a link left here would dangle.
    EXPECT_EQ(gen->parent, nullptr);
    qel_dyngen_release(gen);

    gen = qel_dyngen_new(nullptr);
    // Forced to zero so that the release has nothing to give up. It has to report this instead of
    // wrapping the counter or freeing the node.
    gen->u.gen.refcount = 0;
    qel_dyngen_release(gen);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyngen_release: refcount underflow");
    EXPECT_EQ(gen->kind, QEL_DYN_GEN);  // still allocated
    qel_dyngen_free(gen);
    Py_DECREF(owner);
}

// ---------------------------------------------------------------------------
// Freeing and traversal.

TEST(ChainFree, HundredThousandNodesFreeWithoutRecursion) {
    PyObject *ns = PyDict_New();
    QelDynNode *top = nullptr;
    for (int i = 0; i < 100000; i++) {
        QelDynNode *n = i % 3 == 0 ? qel_dynframe_new(top, nullptr, Py_NewRef(ns))
                        : i % 3 == 1 ? qel_dyntry_new(top, 1)
                                     : qel_dyngen_new(nullptr);
        ASSERT_NE(n, nullptr);
        // The GEN constructor takes an owner and not a parent, so the link is set by hand.
        if (n->kind == QEL_DYN_GEN) n->parent = top;
        top = n;
    }
    // A delimiter holding a long slice of its own, and a GEN parking one.
    QelDynNode *held = nullptr;
    for (int i = 0; i < 50000; i++) held = qel_dynloop_new(held, 1, 2);
    top = qel_dyndelim_new(top, QEL_DELIM_INPLACE, held, 0, nullptr, nullptr);
    QelDynNode *gen = qel_dyngen_new(nullptr);
    QelDynNode *span = gen;
    // The span grows upward from the GEN node, so its lowest frame has that node as parent. The
    // free has to stop there and not go round in a circle.
    for (int i = 0; i < 50000; i++) span = qel_dynframe_new(span, nullptr, nullptr);
    gen->u.gen.active = span;
    gen->parent = top;
    top = gen;
    // Frames are made for i = 0, 3, up to 99999, which is 33334 of them, each holding one
    // reference besides the test's own.
    EXPECT_EQ(Py_REFCNT(ns), 1 + 33334);
    qel_dynchain_free(top, nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(Py_REFCNT(ns), 1);
    Py_DECREF(ns);
}

TEST_F(ChainTest, TraversalVisitsEveryOwnedReference) {
    // One separate object for each kind of holder, so a missing visit can be traced to a
    // particular field: function, frame stack, the two WIND arguments, the obligation and the WITH
    // node.
    PyObject *objs[6];
    for (auto &o : objs) o = PyList_New(0);
    PyObject *code = py_eval("lib.Code(S(None, (), ()), [(O.RETURN_CONST, None)])");
    ASSERT_NE(code, nullptr);
    QelDynFrame *f = push_frame(ns_a, reinterpret_cast<QelCode *>(code));
    f->u.frame.fn = Py_NewRef(objs[0]);
    ASSERT_EQ(QelStack_PUSH(es.block, Py_NewRef(objs[1])), 0);
    QelDynNode *w = qel_dyn_push_wind(&es, objs[2], objs[3]);
    w->u.wind.ob.kind = QEL_OB_VALUE;
    w->u.wind.ob.u.value = Py_NewRef(objs[4]);
    QelDynNode *with = qel_dyn_push_with_provisional(&es, Py_NewRef(objs[5]), Py_NewRef(objs[5]),
                                                     Py_NewRef(objs[5]), 0, Py_NewRef(Py_None), 0, 0);
    ASSERT_NE(with, nullptr);
    QelDynNode *fin = qel_dyn_push_finally(&es, 1);
    // The node owns this exception; the pointer read back below is borrowed and is valid only
    // until the chain is freed.
    fin->u.finally_.handling.value = PyObject_CallNoArgs(PyExc_ValueError);
    PyObject *handling = fin->u.finally_.handling.value;
    Visits v;
    EXPECT_EQ(qel_dynchain_traverse(es.dyn_top, nullptr, record_visit, &v), 0);
    for (PyObject *o : {objs[0], objs[1], objs[2], objs[3], objs[4], objs[5], code, ns_a, handling})
        EXPECT_TRUE(visited(v, o));
    // Stopping at a node leaves it and everything below unvisited.
    Visits partial;
    // Stopping at the WIND covers just the FINALLY and WITH nodes above it. This is how a caller
    // can traverse one part of a chain without reporting the rest.
    EXPECT_EQ(qel_dynchain_traverse(es.dyn_top, w, record_visit, &partial), 0);
    EXPECT_FALSE(visited(partial, objs[2]));
    EXPECT_FALSE(visited(partial, code));
    EXPECT_TRUE(visited(partial, objs[5]));
    // A visit result other than 0 stops the walk and is returned.
    auto stop = [](PyObject *, void *) -> int { return 7; };
    EXPECT_EQ(qel_dynchain_traverse(es.dyn_top, nullptr, stop, nullptr), 7);
    EXPECT_EQ(qel_dynchain_traverse(nullptr, nullptr, stop, nullptr), 0);
    qel_dynchain_free(es.dyn_top, nullptr);
    // Resets the state after the chain is gone, so TearDown does not free the same nodes a second
    // time.
    es = QelEvalState{};
    for (auto &o : objs) {
        // Only the test's reference is left on each list, so the objects the traversal reported
        // were released by the free as well.
        EXPECT_EQ(Py_REFCNT(o), 1);
        Py_DECREF(o);
    }
    Py_DECREF(code);
}

}  // namespace
