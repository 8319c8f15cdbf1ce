// C-level tests of the callable unit: argument spreads from a tuple and dict
// and merged with stored partial arguments, keyword updates, call shapes and
// the call adapters. Python code cannot reach these directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callable.h"
#include "evaluated.h"
#include "func.h"
#include "support.h"

namespace {

using qel::OwnObj;
using qel_test::repr_of;
using qel_test::take_typed_message;

// An evaluator-native type whose vector-call entry is the adapter but which
// has neither host call slot: the adapter's generic call comes back to it.
struct LoopingCallable {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

// The generic call slot is PyVectorcall_Call, which reads the function stored in the instance and
// so leads straight back to the adapter. The two empty initialisers at the end leave the
// evaluator's own slots unset. The type is static and has to go through PyType_Ready before an
// instance is made.
QelEvaluatedTypeObject LoopingCallableType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.test.LoopingCallable",
        .tp_basicsize = sizeof(LoopingCallable),
        .tp_vectorcall_offset = offsetof(LoopingCallable, vectorcall),
        .tp_call = PyVectorcall_Call,
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = PyType_GenericNew,
    },
    {},
    {},
};

// Builds on the shared fixture, so a test that leaves an exception pending fails; the tests below
// therefore take each error they provoke.
class CallableTest : public qel_test::HostTest {
  protected:
    // "positionals | name=value ..." of a spread, for comparing at a glance.
    static std::string render(const QelArgSpread &s) {
        std::string out;
        for (Py_ssize_t i = 0; i < s.nargs; i++) out += (i ? " " : "") + repr_of(s.argv[i]);
        out += " |";
        // The names may be null when there are no keywords, and the text then ends at the bar, as
        // in "1 2 |".
        Py_ssize_t nkw = s.kwnames ? PyTuple_GET_SIZE(s.kwnames) : 0;
        for (Py_ssize_t i = 0; i < nkw; i++) {
            // Keyword values follow the positionals in the same vector, so name i belongs to
            // argv[nargs + i]. With two positionals, the first keyword value is argv[2].
            out += " " + qel_test::str_of(PyTuple_GET_ITEM(s.kwnames, i)) + "=" +
                   repr_of(s.argv[s.nargs + i]);
        }
        return out;
    }
};

// A call's vector: positionals, then keyword values; with the names.
struct CallArgs {
    // Holds the references, while vec repeats the same pointers as the flat array a vector call
    // expects. A spread may borrow from both vec and kwnames, so this object has to outlive it.
    std::vector<OwnObj> owned;
    std::vector<PyObject *> vec;
    OwnObj kwnames;

    CallArgs(std::initializer_list<long> pos, std::initializer_list<std::pair<const char *, long>> kw) {
        for (long v : pos) add(PyLong_FromLong(v));
        // Without keywords the names stay null instead of becoming an empty tuple, the usual form
        // for a vector call.
        if (kw.size()) kwnames = OwnObj::steal(PyTuple_New((Py_ssize_t)kw.size()));
        Py_ssize_t i = 0;
        for (auto &[name, v] : kw) {
            // PyTuple_SET_ITEM takes over the new string's reference. Names and values are added
            // in the same pass, which keeps them in matching order.
            PyTuple_SET_ITEM(kwnames.get(), i++, PyUnicode_FromString(name));
            add(PyLong_FromLong(v));
        }
    }
    // Takes over the reference to o; the pointer put into vec is borrowed from owned.
    void add(PyObject *o) {
        owned.push_back(OwnObj::steal(o));
        vec.push_back(o);
    }
    Py_ssize_t nargs() const {
        // The count leaves out the keyword values: one positional with two keywords makes a vector
        // of three, so 3 - 2 gives 1.
        return (Py_ssize_t)vec.size() - (kwnames ? PyTuple_GET_SIZE(kwnames.get()) : 0);
    }
};

