// C-level tests of the namespace unit: the native constructors and the
// collector-visibility rules, the fast-slot operations and inline accessors
// the evaluator uses, slot maps, and the raw-bit layout of specs. Python code
// cannot reach these directly.
#include <gtest/gtest.h>

#include <string>

#include "lib.h"
#include "namespace.h"
#include "ref.h"
#include "support.h"

namespace {

using qel_test::take_typed_message;

// Shared helpers, plus a check that no test ends with an exception pending. A test that provokes
// an error must therefore take it before it returns.
class NamespaceTest : public ::testing::Test {
  protected:
    // The clear after the check keeps a leftover exception from spoiling the tests that follow in
    // the same process.
    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
    }

    // Returns a new tuple of interned strings. PyTuple_SET_ITEM takes over each new reference, so
    // releasing the tuple is enough to release them.
    static PyObject *strs(std::initializer_list<const char *> names) {
        PyObject *t = PyTuple_New((Py_ssize_t)names.size());
        Py_ssize_t i = 0;
        for (const char *n : names) PyTuple_SET_ITEM(t, i++, PyUnicode_InternFromString(n));
        return t;
    }

    // Builds a spec whose slots are the locals followed by the closure names. The helper drops its
    // own references before returning, so the spec lives on the ones it took itself. A null name
    // is passed on as null, while omitted lists become empty tuples.
    static PyObject *spec(const char *name, std::initializer_list<const char *> locals,
                          std::initializer_list<const char *> closure = {},
                          std::initializer_list<const char *> globals = {}) {
        PyObject *l = strs(locals), *c = strs(closure), *g = strs(globals);
        PyObject *n = name ? PyUnicode_FromString(name) : nullptr;
        PyObject *s = QelNamespaceSpec_New(n, l, c, g);
        Py_XDECREF(n);
        Py_DECREF(l);
        Py_DECREF(c);
        Py_DECREF(g);
        return s;
    }

    // Interning makes equal text the same object, so a test may compare the result by pointer.
    static PyObject *str(const char *s) { return PyUnicode_InternFromString(s); }
    static QelNamespace *cast(PyObject *o) { return qel_ns_cast(o); }
};

// Returning 0 lets the traversal go on; any other value would stop it and cut the count short.
int count_visit(PyObject *, void *arg) {
    ++*static_cast<int *>(arg);
    return 0;
}

// Raw bits say which slots hold a value directly rather than through a cell. The first 128 slots
// have their bits in the two words of fast_raw, and further slots use 64-bit overflow words that
// exist only when needed.
TEST_F(NamespaceTest, SpecRawBitsAndOverflowWords) {
    struct Case {
        int names;
        // The sizes sit on both sides of each boundary: 128 names need no overflow word, 129 to
        // 192 need one, and the 193rd starts a second.
        Py_ssize_t words;
    } cases[] = {{0, 0}, {128, 0}, {129, 1}, {192, 1}, {193, 2}, {256, 2}, {257, 3}};
    for (const Case &c : cases) {
        EXPECT_EQ(qel_ns_raw_more_words(c.names), c.words) << c.names;
        PyObject *locals = PyTuple_New(c.names);
        // Ints serve as distinct names here, since this constructor takes the tuple without asking
        // for str.
        for (int i = 0; i < c.names; i++) PyTuple_SET_ITEM(locals, i, PyLong_FromLong(i));
        PyObject *s = QelNamespaceSpec_New(nullptr, locals, nullptr, nullptr);
        ASSERT_NE(s, nullptr);
        QelNamespaceSpec *sp = reinterpret_cast<QelNamespaceSpec *>(s);
        EXPECT_EQ(sp->fast_raw_more != nullptr, c.words > 0) << c.names;
        EXPECT_EQ(QelNamespaceSpec_SlotCount(s), c.names);
        for (Py_ssize_t w = 0; w < c.words; w++) {
            // For 193 names, word 0 has 65 bits left to cover and is full, while word 1 has 1 left
            // and equals 1. The full word is a case of its own because shifting a 64-bit value by
            // 64 is undefined.
            uint64_t expected = (c.names - 128 - 64 * w) >= 64
                                    ? ~(uint64_t)0
                                    : (((uint64_t)1 << (c.names - 128 - 64 * w)) - 1);
            EXPECT_EQ(sp->fast_raw_more[w], expected) << c.names << " word " << w;
        }
        Py_DECREF(s);
        Py_DECREF(locals);
    }
    // Slot 130 of a spec with 131 locals and one closure symbol: bit 2 of
    // overflow word 0; the closure slot 131 is not raw.
    PyObject *locals = PyTuple_New(131);
    for (int i = 0; i < 131; i++) PyTuple_SET_ITEM(locals, i, PyLong_FromLong(i));
    PyObject *closure = strs({"c"});
    PyObject *s = QelNamespaceSpec_New(nullptr, locals, closure, nullptr);
    QelNamespaceSpec *sp = reinterpret_cast<QelNamespaceSpec *>(s);
    // Slots 128, 129 and 130 set bits 0 to 2, which is 0x7. Bit 3 stays clear because a closure
    // slot holds a cell.
    EXPECT_EQ(sp->fast_raw_more[0], (uint64_t)0x7);
    EXPECT_EQ(sp->fast_raw[0], ~(uint64_t)0);
    EXPECT_EQ(sp->fast_raw[1], ~(uint64_t)0);
    Py_DECREF(s);
    Py_DECREF(locals);
    Py_DECREF(closure);
}

