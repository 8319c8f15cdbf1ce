"""Reading a property whose getter is a compiled function from compiled code.

An attribute load site (ATTR, FAST_ATTR) reading a property whose getter is a
`demand` around a compiled function (what this module's `property` makes of
a compiled getter, or the host's `property` given such a demand) runs the
getter in its own drive. The variable form of the load (VAR_ATTR) reaches
the getter through the host's attribute read and the demand path; every
table below runs both and compares what the caller sees: the value and its
type, or the exception's type, message, records, synthetic traceback frames
and chaining (and an AttributeError's `name` and `obj`). Each form is run
with and without cache slots, and several times, so that its slot fills,
hits and misses.
"""

import builtins
import sys
import unittest
from unittest import mock

import qelvani.lib as lib
from bench.pycomp import compile_module, python_module
from tests.qelasm import O, code, namespace, spec
from tests.support import LeakCheck
from tests.test_instance_operators import (Pending, compiled, describe, outcome,
                                           site_function_rows)

SITE_FORMS = ("stack", "fast")


def getter(rows, name="get", params=("self",)):
    return compiled(name, params, rows, filename="getter.q")


def returning_attr(attr="x"):
    return getter([(O.POSITION, (20, 1)), (O.FAST_ATTR, (0, attr)), (O.RETURN, 1)])


def raising(exc_type, message):
    return getter([(O.POSITION, (40, 3)), (O.CONST, exc_type), (O.CONST, message), (O.CALL, 1),
                   (O.RAISE, 1)])


def calling(host):
    """A getter that returns `host(self)`."""
    return getter([(O.POSITION, (30, 2)), (O.CONST, host), (O.FAST, 0), (O.CALL, 1),
                   (O.RETURN, 1)])


# The kinds of property over a compiled getter whose read gives the getter's
# value.
KINDS = {
    "module property": lambda g: lib.property(g),
    "host property over a demand": lambda g: property(lib.demand(g)),
}


def read_site(form, name="p", cache=True):
    """(a, b) -> a.<name> at the load site of `form`."""
    site = {"stack": [(O.FAST, 0), (O.ATTR, name)],
            "fast": [(O.FAST_ATTR, (0, name))]}[form]
    return site_function(site, cache)


def read_reference(name="p", cache=True):
    """The host's attribute read from the same place."""
    return site_function([(O.VAR_ATTR, ("a", name))], cache)


def site_function(site, cache):
    return site_function_rows([(O.POSITION, (7, 5))] + site + [(O.POSITION, (8, 1)), (O.RETURN, 1)],
                              cache)


def read_outcome(fn, obj):
    """outcome() of fn(obj, None), an AttributeError's name and whether its
    obj is `obj` added."""
    try:
        v = lib.demand_call(fn, obj, None)
    except Exception as exc:  # the outcome is what is compared
        got = describe(exc)
        if isinstance(exc, AttributeError):
            got += (exc.name, exc.obj is obj)
        return got
    return ("value", type(v), v)


def build(name="C", bases=(), **attrs):
    return lib.build_class(name, bases, attrs)


class Differential(unittest.TestCase):
    def assertSameRead(self, obj, name="p", runs=3):
        """Every site form, with and without slots, against the reference;
        returns the reference's outcome."""
        first = None
        for cache in (True, False):
            ref = read_reference(name, cache)
            expected = read_outcome(ref, obj)
            first = first or expected
            for form in SITE_FORMS:
                site = read_site(form, name, cache)
                for i in range(runs):
                    with self.subTest(form=form, cache=cache, run=i):
                        got = read_outcome(site, obj)
                        self.assertEqual(got, expected)
        return first


