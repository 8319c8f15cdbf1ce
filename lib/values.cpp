// Multiple values: the `values` type with its host protocols and its
// evaluator call, and the two packing operations.
#include "values.h"

#include <utility>

#include "callable.h"
#include "eval/eval_call.h"
#include "owned.h"
#include "utils.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Interned strings

namespace {

enum ValuesStrId {
    VS_OPEN,
    VS_SEP,
    VS_CLOSE,
    VS_EQ,
    VS_EMPTY,
    VS_COUNT,
};

const char *const values_str_text[VS_COUNT] = {"values(", ", ", ")", "=", ""};

PyObject *values_strs[VS_COUNT];

// Room for the merged arguments of a call before a heap vector is needed.
constexpr Py_ssize_t VALUES_CALL_STACK_ARGS = 16;

const char VALUES_NO_FUNCTION[] =
    "values objects must be called with at least one argument, the function to apply";

}  // namespace

// The interned string (borrowed), made on first use so that a values object
// outliving the unit's tear-down still renders. NULL with an exception.
static PyObject *vstr(ValuesStrId id) {
    if (!values_strs[id]) values_strs[id] = PyUnicode_InternFromString(values_str_text[id]);
    return values_strs[id];
}

static inline QelValues *as_values(PyObject *o) { return reinterpret_cast<QelValues *>(o); }

static PyObject *values_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames);

// ---------------------------------------------------------------------------
// Construction

// A new values object taking over the tuple and the dict (or NULL); an empty
// dict is dropped so that "no keywords" has one representation.
static PyObject *values_make(OwnObj args, OwnObj kwds) {
    if (kwds && PyDict_GET_SIZE(kwds.get()) == 0) kwds.reset();
    QelValues *v = PyObject_GC_New(QelValues, &QelValuesType.type);
    if (!v) return nullptr;
    v->args = args.release();
    v->kwds = kwds.release();
    v->hashed = 0;
    v->vectorcall = values_vectorcall;
    PyObject_GC_Track(v);
    return reinterpret_cast<PyObject *>(v);
}

// A new dict holding the str-keyed entries of the mapping (NULL: none).
static PyObject *keywords_copy(PyObject *mapping) {
    OwnObj d = OwnObj::steal(PyDict_New());
    if (!d || QelKeywords_Update(d.get(), mapping) < 0) return nullptr;
    return d.release();
}

PyObject *QelValues_New(PyObject *args, PyObject *kwds) {
    if (!args) {
        PyErr_SetString(PyExc_TypeError, "values require arguments");
        return nullptr;
    }
    OwnObj t = OwnObj::steal(PySequence_Tuple(args));
    if (!t) return nullptr;
    OwnObj d;
    if (kwds && !(PyDict_Check(kwds) && PyDict_GET_SIZE(kwds) == 0)) {
        d = OwnObj::steal(keywords_copy(kwds));
        if (!d) return nullptr;
    }
    return values_make(std::move(t), std::move(d));
}

static PyObject *values_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    return QelValues_New(args, kwds);
}

PyObject *QelValues_PackVector(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        if (nargs == 0) Py_RETURN_NONE;
        if (nargs == 1) return Py_NewRef(args[0]);
        return QelUtils_BuildTuple(args, nargs);
    }
    OwnObj t = OwnObj::steal(QelUtils_BuildTuple(args, nargs));
    OwnObj d = OwnObj::steal(PyDict_New());
    if (!t || !d) return nullptr;
    for (Py_ssize_t i = 0; i < nkw; i++) {
        if (PyDict_SetItem(d.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
            return nullptr;
        }
    }
    return values_make(std::move(t), std::move(d));
}

