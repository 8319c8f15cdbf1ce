// C-level tests of the source stream operations that only native callers
// reach: construction from C and scans over a native character predicate.
#include <gtest/gtest.h>

#include <string>

#include "parse.h"
#include "support.h"

namespace {

// A new io.StringIO over text.
PyObject *string_io(const char *text) {
    PyObject *io = PyImport_ImportModule("io");
    if (!io) return nullptr;
    PyObject *res = PyObject_CallMethod(io, "StringIO", "s", text);
    Py_DECREF(io);
    return res;
}

// Consumes the reference it is given. On NULL it records a failure, prints and so clears the
// error, and returns a marker text, so the caller's comparison fails without a crash.
std::string take_text(PyObject *text) {
    EXPECT_NE(text, nullptr);
    if (!text) {
        PyErr_Print();
        return "<error>";
    }
    std::string out = PyUnicode_AsUTF8(text);
    Py_DECREF(text);
    return out;
}

int stop_at_digit(Py_UCS4 ch, void *context) {
    // The context counts the characters offered, which lets the test see how far the scan looked.
    ++*static_cast<int *>(context);
    return ch >= '0' && ch <= '9';
}

TEST(SourceStreamNative, NewNeedsAStream) {
    EXPECT_EQ(QelBaseSourceStream_New(nullptr, nullptr, 1, 0), nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    EXPECT_EQ(qel_test::take_message(), "BaseSourceStream requires a stream");
}

TEST(SourceStreamNative, ScansWithANativePredicate) {
    PyObject *raw = string_io("ab\nc7d");
    ASSERT_NE(raw, nullptr);
    PyObject *obj = QelBaseSourceStream_New(raw, nullptr, 5, 2);
    Py_DECREF(raw);
    ASSERT_NE(obj, nullptr);
    auto *s = reinterpret_cast<QelBaseSourceStream *>(obj);
    EXPECT_TRUE(Py_IS_TYPE(obj, &QelBaseSourceStreamType));
    EXPECT_EQ(s->filename, Py_None);
    int asked = 0;
    EXPECT_EQ(take_text(QelBaseSourceStream_ReadUntilPred(s, stop_at_digit, &asked)), "ab\nc");
    // The predicate sees a, b, the newline, c and 7: five calls for four characters returned, as
    // the digit that stops the scan stays unread.
    EXPECT_EQ(asked, 5);
    EXPECT_EQ(s->line, 6);
    EXPECT_EQ(s->col, 1);
    // Peeking does not advance, so the following read still returns "7" and moves the column from
    // 1 to 2.
    EXPECT_EQ(take_text(QelBaseSourceStream_Peek(s, 2)), "7d");
    EXPECT_EQ(take_text(QelBaseSourceStream_Read(s, 1)), "7");
    PyObject *pos = QelBaseSourceStream_Position(s);
    ASSERT_NE(pos, nullptr);
    PyObject *expected = Py_BuildValue("(nn)", 6, 2);
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(PyObject_RichCompareBool(pos, expected, Py_EQ), 1);
    Py_DECREF(expected);
    Py_DECREF(pos);
    Py_DECREF(obj);
}

}  // namespace