TEST_F(CallableTest, MergedSpreadOverridesStoredKeywordsInTheirOrder) {
    OwnObj stored_args = eval("(1,)");
    // Too large for the interpreter's cache of small integers, so nothing else shares the object
    // and its reference count can be compared exactly.
    OwnObj replaced = OwnObj::steal(PyLong_FromLong(123456789));
    OwnObj stored_kwargs = OwnObj::steal(PyDict_New());
    PyDict_SetItemString(stored_kwargs.get(), "a", replaced.get());
    PyDict_SetItemString(stored_kwargs.get(), "c", Py_None);
    // Counted after the dict has taken its reference, so any rise seen later belongs to the
    // spread.
    Py_ssize_t before = Py_REFCNT(replaced.get());
    // The keywords come in the opposite order to the one expected in the result, with the new name
    // b ahead of the override a.
    CallArgs call({2}, {{"b", 4}, {"a", 3}});
    PyObject *buf[8];
    QelArgSpread s;
    ASSERT_EQ(QelArgSpread_InitMerged(&s, stored_args.get(), stored_kwargs.get(), call.vec.data(),
                                      call.nargs(), call.kwnames.get(), buf, 8),
              0);
    // The stored 1 comes before the call's 2. The call's a=3 takes the place of the stored a, c
    // keeps its stored None, and b, which was not stored, goes last.
    EXPECT_EQ(render(s), "1 2 | a=3 c=None b=4");
    // Two positionals and three keyword values make five, which fits the buffer of eight, so no
    // heap vector is needed.
    EXPECT_EQ(s.argv, buf);
    EXPECT_EQ(s.heap, nullptr);
    EXPECT_EQ(s.held_tuple, stored_args.get());
    // The replaced stored value was released at once.
    EXPECT_EQ(Py_REFCNT(replaced.get()), before);
    QelArgSpread_Clear(&s);
    // The spread kept a reference to the stored tuple while it was in use. Back at 1, only
    // stored_args still owns it.
    EXPECT_EQ(Py_REFCNT(stored_args.get()), 1);
    QelArgSpread_Clear(&s);  // safe again
}

TEST_F(CallableTest, MergedSpreadShapes) {
    CallArgs call({2, 3}, {{"x", 5}});
    PyObject *buf[8];
    QelArgSpread s;
    // Nothing stored: the call's own vector and names.
    ASSERT_EQ(QelArgSpread_InitMerged(&s, nullptr, nullptr, call.vec.data(), call.nargs(),
                                      call.kwnames.get(), buf, 8),
              0);
    // Compares pointers and not contents: with nothing to merge, the vector and the names are used
    // in place without copying.
    EXPECT_EQ(s.argv, call.vec.data());
    EXPECT_EQ(s.kwnames, call.kwnames.get());
    EXPECT_EQ(render(s), "2 3 | x=5");
    QelArgSpread_Clear(&s);

    // Stored positionals only: the call's names, its values borrowed.
    OwnObj stored = eval("(0, 1)");
    ASSERT_EQ(QelArgSpread_InitMerged(&s, stored.get(), nullptr, call.vec.data(), call.nargs(),
                                      call.kwnames.get(), buf, 8),
              0);
    // The stored 0 and 1 go in front of the call's 2 and 3. No stored keyword can clash, so the
    // names tuple is reused as it is.
    EXPECT_EQ(render(s), "0 1 2 3 | x=5");
    EXPECT_EQ(s.kwnames, call.kwnames.get());
    EXPECT_EQ(s.nheld, 0);
    QelArgSpread_Clear(&s);

    // More than the buffer holds: one heap vector.
    OwnObj kw = eval("{'y': 6, 'z': 7}");
    // Four positionals and three keyword values need seven slots, more than the four the spread is
    // told it may use, although buf itself has eight.
    ASSERT_EQ(QelArgSpread_InitMerged(&s, stored.get(), kw.get(), call.vec.data(), call.nargs(),
                                      call.kwnames.get(), buf, 4),
              0);
    EXPECT_NE(s.heap, nullptr);
    EXPECT_EQ(s.argv, s.heap);
    // Stored keywords come first in their own order, and the call's x, which overrides neither of
    // them, follows.
    EXPECT_EQ(render(s), "0 1 2 3 | y=6 z=7 x=5");
    QelArgSpread_Clear(&s);
    EXPECT_EQ(s.heap, nullptr);
}

TEST_F(CallableTest, MergedSpreadRejectsNonStringKeywords) {
    CallArgs call({}, {{"a", 1}});
    PyObject *buf[8];
    QelArgSpread s;
    // The first key is a valid string that the call overrides, so the failure comes at a dict that
    // is only partly bad.
    OwnObj bad_stored = eval("{'a': 0, 1: 2}");
    EXPECT_EQ(QelArgSpread_InitMerged(&s, nullptr, bad_stored.get(), call.vec.data(), 0,
                                      call.kwnames.get(), buf, 8),
              -1);
    EXPECT_EQ(take_typed_message(), "TypeError: keywords must be strings");
    // A failed merge leaves no vector behind, and the spread can still be cleared.
    EXPECT_EQ(s.argv, nullptr);
    QelArgSpread_Clear(&s);

    OwnObj stored = eval("{'a': 0}");
    // This time the stored dict is fine and the bad name comes from the call, which must be
    // rejected with the same message.
    OwnObj bad_names = eval("(1,)");
    EXPECT_EQ(QelArgSpread_InitMerged(&s, nullptr, stored.get(), call.vec.data(), 0,
                                      bad_names.get(), buf, 8),
              -1);
    EXPECT_EQ(take_typed_message(), "TypeError: keywords must be strings");
    QelArgSpread_Clear(&s);
}

