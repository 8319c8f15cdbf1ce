// C-level tests of the extent steps of WIND nodes that compiled code cannot
// reach in isolation: the obligation stores' refusals, the steps that call
// nothing, and settling the chain top after a thunk's result arrived on the
// node's block (what a thunk frame's return or an answered await leaves).
#include <gtest/gtest.h>

#include "dynchain.h"
#include "support.h"

namespace {

using qel_test::take_message;
using qel_test::take_typed_message;

class WindStepTest : public ::testing::Test {
  protected:
    QelEvalState es{};
    QelContext ctx{};  // only the fields the chain reads; never a host object
    PyObject *ns = nullptr;
    PyObject *value = nullptr;

    void SetUp() override {
        es.recursion_limit = 1000;
        es.ctx = &ctx;
        ns = PyDict_New();
        value = PyLong_FromLong(424242);
        ASSERT_TRUE(ns && value);
        ASSERT_NE(qel_dyn_push_frame(&es, nullptr, Py_NewRef(ns)), nullptr) << take_typed_message();
    }

    void TearDown() override {
        qel_dynchain_free(es.dyn_top, nullptr);
        es.dyn_top = nullptr;
        EXPECT_FALSE(PyErr_Occurred()) << take_typed_message();
        Py_CLEAR(ns);
        Py_CLEAR(value);
    }

