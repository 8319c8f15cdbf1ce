// GEN nodes and generator spans. A generator body has no stack of its own:
// its frames and extents form a span of nodes above a GEN node. Between steps
// the span is parked in the node (`active` is its top, the node has no
// parent); a consumer's step installs it onto the consumer's chain, a yield
// freezes it back, and the end of the body tears it down. Two shortcuts live
// here too: a yield from the innermost of a stack of delegating generators
// goes straight to the outermost consumer, and a span a compiled for-each
// steps stays spliced on the loop's node between steps. The node counts its
// own holds: the span's (taken at creation, standing for the first
// installation, re-taken by every later one) and the generator object's.
#include "dynchain.h"
#include "dynchain/dyn_gen_linger.h"

#include "bytecode.h"
#include "eval/eval_state.h"
#include "evaluated.h"
#include "iter.h"
#include "stack.h"

QelDynNode *qel_dyngen_new(PyObject *owner) {
    QelDynNode *node = qel_dynnode_alloc(QEL_DYN_GEN, nullptr, QEL_DYNCAP_RAISE_HANDLER);
    if (!node) return nullptr;
    node->u.gen.owner = owner;
    node->u.gen.refcount = 1;
    node->u.gen.base_depth = 0xFFFF;
    return node;
}

void qel_dyngen_acquire(QelDynNode *gen) {
    if (gen) gen->u.gen.refcount++;
}

// Takes the keepalive reference out of the node (NULL when it holds none).
// The caller releases it last: the owner going may release the node.
static PyObject *gen_take_keepalive(QelDynNode *gen) { return qel_gen_take_keepalive(gen); }

// A node that is installed somewhere (nothing parked) and loses a hold while
// others remain was let go by the chain it sat on, or by its owner: the
// keepalive that tied the owner to that chain goes too, so that an abandoned
// chain cannot keep the generator alive through its own node.
void qel_dyngen_release(QelDynNode *gen) {
    if (!gen) return;
    if (gen->u.gen.refcount == 0) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyngen_release: refcount underflow");
        return;
    }
    if (--gen->u.gen.refcount == 0) {
        qel_dyngen_free(gen);
        return;
    }
    if (gen->u.gen.active) return;
    PyObject *keep = gen_take_keepalive(gen);
    Py_XDECREF(keep);
}

// Frees the parked span (from `active` down to, not including, the GEN
// node), drops a keepalive reference to the owner and recycles the node.
void qel_dyngen_free(QelDynNode *gen) {
    if (!gen) return;
    // Delegates' spans left in this one go back to their own nodes first, so
    // that each is let go as its generator lets go of it.
    qel_dyn_gen_unpass(gen);
    QelDynNode *active = gen->u.gen.active;
    gen->u.gen.active = nullptr;
    qel_dynchain_free(active, gen);
    PyObject *keep = gen_take_keepalive(gen);
    gen->u.gen.owner = nullptr;
    gen->parent = nullptr;
    qel_dynnode_return_to_freelist(gen);
    Py_XDECREF(keep);
}

QelDynNode *qel_dyn_find_gen(QelEvalState *es) {
    for (QelDynNode *n = es ? es->frame : nullptr; n; n = n->parent) {
        if (n->kind == QEL_DYN_GEN) return n;
    }
    return nullptr;
}

// Loads the chain top and the frame, block and namespace registers from
// `regs`, flushing the pcs of the frame left.
void qel_live_regs_apply(QelEvalState *es, const QelLiveRegs *regs) {
    es->dyn_top = regs->top;
    if (regs->frame != es->frame) {
        if (es->frame) {
            es->frame->u.frame.pc = es->pc;
            es->frame->u.frame.acting_pc = es->acting_pc;
        }
        es->frame = regs->frame;
        es->code = regs->frame ? regs->frame->u.frame.code : nullptr;
        es->pc = regs->frame ? regs->frame->u.frame.pc : 0;
        es->acting_pc = regs->frame ? regs->frame->u.frame.acting_pc : 0;
    }
    es->block = regs->block;
    es->namespace_ = regs->ns;
}

