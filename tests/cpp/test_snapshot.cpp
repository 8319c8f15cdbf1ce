// C-level tests of chain snapshots: the dictionary of every node kind (keys in
// order and values), a chain of several kinds built with the real pushes,
// `Context.snapshot()` over a frozen chain and over the live chain of a drive
// on this thread, and failures that must give back everything they made.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "domain.h"
#include "dynchain.h"
#include "dynchain/dyn_snapshot.h"
#include "namespace.h"
#include "ref.h"

namespace {

using Names = std::vector<std::pair<const char *, PyObject *>>;

// Python helpers shared by the checks: `same(got, expected)` compares two
// dictionaries key by key in order; ints and strs must match in type and
// value, lists item by item, anything else by identity.
const char *kPrelude =
    "import qelvani.lib as lib\n"
    "O = lib.OpCode\n"
    "S = lib.NamespaceSpec\n"
    "def _same_value(a, b):\n"
    "    if type(b) in (int, str):\n"
    "        return type(a) is type(b) and a == b\n"
    "    if type(b) is list:\n"
    "        return type(a) is list and len(a) == len(b) and all(x is y for x, y in zip(a, b))\n"
    "    return a is b\n"
    "def same(got, expected):\n"
    "    return (type(got) is dict and list(got) == list(expected)\n"
    "            and all(_same_value(got[k], expected[k]) for k in expected))\n";

std::string take_error() {
    // PyErr_GetRaisedException hands over the exception and clears it, so this both reads and
    // consumes the error. The text has the form "TypeError: message", or "<no error>" when nothing
    // was pending.
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc) return "<no error>";
    std::string out = std::string(Py_TYPE(exc)->tp_name) + ": ";
    PyObject *s = PyObject_Str(exc);
    out += s ? PyUnicode_AsUTF8(s) : "?";
    Py_XDECREF(s);
    Py_DECREF(exc);
    return out;
}

std::string repr(PyObject *o) {
    // Accepts NULL and turns a failing repr into text, so it can be used in failure messages
    // without causing a second error.
    if (!o) return "<NULL>";
    PyObject *r = PyObject_Repr(o);
    std::string out = r ? PyUnicode_AsUTF8(r) : take_error();
    Py_XDECREF(r);
    return out;
}

// Evaluates a Python expression with the prelude and the given names bound;
// a new reference, or NULL with the error printed.
PyObject *py_eval(const char *expr, Names names = {}) {
    PyObject *globals = PyDict_New();
    if (!globals) return nullptr;
    // r doubles as the success flag: a failed prelude or binding leaves it NULL, which skips the
    // remaining bindings and the expression and leads to the print below.
    PyObject *r = PyRun_String(kPrelude, Py_file_input, globals, globals);
    for (auto &[name, value] : names) {
        if (r && PyDict_SetItemString(globals, name, value) < 0) Py_CLEAR(r);
    }
    if (r) {
        Py_DECREF(r);
        r = PyRun_String(expr, Py_eval_input, globals, globals);
    }
    if (!r) PyErr_Print();
    // The prelude's functions refer back to the globals: break that cycle so
    // the bound objects go at once.
    PyDict_Clear(globals);
    Py_DECREF(globals);
    return r;
}

// Whether a Python condition over the given names holds.
bool py_true(const char *expr, Names names) {
    PyObject *r = py_eval(expr, names);
    // Only the True object itself counts. A failed evaluation has already been printed by py_eval
    // and gives false here, so the calling check fails and no exception is left over.
    bool ok = r == Py_True;
    Py_XDECREF(r);
    return ok;
}

// Checks that `got` equals the dictionary that `expected` evaluates to.
void expect_same(PyObject *got, const char *expected, Names names, const std::string &where) {
    PyObject *want = py_eval(expected, names);
    // A fatal assertion in a helper leaves just the helper; the calling test goes on, with the
    // failure recorded.
    ASSERT_NE(want, nullptr) << where;
    EXPECT_TRUE(py_true("same(g, w)", {{"g", got}, {"w", want}}))
        << where << "\n  got:      " << repr(got) << "\n  expected: " << repr(want);
    Py_DECREF(want);
}

// The result is borrowed from the dictionary and lives no longer than it does. A missing key gives
// NULL without an exception.
PyObject *item(PyObject *dict, const char *key) { return PyDict_GetItemString(dict, key); }

// The interpreter's count of allocated memory blocks (sys.getallocatedblocks).
Py_ssize_t allocated_blocks() {
    // PySys_GetObject returns a borrowed reference, so only the call's result is released. The
    // answer is -1 if the function is missing or fails.
    PyObject *fn = PySys_GetObject("getallocatedblocks");
    PyObject *r = fn ? PyObject_CallNoArgs(fn) : nullptr;
    Py_ssize_t n = r ? PyLong_AsSsize_t(r) : -1;
    Py_XDECREF(r);
    return n;
}

// Distinct marker objects whose identity the snapshot must hand back.
struct Markers {
    PyObject *o[6] = {};
    // The counts are taken right after creation, while the marker array is the sole holder. Any
    // later excess is a reference that some node or snapshot kept.
    Py_ssize_t base[6] = {};
    Markers() {
        for (int i = 0; i < 6; i++) {
            o[i] = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(&PyBaseObject_Type));
            base[i] = Py_REFCNT(o[i]);
        }
    }
    ~Markers() {
        for (PyObject *p : o) Py_XDECREF(p);
    }
    // Every marker is back at the count it started with.
    void expect_released(const std::string &where) {
        // Call this after the nodes, lists and name bindings that used the markers are gone,
        // because each of them may hold a reference of its own.
        for (int i = 0; i < 6; i++) EXPECT_EQ(Py_REFCNT(o[i]), base[i]) << where << ": marker " << i;
    }
};

