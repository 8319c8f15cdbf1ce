"""Attribute loads of names the instance holds no place for: class
attributes, methods and attributes in an instance dictionary.

A load site (FAST_ATTR, ATTR, VAR_ATTR) keeps such a name as a METHOD entry
in its slot. Every run must answer what the host's own attribute lookup
answers, after the class or the instance changed between runs, with and
without cache slots, and the entry's references must go when the code goes.
Method calls of builtin method descriptors, which the METHOD slots of the
call sites answer, must give what the host's own call gives.
"""

import array
import gc
import re
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, spec


def loader(kind, name, cache=True):
    """f(o) -> o.<name>, through the load opcode of the given kind."""
    if kind == "fast":
        rows = [(O.FAST_ATTR, (0, name, 0, 0)), (O.RETURN, 1)]
    elif kind == "stack":
        rows = [(O.FAST, 0), (O.ATTR, name), (O.RETURN, 1)]
    else:
        rows = [(O.VAR_ATTR, ("o", name, 0, 0)), (O.RETURN, 1)]
    c = code(rows, spec(local=("o",)), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(("o",)), c)(None, namespace())


def outcome(call):
    try:
        return ("value", call())
    except Exception as exc:  # the host's error, type and message
        return ("raise", type(exc), str(exc))


KINDS = ("fast", "stack", "var")


class Base:
    k = 1

    def m(self):
        return ("m", self)


class Plain(Base):
    def __init__(self):
        self.n = 0


class DictBacked(Base):
    def __init__(self):
        self.__dict__ = {"n": 0, "d": "own"}


class TestClassAttributeLoads(unittest.TestCase):
    def check(self, f, o, name):
        self.assertEqual(outcome(lambda: drive(f(o))), outcome(lambda: getattr(o, name)))

    def test_class_attribute_follows_class_and_instance(self):
        for kind in KINDS:
            for cache in (True, False):
                with self.subTest(kind=kind, cache=cache):
                    cls = type("C", (Plain,), {"k": 10})
                    f = loader(kind, "k", cache)
                    o, p = cls(), cls()
                    steps = [
                        lambda: None,
                        lambda: setattr(o, "k", "shadow"),   # the instance shadows it
                        lambda: delattr(o, "k"),
                        lambda: setattr(cls, "k", 20),       # the class changes
                        lambda: setattr(cls, "k", property(lambda s: "prop")),
                        lambda: delattr(cls, "k"),           # Base.k shows through
                        lambda: delattr(Plain.__mro__[1], "k"),  # nowhere: AttributeError
                        lambda: setattr(Base, "k", 1),
                        lambda: setattr(o, "__class__", type("D", (Plain,), {"k": "D"})),
                    ]
                    for step in steps:
                        step()
                        for _ in range(3):
                            self.check(f, o, "k")
                            self.check(f, p, "k")
                    Base.k = 1

    def test_methods_load_bound(self):
        for kind in KINDS:
            with self.subTest(kind=kind):
                f = loader(kind, "m")
                o = Plain()
                for _ in range(5):
                    got = drive(f(o))
                    self.assertEqual(got, o.m)
                    self.assertEqual(got(), ("m", o))
                o.m = "own"
                self.assertEqual(drive(f(o)), "own")
                del o.m
                self.assertEqual(drive(f(o)), o.m)
                g = loader(kind, "append")
                xs = []
                for _ in range(3):
                    bound = drive(g(xs))
                    self.assertIs(bound.__self__, xs)
                    bound(1)
                self.assertEqual(xs, [1, 1, 1])

    def test_descriptors_and_hooks_decide(self):
        class Lazy:
            def __get__(self, obj, tp):
                return ("lazy", obj is not None)

        class Mutable:  # a class attribute of a mutable type may gain __get__
            pass

        value = Mutable()
        cls = type("C", (), {"lazy": Lazy(), "sm": staticmethod(lambda: "sm"),
                             "cm": classmethod(lambda c: c.__name__), "mut": value})
        hooked = type("H", (), {"k": 1, "__getattr__": lambda s, n: "hook:" + n})
        o, h = cls(), hooked()
        for kind in KINDS:
            for name in ("lazy", "cm", "mut", "nope"):
                with self.subTest(kind=kind, name=name):
                    f = loader(kind, name)
                    for _ in range(3):
                        self.check(f, o, name)
            f = loader(kind, "sm")
            self.assertEqual(drive(f(o))(), "sm")
            for name in ("k", "zz"):
                f = loader(kind, name)
                for _ in range(3):
                    self.check(f, h, name)
        f = loader("fast", "mut")
        self.assertIs(drive(f(o)), value)
        Mutable.__get__ = lambda self, obj, tp: "now a descriptor"
        self.assertEqual(drive(f(o)), "now a descriptor")

    def test_instance_dictionary_attributes(self):
        for kind in KINDS:
            for cache in (True, False):
                with self.subTest(kind=kind, cache=cache):
                    f, g = loader(kind, "d", cache), loader(kind, "k", cache)
                    o = DictBacked()
                    steps = [
                        lambda: None,
                        lambda: o.__dict__.__setitem__("d", "changed"),
                        lambda: o.__dict__.__setitem__("k", "own k"),
                        lambda: o.__dict__.pop("d"),     # d: AttributeError
                        lambda: setattr(o, "__dict__", {"d": "replaced"}),
                        lambda: setattr(DictBacked, "d", property(lambda s: "prop")),
                        lambda: delattr(DictBacked, "d"),
                    ]
                    for step in steps:
                        step()
                        for _ in range(3):
                            self.check(f, o, "d")
                            self.check(g, o, "k")

    def test_many_classes_at_one_site(self):
        classes = [type("M%d" % i, (Plain,), {"k": i}) for i in range(9)]
        objs = [c() for c in classes] + [DictBacked(), Plain()]
        objs[-1].k = "own"
        for kind in KINDS:
            with self.subTest(kind=kind):
                f = loader(kind, "k")
                for _ in range(30):
                    for o in objs:
                        self.assertEqual(drive(f(o)), o.k)

    def test_references_held_and_released(self):
        marker = "class attr %d" % id(self)  # a str: its type cannot change
        cls = type("R", (Plain,), {"k": marker})
        o = cls()
        f = loader("fast", "k")
        base_attr, base_cls = sys.getrefcount(marker), sys.getrefcount(cls)
        for _ in range(50):
            self.assertIs(drive(f(o)), marker)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            drive(f(o))
        self.assertLessEqual(sys.getallocatedblocks() - before, 5)
        self.assertLessEqual(sys.getrefcount(marker), base_attr + 1)
        del f
        gc.collect()
        self.assertLessEqual(sys.getrefcount(marker), base_attr)
        self.assertLessEqual(sys.getrefcount(cls), base_cls)


