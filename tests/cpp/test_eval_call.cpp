// C-level tests of the call machinery: dispatch, the native-resume calls,
// frame installation, settling, and the entry call that starts a drive.
// Most run on an evaluation state built by hand around a context; the entry
// call tests drive a context through qelvani_eval.
#include <gtest/gtest.h>

#include <string>

#include "bytecode.h"
#include "coro.h"
#include "dynchain.h"
#include "eval.h"
#include "eval/eval_await.h"
#include "eval/eval_call.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "namespace.h"
#include "stack.h"
#include "support.h"

namespace {

using qel_test::block_growth;
using qel_test::py_eval;
using qel_test::py_eval_after;
using qel_test::repr_of;
using qel_test::take_message;
using qel_test::take_typed_message;

// Python definitions the tests take their callables and values from.
constexpr const char *kDefs =
    "import qelvani.lib as lib\n"
    "O = lib.OpCode\n"
    "S = lib.NamespaceSpec\n"
    "def expr(rows): return lib.Expression(lib.Code(S('t', (), ()), rows), S('t', (), ()).get_namespace(None))\n"
    "def function(names, rows):\n"
    "    return lib.function(lib.Code(S('f', names, ()), rows), S('t', (), ()).get_namespace(None),\n"
    "                        lib.FormalsSpec(names))\n"
    "PAIR = [(O.CONST, lambda a, b: (type(a).__name__, b)), (O.FAST, 0), (O.FAST, 1), (O.CALL, 2), (O.RETURN, 1)]\n"
    "def args(*a, **k): return (a, k)\n"
    "class Aw:\n"
    "    def __await__(self):\n"
    "        x = yield 'out'\n"
    "        return ('got', x)\n"
    "class Now:\n"
    "    def __await__(self):\n"
    "        return 'now'\n"
    "        yield\n"
    "class Fut:\n"
    "    _asyncio_future_blocking = False\n"
    "    def __await__(self):\n"
    "        return 'awaited future'\n"
    "        yield\n"
    "class NoneFut(Fut):\n"
    "    _asyncio_future_blocking = None\n"
    "class Prop(Fut):\n"
    "    @property\n"
    "    def _asyncio_future_blocking(self): raise AttributeError('no')\n"
    "class Bad(Fut):\n"
    "    @property\n"
    "    def _asyncio_future_blocking(self): raise KeyError('probe')\n"
    "class InstanceOnly:\n"
    "    def __init__(self): self._asyncio_future_blocking = True\n"
    "    def __await__(self):\n"
    "        return 'instance only'\n"
    "        yield\n"
    "class Raises:\n"
    "    def __await__(self): raise ValueError('first step')\n"
    "import types\n"
    "@types.coroutine\n"
    "def itercoro():\n"
    "    return 'itercoro'\n"
    "    yield\n"
    "def plaingen():\n"
    "    yield 1\n"
    "async def hostcoro():\n"
    "    return 'hostcoro'\n"
    "class Counting(type):\n"
    "    lookups = 0\n"
    "    def __getattribute__(cls, name):\n"
    "        if name == '_asyncio_future_blocking': Counting.lookups += 1\n"
    "        return type.__getattribute__(cls, name)\n"
    "class PlainCounted(metaclass=Counting): pass\n"
    "class FutCounted(Fut, metaclass=Counting): pass\n";

// An object made by an expression over the definitions.
PyObject *obj(const char *expr) { return py_eval_after(kDefs, expr); }

// A step that records what it receives and returns it as the frame's value.
PyObject *g_got = nullptr;
// Counts the runs of t_record, including a run that ends in RAISE because no value came. Both
// fixtures reset it in SetUp; tests that check for exactly one run within a loop reset it again
// for each case.
int g_steps = 0;
// Stands in for a real native step. With a value it records it and returns it as the frame's
// result; a NULL value means the awaited call failed, so the step passes the failure on as RAISE.
QelOpResult t_record(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    g_steps++;
    if (!value) {
        // RAISE must come with an exception set. An error that is already pending is left as it
        // is, so the test sees the original one; the SystemError only marks a NULL that arrived
        // without any.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "record step: no value, no error");
        return qel_op_result(QEL_RES_RAISE);
    }
    // g_got holds its own reference, independent of the one the frame returns. The fixtures drop
    // it in TearDown, after the context is gone.
    Py_XSETREF(g_got, Py_NewRef(value));
    return QelNativeFrame_ReturnToCache(es, value, nullptr);
}
// Both kinds run the same step and differ, apart from the name, only in the last field. With 1 the
// value is settled before the step sees it, so a returned `Now()` arrives as 'now'; with 0 the
// `Now` object itself arrives.
const QelResumeKind t_record_kind = {"test-record", t_record, nullptr, nullptr, 0};
const QelResumeKind t_record_settle_kind = {"test-record-settle", t_record, nullptr, nullptr, 1};

// The evaluation state keeps a pointer to its breaker word, so the words need static storage. With
// 0 a frame installation answers NORMAL, with 1 it answers POLL; a test switches by pointing
// es_.breaker at the other word.
QelBreakerWord g_quiet = 0;
QelBreakerWord g_asking = 1;

// ---------------------------------------------------------------------------
// A hand-built evaluation state

class CallState : public testing::Test {
  protected:
    // Leaves the state without any frame. Tests that need a current frame call push_code_frame
    // first; the test of a tail installation without a frame relies on there being none.
    void SetUp() override {
        g_steps = 0;
        ctx_ = QelContext_New(nullptr);
        ASSERT_NE(ctx_, nullptr);
        QelEvalState_Init(&es_, ctx_, &g_quiet);
    }
    // The order matters: the pending value and the frame chain go first, then es_ is emptied so
    // that it holds no stale pointers, and the context goes last. The exception check comes after
    // all of this, so an error raised during the teardown is reported too. Each test must
    // therefore take every error it expects.
    void TearDown() override {
        Py_CLEAR(es_.pending_value);
        // Frees whatever is still linked from the top extent down, so a test may end with frames
        // it installed still in place. Nodes outside the chain, such as one parked in a cache
        // slot, must be freed by the test.
        qel_dynchain_free(es_.dyn_top, nullptr);
        es_ = QelEvalState{};
        Py_CLEAR(ctx_);
        Py_CLEAR(g_got);
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "an exception was left pending";
        }
    }
    // A code frame running `rows` in a fresh namespace pushed as the current
    // frame; the code object is kept by the test.
    QelDynFrame *push_code_frame(const char *rows = "(O.CONST, 1), (O.RETURN, 1)") {
        // The rows are pasted as Python source between list brackets, so the default gives
        // `lib.Code(S('t', (), ()), [(O.CONST, 1), (O.RETURN, 1)])`.
        std::string expr = std::string("lib.Code(S('t', (), ()), [") + rows + "])";
        // Held in the fixture because tests install the same code again through code_.get(). A
        // second call replaces it and drops the test's reference to the earlier code.
        code_ = qel::OwnObj::steal(obj(expr.c_str()));
        if (!code_) return nullptr;
        // The reference to the namespace goes along with the push and is not dropped here.
        PyObject *ns = obj("S('t', (), ()).get_namespace(None)");
        if (!ns) return nullptr;
        return qel_dyn_push_frame(&es_, reinterpret_cast<QelCode *>(code_.get()), ns);
    }
    QelContext *ctx_ = nullptr;
    // The initialiser matters when SetUp stops at its assertion: googletest still runs TearDown,
    // which then reads null pointers here instead of garbage.
    QelEvalState es_{};
    // Destroyed with the fixture object, after TearDown has freed the frames that run this code.
    qel::OwnObj code_;
};