class Values(Differential):
    def test_every_kind_of_property(self):
        for label, make in KINDS.items():
            with self.subTest(label):
                C = build(p=make(returning_attr()))
                c = C()
                c.x = 41
                self.assertEqual(self.assertSameRead(c), ("value", int, 41))

    def test_a_bare_compiled_getter_gives_its_coroutine(self):
        # The host calls a compiled function without a demand: the read gives
        # the coroutine the call made, at every site (held in a list, so
        # that nothing settles it on the way out).
        C = build(p=property(returning_attr()))
        c = C()
        c.x = 1
        for cache in (True, False):
            for site in ([(O.VAR_ATTR, ("a", "p"))], [(O.FAST, 0), (O.ATTR, "p")],
                         [(O.FAST_ATTR, (0, "p"))]):
                fn = site_function_rows([*site, (O.BUILD_LIST, 1), (O.RETURN, 1)], cache)
                for _ in range(3):
                    with self.subTest(site=site[-1][0].name, cache=cache):
                        got = lib.demand_call(fn, c, None)
                        self.assertIs(type(got[0]), lib.Coroutine)
                        got[0].close()

    def test_getters_the_cached_frame_does_not_serve(self):
        # A getter with a defaulted second formal and a generator take the
        # general call; a demand around a host callable is the host's call;
        # a subclass of property is read by the host.
        two = code([(O.FAST, 1), (O.RETURN, 1)], spec(local=("self", "k")), name="get")
        with_default = lib.FunctionSpec("get", lib.FormalsSpec(("self",), None, ("k",)), two)({"k": 7},
                                                                                  namespace())
        gen = getter([(O.CONST, 1), (O.YIELD, 1), (O.POP, 1), (O.RETURN_CONST, None)])
        cases = [("generator", lib.property(gen), "generator"),
                 ("default", lib.property(with_default), ("value", int, 7)),
                 ("host callable", lib.property(lambda self: "host"), ("value", str, "host")),
                 ("host demand", property(lib.demand(lambda self: "host")), ("value", str, "host")),
                 ("property subclass", type("Sub", (property,), {})(lib.demand(returning_attr("k"))),
                  ("raise", AttributeError))]
        for label, prop, expect in cases:
            with self.subTest(label):
                if expect == "generator":
                    # A new generator each read: the sites give one as well.
                    for form in SITE_FORMS:
                        for cache in (True, False):
                            got = lib.demand_call(read_site(form, cache=cache), build(p=prop)(), None)
                            self.assertIs(type(got), lib.AsyncGenerator)
                    continue
                self.assertEqual(self.assertSameRead(build(p=prop)())[:len(expect)], expect)

    def test_the_property_wins_over_the_instance_dictionary(self):
        C = build(p=lib.property(returning_attr()))
        c = C()
        c.x = "from the getter"
        c.__dict__["p"] = "shadow"
        self.assertEqual(self.assertSameRead(c), ("value", str, "from the getter"))

    def test_a_class_with_getattr_sees_the_getter_attribute_error(self):
        def fallback(self, name):
            return ("fallback", name)

        C = build(p=lib.property(raising(AttributeError, "inside")), __getattr__=fallback)
        self.assertEqual(self.assertSameRead(C()), ("value", tuple, ("fallback", "p")))

    def test_awaitable_results_are_settled_as_the_demand_path_settles_them(self):
        inner = compiled("inner", (), [(O.RETURN_CONST, "from a coroutine")])

        async def finishes():
            return "host finished"

        async def waits():
            return await Pending()

        box = []
        # The getter returns whatever the box holds, read as an item (not a
        # call result, so nothing settles it on the way).
        C = build(p=lib.property(getter([(O.CONST, box), (O.ITEM_CONST, 0), (O.RETURN, 1)])))
        makers = [("compiled coroutine", inner, ("value", str, "from a coroutine")),
                  ("host coroutine that finishes", finishes, ("value", str, "host finished")),
                  ("host coroutine that waits", waits, None)]
        for label, make, expect in makers:
            for cache in (True, False):
                box[:] = [make()]
                want = outcome(read_reference(cache=cache), C(), None)
                for form in SITE_FORMS:
                    with self.subTest(label, form=form, cache=cache):
                        box[:] = [make()]
                        got = outcome(read_site(form, cache=cache), C(), None)
                        self.assertEqual(got, want)
                        if expect:
                            self.assertEqual(got, expect)
        box.clear()


