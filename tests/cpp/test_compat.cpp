// C-level tests of the host compatibility helpers, the exception records and
// the views of the host's object layouts. Python objects for the cases are
// made by running Python code in the embedded interpreter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compat.h"
#include "compat_313.h"
#include "exception.h"
#include "owned.h"
#include "support.h"

namespace {

using qel::OwnObj;

using qel_test::block_growth;
using qel_test::str_of;
using qel_test::take_exception;
using qel_test::take_message;

// Each test gets a fresh global namespace and fails if it leaves an exception
// pending.
class Host : public qel_test::HostTest {
  protected:
    // True when the expression is true with `obj` bound to the name `x`.
    bool holds(PyObject *obj, const char *expr) {
        // A null object is bound as None. The name x stays bound after the call, so the globals
        // keep a reference to obj until x is bound again; tests that compare reference counts have
        // to allow for that.
        if (PyDict_SetItemString(globals_, "x", obj ? obj : Py_None) < 0) return false;
        OwnObj r = eval(expr);
        // PyObject_IsTrue gives -1 when the truth test itself raises, so the result is compared
        // with 1. A failed evaluation also counts as false.
        return r && PyObject_IsTrue(r.get()) == 1;
    }
};

// ---- Exception records ------------------------------------------------------

class ExcStateTest : public Host {};

// The same exception object is put into type, value and tb in turn. The record treats them as
// plain owned references, so one object is enough to count with.
TEST_F(ExcStateTest, InitHeldClearReleaseEachField) {
    QelExcState st;
    QelExc_Init(&st);
    EXPECT_FALSE(QelExc_Held(&st));
    OwnObj value = eval("ValueError('v')");
    Py_ssize_t before = Py_REFCNT(value.get());
    // Each field alone makes the record held.
    for (int field = 0; field < 3; field++) {
        // Picks the field under test: 0 is type, 1 is value and 2 is tb.
        PyObject **slot = field == 0 ? &st.type : field == 1 ? &st.value : &st.tb;
        *slot = Py_NewRef(value.get());
        EXPECT_TRUE(QelExc_Held(&st)) << "field " << field;
        QelExc_Clear(&st);
        EXPECT_FALSE(QelExc_Held(&st));
        // Returning to the starting count shows that the clear released the one reference added in
        // this round, no more and no less.
        EXPECT_EQ(Py_REFCNT(value.get()), before);
    }
}

// Python deletes the name e when the except block ends, so the code saves the exception under err
// to keep it reachable.
TEST_F(ExcStateTest, MoveAndCopyKeepCountsRight) {
    run("try:\n    raise KeyError('k')\nexcept KeyError as e:\n    err = e\n");
    OwnObj err = eval("err");
    QelExcState src;
    src.type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(err.get())));
    src.value = Py_NewRef(err.get());
    // PyException_GetTraceback returns a new reference, which the record takes over just like the
    // two made with Py_NewRef.
    src.tb = PyException_GetTraceback(err.get());
    ASSERT_NE(src.tb, nullptr);
    // Both counts are taken while src already holds its references, so the checks below see just
    // what the copy and the move add.
    Py_ssize_t value_refs = Py_REFCNT(err.get());
    Py_ssize_t tb_refs = Py_REFCNT(src.tb);

    QelExcState copy;
    QelExc_Init(&copy);
    QelExc_Copy(&copy, &src);
    EXPECT_EQ(copy.type, src.type);
    EXPECT_EQ(copy.value, src.value);
    EXPECT_EQ(copy.tb, src.tb);
    // A copy takes its own reference to each field, so source and copy can be cleared
    // independently, in either order.
    EXPECT_EQ(Py_REFCNT(err.get()), value_refs + 1);
    EXPECT_EQ(Py_REFCNT(src.tb), tb_refs + 1);

    QelExcState moved;
    QelExc_Init(&moved);
    // A move transfers ownership: the source ends up empty and the count stays at one above the
    // baseline, where a second copy would have made it two.
    QelExc_Move(&moved, &copy);
    EXPECT_FALSE(QelExc_Held(&copy));
    EXPECT_EQ(moved.value, err.get());
    EXPECT_EQ(Py_REFCNT(err.get()), value_refs + 1);

    QelExc_Clear(&moved);
    EXPECT_EQ(Py_REFCNT(err.get()), value_refs);
    // A copy of a partly empty record keeps the empty fields empty.
    Py_CLEAR(src.tb);
    // The destination was emptied by the move, so nothing is overwritten. With tb cleared in the
    // source, the copy must accept a null field and leave it null.
    QelExc_Copy(&copy, &src);
    EXPECT_EQ(copy.tb, nullptr);
    QelExc_Clear(&copy);
    QelExc_Clear(&src);
}

// No exception is being handled at this point, so a fetch has nothing to give and must leave the
// record empty, even when it held something before.
TEST_F(ExcStateTest, FetchOutsideExceptIsEmpty) {
    QelExcState st;
    QelExc_Init(&st);
    QelExc_Fetch(&st);
    EXPECT_FALSE(QelExc_Held(&st));
    // A held record is cleared by a fetch that finds nothing.
    st.value = eval("ValueError()").release();
    QelExc_Fetch(&st);
    EXPECT_FALSE(QelExc_Held(&st));
}

// Install makes the record's exception the one being handled, as inside an except block. This is
// separate from the pending error that PyErr_Occurred reports.
TEST_F(ExcStateTest, InstallThenFetchRoundTrips) {
    run("try:\n    raise KeyError('k')\nexcept KeyError as e:\n    err = e\n");
    OwnObj err = eval("err");
    QelExcState st;
    st.type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(err.get())));
    st.value = Py_NewRef(err.get());
    st.tb = PyException_GetTraceback(err.get());
    // Kept as a bare pointer for the later identity check, because installing the record empties
    // it.
    PyObject *tb = st.tb;
    QelExc_Install(&st);
    EXPECT_FALSE(QelExc_Held(&st));
    // Python code run now sees it as the handled exception.
    EXPECT_TRUE(holds(err.get(), "__import__('sys').exception() is x"));

    // The fetch reads the handled exception back into the record and does not end the handling;
    // installing an empty record does that further down.
    QelExc_Fetch(&st);
    EXPECT_EQ(st.value, err.get());
    EXPECT_EQ(st.type, reinterpret_cast<PyObject *>(Py_TYPE(err.get())));
    EXPECT_EQ(st.tb, tb);
    QelExc_Clear(&st);

    // Installing an empty record ends the handling.
    QelExc_Install(&st);
    // Had the handling not ended, this fetch would find the KeyError again.
    QelExc_Fetch(&st);
    EXPECT_FALSE(QelExc_Held(&st));
}

TEST_F(ExcStateTest, TakeRaisedNormalisesAndReraiseRestores) {
    QelExcState st;
    QelExc_Init(&st);
    // An error raised from C as a class and a message.
    PyErr_SetString(PyExc_ValueError, "bad");
    // Taking the raised error moves it out of the interpreter into the record, so nothing is
    // pending afterwards and the record owns an instance, not just a class and a message.
    QelExc_TakeRaised(&st);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    ASSERT_NE(st.value, nullptr);
    EXPECT_TRUE(PyExceptionInstance_Check(st.value));
    EXPECT_EQ(st.type, PyExc_ValueError);
    EXPECT_EQ(str_of(st.value), "bad");
    // Reraise gives the record's references back to the interpreter. The bare pointer is kept to
    // show that the same instance comes out again, not a rebuilt one.
    PyObject *value = st.value;
    QelExc_Reraise(&st);
    EXPECT_FALSE(QelExc_Held(&st));
    OwnObj again = take_exception(PyExc_ValueError);
    EXPECT_EQ(again.get(), value);

    // An error raised by Python code keeps its traceback through the record.
    PyObject *r = PyRun_String("1 // 0", Py_eval_input, globals_, globals_);
    // The division by zero is expected, so a null result is the success case here; the pending
    // error is what the next call takes.
    ASSERT_EQ(r, nullptr);
    QelExc_TakeRaised(&st);
    EXPECT_EQ(st.type, PyExc_ZeroDivisionError);
    ASSERT_NE(st.tb, nullptr);
    EXPECT_TRUE(PyTraceBack_Check(st.tb));
    PyObject *tb = st.tb;
    QelExc_Reraise(&st);
    OwnObj zde = take_exception(PyExc_ZeroDivisionError);
    // PyException_GetTraceback returns a new reference, so the wrapper takes ownership of it
    // without adding another.
    OwnObj zde_tb = OwnObj::steal(PyException_GetTraceback(zde.get()));
    EXPECT_EQ(zde_tb.get(), tb);

    // Nothing pending leaves the record empty.
    QelExc_TakeRaised(&st);
    EXPECT_FALSE(QelExc_Held(&st));
}

