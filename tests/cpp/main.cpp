// Entry point of the C-level tests: embeds the interpreter with the runtime
// module registered as "qelvani.lib", imports it once so every unit is
// started, runs the tests and finalises the interpreter.
//
// CTest runs the executable from the repository root, which goes on sys.path
// (together with PYTHONPATH) so that the `qelvani` package and
// `qelvani.exceptions` import as they do for the Python tests.
#include <gtest/gtest.h>

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>

extern "C" PyObject *PyInit_lib(void);

// Starts the interpreter. Returns 0, or -1 after printing why it failed.
static int embed_start(const char *argv0) {
    if (PyImport_AppendInittab("qelvani.lib", PyInit_lib) < 0) {
        std::fprintf(stderr, "cannot register qelvani.lib\n");
        return -1;
    }
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0;
    config.parse_argv = 0;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, argv0);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "cannot start the interpreter: %s\n",
                     status.err_msg ? status.err_msg : "(no message)");
        return -1;
    }
    // The working directory is the repository root under CTest.
    int rc = PyRun_SimpleString(
        "import os, sys\n"
        "sys.path.insert(0, os.getcwd())\n"
        "import qelvani, qelvani.exceptions, qelvani.lib\n");
    if (rc != 0) {
        std::fprintf(stderr, "cannot import qelvani.lib from %s\n", std::getenv("PWD"));
        return -1;
    }
    return 0;
}

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no interpreter.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (embed_start(argc > 0 ? argv[0] : "qel_cpp_tests") < 0) return 2;
    int result = RUN_ALL_TESTS();
    if (Py_FinalizeEx() < 0 && result == 0) result = 120;
    return result;
}
