// C-level tests of generator spans and the async generator's iteration
// slots: a step installs the parked span, the drive runs the body, a yield
// freezes it back; the span's frames are renumbered over each host; frozen
// try handlers and parameter bindings are parked and re-installed; the
// generator's holds on its node and its teardown paths.
#include <gtest/gtest.h>

#include "coro.h"
#include "dynchain.h"
#include "eval/eval_chain.h"
#include "eval/eval_context.h"
#include "eval/eval_state.h"
#include "evaluated.h"
#include "iter.h"
#include "support.h"

namespace {

using qel::OwnObj;
using qel_test::py_eval_after;
using qel_test::take_message;

constexpr const char *kRowsPrelude =
    "import qelvani.lib as lib\n"
    "from tests.qelasm import O, code, spec, namespace\n"
    "class Rec:\n"
    "    def __init__(self): self.calls = []\n"
    "    def note(self, *a): self.calls.append(a); return None\n"
    "    def boom(self): raise ValueError('boom')\n"
    "R = Rec()\n"
    "NS = spec(local=('note', 'boom'))\n";

// An AsyncGenerator over the rows `rows` (a Python expression), whose
// namespace binds `note` (appends its arguments to R.calls) and `boom`
// (raises ValueError). `rec` receives the recorder.
PyObject *make_agen(const char *rows, PyObject **rec = nullptr) {
    std::string expr = std::string("(lib.Expression(code(") + rows +
                       ", NS), namespace(NS, note=R.note, boom=R.boom))(), R)";
    PyObject *pair = py_eval_after(kRowsPrelude, expr.c_str());
    if (!pair) return nullptr;
    PyObject *agen = Py_NewRef(PyTuple_GET_ITEM(pair, 0));
    if (rec) *rec = Py_NewRef(PyTuple_GET_ITEM(pair, 1));
    Py_DECREF(pair);
    return agen;
}

QelPyAsyncGen *as_agen(PyObject *o) { return reinterpret_cast<QelPyAsyncGen *>(o); }

QelIterSlots *slots_of(PyObject *o) {
    QelIterSlots *slots = nullptr;
    EXPECT_TRUE(QelIter_CheckSlots(o, &slots));
    return slots;
}

// The answer of one host-driven step.
struct Step {
    int kind;  // QelOpResultKind of the drive, or -1 when the slot answered at once
    QelIterStepResult slot;
    OwnObj value;
};

// One step the way a host driver takes it in the generator's own context:
// the step slot installs the span there, the drive runs it, and the
// generator is told the step is over.
Step host_step(PyObject *agen, PyObject *send = nullptr, PyObject *thrown = nullptr) {
    QelIterSlots *slots = slots_of(agen);
    QelContext *ctx = slots->qi_pyctx(agen);
    EXPECT_NE(ctx, nullptr);
    bool resumption = ctx->suspension_event == QEL_SUSP_YIELD;
    QelEvalState es;
    QelEvalState_Init(&es, ctx, nullptr);
    QelEvalState_ThawFromContext(&es);
    PyObject *out = nullptr;
    QelIterStepResult r = slots->qi_step(&es, agen, send, &out);
    QelEvalState_FreezeToContext(&es);
    if (r != QEL_ITER_INSTALLED) return Step{-1, r, OwnObj::steal(out)};
    PyObject *type = thrown ? reinterpret_cast<PyObject *>(Py_TYPE(thrown)) : nullptr;
    QelOpResult res = qelvani_eval(ctx, resumption ? send : nullptr, type, thrown);
    slots->qi_finish(agen, res.kind == QEL_RES_YIELD ? 0 : 1);
    return Step{static_cast<int>(res.kind), r, OwnObj::steal(res.val)};
}

long as_long(const OwnObj &o) { return o ? PyLong_AsLong(o.get()) : -999; }

class Generators : public testing::Test {
  protected:
    void TearDown() override {
        if (PyErr_Occurred()) {
            PyErr_Print();
            ADD_FAILURE() << "an exception was left pending";
        }
    }
};

TEST_F(Generators, YieldsThenReturnsThroughTheSpan) {
    OwnObj agen = OwnObj::steal(make_agen(
        "[(O.YIELD_CONST, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.POP, 1), (O.RETURN_CONST, 'done')]"));
    ASSERT_TRUE(agen);
    QelPyAsyncGen *ag = as_agen(agen.get());
    // Never started: the span's hold and the object's.
    ASSERT_NE(ag->gen, nullptr);
    EXPECT_EQ(ag->gen->u.gen.refcount, 2u);
    EXPECT_NE(ag->gen->u.gen.active, nullptr);

    Step s = host_step(agen.get());
    ASSERT_EQ(s.kind, QEL_RES_YIELD);
    EXPECT_EQ(as_long(s.value), 1);
    // Waiting at the yield in its own context, which holds the span: the
    // span's hold and the object's; no hold on the object.
    EXPECT_EQ(ag->gen->u.gen.refcount, 2u);
    EXPECT_EQ(ag->gen->u.gen.active, nullptr);
    EXPECT_NE(ag->ctx->dyn_top, nullptr);
    EXPECT_FALSE(ag->gen->flags & QEL_DYNF_GEN_KEEPALIVE);
    EXPECT_EQ(ag->gen->parent, nullptr);
    EXPECT_FALSE(ag->ctx->flags & QEL_CTX_DEAD);
    EXPECT_EQ(ag->in_progress, 0);

    s = host_step(agen.get());
    ASSERT_EQ(s.kind, QEL_RES_YIELD);
    EXPECT_EQ(as_long(s.value), 2);

    s = host_step(agen.get());
    ASSERT_EQ(s.kind, QEL_RES_RETURN);
    EXPECT_EQ(qel_test::str_of(s.value.get()), "done");
    EXPECT_TRUE(ag->closed);

    // Closed: answered at once, nothing runs.
    s = host_step(agen.get());
    EXPECT_EQ(s.kind, -1);
    EXPECT_EQ(s.slot, QEL_ITER_EXHAUSTED);
    EXPECT_FALSE(s.value);
}

TEST_F(Generators, SentValueBecomesTheYieldsValue) {
    // Yields 1, then yields what the first yield evaluated to, then returns
    // what the second did.
    OwnObj agen = OwnObj::steal(make_agen("[(O.YIELD_CONST, 1), (O.YIELD, 1), (O.RETURN, 1)]"));
    ASSERT_TRUE(agen);
    OwnObj five = OwnObj::steal(PyLong_FromLong(5));
    OwnObj seven = OwnObj::steal(PyLong_FromLong(7));
    EXPECT_EQ(as_long(host_step(agen.get()).value), 1);
    Step s = host_step(agen.get(), five.get());
    ASSERT_EQ(s.kind, QEL_RES_YIELD);
    EXPECT_EQ(as_long(s.value), 5);
    s = host_step(agen.get(), seven.get());
    ASSERT_EQ(s.kind, QEL_RES_RETURN);
    EXPECT_EQ(as_long(s.value), 7);
}

TEST_F(Generators, PlainStepMakesTheYieldNone) {
    OwnObj agen = OwnObj::steal(make_agen("[(O.YIELD_CONST, 1), (O.RETURN, 1)]"));
    ASSERT_TRUE(agen);
    host_step(agen.get());
    Step s = host_step(agen.get());
    ASSERT_EQ(s.kind, QEL_RES_RETURN);
    EXPECT_EQ(s.value.get(), Py_None);
}

TEST_F(Generators, StepErrors) {
    OwnObj agen = OwnObj::steal(make_agen("[(O.YIELD_CONST, 1), (O.RETURN, 1)]"));
    ASSERT_TRUE(agen);
    OwnObj five = OwnObj::steal(PyLong_FromLong(5));
    Step s = host_step(agen.get(), five.get());
    EXPECT_EQ(s.slot, QEL_ITER_ERROR);
    EXPECT_EQ(take_message(PyExc_TypeError), "can't send non-None value to a just-started async generator");

    as_agen(agen.get())->in_progress = 1;
    s = host_step(agen.get());
    EXPECT_EQ(s.slot, QEL_ITER_ERROR);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "async generator already being iterated");
    PyObject *out = nullptr;
    QelEvalState es;
    QelEvalState_Init(&es, slots_of(agen.get())->qi_pyctx(agen.get()), nullptr);
    EXPECT_EQ(slots_of(agen.get())->qi_throw(&es, agen.get(), PyExc_ValueError, nullptr, &out), QEL_ITER_ERROR);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "async generator already being iterated");
    // Closing is refused quietly while a step is in progress.
    EXPECT_EQ(slots_of(agen.get())->qi_close(agen.get()), 0);
    EXPECT_NE(as_agen(agen.get())->gen, nullptr);
    as_agen(agen.get())->in_progress = 0;
}

