// Continuations: records and their free list, the shift and call/cc
// captures (a shift's lazy capture of the live nodes, its copy and the
// hand-over of those nodes at the end of the shift body), the prompt
// exception classes, and the host types that hold records with their
// evaluator call, host call and collector support.
#include "cont.h"

#include "callable.h"
#include "compat_313.h"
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

// Ends a lazy capture's hold on the live nodes: the record and its SHIFT
// node no longer name each other.
static void lazy_detach(QelContinuation *k) {
    QelDynNode *s = k->live_shift_node;
    if (s && s->kind == QEL_DYN_SHIFT && s->u.shift.lazy == k) s->u.shift.lazy = nullptr;
    k->lazy_top = nullptr;
    k->lazy_stop = nullptr;
    k->lazy_baseline = nullptr;
    k->lazy_frame = nullptr;
}

void qel_continuation_free(QelContinuation *k) {
    if (!k) return;
    if (k->lazy_top) lazy_detach(k);
    PyObject *token = reinterpret_cast<PyObject *>(k->token_ref);
    PyObject *ctx = reinterpret_cast<PyObject *>(k->ctx_ref);
    k->token_ref = nullptr;
    k->ctx_ref = nullptr;
    QelDynNode *chain = k->captured_chain;
    k->captured_chain = nullptr;
    if (chain) qel_dynchain_free(chain, nullptr);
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

// The copy both captures make: clones of the nodes from `segment_top` down
// to, not including, `stop`, detached, then a clone of the baseline frame
// (when given) under the baseline namespace. NULL with an exception.
static QelDynNode *capture_copy(QelDynNode *segment_top, QelDynNode *stop, QelDynFrame *baseline_src,
                                PyObject *baseline_ns, const char *no_frame_err) {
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
    return copy;
}

// The identity of the thread a drive runs on, read from its thread state
// when the drive has one (the host stores the same identity there).
static inline unsigned long qel_cont_thread_ident(QelEvalState *es) {
    return es->tstate ? es->tstate->thread_id : PyThread_get_thread_ident();
}

// A fresh record for a capture running in `es`: its token, context and
// thread, resume pc and prompt id; no chain yet. NULL with an exception.
[[gnu::always_inline]] static inline QelContinuation *record_for(QelEvalState *es, uint32_t resume_pc, uint32_t prompt_id) {
    QelEvaluatorToken *token = es->ctx->token ? es->ctx->token : QelContext_EnsureToken(es->ctx);
    if (!token) return nullptr;
    // The drive's spare continuation gives its record, which still holds
    // this context and its token, to the capture, and keeps the object for
    // its wrapping.
    if (PyObject *spare = es->spare_continuation) {
        QelContinuation *k = reinterpret_cast<QelPyContinuation *>(spare)->captured;
        if (k && k->ctx_ref == es->ctx && k->token_ref == token) {
            reinterpret_cast<QelPyContinuation *>(spare)->captured = nullptr;
            unsigned long thread = k->thread_ident;
            memset(k, 0, sizeof(*k));
            k->resume_pc = resume_pc;
            k->prompt_id = prompt_id;
            k->token_ref = token;
            k->ctx_ref = es->ctx;
            k->thread_ident = thread;
            return k;
        }
    }
    QelContinuation *k = cont_alloc();
    if (!k) return nullptr;
    k->resume_pc = resume_pc;
    k->prompt_id = prompt_id;
    k->token_ref = reinterpret_cast<QelEvaluatorToken *>(Py_NewRef(reinterpret_cast<PyObject *>(token)));
    k->ctx_ref = reinterpret_cast<QelContext *>(Py_NewRef(reinterpret_cast<PyObject *>(es->ctx)));
    k->thread_ident = qel_cont_thread_ident(es);
    return k;
}

QelContinuation *qel_continuation_capture_segment(QelEvalState *es, QelDynNode *segment_top, QelDynNode *stop,
                                                  uint32_t resume_pc, uint32_t prompt_id,
                                                  QelDynFrame *baseline_src, PyObject *baseline_ns,
                                                  const char *no_frame_err) {
    // The current frame's registers are the truth for its pcs.
    QelEvalState_FlushLiveRegsToFrame(es);
    QelDynNode *copy = capture_copy(segment_top, stop, baseline_src, baseline_ns, no_frame_err);
    if (!copy) return nullptr;
    QelContinuation *k = record_for(es, resume_pc, prompt_id);
    if (!k) {
        qel_dynchain_free(copy, nullptr);
        return nullptr;
    }
    k->captured_chain = copy;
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
        // The chain of a drive of its own ends at its root frame, and so does
        // that of a special method run for an operator as in a drive of its
        // own.
        if (qel_dyn_is_drive_root(n) || qel_dyn_is_demand_root(n)) break;
        // A shift only stops at a prompt (which consumes it whatever its id)
        // or a generator node (which refuses it); every other node passes it
        // on.
        if (n->kind == QEL_DYN_PROMPT) {
            if (n->u.prompt.prompt_id == prompt_id) return n;
            PyErr_SetString(PyExc_RuntimeError, "handle(SHIFT) consumed before reaching prompt");
            return nullptr;
        }
        if (n->kind != QEL_DYN_GEN) continue;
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

// What a shift's copy does to its prompts once made: P's copy takes a copy of
// the first segment below P when a baseline was used and neither has one,
// and every prompt copy becomes an invocation prompt with an id of its own,
// so that a shift inside an invoked copy finds its own copy, never the live
// one (P's copy is found by P's id before it changes). 0, or -1 with the
// error.
static int shift_copy_prompts(QelContinuation *k, QelDynNode *p, bool baseline) {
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
            if (!pclone->stack) return -1;
            pclone->stack->back = nullptr;
        }
    }
    return 0;
}

