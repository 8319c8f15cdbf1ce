// C-level tests of the native pair constructors and predicates, the string
// quoting of the printed form and the demand-path entry points, for the cases
// that host code cannot reach (null arguments, vectors, borrowed results).
#include <gtest/gtest.h>

#include <string>

#include "demand.h"
#include "owned.h"
#include "pair.h"
#include "support.h"
#include "utils.h"

namespace {

using qel::OwnObj;
using qel_test::str_of;
using qel_test::take_message;

// Each test runs on this fixture, so a test that expects a failure must consume the exception
// before it returns; whatever is still pending counts as a failure even if every other check
// passed.
class Native : public testing::Test {
  protected:
    // TearDown also runs after an ASSERT has ended the test body early. PyErr_Print clears the
    // exception as well as printing it, so the next test does not start with an old error.
    void TearDown() override {
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "an exception was left pending";
        }
    }

};

TEST_F(Native, NewRefusesMissingFields) {
    OwnObj one = OwnObj::steal(PyLong_FromLong(1));
    struct Case {
        // A function pointer lets one table drive both constructors, and the expected message
        // shows which of them raised.
        PyObject *(*make)(PyObject *, PyObject *);
        PyObject *head, *tail;
        const char *message;
    } cases[] = {
        {QelPair_New, nullptr, one.get(), "pair requires a head and a tail"},
        {QelPair_New, one.get(), nullptr, "pair requires a head and a tail"},
        {QelBracketPair_New, nullptr, nullptr, "bracket-pair requires a head and a tail"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.make(c.head, c.tail), nullptr);
        EXPECT_EQ(take_message(PyExc_TypeError), c.message);
    }
    // The bracket constructor gets its own end marker as the tail, so the cell prints as a closed
    // list, "[1]", with no dot.
    OwnObj p = OwnObj::steal(QelBracketPair_New(one.get(), Qel_BracketNil));
    ASSERT_TRUE(p);
    EXPECT_TRUE(QelPair_IsCell(p.get()));
    EXPECT_TRUE(QelBracketPair_Check(p.get()));
    // Heads are compared as pointers: the pair must hand back the very object it was given. The
    // result is borrowed, so it is not put in an OwnObj.
    EXPECT_EQ(QelPair_Head(p.get()), one.get());
    EXPECT_EQ(str_of(p.get()), "[1]");
}

// The last item of the vector becomes the tail once there are two or more: two items give "(1 .
// 2)", and three items ending in Qel_Nil give "(1 2)". A single item gets a nil tail instead,
// hence "(1)".
TEST_F(Native, ConsFromVector) {
    OwnObj a = OwnObj::steal(PyLong_FromLong(1)), b = OwnObj::steal(PyLong_FromLong(2));
    PyObject *items[] = {a.get(), b.get(), Qel_Nil};
    OwnObj none = OwnObj::steal(QelPair_ConsFromPtr(items, 0));
    EXPECT_EQ(none.get(), Qel_Nil);
    // A negative count is taken as an empty vector. The result is the end marker of the matching
    // kind, and items is still a valid pointer here.
    OwnObj bnone = OwnObj::steal(QelBracketPair_ConsFromPtr(items, -3));
    EXPECT_EQ(bnone.get(), Qel_BracketNil);
    OwnObj single = OwnObj::steal(QelPair_ConsFromPtr(items, 1));
    EXPECT_EQ(str_of(single.get()), "(1)");
    OwnObj dotted = OwnObj::steal(QelPair_ConsFromPtr(items, 2));
    EXPECT_EQ(str_of(dotted.get()), "(1 . 2)");
    OwnObj proper = OwnObj::steal(QelPair_ConsFromPtr(items, 3));
    EXPECT_EQ(str_of(proper.get()), "(1 2)");
    // A proper chain ends in nil, and nil alone counts as proper. A dotted pair and a plain int
    // both answer 0, not an error.
    EXPECT_EQ(QelPair_IsProper(proper.get()), 1);
    EXPECT_EQ(QelPair_IsProper(dotted.get()), 0);
    EXPECT_EQ(QelPair_IsProper(Qel_Nil), 1);
    EXPECT_EQ(QelPair_IsProper(a.get()), 0);
    EXPECT_EQ(QelPair_IsRecursive(proper.get()), 0);
}