// ---------------------------------------------------------------------------
// Future test

TEST_F(CallState, FutureTestFollowsTheHostsRule) {
    struct Case {
        const char *expr;
        int isfuture;     // qel_isfuture
        // 1 means that a call result is used as it is. That holds for a plain value, for a future,
        // which is left to the receiver, and for a generator-based coroutine; `Aw()` and a host
        // coroutine give 0 and have to be settled.
        int value;        // QelEval_ResultIsValue
        const char *err;  // the error when -1
    } cases[] = {
        {"5", 0, 1, nullptr},
        {"Fut()", 1, 1, nullptr},
        {"NoneFut()", 0, 0, nullptr},
        {"Prop()", 0, 0, nullptr},
        {"Bad()", -1, -1, "KeyError: 'probe'"},
        {"InstanceOnly()", 0, 0, nullptr},  // looked for on the type first
        {"Aw()", 0, 0, nullptr},
        {"itercoro()", 0, 1, nullptr},      // no am_await: a value as a call result
        {"hostcoro()", 0, 0, nullptr},
        {"function((), [(O.CONST, 1), (O.RETURN, 1)])()", 0, 0, nullptr},
    };
    // Both functions must agree on failures: `Bad()` raises KeyError out of its property, which is
    // passed on, while the AttributeError of `Prop()` only means that the attribute is absent.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        qel::OwnObj v = qel::OwnObj::steal(obj(c.expr));
        ASSERT_TRUE(v);
        EXPECT_EQ(qel_isfuture(v.get()), c.isfuture);
        // Taking the message also clears the error, so the second function starts without a
        // pending exception. The err field is read only where -1 is expected and may be null
        // elsewhere.
        EXPECT_EQ(take_typed_message(), c.isfuture < 0 ? c.err : "");
        EXPECT_EQ(QelEval_ResultIsValue(v.get()), c.value);
        EXPECT_EQ(take_typed_message(), c.value < 0 ? c.err : "");
        // Closing a host coroutine that was never started avoids Python's "never awaited" warning
        // when it is released.
        if (PyGen_Check(v.get()) || PyCoro_CheckExact(v.get())) {
            Py_XDECREF(PyObject_CallMethod(v.get(), "close", nullptr));
        }
    }
}

// The future test of a value that cannot be awaited answers from its type's
// slots: it looks up no attribute, so plain call results stay cheap.
TEST_F(CallState, FutureTestOfAValueThatCannotBeAwaitedLooksNothingUp) {
    // The metaclass counts only lookups of `_asyncio_future_blocking` made on the class itself. A
    // read on an instance goes through the instance's own attribute lookup, which the metaclass
    // does not see.
    qel::OwnObj made = qel::OwnObj::steal(obj("(PlainCounted(), FutCounted(), Counting)"));
    ASSERT_TRUE(made);
    PyObject *counting = PyTuple_GET_ITEM(made.get(), 2);
    auto lookups = [&] {
        return repr_of(qel::OwnObj::steal(PyObject_GetAttrString(counting, "lookups")).get());
    };
    EXPECT_EQ(qel_isfuture(PyTuple_GET_ITEM(made.get(), 0)), 0);
    // PlainCounted defines no `__await__`, so the answer 0 comes before any attribute is looked
    // up.
    EXPECT_EQ(lookups(), "0");
    EXPECT_EQ(qel_isfuture(PyTuple_GET_ITEM(made.get(), 1)), 1);
    // The single count is the lookup on the type. The read of the value on the instance follows
    // but is not counted.
    EXPECT_EQ(lookups(), "1");
}

// ---------------------------------------------------------------------------
// Settling

TEST_F(CallState, SettlingKeepsValuesAndAwaitsAwaitables) {
    // Outcome of settling with await_defer 0 and 1: "same" for the value
    // itself, else the repr of the settled value.
    struct Case {
        const char *expr;
        const char *call;   // await_defer 0
        const char *await;  // await_defer 1
    } cases[] = {
        {"5", "same", "same"},
        {"Now()", "'now'", "'now'"},
        {"Fut()", "same", "'awaited future'"},
        {"itercoro()", "same", "'itercoro'"},
        {"plaingen()", "same", "same"},
    };
    ASSERT_NE(push_code_frame(), nullptr);
    for (const Case &c : cases) {
        for (int await_defer = 0; await_defer < 2; await_defer++) {
            SCOPED_TRACE(std::string(c.expr) + (await_defer ? " awaited" : " as a result"));
            PyObject *v = obj(c.expr);
            ASSERT_NE(v, nullptr);
            // Taken before the extra reference for qel_settle_value, which takes that one over. If
            // the count is back at this number afterwards, the awaitable was released exactly
            // once.
            Py_ssize_t refs = Py_REFCNT(v);
            Py_INCREF(v);
            PyObject *out = nullptr;
            QelOpResult r = qel_settle_value(&es_, v, await_defer, &out);
            ASSERT_EQ(r.kind, QEL_RES_NORMAL) << take_typed_message();
            const char *want = await_defer ? c.await : c.call;
            // When the value is kept, the reference passed in comes back as `out`, so dropping
            // `out` and then `v` balances both outcomes.
            if (std::string(want) == "same") {
                EXPECT_EQ(out, v);
            } else {
                EXPECT_EQ(repr_of(out), want);
                EXPECT_EQ(Py_REFCNT(v), refs);  // the awaitable was released
            }
            Py_XDECREF(out);
            Py_DECREF(v);
        }
    }
    // Every awaitable in the table finishes in its first step, so nothing may be left parked on
    // the context.
    EXPECT_EQ(ctx_->py_await_iter, nullptr);
}

TEST_F(CallState, SettlingAFreshCoroutineRunsItsBodyAsAFrame) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    PyObject *coro = obj("expr([(O.CONST, 42), (O.RETURN, 1)])()");
    ASSERT_NE(coro, nullptr);
    ASSERT_TRUE(QelCoroutine_CheckExact(coro));
    // The coroutine gives its body up while it is settled, so the test takes its own reference
    // beforehand to have something to compare the new frame's code with.
    PyObject *body = Py_NewRef(reinterpret_cast<QelCoroutine *>(coro)->code);
    Py_INCREF(coro);
    PyObject *out = nullptr;
    QelOpResult r = qel_settle_value(&es_, coro, 0, &out);
    // There is no result yet: the body has only been installed as the current frame and still has
    // to run. REPROLOGUE tells the evaluator to pick up the new frame, and `out` stays null.
    EXPECT_EQ(r.kind, QEL_RES_REPROLOGUE);
    EXPECT_EQ(out, nullptr);
    ASSERT_NE(es_.frame, caller);
    EXPECT_EQ(es_.frame->parent, caller);
    EXPECT_EQ(reinterpret_cast<PyObject *>(es_.frame->u.frame.code), body);
    // The hand-pushed caller has depth 1, and the body's frame adds one.
    EXPECT_EQ(es_.frame->u.frame.depth, 2);
    // The coroutine counts as done although its body has not run yet, because the body now belongs
    // to the frame. This is why settling it a second time cannot install it again.
    EXPECT_EQ(reinterpret_cast<QelCoroutine *>(coro)->state, QEL_CORO_DONE);
    EXPECT_EQ(Py_REFCNT(coro), 1);  // settling released its reference

    // A coroutine that already gave up its body is awaited instead: its
    // first step fails, since it is done.
    Py_INCREF(coro);
    r = qel_settle_value(&es_, coro, 0, &out);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_NE(take_message(), "");
    EXPECT_EQ(Py_REFCNT(coro), 1);
    Py_DECREF(coro);
    Py_DECREF(body);
}