// A frame a lazy capture may leave on the chain: compiled, no step armed,
// no frame cache to go back to.
static bool lazy_plain_frame(const QelDynNode *n) {
    const QelDynFramePayload &f = n->u.frame;
    return f.code && !f.resume_kind && !f.fn && !(f.frame_flags & QEL_FRAME_CACHE_SLOT);
}

// Whether a shift up to an invocation prompt may capture lazily: the run
// from `top` down to, not including, `stop`, and the baseline frame, hold
// only prompts, loops and plain frames with empty segments, the baseline
// runs under its own namespace and the prompt has a segment. Nothing the
// shift body does then changes those nodes while its SHIFT node sits on
// them: pushes land on the SHIFT node's own segment and pops find nothing
// below it in the run, and every other change leaves through the SHIFT
// node first.
static bool lazy_capturable(QelEvalState *es, QelDynNode *top, QelDynNode *stop, QelDynFrame *baseline,
                            PyObject *baseline_ns, QelDynNode *p) {
    if (!baseline || baseline_ns != baseline->ns || !p->stack || !es->frame || es->frame->u.frame.resume_kind)
        return false;
    for (QelDynNode *n = top; n != stop; n = n->parent) {
        if (!n || (n->stack && n->stack->len)) return false;
        if (n->kind == QEL_DYN_FRAME) {
            if (!lazy_plain_frame(n)) return false;
        } else if (n->kind != QEL_DYN_PROMPT && n->kind != QEL_DYN_LOOP) {
            return false;
        }
    }
    return lazy_plain_frame(baseline) && !(baseline->stack && baseline->stack->len);
}

