// Operator functions and the numeric kernels behind them: the per-operator
// table, the two-operand fast paths, the left fold, the chained comparisons,
// string building and the unit's start-up and tear-down.
#include "operator.h"

#include "owned.h"

using qel::OwnObj;

// The unit's interned empty string: the separator of the host join that
// string building falls back on.
static PyObject *operator_empty_str = nullptr;

QelSpareFloats qel_spare_floats = {};

// ---- The per-operator table --------------------------------------------------

// A kernel over two operand objects with two reuse candidates (the
// num_fast_<op> and long_fast_<op> families): 1 handled, 0 not, -1 error.
typedef int (*QelFastKernel)(PyObject *, PyObject *, PyObject *, PyObject *, PyObject **);
// A join of a whole operand vector (str_fast_join): 1 handled, 0 not, -1 error.
typedef int (*QelStrJoin)(PyObject *const *, Py_ssize_t, PyObject **);
typedef PyObject *(*QelBinaryFn)(PyObject *, PyObject *);
typedef PyObject *(*QelUnaryFn)(PyObject *);

// One operator: its names in messages, its kernel, its string join (ADD
// only), the host's binary and in-place functions and the unary function that
// a single operand takes (ADD and SUBTRACT). POWER has no binary entry: its
// host functions take a modulus and are called where its operand counts are
// checked.
struct QelOperandEntry {
    const char *name;
    const char *inplace_name;
    QelFastKernel kernel;
    QelStrJoin join;
    QelBinaryFn host;
    QelBinaryFn host_inplace;
    QelUnaryFn unary;
};

static const QelOperandEntry operand_table[QEL_OPERAND_COUNT] = {
    {"+", "+=", num_fast_add, str_fast_join, PyNumber_Add, PyNumber_InPlaceAdd, PyNumber_Positive},
    {"-", "-=", num_fast_subtract, nullptr, PyNumber_Subtract, PyNumber_InPlaceSubtract,
     PyNumber_Negative},
    {"*", "*=", num_fast_multiply, nullptr, PyNumber_Multiply, PyNumber_InPlaceMultiply, nullptr},
    {"%", "%=", num_fast_modulo, nullptr, PyNumber_Remainder, PyNumber_InPlaceRemainder, nullptr},
    {"&", "&=", long_fast_bit_and, nullptr, PyNumber_And, PyNumber_InPlaceAnd, nullptr},
    {"|", "|=", long_fast_bit_or, nullptr, PyNumber_Or, PyNumber_InPlaceOr, nullptr},
    {"^", "^=", long_fast_bit_xor, nullptr, PyNumber_Xor, PyNumber_InPlaceXor, nullptr},
    {"<<", "<<=", long_fast_bit_left, nullptr, PyNumber_Lshift, PyNumber_InPlaceLshift, nullptr},
    {">>", ">>=", long_fast_bit_right, nullptr, PyNumber_Rshift, PyNumber_InPlaceRshift, nullptr},
    {"/", "/=", num_fast_true_divide, nullptr, PyNumber_TrueDivide, PyNumber_InPlaceTrueDivide,
     nullptr},
    {"//", "//=", num_fast_floor_divide, nullptr, PyNumber_FloorDivide,
     PyNumber_InPlaceFloorDivide, nullptr},
    {"@", "@=", nullptr, nullptr, PyNumber_MatrixMultiply, PyNumber_InPlaceMatrixMultiply, nullptr},
    {"**", "**=", long_fast_power, nullptr, nullptr, nullptr, nullptr},
};

// ---- Operators -------------------------------------------------------------

// Two operands: the kernel on fresh objects (no reuse candidates: both
// operands belong to the caller), then for ADD the string concatenation,
// then the host function.
static PyObject *operand_pair(const QelOperandEntry &e, QelBinaryFn host, PyObject *a,
                              PyObject *b) {
    PyObject *res;
    if (e.kernel) {
        int rc = e.kernel(a, b, nullptr, nullptr, &res);
        if (rc < 0) return nullptr;
        if (rc > 0) return res;
    }
    if (e.join) {
        int rc = str_fast_add(a, b, &res);
        if (rc < 0) return nullptr;
        if (rc > 0) return res;
    }
    return host(a, b);
}

