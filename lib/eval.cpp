#include "eval.h"

#include <string_view>

#include "eval/eval_call_class.h"
#include "eval/el_method.h"
#include "eval/el_special.h"
#include "eval/eval_context.h"
#include "eval/eval_raise.h"
#include "opcode/handlers.h"
#include "opcode/with_ops.h"

// Every opcode's own handler, by opcode; a TAIL_CALL opcode has none of its
// own (its entry is never read).
static constexpr QelThreadFn own_handlers[QEL_OPCODE_COUNT] = {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) \
    qel_opcode_is_tail_call(NUM) ? nullptr : op_##NAME,
#include "opcodes.incl"
};

// A TAIL_CALL opcode shares its CALL opcode's handler, which is only sound
// while each one is named after its CALL opcode and has the same operands and
// cache slots.
static constexpr bool tail_calls_match_calls() {
    for (int op = QEL_TAIL_CALL_FIRST; op <= QEL_TAIL_CALL_LAST; ++op) {
        int call_op = qel_opcode_call_of(op);
        std::string_view tail = opcode_names[op];
        std::string_view call = opcode_names[call_op];
        if (tail.substr(0, 5) != "TAIL_" || tail.substr(5) != call) return false;
        const OpStyleEntry &t = opcode_styles[op];
        const OpStyleEntry &c = opcode_styles[call_op];
        if (t.style != c.style || t.cache != c.cache || t.extra.f0 != c.extra.f0 ||
            t.extra.f1 != c.extra.f1 || t.extra.f2 != c.extra.f2 || t.extra.f3 != c.extra.f3) {
            return false;
        }
    }
    return true;
}
static_assert(tail_calls_match_calls(), "each TAIL_CALL opcode must mirror its CALL opcode");

constinit const QelThreadFn qel_op_handlers[QEL_OPCODE_COUNT] = {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) own_handlers[qel_opcode_call_of(NUM)],
#include "opcodes.incl"
};

// ---------------------------------------------------------------------------
// Unit start-up and clear

PyObject *qel_eval_import_fromlist = nullptr;
PyObject *qel_eval_str_aenter = nullptr;
PyObject *qel_eval_str_aexit = nullptr;
PyObject *qel_eval_str_enter = nullptr;
PyObject *qel_eval_str_exit = nullptr;
PyObject *qel_eval_str_args = nullptr;
PyObject *qel_eval_str_target = nullptr;
PyObject *qel_eval_str_continuation = nullptr;
PyObject *qel_eval_str_asend = nullptr;
PyObject *qel_eval_str_athrow = nullptr;
PyObject *qel_eval_str_asyncio_future_blocking = nullptr;
PyObject *qel_eval_str_name = nullptr;
PyObject *qel_eval_str_package = nullptr;
PyObject *qel_eval_str_empty = nullptr;
PyObject *qel_eval_str_dynchain = nullptr;
PyObject *qel_eval_str_rec_name = nullptr;
PyObject *qel_eval_str_rec_filename = nullptr;
PyObject *qel_eval_str_rec_line = nullptr;
PyObject *qel_eval_str_rec_col = nullptr;
PyObject *qel_eval_str_rec_pc = nullptr;
PyObject *qel_eval_str_rec_crossed = nullptr;
PyObject *qel_eval_str_rec_frame = nullptr;
PyObject *qel_eval_str_rec_traced = nullptr;
PyObject *qel_eval_str_native = nullptr;
PyObject *qel_eval_str_trace = nullptr;

