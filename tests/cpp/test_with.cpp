// C-level tests of the with-block steps that compiled code cannot reach: the
// assembler only builds POP_WITH over its own PUSH_WITH, and a WITH node
// never holds an obligation while an exception reaches its exit step.
#include <gtest/gtest.h>

#include <string>

#include "dynchain.h"
#include "eval/eval_state.h"
#include "opcode/with_ops.h"
#include "support.h"

namespace {

using qel_test::take_exception;
using qel_test::take_typed_message;

class WithSteps : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        PyErr_Clear();
    }
};

TEST_F(WithSteps, PopWithChecksTheChainTop) {
    QelEvalState es{};
    QelDynFrame *before = nullptr;
    EXPECT_EQ(qel_with_pop(&es, &before).kind, QEL_RES_RAISE);
    EXPECT_EQ(take_typed_message(), "RuntimeError: POP_WITH: dyn_top is NULL");

    QelDynNode *loop = qel_dynloop_new(nullptr, 0, 0);
    ASSERT_NE(loop, nullptr);
    es.dyn_top = loop;
    EXPECT_EQ(qel_with_pop(&es, &before).kind, QEL_RES_RAISE);
    char expect[128];
    snprintf(expect, sizeof expect, "RuntimeError: POP_WITH: top is LOOP (expected WITH), node=%p",
             static_cast<void *>(loop));
    EXPECT_EQ(take_typed_message(), expect);
    es.dyn_top = nullptr;
    qel_dynnode_free(loop);
}

// An entered WITH node whose exit step is reached while an exception is
// pending and an obligation is already held: the exit is not called, and the
// error raised instead keeps the pending exception as its context.
TEST_F(WithSteps, ALeaveThatCannotHoldTheExceptionKeepsItAsContext) {
    QelEvalState es{};
    qel::OwnObj exit = qel::OwnObj::steal(qel_test::py_eval("lambda *a: 1/0"));
    ASSERT_TRUE(exit);
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_WITH, nullptr,
                                         QEL_DYNCAP_CATCH_RESUME | QEL_DYNCAP_THUNKS | QEL_DYNCAP_OBLIGATION);
    ASSERT_NE(node, nullptr);
    node->u.with.mgr = Py_NewRef(Py_None);
    node->u.with.enter = Py_NewRef(Py_None);
    node->u.with.exit = exit.release();
    node->u.with.name = Py_NewRef(Py_None);
    node->u.with.shot = 1;
    node->u.with.entered = 1;
    node->u.with.ob.kind = QEL_OB_VALUE;
    node->u.with.ob.u.value = PyLong_FromLong(7);

    PyErr_SetString(PyExc_KeyError, "carried");
    qel::OwnObj carried = qel::OwnObj::steal(PyErr_GetRaisedException());
    PyErr_SetRaisedException(Py_NewRef(carried.get()));
    EXPECT_EQ(qel_dynwith_leave(&es, node).kind, QEL_RES_RAISE);
    qel::OwnObj err = take_exception(PyExc_SystemError);
    ASSERT_TRUE(err);
    qel::OwnObj ctx = qel::OwnObj::steal(PyException_GetContext(err.get()));
    EXPECT_EQ(ctx.get(), carried.get());
    // The obligation is untouched and the exit never ran.
    EXPECT_EQ(node->u.with.ob.kind, QEL_OB_VALUE);
    EXPECT_EQ(node->u.with.phase, 0);
    qel_dynnode_free(node);
}

}  // namespace