static inline uint16_t host_depth(QelEvalState *es) { return es->frame ? es->frame->u.frame.depth : 0; }

static void gen_keepalive(QelDynNode *gen) { qel_dyn_gen_hold_owner(gen); }

// The span's current frame denies suspension exactly when the host frame did.
static void gen_copy_deny(QelEvalState *es, QelDynFrame *host_frame) {
    if (es->frame) qel_gen_copy_deny(es->frame, host_frame);
}

// A span holding delegates' spans resumes their innermost frame directly:
// the frame each delegation waits in denies suspension as the host frame
// does, as the installations level by level would have made it. The frames
// already agree when the innermost one does (each installation makes them
// agree), so the walk is made only on a change.
static void gen_copy_deny_passed(QelEvalState *es, QelDynNode *gen, QelDynFrame *host_frame) {
    uint32_t deny = qel_gen_host_deny(host_frame);
    if (!es->frame || (es->frame->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND) == deny) return;
    for (QelDynNode *n = es->dyn_top; n && n != gen; n = n->parent) {
        if (n->kind != QEL_DYN_GEN || !n->u.gen.host.frame) continue;
        QelDynFrame *f = n->u.gen.host.frame;
        f->u.frame.frame_flags = (f->u.frame.frame_flags & ~(uint32_t)QEL_FRAME_DENY_SUSPEND) | deny;
    }
}

// Points the span's bottom node at the host position (its links may name
// nodes of an earlier host, long gone) and gives the GEN node the host's
// namespace when it has none.
static void gen_stamp_bottom(QelEvalState *es, QelDynNode *gen, QelDynNode *bottom) {
    if (bottom->kind == QEL_DYN_FRAME) bottom->u.frame.back_frame = es->frame;
    if (bottom->stack) bottom->stack->back = es->block;
    if (!gen->ns && es->namespace_) gen->ns = Py_NewRef(es->namespace_);
}

// The bottom node of the span that `from` lies in, or NULL when walking down
// from it does not reach `gen`.
static QelDynNode *span_bottom(QelDynNode *from, QelDynNode *gen) {
    for (QelDynNode *n = from; n; n = n->parent) {
        if (n->parent == gen) return n;
        if (n == gen) return nullptr;
    }
    return nullptr;
}

int qel_dyn_gen_install_bootstrap(QelEvalState *es, QelDynNode *gen, QelDynNode *chain_head) {
    if (!es || !gen) {
        PyErr_SetString(PyExc_RuntimeError, "NULL es or gen for gen_install_bootstrap");
        return -1;
    }
    if (!chain_head) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_gen_install_bootstrap: empty source chain");
        return -1;
    }
    size_t count = 0;
    QelDynNode *bottom = nullptr;
    for (QelDynNode *n = chain_head; n != gen; n = n->parent) {
        if (!n) {
            PyErr_SetString(PyExc_RuntimeError, "qel_dyn_gen_install_bootstrap: GEN not on source chain");
            return -1;
        }
        if (n->kind == QEL_DYN_FRAME) count++;
        bottom = n;
    }
    uint16_t depth = host_depth(es);
    if ((size_t)depth + count > es->recursion_limit) return qel_eval_recursion_error();
    qel_dyn_renumber_frames_counted(chain_head, gen, depth, count);
    gen->u.gen.base_depth = depth;
    gen->u.gen.nframes = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);

    QelDynFrame *host_frame = es->frame;
    qel_gen_regs_record(es, &gen->u.gen.host);
    if (bottom) gen_stamp_bottom(es, gen, bottom);
    gen->parent = es->dyn_top;
    qel_dyn_commit_dyn_top(es, chain_head);
    gen_keepalive(gen);
    gen_copy_deny(es, host_frame);
    return 0;
}

