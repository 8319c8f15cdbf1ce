// Helpers shared by the C-level tests: taking the pending exception, the
// text of objects, running Python snippets in the embedded interpreter, code
// objects from rows and their handlers, and the allocated-block count used
// by the leak checks.
// Header-only; everything is inline so that each test file may include it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bytecode.h"
#include "owned.h"

namespace qel_test {

// The UTF-8 text of a str object, or `fallback` (with the error cleared)
// when it cannot be encoded.
inline std::string utf8_of(PyObject *text, const char *fallback) {
    const char *u = PyUnicode_AsUTF8(text);
    if (u) return u;
    PyErr_Clear();
    return fallback;
}

// str() of an object; "<str failed>" (error cleared) when str() fails.
inline std::string str_of(PyObject *obj) {
    qel::OwnObj s = qel::OwnObj::steal(PyObject_Str(obj));
    if (!s) {
        PyErr_Clear();
        return "<str failed>";
    }
    return utf8_of(s.get(), "<utf8 failed>");
}

// repr() of an object; "<repr failed>" (error cleared) when repr() fails,
// "NULL" for no object (a pending error is left alone).
inline std::string repr_of(PyObject *obj) {
    if (!obj) return "NULL";
    qel::OwnObj r = qel::OwnObj::steal(PyObject_Repr(obj));
    if (!r) {
        PyErr_Clear();
        return "<repr failed>";
    }
    return utf8_of(r.get(), "<utf8 failed>");
}

// A new str object of the text.
inline PyObject *str(const char *text) { return PyUnicode_FromString(text); }

// What was pending: its class (compared by identity only: the class may go
// away with the exception), the class's name and str() of the exception.
// `type` is NULL when nothing was pending.
struct Raised {
    PyObject *type = nullptr;
    std::string type_name;
    std::string message;
};

// Takes the pending exception (none is pending afterwards).
inline Raised take_raised() {
    Raised r;
    qel::OwnObj exc = qel::OwnObj::steal(PyErr_GetRaisedException());
    if (!exc) return r;
    r.type = reinterpret_cast<PyObject *>(Py_TYPE(exc.get()));
    r.type_name = Py_TYPE(exc.get())->tp_name;
    r.message = str_of(exc.get());
    return r;
}

// Takes the pending exception: its message, "" when none was pending.
inline std::string take_message() { return take_raised().message; }

// Takes the pending exception: "Type: message", "" when none was pending.
inline std::string take_typed_message() {
    Raised r = take_raised();
    return r.type ? r.type_name + ": " + r.message : std::string();
}

// Takes the pending exception, failing the test unless one of class `type`
// was pending.
inline qel::OwnObj take_exception(PyObject *type) {
    qel::OwnObj exc = qel::OwnObj::steal(PyErr_GetRaisedException());
    EXPECT_NE(exc.get(), nullptr) << "no exception pending";
    if (exc) {
        EXPECT_TRUE(PyErr_GivenExceptionMatches(exc.get(), type))
            << "pending " << Py_TYPE(exc.get())->tp_name << ": " << str_of(exc.get());
    }
    return exc;
}

// The message of the pending exception, which is taken; as take_exception,
// the test fails unless it is of class `type`. "" when none was pending.
inline std::string take_message(PyObject *type) {
    qel::OwnObj exc = take_exception(type);
    return exc ? str_of(exc.get()) : std::string();
}

// The names every snippet run by py_eval sees.
constexpr const char *kPrelude =
    "import qelvani.lib as lib, sys, traceback\nO = lib.OpCode\nS = lib.NamespaceSpec\n";

// Runs the statements `stmts`, then evaluates `expr` in the same fresh
// globals, where `x` (if given) is bound to the name X. A new reference, or
// NULL with the error printed.
inline PyObject *py_eval_after(const char *stmts, const char *expr, PyObject *x = nullptr) {
    qel::OwnObj globals = qel::OwnObj::steal(PyDict_New());
    if (!globals) return nullptr;
    if (x && PyDict_SetItemString(globals.get(), "X", x) < 0) return nullptr;
    PyObject *r = PyRun_String(stmts, Py_file_input, globals.get(), globals.get());
    if (r) {
        Py_DECREF(r);
        r = PyRun_String(expr, Py_eval_input, globals.get(), globals.get());
    }
    if (!r) PyErr_Print();
    return r;
}

// Evaluates `expr` with qelvani.lib as lib, OpCode as O, NamespaceSpec as S
// (and sys, traceback, and X when `x` is given).
inline PyObject *py_eval(const char *expr, PyObject *x = nullptr) {
    return py_eval_after(kPrelude, expr, x);
}

// The code object `o` (a reference the call takes), or NULL (with `o`
// released) when it is missing or not a code object.
inline QelCode *as_code(PyObject *o) {
    if (!o || !QelCode_Check(o)) {
        Py_XDECREF(o);
        return nullptr;
    }
    return reinterpret_cast<QelCode *>(o);
}

// Gives every instruction with opcode `op` the handler `fn` (the code must
// have been built with protect=False).
inline void patch(QelCode *code, int op, QelThreadFn fn) {
    for (uint32_t i = 0; i < code->code_len; i++) {
        if (code->code[i].op == op) code->code[i].fn = fn;
    }
}

// sys.getallocatedblocks(), -1 when it cannot be asked.
inline Py_ssize_t allocated_blocks() {
    PyObject *fn = PySys_GetObject("getallocatedblocks");
    if (!fn) return -1;
    PyObject *r = PyObject_CallNoArgs(fn);
    Py_ssize_t n = r ? PyLong_AsSsize_t(r) : -1;
    Py_XDECREF(r);
    return n;
}

// Memory blocks still allocated after `n` runs of `fn`, less before; `warmup`
// runs first fill the free lists. fn must leave no error pending.
template <typename F>
Py_ssize_t block_growth(F &&fn, int n = 2000, int warmup = 100) {
    for (int i = 0; i < warmup; i++) fn();
    PyGC_Collect();
    Py_ssize_t before = allocated_blocks();
    for (int i = 0; i < n; i++) fn();
    PyGC_Collect();
    return allocated_blocks() - before;
}

// A fixture with a fresh global namespace per test (builtins bound) that
// fails a test which leaves an exception pending.
class HostTest : public testing::Test {
  protected:
    void SetUp() override {
        globals_ = PyDict_New();
        ASSERT_NE(globals_, nullptr);
        ASSERT_EQ(PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins()), 0);
    }

    void TearDown() override {
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "an exception was left pending";
        }
        Py_CLEAR(globals_);
    }

    // Runs statements in the test's namespace; a failure fails the test.
    void run(const char *code) {
        PyObject *r = PyRun_String(code, Py_file_input, globals_, globals_);
        if (!r) {
            PyErr_Print();
            ADD_FAILURE() << "running failed:\n" << code;
            return;
        }
        Py_DECREF(r);
    }

    // Evaluates an expression in the test's namespace: a new reference.
    qel::OwnObj eval(const char *expr) {
        PyObject *r = PyRun_String(expr, Py_eval_input, globals_, globals_);
        if (!r) {
            PyErr_Print();
            ADD_FAILURE() << "evaluating failed: " << expr;
        }
        return qel::OwnObj::steal(r);
    }

    PyObject *globals_ = nullptr;
};

}  // namespace qel_test
