// C-level tests of the ELECTOR slots of the arithmetic and comparison sites:
// which body an election installs, how misses, declines and generic runs
// move the counters (the megamorphic switch on the 8th miss, the slot
// emptied by the 256th generic run, the next election), and the constant
// pre-decoded into the slot. Python code cannot see the slots.
#include <gtest/gtest.h>

#include <string>

#include "eval/eval_electors.h"
#include "support.h"

namespace {

// The assembled site: `code` (instruction `at` is the site) and `run`, a
// Python function running it with a and b bound.
class ElectorSlots : public ::testing::Test {
  protected:
    // The counters under test live in the slot of `code`, so one object is kept across runs; a new
    // build() replaces both members and starts from an empty slot.
    qel::OwnObj code, run;
    uint32_t at = 0;

    // An exception left pending would surface in a later test's Python calls. EXPECT_FALSE is not
    // fatal, so the clear runs after a failed check too.
    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
    }

    // Assembles `rows` (a Python expression over lib and O), the site at `index`.
    void build(const char *rows, uint32_t index) {
        // Each call of run makes a new namespace, so what carries over between calls is the state
        // inside the Code object. The coroutine is driven by hand: a single send(None) runs it to
        // the end, and its result arrives as the value of StopIteration. ADD and MUL are defined
        // here so that `rows` can use them.
        std::string stmts = std::string(qel_test::kPrelude) +
                            "SP = S(None, ('a', 'b'), (), ())\n"
                            "def run(c, a, b):\n"
                            "    ns = SP.get_namespace(None)\n"
                            "    ns.store('a', a)\n"
                            "    ns.store('b', b)\n"
                            "    co = lib.Expression(c, ns)()\n"
                            "    try:\n"
                            "        co.send(None)\n"
                            "    except StopIteration as s:\n"
                            "        return s.value\n"
                            "ADD = lib.Operand.ADD\n"
                            "MUL = lib.Operand.MULTIPLY\n";
        std::string expr = std::string("(lib.Code(SP, ") + rows + ", None, None), run)";
        qel::OwnObj pair = qel::OwnObj::steal(qel_test::py_eval_after(stmts.c_str(), expr.c_str()));
        ASSERT_TRUE(pair);
        // The tuple's items are borrowed from `pair`, which is released when build() returns, so
        // they are taken with borrow and not with steal.
        code = qel::OwnObj::borrow(PyTuple_GET_ITEM(pair.get(), 0));
        run = qel::OwnObj::borrow(PyTuple_GET_ITEM(pair.get(), 1));
        // `index` has to be the position of the site in `rows`, counted from 0; slot() and the
        // checks built on it look at that instruction alone.
        at = index;
    }

    // The pointer is read from the instruction at each call, so a check sees the state left by the
    // latest run.
    QelCacheSlot *slot() { return reinterpret_cast<QelCode *>(code.get())->code[at].slot; }

    // Runs the code with a and b given as Python expressions; the result's repr.
    std::string go(const char *a, const char *b) {
        // The operands are evaluated anew for each run, so a container changed by one run does not
        // reach the next.
        qel::OwnObj va = qel::OwnObj::steal(qel_test::py_eval(a));
        qel::OwnObj vb = qel::OwnObj::steal(qel_test::py_eval(b));
        qel::OwnObj r = qel::OwnObj::steal(
            PyObject_CallFunctionObjArgs(run.get(), code.get(), va.get(), vb.get(), nullptr));
        // An exception becomes ordinary result text, so expected failures compare like values do.
        // Taking the message must also consume the exception, or TearDown would report it.
        if (!r) return "raised " + qel_test::take_typed_message();
        return qel_test::repr_of(r.get());
    }

    // Checks the whole election state at once. The null check and the kind come first because
    // u.elector has meaning only for an elector slot. Ticks stop at 255 here: the 256th generic
    // run shows up as an empty slot, which tests check by kind instead.
    void expect_slot(QelThreadFn fn, uint8_t misses, uint8_t mode, uint8_t ticks) {
        QelCacheSlot *s = slot();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->kind, QEL_CACHE_ELECTOR);
        EXPECT_EQ(s->u.elector.fn, fn);
        EXPECT_EQ(s->u.elector.election.misses, misses);
        EXPECT_EQ(s->u.elector.election.mode, mode);
        EXPECT_EQ(s->u.elector.election.ticks, ticks);
    }
};

