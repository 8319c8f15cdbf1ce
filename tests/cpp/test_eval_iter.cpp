// C-level tests of the iteration requests: one step over native providers
// (each answer of the step slot, StopIteration from the step), host
// iterators and requests that are no iterator; the late-answer routing's
// refusals; closing iterators of every kind without losing the caller's
// exception; stepping a plain iterator from a native step and deferring
// anything else to an installed native frame.
#include <gtest/gtest.h>

#include <string>

#include "dynchain.h"
#include "eval/eval_await.h"
#include "eval/eval_call.h"
#include "eval/eval_context.h"
#include "eval/eval_iter.h"
#include "eval/eval_state.h"
#include "evaluated.h"
#include "namespace.h"
#include "support.h"

namespace {

using qel::OwnObj;
using qel_test::py_eval_after;
using qel_test::take_message;
using qel_test::take_typed_message;

// Its address goes into QelEvalState_Init for each test, so the word lives at namespace scope and
// outlasts each fixture.
const QelBreakerWord g_quiet = 0;

// A native provider answering each step with the next entry of a script:
// ("value", x), ("exhausted", x), ("installed",), ("installed-value",),
// ("raise", exc) or ("silent",) (an error answer with nothing pending). Its
// close and finish slots log to `log`.
struct Scripted {
    // The object header has to come first, because as_scripted and the slots cast freely between
    // PyObject and Scripted pointers.
    PyObject_HEAD
    PyObject *script;  // list
    PyObject *log;     // list
    // Index of the next script entry. It starts at 0 because tp_alloc zero-fills the object, and
    // each step advances it, even a step past the end of the script.
    Py_ssize_t pos;
};

Scripted *as_scripted(PyObject *o) { return reinterpret_cast<Scripted *>(o); }

// Takes over the reference to `entry`, so callers can pass the result of Py_BuildValue directly.
// PyList_Append takes a reference of its own, which is why ours is dropped afterwards; a null
// entry from a failed build is skipped.
void scripted_log(PyObject *self, PyObject *entry) {
    if (entry) PyList_Append(as_scripted(self)->log, entry);
    Py_XDECREF(entry);
}

// The step of the native frame a "frame" answer installs: the delivered
// value is the frame's return value, which is the item.
QelOpResult frame_return_step(QelEvalState *es, void *, PyObject *value) {
    // A null value means the frame was resumed by a failure, so the result passes the raise on
    // instead of returning an item.
    if (!value) return qel_op_result(QEL_RES_RAISE);
    return QelNativeFrame_ReturnToCache(es, value, nullptr);
}

// The step of the frame a "frame-raise" answer installs: the delivered value
// is the exception to raise.
QelOpResult frame_raise_step(QelEvalState *, void *, PyObject *value) {
    // Both paths end in a raise: with no value the failure is passed on as it is, otherwise the
    // delivered exception instance is set first.
    if (!value) return qel_op_result(QEL_RES_RAISE);
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value)), value);
    // PyErr_SetObject took its own references, so the delivered one is released here, after the
    // last use of the value.
    Py_DECREF(value);
    return qel_op_result(QEL_RES_RAISE);
}

// An installed frame keeps the address of its kind (the last test compares that pointer), so the
// kinds are constants that outlive every frame.
const QelResumeKind frame_return_kind = {"frame-return", frame_return_step, nullptr, nullptr, 0};
const QelResumeKind frame_raise_kind = {"frame-raise", frame_raise_step, nullptr, nullptr, 0};

