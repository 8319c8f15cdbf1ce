// Signatures and annotations of functions and bound methods. The host's
// `inspect` module is imported on the first signature or parameter list
// built; string annotations are resolved once, through the namespaces that
// enclose the function's definition.
#include "func_inspect.h"

#include "../atom.h"
#include "../demand.h"
#include "../formals.h"
#include "../func.h"
#include "../namespace.h"
#include "../owned.h"

using qel::OwnObj;

// Set together by the lazy load, released together by the unit's clear.
static PyObject *str_return = nullptr;       // "return"
static PyObject *str_underscore = nullptr;   // "_"
static PyObject *inspect_module = nullptr;
static PyObject *inspect_parameter = nullptr;
static PyObject *inspect_signature = nullptr;
static PyObject *inspect_empty = nullptr;    // inspect.Parameter.empty

int qel_inspect_load(void) {
    if (inspect_signature) return 0;
    OwnObj ret = OwnObj::steal(PyUnicode_InternFromString("return"));
    OwnObj under = OwnObj::steal(PyUnicode_InternFromString("_"));
    if (!ret || !under) return -1;
    OwnObj mod = OwnObj::steal(PyImport_ImportModule("inspect"));
    if (!mod) return -1;
    OwnObj param = OwnObj::steal(PyObject_GetAttrString(mod.get(), "Parameter"));
    if (!param) return -1;
    OwnObj sig = OwnObj::steal(PyObject_GetAttrString(mod.get(), "Signature"));
    if (!sig) return -1;
    OwnObj empty = OwnObj::steal(PyObject_GetAttrString(param.get(), "empty"));
    if (!empty) return -1;
    // The import may have run code that loaded them already.
    if (inspect_signature) return 0;
    str_return = ret.release();
    str_underscore = under.release();
    inspect_module = mod.release();
    inspect_parameter = param.release();
    inspect_empty = empty.release();
    inspect_signature = sig.release();
    return 0;
}

void qel_inspect_clear(void) {
    Py_CLEAR(inspect_signature);
    Py_CLEAR(inspect_empty);
    Py_CLEAR(inspect_parameter);
    Py_CLEAR(inspect_module);
    Py_CLEAR(str_underscore);
    Py_CLEAR(str_return);
}

// ---------------------------------------------------------------------------
// Annotations

int qel_function_attach_annotations(PyObject *func, PyObject *annotations) {
    if (!annotations || annotations == Py_None) return 0;
    if (!PyDict_Check(annotations)) {
        PyErr_Format(PyExc_TypeError, "Function annotations must be dict, not %R", annotations);
        return -1;
    }
    QelFunction *f = qel_function_cast(func);
    int need = 0;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(annotations, &pos, &key, &value)) {
        if (PyUnicode_Check(value)) {
            need = 1;
            break;
        }
    }
    Py_XSETREF(f->creation_annotations, Py_NewRef(annotations));
    f->annotations_need_resolve = need;
    return 0;
}

// The value bound to name in one namespace of the walk: 1 with a new
// reference in *out, 0 when the namespace does not give it (a failed
// dereference included: the walk goes on), -1 when a lookup fails.
static int annotation_lookup_in(PyObject *ns, PyObject *name, PyObject **out) {
    *out = nullptr;
    if (QelModuleNamespace_CheckExact(ns)) {
        PyObject *binds = qel_ns_core(ns)->binds;
        int has = binds ? PyDict_Contains(binds, name) : 0;
        if (has < 0) return -1;
        if (has) {
            *out = QelNamespace_Deref(ns, name);
            if (*out) return 1;
            PyErr_Clear();
            return 0;
        }
        PyObject *builtins = reinterpret_cast<QelModuleNamespace *>(ns)->builtins;
        if (!builtins) return 0;
        return PyDict_GetItemRef(builtins, name, out);
    }
    PyObject *found = QelNamespace_BorrowLooseRef(ns, name);
    if (!found) return PyErr_Occurred() ? -1 : 0;
    *out = QelNamespace_Deref(ns, name);
    if (*out) return 1;
    PyErr_Clear();
    return 0;
}

