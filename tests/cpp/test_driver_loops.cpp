// C-level tests of BREAK and CONTINUE against loop and for-each nodes.
//
// The extent opcodes that push and pop those nodes, and the first iteration
// step of a for-each, are not this unit's: the tests give those rows test
// handlers (codes are built with protect=False so that `fn` can be
// overwritten). Everything else runs the real handlers, so the CONTINUE fast
// path, its fused for-each step and the loop walk are the ones under test.
#include <gtest/gtest.h>

#include <string>

#include "bytecode.h"
#include "dynchain.h"
#include "eval.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "namespace.h"
#include "opcode/frame_ns.h"
#include "stack.h"
#include "support.h"

namespace {

using qel_test::as_code;
using qel_test::patch;
using qel_test::py_eval_after;
using qel_test::repr_of;
using qel_test::take_message;

// The rows helpers of the programs below, in Python.
const char *const PRELUDE = R"(
import qelvani.lib as lib
O = lib.OpCode
EQ = (O.OBJECT_COMPARE, (lib.Compare.EQ << 8) | 2)
ADD = (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2)
SPEC = lib.NamespaceSpec('t', ('i', 'x', 'acc'), ())
def make(rows):
    return lib.Code(SPEC, rows, 't', 'loops.qel', protect=False)
class Once:
    # An iterator whose next raises StopIteration itself after one item.
    def __init__(self):
        self.n = 0
    def __iter__(self):
        return self
    def __next__(self):
        if self.n:
            raise StopIteration
        self.n = 1
        return 7
def counting(continue_rows):
    # i = 0; loop { if i == 3: break i; i = i + 1; <continue_rows> }
    return make([
        (O.CONST, 0), (O.VAR_STORE, 'i'),
        (O.PUSH_LOOP, None),
        (O.VAR, 'i'), (O.CONST, 3), EQ, (O.JUMP_FALSE, 'go'),
        (O.VAR, 'i'), (O.BREAK, 1),
        (O.LABEL, 'go'),
        (O.VAR, 'i'), (O.CONST, 1), ADD, (O.VAR_STORE, 'i'),
        *continue_rows,
        (O.POP_LOOP, None),
        (O.RETURN, 1),
    ])
)";

QelCode *make_code(const char *expr) { return as_code(py_eval_after(PRELUDE, expr)); }

// The pop instruction of the innermost extent of `kind` around `op`.
uint32_t pop_pc_of(QelEvalState *es, const QelOp *op, uint32_t kind) {
    PyObject *code = reinterpret_cast<PyObject *>(es->code);
    return qel_extent_desc(code, qel_extent_find(code, op->pc, kind))->pop_pc;
}

// PUSH_LOOP: a LOOP node breaking past its pop and continuing after its push.
QelOpResult t_push_loop(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    QelDynNode *node = qel_dyn_push_loop(es, pop_pc_of(es, op, QEL_EXT_LOOP) + 1, op->pc + 1u);
    if (!node) QEL_EXIT_RAISE_SYNCED(es);
    node->u.loop.result = Py_NewRef(Py_None);
    QEL_DISPATCH_NEXT(es, insn);
}

// The for-each's iterator is bound as this kind of request.
uint8_t g_force_kind = 0;

