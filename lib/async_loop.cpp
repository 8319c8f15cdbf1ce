// The loop driver behind `drive_async_loop`.
//
// The four asyncio functions it needs are looked up together on the first
// call and kept until tear-down; a lookup that fails keeps none of them, so
// the next call tries again.
#include "async_loop.h"

#include "owned.h"

using qel::OwnObj;

// The cached asyncio callables; all set or all null.
static PyObject *asyncio_new_event_loop = nullptr;
static PyObject *asyncio_set_event_loop = nullptr;
static PyObject *asyncio_all_tasks = nullptr;
static PyObject *asyncio_gather = nullptr;

// The interned loop and task method names, made at start-up.
static PyObject *str_run_until_complete = nullptr;
static PyObject *str_cancel = nullptr;
static PyObject *str_shutdown_asyncgens = nullptr;
static PyObject *str_shutdown_default_executor = nullptr;
static PyObject *str_close = nullptr;

// Looks one asyncio attribute up into *slot; it must be callable. 0 or -1.
static int asyncio_lookup(PyObject *asyncio, const char *name, PyObject **slot) {
    PyObject *fn = PyObject_GetAttrString(asyncio, name);
    if (!fn) return -1;
    if (!PyCallable_Check(fn)) {
        Py_DECREF(fn);
        PyErr_Format(PyExc_TypeError, "asyncio.%s is not callable", name);
        return -1;
    }
    *slot = fn;
    return 0;
}

// Releases the four cached callables.
static void asyncio_forget() {
    Py_CLEAR(asyncio_new_event_loop);
    Py_CLEAR(asyncio_set_event_loop);
    Py_CLEAR(asyncio_all_tasks);
    Py_CLEAR(asyncio_gather);
}

// Imports asyncio and caches the four callables, once. 0 or -1.
static int asyncio_functions_ready() {
    if (asyncio_new_event_loop) return 0;
    OwnObj asyncio = OwnObj::steal(PyImport_ImportModule("asyncio"));
    if (!asyncio) return -1;
    PyObject *found[4] = {nullptr, nullptr, nullptr, nullptr};
    static const char *const names[4] = {"new_event_loop", "set_event_loop", "all_tasks", "gather"};
    for (int i = 0; i < 4; i++) {
        if (asyncio_lookup(asyncio.get(), names[i], &found[i]) < 0) {
            for (PyObject *fn : found) Py_XDECREF(fn);
            return -1;
        }
    }
    asyncio_new_event_loop = found[0];
    asyncio_set_event_loop = found[1];
    asyncio_all_tasks = found[2];
    asyncio_gather = found[3];
    return 0;
}

// loop.run_until_complete(awaitable); the result is released. 0 or -1.
static int loop_run_until_complete(PyObject *loop, PyObject *awaitable) {
    PyObject *res = PyObject_CallMethodOneArg(loop, str_run_until_complete, awaitable);
    if (!res) return -1;
    Py_DECREF(res);
    return 0;
}

int qel_loop_run_method(PyObject *loop, PyObject *name) {
    OwnObj coro = OwnObj::steal(PyObject_CallMethodNoArgs(loop, name));
    if (!coro) return -1;
    return loop_run_until_complete(loop, coro.get());
}

// The loop's tasks as a tuple (a new reference), or NULL.
static PyObject *loop_tasks(PyObject *loop) {
    OwnObj tasks = OwnObj::steal(PyObject_CallOneArg(asyncio_all_tasks, loop));
    if (!tasks) return nullptr;
    return PySequence_Tuple(tasks.get());
}

// Cancels every task of the loop. 0 or -1.
static int loop_cancel_tasks(PyObject *loop) {
    OwnObj tasks = OwnObj::steal(loop_tasks(loop));
    if (!tasks) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tasks.get()); i++) {
        PyObject *res = PyObject_CallMethodNoArgs(PyTuple_GET_ITEM(tasks.get(), i), str_cancel);
        if (!res) return -1;
        Py_DECREF(res);
    }
    return 0;
}

// Runs the loop's remaining tasks to their end, their errors gathered as
// results. 0 or -1.
static int loop_gather_tasks(PyObject *loop) {
    OwnObj tasks = OwnObj::steal(loop_tasks(loop));
    if (!tasks) return -1;
    if (PyTuple_GET_SIZE(tasks.get()) == 0) return 0;
    OwnObj kwargs = OwnObj::steal(Py_BuildValue("{s:O}", "return_exceptions", Py_True));
    if (!kwargs) return -1;
    OwnObj gathered = OwnObj::steal(PyObject_Call(asyncio_gather, tasks.get(), kwargs.get()));
    if (!gathered) return -1;
    return loop_run_until_complete(loop, gathered.get());
}

