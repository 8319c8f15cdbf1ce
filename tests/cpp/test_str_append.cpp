// C-level tests of the str append the in-place bodies share: a failed append
// leaves the value being extended untouched, whether the string could have
// grown in place or had to be copied.
#include <gtest/gtest.h>

#include "operator.h"
#include "support.h"

namespace {

// Refuses every reallocation and every allocation above `limit` bytes of
// the object and raw-memory domains while installed.
struct BigAllocFails {
    static inline size_t limit = 0;
    PyMemAllocatorEx saved[2];

    static void *wrap_malloc(void *ctx, size_t n) {
        auto *a = static_cast<PyMemAllocatorEx *>(ctx);
        return n > limit ? nullptr : a->malloc(a->ctx, n);
    }
    static void *wrap_calloc(void *ctx, size_t n, size_t m) {
        auto *a = static_cast<PyMemAllocatorEx *>(ctx);
        return n * m > limit ? nullptr : a->calloc(a->ctx, n, m);
    }
    static void *wrap_realloc(void *, void *, size_t) { return nullptr; }
    static void wrap_free(void *ctx, void *p) {
        auto *a = static_cast<PyMemAllocatorEx *>(ctx);
        a->free(a->ctx, p);
    }

    explicit BigAllocFails(size_t over) {
        limit = over;
        PyMemAllocatorDomain domains[2] = {PYMEM_DOMAIN_MEM, PYMEM_DOMAIN_OBJ};
        for (int i = 0; i < 2; i++) {
            PyMem_GetAllocator(domains[i], &saved[i]);
            PyMemAllocatorEx hook = {&saved[i], wrap_malloc, wrap_calloc, wrap_realloc, wrap_free};
            PyMem_SetAllocator(domains[i], &hook);
        }
    }
    ~BigAllocFails() {
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved[0]);
        PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &saved[1]);
    }
};

// A fresh string of n copies of c, held once (so it may grow in place).
PyObject *fresh(Py_ssize_t n, char c) {
    PyObject *s = PyUnicode_New(n, 127);
    for (Py_ssize_t i = 0; i < n; i++) PyUnicode_WRITE(PyUnicode_KIND(s), PyUnicode_DATA(s), i, c);
    return s;
}

TEST(StrAppend, GrowsInPlaceAndMatchesConcatenation) {
    PyObject *left = fresh(3, 'a');
    PyObject *right = PyUnicode_FromString("bc");
    ASSERT_EQ(str_fast_append(&left, right), 0);
    EXPECT_EQ(qel_test::str_of(left), "aaabc");
    PyObject *wide = PyUnicode_FromString("\xc3\xa9");
    ASSERT_EQ(str_fast_append(&left, wide), 0);
    EXPECT_EQ(qel_test::str_of(left), "aaabc\xc3\xa9");
    Py_DECREF(wide);
    Py_DECREF(right);
    Py_DECREF(left);
}

TEST(StrAppend, AFailedAppendKeepsTheOriginal) {
    for (int shared = 0; shared < 2; shared++) {
        SCOPED_TRACE(shared ? "shared: copied" : "sole holder: grown in place");
        PyObject *left = fresh(4000, 'x');
        PyObject *keep = shared ? Py_NewRef(left) : nullptr;
        PyObject *right = PyUnicode_FromString("yz");
        PyObject *before = left;
        int rc;
        {
            BigAllocFails guard(1024);
            rc = str_fast_append(&left, right);
        }
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_MemoryError));
        PyErr_Clear();
        ASSERT_EQ(left, before);
        EXPECT_EQ(PyUnicode_GET_LENGTH(left), 4000);
        EXPECT_EQ(Py_REFCNT(left), shared ? 2 : 1);
        EXPECT_EQ(PyUnicode_READ_CHAR(left, 3999), (Py_UCS4)'x');
        Py_XDECREF(keep);
        Py_DECREF(right);
        Py_DECREF(left);
    }
}

}  // namespace
