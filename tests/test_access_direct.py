"""The direct paths of the item and attribute sites against the host.

Every load and store opcode family is assembled as a small function (with
and without cache slots) and run over a sequence of operands that first lets
a site fill its slot with the list, dict or attribute entry and then changes
shape under it: negative and out-of-range indexes, wide and bool keys,
subclasses, absent keys and raising keys, replaced `__dict__`, `__slots__`,
classes mutated after caching, `__class__` assigned, descriptors and
`__getattr__`. Each outcome (value and identity, or exception type and
message, and the container afterwards) must be the host's. Containers whose
only reference is on the stack and elements released by a store must be
released exactly once.
"""

import gc
import operator
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec

WARM = 40  # runs that fill a site's slot and keep it on one body


def fn(rows, params, cache, local=()):
    """A compiled function over the rows, its params the first fast slots."""
    c = code(rows, spec(local=tuple(params) + tuple(local)), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(tuple(params)), c)(None, namespace())


def outcome(call):
    try:
        v = call()
        return ("value", type(v), v)
    except Exception as exc:  # the outcome is what is compared
        return ("raise", type(exc), str(exc))


# Item loads: each form computes c[k] with params (c, k) and returns it.
ITEM_LOADS = {
    "ITEM": [(O.FAST2, (0, 1)), (O.ITEM, None)],
    "FAST_ITEM": [(O.FAST, 1), (O.FAST_ITEM, 0)],
    "ITEM_FAST": [(O.FAST, 0), (O.ITEM_FAST, 1)],
    "FAST_ITEM_FAST": [(O.FAST_ITEM_FAST, (0, 1))],
    "VAR_ITEM": [(O.FAST, 1), (O.VAR_ITEM, "c")],
    "ITEM_VAR": [(O.FAST, 0), (O.ITEM_VAR, "k")],
    "VAR_ITEM_VAR": [(O.VAR_ITEM_VAR, ("c", "k"))],
}

# Item stores: each form runs c[k] = v with params (c, k, v) and returns None.
ITEM_STORES = {
    "ITEM_STORE": [(O.FAST3, (0, 1, 2)), (O.ITEM_STORE, None)],
    "ITEM_STORE_FAST": [(O.FAST2, (0, 1)), (O.ITEM_STORE_FAST, 2)],
    "ITEM_FAST_STORE": [(O.FAST, 0), (O.FAST, 2), (O.ITEM_FAST_STORE, 1)],
    "ITEM_FAST_STORE_FAST": [(O.FAST, 0), (O.ITEM_FAST_STORE_FAST, (1, 2))],
    "FAST_ITEM_STORE": [(O.FAST2, (1, 2)), (O.FAST_ITEM_STORE, 0)],
    "FAST_ITEM_STORE_FAST": [(O.FAST, 1), (O.FAST_ITEM_STORE_FAST, (0, 2))],
    "FAST_ITEM_FAST_STORE": [(O.FAST, 2), (O.FAST_ITEM_FAST_STORE, (0, 1))],
    "FAST_ITEM_FAST_STORE_FAST": [(O.FAST_ITEM_FAST_STORE_FAST, (0, 1, 2))],
    "VAR_ITEM_STORE": [(O.FAST2, (1, 2)), (O.VAR_ITEM_STORE, "c")],
}

# The same stores with the value a constant (7).
ITEM_STORES_CONST = {
    "ITEM_STORE_CONST": [(O.FAST2, (0, 1)), (O.ITEM_STORE_CONST, 7)],
    "ITEM_FAST_STORE_CONST": [(O.FAST, 0), (O.ITEM_FAST_STORE_CONST, (1, 7))],
    "FAST_ITEM_STORE_CONST": [(O.FAST, 1), (O.FAST_ITEM_STORE_CONST, (0, 7))],
    "FAST_ITEM_FAST_STORE_CONST": [(O.FAST_ITEM_FAST_STORE_CONST, (0, 1, 7))],
}

