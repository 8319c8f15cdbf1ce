#include "eval.h"

#include <string_view>

#include "opcode/handlers.h"

// Raises the error of an opcode whose handler is not built yet and leaves
// through the raise result; the run loop's raise processing takes it from there.
[[gnu::cold]] static QelOpResult qel_op_not_runnable(QelOpCode op) {
    PyErr_Format(PyExc_SystemError, "opcode %s is not runnable yet", opcode_names[op]);
    return qel_op_result(QEL_RES_RAISE);
}

// A weak stand-in for every handler, stamped from the opcode list. A strong
// op_<NAME> in lib/opcode/<NAME>.cpp overrides its stand-in when the objects
// are linked together (they are linked as objects, never from an archive, so
// the strong definition is always seen).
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

// The eval unit also starts and clears the dynamic-chain unit.
int qelvani_eval_init(PyObject *module) { return qelvani_dynchain_init(module); }

int qelvani_eval_clear(PyObject *module) { return qelvani_dynchain_clear(module); }