// Every interned string of the unit with its text, in start-up order.
static constexpr struct {
    PyObject **slot;
    const char *text;
} eval_strings[] = {
    {&qel_eval_str_aenter, "__aenter__"},
    {&qel_eval_str_aexit, "__aexit__"},
    {&qel_eval_str_enter, "__enter__"},
    {&qel_eval_str_exit, "__exit__"},
    {&qel_eval_str_args, "args"},
    {&qel_eval_str_target, "target"},
    {&qel_eval_str_continuation, "continuation"},
    {&qel_eval_str_asend, "asend"},
    {&qel_eval_str_athrow, "athrow"},
    {&qel_eval_str_asyncio_future_blocking, "_asyncio_future_blocking"},
    {&qel_eval_str_name, "__name__"},
    {&qel_eval_str_package, "__package__"},
    {&qel_eval_str_empty, ""},
    {&qel_eval_str_dynchain, "__qelvani_dynchain__"},
    {&qel_eval_str_rec_name, "name"},
    {&qel_eval_str_rec_filename, "filename"},
    {&qel_eval_str_rec_line, "line"},
    {&qel_eval_str_rec_col, "col"},
    {&qel_eval_str_rec_pc, "pc"},
    {&qel_eval_str_rec_crossed, "crossed"},
    {&qel_eval_str_rec_frame, "frame"},
    {&qel_eval_str_rec_traced, "traced"},
    {&qel_eval_str_native, "qelvani.native"},
    {&qel_eval_str_trace, "__qelvani_trace__"},
};

// The continuation exception classes: module name, base, slot.
static const struct {
    PyObject **slot;
    const char *qualname;
    const char *shortname;
    PyObject **base;
} eval_exceptions[] = {
    {&QelvaniContinuationDead, "qelvani.lib.QelvaniContinuationDead", "QelvaniContinuationDead",
     &PyExc_RuntimeError},
    {&QelvaniContinuationApply, "qelvani.lib.QelvaniContinuationApply", "QelvaniContinuationApply",
     &PyExc_BaseException},
    {&QelvaniContinuationError, "qelvani.lib.QelvaniContinuationError", "QelvaniContinuationError",
     &PyExc_BaseException},
};

// Creates an exception class and adds it to the module. The unit's slot keeps
// its own reference until the clear: raise processing tests every exception
// against these classes, and host code may delete the module attribute. 0, or
// -1 with an exception (the class released).
static int add_exception(PyObject *module, PyObject **slot, const char *qualname,
                         const char *shortname, PyObject *base) {
    PyObject *cls = PyErr_NewException(qualname, base, nullptr);
    if (!cls) return -1;
    if (PyModule_AddObjectRef(module, shortname, cls) < 0) {
        Py_DECREF(cls);
        return -1;
    }
    Py_XSETREF(*slot, cls);
    return 0;
}

// The eval unit also starts and clears the dynamic-chain unit.
int qelvani_eval_init(PyObject *module) {
    if (!qel_eval_import_fromlist) {
        qel_eval_import_fromlist = Py_BuildValue("(s)", "*");
        if (!qel_eval_import_fromlist) return -1;
    }
    for (const auto &s : eval_strings) {
        if (*s.slot) continue;
        *s.slot = PyUnicode_InternFromString(s.text);
        if (!*s.slot) return -1;
    }
    if (qel_eval_raise_init() < 0) return -1;
    if (qel_module_add_type(module, &QelContextType, "Context") < 0) return -1;
    if (qel_module_add_type(module, &QelEvaluatorTokenType, "EvaluatorToken") < 0) return -1;
    for (const auto &e : eval_exceptions) {
        if (add_exception(module, e.slot, e.qualname, e.shortname, *e.base) < 0) return -1;
    }
    return qelvani_dynchain_init(module);
}

int qelvani_eval_clear(PyObject *module) {
    Py_CLEAR(qel_eval_import_fromlist);
    for (const auto &s : eval_strings) Py_CLEAR(*s.slot);
    for (const auto &e : eval_exceptions) Py_CLEAR(*e.slot);
    qel_with_pair_cache_clear();
    qel_special_clear();
    qel_eval_raise_clear();
    qel_call_class_clear();
    qel_super_spare_clear();
    return qelvani_dynchain_clear(module);
}
