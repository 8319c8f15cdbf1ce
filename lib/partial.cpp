// Partial application: construction with flattening, the host and evaluator
// calls, the host repr and the language's printed form, and pickling.
#include "partial.h"

#include <cstring>
#include <utility>

#include "callable.h"
#include "eval/eval_call.h"
#include "owned.h"
#include "utils.h"

using qel::OwnObj;

// Room for the merged arguments of a call before a heap vector is needed.
static constexpr Py_ssize_t PARTIAL_CALL_STACK_ARGS = 16;

static inline QelPartialObject *as_partial(PyObject *o) {
    return reinterpret_cast<QelPartialObject *>(o);
}

// ---------------------------------------------------------------------------
// Construction

// A partial of an exact partial stores the inner callable with the inner
// arguments first and the inner keywords overridden by the new ones, so a
// call never passes through more than one partial. A subclass instance is
// stored as it is: its own behaviour may differ.
PyObject *qelpartial_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) {
        PyErr_SetString(PyExc_TypeError, "QelPartial takes at least one argument");
        return nullptr;
    }
    PyObject *func = PyTuple_GET_ITEM(args, 0);
    if (!PyCallable_Check(func)) {
        PyErr_SetString(PyExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    OwnObj rest = OwnObj::steal(PyTuple_GetSlice(args, 1, n));
    if (!rest) return nullptr;
    OwnObj fn, stored_args, stored_kw;
    if (Py_IS_TYPE(func, &QelPartialCallableType.type)) {
        QelPartialObject *inner = as_partial(func);
        fn = OwnObj::borrow(inner->func);
        stored_args = OwnObj::steal(PySequence_Concat(inner->args, rest.get()));
        stored_kw = OwnObj::steal(PyDict_Copy(inner->keywords));
    } else {
        fn = OwnObj::borrow(func);
        stored_args = std::move(rest);
        stored_kw = OwnObj::steal(PyDict_New());
    }
    if (!stored_args || !stored_kw || QelKeywords_Update(stored_kw.get(), kwargs) < 0) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    QelPartialObject *p = as_partial(self);
    p->func = fn.release();
    p->args = stored_args.release();
    p->keywords = stored_kw.release();
    p->dict = nullptr;
    p->weakreflist = nullptr;
    p->vectorcall = qelpartial_vectorcall;
    return self;
}

// ---------------------------------------------------------------------------
// Calls

// The host call: stored positionals, then the call's; call keywords replace
// stored ones of the same name. The callable is held across the call, which
// may reset the partial's state. Partials can be made to call themselves
// (through __setstate__), and the host's vector call does not count the
// native depth, so this call does.
PyObject *qelpartial_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                PyObject *kwnames) {
    QelPartialObject *p = as_partial(self);
    OwnObj func = OwnObj::borrow(p->func);
    PyObject *buf[PARTIAL_CALL_STACK_ARGS];
    QelArgSpread spread;
    if (QelArgSpread_InitMerged(&spread, p->args, p->keywords, args, PyVectorcall_NARGS(nargsf),
                                kwnames, buf, PARTIAL_CALL_STACK_ARGS) < 0) {
        return nullptr;
    }
    PyObject *res = nullptr;
    if (!Py_EnterRecursiveCall(" while calling a partial")) {
        res = PyObject_Vectorcall(func.get(), spread.argv, spread.nargs, spread.kwnames);
        Py_LeaveRecursiveCall();
    }
    QelArgSpread_Clear(&spread);
    return res;
}

// The evaluator call: the same merge, then the evaluator's own call of the
// stored callable, whose op result is passed on unchanged.
QelOpResult qelpartial_qel_vinstall(QelEvalState *es, PyObject *self, PyObject *const *args,
                                    Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    QelPartialObject *p = as_partial(self);
    OwnObj func = OwnObj::borrow(p->func);
    PyObject *buf[PARTIAL_CALL_STACK_ARGS];
    QelArgSpread spread;
    if (QelArgSpread_InitMerged(&spread, p->args, p->keywords, args, nargs, kwnames, buf,
                                PARTIAL_CALL_STACK_ARGS) < 0) {
        return qel_op_result(QEL_RES_RAISE);
    }
    QelOpResult res = qel_op_result(QEL_RES_RAISE);
    if (!Py_EnterRecursiveCall(" while calling a partial")) {
        res = QelEvalState_Call(es, func.get(), spread.argv, spread.nargs, spread.kwnames, tail_call,
                                nullptr, nullptr);
        Py_LeaveRecursiveCall();
    }
    QelArgSpread_Clear(&spread);
    return res;
}

// ---------------------------------------------------------------------------
// Renderings

// Appends the reference to the list and drops it; -1 when it is NULL or the
// append fails.
static int parts_push(PyObject *parts, PyObject *item) {
    if (!item) return -1;
    int rc = PyList_Append(parts, item);
    Py_DECREF(item);
    return rc;
}

