// The unwind walks over the dynamic chain: raise, return and loop walks, the
// per-node handling decisions, and a FINALLY taking control of a transfer.
#include "dynchain/dyn_walk.h"

#include "compat.h"
#include "cont.h"
#include "eval/eval_raise.h"
#include "eval/eval_unseen.h"
#include "evaluated.h"
#include "stack.h"

// The exception-triple API: a TRY or FINALLY handler keeps the triple.
#pragma clang diagnostic ignored "-Wdeprecated-declarations"

// ---------------------------------------------------------------------------
// Small node facts

static inline bool is_enabled_finally(const QelDynNode *n) {
    return n->kind == QEL_DYN_FINALLY && n->u.finally_.enabled;
}

// A delimited-return marker: a DELIM with a frame and a resume pc.
static inline bool is_delim_return_marker(const QelDynNode *n) {
    return n->kind == QEL_DYN_DELIM && n->u.delim.frame && n->u.delim.pc != QEL_DYN_NO_PC;
}

// Whether a WIND node's step is running as an evaluator frame.
static inline bool wind_in_flight(const QelDynNode *n) {
    return n->u.wind.phase == QEL_WIND_PHASE_PRE_BEGIN || n->u.wind.phase == QEL_WIND_PHASE_PRE_AFTER;
}

uint32_t qel_dynnode_raise_handler_pc_for_try_finally(QelEvalState *es, QelDynNode *node) {
    (void)es;
    if (node->kind == QEL_DYN_TRY) return node->u.try_.handler_pc;
    if (node->kind == QEL_DYN_FINALLY) return node->u.finally_.handler_pc;
    return QEL_DYN_NO_PC;
}

uint32_t qel_dynnode_catch_resume_pc(QelDynNode *node) {
    if (node->kind == QEL_DYN_WITH && (node->caps & QEL_DYNCAP_CATCH_RESUME)) return node->u.with.resume_pc;
    return QEL_DYN_NO_PC;
}

int qel_dyn_ob_store_return(QelDynNode *node, PyObject *value, int path, QelDynNode *delim) {
    QelObligation *ob = (node->caps & QEL_DYNCAP_OBLIGATION) ? qel_dyn_node_ob(node) : nullptr;
    if (!ob) {
        Py_XDECREF(value);
        PyErr_Format(PyExc_SystemError, "obligation stored on a %s node, which carries none",
                     qel_dynnode_kind_name(node->kind));
        return -1;
    }
    if (ob->kind != QEL_OB_NONE) {
        Py_XDECREF(value);
        PyErr_Format(PyExc_SystemError, "obligation stored on a %s node already holding one",
                     qel_dynnode_kind_name(node->kind));
        return -1;
    }
    ob->kind = QEL_OB_RETURN;
    ob->u.ret.value = value;
    ob->u.ret.path = static_cast<uint8_t>(path);
    ob->u.ret.delim = delim;
    return 0;
}

// ---------------------------------------------------------------------------
// Handling decisions

// The exception class that ends a receiver's iteration.
static PyObject *receiver_exhaustion_class(const QelDynNode *n) {
    const QelIterRequest *req = nullptr;
    if (n->kind == QEL_DYN_FOREACH) req = &n->u.foreach.req;
    if (n->kind == QEL_DYN_NEXT) req = &n->u.next.req;
    if (n->kind == QEL_DYN_YIELD_FROM) req = &n->u.yield_from.req;
    if (req && req->mode == QEL_IREQ_MODE_AWAIT_PY) return PyExc_StopAsyncIteration;
    return PyExc_StopIteration;
}

// The request of a receiver node, or NULL.
static QelIterRequest *receiver_request(QelDynNode *n) {
    if (n->kind == QEL_DYN_FOREACH) return &n->u.foreach.req;
    if (n->kind == QEL_DYN_NEXT) return &n->u.next.req;
    if (n->kind == QEL_DYN_YIELD_FROM) return &n->u.yield_from.req;
    return nullptr;
}

