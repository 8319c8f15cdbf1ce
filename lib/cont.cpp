// Continuations: records and their free list, the shift and call/cc
// captures, the prompt exception classes, and the host types that hold
// records with their evaluator call, host call and collector support.
#include "cont.h"

#include "callable.h"
#include "dynchain/dyn_walk.h"
#include "namespace.h"
#include "owned.h"
#include "stack.h"
#include "values.h"
#include "xfer_goal.h"

#include <cstring>

#include "pythread.h"

using qel::OwnObj;

// ---------------------------------------------------------------------------
// Records

static constexpr size_t CONT_FREELIST_MAX = 64;
static QelContinuation *cont_freelist = nullptr;  // linked through captured_chain
static size_t cont_freecount = 0;

size_t qel_continuation_freelist_count(void) { return cont_freecount; }

// A zeroed record from the free list or the allocator; NULL with MemoryError.
static QelContinuation *cont_alloc(void) {
    QelContinuation *k = cont_freelist;
    if (k) {
        cont_freelist = reinterpret_cast<QelContinuation *>(k->captured_chain);
        cont_freecount--;
    } else {
        k = static_cast<QelContinuation *>(PyMem_Malloc(sizeof(QelContinuation)));
        if (!k) {
            PyErr_NoMemory();
            return nullptr;
        }
    }
    memset(k, 0, sizeof(*k));
    return k;
}

void qel_continuation_free(QelContinuation *k) {
    if (!k) return;
    PyObject *token = reinterpret_cast<PyObject *>(k->token_ref);
    PyObject *ctx = reinterpret_cast<PyObject *>(k->ctx_ref);
    k->token_ref = nullptr;
    k->ctx_ref = nullptr;
    QelDynNode *chain = k->captured_chain;
    k->captured_chain = nullptr;
    qel_dynchain_free(chain, nullptr);
    Py_XDECREF(token);
    Py_XDECREF(ctx);
    if (cont_freecount < CONT_FREELIST_MAX) {
        k->captured_chain = reinterpret_cast<QelDynNode *>(cont_freelist);
        cont_freelist = k;
        cont_freecount++;
        return;
    }
    PyMem_Free(k);
}

static void cont_freelist_drain(void) {
    while (cont_freelist) {
        QelContinuation *k = cont_freelist;
        cont_freelist = reinterpret_cast<QelContinuation *>(k->captured_chain);
        PyMem_Free(k);
    }
    cont_freecount = 0;
}

int qel_continuation_traverse(QelContinuation *k, visitproc visit, void *arg) {
    if (!k) return 0;
    Py_VISIT(reinterpret_cast<PyObject *>(k->token_ref));
    Py_VISIT(reinterpret_cast<PyObject *>(k->ctx_ref));
    return qel_dynchain_traverse(k->captured_chain, nullptr, visit, arg);
}

// ---------------------------------------------------------------------------
// Prompt exceptions

static PyObject *prompt_not_found = nullptr;
static PyObject *prompt_unreachable = nullptr;

int qel_load_capture_excs(void) {
    if (prompt_not_found && prompt_unreachable) return 0;
    OwnObj mod = OwnObj::steal(PyImport_ImportModule("qelvani.exceptions"));
    if (!mod) return -1;
    Py_CLEAR(prompt_not_found);
    Py_CLEAR(prompt_unreachable);
    prompt_not_found = PyObject_GetAttrString(mod.get(), "QelvaniPromptNotFound");
    prompt_unreachable = prompt_not_found ? PyObject_GetAttrString(mod.get(), "QelvaniPromptUnreachable") : nullptr;
    if (!prompt_not_found || !prompt_unreachable) {
        Py_CLEAR(prompt_not_found);
        Py_CLEAR(prompt_unreachable);
        return -1;
    }
    return 0;
}

PyObject *qel_prompt_not_found_exc(void) { return prompt_not_found; }
PyObject *qel_prompt_unreachable_exc(void) { return prompt_unreachable; }

// ---------------------------------------------------------------------------
// Capture