int qel_shift_capture(QelEvalState *es, uint32_t prompt_id, uint32_t resume_pc, QelContinuation **out) {
    *out = nullptr;
    QelDynNode *p = find_shift_prompt(es, prompt_id);
    if (!p) return -1;
    // The capture ends with the prompt: the extents below it in the frame
    // that holds it (other prompts, winds, tries, markers of invocations
    // under way) lie outside the reset and take no part in any call of the
    // continuation. That frame itself is copied below the prompt's copy,
    // under the namespace in effect at the prompt, for the reset body's code
    // to run in.
    QelDynNode *stop = p->parent;
    QelDynFrame *baseline = nullptr;
    PyObject *baseline_ns = nullptr;
    for (QelDynNode *n = p->parent; n; n = n->parent) {
        if (!baseline_ns && n->ns) baseline_ns = n->ns;
        if (n->kind == QEL_DYN_FRAME) {
            baseline = qel_dyn_as_frame(n);
            break;
        }
    }
    if (!baseline) {
        PyErr_SetString(PyExc_RuntimeError, (p->flags & QEL_DYNF_INVOCATION)
                                                ? "PUSH_SHIFT: no frame below invocation prompt"
                                                : "PUSH_SHIFT: no owning frame below prompt");
        return -1;
    }
    if (p->flags & QEL_DYNF_INVOCATION) {
        // Inside an invoked copy the shift body's end usually hands the very
        // nodes over (qel_continuation_take_live_return): nothing is copied
        // now.
        if (lazy_capturable(es, es->dyn_top, stop, baseline, baseline_ns, p)) {
            es->frame->u.frame.pc = es->pc;
            es->frame->u.frame.acting_pc = es->acting_pc;
            QelContinuation *k = record_for(es, resume_pc, prompt_id);
            if (!k) return -1;
            k->lazy_top = es->dyn_top;
            k->lazy_stop = stop;
            k->lazy_baseline = baseline;
            k->lazy_frame = es->frame;
            k->lazy_pc = es->pc;
            k->lazy_acting_pc = es->acting_pc;
            k->live_prompt_node = p;
            k->live_prompt_node_id = qel_dynnode_id(p);
            *out = k;
            return 0;
        }
    }
    QelContinuation *k = qel_continuation_capture_segment(es, es->dyn_top, stop, resume_pc, prompt_id, baseline,
                                                          baseline_ns, "PUSH_SHIFT: no frame in captured chain");
    if (!k) return -1;
    uint32_t pid = qel_dynnode_id(p);
    if (shift_copy_prompts(k, p, baseline != nullptr) < 0) {
        qel_continuation_free(k);
        return -1;
    }
    k->live_prompt_node = p;
    k->live_prompt_node_id = pid;
    *out = k;
    return 0;
}

int qel_continuation_materialize(QelContinuation *k) {
    if (!k->lazy_top) return 0;
    QelDynNode *top = k->lazy_top, *stop = k->lazy_stop, *p = k->live_prompt_node;
    QelDynFrame *base = k->lazy_baseline, *f = k->lazy_frame;
    lazy_detach(k);
    // The frame that ran the shift is copied as it stood at the capture.
    QelDynFramePayload saved = f->u.frame;
    f->u.frame.pc = k->lazy_pc;
    f->u.frame.acting_pc = k->lazy_acting_pc;
    f->u.frame.resume_kind = nullptr;
    f->u.frame.resume_state = nullptr;
    QelDynNode *copy = capture_copy(top, stop, base, base->ns, "PUSH_SHIFT: no frame in captured chain");
    f->u.frame.pc = saved.pc;
    f->u.frame.acting_pc = saved.acting_pc;
    f->u.frame.resume_kind = saved.resume_kind;
    f->u.frame.resume_state = saved.resume_state;
    if (!copy) return -1;
    k->captured_chain = copy;
    if (shift_copy_prompts(k, p, true) < 0) {
        k->captured_chain = nullptr;
        qel_dynchain_free(copy, nullptr);
        return -1;
    }
    return 0;
}

void qel_continuation_shift_leaves(QelDynNode *shift) {
    QelContinuation *k = shift->u.shift.lazy;
    shift->u.shift.lazy = nullptr;
    if (!k || !k->lazy_top) return;
    // The node may leave while an exception travels: that one stays.
    PyObject *exc = PyErr_GetRaisedException();
    if (qel_continuation_materialize(k) < 0) PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(exc);
}