// Visitor for the traversal test: counts visits and answers `stop_at` once it
// has seen that many.
struct VisitLog {
    // These pointers are borrowed: the log records the order of visits and holds no references.
    std::vector<PyObject *> seen;
    size_t stop_at;
};

// The value 7 is an arbitrary nonzero answer. The traversal has to stop at once and return it
// unchanged, which is the contract of a visit function.
static int log_visit(PyObject *obj, void *arg) {
    VisitLog *log = static_cast<VisitLog *>(arg);
    log->seen.push_back(obj);
    return log->seen.size() == log->stop_at ? 7 : 0;
}

TEST_F(ExcStateTest, TraverseVisitsHeldFieldsAndStopsEarly) {
    OwnObj a = eval("object()"), b = eval("object()");
    // The record borrows a and b here without references of its own, so it must not be cleared;
    // the wrappers release the objects.
    QelExcState st = {a.get(), nullptr, b.get()};
    // A limit of 99 is beyond the two held fields, so the visitor does not ask to stop, and the
    // null value field must be skipped without a visit.
    VisitLog all = {{}, 99};
    EXPECT_EQ(QelExc_Traverse(&st, log_visit, &all), 0);
    EXPECT_EQ(all.seen, (std::vector<PyObject *>{a.get(), b.get()}));
    // A limit of 1 stops at the first field, so b must not appear in the log.
    VisitLog first = {{}, 1};
    EXPECT_EQ(QelExc_Traverse(&st, log_visit, &first), 7);
    EXPECT_EQ(first.seen.size(), 1u);
}

// ---- Throw normalisation ----------------------------------------------------

class NormalizeThrowTest : public Host {
  protected:
    // The base set-up has to run first, since it provides the namespace that run fills. Refuses
    // fails inside its constructor, while NotAnException constructs successfully but gives the
    // integer 5.
    void SetUp() override {
        Host::SetUp();
        run("class Sub(ValueError): pass\n"
            "class Refuses(Exception):\n"
            "    def __init__(self, *a):\n"
            "        raise KeyError('no')\n"
            "class NotAnException(Exception):\n"
            "    def __new__(cls, *a):\n"
            "        return 5\n"
            "inst = ValueError('i')\n"
            "sub = Sub('s')\n");
    }
};

// The rules match those of a generator's throw(): a class is called with the value, a tuple is
// spread into the arguments, and None counts as no value at all.
TEST_F(NormalizeThrowTest, ClassesAndInstances) {
    struct Case {
        const char *typ;
        const char *val;  // null for an absent value
        const char *want_type;
        const char *check;  // holds with x = the instance
    };
    // A tuple and a list differ: (1, 'two') becomes two arguments, while [1] stays one argument
    // and gives args == ([1],).
    const Case cases[] = {
        {"ValueError", "3", "ValueError", "type(x) is ValueError and x.args == (3,)"},
        {"ValueError", nullptr, "ValueError", "x.args == ()"},
        {"ValueError", "None", "ValueError", "x.args == ()"},
        {"ValueError", "(1, 'two')", "ValueError", "x.args == (1, 'two')"},
        {"ValueError", "()", "ValueError", "x.args == ()"},
        {"ValueError", "[1]", "ValueError", "x.args == ([1],)"},
        // An instance of the class or a subclass is used unchanged.
        {"ValueError", "inst", "ValueError", "x is inst"},
        {"ValueError", "sub", "Sub", "x is sub"},
        {"Exception", "sub", "Sub", "x is sub"},
        // An unrelated instance becomes the argument.
        {"Sub", "inst", "Sub", "type(x) is Sub and x.args == (inst,)"},
        {"inst", nullptr, "ValueError", "x is inst"},
        {"inst", "None", "ValueError", "x is inst"},
        {"sub", nullptr, "Sub", "x is sub"},
        {"GeneratorExit", nullptr, "GeneratorExit", "type(x) is GeneratorExit"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.typ) + ", " + (c.val ? c.val : "<absent>"));
        OwnObj typ = eval(c.typ);
        OwnObj val = c.val ? eval(c.val) : OwnObj();
        // A plain string goes in as the traceback and the call must still succeed, so this helper
        // does not check the type of that argument.
        OwnObj tb = eval("'any traceback argument'");
        PyObject *typ_out = nullptr, *exc_out = nullptr;
        ASSERT_EQ(QelExc_NormalizeThrow(typ.get(), val.get(), tb.get(), &typ_out, &exc_out), 0);
        OwnObj t = OwnObj::steal(typ_out), e = OwnObj::steal(exc_out);
        OwnObj want = eval(c.want_type);
        // The type handed back is that of the final instance, not the class passed in: ValueError
        // with sub gives Sub.
        EXPECT_EQ(t.get(), want.get());
        EXPECT_EQ(reinterpret_cast<PyObject *>(Py_TYPE(e.get())), want.get());
        EXPECT_TRUE(holds(e.get(), c.check)) << c.check;
    }
}

TEST_F(NormalizeThrowTest, Refusals) {
    struct Case {
        const char *typ;
        const char *val;
        PyObject *error;
        const char *message;  // null: any message
    };
    const Case cases[] = {
        {"inst", "2", PyExc_TypeError, "instance exception may not have a separate value"},
        {"sub", "'x'", PyExc_TypeError, "instance exception may not have a separate value"},
        {"3", nullptr, PyExc_TypeError,
         "exceptions must be classes or instances deriving from BaseException"},
        {"int", nullptr, PyExc_TypeError,
         "exceptions must be classes or instances deriving from BaseException"},
        {"'ValueError'", nullptr, PyExc_TypeError,
         "exceptions must be classes or instances deriving from BaseException"},
        // The class's own failure, and a constructor that makes no exception.
        {"Refuses", "1", PyExc_KeyError, nullptr},
        {"NotAnException", nullptr, PyExc_TypeError, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.typ) + ", " + (c.val ? c.val : "<absent>"));
        OwnObj typ = eval(c.typ);
        OwnObj val = c.val ? eval(c.val) : OwnObj();
        // The outputs start as a non-null dummy pointer, so the null checks below prove that a
        // failing call writes them instead of leaving them alone.
        PyObject *typ_out = reinterpret_cast<PyObject *>(1), *exc_out = typ_out;
        EXPECT_EQ(QelExc_NormalizeThrow(typ.get(), val.get(), nullptr, &typ_out, &exc_out), -1);
        EXPECT_EQ(typ_out, nullptr);
        EXPECT_EQ(exc_out, nullptr);
        // Taking the message also clears the pending error, so the next case starts without one.
        std::string msg = take_message(c.error);
        if (c.message) EXPECT_EQ(msg, c.message);
    }
}