TEST_F(CallableTest, SpreadFromTupleAndDict) {
    OwnObj args = eval("(1, 2)");
    PyObject *buf[4];
    QelArgSpread s;
    // No keywords: the tuple's own items.
    ASSERT_EQ(QelArgSpread_Init(&s, args.get(), nullptr, buf, 4), 0);
    // The vector points into the tuple itself, so the items are not copied and the tuple has to
    // stay alive while the spread is used.
    EXPECT_EQ(s.argv, &PyTuple_GET_ITEM(args.get(), 0));
    EXPECT_EQ(s.kwnames, nullptr);
    QelArgSpread_Clear(&s);
    // An empty dict counts as no keywords, and a null tuple as no positionals, so there is no
    // vector at all.
    OwnObj empty = eval("{}");
    ASSERT_EQ(QelArgSpread_Init(&s, nullptr, empty.get(), buf, 4), 0);
    EXPECT_EQ(s.argv, nullptr);
    EXPECT_EQ(s.nargs, 0);
    QelArgSpread_Clear(&s);

    OwnObj kw = eval("{'b': [2], 'a': [1]}");
    // Two positionals and two keyword values fill the buffer of four exactly, the largest case
    // that stays off the heap. The two held references are those to the keyword values.
    ASSERT_EQ(QelArgSpread_Init(&s, args.get(), kw.get(), buf, 4), 0);
    EXPECT_EQ(render(s), "1 2 | b=[2] a=[1]");
    EXPECT_EQ(s.argv, buf);
    EXPECT_EQ(s.nheld, 2);
    QelArgSpread_Clear(&s);
    // One slot fewer than the four values need, so the same input moves to a heap vector and must
    // render the same.
    ASSERT_EQ(QelArgSpread_Init(&s, args.get(), kw.get(), buf, 3), 0);
    EXPECT_NE(s.heap, nullptr);
    EXPECT_EQ(render(s), "1 2 | b=[2] a=[1]");
    QelArgSpread_Clear(&s);
    // The list is owned by the dict alone again, so both the buffer spread and the heap spread
    // gave back their references.
    EXPECT_EQ(Py_REFCNT(PyDict_GetItemString(kw.get(), "a")), 1);

    // Keyword names handed to a vector call must be strings.
    OwnObj bad = eval("{'a': [1], 2: 3}");
    EXPECT_EQ(QelArgSpread_Init(&s, args.get(), bad.get(), buf, 4), -1);
    EXPECT_EQ(take_typed_message(), "TypeError: keywords must be strings");
    // The first pair is valid and the second is not. This is checked before the clear, so the
    // failing call itself must have given back any reference it took to the list.
    EXPECT_EQ(Py_REFCNT(PyDict_GetItemString(bad.get(), "a")), 1);
    QelArgSpread_Clear(&s);
}

TEST_F(CallableTest, SpreadsDoNotLeak) {
    OwnObj stored_args = eval("(1,)");
    OwnObj stored_kwargs = eval("{'a': [1], 'b': [2]}");
    OwnObj args = eval("(1, 2)");
    OwnObj bad = eval("{'a': 1, 2: 3}");
    CallArgs call({2}, {{"a", 3}, {"c", 4}});
    // Two slots are too few for each of the three spreads. The merge needs five, for 1, 2 and the
    // keywords a, b and c, and the other two need four each, so the cases that go beyond the
    // buffer and the failing one are covered together.
    Py_ssize_t growth = qel_test::block_growth([&] {
        PyObject *buf[2];
        QelArgSpread s;
        if (QelArgSpread_InitMerged(&s, stored_args.get(), stored_kwargs.get(), call.vec.data(),
                                    call.nargs(), call.kwnames.get(), buf, 2) == 0) {
            QelArgSpread_Clear(&s);
        }
        if (QelArgSpread_Init(&s, args.get(), stored_kwargs.get(), buf, 2) == 0) QelArgSpread_Clear(&s);
        // The error has to be cleared because block_growth expects none pending after a run. The
        // failed spread is not cleared here, so Init must have released everything itself.
        if (QelArgSpread_Init(&s, args.get(), bad.get(), buf, 2) < 0) PyErr_Clear();
    });
    // Allows for a little noise in the block count. Over the default 2000 runs, a leak of a single
    // block per run would show as about 2000.
    EXPECT_LT(growth, 20);
}