// The operand of the site packs the operator above the low byte and the number of stacked values
// into the low byte. The two FAST rows push a and b, which puts the site at index 2.
constexpr const char *kPairAdd =
    "[(O.FAST, 0), (O.FAST, 1), (O.OBJECT_OPERAND, (ADD << 8) | 2), (O.RETURN, 1)]";

TEST_F(ElectorSlots, MissesSwitchToTheGenericBodyOnTheEighthAndTicksEmptyTheSlot) {
    build(kPairAdd, 2);
    // Assembling elects nothing; the first run does, by the types it meets.
    EXPECT_EQ(slot()->kind, QEL_CACHE_EMPTY);
    EXPECT_EQ(go("1", "2"), "3");
    expect_slot(qel_pair_int_bodies[QEL_OPERAND_ADD], 0, QEL_ELECTOR_ELECTED, 0);
    // Each float pair fails the type test of the int body, which counts a miss, and is then
    // computed by the generic body, which counts a tick. The int pair after it is a hit and moves
    // neither, so after round 3 both counters stand at 3.
    for (int i = 1; i <= 7; i++) {
        EXPECT_EQ(go("1.5", "2.5"), "4.0");
        EXPECT_EQ(go("300", "400"), "700");  // hits leave the count alone
        expect_slot(qel_pair_int_bodies[QEL_OPERAND_ADD], (uint8_t)i, QEL_ELECTOR_ELECTED, (uint8_t)i);
    }
    EXPECT_EQ(go("1.5", "2.5"), "4.0");
    // The 8th miss replaces the typed body and restarts both counters. Ticks read 1, not 8,
    // because the run that caused the switch was itself a generic run.
    expect_slot(el_operand_generic, 0, QEL_ELECTOR_MEGAMORPHIC, 1);
    // These 254 runs take ticks from 1 to 255. Int pairs tick too now, since the slot no longer
    // holds the int body that would have served them.
    for (int i = 2; i <= 255; i++) EXPECT_EQ(go("1", "2"), "3");
    expect_slot(el_operand_generic, 0, QEL_ELECTOR_MEGAMORPHIC, 255);
    // The 256th generic run still returns its result, then leaves the slot empty.
    EXPECT_EQ(go("1", "2"), "3");
    EXPECT_EQ(slot()->kind, QEL_CACHE_EMPTY);
    // The new election looks at this run's types alone: floats win although the slot first served
    // ints.
    EXPECT_EQ(go("0.5", "0.25"), "0.75");
    expect_slot(qel_pair_float_bodies[QEL_OPERAND_ADD], 0, QEL_ELECTOR_ELECTED, 0);
}

// A decline differs from a miss: the types match, but the typed body cannot produce the result.
// Here 2**62 * 4 is 2**64, beyond 64 bits, so the generic body computes it and only ticks move.
// The in-place site elects from the same table of int bodies as the plain operator.
TEST_F(ElectorSlots, DeclinesCountNoMissButTickUntilTheSlotElectsAgain) {
    build("[(O.FAST, 0), (O.FAST, 1), (O.OBJECT_INPLACE, (MUL << 8) | 2), (O.RETURN, 1)]", 2);
    EXPECT_EQ(go("2**62", "4"), "18446744073709551616");
    // One run both elected the int body and was declined by it, hence a tick already at the first
    // check.
    expect_slot(qel_pair_int_bodies[QEL_OPERAND_MULTIPLY], 0, QEL_ELECTOR_ELECTED, 1);
    for (int i = 2; i <= 255; i++) ASSERT_EQ(go("2**62", "4"), "18446744073709551616");
    expect_slot(qel_pair_int_bodies[QEL_OPERAND_MULTIPLY], 0, QEL_ELECTOR_ELECTED, 255);
    // Ticks empty an elected slot as they do a megamorphic one, so a site whose values keep being
    // declined gets to choose again.
    EXPECT_EQ(go("2**62", "4"), "18446744073709551616");
    EXPECT_EQ(slot()->kind, QEL_CACHE_EMPTY);
    // 12 fits, so the int body is elected again and serves the run itself, leaving ticks at 0.
    EXPECT_EQ(go("3", "4"), "12");
    expect_slot(qel_pair_int_bodies[QEL_OPERAND_MULTIPLY], 0, QEL_ELECTOR_ELECTED, 0);
}