if __name__ == "__main__":
    unittest.main()


def inplace_site(kind, name, cache=True):
    """f(o, r): o.<name> += r through FAST_ATTR_INPLACE or ATTR_INPLACE, then
    returns o.<name>."""
    ADD1 = (lib.Operand.ADD << 8) | 1
    if kind == "fast":
        rows = [(O.FAST, 1), (O.FAST_ATTR_INPLACE, (ADD1, 0, name, 0))]
    else:
        rows = [(O.FAST, 0), (O.FAST, 1), (O.ATTR_INPLACE, (ADD1, name, 0, 0))]
    rows += [(O.FAST_ATTR, (0, name, 0, 0)), (O.RETURN, 1)]
    c = code(rows, spec(local=("o", "r")), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(("o", "r")), c)(None, namespace())


class TestInPlaceThroughDictionaries(unittest.TestCase):
    def host(self, o, name, r):
        def go():
            setattr(o, name, getattr(o, name) + r)
            return getattr(o, name)
        return outcome(go)

    def test_dictionary_attributes_follow_the_host(self):
        # the same steps on two objects of one class: one updated by the
        # host, the other by the site; outcomes and dictionaries must agree
        class Sub(dict):
            pass

        def prop():
            return property(lambda s: s.__dict__.get("_p", 7),
                            lambda s, v: s.__dict__.__setitem__("_p", v * 10))

        for kind in ("fast", "stack"):
            for cache in (True, False):
                with self.subTest(kind=kind, cache=cache):
                    cls = type("DB", (DictBacked,), {"c": 100})
                    other = type("E", (DictBacked,), {})
                    sites = {"n": inplace_site(kind, "n", cache), "c": inplace_site(kind, "c", cache)}
                    pair = (cls(), cls())
                    steps = [
                        lambda o: None,
                        lambda o: o.__dict__.pop("n"),               # n: AttributeError
                        lambda o: o.__dict__.__setitem__("n", 1.5),
                        lambda o: setattr(o, "__dict__", {"n": "s", "c": "t"}),
                        lambda o: setattr(o, "__dict__", Sub(n=5)),
                        lambda o: setattr(cls, "n", prop()),
                        lambda o: delattr(cls, "n") if "n" in cls.__dict__ else None,
                        lambda o: setattr(o, "__class__", other),
                    ]
                    for step in steps:
                        for o in pair:
                            step(o)
                        for _ in range(3):
                            for name, site in sites.items():
                                host_o, site_o = pair
                                cur = getattr(host_o, name, 0)
                                r = "x" if isinstance(cur, str) else 2
                                self.assertEqual(outcome(lambda: drive(site(site_o, r))),
                                                 self.host(host_o, name, r))
                                self.assertEqual(site_o.__dict__, host_o.__dict__)

    def test_fold_that_replaces_the_dictionary(self):
        class Swap:
            def __init__(self, o):
                self.o = o

            def __radd__(self, other):
                self.o.__dict__ = {"n": "replaced"}
                return other + 1

        for kind in ("fast", "stack"):
            with self.subTest(kind=kind):
                f = inplace_site(kind, "n")
                o = DictBacked()
                for _ in range(3):
                    drive(f(o, 1))
                self.assertEqual(drive(f(o, Swap(o))), 4)
                self.assertEqual(o.__dict__, {"n": 4})

    def test_float_rewritten_only_when_the_place_is_its_sole_holder(self):
        class P:
            def __init__(self):
                self.x = 0.5

        class S:
            __slots__ = ("x",)

            def __init__(self):
                self.x = 0.5

        for kind in ("fast", "stack"):
            for cls in (P, S):
                with self.subTest(kind=kind, cls=cls.__name__):
                    f = inplace_site(kind, "x")
                    o = cls()
                    for _ in range(10):
                        drive(f(o, 0.25))
                    self.assertEqual(o.x, 3.0)
                    held = o.x
                    self.assertEqual(drive(f(o, 1.0)), 4.0)
                    self.assertEqual(held, 3.0)
                    self.assertIsNot(o.x, held)
                    if cls is P:
                        d = o.__dict__  # a dictionary made for the object sees the change
                        drive(f(o, 1.0))
                        self.assertEqual(d["x"], 5.0)
                    self.assertEqual(drive(f(o, 2)), o.x)
                    gc.collect()
                    before = sys.getallocatedblocks()
                    for _ in range(1000):
                        drive(f(o, 0.5))
                    self.assertLessEqual(sys.getallocatedblocks() - before, 5)