// Whether the end of the shift body under `shift` may hand the lazy
// record's live nodes over whole: nothing lies between the SHIFT node and
// the record's nodes, the baseline frame sits right on `delim`, no transfer
// is pending, and every node of the run still has the state a copy would
// take (empty segments, plain frames).
static bool take_live_applies(QelEvalState *es, QelDynNode *shift, QelDynNode *delim) {
    QelContinuation *k = shift->u.shift.lazy;
    if (!k || !k->lazy_top || es->goal) return false;
    QelDynFrame *base = k->lazy_baseline;
    if (shift->parent != k->lazy_top || k->lazy_stop != base || base->parent != delim) return false;
    for (QelDynNode *n = k->lazy_top;; n = n->parent) {
        if (n->stack && n->stack->len) return false;
        if (n->kind == QEL_DYN_FRAME && !lazy_plain_frame(n)) return false;
        if (n == base) break;
    }
    return true;
}

// A plain namespace the collector already tracks, which a tracking walk
// would leave as it is; read in line.
static inline bool namespace_tracked(PyObject *ns) {
    return QelNamespace_CheckExact(ns) && ns != reinterpret_cast<PyObject *>(&qel_ns_empty_object) &&
           qel_gc_is_tracked(ns);
}

// Hands the run of the SHIFT node's lazy record (take_live_applies holds)
// to the record as its captured chain; the run already left the chain
// (the baseline frame's parent is cleared by the caller). The run takes the
// form of a copy: flagged as one, no links into the chain it left, its
// namespaces revealed to the collector. The frame that ran the shift body
// gets back the pcs of the capture.
static void take_live_run(QelDynNode *shift) {
    QelContinuation *k = shift->u.shift.lazy;
    QelDynNode *top = k->lazy_top;
    QelDynFrame *f = k->lazy_frame;
    uint32_t pc = k->lazy_pc, acting_pc = k->lazy_acting_pc;
    lazy_detach(k);
    // The live slice leaves with the SHIFT node: no invocation finds it in
    // place any more, so none looks for it down the chain.
    k->live_slice_consumed = 1;
    // What shift_copy_prompts does to a copy is done on the way: the run
    // holds no SHIFT node whose prompt id would follow, and the live prompt
    // has a segment (a condition of the lazy capture), so each prompt only
    // becomes an invocation prompt with an id of its own.
    PyObject *tracked = nullptr;
    for (QelDynNode *n = top; n; n = n->parent) {
        n->flags |= QEL_DYNF_CLONED;
        if (n->stack) n->stack->back = nullptr;
        if (n->ns && n->ns != tracked && !namespace_tracked(n->ns)) QelNamespace_TrackChain(n->ns);
        tracked = n->ns;
        if (n->kind == QEL_DYN_FRAME) {
            n->u.frame.back_frame = nullptr;
            n->u.frame.cache_slot = nullptr;
        } else if (n->kind == QEL_DYN_PROMPT) {
            n->node_id = qel_dynnode_mint_id();
            n->flags |= QEL_DYNF_INVOCATION;
        }
    }
    f->u.frame.pc = pc;
    f->u.frame.acting_pc = acting_pc;
    k->captured_chain = top;
}

// What a hand-over notes of its run for the landing: the registers the run
// gives on top (its first frame, segment and namespace from the top), its
// lowest segment, its frames, and whether the run may keep the links
// between its own nodes (every node holds a namespace and its frames count
// one below the other, as a landing numbers them).
struct RunNotes {
    QelDynFrame *top_frame;
    QelSegment **top_block;
    QelDynNode *low_seg;
    uint32_t frames;
    bool keep;
};

// take_live_run for a run the caller walked (its notes in `notes`, its
// namespaces revealed, its only prompt `p`, already cut from the chain):
// the links between the run's own nodes stay and only its links out are
// cleared, when the notes allow, else every link goes as for a copy.
static inline void take_noted_run(QelDynNode *shift, QelDynNode *p, const RunNotes &notes) {
    QelContinuation *k = shift->u.shift.lazy;
    QelDynNode *top = k->lazy_top;
    QelDynFrame *f = k->lazy_frame, *base = k->lazy_baseline;
    uint32_t pc = k->lazy_pc, acting_pc = k->lazy_acting_pc;
    lazy_detach(k);
    k->live_slice_consumed = 1;
    p->node_id = qel_dynnode_mint_id();
    p->flags |= QEL_DYNF_INVOCATION;
    f->u.frame.pc = pc;
    f->u.frame.acting_pc = acting_pc;
    k->captured_chain = top;
    k->links_kept = 1;
    k->land_frames = notes.frames;
    k->land_base_depth = base->u.frame.depth - 1u;
    k->land_base = base;
    k->land_low_seg = notes.low_seg;
    k->land_top_frame = notes.top_frame;
    k->land_top_block = notes.top_block;
    k->land_top_ns = top->ns;
    if (notes.low_seg) notes.low_seg->stack->back = nullptr;
    base->u.frame.back_frame = nullptr;
    if (!notes.keep || !top->ns || !base->u.frame.depth) qel_continuation_unkeep_links(k);
}

