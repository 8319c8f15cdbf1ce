// Opcode metadata: the opcode numbers, operand styles, operators, comparison
// kinds and extent kinds, and the constant tables derived from the opcode list
// in opcodes.incl (names, styles, cache counts, extra-row schemas), the extent
// pairs, the fixed opcode groups, and the handler signature shared by every
// opcode handler and native resume step. The Python enums built from these
// tables (OpStyle, OpCode, Operand, Compare) are made by qel_opcodes_init.
#pragma once

#include "lib.h"

// ---------------------------------------------------------------------------
// Opcodes

// The number of opcodes; opcodes are numbered 0 to QEL_OPCODE_COUNT - 1.
inline constexpr int QEL_OPCODE_COUNT = 317;

// The opcode numbers: QEL_OP_<NAME>, in the order of opcodes.incl.
enum QelOpCode : uint16_t {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) QEL_OP_##NAME = NUM,
#include "opcodes.incl"
};

// True when the opcode list numbers its entries 0, 1, 2 ... without gaps or
// repeats, so that the tables expanded from it can be indexed by opcode.
constexpr bool qel_opcode_list_in_order() {
    int next = 0;
    bool ok = true;
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) \
    ok = ok && (NUM) == next;                               \
    ++next;
#include "opcodes.incl"
    return ok && next == QEL_OPCODE_COUNT;
}
static_assert(qel_opcode_list_in_order(), "opcodes.incl must number its opcodes 0..316 in order");
static_assert(QEL_OP_THEEND == 316, "THEEND closes the opcode numbering");
static_assert(QEL_OP_THEEND == QEL_OPCODE_COUNT - 1, "THEEND is the last opcode");

// ---------------------------------------------------------------------------
// Operand styles, operators, comparisons, extent kinds. Each list is written
// once and expands into the C enum and the Python enum's member names.

// X(NAME, value): the operand styles, QEL_STYLE_<NAME>.
#define QEL_OPSTYLE_LIST(X)                                                                \
    X(COMPILE, 0) X(LABEL, 1) X(NOARG, 2) X(COUNT, 3) X(PAIR_COUNT, 4) X(STAR, 5)          \
    X(CONST, 6) X(ATTR, 7) X(VAR, 8) X(FASTVAR, 9) X(OPCOUNT, 10) X(EXTRA, 11) X(CMP, 12) \
    X(CMPCOUNT, 13) X(CMPSRC, 14) X(OPERAND, 15)

// What the argument of an instruction row (or a field of an extra row) is.
enum QelOpStyle : uint8_t {
#define QEL_STYLE_ENUM(NAME, VALUE) QEL_STYLE_##NAME = VALUE,
    QEL_OPSTYLE_LIST(QEL_STYLE_ENUM)
#undef QEL_STYLE_ENUM
};
// The number of operand styles (QEL_STYLE_COUNT is the COUNT style itself).
inline constexpr int QEL_OPSTYLE_COUNT = 16;

// X(NAME, value): the binary operators, QEL_OPERAND_<NAME>.
#define QEL_OPERAND_LIST(X)                                                            \
    X(ADD, 0) X(SUBTRACT, 1) X(MULTIPLY, 2) X(MODULO, 3) X(BIT_AND, 4) X(BIT_OR, 5)    \
    X(BIT_XOR, 6) X(BIT_LEFT, 7) X(BIT_RIGHT, 8) X(TRUE_DIVIDE, 9) X(FLOOR_DIVIDE, 10) \
    X(MATRIX_MULTIPLY, 11) X(POWER, 12)

// The binary operators of the operand opcodes. QEL_OPERAND_COUNT bounds the
// operator tables and is not an operator (nor a Python enum member).
enum QelOperand : uint8_t {
#define QEL_OPERAND_ENUM(NAME, VALUE) QEL_OPERAND_##NAME = VALUE,
    QEL_OPERAND_LIST(QEL_OPERAND_ENUM)
#undef QEL_OPERAND_ENUM
    QEL_OPERAND_COUNT = 13,
};

// X(NAME, value): the comparisons, QEL_COMPARE_<NAME>.
#define QEL_COMPARE_LIST(X)                                                             \
    X(LT, 0) X(LE, 1) X(EQ, 2) X(NE, 3) X(GT, 4) X(GE, 5) X(IS, 6) X(IS_NOT, 7) X(IN, 8) \
    X(NOT_IN, 9) X(IS_INSTANCE, 10) X(IS_SUBCLASS, 11)

// The comparisons of the compare opcodes. QEL_COMPARE_COUNT bounds the
// comparison tables and is not a comparison (nor a Python enum member).
enum QelCompare : uint8_t {
#define QEL_COMPARE_ENUM(NAME, VALUE) QEL_COMPARE_##NAME = VALUE,
    QEL_COMPARE_LIST(QEL_COMPARE_ENUM)
#undef QEL_COMPARE_ENUM
    QEL_COMPARE_COUNT = 12,
};

