// C-level tests of continuation cloning: the states in which a node refuses
// to be copied (with their messages, the node left as it was), what a frame
// clone shares and what it copies, the record free list's bound, and the
// common-ancestor search an undelimited invocation starts from.
#include <gtest/gtest.h>

#include <cstring>

#include "cont.h"
#include "dynchain.h"
#include "namespace.h"
#include "support.h"
#include "xfer_goal.h"

namespace {

// A resume kind that cannot be copied.
const QelResumeKind kNoClone = {"test-step", nullptr, nullptr, nullptr, 0};

// A frame with no code holding two values on its own segment.
QelDynFrame *frame_with_values(PyObject *a, PyObject *b) {
    // Builds the frame by filling the segment's slots directly, without running any code. Each
    // slot gets its own reference, because freeing the frame releases one for each slot below
    // `len`. The namespace is passed with a reference of its own too, since the empty one is
    // shared.
    QelDynFrame *f = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
    EXPECT_NE(f, nullptr);
    f->stack->objs[0] = Py_NewRef(a);
    f->stack->objs[1] = Py_NewRef(b);
    f->stack->len = 2;
    return f;
}

TEST(ContinuationClone, RefusalsNameTheirReason) {
    struct Case {
        const char *what;
        // A lambda that captures nothing converts to this plain function pointer. The node is
        // therefore built inside the loop when its case runs, and no case leaves state behind for
        // the next.
        QelDynNode *(*make)();
        const char *message;
    };
    const Case cases[] = {
        {"wind before thunk in flight",
         [] {
             QelDynNode *w = qel_dynwind_new(nullptr, nullptr, nullptr);
             // The phase is written by hand to imitate a before thunk that is still running. The
             // node has no thunks at all, so the phase alone must cause the refusal.
             w->u.wind.phase = QEL_WIND_PHASE_PRE_BEGIN;
             return w;
         },
         "cannot capture a continuation across a dyn-wind whose thunk is in flight"},
        {"wind after thunk in flight",
         [] {
             QelDynNode *w = qel_dynwind_new(nullptr, nullptr, nullptr);
             w->u.wind.phase = QEL_WIND_PHASE_PRE_AFTER;
             return w;
         },
         "cannot capture a continuation across a dyn-wind whose thunk is in flight"},
        {"with exit in flight",
         [] {
             QelDynNode *w = qel_dynnode_alloc(QEL_DYN_WITH, nullptr, QEL_DYNCAP_THUNKS);
             // The node is allocated bare with no context manager behind it. A nonzero phase is
             // enough to make it count as being inside `__enter__` or `__exit__`.
             w->u.with.phase = 1;
             return w;
         },
         "cannot capture a continuation across a with whose __enter__ or __exit__ is in flight"},
        {"generator node", [] { return qel_dyngen_new(nullptr); }, "cannot clone generator node node"},
        {"native frame whose step has no clone",
         [] {
             QelDynFrame *f = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
             // The kind's clone entry is null, so the step's state could not be duplicated. The
             // refusal quotes the kind's name, which is how 'test-step' reaches the message.
             f->u.frame.resume_kind = &kNoClone;
             return static_cast<QelDynNode *>(f);
         },
         "cannot capture a continuation across native frame 'test-step'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QelDynNode *node = c.make();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(qel_dyn_clone_dispatch(node), nullptr);
        // Taking the message also clears the pending exception, so the next case starts without
        // one.
        EXPECT_EQ(qel_test::take_message(PyExc_RuntimeError), c.message);
        // The borrowed kind is detached before the free, leaving an ordinary frame that has no
        // pending native step to release.
        if (node->kind == QEL_DYN_FRAME) node->u.frame.resume_kind = nullptr;
        qel_dynnode_free(node);
    }
    // A kind outside the list.
    QelDynNode *odd = qel_dynnode_alloc(QEL_DYN_PROMPT, nullptr, 0);
    // A valid prompt node is relabelled to reach the fallback branch, which prints the numeric
    // kind. The real kind is put back before the free, so the node is released as what it was
    // allocated as.
    odd->kind = QEL_DYN_UNKNOWN;
    EXPECT_EQ(qel_dyn_clone_dispatch(odd), nullptr);
    EXPECT_EQ(qel_test::take_message(PyExc_RuntimeError), "qel_dyn_clone: unknown node kind 17");
    odd->kind = QEL_DYN_PROMPT;
    qel_dynnode_free(odd);
}

TEST(ContinuationClone, FrameCloneCopiesItsStackAndSharesItsNamespace) {
    // Fresh lists have ordinary reference counts, so one added reference shows up as exactly one.
    // Small integers or None may be immortal in CPython and would hide the change.
    qel::OwnObj a = qel::OwnObj::steal(PyList_New(0));
    qel::OwnObj b = qel::OwnObj::steal(PyList_New(0));
    QelDynFrame *f = frame_with_values(a.get(), b.get());
    f->u.frame.frame_flags = QEL_FRAME_DENY_SUSPEND | QEL_FRAME_CACHE_SLOT;
    f->u.frame.pc = 5;
    // The count is read once the source frame already holds its reference. The clone must raise it
    // by one, and freeing the clone must bring it back to this value.
    Py_ssize_t a_refs = Py_REFCNT(a.get());
    QelDynFrame *c = qel_dynframe_clone(f);
    ASSERT_NE(c, nullptr);
    // A clone keeps the id of its source, which lets a copied node be matched with the live one
    // later. The check against zero rules out two nodes that agree merely because neither has an
    // id.
    EXPECT_EQ(c->node_id, f->node_id);
    EXPECT_NE(c->node_id, 0u);
    EXPECT_TRUE(c->flags & QEL_DYNF_CLONED);
    // Both flags were set on the source, and just one may survive: denying suspension is carried
    // over, while the cache-slot mark belongs to the original frame and is dropped.
    EXPECT_EQ(c->u.frame.frame_flags, static_cast<uint32_t>(QEL_FRAME_DENY_SUSPEND));
    EXPECT_EQ(c->u.frame.pc, 5u);
    EXPECT_EQ(c->ns, f->ns);
    ASSERT_NE(c->stack, f->stack);
    ASSERT_EQ(c->stack->len, 2u);
    EXPECT_EQ(c->stack->objs[0], a.get());
    EXPECT_EQ(Py_REFCNT(a.get()), a_refs + 1);
    // Values pushed on the source afterwards stay out of the copy.
    f->stack->len = 1;
    // Lowering `len` by hand hides the second slot from the frame's free without releasing it, so
    // its reference is dropped here. The list stays alive through `b` and the clone's slot.
    Py_DECREF(b.get());
    EXPECT_EQ(c->stack->len, 2u);
    qel_dynframe_free(c);
    EXPECT_EQ(Py_REFCNT(a.get()), a_refs);
    qel_dynframe_free(f);
}

// Builds the chain prompt, frame, generator from the innermost node outwards. The generator cannot
// be cloned, so a copy of the whole chain must fail although its first two nodes are fine.
TEST(ContinuationClone, SegmentCloneFreesWhatItMadeOnFailure) {
    QelDynNode *gen = qel_dyngen_new(nullptr);
    QelDynFrame *f = qel_dynframe_new(gen, nullptr, Py_NewRef(QelNamespace_Empty()));
    QelDynNode *prompt = qel_dynprompt_new(f, 3);
    EXPECT_EQ(qel_dyn_clone_segment(prompt, nullptr), nullptr);
    EXPECT_EQ(qel_test::take_message(PyExc_RuntimeError), "cannot clone generator node node");
    // Without the generator node the copy holds the prompt and the frame.
    QelDynNode *copy = qel_dyn_clone_segment(prompt, gen);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->kind, QEL_DYN_PROMPT);
    EXPECT_EQ(copy->u.prompt.prompt_id, 3u);
    ASSERT_NE(copy->parent, nullptr);
    EXPECT_EQ(copy->parent->kind, QEL_DYN_FRAME);
    EXPECT_EQ(copy->parent->parent, gen);
    // The copied frame still points at the original generator. Cutting that link keeps the chain
    // free within the two copies; otherwise it would run on into `gen`, which the source chain
    // still uses.
    copy->parent->parent = nullptr;
    qel_dynchain_free(copy, nullptr);
    prompt->parent = nullptr;
    qel_dynnode_free(prompt);
    f->parent = nullptr;
    qel_dynnode_free(f);
    qel_dynnode_free(gen);
}

TEST(ContinuationRecords, FreeListKeepsAtMost64) {
    // Seventy is six more than the bound, so the list must fill up whatever it held before.
    // Starting from 10 kept records, for example, 54 more are kept and the other 16 are released.
    QelContinuation *made[70];
    for (QelContinuation *&k : made) {
        // The records are zeroed, so the free has to cope with one whose fields are all null.
        k = static_cast<QelContinuation *>(PyMem_Calloc(1, sizeof(QelContinuation)));
        ASSERT_NE(k, nullptr);
    }
    size_t before = qel_continuation_freelist_count();
    for (QelContinuation *k : made) qel_continuation_free(k);
    EXPECT_EQ(qel_continuation_freelist_count(), 64u);
    EXPECT_GE(qel_continuation_freelist_count(), before);
    qel_continuation_free(nullptr);
}

TEST(ContinuationInvoke, SamePhaseByKind) {
    QelDynNode *live = qel_dynwind_new(nullptr, nullptr, nullptr);
    QelDynNode *tmpl = qel_dynwind_new(nullptr, nullptr, nullptr);
    EXPECT_FALSE(qel_dyn_node_same_phase(live, tmpl));  // not entered
    live->u.wind.entered = 1;
    live->u.wind.phase = QEL_WIND_PHASE_POST_BEGIN;
    EXPECT_TRUE(qel_dyn_node_same_phase(live, tmpl));
    // Exclusive-or flips the barrier bit whatever its initial value, so the two capability masks
    // are certain to differ while the phase still matches.
    tmpl->caps ^= QEL_DYNCAP_BARRIER;
    EXPECT_FALSE(qel_dyn_node_same_phase(live, tmpl));  // caps differ
    qel_dynnode_free(live);
    qel_dynnode_free(tmpl);
}

// A resume kind whose clone fails with an exception.
int failing_clone_clears = 0;
// Follows the C API convention of setting an exception and returning null. The caller has to pass
// on this exception rather than replace it with the message for a kind without a clone.
void *failing_clone(void *) {
    PyErr_SetString(PyExc_RuntimeError, "clone refused");
    return nullptr;
}
// Counts its calls so the test can show that no cleanup runs for a state whose clone was never
// made.
void failing_clone_clear(void *) { failing_clone_clears++; }
const QelResumeKind kFailingClone = {"failing-clone", nullptr, failing_clone_clear, failing_clone, 0};

TEST(TransferGoal, RestoreCaptureFailsWhenAResumeCloneFails) {
    QelDynNode *live = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
    QelDynFrame *tmpl = qel_dynframe_new(nullptr, nullptr, Py_NewRef(QelNamespace_Empty()));
    ASSERT_NE(live, nullptr);
    ASSERT_NE(tmpl, nullptr);
    // Gives the template the live frame's id, as a real clone would have, so the capture treats
    // the two as the same frame.
    tmpl->node_id = qel_dynnode_id(live);
    int state = 0;
    tmpl->u.frame.resume_kind = &kFailingClone;
    tmpl->u.frame.resume_state = &state;
    QelXferGoal *goal = qel_xfer_goal_new(nullptr, nullptr, Py_None, QEL_DYN_NO_PC, nullptr, 0);
    ASSERT_NE(goal, nullptr);
    // The counter is shared by the whole process, so it is reset to make the later check
    // independent of earlier runs.
    failing_clone_clears = 0;
    EXPECT_EQ(qel_xfer_goal_capture_restore(goal, live, tmpl), -1);
    EXPECT_EQ(qel_test::take_message(PyExc_RuntimeError), "clone refused");
    // A failed capture must leave the goal with neither a restore array nor a count, so that
    // freeing it finds no half-built entries.
    EXPECT_EQ(goal->restore, nullptr);
    EXPECT_EQ(goal->restore_count, 0u);
    EXPECT_EQ(failing_clone_clears, 0);
    qel_xfer_goal_free(goal);
    // The state is a local variable of the test. Both pointers are cleared so that freeing the
    // template cannot hand that address to the kind's clear function.
    tmpl->u.frame.resume_kind = nullptr;
    tmpl->u.frame.resume_state = nullptr;
    qel_dynframe_free(tmpl);
    qel_dynnode_free(live);
}

}  // namespace