void qel_continuation_unkeep_links(QelContinuation *k) {
    if (!k->links_kept) return;
    k->links_kept = 0;
    for (QelDynNode *n = k->captured_chain; n; n = n->parent) {
        if (n->stack) n->stack->back = nullptr;
        if (n->kind == QEL_DYN_FRAME) n->u.frame.back_frame = nullptr;
    }
}

// Hands the run over (take_live_applies holds): it leaves the chain and the
// SHIFT node sits on `delim`, its stale back link cleared for the
// resynchronisation to stamp anew. The frame that ran the shift body is
// left without saving its pcs: it keeps the capture's.
static void take_live_plain(QelEvalState *es, QelDynNode *shift, QelDynNode *delim) {
    QelDynFrame *base = shift->u.shift.lazy->lazy_baseline;
    shift->parent = delim;
    base->parent = nullptr;
    qel_dyn_clear_unwind_caches(shift, delim);
    es->frame = nullptr;
    QelDynFrame *frame;
    QelSegment **block;
    PyObject *ns;
    qel_dyn_resync_from(delim, &frame, &block, &ns);
    qel_cont_stack_run(es, shift, delim, frame, block, ns);
    if (es->frame) {
        es->code = es->frame->u.frame.code;
        es->pc = es->frame->u.frame.pc;
        es->acting_pc = es->frame->u.frame.acting_pc;
    }
    take_live_run(shift);
}

// A node with nothing of its kind to release (a SHIFT node whose record has
// let it go, a delimited-return marker) goes back to the free list, as
// qel_dynnode_free sends it there.
static inline void recycle_bare_node(QelDynNode *n) {
    QelSegment *seg = n->stack;
    if (seg && (seg != qel_inline_segment(&n->iseg) || seg->len)) {
        qel_dynnode_return_to_freelist(n);
        return;
    }
    if (seg) seg->back = nullptr;
    n->stack = nullptr;
    Py_CLEAR(n->ns);
    if (!qel_dynnode_recycle_cached(n)) PyMem_Free(n);
}

// The hand-over fused with the value's way back (take_live_applies holds
// and `delim` is a delimited-return marker whose invoker is a frame): `v`
// (stolen) lands where the marker's finish puts it, the run goes to the
// record, and the SHIFT node and the marker come off, as the route back to
// the invoker takes them off. 1, or -1 when the value could not be pushed
// (`v` released, nothing else touched).
// `notes`: the run's notes for take_noted_run (its only prompt `p`), or NULL
// for take_live_run.
[[gnu::always_inline]] static inline int hand_over_returning(QelEvalState *es, QelDynNode *shift, QelDynNode *delim,
                                                              PyObject *v, QelDynNode *p, const RunNotes *notes) {
    // What lies below the marker is the chain again. Its registers, found
    // once, also give the segment the marker's finish pushes the value on:
    // the first one below the marker, else the return frame's own.
    QelDynNode *below = delim->parent;
    QelDynFrame *frame = delim->u.delim.frame, *cur;
    QelSegment **block;
    PyObject *ns;
    qel_dyn_resync_all_from(below, &cur, &block, &ns);
    if (qel_stack_push_steal_fast(block ? block : &frame->stack, v) < 0) return -1;
    shift->u.shift.lazy->lazy_baseline->parent = nullptr;
    if (notes) take_noted_run(shift, p, *notes);
    else take_live_run(shift);
    frame->u.frame.pc = delim->u.delim.pc;
    shift->parent = nullptr;
    recycle_bare_node(shift);
    delim->parent = nullptr;
    recycle_bare_node(delim);
    es->dyn_top = below;
    es->block = block;
    es->namespace_ = ns;
    qel_dyn_load_frame(es, cur);
    return 1;
}

