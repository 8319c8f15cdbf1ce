// C-level tests of the value stack: growth, the block free list, the pops and
// tail moves (which never look below their segment), the gathering of a call
// window, steal holders and the inline fast forms. Every test checks that the reference counts of the
// values it pushed come back, so a leaked or over-released value fails it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stack.h"
#include "support.h"

namespace {

using namespace qel_test;

// Expects the pending exception to be of the given class with the given text.
#define EXPECT_RAISED(exc_type, text)             \
    do {                                          \
        Raised r_ = take_raised();                \
        EXPECT_EQ(r_.type, (exc_type));           \
        EXPECT_EQ(r_.message, std::string(text)); \
    } while (0)

// Distinct objects owned by the test (reference count 1 each while the test
// holds them alone), checked for their counts when the test ends.
struct Values {
    // Holds one reference per object, taken when the object is made. Segments, tuples and holders
    // add to that count, so a value stored in a single slot reads as 2.
    std::vector<PyObject *> objs;
    // Starts at 7000000, far outside the range of small integers that the interpreter shares, so
    // each call gives a new object with a count of 1. Values v(3) holds 7000000, 7000001 and
    // 7000002.
    explicit Values(size_t n) {
        for (size_t i = 0; i < n; i++) objs.push_back(PyLong_FromLong(7000000 + long(i)));
    }
    ~Values() {
        for (PyObject *o : objs) Py_DECREF(o);
    }
    // Gives a borrowed pointer without a range check. A test that passes it to a stealing push
    // must first take a reference with Py_INCREF, or the push would consume the one held here.
    PyObject *operator[](size_t i) const { return objs[i]; }
    // True when every value is held by the test alone again.
    bool all_released() const {
        // Compares with exactly 1, the reference held by this struct. A count of 2 here means that
        // one segment slot, tuple, dict or holder still has the value.
        for (PyObject *o : objs)
            if (Py_REFCNT(o) != 1) return false;
        return true;
    }
};

// A stand-in for a chain node: the slot that holds its segment and the inline
// segment it embeds.
struct Node {
    // Null means that the node has no segment yet, and the first push then puts one here. Growth
    // can replace the pointer, so a copy taken before a push may no longer be the current segment.
    QelSegment *stack = nullptr;
    // Storage for the inline segment lives in the node itself, so a segment pointer into it is
    // valid only as long as the node is.
    QelInlineSegment iseg;
    // Gives the address of the slot rather than the segment, so that a push can store a grown
    // segment in it. The back links hold this address too, which ties them to the node staying
    // where it is.
    QelSegment **block() { return &stack; }
    // Returns the node so that the link can be set in the same statement, as in
    // node.with_inline().over(lower).
    Node &with_inline() {
        stack = qel_inline_segment_init(&iseg);
        return *this;
    }
    // Links this node's segment above `below`'s block.
    Node &over(Node &below) {
        // Needs a segment in this node already, so with_inline or a push comes first. The node
        // below may still have a null slot, because just the address of the slot is stored and not
        // its present content.
        stack->back = below.block();
        return *this;
    }
    // Pushes the half-open range from..to, so (v, 3, 5) pushes v3 and v4, and adds one reference
    // to each. A failing ASSERT_EQ returns from this helper alone; the calling test goes on after
    // it.
    void push_refs(const Values &v, size_t from, size_t to) {
        for (size_t i = from; i < to; i++) ASSERT_EQ(QelStack_PushRef(block(), v[i]), 0);
    }
    // Frees what a test left in the slot. A test that releases by hand in order to check counts
    // sets the slot to null first, or a heap block would be released twice. Nodes declared after
    // their Values are destroyed before them.
    ~Node() { QelStack_Release(stack); }
};

// The values of a segment, deepest first.
std::vector<PyObject *> contents(const QelSegment *seg) {
    // A missing segment reads as an empty list. The pointers are borrowed, so a snapshot changes
    // no reference count and must not outlive the values in it.
    if (!seg) return {};
    return std::vector<PyObject *>(seg->objs, seg->objs + seg->len);
}

// Swaps the host's raw-free memory domain for one whose allocations and
// reallocations fail on demand, so the stack's allocation failures can be
// reached; everything else goes to the saved allocator.
struct FailingAllocator {
    // The table that was active before the swap. It is static because the hooks are plain
    // functions that are given a null context, which also means that just one instance can be in
    // use at a time.
    static inline PyMemAllocatorEx saved;
    // Set by the test after construction, so that the swap alone changes nothing. While it is
    // false the hooks pass each request on to the saved allocator.
    static inline bool failing = false;

    // Fails by returning null without raising, as an allocator does. The exceptions the tests then
    // look for are therefore raised by the stack code itself.
    static void *malloc_(void *ctx, size_t n) {
        return failing ? nullptr : saved.malloc(saved.ctx, n);
    }
    static void *calloc_(void *ctx, size_t n, size_t size) {
        return failing ? nullptr : saved.calloc(saved.ctx, n, size);
    }
    // Returning null leaves the old memory at p untouched, as a failed realloc must. The test
    // relies on this when it reads the full block again after its growth has failed.
    static void *realloc_(void *ctx, void *p, size_t n) {
        return failing ? nullptr : saved.realloc(saved.ctx, p, n);
    }
    // Forwards even while failures are switched on, since memory obtained earlier must still be
    // released to the allocator that gave it.
    static void free_(void *ctx, void *p) { saved.free(saved.ctx, p); }

    FailingAllocator() {
        // The saved table has to be filled before the hooks are installed, because they forward
        // through it from the first call on. Just the PyMem_Malloc domain is swapped, so the
        // object domain can still supply exception objects.
        PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &saved);
        PyMemAllocatorEx mine = {nullptr, malloc_, calloc_, realloc_, free_};
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mine);
    }
    ~FailingAllocator() {
        // Clears the static switch as well as restoring the table, so that a later instance starts
        // by forwarding. Memory can cross the swap in both directions because the hooks hand out
        // blocks from the saved allocator.
        failing = false;
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved);
    }
};

// Each test starts and ends with an empty free list, so that tests of block
// reuse see only their own blocks.
class Stack : public testing::Test {
  protected:
    void SetUp() override { qelvani_stack_clear(nullptr); }
    // Runs after the locals of the test body are gone, so blocks returned by the destructors of
    // its nodes are cleared too. A test must take each exception it causes; one left pending fails
    // here and is then cleared, so that it cannot disturb the next test.
    void TearDown() override {
        qelvani_stack_clear(nullptr);
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
    }
};

}  // namespace

// Growth.

