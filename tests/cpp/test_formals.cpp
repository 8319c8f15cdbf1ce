// C-level tests of the formals unit: fast-mode binding from a tuple and from
// a vector call (by slot index, through cells, without allocating for up to
// 8 keywords), the simple-steal helpers and the native constructors' checks.
#include <gtest/gtest.h>

#include <initializer_list>

#include "formals.h"
#include "namespace.h"
#include "ref.h"
#include "stack.h"
#include "support.h"

namespace {

using qel::OwnObj;
using qel_test::take_typed_message;

// Counts every allocation of the host's memory domains while installed.
struct AllocCounter {
    // Static because the wrappers receive only the saved allocator as ctx, not this object. Both
    // domains add to the same total.
    static inline long count = 0;
    // The installed hooks keep pointers into this array, so the counter has to stay alive at a
    // fixed address until its destructor has put the allocators back.
    PyMemAllocatorEx saved[2];

    static void *wrap_malloc(void *ctx, size_t n) {
        count++;
        auto *a = static_cast<PyMemAllocatorEx *>(ctx);
        // The saved allocator must get its own ctx, not the one passed to the wrapper, which is
        // the address of the saved struct.
        return a->malloc(a->ctx, n);
    }
    static void *wrap_calloc(void *ctx, size_t n, size_t m) {
        count++;
        auto *a = static_cast<PyMemAllocatorEx *>(ctx);
        return a->calloc(a->ctx, n, m);
    }
    // Counts every resize, including one that shrinks a block or leaves it in place.
    static void *wrap_realloc(void *ctx, void *p, size_t n) {
        count++;
        auto *a = static_cast<PyMemAllocatorEx *>(ctx);
        return a->realloc(a->ctx, p, n);
    }
    // Frees are forwarded without counting, so releasing an old value during a bind does not
    // affect the result.
    static void wrap_free(void *ctx, void *p) {
        auto *a = static_cast<PyMemAllocatorEx *>(ctx);
        a->free(a->ctx, p);
    }

    // Each original is read before its hook replaces it, since the hook forwards to that saved
    // copy. The count is reset last, once both hooks are in place.
    AllocCounter() {
        PyMemAllocatorDomain domains[2] = {PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
        for (int i = 0; i < 2; i++) {
            PyMem_GetAllocator(domains[i], &saved[i]);
            // A local is enough here, because PyMem_SetAllocator copies the struct.
            PyMemAllocatorEx hook = {&saved[i], wrap_malloc, wrap_calloc, wrap_realloc, wrap_free};
            PyMem_SetAllocator(domains[i], &hook);
        }
        count = 0;
    }
    // Index 0 is the MEM domain and index 1 the OBJ domain, matching the constructor. Blocks
    // allocated while counting can be freed afterwards, because the wrappers pass pointers through
    // unchanged.
    ~AllocCounter() {
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved[0]);
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &saved[1]);
    }
};

class FormalsTest : public ::testing::Test {
  protected:
    // A test that provokes an error has to consume it, normally with take_typed_message, or it
    // fails here. The clear keeps a leftover exception from reaching the next test.
    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
    }

    static OwnObj strs(std::initializer_list<const char *> names) {
        PyObject *t = PyTuple_New((Py_ssize_t)names.size());
        Py_ssize_t i = 0;
        // PyTuple_SET_ITEM steals the new string reference, so the tuple ends up as the only owner
        // this helper leaves behind.
        for (const char *n : names) PyTuple_SET_ITEM(t, i++, PyUnicode_InternFromString(n));
        return OwnObj::steal(t);
    }

    // A plain namespace with the given locals, named "f".
    static OwnObj ns_of(std::initializer_list<const char *> locals) {
        OwnObj name = OwnObj::steal(PyUnicode_FromString("f"));
        OwnObj l = strs(locals), none = strs({});
        OwnObj spec = OwnObj::steal(QelNamespaceSpec_New(name.get(), l.get(), none.get(), none.get()));
        return OwnObj::steal(QelNamespace_FromSpec(spec.get(), nullptr));
    }

    static OwnObj value_at(PyObject *ns, Py_ssize_t i) {
        return OwnObj::steal(QelNamespace_FastDeref(ns, i));
    }

    // An empty result reads as -999, a value no test stores, so a missing binding shows up as a
    // mismatch instead of a null dereference.
    static long as_long(PyObject *ns, Py_ssize_t i) {
        OwnObj v = value_at(ns, i);
        return v ? PyLong_AsLong(v.get()) : -999;
    }
};

