// C-level tests of functions: the per-function frame cache (its size limit,
// what it refuses, how a cached frame is entered), the evaluator install
// paths on a hand-built evaluation state, and calls of objects whose fields
// the collector cleared.
#include <gtest/gtest.h>

#include <string>

#include "bytecode.h"
#include "dynchain.h"
#include "eval.h"
#include "eval/eval_call.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "func.h"
#include "namespace.h"
#include "ref.h"
#include "support.h"

namespace {

using qel_test::py_eval_after;
using qel_test::take_typed_message;

// Definitions the tests take their functions from.
constexpr const char *kDefs =
    "import qelvani.lib as lib\n"
    "from tests.qelasm import O, code, spec, namespace, drive, run, operand\n"
    "def down():\n"
    "    rows = [(O.FAST, 0), (O.JUMP_FALSE, 'Z'), (O.FAST, 1), (O.FAST, 0), (O.CONST, 1),\n"
    "            operand('SUBTRACT'), (O.CALL, 1), (O.CONST, 1), operand('ADD'), (O.RETURN, 1),\n"
    "            (O.LABEL, 'Z'), (O.RETURN_CONST, 0)]\n"
    "    c = code(rows, spec(local=('n', 'down')))\n"
    "    return lib.FunctionSpec('down', lib.FormalsSpec(('n',)), c)(None, namespace())\n"
    "def star():\n"
    "    rows = [(O.FAST, 0), (O.JUMP_FALSE, 'Z'), (O.FAST, 2), (O.FAST, 0), (O.CONST, 1),\n"
    "            operand('SUBTRACT'), (O.CALL, 1), (O.RETURN, 1),\n"
    "            (O.LABEL, 'Z'), (O.RETURN_CONST, 0)]\n"
    "    c = code(rows, spec(local=('n', 'rest', 'star')))\n"
    "    fs = lib.FormalsSpec(('n',), None, None, None, 'rest')\n"
    "    return lib.FunctionSpec('star', fs, c)(None, namespace())\n"
    "def pair():\n"
    "    c = code([(O.FAST, 0), (O.FAST, 1), (O.BUILD_ARGS, 2), (O.RETURN, 1)],\n"
    "             spec(local=('a', 'b')))\n"
    "    return lib.Function(c, namespace(), lib.FormalsSpec(('a', 'b')))\n"
    "def call(f, *args):\n"
    "    return run([(O.CONST, f)] + [(O.CONST, a) for a in args] + [(O.CALL, len(args)), (O.RETURN, 1)])\n";

// Runs one expression after the definitions, with `x` reachable in it as `X`. The callers steal
// the result, so it is a new reference, or null with an exception set.
PyObject *obj(const char *expr, PyObject *x = nullptr) { return py_eval_after(kDefs, expr, x); }

// The cached frames of a function, top first.
std::vector<QelDynFrame *> cached(PyObject *func) {
    // The cache is a linked stack that reuses `back_frame`, the field which in a running frame
    // points at its caller. The pointers collected here are borrowed: they last only while the
    // function keeps those frames.
    std::vector<QelDynFrame *> out;
    for (QelDynFrame *f = qel_function_cast(func)->cached_frame; f; f = f->u.frame.back_frame) out.push_back(f);
    return out;
}

// Every test must consume the exceptions it provokes. One still pending at the end fails the test,
// so a refusal that should be quiet is checked without an explicit assertion.
class FunctionTest : public testing::Test {
  protected:
    void TearDown() override {
        if (PyErr_Occurred()) {
            // Printing also clears the exception, so it cannot spill into the next test.
            PyErr_Print();
            ADD_FAILURE() << "an exception was left pending";
        }
    }
};

// `down(n)` returns 0 for 0 and otherwise `down(n - 1) + 1`, so the result equals the argument and
// shows that no level lost its local while frames were being reused.
TEST_F(FunctionTest, RecursionKeepsAtMostEightFrames) {
    qel::OwnObj down = qel::OwnObj::steal(obj("down()"));
    ASSERT_TRUE(down);
    EXPECT_TRUE(cached(down.get()).empty());
    // Nine calls deep: the first (host) level runs in the coroutine's own
    // frame; the ten compiled levels end one after another, the last two
    // finding the cache full.
    qel::OwnObj r = qel::OwnObj::steal(obj("call(X, 9)", down.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(PyLong_AsLong(r.get()), 9);
    std::vector<QelDynFrame *> frames = cached(down.get());
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_EQ(qel_function_cast(down.get())->cached_count, 8);
    for (size_t i = 0; i < frames.size(); i++) {
        QelDynFrame *f = frames[i];
        // In the cache, `depth` is the frame's place counted from the bottom, not its old call
        // depth: the top frame has 8 and the last one, reached at i = 7, has 1.
        EXPECT_EQ(f->u.frame.depth, 8 - i) << "frame " << i;
        // A parked frame keeps its code and its own namespace, and nothing of the call it served:
        // no parent, no function, no stack items.
        EXPECT_EQ(f->parent, nullptr);
        EXPECT_EQ(f->caps, (uint32_t)QEL_DYNCAP_OWNS_NS);
        EXPECT_EQ(f->u.frame.fn, nullptr);
        EXPECT_EQ(f->stack->len, 0u);
        EXPECT_EQ(reinterpret_cast<PyObject *>(f->u.frame.code), qel_function_cast(down.get())->code);
        // The locals are empty again; the namespace was never revealed.
        QelNamespace *ns = qel_ns_cast(f->ns);
        EXPECT_EQ(ns->fast[0], nullptr);
        // Slot 1 held the function itself for the recursive call. Left filled, it would make a
        // reference cycle from the function through its cached frame back to the function.
        EXPECT_EQ(ns->fast[1], nullptr);
        EXPECT_FALSE(PyObject_GC_IsTracked(f->ns));
    }
    // Later calls run in the same frames and give them back.
    r = qel::OwnObj::steal(obj("call(X, 5)", down.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(PyLong_AsLong(r.get()), 5);
    // The order matches too. Six levels (n = 5 to 0) take the top six frames, the outermost taking
    // the first. The innermost ends first and is pushed first, so the outermost frame lands on top
    // again.
    EXPECT_EQ(cached(down.get()), frames);
    // This needs 31 levels, more than the cache can supply. The innermost levels end first and
    // fill it, so other frames may now be cached and the pointers in `frames` may be stale. Only
    // the size is compared from here on.
    r = qel::OwnObj::steal(obj("call(X, 30)", down.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(PyLong_AsLong(r.get()), 30);
    EXPECT_EQ(cached(down.get()).size(), 8u);
    EXPECT_EQ(qel_function_cast(down.get())->cached_count, 8);
    // A collector clear drops every cached frame, and the count with them.
    ASSERT_EQ(Py_TYPE(down.get())->tp_clear(down.get()), 0);
    EXPECT_TRUE(cached(down.get()).empty());
    EXPECT_EQ(qel_function_cast(down.get())->cached_count, 0);
}

TEST_F(FunctionTest, FunctionsThatAreNotSimpleCacheNothing) {
    qel::OwnObj star = qel::OwnObj::steal(obj("star()"));
    ASSERT_TRUE(star);
    // Zero marks a function that is not simple; `star` gathers extra positional arguments into
    // `rest`. For a simple function the field is the parameter count plus one, so `pair(a, b)` has
    // 2 + 1 = 3.
    EXPECT_EQ(qel_function_cast(star.get())->simple_arity1, 0);
    qel::OwnObj r = qel::OwnObj::steal(obj("call(X, 4)", star.get()));
    ASSERT_TRUE(r);
    EXPECT_TRUE(cached(star.get()).empty());
    qel::OwnObj pair = qel::OwnObj::steal(obj("pair()"));
    ASSERT_TRUE(pair);
    EXPECT_EQ(qel_function_cast(pair.get())->simple_arity1, 3);
}

// A frame offered by hand: a call copy of the function's base namespace.
QelDynFrame *offered_frame(PyObject *func) {
    // Builds a parentless frame that the cache would accept as it stands, so that a test can spoil
    // exactly one thing about it. The namespace copy passes to the frame, and the caller must free
    // the frame unless the cache takes it.
    QelFunction *f = qel_function_cast(func);
    PyObject *ns = QelNamespace_Copy(f->base_ns);
    if (!ns) return nullptr;
    return qel_dynframe_new(nullptr, reinterpret_cast<QelCode *>(f->code), ns);
}

TEST_F(FunctionTest, CacheRefusesFramesItCannotReuse) {
    qel::OwnObj pair = qel::OwnObj::steal(obj("pair()"));
    qel::OwnObj star = qel::OwnObj::steal(obj("star()"));
    ASSERT_TRUE(pair && star);
    // Each case changes a fitting frame in one respect, so a refusal can only come from that
    // change. `other` is used only by the case that needs a second function.
    struct Case {
        const char *label;
        void (*spoil)(QelDynFrame *, PyObject *other);
    } cases[] = {
        {"revealed namespace", [](QelDynFrame *f, PyObject *) { QelNamespace_TrackChain(f->ns); }},
        {"bindings dictionary",
         [](QelDynFrame *f, PyObject *) { qel_ns_core(f->ns)->binds = PyDict_New(); }},
        {"empty namespace",
         [](QelDynFrame *f, PyObject *) { Py_SETREF(f->ns, Py_NewRef(QelNamespace_Empty())); }},
        {"another function's namespace",
         [](QelDynFrame *f, PyObject *other) {
             // `star` has three locals and `pair` two, so this namespace does not have the layout
             // that `pair`'s code expects.
             Py_SETREF(f->ns, QelNamespace_Copy(qel_function_cast(other)->base_ns));
         }},
    };
    for (const Case &c : cases) {
        QelDynFrame *frame = offered_frame(pair.get());
        ASSERT_NE(frame, nullptr) << c.label;
        c.spoil(frame, star.get());
        // The answer 0 means refused without an exception, and the frame still belongs to the
        // caller, which frees it below. After an answer of 1 the function owns it.
        EXPECT_EQ(QelFunction_CacheFrame(pair.get(), frame), 0) << c.label;
        qel_dynframe_free(frame);
    }
    // Not a function, or a function that is not simple.
    QelDynFrame *frame = offered_frame(pair.get());
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(QelFunction_CacheFrame(Py_None, frame), 0);
    EXPECT_EQ(QelFunction_CacheFrame(star.get(), frame), 0);
    // A frame that fits is kept, its locals emptied and its stack cleared.
    qel_ns_cast(frame->ns)->fast[0] = PyLong_FromLong(12345);
    ASSERT_EQ(QelStack_PUSH(&frame->stack, PyLong_FromLong(7)), 0);
    EXPECT_EQ(QelFunction_CacheFrame(pair.get(), frame), 1);
    EXPECT_EQ(qel_ns_cast(frame->ns)->fast[0], nullptr);
    EXPECT_EQ(frame->stack->len, 0u);
    EXPECT_EQ(qel_function_cast(pair.get())->cached_frame, frame);
    // Popping gives ownership back, so the frame is freed by hand at the end. An empty cache
    // answers null and sets no error.
    EXPECT_EQ(QelFunction_PopCachedFrame(qel_function_cast(pair.get())), frame);
    EXPECT_EQ(QelFunction_PopCachedFrame(qel_function_cast(pair.get())), nullptr);
    qel_dynframe_free(frame);
}

// ---------------------------------------------------------------------------
// Installing on a hand-built evaluation state

QelBreakerWord g_quiet = 0;

// Drives installs directly on an evaluation state, without running any code: a test calls
// `install`, inspects the frame now on top, and pops it to hand it back to the function.
class InstallTest : public FunctionTest {
  protected:
    void SetUp() override {
        ctx_ = QelContext_New(nullptr);
        ASSERT_NE(ctx_, nullptr);
        QelEvalState_Init(&es_, ctx_, &g_quiet);
        fn_ = qel::OwnObj::steal(obj("pair()"));
        ASSERT_TRUE(fn_);
    }
    // Frames a test left on the chain are freed before the context is released, and the state is
    // reset so that it keeps no pointer to either. The base check comes last, so it also catches
    // an exception raised by this cleanup.
    void TearDown() override {
        qel_dynchain_free(es_.dyn_top, nullptr);
        es_ = QelEvalState{};
        Py_CLEAR(ctx_);
        FunctionTest::TearDown();
    }
    // Passes both arguments as borrowed references; the installed frame takes its own. A nonzero
    // `tail` asks for the current frame to be reused instead of a new one being pushed.
    QelOpResult install(PyObject *a, PyObject *b, int tail = 0) {
        PyObject *args[] = {a, b};
        return QelFunction_Install(&es_, fn_.get(), args, 2, nullptr, tail);
    }
    QelContext *ctx_ = nullptr;
    QelEvalState es_{};
    qel::OwnObj fn_;
};

TEST_F(InstallTest, FirstCallDecidesThenCachedFramesAreEntered) {
    QelFunction *f = qel_function_cast(fn_.get());
    // These values lie outside the range of small integers that CPython shares, so the reference
    // counts checked at the end belong to this test alone.
    qel::OwnObj one = qel::OwnObj::steal(PyLong_FromLong(1001));
    qel::OwnObj two = qel::OwnObj::steal(PyLong_FromLong(1002));
    EXPECT_EQ(f->bind_self_state, QEL_BIND_SELF_UNDECIDED);
    ASSERT_EQ(install(one.get(), two.get()).kind, QEL_RES_NORMAL);
    // The first install settles this state for the function; `pair` has no locals besides its two
    // parameters.
    EXPECT_EQ(f->bind_self_state, QEL_BIND_SELF_NEVER);
    QelDynFrame *first = es_.frame;
    EXPECT_EQ(first->u.frame.fn, fn_.get());
    EXPECT_EQ(first->u.frame.depth, 1);
    EXPECT_EQ(qel_ns_cast(es_.namespace_)->fast[1], two.get());
    // The frame ends: the function keeps it.
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);
    EXPECT_EQ(f->cached_frame, first);
    // A caller frame, then the simple entry through the cached frame.
    ASSERT_EQ(install(one.get(), two.get()).kind, QEL_RES_NORMAL);
    QelDynFrame *caller = es_.frame;
    // The caller took the only cached frame, so the next install has to make a second one. That is
    // why two are cached once both have ended.
    EXPECT_EQ(f->cached_frame, nullptr);
    // An arbitrary position that shows the hand-over: the install saves it in the caller's frame
    // and starts the callee at 0.
    es_.pc = 4;
    // The arguments are swapped, so a slot still holding a value from an earlier call would be
    // noticed.
    ASSERT_EQ(install(two.get(), one.get()).kind, QEL_RES_NORMAL);
    QelDynFrame *callee = es_.frame;
    EXPECT_EQ(callee->parent, caller);
    // Nothing but frames is on the chain here, so the parent node and the calling frame are the
    // same.
    EXPECT_EQ(callee->u.frame.back_frame, caller);
    EXPECT_EQ(callee->u.frame.depth, 2);
    EXPECT_EQ(callee->u.frame.fn, fn_.get());
    EXPECT_EQ(caller->u.frame.pc, 4u);
    EXPECT_EQ(es_.pc, 0u);
    EXPECT_EQ(qel_ns_cast(es_.namespace_)->fast[0], two.get());
    EXPECT_EQ(qel_ns_cast(es_.namespace_)->fast[1], one.get());
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);
    ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);
    EXPECT_EQ(cached(fn_.get()).size(), 2u);
    // Nothing of the arguments is kept by the cached frames.
    EXPECT_EQ(Py_REFCNT(one.get()), 1);
    EXPECT_EQ(Py_REFCNT(two.get()), 1);
}

TEST_F(InstallTest, ABoxedLocalKeepsItsCellThroughTheCache) {
    // A local boxed in the base namespace is a cell every call copy shares;
    // a cached frame gets that cell back, never an empty non-raw slot.
    QelFunction *f = qel_function_cast(fn_.get());
    qel::OwnObj name = qel::OwnObj::steal(PyUnicode_FromString("b"));
    // `b` is slot 1. It is boxed before the first install, so every copy of the base namespace
    // made below already carries the cell.
    PyObject *cell = QelNamespace_ClaimRef(f->base_ns, name.get());
    ASSERT_NE(cell, nullptr);
    qel::OwnObj one = qel::OwnObj::steal(PyLong_FromLong(1));
    qel::OwnObj two = qel::OwnObj::steal(PyLong_FromLong(2));
    // The first round builds a frame and the next two reuse it from the cache, so both ways of
    // entering a call are checked against the same cell.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(install(one.get(), two.get()).kind, QEL_RES_NORMAL) << i;
        QelNamespace *ns = qel_ns_cast(es_.namespace_);
        EXPECT_EQ(ns->fast[1], cell) << i;
        EXPECT_FALSE(qel_ns_is_raw(ns, 1)) << i;
        // The argument is stored inside the cell; putting it straight into the slot would cut this
        // call off from the shared cell.
        EXPECT_EQ(QelRef_RawObj(cell), two.get()) << i;
        ASSERT_EQ(qel_dyn_pop_frame(&es_), 0);
        ASSERT_EQ(cached(fn_.get()).size(), 1u);
        QelNamespace *kept = qel_ns_cast(f->cached_frame->ns);
        EXPECT_EQ(kept->fast[1], cell) << i;
        EXPECT_EQ(kept->fast[0], nullptr) << i;
        EXPECT_TRUE(qel_ns_is_raw(kept, 0)) << i;
    }
}

TEST_F(InstallTest, RecursionLimitAndBindingErrors) {
    qel::OwnObj v = qel::OwnObj::steal(PyLong_FromLong(1));
    ASSERT_EQ(install(v.get(), v.get()).kind, QEL_RES_NORMAL);
    // One frame is already installed, so another would have depth 2, above the limit of 1.
    es_.recursion_limit = 1;
    EXPECT_EQ(install(v.get(), v.get()).kind, QEL_RES_RAISE);
    // `rfind` with position 0 can match only at the start, so this tests that the message begins
    // with the exception's type name. Taking the message also clears the exception.
    EXPECT_EQ(take_typed_message().rfind("RecursionError", 0), 0u);
    // The limit is raised first so that the next failure can only come from binding one argument
    // to two parameters.
    es_.recursion_limit = 100;
    PyObject *args[] = {v.get()};
    EXPECT_EQ(QelFunction_Install(&es_, fn_.get(), args, 1, nullptr, 0).kind, QEL_RES_RAISE);
    EXPECT_EQ(take_typed_message().rfind("TypeError", 0), 0u);
    // A tail call reuses the current frame and takes the function on.
    QelDynFrame *frame = es_.frame;
    ASSERT_EQ(install(v.get(), v.get(), 1).kind, QEL_RES_NORMAL);
    EXPECT_EQ(es_.frame, frame);
    EXPECT_EQ(frame->u.frame.fn, fn_.get());
}

// ---------------------------------------------------------------------------
// Objects whose fields the collector cleared

TEST_F(FunctionTest, ClearedObjectsRaiseInsteadOfReadingNull) {
    qel::OwnObj expr = qel::OwnObj::steal(
        obj("lib.Expression(code([(O.RETURN_CONST, 1)]), namespace())"));
    qel::OwnObj bm = qel::OwnObj::steal(obj("pair().__get__(1, int)"));
    qel::OwnObj spec = qel::OwnObj::steal(
        obj("lib.FunctionSpec('f', lib.FormalsSpec(), code([(O.RETURN_CONST, 1)]))"));
    qel::OwnObj fn = qel::OwnObj::steal(obj("pair()"));
    ASSERT_TRUE(expr && bm && spec && fn);
    // The clear slots are called by hand on objects that are still referenced, which leaves them
    // alive with the fields already dropped. The namespace made afterwards is intact, so the later
    // failure of `QelFunction_New` comes from the cleared spec.
    for (PyObject *o : {expr.get(), bm.get(), spec.get(), fn.get()}) Py_TYPE(o)->tp_clear(o);
    qel::OwnObj ns = qel::OwnObj::steal(obj("namespace()"));
    struct Case {
        const char *label;
        PyObject *(*call)(PyObject *expr, PyObject *bm);
    } cases[] = {
        {"expression call", [](PyObject *e, PyObject *) { return PyObject_CallNoArgs(e); }},
        {"expression eval", [](PyObject *e, PyObject *) { return QelExpression_Eval(e); }},
        {"bound method call", [](PyObject *, PyObject *b) { return PyObject_CallNoArgs(b); }},
        {"bound method name",
         [](PyObject *, PyObject *b) { return PyObject_GetAttrString(b, "__name__"); }},
        {"bound method signature",
         [](PyObject *, PyObject *b) { return PyObject_GetAttrString(b, "__signature__"); }},
    };
    for (const Case &c : cases) {
        PyObject *result = c.call(expr.get(), bm.get());
        EXPECT_EQ(result, nullptr) << c.label;
        // Matters only if a call wrongly succeeds: the failed expectation does not stop the loop,
        // and the result still has to be released.
        Py_XDECREF(result);
        EXPECT_EQ(take_typed_message().rfind("RuntimeError", 0), 0u) << c.label;
    }
    // A hash of -1 is Python's error return, so an exception must accompany it.
    EXPECT_EQ(PyObject_Hash(bm.get()), -1);
    EXPECT_EQ(take_typed_message().rfind("RuntimeError", 0), 0u);
    PyObject *made = QelFunction_New(spec.get(), nullptr, ns.get());
    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(take_typed_message().rfind("RuntimeError", 0), 0u);
    // A function keeps what a call needs through its clear.
    qel::OwnObj r = qel::OwnObj::steal(obj("drive(X(1, 2))", fn.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(qel_test::repr_of(r.get()), "(1, 2)");
}

}  // namespace