// Swaps a TRY or FINALLY node's saved handled exception with the current
// one: inside a drive that is the thread's handled exception, outside one
// the context's saved state, which the next drive makes current.
static void swap_handled(QelEvalState *es, QelExcState *saved, bool in_drive) {
    QelExcState cur;
    QelExc_Init(&cur);
    if (in_drive) {
        QelExc_Fetch(&cur);
        QelExc_Install(saved);
    } else {
        QelExc_Move(&cur, &es->ctx->exc_info);
        QelExc_Move(&es->ctx->exc_info, saved);
    }
    QelExc_Move(saved, &cur);
}

// The saved exception state of a TRY or FINALLY node.
static QelExcState *node_saved_exc(QelDynNode *n, uint8_t **saved_flag, uint8_t **frozen_flag) {
    if (n->kind == QEL_DYN_TRY) {
        *saved_flag = &n->u.try_.exc_saved;
        *frozen_flag = &n->u.try_.exc_frozen;
        return &n->u.try_.saved;
    }
    if (n->kind == QEL_DYN_FINALLY) {
        *saved_flag = &n->u.finally_.exc_saved;
        *frozen_flag = &n->u.finally_.exc_frozen;
        return &n->u.finally_.saved;
    }
    return nullptr;
}

// Parks the state of one span node for a freeze; true when it had some.
static bool freeze_node_state(QelEvalState *es, QelDynNode *n, bool in_drive) {
    uint8_t *saved_flag, *frozen_flag;
    QelExcState *saved = node_saved_exc(n, &saved_flag, &frozen_flag);
    if (saved) {
        if (!*saved_flag || *frozen_flag) return false;
        swap_handled(es, saved, in_drive);
        *frozen_flag = 1;
        return true;
    }
    if (n->kind == QEL_DYN_PARAM) {
        qel_dyn_param_unwind(es, n);
        return true;
    }
    return false;
}

// Re-installs the parked state of one span node; -1 when a parameter
// binding cannot be entered again.
static int install_node_state(QelEvalState *es, QelDynNode *n, bool in_drive) {
    uint8_t *saved_flag, *frozen_flag;
    QelExcState *saved = node_saved_exc(n, &saved_flag, &frozen_flag);
    if (saved) {
        if (*frozen_flag) {
            swap_handled(es, saved, in_drive);
            *frozen_flag = 0;
        }
        return 0;
    }
    if (n->kind == QEL_DYN_PARAM) return qel_dyn_param_wind(es, n);
    return 0;
}

// The nodes of a span kept on the native stack while their state is
// re-installed; a longer span takes a heap array.
static constexpr size_t QEL_SPAN_LOCAL_NODES = 128;

// The nodes from `node` down to the end of its span (`stop`, else the first
// GEN node, or the chain's end), deepest first, in `local` when they fit,
// else in a new array; NULL with MemoryError. A span holding delegates'
// spans is walked to its own node `stop`, past theirs.
static QelDynNode **span_nodes_deepest_first(QelDynNode *node, QelDynNode *stop, QelDynNode **local,
                                             size_t *count) {
    size_t n = 0;
    for (QelDynNode *p = node; p && p != stop && (stop || p->kind != QEL_DYN_GEN); p = p->parent) n++;
    *count = n;
    QelDynNode **nodes = n <= QEL_SPAN_LOCAL_NODES ? local : PyMem_New(QelDynNode *, n);
    if (!nodes) {
        PyErr_NoMemory();
        return nullptr;
    }
    size_t i = n;
    for (QelDynNode *p = node; i > 0; p = p->parent) nodes[--i] = p;
    return nodes;
}

// Re-installs the parked state of the span's nodes, deepest first; resuming
// a generator allocates nothing unless its span is unusually deep.
static int gen_install_span_state(QelEvalState *es, QelDynNode *node, bool in_drive, QelDynNode *stop = nullptr) {
    QelDynNode *local[QEL_SPAN_LOCAL_NODES];
    size_t count;
    QelDynNode **nodes = span_nodes_deepest_first(node, stop, local, &count);
    if (!nodes) return -1;
    int rc = 0;
    for (size_t i = 0; i < count; i++) {
        if (install_node_state(es, nodes[i], in_drive) == 0) continue;
        // The nodes below the failing one were installed already: they are
        // parked again, topmost first as a freeze does.
        PyObject *exc = PyErr_GetRaisedException();
        for (size_t j = i; j-- > 0;) freeze_node_state(es, nodes[j], in_drive);
        PyErr_SetRaisedException(exc);
        rc = -1;
        break;
    }
    if (nodes != local) PyMem_Free(nodes);
    return rc;
}