// The kinds of static extents; a code's extent descriptors store it as u32.
enum QelExtentKind : uint32_t {
    QEL_EXT_TRY = 0,
    QEL_EXT_LOOP = 1,
    QEL_EXT_PROMPT = 2,
    QEL_EXT_CC = 3,
    QEL_EXT_SHIFT = 4,
    QEL_EXT_FINALLY = 5,
    QEL_EXT_WIND = 6,
    QEL_EXT_WITH = 7,
    QEL_EXT_DYN_WITH = 8,
    QEL_EXT_FOREACH = 9,
    QEL_EXT_NS = 10,
    QEL_EXT_COLLECT = 11,
    QEL_EXT_PARAM = 12,
};
inline constexpr int QEL_EXTENT_KIND_COUNT = 13;

// ---------------------------------------------------------------------------
// Per-opcode tables

// The styles of the four fields of an EXTRA-style opcode's extra row; all
// NOARG for any other opcode.
struct QelExtraSchema {
    QelOpStyle f0, f1, f2, f3;
};

// One opcode's operand description: its main style, the number of inline
// cache slots each of its instructions owns, and its extra-row schema.
struct OpStyleEntry {
    QelOpStyle style;
    uint8_t cache;
    QelExtraSchema extra;
};

// Indexed by opcode.
inline constexpr OpStyleEntry opcode_styles[QEL_OPCODE_COUNT] = {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) \
    {QEL_STYLE_##STYLE, CACHE, {QEL_STYLE_##F0, QEL_STYLE_##F1, QEL_STYLE_##F2, QEL_STYLE_##F3}},
#include "opcodes.incl"
};

// Indexed by opcode: the bare name (the C constant without QEL_OP_).
inline constexpr const char *opcode_names[QEL_OPCODE_COUNT] = {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) #NAME,
#include "opcodes.incl"
};

// True when the list gives every non-EXTRA opcode an all-NOARG schema and
// every opcode at most two cache slots; the assembler and softening rely on it.
constexpr bool qel_opcode_schemas_consistent() {
    for (const OpStyleEntry &e : opcode_styles) {
        if (e.cache > 2) return false;
        if (e.style == QEL_STYLE_EXTRA) continue;
        if (e.extra.f0 != QEL_STYLE_NOARG || e.extra.f1 != QEL_STYLE_NOARG ||
            e.extra.f2 != QEL_STYLE_NOARG || e.extra.f3 != QEL_STYLE_NOARG) {
            return false;
        }
    }
    return true;
}
static_assert(qel_opcode_schemas_consistent(), "only EXTRA opcodes may have extra fields");

// True for an opcode number in range; anything above THEEND, compared
// unsigned (so negative numbers too), is out of range.
constexpr bool qel_opcode_valid(int op) { return static_cast<unsigned>(op) <= QEL_OP_THEEND; }

// The main style of the opcode, -1 when out of range.
constexpr int qel_opcode_style(int op) { return qel_opcode_valid(op) ? opcode_styles[op].style : -1; }

// The opcode's name, "UNKNOWN_OP" when out of range.
constexpr const char *qel_opcode_name(int op) {
    return qel_opcode_valid(op) ? opcode_names[op] : "UNKNOWN_OP";
}

// The four field styles of the opcode's extra row, all NOARG when out of range.
constexpr QelExtraSchema qel_opcode_extra_schema(int op) {
    if (!qel_opcode_valid(op)) {
        return {QEL_STYLE_NOARG, QEL_STYLE_NOARG, QEL_STYLE_NOARG, QEL_STYLE_NOARG};
    }
    return opcode_styles[op].extra;
}

// The number of cache slots of each instruction of the opcode, 0 when out of
// range.
constexpr int qel_opcode_cache_count(int op) { return qel_opcode_valid(op) ? opcode_styles[op].cache : 0; }

// ---------------------------------------------------------------------------
// Extent pairs: the push and pop opcodes that open and close each kind of
// static extent. A discardable pair's extent (loop, namespace, for-each) owes
// nothing when a tail call leaves it, so a tail call may sit inside it.

struct ExtentOpPair {
    QelOpCode push_op;
    QelOpCode pop_op;
    QelExtentKind kind;
    int discardable;
};

inline constexpr int QEL_EXTENT_PAIR_COUNT = 13;

