// C-level tests of the inline caches behind the access opcodes: how the ITEM
// and FIELD slots move between their states (install, miss counting,
// megamorphic and generic retirement, the run-count wrap) and that every path
// through them gives the host's answer. Python code cannot see the slots.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eval/eval_cache.h"
#include "eval/eval_item.h"
#include "eval/eval_obj.h"
#include "support.h"

namespace {

class EvalCacheTest : public ::testing::Test {
  protected:
    PyObject *globals = nullptr;

    void SetUp() override {
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        ASSERT_EQ(PyRun_String("class Plain:\n"
                               "    def __init__(self, **kw):\n"
                               "        self.__dict__.update(kw)\n"
                               "class Slotted:\n"
                               "    __slots__ = ('a', 'b')\n"
                               "class Prop:\n"
                               "    @property\n"
                               "    def a(self): return 'prop'\n"
                               "class Dyn:\n"
                               "    def __getattr__(self, n): return 'dyn'\n"
                               "class Default:\n"
                               "    a = 0\n"
                               "class Hook:\n"
                               "    def __get__(self, o, t=None): return 'hook'\n"
                               "class Hooked:\n"
                               "    a = Hook()\n",
                               Py_file_input, globals, globals) != nullptr,
                  true);
    }

    void TearDown() override {
        EXPECT_FALSE(PyErr_Occurred());
        PyErr_Clear();
        Py_CLEAR(globals);
    }

    PyObject *eval(const char *expr) { return PyRun_String(expr, Py_eval_input, globals, globals); }

    // The class name of the pending exception, which is taken; "" when none.
    static std::string take_error() { return qel_test::take_raised().type_name; }
};

// ---- ITEM slots --------------------------------------------------------

TEST_F(EvalCacheTest, ItemLoadInstallsTheBodyOfTheContainerType) {
    struct Case {
        const char *container;
        const char *key;
        QelItemLoadBody body;
        const char *expected;
    } cases[] = {
        {"{'k': 1}", "'k'", qel_item_dict_load, "1"},
        {"[1, 2, 3]", "-1", qel_item_list_load, "3"},
        {"(4, 5)", "0", qel_item_tuple_load, "4"},
        {"'abc'", "1", nullptr, "'b'"},
        {"[1, 2]", "2 ** 70 - 2 ** 70 + 1", qel_item_list_load, "2"},
        {"[1, 2]", "2 ** 70", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.container) + "[" + c.key + "]");
        QelCacheSlot slot{};
        PyObject *container = eval(c.container);
        PyObject *key = eval(c.key);
        PyObject *got = qel_item_load(&slot, container, key);
        EXPECT_EQ(slot.kind, QEL_CACHE_ITEM);
        EXPECT_EQ(slot.u.item.fn.load, c.body);
        EXPECT_EQ(slot.u.item.election.mode,
                  c.body ? QEL_ELECTOR_ELECTED : QEL_ELECTOR_MEGAMORPHIC);
        if (c.expected) {
            PyObject *want = eval(c.expected);
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(PyObject_RichCompareBool(got, want, Py_EQ), 1);
            Py_XDECREF(want);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(take_error(), "IndexError");
        }
        Py_XDECREF(got);
        Py_DECREF(container);
        Py_DECREF(key);
    }
}

TEST_F(EvalCacheTest, ItemMissesRetireTheBodyAtTheEighth) {
    QelCacheSlot slot{};
    PyObject *d = eval("{0: 'd'}");
    PyObject *l = eval("['l']");
    PyObject *zero = PyLong_FromLong(0);
    Py_XDECREF(qel_item_load(&slot, d, zero));
    ASSERT_EQ(slot.u.item.fn.load, qel_item_dict_load);
    for (int i = 1; i <= 8; i++) {
        PyObject *got = qel_item_load(&slot, l, zero);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(PyUnicode_CompareWithASCIIString(got, "l"), 0);
        Py_DECREF(got);
        if (i < 8) {
            EXPECT_EQ(slot.u.item.election.misses, i);
            EXPECT_EQ(slot.u.item.fn.load, qel_item_dict_load);
        }
    }
    EXPECT_EQ(slot.kind, QEL_CACHE_ITEM);
    EXPECT_EQ(slot.u.item.fn.load, nullptr);
    EXPECT_EQ(slot.u.item.election.mode, QEL_ELECTOR_MEGAMORPHIC);
    EXPECT_EQ(slot.u.item.election.misses, 0);
    // Hits do not reset the count, and a dict still answers correctly.
    PyObject *got = qel_item_load(&slot, d, zero);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(got, "d"), 0);
    Py_XDECREF(got);
    Py_DECREF(d);
    Py_DECREF(l);
    Py_DECREF(zero);
}