TEST_F(CallState, SettlingASuspendingAwaitableParksItsIterator) {
    ASSERT_NE(push_code_frame(), nullptr);
    // Set by hand, as no drive is running here. The suspension has to clear it, which is checked
    // below.
    ctx_->flags |= QEL_CTX_RUNNING;
    PyObject *aw = obj("Aw()");
    ASSERT_NE(aw, nullptr);
    Py_INCREF(aw);
    PyObject *out = nullptr;
    QelOpResult r = qel_settle_value(&es_, aw, 0, &out);
    // The yielded object travels in r.val with a reference of its own, while the iterator to
    // resume stays on the context.
    ASSERT_EQ(r.kind, QEL_RES_AWAIT);
    EXPECT_EQ(repr_of(r.val), "'out'");
    Py_XDECREF(r.val);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(ctx_->flags & QEL_CTX_RUNNING, 0u);
    ASSERT_NE(ctx_->py_await_iter, nullptr);

    // A second suspension replaces the parked iterator.
    PyObject *first = Py_NewRef(ctx_->py_await_iter);
    r = qel_settle_value(&es_, Py_NewRef(aw), 1, &out);
    ASSERT_EQ(r.kind, QEL_RES_AWAIT);
    Py_XDECREF(r.val);
    EXPECT_NE(ctx_->py_await_iter, first);
    EXPECT_EQ(Py_REFCNT(first), 1);
    Py_DECREF(first);
    Py_CLEAR(ctx_->py_await_iter);
    Py_DECREF(aw);
}

TEST_F(CallState, SettlingFailuresReleaseTheValue) {
    ASSERT_NE(push_code_frame(), nullptr);
    struct Case {
        const char *expr;
        int await_defer;
        const char *err;
    } cases[] = {
        {"Raises()", 0, "ValueError: first step"},
        {"Bad()", 0, "KeyError: 'probe'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        PyObject *v = obj(c.expr);
        ASSERT_NE(v, nullptr);
        Py_INCREF(v);
        PyObject *out = nullptr;
        QelOpResult r = qel_settle_value(&es_, v, c.await_defer, &out);
        EXPECT_EQ(r.kind, QEL_RES_RAISE);
        EXPECT_EQ(r.val, nullptr);
        EXPECT_EQ(take_typed_message(), c.err);
        EXPECT_EQ(Py_REFCNT(v), 1);
        Py_DECREF(v);
    }
    // The NULL-means-failure forms.
    PyObject *out = nullptr;
    // NULL stands for a call that failed and has already set its error. These forms only answer
    // RAISE: none is set here, and TearDown would report any exception they added.
    EXPECT_EQ(QelEvalState_Settle(&es_, nullptr, &out).kind, QEL_RES_RAISE);
    EXPECT_EQ(QelEvalState_PushOrAwait(&es_, nullptr).kind, QEL_RES_RAISE);
    EXPECT_EQ(QelEvalState_SettleStage(&es_, nullptr).kind, QEL_RES_RAISE);
}

TEST_F(CallState, PushOrAwaitPushesAndSettleStageStages) {
    ASSERT_NE(push_code_frame(), nullptr);
    // The settled value goes onto the current frame's value stack, and NORMAL means that the frame
    // simply continues.
    ASSERT_EQ(QelEvalState_PushOrAwait(&es_, obj("Now()")).kind, QEL_RES_NORMAL);
    ASSERT_EQ((*es_.block)->len, 1u);
    PyObject *top = QelStack_PopRef(es_.block);
    EXPECT_EQ(repr_of(top), "'now'");
    Py_XDECREF(top);
    // Staging needs a receiver, so the code frame is armed by hand. The value then waits in
    // pending_value instead of on the stack, and REPROLOGUE sends the evaluator to the armed step.
    es_.frame->u.frame.resume_kind = &t_record_kind;
    ASSERT_EQ(QelEvalState_SettleStage(&es_, obj("Now()")).kind, QEL_RES_REPROLOGUE);
    EXPECT_EQ(repr_of(es_.pending_value), "'now'");
    es_.frame->u.frame.resume_kind = nullptr;
}

// ---------------------------------------------------------------------------
// Frame installation

TEST_F(CallState, InstallCallFramePushesOrReusesTheFrame) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    // An arbitrary position that can be recognised later: the installation must save it in the
    // caller's frame, where the call will resume, and start the callee at 0.
    es_.pc = 3;
    QelCode *code = reinterpret_cast<QelCode *>(code_.get());
    PyObject *ns = obj("S('t', (), ()).get_namespace(None)");
    // The installation takes over one namespace reference; the test keeps its own for the
    // comparisons and the counts.
    ASSERT_EQ(QelEvalState_InstallCallFrame(&es_, code, Py_NewRef(ns), 0).kind, QEL_RES_NORMAL);
    QelDynFrame *callee = es_.frame;
    EXPECT_NE(callee, caller);
    EXPECT_EQ(callee->parent, caller);
    EXPECT_EQ(callee->u.frame.depth, 2);
    EXPECT_EQ(caller->u.frame.pc, 3u);
    EXPECT_EQ(es_.namespace_, ns);
    EXPECT_EQ(es_.pc, 0u);

    // A tail call tears the discardable extents above the frame down and
    // runs the new code in the same frame.
    Py_ssize_t ns_refs = Py_REFCNT(ns);
    // Puts a loop extent above the frame, so dyn_top and frame differ until the tail call discards
    // it.
    ASSERT_NE(qel_dyn_push_loop(&es_, 1, 2), nullptr);
    es_.pc = 5;
    PyObject *ns2 = obj("S('t', (), ()).get_namespace(None)");
    ASSERT_EQ(QelEvalState_InstallCallFrame(&es_, code, Py_NewRef(ns2), 1).kind, QEL_RES_NORMAL);
    EXPECT_EQ(es_.frame, callee);
    EXPECT_EQ(es_.dyn_top, callee);
    EXPECT_EQ(callee->ns, ns2);
    EXPECT_EQ(es_.namespace_, ns2);
    EXPECT_EQ(Py_REFCNT(ns), ns_refs - 1);  // the frame's old namespace was released
    EXPECT_EQ(es_.pc, 0u);
    // A tail call leaves the depth at 2 because it reuses the frame, so a chain of tail calls does
    // not use up the recursion limit.
    EXPECT_EQ(callee->u.frame.depth, 2);

    // A breaker word asking for a poll makes the installation answer POLL.
    es_.breaker = &g_asking;
    EXPECT_EQ(QelEvalState_InstallCallFrame(&es_, code, Py_NewRef(ns), 0).kind, QEL_RES_POLL);
    es_.breaker = &g_quiet;
    Py_DECREF(ns);
    Py_DECREF(ns2);
}