TEST_F(Generators, ThrowIntoAClosedGeneratorLeavesNothingPending) {
    OwnObj agen = OwnObj::steal(make_agen("[(O.YIELD_CONST, 1), (O.RETURN, 1)]"));
    ASSERT_TRUE(agen);
    QelIterSlots *slots = slots_of(agen.get());
    EXPECT_EQ(slots->qi_close(agen.get()), 0);
    EXPECT_TRUE(as_agen(agen.get())->closed);
    EXPECT_EQ(as_agen(agen.get())->gen, nullptr);
    QelEvalState es;
    QelEvalState_Init(&es, slots->qi_pyctx(agen.get()), nullptr);
    PyObject *out = nullptr;
    EXPECT_EQ(slots->qi_throw(&es, agen.get(), PyExc_ValueError, nullptr, &out), QEL_ITER_EXHAUSTED);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST_F(Generators, ThrowRaisesAtTheYieldWhereATryCatchesIt) {
    // try: yield 1 / except: yield "caught"
    OwnObj agen = OwnObj::steal(make_agen(
        "[(O.PUSH_TRY, 'h'), (O.YIELD_CONST, 1), (O.CLEAR_TRY, None), (O.JUMP, 'e'),"
        " (O.LABEL, 'h'), (O.YIELD_CONST, 'caught'), (O.LABEL, 'e'), (O.POP_TRY, None),"
        " (O.RETURN_CONST, 'end')]"));
    ASSERT_TRUE(agen);
    EXPECT_EQ(as_long(host_step(agen.get()).value), 1);
    OwnObj err = OwnObj::steal(PyObject_CallFunction(PyExc_ValueError, "s", "x"));
    Step s = host_step(agen.get(), nullptr, err.get());
    ASSERT_EQ(s.kind, QEL_RES_YIELD);
    EXPECT_EQ(qel_test::str_of(s.value.get()), "caught");
    s = host_step(agen.get());
    ASSERT_EQ(s.kind, QEL_RES_RETURN);
}

// A chain position for the span tests: a context whose chain is one native
// frame of the given depth, thawed into `es`.
struct Host {
    QelContext *ctx = nullptr;
    QelEvalState es;
    explicit Host(uint16_t depth, uint32_t flags = 0) {
        QelDynFrame *f = qel_dynframe_new(nullptr, nullptr, nullptr);
        f->u.frame.depth = depth;
        f->u.frame.frame_flags = flags;
        ctx = QelContext_New(f);
        QelEvalState_Init(&es, ctx, nullptr);
        QelEvalState_ThawFromContext(&es);
        qel_dyn_resync_chain(&es);
    }
    ~Host() {
        QelEvalState_FreezeToContext(&es);
        Py_XDECREF(reinterpret_cast<PyObject *>(ctx));
    }
};

// A parked span of three code frames over a GEN node with no owner; each
// frame's code is `code`.
QelDynNode *three_frame_span(QelCode *code, QelDynNode **top) {
    QelDynNode *gen = qel_dyngen_new(nullptr);
    QelDynNode *n = gen;
    for (int i = 0; i < 3; i++) {
        PyObject *ns = py_eval_after(kRowsPrelude, "namespace(NS)");
        n = qel_dynframe_new(n, code, ns);
    }
    gen->u.gen.active = n;
    *top = n;
    return gen;
}

TEST_F(Generators, SpanFramesAreRenumberedOverEachHost) {
    OwnObj code = OwnObj::steal(py_eval_after(kRowsPrelude, "code([(O.RETURN_CONST, None)], NS)"));
    ASSERT_TRUE(code);
    QelDynNode *top = nullptr;
    QelDynNode *gen = three_frame_span(reinterpret_cast<QelCode *>(code.get()), &top);
    auto depths = [&]() {
        std::vector<int> d;
        for (QelDynNode *n = top; n != gen; n = n->parent) d.push_back(n->u.frame.depth);
        return d;
    };
    {
        Host h(10, QEL_FRAME_DENY_SUSPEND);
        ASSERT_EQ(qel_dyn_gen_install_bootstrap(&h.es, gen, top), 0);
        gen->u.gen.active = nullptr;
        EXPECT_EQ(depths(), (std::vector<int>{13, 12, 11}));
        EXPECT_EQ(h.es.frame, qel_dyn_as_frame(top));
        EXPECT_TRUE(top->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND);
        EXPECT_EQ(qel_dyn_find_gen(&h.es), gen);
        ASSERT_EQ(qel_dyn_gen_freeze(&h.es, gen), 0);
        EXPECT_EQ(gen->u.gen.nframes, 3);
        EXPECT_EQ(gen->u.gen.active, top);
        EXPECT_EQ(h.es.frame->u.frame.depth, 10);
    }
    {
        Host h(4);
        EXPECT_EQ(qel_dyn_gen_frozen_needs_install_es(&h.es, gen), 1);
        ASSERT_EQ(qel_dyn_gen_install(&h.es, gen), 0);
        EXPECT_EQ(depths(), (std::vector<int>{7, 6, 5}));
        EXPECT_FALSE(top->u.frame.frame_flags & QEL_FRAME_DENY_SUSPEND);
        EXPECT_EQ(qel_dyn_gen_frozen_needs_install_es(&h.es, gen), 0);
        // The value of the resumed yield.
        ASSERT_NE(h.es.block, nullptr);
        EXPECT_EQ((*h.es.block)->len, 1u);
        EXPECT_EQ(gen->u.gen.refcount, 2u);
        ASSERT_EQ(qel_dyn_gen_freeze(&h.es, gen), 0);
        // No owner: the freeze keeps the count.
        EXPECT_EQ(gen->u.gen.refcount, 2u);
    }
    {
        // Over a host deeper than the limit allows, the span stays parked.
        Host h(4);
        h.es.recursion_limit = 6;
        EXPECT_EQ(qel_dyn_gen_install(&h.es, gen), -1);
        EXPECT_EQ(take_message(PyExc_RecursionError), "maximum recursion depth exceeded");
        EXPECT_EQ(gen->u.gen.active, top);
        EXPECT_EQ(gen->parent, nullptr);
    }
    qel_dyngen_release(gen);
    qel_dyngen_release(gen);
}

TEST_F(Generators, FrozenTryHandlerAndParameterBindingsAreParked) {
    OwnObj code = OwnObj::steal(py_eval_after(kRowsPrelude, "code([(O.RETURN_CONST, None)], NS)"));
    ASSERT_TRUE(code);
    QelDynNode *top = nullptr;
    QelDynNode *gen = three_frame_span(reinterpret_cast<QelCode *>(code.get()), &top);
    OwnObj caught = OwnObj::steal(PyObject_CallFunction(PyExc_KeyError, "s", "in body"));
    OwnObj outer = OwnObj::steal(PyObject_CallFunction(PyExc_IndexError, "s", "consumer"));
    Host h(1);
    ASSERT_EQ(qel_dyn_gen_install_bootstrap(&h.es, gen, top), 0);
    gen->u.gen.active = nullptr;
    // A try handler running in the body: it saved `outer` when it took
    // `caught`, which is the handled exception now.
    QelDynNode *t = qel_dyn_push_try(&h.es, 0);
    t->u.try_.exc_saved = 1;
    t->u.try_.saved.type = Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(outer.get())));
    t->u.try_.saved.value = Py_NewRef(outer.get());
    PyErr_SetHandledException(caught.get());
    ASSERT_EQ(qel_dyn_gen_freeze(&h.es, gen), 0);
    EXPECT_TRUE(gen->flags & QEL_DYNF_GEN_INSTALLS);
    EXPECT_TRUE(t->u.try_.exc_frozen);
    OwnObj now = OwnObj::steal(PyErr_GetHandledException());
    EXPECT_EQ(now.get(), outer.get());
    EXPECT_EQ(t->u.try_.saved.value, caught.get());

    // Installed over a consumer handling another exception: the body's comes
    // back, the consumer's is kept for when the handler ends.
    OwnObj other = OwnObj::steal(PyObject_CallFunction(PyExc_TypeError, "s", "other"));
    PyErr_SetHandledException(other.get());
    ASSERT_EQ(qel_dyn_gen_install(&h.es, gen), 0);
    EXPECT_FALSE(gen->flags & QEL_DYNF_GEN_INSTALLS);
    EXPECT_FALSE(t->u.try_.exc_frozen);
    now = OwnObj::steal(PyErr_GetHandledException());
    EXPECT_EQ(now.get(), caught.get());
    EXPECT_EQ(t->u.try_.saved.value, other.get());
    ASSERT_EQ(qel_dyn_gen_freeze(&h.es, gen), 0);
    now = OwnObj::steal(PyErr_GetHandledException());
    EXPECT_EQ(now.get(), other.get());
    PyErr_SetHandledException(nullptr);
    qel_dyngen_release(gen);
    qel_dyngen_release(gen);
}

