// The `AsyncGenerator` type: the object a compiled call hands out when its
// code yields. It owns the GEN node under which the body's span is parked
// between steps, and steps it through its iteration slots: a step splices
// the span onto the consumer's chain (INSTALLED), and the consumer's drive
// runs the body until it yields or ends. Host code reaches the same slots
// through the `Iterator` and the one-shot steppers of the iteration
// adapters.
#include "iter.h"

#include "eval.h"
#include "eval/eval_chain.h"
#include "eval/eval_iter.h"
#include "eval/eval_state.h"
#include "iterate.h"
#include "stack.h"

static inline QelPyAsyncGen *as_agen(PyObject *o) { return reinterpret_cast<QelPyAsyncGen *>(o); }

PyObject *QelPyAsyncGen_New(QelContext *ctx, QelDynNode *gen) {
    QelPyAsyncGen *ag = PyObject_GC_New(QelPyAsyncGen, &QelPyAsyncGenType.type);
    if (!ag) {
        Py_XDECREF(reinterpret_cast<PyObject *>(ctx));
        return nullptr;
    }
    ag->ctx = ctx;
    ag->gen = gen;
    ag->code_name = nullptr;
    ag->in_progress = 0;
    ag->started = 0;
    ag->closed = 0;
    PyObject_GC_Track(ag);
    return reinterpret_cast<PyObject *>(ag);
}

// ---------------------------------------------------------------------------
// Letting go of the GEN node

// Drops the object's hold on its node. The node may live on in a chain that
// still holds the span; it forgets its owner then, so that nothing reaches
// this object through it, and any keepalive it held goes last. Such a node
// is marked orphaned: once its span is parked again nobody can step it, and
// the freeze lets it go.
static void agen_release_node(QelDynNode *gen) {
    PyObject *keep = nullptr;
    if (gen->flags & QEL_DYNF_GEN_KEEPALIVE) {
        gen->flags &= ~(uint32_t)QEL_DYNF_GEN_KEEPALIVE;
        keep = gen->u.gen.owner;
    }
    gen->u.gen.owner = nullptr;
    gen->flags |= QEL_DYNF_GEN_ORPHAN;
    qel_dyngen_release(gen);
    Py_XDECREF(keep);
}

// Frees a parked span without running it: a body that never started goes
// with its whole chain (the root frame's parent link is the span's hold on
// the node); a started one down to the node, whose parked span holds none.
static void agen_free_parked(QelPyAsyncGen *ag, QelDynNode *gen) {
    QelDynNode *top = gen->u.gen.active;
    if (!top) return;
    gen->u.gen.active = nullptr;
    if (ag->started) {
        qel_dynchain_free(top, gen);
    } else {
        qel_dynchain_free(top, nullptr);
    }
}

// Gives the object's span its own parked node when a yield passed through
// delegations left it installed in a delegator's span, or left delegates'
// spans installed in it: whatever reaches this generator from outside its
// own steps then finds each level as a yield passed level by level leaves it.
// A span left spliced on a for-each since its last yield is parked too.
static inline void agen_settle(QelPyAsyncGen *ag) {
    QelDynNode *gen = ag->gen;
    if (!gen) return;
    if (gen->flags & QEL_DYNF_GEN_LINGER) qel_dyn_gen_unlinger(gen);
    if (gen->flags & (QEL_DYNF_GEN_PASSED | QEL_DYNF_GEN_HOLDS_PASSED)) qel_dyn_gen_settle_passed(gen);
}

// Releases the node without running the body (dealloc and the collector's
// clear).
static void agen_drop_node(QelPyAsyncGen *ag) {
    agen_settle(ag);
    QelDynNode *gen = ag->gen;
    if (!gen) return;
    ag->gen = nullptr;
    agen_free_parked(ag, gen);
    agen_release_node(gen);
}

// ---------------------------------------------------------------------------
// Teardown

