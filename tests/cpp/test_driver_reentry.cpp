// C-level tests of a coroutine stepped again from the release of the host
// awaitable it was parked on. The tests park the awaitable by hand on a
// coroutine suspended at a bare await, so that the context holds its only
// reference and its release runs inside the coroutine's own step.
#include <gtest/gtest.h>

#include <string>

#include "coro.h"
#include "eval/eval_context.h"
#include "support.h"

namespace {

using qel_test::py_eval_after;
using qel_test::repr_of;

// A coroutine suspended at a bare await whose value it returns, and an
// iterator whose release steps that coroutine again, recording the outcome.
// `mode` picks what the iterator's next and throw do.
constexpr const char *kReentry =
    "import qelvani.lib as lib\n"
    "O = lib.OpCode\n"
    "spec = lib.NamespaceSpec('t', (), ())\n"
    "coro = lib.Expression(lib.Code(spec, [(O.AWAIT, 0), (O.RETURN, 1)]),\n"
    "                      spec.get_namespace(None))()\n"
    "coro.send(None)\n"
    "seen = []\n"
    "class It:\n"
    "    def __iter__(self): return self\n"
    "    def __next__(self):\n"
    "        del self  # the traceback must not keep the iterator alive\n"
    "        if MODE == 'error': raise KeyError('awaitable')\n"
    "        raise StopIteration(7)\n"
    "    def throw(self, *a): raise StopIteration(7)\n"
    "    def close(self): pass\n"
    "    def __del__(self):\n"
    "        for step in (lambda: coro.send(None), lambda: coro.throw(ValueError), coro.close):\n"
    "            try:\n"
    "                step()\n"
    "                seen.append('stepped')\n"
    "            except BaseException as e:\n"
    "                seen.append(type(e).__name__ + ': ' + str(e))\n";

struct ReentryCase {
    const char *mode;    // the iterator's behaviour
    const char *action;  // "send", "throw" or "close"
    const char *outcome; // repr of the result, or "<Type>: <message>"
};

std::string outcome_of(PyObject *r) {
    if (r) {
        std::string text = repr_of(r);
        Py_DECREF(r);
        return text;
    }
    PyObject *exc = PyErr_GetRaisedException();
    std::string text = std::string(Py_TYPE(exc)->tp_name) + ": " + qel_test::str_of(exc);
    Py_DECREF(exc);
    return text;
}

TEST(DriverReentry, ReleasingTheParkedAwaitableCannotStepTheCoroutine) {
    const ReentryCase cases[] = {
        {"return", "send", "StopIteration: 7"},
        {"error", "send", "KeyError: 'awaitable'"},
        {"return", "throw", "StopIteration: 7"},
        {"return", "close", "None"},
    };
    for (const ReentryCase &tc : cases) {
        SCOPED_TRACE(std::string(tc.mode) + " " + tc.action);
        std::string stmts = std::string("MODE = '") + tc.mode + "'\n" + kReentry;
        PyObject *parts = py_eval_after(stmts.c_str(), "(coro, It(), seen)");
        ASSERT_NE(parts, nullptr);
        PyObject *coro = Py_NewRef(PyTuple_GET_ITEM(parts, 0));
        PyObject *seen = Py_NewRef(PyTuple_GET_ITEM(parts, 2));
        QelCoroutine *c = reinterpret_cast<QelCoroutine *>(coro);
        ASSERT_TRUE(QelCoroutine_CheckExact(coro));
        ASSERT_EQ(c->state, QEL_CORO_WAITING_PY);
        ASSERT_EQ(c->ctx->py_await_iter, nullptr);
        // The context holds the only reference to the iterator.
        c->ctx->py_await_iter = Py_NewRef(PyTuple_GET_ITEM(parts, 1));
        Py_DECREF(parts);

        PyObject *r = std::string(tc.action) == "send"
                          ? PyObject_CallMethod(coro, "send", "O", Py_None)
                      : std::string(tc.action) == "throw"
                          ? PyObject_CallMethod(coro, "throw", "O", PyExc_ValueError)
                          : PyObject_CallMethod(coro, "close", nullptr);
        EXPECT_EQ(outcome_of(r), tc.outcome);
        EXPECT_EQ(c->state, QEL_CORO_DONE);
        EXPECT_EQ(repr_of(seen), "['RuntimeError: coroutine already being awaited', "
                                 "'RuntimeError: coroutine already being awaited', "
                                 "'RuntimeError: coroutine already being awaited']");
        Py_DECREF(seen);
        Py_DECREF(coro);
    }
}

}  // namespace