TEST_F(Generators, ReleaseUnderflowFreesNothing) {
    QelDynNode *gen = qel_dyngen_new(nullptr);
    gen->u.gen.refcount = 0;
    qel_dyngen_release(gen);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyngen_release: refcount underflow");
    EXPECT_EQ(gen->kind, QEL_DYN_GEN);
    gen->u.gen.refcount = 1;
    qel_dyngen_release(gen);
}

TEST_F(Generators, InstallErrors) {
    QelDynNode *gen = qel_dyngen_new(nullptr);
    Host h(1);
    EXPECT_EQ(qel_dyn_gen_install_bootstrap(nullptr, gen, gen), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "NULL es or gen for gen_install_bootstrap");
    EXPECT_EQ(qel_dyn_gen_install_bootstrap(&h.es, gen, nullptr), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyn_gen_install_bootstrap: empty source chain");
    EXPECT_EQ(qel_dyn_gen_install_bootstrap(&h.es, gen, h.es.dyn_top), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyn_gen_install_bootstrap: GEN not on source chain");
    EXPECT_EQ(qel_dyn_gen_install(&h.es, gen), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyn_gen_install: GEN has no active frame");
    EXPECT_EQ(qel_dyn_teardown_gen_exhausted(&h.es), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "qel_dyn_teardown_gen_exhausted: frame parent is not GEN");
    EXPECT_EQ(qel_dyn_gen_frozen_needs_install_es(&h.es, nullptr), 0);
    qel_dyngen_release(gen);
}

TEST_F(Generators, DroppingANeverStartedGeneratorRunsNothingAndLeaksNothing) {
    PyObject *rec = nullptr;
    OwnObj agen = OwnObj::steal(make_agen("[(O.CALL_VAR, ('note', 0)), (O.YIELD, 1), (O.RETURN_CONST, None)]", &rec));
    OwnObj hold = OwnObj::steal(rec);
    ASSERT_TRUE(agen);
    agen = OwnObj();
    OwnObj calls = OwnObj::steal(PyObject_GetAttrString(hold.get(), "calls"));
    EXPECT_EQ(PyList_GET_SIZE(calls.get()), 0);
    OwnObj c = OwnObj::steal(py_eval_after(kRowsPrelude, "code([(O.YIELD_CONST, 1), (O.RETURN_CONST, None)], NS)"));
    OwnObj ns = OwnObj::steal(py_eval_after(kRowsPrelude, "namespace(NS)"));
    Py_ssize_t growth = qel_test::block_growth([&]() {
        PyObject *g = QelAsyncGen_NewFromCodeAndNs(c.get(), Py_NewRef(ns.get()));
        Py_XDECREF(g);
    });
    EXPECT_LE(growth, 2);
}

TEST_F(Generators, DroppingASuspendedGeneratorRunsItsFinallyOnce) {
    PyObject *rec = nullptr;
    OwnObj agen = OwnObj::steal(make_agen(
        "[(O.PUSH_FINALLY, 'f'), (O.YIELD_CONST, 1), (O.CLEAR_FINALLY, None), (O.LABEL, 'f'),"
        " (O.CALL_VAR, ('note', 0)), (O.POP, 1), (O.POP_FINALLY, None), (O.RETURN_CONST, None)]",
        &rec));
    OwnObj hold = OwnObj::steal(rec);
    ASSERT_TRUE(agen);
    ASSERT_EQ(host_step(agen.get()).kind, QEL_RES_YIELD);
    agen = OwnObj();
    OwnObj calls = OwnObj::steal(PyObject_GetAttrString(hold.get(), "calls"));
    EXPECT_EQ(PyList_GET_SIZE(calls.get()), 1);
}

TEST_F(Generators, SuspendedGeneratorsLeakNothing) {
    OwnObj c = OwnObj::steal(py_eval_after(
        kRowsPrelude,
        "code([(O.PUSH_FINALLY, 'f'), (O.YIELD_CONST, 1), (O.CLEAR_FINALLY, None),"
        " (O.LABEL, 'f'), (O.POP_FINALLY, None), (O.YIELD_CONST, 2), (O.RETURN_CONST, None)], NS)"));
    OwnObj ns = OwnObj::steal(py_eval_after(kRowsPrelude, "namespace(NS)"));
    ASSERT_TRUE(c && ns);
    Py_ssize_t growth = qel_test::block_growth(
        [&]() {
            PyObject *g = QelAsyncGen_NewFromCodeAndNs(c.get(), Py_NewRef(ns.get()));
            host_step(g);
            Py_XDECREF(g);
            g = QelAsyncGen_NewFromCodeAndNs(c.get(), Py_NewRef(ns.get()));
            while (host_step(g).kind == QEL_RES_YIELD) {
            }
            Py_XDECREF(g);
        },
        2000, 300);
    EXPECT_LE(growth, 2);
}

}  // namespace

namespace {

// What a counting provider's finish slot was told.
int g_finish_calls = 0;
int g_finish_flag = -1;
void counting_finish(PyObject *, int exhausted) {
    g_finish_calls++;
    g_finish_flag = exhausted;
}

TEST_F(Generators, RequestFinishPassesExhaustionOnlyToNonRecyclableProviders) {
    OwnObj obj = OwnObj::steal(PyList_New(0));
    QelIterSlots slots{};
    slots.qi_finish = counting_finish;
    QelIterRequest req{};
    req.iter = obj.get();
    req.islots = &slots;
    for (uint8_t recyclable : {0, 1}) {
        slots.qi_pyctx_recyclable = recyclable;
        g_finish_calls = 0;
        qel_dyn_iter_request_finish_req(&req, 1);
        EXPECT_EQ(g_finish_calls, 1);
        EXPECT_EQ(g_finish_flag, recyclable ? 0 : 1);
        qel_dyn_iter_request_finish_req(&req, 0);
        EXPECT_EQ(g_finish_flag, 0);
    }
    // A request without slots tells nobody.
    req.islots = nullptr;
    g_finish_calls = 0;
    qel_dyn_iter_request_finish_req(&req, 1);
    EXPECT_EQ(g_finish_calls, 0);
}

TEST_F(Generators, ForeachTakesTheItemOnItsStackOrThroughTheArmedStoreStep) {
    OwnObj it = OwnObj::steal(PyObject_GetIter(OwnObj::steal(PyList_New(0)).get()));
    for (bool armed : {false, true}) {
        SCOPED_TRACE(armed ? "armed" : "plain");
        Host h(1);
        QelDynNode *fe = qel_dyn_push_foreach(&h.es, 0, 0);
        ASSERT_NE(fe, nullptr);
        qel_dyn_iter_request_set(fe, it.get(), QEL_IREQ_MODE_STEP);
        EXPECT_TRUE(fe->caps & QEL_DYNCAP_ITER_RECEIVER);
        EXPECT_EQ(qel_dyn_find_iter_node(&h.es), fe);
        if (armed) h.es.frame->u.frame.resume_kind = &qel_foreach_store_resume_kind;
        ASSERT_EQ(qel_dyn_iter_node_deliver_yield(&h.es, fe, PyLong_FromLong(5)), 0);
        EXPECT_FALSE(fe->caps & QEL_DYNCAP_ITER_RECEIVER);
        EXPECT_EQ(fe->u.foreach.req.mode, QEL_IREQ_MODE_IDLE);
        if (armed) {
            EXPECT_EQ(PyLong_AsLong(h.es.pending_value), 5);
            EXPECT_EQ((*h.es.block)->len, 0u);
        } else {
            EXPECT_EQ(h.es.pending_value, nullptr);
            EXPECT_EQ((*h.es.block)->len, 1u);
        }
        // The end disarms the store step and jumps to the exhaustion target.
        fe->u.foreach.iter_next_else_pc = 7;
        qel_dyn_iter_request_set(fe, it.get(), QEL_IREQ_MODE_STEP);
        ASSERT_EQ(qel_dyn_iter_node_deliver_exhausted(&h.es, fe, nullptr), 0);
        EXPECT_EQ(h.es.pc, 7u);
        EXPECT_TRUE(fe->u.foreach.exhausted);
        EXPECT_EQ(h.es.frame->u.frame.resume_kind, nullptr);
        Py_CLEAR(h.es.pending_value);
        ASSERT_EQ(qel_dyn_pop_foreach(&h.es, fe), 0);
    }
}

TEST_F(Generators, NextEndsWithItsDefaultOrStopIteration) {
    OwnObj dflt = OwnObj::steal(qel_test::str("dflt"));
    for (int n : {1, 2}) {
        SCOPED_TRACE(n);
        Host h(1);
        ASSERT_EQ(qel_dyn_push_next_node(&h.es, nullptr, dflt.get(), n), 0);
        QelDynNode *node = h.es.dyn_top;
        EXPECT_EQ(qel_dyn_iter_node_exhaustion_exc(node), PyExc_StopIteration);
        int rc = qel_dyn_iter_node_deliver_exhausted(&h.es, node, PyLong_FromLong(9));
        // The node is gone either way.
        EXPECT_EQ(h.es.dyn_top, static_cast<QelDynNode *>(h.es.frame));
        if (n == 1) {
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_StopIteration));
            PyErr_Clear();
            EXPECT_EQ((*h.es.block)->len, 0u);
        } else {
            EXPECT_EQ(rc, 0);
            ASSERT_EQ((*h.es.block)->len, 1u);
            OwnObj top = OwnObj::steal(QelStack_PopRef(h.es.block));
            EXPECT_EQ(top.get(), dflt.get());
        }
    }
    // An item goes onto the stack and ends the operation too.
    Host h(1);
    ASSERT_EQ(qel_dyn_push_next_node(&h.es, nullptr, nullptr, 1), 0);
    ASSERT_EQ(qel_dyn_iter_node_deliver_yield(&h.es, h.es.dyn_top, PyLong_FromLong(3)), 0);
    EXPECT_EQ(h.es.dyn_top, static_cast<QelDynNode *>(h.es.frame));
    EXPECT_EQ((*h.es.block)->len, 1u);
}

TEST_F(Generators, ReceiversAreFoundAtTheTopOrBelowTheCurrentFrame) {
    Host h(1);
    ASSERT_EQ(qel_dyn_push_next_node(&h.es, nullptr, nullptr, 1), 0);
    QelDynNode *below = h.es.dyn_top;
    EXPECT_EQ(qel_dyn_find_iter_node(&h.es), below);
    // A frame above the receiver: it is found below that frame.
    ASSERT_NE(qel_dyn_push_frame_native(&h.es), nullptr);
    EXPECT_EQ(qel_dyn_find_iter_node(&h.es), below);
    // A receiver pushed above the current frame is found only at the top.
    ASSERT_EQ(qel_dyn_push_next_node(&h.es, nullptr, nullptr, 1), 0);
    QelDynNode *above = h.es.dyn_top;
    EXPECT_EQ(qel_dyn_find_iter_node(&h.es), above);
    ASSERT_NE(qel_dyn_push_loop(&h.es, 0, 0), nullptr);
    EXPECT_EQ(qel_dyn_find_iter_node(&h.es), below);
    // Other kinds are refused.
    EXPECT_EQ(qel_dyn_iter_node_deliver_yield(&h.es, h.es.dyn_top, PyLong_FromLong(1)), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "iteration-node yield to unexpected receiver kind 6");
    EXPECT_EQ(qel_dyn_iter_node_deliver_exhausted(&h.es, h.es.dyn_top, nullptr), -1);
    EXPECT_EQ(take_message(PyExc_RuntimeError), "iteration-node exhaustion to unexpected receiver kind 6");
}

}  // namespace