TEST_F(EvalCacheTest, ProtocolRunsEmptyTheSlotEvery256) {
    QelCacheSlot slot{};
    PyObject *s = eval("'xyz'");
    PyObject *zero = PyLong_FromLong(0);
    for (int i = 0; i < 255; i++) Py_XDECREF(qel_item_load(&slot, s, zero));
    EXPECT_EQ(slot.kind, QEL_CACHE_ITEM);
    EXPECT_EQ(slot.u.item.election.ticks, 255);
    Py_XDECREF(qel_item_load(&slot, s, zero));
    EXPECT_EQ(slot.kind, QEL_CACHE_EMPTY);
    Py_DECREF(s);
    Py_DECREF(zero);
}

TEST_F(EvalCacheTest, ItemStoreAndInplace) {
    QelCacheSlot slot{};
    PyObject *l = eval("[1, 2]");
    PyObject *one = PyLong_FromLong(1);
    PyObject *big = eval("2 ** 80");
    ASSERT_EQ(qel_item_store(&slot, l, one, Py_NewRef(big)), 0);
    EXPECT_EQ(slot.u.item.fn.store, qel_item_list_store);
    EXPECT_EQ(PyList_GET_ITEM(l, 1), big);
    // Out of range: the body declines and the protocol raises.
    PyObject *nine = PyLong_FromLong(9);
    EXPECT_EQ(qel_item_store(&slot, l, nine, Py_NewRef(big)), -1);
    EXPECT_EQ(take_error(), "IndexError");
    QelCacheSlot islot{};
    PyObject *rights[2] = {one, one};
    EXPECT_EQ(qel_item_inplace(&islot, l, one, QEL_OPERAND_SUBTRACT, rights, 2), 0);
    PyObject *want = eval("2 ** 80 - 2");
    EXPECT_EQ(PyObject_RichCompareBool(PyList_GET_ITEM(l, 1), want, Py_EQ), 1);
    EXPECT_EQ(qel_item_inplace(nullptr, l, one, QEL_OPERAND_ADD, rights, 0), 0);
    EXPECT_EQ(PyObject_RichCompareBool(PyList_GET_ITEM(l, 1), want, Py_EQ), 1);
    Py_DECREF(want);
    Py_DECREF(l);
    Py_DECREF(one);
    Py_DECREF(nine);
    Py_DECREF(big);
}

TEST_F(EvalCacheTest, TakeDeletesAndAFailedDeleteKeepsNothing) {
    PyObject *d = eval("{'k': 1}");
    PyObject *k = PyUnicode_FromString("k");
    PyObject *v = qel_item_take(d, k);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(PyDict_GET_SIZE(d), 0);
    Py_DECREF(v);
    PyObject *t = eval("(1,)");
    PyObject *zero = PyLong_FromLong(0);
    EXPECT_EQ(qel_item_take(t, zero), nullptr);
    EXPECT_EQ(take_error(), "TypeError");
    Py_DECREF(d);
    Py_DECREF(k);
    Py_DECREF(t);
    Py_DECREF(zero);
}

// ---- FIELD slots -------------------------------------------------------