TEST_F(NormalizeThrowTest, ArgumentTuples) {
    PyObject *typ_out = nullptr, *exc_out = nullptr;
    OwnObj args = eval("(ValueError, 3, None)");
    // The format string works as in PyArg_ParseTuple: one required object, two optional ones, and
    // after the colon the name used in error messages.
    ASSERT_EQ(QelExc_NormalizeThrowArgs(args.get(), "O|OO:throw", &typ_out, &exc_out), 0);
    OwnObj t = OwnObj::steal(typ_out), e = OwnObj::steal(exc_out);
    EXPECT_EQ(t.get(), PyExc_ValueError);
    EXPECT_TRUE(holds(e.get(), "x.args == (3,)"));

    OwnObj one = eval("(inst,)");
    // The outputs still hold the addresses of the previous objects, which t and e own. The call
    // overwrites them without releasing anything.
    ASSERT_EQ(QelExc_NormalizeThrowArgs(one.get(), "O|OO:athrow", &typ_out, &exc_out), 0);
    Py_DECREF(typ_out);
    EXPECT_TRUE(holds(exc_out, "x is inst"));
    Py_DECREF(exc_out);

    struct Case {
        const char *args;
        PyObject *error;
        const char *message;
    };
    const Case bad[] = {
        {"()", PyExc_TypeError, "throw() takes at least 1 argument (0 given)"},
        {"(ValueError, 1, 2, 3)", PyExc_TypeError, "throw() takes at most 3 arguments (4 given)"},
        {"(inst, 1)", PyExc_TypeError, "instance exception may not have a separate value"},
    };
    for (const Case &c : bad) {
        SCOPED_TRACE(c.args);
        OwnObj a = eval(c.args);
        // After the earlier releases these variables hold stale addresses, so a failing call must
        // set them to null for the checks to pass.
        EXPECT_EQ(QelExc_NormalizeThrowArgs(a.get(), "O|OO:throw", &typ_out, &exc_out), -1);
        EXPECT_EQ(typ_out, nullptr);
        EXPECT_EQ(exc_out, nullptr);
        EXPECT_EQ(take_message(c.error), c.message);
    }
}

TEST_F(NormalizeThrowTest, NoLeakOnAnyPath) {
    // The arguments are built once, outside the measured block, so that the growth comes from the
    // calls themselves. The seven pairs cover both successful and failing paths.
    OwnObj cases = eval("[(ValueError, 3), (inst, None), (inst, 2), (3, None), (Refuses, 1),"
                        " (NotAnException, None), (ValueError, (1, 2))]");
    Py_ssize_t growth = block_growth([&] {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cases.get()); i++) {
            PyObject *pair = PyList_GET_ITEM(cases.get(), i);
            PyObject *t = nullptr, *e = nullptr;
            // On success the caller owns both outputs and releases them; on failure there is
            // nothing to release, but an error is pending and must be cleared.
            if (QelExc_NormalizeThrow(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), nullptr,
                                      &t, &e) == 0) {
                Py_DECREF(t);
                Py_DECREF(e);
            } else {
                PyErr_Clear();
            }
        }
    });
    EXPECT_LT(growth, 20);
}

// ---- Iteration-ending values ------------------------------------------------

class StopValueTest : public Host {
  protected:
    // ValueOnly has empty args but a value attribute of 9, which tells the two sources apart.
    // BadValue raises from its value property, which tests the fallback to the arguments.
    void SetUp() override {
        Host::SetUp();
        run("class ValueOnly(StopIteration):\n"
            "    def __init__(self):\n"
            "        super().__init__()\n"
            "        self.value = 9\n"
            "class BadValue(StopAsyncIteration):\n"
            "    @property\n"
            "    def value(self):\n"
            "        raise KeyError('lookup')\n"
            "def raise_it(e):\n"
            "    raise e\n");
    }

    // Makes the error raised by Python code `raise_it(<expr>)` pending.
    void raise_from_python(const char *expr) {
        // Raising through a Python function gives the error a traceback, which an error set
        // straight from C would not have.
        std::string code = std::string("raise_it(") + expr + ")";
        PyObject *r = PyRun_String(code.c_str(), Py_eval_input, globals_, globals_);
        ASSERT_EQ(r, nullptr);
    }
};

