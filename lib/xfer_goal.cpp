// Transfer goals: creation, restore records, the four-phase driver the run
// loop calls, and the waits that let finally bodies and leave steps run as
// frames in the middle of a transfer.
#include "xfer_goal.h"

#include "cont.h"
#include "dynchain/dyn_walk.h"
#include "eval/eval_await.h"
#include "eval/eval_raise.h"
#include "stack.h"

#include <cstring>

// ---------------------------------------------------------------------------
// Life cycle

// Freed goals kept for reuse, linked through `outer`: every shift body's end
// and every invocation makes one, so the allocator stays off that path.
static constexpr size_t GOAL_FREELIST_MAX = 16;
static QelXferGoal *goal_freelist = nullptr;
// Length of the list above. Only the free function raises it and it stops at GOAL_FREELIST_MAX, so
// a seventeenth parked goal goes back to the allocator instead.
static size_t goal_freecount = 0;

// Goals on the list have already dropped what they owned, so releasing the bare memory is enough.
// The link is read before the goal holding it is freed.
void qel_xfer_goal_freelist_drain(void) {
    while (QelXferGoal *g = goal_freelist) {
        goal_freelist = g->outer;
        PyMem_Free(g);
    }
    goal_freecount = 0;
}

// Takes over the target chain even on failure, when it is freed here, so the caller must not touch
// it after a NULL return. The payload and continuation_ref get references of their own, while the
// seam is only borrowed. The goal has no effect until it is pushed.
QelXferGoal *qel_xfer_goal_new(QelDynNode *target, QelDynNode *seam, PyObject *payload, uint32_t resume_pc,
                               PyObject *continuation_ref, int is_cc_unwind) {
    QelXferGoal *g = goal_freelist;
    if (g) {
        goal_freelist = g->outer;
        goal_freecount--;
        // A recycled goal still carries its old phase, wait and flags. Zeroing it gives the same
        // start as the PyMem_Calloc path, on which the fields not set below rely.
        memset(g, 0, sizeof(*g));
    } else {
        g = static_cast<QelXferGoal *>(PyMem_Calloc(1, sizeof(QelXferGoal)));
    }
    if (!g) {
        qel_dynchain_free(target, nullptr);
        PyErr_NoMemory();
        return nullptr;
    }
    g->target = target;
    g->seam = seam;
    // The id is kept beside the pointer so that the drive can tell this seam from a different node
    // later found at the same address.
    g->seam_id = seam ? qel_dynnode_id(seam) : 0;
    g->payload = Py_XNewRef(payload);
    g->continuation_ref = Py_XNewRef(continuation_ref);
    g->resume_pc = resume_pc;
    g->phase = QEL_GOAL_LEAVING;
    g->is_cc_unwind = is_cc_unwind ? 1 : 0;
    return g;
}

// Drops whatever the record still owns. Fields already moved out by apply_restore, or never
// filled, are NULL and are passed over, so half-built and used records can both come here.
static void restore_clear(QelXferRestore *r) {
    if (r->stack) QelStack_Release(r->stack);
    r->stack = nullptr;
    if (r->resume_kind && r->resume_kind->clear && r->resume_state) r->resume_kind->clear(r->resume_state);
    r->resume_kind = nullptr;
    r->resume_state = nullptr;
}

// Frees one goal and not the ones outside it. The caller must have unlinked it and saved `outer`,
// because parking the goal on the free list overwrites that field.
void qel_xfer_goal_free(QelXferGoal *g) {
    if (!g) return;
    QelDynNode *target = g->target;
    g->target = nullptr;
    qel_dynchain_free(target, nullptr);
    Py_CLEAR(g->payload);
    Py_CLEAR(g->continuation_ref);
    for (size_t i = 0; i < g->restore_count; i++) restore_clear(&g->restore[i]);
    PyMem_Free(g->restore);
    g->restore = nullptr;
    g->restore_count = 0;
    if (goal_freecount < GOAL_FREELIST_MAX) {
        g->outer = goal_freelist;
        goal_freelist = g;
        goal_freecount++;
        return;
    }
    PyMem_Free(g);
}

