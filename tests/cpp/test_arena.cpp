// C-level tests of arenas: reservations (not reachable from Python), the page
// protection of a sealed arena, and release when protection cannot be undone.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "arena.h"
#include "support.h"

namespace {

using qel_test::take_message;

// Falls back to 4096 when sysconf gives zero or a negative result, so the value can be used as a
// divisor in the alignment check.
size_t page_size() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

// Evaluates a Python expression in __main__ and answers its truth.
bool py_true(const char *expr) {
    // Both calls return borrowed references, so the only object to release is the result.
    // PyRun_SimpleString also runs in __main__, which is how expressions here see names that a
    // test set up that way.
    PyObject *main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject *res = PyRun_String(expr, Py_eval_input, main_dict, main_dict);
    if (!res) {
        PyErr_Print();
        return false;
    }
    // PyObject_IsTrue answers -1 on failure, so the comparison with 1 makes a failed truth test
    // count as false.
    bool truth = PyObject_IsTrue(res) == 1;
    Py_DECREF(res);
    return truth;
}

// Gives each test its own arena, made from a request of a single byte that comes back as one whole
// page. googletest runs TearDown even after a fatal failure in SetUp, so the release has to accept
// a null arena.
class ArenaTest : public ::testing::Test {
  protected:
    QelArena *arena = nullptr;
    void SetUp() override {
        arena = QelArena_New(1);
        ASSERT_NE(arena, nullptr);
    }
    void TearDown() override { Py_XDECREF(reinterpret_cast<PyObject *>(arena)); }
};

TEST_F(ArenaTest, FreshArenaIsOnePageOfZeros) {
    // A fatal check, because the loop at the end reads as many bytes as this size says.
    ASSERT_EQ(arena->size, page_size());
    EXPECT_EQ(arena->fill, 0u);
    EXPECT_EQ(arena->sealed, 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arena->base) % page_size(), 0u);
    for (size_t i = 0; i < arena->size; i++) ASSERT_EQ(arena->base[i], 0) << i;
}

TEST_F(ArenaTest, ReservationsAreBumpedTo32ByteBoundaries) {
    // Each reservation starts at the fill mark rounded up to 32. Ten bytes end at 10, the next
    // byte starts at 32 and leaves the fill at 33, and the empty request starts at 64. Even a
    // request of zero bytes therefore moves the fill, from 33 to 64.
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(QelArena_Reserve(arena, 10, &a), 0);
    // Non-zero bytes in exactly the reserved range, so that a fill running past byte 9 would show
    // up in the padding check.
    std::memset(a, 0xAB, 10);
    ASSERT_EQ(QelArena_Reserve(arena, 1, &b), 0);
    EXPECT_EQ(a, arena->base);
    EXPECT_EQ(b, arena->base + 32);
    EXPECT_EQ(arena->fill, 33u);
    // The padding between the two stays zero.
    for (int i = 10; i < 32; i++) EXPECT_EQ(arena->base[i], 0) << i;
    ASSERT_EQ(QelArena_Reserve(arena, 0, &c), 0);
    EXPECT_EQ(c, arena->base + 64);
    EXPECT_EQ(arena->fill, 64u);
}

TEST_F(ArenaTest, ExactRemainderFitsAndOneMoreByteDoesNot) {
    // With a page of 4096, the fill of 10 rounds up to 32 and leaves 4064 bytes. A request for
    // 4065 must fail and one for 4064 must end exactly at 4096.
    size_t size = arena->size;
    void *p = nullptr;
    ASSERT_EQ(QelArena_Reserve(arena, 10, &p), 0);
    void *before = nullptr;
    EXPECT_EQ(QelArena_Reserve(arena, size - 32 + 1, &before), -1);
    EXPECT_EQ(before, nullptr);
    // The message gives the fill as it stands, 10, and not the rounded start of 32. The requested
    // count is size - 32 + 1, which is size - 31.
    EXPECT_EQ(take_message(PyExc_ValueError),
              "Arena capacity exceeded: " + std::to_string(size - 31) + " bytes requested, 10 of " +
                  std::to_string(size) + " used");
    EXPECT_EQ(arena->fill, 10u);
    ASSERT_EQ(QelArena_Reserve(arena, size - 32, &p), 0);
    EXPECT_EQ(p, arena->base + 32);
    EXPECT_EQ(arena->fill, size);
    EXPECT_EQ(QelArena_Reserve(arena, 1, &p), -1);
    EXPECT_EQ(take_message(PyExc_ValueError), "Arena capacity exceeded: 1 bytes requested, " +
                                                std::to_string(size) + " of " +
                                                std::to_string(size) + " used");
}

TEST_F(ArenaTest, RoundingPastTheEndFails) {
    void *p = nullptr;
    // With 4096 bytes the fill becomes 4091 and rounds up to 4096, so not even one byte fits
    // although five are unused. The failure must leave the fill at its unrounded value.
    size_t size = arena->size;
    ASSERT_EQ(QelArena_Reserve(arena, size - 5, &p), 0);
    EXPECT_EQ(QelArena_Reserve(arena, 1, &p), -1);
    EXPECT_EQ(take_message(PyExc_ValueError), "Arena capacity exceeded: 1 bytes requested, " +
                                                std::to_string(size - 5) + " of " +
                                                std::to_string(size) + " used");
    EXPECT_EQ(arena->fill, size - 5);
}

