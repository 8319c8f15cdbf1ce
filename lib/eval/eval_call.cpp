// Call dispatch, the native-resume calls and frame installation.
//
// qel_call_dispatch is the evaluator's general call, for every call that no
// call body takes on a path of its own (eval_call_body.cpp): an evaluator
// callable installs itself through its qc_vinstall slot (an exact `demand`
// over a compiled function that does not yield installs that function, its
// frame denying suspension, as the demand's slot would), an instance whose
// class `__call__` is an evaluator callable is called through that
// `__call__`, and anything else is vectorcalled. Native code running inside
// a drive calls through the native-resume calls: whenever the call is still
// in progress (a frame was installed, the prologue must run, or the drive
// suspends) the calling frame is armed with the caller's resume kind, and
// the result reaches that step later through the prologue.
#include "eval/eval_call.h"
#include "eval/eval_call_class.h"
#include "eval/eval_await.h"
#include "eval/eval_chain.h"

#include "callable.h"
#include "defer.h"
#include "demand.h"
#include "evaluated.h"
#include "namespace.h"
#include "object.h"
#include "opcode/call_ops.h"

// Self and arguments fit the native-stack vector of CallMethod up to this
// many entries.
static constexpr Py_ssize_t QEL_CALL_METHOD_STACK_ARGS = 8;

// The resolved call slots of a callable, or NULL for a host callable.
static inline QelCallSlots *call_slots_of(PyObject *callable) {
    QelCallSlots *slots = nullptr;
    return QelCallable_CheckSlots(callable, &slots) ? slots : nullptr;
}

// True when the callable's class routes its host call through its
// evaluator-callable `__call__`.
static inline bool is_instance_call(PyObject *callable) {
    return qel_instance_call_check(Py_TYPE(callable));
}

// Arms a frame with a resume step.
static inline void arm_frame(QelDynFrame *frame, const QelResumeKind *resume, void *state) {
    frame->u.frame.resume_kind = resume;
    frame->u.frame.resume_state = state;
}

// ---------------------------------------------------------------------------
// Dispatch

// Calls an instance through its class `__call__` target: bound targets get
// the instance as their first argument. The target may forward to another
// instance call (a partial of another instance, say), so each level counts
// against the host's recursion limit.
static QelOpResult dispatch_instance(QelEvalState *es, PyObject *instance, PyObject *target, int binds,
                                     PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                     int tail_call) {
    if (Py_EnterRecursiveCall(" in an instance call")) return qel_op_result(QEL_RES_RAISE);
    // The target is borrowed from the instance's type, which host code run by
    // the call may change.
    Py_INCREF(target);
    QelOpResult res =
        binds ? QelEvalState_CallMethod(es, target, instance, args, nargs, kwnames, tail_call, nullptr,
                                        nullptr)
              : qel_call_dispatch(es, call_slots_of(target), target, args, nargs, kwnames, tail_call);
    Py_DECREF(target);
    Py_LeaveRecursiveCall();
    return res;
}

// A demand over a compiled function that does not yield
// (qel_call_demand_function): what the demand's call slot does, without its
// layers: the function's own install inside the host's recursion bracket,
// the frame it installs denying suspension. The code never yields, so the
// install gives no value at once.
[[gnu::noinline]] static QelOpResult dispatch_demand(QelEvalState *es, PyObject *fn,
                                                     PyObject *const *args, Py_ssize_t nargs,
                                                     PyObject *kwnames, int tail_call) {
    if (Py_EnterRecursiveCall(" while calling a demand")) return qel_op_result(QEL_RES_RAISE);
    // Held for the call: re-initialising the demand may drop it.
    Py_INCREF(fn);
    QelOpResult res = qel_call_slot_result(
        es, call_slots_of(fn)->qc_vinstall(es, fn, args, nargs, kwnames, tail_call));
    Py_DECREF(fn);
    Py_LeaveRecursiveCall();
    if ((res.kind == QEL_RES_NORMAL || res.kind == QEL_RES_REPROLOGUE || res.kind == QEL_RES_POLL) &&
        es->frame)
        es->frame->u.frame.frame_flags |= QEL_FRAME_DENY_SUSPEND;
    return qel_call_slot_result(es, res);
}

