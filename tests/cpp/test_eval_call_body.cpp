// The namespace test of self tail calls: only a namespace nothing else can
// see may be reset in place.
#include "support.h"

#include "eval/eval_call.h"
#include "namespace.h"

using qel::OwnObj;

// A NamespaceSpec with one local symbol "a".
static OwnObj local_spec() {
    OwnObj locals = OwnObj::steal(Py_BuildValue("(s)", "a"));
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    return OwnObj::steal(QelNamespaceSpec_New(nullptr, locals.get(), empty.get(), empty.get()));
}

// A fresh exact Namespace with one local slot "a", untracked.
static OwnObj local_namespace() {
    OwnObj spec = local_spec();
    return OwnObj::steal(QelNamespace_FromSpec(spec.get(), nullptr));
}

TEST(TailNamespaceReuse, OnlyAPrivateUntrackedPlainNamespace) {
    OwnObj ns = local_namespace();
    ASSERT_TRUE(ns) << qel_test::take_message();
    ASSERT_FALSE(PyObject_GC_IsTracked(ns.get()));
    EXPECT_TRUE(qel_tail_ns_reusable(ns.get()));

    // Another reference: someone else can see it.
    Py_INCREF(ns.get());
    EXPECT_FALSE(qel_tail_ns_reusable(ns.get()));
    Py_DECREF(ns.get());
    EXPECT_TRUE(qel_tail_ns_reusable(ns.get()));

    // Revealed to the collector (captured by a closure or a snapshot).
    QelNamespace_TrackChain(ns.get());
    EXPECT_FALSE(qel_tail_ns_reusable(ns.get()));

    OwnObj name = OwnObj::steal(PyUnicode_FromString("m"));
    OwnObj module_ns = OwnObj::steal(QelModuleNamespace_New(name.get(), nullptr));
    ASSERT_TRUE(module_ns) << qel_test::take_message();
    EXPECT_FALSE(qel_tail_ns_reusable(module_ns.get()));
    OwnObj collector = OwnObj::steal(QelCollectorNamespace_New(nullptr, local_spec().get()));
    ASSERT_TRUE(collector) << qel_test::take_message();
    EXPECT_FALSE(qel_tail_ns_reusable(collector.get()));
    EXPECT_FALSE(qel_tail_ns_reusable(nullptr));
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(TailNamespaceReuse, NotWithABindingsDictionary) {
    OwnObj ns = local_namespace();
    ASSERT_TRUE(ns) << qel_test::take_message();
    ASSERT_FALSE(qel_ns_core(ns.get())->binds);
    qel_ns_core(ns.get())->binds = PyDict_New();
    EXPECT_FALSE(qel_tail_ns_reusable(ns.get()));
    Py_CLEAR(qel_ns_core(ns.get())->binds);
    EXPECT_TRUE(qel_tail_ns_reusable(ns.get()));
}