// bool and the int subclass are ints to Python, yet they elect the generic body, even where the
// other operand is a float and a mixed int and float body exists.
TEST_F(ElectorSlots, ElectionsChooseByExactTypes) {
    struct Case {
        const char *a, *b, *want;
        QelThreadFn fn;
    } cases[] = {
        {"1", "2", "3", qel_pair_int_bodies[QEL_OPERAND_ADD]},
        {"1.0", "2.0", "3.0", qel_pair_float_bodies[QEL_OPERAND_ADD]},
        {"'a'", "'b'", "'ab'", el_pair_str_add},
        {"True", "1", "2", el_operand_generic},
        {"1", "2.0", "3.0", qel_pair_int_float_bodies[QEL_OPERAND_ADD]},
        {"1.5", "2", "3.5", qel_pair_float_int_bodies[QEL_OPERAND_ADD]},
        {"True", "2.0", "3.0", el_operand_generic},
        {"type('I', (int,), {})(1)", "2", "3", el_operand_generic},
        {"[1]", "[2]", "[1, 2]", el_operand_generic},
    };
    for (const Case &c : cases) {
        // A fresh build per case gives an empty slot; on a reused one the next pair would count as
        // a miss against the earlier election.
        build(kPairAdd, 2);
        EXPECT_EQ(go(c.a, c.b), c.want) << c.a;
        // A typed body that serves the electing run leaves ticks at 0. The generic body ticks in
        // that same run.
        expect_slot(c.fn, 0, QEL_ELECTOR_ELECTED, c.fn == el_operand_generic ? 1 : 0);
    }
}

// With 3 in the low byte the site folds three values from the left: 1 + 2 + 2 is 5. Folds elect
// from tables and bodies of their own, not from those for pairs.
TEST_F(ElectorSlots, FoldsAndOperatorsWithoutBodiesElectTheGenericBody) {
    build("[(O.FAST, 0), (O.FAST, 1), (O.FAST, 1), (O.OBJECT_OPERAND, (ADD << 8) | 3),"
          " (O.RETURN, 1)]",
          3);
    EXPECT_EQ(go("1", "2"), "5");
    expect_slot(qel_pair_fold_int_bodies[QEL_OPERAND_ADD], 0, QEL_ELECTOR_ELECTED, 0);
    build("[(O.FAST, 0), (O.FAST, 1), (O.FAST, 1), (O.OBJECT_OPERAND, (ADD << 8) | 3),"
          " (O.RETURN, 1)]",
          3);
    EXPECT_EQ(go("'x'", "'y'"), "'xyy'");
    // Strings joined by a fold get a different body from the el_pair_str_add of a plain pair.
    expect_slot(el_pair_str_join, 0, QEL_ELECTOR_ELECTED, 0);
    build("[(O.FAST, 0), (O.FAST, 1), (O.FAST, 1),"
          " (O.OBJECT_OPERAND, (lib.Operand.MODULO << 8) | 3), (O.RETURN, 1)]",
          3);
    // (100 % 7) % 7 is 2. The operands are exact ints, so it is the operator in a fold that leads
    // to the generic body.
    EXPECT_EQ(go("100", "7"), "2");
    expect_slot(el_operand_generic, 0, QEL_ELECTOR_ELECTED, 1);
    build("[(O.FAST, 0), (O.FAST, 1), (O.OBJECT_OPERAND, (lib.Operand.POWER << 8) | 2),"
          " (O.RETURN, 1)]",
          2);
    EXPECT_EQ(go("2.0", "3.0"), "8.0");
    expect_slot(qel_pair_float_bodies[QEL_OPERAND_POWER], 0, QEL_ELECTOR_ELECTED, 0);
    // A float raised to a complex has no body.
    build("[(O.FAST, 0), (O.FAST, 1), (O.OBJECT_OPERAND, (lib.Operand.POWER << 8) | 2),"
          " (O.RETURN, 1)]",
          2);
    EXPECT_EQ(go("1.0", "2j"), "(1+0j)");
    expect_slot(el_operand_generic, 0, QEL_ELECTOR_ELECTED, 1);
}