TEST_F(EvalCacheTest, FieldLocations) {
    struct Case {
        const char *obj;
        QelFieldMode mode;
    } cases[] = {
        {"Plain(a=1)", QEL_FIELD_INSTANCE_VALUE},
        {"(lambda s: (setattr(s, 'a', 1), s)[1])(Slotted())", QEL_FIELD_SLOT},
        {"Prop()", QEL_FIELD_GENERIC},
        {"Dyn()", QEL_FIELD_GENERIC},
        {"1j", QEL_FIELD_GENERIC},
        // A class default of an immutable type cannot start deciding the
        // attribute; one of a mutable type can (by gaining a __set__).
        {"(lambda d: (setattr(d, 'a', 1), d)[1])(Default())", QEL_FIELD_INSTANCE_VALUE},
        {"(lambda h: (h.__dict__.__setitem__('a', 1), h)[1])(Hooked())", QEL_FIELD_GENERIC},
    };
    PyObject *name = PyUnicode_InternFromString("a");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.obj);
        PyObject *obj = eval(c.obj);
        ASSERT_NE(obj, nullptr);
        QelCacheSlot slot{};
        uint32_t index = 99;
        EXPECT_EQ(qel_resolve_attr_location_cold(obj, name, &slot, &index), c.mode);
        EXPECT_EQ(slot.kind, QEL_CACHE_FIELD);
        EXPECT_EQ(slot.u.field.mode, c.mode);
        if (c.mode == QEL_FIELD_GENERIC) {
            EXPECT_EQ(index, 0u);
            EXPECT_EQ(slot.u.field.type, nullptr);
        } else {
            EXPECT_EQ(slot.u.field.type, Py_TYPE(obj));
            EXPECT_EQ(slot.u.field.type_version, Py_TYPE(obj)->tp_version_tag);
        }
        PyObject *got = qel_field_load(&slot, obj, name);
        PyObject *want = PyObject_GetAttr(obj, name);
        EXPECT_EQ(got != nullptr, want != nullptr);
        if (got && want) {
            EXPECT_EQ(PyObject_RichCompareBool(got, want, Py_EQ), 1);
        }
        PyErr_Clear();
        Py_XDECREF(got);
        Py_XDECREF(want);
        Py_DECREF(obj);
    }
    Py_DECREF(name);
}

TEST_F(EvalCacheTest, InstanceValueShadowedByAPropertyIsGeneric) {
    // A value in the instance dictionary never wins over a data descriptor.
    PyObject *obj = eval("(lambda p: (p.__dict__.__setitem__('a', 'dict'), p)[1])(Prop())");
    ASSERT_NE(obj, nullptr);
    PyObject *name = PyUnicode_InternFromString("a");
    QelCacheSlot slot{};
    PyObject *got = qel_field_load(&slot, obj, name);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(PyUnicode_CompareWithASCIIString(got, "prop"), 0);
    Py_DECREF(got);
    Py_DECREF(name);
    Py_DECREF(obj);
}