QelHandleResult qel_dyn_handle(QelEvalState *es, QelDynNode *node, int event) {
    if (event == QEL_XFER_EVENT_RAISE && (node->caps & QEL_DYNCAP_ITER_RECEIVER) && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(receiver_exhaustion_class(node))) return QEL_HANDLE_CONSUMED;
        QelIterRequest *req = receiver_request(node);
        if (req && req->mode == QEL_IREQ_MODE_VALUE) {
            // The provider's installed frame failed: the provider is told the
            // step is over without exhaustion and the request goes idle.
            qel_dyn_iter_request_finish_req(req, 0);
            req->mode = QEL_IREQ_MODE_IDLE;
            if (node->kind == QEL_DYN_FOREACH) node->caps &= ~(uint32_t)QEL_DYNCAP_ITER_RECEIVER;
        }
    }
    switch (node->kind) {
    case QEL_DYN_PROMPT:
        return event == QEL_XFER_EVENT_SHIFT ? QEL_HANDLE_CONSUMED : QEL_HANDLE_PASS;
    case QEL_DYN_TRY:
        if (event == QEL_XFER_EVENT_RAISE && node->u.try_.enabled && qel_eval_error_pending(es) &&
            es->frame) {
            return QEL_HANDLE_CONSUMED;
        }
        return QEL_HANDLE_PASS;
    case QEL_DYN_FINALLY:
        if (node->u.finally_.enabled &&
            (event == QEL_XFER_EVENT_RETURN || event == QEL_XFER_EVENT_RAISE ||
             event == QEL_XFER_EVENT_BREAK || event == QEL_XFER_EVENT_CONTINUE)) {
            return QEL_HANDLE_CONSUMED;
        }
        return QEL_HANDLE_PASS;
    case QEL_DYN_GEN:
        if (event == QEL_XFER_EVENT_RETURN || event == QEL_XFER_EVENT_RAISE) return QEL_HANDLE_CONSUMED;
        if (event == QEL_XFER_EVENT_SHIFT) {
            // A generator body's span is parked and re-spliced at every step,
            // so a shift cannot capture past it.
            if (qel_load_capture_excs() < 0) return QEL_HANDLE_ERROR;
            PyObject *cls = qel_prompt_unreachable_exc();
            PyObject *exc = PyObject_CallFunction(cls, "sOss", "shift cannot capture across a generator boundary",
                                                  Py_None, "shift", "generator");
            if (exc) {
                PyErr_SetObject(cls, exc);
                Py_DECREF(exc);
            }
            return QEL_HANDLE_ERROR;
        }
        return QEL_HANDLE_PASS;
    default:
        return QEL_HANDLE_PASS;
    }
}

// ---------------------------------------------------------------------------
// FINALLY taking control

QelOpResult finally_take_control(QelEvalState *es, QelDynNode *fin, PyObject *value, int kind, int walk) {
    (void)walk;
    if (es->block && QelStack_Clear(es->block) < 0) {
        Py_XDECREF(value);
        return qel_op_result(QEL_RES_RAISE);
    }
    if (QelStack_PUSH(es->block, value) < 0) return qel_op_result(QEL_RES_RAISE);
    if (es->frame) es->pc = fin->u.finally_.handler_pc;
    fin->u.finally_.enabled = 0;
    fin->u.finally_.handling_control = static_cast<uint8_t>(kind);
    return qel_op_result(QEL_RES_REPROLOGUE);
}

QelOpResult qel_dyn_finally_take_transfer(QelEvalState *es, QelDynNode *fin) {
    return finally_take_control(es, fin, Py_NewRef(Py_None), QEL_PENDING_RETURN_TRANSFER, 0);
}

// ---------------------------------------------------------------------------
// The raise walk

static QelOpResult boundary_raise(QelEvalState *es) {
    qel_eval_prepare_boundary_raise(es->ctx, es);
    return qel_op_result(QEL_RES_RAISE);
}

[[gnu::cold]] static QelOpResult walk_fatal(const char *message) {
    if (message && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, message);
    return qel_op_result(QEL_RES_FATAL);
}