// Logs the call, consumes one script entry and lets its first element pick the answer. With the
// script ('value', 1), ('exhausted', 'r') the first call stores 1 and answers VALUE, the second
// stores 'r' and answers EXHAUSTED. The installed and error answers leave `out` untouched.
QelIterStepResult scripted_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    Scripted *s = as_scripted(self);
    // A null `send` is logged as None, so an ordinary loop step appears in the log as ('step',
    // None).
    scripted_log(self, Py_BuildValue("(sO)", "step", send ? send : Py_None));
    // The entry is a borrowed reference kept alive by the script list. Stepping past the last
    // entry makes PyList_GetItem set IndexError, so an overlong run fails with a pending exception
    // instead of ending quietly.
    PyObject *entry = PyList_GetItem(s->script, s->pos++);
    if (!entry) return QEL_ITER_ERROR;
    std::string what = PyUnicode_AsUTF8(PyTuple_GET_ITEM(entry, 0));
    // Borrowed from the entry tuple, and null for one-element entries such as ('installed',). The
    // branches that hand it out take a new reference.
    PyObject *arg = PyTuple_GET_SIZE(entry) > 1 ? PyTuple_GET_ITEM(entry, 1) : nullptr;
    if (what == "value") {
        *out = Py_NewRef(arg);
        return QEL_ITER_VALUE;
    }
    // The end value is optional: a bare ('exhausted',) gives a null result, which Py_XNewRef
    // allows.
    if (what == "exhausted") {
        *out = Py_XNewRef(arg);
        return QEL_ITER_EXHAUSTED;
    }
    if (what == "frame" || what == "frame-raise") {
        // A native frame whose return (or failure) answers the step.
        if (!QelResumeFrame_Install(es, what == "frame" ? &frame_return_kind : &frame_raise_kind, nullptr,
                                    nullptr)) {
            return QEL_ITER_ERROR;
        }
        // Staged only once the frame is installed, so a failed install leaves no value waiting.
        // The step of the new frame receives this reference as its `value`.
        QelEvalState_StageDelivery(es, Py_NewRef(arg));
        return QEL_ITER_INSTALLED_VALUE;
    }
    // These two answers install nothing. They exist so that a test can watch how the request
    // changes its mode and then drive the next step by hand.
    if (what == "installed") return QEL_ITER_INSTALLED;
    if (what == "installed-value") return QEL_ITER_INSTALLED_VALUE;
    // The exception is set from its instance, with the type taken from the object. A "silent"
    // entry skips this and reaches the error answer with nothing pending.
    if (what == "raise") PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(arg)), arg);
    return QEL_ITER_ERROR;
}

int scripted_close(PyObject *self) {
    scripted_log(self, Py_BuildValue("(s)", "close"));
    return 0;
}

// `exhausted` is logged as given: 1 when the iteration ended, 0 when a single step is over without
// the end, so tests can tell the two calls apart by the entry.
void scripted_finish(PyObject *self, int exhausted) {
    scripted_log(self, Py_BuildValue("(si)", "finish", exhausted));
}

// Both arguments must be exact lists or list subclasses, since the slots use the list API on them.
// Parsing gives borrowed references, so the object takes its own. The log is shared with the
// Python caller, which reads it while the provider is still in use.
PyObject *scripted_new(PyTypeObject *type, PyObject *args, PyObject *) {
    PyObject *script, *log;
    if (!PyArg_ParseTuple(args, "O!O!", &PyList_Type, &script, &PyList_Type, &log)) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_scripted(self)->script = Py_NewRef(script);
    as_scripted(self)->log = Py_NewRef(log);
    return self;
}

void scripted_dealloc(PyObject *self) {
    Py_CLEAR(as_scripted(self)->script);
    Py_CLEAR(as_scripted(self)->log);
    Py_TYPE(self)->tp_free(self);
}

// The last brace group fills the iteration slots by position: step first, close third, finish
// fourth. Having a step slot on a type derived from QelEvaluatedType is what the tests rely on
// when they expect a bound P object to be of the NATIVE kind.
QelEvaluatedTypeObject ScriptedType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani_test.Scripted",
        .tp_basicsize = sizeof(Scripted),
        .tp_dealloc = scripted_dealloc,
        .tp_flags = Py_TPFLAGS_DEFAULT,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = scripted_new,
    },
    {},
    {scripted_step, nullptr, scripted_close, scripted_finish, nullptr, 0},
};