class Errors(Differential):
    def test_errors_inside_the_getter(self):
        def fail(self):
            raise KeyError("inside")

        # (label, getter, whether the getter's frame ran and shows in the records)
        cases = [("compiled raise", raising(ValueError, "boom"), True),
                 ("compiled attribute error", raising(AttributeError, "inside"), True),
                 ("missing attribute", returning_attr("nothing"), True),
                 ("host call raising", calling(fail), True),
                 ("getter of two formals", getter([(O.RETURN_CONST, 1)], params=("self", "o")), False)]
        for label, g, ran in cases:
            for kind in KINDS:
                with self.subTest(label, kind=kind):
                    C = build(p=KINDS[kind](g))
                    got = self.assertSameRead(C())
                    self.assertEqual(got[0], "raise")
                    self.assertEqual(any(r.get("name") == "get" for r in got[3]), ran)

    def test_an_attribute_error_gets_the_name_and_the_object(self):
        C = build(p=lib.property(raising(AttributeError, "inside")))
        got = self.assertSameRead(C())
        self.assertEqual(got[1:3], (AttributeError, "inside"))
        self.assertEqual(got[-2:], ("p", True))

    def test_a_property_without_a_getter(self):
        for label, prop in [("module", lib.property()), ("host", property())]:
            with self.subTest(label):
                C = build(p=prop)
                got = self.assertSameRead(C())
                self.assertEqual(got[1:3], (AttributeError, "property 'p' of 'C' object has no getter"))

    def test_the_getter_runs_with_suspension_denied(self):
        def pending(self):
            return Pending()

        awaiting = getter([(O.CONST, pending), (O.FAST, 0), (O.CALL, 1), (O.AWAIT, 1),
                           (O.RETURN, 1)])
        C = build(p=lib.property(awaiting))
        got = self.assertSameRead(C())
        self.assertEqual(got[1:3], (lib.QelvaniSyncViolation,
                                    "async suspension is not allowed in demand_sync"))

    def test_a_read_while_an_exception_is_handled(self):
        # The getter reports what it sees as handled; the read sits in a
        # handler of the reading function.
        C = build(p=lib.property(calling(lambda self: sys.exc_info()[0])))
        for cache in (True, False):
            results = []
            for site in [[(O.VAR_ATTR, ("a", "p"))], [(O.FAST, 0), (O.ATTR, "p")],
                         [(O.FAST_ATTR, (0, "p"))]]:
                rows = [(O.PUSH_TRY, "except"), (O.CONST, KeyError), (O.CALL, 0), (O.RAISE, 1),
                        (O.LABEL, "except"), *site, (O.POP_TRY, None), (O.RETURN, 1)]
                fn = site_function_rows(rows, cache)
                results.append([outcome(fn, C(), None) for _ in range(3)])
            with self.subTest(cache=cache):
                self.assertEqual(results[1], results[0])
                self.assertEqual(results[2], results[0])


class Continuations(unittest.TestCase):
    def test_captures_in_the_getter(self):
        # A capture in the getter finds no CC block of the reading code; one
        # the getter keeps, entered after the read, belongs to a finished
        # computation.
        keep = []
        bare = getter([(O.CAPTURE_CC, 0), (O.RETURN, 1)])
        kept = compiled("get", ("self",), [
            (O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, 1), (O.CONST, keep.append),
            (O.FAST, 1), (O.CALL, 1), (O.POP, 1), (O.CONST, "first"), (O.POP_CC, None),
            (O.RETURN, 1)], local=("k",))
        cases = [
            ("no block of the reader", bare,
             lambda site: [(O.PUSH_CC, None), *site, (O.POP_CC, None), (O.RETURN, 1)]),
            ("entered after the read", kept,
             lambda site: [*site, (O.POP, 1), (O.CONST, lambda: keep[-1]), (O.CALL, 0),
                           (O.CONST, "again"), (O.CALL, 1), (O.RETURN, 1)]),
        ]
        for label, g, around in cases:
            C = build(p=lib.property(g))
            for cache in (True, False):
                results = []
                for site in ([(O.VAR_ATTR, ("a", "p"))], [(O.FAST, 0), (O.ATTR, "p")],
                             [(O.FAST_ATTR, (0, "p"))]):
                    fn = site_function_rows(around(site), cache)
                    results.append([read_outcome(fn, C())[:3] for _ in range(3)])
                with self.subTest(label, cache=cache):
                    self.assertEqual(results[0][0][0], "raise")
                    self.assertEqual(results[1], results[0])
                    self.assertEqual(results[2], results[0])