// The value attribute wins when it can be read, so ValueOnly() gives 9. Otherwise the first
// argument is used, as for BadValue('a'), and with no arguments the result is None.
TEST_F(StopValueTest, FetchTakesTheCarriedValue) {
    struct Case {
        const char *exc;
        const char *check;
    };
    const Case cases[] = {
        {"StopIteration()", "x is None"},
        {"StopIteration(5)", "x == 5"},
        {"StopIteration(5, 6)", "x == 5"},
        {"StopIteration(None)", "x is None"},
        {"StopAsyncIteration(7)", "x == 7"},
        {"StopAsyncIteration()", "x is None"},
        {"ValueOnly()", "x == 9"},
        {"BadValue()", "x is None"},
        {"BadValue('a')", "x == 'a'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exc);
        raise_from_python(c.exc);
        PyObject *out = nullptr;
        ASSERT_EQ(qelvani_FetchStopIterationValue(&out), 0);
        // A KeyError from BadValue's property must not escape: the lookup failure is dropped and
        // the call succeeds.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(holds(out, c.check)) << c.check;
        Py_DECREF(out);
    }
}

TEST_F(StopValueTest, FetchLeavesOtherErrorsAsTheyWere) {
    raise_from_python("ValueError('other')");
    // The error is taken out to note its identity and traceback, then put back so that the helper
    // sees it pending. PyErr_SetRaisedException consumes a reference, hence the extra one.
    OwnObj raised = OwnObj::steal(PyErr_GetRaisedException());
    OwnObj tb = OwnObj::steal(PyException_GetTraceback(raised.get()));
    ASSERT_NE(tb.get(), nullptr);
    PyErr_SetRaisedException(Py_NewRef(raised.get()));

    PyObject *out = reinterpret_cast<PyObject *>(1);
    // An error that does not end an iteration must stay pending as the same object with the same
    // traceback, so that the caller can simply propagate it.
    EXPECT_EQ(qelvani_FetchStopIterationValue(&out), -1);
    EXPECT_EQ(out, nullptr);
    OwnObj still = take_exception(PyExc_ValueError);
    EXPECT_EQ(still.get(), raised.get());
    OwnObj still_tb = OwnObj::steal(PyException_GetTraceback(still.get()));
    EXPECT_EQ(still_tb.get(), tb.get());

    // Nothing pending: -1 with no error set.
    out = reinterpret_cast<PyObject *>(1);
    // The return value alone does not separate this case from a real error; a caller has to look
    // at PyErr_Occurred as well.
    EXPECT_EQ(qelvani_FetchStopIterationValue(&out), -1);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(StopValueTest, StopAsyncIterationValueAndConstruction) {
    // A null exception stands for an iteration that ended without a value, so the answer is None
    // and not an error.
    OwnObj none = OwnObj::steal(qelvani_StopAsyncIteration_value(nullptr));
    EXPECT_EQ(none.get(), Py_None);
    struct Case {
        const char *exc;
        const char *check;
    };
    const Case cases[] = {
        {"StopAsyncIteration(3)", "x == 3"},
        {"StopAsyncIteration()", "x is None"},
        {"ValueOnly()", "x == 9"},
        {"BadValue()", "x is None"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.exc);
        // Here the exception is passed in as an object and was not raised, unlike in the fetch
        // tests; the value is found by the same rules.
        OwnObj exc = eval(c.exc);
        OwnObj v = OwnObj::steal(qelvani_StopAsyncIteration_value(exc.get()));
        ASSERT_NE(v.get(), nullptr);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        EXPECT_TRUE(holds(v.get(), c.check)) << c.check;
    }

    OwnObj payload = eval("[1, 2]");
    // The constructor returns the exception object without raising it, so no error may be pending
    // afterwards. The list must arrive as one single argument.
    OwnObj made = OwnObj::steal(qelvani_StopAsyncIteration_FromValue(payload.get()));
    ASSERT_NE(made.get(), nullptr);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    PyDict_SetItemString(globals_, "p", payload.get());
    EXPECT_TRUE(holds(made.get(), "type(x) is StopAsyncIteration and x.args == (p,)"));
    // A null value becomes an explicit None argument, so args is (None,) and not empty.
    OwnObj bare = OwnObj::steal(qelvani_StopAsyncIteration_FromValue(nullptr));
    ASSERT_NE(bare.get(), nullptr);
    EXPECT_TRUE(holds(bare.get(), "x.args == (None,)"));
}

// ---- Lists, strings, attribute errors, dictionary views --------------------

TEST_F(Host, ListExtend) {
    // The extension accepts any iterable, not just lists and tuples: the generator supplies 1 to 3
    // and the tuple 4 and 5.
    OwnObj list = eval("[0]");
    OwnObj gen = eval("(i for i in range(1, 4))");
    EXPECT_EQ(qelvani_List_Extend(list.get(), gen.get()), 0);
    OwnObj tup = eval("(4, 5)");
    Py_ssize_t refs = Py_REFCNT(list.get());
    // This variant returns the list itself with a new reference, which is why the count goes up by
    // exactly one while ret is alive.
    OwnObj ret = OwnObj::steal(qelvani_List_ExtendRet(list.get(), tup.get()));
    EXPECT_EQ(ret.get(), list.get());
    EXPECT_EQ(Py_REFCNT(list.get()), refs + 1);
    EXPECT_TRUE(holds(list.get(), "x == [0, 1, 2, 3, 4, 5]"));

    // The baseline is taken again because ret gave up its reference and the name x in the globals,
    // bound by the check above, now holds one.
    ret.reset();
    refs = Py_REFCNT(list.get());
    OwnObj bad = eval("5");
    EXPECT_EQ(qelvani_List_Extend(list.get(), bad.get()), -1);
    take_exception(PyExc_TypeError);
    EXPECT_EQ(qelvani_List_ExtendRet(list.get(), bad.get()), nullptr);
    take_exception(PyExc_TypeError);
    // A failing iterator leaves the items it produced and its own error.
    OwnObj failing = eval("(1 // (2 - i) for i in range(4))");
    // The generator yields 1 // 2 = 0 and 1 // 1 = 1, then divides by zero at i = 2; the step for
    // i = 3 is not reached.
    EXPECT_EQ(qelvani_List_ExtendRet(list.get(), failing.get()), nullptr);
    take_exception(PyExc_ZeroDivisionError);
    // The failing calls return null, so they must not leave behind the extra reference that a
    // successful call would have handed over.
    EXPECT_EQ(Py_REFCNT(list.get()), refs);
}

// The join and chr cases build strings at run time, so equality has to come from the contents and
// not from sharing one object. A subclass of str compares equal too.
TEST_F(Host, UnicodeEqual) {
    struct Case {
        const char *a;
        const char *b;
        int want;
    };
    const Case cases[] = {
        {"'abc'", "'abc'", 1},
        {"'abc'", "''.join(['ab', 'c'])", 1},
        {"'abc'", "'abd'", 0},
        {"'abc'", "'ab'", 0},
        {"''", "str()", 1},
        {"'\\u00e9t\\u00e9 \\U0001F600'", "'\\u00e9t\\u00e9 ' + chr(0x1F600)", 1},
        {"'\\u00e9'", "'e'", 0},
        {"type('S', (str,), {})('abc')", "'abc'", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        OwnObj a = eval(c.a), b = eval(c.b);
        EXPECT_EQ(qelvani_Unicode_Equal(a.get(), b.get()), c.want);
        // Both orders are tried, since the subclass and the plain string could take different
        // paths depending on their position.
        EXPECT_EQ(qelvani_Unicode_Equal(b.get(), a.get()), c.want);
        EXPECT_EQ(qelvani_Unicode_Equal(a.get(), a.get()), 1);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    // A non-str argument: the comparison's error is left pending.
    OwnObj s = eval("'1'"), i = eval("1");
    // The result 0 is ambiguous: it means unequal or failed. A caller that may pass something
    // other than a str has to check for a pending error.
    EXPECT_EQ(qelvani_Unicode_Equal(s.get(), i.get()), 0);
    take_exception(PyExc_TypeError);
    EXPECT_EQ(qelvani_Unicode_Equal(i.get(), s.get()), 0);
    take_exception(PyExc_TypeError);
    // The same object is equal whatever it is.
    EXPECT_EQ(qelvani_Unicode_Equal(i.get(), i.get()), 1);
}

// The error carries the name and the object as attributes, not just in its text, and both must be
// the very objects passed in.
TEST_F(Host, MissingAttributeCarriesNameAndObject) {
    struct Case {
        const char *obj;
        const char *name;
        const char *message;
    };
    const Case cases[] = {
        {"5", "'foo'", "'int' object has no attribute 'foo'"},
        {"[]", "'\\u00e9l\\u00e9ment'", "'list' object has no attribute '\xc3\xa9l\xc3\xa9ment'"},
        {"type('T' * 150, (), {})()", "'a'", nullptr},
        // A name that is not a str is shown by its str().
        {"5", "7", "'int' object has no attribute '7'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obj);
        OwnObj obj = eval(c.obj), name = eval(c.name);
        // The helper sets the error and gives no result that the test uses; the pending exception
        // is what gets examined.
        qelvani_Err_SetMissingAttribute(obj.get(), name.get());
        OwnObj exc = take_exception(PyExc_AttributeError);
        ASSERT_TRUE(exc);
        EXPECT_EQ(reinterpret_cast<PyObject *>(Py_TYPE(exc.get())), PyExc_AttributeError);
        // The names o and n are bound so that the expression below can compare by identity inside
        // Python.
        PyDict_SetItemString(globals_, "o", obj.get());
        PyDict_SetItemString(globals_, "n", name.get());
        EXPECT_TRUE(holds(exc.get(), "x.name is n and x.obj is o"));
        if (c.message) {
            EXPECT_EQ(str_of(exc.get()), c.message);
        } else {
            // The type name is cut at 100 characters.
            EXPECT_EQ(str_of(exc.get()), "'" + std::string(100, 'T') + "' object has no attribute 'a'");
        }
    }
}

TEST_F(Host, RaisedExceptionIsTaken) {
    // With nothing pending the answer is null, and that is not an error in itself.
    EXPECT_EQ(qelvani_Err_GetRaisedException(), nullptr);
    PyErr_SetString(PyExc_KeyError, "k");
    OwnObj exc = OwnObj::steal(qelvani_Err_GetRaisedException());
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(holds(exc.get(), "type(x) is KeyError and x.args == ('k',)"));
}

TEST_F(Host, DictViews) {
    // The general constructor picks the view by the type passed in, while the other two helpers
    // each build one fixed kind.
    OwnObj d = eval("{'a': 1, 'b': 2}");
    OwnObj items = OwnObj::steal(qelvani_DictView_Items(d.get()));
    EXPECT_EQ(Py_TYPE(items.get()), &PyDictItems_Type);
    OwnObj keys = OwnObj::steal(qelvani_DictView_Keys(d.get()));
    EXPECT_EQ(Py_TYPE(keys.get()), &PyDictKeys_Type);
    OwnObj v_items = OwnObj::steal(qelvani_DictView_New(d.get(), &PyDictItems_Type));
    EXPECT_TRUE(holds(v_items.get(), "list(x) == [('a', 1), ('b', 2)]"));
    OwnObj v_keys = OwnObj::steal(qelvani_DictView_New(d.get(), &PyDictKeys_Type));
    EXPECT_TRUE(holds(v_keys.get(), "list(x) == ['a', 'b']"));
    // The views are live.
    PyDict_SetItemString(d.get(), "c", Py_None);
    EXPECT_TRUE(holds(v_keys.get(), "len(x) == 3"));

    // Items and keys are the supported kinds. A values view is refused just like an unrelated
    // type, with the same message.
    EXPECT_EQ(qelvani_DictView_New(d.get(), &PyDictValues_Type), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "unsupported dict view type");
    EXPECT_EQ(qelvani_DictView_New(d.get(), &PyList_Type), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "unsupported dict view type");
    // Not a dictionary: the host's missing-method error.
    OwnObj n = eval("3");
    EXPECT_EQ(qelvani_DictView_Items(n.get()), nullptr);
    take_exception(PyExc_AttributeError);
}

// ---- Closing and throwing into host iterators -------------------------------

class IterTest : public Host {
  protected:
    // Bare lacks both methods, which counts as nothing to call. LookupFails raises KeyError for
    // any missing attribute, which counts as a real error. The function started runs a generator
    // to its first yield, so that a later throw lands inside its try block.
    void SetUp() override {
        Host::SetUp();
        run("class Bare:\n"
            "    pass\n"
            "class CloseFails:\n"
            "    def close(self):\n"
            "        raise OSError('close failed')\n"
            "class LookupFails:\n"
            "    def __getattr__(self, name):\n"
            "        raise KeyError(name)\n"
            "class Recorder:\n"
            "    def __init__(self):\n"
            "        self.closed = 0\n"
            "    def close(self):\n"
            "        self.closed += 1\n"
            "class ThrowStops:\n"
            "    def throw(self, e):\n"
            "        raise StopIteration\n"
            "class ThrowStopsAsync:\n"
            "    def throw(self, e):\n"
            "        raise StopAsyncIteration(1)\n"
            "class ThrowStopsWith:\n"
            "    def throw(self, e):\n"
            "        raise StopIteration('done', 'x')\n"
            "def catches_and_yields():\n"
            "    try:\n"
            "        yield 0\n"
            "    except ValueError as e:\n"
            "        yield ('caught', e.args)\n"
            "def catches_and_returns():\n"
            "    try:\n"
            "        yield 0\n"
            "    except ValueError:\n"
            "        return 7\n"
            "def catches_and_ends():\n"
            "    try:\n"
            "        yield 0\n"
            "    except ValueError:\n"
            "        pass\n"
            "def lets_it_through():\n"
            "    yield 0\n"
            "def started(g):\n"
            "    next(g)\n"
            "    return g\n");
    }
};

TEST_F(IterTest, CloseOrRaise) {
    OwnObj gen = eval("started(lets_it_through())");
    EXPECT_EQ(qel_iter_close_or_raise(gen.get()), 0);
    // A closed generator has no frame left, so this shows that close really ran on the suspended
    // generator.
    EXPECT_TRUE(holds(gen.get(), "x.gi_frame is None"));

    OwnObj rec = eval("Recorder()");
    EXPECT_EQ(qel_iter_close_or_raise(rec.get()), 0);
    EXPECT_TRUE(holds(rec.get(), "x.closed == 1"));

    OwnObj bare = eval("Bare()");
    // An object without a close method needs no closing: the call succeeds and the failed lookup
    // leaves no error pending.
    EXPECT_EQ(qel_iter_close_or_raise(bare.get()), 0);
    EXPECT_EQ(PyErr_Occurred(), nullptr);

    OwnObj fails = eval("CloseFails()");
    EXPECT_EQ(qel_iter_close_or_raise(fails.get()), -1);
    EXPECT_EQ(take_message(PyExc_OSError), "close failed");

    OwnObj lookup = eval("LookupFails()");
    // A missing method may be ignored, but a KeyError raised during the lookup is reported to the
    // caller.
    EXPECT_EQ(qel_iter_close_or_raise(lookup.get()), -1);
    take_exception(PyExc_KeyError);
}

// GeneratorExit is not passed to the iterator's throw. The iterator is closed and the given
// instance is then raised, unless closing or looking up close fails, in which case that failure is
// what stays pending.
TEST_F(IterTest, ThrowGeneratorExitClosesThenRaisesIt) {
    struct Case {
        const char *iter;
        PyObject *error;  // what ends up pending
        const char *after;  // holds for the iterator afterwards
    };
    const Case cases[] = {
        {"Bare()", PyExc_GeneratorExit, "True"},
        {"Recorder()", PyExc_GeneratorExit, "x.closed == 1"},
        {"started(catches_and_yields())", PyExc_GeneratorExit, "x.gi_frame is None"},
        {"CloseFails()", PyExc_OSError, "True"},
        {"LookupFails()", PyExc_KeyError, "True"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iter);
        OwnObj iter = eval(c.iter);
        OwnObj exc = eval("GeneratorExit('bye')");
        PyObject *out = reinterpret_cast<PyObject *>(1);
        // The result is an error in all these cases, even when closing went well, because the
        // GeneratorExit itself has to propagate.
        EXPECT_EQ(qel_iter_throw(iter.get(), exc.get(), &out), PYGEN_ERROR);
        EXPECT_EQ(out, nullptr);
        OwnObj pending = take_exception(c.error);
        // The instance the caller supplied must come back, not a new exception of the same class.
        if (c.error == PyExc_GeneratorExit) EXPECT_EQ(pending.get(), exc.get());
        EXPECT_TRUE(holds(iter.get(), c.after)) << c.after;
    }
}

// Three outcomes are possible: the iterator yields again, it finishes with a value, or an error is
// pending. An iterator without a throw method simply has the exception raised in its place.
TEST_F(IterTest, ThrowOtherExceptions) {
    struct Case {
        // Evaluated afresh for each case, so every throw meets an iterator that no earlier case
        // has advanced.
        const char *iter;
        PySendResult want;
        const char *out_check;  // with x = the output, when one is expected
        PyObject *error;        // pending after ERROR
        bool same_instance;     // the thrown instance itself is pending
    };
    const Case cases[] = {
        {"Bare()", PYGEN_ERROR, nullptr, PyExc_ValueError, true},
        {"LookupFails()", PYGEN_ERROR, nullptr, PyExc_KeyError, false},
        {"started(catches_and_yields())", PYGEN_NEXT, "x == ('caught', (3,))", nullptr, false},
        {"started(catches_and_returns())", PYGEN_RETURN, "x == 7", nullptr, false},
        {"started(catches_and_ends())", PYGEN_RETURN, "x is None", nullptr, false},
        {"started(lets_it_through())", PYGEN_ERROR, nullptr, PyExc_ValueError, true},
        {"ThrowStops()", PYGEN_RETURN, "x is None", nullptr, false},
        {"ThrowStopsWith()", PYGEN_RETURN, "x == 'done'", nullptr, false},
        // Only StopIteration ends a throw; the async one is an error.
        {"ThrowStopsAsync()", PYGEN_ERROR, nullptr, PyExc_StopAsyncIteration, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.iter);
        OwnObj iter = eval(c.iter);
        OwnObj exc = eval("ValueError(3)");
        PyObject *out = reinterpret_cast<PyObject *>(1);
        PySendResult r = qel_iter_throw(iter.get(), exc.get(), &out);
        EXPECT_EQ(r, c.want);
        if (c.want == PYGEN_ERROR) {
            EXPECT_EQ(out, nullptr);
            // The error is compared by class first. The identity check below applies where the
            // thrown exception passes through untouched, as with Bare() and lets_it_through().
            OwnObj pending = take_exception(c.error);
            if (c.same_instance) EXPECT_EQ(pending.get(), exc.get());
        } else {
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            ASSERT_NE(out, nullptr);
            EXPECT_TRUE(holds(out, c.out_check)) << c.out_check;
            // On a yield or a return the caller owns the output and has to release it.
            Py_DECREF(out);
        }
    }
}

TEST_F(IterTest, ThrowAndCloseDoNotLeak) {
    OwnObj makers = eval("[Bare, Recorder, CloseFails, LookupFails, ThrowStopsWith,"
                         " lambda: started(catches_and_yields()),"
                         " lambda: started(catches_and_returns()),"
                         " lambda: started(lets_it_through())]");
    // A fresh exception each time: a reused one would gather traceback
    // entries from every raise.
    OwnObj excs = eval("[ValueError, GeneratorExit]");
    // Each pass runs eight makers against two exception classes, sixteen throws in all. Iterators
    // and exceptions are made anew inside the block, so whatever a call keeps shows up as growth.
    Py_ssize_t growth = block_growth([&] {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(makers.get()); i++) {
            for (Py_ssize_t j = 0; j < 2; j++) {
                PyObject *iter = PyObject_CallNoArgs(PyList_GET_ITEM(makers.get(), i));
                if (!iter) return;
                PyObject *exc = PyObject_CallNoArgs(PyList_GET_ITEM(excs.get(), j));
                if (!exc) return;
                PyObject *out = nullptr;
                if (qel_iter_throw(iter, exc, &out) == PYGEN_ERROR) PyErr_Clear();
                Py_DECREF(exc);
                Py_XDECREF(out);
                // The iterator is closed a second time after the throw. For a generator that
                // already ended this does nothing, while CloseFails raises again and the error has
                // to be cleared.
                if (qel_iter_close_or_raise(iter) < 0) PyErr_Clear();
                Py_DECREF(iter);
            }
        }
    });
    EXPECT_LT(growth, 20);
}

// ---- Awaitables ---------------------------------------------------------------

class AwaitTest : public Host {
  protected:
    // The function suspend is a generator marked as awaitable, so waits() can stop inside it.
    // InstanceAwait has __await__ on the instance alone, where Python's own await would not look,
    // since it searches the type.
    void SetUp() override {
        Host::SetUp();
        run("import types\n"
            "@types.coroutine\n"
            "def suspend(v='x'):\n"
            "    return (yield v)\n"
            "async def returns(v=42):\n"
            "    return v\n"
            "async def waits():\n"
            "    return await suspend()\n"
            "async def fails():\n"
            "    raise KeyError('inside')\n"
            "async def awaits(c):\n"
            "    return await c\n"
            "def plain():\n"
            "    yield 1\n"
            "class HasAwait:\n"
            "    def __await__(self):\n"
            "        return iter([1, 2])\n"
            "class AwaitsFive:\n"
            "    def __await__(self):\n"
            "        return 5\n"
            "class InstanceAwait:\n"
            "    pass\n"
            "inst_await = InstanceAwait()\n"
            "inst_await.__await__ = lambda: iter(['instance'])\n"
            "class AwaitRaises:\n"
            "    def __await__(self):\n"
            "        raise OSError('no await')\n"
            "def being_awaited():\n"
            "    # A coroutine suspended inside an await, itself awaited by\n"
            "    # another coroutine: the pair is returned so both stay alive.\n"
            "    inner = waits()\n"
            "    outer = awaits(inner)\n"
            "    outer.send(None)\n"
            "    return inner, outer\n");
    }
};

TEST_F(AwaitTest, CoroutineAwaited) {
    // A coroutine that has not started awaits nothing, so the answer is 0.
    OwnObj fresh = eval("returns()");
    EXPECT_EQ(qel_coro_awaited(fresh.get()), 0);
    OwnObj pair = eval("being_awaited()");
    // Both items are borrowed from the tuple and stay valid as long as pair does.
    PyObject *inner = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject *outer = PyTuple_GET_ITEM(pair.get(), 1);
    // The inner coroutine is stopped in suspend() and the outer one in the inner, so both are
    // suspended inside an await and both answer 1.
    EXPECT_EQ(qel_coro_awaited(inner), 1);
    EXPECT_EQ(qel_coro_awaited(outer), 1);
    // Other objects are asked for their cr_await attribute.
    OwnObj ns = eval("types.SimpleNamespace(cr_await=None)");
    // For other objects None means not awaiting, and any other value, such as 1 below, means
    // awaiting. An object without the attribute gives -1 with the lookup error pending.
    EXPECT_EQ(qel_coro_awaited(ns.get()), 0);
    OwnObj ns1 = eval("types.SimpleNamespace(cr_await=1)");
    EXPECT_EQ(qel_coro_awaited(ns1.get()), 1);
    OwnObj none = eval("3");
    EXPECT_EQ(qel_coro_awaited(none.get()), -1);
    take_exception(PyExc_AttributeError);
    // Closing the outer coroutine also closes the inner one it waits for. The fresh coroutine is
    // closed as well, because dropping one that was not started makes Python warn that it was
    // never awaited.
    PyObject *closed = PyObject_CallMethod(outer, "close", nullptr);
    Py_XDECREF(closed);
    PyObject *closed_fresh = PyObject_CallMethod(fresh.get(), "close", nullptr);
    Py_XDECREF(closed_fresh);
}

// Coroutines and marked generators are their own awaitables and come back as themselves. For other
// objects the result of __await__ is returned as it is, even when it is not an iterator.
TEST_F(AwaitTest, GetAwaitable) {
    struct Case {
        const char *obj;
        const char *check;  // with x = the result; "self" when it is the object
    };
    const Case cases[] = {
        {"returns()", "self"},
        {"suspend()", "self"},  // a generator with the iterable-coroutine flag
        {"HasAwait()", "list(x) == [1, 2]"},
        {"AwaitsFive()", "x == 5"},  // no check of the slot's result
        {"inst_await", "list(x) == ['instance']"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obj);
        OwnObj obj = eval(c.obj);
        OwnObj aw = OwnObj::steal(qel_get_awaitable(obj.get()));
        ASSERT_NE(aw.get(), nullptr);
        if (std::string(c.check) == "self") {
            // The reference obtained is a new one even when it is the object itself, so both
            // wrappers may release theirs.
            EXPECT_EQ(aw.get(), obj.get());
        } else {
            EXPECT_TRUE(holds(aw.get(), c.check)) << c.check;
        }
        // Coroutines and generators are closed after the check, so that an unstarted coroutine
        // does not cause a warning when it is dropped.
        if (PyCoro_CheckExact(obj.get()) || PyGen_CheckExact(obj.get())) {
            Py_XDECREF(PyObject_CallMethod(obj.get(), "close", nullptr));
        }
    }
}

TEST_F(AwaitTest, GetAwaitableRefusals) {
    OwnObj pair = eval("being_awaited()");
    PyObject *inner = PyTuple_GET_ITEM(pair.get(), 0);
    // The inner coroutine is already held by the outer one. Handing it out again would let two
    // callers drive the same coroutine.
    EXPECT_EQ(qel_get_awaitable(inner), nullptr);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "coroutine is being awaited already");

    struct Case {
        const char *obj;
        PyObject *error;
    };
    // A plain generator lacks the marker and has no __await__, so it is refused like the integer.
    // The class HasAwait does have the attribute, but calling it without an instance fails with
    // TypeError.
    const Case cases[] = {
        {"plain()", PyExc_AttributeError},
        {"3", PyExc_AttributeError},
        {"AwaitRaises()", PyExc_OSError},
        {"HasAwait", PyExc_TypeError},  // the class: its __await__ needs self
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obj);
        OwnObj obj = eval(c.obj);
        EXPECT_EQ(qel_get_awaitable(obj.get()), nullptr);
        take_exception(c.error);
    }
    Py_XDECREF(PyObject_CallMethod(PyTuple_GET_ITEM(pair.get(), 1), "close", nullptr));
}

// The call reports three outcomes. A result means it finished at once; no result with both outputs
// set means it is suspended; no result with null outputs means an error is pending.
TEST_F(AwaitTest, FirstStep) {
    struct Case {
        const char *obj;
        const char *result;   // the result finished at once; null when not
        const char *yielded;  // the value yielded on suspension; null when not
        PyObject *error;      // the failure; null when none
    };
    // The awaiting coroutine must stay alive, or its end stops the await.
    run("kept = being_awaited()\n");
    // In each case exactly one of result, yielded and error is filled in, and the branches below
    // choose their checks by that.
    const Case cases[] = {
        {"returns()", "x == 42", nullptr, nullptr},
        {"returns(None)", "x is None", nullptr, nullptr},
        {"HasAwait()", nullptr, "x == 1", nullptr},
        {"inst_await", nullptr, "x == 'instance'", nullptr},
        {"type('E', (), {'__await__': lambda s: iter(())})()", "x is None", nullptr, nullptr},
        {"waits()", nullptr, "x == 'x'", nullptr},
        {"suspend('s')", nullptr, "x == 's'", nullptr},
        {"fails()", nullptr, nullptr, PyExc_KeyError},
        {"AwaitsFive()", nullptr, nullptr, PyExc_AttributeError},  // 5 has no send
        {"7", nullptr, nullptr, PyExc_AttributeError},
        {"kept[0]", nullptr, nullptr, PyExc_RuntimeError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obj);
        OwnObj obj = eval(c.obj);
        // Both outputs start as dummy pointers, since a finished or failed step has to reset them
        // to null.
        PyObject *iter = reinterpret_cast<PyObject *>(1), *yielded = iter;
        OwnObj res = OwnObj::steal(qel_await_first_step(obj.get(), &iter, &yielded));
        if (c.result) {
            ASSERT_NE(res.get(), nullptr);
            EXPECT_TRUE(holds(res.get(), c.result)) << c.result;
            // Once finished there is nothing left to drive, so no iterator is handed out, even
            // though the step used one internally.
            EXPECT_EQ(iter, nullptr);
            EXPECT_EQ(yielded, nullptr);
            EXPECT_EQ(PyErr_Occurred(), nullptr);
        } else if (c.yielded) {
            EXPECT_EQ(res.get(), nullptr);
            // A null result is no failure here. The caller has to look at the iterator output, or
            // at the pending error, to tell suspension from failure.
            EXPECT_EQ(PyErr_Occurred(), nullptr);
            ASSERT_NE(iter, nullptr);
            ASSERT_NE(yielded, nullptr);
            EXPECT_TRUE(holds(yielded, c.yielded)) << c.yielded;
            if (PyCoro_CheckExact(obj.get()) || PyGen_CheckExact(obj.get())) {
                // A coroutine or marked generator is driven directly, so the iterator handed out
                // is the object itself and not a wrapper.
                EXPECT_EQ(iter, obj.get());
            }
            // List iterators from __await__ have no close method, so this call may fail; the error
            // is cleared just below, before the two owned outputs are released.
            Py_XDECREF(PyObject_CallMethod(iter, "close", nullptr));
            PyErr_Clear();
            Py_DECREF(iter);
            Py_DECREF(yielded);
        } else {
            EXPECT_EQ(res.get(), nullptr);
            EXPECT_EQ(iter, nullptr);
            EXPECT_EQ(yielded, nullptr);
            take_exception(c.error);
        }
    }
}

// The six makers cover steps that finish, suspend and fail, since each outcome leaves the caller
// with different references to release.
TEST_F(AwaitTest, FirstStepDoesNotLeak) {
    OwnObj makers = eval("[returns, waits, fails, HasAwait, AwaitsFive, lambda: 7]");
    Py_ssize_t growth = block_growth([&] {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(makers.get()); i++) {
            PyObject *obj = PyObject_CallNoArgs(PyList_GET_ITEM(makers.get(), i));
            if (!obj) return;
            PyObject *iter = nullptr, *yielded = nullptr;
            PyObject *res = qel_await_first_step(obj, &iter, &yielded);
            // Without a result and without an iterator the step failed, which is the one outcome
            // that leaves an error to clear.
            if (!res && !iter) PyErr_Clear();
            if (iter) {
                // A suspended step is closed before it is released. Iterators without a close
                // method count as success here.
                if (qel_iter_close_or_raise(iter) < 0) PyErr_Clear();
            }
            Py_XDECREF(res);
            Py_XDECREF(iter);
            Py_XDECREF(yielded);
            Py_DECREF(obj);
        }
    });
    EXPECT_LT(growth, 20);
}

// ---- Chained errors -----------------------------------------------------------

TEST_F(Host, FormatFromCauseChainsThePendingError) {
    PyErr_SetString(PyExc_StopIteration, "the cause");
    // The error is taken out to keep a reference for comparison and then set again, because the
    // helper chains whatever is pending at the time of the call.
    OwnObj cause = OwnObj::steal(PyErr_GetRaisedException());
    PyErr_SetRaisedException(Py_NewRef(cause.get()));
    // The return value is null, as with PyErr_Format, so a caller can return it directly. The
    // arguments after the format fill it in the same printf manner.
    EXPECT_EQ(qelvani_Err_FormatFromCause(PyExc_RuntimeError, "generator raised %s (%d)",
                                          "StopIteration", 3),
              nullptr);
    OwnObj exc = take_exception(PyExc_RuntimeError);
    ASSERT_TRUE(exc);
    EXPECT_EQ(str_of(exc.get()), "generator raised StopIteration (3)");
    PyDict_SetItemString(globals_, "c", cause.get());
    EXPECT_TRUE(holds(exc.get(),
                      "x.__cause__ is c and x.__context__ is c and x.__suppress_context__"));
    // The cause keeps no link back to the new exception.
    EXPECT_TRUE(holds(cause.get(), "x.__context__ is None and x.__cause__ is None"));

    // The result is ignored because it is null; clearing the error must free the new exception
    // together with the cause chained to it.
    Py_ssize_t growth = block_growth([] {
        PyErr_SetString(PyExc_ValueError, "v");
        qelvani_Err_FormatFromCause(PyExc_RuntimeError, "wrapped %R", Py_None);
        PyErr_Clear();
    });
    EXPECT_LT(growth, 20);
}

// ---- Start-up and tear-down of the unit ----------------------------------------

TEST_F(AwaitTest, InitAgainAndAfterClear) {
    // A second start-up without a tear-down in between must succeed, and so must a second
    // tear-down. The module argument may be null in both.
    EXPECT_EQ(qelvani_compat_init(nullptr), 0);
    EXPECT_EQ(qelvani_compat_clear(nullptr), 0);
    EXPECT_EQ(qelvani_compat_clear(nullptr), 0);  // safe when already cleared
    EXPECT_EQ(qelvani_compat_init(nullptr), 0);
    // The strings are back and the captured getter still answers.
    OwnObj pair = eval("being_awaited()");
    EXPECT_EQ(qel_get_awaitable(PyTuple_GET_ITEM(pair.get(), 0)), nullptr);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "coroutine is being awaited already");
    // This object has no close attribute, so the lookup has to work with the restored strings and
    // report a missing method as success.
    OwnObj bare = eval("InstanceAwait()");
    EXPECT_EQ(qel_iter_close_or_raise(bare.get()), 0);
    Py_XDECREF(PyObject_CallMethod(PyTuple_GET_ITEM(pair.get(), 1), "close", nullptr));
}