TEST_F(Native, ConsFromSequence) {
    // A Python sequence follows the same rule as the vector: the last member is the tail, so the
    // trailing Qel_Nil closes the list and does not show up as a third element.
    OwnObj list = OwnObj::steal(Py_BuildValue("[iiO]", 1, 2, Qel_Nil));
    OwnObj p = OwnObj::steal(QelPair_Cons(list.get()));
    EXPECT_EQ(str_of(p.get()), "(1 2)");
    OwnObj num = OwnObj::steal(PyLong_FromLong(5));
    EXPECT_EQ(QelPair_Cons(num.get()), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "cons members object must be a sequence");
    EXPECT_EQ(QelBracketPair_Cons(num.get()), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "bracket-cons members object must be a sequence");
}

TEST_F(Native, RecursiveLinks) {
    OwnObj a = OwnObj::steal(PyLong_FromLong(1));
    PyObject *items[] = {a.get(), a.get(), Qel_Nil};
    OwnObj p = OwnObj::steal(QelPair_ConsFromPtr(items, 3));
    // Linking turns the nil tail of "(1 1)" into a loop back to the first cell. The loop still
    // counts as proper, and breaking it restores a chain that is no longer recursive.
    EXPECT_EQ(QelPair_MakeRecursive(p.get()), 0);
    EXPECT_EQ(QelPair_IsRecursive(p.get()), 1);
    EXPECT_EQ(QelPair_IsProper(p.get()), 1);
    EXPECT_EQ(QelPair_BreakRecursive(p.get()), 0);
    EXPECT_EQ(QelPair_IsRecursive(p.get()), 0);
    // Refusals without a loop below the head leave no exception.
    EXPECT_EQ(QelPair_BreakRecursive(p.get()), -1);
    EXPECT_FALSE(PyErr_Occurred());
    // Nil has no cell whose tail could be linked, so the call answers -1, again without an
    // exception. Callers have to look at the return value.
    EXPECT_EQ(QelPair_MakeRecursive(Qel_Nil), -1);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST_F(Native, UnpackFollowsElements) {
    OwnObj a = OwnObj::steal(PyLong_FromLong(1)), b = OwnObj::steal(PyLong_FromLong(2));
    PyObject *items[] = {a.get(), b.get()};
    // Two items without a nil make "(1 . 2)". Unpacking must yield the dotted tail as the last
    // element and not drop it or fail on it.
    OwnObj dotted = OwnObj::steal(QelPair_ConsFromPtr(items, 2));
    OwnObj it = OwnObj::steal(QelPair_Unpack(dotted.get()));
    ASSERT_TRUE(it);
    OwnObj values = OwnObj::steal(PySequence_List(it.get()));
    EXPECT_EQ(str_of(values.get()), "[1, 2]");
}

TEST_F(Native, QuoteStr) {
    OwnObj s = OwnObj::steal(PyUnicode_FromString("a\"b\\c"));
    OwnObj q = OwnObj::steal(QelUtils_QuoteStr(s.get()));
    ASSERT_TRUE(q);
    // The input a"b\c gains outer quotes and a backslash before the inner quote, while its own
    // backslash stays single: five characters become eight.
    EXPECT_STREQ(PyUnicode_AsUTF8(q.get()), "\"a\\\"b\\c\"");
    OwnObj num = OwnObj::steal(PyLong_FromLong(5));
    EXPECT_EQ(QelUtils_QuoteStr(num.get()), nullptr);
    EXPECT_NE(take_message(PyExc_TypeError), "");
}

// An allocator that refuses every reallocation while `refuse` is set, to
// reach the path where the position walk cannot grow its stack.
struct RefuseRealloc {
    // The real allocator is kept in a static because the hook is a plain function pointer. It must
    // be filled before the hook is installed, since forwarded calls go through it.
    static inline PyMemAllocatorEx base{};
    static inline bool refuse = false;
    static void *realloc(void *, void *p, size_t n) {
        // Returning null leaves the old block untouched and still owned by the caller, as the
        // realloc contract demands, so the walk can still free its stack.
        if (refuse) return nullptr;
        return base.realloc(base.ctx, p, n);
    }
};

TEST_F(Native, PositionWalkSurvivesAFailedStackGrowth) {
    // Every cell's head is a cell, so each one leaves its tail pending:
    // more than the walk's first stack capacity.
    OwnObj nest = OwnObj::borrow(Qel_Nil);
    for (int i = 0; i < 200; i++) {
        // The new pair is built while nest still owns the old one, and the assignment then drops
        // that reference. After the loop nest is the outermost of 200 cells, each reached through
        // the head of the one around it.
        nest = OwnObj::steal(QelPair_New(nest.get(), Qel_Nil));
        ASSERT_TRUE(nest);
    }
    OwnObj pos = OwnObj::steal(PyLong_FromLong(7));
    // The method, arguments and keywords are made before the allocator is swapped, so that the
    // refusals hit the call under test and not its preparation.
    OwnObj method = OwnObj::steal(PyObject_GetAttrString(nest.get(), "set_position"));
    OwnObj args = OwnObj::steal(PyTuple_Pack(1, pos.get()));
    OwnObj kwargs = OwnObj::steal(Py_BuildValue("{s:O}", "follow", Py_True));
    ASSERT_TRUE(method && args && kwargs);

    PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &RefuseRealloc::base);
    // The hook starts as a copy of the real allocator, so malloc, calloc, free and the context
    // stay the same, and blocks made before or during the swap can be freed by either.
    PyMemAllocatorEx hooked = RefuseRealloc::base;
    hooked.realloc = RefuseRealloc::realloc;
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &hooked);
    RefuseRealloc::refuse = true;
    OwnObj res = OwnObj::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
    // The refusal is lifted and the allocator put back before any check runs; a failing assertion
    // could otherwise leave the hook in place for later tests.
    RefuseRealloc::refuse = false;
    PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &RefuseRealloc::base);

    EXPECT_FALSE(res);
    EXPECT_EQ(take_message(PyExc_MemoryError), "");
    // Without the refusal the same walk stamps every cell.
    res = OwnObj::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
    ASSERT_TRUE(res);
    PyObject *c = nest.get();
    // Follow the heads from the outermost cell inwards and compare the position by identity, so
    // each cell must hold the same int object that was passed in.
    for (int i = 0; i < 200; i++, c = QelPair_Head(c)) {
        ASSERT_EQ(reinterpret_cast<QelPair *>(c)->position, pos.get()) << i;
    }
}