TEST_F(CallState, AFailingTailInstallationReleasesTheNamespace) {
    ASSERT_NE(push_code_frame(), nullptr);
    QelCode *code = reinterpret_cast<QelCode *>(code_.get());
    // A TRY extent cannot be discarded by a tail call.
    ASSERT_NE(qel_dyn_push_try(&es_, 0), nullptr);
    PyObject *ns = obj("S('t', (), ()).get_namespace(None)");
    Py_ssize_t refs = Py_REFCNT(ns);
    Py_INCREF(ns);
    EXPECT_EQ(QelEvalState_InstallCallFrame(&es_, code, ns, 1).kind, QEL_RES_RAISE);
    EXPECT_EQ(take_typed_message(), "RuntimeError: tail call through non-discardable TRY extent");
    EXPECT_EQ(Py_REFCNT(ns), refs);
    // The refused call left the TRY extent on top. It has to go before the next attempt, which
    // would otherwise stop at the same error and not reach the namespace check.
    ASSERT_EQ(qel_dyn_pop_try(&es_, es_.dyn_top), 0);

    // Fast-slot code on a namespace that cannot serve it.
    qel::OwnObj fast = qel::OwnObj::steal(obj("lib.Code(S('t', ('x',), ()), [(O.FAST, 0), (O.RETURN, 1)])"));
    ASSERT_TRUE(fast);
    Py_INCREF(ns);
    EXPECT_EQ(QelEvalState_InstallCallFrame(&es_, reinterpret_cast<QelCode *>(fast.get()), ns, 1).kind,
              QEL_RES_RAISE);
    EXPECT_NE(take_message(PyExc_RuntimeError), "");
    EXPECT_EQ(Py_REFCNT(ns), refs);
    Py_DECREF(ns);
}

TEST_F(CallState, ATailInstallationWithoutAFramePushesOne) {
    // Nothing to reuse: the call gets a root frame instead of tearing down
    // toward a frame that is not there.
    code_ = qel::OwnObj::steal(obj("lib.Code(S('t', (), ()), [(O.CONST, 1), (O.RETURN, 1)])"));
    // No frame is pushed: the code object is made directly, so that the state has nothing to
    // reuse.
    ASSERT_TRUE(code_);
    PyObject *ns = obj("S('t', (), ()).get_namespace(None)");
    ASSERT_EQ(QelEvalState_InstallCallFrame(&es_, reinterpret_cast<QelCode *>(code_.get()), ns, 1).kind,
              QEL_RES_NORMAL);
    ASSERT_NE(es_.frame, nullptr);
    EXPECT_EQ(es_.frame->parent, nullptr);
    EXPECT_EQ(es_.frame->u.frame.depth, 1);
    // The second half needs a state without frames again. Freeing the chain does not reset the
    // pointers in es_, so each is cleared by hand; dyn_top matters most, since TearDown would free
    // the chain a second time through it.
    qel_dynchain_free(es_.dyn_top, nullptr);
    es_.dyn_top = nullptr;
    es_.frame = nullptr;
    es_.block = nullptr;
    es_.namespace_ = nullptr;
    es_.code = nullptr;

    // The last argument asks for tail position. With no frame to take over, a root frame is pushed
    // just as for code.
    QelDynFrame *native = QelEvalState_InstallNativeFrame(&es_, &t_record_kind, nullptr, 0, 1);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->parent, nullptr);
    EXPECT_EQ(es_.frame, native);
    native->u.frame.resume_kind = nullptr;
}

TEST_F(CallState, AnEntryValueWithoutAStepStaysTheResult) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    // Nothing can receive a pending value, so the settled value is returned.
    QelOpResult r = qel_entry_value(&es_, caller, obj("Now()"), nullptr, nullptr);
    ASSERT_EQ(r.kind, QEL_RES_RETURN);
    EXPECT_EQ(repr_of(r.val), "'now'");
    Py_XDECREF(r.val);
    EXPECT_EQ(es_.pending_value, nullptr);
    EXPECT_EQ(caller->u.frame.resume_kind, nullptr);
}

TEST_F(CallState, InstallNativeFrameArmsANewOrReusedFrame) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    // Only its address is used, to check that the frame carries the pointer it was given; the step
    // does not run in this test.
    int state = 0;
    QelDynFrame *native = QelEvalState_InstallNativeFrame(&es_, &t_record_kind, &state, 0x2, 0);
    ASSERT_NE(native, nullptr);
    EXPECT_EQ(native->parent, caller);
    // A native frame has no code: its resume kind says what runs when a value reaches it.
    EXPECT_EQ(native->u.frame.code, nullptr);
    EXPECT_EQ(native->u.frame.resume_kind, &t_record_kind);
    EXPECT_EQ(native->u.frame.resume_state, &state);
    EXPECT_EQ(native->u.frame.frame_flags & 0x2, 0x2u);
    native->u.frame.resume_kind = nullptr;
    // Makes the code frame current again, so that the tail installation below has one to convert.
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);

    // In tail position the code frame itself becomes the native frame.
    es_.pc = 4;
    native = QelEvalState_InstallNativeFrame(&es_, &t_record_kind, &state, 0, 1);
    ASSERT_EQ(native, caller);
    EXPECT_EQ(native->u.frame.code, nullptr);
    EXPECT_EQ(es_.code, nullptr);
    // The frame's own namespace is replaced by the shared empty one, and the ownership capability
    // is cleared along with it, so that freeing the frame does not release a namespace it does not
    // own.
    EXPECT_EQ(native->ns, QelNamespace_Empty());
    EXPECT_EQ(es_.namespace_, QelNamespace_Empty());
    EXPECT_EQ(native->caps & QEL_DYNCAP_OWNS_NS, 0u);
    EXPECT_EQ(es_.block, &native->stack);
    EXPECT_EQ(es_.pc, 0u);
    EXPECT_EQ(native->u.frame.resume_kind, &t_record_kind);
    native->u.frame.resume_kind = nullptr;
}

TEST_F(CallState, ReadyFrameIsLinkedAsTheNewCurrentFrame) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    // Set on the caller alone: the linked frame must inherit it, as otherwise code further up
    // could suspend where the caller forbids it.
    caller->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    // The two positions differ so that a mix-up would show; both must be saved in the caller and
    // then reset to 0 in the state.
    es_.pc = 7;
    es_.acting_pc = 6;
    QelSegment **caller_block = es_.block;
    PyObject *ns = obj("S('t', (), ()).get_namespace(None)");
    QelDynFrame *frame = qel_dynframe_new(nullptr, reinterpret_cast<QelCode *>(code_.get()), ns);
    ASSERT_NE(frame, nullptr);
    // Stale values that linking has to deal with: node_id goes back to 0, and execution starts at
    // 0 even though the frame's own pc says 12.
    frame->node_id = 99;
    frame->u.frame.pc = 12;
    // The depth is taken as given, here 5, and is not computed from the caller, which would give
    // 2.
    qel_dyn_push_ready_frame(&es_, frame, 5);
    EXPECT_EQ(frame->parent, caller);
    EXPECT_EQ(frame->node_id, 0u);
    EXPECT_EQ(frame->u.frame.depth, 5);
    EXPECT_EQ(frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND, QEL_FRAME_DENY_SUSPEND);
    EXPECT_EQ(frame->u.frame.back_frame, caller);
    // The new stack segment points back to the caller's block, whose address was noted before the
    // push changed es_.block.
    EXPECT_EQ(frame->stack->back, caller_block);
    EXPECT_EQ(caller->u.frame.pc, 7u);
    EXPECT_EQ(caller->u.frame.acting_pc, 6u);
    EXPECT_EQ(es_.dyn_top, frame);
    EXPECT_EQ(es_.frame, frame);
    EXPECT_EQ(es_.block, &frame->stack);
    EXPECT_EQ(es_.namespace_, ns);
    EXPECT_EQ(es_.code, reinterpret_cast<QelCode *>(code_.get()));
    EXPECT_EQ(es_.pc, 0u);
    EXPECT_EQ(es_.acting_pc, 0u);
}