// A resume kind that only has a name (never run).
const QelResumeKind named_step = {"snap-step", nullptr, nullptr, qel_resume_clone_shared, 0};
// A step may have no name at all; the report must then give None and not try to read a string from
// a null pointer.
const QelResumeKind nameless_step = {nullptr, nullptr, nullptr, qel_resume_clone_shared, 0};

// What a case made: the node to report, and the node its payload refers to
// (a DELIM's frame, a GEN's active top), if any.
struct Made {
    QelDynNode *node;
    // Kept apart from the reported node because its id is needed to check the payload. The node
    // itself is released along with the one that refers to it.
    QelDynNode *ref;
};

// The objects that cases store in their nodes. The fixture keeps its own references, so a case
// must add one with Py_NewRef wherever a node is to own the object.
struct Fixture {
    Markers m;
    PyObject *code = nullptr;
    PyObject *ns = nullptr;
    PyObject *dict = nullptr;
    PyObject *iter = nullptr;
    PyObject *cell = nullptr;
};

struct KindCase {
    const char *label;
    Made (*make)(Fixture &f);
    const char *kind;
    const char *stack;      // "None" or "[]"
    // Being false does not mean that the node has no namespace: the native frame case holds one
    // and is still expected to report None.
    bool owns_ns;           // "namespace" is f.ns, else None
    // Written in the order the keys must appear, since the comparison checks the key order as well
    // as the values.
    const char *data;       // a Python dict over a..f, code, dict, it, self_id, ref_id
};

// Builds a node directly for the kinds whose cases use no constructor. With segment set the node
// gets an empty operand stack and reports []; without it the report is None. A failed allocation
// is passed on as NULL.
QelDynNode *alloc(QelDynKind kind, uint32_t caps, bool segment) {
    QelDynNode *n = qel_dynnode_alloc(kind, nullptr, caps);
    if (n && segment) qel_dynnode_use_inline_segment(n);
    return n;
}

