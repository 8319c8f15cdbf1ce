// IMPORT_USE name level stems binds: the language's "use" form. Imports a
// module and, for each stem, binds the feature itself (an attribute or
// submodule) under its bind name and each facet the module has ("compile/"
// and "layout/" + stem, attributes only) under the same prefix + bind name.
// Everything found is bound; a stem with nothing found fails the
// instruction, leaving the bindings made before it.
#include "frame_ns.h"
#include "import_ops.h"

#include "../owned.h"

using qel::OwnObj;

// The UTF-8 text of a stem or bind name; NULL with an exception set (the
// conversion's own, else TypeError with `message`).
static const char *use_text(PyObject *s, const char *message) {
    if (!PyUnicode_Check(s)) {
        PyErr_Format(PyExc_TypeError, message, s);
        return nullptr;
    }
    return PyUnicode_AsUTF8(s);
}

// Binds the facet prefix + stem of the module under prefix + bind when the
// module has it. 1 when bound, 0 when the module has no such attribute, -1
// with an exception set.
static int use_facet(QelEvalState *es, PyObject *module, const char *prefix, PyObject *stem,
                     PyObject *bind) {
    OwnObj attr = OwnObj::steal(PyUnicode_FromFormat("%s%U", prefix, stem));
    if (!attr) return -1;
    OwnObj value = OwnObj::steal(PyObject_GetAttr(module, attr.get()));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    OwnObj name = OwnObj::steal(PyUnicode_FromFormat("%s%U", prefix, bind));
    if (!name || frame_ns_store(es, name.get(), value.get()) < 0) return -1;
    return 1;
}

// Raises the ImportError of a stem of which nothing was found; returns -1.
[[gnu::cold]] static int use_not_found(PyObject *module, PyObject *stem, bool literal) {
    if (literal) {
        PyErr_Format(PyExc_ImportError, "module %R has no feature %U", module, stem);
    } else {
        PyErr_Format(PyExc_ImportError,
                     "module %R has no feature %U (tried %U, compile/%U, layout/%U)", module, stem,
                     stem, stem, stem);
    }
    return -1;
}

// Binds the feature of one stem and its facets. 0, or -1 with an exception
// set.
static int use_one(QelEvalState *es, PyObject *module, PyObject *stem, PyObject *bind) {
    const char *stem_text = use_text(stem, "invalid use stem %R");
    if (!stem_text) return -1;
    const char *bind_text = use_text(bind, "invalid use bind %R");
    if (!bind_text) return -1;
    bool stem_literal = qel_use_stem_is_literal(stem_text);
    int found = 0, missing = 0;
    PyObject *member = qel_import_from_member(module, stem, &missing);
    if (member) {
        int rc = frame_ns_store(es, bind, member);
        Py_DECREF(member);
        if (rc < 0) return -1;
        found = 1;
    } else if (missing) {
        PyErr_Clear();
    } else {
        return -1;
    }
    if (!stem_literal && !qel_use_stem_is_literal(bind_text)) {
        for (const char *prefix : qel_use_facet_prefixes) {
            int r = use_facet(es, module, prefix, stem, bind);
            if (r < 0) return -1;
            found += r;
        }
    }
    return found ? 0 : use_not_found(module, stem, stem_literal);
}

// The whole instruction short of dispatch. 0, or -1 with an exception set.
static int import_use(QelEvalState *es, const QelExtra *row) {
    PyObject *stems = row->f[2].obj, *binds = row->f[3].obj;
    if (!PyTuple_CheckExact(stems) || !PyTuple_CheckExact(binds) ||
        PyTuple_GET_SIZE(stems) != PyTuple_GET_SIZE(binds)) {
        PyErr_SetString(PyExc_TypeError, "IMPORT_USE names must be parallel tuples");
        return -1;
    }
    OwnObj module = OwnObj::steal(qel_import_module(es, row->f[0].obj, row->f[1].imm, 1));
    if (!module) return -1;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(stems); ++i) {
        if (use_one(es, module.get(), PyTuple_GET_ITEM(stems, i), PyTuple_GET_ITEM(binds, i)) < 0) {
            return -1;
        }
    }
    return 0;
}

extern "C" QelOpResult op_IMPORT_USE(QelEvalState *es, void *insn, PyObject *val) {
    qel_eval_sync_pc(es, insn);
    if (import_use(es, static_cast<QelOp *>(insn)->u.row) < 0) QEL_EXIT_RAISE_SYNCED(es);
    QEL_DISPATCH_NEXT(es, insn);
}