void qel_xfer_goal_free_all(QelXferGoal *g) {
    while (g) {
        QelXferGoal *outer = g->outer;
        qel_xfer_goal_free(g);
        g = outer;
    }
}

// Gives the goal to the state as the innermost one. The drive works on the head of this list, so
// the newest transfer finishes before an older one goes on.
void qel_xfer_goal_push(QelEvalState *es, QelXferGoal *g) {
    g->outer = es->goal;
    es->goal = g;
}

void qel_xfer_goal_abandon_all(QelEvalState *es) {
    QelXferGoal *g = es->goal;
    // The list is detached first, because dropping payload references can run arbitrary code,
    // which must not find goals that are being freed.
    es->goal = nullptr;
    qel_xfer_goal_free_all(g);
}

// Walks the live chain and the template in step from the seam down to the nearest frame, that
// frame included, and makes one record per node: a seam two nodes above its frame gives three.
// Everything taken from the template is copied, so the template keeps its own state. On failure
// the goal is left unchanged.
int qel_xfer_goal_capture_restore(QelXferGoal *g, QelDynNode *live_seam, QelDynNode *tmpl_seam) {
    size_t n = 0;
    QelDynNode *node = live_seam;
    for (; node; node = node->parent) {
        n++;
        if (node->kind == QEL_DYN_FRAME) break;
    }
    if (!live_seam || !node) {
        PyErr_SetString(PyExc_SystemError, "transfer: no frame at or below the seam");
        return -1;
    }
    QelXferRestore *recs = static_cast<QelXferRestore *>(PyMem_Calloc(n, sizeof(QelXferRestore)));
    if (!recs) {
        PyErr_NoMemory();
        return -1;
    }
    QelDynNode *live = live_seam, *tmpl = tmpl_seam;
    size_t made = 0;
    for (; made < n; made++, live = live->parent, tmpl = tmpl->parent) {
        if (!tmpl || qel_dynnode_id(live) != qel_dynnode_id(tmpl)) {
            PyErr_SetString(PyExc_SystemError, "transfer: the template does not mirror the chain below the seam");
            break;
        }
        QelXferRestore *r = &recs[made];
        r->node = live;
        if (tmpl->stack) {
            r->stack = QelStack_DeepCopy(tmpl->stack);
            if (!r->stack) break;
            // The copy stays unlinked until apply_restore gives it the back link of the segment it
            // replaces.
            r->stack->back = nullptr;
        }
        if (live->kind == QEL_DYN_FRAME) {
            r->pc = tmpl->u.frame.pc;
            r->acting_pc = tmpl->u.frame.acting_pc;
            const QelResumeKind *kind = tmpl->u.frame.resume_kind;
            if (kind) {
                if (!kind->clone) {
                    PyErr_Format(PyExc_SystemError, "transfer: a template resume '%s' that cannot be cloned",
                                 kind->name ? kind->name : "?");
                    break;
                }
                void *state = tmpl->u.frame.resume_state;
                r->resume_state = state ? kind->clone(state) : nullptr;
                if (state && !r->resume_state) {
                    if (!PyErr_Occurred()) PyErr_NoMemory();
                    break;
                }
                // Set only once the clone has succeeded, so the cleanup below never calls the
                // kind's clear for a state that was not made.
                r->resume_kind = kind;
            }
        }
    }
    if (made < n) {
        // The record at index `made` is included because it may be half filled, for instance with
        // a copied stack but no resume state. A failure at index 2 clears records 0, 1 and 2.
        for (size_t i = 0; i <= made && i < n; i++) restore_clear(&recs[i]);
        PyMem_Free(recs);
        return -1;
    }
    g->restore = recs;
    g->restore_count = n;
    return 0;
}