// pos (a), kwd (k), star (rest), kwd_only (ko), starstar (kw), defaults
// {k: 10, ko: 20}.
static OwnObj full_formals() {
    OwnObj pos = OwnObj::steal(Py_BuildValue("(s)", "a"));
    OwnObj kwd = OwnObj::steal(Py_BuildValue("(s)", "k"));
    OwnObj kwd_only = OwnObj::steal(Py_BuildValue("(s)", "ko"));
    OwnObj star = OwnObj::steal(PyUnicode_FromString("rest"));
    OwnObj starstar = OwnObj::steal(PyUnicode_FromString("kw"));
    OwnObj defaults = OwnObj::steal(Py_BuildValue("{s:i,s:i}", "k", 10, "ko", 20));
    // The argument order is not the slot order: kwd_only is passed before star, while the slots
    // run a, k, rest, ko, kw from 0 to 4.
    return OwnObj::steal(QelFormals_NewFull(pos.get(), nullptr, kwd.get(), kwd_only.get(),
                                            star.get(), starstar.get(), defaults.get(), nullptr));
}

TEST_F(FormalsTest, FastModeStoresBySlotIndex) {
    OwnObj f = full_formals();
    ASSERT_TRUE(f);
    // The slot names differ from the formals' names: fast mode never looks
    // names up, it stores by slot.
    OwnObj ns = ns_of({"s0", "s1", "s2", "s3", "s4"});
    // Three positionals fill a with 1 and k with 2, overriding its default of 10, and the leftover
    // 3 becomes the star tuple. Of the keywords, ko=5 replaces the default 20 and the unknown x
    // lands in the starstar dict.
    OwnObj args = OwnObj::steal(Py_BuildValue("(iii)", 1, 2, 3));
    OwnObj kwargs = OwnObj::steal(Py_BuildValue("{s:i,s:i}", "ko", 5, "x", 6));
    ASSERT_EQ(QelFormals_ApplyFast(f.get(), ns.get(), args.get(), kwargs.get()), 0);
    EXPECT_EQ(as_long(ns.get(), 0), 1);
    EXPECT_EQ(as_long(ns.get(), 1), 2);
    EXPECT_EQ(qel_test::repr_of(value_at(ns.get(), 2).get()), "(3,)");
    EXPECT_EQ(as_long(ns.get(), 3), 5);
    EXPECT_EQ(qel_test::repr_of(value_at(ns.get(), 4).get()), "{'x': 6}");
}

