// Continuation plans over the chain: the clone rule of every node kind and
// segment cloning (what a capture copies), and invocation (how a captured
// chain becomes the running one again): the in-place re-link of a shift's
// own slice, the clone path through a transfer goal, the common ancestor of
// the live and the captured chain, and the markers that route a resumed
// computation's value back to its invoker.
#include "cont.h"

#include "bytecode.h"
#include "namespace.h"
#include "ref.h"
#include "stack.h"
#include "xfer_goal.h"

#include <cstring>

// The exception-triple API: a TRY or FINALLY clone copies the saved triple.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

// ---------------------------------------------------------------------------
// Segment copies

// Gives `dst` a copy of `src`'s segment (new references): a segment larger
// than the inline capacity is deep-copied, a smaller one goes into the
// clone's own inline segment. No segment gives none. 0, or -1 with an error.
static int copy_segment(QelDynNode *dst, const QelDynNode *src) {
    const QelSegment *seg = src->stack;
    if (!seg) return 0;
    if (seg->max > QEL_STACK_INLINE_SLOTS || seg->len > QEL_STACK_INLINE_SLOTS) {
        QelSegment *copy = QelStack_DeepCopy(seg);
        if (!copy) return -1;
        copy->back = nullptr;
        dst->stack = copy;
        return 0;
    }
    qel_dynnode_use_inline_segment(dst);
    QelSegment *mine = dst->stack;
    for (size_t i = 0; i < seg->len; i++) mine->objs[i] = Py_XNewRef(seg->objs[i]);
    mine->len = seg->len;
    return 0;
}

// A fresh detached node of the source's kind, caps and id, flagged as a
// clone; NULL with MemoryError.
static QelDynNode *clone_shell(QelDynNode *src) {
    uint32_t id = qel_dynnode_id(src);
    QelDynNode *n = qel_dynnode_alloc(src->kind, nullptr, src->caps);
    if (!n) return nullptr;
    n->flags = src->flags | QEL_DYNF_CLONED;
    n->node_id = id;
    return n;
}