TEST_F(Stack, NinthPushSpillsInlineSegmentIntoBlock) {
    Values v(9);
    Node lower;
    lower.with_inline();
    Node node;
    node.with_inline().over(lower);
    // Remembered because the ninth push replaces node.stack, while the checks below still look at
    // the inline segment it left behind.
    QelSegment *inline_seg = node.stack;
    node.push_refs(v, 0, 8);
    // Eight values in eight slots are full but not yet grown: a push makes room when it finds
    // none, not in advance. Duplicate differs, as its own test shows.
    EXPECT_EQ(node.stack, inline_seg);
    // Uses the inline fast push, which has to reach the same growth path as the full one when no
    // slot is free.
    ASSERT_EQ(qel_stack_push_ref_fast(node.block(), v[8]), 0);

    QelSegment *block = node.stack;
    ASSERT_NE(block, inline_seg);
    EXPECT_EQ(block->max, 16u);
    // The link to the lower node must move along with the values, or the chain below would be cut
    // off by the spill.
    EXPECT_EQ(block->back, lower.block());
    EXPECT_EQ(contents(block), v.objs);
    // The block has taken over the eight references. A length left on the inline segment would
    // make them count as held twice, and releasing both would drop them twice.
    EXPECT_EQ(inline_seg->len, 0u);
    EXPECT_EQ(inline_seg->back, nullptr);
    // Released by hand so that the counts can be checked while v is still alive; the null keeps
    // the node's destructor from releasing the block again.
    QelStack_Release(node.stack);
    node.stack = nullptr;
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, GrowthDoublesUpToTheLimit) {
    // From no segment the first push takes a 16-slot block; from an inline
    // segment the ninth spills into one. Then the capacity doubles.
    struct {
        const char *start;
        bool with_inline;
    } cases[] = {{"no segment", false}, {"inline segment", true}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.start);
        // One value more than the limit of 1024: the loop below fills the segment, and the last
        // value is left for the pushes that must fail.
        Values v(1025);
        Node node;
        if (c.with_inline) node.with_inline();
        std::vector<size_t> seen;
        for (size_t i = 0; i < 1024; i++) {
            ASSERT_EQ(QelStack_PushRef(node.block(), v[i]), 0) << i;
            // Records a capacity only when it differs from the last one seen. From no segment,
            // pushes 1 to 16 add just 16 and push 17 adds 32.
            if (seen.empty() || seen.back() != node.stack->max) seen.push_back(node.stack->max);
        }
        std::vector<size_t> expected = {16, 32, 64, 128, 256, 512, 1024};
        // The inline start has one more step in front: 8 for the first eight pushes, then 16 from
        // the ninth.
        if (c.with_inline) expected.insert(expected.begin(), 8);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(contents(node.stack), std::vector<PyObject *>(v.objs.begin(), v.objs.end() - 1));

        // The 1025th push fails; the stealing push releases its value, the
        // borrowing one takes no reference.
        Py_INCREF(v[1024]);
        EXPECT_EQ(QelStack_PUSH(node.block(), v[1024]), -1);
        EXPECT_RAISED(PyExc_RuntimeError, "segment cannot grow over limit");
        EXPECT_EQ(Py_REFCNT(v[1024]), 1);
        // The borrowing push is checked without an INCREF before it. The count is 1 on both sides
        // of the failure, so a reference either taken and kept or wrongly released would show.
        EXPECT_EQ(QelStack_PushRef(node.block(), v[1024]), -1);
        EXPECT_RAISED(PyExc_RuntimeError, "segment cannot grow over limit");
        EXPECT_EQ(Py_REFCNT(v[1024]), 1);
        // Gives the fast stealing push a reference of its own to consume. all_released at the end
        // proves that the failure gave it back, taking the count from 2 to 1.
        Py_INCREF(v[1024]);
        EXPECT_EQ(qel_stack_push_steal_fast(node.block(), v[1024]), -1);
        EXPECT_RAISED(PyExc_RuntimeError, "segment cannot grow over limit");
        EXPECT_EQ(node.stack->len, 1024u);
        QelStack_Release(node.stack);
        node.stack = nullptr;
        EXPECT_TRUE(v.all_released());
    }
}

TEST_F(Stack, PushStealsAndPushRefBorrows) {
    Values v(2);
    Node node;
    // The extra reference is the one handed over to QelStack_PUSH. Both values then end at 2, one
    // for the test and one for the slot, though v0 got there by transfer and v1 by the push taking
    // its own.
    Py_INCREF(v[0]);
    ASSERT_EQ(QelStack_PUSH(node.block(), v[0]), 0);
    ASSERT_EQ(QelStack_PushRef(node.block(), v[1]), 0);
    EXPECT_EQ(Py_REFCNT(v[0]), 2);
    EXPECT_EQ(Py_REFCNT(v[1]), 2);
    EXPECT_EQ(contents(node.stack), v.objs);
    QelStack_Release(node.stack);
    node.stack = nullptr;
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, PushWithoutBlockFails) {
    Values v(1);
    Py_INCREF(v[0]);
    // A stealing push consumes its reference even when there is no block at all: the count goes
    // from 1 to 2 by the INCREF and back to 1 here. Callers therefore must not release the value
    // after a failure.
    EXPECT_EQ(QelStack_PUSH(nullptr, v[0]), -1);
    EXPECT_RAISED(PyExc_RuntimeError, "stack push without a block");
    EXPECT_EQ(QelStack_PushRef(nullptr, v[0]), -1);
    EXPECT_RAISED(PyExc_RuntimeError, "stack push without a block");
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, DuplicateCopiesTopValuesInOrder) {
    Values v(3);
    Node node;
    node.push_refs(v, 0, 3);
    // A count of zero succeeds and adds nothing, so the next call still sees v0 v1 v2 and appends
    // copies of the top two, v1 and v2, in their old order.
    ASSERT_EQ(QelStack_Duplicate(node.block(), 0), 0);
    ASSERT_EQ(QelStack_Duplicate(node.block(), 2), 0);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0], v[1], v[2], v[1], v[2]}));
    // One reference for the test and one for each of the two slots that now hold v1.
    EXPECT_EQ(Py_REFCNT(v[1]), 3);
    QelStack_Release(node.stack);
    node.stack = nullptr;
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, DuplicateNeverLeavesSegmentExactlyFull) {
    // len + n equal to max grows first: an inline segment with 6 values and
    // n = 2 spills; a full-capacity segment cannot grow and fails.
    Values v(1024);
    Node small;
    small.with_inline();
    small.push_refs(v, 0, 6);
    // 6 + 2 equals the inline capacity of 8, which already counts as too small, so the values move
    // to a 16-slot block. Eight single pushes would have stayed inline.
    ASSERT_EQ(QelStack_Duplicate(small.block(), 2), 0);
    EXPECT_EQ(small.stack->max, 16u);
    EXPECT_EQ(small.stack->len, 8u);

    Node big;
    // Starts from no segment and doubles on the way; the 513th push takes the capacity from 512 to
    // 1024, where it can grow no further.
    big.push_refs(v, 0, 1021);
    ASSERT_EQ(big.stack->max, 1024u);
    ASSERT_EQ(QelStack_Duplicate(big.block(), 2), 0);  // 1021 + 2 < 1024
    EXPECT_EQ(big.stack->len, 1023u);
    // Takes the two copies off again, so that the failing call starts from 1021 values as well.
    ASSERT_EQ(QelStack_Drop(big.block(), 2), 0);
    EXPECT_EQ(QelStack_Duplicate(big.block(), 3), -1);  // 1021 + 3 reaches 1024
    EXPECT_RAISED(PyExc_RuntimeError, "segment cannot grow over limit");
    // The capacity is settled before copying starts, so a failed duplicate leaves no partial
    // copies behind.
    EXPECT_EQ(big.stack->len, 1021u);
    QelStack_Release(small.stack);
    QelStack_Release(big.stack);
    small.stack = big.stack = nullptr;
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, DuplicateUnderrun) {
    Values v(2);
    Node empty;
    // Without a segment there is nothing to copy. The failure is the same underrun as for a
    // segment that is too short, rather than a new block being made.
    EXPECT_EQ(QelStack_Duplicate(empty.block(), 1), -1);
    EXPECT_RAISED(PyExc_RuntimeError, "stack dup underrun");
    Node node;
    node.push_refs(v, 0, 2);
    EXPECT_EQ(QelStack_Duplicate(node.block(), 3), -1);
    EXPECT_RAISED(PyExc_RuntimeError, "stack dup underrun");
    EXPECT_EQ(node.stack->len, 2u);
    QelStack_Release(node.stack);
    node.stack = nullptr;
    EXPECT_TRUE(v.all_released());
}

