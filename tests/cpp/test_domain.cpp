// C-level tests of the per-thread state: drives and scopes registering
// contexts and evaluation states, token live depths, and parameter look-ups
// through a current context. Contexts are made by the runtime only, so these
// tests build bare context records of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain.h"
#include "eval/eval_context.h"
#include "ref.h"
#include "support.h"

namespace {

using qel_test::take_message;

// Releases the two fields that these records own. Other pointers, such as the token, are borrowed
// from the tests and must not be touched here.
void fake_context_dealloc(PyObject *self) {
    QelContext *ctx = reinterpret_cast<QelContext *>(self);
    Py_CLEAR(ctx->domain);
    Py_CLEAR(ctx->param_refs);
    Py_TYPE(self)->tp_free(self);
}

// A plain object with the context layout; only the fields the per-thread
// state reads are used.
PyTypeObject FakeContextType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani_test.FakeContext",
    .tp_basicsize = sizeof(QelContext),
    .tp_dealloc = fake_context_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_new = PyType_GenericNew,
};

// Owns the objects a test creates and checks that the thread's state is empty before and after it.
// That state outlives a single test, so a scope left open would otherwise spoil a later one.
class DomainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Readying a type that is already ready does nothing and succeeds, so it can be repeated
        // for each test.
        ASSERT_EQ(PyType_Ready(&FakeContextType), 0);
        ASSERT_EQ(qel_ctx_current(), nullptr);
        ASSERT_EQ(qel_domain_current(), nullptr);
    }
    void TearDown() override {
        for (PyObject *o : made_) Py_DECREF(o);
        made_.clear();
        EXPECT_EQ(qel_ctx_current(), nullptr);
        EXPECT_FALSE(PyErr_Occurred());
        // After an unexpected exception has been reported it is cleared, so it cannot fail the
        // following tests as well.
        PyErr_Clear();
    }

    // A context record with the given domain (borrowed, may be NULL).
    QelContext *context(PyObject *domain = nullptr) {
        // Generic allocation zero-fills the record, so the token, the parameter cells and the
        // other fields start out null. The type ignores the missing argument tuple and dict.
        PyObject *o = PyType_GenericNew(&FakeContextType, nullptr, nullptr);
        EXPECT_NE(o, nullptr);
        QelContext *ctx = reinterpret_cast<QelContext *>(o);
        ctx->domain = Py_XNewRef(domain);
        made_.push_back(o);
        return ctx;
    }
    // Takes over the caller's reference and returns the pointer as a borrowed one, valid until
    // teardown. Callers must not release it themselves.
    PyObject *keep(PyObject *o) {
        EXPECT_NE(o, nullptr);
        made_.push_back(o);
        return o;
    }
    PyObject *str(const char *s) { return keep(PyUnicode_FromString(s)); }


    // Binds `name` to `value` among the context's own parameter cells, as a
    // parameter extent does.
    void bind(QelContext *ctx, PyObject *name, PyObject *value) {
        // The dict is created on first use and returned borrowed, so it is not released here.
        PyObject *refs = qel_context_param_refs(ctx);
        ASSERT_NE(refs, nullptr);
        PyObject *cell = QelSymbolicRef_New(name, value);
        ASSERT_NE(cell, nullptr);
        ASSERT_EQ(PyDict_SetItem(refs, name, cell), 0);
        // The dict took its own reference when the cell was stored, so the one from creation is
        // dropped.
        Py_DECREF(cell);
    }

    std::vector<PyObject *> made_;
};