// Runtime objects may be finalised after the module's tear-down released the
// unit's strings; the helpers must still work then.
TEST_F(AwaitTest, HelpersWorkAfterClear) {
    // Everything from here to the last start-up call runs in the cleared state, covering closing,
    // throwing and awaiting in turn.
    ASSERT_EQ(qelvani_compat_clear(nullptr), 0);
    run("class Closes:\n"
        "    closed = False\n"
        "    def close(self):\n"
        "        Closes.closed = True\n");
    OwnObj closes = eval("Closes()");
    EXPECT_EQ(qel_iter_close_or_raise(closes.get()), 0);
    OwnObj bare = eval("InstanceAwait()");
    EXPECT_EQ(qel_iter_close_or_raise(bare.get()), 0);
    OwnObj exc = eval("ValueError(1)");
    PyObject *out = nullptr;
    EXPECT_EQ(qel_iter_throw(bare.get(), exc.get(), &out), PYGEN_ERROR);
    take_exception(PyExc_ValueError);
    // The temporary from eval lives until the end of the full statement, so the object stays valid
    // during the call even though no variable holds it.
    OwnObj aw = OwnObj::steal(qel_get_awaitable(eval("HasAwait()").get()));
    EXPECT_NE(aw.get(), nullptr);
    OwnObj pair = eval("being_awaited()");
    OwnObj ns = eval("__import__('types').SimpleNamespace(cr_await=None)");
    // The namespace object takes the attribute path and the coroutine below the direct one, so
    // both ways of answering are tried without the strings.
    EXPECT_EQ(qel_coro_awaited(ns.get()), 0);
    EXPECT_EQ(qel_coro_awaited(PyTuple_GET_ITEM(pair.get(), 0)), 1);
    Py_XDECREF(PyObject_CallMethod(PyTuple_GET_ITEM(pair.get(), 1), "close", nullptr));
    // Starts the unit up again, so that later tests in the same process find it ready.
    EXPECT_EQ(qelvani_compat_init(nullptr), 0);
    EXPECT_TRUE(holds(closes.get(), "Closes.closed"));
}