// The step armed on the frame QelEvalState_NextOrDefer installs.
QelOpResult noop_step(QelEvalState *, void *, PyObject *value) {
    // The value may be null when the frame is resumed by a failure, hence the tolerant release.
    Py_XDECREF(value);
    return qel_op_result(QEL_RES_NORMAL);
}
// Only the address of this kind matters to the test that uses it: the frame is inspected and then
// freed without being run.
const QelResumeKind noop_kind = {"noop", noop_step, nullptr, nullptr, 0};

// Names shared by the test scripts. `mk` looks up P when it is called, and returns the provider
// with its live log. `collect` runs a foreach loop that appends each item to `acc`. STEPS holds
// three ways to step and store; all must fill the same variable, so slot 0 of the 'fast' form
// relies on 'x' being the first local in the spec.
constexpr const char *kPrelude =
    "import asyncio, sys\n"
    "from tests.qelasm import O, run, spec\n"
    "def mk(*script):\n"
    "    log = []\n"
    "    return P(list(script), log), log\n"
    "STEPS = {'push': [(O.ITER_NEXT, 'end'), (O.VAR_STORE, 'x')],\n"
    "         'var': [(O.ITER_NEXT_STORE_VAR, ('x', 'end', 0, 0))],\n"
    "         'fast': [(O.ITER_NEXT_STORE_FAST, (0, 'end', 0, 0))]}\n"
    "def collect(p, step):\n"
    "    rows = [(O.BUILD_LIST, 0), (O.VAR_STORE, 'acc'), (O.CONST, p), (O.PUSH_FOREACH, None),\n"
    "            *STEPS[step], (O.VAR, 'x'), (O.VAR_LIST_APPEND, 'acc'), (O.CONTINUE, 0),\n"
    "            (O.LABEL, 'end'), (O.POP_FOREACH, None), (O.POP, 1), (O.VAR, 'acc'), (O.RETURN, 1)]\n"
    "    return run(rows, spec(local=('x', 'acc')))\n";

// Gives each test a fresh context, evaluation state and foreach node. The node is not pushed on
// the state's chain: tests step it directly, so they see the raw status, mode and capability
// before any loop code acts on them.
class IterRequests : public qel_test::HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // Runs before every test, but readying a type that is already ready returns at once. It
        // has to succeed before the type is put into the globals, where scripts can call it.
        ASSERT_EQ(PyType_Ready(&ScriptedType.type), 0);
        PyDict_SetItemString(globals_, "P", reinterpret_cast<PyObject *>(&ScriptedType));
        run(kPrelude);
        ctx_ = QelContext_New(nullptr);
        ASSERT_NE(ctx_, nullptr);
        QelEvalState_Init(&es_, ctx_, &g_quiet);
        node_ = qel_dynforeach_new(nullptr, 0, 0);
        ASSERT_NE(node_, nullptr);
    }
    void TearDown() override {
        // The node was never linked into the state's chain, so it is freed on its own. Then come
        // the undelivered value and any frames a test left on the chain; the state is reset before
        // the context it was initialised with is released.
        qel_dynnode_free(node_);
        Py_CLEAR(es_.pending_value);
        qel_dynchain_free(es_.dyn_top, nullptr);
        es_ = QelEvalState{};
        Py_CLEAR(ctx_);
        HostTest::TearDown();
    }
    // Binds the iterator (a reference the node takes over) into the node.
    void bind(PyObject *iter) {
        // Drops the iterator of an earlier bind, so a test can bind more than once without leaking
        // the first. The call below also sets the request's kind, which the tests read back as
        // NATIVE, SYNC or NONE.
        Py_CLEAR(node_->u.foreach.req.iter);
        qel_dyn_iter_request_bind_iter(&node_->u.foreach.req, iter);
    }
    // Steps with no sent value, which a scripted provider logs as None.
    QelIterRequestStatus step(PyObject **out) { return QelIterRequest_Next(&es_, node_, nullptr, out); }
    // True while the node is waiting for an installed frame to answer the step; a step that
    // delivers, ends or fails leaves it false.
    bool receiver() const { return (node_->caps & QEL_DYNCAP_ITER_RECEIVER) != 0; }

    QelContext *ctx_ = nullptr;
    QelEvalState es_{};
    QelDynNode *node_ = nullptr;
};

