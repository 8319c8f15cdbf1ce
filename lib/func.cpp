#include "func.h"

#include <cstddef>

#include "bytecode.h"
#include "coro.h"
#include "eval.h"
#include "namespace.h"

// Installing a call frame is part of the call machinery, which is built with
// the call opcodes; it is referenced weakly so that this unit links before it
// exists, and a compiled call of an Expression raises until then.
QEL_LATER QelOpResult QelEvalState_InstallCallFrame(QelEvalState *es, QelCode *code,
                                                        PyObject *ns, int tail_call);

static QelExpression *as_expr(PyObject *o) { return reinterpret_cast<QelExpression *>(o); }

// The shared constructor of Expression(code, namespace), Code.expression and
// the C API.
PyObject *QelExpression_New(PyObject *code, PyObject *ns) {
    if (!code || !QelCode_Check(code)) {
        PyErr_Format(PyExc_TypeError, "Expression code must be Code, not %R",
                     code ? code : Py_None);
        return nullptr;
    }
    if (!ns) {
        PyErr_SetString(PyExc_TypeError, "Expression namespace is required");
        return nullptr;
    }
    if (!QelNamespace_CheckAny(ns)) {
        PyErr_Format(PyExc_TypeError, "Expression namespace must be Namespace, not %R", ns);
        return nullptr;
    }
    QelExpression *e = PyObject_GC_New(QelExpression, &QelExpressionType.type);
    if (!e) return nullptr;
    e->code = Py_NewRef(code);
    e->ns = Py_NewRef(ns);
    PyObject_GC_Track(e);
    return reinterpret_cast<PyObject *>(e);
}

// The fields, as new references.
PyObject *QelExpression_GetCode(PyObject *expr) { return Py_NewRef(as_expr(expr)->code); }

PyObject *QelExpression_GetNs(PyObject *expr) { return Py_NewRef(as_expr(expr)->ns); }

// The code runs in the namespace itself, not in a copy.
PyObject *QelExpression_Eval(PyObject *expr) {
    return QelCoroutine_NewFromCode(as_expr(expr)->code, as_expr(expr)->ns);
}

// The host call: no arguments; the code runs in the expression's namespace
// itself, so bindings made by one call are seen by the next.
static PyObject *expression_pycall(PyObject *self, PyObject *args, PyObject *kwargs) {
    if (args && PyTuple_GET_SIZE(args) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression() takes no arguments");
        return nullptr;
    }
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression takes no named arguments");
        return nullptr;
    }
    return QelExpression_Eval(self);
}

// The compiled call: no arguments; the code runs as a new frame on the
// running chain, in the expression's namespace itself (a code that yields
// gives its async generator as the call's value).
static QelOpResult qel_vinstall_expression(QelEvalState *es, PyObject *callable,
                                           PyObject *const *args, Py_ssize_t nargs,
                                           PyObject *kwnames, int tail_call) {
    (void)args;
    QelExpression *e = as_expr(callable);
    if (nargs > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression takes no arguments");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (kwnames && PyTuple_GET_SIZE(kwnames) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression takes no named arguments");
        return qel_op_result(QEL_RES_RAISE);
    }
    QelCode *code = reinterpret_cast<QelCode *>(e->code);
    if (code->flags & QEL_CODE_YIELDS) {
        PyObject *gen = QelAsyncGen_NewFromCodeAndNs(e->code, Py_NewRef(e->ns));
        return gen ? qel_op_result(QEL_RES_RETURN, gen) : qel_op_result(QEL_RES_RAISE);
    }
    if (!&QelEvalState_InstallCallFrame) {
        PyErr_SetString(PyExc_SystemError,
                        "calling an Expression from compiled code is not runnable yet");
        return qel_op_result(QEL_RES_RAISE);
    }
    return QelEvalState_InstallCallFrame(es, code, Py_NewRef(e->ns), tail_call);
}

// Expression(code, namespace), positional only.
static PyObject *expression_new(PyTypeObject *, PyObject *args, PyObject *kwargs) {
    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        PyErr_SetString(PyExc_TypeError, "Expression() takes no keyword arguments");
        return nullptr;
    }
    PyObject *code, *ns;
    if (!PyArg_ParseTuple(args, "OO:Expression", &code, &ns)) return nullptr;
    return QelExpression_New(code, ns);
}

// The collector sees both fields; clear drops them.
static int expression_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_expr(self)->code);
    Py_VISIT(as_expr(self)->ns);
    return 0;
}

static int expression_clear(PyObject *self) {
    Py_CLEAR(as_expr(self)->code);
    Py_CLEAR(as_expr(self)->ns);
    return 0;
}

static void expression_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    expression_clear(self);
    PyObject_GC_Del(self);
}

static PyMemberDef expression_members[] = {
    {"code", Py_T_OBJECT_EX, offsetof(QelExpression, code), Py_READONLY, nullptr},
    {"ns", Py_T_OBJECT_EX, offsetof(QelExpression, ns), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The host call goes straight to the call slot: the type cannot be
// subclassed, so looking the slot up through the evaluated type would find
// this same function.
QelEvaluatedTypeObject QelExpressionType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.Expression",
        .tp_basicsize = sizeof(QelExpression),
        .tp_dealloc = expression_dealloc,
        .tp_call = expression_pycall,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_doc = "Callable(Code, namespace). Calling with () returns a Coroutine.",
        .tp_traverse = expression_traverse,
        .tp_clear = expression_clear,
        .tp_members = expression_members,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = expression_new,
    },
    {
        .qc_vinstall = qel_vinstall_expression,
        .qc_pycall = expression_pycall,
        .qc_pyvectorcall = nullptr,
    },
    {},
};

// Start-up and tear-down: the unit keeps no cached objects.
int qelvani_func_init(PyObject *module) {
    return qel_module_add_type(module, &QelExpressionType.type, "Expression");
}

int qelvani_func_clear(PyObject *module) { return 0; }