TEST_F(DomainTest, NestedDrivesRegisterContextsAndStates) {
    QelContext *outer = context();
    QelContext *inner = context();
    // Value-initialised states suffice, because registration and look-up need just the address and
    // the `ctx` field.
    QelEvalState es_outer{}, es_inner{};
    es_outer.ctx = outer;
    es_inner.ctx = inner;

    QelTlsState *tls = qel_tls_enter_drive(outer, &es_outer);
    ASSERT_NE(tls, nullptr);
    // The breaker is the address of the running thread state's own field, not a copy of its value,
    // so later changes are visible through it.
    EXPECT_EQ(qel_tls_breaker(tls), &PyThreadState_Get()->eval_breaker);
    EXPECT_EQ(qel_ctx_current(), outer);
    EXPECT_TRUE(qel_domain_active());

    QelTlsState *tls2 = qel_tls_enter_drive(inner, &es_inner);
    // A nested drive gets the same per-thread record back. Drives are layers on its stacks and do
    // not bring a record of their own.
    EXPECT_EQ(tls2, tls);
    EXPECT_EQ(qel_ctx_current(), inner);
    // The outer state stays findable while the inner drive runs: the search is by context and does
    // not stop at the top entry.
    EXPECT_EQ(qel_tls_active_eval_for_ctx(outer), &es_outer);
    EXPECT_EQ(qel_tls_active_eval_for_ctx(inner), &es_inner);
    EXPECT_EQ(qel_tls_active_eval_for_ctx(nullptr), nullptr);

    // Entering a drive registers an evaluation state and a context, so leaving takes two calls.
    // The state is popped first, then the context.
    qel_tls_pop_active_eval(tls2);
    qel_tls_leave_drive(tls2, inner);
    EXPECT_EQ(qel_ctx_current(), outer);
    EXPECT_EQ(qel_tls_active_eval_for_ctx(inner), nullptr);
    EXPECT_EQ(qel_tls_active_eval_for_ctx(outer), &es_outer);

    qel_tls_pop_active_eval(tls);
    qel_tls_leave_drive(tls, outer);
    EXPECT_EQ(qel_ctx_current(), nullptr);
    EXPECT_EQ(qel_tls_active_eval_for_ctx(outer), nullptr);
}

TEST_F(DomainTest, SameContextInTwoDrivesFindsInnerState) {
    QelContext *ctx = context();
    QelEvalState a{}, b{};
    a.ctx = b.ctx = ctx;
    QelTlsState *tls = qel_tls_enter_drive(ctx, &a);
    qel_tls_enter_drive(ctx, &b);
    // The same context is registered twice, so the search must start at the innermost entry and
    // return `b`. Once that drive has ended, the same query falls back to `a`.
    EXPECT_EQ(qel_tls_active_eval_for_ctx(ctx), &b);
    qel_tls_pop_active_eval(tls);
    qel_tls_leave_drive(tls, ctx);
    EXPECT_EQ(qel_tls_active_eval_for_ctx(ctx), &a);
    qel_tls_pop_active_eval(tls);
    qel_tls_leave_drive(tls, ctx);
}

TEST_F(DomainTest, TokenLiveDepthCountsDrivesAndScopes) {
    QelContext *ctx = context();
    QelEvaluatorToken token{};
    // The token is a local variable that the context merely points to. Its depth goes 1 for the
    // drive, 2 with the scope on top, then back to 1 and 0.
    ctx->token = &token;
    QelEvalState es{};
    es.ctx = ctx;

    QelTlsState *tls = qel_tls_enter_drive(ctx, &es);
    EXPECT_EQ(token.live_depth, 1);
    qel_domain_push_scope(ctx);
    EXPECT_EQ(token.live_depth, 2);
    EXPECT_EQ(qel_ctx_current(), ctx);
    qel_domain_pop_scope(ctx);
    EXPECT_EQ(token.live_depth, 1);
    qel_tls_pop_active_eval(tls);
    qel_tls_leave_drive(tls, ctx);
    EXPECT_EQ(token.live_depth, 0);

    // Never below zero, and popping an empty stack is harmless.
    qel_domain_pop_scope(ctx);
    EXPECT_EQ(token.live_depth, 0);
    EXPECT_EQ(qel_ctx_current(), nullptr);
    // The context lives until teardown, longer than the local token, so the pointer is cut before
    // it would dangle.
    ctx->token = nullptr;
}