TEST_F(EvalCacheTest, FieldTypesFillATableThenTurnMegamorphicAndGenericStays) {
    PyObject *name = PyUnicode_InternFromString("a");
    QelCacheSlot slot{};
    uint32_t index;
    // Nine classes with an attribute in inline values, one after the other:
    // the first fills the slot, the next seven join its table, the ninth
    // finds it full.
    std::vector<PyObject *> objs;
    for (int i = 0; i < 9; i++) {
        PyObject *obj = eval("type('K', (), {'__init__': lambda s: setattr(s, 'a', 1)})()");
        ASSERT_NE(obj, nullptr);
        objs.push_back(obj);
        QelFieldMode mode = qel_resolve_attr_location(&slot, obj, name, &index);
        EXPECT_EQ(mode, QEL_FIELD_INSTANCE_VALUE);
        if (i == 0) {
            EXPECT_EQ(slot.kind, QEL_CACHE_FIELD);
            EXPECT_EQ(slot.u.field.type, Py_TYPE(obj));
        } else if (i < QEL_FIELD_POLY_ENTRIES) {
            ASSERT_EQ(slot.kind, QEL_CACHE_FIELD_POLY);
            EXPECT_EQ(slot.u.field_poly.count, (uint32_t)i + 1);
            // Every type seen so far hits its own entry.
            for (PyObject *seen : objs) {
                QelFieldMode m;
                uint32_t ix;
                EXPECT_TRUE(qel_field_poly_find(&slot, Py_TYPE(seen), &m, &ix));
                EXPECT_EQ(m, QEL_FIELD_INSTANCE_VALUE);
            }
        } else {
            EXPECT_EQ(slot.kind, QEL_CACHE_FIELD);
            EXPECT_EQ(slot.u.field.mode, QEL_FIELD_MEGAMORPHIC);
            EXPECT_EQ(slot.u.field.type, nullptr);
        }
    }
    for (PyObject *o : objs) Py_DECREF(o);
    // Megamorphic: the location is still found, the slot does not change.
    PyObject *obj = eval("Plain(a=5)");
    EXPECT_EQ(qel_resolve_attr_location(&slot, obj, name, &index), QEL_FIELD_INSTANCE_VALUE);
    EXPECT_EQ(slot.u.field.mode, QEL_FIELD_MEGAMORPHIC);
    // A table entry for an older version tag of a type is replaced, not
    // added to; a type whose version changed misses its old entry.
    QelCacheSlot table{};
    PyObject *other = eval("Slotted()");
    qel_resolve_attr_location(&table, other, name, &index);
    qel_resolve_attr_location(&table, obj, name, &index);
    ASSERT_EQ(table.kind, QEL_CACHE_FIELD_POLY);
    ASSERT_EQ(PyObject_SetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj)), "extra", Py_None), 0);
    QelFieldMode m;
    uint32_t ix;
    EXPECT_FALSE(qel_field_poly_find(&table, Py_TYPE(obj), &m, &ix));
    EXPECT_EQ(qel_resolve_attr_location(&table, obj, name, &index), QEL_FIELD_INSTANCE_VALUE);
    EXPECT_EQ(table.u.field_poly.count, 2u);
    EXPECT_TRUE(qel_field_poly_find(&table, Py_TYPE(obj), &m, &ix));
    ASSERT_EQ(PyObject_DelAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj)), "extra"), 0);
    qel_cache_slot_clear(&table);
    // A hit after misses resets the count: the same type at a new version
    // tag each time is a miss of a FIELD slot.
    QelCacheSlot fresh{};
    qel_resolve_attr_location(&fresh, obj, name, &index);
    ASSERT_EQ(PyObject_SetAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj)), "extra", Py_None), 0);
    qel_resolve_attr_location(&fresh, obj, name, &index);
    EXPECT_EQ(fresh.u.field.misses, 1);
    qel_resolve_attr_location(&fresh, obj, name, &index);
    EXPECT_EQ(fresh.u.field.misses, 0);
    ASSERT_EQ(PyObject_DelAttrString(reinterpret_cast<PyObject *>(Py_TYPE(obj)), "extra"), 0);
    // Generic stays generic.
    QelCacheSlot generic{};
    PyObject *dyn = eval("Dyn()");
    qel_resolve_attr_location(&generic, dyn, name, &index);
    EXPECT_EQ(generic.u.field.mode, QEL_FIELD_GENERIC);
    EXPECT_EQ(qel_resolve_attr_location(&generic, obj, name, &index), QEL_FIELD_GENERIC);
    EXPECT_EQ(qel_resolve_attr_location_cold(obj, name, &generic, &index), QEL_FIELD_INSTANCE_VALUE);
    EXPECT_EQ(generic.u.field.mode, QEL_FIELD_GENERIC);
    Py_DECREF(dyn);
    Py_DECREF(other);
    Py_DECREF(obj);
    Py_DECREF(name);
}

TEST_F(EvalCacheTest, FieldStores) {
    PyObject *name = PyUnicode_InternFromString("a");
    PyObject *b = PyUnicode_InternFromString("b");
    // SLOT: an empty member is written.
    PyObject *s = eval("Slotted()");
    QelCacheSlot slot{};
    PyObject *seven = PyLong_FromLong(7);
    ASSERT_EQ(qel_field_store(&slot, s, b, Py_NewRef(seven)), 0);
    EXPECT_EQ(slot.u.field.mode, QEL_FIELD_SLOT);
    PyObject *got = PyObject_GetAttr(s, b);
    EXPECT_EQ(got, seven);
    Py_XDECREF(got);
    // INSTANCE_VALUE: a new attribute goes through the host path.
    PyObject *p = eval("Plain(a=1)");
    QelCacheSlot pslot{};
    ASSERT_EQ(qel_field_store(&pslot, p, b, Py_NewRef(seven)), 0);
    got = PyObject_GetAttr(p, b);
    EXPECT_EQ(got, seven);
    Py_XDECREF(got);
    // With a materialised dictionary the store is seen through it.
    PyObject *d = PyObject_GetAttrString(p, "__dict__");
    QelCacheSlot dslot{};
    ASSERT_EQ(qel_field_store(&dslot, p, name, Py_NewRef(seven)), 0);
    EXPECT_EQ(PyDict_GetItemWithError(d, name), seven);
    // In place through the slot, and the right operands folded in order.
    PyObject *rights[2] = {seven, seven};
    ASSERT_EQ(qel_attr_inplace_cached(&slot, s, b, QEL_OPERAND_MULTIPLY, rights, 2), 0);
    got = PyObject_GetAttr(s, b);
    EXPECT_EQ(PyLong_AsLong(got), 343);
    Py_XDECREF(got);
    EXPECT_EQ(qel_attr_inplace_cached(nullptr, s, name, QEL_OPERAND_ADD, rights, 1), -1);
    EXPECT_EQ(take_error(), "AttributeError");
    Py_DECREF(d);
    Py_DECREF(p);
    Py_DECREF(s);
    Py_DECREF(seven);
    Py_DECREF(b);
    Py_DECREF(name);
}

