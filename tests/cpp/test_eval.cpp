// C-level tests of the run loop, the exits, the deliveries and raise
// processing, driven through qelvani_eval on contexts built by hand.
//
// Codes are assembled from rows with protect=False, and the instructions the
// tests need are given test handlers by overwriting their `fn` (the opcode
// handlers proper belong to other units). The rows name real opcodes only so
// that the operands are laid out as those opcodes lay them out.
#include <gtest/gtest.h>

#include <csignal>

#include "bytecode.h"
#include "domain.h"
#include "dynchain.h"
#include "dynchain/dyn_walk.h"
#include "eval.h"
#include "eval/eval_await.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "eval/eval_raise.h"
#include "namespace.h"
#include "stack.h"
#include "support.h"

namespace {

using qel_test::as_code;
using qel_test::block_growth;
using qel_test::patch;
using qel_test::py_eval;
using qel_test::Raised;
using qel_test::take_message;
using qel_test::take_raised;

// A writable code from rows; the name and file name are given.
QelCode *make_code(const char *rows, const char *name = "t", const char *file = "prog.qel") {
    char buf[2048];
    std::snprintf(buf, sizeof buf, "lib.Code(S('t', (), ()), [%s], %s%s%s, %s%s%s, protect=False)", rows,
                  name ? "'" : "", name ? name : "None", name ? "'" : "", file ? "'" : "",
                  file ? file : "None", file ? "'" : "");
    return as_code(py_eval(buf));
}

// A fresh plain namespace.
PyObject *make_ns() {
    PyObject *empty = PyTuple_New(0);
    if (!empty) return nullptr;
    PyObject *ns = QelNamespace_NewFull(Py_None, Py_None, empty, empty, empty);
    Py_DECREF(empty);
    return ns;
}

// A context whose chain is one frame running `code` in a fresh namespace.
QelContext *make_context(QelCode *code) {
    PyObject *ns = make_ns();
    if (!ns) return nullptr;
    QelDynFrame *f = qel_dynframe_new(nullptr, code, ns);
    if (!f) return nullptr;
    return QelContext_New(f);
}

// ---------------------------------------------------------------------------
// Test handlers

// CONST: pushes the constant.
extern "C" QelOpResult t_const(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (qel_stack_push_ref_fast(es->block, op->u.obj) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

// RETURN: returns the popped top value.
extern "C" QelOpResult t_return(QelEvalState *es, void *insn, PyObject *) {
    PyObject *v = QelStack_PopRef(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    QEL_EXIT_RETURN(es, insn, v);
}

// RAISE: raises the popped value (an instance, or a class made into one), or re-raises the handled
// exception for RAISE 0.
extern "C" QelOpResult t_raise(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    if (op->arg == 0) {
        PyObject *exc = PyErr_GetHandledException();
        if (!exc || exc == Py_None) {
            Py_XDECREF(exc);
            PyErr_SetString(PyExc_RuntimeError, "No active exception to reraise");
        } else {
            PyErr_SetRaisedException(exc);
        }
        QEL_EXIT_RAISE(es, insn);
    }
    PyObject *v = QelStack_PopRef(es->block);
    if (v) {
        if (PyExceptionClass_Check(v)) {
            PyErr_SetNone(v);
        } else {
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(v)), v);
        }
        Py_DECREF(v);
    }
    QEL_EXIT_RAISE(es, insn);
}

// The code CALL instructions enter, and the call itself: a new frame for the
// callee in a fresh namespace, entered at its first instruction.
QelCode *g_callee = nullptr;
extern "C" QelOpResult t_call(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyObject *ns = make_ns();
    if (!ns || !qel_dyn_push_frame(es, g_callee, ns)) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_PC(es);
}

// DUP used as PUSH_TRY: a TRY extent whose handler is the instruction after its pop; the
// tests put the handler code right after the POP_TRY row.
extern "C" QelOpResult t_push_try(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    uint32_t handler = op->arg;
    if (!qel_dyn_push_try(es, handler)) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// DUP used as PUSH_TRY in a frame that already has its id (a capture or an
// earlier record gives it one), so that recording it looks through the list.
extern "C" QelOpResult t_push_try_identified(QelEvalState *es, void *insn, PyObject *) {
    (void)qel_dynnode_id(es->frame);
    QEL_TAIL_RETURN t_push_try(es, insn, nullptr);
}

// CONS: returns the top two values as a tuple.
extern "C" QelOpResult t_return_pair(QelEvalState *es, void *insn, PyObject *) {
    PyObject *t = QelStack_PopTail(es->block, 2);
    if (!t) QEL_EXIT_RAISE(es, insn);
    QEL_EXIT_RETURN(es, insn, t);
}

// NOOP: raises with no exception set.
extern "C" QelOpResult t_raise_nothing(QelEvalState *es, void *insn, PyObject *) {
    QEL_EXIT_RAISE(es, insn);
}

// NOOP: pushes a continuation request targeting this context's own token.
extern "C" QelOpResult t_push_own_request(QelEvalState *es, void *insn, PyObject *) {
    PyObject *tok = reinterpret_cast<PyObject *>(QelContext_EnsureToken(es->ctx));
    PyObject *req = tok ? PyObject_CallNoArgs(QelvaniContinuationApply) : nullptr;
    if (!req || PyObject_SetAttrString(req, "target", tok) < 0 ||
        PyObject_SetAttrString(req, "continuation", Py_None) < 0) {
        Py_XDECREF(req);
        QEL_EXIT_RAISE(es, insn);
    }
    if (qel_stack_push_steal_fast(es->block, req) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

// NOOP: makes a context now and pushes whether it shares this context's
// domain and has no parameter cells.
extern "C" QelOpResult t_inner_snapshot(QelEvalState *es, void *insn, PyObject *) {
    QelContext *inner = QelContext_New(nullptr);
    if (!inner) QEL_EXIT_RAISE(es, insn);
    bool ok = inner->domain == es->ctx->domain && inner->param_refs == nullptr;
    Py_DECREF(inner);
    if (qel_stack_push_ref_fast(es->block, ok ? Py_True : Py_False) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

// NOOP used as "push the handled exception (None when none)".
extern "C" QelOpResult t_push_handled(QelEvalState *es, void *insn, PyObject *) {
    PyObject *exc = PyErr_GetHandledException();
    if (!exc) exc = Py_NewRef(Py_None);
    if (qel_stack_push_steal_fast(es->block, exc) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

// JUMP used as a counted loop: jumps to its target while g_count > 0,
// recording the C stack position at the first and at the last pass.
long g_count = 0;
uintptr_t g_sp_first = 0, g_sp_last = 0;
extern "C" QelOpResult t_countdown(QelEvalState *es, void *insn, PyObject *) {
    volatile char marker = 0;
    uintptr_t sp = reinterpret_cast<uintptr_t>(&marker);
    if (!g_sp_first) g_sp_first = sp;
    g_sp_last = sp;
    if (--g_count > 0) QEL_JUMP(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

// A handler returning a result of a given kind through the relay, and one
// returning it straight to the run loop.
QelOpResultKind g_kind = QEL_RES_NORMAL;
extern "C" QelOpResult t_relay_kind(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    QelOpResult r = qel_op_result(g_kind);
    QEL_EXIT_RELAY(es, r);
}
extern "C" QelOpResult t_return_kind(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    return qel_op_result(g_kind);
}

// NOOP used as "make the context's token now and push its live depth".
extern "C" QelOpResult t_token_depth(QelEvalState *es, void *insn, PyObject *) {
    QelEvaluatorToken *t = QelContext_EnsureToken(es->ctx);
    if (!t) QEL_EXIT_RAISE(es, insn);
    if (qel_stack_push_steal_fast(es->block, PyLong_FromLong(t->live_depth)) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}


// NOOP: suspends on an await of the constant 'awaited'.
extern "C" QelOpResult t_await(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = PyUnicode_FromString("awaited");
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    QelOpResult r = qel_op_result(QEL_RES_AWAIT, v);
    QEL_EXIT_RELAY(es, r);
}

// NOOP: runs a full collection while the drive holds its chain.
extern "C" QelOpResult t_collect(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyGC_Collect();
    QEL_DISPATCH_NEXT(es, insn);
}

// NOOP: trips SIGUSR1, whose handler the test installs, then goes on.
extern "C" QelOpResult t_trip_signal(QelEvalState *es, void *insn, PyObject *) {
    PyErr_SetInterruptEx(SIGUSR1);
    QEL_DISPATCH_NEXT(es, insn);
}

// A native step: records the value it receives and returns it doubled
// (as a tuple) from its native frame.
PyObject *g_step_got = nullptr;
QelOpResult t_step(QelEvalState *es, void *state, PyObject *value) {
    (void)state;
    Py_XSETREF(g_step_got, Py_XNewRef(value));
    PyObject *out = value ? PyTuple_Pack(2, value, value) : nullptr;
    Py_XDECREF(value);
    if (!out) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "step got nothing");
        return qel_op_result(QEL_RES_RAISE);
    }
    return QelNativeFrame_ReturnToCache(es, out, nullptr);
}
const QelResumeKind t_step_kind = {"test-step", t_step, nullptr, nullptr, 0};


// NOOP: makes a batch of tracked containers (so that a collection becomes
// due) and relays REPROLOGUE, whose prologue pass polls.
extern "C" QelOpResult t_alloc_and_repoll(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    for (int i = 0; i < 200; i++) {
        PyObject *l = PyList_New(0);
        if (!l) QEL_EXIT_RAISE_SYNCED(es);
        Py_DECREF(l);
        PyObject *keep = PyList_New(0);
        if (!keep || PyList_Append(keep, keep) < 0) QEL_EXIT_RAISE_SYNCED(es);
        Py_DECREF(keep);  // a cycle only the collector frees
    }
    QelOpResult r = qel_op_result(QEL_RES_REPROLOGUE);
    QEL_EXIT_RELAY(es, r);
}

// NOOP: yields the constant None through the relay.
extern "C" QelOpResult t_yield(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    QelOpResult r = qel_op_result(QEL_RES_YIELD, Py_NewRef(Py_None));
    QEL_EXIT_RELAY(es, r);
}

// A native step that yields what it receives.
QelOpResult t_step_yields(QelEvalState *es, void *state, PyObject *value) {
    (void)es;
    (void)state;
    return qel_op_result(QEL_RES_YIELD, value);
}
const QelResumeKind t_step_yields_kind = {"test-yields", t_step_yields, nullptr, nullptr, 0};


// DUP n used as PUSH_FINALLY with handler pc n.
extern "C" QelOpResult t_push_finally(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    if (!qel_dyn_push_finally(es, static_cast<QelOp *>(insn)->arg)) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// CAR n used as PUSH_LOOP with break pc n, continuing at the next instruction.
extern "C" QelOpResult t_push_loop(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    if (!qel_dyn_push_loop(es, op->arg, op->pc + 1u)) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// CDR used as BREAK with the popped value.
extern "C" QelOpResult t_break(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    PyObject *v = QelStack_PopRef(es->block);
    if (!v) QEL_EXIT_RAISE_SYNCED(es);
    QelOpResult r = qel_dyn_unwind_to_loop(es, QEL_XFER_EVENT_BREAK, v);
    QEL_EXIT_RELAY(es, r);
}

// PROPER used as PUSH_PROMPT.
extern "C" QelOpResult t_push_prompt(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    if (!qel_dyn_push_prompt(es, 1, 0)) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// BRACKET_CONS: pushes the handling control of the nearest FINALLY node.
extern "C" QelOpResult t_finally_control(QelEvalState *es, void *insn, PyObject *) {
    long control = -1;
    for (QelDynNode *n = es->dyn_top; n; n = n->parent) {
        if (n->kind == QEL_DYN_FINALLY) {
            control = n->u.finally_.handling_control;
            break;
        }
    }
    if (qel_stack_push_steal_fast(es->block, PyLong_FromLong(control)) < 0) QEL_EXIT_RAISE(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

// The result of one drive, with its value held.
struct Drive {
    QelOpResultKind kind;
    PyObject *val;
    ~Drive() { Py_XDECREF(val); }
};

Drive drive(QelContext *ctx) {
    QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
    return Drive{r.kind, r.val};
}

class Eval : public ::testing::Test {
  protected:
    void TearDown() override {
        Py_CLEAR(g_callee);
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        PyErr_Clear();
    }
};

// ---------------------------------------------------------------------------
// Returns and dispatch

TEST_F(Eval, RootReturnEndsTheDriveAndKillsTheContext) {
    QelCode *code = make_code("(O.CONST, 42), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RETURN);
        ASSERT_NE(d.val, nullptr);
        EXPECT_EQ(PyLong_AsLong(d.val), 42);
    }
    EXPECT_EQ(ctx->flags & (QEL_CTX_RUNNING | QEL_CTX_DEAD), static_cast<uint32_t>(QEL_CTX_DEAD));
    PyObject *repr = PyObject_Repr(reinterpret_cast<PyObject *>(ctx));
    ASSERT_NE(repr, nullptr);
    EXPECT_NE(std::string(PyUnicode_AsUTF8(repr)).find("<qelvani.lib.Context dead at "), std::string::npos);
    Py_DECREF(repr);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, CalleeReturnLandsOnTheCallersStackAndTheCallerContinues) {
    g_callee = make_code("(O.CONST, 'inner'), (O.RETURN, 1)", "callee");
    QelCode *code = make_code("(O.CONST, 'outer'), (O.CALL, 0), (O.CONS, 2)");
    ASSERT_NE(g_callee, nullptr);
    ASSERT_NE(code, nullptr);
    for (QelCode *c : {g_callee, code}) {
        patch(c, QEL_OP_CONST, t_const);
        patch(c, QEL_OP_RETURN, t_return);
    }
    patch(code, QEL_OP_CALL, t_call);
    patch(code, QEL_OP_CONS, t_return_pair);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    Py_ssize_t callee_refs = Py_REFCNT(g_callee);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        PyObject *want = Py_BuildValue("(ss)", "outer", "inner");
        EXPECT_EQ(PyObject_RichCompareBool(d.val, want, Py_EQ), 1);
        Py_DECREF(want);
    }
    // The callee's frame was freed with its reference to the code.
    EXPECT_EQ(Py_REFCNT(g_callee), callee_refs);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, MillionInstructionLoopRunsAtConstantStackDepth) {
    QelCode *code = make_code("(O.LABEL, 'top'), (O.JUMP, 'top'), (O.CONST, 7), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_JUMP, t_countdown);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    g_count = 1000000;
    g_sp_first = g_sp_last = 0;
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
    }
    EXPECT_EQ(g_count, 0);
    EXPECT_EQ(g_sp_first, g_sp_last);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

// A native step that stages the next value for itself and re-enters the
// prologue by a tail call while g_count runs down, recording the C stack
// position at the first and at the last pass; then it returns what it got.
QelOpResult t_step_again(QelEvalState *es, void *state, PyObject *value);
const QelResumeKind t_step_again_kind = {"test-again", t_step_again, nullptr, nullptr, 0};
QelOpResult t_step_again(QelEvalState *es, void *state, PyObject *value) {
    volatile char marker = 0;
    uintptr_t sp = reinterpret_cast<uintptr_t>(&marker);
    if (!g_sp_first) g_sp_first = sp;
    g_sp_last = sp;
    if (--g_count > 0) {
        es->frame->u.frame.resume_kind = &t_step_again_kind;
        es->frame->u.frame.resume_state = state;
        QelEvalState_StageDelivery(es, value);
        QEL_EXIT_PROLOGUE(es);
    }
    return QelNativeFrame_ReturnToCache(es, value, nullptr);
}

TEST_F(Eval, AStepReenteringThePrologueRunsAtConstantStackDepth) {
    QelDynFrame *native = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
    ASSERT_NE(native, nullptr);
    native->u.frame.resume_kind = &t_step_again_kind;
    ASSERT_EQ(QelStack_PushRef(&native->stack, Py_None), 0);
    QelContext *ctx = QelContext_New(native);
    ASSERT_NE(ctx, nullptr);
    g_count = 100000;
    g_sp_first = g_sp_last = 0;
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        EXPECT_EQ(d.val, Py_None);
    }
    EXPECT_EQ(g_count, 0);
    EXPECT_EQ(g_sp_first, g_sp_last);
    Py_DECREF(ctx);
}

TEST_F(Eval, RelayedKindsContinueOrEndTheChain) {
    // NORMAL and DISPATCH relayed inside the chain re-fetch at es.pc (the
    // instruction after the relaying one); DISPATCH reaching the run loop,
    // or a kind outside the table, ends the drive with FATAL and no error.
    struct Case {
        QelOpResultKind kind;
        bool relay;
        QelOpResultKind want;
    } cases[] = {
        {QEL_RES_NORMAL, true, QEL_RES_RETURN},
        {QEL_RES_DISPATCH, true, QEL_RES_RETURN},
        {QEL_RES_REPROLOGUE, true, QEL_RES_RETURN},
        {QEL_RES_POLL, true, QEL_RES_RETURN},
        {QEL_RES_DISPATCH, false, QEL_RES_FATAL},
        {static_cast<QelOpResultKind>(12), true, QEL_RES_FATAL},
        {static_cast<QelOpResultKind>(12), false, QEL_RES_FATAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "kind " << c.kind << " relay " << c.relay);
        QelCode *code = make_code("(O.NOOP, None), (O.CONST, 5), (O.RETURN, 1)");
        ASSERT_NE(code, nullptr);
        patch(code, QEL_OP_NOOP, c.relay ? t_relay_kind : t_return_kind);
        patch(code, QEL_OP_CONST, t_const);
        patch(code, QEL_OP_RETURN, t_return);
        QelContext *ctx = make_context(code);
        ASSERT_NE(ctx, nullptr);
        g_kind = c.kind;
        {
            Drive d = drive(ctx);
            EXPECT_EQ(d.kind, c.want);
            if (c.want == QEL_RES_RETURN) EXPECT_EQ(PyLong_AsLong(d.val), 5);
            if (c.want == QEL_RES_FATAL) EXPECT_EQ(d.val, nullptr);
        }
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        EXPECT_FALSE(ctx->flags & QEL_CTX_RUNNING);
        Py_DECREF(ctx);
        Py_DECREF(code);
    }
}

TEST_F(Eval, RunningOffTheEndRaisesOutOfTheDrive) {
    // The end barrier's own handler is not part of this unit. It ends the
    // drive with FATAL and a SystemError (no raise processing, so the context
    // is not marked dead); a stand-in that raises instead kills the context.
    QelCode *code = make_code("(O.NOOP, None)");
    ASSERT_NE(code, nullptr);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_TRUE(d.kind == QEL_RES_RAISE || d.kind == QEL_RES_FATAL);
    }
    Raised raised = take_raised();
    EXPECT_FALSE(raised.message.empty());
    EXPECT_EQ(raised.type_name, "SystemError");
    EXPECT_FALSE(ctx->flags & QEL_CTX_RUNNING);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

// ---------------------------------------------------------------------------
// Drive preparation

TEST_F(Eval, NullContextAndFastSlotsOnAPlainDictAreRefused) {
    QelOpResult r = qelvani_eval(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_message(), "NULL context for qelvani_eval");

    QelCode *code = make_code("(O.CONST, 1), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    PyObject *dict = PyDict_New();
    QelDynFrame *f = qel_dynframe_new(nullptr, code, dict);
    ASSERT_NE(f, nullptr);
    code->flags |= QEL_CODE_USES_FAST;
    QelContext *ctx = QelContext_New(f);
    ASSERT_NE(ctx, nullptr);
    r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_message(), "code uses fast slots but namespace does not support them: {}");
    // Nothing changed: the chain is still frozen in the context.
    EXPECT_EQ(ctx->dyn_top, f);
    EXPECT_EQ(ctx->flags, 0u);
    code->flags &= ~static_cast<uint32_t>(QEL_CODE_USES_FAST);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, RecursionLimitIsClamped) {
    int saved = Py_GetRecursionLimit();
    struct {
        int host;
        int want;
    } cases[] = {{100000, 65535}, {65535, 65535}, {1000, 1000}, {1, 1}};
    for (auto c : cases) {
        Py_SetRecursionLimit(c.host);
        QelEvalState es;
        QelEvalState_Init(&es, nullptr, nullptr);
        EXPECT_EQ(es.recursion_limit, c.want) << c.host;
        EXPECT_NE(es.breaker, nullptr);
    }
    Py_SetRecursionLimit(saved);
}

TEST_F(Eval, FrameDepthBeyondTheLimitRaisesRecursionError) {
    // A code that calls itself until the frame push fails.
    QelCode *code = make_code("(O.CALL, 0), (O.RETURN, 1)", "deep");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_CALL, t_call);
    patch(code, QEL_OP_RETURN, t_return);
    g_callee = reinterpret_cast<QelCode *>(Py_NewRef(reinterpret_cast<PyObject *>(code)));
    int saved = Py_GetRecursionLimit();
    Py_SetRecursionLimit(60);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    Py_SetRecursionLimit(saved);
    PyObject *exc = PyErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_TRUE(PyErr_GivenExceptionMatches(exc, PyExc_RecursionError));
    // Every frame that was popped left a record.
    PyObject *recs = PyObject_GetAttrString(exc, "__qelvani_dynchain__");
    ASSERT_NE(recs, nullptr);
    EXPECT_EQ(PyList_GET_SIZE(recs), 60);
    Py_DECREF(recs);
    Py_DECREF(exc);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, HandledExceptionsAreSwappedAroundTheDrive) {
    QelCode *code = make_code("(O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_NOOP, t_push_handled);
    patch(code, QEL_OP_RETURN, t_return);

    // The caller handles an exception; the context saved none.
    PyObject *outer = PyObject_CallFunction(PyExc_KeyError, "s", "outer");
    PyErr_SetHandledException(outer);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        EXPECT_EQ(d.val, Py_None);
    }
    PyObject *now = PyErr_GetHandledException();
    EXPECT_EQ(now, outer);
    Py_XDECREF(now);
    Py_DECREF(ctx);

    // A context that saved one runs with it, and the caller's comes back.
    ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    PyObject *mine = PyObject_CallFunction(PyExc_ValueError, "s", "mine");
    ctx->exc_info.type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(mine)));
    ctx->exc_info.value = mine;
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        EXPECT_EQ(d.val, mine);
    }
    now = PyErr_GetHandledException();
    EXPECT_EQ(now, outer);
    Py_XDECREF(now);
    PyErr_SetHandledException(nullptr);
    Py_DECREF(ctx);
    Py_DECREF(outer);
    Py_DECREF(code);
}

// ---------------------------------------------------------------------------
// Raise processing and records

// The CALL of `outer` enters `mid`, whose CALL enters `inner`.
QelCode *g_chain[2] = {nullptr, nullptr};
extern "C" QelOpResult t_call_chain(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    QelCode *callee = es->code == g_chain[0] ? g_chain[1] : nullptr;
    if (es->code != g_chain[0]) callee = g_callee;
    PyObject *ns = make_ns();
    if (!ns || !qel_dyn_push_frame(es, callee, ns)) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_PC(es);
}

TEST_F(Eval, UncaughtErrorCarriesOneRecordPerFrameAndSyntheticFrames) {
    // The error's constant: built in Python so that the CONST row holds it.
    char rows_inner[] = "(O.POSITION, (30, 3)), (O.CONST, ValueError('deep')), (O.RAISE, 1)";
    QelCode *inner = make_code(rows_inner, "inner");
    QelCode *mid = make_code("(O.POSITION, (20, 2)), (O.CALL, 0), (O.RETURN, 1)", "mid");
    QelCode *outer = make_code("(O.POSITION, (10, 1)), (O.CALL, 0), (O.RETURN, 1)", "outer");
    ASSERT_TRUE(inner && mid && outer);
    for (QelCode *c : {inner, mid, outer}) {
        patch(c, QEL_OP_CONST, t_const);
        patch(c, QEL_OP_RAISE, t_raise);
        patch(c, QEL_OP_RETURN, t_return);
        patch(c, QEL_OP_CALL, t_call_chain);
    }
    g_chain[0] = mid;
    g_chain[1] = inner;
    g_callee = reinterpret_cast<QelCode *>(Py_NewRef(reinterpret_cast<PyObject *>(mid)));
    QelContext *ctx = make_context(outer);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    PyObject *exc = PyErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    EXPECT_TRUE(ctx->flags & QEL_CTX_DEAD);
    PyObject *check = py_eval(
        "(lambda e: ("
        " [(r['name'], r['filename'], r['line'], r['col'], r['crossed'], r.get('traced')) "
        "   for r in e.__qelvani_dynchain__],"
        " [(f.f_code.co_name, f.f_lineno, f.f_globals['__name__']) for f, _ in traceback.walk_tb(e.__traceback__)],"
        " ''.join(traceback.format_exception(e))))(X)",
        exc);
    ASSERT_NE(check, nullptr);
    PyObject *want = py_eval(
        "([('inner', 'prog.qel', 30, 3, True, True), ('mid', 'prog.qel', 20, 2, True, True),"
        "  ('outer', 'prog.qel', 10, 1, False, True)],"
        " [('outer', 10, 'qelvani.native'), ('mid', 20, 'qelvani.native'), ('inner', 30, 'qelvani.native')])");
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(PyObject_RichCompareBool(PyTuple_GET_ITEM(check, 0), PyTuple_GET_ITEM(want, 0), Py_EQ), 1);
    EXPECT_EQ(PyObject_RichCompareBool(PyTuple_GET_ITEM(check, 1), PyTuple_GET_ITEM(want, 1), Py_EQ), 1);
    std::string text = PyUnicode_AsUTF8(PyTuple_GET_ITEM(check, 2));
    EXPECT_NE(text.find("File \"prog.qel\", line 30, in inner"), std::string::npos) << text;
    EXPECT_NE(text.find("ValueError: deep"), std::string::npos) << text;
    Py_DECREF(want);
    Py_DECREF(check);
    Py_DECREF(exc);
    Py_DECREF(ctx);
    Py_DECREF(outer);
    Py_DECREF(mid);
    Py_DECREF(inner);
}

TEST_F(Eval, TryHandlerTakesTheErrorAsTheHandledException) {
    // The TRY's handler pc is 4: the handler returns the handled exception,
    // and the return unlinks the disabled TRY on its way out.
    QelCode *code = make_code(
        "(O.DUP, 4), (O.CONST, KeyError('k')), (O.RAISE, 1), (O.NOOP, None),"
        " (O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_DUP, t_push_try);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RAISE, t_raise);
    patch(code, QEL_OP_NOOP, t_push_handled);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        ASSERT_TRUE(PyErr_GivenExceptionMatches(d.val, PyExc_KeyError));
        // The handler saw the error as the handled exception, with the frame
        // recorded as crossed once.
        PyObject *recs = PyObject_GetAttrString(d.val, "__qelvani_dynchain__");
        ASSERT_NE(recs, nullptr);
        EXPECT_EQ(PyList_GET_SIZE(recs), 1);
        Py_DECREF(recs);
    }
    // The drive leaves the caller's (empty) handled exception in place.
    PyObject *now = PyErr_GetHandledException();
    EXPECT_TRUE(now == nullptr || now == Py_None);
    Py_XDECREF(now);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, RecordLookupSurvivesHostCodeThatEmptiesTheRecordList) {
    // The error already carries a records list whose one dictionary has a key
    // that compares like "frame" and empties the list when compared: the
    // look-up for the frame's record runs that code while it walks the list,
    // and the dictionary must stay alive until its look-up is over. Its type
    // notes in `e.order` when it is compared and when it is freed. The frame
    // has its id already: a frame without one has no record to look for.
    QelCode *code = make_code(
        "(O.DUP, 4),"
        " (O.CONST, (lambda e, L, order: (L.append(type('D', (dict,), {'__del__': lambda s: order.append('freed')})("
        "   {type('K', (), {'__hash__': lambda s: hash('frame'),"
        "    '__eq__': lambda s, o: (L.clear(), order.append('compared'))[0] or False})(): 1})),"
        "   setattr(e, '__qelvani_dynchain__', L), setattr(e, 'order', order), e)[3])(KeyError('k'), [], [])),"
        " (O.RAISE, 1), (O.NOOP, None), (O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_DUP, t_push_try_identified);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RAISE, t_raise);
    patch(code, QEL_OP_NOOP, t_push_handled);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        ASSERT_TRUE(PyErr_GivenExceptionMatches(d.val, PyExc_KeyError));
        PyObject *order = PyObject_GetAttrString(d.val, "order");
        ASSERT_NE(order, nullptr);
        // The dictionary may be compared more than once (how often depends
        // on the host's lookups); what matters is that it is freed only after
        // every comparison.
        PyObject *want = qel_test::py_eval_after("o = X\nk = o.count('compared')",
                                       "k >= 1 and o == ['compared'] * k + ['freed']", order);
        EXPECT_EQ(want, Py_True) << PyUnicode_AsUTF8(PyObject_Repr(order));
        Py_XDECREF(want);
        Py_DECREF(order);
    }
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, ReraisedErrorIsRecordedOncePerFrame) {
    QelCode *code = make_code(
        "(O.DUP, 3), (O.CONST, KeyError('k')), (O.RAISE, 1), (O.RAISE, 0)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_DUP, t_push_try);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RAISE, t_raise);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    PyObject *exc = PyErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    PyObject *recs = PyObject_GetAttrString(exc, "__qelvani_dynchain__");
    ASSERT_NE(recs, nullptr);
    EXPECT_EQ(PyList_GET_SIZE(recs), 1);
    // One synthetic frame for the one record.
    int frames = 0;
    for (PyObject *tb = PyException_GetTraceback(exc); tb && tb != Py_None;) {
        PyObject *f = PyObject_GetAttrString(tb, "tb_frame");
        PyObject *g = f ? PyObject_GetAttrString(f, "f_globals") : nullptr;
        PyObject *n = g ? PyDict_GetItemString(g, "__name__") : nullptr;
        if (n && PyUnicode_Check(n) && PyUnicode_CompareWithASCIIString(n, "qelvani.native") == 0) frames++;
        Py_XDECREF(g);
        Py_XDECREF(f);
        PyObject *next = PyObject_GetAttrString(tb, "tb_next");
        Py_DECREF(tb);
        tb = next;
    }
    PyErr_Clear();
    EXPECT_EQ(frames, 1);
    Py_DECREF(recs);
    Py_DECREF(exc);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, ARecordWhoseFileNameIsNotAStringIsMarkedTracedButGetsNoSyntheticFrame) {
    // The error arrives with a record of its own whose file name is a number;
    // the frame's record made at the boundary follows it.
    QelCode *code = make_code(
        "(O.CONST, (lambda e: (setattr(e, '__qelvani_dynchain__',"
        "  [{'name': 'odd', 'filename': 5, 'line': 1}]), e)[1])(KeyError('k'))), (O.RAISE, 1)",
        "t", "prog.qel");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RAISE, t_raise);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    PyObject *exc = PyErr_GetRaisedException();
    ASSERT_NE(exc, nullptr);
    PyObject *check = py_eval(
        "([(r['name'], r['filename'], r.get('traced')) for r in X.__qelvani_dynchain__],"
        " [f.f_globals.get('__name__') for f, _ in traceback.walk_tb(X.__traceback__)])",
        exc);
    ASSERT_NE(check, nullptr);
    PyObject *want = py_eval("([('odd', 5, True), ('t', 'prog.qel', True)], ['qelvani.native'])");
    ASSERT_NE(want, nullptr);
    EXPECT_EQ(PyObject_RichCompareBool(check, want, Py_EQ), 1);
    Py_DECREF(want);
    Py_DECREF(check);
    Py_DECREF(exc);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, GeneratorExitAndContinuationRequestsLeaveWithoutRecords) {
    const char *values[] = {"GeneratorExit()", "lib.QelvaniContinuationApply()"};
    for (const char *v : values) {
        SCOPED_TRACE(v);
        char rows[256];
        std::snprintf(rows, sizeof rows, "(O.CONST, %s), (O.RAISE, 1)", v);
        QelCode *code = make_code(rows);
        ASSERT_NE(code, nullptr);
        patch(code, QEL_OP_CONST, t_const);
        patch(code, QEL_OP_RAISE, t_raise);
        QelContext *ctx = make_context(code);
        ASSERT_NE(ctx, nullptr);
        {
            Drive d = drive(ctx);
            EXPECT_EQ(d.kind, QEL_RES_RAISE);
        }
        PyObject *exc = PyErr_GetRaisedException();
        ASSERT_NE(exc, nullptr);
        if (PyErr_GivenExceptionMatches(exc, PyExc_GeneratorExit)) {
            EXPECT_FALSE(PyObject_HasAttrString(exc, "__qelvani_dynchain__"));
        } else {
            // A continuation request without a target is malformed: reading
            // the target fails, and that AttributeError leaves the drive.
            EXPECT_TRUE(PyErr_GivenExceptionMatches(exc, PyExc_AttributeError));
        }
        Py_DECREF(exc);
        Py_DECREF(ctx);
        Py_DECREF(code);
    }
}

TEST_F(Eval, ContinuationRequestForThisContextChecksItsContinuation) {
    QelCode *code = make_code("(O.NOOP, None), (O.RAISE, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_RAISE, t_raise);
    patch(code, QEL_OP_NOOP, t_push_own_request);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    Raised raised = take_raised();
    EXPECT_EQ(raised.message,
              "QelvaniContinuationApply.continuation must be Continuation or DelimitedContinuation, got None");
    EXPECT_EQ(raised.type_name, "TypeError");
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, ProcessRaiseWithoutAnErrorReportsIt) {
    QelCode *code = make_code("(O.NOOP, None)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_NOOP, t_raise_nothing);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    EXPECT_EQ(take_message(), "process_raise: no exception set");
    Py_DECREF(ctx);
    Py_DECREF(code);
}


// ---------------------------------------------------------------------------
// Walks through extents

// Patches the stand-ins used by the walk tests.
void patch_walk_handlers(QelCode *code) {
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RETURN, t_return);
    patch(code, QEL_OP_RAISE, t_raise);
    patch(code, QEL_OP_DUP, t_push_finally);
    patch(code, QEL_OP_CAR, t_push_loop);
    patch(code, QEL_OP_CDR, t_break);
    patch(code, QEL_OP_PROPER, t_push_prompt);
    patch(code, QEL_OP_BRACKET_CONS, t_finally_control);
    patch(code, QEL_OP_CONS, t_return_pair);
}

TEST_F(Eval, TransfersThroughAnEnabledFinallyRunItsBodyFirst) {
    // Each body leaves through a FINALLY whose handler (pc 4 or 5) returns the
    // pair (value the transfer left, handling control).
    struct Case {
        const char *rows;
        const char *want;
    } cases[] = {
        // A return: control 1 (frame).
        {"(O.DUP, 3), (O.CONST, 'r'), (O.RETURN, 1), (O.BRACKET_CONS, 0), (O.CONS, 2)", "('r', 1)"},
        // A break out of a loop around the FINALLY: control 3 (break).
        {"(O.CAR, 6), (O.DUP, 4), (O.CONST, 'b'), (O.CDR, 0), (O.BRACKET_CONS, 0), (O.CONS, 2),"
         " (O.RETURN, 1)",
         "('b', 3)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rows);
        QelCode *code = make_code(c.rows);
        ASSERT_NE(code, nullptr);
        patch_walk_handlers(code);
        QelContext *ctx = make_context(code);
        ASSERT_NE(ctx, nullptr);
        {
            Drive d = drive(ctx);
            ASSERT_EQ(d.kind, QEL_RES_RETURN);
            PyObject *want = py_eval(c.want);
            EXPECT_EQ(PyObject_RichCompareBool(d.val, want, Py_EQ), 1);
            Py_XDECREF(want);
        }
        Py_DECREF(ctx);
        Py_DECREF(code);
    }
}

TEST_F(Eval, BreakLeavesTheLoopWithItsValue) {
    QelCode *code = make_code("(O.CAR, 3), (O.CONST, 'out'), (O.CDR, 0), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch_walk_handlers(code);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        EXPECT_EQ(PyUnicode_CompareWithASCIIString(d.val, "out"), 0);
    }
    Py_DECREF(ctx);
    // Without a loop the break raises.
    code = (Py_DECREF(code), make_code("(O.CONST, 'x'), (O.CDR, 0)"));
    ASSERT_NE(code, nullptr);
    patch_walk_handlers(code);
    ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    EXPECT_EQ(take_message(), "break outside loop");
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, RaiseThroughAPromptRemovesItAndGoesOn) {
    QelCode *code = make_code("(O.PROPER, 0), (O.CONST, KeyError('through')), (O.RAISE, 1)");
    ASSERT_NE(code, nullptr);
    patch_walk_handlers(code);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    Raised raised = take_raised();
    EXPECT_EQ(raised.message, "'through'");
    EXPECT_EQ(raised.type_name, "KeyError");
    Py_DECREF(ctx);
    Py_DECREF(code);
}

// ---------------------------------------------------------------------------
// Contexts and tokens

TEST_F(Eval, TokensHaveConsecutiveCookiesAndLiveDepthWhileRunning) {
    QelCode *code = make_code("(O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_NOOP, t_token_depth);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *a = make_context(code);
    QelContext *b = make_context(code);
    ASSERT_TRUE(a && b);
    QelEvaluatorToken *ta = QelContext_EnsureToken(a);
    ASSERT_NE(ta, nullptr);
    EXPECT_EQ(QelContext_EnsureToken(a), ta);
    EXPECT_EQ(ta->live_depth, 0);
    {
        Drive d = drive(b);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        EXPECT_EQ(PyLong_AsLong(d.val), 1);
    }
    ASSERT_NE(b->token, nullptr);
    EXPECT_EQ(b->token->cookie, ta->cookie + 1);
    EXPECT_EQ(b->token->live_depth, 0);
    PyObject *repr = PyObject_Repr(reinterpret_cast<PyObject *>(ta));
    char want[96];
    std::snprintf(want, sizeof want, "<QelEvaluatorToken cookie=%llu live_depth=0>",
                  static_cast<unsigned long long>(ta->cookie));
    EXPECT_STREQ(PyUnicode_AsUTF8(repr), want);
    Py_DECREF(repr);
    Py_DECREF(a);
    Py_DECREF(b);
    Py_DECREF(code);
}

TEST_F(Eval, IdleContextSnapshotsAndRecycling) {
    // Outside any context, with no Domain entered: a fresh Domain.
    QelContext *ctx = QelContext_New(nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(ctx->domain && QelDomain_CheckExact(ctx->domain));
    EXPECT_EQ(ctx->param_refs, nullptr);
    PyObject *repr = PyObject_Repr(reinterpret_cast<PyObject *>(ctx));
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(repr)).rfind("<qelvani.lib.Context idle at ", 0), 0u);
    Py_DECREF(repr);

    // Recycling refuses while a transfer goal is pending and changes nothing.
    QelXferGoal *fake = reinterpret_cast<QelXferGoal *>(&ctx);
    ctx->goal = fake;
    ctx->flags = QEL_CTX_DEAD;
    EXPECT_EQ(QelContext_Recycle(ctx), -1);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    EXPECT_EQ(ctx->flags, static_cast<uint32_t>(QEL_CTX_DEAD));
    ctx->goal = nullptr;
    EXPECT_EQ(QelContext_Recycle(ctx), 0);
    EXPECT_EQ(ctx->flags, 0u);
    EXPECT_NE(ctx->domain, nullptr);
    Py_DECREF(ctx);
}

TEST_F(Eval, SnapshotInsideARunningContextSharesItsDomain) {
    QelCode *code = make_code("(O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_RETURN, t_return);
    patch(code, QEL_OP_NOOP, t_inner_snapshot);
    for (bool with_domain : {true, false}) {
        QelContext *ctx = make_context(code);
        ASSERT_NE(ctx, nullptr);
        // An empty parameter dictionary does not count as cells to copy.
        ctx->param_refs = PyDict_New();
        if (!with_domain) Py_CLEAR(ctx->domain);
        {
            Drive d = drive(ctx);
            ASSERT_EQ(d.kind, QEL_RES_RETURN);
            EXPECT_EQ(d.val, Py_True) << with_domain;
        }
        Py_DECREF(ctx);
    }
    Py_DECREF(code);
}


// ---------------------------------------------------------------------------
// Native frames, awaits and revival

// A settling native step whose state is a counter: the step and the kind's
// clear each release the state by counting it, so a state that is never
// released, or released twice, shows in the count.
int g_settle_state_released = 0;
int g_settle_state = 0;
QelOpResult t_settle_step(QelEvalState *es, void *state, PyObject *value) {
    (void)es;
    if (state) g_settle_state_released++;
    Py_XDECREF(value);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "settle step got no error");
    return qel_op_result(QEL_RES_RAISE);
}
void t_settle_clear(void *state) {
    if (state) g_settle_state_released++;
}
const QelResumeKind t_settle_kind = {"test-settle", t_settle_step, t_settle_clear, nullptr, 1};

TEST_F(Eval, AFailingFutureTestKeepsTheStepsStateOwned) {
    // The native frame's step settles what it receives; the value's type has
    // __await__, and asking the type whether it is a future raises.
    PyObject *value = py_eval(
        "type('M', (type,), {'__getattribute__': lambda c, n: (_ for _ in ()).throw(RuntimeError('probe'))"
        "  if n == '_asyncio_future_blocking' else type.__getattribute__(c, n)})"
        "('A', (), {'__await__': lambda s: iter(())})()");
    ASSERT_NE(value, nullptr);
    QelDynFrame *native = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
    ASSERT_NE(native, nullptr);
    native->u.frame.resume_kind = &t_settle_kind;
    native->u.frame.resume_state = &g_settle_state;
    ASSERT_EQ(QelStack_PUSH(&native->stack, value), 0);
    g_settle_state_released = 0;
    QelContext *ctx = QelContext_New(native);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    EXPECT_EQ(take_message(), "probe");
    Py_DECREF(ctx);
    EXPECT_EQ(g_settle_state_released, 1);
}

TEST_F(Eval, ReturnIntoANativeFrameHandsTheValueToItsStep) {
    QelCode *code = make_code("(O.CONST, 'v'), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RETURN, t_return);
    QelDynFrame *native = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
    ASSERT_NE(native, nullptr);
    native->u.frame.resume_kind = &t_step_kind;
    PyObject *ns = make_ns();
    QelDynFrame *top = qel_dynframe_new(native, code, ns);
    ASSERT_NE(top, nullptr);
    QelContext *ctx = QelContext_New(top);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        PyObject *want = Py_BuildValue("(ss)", "v", "v");
        EXPECT_EQ(PyObject_RichCompareBool(d.val, want, Py_EQ), 1);
        Py_DECREF(want);
    }
    ASSERT_NE(g_step_got, nullptr);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(g_step_got, "v"), 0);
    Py_CLEAR(g_step_got);
    EXPECT_TRUE(ctx->flags & QEL_CTX_DEAD);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, AwaitSuspendsAndTheSentValueResumesAfterIt) {
    QelCode *code = make_code("(O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_NOOP, t_await);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_AWAIT);
        EXPECT_EQ(PyUnicode_CompareWithASCIIString(d.val, "awaited"), 0);
    }
    EXPECT_EQ(ctx->suspension_event, QEL_SUSP_AWAIT);
    EXPECT_EQ(ctx->flags & (QEL_CTX_RUNNING | QEL_CTX_DEAD), 0u);
    PyObject *repr = PyObject_Repr(reinterpret_cast<PyObject *>(ctx));
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(repr)).rfind("<qelvani.lib.Context suspended at ", 0), 0u);
    Py_DECREF(repr);
    PyObject *sent = PyLong_FromLong(99);
    QelOpResult r = qelvani_eval(ctx, sent, nullptr, nullptr);
    EXPECT_EQ(r.kind, QEL_RES_RETURN);
    EXPECT_EQ(r.val, sent);
    Py_XDECREF(r.val);
    Py_DECREF(sent);
    EXPECT_EQ(ctx->suspension_event, QEL_SUSP_NONE);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, ThrowIntoAnAwaitRaisesAtTheAwait) {
    QelCode *code = make_code("(O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_NOOP, t_await);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_AWAIT);
    }
    PyObject *exc = PyObject_CallFunction(PyExc_KeyError, "s", "thrown");
    QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, exc);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    PyObject *got = PyErr_GetRaisedException();
    EXPECT_EQ(got, exc);
    Py_XDECREF(got);
    Py_DECREF(exc);
    EXPECT_TRUE(ctx->flags & QEL_CTX_DEAD);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, AwaitWhereSuspensionIsDeniedRaisesAtTheAwait) {
    // A TRY around the await catches the violation (handler pc 2).
    QelCode *code = make_code("(O.DUP, 2), (O.NOOP, None), (O.POP, 0), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_DUP, t_push_try);
    patch(code, QEL_OP_NOOP, t_await);
    patch(code, QEL_OP_POP, t_push_handled);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    ctx->frame_top->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        ASSERT_NE(d.val, Py_None);
        EXPECT_STREQ(Py_TYPE(d.val)->tp_name, "QelvaniSyncViolation");
        PyObject *s = PyObject_Str(d.val);
        EXPECT_STREQ(PyUnicode_AsUTF8(s), "async suspension is not allowed in demand_sync");
        Py_DECREF(s);
    }
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, ReviveAfterAYieldReplacesTheYieldValueWithTheSentOne) {
    QelCode *code = make_code("(O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_RETURN, t_return);
    struct Case {
        PyObject *send;
        bool thrown;
    } cases[] = {{PyUnicode_FromString("sent"), false}, {nullptr, false}, {nullptr, true}};
    for (const Case &c : cases) {
        QelContext *ctx = make_context(code);
        ASSERT_NE(ctx, nullptr);
        // The state a yield leaves: None on the stack where it resumes.
        ASSERT_EQ(QelStack_PushRef(&ctx->frame_top->stack, Py_None), 0);
        ctx->suspension_event = QEL_SUSP_YIELD;
        PyObject *exc = c.thrown ? PyObject_CallFunction(PyExc_ValueError, "s", "in") : nullptr;
        QelOpResult r = qelvani_eval(ctx, c.send, nullptr, exc);
        if (c.thrown) {
            EXPECT_EQ(r.kind, QEL_RES_RAISE);
            EXPECT_EQ(take_message(), "in");
        } else {
            ASSERT_EQ(r.kind, QEL_RES_RETURN);
            EXPECT_EQ(r.val, c.send ? c.send : Py_None);
            Py_XDECREF(r.val);
        }
        EXPECT_EQ(ctx->suspension_event, QEL_SUSP_NONE);
        Py_XDECREF(exc);
        Py_XDECREF(c.send);
        Py_DECREF(ctx);
    }
    Py_DECREF(code);
}

// ---------------------------------------------------------------------------
// Polling and the collector

TEST_F(Eval, SignalsAreNoticedAtThePollPointsOnly) {
    // The handler raises; a loop of jumps after the trip runs to its end
    // before the relayed REPROLOGUE polls.
    PyObject *setup = py_eval(
        "(lambda signal: signal.signal(signal.SIGUSR1, "
        "lambda *a: (_ for _ in ()).throw(KeyError('signalled'))))(__import__('signal'))");
    ASSERT_NE(setup, nullptr);
    QelCode *code = make_code(
        "(O.NOOP, None), (O.LABEL, 'top'), (O.JUMP, 'top'), (O.POP, 0), (O.CONST, 1), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_NOOP, t_trip_signal);
    patch(code, QEL_OP_JUMP, t_countdown);
    patch(code, QEL_OP_POP, t_relay_kind);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    g_count = 1000;
    g_kind = QEL_RES_REPROLOGUE;
    {
        Drive d = drive(ctx);
        EXPECT_EQ(d.kind, QEL_RES_RAISE);
    }
    EXPECT_EQ(g_count, 0);
    EXPECT_EQ(take_message(), "'signalled'");
    PyObject *reset = py_eval("__import__('signal').signal(__import__('signal').SIGUSR1, __import__('signal').SIG_DFL)");
    Py_XDECREF(reset);
    Py_DECREF(setup);
    Py_DECREF(ctx);
    Py_DECREF(code);
}

TEST_F(Eval, CollectionDuringADriveTraversesTheLiveChain) {
    QelCode *code = make_code("(O.CONST, 3), (O.NOOP, None), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_NOOP, t_collect);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
        EXPECT_EQ(PyLong_AsLong(d.val), 3);
    }
    PyGC_Collect();
    Py_DECREF(ctx);
    Py_DECREF(code);
}



TEST_F(Eval, AYieldWithNoGeneratorNodeEndsTheDriveWithFatal) {
    // From a handler through the relay, and from a native step's result at
    // the run loop.
    for (bool from_step : {false, true}) {
        SCOPED_TRACE(from_step ? "step" : "relay");
        QelCode *code = make_code(from_step ? "(O.CONST, 1), (O.RETURN, 1)" : "(O.NOOP, None)");
        ASSERT_NE(code, nullptr);
        patch(code, QEL_OP_NOOP, t_yield);
        patch(code, QEL_OP_CONST, t_const);
        patch(code, QEL_OP_RETURN, t_return);
        QelContext *ctx;
        if (from_step) {
            QelDynFrame *native = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
            ASSERT_NE(native, nullptr);
            native->u.frame.resume_kind = &t_step_yields_kind;
            QelDynFrame *top = qel_dynframe_new(native, code, make_ns());
            ASSERT_NE(top, nullptr);
            ctx = QelContext_New(top);
        } else {
            ctx = make_context(code);
        }
        ASSERT_NE(ctx, nullptr);
        {
            Drive d = drive(ctx);
            EXPECT_EQ(d.kind, QEL_RES_FATAL);
            EXPECT_EQ(d.val, nullptr);
        }
        Raised raised = take_raised();
        EXPECT_EQ(raised.message, "yield outside generator: no generator node on chain");
        EXPECT_EQ(raised.type_name, "RuntimeError");
        EXPECT_FALSE(ctx->flags & QEL_CTX_RUNNING);
        Py_DECREF(ctx);
        Py_DECREF(code);
    }
}

TEST_F(Eval, AScheduledCollectionRunsAtAPoll) {
    // Host bytecode never runs during this drive, so only the evaluator's
    // poll can run the collections that the allocations schedule.
    PyObject *setup = py_eval(
        "(lambda gc, runs: (gc.callbacks.append(lambda phase, info: runs.append(phase)), runs)[1])"
        "(__import__('gc'), [])");
    ASSERT_NE(setup, nullptr);
    QelCode *code = make_code(
        "(O.LABEL, 'top'), (O.NOOP, None), (O.JUMP, 'top'), (O.CONST, 1), (O.RETURN, 1)");
    ASSERT_NE(code, nullptr);
    patch(code, QEL_OP_NOOP, t_alloc_and_repoll);
    patch(code, QEL_OP_JUMP, t_countdown);
    patch(code, QEL_OP_CONST, t_const);
    patch(code, QEL_OP_RETURN, t_return);
    QelContext *ctx = make_context(code);
    ASSERT_NE(ctx, nullptr);
    g_count = 200;
    {
        Drive d = drive(ctx);
        ASSERT_EQ(d.kind, QEL_RES_RETURN);
    }
    EXPECT_GT(PyList_GET_SIZE(setup), 0);
    PyObject *undo = py_eval("__import__('gc').callbacks.pop()");
    Py_XDECREF(undo);
    Py_DECREF(setup);
    Py_DECREF(ctx);
    Py_DECREF(code);
}


TEST_F(Eval, DrivesLeakNothing) {
    QelCode *ret = make_code("(O.CONST, 'r'), (O.RETURN, 1)");
    QelCode *err = make_code(
        "(O.POSITION, (4, 1)), (O.DUP, 3), (O.CONST, KeyError), (O.RAISE, 1), (O.RAISE, 0)", "leaky");
    ASSERT_TRUE(ret && err);
    for (QelCode *c : {ret, err}) {
        patch(c, QEL_OP_CONST, t_const);
        patch(c, QEL_OP_RETURN, t_return);
        patch(c, QEL_OP_RAISE, t_raise);
        patch(c, QEL_OP_DUP, t_push_try);
    }
    for (QelCode *c : {ret, err}) {
        auto drive_once = [c] {
            QelContext *ctx = make_context(c);
            if (!ctx) return;
            QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
            Py_XDECREF(r.val);
            PyErr_Clear();
            Py_DECREF(ctx);
        };
        Py_ssize_t grew = block_growth(drive_once, 10000, 200);
        EXPECT_LT(grew, 50) << PyUnicode_AsUTF8(c->name);
    }
    Py_DECREF(ret);
    Py_DECREF(err);
}

// ---------------------------------------------------------------------------
// Unpacking

TEST_F(Eval, PopUnpackSequence) {
    struct Case {
        const char *value;
        Py_ssize_t n;
        int exact;
        const char *error;  // NULL: succeeds
    } cases[] = {
        {"[1, 2]", 2, 1, nullptr},
        {"(1, 2, 3)", 2, 0, nullptr},
        {"[1]", 2, 0, "UNPACK: expected at least 2 elements, got 1"},
        {"(1, 2, 3)", 2, 1, "UNPACK: expected 2 elements, got 3"},
        {"(i for i in range(3))", 2, 1, "UNPACK: expected 2 elements, got more"},
        {"(i for i in range(1))", 2, 1, "UNPACK: expected 2 elements, got 1"},
        {"(i for i in range(2))", 2, 1, nullptr},
        {"range(3)", 2, 0, nullptr},
        {"5", 1, 1, "UNPACK: cannot unpack non-iterable int object"},
        {"5", 1, 0, "UNPACK: cannot unpack non-iterable int object"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        PyObject *v = py_eval(c.value);
        ASSERT_NE(v, nullptr);
        QelSegment *seg = nullptr;
        QelEvalState es{};
        es.block = &seg;
        ASSERT_EQ(QelStack_PUSH(&seg, v), 0);
        PyObject *out = QelEvalState_PopUnpackSequence(&es, c.n, c.exact, "UNPACK");
        EXPECT_EQ(seg->len, 0u);
        if (c.error) {
            EXPECT_EQ(out, nullptr);
            EXPECT_EQ(take_message(), c.error);
        } else {
            ASSERT_NE(out, nullptr);
            EXPECT_TRUE(PyList_Check(out) || PyTuple_Check(out));
            Py_DECREF(out);
        }
        QelStack_Release(seg);
    }
}

}  // namespace