TEST_F(DomainTest, ContextStackGrowsPastItsFirstStorage) {
    std::vector<QelContext *> ctxs;
    for (int i = 0; i < 100; i++) {
        ctxs.push_back(context());
        qel_domain_push_scope(ctxs.back());
        // Checking after each push catches a growth step that loses or misplaces the newest entry,
        // and the trace shows at which count it happened.
        ASSERT_EQ(qel_ctx_current(), ctxs.back()) << i;
    }
    // The vector gets its full size at once because the drives register the addresses of its
    // elements. Growing it later would move them and leave those addresses dangling.
    std::vector<QelEvalState> states(100);
    QelTlsState *tls = nullptr;
    for (int i = 0; i < 100; i++) {
        states[i].ctx = ctxs[i];
        tls = qel_tls_enter_drive(ctxs[i], &states[i]);
    }
    for (int i = 0; i < 100; i++) EXPECT_EQ(qel_tls_active_eval_for_ctx(ctxs[i]), &states[i]);
    for (int i = 99; i >= 0; i--) {
        qel_tls_pop_active_eval(tls);
        qel_tls_leave_drive(tls, ctxs[i]);
    }
    // The scopes were pushed before the drives, so they are still there beneath them and must come
    // off in exact reverse order, from 99 down to 0.
    for (int i = 99; i >= 0; i--) {
        ASSERT_EQ(qel_ctx_current(), ctxs[i]) << i;
        qel_domain_pop_scope(ctxs[i]);
    }
}

TEST_F(DomainTest, ContextCellsShadowItsDomainRoots) {
    PyObject *domain = keep(QelDomain_New());
    PyObject *other = keep(QelDomain_New());
    QelContext *ctx = context(domain);
    PyObject *p = str("p");
    PyObject *ref = keep(QelParamRef_New(p, nullptr));

    // The Python scope is entered first and the context's scope on top. Both supply a Domain, and
    // the running context's own one has to win.
    ASSERT_EQ(qel_domain_push_python_scope(other), 0);
    qel_domain_push_scope(ctx);
    EXPECT_EQ(qel_domain_current(), domain);

    // A store without a cell creates the root cell in the context's domain,
    // not in the Python-entered one.
    PyObject *v1 = keep(PyLong_FromLong(1));
    ASSERT_EQ(QelRef_Store(ref, v1), 0);
    // The look-up returns a borrowed cell, so `root` is not released. The pointer stays usable
    // below because the domain keeps the cell.
    PyObject *root = qel_param_lookup(ctx, p);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(QelRef_RawObj(root), v1);
    // The other Domain has not even created its root table, which proves that the store never went
    // there.
    EXPECT_EQ(reinterpret_cast<QelDomain *>(other)->root_refs, nullptr);

    // A binding of the context shadows the root cell; stores go to it.
    PyObject *v2 = keep(PyLong_FromLong(2));
    bind(ctx, p, v2);
    // Dereferencing yields a new reference, unlike the raw accessor used for the root cell, and so
    // it has to be released.
    PyObject *got = QelRef_Deref(ref);
    EXPECT_EQ(got, v2);
    Py_XDECREF(got);
    PyObject *v3 = keep(PyLong_FromLong(3));
    ASSERT_EQ(QelRef_Store(ref, v3), 0);
    // The store of 3 went to the context's cell, and the root cell still holds 1.
    EXPECT_EQ(QelRef_RawObj(root), v1);

    // param_scopes shows the context's cells as the shadow of its own domain.
    PyObject *scopes = PyObject_CallMethod(domain, "param_scopes", nullptr);
    ASSERT_NE(scopes, nullptr);
    PyObject *shadow = PyDict_GetItemString(scopes, "shadow");
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(PyDict_GET_SIZE(shadow), 1);
    // The reported dict is separate from the live one, so code that changes the report cannot
    // alter the context's bindings.
    EXPECT_NE(shadow, ctx->param_refs);
    Py_DECREF(scopes);
    scopes = PyObject_CallMethod(other, "param_scopes", nullptr);
    ASSERT_NE(scopes, nullptr);
    // The running context belongs to the first Domain, so the second one reports an empty dict
    // instead of someone else's cells.
    EXPECT_EQ(PyDict_GET_SIZE(PyDict_GetItemString(scopes, "shadow")), 0);
    Py_DECREF(scopes);

    // Clearing drops the shadowing cell's value; the root cell is untouched,
    // and the emptied binding still shadows it.
    ASSERT_EQ(QelRef_Clear(ref), 0);
    EXPECT_EQ(QelRef_IsEmpty(ref), 1);
    EXPECT_EQ(QelRef_RawObj(root), v1);

    qel_domain_pop_scope(ctx);
    // Null is accepted in place of the Domain being left. The context scope has to be popped
    // before this point, as it was entered later.
    ASSERT_EQ(qel_domain_pop_python_scope(nullptr), 0);
}

