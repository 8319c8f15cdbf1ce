// C-level checks of code objects that Python cannot see: the storage block's
// page protection, the instruction format, packing into an arena while the
// old block stays valid, and the evaluator's lookups.
#include <gtest/gtest.h>

#include <csignal>

#include "arena.h"
#include "bytecode.h"
#include "eval.h"
#include "support.h"

namespace {

using qel_test::as_code;
using qel_test::py_eval;

// A code object from a Python expression, or NULL with the error printed.
QelCode *make_code(const char *expr) { return as_code(py_eval(expr)); }

// A loop extent with a shift inside, a jump, a position and an EXTRA row
// whose last field is a label.
const char *const kExtentCode =
    "lib.Code(S('t', ('a',), ()), ["
    " (O.POSITION, (7, 2)), (O.PUSH_LOOP, None), (O.PUSH_SHIFT, 'k'), (O.NOOP, None),"
    " (O.POP_SHIFT, None), (O.LABEL, 'top'), (O.CHECK_COMPARE_FAST, (0, 0, 0, 'top')),"
    " (O.JUMP, 'top'), (O.POP_LOOP, None), (O.RETURN_CONST, None)], protect=%s)";

// The text expands to fewer than 300 characters, so the 512-byte buffer holds it with either
// answer for protect. POSITION and LABEL rows produce no instruction: ten rows give eight, and the
// closing THEEND makes nine.
QelCode *make_extent_code(bool protect) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kExtentCode, protect ? "True" : "False");
    return make_code(buf);
}

// Each forbidden write runs in the child process of a death test, so the fault ends that child and
// the test goes on. The block here is protected without asking, since the expression passes no
// protect argument.
TEST(CodeBlock, ProtectedBlockIsReadOnly) {
    QelCode *code = make_code("lib.Code(S(None, (), ()), [(O.RETURN_CONST, None)])");
    ASSERT_NE(code, nullptr);
    ASSERT_TRUE(code->flags & QEL_CODE_PROTECTED);
    // Writing through a volatile pointer forces the compiler to keep a store whose value is not
    // read again; without the store there would be no fault to observe.
    volatile uint16_t *arg = &code->code[0].arg;
    EXPECT_EXIT({ *arg = 7; }, testing::KilledBySignal(SIGSEGV), "");
    // The pool and the extra rows share the block's protection.
    volatile PyObject **pool = const_cast<volatile PyObject **>(code->cpool);
    EXPECT_EXIT({ pool[0] = nullptr; }, testing::KilledBySignal(SIGSEGV), "");
    Py_DECREF(code);
}

// The counterpart of the test above: with protect=False the same store must succeed, and the old
// argument is put back before the object is released.
TEST(CodeBlock, UnprotectedBlockStaysWritable) {
    QelCode *code = make_code("lib.Code(S(None, (), ()), [(O.RETURN_CONST, None)], protect=False)");
    ASSERT_NE(code, nullptr);
    EXPECT_FALSE(code->flags & QEL_CODE_PROTECTED);
    volatile uint16_t *arg = &code->code[0].arg;
    uint16_t old = *arg;
    *arg = 7;
    EXPECT_EQ(code->code[0].arg, 7);
    *arg = old;
    Py_DECREF(code);
}

TEST(CodeBlock, InstructionsCarryHandlersTargetsAndRows) {
    QelCode *code = make_extent_code(true);
    ASSERT_NE(code, nullptr);
    // Page protection works on whole pages. Start and size are both multiples of 4096, so changing
    // the protection of this block touches no neighbouring data on pages of that size.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(code->code) % 4096, 0u);
    EXPECT_EQ(code->allocation % 4096, 0u);
    // Each instruction stores its own index and the handler for its opcode. A copy or rewrite of
    // the instructions has to keep both in step with op.
    for (uint32_t pc = 0; pc < code->code_len; pc++) {
        EXPECT_EQ(code->code[pc].pc, pc);
        EXPECT_EQ(code->code[pc].fn, qel_op_handlers[code->code[pc].op]);
    }
    const QelOp *ops = code->code;
    ASSERT_EQ(code->code_len, 9u);
    EXPECT_EQ(ops[8].op, QEL_OP_THEEND);
    EXPECT_EQ(ops[8].cache, QEL_NO_CACHE);
    // JUMP 'top' -> instruction 4 (CHECK_COMPARE_FAST).
    EXPECT_EQ(ops[5].op, QEL_OP_JUMP);
    // Jump targets are stored as pointers into the instruction array, not as indexes. Moving the
    // array therefore means recomputing them, which the packing test checks.
    EXPECT_EQ(ops[5].u.target, &ops[4]);
    EXPECT_EQ(ops[4].u.row, &code->extra[0]);
    EXPECT_EQ(code->extra[0].f[3].target, &ops[4]);
    // PUSH_LOOP owns the first cache slot.
    EXPECT_EQ(ops[0].cache, 0);
    EXPECT_EQ(ops[0].slot, &code->slots[0]);
    // NOOP uses no cache, so its slot pointer is null rather than pointing at an unrelated slot.
    EXPECT_EQ(ops[2].slot, nullptr);
    Py_DECREF(code);
}