// Removes the span that a GeneratorExit drive of `host` left behind: a body
// that finished leaves its root frame over the node, which the exhausted
// teardown removes; anything else on the host's chain down to the node is
// freed. The span's hold on the node goes with it.
static void agen_teardown_finished(QelContext *host, QelDynNode *gen) {
    QelEvalState es;
    QelEvalState_Init(&es, host, nullptr);
    QelEvalState_ThawFromContext(&es);
    bool on_chain = qel_dyn_reaches(&es, gen) != 0;
    if (on_chain && qel_dyn_teardown_gen_exhausted(&es) < 0) {
        PyErr_Clear();
        qel_dynchain_free(es.dyn_top, gen);
        es.dyn_top = gen->parent;
        gen->parent = nullptr;
        qel_dyn_resync_chain(&es);
        Py_CLEAR(gen->ns);
        if (gen->flags & QEL_DYNF_GEN_KEEPALIVE) {
            gen->flags &= ~(uint32_t)QEL_DYNF_GEN_KEEPALIVE;
            Py_DECREF(gen->u.gen.owner);
        }
        qel_dyngen_release(gen);
    }
    QelEvalState_FreezeToContext(&es);
}

// Runs a started, parked body once more with GeneratorExit thrown in at its
// yield, in `host`, and lets go of whatever it leaves. A body that yields or
// awaits again is abandoned quietly; one that fails with anything but
// GeneratorExit or a stop reports it as unraisable.
static void agen_close_parked(QelPyAsyncGen *ag, QelContext *host) {
    QelDynNode *gen = ag->gen;
    PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) {
        PyErr_Clear();
        agen_free_parked(ag, gen);
        return;
    }
    QelEvalState es;
    QelEvalState_Init(&es, host, nullptr);
    QelEvalState_ThawFromContext(&es);
    int rc = qel_dyn_gen_install(&es, gen);
    QelEvalState_FreezeToContext(&es);
    if (rc < 0) {
        PyErr_Clear();
        Py_DECREF(exc);
        agen_free_parked(ag, gen);
        return;
    }
    QelOpResult r = qelvani_eval(host, nullptr, PyExc_GeneratorExit, exc);
    Py_DECREF(exc);
    switch (r.kind) {
    case QEL_RES_YIELD:
    case QEL_RES_AWAIT:
        Py_XDECREF(r.val);
        PyErr_Clear();
        agen_free_parked(ag, gen);
        return;
    case QEL_RES_RAISE:
    case QEL_RES_FATAL:
        Py_XDECREF(r.val);
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration) ||
            PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
            PyErr_Clear();
        } else if (PyErr_Occurred()) {
            PyErr_WriteUnraisable(reinterpret_cast<PyObject *>(ag));
        }
        agen_teardown_finished(host, gen);
        return;
    case QEL_RES_RETURN:
        Py_XDECREF(r.val);
        PyErr_Clear();
        agen_teardown_finished(host, gen);
        return;
    default:
        Py_XDECREF(r.val);
        PyErr_Clear();
        agen_free_parked(ag, gen);
        return;
    }
}

// A context can host the closing drive when nothing else lives in it.
static bool agen_ctx_is_free(QelContext *ctx) {
    return ctx && !(ctx->flags & QEL_CTX_RUNNING) && !ctx->dyn_top && !ctx->goal && !ctx->entry_call;
}