// Follows the request through one answer of each kind. An immediate item returns it to IDLE,
// "installed" leaves it in STEP and "installed-value" in VALUE, both with the receiver capability
// set, and the end brings it back to IDLE.
TEST_F(IterRequests, NativeAnswers) {
    OwnObj pair = eval("mk(('value', 1), ('installed',), ('installed-value',), ('exhausted', 'r'))");
    ASSERT_TRUE(pair);
    bind(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0)));
    QelIterRequest *req = &node_->u.foreach.req;
    ASSERT_EQ(req->kind, QEL_IREQ_KIND_NATIVE);
    PyObject *out = nullptr;
    EXPECT_EQ(step(&out), QEL_IREQ_DELIVERED);
    EXPECT_EQ(PyLong_AsLong(out), 1);
    // Clearing also sets `out` back to null, so the later check that a continuing step stores
    // nothing is a real one.
    Py_CLEAR(out);
    EXPECT_EQ(req->mode, QEL_IREQ_MODE_IDLE);
    EXPECT_FALSE(receiver());

    EXPECT_EQ(step(&out), QEL_IREQ_CONTINUES);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(req->mode, QEL_IREQ_MODE_STEP);
    EXPECT_TRUE(receiver());

    EXPECT_EQ(step(&out), QEL_IREQ_CONTINUES);
    EXPECT_EQ(req->mode, QEL_IREQ_MODE_VALUE);
    EXPECT_TRUE(receiver());

    // The previous answer left the request waiting, and this direct step must still clear both the
    // mode and the receiver capability.
    EXPECT_EQ(step(&out), QEL_IREQ_EXHAUSTED);
    EXPECT_EQ(take_message(), "");
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(out), "r");
    Py_CLEAR(out);
    EXPECT_EQ(req->mode, QEL_IREQ_MODE_IDLE);
    EXPECT_FALSE(receiver());
}

TEST_F(IterRequests, NativeStepRaising) {
    OwnObj pair = eval("mk(('raise', StopIteration('v')), ('raise', ValueError('bad')), ('silent',))");
    ASSERT_TRUE(pair);
    bind(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 0)));
    PyObject *out = nullptr;
    // StopIteration from the step: exhausted with its value, the provider
    // told the iteration ended.
    EXPECT_EQ(step(&out), QEL_IREQ_EXHAUSTED);
    EXPECT_FALSE(PyErr_Occurred());
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(PyUnicode_AsUTF8(out), "v");
    Py_CLEAR(out);
    EXPECT_EQ(node_->u.foreach.req.mode, QEL_IREQ_MODE_IDLE);
    // This is the same list the provider writes to, not a copy. The comparison has to come before
    // the next step, which would add another ('step', None).
    OwnObj log = OwnObj::steal(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1)));
    OwnObj want = eval("[('step', None), ('finish', 1)]");
    EXPECT_EQ(PyObject_RichCompareBool(log.get(), want.get(), Py_EQ), 1) << qel_test::repr_of(log.get());

    // Other exceptions stay pending for the caller and store no result.
    EXPECT_EQ(step(&out), QEL_IREQ_ERROR);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(take_typed_message(), "ValueError: bad");
    EXPECT_FALSE(receiver());

    // An error answer without an exception would break the C API convention, so the request
    // supplies a SystemError of its own.
    EXPECT_EQ(step(&out), QEL_IREQ_ERROR);
    EXPECT_EQ(take_typed_message(), "SystemError: iteration step failed without setting an exception");
}