PyObject *QelValues_PackTuple(PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds) > 0) {
        OwnObj t = args ? OwnObj::borrow(args) : OwnObj::steal(PyTuple_New(0));
        if (!t) return nullptr;
        OwnObj d = OwnObj::steal(keywords_copy(kwds));
        if (!d) return nullptr;
        return values_make(std::move(t), std::move(d));
    }
    Py_ssize_t n = args ? PyTuple_GET_SIZE(args) : 0;
    if (n == 0) Py_RETURN_NONE;
    if (n == 1) return Py_NewRef(PyTuple_GET_ITEM(args, 0));
    return Py_NewRef(args);
}

// ---------------------------------------------------------------------------
// Calls

// The host call: the first argument is the function, called with the stored
// values, then the call's further values; call keywords replace stored ones.
// Values and other forwarding callables can call each other in a ring, and
// the host's vector call does not count the native depth, so this call does.
static PyObject *values_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                                   PyObject *kwnames) {
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, VALUES_NO_FUNCTION);
        return nullptr;
    }
    QelValues *v = as_values(self);
    PyObject *buf[VALUES_CALL_STACK_ARGS];
    QelArgSpread spread;
    if (QelArgSpread_InitMerged(&spread, v->args, v->kwds, args + 1, nargs - 1, kwnames, buf,
                                VALUES_CALL_STACK_ARGS) < 0) {
        return nullptr;
    }
    PyObject *res = nullptr;
    if (!Py_EnterRecursiveCall(" while calling a values object")) {
        res = PyObject_Vectorcall(args[0], spread.argv, spread.nargs, spread.kwnames);
        Py_LeaveRecursiveCall();
    }
    QelArgSpread_Clear(&spread);
    return res;
}

// The evaluator call: the same merge, then the evaluator's own call of the
// function, whose op result is passed on unchanged (a frame it installs
// replaces the caller's when the call stands in tail position).
static QelOpResult values_qel_vinstall(QelEvalState *es, PyObject *self, PyObject *const *args,
                                       Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    if (nargs < 1) {
        PyErr_SetString(PyExc_TypeError, VALUES_NO_FUNCTION);
        return qel_op_result(QEL_RES_RAISE);
    }
    QelValues *v = as_values(self);
    PyObject *buf[VALUES_CALL_STACK_ARGS];
    QelArgSpread spread;
    if (QelArgSpread_InitMerged(&spread, v->args, v->kwds, args + 1, nargs - 1, kwnames, buf,
                                VALUES_CALL_STACK_ARGS) < 0) {
        return qel_op_result(QEL_RES_RAISE);
    }
    QelOpResult res = qel_op_result(QEL_RES_RAISE);
    if (!Py_EnterRecursiveCall(" while calling a values object")) {
        res = QelEvalState_Call(es, args[0], spread.argv, spread.nargs, spread.kwnames, tail_call,
                                nullptr, nullptr);
        Py_LeaveRecursiveCall();
    }
    QelArgSpread_Clear(&spread);
    return res;
}

// ---------------------------------------------------------------------------
// Container protocols

static Py_ssize_t values_length(PyObject *self) { return PyTuple_GET_SIZE(as_values(self)->args); }

static Py_ssize_t values_kw_length(PyObject *self) {
    PyObject *kwds = as_values(self)->kwds;
    return kwds ? PyDict_GET_SIZE(kwds) : 0;
}

// An exact int indexes the positionals (negative from the end; an index too
// large for the platform is simply out of range); any other key names a
// keyword.
static PyObject *values_subscript(PyObject *self, PyObject *key) {
    QelValues *v = as_values(self);
    if (PyLong_CheckExact(key)) {
        Py_ssize_t i = PyNumber_AsSsize_t(key, nullptr);
        if (i == -1 && PyErr_Occurred()) return nullptr;
        Py_ssize_t n = PyTuple_GET_SIZE(v->args);
        if (i < 0) i += n;
        if (i < 0 || i >= n) {
            PyErr_SetString(PyExc_IndexError, "values index out of range");
            return nullptr;
        }
        return Py_NewRef(PyTuple_GET_ITEM(v->args, i));
    }
    if (v->kwds) {
        PyObject *found;
        int rc = PyDict_GetItemRef(v->kwds, key, &found);
        if (rc < 0) return nullptr;
        if (rc > 0) return found;
    }
    OwnObj shown = OwnObj::steal(PyObject_Repr(key));
    if (shown) PyErr_SetObject(PyExc_KeyError, shown.get());
    return nullptr;
}