QelOpResult qel_call_dispatch(QelEvalState *es, QelCallSlots *slots, PyObject *callable,
                              PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                              int tail_call) {
    if (slots) {
        if (PyObject *fn = qel_call_demand_function(callable))
            return dispatch_demand(es, fn, args, nargs, kwnames, tail_call);
        return qel_call_slot_result(es, slots->qc_vinstall(es, callable, args, nargs, kwnames, tail_call));
    }
    if (is_instance_call(callable)) {
        int binds = 0;
        PyObject *target = qel_instance_call_target(callable, &binds);
        if (target) {
            return dispatch_instance(es, callable, target, binds, args, nargs, kwnames, tail_call);
        }
    }
    // A class built here with a compiled __init__ is constructed in the
    // running drive.
    QelOpResult built;
    if (!tail_call && qel_call_class_candidate(callable) &&
        qel_call_class_dispatch(es, callable, args, nargs, kwnames, &built))
        return built;
    PyObject *result = qel_eval_vectorcall(es, callable, args, static_cast<size_t>(nargs), kwnames);
    return result ? qel_op_result(QEL_RES_RETURN, result) : qel_op_result(QEL_RES_RAISE);
}

// The arguments of a tuple-and-dict call must be of those types: the host's
// generic call reads them without checking. 0, or -1 with TypeError.
static int check_args_kwds(PyObject *args_tuple, PyObject *kwds_dict) {
    if (args_tuple && !PyTuple_Check(args_tuple)) {
        PyErr_Format(PyExc_TypeError, "call arguments must be a tuple, not %.200s",
                     Py_TYPE(args_tuple)->tp_name);
        return -1;
    }
    if (kwds_dict && !PyDict_Check(kwds_dict)) {
        PyErr_Format(PyExc_TypeError, "call keywords must be a dict, not %.200s",
                     Py_TYPE(kwds_dict)->tp_name);
        return -1;
    }
    return 0;
}

QelOpResult qel_call_dispatch_args(QelEvalState *es, QelCallSlots *slots, PyObject *callable,
                                   PyObject *args_tuple, PyObject *kwds_dict, int tail_call) {
    if (check_args_kwds(args_tuple, kwds_dict) < 0) return qel_op_result(QEL_RES_RAISE);
    if (!slots && !is_instance_call(callable)) {
        PyObject *empty = nullptr;
        if (!args_tuple) {
            empty = PyTuple_New(0);
            if (!empty) return qel_op_result(QEL_RES_RAISE);
        }
        PyObject *result = PyObject_Call(callable, args_tuple ? args_tuple : empty, kwds_dict);
        Py_XDECREF(empty);
        return result ? qel_op_result(QEL_RES_RETURN, result) : qel_op_result(QEL_RES_RAISE);
    }
    QelArgSpread spread;
    if (QelArgSpread_Init(&spread, args_tuple, kwds_dict, nullptr, 0) < 0) {
        return qel_op_result(QEL_RES_RAISE);
    }
    QelOpResult res =
        qel_call_dispatch(es, slots, callable, spread.argv, spread.nargs, spread.kwnames, tail_call);
    QelArgSpread_Clear(&spread);
    return res;
}

// ---------------------------------------------------------------------------
// The native-resume calls

QelOpResult QelEvalState_Call(QelEvalState *es, PyObject *callable, PyObject *const *args,
                              Py_ssize_t nargs, PyObject *kwnames, int tail_call,
                              const QelResumeKind *resume, void *state) {
    QelDynFrame *caller = es->frame;
    QelOpResult res =
        qel_call_dispatch(es, call_slots_of(callable), callable, args, nargs, kwnames, tail_call);
    return qel_call_resume_after(es, caller, res, resume, state);
}

QelOpResult QelEvalState_CallArgs(QelEvalState *es, PyObject *callable, PyObject *args_tuple,
                                  PyObject *kwds_dict, int tail_call, const QelResumeKind *resume,
                                  void *state) {
    QelDynFrame *caller = es->frame;
    QelOpResult res =
        qel_call_dispatch_args(es, call_slots_of(callable), callable, args_tuple, kwds_dict, tail_call);
    return qel_call_resume_after(es, caller, res, resume, state);
}