TEST_F(CallState, ResumeFrameReusesTheCachedNode) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    int state = 0;
    QelDynFrame *cache = nullptr;
    // The slot is still empty, so this first installation makes a new node.
    QelDynFrame *first = QelResumeFrame_Install(&es_, &t_record_kind, &state, &cache);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->u.frame.resume_kind, &t_record_kind);
    // Returning to the cache parks the node in the slot.
    first->u.frame.frame_flags |= QEL_FRAME_CACHE_SLOT;
    first->u.frame.cache_slot = &cache;
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);
    ASSERT_EQ(cache, first);

    QelDynFrame *again = QelResumeFrame_Install(&es_, &t_record_kind, &state, &cache);
    ASSERT_EQ(again, first);
    // The slot is emptied while its node is in use, so another installation in the meantime cannot
    // pick up the same node.
    EXPECT_EQ(cache, nullptr);
    // Everything that depends on the caller is set again on reuse: the links, the depth, the
    // namespace and the resume fields.
    EXPECT_EQ(again->parent, caller);
    EXPECT_EQ(again->u.frame.back_frame, caller);
    EXPECT_EQ(again->u.frame.depth, 2);
    EXPECT_EQ(again->ns, QelNamespace_Empty());
    EXPECT_EQ(es_.frame, again);
    EXPECT_EQ(es_.namespace_, QelNamespace_Empty());
    EXPECT_EQ(es_.code, nullptr);
    EXPECT_EQ(again->u.frame.resume_kind, &t_record_kind);
    EXPECT_EQ(again->u.frame.resume_state, &state);
    again->u.frame.frame_flags |= QEL_FRAME_CACHE_SLOT;
    again->u.frame.cache_slot = &cache;
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);

    // At the recursion limit the node stays parked.
    es_.recursion_limit = 1;
    EXPECT_EQ(QelResumeFrame_Install(&es_, &t_record_kind, &state, &cache), nullptr);
    EXPECT_EQ(take_typed_message(), "RecursionError: maximum recursion depth exceeded");
    EXPECT_EQ(cache, first);
    // A parked node is not part of the dynamic chain, so the free in TearDown does not reach it.
    qel_dynframe_free(cache);
}

// ---------------------------------------------------------------------------
// The native-resume calls

TEST_F(CallState, CallOfAHostFunctionReturnsAtOnceUnarmed) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    qel::OwnObj fn = qel::OwnObj::steal(obj("args"));
    qel::OwnObj one = qel::OwnObj::steal(PyLong_FromLong(1));
    qel::OwnObj kw = qel::OwnObj::steal(Py_BuildValue("(s)", "k"));
    // Vectorcall layout: one positional argument, then the values named by `kw`. So 1 is
    // positional and None becomes `k`, which gives `((1,), {'k': None})`.
    PyObject *argv[] = {one.get(), Py_None};
    QelOpResult r = QelEvalState_Call(&es_, fn.get(), argv, 1, kw.get(), 0, &t_record_kind, nullptr);
    ASSERT_EQ(r.kind, QEL_RES_RETURN);
    EXPECT_EQ(repr_of(r.val), "((1,), {'k': None})");
    Py_XDECREF(r.val);
    // A host function finishes within the call, so its result comes straight back and the step is
    // not armed; the native caller goes on with r.val itself.
    EXPECT_EQ(caller->u.frame.resume_kind, nullptr);
    EXPECT_EQ(es_.frame, caller);
}

TEST_F(CallState, CallThatInstallsAFrameArmsTheCaller) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    qel::OwnObj e = qel::OwnObj::steal(obj("expr([(O.CONST, 1), (O.RETURN, 1)])"));
    int state = 0;
    QelOpResult r = QelEvalState_Call(&es_, e.get(), nullptr, 0, nullptr, 0, &t_record_kind, &state);
    // The current frame is a code frame but armed now: the caller must go
    // through the prologue.
    EXPECT_TRUE(r.kind == QEL_RES_NORMAL || r.kind == QEL_RES_REPROLOGUE);
    // The evaluator callable has only been installed. Its result will reach the caller through
    // t_record, which is why the caller has to be armed before its body runs.
    EXPECT_NE(es_.frame, caller);
    EXPECT_EQ(es_.frame->parent, caller);
    EXPECT_EQ(caller->u.frame.resume_kind, &t_record_kind);
    EXPECT_EQ(caller->u.frame.resume_state, &state);
    caller->u.frame.resume_kind = nullptr;

    // Without a resume kind nothing is armed, and the call of an evaluator
    // callable from a plain code frame continues at once.
    r = QelEvalState_Call(&es_, e.get(), nullptr, 0, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(r.kind, QEL_RES_NORMAL);
    // The body installed by the first call is now the current frame at depth 2, so the second call
    // adds a frame at depth 3.
    EXPECT_EQ(es_.frame->u.frame.depth, 3);
}

TEST_F(CallState, CallResultsThatAreAwaitableAreSettledForTheStep) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    // Returns its argument unchanged, so the call result is the very object the test made and can
    // be compared by identity.
    qel::OwnObj ident = qel::OwnObj::steal(obj("lambda x: x"));
    struct Case {
        const char *expr;
        QelOpResultKind kind;
        const char *seen;  // the RETURN value or the pending value, or "" for the object itself
    } cases[] = {
        {"Fut()", QEL_RES_RETURN, ""},
        {"itercoro()", QEL_RES_RETURN, ""},
        {"Now()", QEL_RES_REPROLOGUE, "'now'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        qel::OwnObj v = qel::OwnObj::steal(obj(c.expr));
        PyObject *argv[] = {v.get()};
        // A result that counts as a value comes back as RETURN. `Now()` has to be settled, so its
        // result is staged in pending_value for the armed caller.
        QelOpResult r = QelEvalState_Call(&es_, ident.get(), argv, 1, nullptr, 0, &t_record_kind, nullptr);
        ASSERT_EQ(r.kind, c.kind) << take_typed_message();
        if (c.kind == QEL_RES_RETURN) {
            EXPECT_EQ(r.val, v.get());
            Py_XDECREF(r.val);
            EXPECT_EQ(caller->u.frame.resume_kind, nullptr);
        } else {
            EXPECT_EQ(repr_of(es_.pending_value), c.seen);
            EXPECT_EQ(caller->u.frame.resume_kind, &t_record_kind);
            // Disarms the caller and drops the staged value, so that the next case starts from a
            // plain frame.
            caller->u.frame.resume_kind = nullptr;
            Py_CLEAR(es_.pending_value);
        }
        if (PyGen_Check(v.get()) || PyCoro_CheckExact(v.get())) {
            Py_XDECREF(PyObject_CallMethod(v.get(), "close", nullptr));
        }
    }

    // A never-started coroutine runs as a frame above the armed caller.
    qel::OwnObj coro = qel::OwnObj::steal(obj("expr([(O.CONST, 1), (O.RETURN, 1)])()"));
    PyObject *argv[] = {coro.get()};
    QelOpResult r = QelEvalState_Call(&es_, ident.get(), argv, 1, nullptr, 0, &t_record_kind, nullptr);
    // The result is a coroutine that has not started, so nothing is staged: its body becomes the
    // frame above the caller, and its return value will go to the armed step.
    EXPECT_EQ(r.kind, QEL_RES_REPROLOGUE);
    EXPECT_EQ(es_.frame->parent, caller);
    EXPECT_EQ(caller->u.frame.resume_kind, &t_record_kind);
    caller->u.frame.resume_kind = nullptr;
}