// A StopIteration or StopAsyncIteration leaving a generator body becomes a
// RuntimeError caused by it.
static void convert_generator_stop(void) {
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        qelvani_Err_FormatFromCause(PyExc_RuntimeError, "generator raised StopIteration");
    } else if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        qelvani_Err_FormatFromCause(PyExc_RuntimeError, "generator raised StopAsyncIteration");
    }
}

// Tells a generator's owner that its iteration ended with its body.
static void finish_gen_owner(QelDynNode *gen) {
    PyObject *owner = gen->u.gen.owner;
    QelIterSlots *slots;
    if (owner && QelIter_CheckSlots(owner, &slots) && slots->qi_finish) slots->qi_finish(owner, 1);
}

// A StopIteration (or, for a receiver awaiting a host async step,
// StopAsyncIteration) reaching a receiver ends its iteration: the receiver
// gets the exhaustion with the exception's value. REPROLOGUE when it took
// it; NORMAL to walk on with the error its delivery raised; FATAL when that
// delivery failed without one.
//
// A NEXT node that fetches for a native step (a transform reading from
// another provider) ends by raising StopIteration again. The step armed on
// the native frame right below asked for that item: it receives the end,
// as an end that is known at once reaches it, and decides what the end of
// its source means. Walking on would pop that frame and end the iteration
// of whoever consumes it.
static QelOpResult receiver_takes_exhaustion(QelEvalState *es, QelDynNode *node) {
    PyObject *value = nullptr;
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        if (qelvani_FetchStopIterationValue(&value) < 0) return walk_fatal(nullptr);
    } else {
        PyErr_Clear();
    }
    if (!value) value = Py_NewRef(Py_None);
    bool next = node->kind == QEL_DYN_NEXT;
    if (qel_dyn_iter_node_deliver_exhausted(es, node, value) == 0) return qel_op_result(QEL_RES_REPROLOGUE);
    if (!PyErr_Occurred()) return walk_fatal("raise walk: a receiver's exhaustion failed");
    QelDynFrame *f = es->frame;
    if (next && f && es->dyn_top == f && !f->u.frame.code && f->u.frame.resume_kind)
        return qel_op_result(QEL_RES_REPROLOGUE);
    return qel_op_result(QEL_RES_NORMAL);
}

// A TRY or FINALLY node takes the pending exception: its handler runs with
// the exception as the handled one, and the frames it crossed show in its
// traceback.
static QelOpResult handler_takes_exception(QelEvalState *es, QelDynNode *node) {
    if (!qel_unseen_block_clear(es->block)) qel_eval_crossed_records_due();
    if (es->block && QelStack_Clear(es->block) < 0) return walk_fatal(nullptr);
    if (es->frame) es->pc = qel_dynnode_raise_handler_pc_for_try_finally(es, node);
    PyObject *value = qel_eval_take_caught(es, node);
    PyObject *type = value ? Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(value))) : nullptr;
    PyObject *tb = value ? PyException_GetTraceback(value) : nullptr;
    if (node->kind == QEL_DYN_TRY) {
        node->u.try_.enabled = 0;
        QelExc_FetchOn(es->tstate, &node->u.try_.saved);
        node->u.try_.exc_saved = 1;
    } else {
        QelDynFinallyPayload *fin = &node->u.finally_;
        fin->enabled = 0;
        QelExc_FetchOn(es->tstate, &fin->saved);
        fin->exc_saved = 1;
        QelExc_Clear(&fin->handling);
        fin->handling.type = Py_XNewRef(type);
        fin->handling.value = Py_XNewRef(value);
        fin->handling.tb = Py_XNewRef(tb);
        fin->handling_raise = 1;
    }
    QelExcState handled = {type, value, tb};
    QelExc_InstallOn(es->tstate, &handled);
    return qel_op_result(QEL_RES_REPROLOGUE);
}

