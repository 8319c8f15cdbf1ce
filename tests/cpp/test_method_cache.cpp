// C-level tests of the METHOD slot of the attribute calls, through the
// dispatch the call handlers apply: which entry a resolution stores (or
// that it stores none), the shared-keys triple a hit keeps, refills that do
// not count as misses, consecutive misses and the megamorphic switch on the
// 8th, and the references the slot holds. Python code cannot see the slots.
#include <gtest/gtest.h>

#include <cstring>

#include "opcode/call_ops.h"
#include "support.h"

namespace {

class MethodSlot : public qel_test::HostTest {
  protected:
    QelCacheSlot slot{};

    void SetUp() override {
        HostTest::SetUp();
        run("def tagged(tag):\n"
            "    def m(self, *a):\n"
            "        return tag\n"
            "    return m\n"
            "class A:\n"
            "    m = tagged('A')\n"
            "class B(A):\n"
            "    m = tagged('B')\n");
    }

    void TearDown() override {
        method_clear();
        HostTest::TearDown();
    }

    // Releases what the slot holds.
    void method_clear() {
        if (slot.kind == QEL_CACHE_METHOD) {
            Py_CLEAR(slot.u.method.type);
            Py_CLEAR(slot.u.method.resolved);
        }
        slot = QelCacheSlot{};
    }

    // The dispatch of a call handler on `obj`: the answer, with the callable
    // found kept in `found`.
    int resolve(PyObject *obj, const char *name = "m") {
        qel::OwnObj n = qel::OwnObj::steal(PyUnicode_InternFromString(name));
        PyObject *out = nullptr;
        PyObject *recv = obj;
        int r = qel_resolve_named_attr(&recv, n.get(), &slot, &out);
        found = qel::OwnObj::steal(out);
        return r;
    }

    qel::OwnObj found;
};

TEST_F(MethodSlot, PlainMethodIsUnboundAndKeptGuarded) {
    qel::OwnObj a = eval("A()");
    qel::OwnObj fn = eval("A.__dict__['m']");
    EXPECT_EQ(resolve(a.get()), 0);
    EXPECT_EQ(found.get(), fn.get());
    ASSERT_EQ(slot.kind, QEL_CACHE_METHOD);
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_DIRECT_METHOD_GUARDED);
    EXPECT_EQ(slot.u.method.type, Py_TYPE(a.get()));
    EXPECT_EQ(slot.u.method.type_version, Py_TYPE(a.get())->tp_version_tag);
    EXPECT_EQ(slot.u.method.resolved, fn.get());
    EXPECT_EQ(slot.u.method.values_keys, nullptr);
    // The first hit finds the name's position among the shared keys (none)
    // and keeps it; later hits answer from it.
    EXPECT_EQ(resolve(a.get()), 0);
    EXPECT_EQ(found.get(), fn.get());
    EXPECT_NE(slot.u.method.values_keys, nullptr);
    EXPECT_EQ(slot.u.method.value_ix, QEL_METHOD_NO_INDEX);
    Py_ssize_t refs = Py_REFCNT(fn.get());
    found.reset();
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(resolve(a.get()), 0);
        found.reset();
    }
    EXPECT_EQ(Py_REFCNT(fn.get()), refs - 1);
}

TEST_F(MethodSlot, ShadowingRefillsWithoutCountingMisses) {
    run("a = A()\nb = A()\n");
    qel::OwnObj a = eval("a"), b = eval("b");
    EXPECT_EQ(resolve(a.get()), 0);
    EXPECT_EQ(resolve(a.get()), 0);
    run("a.m = len\n");
    qel::OwnObj own = eval("len");
    EXPECT_EQ(resolve(a.get()), 1);
    EXPECT_EQ(found.get(), own.get());
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_INSTANCE_DICT);
    EXPECT_EQ(slot.u.method.resolved, nullptr);
    EXPECT_EQ(resolve(a.get()), 1);
    EXPECT_EQ(found.get(), own.get());
    EXPECT_EQ(resolve(b.get()), 0);
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_DIRECT_METHOD_GUARDED);
    EXPECT_EQ(resolve(a.get()), 1);
    EXPECT_EQ(slot.u.method.misses, 0);
    // Past the shared keys: an instance whose attributes moved to a dictionary.
    run("c = A()\nc.__dict__[1] = 1\nc.m = abs\n");
    qel::OwnObj c = eval("c"), abs_fn = eval("abs");
    EXPECT_EQ(resolve(c.get()), 1);
    EXPECT_EQ(found.get(), abs_fn.get());
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_INSTANCE_DICT);
    EXPECT_EQ(resolve(c.get()), 1);
    EXPECT_EQ(found.get(), abs_fn.get());
    EXPECT_EQ(slot.u.method.misses, 0);
}