TEST_F(DomainTest, ContextWithoutDomainSeesOnlyItsCells) {
    PyObject *entered = keep(QelDomain_New());
    ASSERT_EQ(qel_domain_push_python_scope(entered), 0);
    PyObject *p = str("p");
    PyObject *q = str("q");
    // A root cell in the entered Domain, invisible to the context.
    PyObject *root = qel_param_root_resolve_ambient(q);
    ASSERT_NE(root, nullptr);
    // None is a stored value like any other and does not mean empty, so the later emptiness of `q`
    // can only come from the cell being out of reach.
    ASSERT_EQ(QelRef_Store(root, Py_None), 0);
    Py_DECREF(root);

    QelContext *ctx = context();
    qel_domain_push_scope(ctx);
    // The current Domain does fall back to the entered one. Parameter look-ups do not follow that
    // fallback, so the two answers differ on purpose in this state.
    EXPECT_EQ(qel_domain_current(), entered);
    bind(ctx, p, Py_True);

    PyObject *rp = keep(QelParamRef_New(p, nullptr));
    PyObject *rq = keep(QelParamRef_New(q, nullptr));
    PyObject *got = QelRef_Deref(rp);
    EXPECT_EQ(got, Py_True);
    Py_XDECREF(got);
    EXPECT_EQ(qel_param_lookup_ambient(q), nullptr);
    EXPECT_EQ(QelRef_IsEmpty(rq), 1);
    EXPECT_EQ(QelRef_Deref(rq), nullptr);
    EXPECT_EQ(take_message(), "Param q has no binding and no default");
    // A store without a cell needs a Domain to create the root cell in. This context has none, so
    // the store fails rather than writing into the entered Domain.
    EXPECT_EQ(QelRef_Store(rq, Py_False), -1);
    EXPECT_EQ(take_message(), "parameter store outside an active domain");
    EXPECT_EQ(qel_param_root_resolve(ctx, q), nullptr);
    EXPECT_EQ(take_message(), "parameter store outside an active domain");

    qel_domain_pop_scope(ctx);
    ASSERT_EQ(qel_domain_pop_python_scope(entered), 0);
}

TEST_F(DomainTest, GetContextsListsThisDomainsContextsInnermostFirst) {
    PyObject *domain = keep(QelDomain_New());
    QelContext *a = context(domain);
    QelContext *b = context();
    QelContext *c = context(domain);
    qel_domain_push_scope(a);
    qel_domain_push_scope(b);
    qel_domain_push_scope(c);
    PyObject *list = PyObject_CallMethod(domain, "get_contexts", nullptr);
    ASSERT_NE(list, nullptr);
    // Three contexts are active but the middle one has no domain and is left out. The list
    // therefore runs `c`, `a`, with the latest entry first.
    ASSERT_EQ(PyList_GET_SIZE(list), 2);
    EXPECT_EQ(PyList_GET_ITEM(list, 0), reinterpret_cast<PyObject *>(c));
    EXPECT_EQ(PyList_GET_ITEM(list, 1), reinterpret_cast<PyObject *>(a));
    Py_DECREF(list);
    qel_domain_pop_scope(c);
    qel_domain_pop_scope(b);
    qel_domain_pop_scope(a);
}

TEST_F(DomainTest, ParamRefsDictCreatedOnce) {
    QelContext *ctx = context();
    EXPECT_EQ(ctx->param_refs, nullptr);
    PyObject *d = qel_context_param_refs(ctx);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(PyDict_CheckExact(d));
    // The second call must return the same dict; a new one would lose bindings already made. The
    // look-up with a null context then simply finds nothing.
    EXPECT_EQ(qel_context_param_refs(ctx), d);
    EXPECT_EQ(qel_param_lookup(nullptr, str("p")), nullptr);
}

TEST_F(DomainTest, PythonScopeArguments) {
    PyObject *notdomain = keep(PyDict_New());
    EXPECT_EQ(qel_domain_push_python_scope(notdomain), -1);
    EXPECT_EQ(take_message(), "expected a Domain instance");
    // The refused push must not have left an entry behind, so the stack is still empty and this
    // pop underflows.
    EXPECT_EQ(qel_domain_pop_python_scope(nullptr), -1);
    EXPECT_EQ(take_message(), "python domain stack underflow");
}

}  // namespace