void qel_exc_supersede_chain(PyObject *fresh, PyObject *carried) {
    if (!fresh || !carried || fresh == carried) return;
    if (!PyExceptionInstance_Check(fresh) || !PyExceptionInstance_Check(carried)) return;
    // The end of the fresh error's chain, unless the carried one is in it
    // already. The chain's links keep every exception visited alive; the
    // second pointer, moving at half speed, stops a cyclic chain.
    PyObject *end = fresh, *slow = fresh;
    for (bool step_slow = false;; step_slow = !step_slow) {
        PyObject *next = PyException_GetContext(end);
        if (!next) break;
        Py_DECREF(next);
        if (next == carried) return;
        end = next;
        if (step_slow) {
            PyObject *s = PyException_GetContext(slow);
            Py_XDECREF(s);
            slow = s;
            if (slow == end) return;
        }
    }
    // As the host does, a link of the carried chain back to the fresh error
    // is cut, so that no cycle is made.
    PyObject *o = carried;
    slow = carried;
    for (bool step_slow = false;; step_slow = !step_slow) {
        PyObject *next = PyException_GetContext(o);
        if (!next) break;
        Py_DECREF(next);
        if (next == fresh) {
            PyException_SetContext(o, nullptr);
            break;
        }
        o = next;
        if (step_slow) {
            PyObject *s = PyException_GetContext(slow);
            Py_XDECREF(s);
            slow = s;
            if (slow == o) break;
        }
    }
    PyException_SetContext(end, Py_NewRef(carried));
}

// Puts a set-aside exception back after an unlink: a barrier's refusal or a
// silent unlink gives way to it; an error the unlink raised keeps it at the
// end of its context chain.
static void restore_set_aside(uint32_t caps, PyObject *aside) {
    if ((caps & QEL_DYNCAP_BARRIER) || !PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_SetRaisedException(aside);
        return;
    }
    PyObject *fresh = PyErr_GetRaisedException();
    qel_exc_supersede_chain(fresh, aside);
    Py_DECREF(aside);
    PyErr_SetRaisedException(fresh);
}

// Step of the raise walk that unlinks the top node. Returns NORMAL to go on
// walking, or the walk's result.
static QelOpResult unlink_for_raise(QelEvalState *es, QelDynNode *top) {
    uint32_t catch_pc = qel_dynnode_catch_resume_pc(top);
    bool set_aside = (top->caps & (QEL_DYNCAP_BARRIER | QEL_DYNCAP_STASH_RAISE)) ||
                     (top->kind == QEL_DYN_WIND && !wind_in_flight(top));
    PyObject *aside = set_aside ? PyErr_GetRaisedException() : nullptr;
    uint32_t caps = top->caps;
    QelDynKind kind = top->kind;
    QelOpResult r = qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_RAISE, 0, nullptr);
    bool still_top = es->dyn_top == top;
    if (aside) {
        // A leave step still in flight keeps the node on the chain, though a
        // thunk frame it installed is now the top.
        if (kind == QEL_DYN_WIND && (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_AWAIT)) {
            // The after thunk runs as a frame: the node holds the exception
            // until the thunk returns and the node is unlinked.
            PyObject *type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(aside)));
            if (qel_dyn_ob_store_exception(top, type, aside, PyException_GetTraceback(aside)) < 0) {
                Py_XDECREF(r.val);
                return walk_fatal(nullptr);
            }
        } else {
            // The node may be gone; its capabilities were read before the unlink.
            restore_set_aside(caps, aside);
        }
    }
    switch (r.kind) {
    case QEL_RES_NORMAL:
        if ((caps & QEL_DYNCAP_CATCH_RESUME) && !PyErr_Occurred()) {
            if (catch_pc != QEL_DYN_NO_PC && es->frame) es->pc = catch_pc;
            return qel_op_result(QEL_RES_REPROLOGUE);
        }
        return r;
    case QEL_RES_REPROLOGUE:
        Py_XDECREF(r.val);
        return qel_op_result(QEL_RES_REPROLOGUE);
    case QEL_RES_AWAIT:
    case QEL_RES_FATAL:
        return r;
    default:
        break;
    }
    Py_XDECREF(r.val);
    // The node refused, or its leave step raised.
    if (still_top && (caps & QEL_DYNCAP_FORCE_POP)) {
        if (kind == QEL_DYN_DELIM) {
            if (qel_dyn_pop_delim(es, top) == 0) return qel_op_result(QEL_RES_NORMAL);
        } else if (kind == QEL_DYN_PROMPT) {
            PyObject *first = PyErr_GetRaisedException();
            QelOpResult f = qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_NONE, 1, nullptr);
            bool ok = f.kind == QEL_RES_NORMAL || f.kind == QEL_RES_REPROLOGUE || f.kind == QEL_RES_AWAIT;
            Py_XDECREF(f.val);
            if (ok) {
                // The prompt's refusal is dropped; the first exception goes on.
                PyErr_Clear();
                PyErr_SetRaisedException(first);
                return qel_op_result(QEL_RES_NORMAL);
            }
            PyErr_Clear();
            PyErr_SetRaisedException(first);
        } else {
            return qel_op_result(QEL_RES_NORMAL);
        }
    }
    if (caps & QEL_DYNCAP_BARRIER) return boundary_raise(es);
    if (es->dyn_top != top) return qel_op_result(QEL_RES_NORMAL);
    QelOpResult again = qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_RAISE, 1, nullptr);
    if (again.kind != QEL_RES_NORMAL && again.kind != QEL_RES_RAISE) {
        Py_XDECREF(again.val);
        return walk_fatal("raise walk: a node's leave keeps failing");
    }
    if (es->dyn_top == top) {
        PyErr_Clear();
        return walk_fatal("raise walk: a node's leave keeps failing");
    }
    return qel_op_result(QEL_RES_NORMAL);
}