TEST_F(Native, DemandEntryPoints) {
    OwnObj len = OwnObj::borrow(PyDict_GetItemString(PyEval_GetBuiltins(), "len"));
    ASSERT_TRUE(len);
    OwnObj d = OwnObj::steal(QelDemand_New(len.get()));
    ASSERT_TRUE(d);
    EXPECT_EQ(QelDemand_GetWrapped(d.get()), len.get());
    // Wrapping a demand again returns the same object as a new reference and does not nest a
    // second layer, which is why both results can be released separately.
    OwnObj again = OwnObj::steal(QelDemand_New(d.get()));
    EXPECT_EQ(again.get(), d.get());
    // Asking a plain callable or NULL for its wrapped object answers NULL without raising, so here
    // NULL means "not a demand" and not an error.
    EXPECT_EQ(QelDemand_GetWrapped(len.get()), nullptr);
    EXPECT_EQ(QelDemand_GetWrapped(nullptr), nullptr);
    EXPECT_FALSE(PyErr_Occurred());

    // NULL arguments stand for an empty tuple.
    OwnObj tuple_type = OwnObj::borrow(reinterpret_cast<PyObject *>(&PyTuple_Type));
    OwnObj empty = OwnObj::steal(Qelvani_DemandSync(tuple_type.get(), nullptr, nullptr));
    ASSERT_TRUE(empty);
    EXPECT_EQ(PyTuple_GET_SIZE(empty.get()), 0);

    OwnObj lib = OwnObj::steal(PyImport_ImportModule("qelvani.lib"));
    ASSERT_TRUE(lib);
    OwnObj cls = OwnObj::steal(PyObject_GetAttrString(lib.get(), "QelvaniSyncViolation"));
    ASSERT_TRUE(cls);
    // The setter raises the library's own violation type with the given text. Taking the message
    // by that type also checks that the C side and the Python module share one class.
    qel_demand_set_sync_violation("custom message");
    EXPECT_EQ(take_message(cls.get()), "custom message");
}

}  // namespace