// a ** b: the int kernel for two small ints with a non-negative exponent
// that does not overflow, else the host's power with None as the modulus.
static PyObject *power_pair(PyObject *a, PyObject *b,
                            PyObject *(*host)(PyObject *, PyObject *, PyObject *)) {
    PyObject *res;
    int rc = long_fast_power(a, b, nullptr, nullptr, &res);
    if (rc < 0) return nullptr;
    if (rc > 0) return res;
    return host(a, b, Py_None);
}

// The left fold of a two-operand operator over n operands. The accumulator
// starts as a new reference to the first operand, so that operand is never
// rewritten; each step offers the accumulator to the kernel as its reuse
// candidate, so intermediate results that only the fold holds are rewritten
// in place and a fold of n small ints makes at most one new int.
static PyObject *reduce_slow(const char *name, QelFastKernel kernel, QelStrJoin join,
                             QelBinaryFn host, QelUnaryFn unary, PyObject *const *args,
                             Py_ssize_t n) {
    if (n < 1) {
        PyErr_Format(PyExc_TypeError, "%s requires at least %s positional %s", name,
                     unary ? "1" : "2", unary ? "argument" : "arguments");
        return nullptr;
    }
    if (n == 1) {
        if (unary) return unary(args[0]);
        PyErr_Format(PyExc_TypeError, "%s requires at least 2 positional arguments", name);
        return nullptr;
    }
    if (join && PyUnicode_CheckExact(args[0])) {
        PyObject *res;
        int rc = join(args, n, &res);
        if (rc < 0) return nullptr;
        if (rc > 0) return res;
    }
    PyObject *acc = Py_NewRef(args[0]);
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *res;
        if (kernel) {
            int rc = kernel(acc, args[i], acc, nullptr, &res);
            if (rc < 0) {
                Py_DECREF(acc);
                return nullptr;
            }
            if (rc > 0) {
                if (res != acc) Py_SETREF(acc, res);
                continue;
            }
        }
        res = host(acc, args[i]);
        Py_DECREF(acc);
        if (!res) return nullptr;
        acc = res;
    }
    return acc;
}

PyObject *qel_operand_reduce(int op, PyObject *const *args, Py_ssize_t n) {
    if (op < 0 || op >= QEL_OPERAND_COUNT) {
        PyErr_Format(PyExc_SystemError, "bad operand op-type: %i", op);
        return nullptr;
    }
    if (op == QEL_OPERAND_POWER) {
        if (n == 3) return PyNumber_Power(args[0], args[1], args[2]);
        if (n != 2) {
            PyErr_SetString(PyExc_TypeError, "** requires 2 or 3 positional arguments");
            return nullptr;
        }
        return power_pair(args[0], args[1], PyNumber_Power);
    }
    const QelOperandEntry &e = operand_table[op];
    if (n == 2) return operand_pair(e, e.host, args[0], args[1]);
    return reduce_slow(e.name, e.kernel, e.join, e.host, e.unary, args, n);
}

PyObject *qel_inplace_reduce(int op, PyObject *const *args, Py_ssize_t n) {
    if (op < 0 || op >= QEL_OPERAND_COUNT) {
        PyErr_Format(PyExc_SystemError, "bad inplace operand op-type: %i", op);
        return nullptr;
    }
    if (op == QEL_OPERAND_POWER) {
        if (n != 2) {
            PyErr_SetString(PyExc_TypeError, "**= requires exactly 2 positional arguments");
            return nullptr;
        }
        return power_pair(args[0], args[1], PyNumber_InPlacePower);
    }
    const QelOperandEntry &e = operand_table[op];
    if (n == 2) return operand_pair(e, e.host_inplace, args[0], args[1]);
    return reduce_slow(e.inplace_name, e.kernel, e.join, e.host_inplace, nullptr, args, n);
}

// ---- Comparisons -------------------------------------------------------------

static const char *const compare_names[6] = {"<", "<=", "==", "!=", ">", ">="};
// The names of IS .. IS_SUBCLASS, indexed from IS.
static const char *const compare_ext_names[6] = {"is",     "is-not",    "in",
                                                 "not-in", "instance?", "subclass?"};