TEST(CodeBlock, CacheSlotsNumberedInOrderOrAbsent) {
    const char *rows = "[(O.ITEM, None), (O.NOOP, None), (O.FAST_ATTR_INPLACE, (0, 0, 'x', 0)), (O.ITEM, None)]";
    char buf[256];
    std::snprintf(buf, sizeof buf, "lib.Code(S(None, ('a',), ()), %s)", rows);
    QelCode *with = make_code(buf);
    std::snprintf(buf, sizeof buf, "lib.Code(S(None, ('a',), ()), %s, cache=False)", rows);
    QelCode *without = make_code(buf);
    ASSERT_NE(with, nullptr);
    ASSERT_NE(without, nullptr);
    // The first ITEM takes slot 0 and NOOP none. FAST_ATTR_INPLACE starts at slot 1 and takes two,
    // so the last ITEM gets 3 instead of 2. The fifth entry is the closing THEEND. That makes four
    // slots in all.
    const uint16_t want[] = {0, QEL_NO_CACHE, 1, 3, QEL_NO_CACHE};
    for (uint32_t pc = 0; pc < 5; pc++) {
        EXPECT_EQ(with->code[pc].cache, want[pc]) << pc;
        EXPECT_EQ(with->code[pc].slot, want[pc] == QEL_NO_CACHE ? nullptr : &with->slots[want[pc]]);
        EXPECT_EQ(without->code[pc].cache, QEL_NO_CACHE);
        EXPECT_EQ(without->code[pc].slot, nullptr);
    }
    for (Py_ssize_t i = 0; i < Py_SIZE(with); i++) EXPECT_EQ(with->slots[i].kind, QEL_CACHE_EMPTY);
    EXPECT_EQ(Py_SIZE(with), 4);
    // With cache=False the object has no slots, which is why every instruction above must carry
    // QEL_NO_CACHE and a null slot pointer.
    EXPECT_EQ(Py_SIZE(without), 0);
    Py_DECREF(with);
    Py_DECREF(without);
}

TEST(CodeBlock, ClearReleasesSlotReferences) {
    // This code has the default protection, yet its slots are written below without a fault: they
    // lie outside the read-only block.
    QelCode *code = make_code("lib.Code(S(None, (), ()), [(O.ITEM, None), (O.MATCH_CASE, ('e', 1, 2, 0)), (O.LABEL, 'e')])");
    ASSERT_NE(code, nullptr);
    PyObject *held = PyList_New(0);
    ASSERT_NE(held, nullptr);
    QelCacheSlot *m = &code->slots[0];
    m->kind = QEL_CACHE_METHOD;
    // A filled slot owns its references, so each pointer stored by hand needs a new reference for
    // the later clear to release.
    m->u.method.type = reinterpret_cast<PyTypeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(&PyList_Type)));
    m->u.method.resolved = Py_NewRef(held);
    QelCacheSlot *t = &code->slots[1];
    t->kind = QEL_CACHE_MATCHER;
    t->u.matcher.matcher = Py_NewRef(held);
    t->u.matcher.slotmap = Py_NewRef(held);
    // One reference from the list's creation plus resolved, matcher and slotmap makes four.
    EXPECT_EQ(Py_REFCNT(held), 4);
    // Calling tp_clear directly does what the cycle collector would do, while the code object
    // itself stays alive and can be inspected afterwards.
    EXPECT_EQ(Py_TYPE(code)->tp_clear(reinterpret_cast<PyObject *>(code)), 0);
    EXPECT_EQ(Py_REFCNT(held), 1);
    EXPECT_EQ(code->slots[0].kind, QEL_CACHE_EMPTY);
    EXPECT_EQ(code->slots[1].kind, QEL_CACHE_EMPTY);
    // Deallocation releases what the slots hold too.
    code->slots[0].kind = QEL_CACHE_MATCHER;
    // Just slotmap is filled this time. A stale matcher pointer left by the clear would be
    // released a second time here and spoil the final count of 1.
    code->slots[0].u.matcher.slotmap = Py_NewRef(held);
    Py_DECREF(code);
    EXPECT_EQ(Py_REFCNT(held), 1);
    Py_DECREF(held);
}