// PUSH_FOREACH: pops the iterable and pushes a FOREACH node over its iterator.
QelOpResult t_push_foreach(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    PyObject *iterable = QelStack_PopRef(es->block);
    if (!iterable) QEL_EXIT_RAISE_SYNCED(es);
    PyObject *iter = g_force_kind ? Py_NewRef(iterable) : PyObject_GetIter(iterable);
    Py_DECREF(iterable);
    if (!iter) QEL_EXIT_RAISE_SYNCED(es);
    QelDynNode *node =
        qel_dyn_push_foreach(es, pop_pc_of(es, op, QEL_EXT_FOREACH) + 1, op->pc + 1u);
    if (!node) {
        Py_DECREF(iter);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    qel_dyn_iter_request_bind_iter(&node->u.foreach.req, iter);
    if (g_force_kind) node->u.foreach.req.kind = g_force_kind;
    QEL_DISPATCH_NEXT(es, insn);
}

// What the last POP_FOREACH found on its node: the exhausted flag and the
// exhaustion target the fused step recorded (its pc relative to the pop's).
int g_exhausted = -1;
int64_t g_else_from_pop = 0;

// POP_LOOP and POP_FOREACH: pop the node, push its result.
QelOpResult t_pop_loop(QelEvalState *es, void *insn, PyObject *) {
    qel_eval_sync_pc(es, insn);
    QelDynNode *node = es->dyn_top;
    if (node->kind == QEL_DYN_FOREACH) {
        g_exhausted = node->u.foreach.exhausted;
        g_else_from_pop = int64_t(node->u.foreach.iter_next_else_pc) -
                          int64_t(static_cast<QelOp *>(insn)->pc);
    }
    PyObject *result = Py_NewRef(node->u.loop.result ? node->u.loop.result : Py_None);
    int rc = node->kind == QEL_DYN_LOOP ? qel_dyn_pop_loop(es, node) : qel_dyn_pop_foreach(es, node);
    if (rc < 0) {
        Py_DECREF(result);
        QEL_EXIT_RAISE_SYNCED(es);
    }
    if (qel_stack_push_steal_fast(es->block, result) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// The first iteration step of a for-each (the later ones are CONTINUE's):
// ITER_NEXT pushes the item, ITER_NEXT_STORE_VAR stores it under its name;
// the end jumps to the step's exhaustion target. With g_fake_first the
// step pretends an item (None) without touching the iterator.
int g_first_steps = 0;
bool g_fake_first = false;
QelOpResult t_first_step(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    g_first_steps++;
    QelDynNode *node = es->dyn_top;
    PyObject *item = g_fake_first ? Py_NewRef(Py_None) : PyIter_Next(node->u.foreach.req.iter);
    bool store = op->op == QEL_OP_ITER_NEXT_STORE_VAR;
    if (!item) {
        if (PyErr_Occurred()) QEL_EXIT_RAISE_SYNCED(es);
        node->u.foreach.exhausted = 1;
        QelOp *end = store ? op->u.row->f[1].target : op->u.target;
        QEL_DISPATCH_OP(es, end);
    }
    int rc = store ? frame_ns_store(es, op->u.row->f[0].obj, item) : 0;
    if (store) {
        Py_DECREF(item);
    } else {
        rc = qel_stack_push_steal_fast(es->block, item);
    }
    if (rc < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

// PUSH_TRY: a TRY node whose handler is the instruction of its label.
QelOpResult t_push_try(QelEvalState *es, void *insn, PyObject *) {
    QelOp *op = static_cast<QelOp *>(insn);
    qel_eval_sync_pc(es, insn);
    if (!qel_dyn_push_try(es, op->u.target->pc)) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}

void patch_extents(QelCode *code) {
    patch(code, QEL_OP_PUSH_LOOP, t_push_loop);
    patch(code, QEL_OP_POP_LOOP, t_pop_loop);
    patch(code, QEL_OP_PUSH_FOREACH, t_push_foreach);
    patch(code, QEL_OP_POP_FOREACH, t_pop_loop);
    patch(code, QEL_OP_ITER_NEXT, t_first_step);
    patch(code, QEL_OP_ITER_NEXT_STORE_VAR, t_first_step);
    patch(code, QEL_OP_PUSH_TRY, t_push_try);
}

// Runs the code to its end in a fresh namespace of its spec; the result
// (new reference) or NULL with the error left pending.
PyObject *run(QelCode *code) {
    PyObject *ns = QelNamespace_FromSpec(reinterpret_cast<PyObject *>(code->nspec), nullptr);
    if (!ns) return nullptr;
    QelDynFrame *frame = qel_dynframe_new(nullptr, code, ns);
    if (!frame) return nullptr;
    QelContext *ctx = QelContext_New(frame);
    if (!ctx) return nullptr;
    QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
    Py_DECREF(ctx);
    if (r.kind == QEL_RES_RETURN) return r.val;
    Py_XDECREF(r.val);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_AssertionError, "drive ended without a value");
    return nullptr;
}

class DriverLoops : public testing::Test {
  protected:
    void SetUp() override {
        g_first_steps = 0;
        g_fake_first = false;
        g_force_kind = 0;
    }
    void TearDown() override { EXPECT_EQ(PyErr_Occurred(), nullptr); }

    // Runs the program the expression builds; its result's repr, or
    // "error: <message>".
    std::string outcome(const char *expr) {
        QelCode *code = make_code(expr);
        if (!code) return "no code";
        patch_extents(code);
        PyObject *r = run(code);
        Py_DECREF(code);
        if (!r) return "error: " + take_message();
        std::string s = repr_of(r);
        Py_DECREF(r);
        return s;
    }
};

TEST_F(DriverLoops, BreakAndContinueValues) {
    struct Case {
        const char *expr;
        const char *want;
    } cases[] = {
        // CONTINUE at the chain top, BREAK through the loop walk.
        {"counting([(O.CONTINUE, 0)])", "3"},
        {"counting([(O.CONST, 'x'), (O.CONTINUE, 1)])", "3"},
        // Break values of each count.
        {"make([(O.PUSH_LOOP, None), (O.BREAK, 0), (O.POP_LOOP, None), (O.RETURN, 1)])",
         "None"},
        {"make([(O.PUSH_LOOP, None), (O.CONST, 5), (O.BREAK, 1), (O.POP_LOOP, None), "
         "(O.RETURN, 1)])",
         "5"},
        {"make([(O.PUSH_LOOP, None), (O.CONST, 1), (O.CONST, 2), (O.BREAK, 2), "
         "(O.POP_LOOP, None), (O.RETURN, 1)])",
         "(1, 2)"},
        // Underruns name the opcode.
        {"make([(O.PUSH_LOOP, None), (O.BREAK, 1), (O.POP_LOOP, None), (O.RETURN, 1)])",
         "error: BREAK pop underrun"},
        {"make([(O.PUSH_LOOP, None), (O.CONST, 1), (O.BREAK, 2), (O.POP_LOOP, None), "
         "(O.RETURN, 1)])",
         "error: BREAK PopTail underrun"},
        {"make([(O.PUSH_LOOP, None), (O.CONTINUE, 1), (O.POP_LOOP, None), (O.RETURN, 1)])",
         "error: CONTINUE pop underrun"},
        {"make([(O.PUSH_LOOP, None), (O.CONST, 1), (O.CONTINUE, 2), (O.POP_LOOP, None), "
         "(O.RETURN, 1)])",
         "error: CONTINUE PopTail underrun"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(outcome(c.expr), c.want);
    }
}

TEST_F(DriverLoops, ContinueValueIsTheLoopResult) {
    // Leaving by a jump to the pop gives the value of the last CONTINUE:
    // after three iterations (3, 'x'); with CONTINUE 0 the result is None.
    const char *tuple = R"(make([
        (O.CONST, 0), (O.VAR_STORE, 'i'),
        (O.PUSH_LOOP, None),
        (O.VAR, 'i'), (O.CONST, 3), EQ, (O.JUMP_TRUE, 'end'),
        (O.VAR, 'i'), (O.CONST, 1), ADD, (O.VAR_STORE, 'i'),
        (O.VAR, 'i'), (O.CONST, 'x'), (O.CONTINUE, 2),
        (O.LABEL, 'end'),
        (O.POP_LOOP, None),
        (O.RETURN, 1)]))";
    EXPECT_EQ(outcome(tuple), "(3, 'x')");
    const char *none = R"(make([
        (O.CONST, 0), (O.VAR_STORE, 'i'),
        (O.PUSH_LOOP, None),
        (O.VAR, 'i'), (O.CONST, 3), EQ, (O.JUMP_TRUE, 'end'),
        (O.VAR, 'i'), (O.CONST, 1), ADD, (O.VAR_STORE, 'i'),
        (O.CONTINUE, 0),
        (O.LABEL, 'end'),
        (O.POP_LOOP, None),
        (O.RETURN, 1)]))";
    EXPECT_EQ(outcome(none), "None");
}