// Each case builds one node without a parent and gives its fields mostly distinct numbers, so that
// two fields swapped in the report would be noticed.
const KindCase kKindCases[] = {
    {"frame with code and a named step",
     [](Fixture &f) {
         // The code is passed as it is, while the namespace comes with a reference of its own for
         // the frame to take over.
         QelDynFrame *fr = qel_dynframe_new(nullptr, reinterpret_cast<QelCode *>(f.code), Py_NewRef(f.ns));
         fr->u.frame.pc = 5;
         fr->u.frame.acting_pc = 4;
         // The two flags combine to the 5 expected below.
         fr->u.frame.frame_flags = QEL_FRAME_DENY_SUSPEND | QEL_FRAME_CACHE_SLOT;
         fr->u.frame.resume_kind = &named_step;
         return Made{fr, nullptr};
     },
     "FRAME", "[]", true,
     "{'pc': 5, 'acting_pc': 4, 'frame_flags': 5, 'code': code, 'resume_name': 'snap-step'}"},
    {"native frame with a nameless step",
     [](Fixture &f) {
         // The frame holds a namespace but has no code, so both "code" and "namespace" must be
         // None in the report.
         QelDynFrame *fr = qel_dynframe_new(nullptr, nullptr, Py_NewRef(f.ns));
         fr->u.frame.resume_kind = &nameless_step;
         return Made{fr, nullptr};
     },
     "FRAME", "[]", false,
     "{'pc': 0, 'acting_pc': 0, 'frame_flags': 0, 'code': None, 'resume_name': None}"},
    {"prompt",
     [](Fixture &) { return Made{qel_dynprompt_new(nullptr, 42), nullptr}; },
     "PROMPT", "[]", false, "{'prompt_id': 42}"},
    {"in-place delimiter holding its return frame",
     [](Fixture &) {
         QelDynFrame *fr = qel_dynframe_new(nullptr, nullptr, nullptr);
         QelDynNode *d = qel_dyndelim_new(nullptr, QEL_DELIM_INPLACE, nullptr, 9, fr, nullptr);
         // The flag makes the delimiter responsible for the frame, which is not its parent. The
         // test frees just the delimiter and relies on this to free the frame too.
         d->flags |= QEL_DYNF_HOLDS_RETURN_FRAME;
         // Pointing the node at itself lets the check expect the delimiter's own id as
         // return_node_id. The acting pc saved below is not part of the report.
         d->u.delim.node = d;
         d->u.delim.saved_pc = 11;
         d->u.delim.saved_acting_pc = 10;
         return Made{d, fr};
     },
     "DELIM", "None", false,
     "{'mode': 3, 'pc': 9, 'frame_node_id': ref_id, 'return_node_id': self_id, 'saved_pc': 11}"},
    {"return delimiter without frame or node",
     [](Fixture &) {
         // Missing links are reported as id 0, which cannot be mistaken for a node because minted
         // ids are not zero. The missing pc comes out as 0xFFFFFFFF, the largest 32-bit value.
         return Made{qel_dyndelim_new(nullptr, QEL_DELIM_RETURN, nullptr, QEL_DYN_NO_PC, nullptr, nullptr),
                     nullptr};
     },
     "DELIM", "None", false,
     "{'mode': 2, 'pc': 0xFFFFFFFF, 'frame_node_id': 0, 'return_node_id': 0, 'saved_pc': 0}"},
    {"wind holding a value obligation",
     [](Fixture &f) {
         QelDynNode *w = qel_dynwind_new(nullptr, f.m.o[0], f.m.o[1]);
         w->u.wind.entered = 1;
         w->u.wind.phase = QEL_WIND_PHASE_PRE_AFTER;
         w->u.wind.ob.kind = QEL_OB_VALUE;
         // The node takes over this reference and drops it when freed. The report gives the kind
         // of the obligation, here 1, and leaves out the value.
         w->u.wind.ob.u.value = Py_NewRef(f.m.o[2]);
         return Made{w, nullptr};
     },
     "WIND", "None", false,
     "{'entered': 1, 'phase': 3, 'before_thunk': a, 'after_thunk': b, 'obligation': 1}"},
    {"wind without thunks",
     [](Fixture &) { return Made{qel_dynwind_new(nullptr, nullptr, nullptr), nullptr}; },
     "WIND", "None", false,
     "{'entered': 0, 'phase': 0, 'before_thunk': None, 'after_thunk': None, 'obligation': 0}"},
    {"try", [](Fixture &) { return Made{qel_dyntry_new(nullptr, 17), nullptr}; },
     "TRY", "[]", false, "{'handler_pc': 17, 'enabled': 1}"},
    {"finally handling a raise",
     [](Fixture &) {
         QelDynNode *n = qel_dynfinally_new(nullptr, 18);
         // Switched off by hand so that the report has to read the field; the try case above
         // covers an untouched node, which reports 1.
         n->u.finally_.enabled = 0;
         n->u.finally_.handling_raise = 1;
         n->u.finally_.handling_control = QEL_PENDING_RETURN_BREAK;
         return Made{n, nullptr};
     },
     "FINALLY", "[]", false,
     "{'handler_pc': 18, 'enabled': 0, 'handling_raise': 1, 'handling_control': 3}"},
    {"loop with a result",
     [](Fixture &f) {
         QelDynNode *n = qel_dynloop_new(nullptr, 20, 21);
         // The result must come back as the same object, marker a, and not as a copy.
         n->u.loop.result = Py_NewRef(f.m.o[0]);
         return Made{n, nullptr};
     },
     "LOOP", "[]", false, "{'break_pc': 20, 'continue_pc': 21, 'enabled': 1, 'result': a}"},
    {"for-each over an iterator",
     [](Fixture &f) {
         // The iterator and the mode sit in the nested request, yet the report lists them flat
         // beside the loop's own fields.
         QelDynNode *n = qel_dynforeach_new(nullptr, 22, 23);
         n->u.foreach.enabled = 0;
         n->u.foreach.exhausted = 1;
         n->u.foreach.iter_next_else_pc = 24;
         n->u.foreach.req.iter = Py_NewRef(f.iter);
         n->u.foreach.req.mode = QEL_IREQ_MODE_VALUE;
         return Made{n, nullptr};
     },
     "FOREACH", "[]", false,
     "{'break_pc': 22, 'continue_pc': 23, 'enabled': 0, 'result': None, 'iter': it, "
     "'exhausted': 1, 'iter_next_else_pc': 24, 'req_mode': 3}"},
    {"namespace extent",
     [](Fixture &f) {
         // The capability marks the node as owner of its namespace, and that is what makes the
         // report name it instead of giving None.
         QelDynNode *n = alloc(QEL_DYN_NS, QEL_DYNCAP_OWNS_NS, true);
         n->ns = Py_NewRef(f.ns);
         return Made{n, nullptr};
     },
     "NS", "[]", true, "{}"},
    {"collect extent",
     [](Fixture &f) {
         QelDynNode *n = alloc(QEL_DYN_COLLECT, QEL_DYNCAP_OWNS_NS, true);
         n->ns = Py_NewRef(f.ns);
         return Made{n, nullptr};
     },
     "COLLECT", "[]", true, "{}"},
    {"call/cc mark",
     [](Fixture &) {
         // A mark without a segment has no operand stack of its own, so "stack" is None and not an
         // empty list.
         QelDynNode *n = alloc(QEL_DYN_CC, 0, false);
         n->u.cc.resume_pc = 30;
         return Made{n, nullptr};
     },
     "CC", "None", false, "{'resume_pc': 30}"},
    {"yield-from sending",
     [](Fixture &f) {
         QelDynNode *n = qel_dynyieldfrom_new(nullptr, f.m.o[0], QEL_YF_SYNC_GEN);
         // The three objects set below are different markers, so the expected b, c and d show
         // whether the argument, its type and the object in flight are kept apart.
         n->u.yield_from.pending_action = QEL_YF_THROW;
         n->u.yield_from.pending_arg = Py_NewRef(f.m.o[1]);
         n->u.yield_from.pending_arg_type = Py_NewRef(f.m.o[2]);
         n->u.yield_from.inflight = Py_NewRef(f.m.o[3]);
         return Made{n, nullptr};
     },
     "YIELD_FROM", "None", false,
     "{'kind': 1, 'pending_action': 2, 'delegate': a, 'pending_arg': b, 'pending_arg_type': c, "
     "'inflight': d}"},
    {"parameter bindings",
     [](Fixture &f) {
         QelDynNode *n = alloc(QEL_DYN_PARAM, QEL_DYNCAP_REENTER, true);
         // The bindings are reported as the dictionary itself, compared by identity. The saved
         // field is left unset and must appear as None.
         n->u.param.bindings = Py_NewRef(f.dict);
         return Made{n, nullptr};
     },
     "PARAM", "[]", false, "{'bindings': dict, 'saved': None}"},
    {"single-shot with whose exit ran in a clone",
     [](Fixture &f) {
         QelDynNode *n = alloc(QEL_DYN_WITH, 0x1041, true);
         QelDynWithPayload &w = n->u.with;
         w.mgr = Py_NewRef(f.m.o[0]);
         w.enter = Py_NewRef(f.m.o[1]);
         w.exit = Py_NewRef(f.m.o[2]);
         w.name = Py_NewRef(f.m.o[3]);
         w.entered = 1;
         w.phase = 1;
         w.shot = 1;
         w.self_bind = 3;
         // The shared cell holds a value. With shot at 1 that means another copy has already run
         // the exit, so exit_done must be 1 although this copy has not run it.
         w.exit_done = Py_NewRef(f.cell);
         w.resume_pc = 40;
         // One obligation kind feeds two keys: "obligation" shows its number, 4, and "swallowed"
         // becomes 1.
         w.ob.kind = QEL_OB_SWALLOWED;
         return Made{n, nullptr};
     },
     "WITH", "[]", false,
     "{'mgr': a, 'enter': b, 'exit': c, 'name': d, 'entered': 1, 'phase': 1, 'shot': 1, "
     "'self_bind': 3, 'exit_done': 1, 'resume_pc': 40, 'swallowed': 1, 'obligation': 4}"},
    {"shift handler extent",
     [](Fixture &) {
         QelDynNode *n = alloc(QEL_DYN_SHIFT, 0, true);
         // This field is a plain id and not a pointer, so the number is reported as stored and no
         // node with id 50 has to exist.
         n->u.shift.prompt_node_id = 50;
         return Made{n, nullptr};
     },
     "SHIFT", "[]", false, "{'prompt_node_id': 50}"},
    {"generator anchor with a parked span",
     [](Fixture &f) {
         QelDynNode *g = qel_dyngen_new(f.m.o[0]);
         // The frame has the anchor as its parent and becomes the active top. The anchor then
         // reports that frame's id, and freeing the anchor must free the parked frame as well.
         QelDynFrame *top = qel_dynframe_new(g, nullptr, nullptr);
         g->u.gen.active = top;
         return Made{g, top};
     },
     "GEN", "None", false, "{'owner': a, 'active_node_id': ref_id, 'refcount': 1}"},
    {"next with a default",
     [](Fixture &f) {
         QelDynNode *n = alloc(QEL_DYN_NEXT, QEL_DYNCAP_ITER_RECEIVER, false);
         n->u.next.req.iter = Py_NewRef(f.iter);
         n->u.next.req.mode = QEL_IREQ_MODE_AWAIT_PY;
         n->u.next.default_val = Py_NewRef(f.m.o[1]);
         // Two arguments stand for a call with a default; the default itself is marker b and must
         // come back by identity.
         n->u.next.n = 2;
         return Made{n, nullptr};
     },
     "NEXT", "None", false, "{'iter': it, 'req_mode': 2, 'default_val': b, 'n': 2}"},
};

