// C-level tests of the opcode metadata that Python cannot see: the tables,
// cache counts, the extent pairs and their lookups, the opcode groups, the
// handler table (each opcode's own handler, a TAIL_CALL sharing its CALL's)
// and the op result kinds.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "eval.h"
#include "opcode/handlers.h"
#include "opcodes.h"
#include "support.h"

namespace {

// Indexes without a range check, as cache_of does, so callers must pass 0 to 316.
const char *name_of(int op) { return opcode_names[op]; }
int cache_of(int op) { return opcode_styles[op].cache; }

TEST(OpcodeTables, Range) {
    // 317 is the first number past the table. 65536 would become 0, a valid opcode, if the check
    // first cut its argument to the 16 bits of QelOpCode, and the negative values would pass a
    // check that tests only the upper bound.
    for (int op : {317, 318, 1000, 65535, 65536, -1, -317, INT_MIN, INT_MAX}) {
        EXPECT_FALSE(qel_opcode_valid(op)) << op;
    }
    EXPECT_TRUE(qel_opcode_valid(0));
    EXPECT_TRUE(qel_opcode_valid(316));
}

TEST(OpcodeTables, SpotValues) {
    // Checking both ends of the table catches a missing or extra row, which would shift the names
    // after it.
    EXPECT_STREQ(opcode_names[0], "NOOP");
    EXPECT_STREQ(opcode_names[316], "THEEND");
    EXPECT_STREQ(opcode_names[QEL_OP_TAIL_CALL_VAR_ATTR_NAMES], "TAIL_CALL_VAR_ATTR_NAMES");
    // COMPILE is style 0, so a zero-filled row would look the same; the group test below therefore
    // checks that exactly opcodes 1 and 2 have this style.
    EXPECT_EQ(opcode_styles[QEL_OP_LABEL].style, QEL_STYLE_COMPILE);
    EXPECT_EQ(opcode_styles[QEL_OP_OBJECT_COMPARE].style, QEL_STYLE_CMPCOUNT);
    EXPECT_EQ(opcode_styles[QEL_OP_BUILD_KWDS].style, QEL_STYLE_PAIR_COUNT);
    QelExtraSchema s = opcode_styles[QEL_OP_CHECK_COMPARE_VAR].extra;
    EXPECT_EQ(s.f0, QEL_STYLE_CMPSRC);
    EXPECT_EQ(s.f1, QEL_STYLE_VAR);
    EXPECT_EQ(s.f2, QEL_STYLE_VAR);
    EXPECT_EQ(s.f3, QEL_STYLE_LABEL);
    // An opcode without extra operands still has a filled schema, with NOARG in the fields it
    // doesn't use.
    s = opcode_styles[QEL_OP_JUMP].extra;
    EXPECT_EQ(s.f0, QEL_STYLE_NOARG);
    EXPECT_EQ(s.f3, QEL_STYLE_NOARG);
}

TEST(OpcodeTables, EnumNumbers) {
    // The count is one more than the last opcode, THEEND at 316, and serves as the exclusive bound
    // of the loops below.
    EXPECT_EQ(QEL_OPCODE_COUNT, 317);
    EXPECT_EQ(QEL_OP_NOOP, 0);
    EXPECT_EQ(QEL_OP_ITER_NEXT_STORE_FAST, 315);
    EXPECT_EQ(QEL_OP_THEEND, 316);
    EXPECT_EQ(QEL_STYLE_COMPILE, 0);
    EXPECT_EQ(QEL_STYLE_CMPSRC, 14);
    EXPECT_EQ(QEL_STYLE_OPERAND, 15);
    EXPECT_EQ(QEL_OPSTYLE_COUNT, 16);
    EXPECT_EQ(QEL_OPERAND_MATRIX_MULTIPLY, 11);
    EXPECT_EQ(QEL_OPERAND_POWER, 12);
    EXPECT_EQ(QEL_OPERAND_COUNT, 13);
    EXPECT_EQ(QEL_COMPARE_IS_NOT, 7);
    EXPECT_EQ(QEL_COMPARE_IS_SUBCLASS, 11);
    EXPECT_EQ(QEL_COMPARE_COUNT, 12);
    EXPECT_EQ(QEL_EXT_TRY, 0);
    EXPECT_EQ(QEL_EXT_CC, 3);
    EXPECT_EQ(QEL_EXT_FOREACH, 9);
    EXPECT_EQ(QEL_EXT_PARAM, 12);
    EXPECT_EQ(sizeof(QelExtentKind), 4u);
    // 317 opcodes don't fit in one byte, so two is the smallest width that holds them.
    EXPECT_EQ(sizeof(QelOpCode), 2u);
}

TEST(OpcodeCaches, SpotValues) {
    struct Case {
        QelOpCode op;
        int cache;
    };
    // Many rows pair close relatives whose counts differ, such as VAR_ATTR with 1 and
    // VAR_ATTR_CLEAR with 0, so a count can't be inferred from a similar name. FAST_ATTR_INPLACE
    // is the one opcode with two slots, as the totals below confirm.
    const Case cases[] = {
        {QEL_OP_NOOP, 0},
        {QEL_OP_CHECK_COMPARE, 1},
        {QEL_OP_CHECK_COMPARE_VAR, 0},
        {QEL_OP_VAR_ATTR, 1},
        {QEL_OP_VAR_ATTR_CLEAR, 0},
        {QEL_OP_VAR_ATTR_INPLACE, 1},
        {QEL_OP_ITEM_VAR_INPLACE, 0},
        {QEL_OP_FAST_INPLACE, 1},
        {QEL_OP_FAST_ATTR_INPLACE, 2},
        {QEL_OP_ITEM_STORE_FAST, 1},
        {QEL_OP_ITEM_FAST_CLEAR, 0},
        {QEL_OP_FAST_ITEM_CONST_INPLACE_CONST, 1},
        {QEL_OP_FAST_ITEM_FAST_REF, 0},
        {QEL_OP_ATTR, 1},
        {QEL_OP_ATTR_CLEAR, 0},
        {QEL_OP_ITEM_INPLACE, 1},
        {QEL_OP_CALL, 0},
        {QEL_OP_CALL_ATTR, 1},
        {QEL_OP_CALL_VAR_ATTR_STAR, 1},
        {QEL_OP_TAIL_CALL_FAST_ATTR_NAMES, 1},
        {QEL_OP_TAIL_CALL_FAST_STAR, 0},
        {QEL_OP_PUSH_FOREACH, 1},
        {QEL_OP_PUSH_COLLECT, 0},
        {QEL_OP_PUSH_LOOP, 1},
        {QEL_OP_PUSH_TRY, 0},
        {QEL_OP_OBJECT_COMPARE, 1},
        {QEL_OP_OBJECT_COMPARE_VAR, 0},
        {QEL_OP_PUSH_PROMPT, 1},
        {QEL_OP_PUSH_CC, 1},
        {QEL_OP_PUSH_SHIFT, 0},
        {QEL_OP_MATCH_CASE, 1},
        {QEL_OP_VAR_OPERAND_CONST, 0},
        {QEL_OP_FAST_OPERAND_FAST, 1},
        {QEL_OP_THEEND, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(name_of(c.op));
        EXPECT_EQ(cache_of(c.op), c.cache);
    }
}

TEST(OpcodeCaches, Totals) {
    int by_count[3] = {0, 0, 0};
    int total = 0;
    for (int op = 0; op < QEL_OPCODE_COUNT; ++op) {
        int n = cache_of(op);
        // These bounds must be fatal: n indexes by_count, which has three elements.
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 2);
        by_count[n]++;
        total += n;
    }
    EXPECT_EQ(by_count[0], 237);
    EXPECT_EQ(by_count[1], 79);
    EXPECT_EQ(by_count[2], 1);
    // The figures agree with each other: 237 + 79 + 1 = 317 opcodes, and 79 * 1 + 1 * 2 = 81
    // slots. Changing one opcode's cache count means updating the total and two of the three
    // counts.
    EXPECT_EQ(total, 81);
    // A TAIL_CALL opcode owns the same slots as its CALL opcode.
    for (int op = QEL_TAIL_CALL_FIRST; op <= QEL_TAIL_CALL_LAST; ++op) {
        // For example, opcode 231 is compared with 231 - 18 = 213.
        EXPECT_EQ(cache_of(op), cache_of(qel_opcode_call_of(op)))
            << name_of(op);
    }
}

TEST(ExtentPairs, Rows) {
    struct Row {
        QelOpCode push, pop;
        QelExtentKind kind;
        int discardable;
    };
    // Rows follow the order of extent_pairs, which isn't the order of the kind numbers: CC is in
    // row 5 but has kind 3. A new pair needs an entry at the same index here and in numbers.
    const Row rows[QEL_EXTENT_PAIR_COUNT] = {
        {QEL_OP_PUSH_TRY, QEL_OP_POP_TRY, QEL_EXT_TRY, 0},
        {QEL_OP_PUSH_LOOP, QEL_OP_POP_LOOP, QEL_EXT_LOOP, 1},
        {QEL_OP_PUSH_FINALLY, QEL_OP_POP_FINALLY, QEL_EXT_FINALLY, 0},
        {QEL_OP_PUSH_PROMPT, QEL_OP_POP_PROMPT, QEL_EXT_PROMPT, 0},
        {QEL_OP_PUSH_SHIFT, QEL_OP_POP_SHIFT, QEL_EXT_SHIFT, 0},
        {QEL_OP_PUSH_CC, QEL_OP_POP_CC, QEL_EXT_CC, 0},
        {QEL_OP_PUSH_WITH, QEL_OP_POP_WITH, QEL_EXT_WITH, 0},
        {QEL_OP_PUSH_DYN_WITH, QEL_OP_POP_DYN_WITH, QEL_EXT_DYN_WITH, 0},
        {QEL_OP_PUSH_NS, QEL_OP_POP_NS, QEL_EXT_NS, 1},
        {QEL_OP_PUSH_COLLECT, QEL_OP_POP_COLLECT, QEL_EXT_COLLECT, 0},
        {QEL_OP_PUSH_WIND, QEL_OP_POP_WIND, QEL_EXT_WIND, 0},
        {QEL_OP_PUSH_FOREACH, QEL_OP_POP_FOREACH, QEL_EXT_FOREACH, 1},
        {QEL_OP_PUSH_PARAM, QEL_OP_POP_PARAM, QEL_EXT_PARAM, 0},
    };
    // The numbers of the pairs, as fixed for the bytecode format.
    const int numbers[QEL_EXTENT_PAIR_COUNT][2] = {
        {256, 268}, {254, 264}, {253, 263}, {289, 290}, {291, 292}, {293, 294}, {250, 261},
        {251, 262}, {255, 267}, {252, 266}, {296, 297}, {249, 265}, {298, 299},
    };
    for (int i = 0; i < QEL_EXTENT_PAIR_COUNT; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(extent_pairs[i].push_op, rows[i].push);
        EXPECT_EQ(extent_pairs[i].pop_op, rows[i].pop);
        EXPECT_EQ(extent_pairs[i].kind, rows[i].kind);
        EXPECT_EQ(extent_pairs[i].discardable, rows[i].discardable);
        // The names alone would still match after a renumbering, since table and enum would move
        // together; the literal numbers catch that. Row 0, for instance, fixes PUSH_TRY at 256 and
        // POP_TRY at 268.
        EXPECT_EQ(extent_pairs[i].push_op, numbers[i][0]);
        EXPECT_EQ(extent_pairs[i].pop_op, numbers[i][1]);
    }
    // Every extent kind has exactly one pair.
    std::set<int> kinds;
    // A kind used by two pairs would enter the set once and leave it too small.
    for (const ExtentOpPair &p : extent_pairs) kinds.insert(p.kind);
    EXPECT_EQ(kinds.size(), static_cast<size_t>(QEL_EXTENT_KIND_COUNT));
}

TEST(ExtentPairs, Lookups) {
    // Runs one step past each end, so the lookups must also accept -1 and 317 and report no pair.
    for (int op = -1; op <= QEL_OPCODE_COUNT; ++op) {
        SCOPED_TRACE(op);
        const ExtentOpPair *opens = qel_extent_pair_for_push(op);
        const ExtentOpPair *closes = qel_extent_pair_for_pop(op);
        EXPECT_FALSE(opens && closes);
        // 0 means that op closes nothing. It is also the number of NOOP, which opens no extent, so
        // the answer stays unambiguous.
        EXPECT_EQ(push_for_pop(op), closes ? closes->push_op : 0);
        EXPECT_EQ(discardable_for_push(op), opens ? opens->discardable : 0);
        if (opens) EXPECT_EQ(opens->push_op, op);
        if (closes) EXPECT_EQ(closes->pop_op, op);
    }
    EXPECT_EQ(push_for_pop(QEL_OP_POP_TRY), QEL_OP_PUSH_TRY);
    // The lookup works in one direction only: given an opening opcode it answers 0, not the opcode
    // itself.
    EXPECT_EQ(push_for_pop(QEL_OP_PUSH_TRY), 0);
    EXPECT_EQ(push_for_pop(QEL_OP_CLEAR_TRY), 0);
    EXPECT_EQ(discardable_for_push(QEL_OP_PUSH_LOOP), 1);
    EXPECT_EQ(discardable_for_push(QEL_OP_PUSH_NS), 1);
    EXPECT_EQ(discardable_for_push(QEL_OP_PUSH_FOREACH), 1);
    EXPECT_EQ(discardable_for_push(QEL_OP_PUSH_TRY), 0);
    // The LOOP pair is discardable, but the question is answered only for its push opcode; the pop
    // gets 0.
    EXPECT_EQ(discardable_for_push(QEL_OP_POP_LOOP), 0);
    // The CLEAR opcodes neither open nor close an extent.
    for (int op = QEL_OP_CLEAR_FINALLY; op <= QEL_OP_CLEAR_TRY; ++op) {
        EXPECT_EQ(qel_extent_pair_for_push(op), nullptr) << name_of(op);
        EXPECT_EQ(qel_extent_pair_for_pop(op), nullptr) << name_of(op);
    }
}

// The members of a group among all opcodes (and a few out-of-range numbers).
template <typename Pred>
static std::set<int> members_of(Pred pred) {
    // The predicate is also called with -2, -1, 317 and 318, so it must do its own range check
    // before it reads a table.
    std::set<int> out;
    for (int op = -2; op <= QEL_OPCODE_COUNT + 1; ++op) {
        if (pred(op)) out.insert(op);
    }
    return out;
}

TEST(OpcodeGroups, Members) {
    EXPECT_EQ(members_of(qel_opcode_is_pseudo), (std::set<int>{1, 2}));
    // The validity test has to come first: && then keeps out-of-range numbers from indexing
    // opcode_styles.
    EXPECT_EQ(members_of([](int op) { return qel_opcode_valid(op) && opcode_styles[op].style == QEL_STYLE_COMPILE; }),
              (std::set<int>{1, 2}));
    EXPECT_EQ(members_of(qel_opcode_yields), (std::set<int>{21, 23, 24, 112, 174}));
    EXPECT_EQ(members_of(qel_opcode_is_iter_step), (std::set<int>{25, 314, 315}));
    std::set<int> tails;
    for (int op = 231; op <= 248; ++op) tails.insert(op);
    EXPECT_EQ(members_of(qel_opcode_is_tail_call), tails);
    EXPECT_EQ(QEL_TAIL_CALL_COUNT, 18);
    for (int op = 231; op <= 248; ++op) {
        int call = qel_opcode_call_of(op);
        // The two blocks are parallel and adjacent: 231 maps to 213 and 248 to 230, just below the
        // first tail call. An opcode inserted into one block without its partner breaks this fixed
        // distance.
        EXPECT_EQ(call, op - 18);
        EXPECT_EQ(std::string("TAIL_") + name_of(call), name_of(op));
    }
    // An opcode that isn't a tail call maps to itself, so callers needn't test for the group
    // first.
    EXPECT_EQ(qel_opcode_call_of(QEL_OP_CALL), QEL_OP_CALL);
    EXPECT_EQ(qel_opcode_call_of(QEL_OP_PUSH_FOREACH), QEL_OP_PUSH_FOREACH);
}

TEST(HandlerTable, EntriesAndSharing) {
    std::set<QelThreadFn> distinct;
    for (int op = 0; op < QEL_OPCODE_COUNT; ++op) {
        SCOPED_TRACE(name_of(op));
        ASSERT_NE(qel_op_handlers[op], nullptr);
        if (qel_opcode_is_tail_call(op)) {
            EXPECT_EQ(qel_op_handlers[op], qel_op_handlers[qel_opcode_call_of(op)]);
        }
        distinct.insert(qel_op_handlers[op]);
    }
    // 317 opcodes less the 18 tail calls that borrow a handler gives 299, so no other two opcodes
    // may share one. A new opcode with its own handler raises this number.
    EXPECT_EQ(distinct.size(), 299u);
    // Entries are the named handlers.
    EXPECT_EQ(qel_op_handlers[QEL_OP_NOOP], &op_NOOP);
    EXPECT_EQ(qel_op_handlers[QEL_OP_CONST], &op_CONST);
    EXPECT_EQ(qel_op_handlers[QEL_OP_THEEND], &op_THEEND);
    // The tail form has no handler of its own in the table; its entry is the address of the CALL
    // handler.
    EXPECT_EQ(qel_op_handlers[QEL_OP_TAIL_CALL], &op_CALL);
    EXPECT_EQ(qel_op_handlers[QEL_OP_TAIL_CALL_FAST_ATTR_STAR], &op_CALL_FAST_ATTR_STAR);
}

TEST(OpResult, Kinds) {
    EXPECT_EQ(QEL_RES_NORMAL, 0u);
    EXPECT_EQ(QEL_RES_REPROLOGUE, 1u);
    EXPECT_EQ(QEL_RES_YIELD, 2u);
    EXPECT_EQ(QEL_RES_AWAIT, 3u);
    EXPECT_EQ(QEL_RES_RETURN, 4u);
    EXPECT_EQ(QEL_RES_RAISE, 5u);
    EXPECT_EQ(QEL_RES_CONTROL_RETURNED, 6u);
    EXPECT_EQ(QEL_RES_DISPATCH, 7u);
    EXPECT_EQ(QEL_RES_POLL, 8u);
    EXPECT_EQ(QEL_RES_FATAL, 9u);
    EXPECT_EQ(sizeof(QelOpResultKind), 4u);
    // The whole result is two pointers wide, 16 bytes on a 64-bit platform, including the 4-byte
    // kind and any padding; another pointer-sized field would break this.
    EXPECT_EQ(sizeof(QelOpResult), 2 * sizeof(void *));
}

}  // namespace