    // A WIND node with the given phase whose after thunk's result already
    // lies on the node's block.
    QelDynNode *wind_with_result(uint8_t phase) {
        QelDynNode *w = qel_dyn_push_wind(&es, nullptr, nullptr);
        EXPECT_NE(w, nullptr);
        w->u.wind.phase = phase;
        w->u.wind.entered = phase == QEL_WIND_PHASE_PRE_AFTER;
        EXPECT_EQ(QelStack_PushRef(es.block, Py_None), 0);
        return w;
    }
};

TEST_F(WindStepTest, ObligationStoresRefuseAndReleaseWhatTheyWereGiven) {
    Py_ssize_t rc = Py_REFCNT(value);
    QelDynNode *loop = qel_dyn_push_loop(&es, 0, 0);
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(qel_dyn_ob_store_value(loop, Py_NewRef(value)), -1);
    EXPECT_EQ(take_message(PyExc_SystemError), "obligation stored on a LOOP node, which carries none");
    EXPECT_EQ(Py_REFCNT(value), rc);
    ASSERT_EQ(qel_dyn_pop_loop(&es, loop), 0);

    QelDynNode *w = qel_dyn_push_wind(&es, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(qel_dyn_ob_store_value(w, Py_NewRef(value)), 0);
    EXPECT_EQ(Py_REFCNT(value), rc + 1);
    EXPECT_EQ(qel_dyn_ob_store_value(w, Py_NewRef(value)), -1);
    EXPECT_EQ(take_message(PyExc_SystemError), "obligation stored on a WIND node already holding one");
    EXPECT_EQ(qel_dyn_ob_store_exception(w, Py_NewRef(PyExc_KeyError), Py_NewRef(value), nullptr), -1);
    EXPECT_EQ(take_message(PyExc_SystemError), "obligation stored on a WIND node already holding one");
    // The first store is kept, and only it.
    EXPECT_EQ(w->u.wind.ob.kind, QEL_OB_VALUE);
    EXPECT_EQ(Py_REFCNT(value), rc + 1);
    qel_dyn_ob_clear(&w->u.wind.ob);
    EXPECT_EQ(Py_REFCNT(value), rc);
}

TEST_F(WindStepTest, StoredExceptionIsNormalised) {
    QelDynNode *w = qel_dyn_push_wind(&es, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(qel_dyn_ob_store_exception(w, Py_NewRef(PyExc_KeyError), PyUnicode_FromString("k"), nullptr), 0);
    ASSERT_EQ(w->u.wind.ob.kind, QEL_OB_EXCEPTION);
    PyObject *stored = w->u.wind.ob.u.exc.value;
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(PyObject_TypeCheck(stored, reinterpret_cast<PyTypeObject *>(PyExc_KeyError)));
    // Unlinked for a raise, the stored exception is raised again.
    QelOpResult r = qel_dyn_unlink_top(&es, QEL_XFER_EVENT_RAISE, 0);
    EXPECT_EQ(r.kind, QEL_RES_RAISE);
    EXPECT_EQ(take_message(PyExc_KeyError), "'k'");
}

TEST_F(WindStepTest, StepsThatCallNothing) {
    // A thunk that cannot be called proves that none of these calls it.
    PyObject *never = PyLong_FromLong(7);
    QelDynNode *w = qel_dyn_push_wind(&es, nullptr, never);
    ASSERT_NE(w, nullptr);
    // No before thunk: entered at once; entering again changes nothing.
    for (int i = 0; i < 2; i++) {
        QelOpResult r = qel_dyn_extent_enter(&es, w);
        EXPECT_EQ(r.kind, QEL_RES_NORMAL);
        EXPECT_TRUE(w->u.wind.entered);
    }
    // A before step in flight answers REPROLOGUE and its leave abandons it.
    w->u.wind.entered = 0;
    w->u.wind.phase = QEL_WIND_PHASE_PRE_BEGIN;
    EXPECT_EQ(qel_dyn_extent_enter(&es, w).kind, QEL_RES_REPROLOGUE);
    EXPECT_EQ(qel_dyn_extent_leave(&es, w, QEL_XFER_EVENT_RAISE).kind, QEL_RES_NORMAL);
    EXPECT_EQ(w->u.wind.phase, QEL_WIND_PHASE_POST_AFTER);
    // Never entered, or already leaving: nothing runs.
    for (uint8_t phase : {QEL_WIND_PHASE_IDLE, QEL_WIND_PHASE_PRE_AFTER, QEL_WIND_PHASE_POST_AFTER}) {
        w->u.wind.phase = phase;
        w->u.wind.entered = phase != QEL_WIND_PHASE_IDLE;
        EXPECT_EQ(qel_dyn_extent_leave(&es, w, QEL_XFER_EVENT_NONE).kind, QEL_RES_NORMAL) << int(phase);
        EXPECT_EQ(w->u.wind.phase, QEL_WIND_PHASE_POST_AFTER) << int(phase);
    }
    Py_DECREF(never);
}

TEST_F(WindStepTest, InFlightAndAbort) {
    QelDynNode *w = qel_dyn_push_wind(&es, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    struct {
        uint8_t phase;
        int in_flight;
        uint8_t after_abort;
    } cases[] = {
        {QEL_WIND_PHASE_IDLE, 0, QEL_WIND_PHASE_IDLE},
        {QEL_WIND_PHASE_PRE_BEGIN, 1, QEL_WIND_PHASE_POST_AFTER},
        {QEL_WIND_PHASE_POST_BEGIN, 0, QEL_WIND_PHASE_POST_BEGIN},
        {QEL_WIND_PHASE_PRE_AFTER, 1, QEL_WIND_PHASE_POST_AFTER},
        {QEL_WIND_PHASE_POST_AFTER, 0, QEL_WIND_PHASE_POST_AFTER},
    };
    for (auto &c : cases) {
        w->u.wind.phase = c.phase;
        EXPECT_EQ(qel_dyn_extent_in_flight(w), c.in_flight) << int(c.phase);
        qel_dyn_extent_abort(w);
        EXPECT_EQ(w->u.wind.phase, c.after_abort) << int(c.phase);
    }
    // Nodes without steps are never in flight.
    EXPECT_EQ(qel_dyn_extent_in_flight(es.frame), 0);
}

TEST_F(WindStepTest, SettlingABeforeStepEntersTheBody) {
    QelDynNode *w = wind_with_result(QEL_WIND_PHASE_PRE_BEGIN);
    QelObligation out{};
    QelOpResult r = qel_dyn_settle_top(&es, &out);
    EXPECT_EQ(r.kind, QEL_RES_NORMAL);
    EXPECT_EQ(es.dyn_top, w);
    EXPECT_TRUE(w->u.wind.entered);
    EXPECT_EQ(w->u.wind.phase, QEL_WIND_PHASE_POST_BEGIN);
    EXPECT_EQ((*es.block)->len, 0u);
    EXPECT_EQ(out.kind, QEL_OB_NONE);
    // Settling again does nothing: the step is no longer in flight.
    EXPECT_EQ(qel_dyn_settle_top(&es, &out).kind, QEL_RES_NORMAL);
    EXPECT_EQ(es.dyn_top, w);
}

TEST_F(WindStepTest, SettlingAnAfterStepUnlinksAndDeliversTheObligation) {
    // The body's value goes to the enclosing block.
    Py_ssize_t rc = Py_REFCNT(value);
    QelDynNode *w = wind_with_result(QEL_WIND_PHASE_PRE_AFTER);
    ASSERT_EQ(qel_dyn_ob_store_value(w, Py_NewRef(value)), 0);
    QelObligation out{};
    EXPECT_EQ(qel_dyn_settle_top(&es, &out).kind, QEL_RES_NORMAL);
    ASSERT_EQ(es.dyn_top, es.frame);
    EXPECT_EQ(QelStack_Peek(*es.block), value);
    ASSERT_EQ(QelStack_Drop1(es.block), 0);
    EXPECT_EQ(Py_REFCNT(value), rc);

    // A held return comes out for the caller to carry on.
    w = wind_with_result(QEL_WIND_PHASE_PRE_AFTER);
    w->u.wind.ob.kind = QEL_OB_RETURN;
    w->u.wind.ob.u.ret.value = Py_NewRef(value);
    w->u.wind.ob.u.ret.path = QEL_PENDING_RETURN_BREAK;
    EXPECT_EQ(qel_dyn_settle_top(&es, &out).kind, QEL_RES_NORMAL);
    EXPECT_EQ(es.dyn_top, es.frame);
    ASSERT_EQ(out.kind, QEL_OB_RETURN);
    EXPECT_EQ(out.u.ret.value, value);
    EXPECT_EQ(out.u.ret.path, QEL_PENDING_RETURN_BREAK);
    qel_dyn_ob_clear(&out);
    EXPECT_EQ(Py_REFCNT(value), rc);
}

TEST_F(WindStepTest, SettlingWithoutAResultFailsAndKeepsTheNode) {
    QelDynNode *w = qel_dyn_push_wind(&es, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    w->u.wind.phase = QEL_WIND_PHASE_PRE_AFTER;
    QelObligation out{};
    EXPECT_EQ(qel_dyn_settle_top(&es, &out).kind, QEL_RES_RAISE);
    EXPECT_TRUE(PyErr_Occurred());
    PyErr_Clear();
    EXPECT_EQ(es.dyn_top, w);
    EXPECT_EQ(w->u.wind.phase, QEL_WIND_PHASE_PRE_AFTER);
}

}  // namespace