// Resolves a dotted string annotation: 1 with the value in *out, 0 when it
// stays a string, -1 on an error that stops the realization.
static int annotation_resolve(QelFunction *f, PyObject *text, PyObject **out) {
    *out = nullptr;
    OwnObj dot = OwnObj::steal(PyUnicode_FromString("."));
    if (!dot) return -1;
    OwnObj parts = OwnObj::steal(PyUnicode_Split(text, dot.get(), -1));
    if (!parts) return -1;
    Py_ssize_t nparts = PyList_GET_SIZE(parts.get());
    if (nparts == 0) return 0;
    PyObject *first = PyList_GET_ITEM(parts.get(), 0);
    // The scope the function was defined in: the base namespace's parent.
    PyObject *start = f->base_ns ? qel_ns_core(f->base_ns)->parent : nullptr;
    OwnObj ns = OwnObj::borrow(start ? start : f->base_ns);
    OwnObj value;
    while (ns && QelNamespace_CheckAny(ns.get())) {
        PyObject *found = nullptr;
        int r = annotation_lookup_in(ns.get(), first, &found);
        if (r < 0) return -1;
        if (r > 0) {
            value = OwnObj::steal(found);
            break;
        }
        ns = OwnObj::borrow(qel_ns_core(ns.get())->parent);
    }
    if (!value) return 0;
    for (Py_ssize_t i = 1; i < nparts; i++) {
        PyObject *attr = PyObject_GetAttr(value.get(), PyList_GET_ITEM(parts.get(), i));
        if (!attr) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
            PyErr_Clear();
            return 0;
        }
        value = OwnObj::steal(attr);
    }
    *out = value.release();
    return 1;
}

// Resolves every string value of the copy in place, in its order.
static int annotations_resolve_copy(QelFunction *f, PyObject *copy) {
    OwnObj keys = OwnObj::steal(PyDict_Keys(copy));
    if (!keys) return -1;
    Py_ssize_t n = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *key = PyList_GET_ITEM(keys.get(), i);
        PyObject *raw = nullptr;
        if (PyDict_GetItemRef(copy, key, &raw) < 0) return -1;
        OwnObj value = OwnObj::steal(raw);
        if (!value || !PyUnicode_Check(value.get())) continue;
        PyObject *resolved = nullptr;
        int r = annotation_resolve(f, value.get(), &resolved);
        if (r < 0) return -1;
        if (r == 0) continue;
        OwnObj held = OwnObj::steal(resolved);
        if (PyDict_SetItem(copy, key, held.get()) < 0) return -1;
    }
    return 0;
}

PyObject *qel_function_realize_annotations(PyObject *func) {
    QelFunction *f = qel_function_cast(func);
    if (f->annotations_cache) return f->annotations_cache;
    OwnObj copy;
    if (!f->creation_annotations) {
        copy = OwnObj::steal(PyDict_New());
        if (!copy) return nullptr;
    } else {
        // Held: resolution runs host code that may replace the field.
        OwnObj creation = OwnObj::borrow(f->creation_annotations);
        copy = OwnObj::steal(PyDict_Copy(creation.get()));
        if (!copy) return nullptr;
        if (f->annotations_need_resolve && annotations_resolve_copy(f, copy.get()) < 0) {
            return nullptr;
        }
    }
    if (!f->annotations_cache) f->annotations_cache = copy.release();
    return f->annotations_cache;
}

PyObject *qel_function_get_annotations(PyObject *func) {
    return Py_XNewRef(qel_function_realize_annotations(func));
}