// Packing moves the code into the arena but must not disturb a run that still holds pointers into
// the old block, so the old block is retired instead of freed.
TEST(CodeBlock, PackKeepsTheOldBlockUntilTheCodeDies) {
    QelCode *code = make_extent_code(true);
    ASSERT_NE(code, nullptr);
    QelArena *arena = QelArena_New(1 << 16);
    ASSERT_NE(arena, nullptr);
    // The old address and first handler are saved before packing, because code->code points at the
    // copy afterwards.
    QelOp *old = code->code;
    QelThreadFn fn0 = old[0].fn;
    PyObject *r = PyObject_CallMethod(reinterpret_cast<PyObject *>(code), "pack_into", "O", arena);
    ASSERT_NE(r, nullptr);
    Py_DECREF(r);
    EXPECT_NE(code->code, old);
    // The arena is new, so the first code packed into it starts exactly at its base; the offset
    // check below relies on this.
    EXPECT_EQ(reinterpret_cast<unsigned char *>(code->code), arena->base);
    EXPECT_EQ(code->retired_block, static_cast<void *>(old));
    // A drive still running the old instructions reads them intact.
    EXPECT_EQ(old[0].fn, fn0);
    EXPECT_EQ(old[5].u.target, &old[4]);
    EXPECT_EQ(old[8].op, QEL_OP_THEEND);
    // The copy points into itself.
    const QelOp *ops = code->code;
    EXPECT_EQ(ops[5].u.target, &ops[4]);
    EXPECT_EQ(ops[4].u.row, &code->extra[0]);
    EXPECT_EQ(code->extra[0].f[3].target, &ops[4]);
    EXPECT_EQ(reinterpret_cast<unsigned char *>(code->extra) - arena->base,
              static_cast<ptrdiff_t>(qel_code_layout(code->code_len, code->pos_len, code->cpool_len,
                                                     code->extra_len, code->extent_len)
                                         .extra_offset));
    EXPECT_FALSE(code->flags & QEL_CODE_PROTECTED);
    Py_DECREF(arena);  // the code keeps the arena alive
    Py_DECREF(code);
}

// An extent covers its push instruction up to, but not including, its pop. The loop is therefore 0
// to 5 and the shift 1 to 2, and POP_SHIFT at 3 already belongs to the loop.
TEST(CodeLookups, ExtentsAndShiftResume) {
    QelCode *code = make_extent_code(false);
    ASSERT_NE(code, nullptr);
    PyObject *c = reinterpret_cast<PyObject *>(code);
    // pc: 0 PUSH_LOOP, 1 PUSH_SHIFT, 2 NOOP, 3 POP_SHIFT, 4 CHECK, 5 JUMP, 6 POP_LOOP.
    EXPECT_EQ(qel_extent_top(c, 0), 0u);
    EXPECT_EQ(qel_extent_top(c, 2), 1u);
    EXPECT_EQ(qel_extent_top(c, 3), 0u);
    EXPECT_EQ(qel_extent_top(c, 6), QEL_NO_EXTENT);
    EXPECT_EQ(qel_extent_top(c, 99), QEL_NO_EXTENT);
    // The innermost extent at pc 2 is the shift, so the search has to go on to its parent to find
    // the loop.
    EXPECT_EQ(qel_extent_find(c, 2, QEL_EXT_LOOP), 0u);
    EXPECT_EQ(qel_extent_find(c, 2, QEL_EXT_TRY), QEL_NO_EXTENT);
    // A shift resumes just past its pop: pop_pc 3 gives 4. At pc 5 there is a loop but no shift,
    // so the answer is none.
    EXPECT_EQ(qel_shift_ic_for(c, 2), 4u);
    EXPECT_EQ(qel_shift_ic_for(c, 5), QEL_NO_EXTENT);
    const QelExtentDesc *d = qel_extent_desc(c, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->kind, QEL_EXT_SHIFT);
    EXPECT_EQ(d->push_pc, 1u);
    EXPECT_EQ(d->pop_pc, 3u);
    EXPECT_EQ(d->parent_extent_id, 0u);
    EXPECT_EQ(qel_extent_desc(c, 2), nullptr);
    // Any other object answers "none".
    EXPECT_EQ(qel_extent_top(Py_None, 0), QEL_NO_EXTENT);
    EXPECT_EQ(qel_extent_find(Py_None, 0, QEL_EXT_LOOP), QEL_NO_EXTENT);
    EXPECT_EQ(qel_extent_desc(Py_None, 0), nullptr);
    EXPECT_EQ(qel_shift_ic_for(Py_None, 0), QEL_NO_EXTENT);
    Py_DECREF(code);
}