TEST_F(DriverLoops, ContinueEmptiesTheLoopSegment) {
    // Values left in the loop's segment by an iteration are dropped by the
    // CONTINUE; a break after the third iteration sees only its own value.
    const char *expr = "counting([(O.CONST, 'junk'), (O.CONST, 'more'), (O.CONTINUE, 0)])";
    EXPECT_EQ(outcome(expr), "3");
}

TEST_F(DriverLoops, ContinueThroughATryTakesTheWalk) {
    // The TRY node lies above the loop, so CONTINUE unlinks it through the
    // loop walk; each iteration pushes a new one.
    const char *expr = R"(counting([
        (O.PUSH_TRY, 'h'), (O.CONTINUE, 0),
        (O.LABEL, 'h'), (O.POP_TRY, None)]))";
    EXPECT_EQ(outcome(expr), "3");
}

TEST_F(DriverLoops, OutsideALoop) {
    EXPECT_EQ(outcome("make([(O.BREAK, 0), (O.RETURN_CONST, None)])"),
              "error: break outside loop");
    EXPECT_EQ(outcome("make([(O.CONTINUE, 0), (O.RETURN_CONST, None)])"),
              "error: continue outside loop");
}

TEST_F(DriverLoops, ContinuePollsForSignals) {
    // A timer signal whose handler raises arrives while the loop runs; the
    // CONTINUE fast path tests the breaker word, so the handler runs there
    // and its error ends the loop long before the count is reached. The
    // code is assembled before the timer is armed, so the tick cannot land
    // in the assembly instead.
    QelCode *code = make_code(R"(make([
        (O.CONST, 0), (O.VAR_STORE, 'i'),
        (O.PUSH_LOOP, None),
        (O.VAR, 'i'), (O.CONST, 1), ADD, (O.VAR_STORE, 'i'),
        (O.VAR, 'i'), (O.CONST, 100000000), EQ, (O.JUMP_FALSE, 'go'),
        (O.VAR, 'i'), (O.BREAK, 1),
        (O.LABEL, 'go'),
        (O.CONTINUE, 0),
        (O.POP_LOOP, None),
        (O.RETURN, 1)]))");
    ASSERT_NE(code, nullptr) << take_message();
    patch_extents(code);
    PyObject *ok = py_eval_after(R"(
import signal
def tick(sig, frame):
    raise KeyError('tick')
signal.signal(signal.SIGALRM, tick)
signal.setitimer(signal.ITIMER_REAL, 0.02)
)", "True");
    ASSERT_EQ(ok, Py_True);
    Py_DECREF(ok);
    PyObject *r = run(code);
    Py_DECREF(code);
    std::string got = r ? repr_of(r) : "error: " + take_message();
    Py_XDECREF(r);
    PyObject *reset = py_eval_after(R"(
import signal
signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_DFL)
)", "True");
    Py_XDECREF(reset);
    EXPECT_EQ(got, "error: 'tick'");
}