static bool compare_is_ordering(int op) { return op >= QEL_COMPARE_LT && op <= QEL_COMPARE_GE; }

// One ordering comparison as an object: True or False for two small ints,
// else whatever the host's rich comparison answers.
static PyObject *chain_compare_step(int op, PyObject *a, PyObject *b) {
    long long x, y;
    if (qel_as_ll2(a, b, &x, &y)) return Py_NewRef(qel_ll_compare(op, x, y) ? Py_True : Py_False);
    return PyObject_RichCompare(a, b, op);
}

// The chained ordering comparison a op b op c ...: the first answer whose
// truth is false is returned as it is (a rich comparison's own object),
// otherwise the last pair's answer.
static PyObject *chain_compare(int op, const char *name, PyObject *const *args, Py_ssize_t n) {
    if (n < 2) {
        PyErr_Format(PyExc_TypeError, "%s requires at least 2 positional arguments", name);
        return nullptr;
    }
    PyObject *ans = chain_compare_step(op, args[0], args[1]);
    for (Py_ssize_t i = 2; ans && i < n; i++) {
        int is_false = PyObject_Not(ans);
        if (is_false < 0) {
            Py_DECREF(ans);
            return nullptr;
        }
        if (is_false) return ans;
        Py_DECREF(ans);
        ans = chain_compare_step(op, args[i - 1], args[i]);
    }
    return ans;
}

PyObject *qel_compare_reduce(int op, PyObject *const *args, Py_ssize_t n) {
    if (compare_is_ordering(op)) return chain_compare(op, compare_names[op], args, n);
    int r = qel_compare_chain_ext(op, args, n);
    if (r < 0) return nullptr;
    return PyBool_FromLong(r);
}

int qel_compare_chain(int op, PyObject *const *args, Py_ssize_t n) {
    if (!compare_is_ordering(op)) return qel_compare_chain_ext(op, args, n);
    // The evaluator passes at least two operands; fewer would leave nothing
    // to compare and must not read past the vector.
    if (n < 2) {
        PyErr_Format(PyExc_TypeError, "%s requires at least 2 positional arguments",
                     compare_names[op]);
        return -1;
    }
    for (Py_ssize_t i = 1; i < n; i++) {
        PyObject *a = args[i - 1], *b = args[i];
        long long x, y;
        if (qel_as_ll2(a, b, &x, &y)) {
            if (!qel_ll_compare(op, x, y)) return 0;
            continue;
        }
        PyObject *res = PyObject_RichCompare(a, b, op);
        if (!res) return -1;
        int truth = res == Py_True ? 1 : res == Py_False ? 0 : PyObject_IsTrue(res);
        Py_DECREF(res);
        if (truth <= 0) return truth;
    }
    return 1;
}

int qel_compare_chain_ext(int op, PyObject *const *args, Py_ssize_t n) {
    if (op < QEL_COMPARE_IS || op > QEL_COMPARE_IS_SUBCLASS) {
        PyErr_Format(PyExc_SystemError, "bad comparison selector: %i", op);
        return -1;
    }
    if (n != 2) {
        PyErr_Format(PyExc_TypeError, "%s requires 2 positional arguments",
                     compare_ext_names[op - QEL_COMPARE_IS]);
        return -1;
    }
    PyObject *a = args[0], *b = args[1];
    switch (op) {
    case QEL_COMPARE_IS: return a == b;
    case QEL_COMPARE_IS_NOT: return a != b;
    case QEL_COMPARE_IN: return PySequence_Contains(b, a);
    case QEL_COMPARE_NOT_IN: {
        int r = PySequence_Contains(b, a);
        return r < 0 ? -1 : !r;
    }
    case QEL_COMPARE_IS_INSTANCE: return PyObject_IsInstance(a, b);
    default: return PyObject_IsSubclass(a, b);
    }
}

// ---- String building -----------------------------------------------------------