void QelPyAsyncGen_Teardown(QelPyAsyncGen *ag) {
    PyObject *self = reinterpret_cast<PyObject *>(ag);
    // The object's own node may hold the last reference to it.
    Py_INCREF(self);
    agen_settle(ag);
    QelContext *own = ag->ctx;
    if (own && own->dyn_top && !ag->in_progress && !(own->flags & (QEL_CTX_RUNNING | QEL_CTX_DEAD))) {
        // The body is live in the own context, suspended where a host driver
        // left it: it is finished there. A dead context's chain is only what
        // the end of its last drive left; it is not run again.
        PyObject *saved = PyErr_GetRaisedException();
        if (own->py_await_iter) {
            qel_iter_close(own->py_await_iter);
            Py_CLEAR(own->py_await_iter);
        }
        PyObject *exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
        if (exc) {
            QelOpResult r = qelvani_eval(own, nullptr, PyExc_GeneratorExit, exc);
            Py_XDECREF(r.val);
            Py_DECREF(exc);
            // A body that fails with anything but its close is reported as
            // a parked body's close reports it.
            if ((r.kind == QEL_RES_RAISE || r.kind == QEL_RES_FATAL) && PyErr_Occurred() &&
                !PyErr_ExceptionMatches(PyExc_GeneratorExit) && !PyErr_ExceptionMatches(PyExc_StopIteration) &&
                !PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
                PyErr_WriteUnraisable(self);
            }
        }
        PyErr_Clear();
        PyErr_SetRaisedException(saved);
    }
    QelDynNode *gen = ag->gen;
    if (gen) {
        if (gen->u.gen.active && !ag->started) {
            agen_free_parked(ag, gen);
        } else if (gen->u.gen.active) {
            PyObject *saved = PyErr_GetRaisedException();
            QelContext *host = agen_ctx_is_free(own) ? own : nullptr;
            QelContext *temp = nullptr;
            if (!host) host = temp = QelContext_New(nullptr);
            if (host) {
                agen_close_parked(ag, host);
            } else {
                PyErr_Clear();
                agen_free_parked(ag, gen);
            }
            PyErr_SetRaisedException(saved);
            Py_XDECREF(reinterpret_cast<PyObject *>(temp));
        }
        ag->gen = nullptr;
        agen_release_node(gen);
    }
    QelContext *ctx = ag->ctx;
    ag->ctx = nullptr;
    Py_XDECREF(reinterpret_cast<PyObject *>(ctx));
    Py_DECREF(self);
}

// ---------------------------------------------------------------------------
// Iteration slots

// One step: installs the span on the consumer's chain (or finds it live in
// the drive's own context) and leaves it to the consumer's drive to run.
// `throwing`: an exception is pending, to be raised at the yield.
static QelIterStepResult agen_iter_drive(QelEvalState *es, QelPyAsyncGen *ag, PyObject *send, bool throwing,
                                         PyObject **out) {
    *out = nullptr;
    // A delegate is stepped from outside its delegation; its delegator's
    // span holds it no longer. A span lingering on a for-each is parked
    // before any step but that for-each's own.
    if (ag->gen && (ag->gen->flags & (QEL_DYNF_GEN_PASSED | QEL_DYNF_GEN_LINGER))) agen_settle(ag);
    if (ag->in_progress) {
        PyErr_SetString(PyExc_RuntimeError, "async generator already being iterated");
        return QEL_ITER_ERROR;
    }
    if (ag->closed || !ag->gen) return QEL_ITER_EXHAUSTED;
    if (send && send != Py_None && !ag->started) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started async generator");
        return QEL_ITER_ERROR;
    }
    QelDynNode *gen = ag->gen;
    QelContext *own = ag->ctx;
    bool parked = gen->u.gen.active != nullptr;
    bool drive_on_own = own && es->ctx == own;
    // A span a host driver left at a yield in the own context, taken over by
    // another drive, is resumed as a parked one is: the yield's None is on
    // its stack for a send to replace.
    bool resumption = (parked && ag->started) ||
                      (!parked && !drive_on_own && own && own->dyn_top && own->suspension_event == QEL_SUSP_YIELD);
    if (!parked && (!own || (!own->dyn_top && !(drive_on_own && es->dyn_top)))) return QEL_ITER_EXHAUSTED;

    ag->in_progress = 1;
    int rc = 0;
    if (parked) {
        if (!ag->started) {
            rc = qel_dyn_gen_install_bootstrap(es, gen, gen->u.gen.active);
            if (rc == 0) gen->u.gen.active = nullptr;
        } else {
            rc = qel_dyn_gen_install(es, gen);
        }
    } else if (!drive_on_own) {
        // The span is live in the own context's frozen chain (a host driver
        // left it suspended there): that chain moves over to this drive.
        QelDynNode *head = own->dyn_top;
        if (!head) {
            PyErr_SetString(PyExc_RuntimeError, "async generator has no active frame");
            rc = -1;
        } else {
            rc = qel_dyn_gen_install_bootstrap(es, gen, head);
            if (rc == 0) {
                own->dyn_top = nullptr;
                own->frame_top = nullptr;
                own->block = nullptr;
                own->namespace_ = nullptr;
            }
        }
    } else if (!es->dyn_top) {
        PyErr_SetString(PyExc_RuntimeError, "async generator has no active frame");
        rc = -1;
    } else {
        // The span goes on live in the own context, holding its generator
        // for the step as an installation does; its frame denies suspension
        // only when this step's driver says so again, as an installation
        // from an empty chain leaves it.
        qel_dyn_gen_hold_owner(gen);
        if (es->frame) es->frame->u.frame.frame_flags &= ~(uint32_t)QEL_FRAME_DENY_SUSPEND;
    }
    if (rc < 0) {
        ag->in_progress = 0;
        return QEL_ITER_ERROR;
    }
    ag->started = 1;
    if (throwing && resumption) QelEvalState_ThrowIntoResume(es);
    if (!send || !resumption) return QEL_ITER_INSTALLED;
    // The sent value becomes the value of the yield: an armed step gets it
    // delivered, a code frame finds it in place of the None the install
    // pushed.
    if (es->frame && es->frame->u.frame.resume_kind) {
        // On the generator's own context the drive that follows hands the
        // sent value to the armed step itself; staged here too, it would be
        // left on the frame's stack when the chain is frozen for that drive.
        if (!drive_on_own) QelEvalState_StageDelivery(es, Py_NewRef(send));
    } else if (!es->block || QelStack_Drop1(es->block) < 0 || QelStack_PushRef(es->block, send) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "async generator: no value stack");
        ag->in_progress = 0;
        return QEL_ITER_ERROR;
    }
    return QEL_ITER_INSTALLED;
}