TEST_F(FormalsTest, VectorApplyFastTakesKeywordsFromTheVector) {
    OwnObj f = full_formals();
    OwnObj ns = ns_of({"a", "k", "rest", "ko", "kw"});
    // Twelve keywords: the used flags go to the heap; with a leading slot
    // and the offset bit set, as vector callers pass them.
    const int nkw = 12;
    OwnObj names = OwnObj::steal(PyTuple_New(nkw));
    // The layout is one spare entry, one positional, then twelve keyword values. The entries are
    // borrowed; one and values own the objects and must outlive the calls.
    PyObject *vec[1 + 1 + nkw];
    vec[0] = nullptr;
    OwnObj one = OwnObj::steal(PyLong_FromLong(1));
    vec[1] = one.get();
    OwnObj values[nkw];
    for (int i = 0; i < nkw; i++) {
        // The first name is the declared ko and the others are x1 to x11, which match no formal
        // and so belong in kw.
        PyTuple_SET_ITEM(names.get(), i,
                         i == 0 ? PyUnicode_FromString("ko") : PyUnicode_FromFormat("x%d", i));
        values[i] = OwnObj::steal(PyLong_FromLong(100 + i));
        vec[2 + i] = values[i].get();
    }
    // The pointer skips the spare entry, and the flag tells the callee that the entry before it
    // may be overwritten for the duration of the call. The flag shares the word with the count, so
    // it must be masked off to get 1 positional.
    ASSERT_EQ(QelFormals_VectorApplyFast(f.get(), ns.get(), vec + 1,
                                         1 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()),
              0);
    EXPECT_EQ(as_long(ns.get(), 0), 1);
    // No argument names k, so its default of 10 is used, while ko takes 100 + 0 from the vector.
    EXPECT_EQ(as_long(ns.get(), 1), 10);
    EXPECT_EQ(as_long(ns.get(), 3), 100);
    OwnObj kw = value_at(ns.get(), 4);
    ASSERT_TRUE(kw && PyDict_Check(kw.get()));
    EXPECT_EQ(PyDict_GET_SIZE(kw.get()), nkw - 1);

    // A missing positional is reported with the namespace's name.
    EXPECT_EQ(QelFormals_VectorApplyFast(f.get(), ns.get(), vec + 1, 0, nullptr), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: f() missing positional argument: a");
}

TEST_F(FormalsTest, UpToEightKeywordsBindWithoutAllocating) {
    // pos a..h, all given by keyword, into raw slots that already hold values
    // (no int object is made: the values are cached small ints).
    OwnObj pos = strs({"a", "b", "c", "d", "e", "f", "g", "h"});
    OwnObj f = OwnObj::steal(
        QelFormals_NewFull(pos.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    OwnObj ns = ns_of({"a", "b", "c", "d", "e", "f", "g", "h"});
    // The names run opposite to the formals, so a value stored by its position in the vector would
    // land in the wrong slot.
    OwnObj names = strs({"h", "g", "f", "e", "d", "c", "b", "a"});
    PyObject *vec[8];
    for (int i = 0; i < 8; i++) vec[i] = PyLong_FromLong(i);  // small ints: immortal
    OwnObj kwargs = OwnObj::steal(PyDict_New());
    for (int i = 0; i < 8; i++) PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(names.get(), i), vec[i]);
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    // An uncounted first bind fills the slots, so the measured calls replace existing values.
    ASSERT_EQ(QelFormals_VectorApplyFast(f.get(), ns.get(), vec, 0, names.get()), 0);
    // Declared outside the block so that the totals are checked after the allocators are restored;
    // gtest's own work then stays out of the count.
    long vector_allocs, dict_allocs;
    {
        AllocCounter counter;
        int rc = QelFormals_VectorApplyFast(f.get(), ns.get(), vec, 0, names.get());
        vector_allocs = AllocCounter::count;
        // The count keeps running across both calls, so the dict figure is the total minus the
        // vector figure. Combining the return codes with |= keeps a failure of either call
        // nonzero.
        rc |= QelFormals_ApplyFast(f.get(), ns.get(), empty.get(), kwargs.get());
        dict_allocs = AllocCounter::count - vector_allocs;
        ASSERT_EQ(rc, 0);
    }
    EXPECT_EQ(vector_allocs, 0);
    EXPECT_EQ(dict_allocs, 0);
    // The name a is last in the vector, at index 7, and h is first, at index 0, hence the swapped
    // values.
    EXPECT_EQ(as_long(ns.get(), 0), 7);
    EXPECT_EQ(as_long(ns.get(), 7), 0);
}

TEST_F(FormalsTest, FastStoreGoesThroughACellSlot) {
    OwnObj pos = strs({"a"});
    OwnObj f = OwnObj::steal(
        QelFormals_NewFull(pos.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    OwnObj ns = ns_of({"a"});
    PyObject *cell = QelNamespace_FastRef(ns.get(), 0);  // boxes the raw slot
    ASSERT_TRUE(cell);
    OwnObj args = OwnObj::steal(Py_BuildValue("(i)", 42));
    ASSERT_EQ(QelFormals_ApplyFast(f.get(), ns.get(), args.get(), nullptr), 0);
    // The slot must still hold the same cell, with the new value inside it. Replacing the cell
    // would cut off whoever else holds a reference to it.
    EXPECT_EQ(qel_ns_cast(ns.get())->fast[0], cell);
    EXPECT_EQ(PyLong_AsLong(QelRef_RawObj(cell)), 42);
}

TEST_F(FormalsTest, SimpleStealMovesIntoRawAndCellSlots) {
    OwnObj ns = ns_of({"a", "b", "c"});
    PyObject *cell = QelNamespace_FastRef(ns.get(), 1);  // slot 1 is a cell now
    ASSERT_TRUE(cell);
    PyObject *values[3] = {PyUnicode_FromString("x0"), PyUnicode_FromString("x1"),
                           PyUnicode_FromString("x2")};
    // An extra reference lets the test read the count of values[1] after its original reference
    // has been given away.
    Py_INCREF(values[1]);
    ASSERT_EQ(QelFormals_SimpleStealApply(ns.get(), values, 3), 0);
    QelNamespace *q = qel_ns_cast(ns.get());
    EXPECT_EQ(q->fast[0], values[0]);
    EXPECT_TRUE(qel_ns_is_raw(q, 0));
    // The cell is kept and holds the value; the moved reference was released.
    EXPECT_EQ(q->fast[1], cell);
    EXPECT_FALSE(qel_ns_is_raw(q, 1));
    EXPECT_EQ(QelRef_RawObj(cell), values[1]);
    // The two references are the cell's and the test's extra one. Had the store into the cell not
    // released the moved reference, the count would be 3.
    EXPECT_EQ(Py_REFCNT(values[1]), 2);
    // The slot now owns the only reference, which shows the value was moved rather than copied.
    EXPECT_EQ(Py_REFCNT(values[0]), 1);
    Py_DECREF(values[1]);
}

TEST_F(FormalsTest, SimpleStealFromSegments) {
    OwnObj ns = ns_of({"self", "a", "b"});
    QelInlineSegment iseg;
    QelSegment *seg = qel_inline_segment_init(&iseg);
    OwnObj self = OwnObj::steal(PyUnicode_FromString("me"));
    // The segment owns these new references, and they count as its contents only once len is set
    // below.
    seg->objs[0] = PyUnicode_FromString("keep");
    seg->objs[1] = PyUnicode_FromString("v1");
    seg->objs[2] = PyUnicode_FromString("v2");
    seg->len = 3;
    PyObject *v1 = seg->objs[1];
    // Takes the top two entries, v1 and v2, for slots 1 and 2, with self in slot 0. The length
    // drops from 3 to 1, leaving "keep" behind.
    ASSERT_EQ(QelFormals_SimpleStealApplySelfBlock(ns.get(), self.get(), seg, 2), 0);
    EXPECT_EQ(seg->len, 1u);
    QelNamespace *q = qel_ns_cast(ns.get());
    EXPECT_EQ(q->fast[0], self.get());
    // Unlike the segment's values, self is not stolen: the caller keeps its reference and the slot
    // holds a second one.
    EXPECT_EQ(Py_REFCNT(self.get()), 2);
    EXPECT_EQ(q->fast[1], v1);

    // Without a self argument filling starts at slot 0, so the remaining entry replaces self
    // there.
    ASSERT_EQ(QelFormals_SimpleStealApplyBlock(ns.get(), seg, 1), 0);
    EXPECT_EQ(seg->len, 0u);
    EXPECT_EQ(qel_test::str_of(q->fast[0]), "keep");

    // The first case relies on the steps above having emptied seg. A null segment is reported the
    // same way, as having 0 values available.
    struct Case {
        QelSegment *seg;
        size_t n;
        const char *message;
    } cases[] = {
        {seg, 1, "RuntimeError: formals steal underrun. requested: 1, available: 0"},
        {nullptr, 2, "RuntimeError: formals steal underrun. requested: 2, available: 0"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(QelFormals_SimpleStealApplyBlock(ns.get(), c.seg, c.n), -1);
        EXPECT_EQ(take_typed_message(), c.message);
        EXPECT_EQ(QelFormals_SimpleStealApplySelfBlock(ns.get(), self.get(), c.seg, c.n), -1);
        EXPECT_EQ(take_typed_message(), c.message);
    }
    QelStack_Release(seg);
}

TEST_F(FormalsTest, NativeArgumentChecks) {
    OwnObj five = OwnObj::steal(PyLong_FromLong(5));
    OwnObj f = full_formals();
    // A spec with every part left out, used below wherever the wrong one of the two formals types
    // is needed.
    OwnObj fs = OwnObj::steal(QelFormalsSpec_New(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr));
    OwnObj ns = ns_of({"a"});
    OwnObj args = OwnObj::steal(PyTuple_New(0));
    EXPECT_EQ(QelFormals_New(f.get(), nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: expected FormalsSpec, got " + qel_test::repr_of(f.get()));
    EXPECT_EQ(QelFormalsSpec_NamespaceSpec(f.get(), nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: FormalsSpec required, got " + qel_test::repr_of(f.get()));
    EXPECT_EQ(QelFormals_NamespaceSpec(fs.get(), nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: Formals required, got " + qel_test::repr_of(fs.get()));
    EXPECT_EQ(QelFormals_NamespaceSpec(f.get(), five.get()), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: NamespaceSpec required, got 5");
    EXPECT_EQ(QelFormals_ApplyFast(fs.get(), ns.get(), args.get(), nullptr), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: Formals required, got " + qel_test::repr_of(fs.get()));
    EXPECT_EQ(QelFormals_VectorApplyFast(f.get(), ns.get(), nullptr, 0, five.get()), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: kwnames must be a tuple, not 5");
    // Fast mode into something without fast slots fails cleanly.
    OwnObj one = OwnObj::steal(Py_BuildValue("(i)", 1));
    // The tuple supplies the required a, so binding gets past the missing-argument check and fails
    // at the store itself.
    EXPECT_EQ(QelFormals_ApplyFast(f.get(), five.get(), one.get(), nullptr), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: QelNamespace_FastStore requires fast namespace, not 5");
    // A namespace with fewer slots than the formals fails at the first
    // missing slot.
    EXPECT_EQ(QelFormals_ApplyFast(f.get(), ns.get(), one.get(), nullptr), -1);
    EXPECT_EQ(take_typed_message(), "NameError: Namespace fast index out of bounds, 2");
    // The derived NamespaceSpec of a Formals.
    OwnObj derived = OwnObj::steal(QelFormals_NamespaceSpec(f.get(), Py_None));
    ASSERT_TRUE(derived);
    EXPECT_EQ(qel_test::repr_of(QelNamespaceSpec_LocalSyms(derived.get())),
              "('a', 'k', 'rest', 'ko', 'kw')");
}

TEST_F(FormalsTest, BindingDoesNotLeak) {
    OwnObj f = full_formals();
    OwnObj ns = ns_of({"a", "k", "rest", "ko", "kw"});
    // Here a is 1, k is 2 and rest is (3, 4), while the ten unknown keywords go into a new kw
    // dict.
    OwnObj args = OwnObj::steal(Py_BuildValue("(iiii)", 1, 2, 3, 4));
    OwnObj kwargs = OwnObj::steal(PyDict_New());
    for (int i = 0; i < 10; i++) {
        OwnObj k = OwnObj::steal(PyUnicode_FromFormat("n%d", i));
        PyDict_SetItem(kwargs.get(), k.get(), Py_None);
    }
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    // The first bind has to release the star tuple and kw dict left in the slots by the previous
    // one. The second has no value for a, so it covers cleanup on the error path.
    Py_ssize_t growth = qel_test::block_growth([&] {
        if (QelFormals_ApplyFast(f.get(), ns.get(), args.get(), kwargs.get()) < 0) PyErr_Clear();
        if (QelFormals_ApplyFast(f.get(), ns.get(), empty.get(), kwargs.get()) < 0) PyErr_Clear();
    });
    // The limit allows a few stray blocks instead of demanding exactly zero.
    EXPECT_LT(growth, 20);
}

}  // namespace
