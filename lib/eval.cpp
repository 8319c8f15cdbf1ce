#include "eval.h"

#include <string_view>

#include "opcode/handlers.h"

// Raises the error of an opcode whose handler is not built yet and leaves
// through the raise result; the run loop's raise processing takes it from there.
[[gnu::cold]] static QelOpResult qel_op_not_runnable(QelOpCode op) {
    PyErr_Format(PyExc_SystemError, "opcode %s is not runnable yet", qel_opcode_name(op));
    return qel_op_result(QEL_RES_RAISE);
}

// A weak stand-in for every handler, stamped from the opcode list. A strong
// op_<NAME> in lib/opcode/<NAME>.cpp overrides its stand-in at link time.
extern "C" {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3)                             \
    [[gnu::weak]] QelOpResult op_##NAME(QelEvalState *es, void *insn, PyObject *val) { \
        return qel_op_not_runnable(QEL_OP_##NAME);                                      \
    }
#include "opcodes.incl"
}

// Every opcode's own handler, by opcode.
static constexpr QelThreadFn own_handlers[QEL_OPCODE_COUNT] = {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) op_##NAME,
#include "opcodes.incl"
};

// A TAIL_CALL opcode shares its CALL opcode's handler, which is only sound
// while each one is named after its CALL opcode.
static constexpr bool tail_calls_match_calls() {
    for (int op = QEL_TAIL_CALL_FIRST; op <= QEL_TAIL_CALL_LAST; ++op) {
        std::string_view tail = opcode_names[op];
        std::string_view call = opcode_names[qel_opcode_call_of(op)];
        if (tail.substr(0, 5) != "TAIL_" || tail.substr(5) != call) return false;
        if (opcode_styles[op].style != opcode_styles[qel_opcode_call_of(op)].style) return false;
    }
    return true;
}
static_assert(tail_calls_match_calls(), "each TAIL_CALL opcode must mirror its CALL opcode");

constinit const QelThreadFn qel_op_handlers[QEL_OPCODE_COUNT] = {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) own_handlers[qel_opcode_call_of(NUM)],
#include "opcodes.incl"
};

// The eval unit also starts and clears the dynamic-chain unit.
int qelvani_eval_init(PyObject *module) { return qelvani_dynchain_init(module); }

int qelvani_eval_clear(PyObject *module) { return qelvani_dynchain_clear(module); }