namespace {

TEST_F(Generators, AChainDroppedWithTheSpanInstalledLetsTheGeneratorGo) {
    OwnObj agen = OwnObj::steal(make_agen("[(O.YIELD_CONST, 1), (O.RETURN_CONST, None)]"));
    ASSERT_TRUE(agen);
    QelPyAsyncGen *ag = as_agen(agen.get());
    QelDynNode *gen = ag->gen;
    Py_ssize_t refs = Py_REFCNT(agen.get());
    {
        Host h(1);
        PyObject *out = nullptr;
        ASSERT_EQ(slots_of(agen.get())->qi_step(&h.es, agen.get(), nullptr, &out), QEL_ITER_INSTALLED);
        // Installed: the node keeps its owner alive.
        EXPECT_EQ(Py_REFCNT(agen.get()), refs + 1);
        EXPECT_NE(gen->parent, nullptr);
        EXPECT_EQ(gen->u.gen.refcount, 2u);
    }
    // The context went with the span on its chain, never driven: the span's
    // hold and the keepalive are gone, the object's hold remains.
    EXPECT_EQ(Py_REFCNT(agen.get()), refs);
    EXPECT_EQ(gen->u.gen.refcount, 1u);
    EXPECT_FALSE(gen->flags & QEL_DYNF_GEN_KEEPALIVE);
    EXPECT_EQ(gen->u.gen.active, nullptr);
}

}  // namespace