int str_fast_join(PyObject *const *values, Py_ssize_t n, PyObject **out) {
    Py_ssize_t total = 0, nonempty = 0;
    Py_UCS4 maxchar = 0;
    PyObject *last = nullptr;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = values[i];
        if (!PyUnicode_CheckExact(v)) return 0;
        Py_ssize_t len = PyUnicode_GET_LENGTH(v);
        if (len == 0) continue;
        if (len > PY_SSIZE_T_MAX - total) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long");
            return -1;
        }
        total += len;
        nonempty++;
        last = v;
        Py_UCS4 m = PyUnicode_MAX_CHAR_VALUE(v);
        if (m > maxchar) maxchar = m;
    }
    if (nonempty <= 1) {
        PyObject *res = last ? Py_NewRef(last) : PyUnicode_New(0, 0);
        if (!res) return -1;
        *out = res;
        return 1;
    }
    PyObject *res = PyUnicode_New(total, maxchar);
    if (!res) return -1;
    Py_ssize_t pos = 0;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = values[i];
        Py_ssize_t len = PyUnicode_GET_LENGTH(v);
        if (len == 0) continue;
        if (PyUnicode_CopyCharacters(res, pos, v, 0, len) < 0) {
            Py_DECREF(res);
            return -1;
        }
        pos += len;
    }
    *out = res;
    return 1;
}

// A new reference to the empty string (the unit's own once it is started).
static PyObject *operator_empty(void) {
    if (operator_empty_str) return Py_NewRef(operator_empty_str);
    return PyUnicode_New(0, 0);
}

PyObject *QelOperator_BuildStr(PyObject *const *args, Py_ssize_t n) {
    if (n <= 0) return operator_empty();
    if (n == 1) return PyUnicode_CheckExact(args[0]) ? Py_NewRef(args[0]) : PyObject_Str(args[0]);
    PyObject *res;
    int rc = str_fast_join(args, n, &res);
    if (rc < 0) return nullptr;
    if (rc > 0) return res;
    OwnObj parts = OwnObj::steal(PyTuple_New(n));
    if (!parts) return nullptr;
    bool all_exact = true;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = args[i];
        PyObject *s = PyUnicode_CheckExact(v) ? Py_NewRef(v) : PyObject_Str(v);
        if (!s) return nullptr;
        if (!PyUnicode_CheckExact(s)) all_exact = false;
        PyTuple_SET_ITEM(parts.get(), i, s);
    }
    if (all_exact) {
        rc = str_fast_join(reinterpret_cast<PyTupleObject *>(parts.get())->ob_item, n, &res);
        if (rc < 0) return nullptr;
        if (rc > 0) return res;
    }
    OwnObj sep = OwnObj::steal(operator_empty());
    if (!sep) return nullptr;
    return PyUnicode_Join(sep.get(), parts.get());
}

// ---- Module functions ------------------------------------------------------------

#define QEL_OPERATOR_OPERAND(NAME, OP)                                                 \
    PyObject *QelOperator_##NAME(PyObject *module, PyObject *const *args, Py_ssize_t n) { \
        return qel_operand_reduce(OP, args, n);                                        \
    }
#define QEL_OPERATOR_COMPARE(NAME, OP)                                                 \
    PyObject *QelOperator_##NAME(PyObject *module, PyObject *const *args, Py_ssize_t n) { \
        return qel_compare_reduce(OP, args, n);                                        \
    }
QEL_OPERATOR_OPERAND(Add, QEL_OPERAND_ADD)
QEL_OPERATOR_OPERAND(Subtract, QEL_OPERAND_SUBTRACT)
QEL_OPERATOR_OPERAND(Multiply, QEL_OPERAND_MULTIPLY)
QEL_OPERATOR_OPERAND(MatrixMultiply, QEL_OPERAND_MATRIX_MULTIPLY)
QEL_OPERATOR_OPERAND(Power, QEL_OPERAND_POWER)
QEL_OPERATOR_OPERAND(TrueDivide, QEL_OPERAND_TRUE_DIVIDE)
QEL_OPERATOR_OPERAND(FloorDivide, QEL_OPERAND_FLOOR_DIVIDE)
QEL_OPERATOR_OPERAND(BitwiseAnd, QEL_OPERAND_BIT_AND)
QEL_OPERATOR_OPERAND(BitwiseOr, QEL_OPERAND_BIT_OR)
QEL_OPERATOR_OPERAND(BitwiseXor, QEL_OPERAND_BIT_XOR)
QEL_OPERATOR_COMPARE(In, QEL_COMPARE_IN)
QEL_OPERATOR_COMPARE(NotIn, QEL_COMPARE_NOT_IN)
QEL_OPERATOR_COMPARE(Eq, QEL_COMPARE_EQ)
QEL_OPERATOR_COMPARE(Ne, QEL_COMPARE_NE)
QEL_OPERATOR_COMPARE(Lt, QEL_COMPARE_LT)
QEL_OPERATOR_COMPARE(Le, QEL_COMPARE_LE)
QEL_OPERATOR_COMPARE(Gt, QEL_COMPARE_GT)
QEL_OPERATOR_COMPARE(Ge, QEL_COMPARE_GE)
#undef QEL_OPERATOR_OPERAND
#undef QEL_OPERATOR_COMPARE