// Reading and removing on one segment.

TEST_F(Stack, UnderrunErrors) {
    // Runs each operation against a stack that is too short, in up to three forms: no segment, an
    // empty inline segment, and a segment with one value. Each row asks for more than its node
    // holds.
    Values v(1);
    Node none;  // no segment at all
    Node empty;
    empty.with_inline();
    Node one;
    one.with_inline();
    one.push_refs(v, 0, 1);
    // Two names need two values, one more than the fullest node here has. The other rows receive
    // the tuple as well and ignore it, which lets them share one signature.
    PyObject *names = Py_BuildValue("(ss)", "a", "b");
    struct {
        const char *name;
        Node *node;
        // Returns true when the operation reported failure in its own way, null for pointers and
        // -1 for status codes. The lambdas capture nothing, so they convert to this plain function
        // pointer.
        bool (*call)(Node &, PyObject *);
        const char *message;
    } cases[] = {
        {"peek", &empty, [](Node &n, PyObject *) { return QelStack_Peek(n.stack) == nullptr; },
         "stack peek underrun"},
        {"peek none", &none, [](Node &n, PyObject *) { return QelStack_Peek(n.stack) == nullptr; },
         "stack peek underrun"},
        {"pop", &empty, [](Node &n, PyObject *) { return QelStack_PopRef(n.block()) == nullptr; },
         "stack pop underrun"},
        {"pop none", &none, [](Node &n, PyObject *) { return QelStack_PopRef(n.block()) == nullptr; },
         "stack pop underrun"},
        {"drop1", &empty, [](Node &n, PyObject *) { return QelStack_Drop1(n.block()) == -1; },
         "stack drop underrun"},
        {"drop", &one, [](Node &n, PyObject *) { return QelStack_Drop(n.block(), 2) == -1; },
         "stack drop underrun"},
        {"drop none", &none, [](Node &n, PyObject *) { return QelStack_Drop(n.block(), 1) == -1; },
         "stack drop underrun"},
        {"pop tail", &one,
         [](Node &n, PyObject *) { return QelStack_PopTail(n.block(), 3) == nullptr; },
         "stack pop tail underrun. requested: 3, available: 1"},
        {"pop tail none", &none,
         [](Node &n, PyObject *) { return QelStack_PopTail(n.block(), 3) == nullptr; },
         "stack pop tail underrun. requested: 3, available: 0"},
        {"tail ptr", &one, [](Node &n, PyObject *) { return QelStack_TailPtr(n.stack, 2) == nullptr; },
         "stack tail ptr underrun. requested: 2, available: 1"},
        {"tail ptr none", &none,
         [](Node &n, PyObject *) { return QelStack_TailPtr(n.stack, 2) == nullptr; },
         "stack tail ptr underrun"},
        {"pop tail ptr", &one,
         [](Node &n, PyObject *) {
             // Has room for the full request of four, although a short stack must be detected
             // before anything is written to it.
             PyObject *d[4];
             return QelStack_PopTailPtr(n.block(), 4, d) == -1;
         },
         "stack pop tail ptr underrun. requested: 4, available: 1"},
        {"pop tail ptr none", &none,
         [](Node &n, PyObject *) {
             PyObject *d[4];
             return QelStack_PopTailPtr(n.block(), 4, d) == -1;
         },
         "stack pop tail ptr underrun. requested: 4, available: 0"},
        {"pop tail dict", &one,
         [](Node &n, PyObject *) { return QelStack_PopTailDict(n.block(), 1) == nullptr; },
         "stack pop tail dict underrun"},
        {"pop tail dict none", &none,
         [](Node &n, PyObject *) { return QelStack_PopTailDict(n.block(), 1) == nullptr; },
         "stack pop tail dict underrun"},
        {"dict from names", &one,
         [](Node &n, PyObject *names) {
             return QelStack_PopTailDictFromNames(n.block(), names) == nullptr;
         },
         "stack pop tail dict from names underrun"},
        {"dict from names none", &none,
         [](Node &n, PyObject *names) {
             return QelStack_PopTailDictFromNames(n.block(), names) == nullptr;
         },
         "stack pop tail dict from names underrun"},
        {"steal tail", &one,
         [](Node &n, PyObject *) {
             // Left uninitialised on purpose: the call has to set the holder up even when it
             // fails. The check below wants length 0 and vals pointing at the built-in array, the
             // same state that Free leaves behind.
             QelStackSteal h;
             bool failed = QelStackSteal_Tail(&h, 5, n.block()) == -1;
             return failed && h.len == 0 && h.vals == h.fast;
         },
         "stack steal tail underrun. requested: 5, available: 1"},
        {"steal tail none", &none,
         [](Node &n, PyObject *) {
             QelStackSteal h;
             return QelStackSteal_Tail(&h, 5, n.block()) == -1;
         },
         "stack steal tail underrun. requested: 5, available: 0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row must both report failure and leave one exception, which is taken here so that
        // the next row starts with none. The texts differ in detail: with no segment, tail ptr
        // omits the counts that pop tail still gives.
        EXPECT_TRUE(c.call(*c.node, names));
        EXPECT_RAISED(PyExc_RuntimeError, c.message);
    }
    // Nothing was taken off the one-value stack by any failing call.
    EXPECT_EQ(contents(one.stack), v.objs);
    // One reference for the test and one for the slot, so the failed calls neither took the value
    // nor kept an extra reference to it.
    EXPECT_EQ(Py_REFCNT(v[0]), 2);
    Py_DECREF(names);
    QelStack_Release(one.stack);
    one.stack = nullptr;
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, ZeroCountsDoNothing) {
    Node none;
    PyObject *dest[1];
    EXPECT_EQ(QelStack_Drop(none.block(), 0), 0);
    EXPECT_EQ(QelStack_DropNoErr(none.block(), 0), 0);
    EXPECT_EQ(QelStack_PopTailPtr(none.block(), 0, dest), 0);
    // Null is not an error here, as no exception is set. A caller of the tail pointer forms has to
    // look at the requested count or at PyErr_Occurred before treating null as a failure.
    EXPECT_EQ(QelStack_TailPtr(none.stack, 0), nullptr);
    EXPECT_EQ(qel_stack_tail_ptr_fast(none.stack, 0), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    // The popping forms that build an object return a new empty one for a count of zero, which the
    // caller owns and must release. Null is kept for real failures.
    PyObject *t = QelStack_PopTail(none.block(), 0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PyTuple_GET_SIZE(t), 0);
    Py_DECREF(t);
    PyObject *d = QelStack_PopTailDict(none.block(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(PyDict_GET_SIZE(d), 0);
    Py_DECREF(d);
    PyObject *empty = PyTuple_New(0);
    d = QelStack_PopTailDictFromNames(none.block(), empty);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(PyDict_GET_SIZE(d), 0);
    Py_DECREF(d);
    Py_DECREF(empty);
    QelStackSteal holder;
    // A zero steal still sets up the holder, so the Free that follows works on defined fields and
    // finds nothing to release.
    EXPECT_EQ(QelStackSteal_Tail(&holder, 0, none.block()), 0);
    EXPECT_EQ(holder.len, 0u);
    QelStackSteal_Free(&holder);
    // A zero count must not create a segment as a side effect; the slot is as empty as at the
    // start.
    EXPECT_EQ(none.stack, nullptr);
}

TEST_F(Stack, PopsAndDropsOnOneSegment) {
    Values v(6);
    Node node;
    node.with_inline();
    node.push_refs(v, 0, 6);
    // Peek gives a borrowed pointer and leaves the value in place, so the pop that follows returns
    // the same v5.
    EXPECT_EQ(QelStack_Peek(node.stack), v[5]);
    PyObject *top = QelStack_PopRef(node.block());
    EXPECT_EQ(top, v[5]);
    // PopRef hands the slot's reference to the caller, so it must be released here. Drop1 then
    // removes v4, and Drop with 2 removes v3 and v2, each releasing the references itself.
    Py_DECREF(top);
    EXPECT_EQ(QelStack_Drop1(node.block()), 0);
    EXPECT_EQ(QelStack_Drop(node.block(), 2), 0);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0], v[1]}));
    // A short DropNoErr empties the segment and reports it without raising.
    EXPECT_EQ(QelStack_DropNoErr(node.block(), 5), -1);
    EXPECT_FALSE(PyErr_Occurred());
    // Five were asked for and two were there: both are released before -1 is returned. Plain Drop
    // differs, as it raises and removes nothing when it falls short.
    EXPECT_EQ(node.stack->len, 0u);
    Node none;
    EXPECT_EQ(QelStack_DropNoErr(none.block(), 1), -1);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, TailMovesKeepReferenceCounts) {
    Values v(5);
    Node node;
    node.with_inline();
    node.push_refs(v, 0, 5);

    // With five values and a count of 2 the tail starts at index 5 - 2 = 3. The pointer looks into
    // the segment itself, so a later pop or growth can make it stale.
    PyObject **tail = QelStack_TailPtr(node.stack, 2);
    ASSERT_EQ(tail, node.stack->objs + 3);
    EXPECT_EQ(node.stack->len, 5u);

    PyObject *t = QelStack_PopTail(node.block(), 2);
    ASSERT_NE(t, nullptr);
    // The tuple keeps the stack order, deepest value first, which is the order in which arguments
    // were pushed.
    EXPECT_EQ(PyTuple_GET_ITEM(t, 0), v[3]);
    EXPECT_EQ(PyTuple_GET_ITEM(t, 1), v[4]);
    EXPECT_EQ(Py_REFCNT(v[3]), 2);  // moved into the tuple, not copied
    Py_DECREF(t);

    PyObject *dest[3];
    // Moves the last three values with their references into dest, lowest at index 0. The count
    // stays at 2 because the slot's reference now belongs to the array.
    ASSERT_EQ(QelStack_PopTailPtr(node.block(), 3, dest), 0);
    EXPECT_EQ(dest[0], v[0]);
    EXPECT_EQ(dest[2], v[2]);
    EXPECT_EQ(node.stack->len, 0u);
    EXPECT_EQ(Py_REFCNT(v[0]), 2);
    // The array has no destructor that releases objects, so the references moved into it are
    // dropped one by one.
    for (PyObject *o : dest) Py_DECREF(o);
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, PopTailDictPairsKeysWithValues) {
    PyObject *a = PyUnicode_FromString("a");
    PyObject *b = PyUnicode_FromString("b");
    Values v(3);
    Node node;
    node.with_inline();
    // a -> v0, b -> v1, a -> v2: the later pair wins.
    PyObject *items[] = {a, v[0], b, v[1], a, v[2]};
    for (PyObject *o : items) ASSERT_EQ(QelStack_PushRef(node.block(), o), 0);
    // The count is in pairs, so 3 takes six values. Each key lies directly below its value, and
    // the pairs enter the dict from the deepest upwards.
    PyObject *d = QelStack_PopTailDict(node.block(), 3);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(PyDict_GET_SIZE(d), 2);
    EXPECT_EQ(PyDict_GetItemWithError(d, a), v[2]);
    EXPECT_EQ(PyDict_GetItemWithError(d, b), v[1]);
    EXPECT_EQ(node.stack->len, 0u);
    Py_DECREF(d);
    EXPECT_TRUE(v.all_released());

    // An unhashable key drops the dict and leaves every value on the stack.
    PyObject *unhashable = PyList_New(0);
    // The bad key sits in the second pair, behind one that can be inserted. The failure thus comes
    // while a dict is already being filled, and the values of the first pair must survive that
    // too.
    PyObject *bad[] = {a, v[0], unhashable, v[1]};
    for (PyObject *o : bad) ASSERT_EQ(QelStack_PushRef(node.block(), o), 0);
    EXPECT_EQ(QelStack_PopTailDict(node.block(), 2), nullptr);
    EXPECT_EQ(take_raised().type, PyExc_TypeError);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{a, v[0], unhashable, v[1]}));
    QelStack_Clear(node.block());
    // Checks the list that was used as a key: had the failed call kept a reference or dropped one
    // too many, the count after the clear would differ from 1.
    EXPECT_EQ(Py_REFCNT(unhashable), 1);
    Py_DECREF(unhashable);
    Py_DECREF(a);
    Py_DECREF(b);
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, PopTailDictFromNames) {
    Values v(3);
    Node node;
    node.with_inline();
    node.push_refs(v, 0, 3);
    PyObject *names = Py_BuildValue("(ss)", "x", "y");
    // Takes as many values as there are names and matches them from the deepest up: with v0 v1 v2
    // on the stack, x gets v1 and y gets v2. The names come from the tuple, so v0 stays where it
    // is.
    PyObject *d = QelStack_PopTailDictFromNames(node.block(), names);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(PyDict_GetItemString(d, "x"), v[1]);
    EXPECT_EQ(PyDict_GetItemString(d, "y"), v[2]);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0]}));
    Py_DECREF(d);

    // The message ends with the repr of the argument, hence the [] for an empty list. An empty
    // list also shows that the type is checked before the count is found to be zero.
    PyObject *list = PyList_New(0);
    EXPECT_EQ(QelStack_PopTailDictFromNames(node.block(), list), nullptr);
    EXPECT_RAISED(PyExc_RuntimeError, "pop tail dict from names expected tuple, got []");
    Py_DECREF(list);

    // A failing insertion leaves the values.
    PyObject *bad_names = Py_BuildValue("([])");
    // The names tuple holds one empty list, which cannot be hashed, so building the dict fails
    // although there is a value to pair with it.
    EXPECT_EQ(QelStack_PopTailDictFromNames(node.block(), bad_names), nullptr);
    EXPECT_EQ(take_raised().type, PyExc_TypeError);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0]}));
    Py_DECREF(bad_names);
    Py_DECREF(names);
    QelStack_Clear(node.block());
    EXPECT_TRUE(v.all_released());
}