QelContinuation *qel_continuation_capture_segment(QelEvalState *es, QelDynNode *segment_top, QelDynNode *stop,
                                                  uint32_t resume_pc, uint32_t prompt_id,
                                                  QelDynFrame *baseline_src, PyObject *baseline_ns,
                                                  const char *no_frame_err) {
    // The current frame's registers are the truth for its pcs.
    QelEvalState_FlushLiveRegsToFrame(es);
    QelDynNode *bottom;
    uint32_t kinds;
    QelDynNode *copy = qel_dyn_clone_run(segment_top, stop, &bottom, &kinds);
    if (!copy && segment_top && segment_top != stop) return nullptr;
    if (baseline_src) {
        QelDynFrame *base = qel_dynframe_clone(baseline_src);
        if (!base) {
            qel_dynchain_free(copy, nullptr);
            return nullptr;
        }
        if (baseline_ns && baseline_ns != base->ns) {
            PyObject *old = base->ns;
            base->ns = QelNamespace_Reveal(baseline_ns);
            Py_XDECREF(old);
        }
        if (bottom) bottom->parent = base;
        else copy = base;
        kinds |= 1u << QEL_DYN_FRAME;
    }
    if (!copy || !(kinds & (1u << QEL_DYN_FRAME))) {
        qel_dynchain_free(copy, nullptr);
        PyErr_SetString(PyExc_RuntimeError, no_frame_err);
        return nullptr;
    }
    QelEvaluatorToken *token = QelContext_EnsureToken(es->ctx);
    if (!token) {
        qel_dynchain_free(copy, nullptr);
        return nullptr;
    }
    QelContinuation *k = cont_alloc();
    if (!k) {
        qel_dynchain_free(copy, nullptr);
        return nullptr;
    }
    k->captured_chain = copy;
    k->resume_pc = resume_pc;
    k->prompt_id = prompt_id;
    k->token_ref = reinterpret_cast<QelEvaluatorToken *>(Py_NewRef(reinterpret_cast<PyObject *>(token)));
    k->ctx_ref = reinterpret_cast<QelContext *>(Py_NewRef(reinterpret_cast<PyObject *>(es->ctx)));
    k->thread_ident = PyThread_get_thread_ident();
    return k;
}

// Raises the prompt-not-found exception for `prompt_id`.
static int raise_prompt_not_found(uint32_t prompt_id) {
    if (qel_load_capture_excs() < 0) return -1;
    OwnObj exc = OwnObj::steal(PyObject_CallFunction(prompt_not_found, "sIs", "shift has no enclosing reset",
                                                     static_cast<unsigned int>(prompt_id), "shift"));
    if (!exc) return -1;
    PyErr_SetObject(prompt_not_found, exc.get());
    return -1;
}

// Finds the prompt a shift of `prompt_id` reaches, asking each node from the
// top. NULL with the exception set.
static QelDynNode *find_shift_prompt(QelEvalState *es, uint32_t prompt_id) {
    for (QelDynNode *n = es->dyn_top; n; n = n->parent) {
        QelHandleResult h = qel_dyn_handle(es, n, QEL_XFER_EVENT_SHIFT);
        if (h == QEL_HANDLE_PASS) continue;
        if (h == QEL_HANDLE_ERROR) {
            if (prompt_unreachable && PyErr_ExceptionMatches(prompt_unreachable)) {
                PyObject *exc = PyErr_GetRaisedException();
                OwnObj id = OwnObj::steal(PyLong_FromUnsignedLong(prompt_id));
                if (!id || PyObject_SetAttrString(exc, "prompt_id", id.get()) < 0) PyErr_Clear();
                PyErr_SetRaisedException(exc);
            }
            return nullptr;
        }
        if (n->kind != QEL_DYN_PROMPT || n->u.prompt.prompt_id != prompt_id) {
            PyErr_SetString(PyExc_RuntimeError, "handle(SHIFT) consumed before reaching prompt");
            return nullptr;
        }
        return n;
    }
    raise_prompt_not_found(prompt_id);
    return nullptr;
}