TEST_F(MethodSlot, WhatIsNeverStored) {
    run("class Prop:\n    m = property(lambda self: len)\n"
        "class Hook:\n    def __getattr__(self, n): return len\n"
        "class SM:\n    m = staticmethod(len)\n"
        "class CM:\n    m = classmethod(len)\n"
        "class Mutable:\n    def __call__(self, *a): return 0\n"
        "class HoldsMutable:\n    m = Mutable()\n");
    // A data descriptor, an attribute hook, descriptors with a getter, a
    // class attribute of a mutable type, a class as receiver: all answer a
    // value, none is kept.
    const char *cases[] = {"Prop()", "Hook()", "SM()", "CM()", "HoldsMutable()", "A"};
    for (const char *expr : cases) {
        SCOPED_TRACE(expr);
        qel::OwnObj o = eval(expr);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(resolve(o.get()), 1);
            EXPECT_TRUE(found);
            EXPECT_EQ(slot.kind, QEL_CACHE_EMPTY);
        }
    }
    // A builtin method of a list is kept as a method descriptor; a builtin
    // function held by a class as the object itself.
    qel::OwnObj l = eval("[]");
    EXPECT_EQ(resolve(l.get(), "append"), 0);
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_DIRECT_METHOD_GUARDED);
    method_clear();
    run("class Holds:\n    m = len\n");
    qel::OwnObj h = eval("Holds()");
    EXPECT_EQ(resolve(h.get()), 1);
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_DIRECT_OBJECT_GUARDED);
}

TEST_F(MethodSlot, NinthClassMakesTheSlotMegamorphic) {
    run("ks = [type('K%d' % i, (), {'m': tagged(i)}) for i in range(10)]\n"
        "objs = [k() for k in ks]\n");
    qel::OwnObj objs = eval("objs");
    for (Py_ssize_t i = 0; i < 8; i++) {
        EXPECT_EQ(resolve(PyList_GET_ITEM(objs.get(), i)), 0);
        EXPECT_EQ(slot.u.method.mode, QEL_METHOD_DIRECT_METHOD_GUARDED);
        EXPECT_EQ(slot.u.method.misses, i);
    }
    qel::OwnObj k8 = eval("ks[8]");
    Py_ssize_t refs = Py_REFCNT(k8.get());
    EXPECT_EQ(resolve(PyList_GET_ITEM(objs.get(), 8)), 0);
    EXPECT_EQ(slot.kind, QEL_CACHE_METHOD);
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_MEGAMORPHIC);
    EXPECT_EQ(slot.u.method.type, nullptr);
    EXPECT_EQ(slot.u.method.resolved, nullptr);
    EXPECT_EQ(slot.u.method.type_version, 0u);
    EXPECT_EQ(Py_REFCNT(k8.get()), refs);
    // Every later call resolves, for the life of the slot.
    for (Py_ssize_t i = 0; i < 10; i++) {
        EXPECT_EQ(resolve(PyList_GET_ITEM(objs.get(), i)), 0);
        EXPECT_EQ(slot.u.method.mode, QEL_METHOD_MEGAMORPHIC);
    }
    qel::OwnObj a = eval("A()");
    EXPECT_EQ(resolve(a.get()), 0);
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_MEGAMORPHIC);
}

TEST_F(MethodSlot, MissesAreConsecutive) {
    qel::OwnObj a = eval("A()"), b = eval("B()");
    // Alternating classes: every call a miss, the 8th makes it megamorphic.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(resolve(i % 2 ? b.get() : a.get()), 0);
        EXPECT_EQ(slot.u.method.misses, i);
    }
    EXPECT_EQ(resolve(a.get()), 0);
    EXPECT_EQ(slot.u.method.mode, QEL_METHOD_MEGAMORPHIC);
    method_clear();
    // A hit clears the count.
    for (int i = 0; i < 5; i++) resolve(i % 2 ? b.get() : a.get());
    EXPECT_EQ(slot.u.method.misses, 4);
    resolve(a.get());
    EXPECT_EQ(slot.u.method.misses, 0);
}

TEST_F(MethodSlot, ChangedClassIsAMissAndRefills) {
    qel::OwnObj a = eval("A()");
    EXPECT_EQ(resolve(a.get()), 0);
    uint64_t before = slot.u.method.type_version;
    run("A.m = tagged('A2')\n");
    qel::OwnObj fn = eval("A.__dict__['m']");
    EXPECT_EQ(resolve(a.get()), 0);
    EXPECT_EQ(found.get(), fn.get());
    EXPECT_EQ(slot.u.method.resolved, fn.get());
    EXPECT_NE(slot.u.method.type_version, before);
    EXPECT_EQ(slot.u.method.misses, 1);
    // A base class changed: the subclass's tag changes too.
    qel::OwnObj b = eval("B()");
    EXPECT_EQ(resolve(b.get()), 0);
    run("del B.m\n");
    EXPECT_EQ(resolve(b.get()), 0);
    EXPECT_EQ(found.get(), fn.get());
}

TEST_F(MethodSlot, FailedResolutionLeavesTheSlot) {
    qel::OwnObj a = eval("A()");
    EXPECT_EQ(resolve(a.get()), 0);
    QelCacheSlot kept = slot;
    run("class Raises:\n    @property\n    def m(self): raise KeyError('boom')\n");
    qel::OwnObj r = eval("Raises()");
    EXPECT_EQ(resolve(r.get()), -1);
    EXPECT_EQ(qel_test::take_message(PyExc_KeyError), "'boom'");
    qel::OwnObj e = eval("object()");
    EXPECT_EQ(resolve(e.get()), -1);
    EXPECT_EQ(qel_test::take_message(PyExc_AttributeError), "'object' object has no attribute 'm'");
    EXPECT_EQ(std::memcmp(&kept, &slot, sizeof(slot)), 0);
}

}  // namespace