def method_call(name, nargs, cache=True, statement=False, op="CALL_FAST_ATTR"):
    """f(o, a, b, c) -> o.<name>(a, b, c)[:nargs] through CALL_FAST_ATTR (the
    receiver in its fast slot), CALL_ATTR (pushed below the arguments) or
    CALL_VAR_ATTR (by name); the result dropped and None returned in
    statement position."""
    args = [(O.FAST, 1 + i) for i in range(nargs)]
    if op == "CALL_ATTR":
        rows = [(O.FAST, 0)] + args + [(O.CALL_ATTR, (name, nargs, 0, 0))]
    elif op == "CALL_VAR_ATTR":
        rows = args + [(O.CALL_VAR_ATTR, ("o", name, nargs, 0))]
    else:
        rows = args + [(O.CALL_FAST_ATTR, (0, name, nargs, 0))]
    rows += [(O.POP, 1), (O.RETURN_CONST, None)] if statement else [(O.RETURN, 1)]
    c = code(rows, spec(local=("o", "a", "b", "c")), cache=cache)
    return lib.FunctionSpec("f", lib.FormalsSpec(("o", "a", "b", "c")), c)(None, namespace())


CALL_ATTR_OPS = ("CALL_FAST_ATTR", "CALL_ATTR", "CALL_VAR_ATTR")


