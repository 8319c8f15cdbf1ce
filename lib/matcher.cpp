// The matcher unit's start-up and tear-down: readies and registers the
// matcher and match data types and the module functions, and keeps the
// names and the descriptor that the engine's isinstance short cut needs.
#include "matcher.h"

#include "matcher/engine.h"
#include "matcher/match_types.h"
#include "owned.h"

using qel::OwnObj;

PyObject *qel_match_args_name = nullptr;
PyObject *qel_class_name = nullptr;
PyObject *qel_object_class_descr = nullptr;
PyObject *qel_result_captures_name = nullptr;

extern PyMethodDef qel_matcher_mod_methods[];

// Sets a module attribute to a type.
static int matcher_add_type(PyObject *dict, const char *name, PyTypeObject *t) {
    return PyDict_SetItemString(dict, name, reinterpret_cast<PyObject *>(t));
}

// The order matters: the types are readied before they are published, and the class name is
// interned before the descriptor lookup that uses it. A global is filled only while it is still
// null, so a repeated start-up keeps the objects it already holds.
int qelvani_matcher_init(PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);
    if (!dict) return -1;
    // QelDatumIter_Type is readied with the others, although the steps below give it no name in
    // the module.
    if (PyType_Ready(&QelMatcher_Type) < 0 || PyType_Ready(&QelMatchResult_Type) < 0 ||
        PyType_Ready(&QelDatumIter_Type) < 0 || PyType_Ready(&QelDatum_Type) < 0 ||
        PyType_Ready(&QelDatumFrame_Type) < 0)
        return -1;
    if (!qel_match_args_name && !(qel_match_args_name = PyUnicode_InternFromString("__match_args__")))
        return -1;
    if (!qel_class_name && !(qel_class_name = PyUnicode_InternFromString("__class__"))) return -1;
    if (!qel_result_captures_name &&
        !(qel_result_captures_name = PyUnicode_InternFromString("captures")))
        return -1;
    if (!qel_object_class_descr) {
        // _PyType_Lookup returns a borrowed reference and sets no exception on a miss, so the
        // error is raised here, and a found descriptor gets its own reference before it is stored.
        PyObject *d = _PyType_Lookup(&PyBaseObject_Type, qel_class_name);
        if (!d) {
            PyErr_SetString(PyExc_SystemError, "object.__class__ descriptor not found");
            return -1;
        }
        qel_object_class_descr = Py_NewRef(d);
    }
    if (qel_matcher_function_entry_init() < 0) return -1;
    // Datum and datum are two names for the same type object.
    if (matcher_add_type(dict, "Matcher", &QelMatcher_Type) < 0 ||
        matcher_add_type(dict, "MatchResult", &QelMatchResult_Type) < 0 ||
        matcher_add_type(dict, "Datum", &QelDatum_Type) < 0 ||
        matcher_add_type(dict, "datum", &QelDatum_Type) < 0 ||
        matcher_add_type(dict, "DatumFrame", &QelDatumFrame_Type) < 0)
        return -1;
    return PyModule_AddFunctions(module, qel_matcher_mod_methods);
}

// Py_CLEAR leaves these globals null, which lets a later start-up create them afresh.
int qelvani_matcher_clear(PyObject *module) {
    qel_matcher_externs_clear();
    qel_match_result_free_list_clear();
    Py_CLEAR(qel_match_args_name);
    Py_CLEAR(qel_class_name);
    Py_CLEAR(qel_object_class_descr);
    Py_CLEAR(qel_result_captures_name);
    return 0;
}