// Over a chain of segments linked through `back`: every read and removal
// stays on the block's own segment, and only a call window is gathered from
// below, down to its floor.

class StackChain : public Stack {
  protected:
    // lower: v0 v1 v2 (a heap block); middle: nothing (inline, empty); top:
    // v3 v4 (inline). Stack order overall: v0 .. v4.
    Values v{5};
    // Declared after v, so they are destroyed before it. TearDown has already emptied their slots
    // by then.
    Node lower, middle, top;
    // The base step comes first so that lower's block is taken with the free list empty. Lower
    // gets its block from its first push, while the other two have to be given their inline
    // segments before they can be linked.
    void SetUp() override {
        Stack::SetUp();
        lower.push_refs(v, 0, 3);
        middle.with_inline().over(lower);
        top.with_inline().over(middle);
        top.push_refs(v, 3, 5);
    }
    // Empties the nodes first, then checks the counts, and runs the base step last, because
    // releasing lower puts its 16-slot block on the free list that the base step clears.
    void TearDown() override {
        QelStack_Release(top.stack);
        QelStack_Release(middle.stack);
        QelStack_Release(lower.stack);
        top.stack = middle.stack = lower.stack = nullptr;
        EXPECT_TRUE(v.all_released());
        Stack::TearDown();
    }
    // The values held below the top segment are exactly the ones set up.
    void expect_below_untouched() {
        // Compares contents and not counts, so a test may hold references of its own while calling
        // this.
        EXPECT_EQ(contents(lower.stack), (std::vector<PyObject *>{v[0], v[1], v[2]}));
        EXPECT_EQ(middle.stack->len, 0u);
    }
};