# Attribute loads of o.a with params (o,); stores o.a = v with (o, v).
ATTR_LOADS = {
    "ATTR": [(O.FAST, 0), (O.ATTR, "a")],
    "FAST_ATTR": [(O.FAST_ATTR, (0, "a"))],
    "VAR_ATTR": [(O.VAR_ATTR, ("o", "a"))],
}
ATTR_STORES = {
    "ATTR_STORE": [(O.FAST2, (0, 1)), (O.ATTR_STORE, "a")],
    "FAST_ATTR_STORE": [(O.FAST, 1), (O.FAST_ATTR_STORE, (0, "a"))],
    "VAR_ATTR_STORE": [(O.FAST, 1), (O.VAR_ATTR_STORE, ("o", "a"))],
}


def load_fn(rows, params, cache):
    return fn(rows + [(O.RETURN, 1)], params, cache)


def store_fn(rows, params, cache):
    return fn(rows + [(O.CONST, None), (O.RETURN, 1)], params, cache)


class MyList(list):
    pass


class MyDict(dict):
    pass


class Missing(dict):
    def __missing__(self, key):
        return ("missing", key)


class MyInt(int):
    pass


class Index:
    def __index__(self):
        return 1


class BadEq:
    """A key equal in hash to 1 whose comparison raises."""

    def __hash__(self):
        return hash(1)

    def __eq__(self, other):
        raise ZeroDivisionError("eq raised")


class Unhashable:
    __hash__ = None


BADEQ = BadEq()
ELEM = object()


def item_cases():
    """(container factory, key) pairs, starting with the shapes the direct
    paths serve so the site's slot is filled with their body first."""
    lst = lambda: [10, ELEM, 30, 2**70, -5]
    return [
        (lst, 0), (lst, 1), (lst, 4), (lst, -1), (lst, -5), (lst, 5), (lst, -6),
        (lst, 2**40), (lst, -(2**40)), (lst, 2**100), (lst, True), (lst, MyInt(2)),
        (lst, Index()), (lst, 1.0), (lst, "x"), (lst, slice(1, 3)),
        (lambda: [], 0), (lambda: MyList([1, 2]), 1), (lambda: (1, 2, 3), -1),
        (lambda: "abc", 1),
        (lambda: {"a": 1, (1, 2): 2, 1: 3}, "a"), (lambda: {"a": 1}, "b"),
        (lambda: {(1, 2): 2}, (1, 2)), (lambda: {}, (1, 2)), (lambda: {1: 3}, True),
        (lambda: {1: 3}, 1.0), (lambda: {1: 3}, BADEQ), (lambda: {}, Unhashable()),
        (lambda: {}, [1]), (lambda: MyDict(a=1), "a"), (lambda: MyDict(), "a"),
        (lambda: Missing(), "a"), (lambda: None, 0), (lst, 0),
    ]


class TestItemLoads(unittest.TestCase):
    def test_forms_against_host(self):
        for name, rows in ITEM_LOADS.items():
            for cache in (True, False):
                with self.subTest(form=name, cache=cache):
                    f = load_fn(rows, ("c", "k"), cache)
                    for make, key in item_cases() + item_cases()[:8]:
                        for run in range(3):
                            c = make()
                            want = outcome(lambda: operator.getitem(make(), key))
                            got = outcome(lambda: drive(f(c, key)))
                            if want[0] == "value" and type(want[2]) is object:
                                self.assertIs(got[2], want[2])
                            self.assertEqual(got, want, (name, cache, make(), key))

    def test_dict_site_after_list_site_and_back(self):
        # The slot holds the list body, then dicts miss it, then the site
        # turns megamorphic; every answer stays the host's.
        for name, rows in ITEM_LOADS.items():
            with self.subTest(form=name):
                f = load_fn(rows, ("c", "k"), True)
                xs = list(range(5))
                for _ in range(WARM):
                    self.assertEqual(drive(f(xs, 3)), 3)
                for i in range(20):
                    self.assertEqual(drive(f({i: -i}, i)), -i)
                    self.assertEqual(drive(f(xs, -1)), 4)
                    with self.assertRaisesRegex(IndexError, "list index out of range"):
                        drive(f(xs, 9))
                    with self.assertRaises(KeyError) as cm:
                        drive(f({}, (i, i)))
                    self.assertEqual(cm.exception.args, ((i, i),))

    def test_sole_reference_on_the_stack_is_released(self):
        # mk() builds the container; its only reference is the stack's, so
        # the load must release it (and the element it holds) exactly once.
        released = []

        class Tracker:
            def __del__(self):
                released.append(1)
        for form in ("ITEM", "ITEM_FAST"):
            for cache in (True, False):
                with self.subTest(form=form, cache=cache):
                    if form == "ITEM":
                        rows = [(O.CALL_FAST, (2, 0)), (O.FAST, 1), (O.ITEM, None),
                                (O.RETURN, 1)]
                    else:
                        rows = [(O.CALL_FAST, (2, 0)), (O.ITEM_FAST, 1), (O.RETURN, 1)]
                    f = fn(rows, ("c", "k", "mk"), cache)
                    for mk, key, want in [(lambda: [Tracker(), 5], 1, 5),
                                          (lambda: {"a": Tracker(), "b": 6}, "b", 6)]:
                        del released[:]
                        for _ in range(WARM):
                            self.assertEqual(drive(f(None, key, mk)), want)
                        self.assertEqual(len(released), WARM)

    def test_references_balanced(self):
        for name, rows in ITEM_LOADS.items():
            with self.subTest(form=name):
                f = load_fn(rows, ("c", "k"), True)
                item = object()
                key = 10**6
                xs = [item, item]
                d = {key: item}
                before = sys.getrefcount(item), sys.getrefcount(xs), sys.getrefcount(key)
                for _ in range(200):
                    drive(f(xs, 1))
                    drive(f(d, key))
                after = sys.getrefcount(item), sys.getrefcount(xs), sys.getrefcount(key)
                self.assertEqual(before, after)