// ---------------------------------------------------------------------------
// Waits

static void wait_on(QelXferGoal *g, QelDynNode *node, QelDynNode *wait_top) {
    // Parks the goal on a node. The drive goes on once es->dyn_top equals wait_top again, or once
    // the wait is cleared from outside.
    g->frontier = node;
    g->frontier_id = qel_dynnode_id(node);
    g->wait_top = wait_top;
}

static void clear_wait(QelXferGoal *g) {
    g->frontier = nullptr;
    g->frontier_id = 0;
    g->wait_top = nullptr;
}

// The same test that the drive makes before it goes on: there is a goal, and it either waits on
// nothing or the chain top is back where its wait ends.
int qel_xfer_goal_will_drive(QelEvalState *es) {
    QelXferGoal *g = es->goal;
    return g && (!g->frontier || es->dyn_top == g->wait_top);
}

int qel_xfer_goal_waits_on(QelEvalState *es, QelDynNode *node) {
    return es->goal && node && es->goal->frontier == node;
}

// Ends only a wait on a finally node. Waits on other extents are left for the drive, which ends
// them itself when the chain top matches.
void qel_xfer_goal_resume_after_finally(QelEvalState *es) {
    QelXferGoal *g = es->goal;
    if (g && g->frontier && g->frontier->kind == QEL_DYN_FINALLY) clear_wait(g);
}