TEST_F(StackChain, ReadsAndRemovalsNeverLookBelowTheirSegment) {
    // Each operation asks for one value more than `at` holds: at the empty
    // middle segment (over lower's three values) or at top (two values over
    // the rest). It raises its own underrun, with the count of its segment
    // alone, and no segment changes.
    PyObject *names3 = Py_BuildValue("(sss)", "a", "b", "c");
    struct Case {
        const char *name;
        bool at_top;  // else at the empty middle segment
        // Takes the block address instead of a node, so that one function can be run on either
        // segment of the chain.
        bool (*call)(QelSegment **, PyObject *names);
        const char *message;
    };
    const Case cases[] = {
        {"peek", false, [](QelSegment **b, PyObject *) { return QelStack_Peek(*b) == nullptr; },
         "stack peek underrun"},
        {"pop", false, [](QelSegment **b, PyObject *) { return QelStack_PopRef(b) == nullptr; },
         "stack pop underrun"},
        {"pop fast", false,
         [](QelSegment **b, PyObject *) { return qel_stack_pop_ref_fast(b) == nullptr; },
         "stack pop underrun"},
        {"drop1", false, [](QelSegment **b, PyObject *) { return QelStack_Drop1(b) == -1; },
         "stack drop underrun"},
        {"drop1 fast", false,
         [](QelSegment **b, PyObject *) { return qel_stack_drop1_fast(b) == -1; },
         "stack drop underrun"},
        {"drop", true, [](QelSegment **b, PyObject *) { return QelStack_Drop(b, 3) == -1; },
         "stack drop underrun"},
        {"dup", true, [](QelSegment **b, PyObject *) { return QelStack_Duplicate(b, 3) == -1; },
         "stack dup underrun"},
        {"pop tail", false,
         [](QelSegment **b, PyObject *) { return QelStack_PopTail(b, 1) == nullptr; },
         "stack pop tail underrun. requested: 1, available: 0"},
        {"pop tail, short", true,
         [](QelSegment **b, PyObject *) { return QelStack_PopTail(b, 3) == nullptr; },
         "stack pop tail underrun. requested: 3, available: 2"},
        {"tail ptr", true,
         [](QelSegment **b, PyObject *) { return QelStack_TailPtr(*b, 3) == nullptr; },
         "stack tail ptr underrun. requested: 3, available: 2"},
        {"tail ptr fast", false,
         [](QelSegment **b, PyObject *) { return qel_stack_tail_ptr_fast(*b, 1) == nullptr; },
         "stack tail ptr underrun. requested: 1, available: 0"},
        {"pop tail ptr", true,
         [](QelSegment **b, PyObject *) {
             PyObject *d[3];
             return QelStack_PopTailPtr(b, 3, d) == -1;
         },
         "stack pop tail ptr underrun. requested: 3, available: 2"},
        {"pop tail dict", false,
         [](QelSegment **b, PyObject *) { return QelStack_PopTailDict(b, 1) == nullptr; },
         "stack pop tail dict underrun"},
        {"pop tail dict, short", true,
         [](QelSegment **b, PyObject *) { return QelStack_PopTailDict(b, 2) == nullptr; },
         "stack pop tail dict underrun"},
        {"dict from names", false,
         [](QelSegment **b, PyObject *names) {
             return QelStack_PopTailDictFromNames(b, names) == nullptr;
         },
         "stack pop tail dict from names underrun"},
        {"dict from names, short", true,
         [](QelSegment **b, PyObject *names) {
             return QelStack_PopTailDictFromNames(b, names) == nullptr;
         },
         "stack pop tail dict from names underrun"},
        {"steal tail", true,
         [](QelSegment **b, PyObject *) {
             // The holder gets no setup here either. A failed steal must leave it empty and must
             // not have moved the two values that top does hold.
             QelStackSteal h;
             bool failed = QelStackSteal_Tail(&h, 3, b) == -1;
             return failed && h.len == 0 && h.vals == h.fast;
         },
         "stack steal tail underrun. requested: 3, available: 2"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The same rule is checked for the inline fast forms, since these decide on their own
        // whether the segment holds enough before turning to the full operation.
        EXPECT_TRUE(c.call(c.at_top ? top.block() : middle.block(), names3));
        EXPECT_RAISED(PyExc_RuntimeError, c.message);
        // Checked after each row, not at the end, so a change is reported under the name of the
        // operation that made it.
        EXPECT_EQ(contents(top.stack), (std::vector<PyObject *>{v[3], v[4]}));
        expect_below_untouched();
    }
    Py_DECREF(names3);
}

TEST_F(StackChain, ShortDropNoErrEmptiesOnlyItsSegment) {
    // Middle holds nothing, so the short drop reports -1 at once and must not go on to lower,
    // although three values lie there.
    EXPECT_EQ(QelStack_DropNoErr(middle.block(), 2), -1);
    EXPECT_EQ(qel_stack_drop_noerr_fast(top.block(), 4), -1);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(top.stack->len, 0u);
    expect_below_untouched();
    // Both values of top were released although four were asked for, which leaves v3 with the
    // test's reference alone.
    EXPECT_EQ(Py_REFCNT(v[3]), 1);
    top.push_refs(v, 3, 5);
}

TEST_F(StackChain, GatherWindowMovesDeeperValuesUpToTheFloor) {
    // A window covered by the top segment is presented in place.
    EXPECT_EQ(QelStack_GatherWindow(top.stack, 2, lower.stack), top.stack->objs);
    // Top holds two of the four, so two more come from below: the walk passes the empty middle and
    // takes v1 and v2 from the end of lower. They go in underneath v3 and v4, so the overall order
    // is kept. The floor itself is included, since its values are used.
    PyObject **window = QelStack_GatherWindow(top.stack, 4, lower.stack);
    ASSERT_EQ(window, top.stack->objs);
    EXPECT_EQ(contents(top.stack), (std::vector<PyObject *>{v[1], v[2], v[3], v[4]}));
    EXPECT_EQ(contents(lower.stack), (std::vector<PyObject *>{v[0]}));
    EXPECT_EQ(middle.stack->len, 0u);
    // Moved, not copied: the counts are those of one stack slot each.
    EXPECT_EQ(Py_REFCNT(v[1]), 2);
    // Top now has four values and lower has one, which makes the 5 in the message. Unlike the
    // other operations, gathering counts down the chain as far as the floor.
    EXPECT_EQ(QelStack_GatherWindow(top.stack, 6, lower.stack), nullptr);
    EXPECT_RAISED(PyExc_RuntimeError, "stack tail ptr underrun. requested: 6, available: 5");
    EXPECT_EQ(contents(top.stack), (std::vector<PyObject *>{v[1], v[2], v[3], v[4]}));
    // Put the values back where the fixture expects them.
    PyObject *t = QelStack_PopTail(top.block(), 4);
    ASSERT_NE(t, nullptr);
    // The tuple still owns its values, so each is pushed with a new reference and the tuple's own
    // goes with the DECREF below. Items 0 and 1 are v1 and v2 and belong in lower; items 2 and 3
    // return to top.
    for (int i = 0; i < 2; i++) ASSERT_EQ(QelStack_PushRef(lower.block(), PyTuple_GET_ITEM(t, i)), 0);
    for (int i = 2; i < 4; i++) ASSERT_EQ(QelStack_PushRef(top.block(), PyTuple_GET_ITEM(t, i)), 0);
    Py_DECREF(t);
    expect_below_untouched();
}

TEST_F(StackChain, GatherWindowNeverReachesBelowTheFloor) {
    // With the empty middle segment as the floor (or no floor) the values in
    // lower are out of reach: the window is short, and nothing moves.
    const struct {
        const char *name;
        // The deepest segment that values may be taken from. At middle, the reachable total is 2 +
        // 0 = 2, and a null floor gives the same 2, both short of the three requested.
        const QelSegment *floor;
    } cases[] = {{"floor above the values", middle.stack}, {"no floor", nullptr}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QelStack_GatherWindow(top.stack, 3, c.floor), nullptr);
        EXPECT_RAISED(PyExc_RuntimeError, "stack tail ptr underrun. requested: 3, available: 2");
        EXPECT_EQ(contents(top.stack), (std::vector<PyObject *>{v[3], v[4]}));
        expect_below_untouched();
    }
    // Without a top segment there is nowhere to gather into, so the call fails even though lower
    // holds enough values. The text then carries no counts.
    EXPECT_EQ(QelStack_GatherWindow(nullptr, 1, lower.stack), nullptr);
    EXPECT_RAISED(PyExc_RuntimeError, "stack tail ptr underrun");
    // A window of zero values is null without an exception, as with the tail pointer forms, so
    // null alone does not tell a caller that gathering failed.
    EXPECT_EQ(QelStack_GatherWindow(top.stack, 0, lower.stack), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(StackChain, GatherWindowWiderThanTheSegmentFails) {
    // Nine values cannot lie together in an 8-slot segment; nothing moves.
    Values more(6);
    // Brings lower to 9 values and the chain to 11, so supply is not what stops the request for
    // nine. The limit is the 8 slots of top, which gathering does not enlarge.
    lower.push_refs(more, 0, 6);
    EXPECT_EQ(QelStack_GatherWindow(top.stack, 9, lower.stack), nullptr);
    // For a window that cannot fit, the message counts the 2 values in top alone, not the 11 in
    // reach.
    EXPECT_RAISED(PyExc_RuntimeError, "stack tail ptr underrun. requested: 9, available: 2");
    EXPECT_EQ(top.stack->len, 2u);
    EXPECT_EQ(lower.stack->len, 9u);
    ASSERT_EQ(QelStack_Drop(lower.block(), 6), 0);
    EXPECT_TRUE(more.all_released());
}

TEST_F(StackChain, SpillCarriesBackLink) {
    Values more(7);
    top.push_refs(more, 0, 7);  // 2 + 7: the ninth spills
    ASSERT_EQ(top.stack->max, 16u);
    // The spill copied the link into the new block, so the chain still runs from top through
    // middle to lower.
    EXPECT_EQ(top.stack->back, middle.block());
    EXPECT_EQ(top.iseg.back, nullptr);
    // The block holds all nine; the values below stay where they were.
    EXPECT_EQ(QelStack_PopTail(top.block(), 10), nullptr);
    EXPECT_RAISED(PyExc_RuntimeError, "stack pop tail underrun. requested: 10, available: 9");
    PyObject *t = QelStack_PopTail(top.block(), 9);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(PyTuple_GET_ITEM(t, 0), v[3]);
    // Index 8 is the last of nine: v3 and v4 come first, followed by the seven values of more, so
    // more[6] is the value whose push caused the spill.
    EXPECT_EQ(PyTuple_GET_ITEM(t, 8), more[6]);
    Py_DECREF(t);
    EXPECT_TRUE(more.all_released());
    expect_below_untouched();
    // Puts the two values back into the emptied block, which now serves as top's segment in place
    // of the inline one.
    top.push_refs(v, 3, 5);
}

// Steal holders.

TEST_F(Stack, StealHolderOverSixteenValuesUsesExactHeapArray) {
    struct {
        size_t n;
        bool heap;
    } cases[] = {{1, false}, {16, false}, {17, true}, {40, true}};
    // The sizes lie on both sides of the 16 values that the holder can keep in its own array: 16
    // still fits, and 17 is the first to need the heap.
    for (auto &c : cases) {
        SCOPED_TRACE(c.n);
        // One value more than is stolen, so that v0 has to stay behind and the stolen values are
        // v1 onwards.
        Values v(c.n + 1);
        Node node;
        node.push_refs(v, 0, c.n + 1);
        QelStackSteal holder;
        ASSERT_EQ(QelStackSteal_Tail(&holder, c.n, node.block()), 0);
        // The holder tells its two forms apart by this pointer. For up to 16 values vals points at
        // the holder's own array, so a copied holder would point into the original.
        EXPECT_EQ(holder.vals != holder.fast, c.heap);
        EXPECT_EQ(holder.len, c.n);
        EXPECT_EQ(holder.owned_start, 0u);
        for (size_t i = 0; i < c.n; i++) EXPECT_EQ(holder.vals[i], v[i + 1]);
        EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0]}));
        EXPECT_EQ(Py_REFCNT(v[1]), 2);  // moved, not copied

        // Hand the first half on; Free releases only the rest.
        size_t handed = c.n / 2;
        for (size_t i = 0; i < handed; i++) {
            Py_DECREF(holder.vals[i]);  // the user's consumer releases it
            // Moved on directly after each hand-over, so that it marks the first value the holder
            // still owns. Left behind, it would make Free release a reference that is already
            // gone.
            holder.owned_start = i + 1;
        }
        QelStackSteal_Free(&holder);
        // Free also returns the holder to its empty state, with vals back on the built-in array
        // and not on released heap memory.
        EXPECT_EQ(holder.len, 0u);
        EXPECT_EQ(holder.vals, holder.fast);
        QelStack_Release(node.stack);
        node.stack = nullptr;
        EXPECT_TRUE(v.all_released());
    }
}