// A delimited-return marker through which a value goes back to a frame.
static inline bool returns_to_frame(const QelDynNode *delim) {
    const QelDynDelimPayload &d = delim->u.delim;
    return d.mode == QEL_DELIM_RETURN && d.node == delim && d.frame && d.pc != QEL_DYN_NO_PC;
}

int qel_continuation_take_live_return(QelEvalState *es, QelDynNode *shift, QelDynNode *delim, PyObject *v) {
    if (!take_live_applies(es, shift, delim)) return 0;
    if (!returns_to_frame(delim)) {
        take_live_plain(es, shift, delim);
        return 0;
    }
    return hand_over_returning(es, shift, delim, v, nullptr, nullptr);
}

int qel_continuation_hand_over(QelEvalState *es, QelDynNode *shift, PyObject *v) {
    QelContinuation *k = shift->u.shift.lazy;
    if (!k->lazy_top || es->goal) return 0;
    QelDynFrame *base = k->lazy_baseline;
    QelDynNode *p = k->live_prompt_node;
    QelDynNode *delim = base->parent;
    // The shape the general end of a shift body would find: its prompt,
    // an invocation prompt right on the baseline frame, then the marker.
    if (shift->parent != k->lazy_top || k->lazy_stop != base || p->parent != base || !delim ||
        !(p->flags & QEL_DYNF_INVOCATION) || qel_dynnode_id(p) != shift->u.shift.prompt_node_id ||
        !qel_cont_is_routing_delim(delim) || !returns_to_frame(delim))
        return 0;
    // No other prompt, no finally between the SHIFT node and its prompt, and
    // every node of the run still in the state a copy would take. The walk
    // notes the run for its landing and reveals its namespaces to the
    // collector (which a walk that then gives up leaves revealed: a
    // capture's copy would have revealed them too).
    RunNotes notes = {nullptr, nullptr, nullptr, 0, true};
    PyObject *tracked = nullptr;
    uint32_t last_depth = 0;
    for (QelDynNode *n = k->lazy_top;; n = n->parent) {
        if (QelSegment *seg = n->stack) {
            if (seg->len) return 0;
            if (!notes.top_block) notes.top_block = &n->stack;
            notes.low_seg = n;
        }
        if (n->ns != tracked) {
            if (n->ns && !namespace_tracked(n->ns)) QelNamespace_TrackChain(n->ns);
            tracked = n->ns;
        }
        if (n->kind == QEL_DYN_FRAME) {
            if (!lazy_plain_frame(n)) return 0;
            if (!notes.top_frame) notes.top_frame = qel_dyn_as_frame(n);
            notes.keep &= !notes.frames || n->u.frame.depth + 1u == last_depth;
            last_depth = n->u.frame.depth;
            notes.frames++;
            if (n == base) break;
        } else if (n->kind != QEL_DYN_LOOP && n != p) {
            return 0;
        } else {
            notes.keep &= n->ns != nullptr;
        }
    }
    return hand_over_returning(es, shift, delim, v, p, &notes);
}

