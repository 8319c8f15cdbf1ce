// C-level tests of the object unit's call marker and of the demand path's
// context slot: the call slot qel_instance_call that class building gives a
// class whose __call__ is an evaluator callable, the target the call
// machinery reads from it, and the idle context a demand object parks
// between calls.
#include <gtest/gtest.h>

#include "demand.h"
#include "domain.h"
#include "eval/eval_context.h"
#include "object.h"
#include "support.h"

namespace {

using qel_test::HostTest;
using qel_test::take_message;

// Python run before each test. build makes an expression whose code pushes name and body, runs
// BUILD_CLASS and returns the class; one send(None) drives it, so the class arrives as the value
// of StopIteration, which run_class catches. If the step yielded instead, run_class would return
// None. host returns its argument tuple, so a result shows exactly which arguments reached it.
constexpr const char *kDefs =
    "import qelvani.lib as lib\n"
    "O = lib.OpCode\n"
    "S = lib.NamespaceSpec\n"
    "def expr(rows): return lib.Expression(lib.Code(S('t', (), ()), rows), S('t', (), ()).get_namespace(None))\n"
    "def build(name, body):\n"
    "    return lib.Expression(lib.Code(S('b', (), ()), [(O.CONST2, ((name, ()), body, 0, 0)),\n"
    "        (O.BUILD_CLASS, None), (O.RETURN, 1)]), S('b', (), ()).get_namespace(None))().send(None)\n"
    "def run_class(name, body):\n"
    "    try:\n"
    "        build(name, body)\n"
    "    except StopIteration as stop:\n"
    "        return stop.value\n"
    "def host(*a): return a\n";

class ObjectTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        run(kDefs);
    }
};

