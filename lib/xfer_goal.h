// Transfer goals: a pending continuation transfer as a small state machine
// driven by the run loop. A goal leaves the live chain down to a seam
// (finally bodies and leave steps run on the way, the goal waiting while
// they run as frames), splices its target chain above the seam, restores the
// state of the live nodes from the seam down to the first frame, re-enters
// the extents of the spliced nodes and delivers its payload (or, for a
// call/cc unwind, raises it at the boundary of the drive).
#pragma once

#include "lib.h"

#include "dynchain.h"

enum QelXferGoalPhase : uint8_t {
    QEL_GOAL_LEAVING = 0,
    QEL_GOAL_LANDING = 1,
    QEL_GOAL_ENTERING = 2,
    QEL_GOAL_DELIVERING = 3,
};

// State to put back into one live node at landing.
struct QelXferRestore {
    QelDynNode *node;   // the live node
    QelSegment *stack;  // owned copy of the template's segment, or NULL
    uint32_t pc;
    uint32_t acting_pc;
    const QelResumeKind *resume_kind;
    void *resume_state;  // owned clone of the template's resume state
};

struct QelXferGoal {
    QelXferGoal *outer;        // the goal pending when this one was pushed
    QelDynNode *target;        // owned chain to splice above the seam, or NULL
    QelDynNode *seam;          // not owned; NULL: the whole chain is left
    uint32_t seam_id;          // the seam's id, checked before the seam is trusted
    QelDynNode *frontier;      // not owned: the node whose step runs
    uint32_t frontier_id;
    QelDynNode *wait_top;      // the chain top at which the goal goes on
    PyObject *payload;         // owned
    PyObject *continuation_ref;  // owned or NULL
    uint32_t resume_pc;        // QEL_DYN_NO_PC: keep the frame's pc
    QelXferRestore *restore;
    size_t restore_count;
    uint8_t phase;             // QelXferGoalPhase
    uint8_t is_cc_unwind;
    // 1: the seam is the invocation prompt of a shift body's end inside an
    // invoked continuation; at delivery the payload goes back to that
    // continuation's invoker through the routing marker below the seam.
    uint8_t routes_to_invoker;
};

// A new goal (not pushed). `target` is owned from here on, also on failure;
// payload and continuation_ref are borrowed. NULL with MemoryError.
QelXferGoal *qel_xfer_goal_new(QelDynNode *target, QelDynNode *seam, PyObject *payload,
                               uint32_t resume_pc, PyObject *continuation_ref, int is_cc_unwind);
void qel_xfer_goal_free(QelXferGoal *goal);
// Freed goals are recycled (at most 16 kept); the drain runs when the
// module is cleared.
void qel_xfer_goal_freelist_drain(void);
// Records what the live nodes from `live_seam` down to the first frame take
// back from the template at landing. 0, or -1 with an exception.
int qel_xfer_goal_capture_restore(QelXferGoal *goal, QelDynNode *live_seam, QelDynNode *tmpl_seam);
void qel_xfer_goal_push(QelEvalState *es, QelXferGoal *goal);
// Pops and frees every pending goal.
void qel_xfer_goal_abandon_all(QelEvalState *es);
// Frees a detached list of goals linked through `outer` (a frozen context's).
void qel_xfer_goal_free_all(QelXferGoal *goal);

// The landing of a target chain: `target` (bottom node `bottom`) is linked
// onto `seam`, the chain top, its frames numbered on from the seam's depth,
// and it becomes the chain top with the registers it gives. The transfer
// goal lands its target so, and so does an invocation that delivers at once.
void qel_xfer_land_target(QelEvalState *es, QelDynNode *target, QelDynNode *bottom, QelDynNode *seam);
// The delivery of a transfer's value (borrowed) to the current frame: staged
// for an armed resume step, else pushed onto the current block. 0, or -1
// with the error (SystemError without a frame).
int qel_xfer_deliver_staged(QelEvalState *es, PyObject *payload);
// In line for the common case, a plain frame whose block has room.
static inline int qel_xfer_deliver(QelEvalState *es, PyObject *payload) {
    QelDynFrame *f = es->frame;
    QelSegment *seg = es->block ? *es->block : nullptr;
    if (f && !f->u.frame.resume_kind && seg && seg->len < seg->max) [[likely]] {
        Py_INCREF(payload);
        seg->objs[seg->len++] = payload;
        return 0;
    }
    return qel_xfer_deliver_staged(es, payload);
}

// Drives the innermost goal (and the ones below it as they complete).
QelOpResult qel_xfer_goal_drive(QelEvalState *es, int *out_boundary);
// A goal is pending and may proceed now.
int qel_xfer_goal_will_drive(QelEvalState *es);
// A goal is pending and waits on `node`.
int qel_xfer_goal_waits_on(QelEvalState *es, QelDynNode *node);
// The end of a finally body lets a goal waiting on it go on.
void qel_xfer_goal_resume_after_finally(QelEvalState *es);
int qel_xfer_goal_traverse(QelXferGoal *goal, visitproc visit, void *arg);
