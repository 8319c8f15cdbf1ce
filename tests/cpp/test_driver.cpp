// C-level tests of the driver's entry points that Python cannot reach
// directly: taking a never-started coroutine's body out (the settle step's
// inline run), the coroutine and expression constructors' argument checks
// and the domain a new coroutine captures, the by-name store of the
// for-each step, and a coroutine whose context is given a host awaitable's
// iterator by hand: sends, throws, close and release reaching the
// awaitable, and demand refusing to wait.
#include <gtest/gtest.h>

#include <string>

#include "bytecode.h"
#include "coro.h"
#include "domain.h"
#include "eval/eval_context.h"
#include "eval/eval_state.h"
#include "func.h"
#include "namespace.h"
#include "opcode/frame_ns.h"
#include "support.h"

namespace {

using qel_test::py_eval;
using qel_test::repr_of;
using qel_test::take_message;

class Driver : public testing::Test {
  protected:
    void SetUp() override {
        // Code and namespace are built from equal specs with one name, `x`. The body returns a
        // constant, so a single step finishes it.
        code_ = py_eval("lib.Code(lib.NamespaceSpec('t', ('x',), ()), [(O.RETURN_CONST, 5)])");
        ns_ = py_eval("lib.NamespaceSpec('t', ('x',), ()).get_namespace(None)");
        ASSERT_NE(code_, nullptr);
        ASSERT_NE(ns_, nullptr);
    }
    void TearDown() override {
        Py_XDECREF(code_);
        Py_XDECREF(ns_);
        // Each test has to consume the exceptions it expects. One still pending here counts as a
        // failure.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    PyObject *code_ = nullptr;
    PyObject *ns_ = nullptr;
};

TEST_F(Driver, TakeFreshMovesTheBodyOutOnce) {
    PyObject *coro = QelCoroutine_NewFromCode(code_, ns_);
    ASSERT_NE(coro, nullptr);
    ASSERT_TRUE(QelCoroutine_CheckExact(coro));
    // Read while the coroutine holds its own reference. Taking the body transfers that reference,
    // so the count must not move; an extra one would mean a leak.
    Py_ssize_t code_refs = Py_REFCNT(code_);
    PyObject *code = nullptr, *ns = nullptr;
    ASSERT_EQ(QelCoroutine_TakeFresh(coro, &code, &ns), 1);
    EXPECT_EQ(code, code_);
    EXPECT_EQ(ns, ns_);
    EXPECT_EQ(Py_REFCNT(code_), code_refs);  // the reference moved out, none was added
    QelCoroutine *c = reinterpret_cast<QelCoroutine *>(coro);
    EXPECT_EQ(c->state, QEL_CORO_DONE);
    // An emptied coroutine keeps nothing that could run or be released twice: the body, the
    // namespace, the domain and the parameter cells are all gone, and its state is done.
    EXPECT_EQ(c->code, nullptr);
    EXPECT_EQ(c->ns, nullptr);
    EXPECT_EQ(c->domain, nullptr);
    EXPECT_EQ(c->param_refs, nullptr);

    PyObject *again_code = nullptr, *again_ns = nullptr;
    EXPECT_EQ(QelCoroutine_TakeFresh(coro, &again_code, &again_ns), 0);
    EXPECT_EQ(again_code, nullptr);
    EXPECT_EQ(again_ns, nullptr);
    Py_DECREF(code);
    Py_DECREF(ns);
    Py_DECREF(coro);
}

TEST_F(Driver, TakeFreshRefusesAStartedOrBusyCoroutine) {
    PyObject *coro = QelCoroutine_NewFromCode(code_, ns_);
    ASSERT_NE(coro, nullptr);
    QelCoroutine *c = reinterpret_cast<QelCoroutine *>(coro);
    PyObject *code = nullptr, *ns = nullptr;
    // Imitates a coroutine that is in the middle of a send. Its state is still new, so the refusal
    // can come from this flag alone.
    c->in_send = 1;
    EXPECT_EQ(QelCoroutine_TakeFresh(coro, &code, &ns), 0);
    c->in_send = 0;
    EXPECT_EQ(c->state, QEL_CORO_NEW);

    // The constant body finishes on the first send, which Python reports as StopIteration with a
    // null result. From then on the coroutine is no longer fresh.
    PyObject *r = PyObject_CallMethod(coro, "send", "O", Py_None);
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_StopIteration));
    PyErr_Clear();
    EXPECT_EQ(QelCoroutine_TakeFresh(coro, &code, &ns), 0);
    EXPECT_EQ(code, nullptr);
    Py_DECREF(coro);
}

