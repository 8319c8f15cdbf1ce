// C-level tests of the evaluated base type: which objects count as evaluator
// callables and iteration providers, and whose tables serve a host subclass.
#include <gtest/gtest.h>

#include "eval.h"
#include "evaluated.h"

namespace {

// The tests compare this function's address with the slot they are handed; none of them calls
// through it.
QelOpResult probe_vinstall(QelEvalState *, PyObject *, PyObject *const *, Py_ssize_t, PyObject *,
                           int) {
    return qel_op_result(QEL_RES_FATAL);
}

// Clears *out before reporting exhaustion, so a caller that reads it finds null rather than a
// stale pointer.
QelIterStepResult probe_step(QelEvalState *, PyObject *, PyObject *, PyObject **out) {
    *out = nullptr;
    return QEL_ITER_EXHAUSTED;
}

// A static evaluator-native type with a call slot, open to host subclasses.
QelEvaluatedTypeObject ProbeCallableType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.test.ProbeCallable",
        .tp_basicsize = sizeof(PyObject),
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = PyType_GenericNew,
    },
    {probe_vinstall, nullptr, nullptr},
    {},
};

// An evaluator-native type with iteration slots only.
QelEvaluatedTypeObject ProbeIterType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.test.ProbeIter",
        .tp_basicsize = sizeof(PyObject),
        .tp_flags = Py_TPFLAGS_DEFAULT,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = PyType_GenericNew,
    },
    {},
    {probe_step, nullptr, nullptr, nullptr, nullptr, 0},
};

// Executes whole statements (Py_file_input) and returns a new reference to None, or null with the
// exception still set. One dict serves as both globals and locals, so classes and variables made
// by the code can be fetched through global() afterwards.
PyObject *run(const char *code, PyObject *globals) {
    return PyRun_String(code, Py_file_input, globals, globals);
}

class EvaluatedTest : public ::testing::Test {
  protected:
    // Runs before each test. PyType_Ready returns 0 at once for a type that is already ready, so
    // repeating it is harmless, but it must succeed before Python code subclasses Probe.
    void SetUp() override {
        ASSERT_EQ(PyType_Ready(&ProbeCallableType.type), 0);
        ASSERT_EQ(PyType_Ready(&ProbeIterType.type), 0);
        globals_ = PyDict_New();
        ASSERT_NE(globals_, nullptr);
        // The class statement finds its build function in __builtins__. PyEval_GetBuiltins returns
        // a borrowed reference and the dict takes its own, so nothing is released here.
        PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
        PyDict_SetItemString(globals_, "Probe", reinterpret_cast<PyObject *>(&ProbeCallableType));
    }
    // Runs even when an assertion in SetUp fails, and Py_CLEAR accepts the null that globals_ may
    // still hold then.
    void TearDown() override { Py_CLEAR(globals_); }
    // Returns a borrowed reference that lives only as long as globals_ keeps the entry; a name
    // that was not defined gives null.
    PyObject *global(const char *name) { return PyDict_GetItemString(globals_, name); }
    PyObject *globals_ = nullptr;
};

TEST_F(EvaluatedTest, CheckTypeFollowsTpBase) {
    EXPECT_TRUE(QelEvaluated_CheckType(&QelEvaluatedType.type));
    EXPECT_TRUE(QelEvaluated_CheckType(&ProbeCallableType.type));
    EXPECT_FALSE(QelEvaluated_CheckType(&PyLong_Type));
    EXPECT_FALSE(QelEvaluated_CheckType(nullptr));
}

// The bases run SubSub, Sub, Probe. The first two are heap types made by class statements, so the
// lookup must pass over both to reach the static type.
TEST_F(EvaluatedTest, HostSubclassUsesFirstStaticAncestorsSlots) {
    // A host-level __call__ on the subclass is not what the evaluator sees.
    PyObject *r = run(
        "class Sub(Probe):\n"
        "    def __call__(self):\n"
        "        return 'host call'\n"
        "class SubSub(Sub):\n"
        "    pass\n"
        "obj = SubSub()\n",
        globals_);
    // The streamed operand is evaluated only when the assertion fails, so the traceback is printed
    // just in that case.
    ASSERT_NE(r, nullptr) << (PyErr_Print(), "");
    Py_DECREF(r);
    PyTypeObject *subsub = reinterpret_cast<PyTypeObject *>(global("SubSub"));
    EXPECT_EQ(QelEvaluated_Resolve(subsub), &ProbeCallableType);
    QelCallSlots *slots = nullptr;
    ASSERT_TRUE(QelCallable_CheckSlots(global("obj"), &slots));
    EXPECT_EQ(slots->qc_vinstall, probe_vinstall);
    EXPECT_TRUE(qel_callable_check(global("obj")));
    // ProbeCallableType leaves its iteration slots empty, and being callable does not make up for
    // that.
    EXPECT_FALSE(qel_iter_check(global("obj")));
}

TEST_F(EvaluatedTest, HostObjectsWithSlotNamedMethodsAreNotNative) {
    PyObject *r = run(
        "class Imitation:\n"
        "    def qc_vinstall(self): pass\n"
        "    def qi_step(self): pass\n"
        "    def __call__(self): pass\n"
        "    def __iter__(self): return self\n"
        "    def __next__(self): raise StopIteration\n"
        "fake = Imitation()\n",
        globals_);
    ASSERT_NE(r, nullptr) << (PyErr_Print(), "");
    Py_DECREF(r);
    PyObject *fake = global("fake");
    EXPECT_FALSE(qel_callable_check(fake));
    EXPECT_FALSE(qel_iter_check(fake));
    // The same object does pass as an ordinary Python iterator, because it has __iter__ and
    // __next__; that check is separate from the slot tables.
    EXPECT_TRUE(QelIter_CheckSync(fake));
    EXPECT_FALSE(qel_callable_check(nullptr));
}

TEST_F(EvaluatedTest, IterationProviderNeedsStepSlot) {
    PyObject *it = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&ProbeIterType));
    ASSERT_NE(it, nullptr);
    QelIterSlots *slots = nullptr;
    EXPECT_TRUE(QelIter_CheckSlots(it, &slots));
    EXPECT_EQ(slots->qi_step, probe_step);
    EXPECT_FALSE(qel_callable_check(it));
    EXPECT_FALSE(QelIter_CheckSync(it));
    // A bare base instance offers neither protocol.
    PyObject *base = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&ProbeCallableType));
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(qel_iter_check(base));
    Py_DECREF(base);
    Py_DECREF(it);
}

TEST_F(EvaluatedTest, BaseTypeRefusesHostSubclasses) {
    PyDict_SetItemString(globals_, "Base", reinterpret_cast<PyObject *>(&QelEvaluatedType));
    PyObject *r = run("class Sub(Base):\n    pass\n", globals_);
    // A null result leaves the TypeError pending, so it is inspected first and then cleared to
    // keep it out of the next test.
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
}

}  // namespace