// Free list, release and copies.

TEST_F(Stack, FreeListRecyclesSixteenSlotBlocks) {
    Values v(1);
    Node node;
    node.push_refs(v, 0, 1);
    QelSegment *block = node.stack;
    // Releasing a block drops its values at once and then lists the memory; the values do not wait
    // until the block is used again.
    QelStack_Release(block);
    node.stack = nullptr;
    EXPECT_EQ(qel_stack_freelist_count(), 1u);
    EXPECT_TRUE(v.all_released());
    // The next block comes back from the list head, empty and unlinked.
    node.push_refs(v, 0, 1);
    // The same address shows that the listed block was reused, and the count of 0 below shows that
    // it left the list.
    EXPECT_EQ(node.stack, block);
    EXPECT_EQ(node.stack->back, nullptr);
    EXPECT_EQ(contents(node.stack), v.objs);
    EXPECT_EQ(qel_stack_freelist_count(), 0u);

    // Larger blocks are freed, not listed; inline segments only lose back.
    for (int i = 0; i < 16; i++) ASSERT_EQ(QelStack_PushRef(node.block(), v[0]), 0);
    ASSERT_EQ(node.stack->max, 32u);
    QelStack_Release(node.stack);
    node.stack = nullptr;
    EXPECT_EQ(qel_stack_freelist_count(), 0u);
    Node lower, in;
    in.with_inline().over(lower);
    in.push_refs(v, 0, 1);
    // The slot is not set to null here, because the inline segment is part of the node and stays a
    // valid, empty segment. The node's destructor can release it once more without harm.
    QelStack_Release(in.stack);
    EXPECT_EQ(in.stack->len, 0u);
    EXPECT_EQ(in.stack->back, nullptr);
    EXPECT_EQ(qel_stack_freelist_count(), 0u);
    EXPECT_TRUE(v.all_released());
}

