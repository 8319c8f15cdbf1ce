// Compiled functions, expressions, FunctionSpecs and bound methods.
//
// A function pairs a `Code` with formals and a base namespace made once,
// under the defining namespace. A call copies the base namespace (closure and
// global cells shared, locals empty), binds the arguments into the copy,
// stores the function into its own local slot when the code names it, then
// either returns a `Coroutine` (a host call) or installs a frame in the
// running evaluation (a compiled call). Functions of plain formals (only pos,
// kwd and kwd_only groups) bind by slot and, inside the evaluator, reuse up
// to 8 cached frames, for positional calls (left-out formals taking their
// defaults) and calls with keywords alike.
//
// An `Expression` runs a `Code` directly in a given namespace; a
// `FunctionSpec` is the compile-time half of a function; a `BoundMethod`
// prepends an instance to the arguments of a function or `demand` callable.
#pragma once

#include "lib.h"

#include "evaluated.h"

struct QelDynFrame;

// Self binding state.
enum QelBindSelfState : int {
    QEL_BIND_SELF_UNDECIDED = 0,
    QEL_BIND_SELF_STORE = 1,
    QEL_BIND_SELF_NEVER = 2,
};

// At most this many frames are cached per function.
inline constexpr int QEL_FUNCTION_FRAME_CACHE_MAX = 8;

struct QelFunction {
    PyObject_HEAD
    PyObject *code;                  // owned Code
    PyObject *base_ns;               // owned base namespace
    PyObject *formals;               // owned Formals
    PyObject *name;                  // owned or NULL: the FunctionSpec's name
    vectorcallfunc vectorcall;       // always QelCallAdapt_VectorAsync
    PyObject *inspect_signature;     // cached inspect.Signature or NULL
    PyObject *doc;                   // or NULL
    PyObject *dict;                  // instance dict or NULL
    PyObject *creation_annotations;  // dict or NULL
    PyObject *annotations_cache;     // dict or NULL
    PyObject *name_override;         // str or NULL
    PyObject *qualname_override;     // str or NULL
    PyObject *module_override;       // any or NULL
    int annotations_need_resolve;
    int bind_self_state;             // QelBindSelfState
    Py_ssize_t self_slot;            // -1 until decided
    Py_ssize_t simple_arity1;        // simple arity + 1, 0 when not simple
    QelDynFrame *cached_frame;       // top of the cached-frame stack (back_frame links)
    Py_ssize_t plain_arity1;         // formals + 1 when only pos, kwd and kwd_only groups
                                     // (slots 0.. in that order), else 0
    // The defaults that complete a positional call of plain formals leaving
    // trailing kwd (and all kwd_only) formals out, read from the formals'
    // defaults dict once per version of it (func/call_defaults.h).
    PyObject *dflt_dict;             // the dict they were read from, compared by identity only
    uint64_t dflt_version;           // its version tag then
    Py_ssize_t dflt_min;             // fewest positional arguments they complete, else
                                     // PY_SSIZE_T_MAX
    Py_ssize_t dflt_max;             // most positional arguments: the pos and kwd formals
    PyObject **dflt_values;          // per slot, borrowed from the dict (PyMem block or NULL)
    // The function's part of the tests of a call entering a cached frame by
    // slot, made once, when the self binding is decided: simple_arity1 when
    // the code does not yield and the formal slots and the own-name slot
    // (in state STORE) lie below 64, else 0; and the bits of those slots,
    // which are raw in every reset call copy of the base namespace.
    Py_ssize_t entry_arity1;
    uint64_t entry_raw_mask;
    // The raw bits of the locals of its call namespaces (the first
    // min(locals, 64) slots of the base namespace's layout): the return's
    // direct path tests them without computing the mask.
    uint64_t locals_mask;
};

struct QelExpression {
    PyObject_HEAD
    PyObject *code;  // owned Code
    PyObject *ns;    // owned Namespace (or subtype) or ModuleNamespace
};

struct QelFunctionSpec {
    PyObject_HEAD
    PyObject *name;          // owned or NULL
    PyObject *formals_spec;  // owned FormalsSpec
    PyObject *code;          // owned Code
    // The NamespaceSpec of the calls of every function made from this
    // FunctionSpec, derived once from its FormalsSpec and the code's
    // NamespaceSpec (both fixed) and shared; NULL until the first function is made, and always
    // NULL when the derivation compares names whose comparison may run host
    // code (call_nspec_shared 0: each function then derives its own).
    PyObject *call_nspec;
    int call_nspec_shared;   // -1 undecided, 0 derived per function, 1 shared
    Py_ssize_t plain_arity1; // the functions' plain_arity1, -1 until first made
    // The Formals of the functions made without defaults: it depends on the
    // FormalsSpec alone and cannot change, so they share it. NULL until the
    // first such function is made.
    PyObject *plain_formals;
    // The self-binding decision of its functions (QelBindSelfState and the
    // slot), taken once when the name and the code's locals compare purely:
    // the functions then start decided. Undecided otherwise, and each
    // function decides on its first call.
    int self_state;
    Py_ssize_t self_slot;
};

struct QelBoundMethod {
    PyObject_HEAD
    PyObject *func;  // owned function or demand callable
    PyObject *self;  // owned
};