TEST(CodeLookups, PositionsInstructionsConstants) {
    QelCode *code = make_extent_code(false);
    ASSERT_NE(code, nullptr);
    PyObject *c = reinterpret_cast<PyObject *>(code);
    int line = -1, col = -1;
    // The POSITION row (7, 2) stands before the first instruction and no later row replaces it, so
    // pc 5 still reports it.
    EXPECT_EQ(qel_loc_lookup(c, 5, &line, &col), 0);
    EXPECT_EQ(line, 7);
    EXPECT_EQ(col, 2);
    line = col = -1;
    EXPECT_EQ(qel_loc_lookup(Py_None, 0, &line, &col), -1);
    EXPECT_EQ(line, 0);
    EXPECT_EQ(col, 0);
    line = -1;
    // A null column pointer is accepted, and a failed lookup still stores 0 in the line, replacing
    // the -1 put there beforehand.
    EXPECT_EQ(qel_loc_lookup(c, 0, &line, nullptr), -1);
    EXPECT_EQ(line, 0);

    PyObject *end = QelCode_GetInstruction(c, code->code_len - 1);
    ASSERT_NE(end, nullptr);
    PyObject *want = Py_BuildValue("(ii)", 316, 0);
    // The comparison returns -1 on error, so testing for 1 rejects a failed comparison as well as
    // an unequal result.
    EXPECT_EQ(PyObject_RichCompareBool(end, want, Py_EQ), 1);
    Py_DECREF(want);
    Py_DECREF(end);
    // The length is the first index out of range, both for instructions here and for constants
    // below. The error must be cleared each time before the next call.
    EXPECT_EQ(QelCode_GetInstruction(c, code->code_len), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_IndexError));
    PyErr_Clear();
    EXPECT_EQ(QelCode_GetConstant(c, code->cpool_len), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_IndexError));
    PyErr_Clear();
    EXPECT_NE(QelCode_GetConstant(c, 0), nullptr);
    Py_DECREF(code);
}

TEST(CodeLookups, FauxHostCode) {
    PyObject *empty = QelCode_Faux(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(PyCode_Check(empty));
    // A second call hands back the same object, so the host code is made once and kept, both for
    // the null case and for a real code object.
    EXPECT_EQ(QelCode_Faux(nullptr), empty);
    QelCode *code = make_code(
        "lib.Code(S(None, (), ()), [(O.POSITION, (12, 1)), (O.RETURN_CONST, None)], 'fn', 'file.q')");
    ASSERT_NE(code, nullptr);
    PyObject *faux = QelCode_Faux(reinterpret_cast<PyObject *>(code));
    ASSERT_NE(faux, nullptr);
    EXPECT_EQ(QelCode_Faux(reinterpret_cast<PyObject *>(code)), faux);
    PyCodeObject *pc = reinterpret_cast<PyCodeObject *>(faux);
    // The first line comes from the POSITION row (12, 1); the name and file name come from the
    // last two arguments of lib.Code.
    EXPECT_EQ(pc->co_firstlineno, 12);
    EXPECT_STREQ(PyUnicode_AsUTF8(pc->co_filename), "file.q");
    EXPECT_STREQ(PyUnicode_AsUTF8(pc->co_name), "fn");
    Py_DECREF(code);
}

}  // namespace