int qel_shift_capture(QelEvalState *es, uint32_t prompt_id, uint32_t resume_pc, QelContinuation **out) {
    *out = nullptr;
    QelDynNode *p = find_shift_prompt(es, prompt_id);
    if (!p) return -1;
    QelDynNode *stop;
    QelDynFrame *baseline = nullptr;
    PyObject *baseline_ns = nullptr;
    if (!(p->flags & QEL_DYNF_INVOCATION)) {
        QelDynNode *f = p->parent;
        while (f && f->kind != QEL_DYN_FRAME) f = f->parent;
        if (!f) {
            PyErr_SetString(PyExc_RuntimeError, "PUSH_SHIFT: no owning frame below prompt");
            return -1;
        }
        stop = f->parent;
    } else {
        stop = p->parent;
        for (QelDynNode *n = p->parent; n; n = n->parent) {
            if (!baseline_ns && n->ns) baseline_ns = n->ns;
            if (n->kind == QEL_DYN_FRAME) {
                baseline = qel_dyn_as_frame(n);
                break;
            }
        }
        if (!baseline) {
            PyErr_SetString(PyExc_RuntimeError, "PUSH_SHIFT: no frame below invocation prompt");
            return -1;
        }
    }
    QelContinuation *k = qel_continuation_capture_segment(es, es->dyn_top, stop, resume_pc, prompt_id, baseline,
                                                          baseline_ns, "PUSH_SHIFT: no frame in captured chain");
    if (!k) return -1;
    // The prompt copies are invocation prompts with ids of their own, so a
    // shift inside an invoked copy finds its own copy, never the live one;
    // the copy of P is found by P's id before it changes.
    uint32_t pid = qel_dynnode_id(p);
    QelDynNode *pclone = nullptr;
    bool shifts = false;
    for (QelDynNode *n = k->captured_chain; n; n = n->parent) shifts |= n->kind == QEL_DYN_SHIFT;
    for (QelDynNode *n = k->captured_chain; n; n = n->parent) {
        if (n->kind != QEL_DYN_PROMPT) continue;
        uint32_t old_id = qel_dynnode_id(n);
        if (!pclone && old_id == pid) pclone = n;
        uint32_t new_id = qel_dynnode_mint_id();
        n->node_id = new_id;
        n->flags |= QEL_DYNF_INVOCATION;
        for (QelDynNode *s = shifts ? k->captured_chain : nullptr; s; s = s->parent) {
            if (s->kind == QEL_DYN_SHIFT && s->u.shift.prompt_node_id == old_id) s->u.shift.prompt_node_id = new_id;
        }
    }
    if (pclone && baseline && !p->stack && !pclone->stack) {
        QelSegment *below = nullptr;
        for (QelDynNode *n = p->parent; n; n = n->parent) {
            if (n->stack) {
                below = n->stack;
                break;
            }
        }
        if (below) {
            pclone->stack = QelStack_DeepCopy(below);
            if (!pclone->stack) {
                qel_continuation_free(k);
                return -1;
            }
            pclone->stack->back = nullptr;
        }
    }
    k->live_prompt_node = p;
    k->live_prompt_node_id = pid;
    *out = k;
    return 0;
}

int qel_capture_cc(QelEvalState *es, QelContinuation **out) {
    *out = nullptr;
    QelDynNode *cc = es->dyn_top;
    while (cc && cc->kind != QEL_DYN_CC) cc = cc->parent;
    if (!cc) {
        PyErr_SetString(PyExc_RuntimeError, "CAPTURE_CC: no CC block on dynamic chain");
        return -1;
    }
    if (!cc->parent) {
        PyErr_SetString(PyExc_RuntimeError, "CAPTURE_CC: CC block has no parent");
        return -1;
    }
    QelContinuation *k = qel_continuation_capture_segment(es, cc->parent, nullptr, cc->u.cc.resume_pc,
                                                          QEL_PROMPT_UNDELIMITED, nullptr, nullptr,
                                                          "CAPTURE_CC: no frame in captured segment");
    if (!k) return -1;
    *out = k;
    return 0;
}

// ---------------------------------------------------------------------------
// Host types

static PyObject *str_args = nullptr;
static PyObject *str_continuation = nullptr;
static PyObject *str_target = nullptr;

// Released host objects of either type (one layout), linked through
// `captured`: a shift makes one per capture, so a capture loop reuses them.
#ifndef Py_TRACE_REFS
static constexpr size_t CONT_OBJ_FREELIST_MAX = 32;
#else
static constexpr size_t CONT_OBJ_FREELIST_MAX = 0;
#endif
static QelPyContinuation *cont_obj_freelist = nullptr;
static size_t cont_obj_freecount = 0;

static PyObject *cont_new(PyTypeObject *type, QelContinuation *k) {
    QelPyContinuation *self = cont_obj_freelist;
    if (self) {
        cont_obj_freelist = reinterpret_cast<QelPyContinuation *>(self->captured);
        cont_obj_freecount--;
        Py_SET_TYPE(self, type);
        _Py_NewReference(reinterpret_cast<PyObject *>(self));
    } else {
        self = PyObject_GC_New(QelPyContinuation, type);
        if (!self) return nullptr;
    }
    self->captured = k;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    return reinterpret_cast<PyObject *>(self);
}