// The clone of a resume step, or false with RuntimeError `fmt` naming the
// kind when the kind cannot be cloned.
static bool clone_resume(const QelResumeKind *kind, void *state, const QelResumeKind **out_kind,
                         void **out_state, const char *fmt) {
    *out_kind = nullptr;
    *out_state = nullptr;
    if (!kind) return true;
    if (!kind->clone) {
        PyErr_Format(PyExc_RuntimeError, fmt, kind->name ? kind->name : "?");
        return false;
    }
    *out_kind = kind;
    *out_state = state ? kind->clone(state) : nullptr;
    if (state && !*out_state) {
        if (!PyErr_Occurred()) PyErr_NoMemory();
        *out_kind = nullptr;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Kind clone rules

// The namespace `ns` revealed for a clone (a new reference). `*revealed` is
// the namespace last revealed in the same copy: a copy's nodes mostly share
// one namespace, which needs its tracking walk once.
static PyObject *reveal_for_copy(PyObject *ns, PyObject **revealed) {
    if (ns && ns == *revealed) return Py_NewRef(ns);
    *revealed = ns;
    return QelNamespace_Reveal(ns);
}

static QelDynFrame *frame_clone(QelDynFrame *src, PyObject **revealed);

QelDynFrame *qel_dynframe_clone(QelDynFrame *src) {
    PyObject *revealed = nullptr;
    return frame_clone(src, &revealed);
}

static QelDynFrame *frame_clone(QelDynFrame *src, PyObject **revealed) {
    QelDynNode *n = clone_shell(src);
    if (!n) return nullptr;
    QelDynFrame *f = qel_dyn_as_frame(n);
    const QelDynFramePayload &s = src->u.frame;
    f->u.frame.code = s.code;
    Py_XINCREF(reinterpret_cast<PyObject *>(s.code));
    f->u.frame.pc = s.pc;
    f->u.frame.acting_pc = s.acting_pc;
    f->u.frame.depth = s.depth;
    f->u.frame.frame_flags = s.frame_flags & ~static_cast<uint32_t>(QEL_FRAME_CACHE_SLOT);
    if (copy_segment(n, src) < 0) {
        qel_dynframe_free(f);
        return nullptr;
    }
    n->ns = reveal_for_copy(src->ns, revealed);
    if (!clone_resume(s.resume_kind, s.resume_state, &f->u.frame.resume_kind, &f->u.frame.resume_state,
                      "cannot capture a continuation across native frame '%s'")) {
        qel_dynframe_free(f);
        return nullptr;
    }
    return f;
}

// The rest of the kinds fill the payload of a fresh shell; false with the
// error set (the caller frees the shell).
static bool clone_delim(QelDynNode *n, QelDynNode *src) {
    const QelDynDelimPayload &s = src->u.delim;
    QelDynDelimPayload &d = n->u.delim;
    d.mode = s.mode;
    d.pc = s.pc;
    d.saved_pc = s.saved_pc;
    d.saved_acting_pc = s.saved_acting_pc;
    d.frame = s.frame;
    d.node = s.node == src ? n : s.node;
    if (s.mode != QEL_DELIM_INPLACE) {
        n->flags &= ~static_cast<uint32_t>(QEL_DYNF_HOLDS_RETURN_FRAME);
    } else {
        n->flags &= ~static_cast<uint32_t>(QEL_DYNF_HOLDS_RETURN_FRAME);
        if (s.chain) {
            d.chain = qel_dyn_clone_segment(s.chain, nullptr);
            if (!d.chain) return false;
            // A return frame in the held slice is the copy's own: its clone
            // in the cloned slice, at the same place.
            for (QelDynNode *a = s.chain, *b = d.chain; a && b; a = a->parent, b = b->parent) {
                if (a == s.frame) {
                    d.frame = qel_dyn_as_frame(b);
                    break;
                }
            }
        }
        if ((src->flags & QEL_DYNF_HOLDS_RETURN_FRAME) && s.frame) {
            d.frame = nullptr;
            QelDynFrame *rf = qel_dynframe_clone(s.frame);
            if (!rf) return false;
            d.frame = rf;
            n->flags |= QEL_DYNF_HOLDS_RETURN_FRAME;
        }
    }
    return clone_resume(s.saved_resume_kind, s.saved_resume_state, &d.saved_resume_kind,
                        &d.saved_resume_state, "cannot capture a frame whose resume is %s");
}

static bool clone_wind(QelDynNode *n, QelDynNode *src) {
    const QelDynWindPayload &s = src->u.wind;
    if (s.phase == QEL_WIND_PHASE_PRE_BEGIN || s.phase == QEL_WIND_PHASE_PRE_AFTER || s.ob.kind != QEL_OB_NONE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "cannot capture a continuation across a dyn-wind whose thunk is in flight");
        return false;
    }
    n->u.wind.before_thunk = Py_XNewRef(s.before_thunk);
    n->u.wind.after_thunk = Py_XNewRef(s.after_thunk);
    n->u.wind.ob.kind = QEL_OB_NONE;
    n->u.wind.entered = 0;
    n->u.wind.phase = QEL_WIND_PHASE_IDLE;
    return true;
}

static bool clone_with(QelDynNode *n, QelDynNode *src) {
    QelDynWithPayload &s = src->u.with;
    if (s.phase == 1 || s.phase == 2 || s.ob.kind != QEL_OB_NONE) {
        PyErr_SetString(PyExc_RuntimeError,
                        "cannot capture a continuation across a with whose __enter__ or __exit__ is in flight");
        return false;
    }
    // Every copy of a single-shot node shares one cell that says whether its
    // exit has run in any of them.
    if (s.shot == 1 && !s.exit_done) {
        s.exit_done = QelSymbolicRef_New(nullptr, nullptr);
        if (!s.exit_done) return false;
    }
    QelDynWithPayload &d = n->u.with;
    d.mgr = Py_XNewRef(s.mgr);
    d.enter = Py_XNewRef(s.enter);
    d.exit = Py_XNewRef(s.exit);
    d.self_bind = s.self_bind;
    d.shot = s.shot;
    d.exit_done = Py_XNewRef(s.exit_done);
    d.name = Py_XNewRef(s.name);
    d.resume_pc = s.resume_pc;
    d.entered = 0;
    d.phase = 0;
    d.ob.kind = QEL_OB_NONE;
    return true;
}

static void copy_request(QelIterRequest *d, const QelIterRequest *s) {
    d->iter = Py_XNewRef(s->iter);
    d->islots = s->islots;
    d->mode = s->mode;
    d->kind = s->kind;
}

QelDynNode *qel_dyn_clone_dispatch(QelDynNode *src) {
    if (src->kind == QEL_DYN_FRAME) return qel_dynframe_clone(qel_dyn_as_frame(src));
    if (src->kind == QEL_DYN_GEN) {
        PyErr_SetString(PyExc_RuntimeError, "cannot clone generator node node");
        return nullptr;
    }
    if (src->kind >= QEL_DYN_UNKNOWN) {
        PyErr_Format(PyExc_RuntimeError, "qel_dyn_clone: unknown node kind %u", static_cast<unsigned>(src->kind));
        return nullptr;
    }
    QelDynNode *n = clone_shell(src);
    if (!n) return nullptr;
    bool ok = true;
    switch (src->kind) {
    case QEL_DYN_PROMPT: n->u.prompt = src->u.prompt; break;
    case QEL_DYN_DELIM: ok = clone_delim(n, src); break;
    case QEL_DYN_WIND: ok = clone_wind(n, src); break;
    case QEL_DYN_TRY: {
        const QelDynTryPayload &s = src->u.try_;
        n->u.try_.handler_pc = s.handler_pc;
        n->u.try_.enabled = s.enabled;
        n->u.try_.exc_saved = s.exc_saved;
        n->u.try_.exc_frozen = s.exc_frozen;
        QelExc_Copy(&n->u.try_.saved, &s.saved);
        break;
    }
    case QEL_DYN_FINALLY: {
        const QelDynFinallyPayload &s = src->u.finally_;
        QelDynFinallyPayload &d = n->u.finally_;
        d.handler_pc = s.handler_pc;
        d.enabled = s.enabled;
        d.handling_raise = s.handling_raise;
        d.handling_control = s.handling_control;
        d.exc_saved = s.exc_saved;
        d.exc_frozen = s.exc_frozen;
        QelExc_Copy(&d.saved, &s.saved);
        QelExc_Copy(&d.handling, &s.handling);
        break;
    }
    case QEL_DYN_LOOP:
        n->u.loop.break_pc = src->u.loop.break_pc;
        n->u.loop.continue_pc = src->u.loop.continue_pc;
        n->u.loop.enabled = src->u.loop.enabled;
        n->u.loop.result = Py_XNewRef(src->u.loop.result);
        break;
    case QEL_DYN_FOREACH: {
        const QelDynForeachPayload &s = src->u.foreach;
        QelDynForeachPayload &d = n->u.foreach;
        d.break_pc = s.break_pc;
        d.continue_pc = s.continue_pc;
        d.enabled = s.enabled;
        d.result = Py_XNewRef(s.result);
        d.exhausted = s.exhausted;
        d.iter_next_else_pc = s.iter_next_else_pc;
        copy_request(&d.req, &s.req);
        break;
    }
    case QEL_DYN_NS:
    case QEL_DYN_COLLECT: n->ns = QelNamespace_Reveal(src->ns); break;
    case QEL_DYN_CC: n->u.cc = src->u.cc; break;
    case QEL_DYN_YIELD_FROM: {
        const QelDynYieldFromPayload &s = src->u.yield_from;
        QelDynYieldFromPayload &d = n->u.yield_from;
        d.delegate = Py_XNewRef(s.delegate);
        d.kind = s.kind;
        d.pending_action = s.pending_action;
        d.pending_arg = Py_XNewRef(s.pending_arg);
        d.pending_arg_type = Py_XNewRef(s.pending_arg_type);
        d.inflight = Py_XNewRef(s.inflight);
        copy_request(&d.req, &s.req);
        d.drive = s.drive;
        d.resume = s.resume;
        d.resume_emit = s.resume_emit;
        break;
    }
    case QEL_DYN_PARAM:
        n->u.param.bindings = src->u.param.bindings ? PyDict_Copy(src->u.param.bindings) : nullptr;
        n->u.param.saved = nullptr;
        ok = !src->u.param.bindings || n->u.param.bindings;
        break;
    case QEL_DYN_WITH: ok = clone_with(n, src); break;
    case QEL_DYN_SHIFT: n->u.shift.prompt_node_id = src->u.shift.prompt_node_id; break;
    case QEL_DYN_NEXT:
        copy_request(&n->u.next.req, &src->u.next.req);
        n->u.next.default_val = Py_XNewRef(src->u.next.default_val);
        n->u.next.n = src->u.next.n;
        break;
    default: break;
    }
    if (!ok) {
        qel_dynnode_free(n);
        return nullptr;
    }
    return n;
}

// Whether a routing marker's return frame must be found by id among the
// nodes around it in a copy: it is not the marker's own (held with the flag,
// or lying in an in-place marker's held slice). A delimited-return marker's
// frame, the invoker's, lies below it.
static bool delim_frame_elsewhere(const QelDynNode *n) {
    if (!qel_cont_is_routing_delim(n) || !n->u.delim.frame || (n->flags & QEL_DYNF_HOLDS_RETURN_FRAME))
        return false;
    for (const QelDynNode *c = n->u.delim.chain; c; c = c->parent) {
        if (c == n->u.delim.frame) return false;
    }
    return true;
}

// The first FRAME of a copy carrying `id`, or NULL.
static QelDynNode *find_frame_by_id(QelDynNode *top, QelDynNode *stop, uint32_t id) {
    for (QelDynNode *n = top; n && n != stop; n = n->parent) {
        if (n->kind == QEL_DYN_FRAME && qel_dynnode_id(n) == id) return n;
    }
    return nullptr;
}

QelDynNode *qel_dyn_clone_run(QelDynNode *top, QelDynNode *stop, QelDynNode **out_tail, uint32_t *out_kinds) {
    *out_tail = nullptr;
    *out_kinds = 0;
    if (!top || top == stop) return nullptr;
    QelDynNode *head = nullptr, *tail = nullptr;
    uint32_t kinds = 0;
    bool markers = false;
    PyObject *revealed = nullptr;
    for (QelDynNode *src = top; src && src != stop; src = src->parent) {
        QelDynNode *c = src->kind == QEL_DYN_FRAME ? frame_clone(qel_dyn_as_frame(src), &revealed)
                                                   : qel_dyn_clone_dispatch(src);
        if (c && !c->ns && src->ns) c->ns = reveal_for_copy(src->ns, &revealed);
        if (c && src->stack && !c->stack && copy_segment(c, src) < 0) {
            qel_dynnode_free(c);
            c = nullptr;
        }
        if (!c) {
            qel_dynchain_free(head, nullptr);
            return nullptr;
        }
        kinds |= 1u << c->kind;
        markers |= delim_frame_elsewhere(c);
        if (tail) tail->parent = c;
        else head = c;
        tail = c;
    }
    // A marker whose return frame lies in the copy designates the copy's
    // frame from now on: the frame lies below the marker, and a copy may hold
    // other clones of it above (a continuation invoked from the frame it was
    // captured in lands a clone of that frame above its marker).
    for (QelDynNode *n = markers ? head : nullptr; n; n = n->parent) {
        if (delim_frame_elsewhere(n)) {
            QelDynNode *f = find_frame_by_id(n->parent, nullptr, qel_dynnode_id(n->u.delim.frame));
            if (f) n->u.delim.frame = qel_dyn_as_frame(f);
        }
    }
    *out_tail = tail;
    *out_kinds = kinds;
    return head;
}

QelDynNode *qel_dyn_clone_segment(QelDynNode *top, QelDynNode *stop) {
    QelDynNode *tail;
    uint32_t kinds;
    QelDynNode *head = qel_dyn_clone_run(top, stop, &tail, &kinds);
    if (tail) tail->parent = stop;
    return head;
}

// ---------------------------------------------------------------------------
// Common ancestor

static size_t chain_length(QelDynNode *n) {
    size_t len = 0;
    for (; n; n = n->parent) len++;
    return len;
}

int qel_dyn_node_same_phase(QelDynNode *live, QelDynNode *tmpl) {
    if (live->caps != tmpl->caps) return 0;
    switch (live->kind) {
    case QEL_DYN_WIND: return live->u.wind.entered && live->u.wind.phase == QEL_WIND_PHASE_POST_BEGIN;
    case QEL_DYN_TRY:
        return live->u.try_.enabled == tmpl->u.try_.enabled && live->u.try_.exc_saved == tmpl->u.try_.exc_saved;
    case QEL_DYN_FINALLY: {
        const QelDynFinallyPayload &a = live->u.finally_, &b = tmpl->u.finally_;
        return a.enabled == b.enabled && a.handling_raise == b.handling_raise &&
               a.handling_control == b.handling_control && a.exc_saved == b.exc_saved;
    }
    case QEL_DYN_LOOP: return live->u.loop.enabled == tmpl->u.loop.enabled;
    case QEL_DYN_FOREACH:
        return live->u.foreach.enabled == tmpl->u.foreach.enabled &&
               live->u.foreach.exhausted == tmpl->u.foreach.exhausted;
    case QEL_DYN_WITH:
        if (!live->u.with.entered || live->u.with.phase != 0 || live->u.with.ob.kind != QEL_OB_NONE) return 0;
        return qel_dyn_with_single_exit_done(live) == 0;
    default: return 1;
    }
}

// The bottom node of a chain.
static QelDynNode *chain_bottom(QelDynNode *n) {
    while (n && n->parent) n = n->parent;
    return n;
}

// The nodes from `n` down to, not including, `stop`.
static size_t chain_length_to(QelDynNode *n, QelDynNode *stop) {
    size_t len = 0;
    for (; n && n != stop; n = n->parent) len++;
    return len;
}

void qel_chain_common_ancestor(QelEvalState *es, QelDynNode *tmpl, QelDynNode **out_live,
                               QelDynNode **out_tmpl) {
    *out_live = nullptr;
    *out_tmpl = nullptr;
    QelDynNode *live = es->dyn_top;
    // A capture made in a drive of its own ends at its root frame: the live
    // chain is compared down to that root, which is found by its id; a root
    // no longer on the chain leaves no common ancestor.
    QelDynNode *live_stop = nullptr;
    QelDynNode *root = chain_bottom(tmpl);
    if (root && qel_dyn_is_drive_root(root)) {
        uint32_t id = qel_dynnode_id(root);
        QelDynNode *n = live;
        while (n && !(n->node_id == id && qel_dyn_is_drive_root(n))) n = n->parent;
        if (!n) return;
        live_stop = n->parent;
    }
    size_t nl = chain_length_to(live, live_stop), nt = chain_length(tmpl);
    for (; nl > nt; nl--) live = live->parent;
    for (; nt > nl; nt--) tmpl = tmpl->parent;
    QelDynNode *cand_live = nullptr, *cand_tmpl = nullptr;
    for (; live != live_stop && tmpl; live = live->parent, tmpl = tmpl->parent) {
        bool match = qel_dynnode_id(live) == qel_dynnode_id(tmpl) && qel_dyn_node_same_phase(live, tmpl);
        if (match) {
            if (!cand_live) {
                cand_live = live;
                cand_tmpl = tmpl;
            }
        } else {
            cand_live = cand_tmpl = nullptr;
        }
    }
    *out_live = cand_live;
    *out_tmpl = cand_tmpl;
}

// ---------------------------------------------------------------------------
// Invocation

static QelDynFrame *first_frame_at(QelDynNode *n) {
    for (; n; n = n->parent) {
        if (n->kind == QEL_DYN_FRAME) return qel_dyn_as_frame(n);
    }
    return nullptr;
}

// Whether the in-place path applies; *nested receives the first frame
// between the live SHIFT node and the live prompt.
static bool inplace_applies(QelEvalState *es, QelContinuation *k, QelDynFrame **nested) {
    *nested = nullptr;
    if (k->live_slice_consumed || !k->live_shift_node || !k->live_prompt_node || es->goal) return false;
    QelDynNode *shift = nullptr;
    for (QelDynNode *n = es->dyn_top; n; n = n->parent) {
        if (n == k->live_shift_node) {
            shift = n;
            break;
        }
        if (n->kind == QEL_DYN_PROMPT || n->kind == QEL_DYN_DELIM || n->kind == QEL_DYN_GEN ||
            n->kind == QEL_DYN_NEXT)
            return false;
    }
    if (!shift || shift->kind != QEL_DYN_SHIFT || qel_dynnode_id(shift) != k->live_shift_node_id) return false;
    for (QelDynNode *n = shift->parent; n; n = n->parent) {
        if (n == k->live_prompt_node) {
            if (n->kind != QEL_DYN_PROMPT || qel_dynnode_id(n) != k->live_prompt_node_id) return false;
            return true;
        }
        if (n->kind == QEL_DYN_DELIM) return false;
        if (n->kind == QEL_DYN_FRAME && !*nested) *nested = qel_dyn_as_frame(n);
    }
    return false;
}

bool qel_cont_stack_run(QelEvalState *es, QelDynNode *top, QelDynNode *base, QelDynFrame *frame,
                        QelSegment **block, PyObject *ns) {
    constexpr size_t MAX_RUN = 16;
    QelDynNode *run[MAX_RUN];
    size_t n = 0;
    for (QelDynNode *node = top; node != base; node = node->parent) {
        if (n == MAX_RUN || !node) return false;
        run[n++] = node;
    }
    for (size_t i = n; i-- > 0;) {
        QelDynNode *node = run[i];
        bool is_frame = node->kind == QEL_DYN_FRAME;
        if (!is_frame && !node->ns && ns) node->ns = Py_NewRef(ns);
        if (is_frame && !node->u.frame.back_frame) node->u.frame.back_frame = frame;
        if (node->stack && !node->stack->back) node->stack->back = block;
        if (is_frame) frame = qel_dyn_as_frame(node);
        if (node->stack) block = &node->stack;
        if (node->ns) ns = node->ns;
    }
    es->dyn_top = top;
    es->frame = frame;
    es->block = block;
    es->namespace_ = ns;
    return true;
}

// qel_cont_stack_run onto a `base` whose segment link is stamped, `frame`
// the first frame at or below it.
static bool stack_on_stamped(QelEvalState *es, QelDynNode *top, QelDynNode *base, QelDynFrame *frame) {
    if (!frame || !base->stack || !base->stack->back) return false;
    PyObject *ns = base->ns;
    if (!ns) qel_dyn_resync_from(base, nullptr, nullptr, &ns);
    return qel_cont_stack_run(es, top, base, frame, &base->stack, ns);
}

// The in-place path: the shift handler's slice is set aside under a marker
// and the reset body's live frames resume directly.
//
// With frames between the SHIFT node and the prompt, the shift body runs in
// the nearest of them (`nested`), which now runs on into the reset body: a
// copy of it as it stands at the call (its armed step, if any, moves into
// the marker as any host's does) goes to the bottom of the set-aside slice,
// below the SHIFT node, and stands for it when the slice is put back. The
// value comes back to the current frame, or to that copy when the shift
// body itself made the call.
static int invoke_inplace(QelEvalState *es, QelContinuation *k, PyObject *value, QelDynFrame *nested) {
    QelDynNode *prompt = k->live_prompt_node;
    QelDynNode *shift = k->live_shift_node;
    QelDynFrame *host = nested ? nested : first_frame_at(prompt);
    if (!host) {
        PyErr_SetString(PyExc_RuntimeError, "in-place invoke: no frame below prompt");
        return -1;
    }
    // The nodes between the SHIFT node and the prompt are about to run on
    // and move onto the invocation prompt: a lazy capture that still reads
    // them (a shift made among them) takes its copy now, as it would were
    // its SHIFT node leaving the chain.
    for (QelDynNode *n = shift->parent; n != prompt; n = n->parent) {
        if (n->kind == QEL_DYN_SHIFT && n->u.shift.lazy && qel_continuation_materialize(n->u.shift.lazy) < 0)
            return -1;
    }
    QelDynFrame *cur = es->frame;
    if (cur) {
        cur->u.frame.pc = es->pc;
        cur->u.frame.acting_pc = es->acting_pc;
    }
    QelDynFrame *stand_in = nullptr;
    if (nested) {
        const QelResumeKind *kind = host->u.frame.resume_kind;
        void *state = host->u.frame.resume_state;
        host->u.frame.resume_kind = nullptr;
        host->u.frame.resume_state = nullptr;
        stand_in = qel_dynframe_clone(host);
        host->u.frame.resume_kind = kind;
        host->u.frame.resume_state = state;
        if (!stand_in) {
            if (!PyErr_Occurred()) PyErr_NoMemory();
            return -1;
        }
    }
    QelDynFrame *ret_frame = cur && cur == nested ? stand_in : cur;
    uint32_t ret_pc = cur ? es->pc : QEL_DYN_NO_PC;
    QelDynNode *marker = qel_dyndelim_new(prompt, QEL_DELIM_INPLACE, nullptr, ret_pc, ret_frame, nullptr);
    if (!marker) {
        qel_dynframe_free(stand_in);
        return -1;
    }
    marker->u.delim.node = marker;
    // Owned by the marker from here on: freed with it on failure.
    marker->u.delim.chain = stand_in;
    QelDynNode *iprompt = qel_dynnode_alloc(QEL_DYN_PROMPT, marker, QEL_DYNCAP_BARRIER | QEL_DYNCAP_FORCE_POP);
    if (!iprompt || copy_segment(iprompt, prompt) < 0) {
        if (iprompt) qel_dynnode_free(iprompt);
        qel_dyndelim_free(marker);
        return -1;
    }
    iprompt->flags = QEL_DYNF_INVOCATION;
    iprompt->u.prompt.prompt_id = prompt->u.prompt.prompt_id;
    iprompt->u.prompt.pop_pc = QEL_DYN_NO_PC;

    // Re-link: the slice from the top down to the SHIFT node moves into the
    // marker; what lay between the SHIFT node and the prompt now sits on
    // the invocation prompt.
    QelDynNode *old_top = es->dyn_top;
    QelDynNode *below_shift = shift->parent;
    shift->parent = stand_in;
    marker->u.delim.chain = old_top;
    qel_dyn_clear_unwind_caches(old_top, nullptr);
    QelDynNode *new_top;
    if (below_shift != prompt) {
        // The nodes between the SHIFT node and the prompt run on as part of
        // this invocation, under the invocation prompt: a shift body among
        // them (the shift was made inside it) now ends under that prompt,
        // and its value is the result of this invocation, not the value of
        // the live reset.
        uint32_t live_id = qel_dynnode_id(prompt);
        uint32_t own_id = qel_dynnode_id(iprompt);
        QelDynNode *lowest = below_shift;
        for (;; lowest = lowest->parent) {
            if (lowest->kind == QEL_DYN_SHIFT && lowest->u.shift.prompt_node_id == live_id)
                lowest->u.shift.prompt_node_id = own_id;
            if (lowest->parent == prompt) break;
        }
        lowest->parent = iprompt;
        qel_dyn_clear_unwind_caches(below_shift, iprompt);
        new_top = below_shift;
    } else {
        new_top = iprompt;
    }
    marker->u.delim.saved_pc = host->u.frame.pc;
    marker->u.delim.saved_acting_pc = es->acting_pc;
    marker->u.delim.saved_resume_kind = host->u.frame.resume_kind;
    marker->u.delim.saved_resume_state = host->u.frame.resume_state;
    host->u.frame.resume_kind = nullptr;
    host->u.frame.resume_state = nullptr;
    host->u.frame.pc = k->resume_pc;
    k->live_slice_consumed = 1;

    // The old current frame now lives in the slice: its pcs are saved, and
    // the commit (a new top that is no child of the old one) resynchronises
    // every register.
    es->frame = nullptr;
    if (new_top != iprompt || !stack_on_stamped(es, iprompt, prompt, host)) qel_dyn_commit_dyn_top(es, new_top);
    if (es->frame) {
        es->code = es->frame->u.frame.code;
        es->pc = es->frame->u.frame.pc;
        es->acting_pc = es->frame->u.frame.acting_pc;
    }
    return qel_stack_push_ref_fast(es->block, value);
}

// A delimited invocation whose copy enters nothing, made while no transfer
// is pending: the goal would leave nothing (its seam, the return marker, is
// the top), restore nothing and enter nothing, so the copy lands on the
// marker here and the value is delivered at once, as the goal's landing and
// delivery would do at the next prologue. `bottom` is the copy's bottom
// node. 0, or -1 with the error (the copy already landed, as after a failed
// delivery of the goal).
static int land_delimited_copy(QelEvalState *es, QelDynNode *copy, QelDynNode *bottom, QelDynNode *marker,
                               uint32_t resume_pc, PyObject *value) {
    qel_xfer_land_target(es, copy, bottom, marker);
    if (resume_pc != QEL_DYN_NO_PC && es->frame) es->pc = resume_pc;
    return qel_xfer_deliver(es, value);
}

// What an invocation needs to know of the captured nodes it lands, from
// `top` down to, not including, `stop` (a copy of them has the same): how
// many frames they hold, and whether landing them enters nothing again (no
// parameter extent, no node with enter and leave steps), so that a goal's
// entering phase would find nothing to do.
// The scan also gives the bottom node of the range and the kinds in it, for
// a last invocation that moves the nodes.
struct RunScan {
    size_t frames;
    bool enters_nothing;
    QelDynNode *tail;
    uint32_t kinds;
    bool roots;  // a frame standing for the root of a drive of its own is among them
    bool demand_root;  // a frame standing for a demand drive's root is in the run
};

static RunScan scan_run(QelDynNode *top, QelDynNode *stop) {
    size_t frames = 0;
    uint32_t caps = 0, kinds = 0;
    bool roots = false, demand_root = false;
    QelDynNode *tail = nullptr;
    for (; top && top != stop; top = top->parent) {
        frames += top->kind == QEL_DYN_FRAME;
        roots = roots || qel_dyn_is_drive_root(top);
        demand_root = demand_root || qel_dyn_is_demand_root(top);
        kinds |= 1u << top->kind;
        caps |= top->caps;
        tail = top;
    }
    return {frames, !(kinds & (1u << QEL_DYN_PARAM)) && !(caps & QEL_DYNCAP_THUNKS), tail, kinds, roots,
            demand_root};
}

// The last invocation's stand-in for a copy: the captured nodes from the
// record's top down to, not including, `stop` (`tail` the bottom one and
// `kinds` their kinds, as scan_run found) leave the record, detached, as
// qel_dyn_clone_run would hand over their clones. A record's nodes are in
// the form of clones already (a capture's clones or the nodes a shift body's
// end handed over), and nothing else can reach them once the record is
// spent. The nodes from `stop` down stay with the record, which restore
// records are read from.
static QelDynNode *take_captured_run(QelContinuation *k, QelDynNode *stop, QelDynNode *tail, uint32_t kinds,
                                     QelDynNode **out_tail, uint32_t *out_kinds) {
    qel_continuation_unkeep_links(k);
    QelDynNode *head = k->captured_chain;
    k->spent = 1;
    *out_tail = tail;
    *out_kinds = kinds;
    if (head == stop) return nullptr;
    tail->parent = nullptr;
    k->captured_chain = stop;
    return head;
}

static int invoke(QelEvalState *es, QelContinuation *k, PyObject *value, PyObject *continuation_ref, bool last);

// The return marker a last invocation lands the moved nodes on, made as
// qel_dyn_push_delim makes one but not linked as the top: the nodes go on
// it, and the registers are stamped from what they were under it. NULL
// with the error.
static inline QelDynNode *return_marker_under(QelEvalState *es, QelDynFrame *below) {
    uint32_t pc = below ? es->pc : QEL_DYN_NO_PC;
    QelDynNode *marker = qel_dynnode_take_cached();
    if (marker) [[likely]] {
        // The fields the generic constructor sets; the rest of the node is
        // not read for a marker without a segment.
        marker->parent = es->dyn_top;
        marker->kind = QEL_DYN_DELIM;
        marker->flags = 0;
        marker->caps = 0;
        marker->node_id = 0;
        marker->stack = nullptr;
        marker->ns = nullptr;
        memset(&marker->u.delim, 0, sizeof(marker->u.delim));
        marker->u.delim.mode = QEL_DELIM_RETURN;
        marker->u.delim.pc = pc;
        marker->u.delim.frame = below;
    } else {
        marker = qel_dyndelim_new(es->dyn_top, QEL_DELIM_RETURN, nullptr, pc, below, nullptr);
        if (!marker) return nullptr;
    }
    marker->u.delim.node = marker;
    // Pushed, the marker takes the namespace in effect and changes no other
    // register.
    if (es->namespace_) marker->ns = Py_NewRef(es->namespace_);
    if (below) {
        below->u.frame.pc = es->pc;
        below->u.frame.acting_pc = es->acting_pc;
    }
    return marker;
}

// invoke_last_direct for a run that kept its own links (a hand-over's):
// the links out of it are set, its frames renumbered only when the depth
// they count from changed, and the registers come from what the hand-over
// noted. It lands as the full stamping would land it.
[[gnu::always_inline]] static inline int land_kept_run(QelEvalState *es, QelContinuation *k, PyObject *value) {
    QelDynFrame *below = es->frame;
    uint32_t depth = below ? below->u.frame.depth : 0;
    if (depth + k->land_frames > es->recursion_limit) return qel_eval_recursion_error();
    QelDynNode *marker = return_marker_under(es, below);
    if (!marker) return -1;
    QelDynNode *top = k->captured_chain;
    QelDynFrame *base = k->land_base;
    k->links_kept = 0;
    k->spent = 1;
    k->captured_chain = nullptr;
    base->parent = marker;
    if (QelDynNode *low = k->land_low_seg) low->stack->back = es->block;
    base->u.frame.back_frame = below;
    if (depth != k->land_base_depth) qel_dyn_renumber_frames_counted(top, marker, static_cast<uint16_t>(depth), k->land_frames);
    QelDynFrame *frame = k->land_top_frame;
    es->dyn_top = top;
    es->frame = frame;
    if (k->land_top_block) es->block = k->land_top_block;
    es->namespace_ = k->land_top_ns;
    es->code = frame->u.frame.code;
    es->pc = k->resume_pc != QEL_DYN_NO_PC ? k->resume_pc : frame->u.frame.pc;
    es->acting_pc = frame->u.frame.acting_pc;
    return qel_xfer_deliver(es, value);
}

// The last invocation of a delimited record that lands its captured nodes
// directly, with no transfer pending: at most 16 nodes, no marker among them
// and none that landing enters again, as land_delimited_copy lands such a
// run. The nodes leave the record onto a fresh delimited-return marker and
// are renumbered and stamped in one pass from the bottom, then the value is
// delivered. 0, or -1 with the error (nothing touched when the depth or the
// marker fails; the nodes landed when the delivery fails, as after the
// general landing); 1 when the record does not have that shape.
static int invoke_last_direct(QelEvalState *es, QelContinuation *k, PyObject *value) {
    if (k->links_kept) return land_kept_run(es, k, value);
    constexpr size_t MAX_RUN = 16;
    QelDynNode *run[MAX_RUN];
    size_t n = 0, frames = 0;
    uint32_t kinds = 0, caps = 0;
    for (QelDynNode *node = k->captured_chain; node; node = node->parent) {
        if (n == MAX_RUN) return 1;
        run[n++] = node;
        frames += node->kind == QEL_DYN_FRAME;
        kinds |= 1u << node->kind;
        caps |= node->caps;
    }
    if (!frames || (kinds & ((1u << QEL_DYN_DELIM) | (1u << QEL_DYN_PARAM))) || (caps & QEL_DYNCAP_THUNKS)) return 1;
    // The current frame is the first frame at or below the top, which the
    // marker goes on.
    QelDynFrame *below = es->frame;
    uint32_t depth = below ? below->u.frame.depth : 0;
    if (depth + frames > es->recursion_limit) return qel_eval_recursion_error();
    QelDynNode *marker = return_marker_under(es, below);
    if (!marker) return -1;
    k->spent = 1;
    k->captured_chain = nullptr;
    run[n - 1]->parent = marker;
    QelDynFrame *frame = below;
    QelSegment **block = es->block;
    PyObject *ns = es->namespace_;
    for (size_t i = n; i-- > 0;) {
        QelDynNode *node = run[i];
        if (node->kind == QEL_DYN_FRAME) {
            depth++;
            node->u.frame.depth = static_cast<uint16_t>(depth > 0xFFFFu ? 0xFFFFu : depth);
            if (!node->u.frame.back_frame) node->u.frame.back_frame = frame;
            frame = qel_dyn_as_frame(node);
        } else if (!node->ns && ns) {
            node->ns = Py_NewRef(ns);
        }
        if (QelSegment *seg = node->stack) {
            if (!seg->back) seg->back = block;
            block = &node->stack;
        }
        if (node->ns) ns = node->ns;
    }
    es->dyn_top = run[0];
    es->frame = frame;
    es->block = block;
    es->namespace_ = ns;
    es->code = frame->u.frame.code;
    es->pc = k->resume_pc != QEL_DYN_NO_PC ? k->resume_pc : frame->u.frame.pc;
    es->acting_pc = frame->u.frame.acting_pc;
    return qel_xfer_deliver(es, value);
}


int qel_invoke_continuation(QelEvalState *es, QelContinuation *k, PyObject *value, PyObject *continuation_ref) {
    return invoke(es, k, value, continuation_ref, false);
}

int qel_invoke_continuation_last(QelEvalState *es, QelContinuation *k, PyObject *value,
                                 PyObject *continuation_ref) {
    // A handed-over run (its live slice consumed, so never resumed in place)
    // lands as invoke would land it, without invoke's other questions.
    if (k && k->links_kept && k->live_slice_consumed && !k->lazy_top && !k->spent && k->captured_chain &&
        k->prompt_id != QEL_PROMPT_UNDELIMITED && !es->goal)
        return land_kept_run(es, k, value);
    return invoke(es, k, value, continuation_ref, true);
}

static int invoke(QelEvalState *es, QelContinuation *k, PyObject *value, PyObject *continuation_ref, bool last) {
    if (!k) {
        PyErr_SetString(PyExc_RuntimeError, "NULL continuation");
        return -1;
    }
    // A lazy capture is copied before anything runs its live nodes on.
    if (k->lazy_top && qel_continuation_materialize(k) < 0) return -1;
    // Every capture holds a chain; only a deferred copy that failed (its
    // failure already reported) or a last invocation leaves none, and
    // nothing can be resumed then.
    if (!k->captured_chain || k->spent) [[unlikely]] {
        PyErr_SetString(PyExc_RuntimeError, "continuation lost its captured state");
        return -1;
    }
    QelDynNode *live_seam = nullptr, *tmpl_seam = nullptr;
    QelDynFrame *base;
    bool delimited = k->prompt_id != QEL_PROMPT_UNDELIMITED;
    if (!delimited) {
        qel_chain_common_ancestor(es, k->captured_chain, &live_seam, &tmpl_seam);
        base = first_frame_at(live_seam);
    } else {
        QelDynFrame *nested;
        if (inplace_applies(es, k, &nested)) return invoke_inplace(es, k, value, nested);
        if (last && !es->goal) {
            int r = invoke_last_direct(es, k, value);
            if (r <= 0) return r;
        }
        base = es->frame;
    }
    RunScan scan = scan_run(k->captured_chain, tmpl_seam);
    // Landing the root frame of a drive of its own again would resume a
    // drive that has ended; so would entering the frames of a special method
    // run for an operator, as in a drive of its own, which has ended since.
    if (scan.roots || scan.demand_root) {
        qel_continuation_raise_dead();
        return -1;
    }
    if ((base ? base->u.frame.depth : 0) + scan.frames > es->recursion_limit) return qel_eval_recursion_error();

    QelDynNode *tail;
    uint32_t kinds;
    QelDynNode *copy = last ? take_captured_run(k, tmpl_seam, scan.tail, scan.kinds, &tail, &kinds)
                            : qel_dyn_clone_run(k->captured_chain, tmpl_seam, &tail, &kinds);
    if (!copy && !last && k->captured_chain != tmpl_seam) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_RuntimeError, "continuation template clone failed without PyErr");
        return -1;
    }
    // Markers of the copy whose return frame stayed on the live chain find
    // it there by id.
    for (QelDynNode *n = (kinds & (1u << QEL_DYN_DELIM)) ? copy : nullptr; n; n = n->parent) {
        if (!delim_frame_elsewhere(n)) continue;
        if (find_frame_by_id(n->parent, nullptr, qel_dynnode_id(n->u.delim.frame)) == n->u.delim.frame) continue;
        QelDynNode *f = live_seam ? find_frame_by_id(live_seam, nullptr, qel_dynnode_id(n->u.delim.frame)) : nullptr;
        if (!f) {
            qel_dynchain_free(copy, nullptr);
            PyErr_SetString(PyExc_RuntimeError,
                            "continuation: the frame a resumed shift handler returns into is no longer live");
            return -1;
        }
        n->u.delim.frame = qel_dyn_as_frame(f);
    }
    QelDynNode *seam = live_seam;
    QelDynNode *marker = nullptr;
    if (delimited) {
        if (es->frame) {
            es->frame->u.frame.pc = es->pc;
            es->frame->u.frame.acting_pc = es->acting_pc;
        }
        marker = qel_dyn_push_delim(es, QEL_DELIM_RETURN, nullptr, es->frame ? es->pc : QEL_DYN_NO_PC, es->frame,
                                    nullptr);
        if (!marker) {
            qel_dynchain_free(copy, nullptr);
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "failed to push delimited return marker");
            return -1;
        }
        marker->u.delim.node = marker;
        seam = marker;
        if (copy && !es->goal && scan.enters_nothing)
            return land_delimited_copy(es, copy, tail, marker, k->resume_pc, value);
    }
    QelXferGoal *goal = qel_xfer_goal_new(copy, seam, value, k->resume_pc, continuation_ref, 0);
    if (!goal) {
        if (marker) qel_dyn_pop_delim(es, marker);
        return -1;
    }
    if (tmpl_seam && qel_xfer_goal_capture_restore(goal, live_seam, tmpl_seam) < 0) {
        qel_xfer_goal_free(goal);
        return -1;
    }
    qel_xfer_goal_push(es, goal);
    return 0;
}