// set_event_loop(None). 0 or -1.
static int asyncio_reset_current_loop() {
    PyObject *res = PyObject_CallOneArg(asyncio_set_event_loop, Py_None);
    if (!res) return -1;
    Py_DECREF(res);
    return 0;
}

// loop.close(). 0 or -1.
static int loop_close(PyObject *loop) {
    PyObject *res = PyObject_CallMethodNoArgs(loop, str_close);
    if (!res) return -1;
    Py_DECREF(res);
    return 0;
}

// The steps run in order; the first failure of the draining steps skips to
// resetting the current loop and closing, whose errors then give way to it.
int qel_asyncio_shutdown_loop(PyObject *loop) {
    if (asyncio_functions_ready() < 0) return -1;
    int failed = loop_cancel_tasks(loop) < 0 || loop_gather_tasks(loop) < 0 ||
                 qel_loop_run_method(loop, str_shutdown_asyncgens) < 0 ||
                 qel_loop_run_method(loop, str_shutdown_default_executor) < 0;
    PyObject *saved = failed ? PyErr_GetRaisedException() : nullptr;
    if (asyncio_reset_current_loop() < 0) {
        if (saved) {
            PyErr_Clear();
        } else {
            saved = PyErr_GetRaisedException();
        }
    }
    if (loop_close(loop) < 0) {
        if (!saved) return -1;
        PyErr_Clear();
    }
    if (!saved) return 0;
    PyErr_SetRaisedException(saved);
    return -1;
}

PyObject *qel_drive_async_loop(PyObject *coro) {
    if (!coro) {
        PyErr_SetString(PyExc_TypeError, "drive_async_loop() requires a coroutine");
        return nullptr;
    }
    if (asyncio_functions_ready() < 0) return nullptr;
    OwnObj loop = OwnObj::steal(PyObject_CallNoArgs(asyncio_new_event_loop));
    if (!loop) return nullptr;
    PyObject *result = nullptr;
    PyObject *set = PyObject_CallOneArg(asyncio_set_event_loop, loop.get());
    if (set) {
        Py_DECREF(set);
        result = PyObject_CallMethodOneArg(loop.get(), str_run_until_complete, coro);
    }
    if (!result) {
        // The run's error wins: whatever the shutdown raises is dropped.
        PyObject *saved = PyErr_GetRaisedException();
        if (qel_asyncio_shutdown_loop(loop.get()) < 0) PyErr_Clear();
        PyErr_SetRaisedException(saved);
        return nullptr;
    }
    if (qel_asyncio_shutdown_loop(loop.get()) < 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

// drive_async_loop(coro).
static PyObject *drive_async_loop_fn(PyObject *, PyObject *coro) { return qel_drive_async_loop(coro); }

static PyMethodDef async_loop_methods[] = {
    {"drive_async_loop", drive_async_loop_fn, METH_O,
     "drive_async_loop(coro) -> result\nRun coroutine without asyncio.Runner SIGINT handling"},
    {nullptr, nullptr, 0, nullptr},
};

// Interns one name into its static when the static is still null. 0 or -1.
static int intern_once(PyObject **slot, const char *text) {
    if (*slot) return 0;
    *slot = PyUnicode_InternFromString(text);
    return *slot ? 0 : -1;
}

// Start-up: the five method names, then the driver as a module function.
int qelvani_async_loop_init(PyObject *module) {
    if (intern_once(&str_run_until_complete, "run_until_complete") < 0 ||
        intern_once(&str_cancel, "cancel") < 0 ||
        intern_once(&str_shutdown_asyncgens, "shutdown_asyncgens") < 0 ||
        intern_once(&str_shutdown_default_executor, "shutdown_default_executor") < 0 ||
        intern_once(&str_close, "close") < 0) {
        return -1;
    }
    return PyModule_AddFunctions(module, async_loop_methods);
}

// Tear-down: the cached asyncio callables and the interned names.
int qelvani_async_loop_clear(PyObject *module) {
    (void)module;
    asyncio_forget();
    Py_CLEAR(str_run_until_complete);
    Py_CLEAR(str_cancel);
    Py_CLEAR(str_shutdown_asyncgens);
    Py_CLEAR(str_shutdown_default_executor);
    Py_CLEAR(str_close);
    return 0;
}