int qel_dyn_gen_install_span(QelEvalState *es, QelDynNode *node) {
    return gen_install_span_state(es, node, es->frame != nullptr);
}

int qel_dyn_gen_frozen_needs_install_es(QelEvalState *es, QelDynNode *gen) {
    if (!es || !gen || !gen->u.gen.active) return 0;
    return qel_dyn_reaches(es, gen) ? 0 : 1;
}

// What a freeze already knows of the lower part of the span: the nodes from
// `end` down have no state to park, hold `frames` frames and end in
// `bottom`.
struct GenKnownPart {
    QelDynNode *end;
    size_t frames;
    QelDynNode *bottom;
};

// Records what a parked span holds: its frame count and whether any node
// has parked state to re-install.
static void gen_park_counts(QelDynNode *gen, size_t frames, bool installs) {
    gen->u.gen.nframes = static_cast<uint16_t>(frames > 0xFFFF ? 0xFFFF : frames);
    if (installs) {
        gen->flags |= QEL_DYNF_GEN_INSTALLS;
    } else {
        gen->flags &= ~(uint32_t)QEL_DYNF_GEN_INSTALLS;
    }
}

// The parked bottom keeps no links into the chain it leaves; the next
// installation stamps it to its new host.
static void gen_park_unlink_bottom(QelDynNode *bottom) {
    if (!bottom) return;
    if (bottom->kind == QEL_DYN_FRAME) bottom->u.frame.back_frame = nullptr;
    if (bottom->stack) bottom->stack->back = nullptr;
}

// The end of every park: while parked the host registers are unused, so
// their top names the span's bottom node, which keeps no links into the chain
// it leaves and which the next installation stamps; then the installation's
// hold goes, with the keepalive it took. An orphaned node's parked span can
// never be stepped again: its hold goes as an owner's would, which frees it.
// `ns` (owned, may be NULL) is the namespace the node let go of; it and the
// holds are released last, once the node is parked: their release may run
// host code.
static void gen_park_finish(QelDynNode *gen, QelDynNode *bottom, PyObject *ns) {
    gen->u.gen.host.top = bottom;
    gen_park_unlink_bottom(bottom);
    PyObject *keep = nullptr;
    if (gen->u.gen.owner || (gen->flags & QEL_DYNF_GEN_ORPHAN)) {
        keep = gen_take_keepalive(gen);
        qel_dyngen_release(gen);
    }
    Py_XDECREF(ns);
    Py_XDECREF(keep);
}

// The freeze proper; `in_drive` says where handled exceptions are parked
// from (see swap_handled). `held` is QEL_DYNF_GEN_HOLDS_PASSED when the span
// carries delegates' spans left installed in it, else 0. With `known` only
// the nodes above its end are walked.
static int gen_freeze(QelEvalState *es, QelDynNode *gen, bool in_drive, uint32_t held = 0,
                      const GenKnownPart *known = nullptr) {
    if (!es->dyn_top) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_gen_freeze: no dyn_top");
        return -1;
    }
    gen->flags = (gen->flags & ~(uint32_t)(QEL_DYNF_GEN_PASSED | QEL_DYNF_GEN_HOLDS_PASSED |
                                           QEL_DYNF_GEN_PASS_LIVE)) |
                 held;
    QelDynNode *below = gen->parent;
    gen->parent = nullptr;
    gen->u.gen.active = es->dyn_top;
    qel_gen_regs_record(es, &gen->u.gen.frozen);

    size_t frames = 0;
    bool installs = false;
    QelDynNode *bottom = nullptr;
    QelDynNode *end = known ? known->end : gen;
    for (QelDynNode *n = es->dyn_top; n && n != end; n = n->parent) {
        if (n->kind == QEL_DYN_FRAME) frames++;
        if (freeze_node_state(es, n, in_drive)) installs = true;
        bottom = n;
    }
    if (known) {
        frames += known->frames;
        bottom = known->bottom;
    }
    gen_park_counts(gen, frames, installs);
    Py_CLEAR(gen->ns);

    QelLiveRegs *host = &gen->u.gen.host;
    if (below == host->top && host->frame) {
        qel_live_regs_apply(es, host);
    } else {
        qel_dyn_commit_dyn_top(es, below);
    }
    gen_park_finish(gen, bottom, nullptr);
    return 0;
}