// The raise walk. The records of the frames it crosses wait while its
// steps run no host code (frames going back to their function's cache,
// loops and finished try regions releasing only what frees nothing that
// runs code); before any other step they are made.
static QelOpResult unwind_raise(QelEvalState *es) {
    for (;;) {
        QelDynNode *top = es->dyn_top;
        if (!es->frame || !top) return boundary_raise(es);

        if (top == es->frame) {
            if (!PyErr_Occurred() || !top->parent) return boundary_raise(es);
            // A frame standing for the root of a drive of its own ends the
            // walk there: its armed step receives the error, as that drive's
            // caller would.
            if (qel_dyn_is_drive_root(top) && es->frame->u.frame.resume_kind) {
                return qel_op_result(QEL_RES_REPROLOGUE);
            }
            if (top->parent->kind == QEL_DYN_GEN) {
                qel_eval_crossed_records_due();
                QelDynNode *gen = top->parent;
                convert_generator_stop();
                if (!gen->parent) return boundary_raise(es);
                // The body's bottom frame fails: it is recorded, the generator
                // learns that its iteration is over (once, here), and the
                // span goes; the walk goes on in the consumer.
                qel_eval_note_crossed_frame(es);
                finish_gen_owner(gen);
                PyObject *exc = PyErr_GetRaisedException();
                if (qel_dyn_teardown_gen_exhausted(es) < 0) {
                    Py_XDECREF(exc);
                    return walk_fatal(nullptr);
                }
                PyErr_SetRaisedException(exc);
                continue;
            }
            if (qel_unseen_frame_pop(es, qel_dyn_as_frame(top))) {
                qel_eval_note_crossed_frame_unseen(es);
            } else {
                qel_eval_note_crossed_frame(es);
            }
            // Popping frees the frame, which may run host code: the pending
            // exception is kept aside meanwhile.
            PyObject *exc = PyErr_GetRaisedException();
            int popped = qel_dyn_pop_frame(es);
            if (popped < 0) {
                Py_XDECREF(exc);
                return walk_fatal(nullptr);
            }
            PyErr_SetRaisedException(exc);
            continue;
        }

        // Deciding whether a TRY or FINALLY takes the exception runs
        // nothing (the catch then decides about the records); any other
        // handling may.
        if (top->kind != QEL_DYN_TRY && top->kind != QEL_DYN_FINALLY && !qel_unseen_unlink(es, top))
            qel_eval_crossed_records_due();
        if (top->caps & (QEL_DYNCAP_ITER_RECEIVER | QEL_DYNCAP_RAISE_HANDLER)) {
            if (top->kind == QEL_DYN_DELIM && top->u.delim.mode == QEL_DELIM_INPLACE) {
                // The shift handler's set-aside slice goes back above its
                // prompt and the error goes on through it.
                PyObject *exc = PyErr_GetRaisedException();
                if (qel_dyn_inplace_restitch(es, top) < 0) {
                    Py_XDECREF(exc);
                    return walk_fatal(nullptr);
                }
                PyErr_SetRaisedException(exc);
                continue;
            }
            QelHandleResult h = qel_dyn_handle(es, top, QEL_XFER_EVENT_RAISE);
            if (h == QEL_HANDLE_ERROR) return walk_fatal(nullptr);
            if (h == QEL_HANDLE_CONSUMED) {
                if (top->kind == QEL_DYN_TRY || top->kind == QEL_DYN_FINALLY) {
                    return handler_takes_exception(es, top);
                }
                if (top->kind == QEL_DYN_GEN) {
                    convert_generator_stop();
                    if (!top->parent) return boundary_raise(es);
                    qel_dyn_finish_flattened_gen(es, top);
                    continue;
                }
                QelOpResult ended = receiver_takes_exhaustion(es, top);
                if (ended.kind == QEL_RES_NORMAL) continue;
                return ended;
            }
        }

        // A delegate's async step that ended while the drive waited on it.
        if (top->kind == QEL_DYN_YIELD_FROM && qel_dyn_yield_from_catch_async_end(es, top)) {
            return qel_op_result(QEL_RES_REPROLOGUE);
        }
        if (!qel_unseen_unlink(es, top)) qel_eval_crossed_records_due();
        QelOpResult r = unlink_for_raise(es, top);
        if (r.kind != QEL_RES_NORMAL) return r;
    }
}