class SnapshotTest : public ::testing::Test {
  protected:
    Fixture f;

    void SetUp() override {
        f.code = py_eval("lib.Code(S(None, (), ()), [(O.RETURN_CONST, None)], name='snapped')");
        f.ns = py_eval("S(None, ('x',), ()).get_namespace(None)");
        f.dict = PyDict_New();
        f.iter = py_eval("iter(())");
        // A cell holding any value counts as "exit done" for the with cases; True is just a
        // convenient one.
        f.cell = QelSymbolicRef_New(nullptr, Py_True);
        // A fatal failure in SetUp makes the framework skip the test body, so the tests can use
        // these objects without checking them again.
        ASSERT_TRUE(f.code && f.ns && f.dict && f.iter && f.cell);
    }

    void TearDown() override {
        // take_error is evaluated only when the check fails, and it then clears the exception
        // before the objects below are released. The markers go later, when the fixture itself is
        // destroyed.
        EXPECT_FALSE(PyErr_Occurred()) << take_error();
        for (PyObject **p : {&f.code, &f.ns, &f.dict, &f.iter, &f.cell}) Py_CLEAR(*p);
    }

    // The pointers in the list are borrowed; py_eval takes its own references while it runs. The
    // ids default to None for expressions that do not use them.
    Names names(PyObject *self_id = Py_None, PyObject *ref_id = Py_None) {
        return {{"a", f.m.o[0]}, {"b", f.m.o[1]}, {"c", f.m.o[2]}, {"d", f.m.o[3]},
                {"code", f.code}, {"dict", f.dict}, {"it", f.iter}, {"ns", f.ns},
                {"self_id", self_id}, {"ref_id", ref_id}};
    }
};

// ---------------------------------------------------------------------------
// One dictionary per kind.

TEST_F(SnapshotTest, EveryKindReportsItsKeysInOrder) {
    for (const KindCase &c : kKindCases) {
        SCOPED_TRACE(c.label);
        Made made = c.make(f);
        ASSERT_NE(made.node, nullptr) << take_error();
        // Ids are handed out on demand and start at 0, so a node that was never reported has none
        // yet.
        ASSERT_EQ(made.node->node_id, 0u);
        PyObject *list = qel_dynchain_snapshot_to_list(made.node);
        ASSERT_NE(list, nullptr) << take_error();
        ASSERT_EQ(PyList_GET_SIZE(list), 1);
        // Reporting mints the node's id, and the id of the node it refers to.
        ASSERT_NE(made.node->node_id, 0u);
        // A node that is merely referred to is not in the list, but it needs an id too, or the
        // reference in the payload could not be followed.
        if (made.ref) EXPECT_NE(made.ref->node_id, 0u);
        PyObject *self_id = PyLong_FromUnsignedLong(made.node->node_id);
        PyObject *ref_id = PyLong_FromUnsignedLong(made.ref ? made.ref->node_id : 0);
        PyObject *entry = PyList_GET_ITEM(list, 0);
        // For the prompt this gives {'node_id': self_id, 'kind': 'PROMPT', 'namespace': None,
        // 'stack': [], 'data': data}. Binding data to the entry's own dictionary makes that part
        // match by identity here; its contents are compared in the next step.
        std::string outer = std::string("{'node_id': self_id, 'kind': '") + c.kind +
                            "', 'namespace': " + (c.owns_ns ? "ns" : "None") + ", 'stack': " + c.stack +
                            ", 'data': data}";
        PyObject *data = item(entry, "data");
        ASSERT_NE(data, nullptr);
        expect_same(entry, outer.c_str(), {{"self_id", self_id}, {"ns", f.ns}, {"data", data}}, "node");
        expect_same(data, c.data, names(self_id, ref_id), c.label);
        // A second report keeps the ids it minted.
        uint32_t id = made.node->node_id;
        PyObject *again = qel_dynchain_snapshot_to_list(made.node);
        ASSERT_NE(again, nullptr) << take_error();
        EXPECT_EQ(made.node->node_id, id);
        Py_DECREF(again);
        Py_DECREF(self_id);
        Py_DECREF(ref_id);
        Py_DECREF(list);
        // Frees the reported node with everything it holds. The lists are gone by now, so the
        // marker counts after the loop show what the nodes themselves failed to release.
        qel_dynnode_free(made.node);
        EXPECT_FALSE(PyErr_Occurred()) << take_error();
    }
    f.m.expect_released("after every kind");
}