TEST_F(Driver, NewCoroutineCapturesTheCurrentDomain) {
    // With no context running and no Domain entered, a fresh Domain; inside
    // a Domain entered from Python, that Domain. No parameter cells either way.
    PyObject *coro = QelCoroutine_NewFromCode(code_, ns_);
    ASSERT_NE(coro, nullptr);
    QelCoroutine *c = reinterpret_cast<QelCoroutine *>(coro);
    ASSERT_NE(c->domain, nullptr);
    EXPECT_TRUE(QelDomain_CheckExact(c->domain));
    EXPECT_EQ(c->param_refs, nullptr);
    // Holding the first Domain keeps its address in use after its coroutine is gone. Without that,
    // the second one could be allocated at the same address and the comparison below would prove
    // nothing.
    PyObject *first = Py_NewRef(c->domain);
    Py_DECREF(coro);

    PyObject *domain = QelDomain_New();
    ASSERT_NE(domain, nullptr);
    ASSERT_EQ(qel_domain_push_python_scope(domain), 0);
    coro = QelCoroutine_NewFromCode(code_, ns_);
    // The scope is popped before the coroutine is checked, so a failed creation cannot leave the
    // Domain entered for later tests.
    ASSERT_EQ(qel_domain_pop_python_scope(domain), 0);
    ASSERT_NE(coro, nullptr);
    c = reinterpret_cast<QelCoroutine *>(coro);
    EXPECT_EQ(c->domain, domain);
    EXPECT_NE(c->domain, first);
    EXPECT_EQ(c->param_refs, nullptr);
    // Stepped after the scope ended, the body's context still has the
    // Domain of the coroutine's creation.
    PyObject *r = PyObject_CallMethod(coro, "send", "O", Py_None);
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_StopIteration));
    PyErr_Clear();
    // The context does not go away when the body finishes, so its domain can still be inspected.
    ASSERT_NE(c->ctx, nullptr);
    EXPECT_EQ(c->ctx->domain, domain);
    // The first step moves the captured domain from the coroutine into the context, so the
    // coroutine's own field is empty from then on.
    EXPECT_EQ(c->domain, nullptr);
    Py_DECREF(coro);
    Py_DECREF(domain);
    Py_DECREF(first);
}

TEST_F(Driver, NewFromCodeChecksItsArguments) {
    EXPECT_EQ(QelCoroutine_NewFromCode(ns_, ns_), nullptr);
    EXPECT_EQ(take_message(), "expected Code, got Namespace");
    // A null code is reported as a type error naming NULL, since there is no type name to read
    // from it.
    EXPECT_EQ(QelCoroutine_NewFromCode(nullptr, ns_), nullptr);
    EXPECT_EQ(take_message(), "expected Code, got NULL");
    EXPECT_EQ(QelCoroutine_NewFromCode(code_, nullptr), nullptr);
    EXPECT_EQ(take_message(), "namespace is required");
}

TEST_F(Driver, ExpressionConstructorChecks) {
    EXPECT_EQ(QelExpression_New(code_, nullptr), nullptr);
    EXPECT_EQ(take_message(), "Expression namespace is required");
    PyObject *expr = QelExpression_New(code_, ns_);
    ASSERT_NE(expr, nullptr);
    // Both getters return new references, so they are released separately from the fixture's own.
    PyObject *code = QelExpression_GetCode(expr);
    PyObject *ns = QelExpression_GetNs(expr);
    EXPECT_EQ(code, code_);
    EXPECT_EQ(ns, ns_);
    Py_XDECREF(code);
    Py_XDECREF(ns);
    // Evaluating an expression makes a coroutine without running it. It is dropped unstarted here,
    // and the fixture then checks that doing so left no error.
    PyObject *coro = QelExpression_Eval(expr);
    ASSERT_NE(coro, nullptr);
    EXPECT_TRUE(QelCoroutine_CheckExact(coro));
    Py_DECREF(coro);
    Py_DECREF(expr);
}

TEST_F(Driver, FrameNamespaceStore) {
    // A zeroed evaluation state is enough, because the store is expected to work from the
    // `namespace_` field alone. The pointers placed there are borrowed.
    QelEvalState es{};
    PyObject *value = PyLong_FromLong(7);
    ASSERT_NE(value, nullptr);

    PyObject *name = PyUnicode_FromString("x");
    ASSERT_NE(name, nullptr);
    es.namespace_ = ns_;
    ASSERT_EQ(frame_ns_store(&es, name, value), 0);
    // Reading the name back through the namespace shows that the store reached the slot, not just
    // a cache in the evaluation state.
    PyObject *got = QelNamespace_Resolve(ns_, name);
    EXPECT_EQ(got, value);
    Py_XDECREF(got);
    Py_DECREF(name);

    PyObject *dict = PyDict_New();
    es.namespace_ = dict;
    // The name is null on purpose: the type of the namespace has to be checked before the name is
    // used.
    EXPECT_EQ(frame_ns_store(&es, nullptr, value), -1);
    EXPECT_EQ(take_message(), "frame namespace must be Namespace, got {}");
    es.namespace_ = nullptr;
    // A null namespace goes through the same check and is printed as None, where the dict above
    // was printed as its own text.
    EXPECT_EQ(frame_ns_store(&es, nullptr, value), -1);
    EXPECT_EQ(take_message(), "frame namespace must be Namespace, got None");
    Py_DECREF(dict);
    Py_DECREF(value);
}

