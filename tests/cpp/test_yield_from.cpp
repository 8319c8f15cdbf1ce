// C-level tests of the chain's deliveries to a YIELD_FROM node, which only an
// installed native delegate reaches from compiled code: an inner yield staged
// for the emit step (and one staged over it), the end of the delegate, and
// the end of a host async step that was in flight when its StopAsyncIteration
// reaches the node in a raise walk.
#include <gtest/gtest.h>

#include "dynchain.h"
#include "support.h"

namespace {

using qel_test::take_message;
using qel_test::take_typed_message;

// Stands in for the emit step; never called here.
QelOpResult never_called(QelEvalState *, void *, PyObject *value) {
    Py_XDECREF(value);
    return qel_op_result(QEL_RES_FATAL);
}

// The two kinds differ only in name. The tests compare their addresses, so each must remain a
// distinct object.
const QelResumeKind emit_kind = {"yield-from", never_called, nullptr, qel_resume_clone_shared, 0};
const QelResumeKind other_kind = {"other", never_called, nullptr, qel_resume_clone_shared, 0};

// Each test starts with a chain of one frame and pushes its nodes above it. The chain owns the
// frame and the nodes, while the fixture keeps its own references to ns and delegate.
class YieldFromDeliveryTest : public ::testing::Test {
  protected:
    QelEvalState es{};
    QelContext ctx{};  // only the fields the chain reads; never a host object
    PyObject *ns = nullptr;
    PyObject *delegate = nullptr;
    // Borrowed from the chain, so it dangles once TearDown has freed es.dyn_top.
    QelDynFrame *frame = nullptr;

    void SetUp() override {
        // Value-initialisation leaves the limit at 0, so it is set before the first push.
        es.recursion_limit = 1000;
        es.ctx = &ctx;
        ns = PyDict_New();
        PyObject *list = Py_BuildValue("[ii]", 1, 2);
        ASSERT_TRUE(ns && list);
        delegate = PyObject_GetIter(list);
        Py_DECREF(list);
        ASSERT_NE(delegate, nullptr);
        frame = qel_dyn_push_frame(&es, nullptr, Py_NewRef(ns));
        ASSERT_NE(frame, nullptr) << take_typed_message();
    }

    void TearDown() override {
        // A staged item that no emit step took is still owned by the state and is released here.
        Py_CLEAR(es.pending_value);
        qel_dynchain_free(es.dyn_top, nullptr);
        es.dyn_top = nullptr;
        // Checked after the chain is freed, so an error raised while releasing nodes fails the
        // test as well as one left by its body.
        EXPECT_FALSE(PyErr_Occurred()) << take_typed_message();
        Py_CLEAR(ns);
        Py_CLEAR(delegate);
    }