// The empty namespace counts as revealed from the start although it is not a collector object, so
// code that reveals it must get it back unchanged and must not try to track it.
TEST_F(NamespaceTest, EmptyNamespace) {
    PyObject *empty = QelNamespace_Empty();
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(QelNamespace_CheckExact(empty));
    EXPECT_TRUE(QelNamespace_IsRevealed(empty));
    for (int i = 0; i < 3; i++) {
        PyObject *r = QelNamespace_Reveal(empty);
        // Each Reveal gives a new reference to the same object, to be released by the caller.
        EXPECT_EQ(r, empty);
        Py_DECREF(r);
    }
    EXPECT_FALSE(PyObject_IS_GC(empty));
    EXPECT_EQ(cast(empty)->u.fast.fast_count, 0u);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(qel_ns_core(empty)->name, "<namespace>"), 0);
    EXPECT_TRUE(PyDict_CheckExact(qel_ns_core(empty)->binds));
    EXPECT_EQ(PyTuple_GET_SIZE(cast(empty)->u.fast.fast_names), 0);
    int visits = 0;
    EXPECT_EQ(QelNamespace_TraverseUntracked(empty, count_visit, &visits), 0);
    EXPECT_EQ(visits, 0);
    // With no slots even index 0 is out of range.
    EXPECT_EQ(QelNamespace_FastDeref(empty, 0), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: Namespace fast index out of bounds, 0");
    // There is no name for slot 5 in the empty names tuple, so the message falls back on the slot
    // number where it would otherwise give the name.
    EXPECT_EQ(qel_ns_deref_empty_raw(cast(empty), 5), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: Empty reference at slot 5");
}

// A namespace made natively stays unknown to the collector until it is revealed or its chain is
// tracked. The test checks this for each constructor and for a copy, then looks at which objects
// become tracked.
TEST_F(NamespaceTest, NativeConstructorsStartUntracked) {
    PyObject *s = spec("f", {"a"}, {"b"});
    PyObject *parent = QelNamespace_NewFull(nullptr, nullptr, strs({"b"}), nullptr, nullptr);
    ASSERT_NE(parent, nullptr);
    EXPECT_FALSE(PyObject_GC_IsTracked(parent));
    // Both kinds of namespace are made, with and without a spec, so that each native path is held
    // to the same rule.
    PyObject *made[] = {
        QelNamespace_FromSpec(s, parent),
        QelCollectorNamespace_New(parent, s),
        QelNamespace_New(parent, s),
        QelCollectorNamespace_NewFull(nullptr, parent, nullptr, nullptr, nullptr),
    };
    for (PyObject *ns : made) {
        ASSERT_NE(ns, nullptr);
        EXPECT_FALSE(PyObject_GC_IsTracked(ns));
        EXPECT_FALSE(QelNamespace_IsRevealed(ns));
    }
    EXPECT_TRUE(QelNamespace_CheckExact(made[0]));
    EXPECT_TRUE(QelCollectorNamespace_CheckExact(made[1]));
    // The full path from a spec enters the closure cell in binds.
    EXPECT_EQ(qel_ns_core(made[0])->binds, nullptr);
    EXPECT_NE(qel_ns_core(made[2])->binds, nullptr);
    // The one entry is b; the local a is reached through its slot and is not entered.
    EXPECT_EQ(PyDict_GET_SIZE(qel_ns_core(made[2])->binds), 1);
    // A copy keeps a link to the namespace it came from as its template and, like it, starts
    // without a bindings dictionary.
    PyObject *copy = QelNamespace_Copy(made[0]);
    ASSERT_NE(copy, nullptr);
    EXPECT_FALSE(PyObject_GC_IsTracked(copy));
    EXPECT_EQ(qel_ns_core(copy)->template_ns, made[0]);
    EXPECT_EQ(qel_ns_core(copy)->binds, nullptr);
    // Revealing the copy tracks it; its parent (the template's) and the
    // template itself are tracked through the parent walk only when linked.
    PyObject *r = QelNamespace_Reveal(copy);
    EXPECT_EQ(r, copy);
    Py_DECREF(r);
    EXPECT_TRUE(PyObject_GC_IsTracked(copy));
    EXPECT_TRUE(PyObject_GC_IsTracked(parent));
    EXPECT_FALSE(PyObject_GC_IsTracked(made[0]));
    // Tracks in place and returns nothing, so unlike Reveal it leaves no reference to release.
    // Both accept null.
    QelNamespace_TrackChain(made[1]);
    EXPECT_TRUE(PyObject_GC_IsTracked(made[1]));
    QelNamespace_TrackChain(nullptr);
    EXPECT_EQ(QelNamespace_Reveal(nullptr), nullptr);
    Py_DECREF(copy);
    for (PyObject *ns : made) Py_DECREF(ns);
    Py_DECREF(parent);
    Py_DECREF(s);

    // An object of the wrong type is refused with a TypeError that shows its repr, hence the bare
    // 3 in the messages.
    PyObject *three = PyLong_FromLong(3);
    EXPECT_EQ(QelNamespace_FromSpec(three, nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: expected NamespaceSpec, not 3");
    EXPECT_EQ(QelNamespace_Copy(three), nullptr);
    EXPECT_EQ(take_typed_message(),
              "TypeError: QelNamespace_Copy requires Namespace or CollectorNamespace, not 3");
    Py_DECREF(three);
}

// Once a namespace reaches Python through get_namespace, the collector has to see it and
// everything above it. The two ancestors start untracked, so the call itself must have walked up
// the whole parent chain.
TEST_F(NamespaceTest, GetNamespaceTracksUntrackedAncestors) {
    PyObject *grand = QelNamespace_NewFull(nullptr, nullptr, nullptr, nullptr, nullptr);
    PyObject *parent = QelNamespace_NewFull(nullptr, grand, nullptr, nullptr, nullptr);
    PyObject *s = spec(nullptr, {"a"});
    PyObject *ns = PyObject_CallMethod(s, "get_namespace", "O", parent);
    ASSERT_NE(ns, nullptr);
    EXPECT_TRUE(PyObject_GC_IsTracked(ns));
    EXPECT_TRUE(PyObject_GC_IsTracked(parent));
    EXPECT_TRUE(PyObject_GC_IsTracked(grand));
    Py_DECREF(ns);
    Py_DECREF(s);
    Py_DECREF(parent);
    Py_DECREF(grand);
}

// Lets an owner show the collector the contents of a namespace that the collector does not know
// of. Once the namespace is tracked it is traversed by itself, and visiting its contents here as
// well would count the same references twice.
TEST_F(NamespaceTest, TraverseUntrackedVisitsContents) {
    PyObject *s = spec("f", {"a", "b"});
    PyObject *ns = QelNamespace_FromSpec(s, nullptr);
    PyObject *one = PyLong_FromLong(1);
    ASSERT_EQ(QelNamespace_FastStore(ns, 0, one), 0);
    int visits = 0;
    EXPECT_EQ(QelNamespace_TraverseUntracked(ns, count_visit, &visits), 0);
    // Slot 1 is empty and adds nothing to the count.
    EXPECT_EQ(visits, 3);  // name, fast names, slot 0
    QelNamespace_TrackChain(ns);
    visits = 0;
    EXPECT_EQ(QelNamespace_TraverseUntracked(ns, count_visit, &visits), 0);
    EXPECT_EQ(visits, 0);
    // An object that is not a namespace is passed over without an error; visits stays at 0.
    EXPECT_EQ(QelNamespace_TraverseUntracked(one, count_visit, &visits), 0);
    // A call copy visits only its template besides its slots.
    PyObject *copy = QelNamespace_Copy(ns);
    visits = 0;
    EXPECT_EQ(QelNamespace_TraverseUntracked(copy, count_visit, &visits), 0);
    // The count of 1 also shows that the value stored in slot 0 of the original did not come
    // along: a copy begins with its raw locals empty.
    EXPECT_EQ(visits, 1);
    Py_DECREF(copy);
    Py_DECREF(one);
    Py_DECREF(ns);
    Py_DECREF(s);
}

// A collector made from a spec treats a closure name differently for reading and writing: lookups
// in its own contents do not find c, yet an assignment to c goes through to the outer cell.
TEST_F(NamespaceTest, SpecPathCollectorOwnsOnlyItsLocals) {
    PyObject *outer = QelNamespace_NewFull(nullptr, nullptr, strs({"c"}), nullptr, nullptr);
    PyObject *cv = str("cv");
    ASSERT_EQ(QelNamespace_Store(outer, str("c"), cv), 0);
    PyObject *s = spec("col", {"a"}, {"c"});
    PyObject *col = QelCollectorNamespace_New(outer, s);
    ASSERT_NE(col, nullptr);
    // The closure name is not entered in binds, unlike in a plain namespace built from a spec with
    // QelNamespace_New.
    EXPECT_EQ(PyDict_GET_SIZE(qel_ns_core(col)->binds), 0);
    PyObject *got = PyObject_CallMethod(col, "get", "ss", "c", "dflt");
    ASSERT_NE(got, nullptr);
    // The default comes back although outer holds a value for c, because get looks at what the
    // collector itself owns.
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(got, "dflt"), 0);
    Py_DECREF(got);
    EXPECT_EQ(PySequence_Contains(col, str("c")), 0);
    PyObject *nv = str("nv");
    ASSERT_EQ(PyObject_SetItem(col, str("c"), nv), 0);
    // Read through outer, the value is now nv and no longer cv, so the assignment made no second c
    // in the collector.
    PyObject *v = QelNamespace_Deref(outer, str("c"));
    EXPECT_EQ(v, nv);
    Py_XDECREF(v);
    Py_DECREF(col);
    Py_DECREF(s);
    Py_DECREF(outer);
}

// A reset brings a call copy back to the state of a fresh copy so that it can serve another call.
// Slots 0 and 1 are the locals a and boxed, and slot 2 is the closure name c.
TEST_F(NamespaceTest, ResetToTemplate) {
    PyObject *outer = QelNamespace_NewFull(nullptr, nullptr, strs({"c"}), nullptr, nullptr);
    PyObject *s = spec("f", {"a", "boxed"}, {"c"});
    PyObject *base = QelNamespace_FromSpec(s, outer);
    // The template boxes one of its locals: calls share that cell.
    PyObject *shared = QelNamespace_ClaimRef(base, str("boxed"));
    ASSERT_NE(shared, nullptr);
    PyObject *call = QelNamespace_Copy(base);
    PyObject *one = PyLong_FromLong(1);
    ASSERT_EQ(QelNamespace_FastStore(call, 0, one), 0);
    ASSERT_NE(QelNamespace_FastRef(call, 0), nullptr);  // box the copy's own local
    EXPECT_FALSE(qel_ns_is_raw(cast(call), 0));
    // Remembered to show that the reset leaves the closure cell itself in place.
    PyObject *closure = cast(call)->fast[2];
    QelNamespace_ResetToTemplate(call);
    // Slot 0 was raw in the template, so the cell made for it during the call is dropped and the
    // slot is raw and empty again. Keeping the cell would let one call see another's variable.
    // Slot 1 was a cell in the template and stays that same cell.
    EXPECT_TRUE(qel_ns_is_raw(cast(call), 0));
    EXPECT_EQ(cast(call)->fast[0], nullptr);
    EXPECT_FALSE(qel_ns_is_raw(cast(call), 1));
    EXPECT_EQ(cast(call)->fast[1], shared);
    EXPECT_EQ(cast(call)->fast[2], closure);
    // Not a call copy: nothing happens.
    QelNamespace_ResetToTemplate(outer);
    QelNamespace_ResetToTemplate(nullptr);
    Py_DECREF(one);
    Py_DECREF(call);
    Py_DECREF(base);
    Py_DECREF(s);
    Py_DECREF(outer);
}

// The fast operations check the kind of namespace first and the index second, so every one of them
// has to fail in the same two ways.
TEST_F(NamespaceTest, FastSlotOperationsCheckTypeAndBounds) {
    PyObject *mod = QelModuleNamespace_New(nullptr, nullptr);
    ASSERT_NE(mod, nullptr);
    // A proper reference, so that FastBind can be refused for nothing but its namespace or index.
    PyObject *ref = QelSymbolicRef_New(nullptr, nullptr);
    using Op = int (*)(PyObject *, PyObject *);
    // The lambdas bring the different results down to one form: a null pointer becomes -1, as the
    // operations that return int already report failure.
    struct Case {
        const char *name;
        Op call;
    } cases[] = {
        {"QelNamespace_FastDeref",
         [](PyObject *ns, PyObject *) { return QelNamespace_FastDeref(ns, 0) ? 0 : -1; }},
        {"QelNamespace_FastRef",
         [](PyObject *ns, PyObject *) { return QelNamespace_FastRef(ns, 0) ? 0 : -1; }},
        {"QelNamespace_FastStore",
         [](PyObject *ns, PyObject *) { return QelNamespace_FastStore(ns, 0, Py_None); }},
        {"QelNamespace_FastClear",
         [](PyObject *ns, PyObject *) { return QelNamespace_FastClear(ns, 0); }},
        {"QelNamespace_FastTake",
         [](PyObject *ns, PyObject *) { return QelNamespace_FastTake(ns, 0) ? 0 : -1; }},
        {"QelNamespace_FastBind",
         [](PyObject *ns, PyObject *r) { return QelNamespace_FastBind(ns, 0, r); }},
    };
    for (const Case &c : cases) {
        // A module namespace is a namespace but has no fast slots, so it fails the first check.
        EXPECT_EQ(c.call(mod, ref), -1) << c.name;
        std::string err = take_typed_message();
        // Searching backwards from position 0 matches nothing but a prefix. The rest of the
        // message is the repr of the module namespace, which the test does not fix.
        EXPECT_EQ(err.rfind(std::string("TypeError: ") + c.name + " requires fast namespace, not ", 0),
                  0u)
            << err;
        EXPECT_EQ(c.call(nullptr, ref), -1) << c.name;
        // Null is reported as None instead of being handed to repr.
        EXPECT_EQ(take_typed_message(), std::string("TypeError: ") + c.name +
                                    " requires fast namespace, not None");
        // The empty namespace passes the kind check and fails on the index, since it has no slot
        // 0.
        EXPECT_EQ(c.call(QelNamespace_Empty(), ref), -1) << c.name;
        EXPECT_EQ(take_typed_message(), "NameError: Namespace fast index out of bounds, 0");
    }
    Py_DECREF(ref);
    Py_DECREF(mod);
}

// Goes through one slot's life: empty, raw value, value in a cell, and finally a cell bound from
// outside. The expected reference counts show which operation takes, gives or moves a reference.
TEST_F(NamespaceTest, FastSlotOperations) {
    PyObject *s = spec("f", {"a", "b"});
    PyObject *ns = QelNamespace_FromSpec(s, nullptr);
    QelNamespace *n = cast(ns);
    PyObject *v = PyLong_FromLong(12345);

    EXPECT_EQ(QelNamespace_FastDeref(ns, 0), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: Empty reference: a");
    EXPECT_EQ(QelNamespace_FastTake(ns, 1), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: Empty reference: b");
    // Two names give the indices 0 and 1, so 2 is the first one out of range. An empty slot within
    // range is reported by its name.
    EXPECT_EQ(QelNamespace_FastDeref(ns, 2), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: Namespace fast index out of bounds, 2");

    Py_ssize_t before = Py_REFCNT(v);
    ASSERT_EQ(QelNamespace_FastStore(ns, 0, v), 0);
    // The slot takes a reference of its own and the caller keeps theirs.
    EXPECT_EQ(Py_REFCNT(v), before + 1);
    PyObject *got = QelNamespace_FastDeref(ns, 0);
    EXPECT_EQ(got, v);
    Py_DECREF(got);
    // Take moves the slot's reference to the caller and leaves the slot empty, so after the
    // release the count is back at its first value.
    PyObject *taken = QelNamespace_FastTake(ns, 0);
    EXPECT_EQ(taken, v);
    EXPECT_EQ(n->fast[0], nullptr);
    Py_DECREF(taken);
    EXPECT_EQ(Py_REFCNT(v), before);

    // Boxing keeps the value and shares the cell.
    ASSERT_EQ(QelNamespace_FastStore(ns, 0, v), 0);
    // The first request turns the raw slot into a cell holding the same value and clears the raw
    // bit; later requests return that cell. The test does not release it because it belongs to the
    // slot.
    PyObject *cell = QelNamespace_FastRef(ns, 0);
    ASSERT_NE(cell, nullptr);
    EXPECT_TRUE(QelRef_CheckExact(cell));
    EXPECT_FALSE(qel_ns_is_raw(n, 0));
    EXPECT_EQ(QelRef_RawObj(cell), v);
    EXPECT_EQ(QelNamespace_FastRef(ns, 0), cell);
    // Clearing and taking now empty the cell but leave it in the slot, so other holders of the
    // cell see the change as well.
    ASSERT_EQ(QelNamespace_FastClear(ns, 0), 0);
    EXPECT_EQ(QelRef_RawObj(cell), nullptr);
    ASSERT_EQ(QelNamespace_FastStore(ns, 0, v), 0);
    taken = QelNamespace_FastTake(ns, 0);
    EXPECT_EQ(taken, v);
    EXPECT_EQ(QelRef_RawObj(cell), nullptr);
    Py_XDECREF(taken);

    // FastBind refuses non-references and replaces the slot's content.
    EXPECT_EQ(QelNamespace_FastBind(ns, 1, v), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: Namespace bindings must be reference, not 12345");
    PyObject *bound = QelSymbolicRef_New(nullptr, v);
    // The given reference itself becomes the slot's content, so the raw bit must go with it;
    // otherwise readers would take the cell for the value.
    ASSERT_EQ(QelNamespace_FastBind(ns, 1, bound), 0);
    EXPECT_FALSE(qel_ns_is_raw(n, 1));
    EXPECT_EQ(n->fast[1], bound);
    // Binding does not create a bindings dictionary where there was none.
    EXPECT_EQ(qel_ns_core(ns)->binds, nullptr);
    Py_DECREF(bound);

    // With a bindings dictionary the bound cell is entered there too.
    PyObject *full = QelNamespace_NewFull(nullptr, nullptr, strs({"x"}), nullptr, nullptr);
    PyObject *other = QelSymbolicRef_New(nullptr, nullptr);
    ASSERT_EQ(QelNamespace_FastBind(full, 0, other), 0);
    EXPECT_EQ(PyDict_GetItem(qel_ns_core(full)->binds, str("x")), other);
    Py_DECREF(other);
    Py_DECREF(full);

    Py_DECREF(v);
    Py_DECREF(ns);
    Py_DECREF(s);
}

// In a collector, asking for the reference of a slot claims the cell of that name from the
// surrounding namespaces instead of boxing the collector's own slot. Outer has a, so slot 0 gives
// its cell; nothing has b, so slot 1 fails with a NameError.
TEST_F(NamespaceTest, CollectorFastRefClaims) {
    PyObject *outer = QelNamespace_NewFull(nullptr, nullptr, strs({"a"}), nullptr, nullptr);
    PyObject *s = spec("col", {"a", "b"});
    PyObject *col = QelCollectorNamespace_New(outer, s);
    PyObject *cell = QelNamespace_FastRef(col, 0);
    EXPECT_EQ(cell, QelNamespace_ClaimRef(outer, str("a")));
    EXPECT_EQ(QelNamespace_FastRef(col, 1), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: no such reference: 'b'");
    Py_DECREF(col);
    Py_DECREF(s);
    Py_DECREF(outer);
}

// Puts a different kind of content in each of five slots, in order: a raw value, a plain
// reference, a constant, a dictionary item and nothing. Each accessor is then tried on all of
// them, because the fast paths branch on exactly this.
TEST_F(NamespaceTest, InlineAccessors) {
    PyObject *s = spec("f", {"raw", "plain", "constant", "other", "empty"});
    PyObject *ns = QelNamespace_FromSpec(s, nullptr);
    QelNamespace *n = cast(ns);
    PyObject *v = PyLong_FromLong(777);
    PyObject *w = PyLong_FromLong(888);
    ASSERT_EQ(qel_ns_fast_store(n, 0, v), 0);
    PyObject *plain = QelSymbolicRef_New(str("plain"), v);
    ASSERT_EQ(QelNamespace_FastBind(ns, 1, plain), 0);
    PyObject *constant = PyObject_CallFunction(reinterpret_cast<PyObject *>(&QelConstantRefType),
                                               "sO", "constant", v);
    ASSERT_NE(constant, nullptr);
    ASSERT_EQ(QelNamespace_FastBind(ns, 2, constant), 0);
    PyObject *holder = PyDict_New();
    PyDict_SetItemString(holder, "k", v);
    PyObject *key = str("k");
    // The value stays in holder and is looked up at each access, so this reference has none of its
    // own to peek at.
    PyObject *item = QelItemRef_New(nullptr, holder, key);
    ASSERT_NE(item, nullptr);
    ASSERT_EQ(QelNamespace_FastBind(ns, 3, item), 0);

    // The flag of peek_home is 0 where the value can be replaced in place (a
    // raw slot, a plain Ref), 1 for a ConstantRef or any other kind.
    struct Case {
        // Slots 3 and 4 both peek as null. The flags tell them apart: slot 3 has a value that must
        // be fetched in the ordinary way, slot 4 is raw and really empty.
        Py_ssize_t slot;
        PyObject *peek;
        int elsewhere;
        int raw;
    } cases[] = {{0, v, 0, 1}, {1, v, 0, 0}, {2, v, 1, 0}, {3, nullptr, 1, 0}, {4, nullptr, 0, 1}};
    for (const Case &c : cases) {
        // Starting at -1 shows that the accessors write their flag in every case and do not rely
        // on the caller to preset it.
        int elsewhere = -1, raw = -1;
        EXPECT_EQ(qel_ns_fast_peek(n, c.slot), c.peek) << c.slot;
        EXPECT_EQ(qel_ns_fast_peek_home(n, c.slot, &elsewhere), c.peek) << c.slot;
        EXPECT_EQ(elsewhere, c.elsewhere) << c.slot;
        EXPECT_EQ(qel_ns_fast_peek_raw(n, c.slot, &raw), c.peek) << c.slot;
        EXPECT_EQ(raw, c.raw) << c.slot;
    }
    // Every kind reads through qel_ns_fast_deref, the item reference too.
    for (Py_ssize_t i = 0; i < 4; i++) {
        // Unlike the peeks, this returns a new reference and can run the lookup an item reference
        // needs.
        PyObject *got = qel_ns_fast_deref(n, i);
        EXPECT_EQ(got, v) << i;
        Py_XDECREF(got);
    }
    EXPECT_EQ(qel_ns_fast_deref(n, 4), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: Empty reference: empty");

    // Stores: raw and plain in place; constant refuses; the item kind goes
    // through its own store.
    Py_ssize_t wbefore = Py_REFCNT(w);
    // The call consumes the reference passed in, hence the extra one made for it. Two stores leave
    // two more references to w, one in slot 0 and one in the plain cell.
    ASSERT_EQ(qel_ns_fast_store_steal(n, 0, Py_NewRef(w)), 0);
    ASSERT_EQ(qel_ns_fast_store_steal(n, 1, Py_NewRef(w)), 0);
    EXPECT_EQ(n->fast[0], w);
    EXPECT_EQ(QelRef_RawObj(plain), w);
    EXPECT_EQ(Py_REFCNT(w), wbefore + 2);
    // A steal holds on failure too: the count afterwards is unchanged, so the refused reference
    // was released and the caller must not release it again.
    EXPECT_EQ(qel_ns_fast_store_steal(n, 2, Py_NewRef(w)), -1);
    EXPECT_EQ(take_typed_message().rfind("ValueError: Cannot modify value of", 0), 0u);
    EXPECT_EQ(Py_REFCNT(w), wbefore + 2);
    ASSERT_EQ(qel_ns_fast_store_steal(n, 3, Py_NewRef(w)), 0);
    EXPECT_EQ(PyDict_GetItemString(holder, "k"), w);
    // The variant without steal leaves the caller's reference alone and takes its own.
    ASSERT_EQ(qel_ns_fast_store(n, 4, v), 0);
    EXPECT_EQ(n->fast[4], v);
    ASSERT_EQ(qel_ns_fast_store(n, 1, v), 0);
    EXPECT_EQ(QelRef_RawObj(plain), v);

    Py_DECREF(item);
    Py_DECREF(key);
    Py_DECREF(holder);
    Py_DECREF(constant);
    Py_DECREF(plain);
    Py_DECREF(ns);
    Py_DECREF(s);
    EXPECT_EQ(Py_REFCNT(w), wbefore);  // the dict went with the item reference
    Py_DECREF(w);
    Py_DECREF(v);
}

// Pins down how each lookup reports a missing name, a wrong name type and a wrong namespace. They
// differ, and callers depend on which results come with an exception.
TEST_F(NamespaceTest, LookupEntryPoints) {
    PyObject *ns = QelNamespace_NewFull(nullptr, nullptr, strs({"a", "b"}), nullptr, nullptr);
    PyObject *three = PyLong_FromLong(3);
    EXPECT_EQ(QelNamespace_FastIndex(ns, str("b")), 1);
    // An absent name gives -1 without an exception, and so does an object that is not a namespace.
    // A name that is not str gives -1 with one, so a caller must check for an error to tell these
    // apart.
    EXPECT_EQ(QelNamespace_FastIndex(ns, str("zz")), -1);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(QelNamespace_FastIndex(three, str("a")), -1);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(QelNamespace_FastIndex(ns, three), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: expected str, got 3");

    EXPECT_EQ(QelNamespace_IsBound(three, str("a")), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: expected Namespace instance, found 3");
    EXPECT_EQ(QelNamespace_HasValue(three, str("a")), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: expected Namespace instance, found 3");
    // Declaring a name makes it bound even while it has no value.
    EXPECT_EQ(QelNamespace_IsBound(ns, str("a")), 1);
    EXPECT_EQ(QelNamespace_HasValue(ns, str("a")), 0);
    EXPECT_EQ(QelNamespace_IsBound(ns, str("zz")), 0);

    PyObject *out = nullptr;
    EXPECT_EQ(QelNamespace_FindRef(three, str("a"), &out), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: expected Namespace instance, found 3");
    // A null namespace means not found, which is 0 and no error; an object of the wrong type is -1
    // with a TypeError.
    EXPECT_EQ(QelNamespace_FindRef(nullptr, str("a"), &out), 0);
    EXPECT_EQ(out, nullptr);
    // The borrowing lookups answer null for a wrong object and raise nothing.
    EXPECT_EQ(QelNamespace_BorrowRef(three, str("a")), nullptr);
    EXPECT_EQ(QelNamespace_BorrowLooseRef(three, str("a")), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    // The slot exists but is still raw, so there is no cell to lend. None says that much without
    // boxing the slot, and null is left to mean not found.
    EXPECT_EQ(QelNamespace_BorrowLooseRef(ns, str("a")), Py_None);

    // Resolve and Store treat a wrong object like a namespace that lacks the name and raise
    // NameError, while Bind names the wrong type.
    EXPECT_EQ(QelNamespace_Resolve(nullptr, str("a")), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: No such reference: a");
    EXPECT_EQ(QelNamespace_Resolve(three, str("a")), nullptr);
    EXPECT_EQ(take_typed_message(), "NameError: No such reference: a");
    EXPECT_EQ(QelNamespace_Store(three, str("a"), three), -1);
    EXPECT_EQ(take_typed_message(), "NameError: No such reference: a");
    EXPECT_EQ(QelNamespace_Bind(three, str("a"), three), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: expected Namespace instance, found 3");
    Py_DECREF(three);
    Py_DECREF(ns);
}

// A slot map records once where each captured name lives in a namespace, so that later stores can
// go by index. The test covers when a map may be used for another namespace and who owns the
// values during a store.
TEST_F(NamespaceTest, SlotMaps) {
    PyObject *ns = QelNamespace_NewFull(nullptr, nullptr, strs({"a", "b", "c"}), nullptr, nullptr);
    PyObject *names = strs({"c", "zz", "a"});
    PyObject *map = QelSlotMap_New(ns, names);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(PyObject_IS_GC(map));
    EXPECT_TRUE(PyObject_GC_IsTracked(map));
    QelSlotMap *m = reinterpret_cast<QelSlotMap *>(map);
    // The indices follow the order of the names given, c, zz, a, and not that of the slots. The -1
    // for zz marks a name without a slot, to be stored by name.
    EXPECT_EQ(m->indices[0], 2);
    EXPECT_EQ(m->indices[1], -1);
    EXPECT_EQ(m->indices[2], 0);
    EXPECT_EQ(m->layout, qel_ns_layout(ns));
    EXPECT_EQ(qel_slotmap_holds(map, ns), 1);

    // A namespace whose fast names are an equal tuple: the map adopts it.
    PyObject *twin = QelNamespace_NewFull(nullptr, nullptr, strs({"a", "b", "c"}), nullptr, nullptr);
    ASSERT_NE(qel_ns_layout(twin), qel_ns_layout(ns));
    EXPECT_EQ(qel_slotmap_holds(map, twin), 1);
    // Checking a map can change it: from here on its layout is the twin's tuple, so the next check
    // against the twin can succeed on the pointer alone.
    EXPECT_EQ(m->layout, qel_ns_layout(twin));
    PyObject *shorter = QelNamespace_NewFull(nullptr, nullptr, strs({"a", "b"}), nullptr, nullptr);
    // A different set of names is refused, since the recorded index 2 would lie outside a
    // namespace of two slots.
    EXPECT_EQ(QelSlotMap_Valid(map, shorter), 0);
    PyObject *mod = QelModuleNamespace_New(nullptr, nullptr);
    EXPECT_EQ(qel_ns_layout(mod), nullptr);
    EXPECT_EQ(QelSlotMap_Valid(map, mod), 0);

    // Stores take each value out of the array.
    PyObject *values[3] = {PyLong_FromLong(30), nullptr, PyLong_FromLong(10)};
    ASSERT_EQ(qel_ns_store_slotmap(twin, map, values), 0);
    EXPECT_EQ(values[0], nullptr);
    EXPECT_EQ(values[2], nullptr);
    PyObject *got = QelNamespace_Deref(twin, str("c"));
    EXPECT_EQ(PyLong_AsLong(got), 30);
    Py_DECREF(got);

    // A store by name that fails releases the remaining values too.
    PyObject *sentinel = PyLong_FromLong(424242);
    Py_ssize_t before = Py_REFCNT(sentinel);
    // This time zz has a value, so the store fails at the second entry, before a is reached. The
    // array has given up its references all the same, and the caller has nothing left to release.
    PyObject *failing[3] = {nullptr, PyLong_FromLong(1), Py_NewRef(sentinel)};
    EXPECT_EQ(qel_ns_store_slotmap(twin, map, failing), -1);
    EXPECT_EQ(take_typed_message(), "NameError: No such reference: zz");
    EXPECT_EQ(failing[1], nullptr);
    EXPECT_EQ(failing[2], nullptr);
    // An unchanged count shows that the third value was released and also that it was not stored
    // in a.
    EXPECT_EQ(Py_REFCNT(sentinel), before);
    Py_DECREF(sentinel);

    // Over a module namespace every capture is stored by name.
    PyObject *modmap = QelSlotMap_New(mod, names);
    // The module namespace has no layout, yet a map made over it holds for it, while the map made
    // over fast slots did not.
    EXPECT_EQ(qel_slotmap_holds(modmap, mod), 1);
    PyObject *three[3] = {PyLong_FromLong(1), PyLong_FromLong(2), PyLong_FromLong(3)};
    ASSERT_EQ(qel_ns_store_slotmap(mod, modmap, three), 0);
    EXPECT_EQ(QelNamespace_HasValue(mod, str("zz")), 1);
    Py_DECREF(modmap);

    EXPECT_EQ(QelSlotMap_New(ns, Py_None), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: SlotMap requires a names tuple");
    // Each item is checked, so a good first name does not hide a bad second one.
    PyObject *bad = Py_BuildValue("(si)", "a", 4);
    EXPECT_EQ(QelSlotMap_New(ns, bad), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: expected str, got 4");
    Py_DECREF(bad);

    Py_DECREF(mod);
    Py_DECREF(shorter);
    Py_DECREF(twin);
    Py_DECREF(map);
    Py_DECREF(names);
    Py_DECREF(ns);
}

// A module namespace differs from the function kind in several ways seen here: it is tracked as
// soon as it is made, its name defaults to "<module>", and claiming an unknown name creates a
// binding.
TEST_F(NamespaceTest, ModuleNamespaceNative) {
    PyObject *three = PyLong_FromLong(3);
    EXPECT_EQ(QelModuleNamespace_New(three, nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: Namespace name must be str, not 3");
    EXPECT_EQ(QelModuleNamespace_New(nullptr, three), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: ModuleNamespace builtins must be a dict, not 3");
    EXPECT_EQ(QelModule_New(three), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: Module's namespace must be a Namespace, not 3");
    PyObject *mod = QelModuleNamespace_New(nullptr, nullptr);
    ASSERT_NE(mod, nullptr);
    EXPECT_TRUE(PyObject_GC_IsTracked(mod));
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(qel_ns_core(mod)->name, "<module>"), 0);
    PyObject *builtins = PyObject_GetAttrString(mod, "builtins");
    EXPECT_EQ(builtins, Py_None);
    Py_XDECREF(builtins);
    // Without builtins every claim is a module binding.
    PyObject *cell = mdl_ns_borrow_ref(mod, str("x"));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(QelNamespace_IsBound(mod, str("x")), 1);
    PyObject *m = QelModule_New(mod);
    ASSERT_NE(m, nullptr);
    // The namespace itself serves as the module's dictionary, not a copy, so names stored in one
    // show up in the other.
    EXPECT_EQ(PyModule_GetDict(m), mod);
    Py_DECREF(m);
    Py_DECREF(mod);
    Py_DECREF(three);
}

// Tears the unit down while the process goes on, uses it in that state and starts it again. The
// start at the end is needed by the other tests too, as they share the unit's state.
TEST_F(NamespaceTest, TearDownAndStartAgain) {
    PyObject *module = PyImport_ImportModule("qelvani.lib");
    ASSERT_NE(module, nullptr);
    // Namespaces may still be made after the unit's tear-down (the types
    // outlive it): the default names are interned again on demand.
    ASSERT_EQ(qelvani_namespace_clear(module), 0);
    // A second tear-down finds nothing left to release and must still succeed.
    ASSERT_EQ(qelvani_namespace_clear(module), 0);
    PyObject *ns = QelNamespace_NewFull(nullptr, nullptr, strs({"a"}), nullptr, nullptr);
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(qel_ns_core(ns)->name, "<namespace>"), 0);
    PyObject *s = spec(nullptr, {"a"});
    PyObject *from_spec = QelNamespace_FromSpec(s, ns);
    ASSERT_NE(from_spec, nullptr);
    PyObject *mod = QelModuleNamespace_New(nullptr, nullptr);
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(qel_ns_core(mod)->name, "<module>"), 0);
    // Storing __name__ has to work between tear-down and start-up as well as after it, so the same
    // store is repeated below.
    EXPECT_EQ(QelNamespace_Store(mod, str("__name__"), str("x")), 0);
    ASSERT_EQ(qelvani_namespace_init(module), 0);
    // The shared empty namespace must have its name and bindings again after the restart.
    PyObject *empty = QelNamespace_Empty();
    EXPECT_NE(qel_ns_core(empty)->name, nullptr);
    EXPECT_NE(qel_ns_core(empty)->binds, nullptr);
    EXPECT_EQ(QelNamespace_Store(mod, str("__name__"), str("y")), 0);
    // Compares pointers, which works because both strings are interned. Reading through the dict
    // API shows that the store reached the module's dictionary.
    EXPECT_EQ(PyDict_GetItemString(mod, "__name__"), str("y"));
    Py_DECREF(mod);
    Py_DECREF(from_spec);
    Py_DECREF(s);
    Py_DECREF(ns);
    Py_DECREF(module);
}

}  // namespace