int qel_dyn_gen_freeze(QelEvalState *es, QelDynNode *gen) { return gen_freeze(es, gen, true); }

// An installed span that holds delegates' spans with no parked state in any
// node keeps what the next passed yield of its innermost delegate needs:
// while it runs, everything below that delegate's GEN node stays as it is
// (each level waits in its YIELD_FROM on the level above; only the innermost
// body's end or failure changes a level, and it takes that body's node with
// it). The registers parked at the freeze are unused while installed: the
// span's frozen top names the innermost delegate's GEN node and the frozen
// frame the bottom, the frame count is that of the part below the innermost
// delegate's node, and that node's frozen top names this one.
static void gen_pass_arm(QelDynNode *gen, QelDynNode *top, QelDynNode *bottom) {
    if (bottom->kind != QEL_DYN_FRAME) return;
    size_t top_frames = 0;
    QelDynNode *inner = top;
    for (; inner && inner != gen && inner->kind != QEL_DYN_GEN; inner = inner->parent) {
        if (inner->kind == QEL_DYN_FRAME) top_frames++;
    }
    if (!inner || inner == gen || !(inner->flags & QEL_DYNF_GEN_PASSED) || top_frames > gen->u.gen.nframes) return;
    gen->u.gen.frozen.top = inner;
    gen->u.gen.frozen.frame = qel_dyn_as_frame(bottom);
    gen->u.gen.nframes = static_cast<uint16_t>(gen->u.gen.nframes - top_frames);
    inner->u.gen.frozen.top = gen;
    gen->flags |= QEL_DYNF_GEN_PASS_LIVE;
}

int qel_dyn_gen_install(QelEvalState *es, QelDynNode *gen) {
    QelDynNode *top = gen->u.gen.active;
    if (!top) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_gen_install: GEN has no active frame");
        return -1;
    }
    QelLiveRegs *frozen = &gen->u.gen.frozen;
    QelDynNode *bottom = gen->u.gen.host.top;
    bool had_installs = (gen->flags & QEL_DYNF_GEN_INSTALLS) != 0;
    if (!bottom || bottom->parent != gen) {
        bottom = span_bottom(frozen->frame ? static_cast<QelDynNode *>(frozen->frame) : top, gen);
    }
    if (!bottom) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_gen_install: frozen frame is not in the GEN's span");
        return -1;
    }
    uint16_t depth = host_depth(es);
    if ((size_t)depth + gen->u.gen.nframes > es->recursion_limit) return qel_eval_recursion_error();
    if (depth != gen->u.gen.base_depth) {
        qel_dyn_renumber_frames(top, gen, depth);
        gen->u.gen.base_depth = depth;
    }
    bool in_drive = es->frame != nullptr;
    if (gen->flags & QEL_DYNF_GEN_INSTALLS) {
        QelDynNode *stop = (gen->flags & QEL_DYNF_GEN_HOLDS_PASSED) ? gen : nullptr;
        if (gen_install_span_state(es, top, in_drive, stop) < 0) return -1;
        gen->flags &= ~(uint32_t)QEL_DYNF_GEN_INSTALLS;
    }

    QelDynFrame *host_frame = es->frame;
    qel_gen_regs_record(es, &gen->u.gen.host);
    gen_stamp_bottom(es, gen, bottom);
    gen->parent = es->dyn_top;
    gen->u.gen.refcount++;
    gen->u.gen.active = nullptr;
    uint32_t held = gen->flags & QEL_DYNF_GEN_HOLDS_PASSED;
    gen->flags &= ~(uint32_t)QEL_DYNF_GEN_HOLDS_PASSED;
    if (frozen->top == top && frozen->frame) {
        qel_live_regs_apply(es, frozen);
    } else {
        qel_dyn_commit_dyn_top(es, top);
    }
    frozen->top = nullptr;
    gen_keepalive(gen);
    if (held) {
        gen_copy_deny_passed(es, gen, host_frame);
        if (!had_installs) gen_pass_arm(gen, top, bottom);
    }
    gen_copy_deny(es, host_frame);
    if (es->frame && es->frame->u.frame.resume_kind) return 0;
    // The value of the yield the body is suspended in.
    if (!es->block || qel_stack_push_ref_fast(es->block, Py_None) < 0) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "qel_dyn_gen_install: no value stack");
        // The span goes back to where it was parked from.
        PyObject *exc = PyErr_GetRaisedException();
        gen_freeze(es, gen, in_drive, held);
        PyErr_SetRaisedException(exc);
        return -1;
    }
    return 0;
}