def fresh_list():
    return [10, 20, 30, 40]


def store_cases():
    return [
        (fresh_list, 0), (fresh_list, 3), (fresh_list, -1), (fresh_list, -4),
        (fresh_list, 4), (fresh_list, -5), (fresh_list, 2**40), (fresh_list, 2**100),
        (fresh_list, True), (fresh_list, MyInt(1)), (fresh_list, 1.5),
        (lambda: MyList([1, 2]), 0), (lambda: (1, 2), 0), (lambda: [], 0),
        (lambda: {"a": 1}, "a"), (lambda: {}, "new"), (lambda: {1: 1}, True),
        (lambda: {}, Unhashable()), (lambda: {1: 1}, BADEQ), (lambda: MyDict(), "x"),
        (lambda: None, 0), (fresh_list, 1),
    ]


def host_store(c, k, v):
    c[k] = v


class TestItemStores(unittest.TestCase):
    def check_forms(self, forms, value_param):
        for name, rows in forms.items():
            for cache in (True, False):
                with self.subTest(form=name, cache=cache):
                    f = store_fn(rows, ("c", "k", "v"), cache)
                    for make, key in store_cases() + store_cases()[:6]:
                        for run in range(3):
                            mine, theirs = make(), make()
                            v = value_param
                            want = outcome(lambda: host_store(theirs, key, v))
                            got = outcome(lambda: drive(f(mine, key, v)))
                            self.assertEqual(got, want, (name, cache, make(), key))
                            self.assertEqual(mine, theirs, (name, cache, key))
                            if isinstance(mine, list) and want[0] == "value":
                                self.assertEqual([type(x) for x in mine],
                                                 [type(x) for x in theirs])

    def test_forms_against_host(self):
        self.check_forms(ITEM_STORES, "value")

    def test_const_forms_against_host(self):
        self.check_forms(ITEM_STORES_CONST, 7)

    def test_replaced_element_released_once(self):
        released = []

        class Tracker:
            def __del__(self):
                released.append(1)
        for name, rows in ITEM_STORES.items():
            with self.subTest(form=name):
                f = store_fn(rows, ("c", "k", "v"), True)
                xs = [None, None]
                v = object()
                before = sys.getrefcount(v)
                del released[:]
                for i in range(WARM):
                    xs[1] = Tracker()
                    drive(f(xs, 1, v))
                    self.assertIs(xs[1], v)
                    self.assertEqual(len(released), i + 1)
                    # The key's only other holder was the element it replaced.
                    key = int("1000")
                    ys = [0] * 1001
                    ys[1000] = key
                    drive(f(ys, key, v))
                    self.assertIs(ys[1000], v)
                del xs, ys
                gc.collect()
                self.assertEqual(sys.getrefcount(v), before)

    def test_store_into_a_container_held_only_by_the_stack(self):
        released = []

        class Tracker:
            def __del__(self):
                released.append(1)
        rows = [(O.CALL_FAST, (3, 0)), (O.FAST2, (1, 2)), (O.ITEM_STORE, None),
                (O.CONST, None), (O.RETURN, 1)]
        for cache in (True, False):
            with self.subTest(cache=cache):
                f = fn(rows, ("c", "k", "v", "mk"), cache)
                for mk, key in [(lambda: [Tracker(), 0], 1), (lambda: {"t": Tracker()}, "b")]:
                    del released[:]
                    for _ in range(WARM):
                        drive(f(None, key, 5, mk))
                    self.assertEqual(len(released), WARM)


