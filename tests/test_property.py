"""The language's property: a subclass of the built-in property whose
evaluator-callable accessors are wrapped in demand, so that attribute access
runs them to completion."""

import builtins
import unittest

import qelvani.lib as lib
from tests.qelasm import O, expression
from tests.support import LeakCheck


def returning(value):
    return expression([(O.CONST, value), (O.RETURN, 1)])


class PropertyTest(unittest.TestCase):
    def test_published_under_two_names(self):
        self.assertIs(lib.property, lib.QelProperty)
        self.assertTrue(issubclass(lib.property, builtins.property))
        self.assertEqual(lib.property.__module__ + "." + lib.property.__name__, "qelvani.lib.property")

    def test_accessors(self):
        expr = returning(1)
        d = lib.demand(expr)

        def host(self):
            return "host"
        cases = [
            ("compiled", expr, lib.demand, expr),
            ("already a demand", d, None, d),
            ("host", host, None, host),
        ]
        for label, value, kind, inner in cases:
            for slot in ("fget", "fset", "fdel"):
                with self.subTest(label, slot=slot):
                    got = getattr(lib.property(**{slot: value}), slot)
                    if kind is None:
                        self.assertIs(got, inner)
                    else:
                        self.assertIs(type(got), kind)
                        self.assertIs(got.__wrapped__, inner)
        p = lib.property(expr, None, expr)
        self.assertIsNone(p.fset)
        self.assertIs(p.fget.__wrapped__, expr)
        self.assertIs(p.fdel.__wrapped__, expr)

    def test_attribute_access_runs_the_accessors(self):
        log = []

        def get(self):
            return ("got", self)

        def set_(self, value):
            log.append(("set", value))

        def delete(self):
            log.append("del")

        class C:
            x = lib.property(lib.demand(get), lib.demand(set_), lib.demand(delete))
        inst = C()
        self.assertEqual(inst.x, ("got", inst))
        inst.x = 5
        del inst.x
        self.assertEqual(log, [("set", 5), "del"])

        class Compiled:
            y = lib.property(returning("compiled"))
        with self.assertRaisesRegex(TypeError, "Expression takes no arguments"):
            Compiled().y

    def test_repr(self):
        def named(self):
            pass
        p = lib.property(named)
        self.assertEqual(repr(p), "<qelvani property 'named' at 0x%x>" % id(p))
        for value in (None, returning(1)):
            with self.subTest(fget=value):
                p = lib.property(value)
                self.assertEqual(repr(p), "<qelvani property object at 0x%x>" % id(p))
        p = lib.property(lib.demand(named))
        self.assertEqual(repr(p), "<qelvani property 'named' at 0x%x>" % id(p))

    def test_doc(self):
        def documented(self):
            """getter doc"""
        self.assertEqual(lib.property(documented).__doc__, "getter doc")
        self.assertEqual(lib.property(lib.demand(documented)).__doc__, "getter doc")
        self.assertEqual(lib.property(documented, doc="given").__doc__, "given")
        self.assertEqual(lib.property(doc="only").__doc__, "only")
        self.assertIsNone(lib.property().__doc__)
        # doc=None is passed on: the base then takes the getter's doc.
        self.assertEqual(lib.property(documented, doc=None).__doc__, "getter doc")
        p = lib.property()
        p.__doc__ = "written"
        self.assertEqual(p.__doc__, "written")

    def test_bad_arguments(self):
        for args, kwargs in [((1, 2, 3, 4, 5), {}), ((), {"other": 1})]:
            with self.subTest(args=args, kwargs=kwargs), self.assertRaises(TypeError):
                lib.property(*args, **kwargs)

    def test_subclass_and_copy_methods(self):
        class Sub(lib.property):
            pass
        s = Sub(returning(1))
        self.assertIs(type(s.fget), lib.demand)
        p = lib.property(returning(1))
        g = p.getter(returning(2))
        self.assertIs(type(g), lib.property)
        self.assertIs(type(g.fget), lib.demand)


class LeakTest(LeakCheck, unittest.TestCase):
    def test_no_leaks(self):
        expr = returning(1)
        self.assertNoLeak(lambda: lib.property(expr, expr, doc="d"))
        p = lib.property(expr)
        self.assertNoLeak(lambda: repr(p))


if __name__ == "__main__":
    unittest.main()