TEST_F(CallState, CallMethodPrependsSelf) {
    ASSERT_NE(push_code_frame(), nullptr);
    qel::OwnObj fn = qel::OwnObj::steal(obj("args"));
    qel::OwnObj self = qel::OwnObj::steal(PyUnicode_FromString("self"));
    qel::OwnObj kw = qel::OwnObj::steal(Py_BuildValue("(ss)", "a", "b"));
    PyObject *argv[12];
    // Each argument is its own index, so the expected tuples show directly which elements were
    // passed and in what order.
    for (int i = 0; i < 12; i++) argv[i] = PyLong_FromLong(i);
    // Up to 7 arguments the vector fits on the native stack; from 8 on it is
    // allocated; keyword values count too.
    struct Case {
        Py_ssize_t nargs;
        bool kw;
        const char *want;
    } cases[] = {
        {0, false, "(('self',), {})"},
        {7, false, "(('self', 0, 1, 2, 3, 4, 5, 6), {})"},
        {8, false, "(('self', 0, 1, 2, 3, 4, 5, 6, 7), {})"},
        {6, true, "(('self', 0, 1, 2, 3, 4, 5), {'a': 6, 'b': 7})"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.nargs);
        QelOpResult r = QelEvalState_CallMethod(&es_, fn.get(), self.get(), argv, c.nargs,
                                                c.kw ? kw.get() : nullptr, 0, nullptr, nullptr);
        ASSERT_EQ(r.kind, QEL_RES_RETURN) << take_typed_message();
        EXPECT_EQ(repr_of(r.val), c.want);
        Py_XDECREF(r.val);
    }
    for (PyObject *a : argv) Py_DECREF(a);
}

TEST_F(CallState, CallArgsSpreadsTupleAndDictForHostCallables) {
    ASSERT_NE(push_code_frame(), nullptr);
    qel::OwnObj fn = qel::OwnObj::steal(obj("args"));
    qel::OwnObj a = qel::OwnObj::steal(Py_BuildValue("(ii)", 1, 2));
    qel::OwnObj k = qel::OwnObj::steal(Py_BuildValue("{s:i}", "z", 3));
    QelOpResult r = QelEvalState_CallArgs(&es_, fn.get(), a.get(), k.get(), 0, nullptr, nullptr);
    ASSERT_EQ(r.kind, QEL_RES_RETURN);
    EXPECT_EQ(repr_of(r.val), "((1, 2), {'z': 3})");
    Py_XDECREF(r.val);
    // Null is accepted for both and means no arguments at all.
    r = QelEvalState_CallArgs(&es_, fn.get(), nullptr, nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(r.kind, QEL_RES_RETURN);
    EXPECT_EQ(repr_of(r.val), "((), {})");
    Py_XDECREF(r.val);
    // Arguments of the wrong types are refused before the host's call reads them.
    r = QelEvalState_CallArgs(&es_, fn.get(), k.get(), nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_typed_message(), "TypeError: call arguments must be a tuple, not dict");
    r = QelEvalState_CallArgs(&es_, fn.get(), a.get(), a.get(), 0, nullptr, nullptr);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_typed_message(), "TypeError: call keywords must be a dict, not tuple");
}

TEST_F(CallState, CallArgsSpreadsForEvaluatorCallables) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    qel::OwnObj e = qel::OwnObj::steal(obj("expr([(O.CONST, 1), (O.RETURN, 1)])"));
    qel::OwnObj empty = qel::OwnObj::steal(PyTuple_New(0));
    qel::OwnObj one = qel::OwnObj::steal(Py_BuildValue("(i)", 1));
    qel::OwnObj kw = qel::OwnObj::steal(Py_BuildValue("{s:i}", "z", 3));
    int state = 0;
    QelOpResult r = QelEvalState_CallArgs(&es_, e.get(), empty.get(), nullptr, 0, &t_record_kind, &state);
    EXPECT_TRUE(r.kind == QEL_RES_NORMAL || r.kind == QEL_RES_REPROLOGUE);
    EXPECT_EQ(es_.frame->parent, caller);
    EXPECT_EQ(caller->u.frame.resume_kind, &t_record_kind);
    caller->u.frame.resume_kind = nullptr;
    // Back to the caller, which the cases below expect to find current and unarmed.
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);

    // The callee sees the spread arguments, positional and named.
    struct Case {
        PyObject *args;
        PyObject *kwds;
        const char *err;
    } cases[] = {
        {one.get(), nullptr, "TypeError: Expression takes no arguments"},
        {nullptr, kw.get(), "TypeError: Expression takes no named arguments"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        r = QelEvalState_CallArgs(&es_, e.get(), c.args, c.kwds, 0, &t_record_kind, &state);
        EXPECT_EQ(r.kind, QEL_RES_RAISE);
        EXPECT_EQ(take_typed_message(), c.err);
        // After a failed call the caller must not stay armed, or a later value would be delivered
        // to a step that nobody is waiting for.
        EXPECT_EQ(caller->u.frame.resume_kind, nullptr);
        EXPECT_EQ(es_.frame, caller);
    }
}