TEST_F(SnapshotTest, EmptyChainAndStackValuesFromTheBottomUp) {
    PyObject *empty = qel_dynchain_snapshot_to_list(nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(PyList_CheckExact(empty) && PyList_GET_SIZE(empty) == 0);
    Py_DECREF(empty);

    // Values past the inline segment's eight slots spill into a heap segment;
    // both report every value, deepest first, as new references.
    for (size_t count : {size_t{3}, size_t{12}}) {
        SCOPED_TRACE(count);
        QelDynNode *loop = qel_dynloop_new(nullptr, 1, 2);
        std::vector<PyObject *> vals;
        for (size_t i = 0; i < count; i++) {
            // Values from 100000 up lie outside the interpreter's cache of small ints, so every
            // object is fresh and its reference count can be checked exactly.
            vals.push_back(PyLong_FromSize_t(100000 + i));
            // The push gets the address of the stack pointer because growing can replace the
            // segment. It adds its own reference; the vector keeps the first one.
            ASSERT_EQ(QelStack_PushRef(&loop->stack, vals.back()), 0) << take_error();
        }
        PyObject *list = qel_dynchain_snapshot_to_list(loop);
        ASSERT_NE(list, nullptr) << take_error();
        PyObject *stack = item(PyList_GET_ITEM(list, 0), "stack");
        ASSERT_TRUE(stack && PyList_CheckExact(stack));
        ASSERT_EQ(PyList_GET_SIZE(stack), static_cast<Py_ssize_t>(count));
        for (size_t i = 0; i < count; i++) EXPECT_EQ(PyList_GET_ITEM(stack, i), vals[i]);
        Py_DECREF(list);
        // A slot left empty shows as None.
        PyObject *held = loop->stack->objs[1];
        loop->stack->objs[1] = nullptr;
        list = qel_dynchain_snapshot_to_list(loop);
        ASSERT_NE(list, nullptr) << take_error();
        EXPECT_EQ(PyList_GET_ITEM(item(PyList_GET_ITEM(list, 0), "stack"), 1), Py_None);
        Py_DECREF(list);
        loop->stack->objs[1] = held;
        qel_dynnode_free(loop);
        for (PyObject *v : vals) {
            // With the lists and the node gone, just the vector's reference may be left.
            EXPECT_EQ(Py_REFCNT(v), 1);
            Py_DECREF(v);
        }
    }
}

TEST_F(SnapshotTest, WithExitDoneFollowsShotAndSharedCell) {
    PyObject *empty_cell = QelSymbolicRef_New(nullptr, nullptr);
    ASSERT_NE(empty_cell, nullptr);
    struct Case {
        uint8_t shot;
        PyObject *cell;
        uint8_t ob;
        long exit_done, swallowed;
    } cases[] = {
        {0, f.cell, QEL_OB_NONE, 0, 0},       // reusable: never done
        {1, nullptr, QEL_OB_VALUE, 0, 0},     // single-shot, never captured
        {1, empty_cell, QEL_OB_EXCEPTION, 0, 0},
        {1, f.cell, QEL_OB_SWALLOWED, 1, 1},  // a clone ran the exit
        {2, nullptr, QEL_OB_RETURN, 1, 0},    // this copy ran the exit
    };
    // A with that is not single-shot reports 0 and one whose own copy ran the exit reports 1,
    // whatever the cell. In between, with shot at 1, the cell decides: a missing or empty one
    // gives 0, a filled one gives 1.
    for (const Case &c : cases) {
        // The casts matter for readable output: a uint8_t would be printed as a character.
        SCOPED_TRACE(testing::Message() << "shot " << int(c.shot) << " ob " << int(c.ob));
        QelDynNode *n = alloc(QEL_DYN_WITH, 0x1041, true);
        n->u.with.shot = c.shot;
        n->u.with.exit_done = Py_XNewRef(c.cell);
        n->u.with.ob.kind = c.ob;  // only the kind is read; no payload is held
        PyObject *list = qel_dynchain_snapshot_to_list(n);
        ASSERT_NE(list, nullptr) << take_error();
        PyObject *data = item(PyList_GET_ITEM(list, 0), "data");
        EXPECT_EQ(PyLong_AsLong(item(data, "exit_done")), c.exit_done);
        EXPECT_EQ(PyLong_AsLong(item(data, "swallowed")), c.swallowed);
        EXPECT_EQ(PyLong_AsLong(item(data, "obligation")), c.ob);
        EXPECT_EQ(item(data, "mgr"), Py_None);
        Py_DECREF(list);
        // Reset the kind before freeing. Cleanup goes by the kind and would otherwise look for a
        // payload that was never stored.
        n->u.with.ob.kind = QEL_OB_NONE;
        qel_dynnode_free(n);
    }
    Py_DECREF(empty_cell);
}

TEST_F(SnapshotTest, OwnNamespaceIsTrackedBeforeItIsHandedOut) {
    // A call copy of a namespace is not tracked by the collector while only
    // the chain holds it; once reported it must be.
    PyObject *empty = PyTuple_New(0);
    PyObject *parent = QelNamespace_NewFull(nullptr, nullptr, empty, empty, empty);
    ASSERT_NE(parent, nullptr) << take_error();
    PyObject *child = QelNamespace_NewFull(nullptr, parent, empty, empty, empty);
    ASSERT_NE(child, nullptr) << take_error();
    // Puts both objects into the state under test, whatever the constructor did. The checks guard
    // against untracking something that is not tracked.
    if (PyObject_GC_IsTracked(child)) PyObject_GC_UnTrack(child);
    if (PyObject_GC_IsTracked(parent)) PyObject_GC_UnTrack(parent);

    // A TRY only inherits the namespace: reported as None, left untracked.
    QelDynNode *ns_node = alloc(QEL_DYN_NS, QEL_DYNCAP_OWNS_NS, true);
    ns_node->ns = Py_NewRef(child);
    QelDynNode *try_node = qel_dyntry_new(ns_node, 3);
    try_node->ns = Py_NewRef(child);
    PyObject *list = qel_dynchain_snapshot_to_list(try_node);
    ASSERT_NE(list, nullptr) << take_error();
    // The list runs from the top of the chain down, so entry 0 is the try and entry 1 the
    // namespace node.
    ASSERT_EQ(PyList_GET_SIZE(list), 2);
    EXPECT_EQ(item(PyList_GET_ITEM(list, 0), "namespace"), Py_None);
    EXPECT_EQ(item(PyList_GET_ITEM(list, 1), "namespace"), child);
    EXPECT_TRUE(PyObject_GC_IsTracked(child));
    // The parent is reachable from the child that was handed out, so tracking has to go up the
    // whole parent chain and not stop at the reported namespace.
    EXPECT_TRUE(PyObject_GC_IsTracked(parent));
    Py_DECREF(list);
    qel_dynchain_free(try_node, nullptr);
    Py_DECREF(child);
    Py_DECREF(parent);
    Py_DECREF(empty);
}

// ---------------------------------------------------------------------------
// Context.snapshot()

TEST_F(SnapshotTest, ContextReportsTheLiveChainWhileADriveRunsIt) {
    QelDynFrame *root = qel_dynframe_new(nullptr, reinterpret_cast<QelCode *>(f.code), Py_NewRef(f.ns));
    ASSERT_NE(root, nullptr) << take_error();
    // The context takes over the frame, so from here on the chain is released through the context
    // or the drive and not by the test.
    QelContext *ctx = QelContext_NewFromSnapshot(root, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr) << take_error();
    PyObject *self = reinterpret_cast<PyObject *>(ctx);
    // The snapshot identifies a context by its address as an int, as this does.
    PyObject *ctx_id = PyLong_FromVoidPtr(self);
    // Calls the Python method and checks the result in two parts. The outer dictionary is compared
    // with the node list bound to itself, and the nodes are then reduced to tuples and tested by a
    // condition over s.
    auto snapshot = [&](const char *expected, const char *nodes, Names more) {
        PyObject *snap = PyObject_CallMethod(self, "snapshot", nullptr);
        ASSERT_NE(snap, nullptr) << take_error();
        Names all = {{"ctx_id", ctx_id}, {"ns", f.ns}, {"code", f.code}, {"nodes", item(snap, "dynnodes")}};
        all.insert(all.end(), more.begin(), more.end());
        std::string want = std::string("{'schema_version': 1, 'context_id': ctx_id, ") + expected +
                           ", 'dynnodes': nodes}";
        expect_same(snap, want.c_str(), all, expected);
        // get() yields None for kinds that have no such key, so a try shows up as ('TRY', None,
        // None, None).
        PyObject *summary = py_eval("[(e['kind'], e['namespace'], e['data'].get('pc'), "
                                    "e['data'].get('acting_pc')) for e in nodes]",
                                    {{"nodes", item(snap, "dynnodes")}});
        EXPECT_TRUE(py_true(nodes, {{"s", summary}, {"ns", f.ns}})) << nodes << ": " << repr(summary);
        Py_XDECREF(summary);
        Py_DECREF(snap);
    };

    // Frozen and never driven: the context's own chain.
    snapshot("'flags': 0, 'suspension_event': 0, 'domain': None, 'namespace': ns",
             "s == [('FRAME', ns, 0, 0)]", {});

    // A drive on this thread holds the chain; the context's fields are empty.
    QelEvalState es;
    QelEvalState_Init(&es, ctx, &qelvani_breaker_always);
    // Thawing moves the chain out of the context into the state. The registers are then derived
    // again from the chain, which must happen before anything is pushed.
    QelEvalState_ThawFromContext(&es);
    qel_dyn_resync_chain(&es);
    ctx->flags |= QEL_CTX_RUNNING;
    // Registers the state on this thread's stack of drives. The running flag alone does not tell a
    // snapshot where the live chain is, as the check after the pop shows.
    QelTlsState *tls = qel_tls_enter_drive(ctx, &es);
    ASSERT_NE(qel_dyn_push_try(&es, 6), nullptr);
    // The registers move ahead while the frame's stored pcs are still 0. A report of 4 and 3
    // therefore shows that the snapshot brings the running frame up to date.
    es.pc = 4;
    es.acting_pc = 3;
    // With nothing left in the context, the nodes reported next can only come from the drive's
    // state.
    ASSERT_EQ(ctx->dyn_top, nullptr);
    // The running frame reports the pcs of the registers, not stale copies.
    snapshot("'flags': 1, 'suspension_event': 0, 'domain': None, 'namespace': ns",
             "s == [('TRY', None, None, None), ('FRAME', ns, 4, 3)]", {});

    // Running, but not on this thread's stack of drives: nothing to see.
    qel_tls_pop_active_eval(tls);
    // The flag still says running, but the state can no longer be found. The result is an empty
    // list and a None namespace, not an error and not old data.
    snapshot("'flags': 1, 'suspension_event': 0, 'domain': None, 'namespace': None", "s == []", {});
    qel_tls_leave_drive(tls, ctx);

    // The drive ends: the chain is frozen back into the context.
    ASSERT_EQ(qel_dyn_pop_try(&es, es.dyn_top), 0) << take_error();
    // Freezing writes the registers into the frame, so it still reports 4 and 3 although no drive
    // is active any more.
    QelEvalState_FreezeToContext(&es);
    // The assignment replaces all flags, which also drops the running bit; from now on the
    // context's own chain is reported.
    ctx->flags = QEL_CTX_DEAD;
    ctx->suspension_event = QEL_SUSP_YIELD;
    // The context takes over this reference, so the test does not release the domain itself.
    ctx->domain = QelDomain_New();
    ASSERT_NE(ctx->domain, nullptr);
    snapshot("'flags': 4, 'suspension_event': 2, 'domain': dom, 'namespace': ns",
             "s == [('FRAME', ns, 4, 3)]", {{"dom", ctx->domain}});

    // No arguments are taken.
    EXPECT_EQ(PyObject_CallMethod(self, "snapshot", "i", 1), nullptr);
    EXPECT_EQ(take_error(), "TypeError: Context.snapshot() takes no arguments (1 given)");
    Py_DECREF(ctx_id);
    Py_DECREF(ctx);
    f.m.expect_released("after the context");
}

// ---------------------------------------------------------------------------
// Chains.

class SnapshotChainTest : public SnapshotTest {
  protected:
    QelEvalState es{};
    // Its reference count and type are zero, so it must not be passed to Python code or released
    // like an object.
    QelContext ctx{};  // only the fields the chain reads; never a host object

    void SetUp() override {
        SnapshotTest::SetUp();
        es.recursion_limit = 1000;
        es.ctx = &ctx;
    }
    void TearDown() override {
        // The chain refers to objects of the base fixture and is freed before they are. A test
        // that frees its own chain has to reset the state, or the nodes would be freed twice here.
        qel_dynchain_free(es.dyn_top, nullptr);
        es = QelEvalState{};
        // The context is a plain member, so no deallocation would drop this reference if a push
        // filled it in.
        Py_CLEAR(ctx.param_refs);
        SnapshotTest::TearDown();
    }
};

TEST_F(SnapshotChainTest, SeveralKindsFromTopToBottom) {
    PyObject *inner_ns = py_eval("S(None, ('y',), ()).get_namespace(None)");
    ASSERT_NE(inner_ns, nullptr);
    QelDynFrame *root = qel_dyn_push_frame(&es, reinterpret_cast<QelCode *>(f.code), Py_NewRef(f.ns));
    ASSERT_NE(root, nullptr) << take_error();
    // es.block is the operand stack of the innermost node that has one, so a and b belong to the
    // frame. After the pushes below it is the namespace node's stack, which receives c.
    ASSERT_EQ(QelStack_PushRef(es.block, f.m.o[0]), 0);
    ASSERT_EQ(QelStack_PushRef(es.block, f.m.o[1]), 0);
    ASSERT_NE(qel_dyn_push_try(&es, 7), nullptr);
    QelDynNode *loop = qel_dyn_push_loop(&es, 8, 9);
    ASSERT_NE(loop, nullptr);
    ASSERT_NE(qel_dyn_push_ns(&es, Py_NewRef(inner_ns)), nullptr);
    ASSERT_EQ(QelStack_PushRef(es.block, f.m.o[2]), 0);
    // Neither the mark nor the native frame may inherit values in the report: the mark has no
    // stack and gives None, the native frame has an empty one of its own.
    ASSERT_NE(qel_dyn_push_cc(&es, 12), nullptr);
    ASSERT_NE(qel_dyn_push_frame_native(&es), nullptr) << take_error();
    es.pc = 0;

    PyObject *list = qel_dynchain_snapshot_to_list(es.dyn_top);
    ASSERT_NE(list, nullptr) << take_error();
    PyObject *summary = py_eval(
        "[(e['kind'], e['namespace'], e['stack']) for e in nodes]", {{"nodes", list}});
    ASSERT_NE(summary, nullptr);
    EXPECT_TRUE(py_true(
        "s == [('FRAME', None, []), ('CC', None, None), ('NS', inner, [c]), ('LOOP', None, []),"
        " ('TRY', None, []), ('FRAME', ns, [a, b])]",
        {{"s", summary}, {"inner", inner_ns}, {"ns", f.ns}, {"a", f.m.o[0]}, {"b", f.m.o[1]},
         {"c", f.m.o[2]}}))
        << repr(summary);
    // Every node got its own id, and the list follows the chain's parents.
    EXPECT_TRUE(py_true("len({e['node_id'] for e in nodes}) == 6 and all(e['node_id'] for e in nodes)",
                        {{"nodes", list}}));
    size_t i = 0;
    // Walks the list and the parent links together. Each entry must carry the id of the node at
    // the same depth, starting with the top one at index 0.
    for (QelDynNode *n = es.dyn_top; n; n = n->parent, i++) {
        PyObject *id = item(PyList_GET_ITEM(list, i), "node_id");
        EXPECT_EQ(PyLong_AsUnsignedLong(id), n->node_id);
    }
    EXPECT_EQ(PyLong_AsLong(item(item(PyList_GET_ITEM(list, 3), "data"), "break_pc")), 8);
    // The chain itself is untouched: registers still match a resynchronisation.
    QelEvalState fresh = es;
    // The copy shares the chain and just gets its registers worked out anew. If the snapshot had
    // changed stacks or namespaces, they would differ from the ones in es. The copy must not be
    // freed as well.
    qel_dyn_resync_chain(&fresh);
    EXPECT_EQ(fresh.block, es.block);
    EXPECT_EQ(fresh.namespace_, es.namespace_);
    Py_DECREF(summary);
    Py_DECREF(list);
    // Free the chain now and not in TearDown, because the marker counts are checked in this test.
    // Resetting the state keeps TearDown from freeing the nodes again.
    qel_dynchain_free(es.dyn_top, nullptr);
    es = QelEvalState{};
    es.ctx = &ctx;
    Py_DECREF(inner_ns);
    f.m.expect_released("after the chain");
}

TEST_F(SnapshotChainTest, FailureReleasesEverythingBuilt) {
    // The node whose report fails sits below nodes already reported, so the
    // dictionaries made for them must go too.
    PyObject *failing_cell = py_eval(
        "type('FailingCell', (), {'empty': property(lambda self: 1 // 0)})()");
    // Reading "empty" on this object raises. The property uses constants only, which matters
    // because py_eval clears the globals that its functions refer to.
    ASSERT_NE(failing_cell, nullptr);
    struct Case {
        const char *label;
        bool bad_kind;
        const char *message;
    } cases[] = {
        {"unknown kind", true, "RuntimeError: unknown dynnode kind for snapshot: 99"},
        {"failing exit cell", false, "ZeroDivisionError: integer division or modulo by zero"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NE(qel_dyn_push_frame(&es, reinterpret_cast<QelCode *>(f.code), Py_NewRef(f.ns)), nullptr);
        // The push takes over the references it is given, so each marker gets one extra count that
        // belongs to the chain.
        QelDynNode *bad = qel_dyn_push_with_provisional(&es, Py_NewRef(f.m.o[0]), Py_NewRef(f.m.o[1]),
                                                        Py_NewRef(f.m.o[2]), 0, Py_NewRef(Py_None), 0, 1);
        ASSERT_NE(bad, nullptr);
        bad->u.with.exit_done = Py_NewRef(failing_cell);
        // The kind is changed after the push, so the node is otherwise sound and the failure comes
        // from the report alone.
        if (c.bad_kind) bad->kind = static_cast<QelDynKind>(99);
        // The loop lies above the failing node and is reported first. Its result and two stack
        // values are thus already in a finished dictionary when the error occurs.
        QelDynNode *loop = qel_dyn_push_loop(&es, 1, 2);
        loop->u.loop.result = Py_NewRef(f.m.o[3]);
        ASSERT_EQ(QelStack_PushRef(es.block, f.m.o[4]), 0);
        ASSERT_EQ(QelStack_PushRef(es.block, f.m.o[5]), 0);
        // Counted with the chain built and before the report, so any difference afterwards comes
        // from the failed snapshot.
        Py_ssize_t code_rc = Py_REFCNT(f.code), ns_rc = Py_REFCNT(f.ns);

        EXPECT_EQ(qel_dynchain_snapshot_to_list(es.dyn_top), nullptr);
        EXPECT_EQ(take_error(), c.message);
        EXPECT_EQ(Py_REFCNT(f.code), code_rc);
        EXPECT_EQ(Py_REFCNT(f.ns), ns_rc);
        // One count above the start is the chain's own reference; more would mean that part of the
        // abandoned list is still alive.
        for (int i = 0; i < 6; i++) EXPECT_EQ(Py_REFCNT(f.m.o[i]), f.m.base[i] + 1) << i;

        // Restore the real kind before freeing, as the cleanup of the payload depends on it.
        bad->kind = QEL_DYN_WITH;
        qel_dynchain_free(es.dyn_top, nullptr);
        es = QelEvalState{};
        // The reset also cleared the recursion limit and the context, which SetUp had filled in;
        // the next round pushes a frame again and needs both.
        es.recursion_limit = 1000;
        es.ctx = &ctx;
        ASSERT_FALSE(PyErr_Occurred()) << take_error();
        f.m.expect_released(c.label);
    }
    Py_DECREF(failing_cell);
}

TEST_F(SnapshotChainTest, RepeatedSnapshotsLeakNothing) {
    ASSERT_NE(qel_dyn_push_frame(&es, reinterpret_cast<QelCode *>(f.code), Py_NewRef(f.ns)), nullptr);
    ASSERT_EQ(QelStack_PushRef(es.block, f.m.o[0]), 0);
    // Both pushes get bare pointers and add their own references, unlike the frame push above,
    // which takes over the namespace reference. That gives the one extra count per marker checked
    // at the end.
    qel_dyn_push_wind(&es, f.m.o[1], f.m.o[2]);
    qel_dyn_push_yield_from(&es, f.m.o[3], QEL_YF_SYNC_ITER);
    Py_ssize_t code_rc = Py_REFCNT(f.code), ns_rc = Py_REFCNT(f.ns);
    Py_ssize_t blocks = 0;
    for (int round = 0; round < 2000; round++) {
        PyObject *list = qel_dynchain_snapshot_to_list(es.dyn_top);
        ASSERT_NE(list, nullptr) << take_error();
        Py_DECREF(list);
        // The first 1000 rounds let caches and free lists settle, so the count taken here is a
        // steady baseline for the other 1000.
        if (round == 999) blocks = allocated_blocks();
    }
    // Losing a single block per snapshot would add about 1000, far beyond the allowance of 8 for
    // unrelated changes.
    EXPECT_LE(allocated_blocks(), blocks + 8);
    // The block count would miss a reference kept on an existing object, as that allocates
    // nothing, so the counts are compared as well.
    EXPECT_EQ(Py_REFCNT(f.code), code_rc);
    EXPECT_EQ(Py_REFCNT(f.ns), ns_rc);
    for (int i = 0; i < 4; i++) EXPECT_EQ(Py_REFCNT(f.m.o[i]), f.m.base[i] + 1) << i;
}

}  // namespace
