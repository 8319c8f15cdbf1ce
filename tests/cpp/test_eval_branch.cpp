// C-level tests of branch and name-operand handlers in states Python code
// cannot build: a context that carries its own handled exception (what
// CHECK_EXCEPTION tests), and a frame whose namespace is a plain dictionary
// (refused by every name operand).
#include <gtest/gtest.h>

#include <string>

#include "bytecode.h"
#include "dynchain.h"
#include "eval.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "namespace.h"
#include "support.h"

namespace {

using qel_test::as_code;
using qel_test::py_eval;
using qel_test::take_typed_message;

// A code assembled from rows over an empty namespace specification.
QelCode *branch_code(const std::string &rows) {
    // The rows are pasted in as Python source, so each caller writes tuples such as (O.RETURN, 1)
    // and an exception class or tuple of classes goes in as an expression that is evaluated here.
    std::string expr = "lib.Code(lib.NamespaceSpec('t', (), ()), [" + rows + "], 't', None)";
    return as_code(py_eval(expr.c_str()));
}

// A context of one frame running `code` in `ns` (borrowed).
QelContext *branch_context(QelCode *code, PyObject *ns) {
    QelDynFrame *f = qel_dynframe_new(nullptr, code, ns);
    if (!f) return nullptr;
    return QelContext_New(f);
}

// Fixture whose teardown makes a pending Python exception a failure, so a test that expects an
// error has to consume it before it ends.
class EvalBranch : public ::testing::Test {
  protected:
    void TearDown() override {
        // A non-fatal check, so the clear below still runs and one test's leftover exception
        // cannot reach the next.
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        PyErr_Clear();
    }
};

TEST_F(EvalBranch, CheckExceptionTestsTheContextsHandledException) {
    // A match falls through to 'next' and a mismatch jumps to L. KeyError matches its base
    // LookupError, and a tuple matches when one of its members does; with nothing handled, even
    // Exception jumps.
    struct Case {
        const char *handled;  // an expression, or NULL for none
        const char *cls;
        const char *verdict;
    } cases[] = {
        {"KeyError('k')", "KeyError", "next"},
        {"KeyError('k')", "LookupError", "next"},
        {"KeyError('k')", "(ValueError, KeyError)", "next"},
        {"KeyError('k')", "ValueError", "jump"},
        {"KeyError('k')", "(ValueError, TypeError)", "jump"},
        {nullptr, "Exception", "jump"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.handled ? c.handled : "none") + " / " + c.cls);
        QelCode *code = branch_code(std::string("(O.CONST, ") + c.cls +
                                    "), (O.CHECK_EXCEPTION, 'L'), (O.RETURN_CONST, 'next'),"
                                    " (O.LABEL, 'L'), (O.RETURN_CONST, 'jump')");
        ASSERT_NE(code, nullptr);
        PyObject *empty = PyTuple_New(0);
        ASSERT_NE(empty, nullptr);
        PyObject *ns = QelNamespace_NewFull(Py_None, Py_None, empty, empty, empty);
        // Dropped before the check on ns, because a failing ASSERT returns from the test at once.
        Py_DECREF(empty);
        ASSERT_NE(ns, nullptr);
        QelContext *ctx = branch_context(code, ns);
        ASSERT_NE(ctx, nullptr);
        if (c.handled) {
            PyObject *exc = py_eval(c.handled);
            ASSERT_NE(exc, nullptr);
            // Py_TYPE gives a borrowed reference, so the type needs a new one, while the value
            // field takes over the reference in exc; that is why exc is not released here.
            ctx->exc_info.type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
            ctx->exc_info.value = exc;
        }
        QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
        EXPECT_EQ(r.kind, QEL_RES_RETURN);
        // Fatal, since the comparison and the release below both need a real object.
        ASSERT_NE(r.val, nullptr);
        EXPECT_EQ(PyUnicode_CompareWithASCIIString(r.val, c.verdict), 0);
        Py_DECREF(r.val);
        Py_DECREF(ctx);
        Py_DECREF(ns);
        Py_DECREF(code);
    }
}

TEST_F(EvalBranch, NameOperandsRefuseAPlainDictionaryNamespace) {
    // Each program should stop at its name operand, so the rows after it only complete the code.
    // The expected texts include the repr of the namespace, and VAR_REF has its own wording.
    struct Case {
        const char *rows;
        const char *error;
    } cases[] = {
        {"(O.CONST, 3), (O.SWITCH_EQ_VAR, ('L', 'a', 0, 0)), (O.LABEL, 'L'), (O.RETURN, 1)",
         "TypeError: frame namespace must be Namespace, got {'a': 3}"},
        {"(O.CONST, 3), (O.SWITCH_EQ_VAR_ATTR, ('L', 'a', 'real', 0)), (O.LABEL, 'L'),"
         " (O.RETURN, 1)",
         "TypeError: frame namespace must be Namespace, got {'a': 3}"},
        {"(O.CHECK_COMPARE_VAR, (0x12, 3, 'a', 'L')), (O.LABEL, 'L'), (O.RETURN_CONST, 0)",
         "TypeError: frame namespace must be Namespace, got {'a': 3}"},
        {"(O.VAR, 'a'), (O.RETURN, 1)",
         "TypeError: frame namespace must be Namespace, got {'a': 3}"},
        {"(O.VAR_REF, 'a'), (O.RETURN, 1)",
         "TypeError: frame namespace must be Namespace for VAR_REF, got {'a': 3}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rows);
        QelCode *code = branch_code(c.rows);
        ASSERT_NE(code, nullptr);
        // The dictionary does hold 'a', so the error comes from the namespace's type and not from
        // a missing name.
        PyObject *dict = Py_BuildValue("{s:i}", "a", 3);
        ASSERT_NE(dict, nullptr);
        QelContext *ctx = branch_context(code, dict);
        ASSERT_NE(ctx, nullptr);
        QelOpResult r = qelvani_eval(ctx, nullptr, nullptr, nullptr);
        EXPECT_EQ(r.kind, QEL_RES_RAISE);
        // Takes the pending TypeError as "type: message"; left in place, it would fail the check
        // in TearDown.
        EXPECT_EQ(take_typed_message(), c.error);
        // The value may be null when the result is a raise, so the null-tolerant release is used.
        Py_XDECREF(r.val);
        Py_DECREF(ctx);
        Py_DECREF(dict);
        Py_DECREF(code);
    }
}

}  // namespace
