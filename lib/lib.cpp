// The module frame: the module definition, its entry point, and the start-up
// and tear-down that run every unit's initialiser and clear function in their
// fixed orders. All runtime state is process-wide static data owned by the
// units; the module object carries none, and the first module whose start-up
// succeeds owns that state until it is torn down.
#include "lib.h"

#include <cstring>

#include "owned.h"
#include "tracing.h"

int qelvani_lib_init(PyObject *module);
int qelvani_lib_clear(PyObject *module);
void qelvani_lib_free(void *module);

// The module that owns the static state, or null before start-up and after a
// tear-down.
static PyObject *lib_owner = nullptr;
// 1 once a tear-down has run since the last start-up, so it runs only once.
static unsigned char lib_cleared = 0;

int qel_module_add_type(PyObject *module, PyTypeObject *type, const char *name) {
    if (PyType_Ready(type) < 0) return -1;
    if (!name) {
        const char *dot = std::strrchr(type->tp_name, '.');
        name = dot ? dot + 1 : type->tp_name;
    }
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject *>(type));
}

// Stores a host integer under a string key; the dictionary store's result.
static int build_flag_set(PyObject *dict, const char *name, long value) {
    qel::OwnObj v = qel::OwnObj::steal(PyLong_FromLong(value));
    if (!v) return -1;
    return PyDict_SetItemString(dict, name, v.get());
}

// Publishes the build flags as a read-only mapping under "build_flags".
static int publish_build_flags(PyObject *module_dict) {
    qel::OwnObj flags = qel::OwnObj::steal(PyDict_New());
    if (!flags) return -1;
#define QEL_BUILD_FLAG(name, value) \
    if (build_flag_set(flags.get(), #name, value) < 0) return -1;
#include "build_flags.incl"
#undef QEL_BUILD_FLAG
    qel::OwnObj proxy = qel::OwnObj::steal(PyDictProxy_New(flags.get()));
    if (!proxy) return -1;
    return PyDict_SetItemString(module_dict, "build_flags", proxy.get());
}

using QelUnitFn = int (*)(PyObject *);

// Start-up order: later units rely on types and strings of earlier ones.
static const QelUnitFn unit_inits[] = {
    qelvani_arena_init,     qelvani_atom_init,     qelvani_bytecode_init, qelvani_evaluated_init,
    qelvani_callable_init,  qelvani_compat_init,   qelvani_demand_init,   qelvani_object_init,
    qelvani_cont_init,      qelvani_coro_init,     qelvani_domain_init,   qelvani_eval_init,
    qelvani_formals_init,   qelvani_func_init,     qelvani_iter_init,     qelvani_iterate_init,
    qelvani_transform_init, qelvani_matcher_init,  qelvani_namespace_init, qelvani_operator_init,
    qelvani_pair_init,      qelvani_parse_init,    qelvani_ref_init,      qelvani_stack_init,
    qelvani_utils_init,     qelvani_values_init,   qelvani_defer_init,    qelvani_async_loop_init,
    qelvani_property_init,  qelvani_partial_init,
};

// Tear-down order: users of a unit's objects are cleared before the unit.
static const QelUnitFn unit_clears[] = {
    qelvani_transform_clear, qelvani_iterate_clear,   qelvani_iter_clear,     qelvani_matcher_clear,
    qelvani_demand_clear,    qelvani_object_clear,    qelvani_cont_clear,     qelvani_coro_clear,
    qelvani_func_clear,      qelvani_eval_clear,      qelvani_domain_clear,   qelvani_parse_clear,
    qelvani_utils_clear,     qelvani_stack_clear,     qelvani_operator_clear, qelvani_values_clear,
    qelvani_defer_clear,     qelvani_async_loop_clear, qelvani_property_clear, qelvani_partial_clear,
    qelvani_formals_clear,   qelvani_bytecode_clear,  qelvani_namespace_clear, qelvani_ref_clear,
    qelvani_pair_clear,      qelvani_callable_clear,  qelvani_evaluated_clear, qelvani_atom_clear,
    qelvani_arena_clear,
};

int qelvani_lib_init(PyObject *module) {
    if (!module) {
        PyErr_BadInternalCall();
        return -1;
    }
    PyObject *dict = PyModule_GetDict(module);
    if (!dict) return -1;
    lib_cleared = 0;
    qel_trace_init();
    if (publish_build_flags(dict) < 0) return -1;
    for (QelUnitFn init : unit_inits) {
        if (init(module) != 0) return -1;
    }
    return 0;
}

int qelvani_lib_clear(PyObject *module) {
    if (!module) {
        PyErr_BadInternalCall();
        return -1;
    }
    if ((lib_owner && module != lib_owner) || lib_cleared) return 0;
    lib_cleared = 1;
    lib_owner = nullptr;
    PyObject *dict = PyModule_GetDict(module);
    if (!dict) return -1;
    for (QelUnitFn clear : unit_clears) {
        if (clear(module) != 0) return -1;
    }
    qel_trace_clear();
    if (qelvani_compat_clear(module) != 0) return -1;
    PyDict_Clear(dict);
    return 0;
}

// The free hook runs while the module is being deallocated, so a failure is
// reported without naming the dying module as the error's object.
void qelvani_lib_free(void *module) {
    if (qelvani_lib_clear(static_cast<PyObject *>(module)) < 0) {
        PyErr_FormatUnraisable("Exception ignored while tearing down qelvani.lib");
    }
}

static PyObject *lib_get_trace_report(PyObject *, PyObject *) { return qel_trace_report(); }

static PyObject *lib_clear_trace_counters(PyObject *, PyObject *) {
    qel_trace_clear();
    Py_RETURN_NONE;
}

static PyMethodDef libmod_methods[] = {
    {"get_trace_report", lib_get_trace_report, METH_NOARGS,
     "Return a dict of compile-time tracing report (flags and per-feature data)"},
    {"clear_trace_counters", lib_clear_trace_counters, METH_NOARGS,
     "Reset all compile-time trace counters/timers for enabled build features (same as module "
     "init/clear)"},
    {nullptr, nullptr, 0, nullptr},
};

static int libmod_clear(PyObject *module) { return qelvani_lib_clear(module); }

static PyModuleDef libmod = {
    PyModuleDef_HEAD_INIT,
    "qelvani.lib",
    "Native extension module for Qelvani",
    0,
    libmod_methods,
    nullptr,
    nullptr,
    libmod_clear,
    qelvani_lib_free,
};

PyMODINIT_FUNC PyInit_lib(void) {
    PyObject *module = PyModule_Create2(&libmod, 1013);
    if (!module) return nullptr;
    if (qelvani_lib_init(module) < 0) {
        // The module's functions hold the module, so releasing it would not
        // free it until a later collection, whose tear-down could then land in
        // the middle of another start-up. Tear down now and empty the module's
        // dictionary, which breaks that cycle, keeping the start-up error.
        PyObject *exc = PyErr_GetRaisedException();
        if (qelvani_lib_clear(module) < 0) {
            PyErr_FormatUnraisable("Exception ignored while tearing down qelvani.lib");
        }
        if (PyObject *dict = PyModule_GetDict(module)) PyDict_Clear(dict);
        PyErr_SetRaisedException(exc);
        Py_DECREF(module);
        return nullptr;
    }
    if (!lib_owner) lib_owner = module;
    return module;
}