QelOpResult QelEvalState_CallMethod(QelEvalState *es, PyObject *callable, PyObject *self,
                                    PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                    int tail_call, const QelResumeKind *resume, void *state) {
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    Py_ssize_t total = nargs + nkw + 1;
    PyObject *small[QEL_CALL_METHOD_STACK_ARGS];
    PyObject **vec = small;
    if (total > QEL_CALL_METHOD_STACK_ARGS) {
        vec = static_cast<PyObject **>(PyMem_Malloc(static_cast<size_t>(total) * sizeof(PyObject *)));
        if (!vec) {
            PyErr_NoMemory();
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    vec[0] = self;
    for (Py_ssize_t i = 0; i < nargs + nkw; i++) vec[i + 1] = args[i];
    QelOpResult res =
        QelEvalState_Call(es, callable, vec, nargs + 1, kwnames, tail_call, resume, state);
    if (vec != small) PyMem_Free(vec);
    return res;
}

QelOpResult qel_entry_value(QelEvalState *es, QelDynFrame *caller, PyObject *val,
                            const QelResumeKind *resume, void *state) {
    int plain = QelEval_ResultIsValue(val);
    if (plain > 0) return qel_op_result(QEL_RES_RETURN, val);
    if (plain < 0) {
        Py_DECREF(val);
        return qel_op_result(QEL_RES_RAISE);
    }
    PyObject *out = nullptr;
    QelOpResult res = qel_settle_value(es, val, 0, &out);
    switch (res.kind) {
    case QEL_RES_NORMAL:
        // The pending value is only ever staged for an armed frame; without a
        // step to receive it the settled value is the call's result.
        if (!resume || !caller) return qel_op_result(QEL_RES_RETURN, out);
        QelEvalState_StageDelivery(es, out);
        arm_frame(caller, resume, state);
        return qel_op_result(QEL_RES_REPROLOGUE);
    case QEL_RES_REPROLOGUE:
    case QEL_RES_AWAIT:
        if (resume && caller) arm_frame(caller, resume, state);
        return res;
    default:
        return res;
    }
}

// A result that is still a plain value becomes the pending value of the
// receiving native frame, which the next prologue pass delivers.
static QelOpResult stage_plain_result(QelEvalState *es, QelOpResult res) {
    if (res.kind != QEL_RES_RETURN) return res;
    QelEvalState_StageDelivery(es, res.val);
    return qel_op_result(QEL_RES_REPROLOGUE);
}

QelOpResult QelEvalState_CallInto(QelEvalState *es, PyObject *callable, PyObject *const *args,
                                  Py_ssize_t nargs, PyObject *kwnames, const QelResumeKind *resume,
                                  void *state, uint32_t frame_flags, int tail_call) {
    if (!resume) {
        PyErr_SetString(PyExc_SystemError, "QelEvalState_CallInto: no resume kind to receive the result");
        return qel_op_result(QEL_RES_RAISE);
    }
    QelDynFrame *frame = QelEvalState_InstallNativeFrame(es, resume, state, frame_flags, tail_call);
    if (!frame) return qel_op_result(QEL_RES_RAISE);
    return QelEvalState_CallIntoFrame(es, frame, callable, args, nargs, kwnames, resume, state);
}

QelOpResult QelEvalState_CallIntoFrame(QelEvalState *es, QelDynFrame *frame, PyObject *callable,
                                       PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                                       const QelResumeKind *resume, void *state) {
    QelOpResult res = qel_call_dispatch(es, call_slots_of(callable), callable, args, nargs, kwnames, 0);
    if (qel_call_kind_arms(res.kind)) {
        arm_frame(frame, resume, state);
        return res;
    }
    if (res.kind == QEL_RES_RETURN) res = qel_entry_value(es, frame, res.val, resume, state);
    return stage_plain_result(es, res);
}

QelOpResult QelEvalState_SettleInto(QelEvalState *es, PyObject *val, const QelResumeKind *resume,
                                    void *state, uint32_t frame_flags) {
    if (!val) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "QelEvalState_SettleInto: no value");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (!resume) {
        Py_DECREF(val);
        PyErr_SetString(PyExc_SystemError, "QelEvalState_SettleInto: no resume kind to receive the value");
        return qel_op_result(QEL_RES_RAISE);
    }
    QelDynFrame *frame = qel_dyn_push_frame_native(es);
    if (!frame) {
        Py_DECREF(val);
        return qel_op_result(QEL_RES_RAISE);
    }
    frame->u.frame.frame_flags |= frame_flags;
    arm_frame(frame, resume, state);
    return stage_plain_result(es, qel_entry_value(es, frame, val, resume, state));
}

// ---------------------------------------------------------------------------
// Frame installation

QelOpResult QelEvalState_InstallCallFrame(QelEvalState *es, QelCode *code, PyObject *ns,
                                          int tail_call) {
    QelDynFrame *frame = es->frame;
    // Without a current frame there is nothing to reuse: the call pushes one.
    if (!tail_call || !frame) {
        if (!qel_dyn_push_frame(es, code, ns)) return qel_op_result(QEL_RES_RAISE);
        return qel_call_installed(es);
    }
    if (qel_dyn_teardown_to_frame(es, frame) < 0 || qel_code_fits_namespace(code, ns) < 0) {
        Py_XDECREF(ns);
        return qel_op_result(QEL_RES_RAISE);
    }
    qel_dynframe_reset_for_tail(frame);
    QelEvalState_SetFrameCodeAndNamespace(es, frame, code, ns);
    es->pc = 0;
    es->acting_pc = 0;
    return qel_call_installed(es);
}

// The shared empty namespace (a new reference), or NULL with an exception.
static PyObject *empty_namespace_ref(void) {
    PyObject *empty = QelNamespace_Empty();
    if (!empty) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "empty namespace is not available");
        return nullptr;
    }
    return Py_NewRef(empty);
}