TEST_F(IterRequests, HostIteratorAndNonIterators) {
    // The list is a temporary, but its iterator holds a reference to it. The iterator's own
    // reference passes to the node.
    bind(PyObject_GetIter(eval("[7]").get()));
    ASSERT_EQ(node_->u.foreach.req.kind, QEL_IREQ_KIND_SYNC);
    PyObject *out = nullptr;
    EXPECT_EQ(step(&out), QEL_IREQ_DELIVERED);
    EXPECT_EQ(PyLong_AsLong(out), 7);
    Py_CLEAR(out);
    // A host iterator that just runs out gives no end value, unlike a StopIteration carrying one,
    // and leaves no exception pending.
    EXPECT_EQ(step(&out), QEL_IREQ_EXHAUSTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(PyErr_Occurred());

    // An object of neither kind; and one taken for a host iterator whose type
    // has no next slot.
    bind(PyLong_FromLong(5));
    ASSERT_EQ(node_->u.foreach.req.kind, QEL_IREQ_KIND_NONE);
    EXPECT_EQ(step(&out), QEL_IREQ_ERROR);
    EXPECT_EQ(take_typed_message(), "TypeError: not an iterator");
    // An int binds as NONE, so the kind is forced by hand to reach the check for a missing next
    // slot. Without that check the step would call through a null slot.
    node_->u.foreach.req.kind = QEL_IREQ_KIND_SYNC;
    EXPECT_EQ(step(&out), QEL_IREQ_ERROR);
    EXPECT_EQ(take_typed_message(), "TypeError: not an iterator");
    EXPECT_EQ(out, nullptr);

    // A node without a request.
    QelDynNode *loop = qel_dynloop_new(nullptr, 0, 0);
    // Never pushed on the state's chain, so the test frees it itself.
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(QelIterRequest_Next(&es_, loop, nullptr, &out), QEL_IREQ_ERROR);
    EXPECT_EQ(take_typed_message(), "SystemError: iteration step on a node without an iteration request");
    qel_dynnode_free(loop);
}

// In the first script the items 1 and 3 are answered directly and log no finish entry. Items 2 and
// 4 come from frames and give the two ('finish', 0) entries, and the StopIteration gives
// ('finish', 1).
TEST_F(IterRequests, ForeachOverAProvider) {
    // Items answered at once and by an installed native frame (value mode),
    // the end by a StopIteration from the step; the provider is finished
    // once for each frame's item and once at the end.
    run("for step in STEPS:\n"
        "    p, log = mk(('value', 1), ('frame', 2), ('value', 3), ('frame', 4),\n"
        "                ('raise', StopIteration('done')))\n"
        "    assert collect(p, step) == [1, 2, 3, 4], step\n"
        "    assert [e for e in log if e[0] == 'finish'] == [('finish', 0), ('finish', 0),\n"
        "                                                  ('finish', 1)], log\n"
        "    # A frame that fails: the error leaves the loop, the provider is told\n"
        "    # the step is over without the end.\n"
        "    p, log = mk(('value', 1), ('frame-raise', KeyError('in frame')))\n"
        "    try:\n"
        "        collect(p, step)\n"
        "    except KeyError as e:\n"
        "        assert e.args == ('in frame',)\n"
        "    else:\n"
        "        raise AssertionError('no KeyError')\n"
        "    assert log[-1] == ('finish', 0), log\n"
        "    # A frame raising StopIteration ends the loop.\n"
        "    p, log = mk(('value', 1), ('frame-raise', StopIteration('v')))\n"
        "    assert collect(p, step) == [1], step\n");
}

// Covers how the end of a host step is read when no item came back. With argument 1 and nothing
// pending it is a normal end; with 0 it is a TypeError. A pending StopIteration is swallowed and
// counts as the end, while another exception stays pending and makes it an error.
TEST_F(IterRequests, SyncEndedClassification) {
    EXPECT_EQ(op_get_next_sync_ended(1), GET_NEXT_EXHAUSTED);
    EXPECT_EQ(op_get_next_sync_ended(0), GET_NEXT_ERROR);
    EXPECT_EQ(take_typed_message(), "TypeError: not an iterator");
    PyErr_SetString(PyExc_StopIteration, "done");
    EXPECT_EQ(op_get_next_sync_ended(1), GET_NEXT_EXHAUSTED);
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_SetString(PyExc_KeyError, "k");
    EXPECT_EQ(op_get_next_sync_ended(1), GET_NEXT_ERROR);
    EXPECT_EQ(take_typed_message(), "KeyError: 'k'");
}

// Each refusal must come back as a RAISE result with its exception set. The first case uses a node
// without an iteration request, the second a proper node with a wake kind that does not belong
// here.
TEST_F(IterRequests, DeliveryRefusals) {
    QelDynNode *loop = qel_dynloop_new(nullptr, 0, 0);
    ASSERT_NE(loop, nullptr);
    QelOpResult r = QelIterRequest_Deliver(&es_, loop, QEL_IWAKE_VALUE, PyLong_FromLong(1));
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_typed_message(), "RuntimeError: iter request delivery to a non-iteration node");
    qel_dynnode_free(loop);
    r = QelIterRequest_Deliver(&es_, node_, QEL_IWAKE_EXCEPTION, PyLong_FromLong(1));
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_typed_message(), "SystemError: iter request delivery of an exception: exceptions reach the loop by the raise path");
}