TEST_F(ElectorSlots, ConstantIntsArePredecodedIntoTheSlot) {
    // 2**63 - 1 is the largest constant that fits the slot. Adding -1 gives 2**63 - 2, which fits
    // as well, so the int body serves the run without a decline. The second argument of go() is
    // bound to b, which this code does not read.
    build("[(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (ADD, 2**63 - 1, 0, 0)), (O.RETURN, 1)]", 1);
    EXPECT_EQ(go("-1", "0"), "9223372036854775806");
    expect_slot(qel_operand_const_int_bodies[QEL_OPERAND_ADD], 0, QEL_ELECTOR_ELECTED, 0);
    EXPECT_EQ(slot()->u.elector.index, INT64_MAX);
    // Written before the operand types are compared.
    build("[(O.FAST, 0), (O.OBJECT_OPERAND_CONST, (MUL, -7, 0, 0)), (O.RETURN, 1)]", 1);
    // A str times -7 is the empty string, computed by the generic body. The slot still holds -7
    // afterwards, so a filled index does not show that an int body was elected.
    EXPECT_EQ(go("'ab'", "0"), "''");
    EXPECT_EQ(slot()->u.elector.index, -7);
    EXPECT_EQ(slot()->u.elector.fn, el_operand_const_generic);
    // 2**63 does not fit: the generic body.
    build("[(O.FAST_OPERAND_CONST, (ADD, 0, 2**63, 0)), (O.RETURN, 1)]", 0);
    // This instruction reads its variable itself, so the site is at index 0 with no push before
    // it.
    EXPECT_EQ(go("1", "0"), "9223372036854775809");
    expect_slot(el_fast_operand_const_generic, 0, QEL_ELECTOR_ELECTED, 1);
}

TEST_F(ElectorSlots, ComparisonSites) {
    build("[(O.FAST, 0), (O.FAST, 1), (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 2),"
          " (O.RETURN, 1)]",
          2);
    EXPECT_EQ(go("2**63", "1"), "False");  // chosen without looking at sizes, declined
    expect_slot(el_object_compare_int, 0, QEL_ELECTOR_ELECTED, 1);
    // The int and float pair fails the type test and moves both counters, while the decline before
    // it moved ticks alone.
    EXPECT_EQ(go("1", "2.0"), "True");
    expect_slot(el_object_compare_int, 1, QEL_ELECTOR_ELECTED, 2);
    build("[(O.FAST, 0), (O.FAST, 1), (O.CHECK_COMPARE, (lib.Compare.NE, 2, 'x', 0)),"
          " (O.CONST, 1), (O.RETURN, 1), (O.LABEL, 'x'), (O.CONST, 0), (O.RETURN, 1)]",
          2);
    // NaN differs from itself, so the check holds and execution falls through to the constant 1; a
    // failed check would jump to 'x' and give 0.
    EXPECT_EQ(go("float('nan')", "float('nan')"), "1");
    expect_slot(el_check_compare_float, 0, QEL_ELECTOR_ELECTED, 0);
    build("[(O.FAST, 0), (O.FAST, 1), (O.OBJECT_COMPARE, (lib.Compare.IS << 8) | 2),"
          " (O.RETURN, 1)]",
          2);
    // Identity elects the generic body even for two exact ints. The operands are evaluated
    // separately, but CPython shares small ints, so they are one object.
    EXPECT_EQ(go("1", "1"), "True");
    expect_slot(el_object_compare_generic, 0, QEL_ELECTOR_ELECTED, 1);
}

// The tick does not depend on success: both runs raise and the count reaches 2. Misses stay at 0,
// because the generic body has no type test to fail.
TEST_F(ElectorSlots, FailingGenericRunsTickToo) {
    build(kPairAdd, 2);
    EXPECT_EQ(go("'a'", "1"), "raised TypeError: can only concatenate str (not \"int\") to str");
    expect_slot(el_operand_generic, 0, QEL_ELECTOR_ELECTED, 1);
    EXPECT_EQ(go("1", "'a'"),
              "raised TypeError: unsupported operand type(s) for +: 'int' and 'str'");
    expect_slot(el_operand_generic, 0, QEL_ELECTOR_ELECTED, 2);
}