QelDynFrame *QelEvalState_InstallNativeFrame(QelEvalState *es, const QelResumeKind *resume,
                                             void *state, uint32_t frame_flags, int tail_call) {
    QelDynFrame *frame = es->frame;
    if (!tail_call || !frame) {
        frame = qel_dyn_push_frame_native(es);
        if (!frame) return nullptr;
        arm_frame(frame, nullptr, nullptr);
    } else {
        PyObject *empty = empty_namespace_ref();
        if (!empty) return nullptr;
        if (qel_dyn_teardown_to_frame(es, frame) < 0) {
            Py_DECREF(empty);
            return nullptr;
        }
        qel_dynframe_reset_for_tail(frame);
        // No code: the frame loses its namespace-owning capability, and the
        // registers follow when it is the current frame.
        QelEvalState_SetFrameCodeAndNamespace(es, frame, nullptr, empty);
        es->pc = 0;
        es->acting_pc = 0;
    }
    frame->u.frame.frame_flags |= frame_flags;
    arm_frame(frame, resume, state);
    return frame;
}

static QelOpResult procedure_direct_resume(QelEvalState *es, void *, PyObject *value) {
    if (!value) return qel_op_result(QEL_RES_RAISE);
    Py_DECREF(value);
    QelDynFrame *native = es->frame;
    QelDynNode *parent = native->parent;
    QelDynFrame *below = native->u.frame.back_frame;
    QelSegment *nseg = native->stack;
    if (es->dyn_top == native && below && parent == below && below->u.frame.code &&
        !below->u.frame.resume_kind && nseg && !nseg->len && nseg->back &&
        es->block == &native->stack && below->ns) [[likely]] {
        QelSegment **block = nseg->back;
        QelSegment *seg = *block;
        if (seg && seg->len < seg->max) [[likely]] {
            qel_dyn_load_returned_into(es, parent, below, block);
            native->parent = nullptr;
            qel_dynframe_free(native);
            seg->objs[seg->len++] = Py_NewRef(Py_None);
            QEL_DISPATCH_PC(es);
        }
    }
    return QelNativeFrame_ReturnToCache(es, Py_NewRef(Py_None), nullptr);
}

// Shared state (none) lets a continuation capture a frame armed with it.
const QelResumeKind qel_procedure_direct_resume_kind = {
    "procedure", procedure_direct_resume, nullptr, qel_resume_clone_shared, 1,
};

QelDynFrame *QelResumeFrame_Install(QelEvalState *es, const QelResumeKind *kind, void *state,
                                    QelDynFrame **cache) {
    if (!cache || !*cache) {
        QelDynFrame *frame = qel_dyn_push_frame_native(es);
        if (!frame) return nullptr;
        arm_frame(frame, kind, state);
        return frame;
    }
    uint32_t depth = es->frame ? static_cast<uint32_t>(es->frame->u.frame.depth) + 1 : 1;
    if (depth > es->recursion_limit) {
        qel_eval_recursion_error();
        return nullptr;
    }
    PyObject *empty = empty_namespace_ref();
    if (!empty) return nullptr;
    QelDynFrame *frame = *cache;
    *cache = nullptr;
    PyObject *old = frame->ns;
    frame->ns = empty;
    Py_XDECREF(old);
    qel_dyn_push_ready_frame(es, frame, static_cast<uint16_t>(depth));
    arm_frame(frame, kind, state);
    return frame;
}
