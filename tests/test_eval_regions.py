"""Namespace, collect and for-each regions: their push, clear and pop.

PUSH_NS runs its region in a namespace of its own, with values taken from
the stack bound to names; PUSH_COLLECT runs it in a collector namespace that
POP_COLLECT hands out; PUSH_FOREACH takes an iterator of the popped iterable
and POP_FOREACH releases it with the region's result.
"""

import gc
import unittest
import weakref

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, namespace, run, spec
from tests.support import LeakCheck

INNER = spec(local=("a", "b"))


class NamespaceRegionTest(unittest.TestCase):
    def test_names_bind_the_top_values_in_order(self):
        # [below 1 2] with names (a b): a = 1, b = 2, and only "below" stays.
        rows = [(O.CONST, "below"), (O.CONST, 1), (O.CONST, 2),
                (O.PUSH_NS, (INNER, ("a", "b"))),
                (O.VAR, "a"), (O.VAR, "b"), (O.BUILD_LIST, 2),
                (O.POP_NS, None), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertEqual(run(rows), ["below", [1, 2]])

    def test_without_names_the_stack_is_untouched(self):
        for names in (None, ()):
            with self.subTest(names=names):
                rows = [(O.CONST, "kept"), (O.PUSH_NS, (INNER, names)), (O.POP_NS, None),
                        (O.RETURN, 1)]
                self.assertEqual(run(rows), "kept")

    def test_the_region_namespace_sits_under_the_running_one(self):
        # A store inside the region goes to its own namespace; a read finds
        # the outer binding through the parent.
        outer = spec(local=("x",))
        rows = [(O.PUSH_NS, (spec(local=("y",), closure=("x",)), None)),
                (O.CONST, "inner"), (O.VAR_STORE, "y"), (O.VAR, "x"), (O.VAR, "y"),
                (O.BUILD_LIST, 2), (O.POP_NS, None), (O.RETURN, 1)]
        ns = namespace(outer, x="outer")
        self.assertEqual(run(rows, outer, ns=ns), ["outer", "inner"])
        self.assertNotIn("y", list(ns.keys()))

    def test_bad_operands(self):
        for operands, message in [
                (("not a spec", None), "PUSH_NS spec must be a NamespaceSpec, not 'not a spec'"),
                ((INNER, ["a"]), r"PUSH_NS names must be tuple or None, not \['a'\]"),
                ((INNER, ("a", "b")), "PUSH_NS stack underrun")]:
            with self.subTest(message=message):
                rows = [(O.CONST, 1), (O.PUSH_NS, operands), (O.POP_NS, None), (O.RETURN, 1)]
                with self.assertRaisesRegex(RuntimeError, "^%s$" % message):
                    run(rows)


class CollectRegionTest(unittest.TestCase):
    def test_the_collector_namespace_is_handed_out(self):
        rows = [(O.CONST, "below"), (O.PUSH_COLLECT, INNER),
                (O.CONST, 1), (O.VAR_STORE, "a"), (O.CONST, "dropped"),
                (O.POP_COLLECT, None), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        below, ns = run(rows)
        self.assertEqual(below, "below")
        self.assertIsInstance(ns, lib.CollectorNamespace)
        self.assertEqual(ns.resolve("a"), 1)
        # It is tracked by the collector now that it escaped.
        self.assertTrue(gc.is_tracked(ns))

    def test_bad_spec(self):
        with self.assertRaisesRegex(RuntimeError,
                                    "^PUSH_COLLECT spec must be a NamespaceSpec, not 3$"):
            run([(O.PUSH_COLLECT, 3), (O.POP_COLLECT, None), (O.RETURN, 1)])


class Both:
    """Iterable both asynchronously and plainly; records which was asked."""

    def __init__(self):
        self.asked = []

    def __aiter__(self):
        self.asked.append("aiter")
        return self

    async def __anext__(self):
        raise StopAsyncIteration

    def __iter__(self):
        self.asked.append("iter")
        return iter(())


class Iterable:
    """A plain iterable whose iterator can be watched for release."""

    class It:
        def __next__(self):
            raise StopIteration

        def __iter__(self):
            return self

    def __init__(self):
        self.iterators = []

    def __iter__(self):
        it = self.It()
        self.iterators.append(weakref.ref(it))
        return it


def foreach(body, iterable="it"):
    return [(O.VAR, iterable), (O.PUSH_FOREACH, None), *body, (O.POP_FOREACH, None),
            (O.RETURN, 1)]


IT = spec(local=("it",))


class ForeachRegionTest(unittest.TestCase, LeakCheck):
    def test_break_and_clear_give_the_result_and_release_the_iterator(self):
        for name, body, want in [
                ("break", [(O.CONST, "broke"), (O.BREAK, 1)], "broke"),
                ("clear", [(O.CONST, "junk"), (O.CLEAR_FOREACH, None), (O.CONST, "cleared")],
                 "cleared"),
                ("enabled", [(O.JUMP, "out"), (O.LABEL, "out")], None)]:
            with self.subTest(name):
                it = Iterable()
                self.assertEqual(run(foreach(body), IT, it=it), want)
                ref, = it.iterators
                self.assertIsNone(ref())

    def test_break_and_raise_pass_a_cleared_foreach_and_release_its_iterator(self):
        # A cleared for-each receives no break: the walk passes it, unlinking
        # it, for the enclosing loop or try.
        inner = [(O.VAR, "it"), (O.PUSH_FOREACH, None), (O.CLEAR_FOREACH, None)]
        for name, rows, want in [
                ("break", [(O.PUSH_LOOP, None), *inner, (O.CONST, "outer"), (O.BREAK, 1),
                           (O.POP_FOREACH, None), (O.POP_LOOP, None), (O.RETURN, 1)], "outer"),
                ("raise", [(O.PUSH_TRY, "h"), *inner, (O.CONST, ValueError), (O.RAISE, 1),
                           (O.POP_FOREACH, None), (O.CLEAR_TRY, None), (O.LABEL, "h"),
                           (O.CONST, "caught"), (O.POP_TRY, None), (O.RETURN, 1)], "caught")]:
            with self.subTest(name):
                it = Iterable()
                self.assertEqual(run(rows, IT, it=it), want)
                ref, = it.iterators
                self.assertIsNone(ref())

    def test_asynchronous_iteration_is_preferred(self):
        both = Both()
        run(foreach([(O.CONST, 0), (O.BREAK, 1)]), IT, it=both)
        self.assertEqual(both.asked, ["aiter"])

    def test_iterator_errors(self):
        class Bad:
            def __iter__(self):
                raise KeyError("no iterator")

        for value, exc in [(3, TypeError), (Bad(), KeyError)]:
            with self.subTest(value=value):
                with self.assertRaises(exc):
                    run(foreach([(O.CONST, 0), (O.BREAK, 1)]), IT, it=value)

    def test_region_errors(self):
        for rows, message in [
                ([(O.PUSH_FOREACH, None), (O.CONST, 0), (O.BREAK, 1), (O.POP_FOREACH, None)],
                 "PUSH_FOREACH: missing iterable"),
                ([(O.CLEAR_FOREACH, None)], "CLEAR_FOREACH: top is not a FOREACH region"),
                ([(O.CONST, ()), (O.PUSH_FOREACH, None), (O.CLEAR_FOREACH, None),
                  (O.POP_FOREACH, None)], "POP_FOREACH pop underrun")]:
            with self.subTest(message=message):
                with self.assertRaisesRegex(RuntimeError, "^%s$" % message):
                    run(rows + [(O.RETURN, 1)])

    def test_regions_leak_nothing(self):
        for name, rows, bindings in [
                ("foreach", foreach([(O.CONST, 0), (O.BREAK, 1)]), {"it": [1, 2]}),
                ("ns", [(O.CONST, 1), (O.CONST, 2), (O.PUSH_NS, (INNER, ("a", "b"))),
                        (O.VAR, "a"), (O.POP_NS, None), (O.RETURN, 1)], {}),
                ("collect", [(O.PUSH_COLLECT, INNER), (O.CONST, 1), (O.VAR_STORE, "a"),
                             (O.POP_COLLECT, None), (O.RETURN, 1)], {})]:
            expr = expression(rows, IT, **bindings)
            with self.subTest(name):
                self.assertNoLeak(lambda: drive(expr()), repeat=2000)

    def test_failing_pushes_and_pops_leak_nothing(self):
        class Bad:
            def __iter__(self):
                raise KeyError("no iterator")

        for name, rows, bindings in [
                ("foreach, no iterator", foreach([(O.CONST, 0), (O.BREAK, 1)]), {"it": Bad()}),
                ("foreach, not iterable", foreach([(O.CONST, 0), (O.BREAK, 1)]), {"it": 3}),
                ("foreach, pop underrun",
                 foreach([(O.CLEAR_FOREACH, None)]), {"it": [1]}),
                ("ns, store refused", [(O.CONST, [1]), (O.PUSH_NS, (INNER, ("zz",))),
                                       (O.POP_NS, None), (O.RETURN, 1)], {}),
                ("ns, bad names", [(O.PUSH_NS, (INNER, ["a"])), (O.POP_NS, None),
                                   (O.RETURN, 1)], {}),
                ("collect, bad spec", [(O.PUSH_COLLECT, "no spec"), (O.POP_COLLECT, None),
                                       (O.RETURN, 1)], {})]:
            expr = expression(rows, IT, **bindings)

            def once():
                try:
                    drive(expr())
                except (KeyError, TypeError, RuntimeError, NameError):
                    pass
                else:
                    self.fail("no error")
            with self.subTest(name):
                self.assertNoLeak(once, repeat=2000)


if __name__ == "__main__":
    unittest.main()