// The rendered parts of a partial: the callable, each stored argument, then
// each stored keyword (one part, or name and value as two parts when split).
// The stored objects are held while rendered, as rendering runs arbitrary
// code that may replace them. 0, or -1 with an exception.
template <typename Render, typename Keyword>
static int partial_parts(QelPartialObject *p, PyObject *parts, Render render,
                               Keyword keyword) {
    OwnObj func = OwnObj::borrow(p->func), args = OwnObj::borrow(p->args),
           kw = OwnObj::borrow(p->keywords);
    if (parts_push(parts, render(func.get())) < 0) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); i++) {
        if (parts_push(parts, render(PyTuple_GET_ITEM(args.get(), i))) < 0) return -1;
    }
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kw.get(), &pos, &k, &v)) {
        OwnObj key = OwnObj::borrow(k), value = OwnObj::borrow(v);
        if (keyword(parts, key.get(), value.get()) < 0) return -1;
    }
    return 0;
}

// Runs the rendering inside the host's repr guard: a partial met again while
// it is rendered gives "...".
template <typename Body>
static PyObject *partial_guarded(PyObject *self, Body body) {
    int entered = Py_ReprEnter(self);
    if (entered < 0) return nullptr;
    if (entered > 0) return PyUnicode_FromString("...");
    PyObject *res = body(as_partial(self));
    Py_ReprLeave(self);
    return res;
}

// partial(<repr of func>, 1, a=2), named after the last part of the type's
// host name.
static PyObject *qelpartial_repr(PyObject *self) {
    return partial_guarded(self, [self](QelPartialObject *p) -> PyObject * {
        OwnObj parts = OwnObj::steal(PyList_New(0));
        if (!parts) return nullptr;
        auto keyword = [](PyObject *parts, PyObject *key, PyObject *value) {
            OwnObj shown = OwnObj::steal(PyObject_Repr(value));
            if (!shown) return -1;
            return parts_push(parts, PyUnicode_FromFormat("%S=%U", key, shown.get()));
        };
        if (partial_parts(p, parts.get(), PyObject_Repr, keyword) < 0) return nullptr;
        OwnObj sep = OwnObj::steal(PyUnicode_FromString(", "));
        if (!sep) return nullptr;
        OwnObj body = OwnObj::steal(PyUnicode_Join(sep.get(), parts.get()));
        if (!body) return nullptr;
        const char *name = Py_TYPE(self)->tp_name;
        const char *dot = std::strrchr(name, '.');
        return PyUnicode_FromFormat("%s(%U)", dot ? dot + 1 : name, body.get());
    });
}

// (partial f 1 a: 2) in the language's printed form.
static PyObject *qelpartial_qel_repr(PyObject *self, PyObject *) {
    return partial_guarded(self, [](QelPartialObject *p) -> PyObject * {
        OwnObj parts = OwnObj::steal(PyList_New(0));
        if (!parts || parts_push(parts.get(), PyUnicode_FromString("partial")) < 0) return nullptr;
        auto keyword = [](PyObject *parts, PyObject *key, PyObject *value) {
            if (parts_push(parts, PyUnicode_FromFormat("%U:", key)) < 0) return -1;
            return parts_push(parts, QelUtils_Repr(value));
        };
        if (partial_parts(p, parts.get(), QelUtils_Repr, keyword) < 0) return nullptr;
        OwnObj sep = OwnObj::steal(PyUnicode_FromString(" "));
        if (!sep) return nullptr;
        OwnObj body = OwnObj::steal(PyUnicode_Join(sep.get(), parts.get()));
        if (!body) return nullptr;
        return PyUnicode_FromFormat("(%U)", body.get());
    });
}

// ---------------------------------------------------------------------------
// Pickling

static PyObject *qelpartial_reduce(PyObject *self, PyObject *) {
    QelPartialObject *p = as_partial(self);
    return Py_BuildValue("O(O)(OOOO)", Py_TYPE(self), p->func, p->func, p->args, p->keywords,
                         p->dict ? p->dict : Py_None);
}