inline constexpr ExtentOpPair extent_pairs[QEL_EXTENT_PAIR_COUNT] = {
    {QEL_OP_PUSH_TRY, QEL_OP_POP_TRY, QEL_EXT_TRY, 0},
    {QEL_OP_PUSH_LOOP, QEL_OP_POP_LOOP, QEL_EXT_LOOP, 1},
    {QEL_OP_PUSH_FINALLY, QEL_OP_POP_FINALLY, QEL_EXT_FINALLY, 0},
    {QEL_OP_PUSH_PROMPT, QEL_OP_POP_PROMPT, QEL_EXT_PROMPT, 0},
    {QEL_OP_PUSH_SHIFT, QEL_OP_POP_SHIFT, QEL_EXT_SHIFT, 0},
    {QEL_OP_PUSH_CC, QEL_OP_POP_CC, QEL_EXT_CC, 0},
    {QEL_OP_PUSH_WITH, QEL_OP_POP_WITH, QEL_EXT_WITH, 0},
    {QEL_OP_PUSH_DYN_WITH, QEL_OP_POP_DYN_WITH, QEL_EXT_DYN_WITH, 0},
    {QEL_OP_PUSH_NS, QEL_OP_POP_NS, QEL_EXT_NS, 1},
    {QEL_OP_PUSH_COLLECT, QEL_OP_POP_COLLECT, QEL_EXT_COLLECT, 0},
    {QEL_OP_PUSH_WIND, QEL_OP_POP_WIND, QEL_EXT_WIND, 0},
    {QEL_OP_PUSH_FOREACH, QEL_OP_POP_FOREACH, QEL_EXT_FOREACH, 1},
    {QEL_OP_PUSH_PARAM, QEL_OP_POP_PARAM, QEL_EXT_PARAM, 0},
};

// The extent pair whose push opcode is op, or null.
constexpr const ExtentOpPair *qel_extent_pair_for_push(int op) {
    for (const ExtentOpPair &p : extent_pairs) {
        if (p.push_op == op) return &p;
    }
    return nullptr;
}

// The extent pair whose pop opcode is op, or null.
constexpr const ExtentOpPair *qel_extent_pair_for_pop(int op) {
    for (const ExtentOpPair &p : extent_pairs) {
        if (p.pop_op == op) return &p;
    }
    return nullptr;
}

// The push opcode of a pop opcode; 0 for any other opcode.
constexpr int push_for_pop(int op) {
    const ExtentOpPair *p = qel_extent_pair_for_pop(op);
    return p ? p->push_op : 0;
}

// The discardable flag of a push opcode; 0 for any other opcode.
constexpr int discardable_for_push(int op) {
    const ExtentOpPair *p = qel_extent_pair_for_push(op);
    return p ? p->discardable : 0;
}

// ---------------------------------------------------------------------------
// Fixed opcode groups

// The pseudo-instructions LABEL and POSITION: the assembler consumes them and
// they never appear in assembled code.
constexpr bool qel_opcode_is_pseudo(int op) { return op == QEL_OP_LABEL || op == QEL_OP_POSITION; }

// The opcodes whose instructions yield (they make a code a generator).
constexpr bool qel_opcode_yields(int op) {
    return op == QEL_OP_YIELD || op == QEL_OP_YIELD_CONST || op == QEL_OP_YIELD_FROM ||
           op == QEL_OP_YIELD_VAR || op == QEL_OP_YIELD_FAST;
}

// The TAIL_CALL family: the tail forms of the CALL opcodes, in the same order
// and at a fixed distance, so that a TAIL_CALL opcode shares the handler of its
// CALL opcode.
inline constexpr int QEL_TAIL_CALL_FIRST = QEL_OP_TAIL_CALL;
inline constexpr int QEL_TAIL_CALL_LAST = QEL_OP_TAIL_CALL_FAST_ATTR_STAR;
inline constexpr int QEL_TAIL_CALL_COUNT = QEL_TAIL_CALL_LAST - QEL_TAIL_CALL_FIRST + 1;
inline constexpr int QEL_TAIL_CALL_OFFSET = QEL_OP_TAIL_CALL - QEL_OP_CALL;
static_assert(QEL_TAIL_CALL_COUNT == 18 && QEL_TAIL_CALL_OFFSET == 18);
static_assert(QEL_OP_CALL_FAST_ATTR_STAR + QEL_TAIL_CALL_OFFSET == QEL_TAIL_CALL_LAST);

constexpr bool qel_opcode_is_tail_call(int op) {
    return op >= QEL_TAIL_CALL_FIRST && op <= QEL_TAIL_CALL_LAST;
}

// The CALL opcode of a TAIL_CALL opcode; any other opcode is returned as is.
constexpr int qel_opcode_call_of(int op) {
    return qel_opcode_is_tail_call(op) ? op - QEL_TAIL_CALL_OFFSET : op;
}

// The iteration steps, which must sit inside a for-each extent.
constexpr bool qel_opcode_is_iter_step(int op) {
    return op == QEL_OP_ITER_NEXT || op == QEL_OP_ITER_NEXT_STORE_VAR ||
           op == QEL_OP_ITER_NEXT_STORE_FAST;
}

// ---------------------------------------------------------------------------
// The handler signature

// Every opcode handler and every native resume step: the evaluation state, an
// untyped pointer (the instruction being executed for a handler, the frame's
// resume state for a resume step) and a delivered value (NULL unless the exit
// takes one). A handler continues into the next one with a guaranteed tail
// call, so every QelThreadFn must keep exactly this signature.
typedef QelOpResult (*QelThreadFn)(QelEvalState *es, void *insn, PyObject *val);

// Builds the Python enums OpStyle, OpCode (with its members' attributes),
// Operand and Compare and adds them to the module. 0, or -1 with an exception.
int qel_opcodes_init(PyObject *module);
// Drops the enums kept by qel_opcodes_init; safe when it never ran.
void qel_opcodes_clear();