TEST_F(CallableTest, KeywordsUpdate) {
    run("class S(str): pass\n"
        "class M:\n"
        "    def keys(self): return ['x', S('y')]\n"
        "    def __getitem__(self, k): return k * 2\n");
    OwnObj dict = OwnObj::steal(PyDict_New());
    // A null source is accepted and adds nothing.
    EXPECT_EQ(QelKeywords_Update(dict.get(), nullptr), 0);
    EXPECT_EQ(PyDict_GET_SIZE(dict.get()), 0);

    // The key is an instance of a str subclass; it has to be stored as an exact str, which the
    // loop further down checks for each key.
    OwnObj sub = eval("{S('a'): 1, 'b': 2}");
    ASSERT_EQ(QelKeywords_Update(dict.get(), sub.get()), 0);
    OwnObj mapping = eval("M()");
    ASSERT_EQ(QelKeywords_Update(dict.get(), mapping.get()), 0);
    // The entries from the dict come first, then those of the mapping in the order its keys()
    // gives them. M doubles the key it is asked for, so x maps to 'xx'.
    EXPECT_EQ(repr_of(dict.get()), "{'a': 1, 'b': 2, 'x': 'xx', 'y': 'yy'}");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict.get(), &pos, &key, &value)) EXPECT_TRUE(PyUnicode_CheckExact(key));

    struct Case {
        const char *mapping;
        const char *message;
    } cases[] = {
        {"{1: 2}", "TypeError: keywords must be strings"},
        {"5", "AttributeError: 'int' object has no attribute 'keys'"},
    };
    // An int key is refused as a keyword, while 5 has no keys method and so fails as a mapping,
    // with the AttributeError passed on unchanged.
    for (const Case &c : cases) {
        OwnObj m = eval(c.mapping);
        EXPECT_EQ(QelKeywords_Update(dict.get(), m.get()), -1) << c.mapping;
        EXPECT_EQ(take_typed_message(), c.message);
    }
}

// Python sets __hash__ to None in a class that defines __eq__, so S restores the one from str to
// stay usable as a key. The source is filled last, after target exists.
TEST_F(CallableTest, KeywordsUpdateSurvivesASourceChangedByAComparison) {
    // The target holds a str-subclass key whose comparison empties the source
    // dict while it is walked.
    run("src = {}\n"
        "class S(str):\n"
        "    __hash__ = str.__hash__\n"
        "    def __eq__(self, other):\n"
        "        src.clear()\n"
        "        return str.__eq__(self, other)\n"
        "target = {S('k'): 0}\n"
        "src.update({'k': [1], 'z': [2]})\n");
    OwnObj target = eval("target");
    OwnObj src = eval("src");
    ASSERT_EQ(QelKeywords_Update(target.get(), src.get()), 0);
    // Storing 'k' compares it with the equal S('k') already there, which empties src. The list [1]
    // must survive that and be stored, and 'z' is gone before the walk reaches it.
    EXPECT_EQ(repr_of(target.get()), "{'k': [1]}");
}

TEST_F(CallableTest, CallShapes) {
    QelCallShape shape;
    OwnObj builtin = eval("len");
    // The shape keeps the callable until it is cleared, which sets the field back to null. A
    // builtin such as len gets the plain kind.
    QelCallShape_Init(&shape, builtin.get());
    EXPECT_EQ(shape.cs_callable, builtin.get());
    EXPECT_EQ(shape.cs_kind, QEL_CALL_SHAPE_PLAIN);
    EXPECT_EQ(shape.cs_direct, 0);
    QelCallShape_Clear(&shape);
    EXPECT_EQ(shape.cs_callable, nullptr);

    // An evaluator callable installs a frame, without the direct path.
    run("import qelvani.lib as lib\nO = lib.OpCode\nS = lib.NamespaceSpec\n");
    OwnObj expr = eval("lib.Expression(lib.Code(S(None, (), (), ()), [(O.CONST, 1), (O.RETURN, 1)]),"
                       " S(None, (), (), ()).get_namespace(None))");
    // Fatal, because the shape is made from this object and there is nothing to test without it.
    ASSERT_TRUE(expr);
    QelCallShape_Init(&shape, expr.get());
    EXPECT_EQ(shape.cs_kind, QEL_CALL_SHAPE_FRAME);
    EXPECT_EQ(shape.cs_direct, 0);
    QelCallShape_Clear(&shape);

    // A function takes the direct path unless its code yields.
    run("ns = S(None, (), (), ()).get_namespace(None)\n"
        "def fn(rows):\n"
        "    return lib.function(lib.Code(S(None, (), (), ()), rows), ns, lib.FormalsSpec())\n");
    struct Case {
        const char *expr;
        uint8_t direct;
    } cases[] = {
        {"fn([(O.CONST, 1), (O.RETURN, 1)])", 1},
        {"fn([(O.CONST, 1), (O.YIELD, 1), (O.RETURN, 1)])", 0},
    };
    // The two code bodies differ only in the YIELD row. Both functions still install a frame, so
    // the yield turns off the direct path and nothing else.
    for (const Case &c : cases) {
        OwnObj func = eval(c.expr);
        ASSERT_TRUE(func) << c.expr;
        QelCallShape_Init(&shape, func.get());
        EXPECT_EQ(shape.cs_kind, QEL_CALL_SHAPE_FRAME) << c.expr;
        EXPECT_EQ(shape.cs_direct, c.direct) << c.expr;
        QelCallShape_Clear(&shape);
    }
}

