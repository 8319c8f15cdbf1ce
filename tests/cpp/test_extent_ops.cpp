// C-level tests of the pop-pc memo the loop and for-each pushes keep in
// their cache slot: Python code cannot see the slot, put another kind of
// entry in it, or build a push instruction outside its extent.
#include <gtest/gtest.h>

#include <string>

#include "bytecode.h"
#include "eval/eval_state.h"
#include "opcode/extent_ops.h"
#include "support.h"

namespace {

using qel_test::as_code;
using qel_test::py_eval;
using qel_test::take_typed_message;

// A loop region at pc 1..4 inside a try region, assembled with or without
// cache slots.
QelCode *loop_code(bool cache) {
    std::string expr =
        "lib.Code(S('t', (), ()), [(O.PUSH_TRY, 'h'), (O.PUSH_LOOP, None), (O.CONST, 1),"
        " (O.BREAK, 1), (O.POP_LOOP, None), (O.LABEL, 'h'), (O.POP_TRY, None), (O.RETURN, 1)],"
        " 't', None, cache=";
    expr += cache ? "True)" : "False)";
    return as_code(py_eval(expr.c_str()));
}

class ExtentMemo : public ::testing::Test {
  protected:
    void TearDown() override {
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        PyErr_Clear();
    }
};

TEST_F(ExtentMemo, FirstLookupFillsAnEmptySlotAndLaterOnesReadIt) {
    QelCode *code = loop_code(true);
    ASSERT_NE(code, nullptr);
    QelEvalState es{};
    es.code = code;
    QelOp *push = &code->code[1];
    ASSERT_EQ(push->op, QEL_OP_PUSH_LOOP);
    ASSERT_NE(push->slot, nullptr);
    EXPECT_EQ(push->slot->kind, QEL_CACHE_EMPTY);
    EXPECT_EQ(qel_extent_pop_pc(&es, push, QEL_EXT_LOOP, "PUSH_LOOP"), 4u);
    EXPECT_EQ(push->slot->kind, QEL_CACHE_TARGET);
    EXPECT_EQ(push->slot->u.target.pop_pc, 4u);
    // The memo answers without the table: a planted pc comes back as it is.
    push->slot->u.target.pop_pc = 77;
    EXPECT_EQ(qel_extent_pop_pc(&es, push, QEL_EXT_LOOP, "PUSH_LOOP"), 77u);
    Py_DECREF(code);
}

TEST_F(ExtentMemo, ASlotOfAnotherKindIsLeftAloneAndTheTableReadEachTime) {
    QelCode *code = loop_code(true);
    ASSERT_NE(code, nullptr);
    QelEvalState es{};
    es.code = code;
    QelOp *push = &code->code[1];
    push->slot->kind = QEL_CACHE_FIELD;  // holds no references
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(qel_extent_pop_pc(&es, push, QEL_EXT_LOOP, "PUSH_LOOP"), 4u);
        EXPECT_EQ(push->slot->kind, QEL_CACHE_FIELD);
    }
    push->slot->kind = QEL_CACHE_EMPTY;
    Py_DECREF(code);
}

TEST_F(ExtentMemo, WithoutASlotOrAnEnclosingExtent) {
    QelCode *code = loop_code(false);
    ASSERT_NE(code, nullptr);
    QelEvalState es{};
    es.code = code;
    QelOp *push = &code->code[1];
    EXPECT_EQ(push->slot, nullptr);
    EXPECT_EQ(qel_extent_pop_pc(&es, push, QEL_EXT_LOOP, "PUSH_LOOP"), 4u);
    // No for-each region encloses the instruction; the error repeats.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(qel_extent_pop_pc(&es, push, QEL_EXT_FOREACH, "PUSH_FOREACH"), QEL_DYN_NO_PC);
        EXPECT_EQ(take_typed_message(), "RuntimeError: PUSH_FOREACH: no extent at this PC");
    }
    Py_DECREF(code);
}

}  // namespace