class Plain:
    def __init__(self, a=1):
        self.a = a


class Slotted:
    __slots__ = ("a", "b")

    def __init__(self, a=1):
        self.a = a


class DictBacked:
    def __init__(self, a=1):
        self.__dict__ = {"a": a}


class WithGetattr:
    def __init__(self, a=1):
        self.b = a

    def __getattr__(self, name):
        return ("getattr", name)


class WithProperty:
    a = property(lambda self: "prop", lambda self, v: setattr(self, "_a", v))


class ClassAttr:
    a = "class"


def attr_objects():
    """Instances, the first ones of the shapes the FIELD slot places."""
    def made_dict():
        o = Plain(3)
        o.__dict__  # the instance's dictionary now exists
        return o

    def replaced_dict():
        o = Plain(4)
        o.__dict__ = {"a": 44}
        return o

    def deleted():
        o = Plain(5)
        del o.a
        return o

    def unset_slot():
        return Slotted.__new__(Slotted)

    def many():
        o = Plain(6)
        for i in range(40):
            setattr(o, "x%d" % i, i)
        return o
    return [Plain, Slotted, Plain, Slotted, made_dict, replaced_dict, deleted, unset_slot,
            DictBacked, WithGetattr, WithProperty, ClassAttr, many, lambda: 5, Plain]