TEST_F(ElectorSlots, CodeWithoutCachesElectsOnEveryRun) {
    std::string stmts = std::string(qel_test::kPrelude) + "SP = S(None, ('a', 'b'), (), ())\n";
    // build() has no way to pass cache=False, so the code is assembled directly, and ADD is
    // spelled out because build()'s definitions are absent.
    qel::OwnObj c = qel::OwnObj::steal(qel_test::py_eval_after(
        stmts.c_str(),
        "lib.Code(SP, [(O.FAST, 0), (O.FAST, 1), (O.OBJECT_OPERAND, (lib.Operand.ADD << 8) | 2),"
        " (O.RETURN, 1)], None, None, cache=False)"));
    ASSERT_TRUE(c);
    QelCode *code = reinterpret_cast<QelCode *>(c.get());
    // Without caches no instruction owns a slot, so the pointer itself is null, unlike the present
    // but empty slot of cached code that has not run.
    for (uint32_t i = 0; i < code->code_len; i++) EXPECT_EQ(code->code[i].slot, nullptr);
}


// ---- Constant-key item sites ---------------------------------------------------

constexpr const char *kItemConst = "[(O.FAST, 0), (O.ITEM_CONST, KEY), (O.RETURN, 1)]";

// kItemConst (or `rows`) with KEY replaced by `key`.
std::string with_key(const char *key, const char *rows = kItemConst) {
    // `rows` must contain KEY: find() would otherwise return npos and replace() would throw
    // std::out_of_range. Only the first occurrence is replaced.
    std::string r = rows;
    size_t at = r.find("KEY");
    return r.replace(at, 3, key);
}

