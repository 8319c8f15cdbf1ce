// C-level tests of the atom unit's native interface: the paths that only
// other units reach (null arguments, the default gensym name, the counter).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "atom.h"
#include "support.h"

namespace {

using namespace qel_test;

}  // namespace

// The lambdas capture nothing and so convert to plain function pointers, which lets calls with
// different signatures share one table.
TEST(AtomNative, NullNamesRaise) {
    struct {
        PyObject *(*call)();
        const char *message;
    } cases[] = {
        {[] { return QelSymbol_FromString(nullptr); }, "interned atom requires a name"},
        {[] { return QelKeyword_FromString(nullptr); }, "keyword requires a name"},
        {[] { return QelGensym_New(nullptr, nullptr); },
         "gensym base must be a symbol, not None"},
    };
    for (auto &c : cases) {
        // Adds the expected message to any failure below, which tells the cases of the loop apart.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(c.call(), nullptr);
        Raised r = take_raised();
        EXPECT_EQ(r.type, PyExc_TypeError);
        EXPECT_EQ(r.message, c.message);
    }
}

TEST(AtomNative, NullMarksCountAsNone) {
    PyObject *name = str("native-base");
    PyObject *base = QelSymbol_FromString(name);
    ASSERT_NE(base, nullptr);
    // The base is a valid symbol, so the ValueError comes from the marks: a null tuple is treated
    // like an empty one.
    EXPECT_EQ(QelGensym_New(base, nullptr), nullptr);
    Raised r = take_raised();
    EXPECT_EQ(r.type, PyExc_ValueError);
    EXPECT_EQ(r.message, "gensym requires at least one mark");
    Py_DECREF(base);
    Py_DECREF(name);
}

TEST(AtomNative, InterningAndKinds) {
    // The colons separate the two kinds: the symbol keeps the name as given, while the keyword
    // drops the leading and the trailing colon and is named "native".
    PyObject *name = str(":native:");
    PyObject *sym = QelSymbol_FromString(name);
    PyObject *again = QelSymbol_FromString(name);
    PyObject *kwd = QelKeyword_FromString(name);
    ASSERT_TRUE(sym && again && kwd);
    // Interning gives the same object twice, but each call returns its own reference, so both are
    // released below.
    EXPECT_EQ(sym, again);
    EXPECT_TRUE(QelSymbol_CheckExact(sym));
    EXPECT_TRUE(QelKeyword_Check(kwd));
    EXPECT_FALSE(QelSymbol_Check(kwd));
    EXPECT_STREQ(PyUnicode_AsUTF8(QelAtom_Name(sym)), ":native:");
    EXPECT_STREQ(PyUnicode_AsUTF8(QelAtom_Name(kwd)), "native");
    Py_DECREF(sym);
    Py_DECREF(again);
    Py_DECREF(kwd);
    Py_DECREF(name);
}

TEST(AtomNative, MintingWithDefaultNameAndCounter) {
    // These two calls use up the marks first and first + 1, so the gensym minted next must carry
    // first + 2. Another mark taken in between would break the test.
    uint64_t first = QelGensym_NextMark();
    EXPECT_EQ(QelGensym_NextMark(), first + 1);
    PyObject *g = QelGensym_FromString(nullptr, nullptr);
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(QelGensym_CheckExact(g));
    QelGensym *gs = reinterpret_cast<QelGensym *>(g);
    EXPECT_STREQ(PyUnicode_AsUTF8(QelAtom_Name(gs->base)), "<gensym>");
    ASSERT_EQ(PyTuple_GET_SIZE(gs->marks), 1);
    EXPECT_EQ(PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(gs->marks, 0)), first + 2);
    char spelled[64];
    // The printed name is the base name, a hash sign and the mark in lower-case hex without
    // padding; a mark of 26 would read "<gensym>#1a".
    std::snprintf(spelled, sizeof spelled, "<gensym>#%llx",
                  static_cast<unsigned long long>(first + 2));
    EXPECT_STREQ(PyUnicode_AsUTF8(QelAtom_Name(g)), spelled);

    // Explicit marks give back the same gensym while it lives.
    PyObject *same = QelGensym_New(gs->base, gs->marks);
    EXPECT_EQ(same, g);
    // A reference of its own, even though it is the same object as g. It may be null if the check
    // above failed, which does not end the test.
    Py_XDECREF(same);
    Py_DECREF(g);
}

TEST(AtomNative, DeallocKeepsPendingError) {
    PyObject *name = str("native-dying");
    PyObject *sym = QelSymbol_FromString(name);
    ASSERT_NE(sym, nullptr);
    // Raised before the symbol is released, so its deallocation runs with an error pending and
    // must neither clear nor replace it.
    PyErr_SetString(PyExc_LookupError, "kept");
    Py_DECREF(sym);
    Raised r = take_raised();
    EXPECT_EQ(r.type, PyExc_LookupError);
    EXPECT_EQ(r.message, "kept");
    Py_DECREF(name);
}