int qel_dyn_teardown_gen_exhausted(QelEvalState *es) {
    QelDynNode *top = es->dyn_top;
    if (!top || top->kind != QEL_DYN_FRAME) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_teardown_gen_exhausted: dyn_top is not a frame");
        return -1;
    }
    QelDynNode *gen = top->parent;
    if (!gen || gen->kind != QEL_DYN_GEN) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_teardown_gen_exhausted: frame parent is not GEN");
        return -1;
    }
    QelEvalState_FlushLiveRegsToFrame(es);
    qel_dyn_commit_dyn_top(es, gen->parent);
    gen->parent = nullptr;
    top->parent = nullptr;
    qel_dynchain_free(top, nullptr);
    Py_CLEAR(gen->ns);
    PyObject *keep = gen_take_keepalive(gen);
    qel_dyngen_release(gen);
    Py_XDECREF(keep);
    return 0;
}

void qel_dyn_finish_flattened_gen(QelEvalState *es, QelDynNode *gen) {
    PyObject *owner = gen->u.gen.owner;
    QelIterSlots *slots;
    if (owner && QelIter_CheckSlots(owner, &slots) && slots->qi_finish) slots->qi_finish(owner, 1);
    PyObject *exc = PyErr_GetRaisedException();
    qel_dyn_commit_dyn_top(es, gen->parent);
    gen->parent = nullptr;
    Py_CLEAR(gen->ns);
    PyObject *keep = gen_take_keepalive(gen);
    qel_dyngen_release(gen);
    Py_XDECREF(keep);
    PyErr_SetRaisedException(exc);
}

// ---------------------------------------------------------------------------
// Yields passed straight through delegations
//
// A compiled generator delegating to another with YIELD_FROM has its
// delegate's span spliced on top of its YIELD_FROM node while a step runs.
// When the innermost body of such a stack yields, the yield is passed to the
// outermost generator's consumer at once: the whole stack is frozen as the
// outermost span, the delegations left as the running step has them, and the
// next step of the outermost generator resumes the innermost body directly.
// Nothing can tell the two states apart while only the outermost generator
// is stepped; anything that reaches a delegate (a step, throw or close of
// it, its teardown) or throws into or closes the outermost first parks every
// level in its own node (qel_dyn_gen_unpass), which gives exactly the state
// a yield passed level by level leaves.

static inline QelPyAsyncGen *gen_agen(QelDynNode *gen) {
    PyObject *owner = gen->u.gen.owner;
    if (!owner || !QelAsyncGen_Check(owner)) return nullptr;
    QelPyAsyncGen *ag = reinterpret_cast<QelPyAsyncGen *>(owner);
    return ag->gen == gen ? ag : nullptr;
}