// Follows `outer` itself, so one call with the innermost goal covers the whole list. The seam and
// frontier are borrowed and are not visited.
int qel_xfer_goal_traverse(QelXferGoal *g, visitproc visit, void *arg) {
    for (; g; g = g->outer) {
        Py_VISIT(g->payload);
        Py_VISIT(g->continuation_ref);
        for (size_t i = 0; i < g->restore_count; i++) {
            int r = QelStack_Traverse(g->restore[i].stack, visit, arg);
            if (r) return r;
        }
        int r = qel_dynchain_traverse(g->target, nullptr, visit, arg);
        if (r) return r;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Phases

static QelOpResult raise_system(const char *message) {
    PyErr_SetString(PyExc_SystemError, message);
    return qel_op_result(QEL_RES_RAISE);
}

// Leaves the chain down to the seam. NORMAL once the seam is the top.
static QelOpResult phase_leaving(QelEvalState *es, QelXferGoal *g) {
    // The top is read afresh on each pass, since every step changes the chain and a resumed goal
    // starts here again. With a NULL seam the loop ends when the chain is empty.
    while (es->dyn_top != g->seam) {
        QelDynNode *top = es->dyn_top;
        if (!top) return raise_system("transfer: the seam is not on the chain");
        if (top->kind == QEL_DYN_FINALLY && top->u.finally_.enabled) {
            QelOpResult r = qel_dyn_finally_take_transfer(es, top);
            // A NULL wait_top matches no chain that still has nodes, so the goal stays parked
            // while the body runs, until qel_xfer_goal_resume_after_finally drops the wait.
            if (r.kind == QEL_RES_REPROLOGUE) wait_on(g, top, nullptr);
            return r;
        }
        if (top->kind == QEL_DYN_GEN) {
            // A generator node with a parent was flattened onto this chain and can be finished in
            // place. One without a parent is the bottom of the chain, so going past it would leave
            // the generator's own context.
            if (!top->parent) return raise_system("transfer would leave a generator context");
            qel_dyn_finish_flattened_gen(es, top);
            continue;
        }
        QelOpResult r = qel_dyn_unlink_top(es, QEL_XFER_EVENT_TRANSFER, 1);
        if (r.kind == QEL_RES_NORMAL) continue;
        // The leave step runs as a frame above this node, so the wait ends when the node is the
        // top again.
        if (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_AWAIT) wait_on(g, top, top);
        return r;
    }
    return qel_op_result(QEL_RES_NORMAL);
}

// Puts a restore record's state into its live node.
static void apply_restore(QelEvalState *es, QelXferRestore *r) {
    QelDynNode *node = r->node;
    if (r->stack) {
        QelSegment *old = node->stack;
        // The link must be read before the old segment is released below.
        r->stack->back = old ? old->back : nullptr;
        // The old segment's values go; an inline one stays with the node
        // unused, a heap one is released.
        if (old) QelStack_Release(old);
        node->stack = r->stack;
        // The node owns the stack now. Forgetting it here keeps qel_xfer_goal_free from releasing
        // it a second time.
        r->stack = nullptr;
    }
    if (node->kind == QEL_DYN_FRAME) {
        QelDynFrame *f = qel_dyn_as_frame(node);
        f->u.frame.pc = r->pc;
        f->u.frame.acting_pc = r->acting_pc;
        qel_dynframe_clear_resume(f);
        f->u.frame.resume_kind = r->resume_kind;
        f->u.frame.resume_state = r->resume_state;
        r->resume_kind = nullptr;
        r->resume_state = nullptr;
        // For the current frame the registers are the working copy of the pcs, so setting the
        // frame's fields alone would have no effect on where it goes on.
        if (es->frame == f) {
            es->pc = r->pc;
            es->acting_pc = r->acting_pc;
        }
    }
}

// Splices the chain from `target` down to `bottom` onto the seam, which takes the nodes over from
// the caller. The frames are then renumbered, counting on from the frame depth at the seam.
void qel_xfer_land_target(QelEvalState *es, QelDynNode *target, QelDynNode *bottom, QelDynNode *seam) {
    bottom->parent = seam;
    qel_dyn_renumber_frames(target, seam, qel_dyn_frame_depth_at(seam));
    // The old current frame keeps its saved pcs; the spliced frames bring
    // their own.
    QelDynFrame *below_frame = es->frame;
    if (below_frame) {
        below_frame->u.frame.pc = es->pc;
        below_frame->u.frame.acting_pc = es->acting_pc;
    }
    // The registers still describe the seam on top, which every link of the
    // target is stamped from.
    es->frame = nullptr;
    // When the run cannot be stacked directly, the new top is set by hand and the registers are
    // rebuilt from the whole chain.
    if (!qel_cont_stack_run(es, target, seam, below_frame, es->block, es->namespace_)) {
        es->dyn_top = target;
        qel_dyn_resync_chain(es);
        return;
    }
    // es->frame was cleared above, so a frame found here belongs to the spliced run, and its saved
    // code and pcs become the registers.
    if (QelDynFrame *f = es->frame) {
        es->code = f->u.frame.code;
        es->pc = f->u.frame.pc;
        es->acting_pc = f->u.frame.acting_pc;
    }
}

// Hands the payload to the current frame without consuming the caller's reference. A frame with a
// pending resume gets it staged for that resume; otherwise it is pushed on the value stack.
int qel_xfer_deliver_staged(QelEvalState *es, PyObject *payload) {
    if (!es->frame) {
        PyErr_SetString(PyExc_SystemError, "transfer: no frame to deliver to");
        return -1;
    }
    if (es->frame->u.frame.resume_kind) {
        QelEvalState_StageDelivery(es, Py_NewRef(payload));
        return 0;
    }
    return qel_stack_push_ref_fast(es->block, payload);
}

static void phase_landing(QelEvalState *es, QelXferGoal *g) {
    if (QelDynNode *top = g->target) {
        QelDynNode *bottom = top;
        while (bottom->parent) bottom = bottom->parent;
        // The nodes are about to join the live chain, so the goal must stop owning them before it
        // is freed.
        g->target = nullptr;
        qel_xfer_land_target(es, top, bottom, g->seam);
    }
    for (size_t i = 0; i < g->restore_count; i++) apply_restore(es, &g->restore[i]);
    if (g->restore_count) qel_dyn_resync_chain(es);
    // Comes after the restores, which may also set es->pc. With a restored pc of 10 and a
    // resume_pc of 25, execution goes on at 25; QEL_DYN_NO_PC keeps the 10.
    if (g->resume_pc != QEL_DYN_NO_PC && es->frame) es->pc = g->resume_pc;
    // Outer goals survive only while the node they wait on is still there.
    QelXferGoal **link = &g->outer;
    while (*link) {
        QelXferGoal *o = *link;
        // With a NULL seam the whole old chain has been left, so no outer goal is kept. A goal
        // that waits on nothing is dropped as well.
        bool keep = g->seam && o->frontier && qel_dyn_reaches(es, o->frontier) && o->frontier->node_id == o->frontier_id;
        if (keep) {
            link = &o->outer;
        } else {
            *link = o->outer;
            o->outer = nullptr;
            qel_xfer_goal_free(o);
        }
    }
    g->phase = QEL_GOAL_ENTERING;
}

// Re-enters the extents above the seam, lowest first.
static QelOpResult phase_entering(QelEvalState *es, QelXferGoal *g) {
    // The walk goes from the top down but entry must go from the bottom up, so the nodes are
    // gathered first. Up to eight fit here; a ninth moves them to a heap array of sixteen.
    QelDynNode *local[8];
    QelDynNode **nodes = local;
    size_t cap = 8, n = 0;
    for (QelDynNode *node = es->dyn_top; node && node != g->seam; node = node->parent) {
        if (n == cap) {
            size_t ncap = cap * 2;
            QelDynNode **grown = static_cast<QelDynNode **>(PyMem_Malloc(ncap * sizeof(QelDynNode *)));
            if (!grown) {
                if (nodes != local) PyMem_Free(nodes);
                PyErr_NoMemory();
                return qel_op_result(QEL_RES_RAISE);
            }
            memcpy(grown, nodes, n * sizeof(QelDynNode *));
            if (nodes != local) PyMem_Free(nodes);
            nodes = grown;
            cap = ncap;
        }
        nodes[n++] = node;
    }
    QelOpResult res = qel_op_result(QEL_RES_NORMAL);
    // The last node gathered is the lowest one, so with three nodes the order is 2, 1, 0.
    for (size_t i = n; i-- > 0;) {
        QelDynNode *node = nodes[i];
        // Binding a parameter needs no frame and is done at once. The `saved` test here and the
        // `entered` tests below matter after a wait, when this phase starts over and must pass by
        // the extents already entered.
        if (node->kind == QEL_DYN_PARAM && !node->u.param.saved) {
            if (qel_dyn_param_wind(es, node) < 0) {
                res = qel_op_result(QEL_RES_RAISE);
                break;
            }
            continue;
        }
        if (!(node->caps & QEL_DYNCAP_THUNKS)) continue;
        if (node->kind == QEL_DYN_WITH && !(node->caps & QEL_DYNCAP_REENTER)) continue;
        if (node->kind == QEL_DYN_WIND && node->u.wind.entered) continue;
        if (node->kind == QEL_DYN_WITH && node->u.with.entered) continue;
        // Entering may put a frame on the chain, so the top is noted beforehand: the wait is over
        // when the chain is back to it.
        QelDynNode *before = es->dyn_top;
        QelOpResult r = qel_dyn_extent_enter(es, node);
        if (r.kind == QEL_RES_NORMAL) continue;
        if (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_AWAIT) wait_on(g, node, before);
        res = r;
        break;
    }
    if (nodes != local) PyMem_Free(nodes);
    // On any other result the phase stays at ENTERING, so the next drive comes back here for the
    // remaining nodes.
    if (res.kind == QEL_RES_NORMAL) g->phase = QEL_GOAL_DELIVERING;
    return res;
}

// Delivery of a goal that routes its payload to a continuation's invoker:
// the goal has left the chain down to the invocation prompt (its seam, now
// the top); it is popped, and the payload takes the route that a shift
// body's value inside an invoked copy takes when nothing lies between the
// shift and its prompt.
[[gnu::cold]] static QelOpResult deliver_to_invoker(QelEvalState *es, QelXferGoal *g) {
    PyObject *v = g->payload;
    // The reference moves to `v`, which has to outlive the goal freed just below.
    g->payload = nullptr;
    es->goal = g->outer;
    g->outer = nullptr;
    qel_xfer_goal_free(g);
    QelDynNode *delim = es->dyn_top ? qel_cont_invocation_delim(es->dyn_top) : nullptr;
    if (!delim) {
        Py_DECREF(v);
        PyErr_SetString(PyExc_RuntimeError, "POP_SHIFT: invocation prompt has no paired delim");
        return qel_op_result(QEL_RES_RAISE);
    }
    return qel_eval_route_delim_return(es, delim, v);
}

// Carries the innermost goal through its phases, then goes on with the next one out. Any result
// but NORMAL is handed to the run loop at once, and a parked goal picks up at its stored phase on
// a later call. NORMAL means that no goal is left or that the innermost one is still waiting. The
// boundary flag is set only for a cc unwind, which raises its payload.
QelOpResult qel_xfer_goal_drive(QelEvalState *es, int *out_boundary) {
    *out_boundary = 0;
    while (QelXferGoal *g = es->goal) {
        if (g->frontier) {
            if (es->dyn_top != g->wait_top) return qel_op_result(QEL_RES_NORMAL);
            QelDynNode *f = g->frontier;
            // The wait is dropped before settling, so a failure there does not leave the goal
            // parked on this node.
            clear_wait(g);
            if (qel_dyn_extent_settle(es, f) < 0) return qel_op_result(QEL_RES_RAISE);
        }
        if (g->phase == QEL_GOAL_LEAVING) {
            // Checked again after every wait, since the code that ran meanwhile may have changed
            // the chain. The id is read only after the seam has been found on it.
            if (g->seam && (!qel_dyn_reaches(es, g->seam) || g->seam->node_id != g->seam_id))
                return raise_system("transfer: the seam is not on the chain");
            QelOpResult r = phase_leaving(es, g);
            if (r.kind != QEL_RES_NORMAL) return r;
            g->phase = QEL_GOAL_LANDING;
        }
        // Landing cannot wait or fail and always moves the phase on, so it runs once for each
        // goal.
        if (g->phase == QEL_GOAL_LANDING) phase_landing(es, g);
        if (g->phase == QEL_GOAL_ENTERING) {
            QelOpResult r = phase_entering(es, g);
            if (r.kind != QEL_RES_NORMAL) return r;
        }
        // Delivering.
        if (g->is_cc_unwind) {
            // Holds the exception while it is raised. The goal's own reference goes away below,
            // together with every outer goal, since none of them can finish once the unwind
            // crosses the boundary.
            PyObject *exc = Py_NewRef(g->payload);
            PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
            Py_DECREF(exc);
            qel_eval_prepare_boundary_raise(es->ctx, es);
            qel_xfer_goal_abandon_all(es);
            *out_boundary = 1;
            return qel_op_result(QEL_RES_RAISE);
        }
        if (g->routes_to_invoker) {
            QelOpResult r = deliver_to_invoker(es, g);
            if (r.kind != QEL_RES_NORMAL) return r;
            // The goal is already popped and freed, so the loop must fetch es->goal again.
            continue;
        }
        if (qel_xfer_deliver(es, g->payload) < 0) return qel_op_result(QEL_RES_RAISE);
        // Popped only after delivery, which still reads the goal's payload; a failed delivery
        // leaves the goal on the list.
        es->goal = g->outer;
        g->outer = nullptr;
        qel_xfer_goal_free(g);
    }
    return qel_op_result(QEL_RES_NORMAL);
}