// The awaitable iterators a settle step would park in the context: each is
// advanced to its first yield already.
const char *const AWAITABLES = R"(
class Catching:
    def __await__(self):
        try:
            yield 'waiting'
        except ValueError:
            return 'caught'

class Twice:
    def __await__(self):
        got = yield 'waiting'
        got2 = yield ('again', got)
        return ('done', got2)

class Failing:
    def __await__(self):
        yield 'waiting'
        raise OSError('awaitable failed')

class Stubborn:
    def __await__(self):
        while True:
            try:
                yield 'waiting'
            except ValueError:
                pass

closed = []
class Closing:
    def __await__(self):
        try:
            yield 'waiting'
        finally:
            closed.append(True)

def parked(cls):
    it = cls().__await__()
    next(it)
    return it
)";

// A coroutine suspended at a bare await whose context holds, as a settle step
// would have left it, the given awaitable's iterator; RETURN 1 returns the
// await's result.
class WaitingOnAwaitable : public testing::Test {
  protected:
    void SetUp() override {
        globals_ = PyDict_New();
        ASSERT_NE(globals_, nullptr);
        // Defines the classes in a dict owned by the fixture, so the `closed` list starts empty
        // for each test and can be read back from C.
        PyObject *r = PyRun_String(AWAITABLES, Py_file_input, globals_, globals_);
        ASSERT_NE(r, nullptr);
        Py_DECREF(r);
    }
    void TearDown() override {
        Py_XDECREF(coro_);
        Py_XDECREF(globals_);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    // Builds the waiting state by hand in two steps: run the coroutine up to its await, then plant
    // an iterator in its context. Returns a borrowed pointer to `coro_`, or null if a step failed.
    QelCoroutine *suspend_on(const char *cls) {
        PyObject *code = py_eval("lib.Code(lib.NamespaceSpec('t', (), ()), "
                                 "[(O.AWAIT, 0), (O.RETURN, 1)])");
        PyObject *ns = py_eval("lib.NamespaceSpec('t', (), ()).get_namespace(None)");
        coro_ = QelCoroutine_NewFromCode(code, ns);
        Py_XDECREF(code);
        Py_XDECREF(ns);
        if (!coro_) return nullptr;
        // The bare await hands None to the sender and suspends. The context exists only after this
        // first step, so the iterator cannot be planted earlier.
        PyObject *out = PyObject_CallMethod(coro_, "send", "O", Py_None);
        EXPECT_EQ(out, Py_None);
        Py_XDECREF(out);
        // `parked` has already advanced the iterator to its first yield. The next send therefore
        // resumes it there, and a value other than None is allowed.
        std::string expr = std::string("parked(") + cls + ")";
        PyObject *it = PyRun_String(expr.c_str(), Py_eval_input, globals_, globals_);
        if (!it) return nullptr;
        QelCoroutine *c = reinterpret_cast<QelCoroutine *>(coro_);
        EXPECT_EQ(c->state, QEL_CORO_WAITING_PY);
        // The reference is handed over to the context and is not released here.
        c->ctx->py_await_iter = it;
        return c;
    }
    // The value a StopIteration carries, cleared; NULL when none is pending.
    PyObject *stop_value() {
        // An exception of another type is left pending, so the fixture's final check still reports
        // it.
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return nullptr;
        // Fetching the exception clears it and passes ownership to this method. The value is read
        // as a new reference before the exception is released.
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *v = PyObject_GetAttrString(exc, "value");
        Py_DECREF(exc);
        return v;
    }
    PyObject *globals_ = nullptr;
    PyObject *coro_ = nullptr;
};

TEST_F(WaitingOnAwaitable, SendsGoToTheAwaitableUntilItReturns) {
    QelCoroutine *c = suspend_on("Twice");
    ASSERT_NE(c, nullptr);
    // Sending 'a' makes it the result of the first yield, and the iterator answers with ('again',
    // 'a'). Sending 'b' ends it with ('done', 'b'), which becomes the await's result and is
    // returned by the body.
    PyObject *out = PyObject_CallMethod(coro_, "send", "s", "a");
    EXPECT_EQ(repr_of(out), "('again', 'a')");
    Py_XDECREF(out);
    EXPECT_EQ(c->state, QEL_CORO_WAITING_PY);
    EXPECT_EQ(PyObject_CallMethod(coro_, "send", "s", "b"), nullptr);
    PyObject *v = stop_value();
    EXPECT_EQ(repr_of(v), "('done', 'b')");
    Py_XDECREF(v);
    EXPECT_EQ(c->state, QEL_CORO_DONE);
}

TEST_F(WaitingOnAwaitable, ThrowAbsorbedByTheAwaitableBecomesTheAwaitResult) {
    QelCoroutine *c = suspend_on("Catching");
    ASSERT_NE(c, nullptr);
    // The exception goes to the awaitable's yield, not straight to the coroutine's body. The
    // awaitable catches it and returns 'caught', so the await completes normally and the body
    // returns that value.
    EXPECT_EQ(PyObject_CallMethod(coro_, "throw", "O", PyExc_ValueError), nullptr);
    PyObject *v = stop_value();
    EXPECT_EQ(repr_of(v), "'caught'");
    Py_XDECREF(v);
    EXPECT_EQ(c->state, QEL_CORO_DONE);
}

TEST_F(WaitingOnAwaitable, ThrowThatTheAwaitableYieldsPastStaysWaiting) {
    QelCoroutine *c = suspend_on("Stubborn");
    ASSERT_NE(c, nullptr);
    // The awaitable swallows the ValueError, loops and yields again. The throw thus returns a
    // yielded value like a send would, and the coroutine goes on waiting.
    PyObject *out = PyObject_CallMethod(coro_, "throw", "O", PyExc_ValueError);
    EXPECT_EQ(repr_of(out), "'waiting'");
    Py_XDECREF(out);
    EXPECT_EQ(c->state, QEL_CORO_WAITING_PY);
    // The awaitable ignores ValueError but not GeneratorExit: close ends both.
    out = PyObject_CallMethod(coro_, "close", nullptr);
    EXPECT_EQ(out, Py_None);
    Py_XDECREF(out);
    EXPECT_EQ(c->state, QEL_CORO_DONE);
}

TEST_F(WaitingOnAwaitable, AwaitableErrorIsRaisedAtTheAwait) {
    QelCoroutine *c = suspend_on("Failing");
    ASSERT_NE(c, nullptr);
    // Resuming the iterator runs it past its yield into the OSError. The body has no handler, so
    // the error leaves through the send and ends the coroutine.
    EXPECT_EQ(PyObject_CallMethod(coro_, "send", "O", Py_None), nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_OSError));
    PyErr_Clear();
    EXPECT_EQ(c->state, QEL_CORO_DONE);
    // The finished iterator must be dropped from the context, or a later step or close would try
    // to drive it again.
    EXPECT_EQ(c->ctx->py_await_iter, nullptr);
}