static void cont_obj_freelist_drain(void) {
    while (QelPyContinuation *self = cont_obj_freelist) {
        cont_obj_freelist = reinterpret_cast<QelPyContinuation *>(self->captured);
        PyObject_GC_Del(self);
    }
    cont_obj_freecount = 0;
}

PyObject *QelPyContinuation_New(QelContinuation *k) { return cont_new(&QelPyContinuationType.type, k); }
PyObject *QelPyDelimitedContinuation_New(QelContinuation *k) {
    return cont_new(&QelPyDelimitedContinuationType.type, k);
}

static int cont_clear(PyObject *self) {
    QelPyContinuation *c = reinterpret_cast<QelPyContinuation *>(self);
    QelContinuation *k = c->captured;
    c->captured = nullptr;
    qel_continuation_free(k);
    return 0;
}

static void cont_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    cont_clear(self);
    if (cont_obj_freecount < CONT_OBJ_FREELIST_MAX) {
        QelPyContinuation *c = reinterpret_cast<QelPyContinuation *>(self);
        c->captured = reinterpret_cast<QelContinuation *>(cont_obj_freelist);
        cont_obj_freelist = c;
        cont_obj_freecount++;
        return;
    }
    PyObject_GC_Del(self);
}

static int cont_traverse(PyObject *self, visitproc visit, void *arg) {
    return qel_continuation_traverse(reinterpret_cast<QelPyContinuation *>(self)->captured, visit, arg);
}

static PyObject *cont_repr(PyObject *self) { return PyUnicode_FromFormat("<Continuation at %p>", self); }
static PyObject *delimited_repr(PyObject *self) {
    return PyUnicode_FromFormat("<DelimitedContinuation at %p>", self);
}

// Raises the dead-context error.
static void raise_dead(void) {
    PyErr_SetString(QelvaniContinuationDead ? QelvaniContinuationDead : PyExc_RuntimeError,
                    "continuation target context is no longer alive");
}

static bool token_dead(QelContinuation *k) { return !k->token_ref || k->token_ref->live_depth == 0; }

// The capturing context has finished: it died, or was cleared or recycled
// for another computation (it then holds another token). Its continuations
// are not re-entered, so nothing of a finished computation is reused.
static bool context_finished(QelContinuation *k) {
    QelContext *ctx = k->ctx_ref;
    return !ctx || (ctx->flags & QEL_CTX_DEAD) || ctx->token != k->token_ref;
}

// A record captured on another thread is refused: its chain shares
// namespaces and cells with a computation that thread may be running.
static bool other_thread(QelContinuation *k) {
    if (k->thread_ident == PyThread_get_thread_ident()) return false;
    PyErr_SetString(PyExc_RuntimeError, "continuation was captured in another thread's context");
    return true;
}

void continuation_raise_apply(PyObject *target, PyObject *continuation, PyObject *value) {
    if (!QelvaniContinuationApply) {
        PyErr_SetString(PyExc_RuntimeError, "QelvaniContinuationApply not initialized");
        return;
    }
    OwnObj exc = OwnObj::steal(PyObject_CallNoArgs(QelvaniContinuationApply));
    if (!exc) return;
    OwnObj args = OwnObj::steal(PyTuple_Pack(1, value));
    if (!args || PyObject_SetAttr(exc.get(), str_target, target) < 0 ||
        PyObject_SetAttr(exc.get(), str_continuation, continuation) < 0 ||
        PyObject_SetAttr(exc.get(), str_args, args.get()) < 0)
        return;
    PyErr_SetObject(QelvaniContinuationApply, exc.get());
}