// Both the container's exact type and the key decide. A list or tuple needs an exact int key that
// fits 64 bits, so True and 2**63 go to the generic body there, while an exact dict takes its
// typed body with either key.
TEST_F(ElectorSlots, ItemConstElectsByContainerAndKey) {
    struct Case {
        const char *rows, *key;
        uint32_t at;
        const char *a, *want;
        QelThreadFn fn;
        // False means the index is left unchecked for that case, not that it must be 0.
        bool decoded;
        // Negative keys are stored as written, not resolved against a length, because the
        // container may have another length on the next run.
        int64_t index;
    } cases[] = {
        {kItemConst, "1", 1, "[10, 20, 30]", "20", el_item_const_list, true, 1},
        {kItemConst, "-1", 1, "[10, 20, 30]", "30", el_item_const_list, true, -1},
        {kItemConst, "2**63 - 1", 1, "[10]", "raised IndexError: list index out of range",
         el_item_const_list, true, INT64_MAX},
        {kItemConst, "-(2**63 - 1)", 1, "[10]", "raised IndexError: list index out of range",
         el_item_const_list, true, -INT64_MAX},
        {kItemConst, "2**63", 1, "[10]", "raised IndexError: cannot fit 'int' into an index-sized integer",
         el_item_const_generic, false, 0},
        {kItemConst, "-2", 1, "(10, 20, 30)", "20", el_item_const_tuple, true, -2},
        {kItemConst, "(1, 2)", 1, "{(1, 2): 3}", "3", el_item_const_dict, false, 0},
        {kItemConst, "2**63", 1, "{2**63: 3}", "3", el_item_const_dict, false, 0},
        {kItemConst, "True", 1, "{1: 'one'}", "'one'", el_item_const_dict, false, 0},
        {kItemConst, "True", 1, "['a', 'b']", "'b'", el_item_const_generic, false, 0},
        {kItemConst, "1", 1, "type('L', (list,), {})([1, 2])", "2", el_item_const_generic, false, 0},
        {kItemConst, "1", 1, "type('D', (dict,), {})({1: 2})", "2", el_item_const_generic, false, 0},
        {kItemConst, "'k'", 1, "[1]", "raised TypeError: list indices must be integers or slices, not str",
         el_item_const_generic, false, 0},
        {"[(O.FAST_ITEM_CONST, (0, KEY, 0, 0)), (O.RETURN, 1)]", "0", 0, "(7,)", "7",
         el_fast_item_const_tuple, true, 0},
        {"[(O.FAST_ITEM_CONST, (0, KEY, 0, 0)), (O.RETURN, 1)]", "0", 0, "{0: 7}", "7",
         el_fast_item_const_dict, false, 0},
        {"[(O.FAST, 0), (O.FAST, 1), (O.ITEM_CONST_STORE, KEY), (O.CONST, 0), (O.RETURN, 1)]",
         "0", 2, "[1]", "0", el_item_const_store_list, true, 0},
        {"[(O.FAST, 0), (O.FAST, 1), (O.ITEM_CONST_STORE, KEY), (O.CONST, 0), (O.RETURN, 1)]",
         "0", 2, "(1,)", "raised TypeError: 'tuple' object does not support item assignment",
         el_item_const_store_generic, false, 0},
        {"[(O.FAST, 0), (O.ITEM_CONST_STORE_CONST, (KEY, 5, 0, 0)), (O.CONST, 0), (O.RETURN, 1)]",
         "-1", 1, "{}", "0", el_item_const_store_const_dict, false, 0},
        {"[(O.FAST, 0), (O.ITEM_CONST_STORE_FAST, (KEY, 1, 0, 0)), (O.CONST, 0), (O.RETURN, 1)]",
         "-1", 1, "[1, 2]", "0", el_item_const_store_fast_list, true, -1},
        {"[(O.FAST, 1), (O.FAST_ITEM_CONST_STORE, (0, KEY, 0, 0)), (O.CONST, 0), (O.RETURN, 1)]",
         "1", 1, "[1, 2]", "0", el_fast_item_const_store_list, true, 1},
        {"[(O.FAST_ITEM_CONST_STORE_CONST, (0, KEY, 5, 0)), (O.CONST, 0), (O.RETURN, 1)]", "1", 0,
         "{}", "0", el_fast_item_const_store_const_dict, false, 0},
        {"[(O.FAST_ITEM_CONST_STORE_FAST, (0, KEY, 1, 0)), (O.CONST, 0), (O.RETURN, 1)]", "0", 0,
         "[0]", "0", el_fast_item_const_store_fast_list, true, 0},
        {"[(O.FAST_ITEM_CONST_STORE_FAST, (0, KEY, 1, 0)), (O.CONST, 0), (O.RETURN, 1)]", "0", 0,
         "(0,)", "raised TypeError: 'tuple' object does not support item assignment",
         el_fast_item_const_store_fast_generic, false, 0},
    };
    for (const Case &c : cases) {
        std::string rows = with_key(c.key, c.rows);
        build(rows.c_str(), c.at);
        // b is 9 in each case; it is the value stored by the rows that read variable 1.
        EXPECT_EQ(go(c.a, "9"), c.want) << rows << " " << c.a;
        // The generic body differs by opcode, so it is looked up from the instruction instead of
        // being marked in the table.
        bool generic = c.fn == qel_elector_generic_of(&reinterpret_cast<QelCode *>(code.get())->code[at]);
        // A declining typed body runs the generic body, which ticks.
        bool ticked = generic || c.want[0] == 'r';
        // The test on 'r' picks out results starting with "raised"; no repr in the table begins
        // with that letter. For example, [10] with key 2**63 - 1 elects the list body, which
        // declines, and the generic body raises IndexError: typed function, ticks 1.
        expect_slot(c.fn, 0, QEL_ELECTOR_ELECTED, ticked ? 1 : 0);
        if (c.decoded) EXPECT_EQ(slot()->u.elector.index, c.index) << rows;
    }
}

TEST_F(ElectorSlots, ItemConstMissesGoMegamorphicAndTicksElectAgain) {
    std::string rows = with_key("0");
    build(rows.c_str(), 1);
    EXPECT_EQ(go("[5]", "0"), "5");
    expect_slot(el_item_const_list, 0, QEL_ELECTOR_ELECTED, 0);
    // A dict at a site elected for lists misses and ticks; the list after it hits. Seven rounds
    // leave the site one miss short of the switch.
    for (int i = 1; i <= 7; i++) {
        EXPECT_EQ(go("{0: 'd'}", "0"), "'d'");
        EXPECT_EQ(go("[6]", "0"), "6");  // hits leave the count alone
        expect_slot(el_item_const_list, (uint8_t)i, QEL_ELECTOR_ELECTED, (uint8_t)i);
    }
    // Misses are counted per site, not per type: a tuple, seen here for the first time, supplies
    // the 8th after seven dicts.
    EXPECT_EQ(go("(4,)", "0"), "4");
    expect_slot(el_item_const_generic, 0, QEL_ELECTOR_MEGAMORPHIC, 1);
    // Lists, which the site first elected for, now run through the generic body and bring ticks
    // from 1 to 255.
    for (int i = 2; i <= 255; i++) ASSERT_EQ(go("[5]", "0"), "5");
    expect_slot(el_item_const_generic, 0, QEL_ELECTOR_MEGAMORPHIC, 255);
    EXPECT_EQ(go("[5]", "0"), "5");
    EXPECT_EQ(slot()->kind, QEL_CACHE_EMPTY);
    // After the 256th tick the site can specialise once more, this time for the dict.
    EXPECT_EQ(go("{0: 'd'}", "0"), "'d'");
    expect_slot(el_item_const_dict, 0, QEL_ELECTOR_ELECTED, 0);
}