// ---- Views of host layouts ------------------------------------------------------

TEST_F(Host, BreakerLocate) {
    PyThreadState *ts = PyThreadState_Get();
    const volatile QelBreakerWord *word = qelvani_eval_breaker_locate();
    EXPECT_EQ(word, &ts->eval_breaker);
    EXPECT_NE(word, &qelvani_breaker_always);
    EXPECT_FALSE(qelvani_gil_drop_requested());
    // A lock-drop request shows in bit 0 of the word; set and clear it here
    // with no Python code running in between.
    ts->eval_breaker |= 1;
    EXPECT_TRUE(qelvani_gil_drop_requested());
    // The mask clears bit 0 and keeps the other bits, which may carry requests unrelated to the
    // lock. The cast makes the mask as wide as the word.
    ts->eval_breaker &= ~(uintptr_t)1;
    EXPECT_FALSE(qelvani_gil_drop_requested());

    // Without a thread state the always-set word stands in.
    PyThreadState *saved = PyEval_SaveThread();
    // While the thread state is detached no Python code may run, so both answers go into locals
    // and are checked after it is restored.
    const volatile QelBreakerWord *none = qelvani_eval_breaker_locate();
    bool drop = qelvani_gil_drop_requested();
    PyEval_RestoreThread(saved);
    EXPECT_EQ(none, &qelvani_breaker_always);
    EXPECT_EQ(*none, 1u);
    EXPECT_FALSE(drop);
}