TEST_F(ArenaTest, HugeRequestsDoNotWrap) {
    void *p = nullptr;
    // One byte in use puts the next start at 32, so the sizes below are added to a start that is
    // not zero.
    ASSERT_EQ(QelArena_Reserve(arena, 1, &p), 0);
    // From a start of 32, SIZE_MAX would wrap round to 31 and SIZE_MAX - 31 to 0, so a bounds test
    // on the plain sum would accept both. The third size does not wrap but is still far beyond the
    // capacity.
    for (size_t n : {SIZE_MAX, SIZE_MAX - 31, SIZE_MAX - arena->size}) {
        EXPECT_EQ(QelArena_Reserve(arena, n, &p), -1) << n;
        EXPECT_NE(take_message(PyExc_ValueError), "");
    }
    EXPECT_EQ(arena->fill, 1u);
}

TEST_F(ArenaTest, SealedArenaRefusesReservationsAndSecondSeal) {
    void *p = nullptr;
    ASSERT_EQ(QelArena_Reserve(arena, 40, &p), 0);
    ASSERT_EQ(QelArena_Seal(arena), 0);
    EXPECT_EQ(arena->sealed, 1);
    void *q = nullptr;
    // The page has plenty of room after 40 bytes, so the refusal comes from the seal alone, and it
    // leaves both the output pointer and the fill as they were.
    EXPECT_EQ(QelArena_Reserve(arena, 1, &q), -1);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(take_message(PyExc_ValueError), "Cannot reserve from a sealed arena");
    EXPECT_EQ(arena->fill, 40u);
    EXPECT_EQ(QelArena_Seal(arena), -1);
    EXPECT_EQ(take_message(PyExc_ValueError), "Arena is already sealed");
    // Reading sealed memory stays allowed.
    EXPECT_EQ(static_cast<volatile unsigned char *>(p)[0], 0);
}

TEST_F(ArenaTest, WritingToSealedPagesFaults) {
    void *p = nullptr;
    ASSERT_EQ(QelArena_Reserve(arena, 64, &p), 0);
    // Volatile keeps the compiler from dropping or caching these accesses, which matter for their
    // effect on the page.
    volatile unsigned char *bytes = static_cast<volatile unsigned char *>(p);
    bytes[0] = 7;  // open arenas are writable
    ASSERT_EQ(QelArena_Seal(arena), 0);
    EXPECT_EQ(bytes[0], 7);
    // EXPECT_DEATH runs the write in a child process, so this process and its arena carry on. The
    // empty pattern accepts whatever the child prints.
    EXPECT_DEATH(bytes[1] = 1, "");
    // The last byte lies outside the 64 reserved ones, so this shows that sealing covers the whole
    // page and not just the used part.
    EXPECT_DEATH(arena->base[arena->size - 1] = 1, "");
}

TEST(ArenaNew, BadSizes) {
    EXPECT_EQ(QelArena_New(0), nullptr);
    EXPECT_EQ(take_message(PyExc_ValueError), "Arena size must be positive");
    // Rounding SIZE_MAX up to whole pages would overflow. The size four pages lower can be rounded
    // without overflow, so there the allocation itself has to fail. Both end in the same
    // MemoryError.
    EXPECT_EQ(QelArena_New(SIZE_MAX), nullptr);
    EXPECT_EQ(take_message(PyExc_MemoryError), "Failed to allocate arena storage");
    EXPECT_EQ(QelArena_New(SIZE_MAX - page_size() * 4), nullptr);
    EXPECT_EQ(take_message(PyExc_MemoryError), "Failed to allocate arena storage");
}

// When a sealed arena's pages cannot be made writable again, releasing it
// reports an unraisable OSError that names the type and carries no object (the
// arena is dying), keeps the storage, and leaves a pending exception alone.
TEST(ArenaRelease, UnrestorableProtectionIsReportedWithoutTheArena) {
    // The hook keeps only the three fields checked below, in the order type, message, object. The
    // old hook stays in __main__ until the end of the test.
    ASSERT_EQ(PyRun_SimpleString("import sys\n"
                                 "caught = []\n"
                                 "saved_hook = sys.unraisablehook\n"
                                 "sys.unraisablehook = lambda u: caught.append(\n"
                                 "    (u.exc_type, u.err_msg, u.object))\n"),
              0);
    // Large enough to be a mapping of its own, so unmapping it touches
    // nothing else the allocator owns.
    QelArena *arena = QelArena_New(64u << 20);
    ASSERT_NE(arena, nullptr);
    ASSERT_EQ(QelArena_Seal(arena), 0);
    // With the pages gone, changing their protection fails when the arena is released. Nothing may
    // touch arena->base from here on.
    ASSERT_EQ(munmap(arena->base, arena->size), 0);
    // Set before the release, so that deallocation has to report its own error and still hand this
    // one back.
    PyErr_SetString(PyExc_KeyError, "pending");
    Py_DECREF(reinterpret_cast<PyObject *>(arena));
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyError));
    // Cleared before py_true, since Python code must not be run with an exception pending.
    PyErr_Clear();
    EXPECT_TRUE(py_true("len(caught) == 1"));
    EXPECT_TRUE(py_true("caught[0][0] is OSError"));
    EXPECT_TRUE(py_true("caught[0][2] is None"));
    EXPECT_TRUE(py_true("caught[0][1] == 'Exception ignored while releasing the storage of a "
                        "sealed qelvani.lib.Arena'"));
    ASSERT_EQ(PyRun_SimpleString("sys.unraisablehook = saved_hook\n"), 0);
}

}  // namespace
