// C-level tests of the reference cells: the native constructors, the generic
// protocol with a NULL value and on foreign objects, and the wrapping of
// evaluator callables in demand, read from the cells' own fields with a
// stand-in evaluator callable type.
#include <gtest/gtest.h>

#include <string>

#include "demand.h"
#include "evaluated.h"
#include "ref.h"
#include "support.h"

namespace {

using qel_test::take_message;

// Fills the call slot so that instances count as callable; the tests look at how the object is
// stored, not at what it returns.
PyObject *fake_call(PyObject *self, PyObject *args, PyObject *kwds) {
    return PyUnicode_FromString("called");
}

// Never called: only its presence makes instances evaluator callables.
void fake_install() {}

// An evaluator-native callable type: it derives from the evaluated base and
// carries an install slot.
QelEvaluatedTypeObject FakeEvaluatorCallableType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani_test.FakeEvaluatorCallable",
        .tp_basicsize = sizeof(PyObject),
        .tp_call = fake_call,
        .tp_flags = Py_TPFLAGS_DEFAULT,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = PyType_GenericNew,
    },
    {reinterpret_cast<QelVectorInstallFunc>(fake_install), nullptr, nullptr},
    {},
};

class RefTest : public ::testing::Test {
  protected:
    // A static type must be made ready before instances are created. Repeating this for each test
    // is harmless, since PyType_Ready returns 0 at once for a type that is already ready.
    void SetUp() override {
        ASSERT_EQ(PyType_Ready(&FakeEvaluatorCallableType.type), 0);
    }
    // A leftover exception fails the test that caused it and is then cleared, so it cannot disturb
    // the next one.
    void TearDown() override { EXPECT_FALSE(PyErr_Occurred()); PyErr_Clear(); }

    // A MemoizedRef named "m" over `fn`, made by calling the type as host
    // code does; NULL with the error pending.
    static PyObject *memoized(PyObject *fn) {
        PyObject *args = Py_BuildValue("(sO)", "m", fn);
        if (!args) return nullptr;
        PyObject *memo = PyObject_Call(reinterpret_cast<PyObject *>(&QelMemoizedRefType), args, nullptr);
        Py_DECREF(args);
        return memo;
    }

    static PyObject *run(const char *expr) {
        // The module and its dictionary are borrowed references, so neither is released.
        // Py_eval_input accepts a single expression, which is why callers spell classes with
        // type(...) and imports with __import__, whose result is the top package.
        PyObject *main = PyImport_AddModule("__main__");
        PyObject *globals = PyModule_GetDict(main);
        return PyRun_String(expr, Py_eval_input, globals, globals);
    }
};

TEST_F(RefTest, EvaluatorCallablesAreKeptWrappedInDemand) {
    PyObject *fake = PyType_GenericNew(&FakeEvaluatorCallableType.type, nullptr, nullptr);
    ASSERT_NE(fake, nullptr);
    // Confirms the precondition of the whole test: if the fake were not recognised as an evaluator
    // callable, the wrapping checks below would prove nothing about such callables.
    ASSERT_TRUE(qel_callable_check(fake));
    PyObject *host = PyUnicode_FromString("not a callable");  // kept as it is

    PyObject *args = Py_BuildValue("(sOOOO)", "d", fake, fake, fake, host);
    PyObject *dyn = PyObject_Call(reinterpret_cast<PyObject *>(&QelDynamicRefType), args, nullptr);
    Py_DECREF(args);
    ASSERT_NE(dyn, nullptr);
    QelDynamicRef *d = reinterpret_cast<QelDynamicRef *>(dyn);
    // The one fake is passed for all three functions, and each field must hold a demand around it.
    // The host string passed last lands in obj unchanged.
    for (PyObject *fn : {d->getfn, d->setfn, d->delfn}) {
        ASSERT_TRUE(QelDemand_Check(fn));
        EXPECT_EQ(QelDemand_GetWrapped(fn), fake);
    }
    EXPECT_EQ(d->super.obj, host);

    PyObject *memo = memoized(fake);
    ASSERT_NE(memo, nullptr);
    PyObject *getfn = reinterpret_cast<QelMemoizedRef *>(memo)->getfn;
    ASSERT_TRUE(QelDemand_Check(getfn));
    EXPECT_EQ(QelDemand_GetWrapped(getfn), fake);

    // A demand given as the callable is kept as the same object.
    PyObject *memo2 = memoized(getfn);
    ASSERT_NE(memo2, nullptr);
    // The same pointer means no demand was put around a demand. getfn is borrowed from memo, so
    // memo has to live until this comparison is done.
    EXPECT_EQ(reinterpret_cast<QelMemoizedRef *>(memo2)->getfn, getfn);

    Py_DECREF(memo2);
    Py_DECREF(memo);
    Py_DECREF(dyn);
    Py_DECREF(host);
    Py_DECREF(fake);
}

TEST_F(RefTest, HostCallablesAreKeptAsTheyAre) {
    PyObject *fn = run("len");
    ASSERT_NE(fn, nullptr);
    PyObject *memo = memoized(fn);
    ASSERT_NE(memo, nullptr);
    // A builtin is a host callable, so the cell stores the object itself, with no demand around
    // it.
    EXPECT_EQ(reinterpret_cast<QelMemoizedRef *>(memo)->getfn, fn);
    Py_DECREF(memo);
    Py_DECREF(fn);
}