#define QEL_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn))

// The operators table: each function becomes a module attribute named by its
// symbol. Modulo and the shifts have none; the evaluator reaches them through
// qel_operand_reduce.
static PyMethodDef operators[] = {
    {"+", QEL_FASTCALL(QelOperator_Add), METH_FASTCALL, "(+ VAL *: VALS)"},
    {"&", QEL_FASTCALL(QelOperator_BitwiseAnd), METH_FASTCALL, "(& VAL AND_VAL *: AND_VALS)"},
    {"|", QEL_FASTCALL(QelOperator_BitwiseOr), METH_FASTCALL, "(| VAL OR_VAL *: OR_VALS)"},
    {"^", QEL_FASTCALL(QelOperator_BitwiseXor), METH_FASTCALL, "(^ VAL XOR_VAL *: XOR_VALS)"},
    {"*", QEL_FASTCALL(QelOperator_Multiply), METH_FASTCALL, "(* VAL BY_VAL *: BY_VALS)"},
    {"@", QEL_FASTCALL(QelOperator_MatrixMultiply), METH_FASTCALL, "(@ VAL BY_VAL *: BY_VALS)"},
    {"**", QEL_FASTCALL(QelOperator_Power), METH_FASTCALL, "(** BASE EXP [MOD])"},
    {"//", QEL_FASTCALL(QelOperator_FloorDivide), METH_FASTCALL, "(// VAL DENOM *: DENOMS)"},
    {"-", QEL_FASTCALL(QelOperator_Subtract), METH_FASTCALL, "(- VAL *: VALS)"},
    {"/", QEL_FASTCALL(QelOperator_TrueDivide), METH_FASTCALL, "(/ VAL DENOM *: DENOMS)"},
    {"in", QEL_FASTCALL(QelOperator_In), METH_FASTCALL, "(in VAL CONTAINER)"},
    {"not-in", QEL_FASTCALL(QelOperator_NotIn), METH_FASTCALL, "(not-in VAL CONTAINER)"},
    {"==", QEL_FASTCALL(QelOperator_Eq), METH_FASTCALL, "(== VAL1 VAL2 *: VALS)"},
    {"!=", QEL_FASTCALL(QelOperator_Ne), METH_FASTCALL, "(!= VAL1 VAL2 *: VALS)"},
    {"<", QEL_FASTCALL(QelOperator_Lt), METH_FASTCALL, "(< VAL1 VAL2 *: VALS)"},
    {"<=", QEL_FASTCALL(QelOperator_Le), METH_FASTCALL, "(<= VAL1 VAL2 *: VALS)"},
    {">", QEL_FASTCALL(QelOperator_Gt), METH_FASTCALL, "(> VAL1 VAL2 *: VALS)"},
    {">=", QEL_FASTCALL(QelOperator_Ge), METH_FASTCALL, "(>= VAL1 VAL2 *: VALS)"},
    {nullptr, nullptr, 0, nullptr},
};
#undef QEL_FASTCALL

// ---- Start-up and tear-down ------------------------------------------------------

int qelvani_operator_init(PyObject *module) {
    if (!operator_empty_str) {
        operator_empty_str = PyUnicode_InternFromString("");
        if (!operator_empty_str) return -1;
    }
    return PyModule_AddFunctions(module, operators);
}

int qelvani_operator_clear(PyObject *module) {
    Py_CLEAR(operator_empty_str);
    while (qel_spare_floats.n) Py_DECREF(qel_spare_floats.f[--qel_spare_floats.n]);
    return 0;
}