class LayoutTest : public Host {
  protected:
    // The order of assignment matters: __init__ sets a and then b, and p.c = 3 adds c, so the
    // names get the positions 0, 1 and 2 among the class's shared keys.
    void SetUp() override {
        Host::SetUp();
        run("class Point:\n"
            "    def __init__(self):\n"
            "        self.a = 1\n"
            "        self.b = 2\n"
            "p = Point()\n"
            "p.c = 3\n"
            "class Slotted:\n"
            "    __slots__ = ('a',)\n"
            "class Fresh:\n"
            "    pass\n"
            "class StrSub(str):\n"
            "    pass\n");
    }
};

TEST_F(LayoutTest, TypeValueIndex) {
    OwnObj point = eval("Point");
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(point.get());
    // The index is useful only for types that keep values inline, so the test stops here if the
    // host did not set Point up that way.
    ASSERT_TRUE(qel_type_has_inline_values(tp));
    struct Case {
        const char *name;
        int found;
        uint32_t index;
    };
    const Case cases[] = {
        {"'a'", 1, 0},
        {"'b'", 1, 1},
        {"'c'", 1, 2},
        {"''.join(['b'])", 1, 1},  // equal, not identical
        {"'d'", 0, 0},
        {"StrSub('a')", 0, 0},     // equal but not an exact str
        {"1", 0, 0},
        {"'\\u00e9'", 0, 0},
    };
    // A name that cannot match, such as an integer or a str subclass, counts as not found and must
    // not raise an error.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        OwnObj name = eval(c.name);
        uint32_t index = 0xDEAD;
        EXPECT_EQ(qel_type_value_index(tp, name.get(), &index), c.found);
        if (c.found) EXPECT_EQ(index, c.index);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    // The entry array agrees with the host's own accessor.
    QelSharedKeys *keys = reinterpret_cast<QelSharedKeys *>(
        reinterpret_cast<PyHeapTypeObject *>(tp)->ht_cached_keys);
    ASSERT_NE(keys, nullptr);
    // The split kind marks keys shared by the instances of a class, with the values stored apart
    // from them. The entry address computed here must equal what the host's own macro gives.
    EXPECT_EQ(keys->dk_kind, DICT_KEYS_SPLIT);
    EXPECT_EQ(reinterpret_cast<void *>(qel_shared_key_entries(keys)),
              reinterpret_cast<void *>(
                  DK_UNICODE_ENTRIES(reinterpret_cast<PyDictKeysObject *>(keys))));
    // At least a, b and c are present, one entry for each name assigned to p.
    EXPECT_GE(keys->dk_nentries, 3);

    // Types without cached keys: static types, slotted and built-in ones.
    OwnObj a = eval("'a'");
    // The found flag must be 0 and the index untouched: it still holds 0xDEAD, so a caller may not
    // read it after a miss.
    for (const char *expr : {"int", "Slotted", "StrSub", "type"}) {
        SCOPED_TRACE(expr);
        OwnObj t = eval(expr);
        uint32_t index = 0xDEAD;
        EXPECT_EQ(qel_type_value_index(reinterpret_cast<PyTypeObject *>(t.get()), a.get(), &index),
                  0);
        EXPECT_EQ(index, 0xDEADu);
    }
    // A heap type whose instances have set nothing yet has no entries.
    OwnObj fresh = eval("Fresh");
    uint32_t index = 0;
    EXPECT_EQ(qel_type_value_index(reinterpret_cast<PyTypeObject *>(fresh.get()), a.get(), &index),
              0);
}