namespace {

// A span stepped onto a chain with no receiver below it: its yield has
// nobody to take the item. The error ends the step, so the generator is
// not left mid-step and a later step resumes the body after that yield.
TEST_F(Generators, AFlattenedYieldWithoutAConsumerEndsTheStep) {
    OwnObj agen = OwnObj::steal(make_agen("[(O.YIELD_CONST, 1), (O.RETURN_CONST, 'end')]"));
    ASSERT_TRUE(agen);
    QelPyAsyncGen *ag = as_agen(agen.get());
    {
        Host h(1);
        PyObject *out = nullptr;
        ASSERT_EQ(slots_of(agen.get())->qi_step(&h.es, agen.get(), nullptr, &out), QEL_ITER_INSTALLED);
        QelEvalState_FreezeToContext(&h.es);
        QelOpResult res = qelvani_eval(h.ctx, nullptr, nullptr, nullptr);
        Py_XDECREF(res.val);
        EXPECT_EQ(res.kind, QEL_RES_RAISE);
        EXPECT_EQ(take_message(PyExc_SystemError), "flattened generator yield found no consumer");
        QelEvalState_Init(&h.es, h.ctx, nullptr);
        QelEvalState_ThawFromContext(&h.es);
    }
    EXPECT_EQ(ag->in_progress, 0);
    ASSERT_NE(ag->gen, nullptr);
    EXPECT_NE(ag->gen->u.gen.active, nullptr);
    Step s = host_step(agen.get());
    ASSERT_EQ(s.kind, QEL_RES_RETURN);
    EXPECT_EQ(qel_test::str_of(s.value.get()), "end");
}

// The collector may clear a generator while its span runs on a consumer's
// chain. The node then has no owner; the span's next yield parks it where
// nobody can reach it again, so that yield lets the node and the span go.
TEST_F(Generators, ASpanParkedAfterItsGeneratorWasClearedIsFreed) {
    OwnObj c = OwnObj::steal(py_eval_after(
        kRowsPrelude, "code([(O.YIELD_CONST, 1), (O.POP, 1), (O.YIELD_CONST, 2), (O.RETURN_CONST, None)], NS)"));
    ASSERT_TRUE(c);
    auto once = [&]() {
        OwnObj ns = OwnObj::steal(py_eval_after(kRowsPrelude, "namespace(NS)"));
        OwnObj agen = OwnObj::steal(QelAsyncGen_NewFromCodeAndNs(c.get(), Py_NewRef(ns.get())));
        ASSERT_TRUE(agen);
        Host h(1);
        ASSERT_EQ(qel_dyn_push_next_node(&h.es, agen.get(), nullptr, 1), 0);
        PyObject *out = nullptr;
        ASSERT_EQ(slots_of(agen.get())->qi_step(&h.es, agen.get(), nullptr, &out), QEL_ITER_INSTALLED);
        QelDynNode *gen = as_agen(agen.get())->gen;
        ASSERT_EQ(Py_TYPE(agen.get())->tp_clear(agen.get()), 0);
        EXPECT_EQ(gen->u.gen.owner, nullptr);
        EXPECT_EQ(gen->u.gen.refcount, 1u);
        // The body runs to its first yield, which the NEXT node receives.
        QelDynNode *gnode = qel_dyn_find_gen(&h.es);
        ASSERT_EQ(gnode, gen);
        ASSERT_EQ(qel_dyn_gen_freeze(&h.es, gen), 0);
        EXPECT_EQ(h.es.dyn_top->kind, QEL_DYN_NEXT);
        qel_dyn_unlink_next_node(&h.es, h.es.dyn_top);
    };
    once();
    Py_ssize_t growth = qel_test::block_growth([&]() { once(); }, 500, 100);
    EXPECT_LE(growth, 2);
}

}  // namespace