int qel_function_set_annotations(PyObject *func, PyObject *value) {
    if (!value || !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    QelFunction *f = qel_function_cast(func);
    Py_XSETREF(f->annotations_cache, Py_NewRef(value));
    Py_CLEAR(f->inspect_signature);
    return 0;
}

// ---------------------------------------------------------------------------
// Parameter lists and signatures

// The parameter name of a formal: a str itself, a symbol's name, else str().
static PyObject *param_name_of(PyObject *name) {
    if (PyUnicode_Check(name)) return Py_NewRef(name);
    if (QelSymbol_Check(name)) return Py_NewRef(QelAtom_Name(name));
    return PyObject_Str(name);
}

// dict[key] as a new reference into *out, or `fallback`; dict may be NULL.
// 0 or -1.
static int lookup_or(PyObject *dict, PyObject *key, PyObject *fallback, PyObject **out) {
    *out = nullptr;
    if (dict) {
        int r = PyDict_GetItemRef(dict, key, out);
        if (r < 0) return -1;
        if (r > 0) return 0;
    }
    *out = Py_NewRef(fallback);
    return 0;
}

// inspect.Parameter(name, kind, default=..., annotation=...).
static PyObject *make_parameter(PyObject *name, int kind, PyObject *dflt, PyObject *annotation) {
    OwnObj kind_obj = OwnObj::steal(PyLong_FromLong(kind));
    if (!kind_obj) return nullptr;
    PyObject *args[] = {name, kind_obj.get(), dflt, annotation};
    OwnObj kwnames = OwnObj::steal(Py_BuildValue("(ss)", "default", "annotation"));
    if (!kwnames) return nullptr;
    return PyObject_Vectorcall(inspect_parameter, args, 2, kwnames.get());
}

// The parameters of one tuple group appended to the list. Only the kwd and
// kwd_only groups show defaults: binding never gives a pos or pos_only
// formal its default, so a signature showing one would accept calls that
// the function refuses.
static int append_group(PyObject *list, QelFormals *fm, PyObject *group, int kind,
                        bool takes_defaults, PyObject *annotations) {
    Py_ssize_t n = qel_formals_len(group);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PyTuple_GET_ITEM(group, i);
        OwnObj pname = OwnObj::steal(param_name_of(name));
        if (!pname) return -1;
        PyObject *dflt = nullptr;
        if (takes_defaults && fm->defaults) {
            int r = PyDict_GetItemRef(fm->defaults, name, &dflt);
            if (r < 0) return -1;
            if (r == 0 && pname.get() != name &&
                PyDict_GetItemRef(fm->defaults, pname.get(), &dflt) < 0) {
                return -1;
            }
        }
        OwnObj held_dflt = OwnObj::steal(dflt ? dflt : Py_NewRef(inspect_empty));
        PyObject *ann = nullptr;
        if (lookup_or(annotations, pname.get(), inspect_empty, &ann) < 0) return -1;
        OwnObj held_ann = OwnObj::steal(ann);
        OwnObj param = OwnObj::steal(make_parameter(pname.get(), kind, held_dflt.get(), held_ann.get()));
        if (!param) {
            // A name that is no identifier: a placeholder parameter, renamed.
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
            PyErr_Clear();
            param = OwnObj::steal(make_parameter(str_underscore, kind, held_dflt.get(), held_ann.get()));
            if (!param || PyObject_SetAttrString(param.get(), "_name", pname.get()) < 0) return -1;
        }
        if (PyList_Append(list, param.get()) < 0) return -1;
    }
    return 0;
}

// The parameter of a star or starstar formal, under its name as stored.
static int append_star(PyObject *list, PyObject *name, int kind, PyObject *annotations) {
    if (!name) return 0;
    PyObject *ann = nullptr;
    if (lookup_or(annotations, name, inspect_empty, &ann) < 0) return -1;
    OwnObj held_ann = OwnObj::steal(ann);
    OwnObj param = OwnObj::steal(make_parameter(name, kind, inspect_empty, held_ann.get()));
    if (!param) return -1;
    return PyList_Append(list, param.get());
}