// Whether the YIELD_FROM node `recv` delegates to the generator of `gen`
// and waits on the step that installed its span, with nothing pending.
static bool gen_delegation_in_step(QelDynNode *recv, QelDynNode *gen) {
    if (!recv || recv->kind != QEL_DYN_YIELD_FROM || (gen->flags & QEL_DYNF_GEN_ORPHAN)) return false;
    const QelDynYieldFromPayload *y = &recv->u.yield_from;
    PyObject *owner = gen->u.gen.owner;
    if (y->kind != QEL_YF_QEL_ITER || !owner || y->delegate != owner || y->req.iter != owner ||
        y->req.mode != QEL_IREQ_MODE_STEP || y->pending_action != QEL_YF_STEP || y->pending_arg ||
        y->pending_arg_type || y->inflight || y->resume || gen->u.gen.host.top != recv) {
        return false;
    }
    QelPyAsyncGen *ag = gen_agen(gen);
    return ag && ag->in_progress;
}

// The GEN node of the generator whose frame holds the YIELD_FROM node
// `recv`, when that frame is the one the delegate was installed from, a code
// frame with no step armed, and the generator's own span is spliced.
static QelDynNode *gen_delegator(QelDynNode *recv, QelDynNode *gen) {
    QelDynFrame *frame = gen->u.gen.host.frame;
    if (!frame || frame->u.frame.resume_kind || !frame->u.frame.code) return nullptr;
    bool frame_seen = false;
    for (QelDynNode *n = recv->parent; n; n = n->parent) {
        if (n == frame) frame_seen = true;
        if (n->kind == QEL_DYN_GEN) {
            if (!frame_seen || !n->parent || (n->flags & QEL_DYNF_GEN_ORPHAN)) return nullptr;
            QelPyAsyncGen *ag = gen_agen(n);
            return ag && ag->in_progress ? n : nullptr;
        }
        if (n->kind == QEL_DYN_FRAME && n != frame) return nullptr;
    }
    return nullptr;
}

// The delegator `gen_pass_arm` armed for the innermost delegate `gen`, or
// NULL.
static inline QelDynNode *gen_armed_outer(QelDynNode *gen) {
    if (!(gen->flags & QEL_DYNF_GEN_PASSED)) return nullptr;
    QelDynNode *outer = gen->u.gen.frozen.top;
    if (!outer || outer->kind != QEL_DYN_GEN || !(outer->flags & QEL_DYNF_GEN_PASS_LIVE) ||
        outer->u.gen.frozen.top != gen || outer->u.gen.active || !outer->parent) {
        return nullptr;
    }
    return outer;
}

QelDynNode *qel_dyn_gen_pass_target(QelEvalState *es, QelDynNode *gen) {
    if (es->pending_value || es->goal || qel_eval_error_pending(es)) return gen;
    if (QelDynNode *outer = gen_armed_outer(gen)) return outer;
    QelDynNode *target = gen;
    for (QelDynNode *g = gen; gen_delegation_in_step(g->parent, g);) {
        QelDynNode *outer = gen_delegator(g->parent, g);
        if (!outer) break;
        g->flags |= QEL_DYNF_GEN_PASSED;
        target = g = outer;
    }
    return target;
}

int qel_dyn_gen_freeze_passed(QelEvalState *es, QelDynNode *gen, QelDynNode *outer) {
    if (gen_armed_outer(gen) == outer) {
        GenKnownPart known = {gen, outer->u.gen.nframes, outer->u.gen.frozen.frame};
        return gen_freeze(es, outer, true, QEL_DYNF_GEN_HOLDS_PASSED, &known);
    }
    return gen_freeze(es, outer, true, QEL_DYNF_GEN_HOLDS_PASSED);
}

// Counts the frames of the span from `top` down to `gen`, notes whether any
// node of it has parked state to re-install, and unlinks its bottom from the
// chain below, as a freeze does.
static QelDynNode *gen_park_stats(QelDynNode *gen, QelDynNode *top) {
    size_t frames = 0;
    bool installs = false;
    QelDynNode *bottom = nullptr;
    for (QelDynNode *n = top; n && n != gen; n = n->parent) {
        if (n->kind == QEL_DYN_FRAME) frames++;
        uint8_t *saved_flag, *frozen_flag;
        if (node_saved_exc(n, &saved_flag, &frozen_flag)) {
            if (*frozen_flag) installs = true;
        } else if (n->kind == QEL_DYN_PARAM) {
            installs = true;
        }
        bottom = n;
    }
    gen_park_counts(gen, frames, installs);
    gen_park_unlink_bottom(bottom);
    return bottom;
}