static QelIterStepResult agen_iter_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    return agen_iter_drive(es, as_agen(self), send, false, out);
}

// Sets the thrown exception pending: an instance goes as it is, anything
// else is made into one by the host.
static void agen_set_thrown(PyObject *type, PyObject *value) {
    if (!type && value) type = reinterpret_cast<PyObject *>(Py_TYPE(value));
    if (!type) type = PyExc_GeneratorExit;
    PyErr_SetObject(type, value ? value : Py_None);
}

static QelIterStepResult agen_iter_throw(QelEvalState *es, PyObject *self, PyObject *type, PyObject *value,
                                         PyObject **out) {
    QelPyAsyncGen *ag = as_agen(self);
    *out = nullptr;
    // A throw reaches each level of a delegation stack in turn.
    agen_settle(ag);
    if (ag->in_progress) {
        PyErr_SetString(PyExc_RuntimeError, "async generator already being iterated");
        return QEL_ITER_ERROR;
    }
    if (ag->closed || !ag->gen) return QEL_ITER_EXHAUSTED;
    agen_set_thrown(type, value);
    QelIterStepResult r = agen_iter_drive(es, ag, nullptr, true, out);
    if (r == QEL_ITER_EXHAUSTED) PyErr_Clear();
    return r;
}

static int agen_iter_close(PyObject *self) {
    QelPyAsyncGen *ag = as_agen(self);
    agen_settle(ag);
    if (ag->in_progress) return 0;
    QelPyAsyncGen_Teardown(ag);
    ag->closed = 1;
    return 0;
}

static void agen_iter_finish(PyObject *self, int exhausted) { QelPyAsyncGen_FinishStep(self, exhausted); }

// The own context, made on first request; a failure to make it is no error
// here (the caller then drives in a context of its own).
static QelContext *agen_iter_pyctx(PyObject *self) {
    QelPyAsyncGen *ag = as_agen(self);
    if (!ag->ctx) {
        ag->ctx = QelContext_New(nullptr);
        if (!ag->ctx) PyErr_Clear();
    }
    return ag->ctx;
}

// ---------------------------------------------------------------------------
// Host protocol

// Closes a started generator the host drops while its body is suspended.
static void agen_finalize(PyObject *self) {
    QelPyAsyncGen *ag = as_agen(self);
    agen_settle(ag);
    if (ag->in_progress || ag->closed || !ag->started) return;
    bool live = (ag->ctx && ag->ctx->dyn_top) || (ag->gen && ag->gen->u.gen.active);
    if (!live) return;
    PyObject *saved = PyErr_GetRaisedException();
    QelPyAsyncGen_Teardown(ag);
    ag->closed = 1;
    PyErr_SetRaisedException(saved);
}

