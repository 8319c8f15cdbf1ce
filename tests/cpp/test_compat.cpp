// C-level tests of the host compatibility helpers and exception records.
#include <gtest/gtest.h>

#include "compat.h"
#include "compat_313.h"
#include "exception.h"

TEST(CompatSmoke, InterpreterRuns) { EXPECT_TRUE(Py_IsInitialized()); }