TEST_F(EvalCacheTest, StoreSiteElectsOnceTheSharedKeysHoldTheName) {
    PyObject *name = PyUnicode_InternFromString("fresh");
    PyObject *seven = PyLong_FromLong(7);
    PyObject *cls = eval("type('K', (), {})");
    ASSERT_NE(cls, nullptr);
    QelCacheSlot slot{};
    uint32_t index;
    // A load site that finds no place stays generic, as before.
    PyObject *first = PyObject_CallNoArgs(cls);
    QelCacheSlot load{};
    EXPECT_EQ(qel_resolve_attr_location(&load, first, name, &index), QEL_FIELD_GENERIC);
    EXPECT_EQ(load.u.field.mode, QEL_FIELD_GENERIC);
    // The first store lets the host add the name to the class's keys and
    // leaves the site to resolve again; the next instance's store, into its
    // empty entry, fills the slot.
    ASSERT_EQ(qel_field_store(&slot, first, name, Py_NewRef(seven)), 0);
    EXPECT_EQ(slot.kind, QEL_CACHE_FIELD);
    EXPECT_EQ(slot.u.field.mode, QEL_FIELD_PENDING);
    EXPECT_EQ(slot.u.field.type, nullptr);
    PyObject *second = PyObject_CallNoArgs(cls);
    ASSERT_EQ(qel_field_store(&slot, second, name, Py_NewRef(seven)), 0);
    EXPECT_EQ(slot.u.field.mode, QEL_FIELD_INSTANCE_VALUE);
    EXPECT_EQ(slot.u.field.type, reinterpret_cast<PyTypeObject *>(cls));
    PyObject *got = PyObject_GetAttr(second, name);
    EXPECT_EQ(got, seven);
    Py_XDECREF(got);
    // A new class at every run never gives the site a place: it settles as
    // generic after eight such runs in a row.
    QelCacheSlot churn{};
    for (int i = 0; i < 10; i++) {
        PyObject *k = eval("type('K', (), {})()");
        ASSERT_NE(k, nullptr);
        ASSERT_EQ(qel_field_store(&churn, k, name, Py_NewRef(seven)), 0);
        EXPECT_EQ(churn.u.field.mode, i < 8 ? QEL_FIELD_PENDING : QEL_FIELD_GENERIC) << i;
        Py_DECREF(k);
    }
    // Keys without room: the host keeps the attribute in a dictionary, and
    // the site turns generic at once.
    PyObject *full = eval("(lambda k: [setattr(k, 'n%d' % i, i) for i in range(40)] and k)"
                          "(type('F', (), {})())");
    ASSERT_NE(full, nullptr);
    PyObject *next = PyObject_CallNoArgs(reinterpret_cast<PyObject *>(Py_TYPE(full)));
    QelCacheSlot roomless{};
    ASSERT_EQ(qel_field_store(&roomless, next, name, Py_NewRef(seven)), 0);
    EXPECT_EQ(roomless.u.field.mode, QEL_FIELD_GENERIC);
    got = PyObject_GetAttr(next, name);
    EXPECT_EQ(got, seven);
    Py_XDECREF(got);
    Py_DECREF(next);
    Py_DECREF(full);
    Py_DECREF(second);
    Py_DECREF(first);
    Py_DECREF(cls);
    Py_DECREF(seven);
    Py_DECREF(name);
}

}  // namespace