TEST_F(ObjectTest, AnEvaluatorCallSlotMarksTheClass) {
    qel::OwnObj compiled = eval("run_class('A', {'__call__': expr([(O.CONST, 1), (O.RETURN, 1)])})");
    qel::OwnObj demand = eval("run_class('B', {'__call__': lib.demand(host)})");
    qel::OwnObj plain = eval("run_class('C', {'__call__': host})");
    qel::OwnObj none = eval("run_class('D', {})");
    // The checks below read the type objects directly, so a class that failed to build has to stop
    // the test here.
    ASSERT_TRUE(compiled && demand && plain && none);
    auto as_type = [](const qel::OwnObj &o) { return reinterpret_cast<PyTypeObject *>(o.get()); };
    EXPECT_TRUE(qel_instance_call_check(as_type(compiled)));
    EXPECT_TRUE(qel_instance_call_check(as_type(demand)));
    EXPECT_FALSE(qel_instance_call_check(as_type(plain)));
    EXPECT_FALSE(qel_instance_call_check(as_type(none)));

    // The target: the evaluator callable, bound when it is a descriptor.
    struct Case {
        // A reference, not a second owner: the four locals above outlive the array.
        const qel::OwnObj &cls;
        bool found;
        int binds;
    } cases[] = {{compiled, true, 0}, {demand, true, 1}, {plain, false, 0}, {none, false, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(as_type(c.cls)->tp_name);
        qel::OwnObj inst = qel::OwnObj::steal(PyObject_CallNoArgs(c.cls.get()));
        ASSERT_TRUE(inst);
        // Starts at -1, a value no case expects, so the 0 expected for plain and none proves that
        // the call writes binds even when it finds no target.
        int binds = -1;
        PyObject *target = qel_instance_call_target(inst.get(), &binds);
        EXPECT_EQ(target != nullptr, c.found);
        EXPECT_EQ(binds, c.binds);
        // Finding no target is an ordinary answer: null comes back without a Python exception set.
        EXPECT_FALSE(PyErr_Occurred());
    }
}

TEST_F(ObjectTest, TheSentinelLeavesOtherTypesAlone) {
    qel::OwnObj cls = eval("type('E', (), {'__call__': host})");
    ASSERT_TRUE(cls);
    PyTypeObject *tp = reinterpret_cast<PyTypeObject *>(cls.get());
    // Plain type() built this class around a host function, so its slot must come through the
    // install unchanged.
    ternaryfunc before = tp->tp_call;
    install_call_sentinel(tp);
    EXPECT_EQ(tp->tp_call, before);
    install_call_sentinel(&PyLong_Type);
    EXPECT_FALSE(qel_instance_call_check(&PyLong_Type));
}

TEST_F(ObjectTest, AnInstanceWithoutCallIsNotCallable) {
    qel::OwnObj five = qel::OwnObj::steal(PyLong_FromLong(5));
    qel::OwnObj args = qel::OwnObj::steal(PyTuple_New(0));
    EXPECT_EQ(qel_instance_call(five.get(), args.get(), nullptr), nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "'int' object is not callable");
}

TEST_F(ObjectTest, ADemandParksItsContextBetweenCalls) {
    qel::OwnObj d = eval("lib.demand(expr([(O.CONST, 'v'), (O.RETURN, 1)]))");
    ASSERT_TRUE(d);
    QelDemandObject *obj = reinterpret_cast<QelDemandObject *>(d.get());
    // Building the demand makes no context; the slot stays null until the first call.
    EXPECT_EQ(obj->host, nullptr);
    qel::OwnObj r1 = qel::OwnObj::steal(PyObject_CallNoArgs(d.get()));
    ASSERT_TRUE(r1);
    // Borrowed from the demand, which d keeps alive for the rest of the test.
    PyObject *parked = obj->host;
    // Fatal on failure, because the lines below cast this pointer and read its fields.
    ASSERT_NE(parked, nullptr);
    ASSERT_TRUE(QelContext_Check(parked));
    QelContext *ctx = reinterpret_cast<QelContext *>(parked);
    EXPECT_EQ(ctx->dyn_top, nullptr);
    EXPECT_EQ(ctx->token, nullptr);
    // The parked context keeps the fresh Domain of its drive (nothing else
    // holds it, it has no root cells) for the next call from host code.
    PyObject *domain = ctx->domain;
    ASSERT_NE(domain, nullptr);
    EXPECT_TRUE(QelDomain_CheckExact(domain));
    EXPECT_EQ(Py_REFCNT(domain), 1);
    EXPECT_EQ(reinterpret_cast<QelDomain *>(domain)->root_refs, nullptr);
    EXPECT_EQ(ctx->param_refs, nullptr);
    EXPECT_EQ(ctx->flags & (QEL_CTX_RUNNING | QEL_CTX_DEAD), 0u);
    qel::OwnObj r2 = qel::OwnObj::steal(PyObject_CallNoArgs(d.get()));
    ASSERT_TRUE(r2);
    // The second call must reuse both the context and its domain, so the same two pointers are
    // expected again.
    EXPECT_EQ(obj->host, parked);
    EXPECT_EQ(ctx->domain, domain);

    // A failing call parks its context too.
    run("d_fail = lib.demand(expr([(O.CONST, KeyError('k')), (O.RAISE, 1)]))");
    qel::OwnObj fail = eval("d_fail");
    EXPECT_EQ(PyObject_CallNoArgs(fail.get()), nullptr);
    // str() of a KeyError is the repr of its key, hence the inner quotes.
    EXPECT_EQ(take_message(PyExc_KeyError), "'k'");
    EXPECT_NE(reinterpret_cast<QelDemandObject *>(fail.get())->host, nullptr);

    // A demand of a host callable never makes one.
    qel::OwnObj h = eval("lib.demand(host)");
    qel::OwnObj r3 = qel::OwnObj::steal(PyObject_CallNoArgs(h.get()));
    ASSERT_TRUE(r3);
    EXPECT_EQ(reinterpret_cast<QelDemandObject *>(h.get())->host, nullptr);
}

TEST_F(ObjectTest, TheDemandPathFromC) {
    qel::OwnObj e = eval("expr([(O.CONST, 'sync'), (O.RETURN, 1)])");
    ASSERT_TRUE(e);
    PyObject *out = nullptr;
    ASSERT_EQ(Qelvani_DemandSyncVector(e.get(), nullptr, 0, nullptr, &out), 0);
    EXPECT_EQ(qel_test::repr_of(out), "'sync'");
    // On success the caller owns the result and must release it; the pointer itself is left
    // dangling until the next call overwrites it.
    Py_XDECREF(out);
    qel::OwnObj fn = eval("host");
    qel::OwnObj one = qel::OwnObj::steal(PyLong_FromLong(1));
    PyObject *argv[] = {one.get()};
    ASSERT_EQ(Qelvani_DemandSyncVector(fn.get(), argv, 1, nullptr, &out), 0);
    EXPECT_EQ(qel_test::repr_of(out), "(1,)");
    Py_XDECREF(out);
    qel::OwnObj bad = eval("expr([(O.CONST, 1), (O.RETURN, 1)])");
    EXPECT_EQ(Qelvani_DemandSyncVector(bad.get(), argv, 1, nullptr, &out), -1);
    // out still held the pointer released above, so null here shows that a failing call clears it
    // as well as returning -1.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(take_message(PyExc_TypeError), "Expression takes no arguments");

    qel_demand_set_sync_violation("from C");
    EXPECT_EQ(take_message(PyExc_TypeError), "from C");
}

}  // namespace