QelOpResult qel_dyn_unwind_raise(QelEvalState *es) {
    QelOpResult r = unwind_raise(es);
    // However the walk ended, records that still wait are made, unless a
    // catch keeps them.
    qel_eval_crossed_records_due();
    return r;
}

// ---------------------------------------------------------------------------
// The return walk

QelOpResult qel_dyn_unwind_return(QelEvalState *es, QelDynNode *stop, PyObject *value, int kind,
                                  QelDynNode **took) {
    *took = nullptr;
    for (;;) {
        QelDynNode *top = es->dyn_top;
        if (!top || top == stop) return qel_op_result(QEL_RES_NORMAL);
        if (is_delim_return_marker(top)) {
            *took = top;
            return qel_op_result(QEL_RES_NORMAL);
        }
        if (is_enabled_finally(top)) return finally_take_control(es, top, value, kind, 1);
        if (top->kind == QEL_DYN_GEN) {
            Py_XDECREF(value);
            PyErr_SetString(PyExc_RuntimeError, "handle(CONSUMED) during return walk: unexpected node");
            return qel_op_result(QEL_RES_RAISE);
        }
        QelOpResult r = qel_dyn_unlink_top_take(es, QEL_XFER_EVENT_RETURN, 1, nullptr);
        if (r.kind == QEL_RES_NORMAL) continue;
        if (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_AWAIT) {
            // The node whose leave step is in flight holds the return; a step
            // running as a frame sits above it on the chain by now.
            if (qel_dyn_ob_store_return(top, value, kind, nullptr) < 0) {
                Py_XDECREF(r.val);
                return qel_op_result(QEL_RES_RAISE);
            }
            return r;
        }
        Py_XDECREF(value);
        return r;
    }
}

// ---------------------------------------------------------------------------
// The loop walk

QelDynNode *qel_dyn_find_loop(QelEvalState *es) {
    for (QelDynNode *n = es->dyn_top; n; n = n->parent) {
        if (is_delim_return_marker(n)) return nullptr;
        if (n->kind == QEL_DYN_LOOP && n->u.loop.enabled) return n;
        if (n->kind == QEL_DYN_FOREACH && n->u.foreach.enabled) return n;
    }
    return nullptr;
}