namespace {

// The body of a span stepped onto a chain with no receiver returns: the
// drive fails, and the generator is finished as exhausted rather than left
// mid-step.
TEST_F(Generators, ABodyReturningWithoutAConsumerFinishesTheGenerator) {
    OwnObj agen = OwnObj::steal(make_agen("[(O.RETURN_CONST, 'end'), (O.YIELD_CONST, 1)]"));
    ASSERT_TRUE(agen);
    QelPyAsyncGen *ag = as_agen(agen.get());
    {
        Host h(1);
        PyObject *out = nullptr;
        ASSERT_EQ(slots_of(agen.get())->qi_step(&h.es, agen.get(), nullptr, &out), QEL_ITER_INSTALLED);
        QelEvalState_FreezeToContext(&h.es);
        QelOpResult res = qelvani_eval(h.ctx, nullptr, nullptr, nullptr);
        Py_XDECREF(res.val);
        EXPECT_EQ(res.kind, QEL_RES_FATAL);
        EXPECT_EQ(take_message(PyExc_RuntimeError), "eval_event_return_unwind: unexpected gen consumer kind 0");
        QelEvalState_Init(&h.es, h.ctx, nullptr);
        QelEvalState_ThawFromContext(&h.es);
    }
    EXPECT_EQ(ag->in_progress, 0);
    EXPECT_TRUE(ag->closed);
    Step s = host_step(agen.get());
    EXPECT_EQ(s.slot, QEL_ITER_EXHAUSTED);
}

}  // namespace
