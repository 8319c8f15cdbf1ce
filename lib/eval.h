// The evaluator: the result type every handler, exit and native step
// returns, the opcode handler table the assembler copies from, and the
// strings the evaluator keeps from start-up to clear. The evaluation state
// and contexts are in eval/eval_state.h and eval/eval_context.h, the run loop
// with the dispatch helpers and exits in eval/eval_chain.h, deliveries in
// eval/eval_await.h and raise processing in eval/eval_raise.h.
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

// Strings and objects the evaluator keeps from start-up to clear (NULL
// outside that span): the import fromlist ("*",), the context-manager and
// continuation-apply attribute names, the yield-from method names, the future
// test, the import keys, the empty string and the traceback record keys.
extern PyObject *qel_eval_import_fromlist;
extern PyObject *qel_eval_str_aenter;
extern PyObject *qel_eval_str_aexit;
extern PyObject *qel_eval_str_enter;
extern PyObject *qel_eval_str_exit;
extern PyObject *qel_eval_str_args;
extern PyObject *qel_eval_str_target;
extern PyObject *qel_eval_str_continuation;
extern PyObject *qel_eval_str_asend;
extern PyObject *qel_eval_str_athrow;
extern PyObject *qel_eval_str_asyncio_future_blocking;
extern PyObject *qel_eval_str_name;
extern PyObject *qel_eval_str_package;
extern PyObject *qel_eval_str_empty;
extern PyObject *qel_eval_str_dynchain;
extern PyObject *qel_eval_str_rec_name;
extern PyObject *qel_eval_str_rec_filename;
extern PyObject *qel_eval_str_rec_line;
extern PyObject *qel_eval_str_rec_col;
extern PyObject *qel_eval_str_rec_pc;
extern PyObject *qel_eval_str_rec_crossed;
extern PyObject *qel_eval_str_rec_frame;
extern PyObject *qel_eval_str_rec_traced;
extern PyObject *qel_eval_str_native;
extern PyObject *qel_eval_str_trace;