TEST_F(CallState, CallIntoAndSettleIntoStageThePlainResult) {
    QelDynFrame *caller = push_code_frame();
    ASSERT_NE(caller, nullptr);
    qel::OwnObj fn = qel::OwnObj::steal(obj("lambda: 'plain'"));
    int state = 0;
    // Unlike QelEvalState_Call, which hands a plain result straight back, this always goes through
    // a step: it pushes a native frame armed with it and stages the result there, so the receiver
    // has a single path to handle.
    QelOpResult r = QelEvalState_CallInto(&es_, fn.get(), nullptr, 0, nullptr, &t_record_kind, &state, 0, 0);
    ASSERT_EQ(r.kind, QEL_RES_REPROLOGUE);
    EXPECT_EQ(es_.frame->parent, caller);
    EXPECT_EQ(es_.frame->u.frame.code, nullptr);
    EXPECT_EQ(es_.frame->u.frame.resume_kind, &t_record_kind);
    EXPECT_EQ(es_.frame->u.frame.resume_state, &state);
    EXPECT_EQ(repr_of(es_.pending_value), "'plain'");
    // The staged value belongs to the frame about to be popped, so it is cleared first and cannot
    // reach the caller.
    Py_CLEAR(es_.pending_value);
    es_.frame->u.frame.resume_kind = nullptr;
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);

    // Does the same for a value that is already at hand: `Now()` is settled, and the flag passed
    // in ends up on the native frame.
    r = QelEvalState_SettleInto(&es_, obj("Now()"), &t_record_kind, &state, QEL_FRAME_DENY_SUSPEND);
    ASSERT_EQ(r.kind, QEL_RES_REPROLOGUE);
    EXPECT_EQ(es_.frame->parent, caller);
    EXPECT_EQ(es_.frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND, QEL_FRAME_DENY_SUSPEND);
    EXPECT_EQ(repr_of(es_.pending_value), "'now'");
    Py_CLEAR(es_.pending_value);
    es_.frame->u.frame.resume_kind = nullptr;
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);

    // No resume kind, or no value: refused.
    EXPECT_EQ(QelEvalState_CallInto(&es_, fn.get(), nullptr, 0, nullptr, nullptr, nullptr, 0, 0).kind,
              QEL_RES_RAISE);
    EXPECT_NE(take_message(PyExc_SystemError), "");
    EXPECT_EQ(QelEvalState_SettleInto(&es_, nullptr, &t_record_kind, nullptr, 0).kind, QEL_RES_RAISE);
    EXPECT_NE(take_message(PyExc_SystemError), "");
    // A refusal leaves no half-armed native frame behind.
    EXPECT_EQ(es_.frame, caller);
}

// ---------------------------------------------------------------------------
// The entry call, through a drive

struct Drive {
    QelOpResultKind kind;
    PyObject *val;
    ~Drive() { Py_XDECREF(val); }
};

class EntryCall : public testing::Test {
  protected:
    void SetUp() override {
        g_steps = 0;
        ctx_ = QelContext_New(nullptr);
        ASSERT_NE(ctx_, nullptr);
    }
    // The context is released before the check, so an exception raised while it is torn down is
    // reported as well.
    void TearDown() override {
        Py_CLEAR(ctx_);
        Py_CLEAR(g_got);
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "an exception was left pending";
        }
    }
    // Starts a drive with nothing but an entry call. The defaults call without arguments and
    // receive the result in t_record.
    Drive start(PyObject *callable, PyObject *const *args = nullptr, Py_ssize_t nargs = 0,
                PyObject *kwnames = nullptr, const QelResumeKind *kind = &t_record_kind) {
        // The record lives on this stack frame, and the context only points to it. The drive must
        // have taken it by the time it returns; the null check below makes sure that no pointer to
        // it stays behind.
        QelEntryCall call{callable, args, nargs, kwnames, kind, 0};
        ctx_->entry_call = &call;
        QelOpResult r = qelvani_eval(ctx_, nullptr, nullptr, nullptr);
        EXPECT_EQ(ctx_->entry_call, nullptr);
        return Drive{r.kind, r.val};
    }
    QelContext *ctx_ = nullptr;
};

TEST_F(EntryCall, ResultsReachTheEntryStep) {
    // Called with (1, k=2) unless the callable takes no arguments.
    struct Case {
        const char *callable;
        bool args;
        const char *seen;
    } cases[] = {
        {"args", true, "((1,), {'k': 2})"},
        {"lambda *a, **k: Now()", true, "'now'"},
        {"lambda *a, **k: expr([(O.CONST, 42), (O.RETURN, 1)])()", true, "42"},
        {"expr([(O.CONST, 'body'), (O.RETURN, 1)])", false, "'body'"},
        {"function(('a', 'k'), PAIR)", true, "('int', 2)"},
    };
    qel::OwnObj one = qel::OwnObj::steal(PyLong_FromLong(1));
    qel::OwnObj two = qel::OwnObj::steal(PyLong_FromLong(2));
    qel::OwnObj kw = qel::OwnObj::steal(Py_BuildValue("(s)", "k"));
    PyObject *argv[] = {one.get(), two.get()};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.callable);
        qel::OwnObj fn = qel::OwnObj::steal(obj(c.callable));
        ASSERT_TRUE(fn);
        g_steps = 0;
        // With arguments, argv holds two values but only one is positional; the second is the
        // value of `k`.
        Drive d = c.args ? start(fn.get(), argv, 1, kw.get()) : start(fn.get());
        ASSERT_EQ(d.kind, QEL_RES_RETURN) << take_typed_message();
        EXPECT_EQ(repr_of(d.val), c.seen);
        EXPECT_EQ(g_steps, 1);
        // A finished drive leaves the context dead, so it has to be recycled before the next case
        // can start on it.
        EXPECT_NE(ctx_->flags & QEL_CTX_DEAD, 0u);
        ASSERT_EQ(QelContext_Recycle(ctx_), 0);
    }
}