PyObject *qel_formals_build_param_list(PyObject *formals, int pos_only_kind, PyObject *annotations) {
    if (!formals || !QelFormals_CheckExact(formals)) {
        PyErr_SetString(PyExc_TypeError, "expected Formals");
        return nullptr;
    }
    if (qel_inspect_load() < 0) return nullptr;
    QelFormals *fm = reinterpret_cast<QelFormals *>(formals);
    OwnObj list = OwnObj::steal(PyList_New(0));
    if (!list) return nullptr;
    if (append_group(list.get(), fm, fm->pos, 1, false, annotations) < 0 ||
        append_group(list.get(), fm, fm->pos_only, pos_only_kind, false, annotations) < 0 ||
        append_group(list.get(), fm, fm->kwd, 1, true, annotations) < 0 ||
        append_star(list.get(), fm->star, 2, annotations) < 0 ||
        append_group(list.get(), fm, fm->kwd_only, 3, true, annotations) < 0 ||
        append_star(list.get(), fm->starstar, 4, annotations) < 0) {
        return nullptr;
    }
    return list.release();
}

// Signature(params[, return_annotation=...][, __validate_parameters__=False]).
static PyObject *make_signature(PyObject *params, PyObject *return_annotation, bool validate) {
    if (qel_inspect_load() < 0) return nullptr;
    OwnObj kwargs = OwnObj::steal(PyDict_New());
    if (!kwargs) return nullptr;
    if (return_annotation &&
        PyDict_SetItemString(kwargs.get(), "return_annotation", return_annotation) < 0) {
        return nullptr;
    }
    if (!validate && PyDict_SetItemString(kwargs.get(), "__validate_parameters__", Py_False) < 0) {
        return nullptr;
    }
    OwnObj args = OwnObj::steal(PyTuple_Pack(1, params));
    if (!args) return nullptr;
    return PyObject_Call(inspect_signature, args.get(), kwargs.get());
}

PyObject *qel_call_signature(PyObject *params, PyObject *return_annotation) {
    return make_signature(params, return_annotation, true);
}

// The signature built from the formals with positional-only kind `kind`,
// validated or not.
static PyObject *function_build_signature(QelFunction *f, PyObject *annotations,
                                          PyObject *return_annotation, int kind, bool validate) {
    OwnObj params = OwnObj::steal(qel_formals_build_param_list(f->formals, kind, annotations));
    if (!params) return nullptr;
    return make_signature(params.get(), return_annotation, validate);
}

PyObject *qel_function_get_signature(PyObject *func) {
    QelFunction *f = qel_function_cast(func);
    if (f->inspect_signature) return Py_NewRef(f->inspect_signature);
    PyObject *realized = qel_function_realize_annotations(func);
    if (!realized || qel_inspect_load() < 0) return nullptr;
    OwnObj annotations = OwnObj::borrow(realized);
    PyObject *ret = nullptr;
    if (PyDict_GetItemRef(annotations.get(), str_return, &ret) < 0) return nullptr;
    OwnObj return_annotation = OwnObj::steal(ret);
    // The host refuses some parameter orders the formals allow: pos_only
    // formals after pos ones are then shown as positional-or-keyword, and
    // defaults the host finds out of order are shown as they are, unchecked.
    // Positional-only formals keep their kind wherever the host allows it,
    // so that the signature refuses them by keyword as binding does.
    QelFormals *fm = reinterpret_cast<QelFormals *>(f->formals);
    const int order_kind = fm->pos && fm->pos_only ? 1 : 0;
    OwnObj sig = OwnObj::steal(
        function_build_signature(f, annotations.get(), return_annotation.get(), 0, true));
    if (!sig && PyErr_ExceptionMatches(PyExc_ValueError) && order_kind == 1) {
        PyErr_Clear();
        sig = OwnObj::steal(
            function_build_signature(f, annotations.get(), return_annotation.get(), 1, true));
    }
    if (!sig && PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        sig = OwnObj::steal(function_build_signature(f, annotations.get(), return_annotation.get(),
                                                     order_kind, false));
    }
    if (!sig) return nullptr;
    if (!f->inspect_signature) f->inspect_signature = Py_NewRef(sig.get());
    return Py_NewRef(f->inspect_signature);
}