void qel_dyn_gen_unpass(QelDynNode *outer) {
    if (!outer || !(outer->flags & QEL_DYNF_GEN_HOLDS_PASSED)) return;
    outer->flags &= ~(uint32_t)QEL_DYNF_GEN_HOLDS_PASSED;
    QelDynNode *span_top = outer->u.gen.active;
    if (!span_top) return;
    // The innermost span is parked with the registers the yield left; each
    // level further out with those its delegate was installed from.
    QelLiveRegs regs = outer->u.gen.frozen;
    QelDynNode *below;
    for (QelDynNode *n = span_top; n && n != outer; n = below) {
        below = n->parent;
        if (n->kind != QEL_DYN_GEN) continue;
        QelLiveRegs host = n->u.gen.host;
        n->parent = nullptr;
        n->u.gen.active = span_top;
        n->u.gen.frozen = regs;
        n->u.gen.base_depth = host.frame ? host.frame->u.frame.depth : 0;
        n->flags &= ~(uint32_t)QEL_DYNF_GEN_PASSED;
        n->u.gen.host.top = gen_park_stats(n, span_top);
        Py_CLEAR(n->ns);
        // The delegation waits for the value sent back for the yield, as its
        // outward yield leaves it; the delegate's step is over.
        qel_yield_from_park_emitted(below, host.frame);
        // The installation's hold goes; the delegation still holds the
        // generator, so its keepalive is not its last reference.
        PyObject *keep = gen_take_keepalive(n);
        qel_dyngen_release(n);
        Py_XDECREF(keep);
        span_top = below;
        regs = host;
        regs.top = below;
    }
    outer->u.gen.active = span_top;
    outer->u.gen.frozen = regs;
    outer->u.gen.host.top = gen_park_stats(outer, span_top);
}

void qel_dyn_gen_settle_passed(QelDynNode *gen) {
    if (!gen) return;
    if (gen->flags & QEL_DYNF_GEN_HOLDS_PASSED) qel_dyn_gen_unpass(gen);
    if (!(gen->flags & QEL_DYNF_GEN_PASSED)) return;
    // The parked span this one was left in is that of the first node below
    // with no parent; a span found live on a chain holds nothing passed (the
    // mark stays: the running delegations are as the pass left them).
    QelDynNode *n = gen->parent;
    while (n && !(n->kind == QEL_DYN_GEN && !n->parent)) n = n->parent;
    if (n && n->u.gen.active) qel_dyn_gen_unpass(n);
}

// ---------------------------------------------------------------------------
// Spans left spliced between the steps of a compiled for-each
//
// A compiled for-each steps its generator once per item. Between two steps
// the generator's span stays where the step spliced it, on the loop's
// FOREACH node: the yield only hands the registers back to the consumer and
// the next step only takes them again, with no walk, stamp or hold taken or
// dropped. Nothing reaches the span's nodes meanwhile (every walk of the
// consumer's chain starts below them), so such a span differs from a parked
// one only in its GEN node, which still links to the FOREACH node and keeps
// the holds of an installed span. Whatever else reaches the generator (its
// slots, its teardown, the collector) or lets go of the FOREACH node parks
// the span first (qel_dyn_gen_unlinger), which leaves exactly what the
// freeze at the yield would have left.

void qel_dyn_gen_unlinger(QelDynNode *gen) {
    if (!gen || !(gen->flags & QEL_DYNF_GEN_LINGER)) return;
    gen->flags &= ~(uint32_t)QEL_DYNF_GEN_LINGER;
    QelDynNode *bottom = nullptr;
    for (QelDynNode *n = gen->u.gen.active; n && n != gen; n = n->parent) bottom = n;
    gen->parent = nullptr;
    PyObject *ns = gen->ns;
    gen->ns = nullptr;
    gen_park_finish(gen, bottom, ns);
}