int qel_capture_cc(QelEvalState *es, QelContinuation **out) {
    *out = nullptr;
    // The chain of a drive of its own ends at its root frame: the block is
    // looked for above it, and the capture goes down to it, root included.
    // A frame standing for a demand drive's root (a special method or a
    // property's getter run for its site) ends the search as well: the
    // drive it stands for has no block below it.
    QelDynNode *cc = es->dyn_top;
    while (cc && cc->kind != QEL_DYN_CC && !qel_dyn_is_drive_root(cc) && !qel_dyn_is_demand_root(cc))
        cc = cc->parent;
    if (!cc || cc->kind != QEL_DYN_CC) {
        PyErr_SetString(PyExc_RuntimeError, "CAPTURE_CC: no CC block on dynamic chain");
        return -1;
    }
    if (!cc->parent) {
        PyErr_SetString(PyExc_RuntimeError, "CAPTURE_CC: CC block has no parent");
        return -1;
    }
    QelDynNode *stop = cc->parent;
    while (stop && !qel_dyn_is_drive_root(stop)) stop = stop->parent;
    if (stop) stop = stop->parent;
    QelContinuation *k = qel_continuation_capture_segment(es, cc->parent, stop, cc->u.cc.resume_pc,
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

// `interp`: the interpreter of the running thread when the caller knows it
// (the object is then tracked without looking it up), else NULL.
static PyObject *cont_new(PyTypeObject *type, QelContinuation *k, PyInterpreterState *interp) {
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
    if (interp) qel_gc_track_in(interp, reinterpret_cast<PyObject *>(self));
    else PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    return reinterpret_cast<PyObject *>(self);
}

static void cont_obj_freelist_drain(void) {
    while (QelPyContinuation *self = cont_obj_freelist) {
        cont_obj_freelist = reinterpret_cast<QelPyContinuation *>(self->captured);
        PyObject_GC_Del(self);
    }
    cont_obj_freecount = 0;
}

PyObject *QelPyContinuation_New(QelContinuation *k) { return cont_new(&QelPyContinuationType.type, k, nullptr); }
PyObject *QelPyDelimitedContinuation_New(QelContinuation *k) {
    return cont_new(&QelPyDelimitedContinuationType.type, k, nullptr);
}
PyObject *qel_cont_wrap_delimited(QelEvalState *es, QelContinuation *k) {
    PyInterpreterState *interp = es->tstate ? es->tstate->interp : nullptr;
    PyObject *spare = es->spare_continuation;
    if (!spare || !interp) return cont_new(&QelPyDelimitedContinuationType.type, k, interp);
    // The spare object, its one reference now the caller's.
    es->spare_continuation = nullptr;
    QelPyContinuation *self = reinterpret_cast<QelPyContinuation *>(spare);
    QelContinuation *old = self->captured;
    self->captured = k;
    if (old) qel_continuation_free(old);
    qel_gc_track_in(interp, spare);
    return spare;
}

static int cont_clear(PyObject *self) {
    QelPyContinuation *c = reinterpret_cast<QelPyContinuation *>(self);
    QelContinuation *k = c->captured;
    c->captured = nullptr;
    qel_continuation_free(k);
    return 0;
}

static void cont_dealloc(PyObject *self) {
    // A cleared object may have been untracked already.
    if (qel_gc_is_tracked(self)) qel_gc_untrack(self);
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

void qel_continuation_raise_dead(void) { raise_dead(); }

static bool token_dead(QelContinuation *k) { return !k->token_ref || k->token_ref->live_depth == 0; }

// The capturing context has finished: it died, or was cleared or recycled
// for another computation (it then holds another token). Its undelimited
// continuations are not re-entered, so nothing of a finished computation is
// reused.
static bool context_finished(QelContinuation *k) {
    QelContext *ctx = k->ctx_ref;
    return !ctx || (ctx->flags & QEL_CTX_DEAD) || ctx->token != k->token_ref;
}

// A record captured on another thread is refused: its chain shares
// namespaces and cells with a computation that thread may be running.
static bool other_thread(QelEvalState *es, QelContinuation *k) {
    if (k->thread_ident == qel_cont_thread_ident(es)) return false;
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

// Resumes the record of `self` with `value` (borrowed), the step both call
// paths share. `last`: the caller holds the only reference to `self` and
// releases it after the call, so nothing can invoke the record again.
[[gnu::always_inline]] static inline QelOpResult cont_apply(QelEvalState *es, PyObject *self, PyObject *value, bool last) {
    QelContinuation *k = reinterpret_cast<QelPyContinuation *>(self)->captured;
    if (!k) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "continuation has no captured state");
        return qel_op_result(QEL_RES_RAISE);
    }
    k->last_call = 0;
    if (other_thread(es, k)) return qel_op_result(QEL_RES_RAISE);
    bool delimited = Py_IS_TYPE(self, &QelPyDelimitedContinuationType.type);
    // An undelimited continuation re-enters the context that captured it,
    // which must still be running; a delimited one runs its own copy above
    // its caller, whatever became of that context.
    if (!delimited && (context_finished(k) || token_dead(k))) {
        raise_dead();
        return qel_op_result(QEL_RES_RAISE);
    }
    if (delimited || k->token_ref == QelEvalState_Token(es)) {
        int r = last ? qel_invoke_continuation_last(es, k, value, self)
                     : qel_invoke_continuation(es, k, value, self);
        if (r < 0) return qel_op_result(QEL_RES_RAISE);
        return qel_op_result(QEL_RES_NORMAL);
    }
    continuation_raise_apply(reinterpret_cast<PyObject *>(k->token_ref), self, value);
    return qel_op_result(QEL_RES_RAISE);
}

static QelOpResult qel_vinstall_continuation(QelEvalState *es, PyObject *self, PyObject *const *args,
                                             Py_ssize_t nargs, PyObject *kwnames, int tail_call) {
    (void)tail_call;
    OwnObj value = OwnObj::steal(QelValues_PackVector(args, nargs, kwnames));
    if (!value) return qel_op_result(QEL_RES_RAISE);
    // The mark of a caller that drops the only reference after the call
    // holds for this invocation only.
    QelContinuation *k = reinterpret_cast<QelPyContinuation *>(self)->captured;
    bool last = k && k->last_call && Py_REFCNT(self) == 1;
    return cont_apply(es, self, value.get(), last);
}

QelOpResult qel_cont_call_window(QelEvalState *es, size_t window) {
    // The window leaves the segment first, as a call body's spill takes it:
    // what the invocation pushes may land on the same segment.
    PyObject *w[QEL_CONT_CALL_WINDOW_MAX];
    QelSegment *seg = *es->block;
    seg->len -= window;
    PyObject *const *src = seg->objs + seg->len;
    static_assert(QEL_CONT_CALL_WINDOW_MAX == 4, "the window is copied slot by slot");
    w[0] = src[0];
    if (window > 1) w[1] = src[1];
    if (window > 2) w[2] = src[2];
    if (window > 3) w[3] = src[3];
    PyObject *self = w[0];
    size_t nargs = window - 1;
    // The window's reference is the only one: the call is the last.
    bool last = Py_REFCNT(self) == 1;
    PyObject *packed = nullptr;
    PyObject *value = nargs == 0 ? Py_None : w[1];
    if (nargs > 1) {
        packed = QelValues_PackVector(w + 1, static_cast<Py_ssize_t>(nargs), nullptr);
        value = packed;
    }
    QelOpResult res = value ? cont_apply(es, self, value, last) : qel_op_result(QEL_RES_RAISE);
    Py_XDECREF(packed);
    // A resumption continues at the pc of a plain code frame only; anything
    // else to run first goes through the prologue.
    if (res.kind == QEL_RES_NORMAL) {
        QelDynFrame *f = es->frame;
        if (es->goal || !f || !f->u.frame.code || f->u.frame.resume_kind) res = qel_op_result(QEL_RES_REPROLOGUE);
    }
    for (size_t i = window; i-- > 1;) Py_DECREF(w[i]);
    // A delimited continuation whose last call spent its record in this
    // drive's context, held by nothing but the window now, is kept for the
    // drive's next capture instead of freed (it can be told from a freed
    // one by nothing: it is no longer tracked, and no one holds it).
    QelContinuation *k = reinterpret_cast<QelPyContinuation *>(self)->captured;
    if (last && !es->spare_continuation && Py_REFCNT(self) == 1 &&
        Py_IS_TYPE(self, &QelPyDelimitedContinuationType.type) && k && k->spent && !k->captured_chain &&
        !k->lazy_top && es->ctx && k->ctx_ref == es->ctx && k->token_ref == es->ctx->token) {
        qel_gc_untrack(self);
        es->spare_continuation = self;
        return res;
    }
    Py_DECREF(self);
    return res;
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
