// The asyncio loop driver: `drive_async_loop(coro)` runs a coroutine to
// completion on a fresh event loop, without the interrupt-signal handling of
// asyncio's own runner, and then shuts the loop down in a fixed order
// whatever happened during the run.
#pragma once

#include "lib.h"

// Runs `coro` on a new event loop and returns its result (a new reference),
// or NULL with an exception set. The loop is shut down and closed, and the
// current event loop reset to None, in every outcome; the run's own error
// wins over an error of the shutdown. NULL `coro`: TypeError.
PyObject *qel_drive_async_loop(PyObject *coro);

// Shuts a loop down: cancels its tasks, runs them to their end, shuts down
// its async generators and default executor, resets the current event loop
// to None and closes the loop. 0, or -1 with the first error set.
int qel_asyncio_shutdown_loop(PyObject *loop);

// Calls the loop's method `name` (interned) with no arguments and runs the
// coroutine it returns with the loop's run_until_complete. 0 or -1.
int qel_loop_run_method(PyObject *loop, PyObject *name);
