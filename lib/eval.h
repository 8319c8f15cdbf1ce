// The evaluator: evaluation state, contexts, the run loop and the opcode
// handler table. So far this unit holds the result type every handler and
// native step returns and the handler table the assembler copies from.
#pragma once

#include "lib.h"
#include "opcodes.h"

// What a handler, an exit, a delivery routine or a native resume step asks the
// evaluator to do next. The numbers are fixed; a kind above QEL_RES_FATAL is
// treated as FATAL.
enum QelOpResultKind : uint32_t {
    QEL_RES_NORMAL = 0,            // continue at es.pc (re-fetch dispatch)
    QEL_RES_REPROLOGUE = 1,        // run the prologue again
    QEL_RES_YIELD = 2,             // val: the yielded value
    QEL_RES_AWAIT = 3,             // val: the value the awaitable yielded
    QEL_RES_RETURN = 4,            // val: the returned value
    QEL_RES_RAISE = 5,             // no value; the host exception is set
    QEL_RES_CONTROL_RETURNED = 6,  // run the control-returned hook
    QEL_RES_DISPATCH = 7,          // continue at es.pc; fatal at the run loop
    QEL_RES_POLL = 8,              // poll, then continue at es.pc
    QEL_RES_FATAL = 9,             // end the drive
};

// An op result, returned by value. A non-NULL val is owned by whoever holds
// the result.
struct QelOpResult {
    QelOpResultKind kind;
    PyObject *val;
};
static_assert(sizeof(QelOpResult) <= 2 * sizeof(void *), "an op result is returned in two registers");

static inline QelOpResult qel_op_result(QelOpResultKind kind, PyObject *val = nullptr) {
    return QelOpResult{kind, val};
}

// The opcode handler table, indexed by opcode: entry n is op_<NAME> of opcode
// n, except that each TAIL_CALL opcode has the entry of its CALL opcode (those
// handlers read the tail flag from the instruction's opcode). The assembler
// copies an instruction's entry into the instruction, so dispatch never reads
// the table.
extern const QelThreadFn qel_op_handlers[QEL_OPCODE_COUNT];