// ---------------------------------------------------------------------------
// Markers

int qel_dyn_inplace_restitch(QelEvalState *es, QelDynNode *delim) {
    if (!delim || delim->kind != QEL_DYN_DELIM || delim->u.delim.mode != QEL_DELIM_INPLACE) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_inplace_restitch: not an INPLACE delim");
        return -1;
    }
    if (es->dyn_top != delim) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_inplace_restitch: delim not at dyn_top");
        return -1;
    }
    QelDynDelimPayload &d = delim->u.delim;
    QelDynNode *prompt = delim->parent;
    if (!prompt || prompt->kind != QEL_DYN_PROMPT || d.pc == QEL_DYN_NO_PC || !d.frame || !d.chain) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_inplace_restitch: inconsistent INPLACE delim state");
        return -1;
    }
    QelDynFrame *host = first_frame_at(prompt);
    if (!host) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_inplace_restitch: no frame below prompt");
        return -1;
    }
    QelDynNode *slice = d.chain;
    QelDynNode *bottom = slice;
    while (bottom->parent) bottom = bottom->parent;
    // The frame the shift body runs in gets back its pc and armed step: the
    // stand-in at the slice's bottom when the invocation made one (the frame
    // it stands for ran on), else the frame that holds the prompt.
    QelDynFrame *owner = bottom->kind == QEL_DYN_FRAME ? qel_dyn_as_frame(bottom) : host;
    owner->u.frame.pc = d.saved_pc;
    qel_dynframe_clear_resume(owner);
    owner->u.frame.resume_kind = d.saved_resume_kind;
    owner->u.frame.resume_state = d.saved_resume_state;
    d.saved_resume_kind = nullptr;
    d.saved_resume_state = nullptr;
    QelDynFrame *ret = d.frame;
    QelDynNode *base = prompt;
    if (delim->flags & QEL_DYNF_HOLDS_RETURN_FRAME) {
        delim->flags &= ~static_cast<uint32_t>(QEL_DYNF_HOLDS_RETURN_FRAME);
        ret->parent = prompt;
        ret->u.frame.depth = static_cast<uint16_t>(host->u.frame.depth + 1);
        base = ret;
    }
    bottom->parent = base;
    d.chain = nullptr;
    qel_dyn_clear_unwind_caches(slice, base);
    // Frames of the slice counted from what they now stand on.
    if (owner != host || base != prompt) qel_dyn_renumber_frames(slice, base, qel_dyn_frame_depth_at(base));
    ret->u.frame.pc = d.pc;
    ret->u.frame.acting_pc = d.saved_acting_pc;
    d.frame = nullptr;
    delim->parent = nullptr;
    // The marker is detached, so the commit resynchronises every register;
    // a slice of the SHIFT node alone goes back onto its prompt directly.
    es->frame = nullptr;
    if (slice != bottom || base != prompt || ret != host || !stack_on_stamped(es, slice, base, host))
        qel_dyn_commit_dyn_top(es, slice);
    qel_dyndelim_free(delim);
    if (es->frame) {
        es->code = es->frame->u.frame.code;
        es->pc = es->frame->u.frame.pc;
        es->acting_pc = es->frame->u.frame.acting_pc;
    }
    return 0;
}

