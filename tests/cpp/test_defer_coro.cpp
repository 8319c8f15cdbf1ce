// C-level tests of the native entries of the coroutine, defer and loop
// driver units that host code cannot reach with the arguments used here: a
// missing coroutine or namespace, and the hand-over of a never-started
// coroutine out of a coroutine or a defer.
#include <gtest/gtest.h>

#include "async_loop.h"
#include "coro.h"
#include "defer.h"
#include "support.h"

namespace {

using qel::OwnObj;
using qel_test::py_eval;
using qel_test::take_message;

// A never-started Coroutine returning 5.
OwnObj fresh_coroutine() {
    // Calling an Expression creates the coroutine without running it, so the result is still
    // unstarted. The single instruction returns a constant and needs nothing from the namespace.
    return OwnObj::steal(py_eval(
        "lib.Expression(lib.Code(S(None, (), (), ()), [(O.RETURN_CONST, 5)]),"
        " S(None, (), (), ()).get_namespace(None))()"));
}

TEST(LoopDriver, MissingCoroutine) {
    EXPECT_EQ(qel_drive_async_loop(nullptr), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "drive_async_loop() requires a coroutine");
}

TEST(Coroutine, NewFromCodeRefusesBadArguments) {
    OwnObj five = OwnObj::steal(PyLong_FromLong(5));
    // Both arguments are wrong here, yet the message speaks of the code, which fixes the order of
    // the checks: code first, then namespace.
    EXPECT_EQ(QelCoroutine_NewFromCode(five.get(), five.get()), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "expected Code, got int");
    OwnObj code = OwnObj::steal(py_eval("lib.Code(S(None, (), (), ()), [(O.RETURN_CONST, 5)])"));
    ASSERT_TRUE(code);
    EXPECT_EQ(QelCoroutine_NewFromCode(code.get(), nullptr), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "namespace is required");
}

TEST(Coroutine, TakeFreshOnlyOnce) {
    OwnObj coro = fresh_coroutine();
    ASSERT_TRUE(coro);
    PyObject *code = nullptr;
    PyObject *ns = nullptr;
    // A result of 1 means that both references now belong to the caller, which is why they are
    // released below.
    ASSERT_EQ(QelCoroutine_TakeFresh(coro.get(), &code, &ns), 1);
    EXPECT_TRUE(QelCode_Check(code));
    EXPECT_NE(ns, nullptr);
    Py_DECREF(code);
    Py_DECREF(ns);
    PyObject *again_code = nullptr;
    PyObject *again_ns = nullptr;
    // A result of 0 is an ordinary "nothing to take", not a failure: the outputs stay as they were
    // and no exception is set.
    EXPECT_EQ(QelCoroutine_TakeFresh(coro.get(), &again_code, &again_ns), 0);
    EXPECT_EQ(again_code, nullptr);
    EXPECT_EQ(reinterpret_cast<QelCoroutine *>(coro.get())->state, QEL_CORO_DONE);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(Defer, TakeFreshCoroutineHandsOutANewCoroutine) {
    OwnObj coro = fresh_coroutine();
    ASSERT_TRUE(coro);
    // `X` is the name under which the evaluation helper exposes its second argument, so the lambda
    // returns this very coroutine.
    OwnObj fn = OwnObj::steal(py_eval("lambda: X", coro.get()));
    ASSERT_TRUE(fn);
    OwnObj d = OwnObj::steal(QelDefer_New(fn.get(), nullptr, nullptr));
    ASSERT_TRUE(d);
    ASSERT_TRUE(QelDefer_CheckExact(d.get()));
    // Creating the defer has already called the function. Because the result is a coroutine, the
    // defer is delegating to it before anyone has stepped the defer.
    EXPECT_EQ(reinterpret_cast<QelDefer *>(d.get())->state, QEL_DEFER_DELEGATING);
    OwnObj taken = OwnObj::steal(QelDefer_TakeFreshCoroutine(d.get()));
    // The coroutine comes out as the same object, still unstarted, and not as a wrapper or a copy.
    // The defer gives up its own reference, so its field is null afterwards.
    EXPECT_EQ(taken.get(), coro.get());
    EXPECT_EQ(reinterpret_cast<QelDefer *>(d.get())->state, QEL_DEFER_SPENT);
    EXPECT_EQ(reinterpret_cast<QelDefer *>(d.get())->u, nullptr);
    // Spent now: nothing more to take, and no error.
    EXPECT_EQ(QelDefer_TakeFreshCoroutine(d.get()), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
}

TEST(Defer, TakeFreshCoroutineLeavesOthersAlone) {
    // A started coroutine, a plain result and a host awaitable stay put.
    const char *results[] = {
        "(lambda c: (c.send(None), c))("
        "lib.Expression(lib.Code(S(None, (), (), ()), [(O.AWAIT, 0), (O.RETURN, 1)]),"
        " S(None, (), (), ()).get_namespace(None))())[1]",
        "5",
        "__import__('asyncio').sleep(0)",
    };
    // The first expression sends None once, which suspends the coroutine at its await, and then
    // picks the coroutine itself out of the tuple with `[1]`. It is thus a coroutine that is no
    // longer fresh.
    for (const char *result : results) {
        SCOPED_TRACE(result);
        OwnObj value = OwnObj::steal(py_eval(result));
        ASSERT_TRUE(value);
        OwnObj fn = OwnObj::steal(py_eval("lambda: X", value.get()));
        ASSERT_TRUE(fn);
        OwnObj d = OwnObj::steal(QelDefer_New(fn.get(), nullptr, nullptr));
        ASSERT_TRUE(d);
        // The state is recorded instead of being compared with a constant, so one check serves all
        // three kinds of result.
        uint32_t state = reinterpret_cast<QelDefer *>(d.get())->state;
        EXPECT_EQ(QelDefer_TakeFreshCoroutine(d.get()), nullptr);
        EXPECT_EQ(reinterpret_cast<QelDefer *>(d.get())->state, state);
        EXPECT_EQ(reinterpret_cast<QelDefer *>(d.get())->u, value.get());
        EXPECT_FALSE(PyErr_Occurred());
        // Closes the defer explicitly while `value` still keeps the result alive, so shutdown does
        // not depend on which reference goes last.
        OwnObj closed = OwnObj::steal(PyObject_CallMethod(d.get(), "close", nullptr));
        EXPECT_TRUE(closed);
        PyErr_Clear();
    }
}

TEST(Defer, NewPropagatesTheCallError) {
    OwnObj fn = OwnObj::steal(py_eval("lambda: 1 / 0"));
    ASSERT_TRUE(fn);
    // The function runs during construction, so its exception must reach the caller unchanged and
    // no defer object may result.
    EXPECT_EQ(QelDefer_New(fn.get(), nullptr, nullptr), nullptr);
    EXPECT_EQ(take_message(PyExc_ZeroDivisionError), "division by zero");
}

}  // namespace