TEST_F(ElectorSlots, ItemConstDeclinesTickUntilTheSlotElectsAgain) {
    std::string rows = with_key("-3");
    build(rows.c_str(), 1);
    // Key -3 is the first item of a three-item list, so the electing run is a hit and the ticks
    // below start from 0.
    EXPECT_EQ(go("[1, 2, 3]", "0"), "1");
    expect_slot(el_item_const_list, 0, QEL_ELECTOR_ELECTED, 0);
    // In a two-item list -3 is out of range. The container is still an exact list, so this is a
    // decline: the generic body raises, ticks rise and misses stay at 0.
    for (int i = 1; i <= 255; i++)
        ASSERT_EQ(go("[1, 2]", "0"), "raised IndexError: list index out of range");
    expect_slot(el_item_const_list, 0, QEL_ELECTOR_ELECTED, 255);
    // This is the 256th generic run, and it empties the slot although it raises.
    EXPECT_EQ(go("[]", "0"), "raised IndexError: list index out of range");
    EXPECT_EQ(slot()->kind, QEL_CACHE_EMPTY);
    EXPECT_EQ(go("(1, 2, 3)", "0"), "1");
    expect_slot(el_item_const_tuple, 0, QEL_ELECTOR_ELECTED, 0);
    // The emptied slot had to be filled again, so the new election must write the constant as well
    // as the body.
    EXPECT_EQ(slot()->u.elector.index, -3);
}

TEST_F(ElectorSlots, ItemConstUnreadableVariablesMiss) {
    // The site reads the container from variable 0 and the value from variable 1, with key 0. The
    // first run binds both normally and elects the list body.
    build("[(O.FAST_ITEM_CONST_STORE_FAST, (0, 0, 1, 0)), (O.CONST, 0), (O.RETURN, 1)]", 0);
    EXPECT_EQ(go("[0]", "1"), "0");
    expect_slot(el_fast_item_const_store_fast_list, 0, QEL_ELECTOR_ELECTED, 0);
    // The value variable bound to an empty Ref: the typed body misses and
    // the generic body raises the cell's NameError.
    qel::OwnObj rebind = qel::OwnObj::steal(qel_test::py_eval_after(
        qel_test::kPrelude,
        "lambda c, a: (lambda ns: (ns.store('a', a), ns.bind('b', lib.Ref('b')),"
        " lib.Expression(c, ns)().send(None)))(c.namespace_spec.get_namespace(None))"));
    ASSERT_TRUE(rebind);
    qel::OwnObj lst = qel::OwnObj::steal(qel_test::py_eval("[0]"));
    // The same Code object is reused so that the slot still holds the list body. run() cannot be
    // used here, as it stores plain values for both variables.
    qel::OwnObj r = qel::OwnObj::steal(
        PyObject_CallFunctionObjArgs(rebind.get(), code.get(), lst.get(), nullptr));
    // A null result alone proves little, since a coroutine that finishes normally also raises,
    // with StopIteration. The exception's type is what shows that the store failed.
    EXPECT_FALSE(r);
    EXPECT_EQ(qel_test::take_typed_message().substr(0, 9), "NameError");
    // The container was still an exact list, so the miss comes from the value variable alone; the
    // generic run that raised adds the tick.
    expect_slot(el_fast_item_const_store_fast_list, 1, QEL_ELECTOR_ELECTED, 1);
}

}  // namespace
