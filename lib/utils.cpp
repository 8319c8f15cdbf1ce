#include "utils.h"

#include "evaluated.h"
#include "owned.h"

// Type object -> handler. Made by the first registration or by the unit's
// start-up, whichever comes first, because the atom and pair units register
// their types before this unit starts.
static PyObject *qel_utils_repr_registry = nullptr;
static PyObject *str_qel_repr = nullptr;

static int repr_registry_ensure() {
    if (!qel_utils_repr_registry) qel_utils_repr_registry = PyDict_New();
    return qel_utils_repr_registry ? 0 : -1;
}

int QelUtils_ReprRegister(PyObject *type, PyObject *handler) {
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_register: first argument must be a type");
        return -1;
    }
    if (!PyCallable_Check(handler) && !qel_callable_check(handler)) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_register: second argument must be a callable");
        return -1;
    }
    if (repr_registry_ensure() < 0) return -1;
    return PyDict_SetItem(qel_utils_repr_registry, type, handler);
}

int QelUtils_ReprRegisterBuiltin(PyTypeObject *type) {
    if (!str_qel_repr && !(str_qel_repr = PyUnicode_InternFromString("__qel_repr__"))) return -1;
    qel::OwnObj handler =
        qel::OwnObj::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(type), str_qel_repr));
    if (!handler) return -1;
    return QelUtils_ReprRegister(reinterpret_cast<PyObject *>(type), handler.get());
}

int QelUtils_ReprUnregister(PyObject *type) {
    if (!PyType_Check(type)) {
        PyErr_SetString(PyExc_TypeError, "qel_repr_unregister: argument must be a type");
        return -1;
    }
    if (!qel_utils_repr_registry) return 0;
    return PyDict_Pop(qel_utils_repr_registry, type, nullptr) < 0 ? -1 : 0;
}

void QelUtils_ReprRegistryClear() {
    if (qel_utils_repr_registry) PyDict_Clear(qel_utils_repr_registry);
}

PyObject *QelUtils_ReprRegistrySnapshot() {
    if (!qel_utils_repr_registry) return PyDict_New();
    return PyDict_Copy(qel_utils_repr_registry);
}

PyObject *QelUtils_QuoteStr(PyObject *str) {
    static PyObject *quote = nullptr, *escaped = nullptr;
    if (!quote && !(quote = PyUnicode_InternFromString("\""))) return nullptr;
    if (!escaped && !(escaped = PyUnicode_InternFromString("\\\""))) return nullptr;
    qel::OwnObj body = qel::OwnObj::steal(PyUnicode_Replace(str, quote, escaped, -1));
    if (!body) return nullptr;
    return PyUnicode_FromFormat("\"%U\"", body.get());
}

// Placeholder printed form until the registry rules are in: strings quoted,
// everything else by its host repr.
PyObject *QelUtils_Repr(PyObject *obj) {
    if (PyUnicode_CheckExact(obj)) return QelUtils_QuoteStr(obj);
    return PyObject_Repr(obj);
}

int qelvani_utils_init(PyObject *module) {
    if (!str_qel_repr && !(str_qel_repr = PyUnicode_InternFromString("__qel_repr__"))) return -1;
    return repr_registry_ensure();
}

int qelvani_utils_clear(PyObject *module) {
    Py_CLEAR(qel_utils_repr_registry);
    Py_CLEAR(str_qel_repr);
    return 0;
}
