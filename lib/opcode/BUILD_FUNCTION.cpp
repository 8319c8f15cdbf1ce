// BUILD_FUNCTION (default names, annotation names): makes a function from
// the FunctionSpec on top of the stack under the frame namespace. Below the
// FunctionSpec lie the default values in the order of the default names and, deeper,
// the annotation values in the order of the annotation names; each group
// becomes a dict from name to value. The function's module is the name of
// the nearest module namespace around the frame namespace.
#include "build_ops.h"

#include "../func.h"
#include "../namespace.h"
#include "../owned.h"

[[gnu::cold]] static void build_function_names_error(PyObject *dflt_names, PyObject *ann_names) {
    PyErr_Format(PyExc_TypeError, "BUILD_FUNCTION names must be tuples, not %R and %R", dflt_names,
                 ann_names);
}

// The name of the first module namespace met walking from ns up its parents
// (ns itself first), borrowed; NULL when there is none.
static PyObject *build_function_module_name(PyObject *ns) {
    while (ns && QelNamespace_CheckAny(ns)) {
        if (QelModuleNamespace_CheckExact(ns)) return qel_ns_core(ns)->name;
        ns = qel_ns_core(ns)->parent;
    }
    return nullptr;
}

// The values for a group of names popped into a dict; none (and no error)
// for an empty group.
static qel::OwnObj build_function_group(QelEvalState *es, PyObject *names) {
    if (PyTuple_GET_SIZE(names) == 0) return qel::OwnObj();
    return qel::OwnObj::steal(QelStack_PopTailDictFromNames(es->block, names));
}

// The new function, or NULL with an exception set.
static PyObject *build_function(QelEvalState *es, const QelExtra *row) {
    PyObject *dflt_names = row->f[0].obj;
    PyObject *ann_names = row->f[1].obj;
    if (!PyTuple_CheckExact(dflt_names) || !PyTuple_CheckExact(ann_names)) [[unlikely]] {
        build_function_names_error(dflt_names, ann_names);
        return nullptr;
    }
    qel::OwnObj spec = qel::OwnObj::steal(qel_stack_pop_ref_fast(es->block));
    if (!spec) return nullptr;
    qel::OwnObj defaults = build_function_group(es, dflt_names);
    if (!defaults && PyTuple_GET_SIZE(dflt_names) > 0) return nullptr;
    qel::OwnObj annotations = build_function_group(es, ann_names);
    if (!annotations && PyTuple_GET_SIZE(ann_names) > 0) return nullptr;
    PyObject *parent = es->namespace_;
    // The defaults dict was made here and is held only here: the function's
    // formals take it over.
    PyObject *func =
        qel_function_new_fresh_defaults(spec.get(), defaults.get(), parent, annotations.get());
    if (!func) return nullptr;
    // The function constructors always give a function.
    PyObject *module = build_function_module_name(parent);
    if (module) Py_XSETREF(qel_function_cast(func)->module_override, Py_NewRef(module));
    return func;
}

extern "C" QelOpResult op_BUILD_FUNCTION(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    PyObject *func = build_function(es, static_cast<QelOp *>(insn)->u.row);
    if (!func || qel_stack_push_steal_fast(es->block, func) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