TEST_F(WaitingOnAwaitable, CloseClosesTheAwaitable) {
    QelCoroutine *c = suspend_on("Closing");
    ASSERT_NE(c, nullptr);
    PyObject *out = PyObject_CallMethod(coro_, "close", nullptr);
    EXPECT_EQ(out, Py_None);
    Py_XDECREF(out);
    EXPECT_EQ(c->state, QEL_CORO_DONE);
    PyObject *closed = PyDict_GetItemString(globals_, "closed");
    ASSERT_NE(closed, nullptr);
    // One entry means that the `finally` block ran exactly once: the close reached the iterator
    // and did not run its cleanup twice.
    EXPECT_EQ(PyList_GET_SIZE(closed), 1);
}

TEST_F(WaitingOnAwaitable, DroppingClosesTheAwaitable) {
    // The finalizer closes a coroutine that dies suspended, so the awaitable
    // it waits on is closed too.
    ASSERT_NE(suspend_on("Closing"), nullptr);
    // The macro sets the field to null before releasing the object, so teardown does not release
    // it a second time. This is the last reference, so the finalizer runs at once.
    Py_CLEAR(coro_);
    PyObject *closed = PyDict_GetItemString(globals_, "closed");
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(PyList_GET_SIZE(closed), 1);
}

TEST_F(WaitingOnAwaitable, DemandRefusesToWait) {
    QelCoroutine *c = suspend_on("Twice");
    ASSERT_NE(c, nullptr);
    // Demand needs a result immediately and has nobody to pass the awaitable's yields to, so it
    // raises an error.
    EXPECT_EQ(PyObject_CallMethod(coro_, "demand", nullptr), nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_RuntimeError));
    PyErr_Clear();
    // The refusal leaves the coroutine waiting as before, neither finished nor advanced, so it
    // could still be driven by sends.
    EXPECT_EQ(c->state, QEL_CORO_WAITING_PY);
}

}  // namespace