TEST_F(RefTest, NativeConstructors) {
    PyObject *r = QelSymbolicRef_New(nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QelRef_IsEmpty(r), 1);
    // Without a name the cell goes by "<Ref>", the same text that shows up in error messages about
    // it.
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(QelRef_Name(r), "<Ref>"), 0);
    // An object made in C is seen by the cycle collector only once it is tracked, so a constructor
    // that forgot this would leak reference cycles.
    EXPECT_TRUE(PyObject_GC_IsTracked(r));
    Py_DECREF(r);

    PyObject *name = PyUnicode_FromString("x");
    PyObject *attr = PyLong_FromLong(1);
    // The int 1 serves as a bad name in this call and in the item reference below. Each
    // constructor must refuse it with its own message and return NULL.
    EXPECT_EQ(QelAttributeRef_New(name, Py_None, attr), nullptr);
    EXPECT_EQ(take_message(), "attribute name must be string, not 'int'");
    EXPECT_EQ(QelParamRef_New(nullptr, nullptr), nullptr);
    EXPECT_EQ(take_message(), "ParamRef requires a key (name)");
    EXPECT_EQ(QelItemRef_New(attr, Py_None, Py_None), nullptr);
    EXPECT_EQ(take_message(), "expected str or symbol, not 'int'");
    PyObject *p = QelParamRef_New(name, attr);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Py_IS_TYPE(p, &QelParamRefType));
    // The second argument is kept as the raw object, compared here by identity.
    EXPECT_EQ(QelRef_RawObj(p), attr);
    Py_DECREF(p);
    Py_DECREF(attr);
    Py_DECREF(name);
}

TEST_F(RefTest, StoreOfNullEmptiesEveryKind) {
    PyObject *v = PyLong_FromLong(7);
    PyObject *plain = QelSymbolicRef_New(nullptr, v);
    // Storing NULL is the native way to empty a cell. A later deref then raises and does not
    // return a NULL without an error.
    ASSERT_EQ(QelRef_Store(plain, nullptr), 0);
    EXPECT_EQ(QelRef_IsEmpty(plain), 1);
    EXPECT_EQ(QelRef_Deref(plain), nullptr);
    EXPECT_EQ(take_message(), "Empty reference: <Ref>");

    PyObject *dict = Py_BuildValue("{sO}", "k", v);
    PyObject *key = PyUnicode_FromString("k");
    PyObject *item = QelItemRef_New(nullptr, dict, key);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(QelRef_IsEmpty(item), 0);
    // An item reference has no value of its own: emptying it deletes the key, so the dictionary
    // goes from one entry to none.
    ASSERT_EQ(QelRef_Store(item, nullptr), 0);
    EXPECT_EQ(PyDict_GET_SIZE(dict), 0);

    // A Python subclass that overrides nothing must be emptied by the same call as the plain cell,
    // although its type is not the exact native one.
    PyObject *sub = run("type('Sub', (__import__('qelvani.lib').lib.Ref,), {})('s', 1)");
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(QelRef_Store(sub, nullptr), 0);
    EXPECT_EQ(QelRef_IsEmpty(sub), 1);

    PyObject *constant = run("__import__('qelvani.lib').lib.ConstantRef('c', 1)");
    ASSERT_NE(constant, nullptr);
    // Emptying counts as a modification, so a constant refuses NULL too and answers -1 with the
    // exception set.
    EXPECT_EQ(QelRef_Store(constant, nullptr), -1);
    EXPECT_EQ(take_message(), "Cannot modify value of ConstantRef c");

    Py_DECREF(constant);
    Py_DECREF(sub);
    Py_DECREF(item);
    Py_DECREF(key);
    Py_DECREF(dict);
    Py_DECREF(plain);
    Py_DECREF(v);
}

TEST_F(RefTest, GenericProtocolOnForeignObjects) {
    PyObject *obj = run(
        "type('Cell', (), {'deref': lambda s: 'v', 'store': lambda s, v: None, "
        "'clear': lambda s: None, 'empty': True})()");
    ASSERT_NE(obj, nullptr);
    // The object is no Ref at all. The generic functions work on it through its deref, store and
    // clear methods and its empty attribute, and turn the Python results into C ones: an object, 0
    // for success, and 1 for true.
    PyObject *v = QelRef_Deref(obj);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(v, "v"), 0);
    Py_DECREF(v);
    EXPECT_EQ(QelRef_Store(obj, Py_None), 0);
    EXPECT_EQ(QelRef_Clear(obj), 0);
    EXPECT_EQ(QelRef_IsEmpty(obj), 1);
    Py_DECREF(obj);

    // A Python subclass of Ref is read through its own method; one that
    // overrides nothing ends in Ref's own deref.
    PyObject *doubling = run(
        "type('Doubling', (__import__('qelvani.lib').lib.Ref,), "
        "{'deref': lambda s: 2 * __import__('qelvani.lib').lib.Ref.deref(s)})('d', 21)");
    ASSERT_NE(doubling, nullptr);
    v = QelRef_Deref(doubling);
    ASSERT_NE(v, nullptr);
    // The override calls Ref.deref explicitly and doubles 21 to 42. That inner call must read the
    // cell directly; dispatching on the type again would come back to the override without end.
    EXPECT_EQ(PyLong_AsLong(v), 42);
    Py_DECREF(v);
    Py_DECREF(doubling);
    PyObject *plain_sub = run("type('P', (__import__('qelvani.lib').lib.Ref,), {})('p', 21)");
    ASSERT_NE(plain_sub, nullptr);
    v = QelRef_Deref(plain_sub);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(PyLong_AsLong(v), 21);
    Py_DECREF(v);
    Py_DECREF(plain_sub);

    // None offers none of the needed members. Deref reports this as NULL and the empty test as -1,
    // which callers must tell apart from 0 for "not empty"; both leave an exception.
    EXPECT_EQ(QelRef_Deref(Py_None), nullptr);
    EXPECT_NE(take_message(), "");
    EXPECT_EQ(QelRef_IsEmpty(Py_None), -1);
    EXPECT_NE(take_message(), "");
}

}  // namespace