TEST_F(Stack, FreeListHoldsAtMost256AndClearEmptiesIt) {
    std::vector<QelSegment *> blocks;
    // All 257 blocks are held at the same time. Releasing each within the loop would give the same
    // block back every time, and the list would not grow past one.
    for (int i = 0; i < 257; i++) {
        Node node;
        ASSERT_EQ(QelStack_PushRef(node.block(), Py_None), 0);
        blocks.push_back(node.stack);
        // Keeps the node's destructor from releasing the block at the end of the iteration; the
        // vector now has the only pointer to it.
        node.stack = nullptr;
    }
    for (size_t i = 0; i < blocks.size(); i++) {
        QelStack_Release(blocks[i]);
        // The count follows the releases up to i = 255, where it is 256. The last release, i =
        // 256, finds the list full and leaves the count as it was.
        EXPECT_EQ(qel_stack_freelist_count(), i < 256 ? i + 1 : 256u);
    }
    EXPECT_EQ(qelvani_stack_clear(nullptr), 0);
    EXPECT_EQ(qel_stack_freelist_count(), 0u);
    EXPECT_EQ(qelvani_stack_init(nullptr), 0);
}

TEST_F(Stack, DeepCopyCapacities) {
    struct {
        size_t len;
        size_t max;
    } cases[] = {{0, 16}, {3, 16}, {16, 16}, {17, 32}, {33, 64}, {600, 1024}};
    // The copy gets the smallest doubling of 16 that holds the length: 17 needs 32 and 600 needs
    // 1024. Its capacity does not follow the source, as the row with 3 copies an 8-slot inline
    // segment into a 16-slot block.
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        Values v(c.len);
        Node lower, node;
        node.with_inline();
        node.push_refs(v, 0, c.len);
        // Set so that the null link of the copy means something: a copy stands alone and is not
        // joined to the chain of its source.
        node.stack->back = lower.block();
        QelSegment *copy = QelStack_DeepCopy(node.stack);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->max, c.max);
        EXPECT_EQ(copy->back, nullptr);
        EXPECT_EQ(contents(copy), contents(node.stack));
        // One reference for the test, one for the source slot and one for the copy, which takes
        // its own. The guard skips the empty row, where v[0] does not exist.
        if (c.len) EXPECT_EQ(Py_REFCNT(v[0]), 3);
        QelStack_Release(copy);
        QelStack_Release(node.stack);
        node.stack = nullptr;
        EXPECT_TRUE(v.all_released());
    }
    // Copying no segment gives null without an exception, so null signals a failure only when the
    // source was not null.
    EXPECT_EQ(QelStack_DeepCopy(nullptr), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(Stack, ReleasesRunTopFirst) {
    // Objects that record their own finalisation show the release order.
    PyObject *globals = PyDict_New();
    PyObject *rc = PyRun_String(
        "order = []\n"
        "class Tag:\n"
        "    def __init__(self, n): self.n = n\n"
        "    def __del__(self): order.append(self.n)\n",
        Py_file_input, globals, globals);
    ASSERT_NE(rc, nullptr);
    Py_DECREF(rc);
    // Both lookups return borrowed references that the globals dict keeps alive, so the dict is
    // released last.
    PyObject *tag = PyDict_GetItemString(globals, "Tag");
    PyObject *order = PyDict_GetItemString(globals, "order");
    struct {
        const char *name;
        void (*release)(Node &);
    } cases[] = {
        {"release", [](Node &n) {
             QelStack_Release(n.stack);
             n.stack = nullptr;
         }},
        {"clear", [](Node &n) { QelStack_Clear(n.block()); }},
        {"clear fast", [](Node &n) { qel_stack_clear_fast(n.block()); }},
        {"drop", [](Node &n) { QelStack_Drop(n.block(), 3); }},
        {"drop noerr", [](Node &n) { QelStack_DropNoErr(n.block(), 3); }},
        {"drop noerr fast", [](Node &n) { qel_stack_drop_noerr_fast(n.block(), 3); }},
        {"steal free", [](Node &n) {
             // Takes all three values into a holder and frees it. Moving runs no finaliser, so the
             // order seen comes from Free, which must go from the last value to the first.
             QelStackSteal h;
             QelStackSteal_Tail(&h, 3, n.block());
             QelStackSteal_Free(&h);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Empties the list in place. The finalisers look up this same list object, so replacing it
        // would leave the pointer held here on an outdated one.
        PySequence_DelSlice(order, 0, PY_SSIZE_T_MAX);
        Node node;
        for (int i = 0; i < 3; i++) {
            PyObject *t = PyObject_CallFunction(tag, "i", i);
            ASSERT_NE(t, nullptr);
            // The stealing push hands over the sole reference, so each Tag is finalised at the
            // moment its slot is released. With a borrowing push, the reference in t would keep it
            // alive.
            ASSERT_EQ(QelStack_PUSH(node.block(), t), 0);
        }
        c.release(node);
        PyObject *seen = PyObject_Repr(order);
        EXPECT_STREQ(PyUnicode_AsUTF8(seen), "[2, 1, 0]");
        Py_DECREF(seen);
        // Most rows empty the segment but leave it in the slot, so its block is released here.
        // After the release row the slot is null already.
        QelStack_Release(node.stack);
        node.stack = nullptr;
    }
    Py_DECREF(globals);
}

TEST_F(Stack, TraverseVisitsTopDownSkippingEmptySlots) {
    Values v(3);
    Node node;
    node.with_inline();
    node.push_refs(v, 0, 3);
    // Keeps the pointer whose slot is cleared next. The slot's reference stays counted meanwhile,
    // so the value has to be put back before the clear, or it would leak.
    PyObject *saved = node.stack->objs[1];
    node.stack->objs[1] = nullptr;
    std::vector<PyObject *> seen;
    auto record = [](PyObject *o, void *arg) {
        static_cast<std::vector<PyObject *> *>(arg)->push_back(o);
        return 0;
    };
    EXPECT_EQ(QelStack_Traverse(node.stack, record, &seen), 0);
    EXPECT_EQ(seen, (std::vector<PyObject *>{v[2], v[0]}));
    // A nonzero result from the visitor ends the walk and is passed on unchanged, as the garbage
    // collector's traverse protocol requires.
    auto stop = [](PyObject *o, void *arg) { return 7; };
    EXPECT_EQ(QelStack_Traverse(node.stack, stop, nullptr), 7);
    EXPECT_EQ(QelStack_Traverse(nullptr, stop, nullptr), 0);
    node.stack->objs[1] = saved;
    QelStack_Clear(node.block());
    // The visitor returns 7 as soon as it is called, so a 0 here proves that no slot of the
    // cleared segment was visited.
    EXPECT_EQ(QelStack_Traverse(node.stack, stop, nullptr), 0);
    EXPECT_TRUE(v.all_released());
}

// Allocation failures.

TEST_F(Stack, AllocationFailuresLeaveTheStackAsItWas) {
    Values v(17), w(17);
    // Four starting points, each needing memory for its next step: no segment, a full inline
    // segment, a full 16-slot block, and 17 values for a steal too large for the holder's own
    // array. They are filled before failures are switched on.
    Node none, inline_full, block_full, steal_src;
    inline_full.with_inline();
    inline_full.push_refs(v, 0, 8);
    block_full.push_refs(v, 0, 16);
    steal_src.push_refs(w, 0, 17);
    QelSegment *inline_seg = inline_full.stack;
    QelSegment *block_seg = block_full.stack;
    {
        FailingAllocator alloc;
        FailingAllocator::failing = true;
        Py_INCREF(v[16]);
        // The free list is empty at this point, so a first block has to be allocated and the
        // failure is reached. The value's stolen reference is released all the same.
        EXPECT_EQ(QelStack_PUSH(none.block(), v[16]), -1);
        EXPECT_RAISED(PyExc_RuntimeError, "segment malloc failed");
        EXPECT_EQ(none.stack, nullptr);
        EXPECT_EQ(Py_REFCNT(v[16]), 1);

        EXPECT_EQ(QelStack_PushRef(inline_full.block(), v[16]), -1);
        EXPECT_RAISED(PyExc_RuntimeError, "segment malloc failed");
        EXPECT_EQ(inline_full.stack, inline_seg);
        EXPECT_EQ(inline_seg->len, 8u);

        // A heap block grows by reallocation, where the inline segment needs a new block, hence
        // the different text. The old pointer must be kept until the call has succeeded, or the
        // sixteen values would be lost.
        EXPECT_EQ(QelStack_PushRef(block_full.block(), v[16]), -1);
        EXPECT_RAISED(PyExc_RuntimeError, "segment realloc failed");
        EXPECT_EQ(block_full.stack, block_seg);
        EXPECT_EQ(contents(block_seg), std::vector<PyObject *>(v.objs.begin(), v.objs.end() - 1));

        EXPECT_EQ(QelStack_DeepCopy(block_seg), nullptr);  // a 16-slot block
        EXPECT_RAISED(PyExc_RuntimeError, "segment malloc failed");
        EXPECT_EQ(QelStack_DeepCopy(steal_src.stack), nullptr);  // a 32-slot segment
        EXPECT_RAISED(PyExc_RuntimeError, "segment malloc failed");
        EXPECT_EQ(qel_segment_spill(inline_seg), nullptr);
        EXPECT_RAISED(PyExc_RuntimeError, "segment malloc failed");
        EXPECT_EQ(inline_seg->len, 8u);

        QelStackSteal holder;
        // 17 values need a heap array, which has to be obtained before a value leaves the stack.
        // This failure is a MemoryError, where the segment failures are RuntimeErrors.
        EXPECT_EQ(QelStackSteal_Tail(&holder, 17, steal_src.block()), -1);
        EXPECT_EQ(take_raised().type, PyExc_MemoryError);
        EXPECT_EQ(holder.len, 0u);
        EXPECT_EQ(holder.vals, holder.fast);
        EXPECT_EQ(steal_src.stack->len, 17u);
    }
    // Released outside the inner scope, after the saved allocator is back in place.
    QelStack_Release(inline_full.stack);
    QelStack_Release(block_full.stack);
    QelStack_Release(steal_src.stack);
    inline_full.stack = block_full.stack = steal_src.stack = nullptr;
    EXPECT_TRUE(v.all_released());
    EXPECT_TRUE(w.all_released());
}

// Fast forms that have no full operation of their own.

TEST_F(Stack, PushStealNFast) {
    Values v(10);
    Node node;
    node.with_inline();
    // Room for all three: written at once into the inline segment.
    for (int i = 0; i < 3; i++) Py_INCREF(v[i]);
    ASSERT_EQ(qel_stack_push_steal_n_fast(node.block(), v.objs.data(), 3), 0);
    EXPECT_EQ(node.stack, qel_inline_segment(&node.iseg));
    // No room for seven more: pushed one by one through a spill.
    for (int i = 3; i < 10; i++) Py_INCREF(v[i]);
    // Three values are there and seven more do not fit in eight slots. Five of them fill the
    // inline segment, and the sixth causes the spill.
    ASSERT_EQ(qel_stack_push_steal_n_fast(node.block(), v.objs.data() + 3, 7), 0);
    EXPECT_EQ(node.stack->max, 16u);
    EXPECT_EQ(contents(node.stack), v.objs);
    QelStack_Release(node.stack);
    node.stack = nullptr;

    // A failing push releases the values not yet pushed.
    Values full(1023);
    Node big;
    big.push_refs(full, 0, 1023);
    for (int i = 0; i < 3; i++) Py_INCREF(v[i]);
    // Of three values only v0 finds a slot, the last of 1024. The push of v1 fails and releases
    // it, and v2 is released unpushed, so the caller owns none of the three afterwards, whatever
    // the result.
    EXPECT_EQ(qel_stack_push_steal_n_fast(big.block(), v.objs.data(), 3), -1);
    EXPECT_RAISED(PyExc_RuntimeError, "segment cannot grow over limit");
    EXPECT_EQ(big.stack->len, 1024u);
    EXPECT_EQ(big.stack->objs[1023], v[0]);
    QelStack_Release(big.stack);
    big.stack = nullptr;
    EXPECT_TRUE(v.all_released());
    EXPECT_TRUE(full.all_released());
}

TEST_F(Stack, Replace2AndSettle2Fast) {
    Values v(4);
    Node node;
    node.with_inline();
    node.push_refs(v, 0, 3);
    Py_INCREF(v[3]);
    // Releases the top two values, v1 and v2, and puts v3 in the lower one's slot with the
    // reference taken above, so three values become two.
    qel_stack_replace2_fast(node.block(), v[3]);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0], v[3]}));
    EXPECT_EQ(Py_REFCNT(v[1]), 1);
    EXPECT_EQ(Py_REFCNT(v[2]), 1);

    // The lower value's reference is the caller's: settle with a result.
    node.push_refs(v, 1, 2);  // v0 v3 v1
    Py_DECREF(v[3]);           // consumed by the caller
    Py_INCREF(v[2]);
    // The slot of v3 still holds a pointer whose reference is already spent, so settling must not
    // release it. It releases the old top, v1, and stores v2 over the spent slot.
    qel_stack_settle2_fast(node.block(), v[2]);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0], v[2]}));
    EXPECT_EQ(Py_REFCNT(v[1]), 1);

    // Settle without a result: the old top moves down with its reference.
    node.push_refs(v, 1, 2);  // v0 v2 v1
    Py_DECREF(v[2]);
    // With no result, the top v1 takes over the spent slot of v2. Its reference moves along, so
    // the count checked below stays at 2: one for the test and one for the slot.
    qel_stack_settle2_fast(node.block(), nullptr);
    EXPECT_EQ(contents(node.stack), (std::vector<PyObject *>{v[0], v[1]}));
    EXPECT_EQ(Py_REFCNT(v[1]), 2);
    QelStack_Clear(node.block());
    EXPECT_TRUE(v.all_released());
}