TEST_F(EntryCall, InstancesAreCalledThroughTheirClassCall) {
    // A `__call__` that binds gets the instance first; one that does not
    // gets the arguments as they are.
    struct Case {
        const char *cls;
        Py_ssize_t nargs;
        const char *seen;
    } cases[] = {
        {"lib.build_class('C', (), {'__call__': lib.demand(lambda self, *a: (type(self).__name__, a))})", 1,
         "('C', (1,))"},
        {"lib.build_class('D', (), {'__call__': expr([(O.RETURN_CONST, 'expr')])})", 0, "'expr'"},
        {"lib.build_class('F', (), {'__call__': function(('self', 'x'), PAIR)})", 1, "('F', 1)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cls);
        qel::OwnObj cls = qel::OwnObj::steal(obj(c.cls));
        ASSERT_TRUE(cls);
        qel::OwnObj inst = qel::OwnObj::steal(PyObject_CallNoArgs(cls.get()));
        ASSERT_TRUE(inst);
        qel::OwnObj one = qel::OwnObj::steal(PyLong_FromLong(1));
        PyObject *argv[] = {one.get()};
        Drive d = start(inst.get(), argv, c.nargs);
        ASSERT_EQ(d.kind, QEL_RES_RETURN) << take_typed_message();
        EXPECT_EQ(repr_of(d.val), c.seen);
        ASSERT_EQ(QelContext_Recycle(ctx_), 0);
    }
}

TEST_F(EntryCall, ADeepChainOfInstanceCallsEndsInRecursionError) {
    // Each instance's class `__call__` calls the next instance: the native
    // recursion this takes is bounded by the host's recursion limit.
    qel::OwnObj inst = qel::OwnObj::steal(py_eval_after(
        kDefs,
        "[prev := lib.build_class('B', (), {'__call__': expr([(O.RETURN_CONST, 'end')])})()]"
        " + [prev := lib.build_class('L', (), {'__call__': lib.partial(prev)})() for _ in range(5000)]"));
    ASSERT_TRUE(inst);
    // A borrowed reference: the list keeps the whole chain alive until the end of the test.
    PyObject *top = PyList_GET_ITEM(inst.get(), PyList_GET_SIZE(inst.get()) - 1);
    {
        Drive d = start(top);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
        // rfind with position 0 tests for a prefix only, because the host may add to the message
        // what it was doing at the time.
        EXPECT_EQ(take_message(PyExc_RecursionError).rfind("maximum recursion depth exceeded", 0), 0u);
    }
    // A short chain runs to its end.
    ASSERT_EQ(QelContext_Recycle(ctx_), 0);
    // Element 20 goes through twenty linked instances and then reaches element 0, which returns
    // 'end'.
    Drive d = start(PyList_GET_ITEM(inst.get(), 20));
    ASSERT_EQ(d.kind, QEL_RES_RETURN) << take_typed_message();
    EXPECT_EQ(repr_of(d.val), "'end'");
}

TEST_F(EntryCall, AFutureResultReachesTheStepUnsettled) {
    qel::OwnObj fut = qel::OwnObj::steal(obj("Fut()"));
    qel::OwnObj fn = qel::OwnObj::steal(obj("lambda x: x"));
    PyObject *argv[] = {fut.get()};
    Drive d = start(fn.get(), argv, 1);
    ASSERT_EQ(d.kind, QEL_RES_RETURN) << take_typed_message();
    // Compared by identity: a settled future would have given the string 'awaited future' instead.
    EXPECT_EQ(d.val, fut.get());
}

TEST_F(EntryCall, ASuspendingResultSuspendsTheDriveUntilItsResultIsSent) {
    qel::OwnObj fn = qel::OwnObj::steal(obj("lambda: Aw()"));
    Drive d = start(fn.get());
    ASSERT_EQ(d.kind, QEL_RES_AWAIT) << take_typed_message();
    EXPECT_EQ(repr_of(d.val), "'out'");
    // The step must not run on the suspension; it is still waiting for the awaited result.
    EXPECT_EQ(g_steps, 0);
    ASSERT_NE(ctx_->py_await_iter, nullptr);
    EXPECT_EQ(ctx_->suspension_event, QEL_SUSP_AWAIT);

    // The driver's part: send into the parked iterator, then resume with its
    // final result.
    PyObject *result = nullptr;
    qel::OwnObj sent = qel::OwnObj::steal(PyUnicode_FromString("sent"));
    // The generator of `Aw` receives 'sent' as `x` and returns at once, so the send reports
    // PYGEN_RETURN with `('got', 'sent')` as the result.
    ASSERT_EQ(PyIter_Send(ctx_->py_await_iter, sent.get(), &result), PYGEN_RETURN);
    // The iterator is exhausted, so the driver removes it from the context before it resumes the
    // drive.
    Py_CLEAR(ctx_->py_await_iter);
    // The second argument carries the awaited result into the suspended drive, where it becomes
    // the entry step's value. The test keeps its own reference and drops it after the call.
    QelOpResult r = qelvani_eval(ctx_, result, nullptr, nullptr);
    Py_DECREF(result);
    ASSERT_EQ(r.kind, QEL_RES_RETURN) << take_typed_message();
    EXPECT_EQ(repr_of(r.val), "('got', 'sent')");
    Py_XDECREF(r.val);
    EXPECT_EQ(g_steps, 1);
}

TEST_F(EntryCall, FailuresEndTheDriveWithTheError) {
    qel::OwnObj fn = qel::OwnObj::steal(obj("lambda: 1 / 0"));
    {
        Drive d = start(fn.get());
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
        EXPECT_EQ(take_typed_message(), "ZeroDivisionError: division by zero");
    }
    ASSERT_EQ(QelContext_Recycle(ctx_), 0);
    {
        // The same callable without a resume kind: the entry is refused with the SystemError, and
        // its division by zero does not show.
        Drive d = start(fn.get(), nullptr, 0, nullptr, nullptr);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
        EXPECT_EQ(take_typed_message(),
                  "SystemError: QelEvalState_CallInto: no resume kind to receive the result");
    }
}

TEST_F(EntryCall, RepeatedEntryCallsLeakNothing) {
    qel::OwnObj host = qel::OwnObj::steal(obj("lambda: Now()"));
    qel::OwnObj body = qel::OwnObj::steal(obj("expr([(O.CONST, 'body'), (O.RETURN, 1)])"));
    qel::OwnObj fails = qel::OwnObj::steal(obj("lambda: 1 / 0"));
    // A compiled call of a simple function runs in the function's cached
    // frame from the second drive on.
    qel::OwnObj calls = qel::OwnObj::steal(obj(
        "expr([(O.CONST, function(('a', 'b'), PAIR)), (O.CONST, 1), (O.CONST, 2), (O.CALL, 2), (O.RETURN, 1)])"));
    ASSERT_TRUE(calls);
    for (PyObject *fn : {host.get(), body.get(), fails.get(), calls.get()}) {
        SCOPED_TRACE(repr_of(fn));
        // Each round is a complete cycle: the drive's value is released in its own block, the
        // error of the failing callable is cleared, and the context is recycled. Anything that
        // still grows was left behind by the drive.
        Py_ssize_t growth = block_growth([&] {
            { Drive d = start(fn); }
            PyErr_Clear();
            QelContext_Recycle(ctx_);
        });
        // Leaves some room for allocations that do not repeat with every run.
        EXPECT_LE(growth, 20);
    }
}

// ---------------------------------------------------------------------------
// Returns and deliveries into steps that settle

TEST_F(EntryCall, AStepThatSettlesReceivesSettledReturns) {
    // A code frame returns a value into a native frame armed with a step;
    // a settling step gets awaitables settled, any other step gets them as
    // they are.
    struct Case {
        const char *value;
        const QelResumeKind *kind;
        const char *seen;  // "" for the value itself
    } cases[] = {
        {"Now()", &t_record_settle_kind, "'now'"},
        {"Now()", &t_record_kind, ""},
        {"Fut()", &t_record_settle_kind, ""},
        {"expr([(O.CONST, 7), (O.RETURN, 1)])()", &t_record_settle_kind, "7"},
        {"5", &t_record_settle_kind, "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.value) + " to " + c.kind->name);
        qel::OwnObj value = qel::OwnObj::steal(obj(c.value));
        ASSERT_TRUE(value);
        // `X` in the source is bound to the object made above, so the code returns that very
        // object and an unsettled delivery can be checked by identity.
        PyObject *code = py_eval_after(kDefs, "lib.Code(S('t', (), ()), [(O.CONST, X), (O.RETURN, 1)])",
                                       value.get());
        ASSERT_NE(code, nullptr);
        // The chain is built from the bottom up: the armed native frame is the root, and the code
        // frame above it returns into it.
        QelDynFrame *native = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
        ASSERT_NE(native, nullptr);
        native->u.frame.resume_kind = c.kind;
        QelDynFrame *top =
            qel_dynframe_new(native, reinterpret_cast<QelCode *>(code), obj("S('t', (), ()).get_namespace(None)"));
        Py_DECREF(code);
        ASSERT_NE(top, nullptr);
        // Each case drives a context of its own, made on the finished chain, instead of the
        // fixture's.
        QelContext *ctx = QelContext_New(top);
        ASSERT_NE(ctx, nullptr);
        g_steps = 0;
        QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
        ASSERT_EQ(r.kind, QEL_RES_RETURN) << take_typed_message();
        if (*c.seen) {
            EXPECT_EQ(repr_of(r.val), c.seen);
        } else {
            EXPECT_EQ(r.val, value.get());
        }
        EXPECT_EQ(g_steps, 1);
        Py_XDECREF(r.val);
        Py_DECREF(ctx);
    }
}

}  // namespace