class TestBuiltinMethodCalls(unittest.TestCase):
    """Method calls of builtin method descriptors: the C function is called
    with the receiver first, without a bound method, for each calling
    convention of the descriptors; every outcome (value, error, the
    receiver's state) must be the host's own call's."""

    def cases(self):
        class L(list):
            pass

        return [
            # one argument
            ("append", 1, lambda: [], (5,)), ("join", 1, lambda: ",", (["a", "b"],)),
            ("append", 0, lambda: [], ()), ("append", 2, lambda: [], (1, 2)),
            ("remove", 1, lambda: [1], (2,)), ("count", 1, lambda: L([1, 1]), (1,)),
            # no argument
            ("upper", 0, lambda: "ab", ()), ("copy", 1, lambda: [1], (2,)),
            # a vector of arguments
            ("get", 2, lambda: {"k": 1}, ("k", 0)), ("get", 2, lambda: {"k": 1}, ("z", "dflt")),
            ("get", 0, lambda: {}, ()), ("pop", 1, lambda: [], (0,)), ("pop", 0, lambda: [3], ()),
            ("insert", 2, lambda: [1], (0, 9)), ("replace", 3, lambda: "aaa", ("a", "b", 2)),
            # a vector with keyword names allowed, without any
            ("split", 1, lambda: "a-b", ("-",)), ("split", 3, lambda: "a b", (" ", 1, 2)),
            ("sort", 0, lambda: [3, 1], ()), ("sort", 1, lambda: [3, 1], (1,)),
            # the defining class passed too
            ("extend", 1, lambda: array.array("i", [1]), ([2, 3],)),
            ("match", 1, lambda: re.compile("a+"), ("aab",)),
            # an argument tuple: the host's call
            ("format", 1, lambda: "{}!", ("x",)),
            # a receiver of a subclass
            ("append", 1, lambda: L(), (5,)),
        ]

    def run_case(self, f, make, args):
        o = make()
        padded = tuple(args) + (None,) * (3 - len(args))
        got = outcome(lambda: drive(f(o, *padded)))
        if got[0] == "value" and isinstance(got[1], re.Match):
            got = ("value", got[1].span())
        return got, (o.tolist() if isinstance(o, array.array) else o)

    def test_results_and_errors_as_the_hosts_call(self):
        for name, nargs, make, args in self.cases():
            o = make()
            want = outcome(lambda: getattr(o, name)(*args))
            if want[0] == "value" and isinstance(want[1], re.Match):
                want = ("value", want[1].span())
            want = (want, o.tolist() if isinstance(o, array.array) else o)
            for op in CALL_ATTR_OPS:
                for cache in (True, False):
                    for statement in (False, True):
                        with self.subTest(name=name, nargs=nargs, op=op, cache=cache,
                                          statement=statement):
                            f = method_call(name, nargs, cache, statement, op)
                            expected = (("value", None), want[1]) if statement and \
                                want[0][0] == "value" else want
                            for _ in range(3):
                                self.assertEqual(self.run_case(f, make, args), expected)

    def test_descriptor_of_another_class_and_class_changes(self):
        # A descriptor held by a class it does not belong to refuses the
        # receiver; a subclass whose method is replaced calls the new one.
        class Foreign:
            append = list.append

        class L(list):
            pass

        for op in CALL_ATTR_OPS:
            f = method_call("append", 1, op=op)
            with self.subTest(op=op):
                for _ in range(2):
                    self.assertEqual(outcome(lambda: drive(f(Foreign(), 1, None, None))),
                                     outcome(lambda: Foreign().append(1)))
                xs = L()
                drive(f(xs, 1, None, None))
                L.append = lambda self, x: ("replaced", x)
                self.assertEqual(drive(f(xs, 2, None, None)), ("replaced", 2))
                del L.append
                drive(f(xs, 3, None, None))
                self.assertEqual(xs, [1, 3])

    def test_error_records_as_without_cache(self):
        # The error of the C function travels as from the host's call: the
        # same message and the same record of the calling instruction.
        def records(cache):
            f = method_call("remove", 1, cache)
            try:
                drive(f([], 1, None, None))
            except ValueError as exc:
                return str(exc), [(r["name"], r["pc"]) for r in exc.__qelvani_dynchain__]
            raise AssertionError("no error")

        self.assertEqual(records(True), records(False))
        self.assertEqual(records(True), records(True))

    def test_the_call_takes_its_share_of_the_c_recursion_budget(self):
        # Inside the C function of a method called so, the C recursion
        # budget left (probed by the deepest nesting the C encoder of json
        # accepts) is what it is inside the host's call of the descriptor,
        # which serves a receiver of a list subclass: the direct call takes
        # the same share of the budget as the host's call does.
        import json

        class L(list):
            pass

        def budget():
            lo, hi = 1, 1 << 17
            while lo < hi:
                mid = (lo + hi + 1) // 2
                nested = []
                for _ in range(mid):
                    nested = [nested]
                try:
                    json.dumps(nested)
                    lo = mid
                except RecursionError:
                    hi = mid - 1
            return lo

        class Key:
            seen = None

            def __eq__(self, other):
                Key.seen = budget()
                return True

            __hash__ = object.__hash__

        index = method_call("index", 1)
        found = []
        for make in (list, L, list):
            self.assertEqual(drive(index(make([0]), Key(), None, None)), 0)
            found.append(Key.seen)
        self.assertEqual(found[0], found[1])
        self.assertEqual(found[0], found[2])

    def test_receiver_shadowing_and_types_changing(self):
        class L(list):
            pass

        f = method_call("append", 1)
        objs = [[], L(), L(), [], {}, "s"]
        objs[2].append = lambda x: ("own", x)
        for _ in range(3):
            for o in objs:
                self.assertEqual(outcome(lambda: drive(f(o, 1, None, None))),
                                 outcome(lambda: o.append(1)))

    def test_awaitable_results_settle(self):
        async def coro():
            return "awaited"

        f = method_call("get", 1)
        for _ in range(3):
            d = {"k": coro()}
            self.assertEqual(drive(f(d, "k", None, None)), "awaited")

    def test_a_long_loop_of_calls_stays_flat(self):
        # 10^5 runs of d.get(k), xs.append(v) and xs.pop() in one compiled
        # loop, through each attribute-call opcode: nothing is left behind.
        LT = lib.Compare.LT
        nspec = spec(local=("i", "d", "xs", "v"))

        def call(op, slot, name, args):
            pushes = [(O.FAST, a) for a in args]
            if op == "CALL_ATTR":
                return [(O.FAST, slot)] + pushes + [(O.CALL_ATTR, (name, len(args), 0, 0))]
            return pushes + [(O.CALL_FAST_ATTR, (slot, name, len(args), 0))]

        for op in ("CALL_FAST_ATTR", "CALL_ATTR"):
            body = (call(op, 1, "get", (3,)) + [(O.POP, 1)] + call(op, 2, "append", (3,))
                    + [(O.POP, 1)] + call(op, 2, "pop", ()) + [(O.POP, 1)])
            rows = [(O.LABEL, "top"), (O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, 0, "end")),
                    *body, (O.FAST_INPLACE_CONST, (int(lib.Operand.ADD), 0, 1, 0)),
                    (O.JUMP, "top"), (O.LABEL, "end"), (O.FAST, 0), (O.RETURN, 1)]

            def loop(n, d, xs, v):
                rows[1] = (O.CHECK_COMPARE_FAST, (int(LT) | 0x20, 0, n, "end"))
                return lib.Expression(code(rows, nspec), namespace(nspec, i=0, d=d, xs=xs, v=v))

            with self.subTest(op=op):
                v = object()
                d, xs = {v: "found"}, []
                small, large = loop(10, d, xs, v), loop(100_000, d, xs, v)
                drive(small())
                refs = (sys.getrefcount(v), sys.getrefcount(d), sys.getrefcount(xs))
                gc.collect()
                before = sys.getallocatedblocks()
                self.assertEqual(drive(large()), 100_000)
                self.assertLess(sys.getallocatedblocks() - before, 20)
                self.assertEqual((sys.getrefcount(v), sys.getrefcount(d), sys.getrefcount(xs)),
                                 refs)
                self.assertEqual(xs, [])

    def test_references_and_allocations_flat(self):
        f = method_call("append", 1, statement=True)
        g = method_call("get", 2)
        xs, d, v = [], {"k": "v"}, object()
        for _ in range(10):
            drive(f(xs, v, None, None))
            drive(g(d, "k", None, None))
        refs = (sys.getrefcount(xs), sys.getrefcount(d), sys.getrefcount(v))
        xs.clear()
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(2000):
            drive(f(xs, v, None, None))
            xs.pop()
            drive(g(d, "k", None, None))
        self.assertLessEqual(sys.getallocatedblocks() - before, 5)
        self.assertEqual((sys.getrefcount(xs), sys.getrefcount(d)), refs[:2])
        self.assertEqual(sys.getrefcount(v), refs[2] - 10)