// Runs `setup` (statements), closes the value of `target` with qel_iter_close
// while a KeyError is pending, and checks that the KeyError survives; then
// evaluates `check`, which must be true.
#define EXPECT_CLOSES(setup, target, check)                                            \
    do {                                                                               \
        run(setup);                                                                    \
        OwnObj it = eval(target);                                                      \
        ASSERT_TRUE(it);                                                               \
        PyErr_SetString(PyExc_KeyError, "pending");                                    \
        qel_iter_close(it.get());                                                      \
        EXPECT_EQ(take_typed_message(), "KeyError: 'pending'");                        \
        OwnObj ok = eval(check);                                                       \
        EXPECT_EQ(ok.get(), Py_True) << check << " is " << qel_test::repr_of(ok.get()); \
    } while (0)

// The generator and the coroutine are first advanced to a suspension point. Closing one that has
// not started would never enter its try block, so the 'closed' entry would be missing.
TEST_F(IterRequests, CloseHostIterators) {
    // A null iterator is accepted as nothing to close and sets no exception.
    qel_iter_close(nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_CLOSES("log = []\n"
                  "def gen():\n"
                  "    try:\n"
                  "        yield 1\n"
                  "    finally:\n"
                  "        log.append('closed')\n"
                  "g = gen(); next(g)\n",
                  "g", "log == ['closed'] and g.gi_frame is None");
    // An iterator without close is left alone.
    EXPECT_CLOSES("it = iter([1, 2])\n", "it", "next(it) == 1");
    // A host coroutine parked as an awaited iterator has no aclose: close().
    EXPECT_CLOSES("log = []\n"
                  "async def co():\n"
                  "    try:\n"
                  "        await asyncio.sleep(0)\n"
                  "    finally:\n"
                  "        log.append('closed')\n"
                  "c = co(); c.send(None)\n",
                  "c", "log == ['closed'] and c.cr_frame is None");
    // A native provider is closed through its close slot, and the log shows that nothing else was
    // called on it.
    EXPECT_CLOSES("p, plog = mk()\n", "p", "plog == [('close',)]");
}

// The first generator is driven to its yield by hand: sending None into the __anext__() awaitable
// ends with a StopIteration that carries the yielded 1. Only then is the generator suspended
// inside the try block.
TEST_F(IterRequests, CloseAsyncIterators) {
    // A suspended async generator whose clean-up awaits: the aclose()
    // awaitable that would wait is closed instead, which ends the generator
    // at that await.
    EXPECT_CLOSES("log = []\n"
                  "async def agen():\n"
                  "    try:\n"
                  "        yield 1\n"
                  "    finally:\n"
                  "        log.append('finally')\n"
                  "        await asyncio.sleep(0)\n"
                  "        log.append('after the await')\n"
                  "ag = agen()\n"
                  "try:\n"
                  "    ag.__anext__().send(None)\n"
                  "except StopIteration as stop:\n"
                  "    assert stop.value == 1\n",
                  "ag", "log == ['finally'] and ag.ag_frame is None");
    // One whose aclose() finishes at once.
    EXPECT_CLOSES("log = []\n"
                  "class AIt:\n"
                  "    def __aiter__(self): return self\n"
                  "    async def __anext__(self): raise StopAsyncIteration\n"
                  "    async def aclose(self): log.append('aclose')\n"
                  "ai = AIt()\n",
                  "ai", "log == ['aclose']");
}

TEST_F(IterRequests, CloseFailuresAreUnraisable) {
    // The hook records only the type names, so the exceptions are not kept alive. It is how a
    // close failure becomes visible, since the caller's KeyError must remain the pending
    // exception.
    run("seen = []\n"
        "old_hook = sys.unraisablehook\n"
        "sys.unraisablehook = lambda u: seen.append(type(u.exc_value).__name__)\n"
        "class BadClose:\n"
        "    def __iter__(self): return self\n"
        "    def __next__(self): raise StopIteration\n"
        "    def close(self): raise OSError('close failed')\n"
        "class BadAclose:\n"
        "    def __aiter__(self): return self\n"
        "    async def __anext__(self): raise StopAsyncIteration\n"
        "    async def aclose(self): raise OSError('aclose failed')\n"
        "bad, abad = BadClose(), BadAclose()\n");
    EXPECT_CLOSES("", "bad", "seen == ['OSError']");
    // The setup is empty, so `seen` still holds the entry from the close before it and two are
    // expected.
    EXPECT_CLOSES("", "abad", "seen == ['OSError', 'OSError']");
    // The hook belongs to the whole interpreter, so it is put back for the tests that run later.
    run("sys.unraisablehook = old_hook\n");
}

// The return value says whether the iterator was handled at all, and the status says how the step
// went. Even a failing step therefore returns 1, with ERROR as its status.
TEST_F(IterRequests, NextPlain) {
    OwnObj it = OwnObj::steal(PyObject_GetIter(eval("[3]").get()));
    PyObject *item = nullptr;
    // Preset to a status that none of the handled steps below expects, so the first check proves
    // that the call wrote it.
    QelIterRequestStatus st = QEL_IREQ_CONTINUES;
    ASSERT_EQ(qel_iter_next_plain(it.get(), &item, &st), 1);
    EXPECT_EQ(st, QEL_IREQ_DELIVERED);
    EXPECT_EQ(PyLong_AsLong(item), 3);
    Py_CLEAR(item);
    ASSERT_EQ(qel_iter_next_plain(it.get(), &item, &st), 1);
    EXPECT_EQ(st, QEL_IREQ_EXHAUSTED);
    EXPECT_EQ(item, nullptr);

    run("def stops():\n"
        "    raise StopIteration\n"
        "    yield\n"
        "class Fails:\n"
        "    def __iter__(self): return self\n"
        "    def __next__(self): raise ValueError('next failed')\n"
        "class Stops:\n"
        "    def __iter__(self): return self\n"
        "    def __next__(self): raise StopIteration('v')\n");
    OwnObj stopping = eval("Stops()");
    ASSERT_EQ(qel_iter_next_plain(stopping.get(), &item, &st), 1);
    EXPECT_EQ(st, QEL_IREQ_EXHAUSTED);
    EXPECT_FALSE(PyErr_Occurred());
    OwnObj failing = eval("Fails()");
    ASSERT_EQ(qel_iter_next_plain(failing.get(), &item, &st), 1);
    EXPECT_EQ(st, QEL_IREQ_ERROR);
    EXPECT_EQ(take_typed_message(), "ValueError: next failed");

    // A provider or a non-iterator is not handled: nothing is touched.
    OwnObj pair = eval("mk(('value', 1))");
    // A borrowed sentinel: if the call wrote to `item` or cleared it, the comparison below would
    // fail. It is not owned, so nothing releases it afterwards.
    PyObject *marker = Py_None;
    for (PyObject *o : {PyTuple_GET_ITEM(pair.get(), 0), Py_None}) {
        item = marker;
        st = QEL_IREQ_CONTINUES;
        EXPECT_EQ(qel_iter_next_plain(o, &item, &st), 0);
        EXPECT_EQ(item, marker);
        EXPECT_EQ(st, QEL_IREQ_CONTINUES);
    }
    OwnObj log = OwnObj::steal(Py_NewRef(PyTuple_GET_ITEM(pair.get(), 1)));
    // An empty log shows that the provider's step slot was not called, so its first item is still
    // there for a later step.
    EXPECT_EQ(PyList_GET_SIZE(log.get()), 0);
}

TEST_F(IterRequests, NextOrDeferInstallsAFrameForAnythingElse) {
    // Gives the state a current frame, so the test can tell whether a step installed another one
    // above it.
    ASSERT_NE(qel_dyn_push_frame_empty(&es_), nullptr);
    QelDynFrame *caller = es_.frame;
    OwnObj it = OwnObj::steal(PyObject_GetIter(eval("['a']").get()));
    PyObject *item = nullptr;
    int state = 0;
    QelDynFrame *cache = nullptr;
    EXPECT_EQ(QelEvalState_NextOrDefer(&es_, it.get(), &noop_kind, &state, &cache, &item), QEL_IREQ_DELIVERED);
    EXPECT_STREQ(PyUnicode_AsUTF8(item), "a");
    Py_CLEAR(item);
    // A plain iterator is stepped on the spot, with no frame installed.
    EXPECT_EQ(es_.frame, caller);

    OwnObj pair = eval("mk(('value', 1))");
    // The provider is not stepped here. A native frame is installed above the caller to do it,
    // which is why no item is stored yet.
    EXPECT_EQ(QelEvalState_NextOrDefer(&es_, PyTuple_GET_ITEM(pair.get(), 0), &noop_kind, &state, &cache,
                                       &item),
              QEL_IREQ_CONTINUES);
    EXPECT_EQ(item, nullptr);
    ASSERT_NE(es_.frame, caller);
    EXPECT_EQ(es_.frame->parent, caller);
    // A native frame has no code object; it carries the resume kind and the state pointer given by
    // the caller. That pointer refers to a local of this test, which is fine only because the
    // frame is never resumed.
    EXPECT_EQ(es_.frame->u.frame.code, nullptr);
    EXPECT_EQ(es_.frame->u.frame.resume_kind, &noop_kind);
    EXPECT_EQ(es_.frame->u.frame.resume_state, &state);

    // A failing install gives ERROR.
    es_.recursion_limit = 2;
    // The caller and the deferred frame are already on the chain, so a limit of 2 leaves no room
    // for a third. None is not an iterator, yet the error is the recursion one: it takes the same
    // deferring path, and the install fails first.
    EXPECT_EQ(QelEvalState_NextOrDefer(&es_, Py_None, &noop_kind, &state, &cache, &item), QEL_IREQ_ERROR);
    EXPECT_EQ(take_typed_message(), "RecursionError: maximum recursion depth exceeded");
}

}  // namespace