// Whether the current frame lies below `node` on the chain.
static bool frame_below(QelEvalState *es, QelDynNode *node) {
    for (QelDynNode *n = node->parent; n; n = n->parent) {
        if (n == es->frame) return true;
    }
    return false;
}

QelOpResult qel_dyn_unwind_to_loop(QelEvalState *es, int event, PyObject *result) {
    bool is_break = event == QEL_XFER_EVENT_BREAK;
    QelDynNode *loop = qel_dyn_find_loop(es);
    if (!loop || !es->frame || !frame_below(es, loop)) {
        Py_XDECREF(result);
        PyErr_SetString(PyExc_RuntimeError, is_break ? "break outside loop" : "continue outside loop");
        return qel_op_result(QEL_RES_RAISE);
    }
    int path = is_break ? QEL_PENDING_RETURN_BREAK : QEL_PENDING_RETURN_CONTINUE;
    while (es->dyn_top != loop) {
        QelDynNode *top = es->dyn_top;
        QelHandleResult h = qel_dyn_handle(es, top, event);
        if (h == QEL_HANDLE_ERROR) {
            Py_XDECREF(result);
            return qel_op_result(QEL_RES_RAISE);
        }
        if (h == QEL_HANDLE_CONSUMED) {
            if (top->kind != QEL_DYN_FINALLY) {
                Py_XDECREF(result);
                PyErr_SetString(PyExc_RuntimeError, "handle(CONSUMED) during loop walk: unexpected node");
                return qel_op_result(QEL_RES_RAISE);
            }
            return finally_take_control(es, top, result, path, 1);
        }
        QelOpResult r = qel_dyn_unlink_top_take(es, event, 1, nullptr);
        if (r.kind == QEL_RES_NORMAL) continue;
        if (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_AWAIT) {
            if (qel_dyn_ob_store_return(top, result, path, nullptr) < 0) {
                Py_XDECREF(r.val);
                return qel_op_result(QEL_RES_RAISE);
            }
            return r;
        }
        Py_XDECREF(result);
        return r;
    }
    if (!is_break) {
        PyObject **slot = loop->kind == QEL_DYN_LOOP ? &loop->u.loop.result : &loop->u.foreach.result;
        PyObject *old = *slot;
        *slot = result;
        Py_XDECREF(old);
        if (es->block && QelStack_Clear(es->block) < 0) return qel_op_result(QEL_RES_RAISE);
        es->pc = loop->kind == QEL_DYN_LOOP ? loop->u.loop.continue_pc : loop->u.foreach.continue_pc;
        return qel_op_result(QEL_RES_NORMAL);
    }
    uint32_t break_pc;
    if (loop->kind == QEL_DYN_LOOP) {
        break_pc = loop->u.loop.break_pc;
        qel_dyn_commit_dyn_top(es, loop->parent);
        loop->parent = nullptr;
        qel_dynnode_free(loop);
    } else {
        break_pc = loop->u.foreach.break_pc;
        if (qel_dyn_pop_foreach(es, loop) < 0) {
            Py_XDECREF(result);
            return qel_op_result(QEL_RES_RAISE);
        }
    }
    if (QelStack_PUSH(es->block, result) < 0) return qel_op_result(QEL_RES_RAISE);
    es->pc = break_pc;
    return qel_op_result(QEL_RES_NORMAL);
}

// ---------------------------------------------------------------------------
// Unwinding to a node

QelOpResult qel_dyn_unwind_to_node(QelEvalState *es, QelDynNode *target, int event, QelDynNode **pending) {
    if (pending) *pending = nullptr;
    while (es->dyn_top && es->dyn_top != target) {
        QelDynNode *top = es->dyn_top;
        QelOpResult r = qel_dyn_unlink_top_take(es, event, 1, nullptr);
        if (r.kind == QEL_RES_NORMAL) continue;
        if (pending && (r.kind == QEL_RES_REPROLOGUE || r.kind == QEL_RES_AWAIT)) *pending = top;
        return r;
    }
    return qel_op_result(QEL_RES_NORMAL);
}
