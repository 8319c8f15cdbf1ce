// The evaluated base type `_QelEvaluated` and the extended type object of
// evaluator-native types. Such a type carries two tables next to the host type
// object: call slots, which let compiled code call the object without the
// host's call protocol, and iteration slots, which let the evaluator step it
// without the host's iterator protocol. A host-level subclass uses the tables
// of its first static ancestor.
#pragma once

#include "lib.h"

typedef QelOpResult (*QelVectorInstallFunc)(QelEvalState *es, PyObject *callable,
                                            PyObject *const *args, Py_ssize_t nargs,
                                            PyObject *kwnames, int tail_call);

// The answer of one iteration step.
enum QelIterStepResult {
    QEL_ITER_VALUE = 0,
    QEL_ITER_EXHAUSTED = 1,
    QEL_ITER_INSTALLED = 2,
    QEL_ITER_INSTALLED_VALUE = 3,
    QEL_ITER_ERROR = 4,
};

typedef QelIterStepResult (*QelIterStepFunc)(QelEvalState *es, PyObject *self, PyObject *send,
                                             PyObject **out);
typedef QelIterStepResult (*QelIterThrowFunc)(QelEvalState *es, PyObject *self, PyObject *type,
                                              PyObject *value, PyObject **out);
typedef int (*QelIterCloseFunc)(PyObject *self);
typedef void (*QelIterFinishFunc)(PyObject *self, int exhausted);
typedef QelContext *(*QelIterPyCtxFunc)(PyObject *self);

struct QelCallSlots {
    QelVectorInstallFunc qc_vinstall;
    ternaryfunc qc_pycall;
    vectorcallfunc qc_pyvectorcall;
};

struct QelIterSlots {
    QelIterStepFunc qi_step;
    QelIterThrowFunc qi_throw;
    QelIterCloseFunc qi_close;
    QelIterFinishFunc qi_finish;
    QelIterPyCtxFunc qi_pyctx;
    uint8_t qi_pyctx_recyclable;
};

// Every evaluator-native type is a static object of this layout whose tp_base
// chain reaches QelEvaluatedType.
struct QelEvaluatedTypeObject {
    PyTypeObject type;
    QelCallSlots qel_call;
    QelIterSlots qel_iter;
};

extern QelEvaluatedTypeObject QelEvaluatedType;

// Non-zero when QelEvaluatedType is the type or one of its tp_base ancestors.
static inline int QelEvaluated_CheckType(PyTypeObject *type) {
    for (PyTypeObject *t = type; t; t = t->tp_base) {
        if (t == &QelEvaluatedType.type) return 1;
    }
    return 0;
}

// The first static type at or above `type`, whose tables serve its instances.
static inline QelEvaluatedTypeObject *QelEvaluated_Resolve(PyTypeObject *type) {
    PyTypeObject *t = type;
    while (t && (t->tp_flags & Py_TPFLAGS_HEAPTYPE)) t = t->tp_base;
    return reinterpret_cast<QelEvaluatedTypeObject *>(t);
}

static inline QelCallSlots *QelEvaluated_CallSlots(PyTypeObject *type) {
    if (!QelEvaluated_CheckType(type)) return nullptr;
    QelEvaluatedTypeObject *resolved = QelEvaluated_Resolve(type);
    return resolved ? &resolved->qel_call : nullptr;
}

static inline QelIterSlots *QelEvaluated_IterSlots(PyTypeObject *type) {
    if (!QelEvaluated_CheckType(type)) return nullptr;
    QelEvaluatedTypeObject *resolved = QelEvaluated_Resolve(type);
    return resolved ? &resolved->qel_iter : nullptr;
}

// 1 with the call table stored when `o` is an evaluator callable, else 0.
static inline int QelCallable_CheckSlots(PyObject *o, QelCallSlots **out) {
    if (!o) return 0;
    QelCallSlots *slots = QelEvaluated_CallSlots(Py_TYPE(o));
    if (!slots || !slots->qc_vinstall) return 0;
    *out = slots;
    return 1;
}

static inline int qel_callable_check(PyObject *o) {
    QelCallSlots *slots;
    return QelCallable_CheckSlots(o, &slots);
}

// 1 with the iteration table stored when `o` is an iteration provider, else 0.
static inline int QelIter_CheckSlots(PyObject *o, QelIterSlots **out) {
    if (!o) return 0;
    QelIterSlots *slots = QelEvaluated_IterSlots(Py_TYPE(o));
    if (!slots || !slots->qi_step) return 0;
    *out = slots;
    return 1;
}

static inline int qel_iter_check(PyObject *o) {
    QelIterSlots *slots;
    return QelIter_CheckSlots(o, &slots);
}

// True for a host iterator that is not an iteration provider.
static inline int QelIter_CheckSync(PyObject *o) { return !qel_iter_check(o) && PyIter_Check(o); }