extern QelEvaluatedTypeObject QelFunctionType;     // "qelvani.lib.function"
extern QelEvaluatedTypeObject QelExpressionType;   // "qelvani.lib.Expression"
extern PyTypeObject QelFunctionSpecType;           // "qelvani.lib.FunctionSpec"
extern QelEvaluatedTypeObject QelBoundMethodType;  // "qelvani.lib.BoundMethod"

static inline int QelFunction_Check(PyObject *o) { return Py_IS_TYPE(o, &QelFunctionType.type); }
static inline QelFunction *qel_function_cast(PyObject *o) { return reinterpret_cast<QelFunction *>(o); }
static inline int QelExpression_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelExpressionType.type);
}
static inline int QelFunctionSpec_CheckExact(PyObject *o) { return Py_IS_TYPE(o, &QelFunctionSpecType); }
static inline int QelBoundMethod_CheckExact(PyObject *o) {
    return Py_IS_TYPE(o, &QelBoundMethodType.type);
}

// ---------------------------------------------------------------------------
// Functions

// Construction (new reference, or NULL with an exception set).
PyObject *QelFunction_NewFromFormals(PyObject *code, PyObject *formals, PyObject *parent_ns);
PyObject *QelFunction_New(PyObject *function_spec, PyObject *defaults, PyObject *parent_ns);
PyObject *QelFunction_NewWithAnnotations(PyObject *function_spec, PyObject *defaults,
                                         PyObject *parent_ns, PyObject *annotations);
// QelFunction_NewWithAnnotations (annotations NULL for none) for a defaults
// dict (or NULL) that the caller made for this function and holds alone:
// the function's formals take it over rather than copying it.
PyObject *qel_function_new_fresh_defaults(PyObject *function_spec, PyObject *defaults,
                                          PyObject *parent_ns, PyObject *annotations);
// The code, a new reference.
PyObject *QelFunction_GetCode(PyObject *func);

// The host call path: each returns the Coroutine (or AsyncGenerator).
PyObject *QelFunction_Call(PyObject *func, PyObject *args, PyObject *kwargs);
PyObject *QelFunction_VectorCall(PyObject *func, PyObject *const *args, size_t nargsf,
                                 PyObject *kwnames);
PyObject *QelFunction_CallNoArgs(PyObject *func);

// The evaluator call path (the function type's qc_vinstall).
QelOpResult QelFunction_Install(QelEvalState *es, PyObject *func, PyObject *const *args,
                                Py_ssize_t nargs, PyObject *kwnames, int tail_call);

// Call namespace builders: a new namespace, or NULL with an exception set.
PyObject *QelFunction_PrepareCallNamespace(PyObject *func, PyObject *args, PyObject *kwargs);
PyObject *QelFunction_PrepareCallNamespaceFromVector(PyObject *func, PyObject *const *args,
                                                     Py_ssize_t nargs, PyObject *kwnames);
PyObject *QelFunction_SimpleCallNamespaceFromVector(PyObject *func, PyObject *const *args,
                                                    Py_ssize_t n);
PyObject *QelFunction_SimpleCallNamespaceStealBlock(PyObject *func, QelSegment *segment, size_t n);
PyObject *QelFunction_SimpleCallNamespaceStealSelfBlock(PyObject *func, PyObject *self,
                                                        QelSegment *segment, size_t n);

// Self binding: StoreSelf stores the function into its own-name slot of ns
// in state STORE (a raw slot takes a new reference, a cell slot is stored
// through); 0, or -1 when storing through a cell fails.
int QelFunction_StoreSelf(PyObject *func, PyObject *ns);
// Decides when undecided, then stores self (the function itself when NULL)
// into the own-name slot: 1 stored, 0 never, -1 error.
int qel_function_bind_self_if_local(PyObject *func, PyObject *ns, PyObject *self);

// Offers a finished frame to the function's cache: 1 kept, 0 not.
int QelFunction_CacheFrame(PyObject *func, QelDynFrame *frame);
// Takes the top cached frame off the function's stack (NULL when empty).
QelDynFrame *QelFunction_PopCachedFrame(QelFunction *func);

// Attaches creation annotations (None or NULL: nothing). 0 or -1.
int qel_function_attach_annotations(PyObject *func, PyObject *annotations);

// ---------------------------------------------------------------------------
// Expressions

PyObject *QelExpression_New(PyObject *code, PyObject *ns);
PyObject *QelExpression_GetCode(PyObject *expr);
PyObject *QelExpression_GetNs(PyObject *expr);
// A new Coroutine running the expression's code in its namespace, or NULL.
PyObject *QelExpression_Eval(PyObject *expr);

// ---------------------------------------------------------------------------
// FunctionSpecs and bound methods

PyObject *QelFunctionSpec_New(PyObject *name, PyObject *formals_spec, PyObject *code);
// The NamespaceSpec of the calls of a function made from `function_spec`
// (its FormalsSpec and code set), a new reference, or NULL with an
// exception set.
PyObject *qel_function_spec_call_nspec(PyObject *function_spec);
// func exactly a function, exactly a demand, or a subtype of demand; self
// not NULL.
PyObject *QelBoundMethod_New(PyObject *func, PyObject *self);
