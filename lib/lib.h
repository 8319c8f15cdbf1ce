// The module's shared declarations: the names of the types that several units
// pass to each other, and the initialiser and clear function of every unit.
// Each type's layout and operations live in the header of the unit named after
// it; this header only names them so headers need not include each other.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>

// Values and foundation.
struct QelEvaluatedTypeObject;
struct QelCallSlots;
struct QelIterSlots;
struct QelExcState;
struct QelInternedAtom;
struct QelGensym;
struct QelPair;
struct QelValues;
struct QelArena;

// Code objects, namespaces, functions.
struct QelCode;
struct QelOp;
struct QelExtra;
struct QelPosition;
struct QelExtentDesc;
struct QelCacheSlot;
struct QelNamespace;
struct QelNamespaceSpec;
struct QelRef;
struct QelDomain;
struct QelTlsState;
struct QelFormalsSpec;
struct QelFormals;
struct QelFunction;
struct QelExpression;
struct QelFunctionSpec;
struct QelBoundMethod;
struct QelArgSpread;
struct QelCallShape;

// Chain, continuations and the evaluator.
struct QelEvalState;
struct QelContext;
struct QelEvaluatorToken;
struct QelEntryCall;
struct QelDynNode;
struct QelSegment;
struct QelResumeKind;
struct QelObligation;
struct QelXferGoal;
struct QelXferRestore;
struct QelContinuation;
struct QelIterRequest;
struct QelLiveRegs;
struct QelOpResult;
struct QelElection;

// Coroutines, iteration, matcher.
struct QelCoroutine;
struct QelDefer;
struct QelMatcher;
struct QelMatchSubject;

// Every source unit that the module frame starts and tears down, in the order
// of start-up. The dynamic-chain unit is started and cleared by the eval unit.
#define QEL_UNITS(X)                                                                   \
    X(arena) X(atom) X(bytecode) X(evaluated) X(callable) X(compat) X(demand) X(object) \
    X(cont) X(coro) X(domain) X(eval) X(formals) X(func) X(iter) X(iterate)             \
    X(transform) X(matcher) X(namespace) X(operator) X(pair) X(parse) X(ref) X(stack)   \
    X(utils) X(values) X(defer) X(async_loop) X(property) X(partial)

#define QEL_DECLARE_UNIT(unit)                 \
    int qelvani_##unit##_init(PyObject *module); \
    int qelvani_##unit##_clear(PyObject *module);
QEL_UNITS(QEL_DECLARE_UNIT)
#undef QEL_DECLARE_UNIT

// The dynamic-chain unit's pair, run from inside the eval unit's pair.
int qelvani_dynchain_init(PyObject *module);
int qelvani_dynchain_clear(PyObject *module);

// Adds a static type to the module under its own name (or another), after
// readying it. Returns 0, or -1 with an exception set.
int qel_module_add_type(PyObject *module, PyTypeObject *type, const char *name = nullptr);
