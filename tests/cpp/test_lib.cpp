// C-level tests of the module frame's start-up and tear-down entry points on
// arguments the host never passes.
#include <gtest/gtest.h>

#include "lib.h"

int qelvani_lib_init(PyObject *module);
int qelvani_lib_clear(PyObject *module);

TEST(ModuleFrame, NullModuleFailsWithAnError) {
    for (int (*entry)(PyObject *) : {qelvani_lib_init, qelvani_lib_clear}) {
        EXPECT_EQ(entry(nullptr), -1);
        EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_SystemError));
        PyErr_Clear();
    }
}
