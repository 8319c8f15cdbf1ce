// The evaluation state's operations: initialisation, the moves of the chain
// between a context and a drive, staging values for armed resume steps, the
// parked host await iterator and resume inject, throwing into an armed step,
// and the unpack helper of the unpack opcodes.
#include "eval/eval_state.h"
#include "eval/eval_state_moves.h"

#include "dynchain.h"
#include "eval/eval_raise.h"
#include "stack.h"

// The thread state is looked up once: the breaker word and the recursion
// limit are read from it (the host keeps each thread's copy of the limit
// equal to the interpreter's), so that a drive's start costs one lookup.
void QelEvalState_Init(QelEvalState *es, QelContext *ctx, const volatile QelBreakerWord *breaker) {
    qel_eval_state_init_on(es, ctx, breaker, PyThreadState_GetUnchecked());
}

void QelEvalState_InitOn(QelEvalState *es, QelContext *ctx, const volatile QelBreakerWord *breaker,
                         PyThreadState *ts) {
    qel_eval_state_init_on(es, ctx, breaker, ts);
}

void QelEvalState_ThawFromContext(QelEvalState *es) {
    if (!es || !es->ctx) return;
    qel_eval_state_thaw(es);
}

// A value that found no step any more stays on the stack where the next
// drive can see it; without a block there is nowhere to keep it.
void qel_eval_state_freeze_pending(QelEvalState *es, PyObject *pending) {
    if (!es->block) {
        Py_DECREF(pending);
        return;
    }
    // The drive may be ending with an exception pending; a failed push must
    // not replace it.
    PyObject *exc = PyErr_GetRaisedException();
    if (QelStack_PUSH(es->block, pending) < 0) PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

void QelEvalState_FreezeToContext(QelEvalState *es) {
    if (!es) return;
    if (!es->ctx) {
        Py_CLEAR(es->spare_continuation);
        return;
    }
    qel_eval_state_freeze(es);
}

void QelEvalState_FlushLiveRegsToFrame(QelEvalState *es) {
    if (es) qel_eval_state_flush(es);
}

int QelEvalState_SetFrameCodeAndNamespace(QelEvalState *es, QelDynFrame *frame, QelCode *code,
                                          PyObject *ns) {
    PyObject *old_ns = frame->ns;
    frame->ns = ns;
    QelCode *old_code = frame->u.frame.code;
    Py_XINCREF(reinterpret_cast<PyObject *>(code));
    frame->u.frame.code = code;
    if (code) {
        frame->caps |= QEL_DYNCAP_OWNS_NS;
    } else {
        frame->caps &= ~static_cast<uint32_t>(QEL_DYNCAP_OWNS_NS);
    }
    if (es && es->frame == frame) {
        es->namespace_ = frame->ns;
        es->code = code;
        es->block = &frame->stack;
    }
    Py_XDECREF(old_ns);
    Py_XDECREF(reinterpret_cast<PyObject *>(old_code));
    return 0;
}

void QelEvalState_StageDelivery(QelEvalState *es, PyObject *val) {
    PyObject *old = es->pending_value;
    es->pending_value = val;
    Py_XDECREF(old);
}

PyObject *QelEvalState_PythonAwaitIter(QelEvalState *es) {
    return (es && es->ctx) ? es->ctx->py_await_iter : nullptr;
}

void QelEvalState_PythonAwaitClearIter(QelEvalState *es) {
    if (es && es->ctx) Py_CLEAR(es->ctx->py_await_iter);
}

void QelEvalState_PythonResumeSet(QelEvalState *es, PyObject *val, uint8_t kind) {
    if (!es || !es->ctx) {
        Py_XDECREF(val);
        return;
    }
    PyObject *old = es->ctx->py_resume_inject;
    es->ctx->py_resume_inject = val;
    es->ctx->py_resume_kind = kind;
    Py_XDECREF(old);
}

PyObject *QelEvalState_PythonResumeTake(QelEvalState *es) {
    if (!es || !es->ctx) return nullptr;
    PyObject *val = es->ctx->py_resume_inject;
    es->ctx->py_resume_inject = nullptr;
    es->ctx->py_resume_kind = 0;
    return val;
}

int QelEvalState_ThrowIntoResume(QelEvalState *es) {
    if (!es || !es->ctx || !es->frame || !es->frame->u.frame.resume_kind) return 0;
    if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_GeneratorExit)) return 0;
    QelContext *ctx = es->ctx;
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *old_type = ctx->inject_type;
    PyObject *old_value = ctx->inject_value;
    ctx->inject_mode = 1;
    ctx->inject_value = exc;
    ctx->inject_type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc)));
    Py_XDECREF(old_type);
    Py_XDECREF(old_value);
    QelEvalState_StageDelivery(es, Py_NewRef(Py_None));
    return 1;
}

QelEvaluatorToken *QelEvalState_Token(QelEvalState *es) {
    return (es && es->ctx) ? es->ctx->token : nullptr;
}

// "at least " for an open length check, "" for an exact one.
static int check_unpack_length(const char *opname, Py_ssize_t n, int exact, Py_ssize_t len) {
    if (exact ? len == n : len >= n) return 0;
    PyErr_Format(PyExc_ValueError, "%s: expected %s%zd elements, got %zd", opname,
                 exact ? "" : "at least ", n, len);
    return -1;
}

// Turns a TypeError of taking the items of `obj` into the unpack message.
static void unpack_type_error(const char *opname, PyObject *obj) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s: cannot unpack non-iterable %.100s object", opname,
                 Py_TYPE(obj)->tp_name);
}

// Exactly n items of an iterator, in a new tuple.
static PyObject *unpack_exact_from_iter(PyObject *obj, Py_ssize_t n, const char *opname) {
    PyObject *it = PyObject_GetIter(obj);
    if (!it) {
        unpack_type_error(opname, obj);
        return nullptr;
    }
    PyObject *tuple = PyTuple_New(n);
    if (!tuple) {
        Py_DECREF(it);
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyIter_Next(it);
        if (!item) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ValueError, "%s: expected %zd elements, got %zd", opname, n, i);
            }
            Py_DECREF(tuple);
            Py_DECREF(it);
            return nullptr;
        }
        PyTuple_SET_ITEM(tuple, i, item);
    }
    PyObject *extra = PyIter_Next(it);
    Py_DECREF(it);
    if (extra) {
        Py_DECREF(extra);
        Py_DECREF(tuple);
        PyErr_Format(PyExc_ValueError, "%s: expected %zd elements, got more", opname, n);
        return nullptr;
    }
    if (PyErr_Occurred()) {
        Py_DECREF(tuple);
        return nullptr;
    }
    return tuple;
}

PyObject *QelEvalState_PopUnpackSequence(QelEvalState *es, Py_ssize_t n, int exact,
                                         const char *opname) {
    PyObject *obj = QelStack_PopRef(es->block);
    if (!obj) return nullptr;
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        if (check_unpack_length(opname, n, exact, Py_SIZE(obj)) < 0) {
            Py_DECREF(obj);
            return nullptr;
        }
        return obj;
    }
    PyObject *seq;
    if (exact) {
        seq = unpack_exact_from_iter(obj, n, opname);
    } else {
        seq = PySequence_Fast(obj, "");
        if (!seq) {
            unpack_type_error(opname, obj);
        } else if (check_unpack_length(opname, n, 0, PySequence_Fast_GET_SIZE(seq)) < 0) {
            Py_CLEAR(seq);
        }
    }
    Py_DECREF(obj);
    return seq;
}

int qel_eval_recursion_error(void) {
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    return -1;
}