static PyObject *values_iter(PyObject *self) { return PyObject_GetIter(as_values(self)->args); }

static int values_bool(PyObject *self) {
    QelValues *v = as_values(self);
    return PyTuple_GET_SIZE(v->args) > 0 || v->kwds;
}

// ---------------------------------------------------------------------------
// Equality and hash

// 1 when a equals b, 0 when not, -1 on a comparison error. A values object
// equals a tuple of its positionals when it has no keywords, and a dict of
// its keywords when it has no positionals.
static int values_equal(QelValues *a, PyObject *b) {
    if (reinterpret_cast<PyObject *>(a) == b) return 1;
    if (QelValues_Check(b)) {
        QelValues *o = as_values(b);
        if (!a->kwds != !o->kwds) return 0;
        if (a->kwds) {
            int eq = PyObject_RichCompareBool(a->kwds, o->kwds, Py_EQ);
            if (eq <= 0) return eq;
        }
        return PyObject_RichCompareBool(a->args, o->args, Py_EQ);
    }
    if (PyTuple_CheckExact(b)) {
        if (a->kwds) return 0;
        return PyObject_RichCompareBool(a->args, b, Py_EQ);
    }
    if (PyDict_CheckExact(b)) {
        if (PyTuple_GET_SIZE(a->args) > 0) return 0;
        if (!a->kwds) return PyDict_GET_SIZE(b) == 0;
        return PyObject_RichCompareBool(a->kwds, b, Py_EQ);
    }
    return 0;
}

static PyObject *values_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) {
        PyErr_SetString(PyExc_TypeError, "unsupported values comparison");
        return nullptr;
    }
    int eq = values_equal(as_values(self), other);
    if (eq < 0) return nullptr;
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

// Consistent with equality: without keywords the hash of the positional
// tuple. Nested values hash through the host's tuple hash, which does not
// count the native depth, so this does.
static Py_hash_t values_hash(PyObject *self) {
    QelValues *v = as_values(self);
    if (v->hashed) return v->hashed;
    if (Py_EnterRecursiveCall(" while hashing a values object")) return -1;
    Py_hash_t h = PyObject_Hash(v->args);
    if (h != -1 && v->kwds) {
        Py_hash_t k = -1;
        OwnObj items = OwnObj::steal(PyDict_Items(v->kwds));
        OwnObj frozen = OwnObj::steal(items ? PyFrozenSet_New(items.get()) : nullptr);
        if (frozen) k = PyObject_Hash(frozen.get());
        if (k == -1) {
            h = -1;
        } else {
            uint64_t mixed = (static_cast<uint64_t>(k) ^ static_cast<uint64_t>(h)) * 1000003u + 97531u;
            h = static_cast<Py_hash_t>(mixed);
            if (h == -1) h = -2;
        }
    }
    Py_LeaveRecursiveCall();
    if (h != -1) v->hashed = h;
    return h;
}

// ---------------------------------------------------------------------------
// Addition

// A copy of the keywords (NULL: a new dict), to be updated by the caller.
static PyObject *keywords_fork(PyObject *kwds) { return kwds ? PyDict_Copy(kwds) : PyDict_New(); }