    // Uses EXPECT rather than ASSERT because a fatal assertion returns void and cannot appear in a
    // function with a result. On failure the caller gets null.
    QelDynNode *push(uint8_t kind) {
        QelDynNode *node = qel_dyn_push_yield_from(&es, delegate, kind);
        EXPECT_NE(node, nullptr) << take_typed_message();
        // A delivered inner yield arms this step, so it has to be set before any delivery.
        if (node) node->u.yield_from.resume_emit = &emit_kind;
        return node;
    }
};

TEST_F(YieldFromDeliveryTest, InnerYieldIsStagedForTheEmitStep) {
    QelDynNode *node = push(QEL_YF_QEL_ITER);
    // Starts from a request in progress, so that the return to IDLE below is a visible change.
    node->u.yield_from.req.mode = QEL_IREQ_MODE_STEP;
    PyObject *item = PyLong_FromLong(777777);
    // Success moves the passed reference into es.pending_value; the test keeps its own reference
    // to item.
    ASSERT_EQ(qel_dyn_yield_from_deliver_inner_yield(&es, node, Py_NewRef(item)), 0) << take_typed_message();
    EXPECT_EQ(es.pending_value, item);
    EXPECT_EQ(frame->u.frame.resume_kind, &emit_kind);
    EXPECT_EQ(node->u.yield_from.resume, &emit_kind);
    EXPECT_EQ(node->u.yield_from.req.mode, QEL_IREQ_MODE_IDLE);

    // A second item before the first was re-emitted is refused and released.
    PyObject *second = PyLong_FromLong(888888);
    // The count is 1 before the call and 2 while the extra reference is passed; back at 1, it
    // shows that the failing delivery released what it was given.
    Py_ssize_t before = Py_REFCNT(second);
    EXPECT_EQ(qel_dyn_yield_from_deliver_inner_yield(&es, node, Py_NewRef(second)), -1);
    EXPECT_EQ(take_typed_message(), "SystemError: yield-from inner delivery over a staged one");
    EXPECT_EQ(Py_REFCNT(second), before);
    EXPECT_EQ(es.pending_value, item);
    Py_DECREF(second);
    Py_DECREF(item);
}

TEST_F(YieldFromDeliveryTest, InnerYieldWithoutItemOrFrame) {
    QelDynNode *node = push(QEL_YF_QEL_ITER);
    EXPECT_EQ(qel_dyn_yield_from_deliver_inner_yield(&es, node, nullptr), -1);
    EXPECT_EQ(take_typed_message(), "RuntimeError: qel_dyn_yield_from_deliver_inner_yield: missing frame or payload");
    // Hides the frame to reach the other half of the same check, then puts it back so the state is
    // whole again for TearDown.
    QelDynFrame *saved = es.frame;
    es.frame = nullptr;
    EXPECT_EQ(qel_dyn_yield_from_deliver_inner_yield(&es, node, Py_NewRef(Py_None)), -1);
    es.frame = saved;
    EXPECT_EQ(take_message(), "qel_dyn_yield_from_deliver_inner_yield: missing frame or payload");
    EXPECT_EQ(es.pending_value, nullptr);
}

TEST_F(YieldFromDeliveryTest, ExhaustionPopsTheNodeAndDisarmsItsStep) {
    QelDynNode *node = push(QEL_YF_QEL_ITER);
    // Arms the step first; otherwise the null resume_kind expected at the end would prove nothing.
    qel_dyn_yield_from_set_resume(&es, node, &emit_kind);
    PyObject *ret = PyLong_FromLong(999999);
    Py_ssize_t before = Py_REFCNT(ret);
    ASSERT_EQ(qel_dyn_yield_from_deliver_exhausted(&es, node, Py_NewRef(ret)), 0) << take_typed_message();
    // The return value is consumed and not kept anywhere, so the count is back where it was.
    EXPECT_EQ(Py_REFCNT(ret), before);
    Py_DECREF(ret);
    // The node has left the chain and must not be used after this.
    EXPECT_EQ(es.dyn_top, frame);
    EXPECT_EQ(frame->u.frame.resume_kind, nullptr);
}

TEST_F(YieldFromDeliveryTest, ExhaustionKeepsAStepThatIsNotTheNodes) {
    QelDynNode *node = push(QEL_YF_SYNC_ITER);
    node->u.yield_from.resume = &emit_kind;
    // The node's step and the frame's step now differ. Exhaustion may disarm the frame only when
    // both are the same, or it would drop a step that belongs to something else.
    frame->u.frame.resume_kind = &other_kind;
    // A null return value is accepted.
    ASSERT_EQ(qel_dyn_yield_from_deliver_exhausted(&es, node, nullptr), 0) << take_typed_message();
    EXPECT_EQ(frame->u.frame.resume_kind, &other_kind);
    frame->u.frame.resume_kind = nullptr;
}

TEST_F(YieldFromDeliveryTest, ExhaustionOfANodeBelowTheTop) {
    QelDynNode *node = push(QEL_YF_QEL_ITER);
    ASSERT_NE(qel_dyn_push_loop(&es, 0, 0), nullptr);
    EXPECT_EQ(qel_dyn_yield_from_deliver_exhausted(&es, node, Py_NewRef(Py_None)), -1);
    EXPECT_EQ(take_typed_message(), "RuntimeError: YIELD_FROM node is not at top of chain");
    // The refusal leaves the chain as it was, with the loop on top and the node right beneath it.
    EXPECT_EQ(es.dyn_top->parent, node);
}

TEST_F(YieldFromDeliveryTest, EndOfAnInFlightAsyncStep) {
    struct Case {
        const char *name;
        uint8_t kind;
        bool inflight;
        PyObject *exc;
        // 1 when the pending exception is consumed as the end of the delegate, 0 when it must
        // travel on.
        int taken;
    };
    // Three conditions must hold together: an async kind of node, a step in flight and
    // StopAsyncIteration. The first two rows meet them all, and each later row breaks exactly one.
    const Case cases[] = {
        {"async iterator", QEL_YF_PY_ASYNC_ITER, true, PyExc_StopAsyncIteration, 1},
        {"async generator", QEL_YF_PY_ASYNC_GEN, true, PyExc_StopAsyncIteration, 1},
        {"no step in flight", QEL_YF_PY_ASYNC_GEN, false, PyExc_StopAsyncIteration, 0},
        {"another error", QEL_YF_PY_ASYNC_GEN, true, PyExc_ValueError, 0},
        {"a host iterator", QEL_YF_SYNC_ITER, true, PyExc_StopAsyncIteration, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QelDynNode *node = push(c.kind);
        // The node takes over this reference. None will do, since the test needs only a non-null
        // step.
        if (c.inflight) node->u.yield_from.inflight = Py_NewRef(Py_None);
        qel_dyn_yield_from_set_resume(&es, node, &emit_kind);
        PyErr_SetString(c.exc, "end");
        EXPECT_EQ(qel_dyn_yield_from_catch_async_end(&es, node), c.taken);
        // A taken end behaves like exhaustion: the node is popped and the frame disarmed, with no
        // exception left.
        if (c.taken) {
            EXPECT_FALSE(PyErr_Occurred());
            EXPECT_EQ(es.dyn_top, frame);
            EXPECT_EQ(frame->u.frame.resume_kind, nullptr);
        } else {
            EXPECT_TRUE(PyErr_ExceptionMatches(c.exc));
            PyErr_Clear();
            EXPECT_EQ(es.dyn_top, node);
            // An end that is not taken leaves the node on the chain, so it is popped by hand and
            // the next case starts from the bare frame.
            ASSERT_EQ(qel_dyn_pop_yield_from(&es, node), 0);
        }
    }
}

}  // namespace