const char *const SUM = R"(make([
    (O.CONST, 0), (O.VAR_STORE, 'acc'),
    (O.CONST, ITEMS),
    (O.PUSH_FOREACH, None),
    STEP,
    (O.VAR, 'acc'), (O.VAR, 'x'), ADD, (O.VAR_STORE, 'acc'),
    (O.CONTINUE, 0),
    (O.LABEL, 'end'),
    (O.POP_FOREACH, None),
    (O.POP, 1),
    (O.VAR, 'acc'), (O.RETURN, 1)]))";

std::string sum_program(const char *items, const char *step) {
    std::string s = SUM;
    s.replace(s.find("ITEMS"), 5, items);
    s.replace(s.find("STEP"), 4, step);
    return s;
}

TEST_F(DriverLoops, ForeachFusedStep) {
    const char *push = "(O.ITER_NEXT, 'end'), (O.VAR_STORE, 'x')";
    const char *store = "(O.ITER_NEXT_STORE_VAR, ('x', 'end', 0, 0))";
    struct Case {
        const char *items;
        const char *want;
    } cases[] = {
        {"[1, 2, 3]", "6"},
        {"[]", "0"},
        {"range(100)", "4950"},
        {"(x for x in (5, 6))", "11"},
    };
    for (const char *step : {push, store}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(step) + " over " + c.items);
            g_first_steps = 0;
            g_exhausted = -1;
            g_else_from_pop = 99;
            EXPECT_EQ(outcome(sum_program(c.items, step).c_str()), c.want);
            // Only the first step was dispatched; CONTINUE did the others,
            // and the end was found by the step that jumped to the label
            // right at the pop, with the node marked exhausted.
            EXPECT_EQ(g_first_steps, 1);
            EXPECT_EQ(g_exhausted, 1);
            bool empty = std::string(c.items) == "[]";
            if (!empty) EXPECT_EQ(g_else_from_pop, 0);
        }
    }
}

TEST_F(DriverLoops, ForeachStepErrors) {
    // An iterator that fails, and an object accepted as a host iterator
    // whose type has no next slot.
    const char *push = "(O.ITER_NEXT, 'end'), (O.VAR_STORE, 'x')";
    EXPECT_EQ(outcome(sum_program("(1 // x for x in (1, 0))", push).c_str()),
              "error: integer division or modulo by zero");
    g_fake_first = true;
    g_force_kind = QEL_IREQ_KIND_SYNC;
    EXPECT_EQ(outcome(sum_program("[1, 2]", "(O.ITER_NEXT, 'end'), (O.POP, 1), "
                                              "(O.CONST, 0), (O.VAR_STORE, 'x')")
                          .c_str()),
              "error: not an iterator");
}

TEST_F(DriverLoops, StopIterationFromTheIteratorEndsTheLoop) {
    // A next slot that raises StopIteration itself is an end, not an error.
    const char *push = "(O.ITER_NEXT, 'end'), (O.VAR_STORE, 'x')";
    EXPECT_EQ(outcome(sum_program("Once()", push).c_str()), "7");
}

}  // namespace