// values + values, values + dict, values + iterable, dict + values and
// iterable + values; the positionals concatenate and keywords on the right
// replace equal ones on the left.
static PyObject *values_add(PyObject *left, PyObject *right) {
    OwnObj args, kwds;
    if (QelValues_Check(left)) {
        QelValues *l = as_values(left);
        if (QelValues_Check(right)) {
            QelValues *r = as_values(right);
            args = OwnObj::steal(PySequence_Concat(l->args, r->args));
            if (!args) return nullptr;
            if (!r->kwds) {
                kwds = OwnObj::borrow(l->kwds);
            } else {
                kwds = OwnObj::steal(keywords_fork(l->kwds));
                if (!kwds || PyDict_Update(kwds.get(), r->kwds) < 0) return nullptr;
            }
        } else if (PyDict_Check(right)) {
            args = OwnObj::borrow(l->args);
            kwds = OwnObj::steal(keywords_fork(l->kwds));
            if (!kwds || QelKeywords_Update(kwds.get(), right) < 0) return nullptr;
        } else {
            OwnObj tail = OwnObj::steal(PySequence_Tuple(right));
            if (!tail) return nullptr;
            args = OwnObj::steal(PySequence_Concat(l->args, tail.get()));
            if (!args) return nullptr;
            kwds = OwnObj::borrow(l->kwds);
        }
    } else if (QelValues_Check(right)) {
        QelValues *r = as_values(right);
        if (PyDict_Check(left)) {
            args = OwnObj::borrow(r->args);
            kwds = OwnObj::steal(keywords_copy(left));
            if (!kwds || (r->kwds && PyDict_Update(kwds.get(), r->kwds) < 0)) return nullptr;
        } else {
            OwnObj head = OwnObj::steal(PySequence_Tuple(left));
            if (!head) return nullptr;
            args = OwnObj::steal(PySequence_Concat(head.get(), r->args));
            if (!args) return nullptr;
            kwds = OwnObj::borrow(r->kwds);
        }
    } else {
        PyErr_SetString(PyExc_TypeError, "values_add invoked with no values");
        return nullptr;
    }
    return values_make(std::move(args), std::move(kwds));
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

// values(1, 2, a=3). Keys and values are held while they are rendered, as
// rendering runs arbitrary code.
static PyObject *values_repr(PyObject *self) {
    QelValues *v = as_values(self);
    PyObject *open = vstr(VS_OPEN), *sep = vstr(VS_SEP), *close = vstr(VS_CLOSE),
             *eq = vstr(VS_EQ), *empty = vstr(VS_EMPTY);
    if (!open || !sep || !close || !eq || !empty) return nullptr;
    OwnObj items = OwnObj::steal(PyList_New(0));
    if (!items) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v->args); i++) {
        if (parts_push(items.get(), PyObject_Repr(PyTuple_GET_ITEM(v->args, i))) < 0) return nullptr;
    }
    if (v->kwds) {
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(v->kwds, &pos, &k, &val)) {
            OwnObj key = OwnObj::borrow(k), value = OwnObj::borrow(val);
            OwnObj shown = OwnObj::steal(PyObject_Repr(value.get()));
            if (!shown) return nullptr;
            if (parts_push(items.get(), PyUnicode_FromFormat("%U%U%U", key.get(), eq,
                                                             shown.get())) < 0) {
                return nullptr;
            }
        }
    }
    OwnObj body = OwnObj::steal(PyUnicode_Join(sep, items.get()));
    if (!body) return nullptr;
    OwnObj whole = OwnObj::steal(PyTuple_Pack(3, open, body.get(), close));
    if (!whole) return nullptr;
    return PyUnicode_Join(empty, whole.get());
}

// The parts of the language text, "values" first.
static PyObject *values_qel_parts(QelValues *v) {
    OwnObj parts = OwnObj::steal(PyList_New(0));
    if (!parts || parts_push(parts.get(), PyUnicode_FromString("values")) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(v->args); i++) {
        if (parts_push(parts.get(), QelUtils_Repr(PyTuple_GET_ITEM(v->args, i))) < 0) return nullptr;
    }
    if (v->kwds) {
        Py_ssize_t pos = 0;
        PyObject *k, *val;
        while (PyDict_Next(v->kwds, &pos, &k, &val)) {
            OwnObj key = OwnObj::borrow(k), value = OwnObj::borrow(val);
            if (parts_push(parts.get(), PyUnicode_FromFormat("%U:", key.get())) < 0 ||
                parts_push(parts.get(), QelUtils_Repr(value.get())) < 0) {
                return nullptr;
            }
        }
    }
    return parts.release();
}