class TestAttrLoadsAndStores(unittest.TestCase):
    def test_loads_against_host(self):
        for name, rows in ATTR_LOADS.items():
            for cache in (True, False):
                with self.subTest(form=name, cache=cache):
                    f = load_fn(rows, ("o",), cache)
                    for make in attr_objects() * 2:
                        for run in range(3):
                            want = outcome(lambda: make().a)
                            self.assertEqual(outcome(lambda: drive(f(make()))), want,
                                             (name, cache, make))

    def test_stores_against_host(self):
        for name, rows in ATTR_STORES.items():
            for cache in (True, False):
                with self.subTest(form=name, cache=cache):
                    f = store_fn(rows, ("o", "v"), cache)
                    for make in attr_objects() * 2:
                        for run in range(3):
                            mine, theirs = make(), make()
                            want = outcome(lambda: setattr(theirs, "a", "new"))
                            self.assertEqual(outcome(lambda: drive(f(mine, "new"))), want)
                            self.assertEqual(outcome(lambda: mine.a), outcome(lambda: theirs.a))
                            if hasattr(theirs, "__dict__"):
                                self.assertEqual(mine.__dict__, theirs.__dict__)

    def test_store_seen_by_a_made_dict(self):
        for name, rows in ATTR_STORES.items():
            with self.subTest(form=name):
                f = store_fn(rows, ("o", "v"), True)
                for _ in range(WARM):
                    drive(f(Plain(), 1))
                o = Plain()
                d = o.__dict__
                drive(f(o, 2))
                self.assertEqual(d, {"a": 2})
                self.assertEqual(o.a, 2)
                o.__dict__ = {"a": 0}
                drive(f(o, 3))
                self.assertEqual(o.__dict__, {"a": 3})

    def test_class_mutated_after_caching(self):
        for name, rows in ATTR_LOADS.items():
            with self.subTest(form=name):
                class C:
                    def __init__(self):
                        self.a = "inst"
                f = load_fn(rows, ("o",), True)
                g = store_fn(ATTR_STORES[name + "_STORE"], ("o", "v"), True)
                o = C()
                for _ in range(WARM):
                    self.assertEqual(drive(f(o)), "inst")
                    drive(g(o, "inst"))
                C.a = property(lambda self: "data descriptor",
                               lambda self, v: setattr(self, "seen", v))
                self.assertEqual(drive(f(o)), "data descriptor")
                drive(g(o, "stored"))
                self.assertEqual(o.seen, "stored")
                self.assertEqual(o.__dict__["a"], "inst")
                del C.a
                self.assertEqual(drive(f(o)), "inst")
                o.__class__ = type("D", (), {"a": property(lambda self: "D")})
                self.assertEqual(drive(f(o)), "D")
                self.assertEqual(outcome(lambda: drive(g(o, 1))),
                                 outcome(lambda: setattr(o, "a", 1)))

    def test_slot_member_deleted_and_reassigned(self):
        f = load_fn(ATTR_LOADS["FAST_ATTR"], ("o",), True)
        g = store_fn(ATTR_STORES["FAST_ATTR_STORE"], ("o", "v"), True)
        o = Slotted(1)
        for _ in range(WARM):
            drive(f(o))
        del o.a
        self.assertEqual(outcome(lambda: drive(f(o))), outcome(lambda: Slotted.__new__(Slotted).a))
        drive(g(o, 9))
        self.assertEqual(drive(f(o)), 9)

    def test_object_held_only_by_the_stack(self):
        released = []

        class T:
            def __init__(self):
                self.a = 7

            def __del__(self):
                released.append(1)
        load = [(O.CALL_FAST, (1, 0)), (O.ATTR, "a"), (O.RETURN, 1)]
        store = [(O.CALL_FAST, (1, 0)), (O.FAST, 0), (O.ATTR_STORE, "a"), (O.CONST, None),
                 (O.RETURN, 1)]
        for rows in (load, store):
            for cache in (True, False):
                with self.subTest(rows=rows[1:3], cache=cache):
                    f = fn(rows, ("v", "mk"), cache)
                    del released[:]
                    for _ in range(WARM):
                        drive(f(3, T))
                    self.assertEqual(len(released), WARM)

    def test_allocations_flat(self):
        f = load_fn(ATTR_LOADS["FAST_ATTR"], ("o",), True)
        g = store_fn(ATTR_STORES["FAST_ATTR_STORE"], ("o", "v"), True)
        h = load_fn(ITEM_LOADS["FAST_ITEM_FAST"], ("c", "k"), True)
        s = store_fn(ITEM_STORES["ITEM_STORE"], ("c", "k", "v"), True)
        o, xs, d, v = Plain(), [1, 2, 3], {"k": 1}, object()

        def work():
            for _ in range(300):
                drive(f(o))
                drive(g(o, v))
                drive(h(xs, 1))
                drive(h(d, "k"))
                drive(s(xs, 0, v))
                drive(s(d, "k", v))
        work()
        before = sys.getallocatedblocks()
        for _ in range(3):
            work()
        self.assertLessEqual(sys.getallocatedblocks() - before, 5)


class TestPlainSlotsAndPop(unittest.TestCase):
    def test_fast_store_and_pop_release_once(self):
        # f(mk): t = mk(); t = mk(); mk(); return 1 -- FAST_STORE over a value
        # the slot alone holds, POP of a value the stack alone holds, and
        # stores and pops of shared and immortal values.
        released = []

        class Tracker:
            def __del__(self):
                released.append(1)
        rows = [(O.CALL_FAST, (0, 0)), (O.FAST_STORE, 1), (O.CALL_FAST, (0, 0)),
                (O.FAST_STORE, 1), (O.CALL_FAST, (0, 0)), (O.POP, 1),
                (O.FAST, 0), (O.FAST_STORE, 1), (O.CONST, None), (O.FAST_STORE, 1),
                (O.FAST, 0), (O.POP, 1), (O.CONST, 1), (O.RETURN, 1)]
        f = fn(rows, ("mk",), True, local=("t",))
        before = sys.getrefcount(Tracker)
        for i in range(WARM):
            self.assertEqual(drive(f(Tracker)), 1)
            self.assertEqual(len(released), 3 * (i + 1))
        self.assertEqual(sys.getrefcount(Tracker), before)


if __name__ == "__main__":
    unittest.main()