static QelOpResult qel_vinstall_continuation(QelEvalState *es, PyObject *self, PyObject *const *args,
                                             Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    (void)tail_call;
    OwnObj value = OwnObj::steal(QelValues_PackVector(args, nargs, kwnames));
    if (!value) return qel_op_result(QEL_RES_RAISE);
    QelContinuation *k = reinterpret_cast<QelPyContinuation *>(self)->captured;
    if (!k) {
        PyErr_SetString(PyExc_RuntimeError, "continuation has no captured state");
        return qel_op_result(QEL_RES_RAISE);
    }
    if (other_thread(k)) return qel_op_result(QEL_RES_RAISE);
    bool delimited = Py_IS_TYPE(self, &QelPyDelimitedContinuationType.type);
    QelEvaluatorToken *mine = QelEvalState_Token(es);
    if (context_finished(k) || (!delimited && token_dead(k))) {
        raise_dead();
        return qel_op_result(QEL_RES_RAISE);
    }
    if (delimited || (mine && k->token_ref == mine)) {
        if (qel_invoke_continuation(es, k, value.get(), self) < 0) return qel_op_result(QEL_RES_RAISE);
        return qel_op_result(QEL_RES_NORMAL);
    }
    continuation_raise_apply(reinterpret_cast<PyObject *>(k->token_ref), self, value.get());
    return qel_op_result(QEL_RES_RAISE);
}

static PyObject *continuation_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    QelContinuation *k = reinterpret_cast<QelPyContinuation *>(self)->captured;
    if (!k) {
        PyErr_SetString(PyExc_RuntimeError, "continuation has no captured state");
        return nullptr;
    }
    if (token_dead(k) || context_finished(k)) {
        raise_dead();
        return nullptr;
    }
    OwnObj packed = OwnObj::steal(QelValues_PackTuple(args, kwargs));
    if (!packed) return nullptr;
    continuation_raise_apply(reinterpret_cast<PyObject *>(k->token_ref), self, packed.get());
    return nullptr;
}

static PyObject *delimited_continuation_call(PyObject *self, PyObject *args, PyObject *kwargs) {
    (void)self;
    (void)args;
    (void)kwargs;
    PyErr_SetString(PyExc_TypeError, "DelimitedContinuation cannot be called from Python");
    return nullptr;
}

QelEvaluatedTypeObject QelPyContinuationType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.Continuation",
        .tp_basicsize = sizeof(QelPyContinuation),
        .tp_dealloc = cont_dealloc,
        .tp_repr = cont_repr,
        .tp_call = QelCallAdapt_CallAsync,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_doc = "Captured undelimited continuation",
        .tp_traverse = cont_traverse,
        .tp_clear = cont_clear,
        .tp_base = &QelEvaluatedType.type,
    },
    {
        .qc_vinstall = qel_vinstall_continuation,
        .qc_pycall = continuation_call,
        .qc_pyvectorcall = nullptr,
    },
    {},
};

QelEvaluatedTypeObject QelPyDelimitedContinuationType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.lib.DelimitedContinuation",
        .tp_basicsize = sizeof(QelPyContinuation),
        .tp_dealloc = cont_dealloc,
        .tp_repr = delimited_repr,
        .tp_call = QelCallAdapt_CallAsync,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
        .tp_doc = "Captured delimited continuation",
        .tp_traverse = cont_traverse,
        .tp_clear = cont_clear,
        .tp_base = &QelEvaluatedType.type,
    },
    {
        .qc_vinstall = qel_vinstall_continuation,
        .qc_pycall = delimited_continuation_call,
        .qc_pyvectorcall = nullptr,
    },
    {},
};

// ---------------------------------------------------------------------------
// Module unit

static int intern_once(PyObject **slot, const char *text) {
    if (*slot) return 0;
    *slot = PyUnicode_InternFromString(text);
    return *slot ? 0 : -1;
}

int qelvani_cont_init(PyObject *module) {
    if (intern_once(&str_args, "args") < 0 || intern_once(&str_continuation, "continuation") < 0 ||
        intern_once(&str_target, "target") < 0)
        return -1;
    if (PyType_Ready(&QelPyDelimitedContinuationType.type) < 0) return -1;
    if (PyType_Ready(&QelPyContinuationType.type) < 0) return -1;
    if (!PyModule_GetDict(module)) return -1;
    if (qel_module_add_type(module, &QelPyDelimitedContinuationType.type, "DelimitedContinuation") < 0) return -1;
    return qel_module_add_type(module, &QelPyContinuationType.type, "Continuation");
}

int qelvani_cont_clear(PyObject *module) {
    (void)module;
    Py_CLEAR(str_args);
    Py_CLEAR(str_continuation);
    Py_CLEAR(str_target);
    cont_freelist_drain();
    cont_obj_freelist_drain();
    qel_xfer_goal_freelist_drain();
    return 0;
}
