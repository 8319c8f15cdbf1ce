// C-level tests of multiple values and the utilities that Python code cannot
// reach directly: the packing operations, the constructor's argument checks,
// the mapping size, the addition slot with no values operand, and the
// native entry points of the utilities.
#include <gtest/gtest.h>

#include "support.h"
#include "utils.h"
#include "values.h"

namespace {

using qel::OwnObj;
using qel_test::repr_of;
using qel_test::take_typed_message;

// Operands are built from Python source with eval and held in OwnObj, so the raw pointers lent
// through get() stay valid until the end of each test.
class ValuesTest : public qel_test::HostTest {};

TEST_F(ValuesTest, PackVector) {
    OwnObj one = eval("1"), two = eval("2"), names = eval("('k',)");
    PyObject *vec[] = {one.get(), two.get()};
    struct Case {
        // Counts positional values only. Keyword values follow them in the same array, one for
        // each name: with nargs 1 and names ('k',), vec[0] is positional and vec[1] is k; with
        // nargs 0, vec[0] is k and vec[1] is not used.
        Py_ssize_t nargs;
        PyObject *kwnames;
        const char *expected;
    } cases[] = {
        {0, nullptr, "None"},
        {1, nullptr, "1"},
        {2, nullptr, "(1, 2)"},
        {0, names.get(), "values(k=1)"},
        {1, names.get(), "values(1, k=2)"},
    };
    for (const Case &c : cases) {
        OwnObj got = OwnObj::steal(QelValues_PackVector(vec, c.nargs, c.kwnames));
        EXPECT_EQ(repr_of(got.get()), c.expected);
    }
    // One value comes back as itself; an empty names tuple is no keywords.
    OwnObj empty = eval("()");
    OwnObj same = OwnObj::steal(QelValues_PackVector(vec, 1, empty.get()));
    EXPECT_EQ(same.get(), one.get());
}

TEST_F(ValuesTest, PackTuple) {
    OwnObj t1 = eval("(1,)"), t2 = eval("(1, 2)"), empty_t = eval("()"), kw = eval("{'a': 1}"),
           empty_d = eval("{}");
    // A null argument and an empty container mean the same here: with neither positional nor
    // keyword values, the result is None.
    OwnObj got = OwnObj::steal(QelValues_PackTuple(nullptr, nullptr));
    EXPECT_EQ(got.get(), Py_None);
    got = OwnObj::steal(QelValues_PackTuple(empty_t.get(), empty_d.get()));
    EXPECT_EQ(got.get(), Py_None);
    // A single positional value is unwrapped, so (1,) gives 1.
    got = OwnObj::steal(QelValues_PackTuple(t1.get(), nullptr));
    EXPECT_EQ(repr_of(got.get()), "1");
    // Two or more positional values without keywords give back the very tuple passed in, hence the
    // pointer comparison. The empty dict must not turn it into a values object.
    got = OwnObj::steal(QelValues_PackTuple(t2.get(), empty_d.get()));
    EXPECT_EQ(got.get(), t2.get());
    // One keyword is enough to need a values object, even with no positional part.
    got = OwnObj::steal(QelValues_PackTuple(nullptr, kw.get()));
    EXPECT_EQ(repr_of(got.get()), "values(a=1)");
    got = OwnObj::steal(QelValues_PackTuple(t2.get(), kw.get()));
    EXPECT_EQ(repr_of(got.get()), "values(1, 2, a=1)");
}

TEST_F(ValuesTest, NewChecksItsArguments) {
    // A refused call returns null with the error set. Taking the message also clears the error, so
    // it cannot leak into the next call.
    EXPECT_EQ(QelValues_New(nullptr, nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: values require arguments");
    OwnObj args = eval("[1, 2]"), bad = eval("{1: 2}"), view = eval("{'a': 1}.items()");
    // The positional part may be a list, so only the integer key 1 is refused here.
    EXPECT_EQ(QelValues_New(args.get(), bad.get()), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: keywords must be strings");
    OwnObj got = OwnObj::steal(QelValues_New(args.get(), nullptr));
    EXPECT_EQ(repr_of(got.get()), "values(1, 2)");
    // A values object can hold containers that refer back to it; untracked, such a cycle would
    // never be collected.
    EXPECT_TRUE(PyObject_GC_IsTracked(got.get()));
    // A mapping that is not a dict is copied through a dict.
    OwnObj proxy = eval("__import__('types').MappingProxyType({'b': 3})");
    got = OwnObj::steal(QelValues_New(args.get(), proxy.get()));
    EXPECT_EQ(repr_of(got.get()), "values(1, 2, b=3)");
}

TEST_F(ValuesTest, MappingSizeCountsKeywords) {
    OwnObj v = eval("__import__('qelvani.lib').lib.values(1, 2, a=1, b=2, c=3)");
    // The counts differ on purpose, 3 keywords against 2 positional values, so a mix-up of the two
    // length slots shows.
    EXPECT_EQ(PyMapping_Size(v.get()), 3);
    EXPECT_EQ(PySequence_Size(v.get()), 2);
    // PyObject_Size asks the sequence slot before the mapping slot, so len() reports the 2
    // positional values.
    EXPECT_EQ(PyObject_Size(v.get()), 2);
    OwnObj plain = eval("__import__('qelvani.lib').lib.values(1)");
    EXPECT_EQ(PyMapping_Size(plain.get()), 0);
}

TEST_F(ValuesTest, AdditionSlotNeedsAValuesOperand) {
    OwnObj one = eval("1"), two = eval("(2,)");
    // The slot is called directly because 1 + (2,) in Python would never reach it: neither operand
    // has the values type.
    binaryfunc add = QelValuesType.type.tp_as_number->nb_add;
    EXPECT_EQ(add(one.get(), two.get()), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: values_add invoked with no values");
}

class UtilsNativeTest : public qel_test::HostTest {};

TEST_F(UtilsNativeTest, ApplyNeedsACallable) {
    EXPECT_EQ(QelUtils_Apply(nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: apply requires a callable");
    OwnObj fn = eval("lambda *a, **k: (a, k)");
    // Null args and kwargs stand for an empty call, which the lambda reports as ((), {}).
    OwnObj got = OwnObj::steal(QelUtils_Apply(fn.get(), nullptr, nullptr));
    EXPECT_EQ(repr_of(got.get()), "((), {})");
}

TEST_F(UtilsNativeTest, ReapplyCountsOfZeroOrLessGiveTheDataItself) {
    OwnObj fn = eval("lambda x: [x]"), data = eval("object()");
    // A single call of fn would wrap data in a new list, so getting the same pointer back shows
    // that fn never ran, even for a hugely negative count.
    for (long long count : {0LL, -1LL, -(1LL << 62)}) {
        OwnObj got = OwnObj::steal(QelUtils_Reapply(fn.get(), data.get(), count));
        EXPECT_EQ(got.get(), data.get());
    }
}

TEST_F(UtilsNativeTest, BuildDictWithoutItems) {
    OwnObj got = OwnObj::steal(QelUtils_BuildDict(nullptr, nullptr));
    EXPECT_EQ(repr_of(got.get()), "{}");
    OwnObj proxy = eval("__import__('types').MappingProxyType({'b': 3})");
    // The keyword source may be a mapping other than a dict, with no items given.
    got = OwnObj::steal(QelUtils_BuildDict(nullptr, proxy.get()));
    EXPECT_EQ(repr_of(got.get()), "{'b': 3}");
}

TEST_F(UtilsNativeTest, ConstantlyAndIdentity) {
    OwnObj v = eval("[1]");
    OwnObj c = OwnObj::steal(QelUtils_Constantly(v.get()));
    EXPECT_EQ(repr_of(c.get()), "constantly([1])");
    // The callable returns the stored object itself, not an equal copy of it.
    OwnObj got = OwnObj::steal(PyObject_CallNoArgs(c.get()));
    EXPECT_EQ(got.get(), v.get());
    got = OwnObj::steal(QelUtils_Identity(v.get()));
    EXPECT_EQ(got.get(), v.get());
}

TEST_F(UtilsNativeTest, ListAppend) {
    OwnObj list = eval("[]"), tup = eval("(1,)");
    // The tuple is appended as one element and not spread, so the list becomes [(1,)].
    EXPECT_EQ(QelUtils_ListAppend(list.get(), tup.get()), 0);
    EXPECT_EQ(repr_of(list.get()), "[(1,)]");
    // With the arguments swapped the target is a tuple. The message shows the repr of that object,
    // (1,), and not its type name.
    EXPECT_EQ(QelUtils_ListAppend(tup.get(), list.get()), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: list_append requires list, not (1,)");
}

}  // namespace