int qel_dyn_finish_inplace_pop_return(QelEvalState *es, QelDynNode *delim, PyObject *value) {
    if (!value) {
        PyErr_SetString(PyExc_RuntimeError, "qel_dyn_finish_inplace_pop_return: value is NULL");
        return -1;
    }
    if (qel_dyn_inplace_restitch(es, delim) < 0) {
        Py_DECREF(value);
        return -1;
    }
    return qel_stack_push_steal_fast(es->block, value);
}

int qel_dyn_finish_delimited_pop_return(QelEvalState *es, QelDynNode *delim, PyObject *value) {
    const char *err = nullptr;
    if (!es) err = "qel_dyn_finish_delimited_pop_return: eval state is NULL";
    else if (!value) err = "qel_dyn_finish_delimited_pop_return: value is NULL";
    else if (!delim || delim->kind != QEL_DYN_DELIM) err = "qel_dyn_finish_delimited_pop_return: delim is NULL";
    else if (!delim->u.delim.frame) err = "qel_dyn_finish_delimited_pop_return: delimited_return_frame is NULL";
    else if (delim->u.delim.pc == QEL_DYN_NO_PC)
        err = "qel_dyn_finish_delimited_pop_return: delimited_return_pc is unset";
    if (err) {
        Py_XDECREF(value);
        PyErr_SetString(PyExc_RuntimeError, err);
        return -1;
    }
    QelDynFrame *frame = delim->u.delim.frame;
    int pushed = QelStack_PushRef(qel_dyn_delim_return_block(delim), value);
    Py_DECREF(value);
    if (pushed < 0) return -1;
    frame->u.frame.pc = delim->u.delim.pc;
    if (es->dyn_top == delim) {
        if (qel_dyn_pop_delim(es, delim) < 0) return -1;
        if (es->frame == frame) {
            es->code = frame->u.frame.code;
            es->pc = frame->u.frame.pc;
            es->acting_pc = frame->u.frame.acting_pc;
        }
    } else {
        qel_dyn_resync_chain(es);
    }
    return 0;
}