// Classes with a plain instance dictionary, like Point and Fresh, use inline values. Slotted,
// str-based and built-in types do not, so the layout must be checked before it is used.
TEST_F(LayoutTest, InlineValuesAndManagedDict) {
    struct Case {
        const char *type;
        bool inline_values;
    };
    const Case cases[] = {{"Point", true}, {"Fresh", true}, {"Slotted", false},
                          {"int", false},  {"StrSub", false}, {"object", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        OwnObj t = eval(c.type);
        EXPECT_EQ(qel_type_has_inline_values(reinterpret_cast<PyTypeObject *>(t.get())),
                  c.inline_values);
    }
    // An instance with inline values has no dictionary until one is asked
    // for; then the managed slot holds exactly that dictionary.
    OwnObj q = eval("Point()");
    // Only types with this flag have the managed slot that the peek reads, so the flag is asserted
    // first.
    ASSERT_TRUE(Py_TYPE(q.get())->tp_flags & Py_TPFLAGS_MANAGED_DICT);
    // Peeking must not create the dictionary: q has attributes set by __init__, but nobody asked
    // for its __dict__, so the slot is empty.
    EXPECT_EQ(qel_managed_dict_peek(q.get()), nullptr);
    // Evaluating __dict__ makes the host build the dictionary for p. This has to come before the
    // peek, which would otherwise find nothing.
    OwnObj d = eval("p.__dict__");
    OwnObj p = eval("p");
    EXPECT_EQ(qel_managed_dict_peek(p.get()), d.get());
    EXPECT_TRUE(holds(d.get(), "x == {'a': 1, 'b': 2, 'c': 3}"));
}

// The helper reads the collector's tracking state from the object's header, so its answers are
// compared with the host's own query in both states.
TEST_F(LayoutTest, GcTrackingBit) {
    OwnObj list = eval("[1, 2]");
    EXPECT_TRUE(qel_gc_is_tracked(list.get()));
    PyObject_GC_UnTrack(list.get());
    EXPECT_FALSE(qel_gc_is_tracked(list.get()));
    EXPECT_FALSE(PyObject_GC_IsTracked(list.get()));
    // The list is tracked again both to test the change back and to leave it as the host expects a
    // live list to be.
    PyObject_GC_Track(list.get());
    EXPECT_TRUE(qel_gc_is_tracked(list.get()));
    OwnObj obj = eval("p");
    EXPECT_EQ(qel_gc_is_tracked(obj.get()), PyObject_GC_IsTracked(obj.get()) == 1);
}

TEST_F(LayoutTest, IterableCoroutineFlag) {
    // types.coroutine marks a generator function by changing its code in place and returns the
    // same function, so g itself is marked too. That is why the unmarked case needs a separate
    // function h.
    run("import types\n"
        "def g():\n"
        "    yield 1\n"
        "cg = types.coroutine(g)\n"
        "def h():\n"
        "    yield 2\n");
    struct Case {
        const char *gen;
        bool flagged;
    };
    const Case cases[] = {{"cg()", true}, {"h()", false}, {"(i for i in ())", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.gen);
        OwnObj gen = eval(c.gen);
        // The flag is read from a generator's own code, so the object must be an exact generator
        // before the helper is asked.
        ASSERT_TRUE(PyGen_CheckExact(gen.get()));
        EXPECT_EQ(qel_gen_is_iterable_coroutine(gen.get()), c.flagged);
    }
}

TEST_F(Host, Immortalize) {
    // An object made immortal keeps its count through new references.
    PyObject *obj = PyLong_FromLong(987654321);
    ASSERT_NE(obj, nullptr);
    // The number is far outside the small integers that the host shares and keeps immortal, so
    // this starts as an ordinary counted object.
    EXPECT_FALSE(_Py_IsImmortal(obj));
    qel_immortalize(obj);
    EXPECT_TRUE(_Py_IsImmortal(obj));
    // One new reference and two releases would drop an ordinary object's count by one and free it.
    // With the count fixed, it reads the same afterwards and the object stays alive for the rest
    // of the process.
    Py_ssize_t count = Py_REFCNT(obj);
    Py_INCREF(obj);
    Py_DECREF(obj);
    Py_DECREF(obj);
    EXPECT_EQ(Py_REFCNT(obj), count);
    // An immortal object is left as it is.
    Py_ssize_t none_count = Py_REFCNT(Py_None);
    qel_immortalize(Py_None);
    EXPECT_EQ(Py_REFCNT(Py_None), none_count);
}

}  // namespace