// (values 1 2 a: 3); a values object met again inside its own rendering
// renders as "...".
static PyObject *values_qel_repr(PyObject *self, PyObject *) {
    int entered = Py_ReprEnter(self);
    if (entered < 0) return nullptr;
    if (entered > 0) return PyUnicode_FromString("...");
    OwnObj parts = OwnObj::steal(values_qel_parts(as_values(self)));
    OwnObj joined;
    if (parts) {
        OwnObj space = OwnObj::steal(PyUnicode_FromString(" "));
        if (space) joined = OwnObj::steal(PyUnicode_Join(space.get(), parts.get()));
    }
    Py_ReprLeave(self);
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("(%U)", joined.get());
}

// The keywords' key view, or an empty iterator when there are none.
static PyObject *values_keys(PyObject *self, PyObject *) {
    QelValues *v = as_values(self);
    if (v->kwds) return PyObject_CallMethod(v->kwds, "keys", nullptr);
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    return empty ? PyObject_GetIter(empty.get()) : nullptr;
}

// ---------------------------------------------------------------------------
// The type

static int values_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(as_values(self)->args);
    Py_VISIT(as_values(self)->kwds);
    return 0;
}

// Through the trashcan: values nested in values are released iteratively.
static void values_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, values_dealloc)
    Py_XDECREF(as_values(self)->args);
    Py_XDECREF(as_values(self)->kwds);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

static PyMethodDef values_methods[] = {
    {"keys", values_keys, METH_NOARGS, "V.keys()"},
    {"__qel_repr__", values_qel_repr, METH_NOARGS,
     "V.__qel_repr__() -> str\nThe constructing s-expression form"},
    {nullptr, nullptr, 0, nullptr},
};

static PyNumberMethods values_as_number = {
    .nb_add = values_add,
    .nb_bool = values_bool,
};

static PySequenceMethods values_as_sequence = {
    .sq_length = values_length,
};

static PyMappingMethods values_as_mapping = {
    .mp_length = values_kw_length,
    .mp_subscript = values_subscript,
};

QelEvaluatedTypeObject QelValuesType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.values",
        .tp_basicsize = sizeof(QelValues),
        .tp_dealloc = values_dealloc,
        .tp_vectorcall_offset = offsetof(QelValues, vectorcall),
        .tp_repr = values_repr,
        .tp_as_number = &values_as_number,
        .tp_as_sequence = &values_as_sequence,
        .tp_as_mapping = &values_as_mapping,
        .tp_hash = values_hash,
        .tp_call = PyVectorcall_Call,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
        .tp_doc = "values(*args, **kwargs): several results, positional and keyword, as one value",
        .tp_traverse = values_traverse,
        .tp_richcompare = values_richcompare,
        .tp_iter = values_iter,
        .tp_methods = values_methods,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = values_new,
        .tp_free = PyObject_GC_Del,
    },
    {
        .qc_vinstall = values_qel_vinstall,
        .qc_pycall = nullptr,
        .qc_pyvectorcall = values_vectorcall,
    },
    {},
};

// ---------------------------------------------------------------------------
// Start-up and tear-down

int qelvani_values_init(PyObject *module) {
    for (int i = 0; i < VS_COUNT; i++) {
        if (!vstr(static_cast<ValuesStrId>(i))) return -1;
    }
    return qel_module_add_type(module, &QelValuesType.type, "values");
}

int qelvani_values_clear(PyObject *module) {
    for (PyObject *&s : values_strs) Py_CLEAR(s);
    return 0;
}