static void agen_dealloc(PyObject *self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    QelPyAsyncGen *ag = as_agen(self);
    agen_drop_node(ag);
    Py_CLEAR(ag->ctx);
    Py_CLEAR(ag->code_name);
    PyObject_GC_Del(self);
}

static int agen_traverse(PyObject *self, visitproc visit, void *arg) {
    QelPyAsyncGen *ag = as_agen(self);
    Py_VISIT(ag->code_name);
    if (ag->gen && ag->gen->u.gen.active) {
        int rc = qel_dynchain_traverse(ag->gen->u.gen.active, ag->gen, visit, arg);
        if (rc) return rc;
        // A span lingering on a for-each keeps what an installed one holds
        // in its node, the hold on this object and the consumer's namespace,
        // which no chain walk reaches.
        if (ag->gen->flags & QEL_DYNF_GEN_LINGER) {
            if (ag->gen->flags & QEL_DYNF_GEN_KEEPALIVE) Py_VISIT(self);
            Py_VISIT(ag->gen->ns);
        }
    }
    Py_VISIT(reinterpret_cast<PyObject *>(ag->ctx));
    return 0;
}

static int agen_clear(PyObject *self) {
    QelPyAsyncGen *ag = as_agen(self);
    Py_CLEAR(ag->code_name);
    agen_drop_node(ag);
    Py_CLEAR(ag->ctx);
    return 0;
}

static PyObject *agen_repr(PyObject *self) {
    QelPyAsyncGen *ag = as_agen(self);
    if (ag->code_name && PyUnicode_Check(ag->code_name))
        return PyUnicode_FromFormat("<async_generator object %U at %p>", ag->code_name, self);
    return PyUnicode_FromFormat("<async_generator object at %p>", self);
}

static PyObject *agen_get_name(PyObject *self, void *) {
    PyObject *name = as_agen(self)->code_name;
    return Py_NewRef(name ? name : Py_None);
}

static PyObject *agen_aiter(PyObject *self) { return Py_NewRef(self); }

static PyObject *agen_asend(PyObject *self, PyObject *value) { return QelIterAdapt_Asend(self, value); }

static PyObject *agen_athrow(PyObject *self, PyObject *args) { return QelIterAdapt_Athrow(self, args); }

static PyObject *agen_aclose(PyObject *self, PyObject *) { return QelIterAdapt_Aclose(self); }

static PyMethodDef agen_methods[] = {
    {"asend", agen_asend, METH_O, "Send a value into the async generator; returns an awaitable"},
    {"athrow", agen_athrow, METH_VARARGS, "Throw an exception into the async generator; returns an awaitable"},
    {"aclose", agen_aclose, METH_NOARGS, "Close the async generator; returns an awaitable"},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef agen_getset[] = {
    {"__name__", agen_get_name, nullptr, "code name of the generator body", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PyAsyncMethods agen_as_async = {
    .am_await = nullptr,
    .am_aiter = agen_aiter,
    .am_anext = QelIterAdapt_Anext,
    .am_send = nullptr,
};

QelEvaluatedTypeObject QelPyAsyncGenType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.AsyncGenerator",
        .tp_basicsize = sizeof(QelPyAsyncGen),
        .tp_dealloc = agen_dealloc,
        .tp_as_async = &agen_as_async,
        .tp_repr = agen_repr,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_doc = "Qelvani async generator wrapper",
        .tp_traverse = agen_traverse,
        .tp_clear = agen_clear,
        .tp_iter = QelIterAdapt_PyIter,
        .tp_methods = agen_methods,
        .tp_getset = agen_getset,
        .tp_base = &QelEvaluatedType.type,
        .tp_free = PyObject_GC_Del,
        .tp_finalize = agen_finalize,
    },
    {},
    {agen_iter_step, agen_iter_throw, agen_iter_close, agen_iter_finish, agen_iter_pyctx, 0},
};

int qelvani_iter_init(PyObject *module) {
    if (PyType_Ready(&QelPyAsyncGenType.type) < 0) return -1;
    return qel_module_add_type(module, &QelPyAsyncGenType.type, "AsyncGenerator");
}

int qelvani_iter_clear(PyObject *module) {
    (void)module;
    return 0;
}