class ClassChanges(Differential):
    def test_changes_between_runs(self):
        C = build(p=lib.property(returning_attr()))
        c = C()
        c.x = 1
        other = lib.property(returning_attr("y"))
        steps = [
            ("filled", lambda: None),
            ("another class attribute", lambda: setattr(C, "unrelated", 1)),
            ("another property", lambda: setattr(C, "p", other)),
            ("y set", lambda: setattr(c, "y", 2)),
            ("getter re-initialised", lambda: other.__init__(returning_attr("x"))),
            ("host getter", lambda: other.__init__(lambda self: "host")),
            ("host property", lambda: setattr(C, "p", property(lib.demand(returning_attr())))),
            ("plain class value", lambda: setattr(C, "p", "plain")),
            ("instance value under no property", lambda: c.__dict__.__setitem__("p", "own")),
            ("property back", lambda: setattr(C, "p", lib.property(returning_attr()))),
            ("deleted", lambda: delattr(C, "p")),
            ("property again", lambda: setattr(C, "p", lib.property(returning_attr()))),
            ("instance of another class", lambda: setattr(c, "__class__", D)),
            ("class back", lambda: setattr(c, "__class__", C)),
        ]
        D = build("D", p=lib.property(returning_attr("z")))
        c.z = "z"
        for cache in (True, False):
            sites = [read_site(form, cache=cache) for form in SITE_FORMS]
            ref = read_reference(cache=cache)
            for label, change in steps:
                change()
                expected = outcome(ref, c, None)
                for form, site in zip(SITE_FORMS, sites):
                    for i in range(2):
                        with self.subTest(label, form=form, cache=cache, run=i):
                            self.assertEqual(outcome(site, c, None), expected)
            C.p = lib.property(returning_attr())
            c.__dict__.pop("p", None)

    def test_subclasses_and_many_classes_at_one_site(self):
        base_getter = returning_attr()
        A = build("A", p=lib.property(base_getter))
        B = build("B", (A,))
        E = build("E", (A,), p=lib.property(returning_attr("y")))
        F = build("F", p=property(lib.demand(returning_attr("y"))))
        objs = []
        for cls in (A, B, E, F) * 3:
            o = cls()
            o.x, o.y = cls.__name__ + ".x", cls.__name__ + ".y"
            objs.append(o)
        for cache in (True, False):
            ref = read_reference(cache=cache)
            expected = [outcome(ref, o, None) for o in objs]
            for form in SITE_FORMS:
                site = read_site(form, cache=cache)
                with self.subTest(form=form, cache=cache):
                    self.assertEqual([outcome(site, o, None) for o in objs], expected)
        # A change of the base reaches the subclass that inherits the property.
        A.p = lib.property(returning_attr("y"))
        b = B()
        b.y = "changed"
        self.assertEqual(self.assertSameRead(b), ("value", str, "changed"))

    def test_more_classes_and_names_than_a_site_remembers(self):
        # Sites without slots remember what they found by type and name in
        # a small table: many classes and names share and evict its entries.
        g = returning_attr()
        classes = []
        for i in range(80):
            attrs = {"p%d" % (i % 5): lib.property(g)}
            if i % 3 == 0:
                attrs["p%d" % ((i + 1) % 5)] = "plain %d" % i
            classes.append(build("K%d" % i, **attrs))
        objs = []
        for cls in classes:
            o = cls()
            o.x = cls.__name__
            objs.append(o)
        for name in ("p0", "p1", "p2", "p3", "p4"):
            ref = read_reference(name, cache=False)
            expected = [read_outcome(ref, o) for o in objs]
            for form in SITE_FORMS:
                site = read_site(form, name, cache=False)
                with self.subTest(name=name, form=form):
                    for _ in range(2):
                        self.assertEqual([read_outcome(site, o) for o in objs], expected)

    def test_the_getter_changes_the_class_during_the_run(self):
        # The getter replaces the class's property by one reading `y` and
        # returns x; a loop reads four times in one run.
        def switch(self):
            type(self).p = lib.property(returning_attr("y"))
            return self.x

        replacing = calling(switch)
        results = []
        for cache in (True, False):
            for site in [[(O.VAR_ATTR, ("a", "p"))], [(O.FAST, 0), (O.ATTR, "p")],
                         [(O.FAST_ATTR, (0, "p"))]]:
                rows = [(O.BUILD_LIST, 0), (O.FAST_STORE, 1)]
                for _ in range(4):
                    rows += [(O.FAST, 1), *site, (O.CALL_ATTR, ("append", 1)), (O.POP, 1)]
                rows += [(O.RETURN_FAST, 1)]
                fn = site_function_rows(rows, cache)
                C = build(p=lib.property(replacing))
                c = C()
                c.x, c.y = "x", "y"
                results.append(outcome(fn, c, None))
        self.assertEqual(results[0], ("value", list, ["x", "y", "y", "y"]))
        for got in results[1:]:
            self.assertEqual(got, results[0])