TEST_F(CallableTest, CallAdapters) {
    // A host callable: the generic call, with an empty tuple for NULL args.
    OwnObj tuple_type = eval("tuple");
    // The result of tuple called without arguments is the empty tuple, so the null args were
    // replaced before the call was made.
    OwnObj r = OwnObj::steal(Qelvani_AsyncCall(tuple_type.get(), nullptr, nullptr));
    EXPECT_EQ(repr_of(r.get()), "()");

    // The vector entry packs a tuple and a dict for a callable without a
    // vector-call slot.
    OwnObj echo = eval("lambda *a, **k: (a, k)");
    CallArgs call({1, 2}, {{"x", 3}});
    r = OwnObj::steal(QelCallAdapt_VectorAsync(echo.get(), call.vec.data(),
                                               (size_t)call.nargs() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               call.kwnames.get()));
    EXPECT_EQ(repr_of(r.get()), "((1, 2), {'x': 3})");
    // The vector still holds three values, but a count of 0 and no names mean that none of them
    // may be read.
    r = OwnObj::steal(QelCallAdapt_VectorAsync(echo.get(), call.vec.data(), 0, nullptr));
    EXPECT_EQ(repr_of(r.get()), "((), {})");

    // An evaluator-native callable goes through its qc_pycall: an Expression
    // call gives the coroutine running it.
    run("import qelvani.lib as lib\nO = lib.OpCode\nS = lib.NamespaceSpec\n"
        "e = lib.Expression(lib.Code(S(None, (), (), ()), [(O.CONST, 7), (O.RETURN, 1)]),"
        " S(None, (), (), ()).get_namespace(None))\n");
    OwnObj expr = eval("e");
    // The call only creates the coroutine. Sending None starts it, and since the code does not
    // suspend, it finishes on that first send.
    OwnObj coro = OwnObj::steal(QelCallAdapt_CallAsync(expr.get(), nullptr, nullptr));
    ASSERT_TRUE(coro);
    r = OwnObj::steal(PyObject_CallMethod(coro.get(), "send", "O", Py_None));
    // A finished coroutine reports its value through StopIteration, so the send returns null and
    // the 7 is found in the exception.
    EXPECT_EQ(r.get(), nullptr);
    EXPECT_EQ(take_typed_message(), "StopIteration: 7");
    OwnObj args = eval("(1,)");
    // The argument is refused when the call is made, so the result is null and no coroutine is
    // created.
    EXPECT_EQ(Qelvani_AsyncCall(expr.get(), args.get(), nullptr), nullptr);
    EXPECT_EQ(take_typed_message(), "TypeError: Expression() takes no arguments");
}

TEST_F(CallableTest, VectorAdapterWithoutCallSlotsEndsInRecursionError) {
    // Fills in what the static type inherits from its base; tp_alloc below depends on it.
    ASSERT_EQ(PyType_Ready(&LoopingCallableType.type), 0);
    PyTypeObject *type = &LoopingCallableType.type;
    OwnObj obj = OwnObj::steal(type->tp_alloc(type, 0));
    ASSERT_TRUE(obj);
    // The new instance starts out zeroed, so its entry must be set before the first call.
    reinterpret_cast<LoopingCallable *>(obj.get())->vectorcall = QelCallAdapt_VectorAsync;
    // The adapter finds no call slot and makes a generic call, PyVectorcall_Call reads the
    // instance's entry, and that is the adapter again. The loop has to end in the interpreter's
    // recursion check and not in a stack overflow.
    EXPECT_EQ(PyObject_Vectorcall(obj.get(), nullptr, 0, nullptr), nullptr);
    // Takes the exception as well as checking its class, so the fixture finds none pending at the
    // end.
    qel_test::take_exception(PyExc_RecursionError);
}

}  // namespace