// ---------------------------------------------------------------------------
// Bound methods

// The function behind a bound method's callable: itself, or the exact
// function a demand wraps; NULL for anything else (borrowed).
static PyObject *bound_function(PyObject *func) {
    if (QelFunction_Check(func)) return func;
    if (!QelDemand_Check(func)) return nullptr;
    PyObject *wrapped = QelDemand_GetWrapped(func);
    return wrapped && QelFunction_Check(wrapped) ? wrapped : nullptr;
}

// The bound method's callable, held; NULL with RuntimeError once cleared.
static PyObject *bound_callable(PyObject *bm) {
    PyObject *func = reinterpret_cast<QelBoundMethod *>(bm)->func;
    if (!func) {
        PyErr_Format(PyExc_RuntimeError, "BoundMethod at %p has been cleared: it has no function", bm);
        return nullptr;
    }
    return Py_NewRef(func);
}

// The bound method's signature drops the function's first parameter when
// that one is positional (kind 0 or 1): the receiver fills it. A first
// parameter *args absorbs the receiver and stays, as do the parameters of
// a function without a positional first one.
PyObject *qel_boundmethod_get_signature(PyObject *bm) {
    OwnObj func = OwnObj::steal(bound_callable(bm));
    if (!func) return nullptr;
    PyObject *target = bound_function(func.get());
    if (!target) return PyObject_GetAttrString(func.get(), "__signature__");
    OwnObj held = OwnObj::borrow(target);
    OwnObj sig = OwnObj::steal(qel_function_get_signature(held.get()));
    if (!sig) return nullptr;
    OwnObj params = OwnObj::steal(PyObject_GetAttrString(sig.get(), "parameters"));
    if (!params) return nullptr;
    OwnObj values = OwnObj::steal(PyMapping_Values(params.get()));
    if (!values) return nullptr;
    Py_ssize_t n = PyList_GET_SIZE(values.get());
    Py_ssize_t drop = 0;
    if (n > 0) {
        PyObject *first = PyList_GET_ITEM(values.get(), 0);
        OwnObj kind = OwnObj::steal(PyObject_GetAttrString(first, "kind"));
        if (!kind) return nullptr;
        long k = PyLong_AsLong(kind.get());
        if (k == -1 && PyErr_Occurred()) return nullptr;
        drop = k == 0 || k == 1 ? 1 : 0;
    }
    OwnObj rest = OwnObj::steal(PyList_GetSlice(values.get(), drop, n));
    if (!rest) return nullptr;
    OwnObj replace = OwnObj::steal(PyObject_GetAttrString(sig.get(), "replace"));
    if (!replace) return nullptr;
    OwnObj empty = OwnObj::steal(PyTuple_New(0));
    OwnObj kwargs = OwnObj::steal(PyDict_New());
    if (!empty || !kwargs || PyDict_SetItemString(kwargs.get(), "parameters", rest.get()) < 0) {
        return nullptr;
    }
    PyObject *out = PyObject_Call(replace.get(), empty.get(), kwargs.get());
    if (out || !PyErr_ExceptionMatches(PyExc_ValueError)) return out;
    // The function's own signature was built unchecked (an order of
    // defaults the host refuses): so is the method's, which replace would
    // check.
    PyErr_Clear();
    OwnObj ret = OwnObj::steal(PyObject_GetAttrString(sig.get(), "return_annotation"));
    if (!ret) return nullptr;
    return make_signature(rest.get(), ret.get(), false);
}

PyObject *qel_boundmethod_get_annotations(PyObject *bm) {
    OwnObj func = OwnObj::steal(bound_callable(bm));
    if (!func) return nullptr;
    PyObject *target = bound_function(func.get());
    if (!target) return PyObject_GetAttrString(func.get(), "__annotations__");
    OwnObj held = OwnObj::borrow(target);
    return Py_XNewRef(qel_function_realize_annotations(held.get()));
}