// Replaces the state from (func, args, kwds, dict). Everything is checked and
// converted before anything is replaced, so a refused state leaves the
// object as it was.
static PyObject *qelpartial_setstate(PyObject *self, PyObject *state) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 4) {
        PyErr_SetString(PyExc_TypeError, "invalid QelPartial state");
        return nullptr;
    }
    PyObject *fn = PyTuple_GET_ITEM(state, 0), *fnargs = PyTuple_GET_ITEM(state, 1),
             *kw = PyTuple_GET_ITEM(state, 2), *dict = PyTuple_GET_ITEM(state, 3);
    if (!PyCallable_Check(fn) || !PyTuple_Check(fnargs) || (kw != Py_None && !PyDict_Check(kw)) ||
        (dict != Py_None && !PyDict_Check(dict))) {
        PyErr_SetString(PyExc_TypeError, "invalid QelPartial state");
        return nullptr;
    }
    OwnObj new_args = OwnObj::steal(PySequence_Tuple(fnargs));
    if (!new_args) return nullptr;
    OwnObj new_kw = OwnObj::steal(PyDict_New());
    if (!new_kw || QelKeywords_Update(new_kw.get(), kw == Py_None ? nullptr : kw) < 0) return nullptr;
    QelPartialObject *p = as_partial(self);
    Py_SETREF(p->func, Py_NewRef(fn));
    Py_SETREF(p->args, new_args.release());
    Py_SETREF(p->keywords, new_kw.release());
    if (dict == Py_None) {
        Py_CLEAR(p->dict);
    } else {
        Py_XSETREF(p->dict, Py_NewRef(dict));
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// The type

static int qelpartial_traverse(PyObject *self, visitproc visit, void *arg) {
    QelPartialObject *p = as_partial(self);
    Py_VISIT(p->func);
    Py_VISIT(p->args);
    Py_VISIT(p->keywords);
    Py_VISIT(p->dict);
    return 0;
}

static int qelpartial_clear(PyObject *self) {
    QelPartialObject *p = as_partial(self);
    Py_CLEAR(p->func);
    Py_CLEAR(p->args);
    Py_CLEAR(p->keywords);
    Py_CLEAR(p->dict);
    return 0;
}

// Through the trashcan: partials of subclass instances nest without
// flattening, and a long chain of them is released iteratively.
static void qelpartial_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, qelpartial_dealloc)
    if (as_partial(self)->weakreflist) PyObject_ClearWeakRefs(self);
    qelpartial_clear(self);
    Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END
}

static PyObject *qelpartial_type_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) {
    return qelpartial_new(type, args, kwargs);
}

static PyMemberDef qelpartial_members[] = {
    {"func", Py_T_OBJECT_EX, offsetof(QelPartialObject, func), Py_READONLY,
     "function object to use in future partial calls"},
    {"args", Py_T_OBJECT_EX, offsetof(QelPartialObject, args), Py_READONLY,
     "tuple of arguments to future partial calls"},
    {"keywords", Py_T_OBJECT_EX, offsetof(QelPartialObject, keywords), Py_READONLY,
     "dictionary of keyword arguments to future partial calls"},
    {nullptr, 0, 0, 0, nullptr},
};

static PyGetSetDef qelpartial_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyMethodDef qelpartial_methods[] = {
    {"__reduce__", qelpartial_reduce, METH_NOARGS, nullptr},
    {"__setstate__", qelpartial_setstate, METH_O, nullptr},
    {"__qel_repr__", qelpartial_qel_repr, METH_NOARGS,
     "P.__qel_repr__() -> str\nQelvani-style (partial func args... kwd: val ...) form."},
    {nullptr, nullptr, 0, nullptr},
};

QelEvaluatedTypeObject QelPartialCallableType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.partial",
        .tp_basicsize = sizeof(QelPartialObject),
        .tp_dealloc = qelpartial_dealloc,
        .tp_vectorcall_offset = offsetof(QelPartialObject, vectorcall),
        .tp_repr = qelpartial_repr,
        .tp_call = PyVectorcall_Call,
        .tp_getattro = PyObject_GenericGetAttr,
        .tp_setattro = PyObject_GenericSetAttr,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC |
                    Py_TPFLAGS_HAVE_VECTORCALL,
        .tp_doc = "QelPartial(func, *args, **keywords) - native QelCallable with the behavior of "
                  "functools.partial",
        .tp_traverse = qelpartial_traverse,
        .tp_clear = qelpartial_clear,
        .tp_weaklistoffset = offsetof(QelPartialObject, weakreflist),
        .tp_methods = qelpartial_methods,
        .tp_members = qelpartial_members,
        .tp_getset = qelpartial_getset,
        .tp_base = &QelEvaluatedType.type,
        .tp_dictoffset = offsetof(QelPartialObject, dict),
        .tp_new = qelpartial_type_new,
        .tp_free = PyObject_GC_Del,
    },
    {
        .qc_vinstall = qelpartial_qel_vinstall,
        .qc_pycall = nullptr,
        .qc_pyvectorcall = qelpartial_vectorcall,
    },
    {},
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_partial_init(PyObject *module) {
    if (PyType_Ready(&QelPartialCallableType.type) < 0) return -1;
    if (QelUtils_ReprRegisterBuiltin(&QelPartialCallableType.type) < 0) return -1;
    if (qel_module_add_type(module, &QelPartialCallableType.type, "QelPartial") < 0) return -1;
    return qel_module_add_type(module, &QelPartialCallableType.type, "partial");
}

int qelvani_partial_clear(PyObject *module) { return 0; }