class Hooks(unittest.TestCase):
    def test_profile_and_trace_hooks_see_the_same_events(self):
        def inner(self):
            return self.x * 2

        C = build(p=lib.property(calling(inner)))
        c = C()
        c.x = 4
        events = []

        def hook(frame, event, arg):
            events.append((event, frame.f_code.co_name))
            return hook

        for setter in (sys.setprofile, sys.settrace):
            for cache in (True, False):
                seen = []
                for fn in [read_reference(cache=cache)] + [read_site(f, cache=cache)
                                                           for f in SITE_FORMS]:
                    del events[:]
                    setter(hook)
                    try:
                        got = lib.demand_call(fn, c, None)
                    finally:
                        setter(None)
                    seen.append((got, [e for e in events if e[1] == "inner"]))
                with self.subTest(setter=setter.__name__, cache=cache):
                    self.assertEqual(seen[0][0], 8)
                    self.assertTrue(seen[0][1])
                    self.assertEqual(seen[1], seen[0])
                    self.assertEqual(seen[2], seen[0])


class RecursionDepth(unittest.TestCase):
    """A getter reading its own property again reaches the host's limit
    after as many levels, with the same message, as through the host's
    attribute read."""

    def test_depth_and_message(self):
        for site in ([(O.FAST, 0), (O.ATTR, "p")], [(O.FAST_ATTR, (0, "p"))]):
            seen = []
            for rows in ([(O.VAR_ATTR, ("self", "p"))], site):
                levels, caught = [], []
                g = getter([(O.CONST, levels.append), (O.CONST, 1), (O.CALL, 1), (O.POP, 1),
                            (O.PUSH_TRY, "except"), *rows, (O.CLEAR_TRY, None), (O.JUMP, "done"),
                            (O.LABEL, "except"), (O.CONST, caught.append), (O.EXCEPTION, None),
                            (O.CALL, 1), (O.LABEL, "done"), (O.POP_TRY, None), (O.RETURN, 1)])
                C = build(p=lib.property(g))
                lib.demand_call(read_site("fast"), C(), None)
                seen.append((len(levels), type(caught[0]).__name__, str(caught[0]), len(caught)))
            with self.subTest(site=site[-1][0].name):
                self.assertGreater(seen[0][0], 100)
                self.assertEqual(seen[0][1], "RecursionError")
                self.assertEqual(seen[1], seen[0])


SOURCE = """
class C:
    def __init__(self, x):
        self.x = x
    def get_p(self):
        return self.x * 2
    def get_q(self):
        return self.missing
    p = qprop(get_p)
    hp = property(qdemand(get_p))
    q = qprop(get_q)
    empty = qprop()
def main(n):
    c = C(3)
    s = 0
    for i in range(n):
        s += c.p + c.hp
    return s
def errors():
    c = C(1)
    out = []
    try:
        c.q
    except AttributeError as e:
        out.append((str(e), e.name))
    try:
        c.empty
    except AttributeError as e:
        out.append(str(e))
    return out
def shadowed():
    c = C(5)
    c.__dict__["p"] = "own"
    return c.p
"""


class Compiled(unittest.TestCase):
    """A class body calling this module's `property` (and the host's over a
    demand), compiled in both forms, against CPython's run of the source
    with the host's property."""

    def test_against_cpython(self):
        expected_ns = python_module(SOURCE.replace("qdemand(get_p)", "get_p").replace("qprop", "property"))
        with mock.patch.dict(builtins.__dict__, qprop=lib.property, qdemand=lib.demand):
            modules = {(simple, cache): compile_module(SOURCE, simple=simple, cache=cache)
                       for simple in (False, True) for cache in (True, False)}
        for (simple, cache), ns in modules.items():
            for fn, args in (("main", (50,)), ("errors", ()), ("shadowed", ())):
                with self.subTest(fn, simple=simple, cache=cache):
                    want = expected_ns[fn](*args)
                    for _ in range(3):
                        self.assertEqual(lib.demand_call(ns[fn], *args), want)


class Leaks(LeakCheck, unittest.TestCase):
    def test_reads_and_errors_leave_no_blocks(self):
        ok = build(p=lib.property(returning_attr()))
        c = ok()
        c.x = [1]
        bad = build(p=lib.property(raising(AttributeError, "inside")))()
        for cache in (True, False):
            for form in SITE_FORMS:
                site = read_site(form, cache=cache)
                with self.subTest(form=form, cache=cache):
                    self.assertNoLeak(lambda: lib.demand_call(site, c, None), repeat=3000)
                    self.assertNoLeak(lambda: outcome(site, bad, None), repeat=3000)


if __name__ == "__main__":
    unittest.main()
