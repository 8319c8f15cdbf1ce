// The shared pieces of the build opcodes (argument tuples, keyword dicts,
// lists, functions and classes): the type errors they raise and the append
// step that VAR_LIST_APPEND and FAST_LIST_APPEND share once they hold the
// list.
#pragma once

#include "handlers.h"

#include "../eval/eval_chain.h"
#include "../stack.h"

// Raises TypeError "<opname> requires list, not %R" with the value.
[[gnu::cold]] static inline void qel_build_list_error(const char *opname, PyObject *v) {
    PyErr_Format(PyExc_TypeError, "%s requires list, not %R", opname, v);
}

// The list-append step of VAR_LIST_APPEND and FAST_LIST_APPEND. Takes over
// the reference to `target` (the value bound to the variable); it must be a
// list, then the top value is popped and appended to it. Both references are
// released in every outcome. 0, or -1 with an exception set; a target that is
// not a list consumes no stack value.
static inline int qel_build_list_append_popped(QelEvalState *es, PyObject *target) {
    if (!PyList_Check(target)) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "#list-append requires a list, not %.200s",
                     Py_TYPE(target)->tp_name);
        Py_DECREF(target);
        return -1;
    }
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) [[unlikely]] {
        Py_DECREF(target);
        return -1;
    }
    int rc = PyList_Append(target, v);
    Py_DECREF(target);
    Py_DECREF(v);
    return rc;
}
