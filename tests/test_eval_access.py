"""The access opcodes (variables, attributes, items and DEREF) run through
Expression and Coroutine: the results of each family and action, the errors
they raise and what they leave on the stack, the inline caches across runs of
one Code, and the same programs built without cache slots."""

import builtins
import sys
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, drive, namespace, run, spec
from tests.support import LeakCheck

S = spec(local=("x", "y", "z"))


def opcount(name, count):
    """The OPCOUNT operand: the operator above a count of right operands."""
    return (lib.Operand[name] << 8) | count


ADD1 = opcount("ADD", 1)


def ret(*rows, n=1):
    return [*rows, (O.RETURN, n)]


def both(testcase, rows, nspec=S):
    """Runs a program built with and without cache slots; both outcomes must
    agree, and the common one is returned: ("value", v) or ("raise", type,
    message). `rows` may be a function making the rows, so that each run gets
    fresh constants when the program changes them."""
    outcomes = []
    for cache in (True, False):
        program = rows() if callable(rows) else rows
        try:
            outcomes.append(("value", run(program, nspec, cache=cache)))
        except Exception as exc:  # the outcome is what is compared
            outcomes.append(("raise", type(exc), str(exc)))
    testcase.assertEqual(outcomes[0], outcomes[1])
    return outcomes[0]


def expect_raises(testcase, cases):
    """Runs each (label, rows, exception class, message or None) case through
    both() and checks that it raises that class with that message."""
    for label, rows, exc, message in cases:
        with testcase.subTest(label):
            outcome = both(testcase, rows)
            testcase.assertEqual(outcome[:2], ("raise", exc))
            if message is not None:
                testcase.assertEqual(outcome[2], message)


class Plain:
    """Instances keep their attributes in inline values."""

    def __init__(self, **kw):
        for k, v in kw.items():
            setattr(self, k, v)


class Slotted:
    """Attributes live in member slots."""

    __slots__ = ("a", "b")

    def __init__(self, a=None, b=None):
        if a is not None:
            self.a = a
        if b is not None:
            self.b = b


class WithProperty:
    @property
    def a(self):
        return "property"


class Dynamic:
    def __getattr__(self, name):
        return "dyn-" + name


class Table:
    """A mapping that records the operations it sees."""

    def __init__(self):
        self.log = []
        self.data = {}

    def __getitem__(self, k):
        self.log.append(("get", k))
        return self.data[k]

    def __setitem__(self, k, v):
        self.log.append(("set", k, v))
        self.data[k] = v

    def __delitem__(self, k):
        self.log.append(("del", k))
        del self.data[k]


def _fresh(arg):
    """A copy of an operand whose lists may be changed by the program."""
    if isinstance(arg, list):
        return list(arg)
    if isinstance(arg, tuple):
        return tuple(_fresh(a) for a in arg)
    return arg


class VariableTest(unittest.TestCase):
    def test_var_family(self):
        cases = [
            ("store, load", ret((O.CONST, 5), (O.VAR_STORE, "x"), (O.VAR, "x")), 5),
            ("store const", ret((O.VAR_STORE_CONST, ("x", "c")), (O.VAR, "x")), "c"),
            ("var2 order", ret((O.VAR_STORE_CONST, ("x", 1)), (O.VAR_STORE_CONST, ("y", 2)),
                               (O.VAR2, ("x", "y")), n=2), (1, 2)),
            ("var3 order", ret((O.VAR_STORE_CONST, ("x", 1)), (O.VAR_STORE_CONST, ("y", 2)),
                               (O.VAR_STORE_CONST, ("z", 3)), (O.VAR3, ("z", "x", "y")), n=3),
             (3, 1, 2)),
            ("var4", ret((O.VAR_STORE_CONST, ("x", 1)), (O.VAR4, ("x", "x", "x", "x")), n=4),
             (1, 1, 1, 1)),
            ("inplace", ret((O.VAR_STORE_CONST, ("x", 10)), (O.CONST, 5),
                            (O.VAR_INPLACE, (lib.Operand.SUBTRACT, "x")), (O.VAR, "x")), 5),
            ("inplace const", ret((O.VAR_STORE_CONST, ("x", [1])),
                                  (O.VAR_INPLACE_CONST, (lib.Operand.ADD, "x", (2,))),
                                  (O.VAR, "x")), [1, 2]),
            ("take", ret((O.VAR_STORE_CONST, ("x", 7)), (O.VAR_TAKE, "x")), 7),
            ("format", ret((O.VAR_STORE_CONST, ("x", 3.5)), (O.VAR_FORMAT, "x")), "3.5"),
            ("format const", ret((O.VAR_STORE_CONST, ("x", 3.5)),
                                 (O.VAR_FORMAT_CONST, ("x", "08.3f"))), "0003.500"),
            ("return var", [(O.VAR_STORE_CONST, ("x", "r")), (O.RETURN_VAR, "x")], "r"),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(both(self, lambda: [(op, _fresh(arg)) for op, arg in rows]),
                                 ("value", expected))

    def test_take_clears_and_clear_empties(self):
        for op in (O.VAR_TAKE, O.VAR_CLEAR):
            with self.subTest(op.name):
                rows = [(O.VAR_STORE_CONST, ("x", 7)), (op, "x"), (O.VAR, "x"), (O.RETURN, 1)]
                outcome = both(self, rows)
                self.assertEqual(outcome[:2], ("raise", NameError))

    def test_ref_sees_stores_both_ways(self):
        # A Ref of a raw local: a later store to the name is seen through it,
        # and a store through it is seen by VAR.
        ns = namespace(S)
        rows = ret((O.VAR_STORE_CONST, ("x", 1)), (O.VAR_REF, "x"), (O.VAR_STORE, "y"),
                   (O.VAR_STORE_CONST, ("x", 2)), (O.VAR, "y"))
        ref = run(rows, ns=ns)
        self.assertIsInstance(ref, lib.Ref)
        self.assertEqual(ref.deref(), 2)
        ref.store(3)
        self.assertEqual(run(ret((O.VAR, "x")), ns=ns), 3)

    def test_bind_aliases_a_ref(self):
        cell = lib.Ref("cell", 41)
        ns = namespace(S)
        self.assertEqual(run(ret((O.CONST, cell), (O.VAR_BIND, "x"), (O.VAR, "x")), ns=ns), 41)
        run([(O.VAR_STORE_CONST, ("x", 42)), (O.RETURN_CONST, None)], ns=ns)
        self.assertEqual(cell.deref(), 42)

    def test_module_namespace_builtins(self):
        mod = lib.ModuleNamespace("m", builtins.__dict__)
        self.assertIs(run(ret((O.VAR, "len")), ns=mod), len)
        with self.assertRaisesRegex(NameError, "No such reference: len"):
            run(ret((O.VAR_TAKE, "len")), ns=mod)

    def test_errors(self):
        cases = [
            ("unbound name", ret((O.VAR, "nope")), NameError, "No such reference: nope"),
            ("var3 second unbound", [(O.VAR_STORE_CONST, ("x", 1)), (O.VAR3, ("x", "nope", "x")),
                                     (O.RETURN, 0)], NameError, "No such reference: nope"),
            ("bind non-ref", [(O.CONST, 5), (O.VAR_BIND, "x"), (O.RETURN_CONST, None)],
             TypeError, "namespace binding must be a ref, not: 5"),
            ("inplace unbound", [(O.CONST, 1), (O.VAR_INPLACE, (lib.Operand.ADD, "nope")),
                                 (O.RETURN, 1)], NameError, "No such reference: nope"),
            ("inplace operator", [(O.VAR_STORE_CONST, ("x", "s")), (O.CONST, 1),
                                  (O.VAR_INPLACE, (lib.Operand.ADD, "x")), (O.RETURN, 0)],
             TypeError, None),
            ("next count", [(O.VAR_NEXT, ("x", 3)), (O.RETURN_CONST, None)], ValueError,
             "VAR_NEXT arg must be 1 or 2, got 3"),
            ("store underrun", [(O.VAR_STORE, "x"), (O.RETURN_CONST, None)], RuntimeError,
             "stack pop underrun"),
        ]
        expect_raises(self, cases)


class AttributeTest(unittest.TestCase):
    def test_attribute_actions(self):
        def obj_rows(obj, *rows, n=1):
            return ret((O.CONST, obj), (O.VAR_STORE, "x"), *rows, n=n)

        cases = [
            ("var attr plain", lambda: obj_rows(Plain(a=1), (O.VAR_ATTR, ("x", "a"))), 1),
            ("var attr slotted", lambda: obj_rows(Slotted(a=2), (O.VAR_ATTR, ("x", "a"))), 2),
            ("var attr property", lambda: obj_rows(WithProperty(), (O.VAR_ATTR, ("x", "a"))),
             "property"),
            ("var attr getattr", lambda: obj_rows(Dynamic(), (O.VAR_ATTR, ("x", "q"))), "dyn-q"),
            ("var attr class", lambda: obj_rows(Plain, (O.VAR_ATTR, ("x", "__name__"))), "Plain"),
            ("store then load", lambda: obj_rows(Plain(a=1), (O.CONST, 9),
                                                 (O.VAR_ATTR_STORE, ("x", "a")),
                                                 (O.VAR_ATTR, ("x", "a"))), 9),
            ("store new attribute", lambda: obj_rows(Plain(a=1), (O.CONST, 9),
                                                     (O.VAR_ATTR_STORE, ("x", "b")),
                                                     (O.VAR_ATTR, ("x", "b"))), 9),
            ("store empty member", lambda: obj_rows(Slotted(), (O.CONST, 4),
                                                    (O.VAR_ATTR_STORE, ("x", "b")),
                                                    (O.VAR_ATTR, ("x", "b"))), 4),
            ("take", lambda: obj_rows(Plain(a=3), (O.VAR_ATTR_TAKE, ("x", "a"))), 3),
            ("inplace 2", lambda: obj_rows(Plain(a=1), (O.CONST2, (2, 3)),
                                           (O.VAR_ATTR_INPLACE, (opcount("ADD", 2), "x", "a")),
                                           (O.VAR_ATTR, ("x", "a"))), 6),
            ("inplace member", lambda: obj_rows(Slotted(a=[1]), (O.CONST, (2,)),
                                                (O.VAR_ATTR_INPLACE, (opcount("ADD", 1), "x", "a")),
                                                (O.VAR_ATTR, ("x", "a"))), [1, 2]),
            ("inplace 0", lambda: obj_rows(Plain(a=5), (O.CONST, "m"),
                                           (O.VAR_ATTR_INPLACE, (opcount("ADD", 0), "x", "a")),
                                           (O.VAR_ATTR, ("x", "a")), n=2), ("m", 5)),
            ("fast attr", lambda: ret((O.CONST, Plain(a=8)), (O.FAST_STORE, 0),
                                      (O.FAST_ATTR, (0, "a"))), 8),
            ("fast attr store", lambda: ret((O.CONST, Slotted()), (O.FAST_STORE, 0), (O.CONST, 1),
                                            (O.FAST_ATTR_STORE, (0, "a")), (O.FAST_ATTR, (0, "a"))),
             1),
            ("fast attr inplace", lambda: ret((O.CONST, Plain(a=1)), (O.FAST_STORE, 0),
                                              (O.CONST, 10),
                                              (O.FAST_ATTR_INPLACE, (opcount("MULTIPLY", 1), 0, "a")),
                                              (O.FAST_ATTR, (0, "a"))), 10),
            ("stack attr", lambda: ret((O.CONST, Plain(a=6)), (O.ATTR, "a")), 6),
            ("stack attr store", lambda: ret((O.CONST, Plain(a=6)), (O.VAR_STORE, "x"),
                                             (O.VAR, "x"), (O.CONST, 7), (O.ATTR_STORE, "a"),
                                             (O.VAR_ATTR, ("x", "a"))), 7),
            ("stack attr inplace", lambda: ret((O.CONST, Plain(a=6)), (O.VAR_STORE, "x"),
                                               (O.VAR, "x"), (O.CONST, 1),
                                               (O.ATTR_INPLACE, (opcount("SUBTRACT", 1), "a")),
                                               (O.VAR_ATTR, ("x", "a"))), 5),
            ("stack attr take", lambda: ret((O.CONST, Plain(a=6)), (O.ATTR_TAKE, "a")), 6),
        ]
        for label, make, expected in cases:
            with self.subTest(label):
                self.assertEqual(both(self, make), ("value", expected))

    def test_take_and_clear_delete(self):
        for label, rows in [("take", [(O.VAR_ATTR_TAKE, ("x", "a")), (O.POP, 1)]),
                            ("clear", [(O.VAR_ATTR_CLEAR, ("x", "a"))]),
                            ("fast take", [(O.FAST_ATTR_TAKE, (0, "a")), (O.POP, 1)]),
                            ("fast clear", [(O.FAST_ATTR_CLEAR, (0, "a"))]),
                            ("stack take", [(O.VAR, "x"), (O.ATTR_TAKE, "a"), (O.POP, 1)]),
                            ("stack clear", [(O.VAR, "x"), (O.ATTR_CLEAR, "a")])]:
            for cache in (True, False):
                with self.subTest(label, cache=cache):
                    obj = Plain(a=1)
                    run([(O.CONST, obj), (O.VAR_STORE, "x"), *rows, (O.RETURN_CONST, None)], S,
                        cache=cache)
                    self.assertFalse(hasattr(obj, "a"))

    def test_refs(self):
        obj = Plain(a=1)
        for label, rows in [("var", [(O.VAR_ATTR_REF, ("x", "a"))]),
                            ("fast", [(O.FAST_ATTR_REF, (0, "a"))]),
                            ("stack", [(O.VAR, "x"), (O.ATTR_REF, "a")])]:
            with self.subTest(label):
                ref = run([(O.CONST, obj), (O.VAR_STORE, "x"), *rows, (O.RETURN, 1)], S)
                self.assertIsInstance(ref, lib.AttributeRef)
                self.assertEqual(ref.name, "a")
                ref.store(2)
                self.assertEqual(obj.a, 2)

    def test_attribute_error(self):
        self.assertEqual(both(self, ret((O.CONST, Plain()), (O.ATTR, "zz")))[:2],
                         ("raise", AttributeError))


class FieldCacheTest(unittest.TestCase):
    """One Code run many times over changing objects: whatever the FIELD slot
    holds, every run gives the host's answer."""

    def run_code(self, c, obj):
        ns = namespace(S)
        ns.store("x", obj)
        return drive(lib.Expression(c, ns)())

    def test_class_change_and_deleted_attribute(self):
        load = code(ret((O.VAR_ATTR, ("x", "a"))), S)

        class K:
            pass

        k = K()
        k.a = 1
        self.assertEqual(self.run_code(load, k), 1)
        self.assertEqual(self.run_code(load, k), 1)
        K.extra = 5  # the version tag changes: a miss that resolves again
        k.a = 2
        self.assertEqual(self.run_code(load, k), 2)
        del k.a
        with self.assertRaises(AttributeError):
            self.run_code(load, k)
        K.a = property(lambda self: "prop")
        k.__dict__["a"] = "shadowed"
        self.assertEqual(self.run_code(load, k), "prop")

    def test_many_types_through_one_site(self):
        load = code(ret((O.VAR_ATTR, ("x", "a"))), S)
        store = code([(O.VAR, "y"), (O.VAR_ATTR_STORE, ("x", "a")), (O.RETURN_CONST, None)], S)
        classes = [type("C%d" % i, (), {}) for i in range(12)] + [Slotted, Plain]
        for round_ in range(3):
            for cls in classes:
                obj = cls()
                ns = namespace(S)
                ns.store("x", obj)
                ns.store("y", (round_, cls.__name__))
                drive(lib.Expression(store, ns)())
                self.assertEqual(obj.a, (round_, cls.__name__))
                self.assertEqual(self.run_code(load, obj), (round_, cls.__name__))

    def test_class_attribute_whose_type_gains_a_setter(self):
        # An instance value shadowing a non-data descriptor: giving the
        # descriptor's own class a __set__ leaves the owner's version tag
        # alone, yet the descriptor then decides the attribute.
        load = code(ret((O.VAR_ATTR, ("x", "a"))), S)
        store = code([(O.CONST, "stored"), (O.VAR_ATTR_STORE, ("x", "a")),
                      (O.RETURN_CONST, None)], S)
        inplace = code([(O.CONST, "+"), (O.VAR_ATTR_INPLACE, (ADD1, "x", "a")),
                        (O.RETURN_CONST, None)], S)
        seen = []

        class Desc:
            def __get__(self, obj, owner=None):
                return "descriptor"

        class Owner:
            a = Desc()

        obj = Owner()
        obj.__dict__["a"] = "instance"
        self.assertEqual(self.run_code(load, obj), "instance")
        self.run_code(store, obj)
        self.run_code(inplace, obj)
        self.assertEqual(obj.__dict__["a"], "stored+")
        Desc.__set__ = lambda self, o, v: seen.append(v)
        try:
            self.assertEqual(self.run_code(load, obj), "descriptor")
            self.run_code(store, obj)
            self.run_code(inplace, obj)
        finally:
            del Desc.__set__
        self.assertEqual(seen, ["stored", "descriptor+"])
        self.assertEqual(obj.__dict__["a"], "stored+")

    def test_store_with_materialised_dict(self):
        # Once an instance's __dict__ exists, stores must be seen through it.
        store = code([(O.VAR, "y"), (O.VAR_ATTR_STORE, ("x", "a")), (O.RETURN_CONST, None)], S)
        for _ in range(3):
            obj = Plain(a=1)
            d = obj.__dict__
            ns = namespace(S)
            ns.store("x", obj)
            ns.store("y", 2)
            drive(lib.Expression(store, ns)())
            self.assertEqual(d["a"], 2)
            self.assertEqual(obj.a, 2)


class ItemTest(unittest.TestCase):
    def test_item_loads(self):
        d, l, t = {"k": 1, 2: "two"}, [10, 20, 30], (7, 8)
        cases = [
            ("item dict", ret((O.CONST, d), (O.CONST, "k"), (O.ITEM, None)), 1),
            ("item list negative", ret((O.CONST, l), (O.CONST, -1), (O.ITEM, None)), 30),
            ("item tuple", ret((O.CONST, t), (O.CONST, 1), (O.ITEM, None)), 8),
            ("item slice", ret((O.CONST, l), (O.CONST, slice(1, None)), (O.ITEM, None)), [20, 30]),
            ("item big int key", ret((O.CONST, {2 ** 70: "big"}), (O.CONST, 2 ** 70),
                                     (O.ITEM, None)), "big"),
            ("item str", ret((O.CONST, "abc"), (O.CONST, 1), (O.ITEM, None)), "b"),
            ("item const", ret((O.CONST, d), (O.ITEM_CONST, 2)), "two"),
            ("item var", ret((O.VAR_STORE_CONST, ("x", "k")), (O.CONST, d), (O.ITEM_VAR, "x")), 1),
            ("var item", ret((O.VAR_STORE_CONST, ("x", l)), (O.CONST, 0), (O.VAR_ITEM, "x")), 10),
            ("var item const", ret((O.VAR_STORE_CONST, ("x", t)), (O.VAR_ITEM_CONST, ("x", 0))), 7),
            ("var item var", ret((O.VAR_STORE_CONST, ("x", d)), (O.VAR_STORE_CONST, ("y", "k")),
                                 (O.VAR_ITEM_VAR, ("x", "y"))), 1),
            ("fast item", ret((O.CONST, l), (O.FAST_STORE, 0), (O.CONST, 1), (O.FAST_ITEM, 0)), 20),
            ("item fast", ret((O.CONST, 2), (O.FAST_STORE, 1), (O.CONST, l), (O.ITEM_FAST, 1)), 30),
            ("fast item const", ret((O.CONST, d), (O.FAST_STORE, 0),
                                    (O.FAST_ITEM_CONST, (0, "k"))), 1),
            ("fast item fast", ret((O.CONST, d), (O.FAST_STORE, 0), (O.CONST, 2), (O.FAST_STORE, 1),
                                   (O.FAST_ITEM_FAST, (0, 1))), "two"),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(both(self, rows), ("value", expected))

    def test_item_stores_and_inplace(self):
        # Each program builds a fresh container in x and returns it.
        def prog(container, *rows):
            return ret((O.CONST, container), (O.VAR_STORE, "x"), *rows, (O.VAR, "x"))

        cases = [
            ("item store", lambda: prog({}, (O.VAR, "x"), (O.CONST2, ("k", 1)),
                                        (O.ITEM_STORE, None)), {"k": 1}),
            ("item store list", lambda: prog([0, 0], (O.VAR, "x"), (O.CONST2, (-1, 5)),
                                             (O.ITEM_STORE, None)), [0, 5]),
            ("item store const", lambda: prog({}, (O.VAR, "x"), (O.CONST, "k"),
                                              (O.ITEM_STORE_CONST, 3)), {"k": 3}),
            ("item const store", lambda: prog({}, (O.VAR, "x"), (O.CONST, 4),
                                              (O.ITEM_CONST_STORE, "k")), {"k": 4}),
            ("item const store const", lambda: prog({}, (O.VAR, "x"),
                                                    (O.ITEM_CONST_STORE_CONST, ("k", 5))),
             {"k": 5}),
            ("item store var", lambda: prog({}, (O.VAR_STORE_CONST, ("y", 6)), (O.VAR, "x"),
                                            (O.CONST, "k"), (O.ITEM_STORE_VAR, "y")), {"k": 6}),
            ("var item store", lambda: prog({}, (O.CONST2, ("k", 7)), (O.VAR_ITEM_STORE, "x")),
             {"k": 7}),
            ("var item const store var", lambda: prog({}, (O.VAR_STORE_CONST, ("y", 8)),
                                                      (O.VAR_ITEM_CONST_STORE_VAR, ("x", "k", "y"))),
             {"k": 8}),
            ("var item var store const", lambda: prog({}, (O.VAR_STORE_CONST, ("y", "k")),
                                                      (O.VAR_ITEM_VAR_STORE_CONST, ("x", "y", 9))),
             {"k": 9}),
            ("fast item const store fast", lambda: ret((O.CONST, {}), (O.FAST_STORE, 0),
                                                       (O.CONST, 1), (O.FAST_STORE, 1),
                                                       (O.FAST_ITEM_CONST_STORE_FAST, (0, "k", 1)),
                                                       (O.FAST, 0)), {"k": 1}),
            ("item const store fast", lambda: ret((O.CONST, 2), (O.FAST_STORE, 1), (O.CONST, {}),
                                                  (O.FAST_STORE, 0), (O.FAST, 0),
                                                  (O.ITEM_CONST_STORE_FAST, ("k", 1)), (O.FAST, 0)),
             {"k": 2}),
            ("item inplace 1", lambda: prog([1, 2], (O.VAR, "x"), (O.CONST2, (0, 10)),
                                            (O.ITEM_INPLACE, ADD1)), [11, 2]),
            ("item inplace 2 folds in order", lambda: prog({"k": 100}, (O.VAR, "x"),
                                                           (O.CONST3, ("k", 10, 3)),
                                                           (O.ITEM_INPLACE, opcount("SUBTRACT", 2))),
             {"k": 87}),
            ("item inplace const", lambda: prog({"k": "a"}, (O.VAR, "x"), (O.CONST, "k"),
                                                (O.ITEM_INPLACE_CONST, (lib.Operand.ADD, "b"))),
             {"k": "ab"}),
            ("item const inplace", lambda: prog({"k": 2}, (O.VAR, "x"), (O.CONST, 5),
                                                (O.ITEM_CONST_INPLACE, (opcount("MULTIPLY", 1),
                                                                        "k"))), {"k": 10}),
            ("var item const inplace const", lambda: prog(
                {"k": 2.5}, (O.VAR_ITEM_CONST_INPLACE_CONST, (lib.Operand.ADD, "x", "k", 0.5))),
             {"k": 3.0}),
            ("fast item fast inplace", lambda: ret((O.CONST, [1, 2]), (O.FAST_STORE, 0),
                                                   (O.CONST, 1), (O.FAST_STORE, 1), (O.CONST, 5),
                                                   (O.FAST_ITEM_FAST_INPLACE, (ADD1, 0, 1)),
                                                   (O.FAST, 0)), [1, 7]),
        ]
        for label, make, expected in cases:
            with self.subTest(label):
                self.assertEqual(both(self, make), ("value", expected))

    def test_clear_take_ref(self):
        for label, rows, key in [
            ("item clear", [(O.VAR, "x"), (O.CONST, "k"), (O.ITEM_CLEAR, None)], None),
            ("item const clear", [(O.VAR, "x"), (O.ITEM_CONST_CLEAR, "k")], None),
            ("var item const clear", [(O.VAR_ITEM_CONST_CLEAR, ("x", "k"))], None),
            ("item take", [(O.VAR, "x"), (O.CONST, "k"), (O.ITEM_TAKE, None), (O.POP, 1)], None),
            ("var item take", [(O.CONST, "k"), (O.VAR_ITEM_TAKE, "x"), (O.POP, 1)], None),
            ("fast item const take", [(O.FAST_ITEM_CONST_TAKE, (0, "k")), (O.POP, 1)], None),
        ]:
            with self.subTest(label):
                d = {"k": 1, "j": 2}
                run([(O.CONST, d), (O.VAR_STORE, "x"), *rows, (O.RETURN_CONST, None)], S)
                self.assertEqual(d, {"j": 2})
        for label, rows in [("item ref", [(O.VAR, "x"), (O.CONST, "k"), (O.ITEM_REF, None)]),
                            ("item const ref", [(O.VAR, "x"), (O.ITEM_CONST_REF, "k")]),
                            ("var item ref", [(O.CONST, "k"), (O.VAR_ITEM_REF, "x")]),
                            ("fast item fast ref", [(O.CONST, "k"), (O.FAST_STORE, 1),
                                                    (O.FAST_ITEM_FAST_REF, (0, 1))])]:
            with self.subTest(label):
                d = {"k": 1}
                ref = run([(O.CONST, d), (O.VAR_STORE, "x"), *rows, (O.RETURN, 1)], S)
                self.assertIsInstance(ref, lib.ItemRef)
                self.assertEqual(ref.name, lib.ItemRef(None, d, "k").name)
                ref.store(5)
                self.assertEqual(d["k"], 5)

    def test_protocol_order_and_held_operands(self):
        t = Table()
        t.data["k"] = 1
        run(ret((O.CONST, t), (O.VAR_STORE, "x"), (O.VAR, "x"), (O.CONST3, ("k", 2, 3)),
                (O.ITEM_INPLACE, opcount("ADD", 2)), (O.CONST, None)), S)
        self.assertEqual(t.log, [("get", "k"), ("set", "k", 6)])

    def test_errors_and_what_stays(self):
        cases = [
            ("missing key", ret((O.CONST, {}), (O.CONST, "k"), (O.ITEM, None)), KeyError),
            ("list index", ret((O.CONST, [1]), (O.CONST, 5), (O.ITEM, None)), IndexError),
            ("tuple store", [(O.CONST, (1,)), (O.CONST2, (0, 1)), (O.ITEM_STORE, None),
                             (O.RETURN_CONST, None)], TypeError),
            ("take from tuple", ret((O.VAR_STORE_CONST, ("x", (1, 2))), (O.CONST, 0),
                                    (O.VAR_ITEM_TAKE, "x")), TypeError),
            ("store underrun", [(O.CONST, 1), (O.ITEM_STORE, None), (O.RETURN_CONST, None)],
             RuntimeError),
            ("unhashable", ret((O.CONST, {}), (O.CONST, []), (O.ITEM, None)), TypeError),
        ]
        for label, rows, exc in cases:
            with self.subTest(label):
                self.assertEqual(both(self, rows)[:2], ("raise", exc))

    def test_item_var_selects_per_run_without_a_slot(self):
        # ITEM_VAR has no cache slot: each run selects the body of its own
        # container type.
        c = code(ret((O.VAR, "x"), (O.ITEM_VAR, "y")), S)
        for container, key, expected in [({1: "d"}, 1, "d"), (["a", "l"], 1, "l"),
                                         (("a", "t"), -1, "t"), ({1: "d"}, 1, "d")]:
            ns = namespace(S)
            ns.store("x", container)
            ns.store("y", key)
            with self.subTest(container=container):
                self.assertEqual(drive(lib.Expression(c, ns)()), expected)

    def test_one_site_over_changing_containers(self):
        # One ITEM slot sees dicts, lists, tuples and a custom mapping in turn,
        # far past the miss and run-count limits.
        for cache in (True, False):
            c = code(ret((O.VAR, "x"), (O.VAR, "y"), (O.ITEM, None)), S, cache=cache)
            store = code([(O.VAR, "x"), (O.VAR, "y"), (O.CONST, "v"), (O.ITEM_STORE, None),
                          (O.RETURN_CONST, None)], S, cache=cache)
            t = Table()
            t.data[0] = "table"
            inputs = [({0: "dict"}, 0, "dict"), (["list"], 0, "list"), (("tuple",), 0, "tuple"),
                      (t, 0, "table"), (["a", "b"], -1, "b"), ("s", 0, "s")]
            for i in range(600):
                container, key, expected = inputs[i % len(inputs) if i < 300 else i % 2]
                ns = namespace(S)
                ns.store("x", container)
                ns.store("y", key)
                with self.subTest(i=i, cache=cache):
                    self.assertEqual(drive(lib.Expression(c, ns)()), expected)
                if isinstance(container, (dict, list)):
                    drive(lib.Expression(store, ns)())
                    self.assertEqual(container[key], "v")
                    container[key] = expected


class FastTest(unittest.TestCase):
    def test_fast_family(self):
        cases = [
            ("store load", ret((O.CONST, 1), (O.FAST_STORE, 0), (O.FAST, 0)), 1),
            ("store const", ret((O.FAST_STORE_CONST, (2, "c")), (O.FAST, 2)), "c"),
            ("fast3 order", ret((O.CONST3, (1, 2, 3)), (O.FAST_STORE, 2), (O.FAST_STORE, 1),
                                (O.FAST_STORE, 0), (O.FAST3, (2, 0, 1)), n=3), (3, 1, 2)),
            ("fast4", ret((O.CONST, 9), (O.FAST_STORE, 0), (O.FAST4, (0, 0, 0, 0)), n=4),
             (9, 9, 9, 9)),
            ("take", ret((O.CONST, 1), (O.FAST_STORE, 0), (O.FAST_TAKE, 0)), 1),
            ("inplace", ret((O.CONST, 1), (O.FAST_STORE, 0), (O.CONST, 2),
                            (O.FAST_INPLACE, (lib.Operand.BIT_LEFT, 0)), (O.FAST, 0)), 4),
            ("inplace const", ret((O.CONST, 7), (O.FAST_STORE, 0),
                                  (O.FAST_INPLACE_CONST, (lib.Operand.MODULO, 0, 4)), (O.FAST, 0)),
             3),
            ("format", ret((O.CONST, 255), (O.FAST_STORE, 0), (O.FAST_FORMAT_CONST, (0, "x"))),
             "ff"),
            ("format plain", ret((O.CONST, 1.5), (O.FAST_STORE, 0), (O.FAST_FORMAT, 0)), "1.5"),
            ("return fast", [(O.CONST, "r"), (O.FAST_STORE, 1), (O.RETURN_FAST, 1)], "r"),
            ("ref then store", ret((O.CONST, 1), (O.FAST_STORE, 0), (O.FAST_REF, 0),
                                   (O.FAST_STORE, 1), (O.CONST, 2), (O.FAST_STORE, 0),
                                   (O.FAST, 1), (O.DEREF, None)), 2),
            ("bind", ret((O.CONST, lib.Ref("r", 5)), (O.FAST_BIND, 0), (O.FAST, 0)), 5),
            ("constant ref", ret((O.CONST, lib.ConstantRef("c", 6)), (O.FAST_BIND, 0),
                                 (O.FAST, 0)), 6),
            ("dynamic ref", ret((O.CONST, lib.DynamicRef("d", lambda: 7)), (O.FAST_BIND, 0),
                                (O.FAST, 0)), 7),
            ("operand const", ret((O.CONST, 5), (O.FAST_STORE, 0),
                                  (O.FAST_OPERAND_CONST, (lib.Operand.SUBTRACT, 0, 1))), 4),
            ("operand fast", ret((O.CONST2, (2, 3)), (O.FAST_STORE, 1), (O.FAST_STORE, 0),
                                 (O.FAST_OPERAND_FAST, (lib.Operand.POWER, 0, 1))), 8),
            ("object operand fast", ret((O.CONST, 3), (O.FAST_STORE, 0), (O.CONST, 10),
                                        (O.OBJECT_OPERAND_FAST, (lib.Operand.FLOOR_DIVIDE, 0))), 3),
            ("object operand const", ret((O.CONST, "a"), (O.OBJECT_OPERAND_CONST,
                                                          (lib.Operand.ADD, "b"))), "ab"),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(both(self, rows), ("value", expected))

    def test_errors(self):
        cases = [
            ("empty local", ret((O.FAST, 0)), NameError, "Empty reference: x"),
            ("return empty", [(O.RETURN_FAST, 1)], NameError, "Empty reference: y"),
            ("store constant ref", [(O.CONST, lib.ConstantRef("c", 1)), (O.FAST_BIND, 0),
                                    (O.CONST, 2), (O.FAST_STORE, 0), (O.RETURN_CONST, None)],
             ValueError, None),
            ("next count", [(O.FAST_NEXT, (0, 0)), (O.RETURN_CONST, None)], ValueError,
             "FAST_NEXT arg must be 1 or 2, got 0"),
            ("bind non-ref", [(O.CONST, 5), (O.FAST_BIND, 0), (O.RETURN_CONST, None)], TypeError,
             None),
        ]
        expect_raises(self, cases)

    def test_take_leaves_the_slot_empty(self):
        # A raw slot among the first 128 is taken in line, one further on
        # and one bound to a Ref through the namespace: each gives the value
        # and leaves the slot (or the Ref) empty, and each refuses an empty
        # one with the same error.
        wide = spec(local=tuple("s%d" % i for i in range(131)))
        slots = {
            "raw slot": (lambda: [(O.CONST, "v"), (O.FAST_STORE, 3)], 3, "s3"),
            "raw slot past 128": (lambda: [(O.CONST, "v"), (O.FAST_STORE, 130)], 130, "s130"),
            "Ref slot": (lambda: [(O.CONST, lib.Ref("r", "v")), (O.FAST_BIND, 3)], 3, "r"),
        }
        for label, (bind, slot, name) in slots.items():
            with self.subTest(label):
                self.assertEqual(run([*bind(), (O.FAST_TAKE, slot), (O.RETURN, 1)], wide), "v")
                with self.assertRaisesRegex(NameError, "^Empty reference: %s$" % name):
                    run([*bind(), (O.FAST_TAKE, slot), (O.POP, 1), (O.FAST_TAKE, slot), (O.RETURN, 1)], wide)
        value = object()
        before = sys.getrefcount(value)
        c = code([(O.CONST, value), (O.FAST_STORE, 0), (O.FAST_TAKE, 0), (O.RETURN, 1)], S)
        for _ in range(50):
            self.assertIs(drive(lib.Expression(c, namespace(S))()), value)
        self.assertEqual(sys.getrefcount(value), before + 1)

    def test_next_with_default_on_empty_slot_releases_default(self):
        marker = object()
        import sys
        before = sys.getrefcount(marker)
        c = code([(O.CONST, marker), (O.FAST_NEXT, (0, 2)), (O.RETURN, 1)], S)
        for _ in range(50):
            with self.assertRaises(NameError):
                drive(lib.Expression(c, namespace(S))())
        self.assertEqual(sys.getrefcount(marker), before + 1)

    def test_deref(self):
        class Box:
            def deref(self):
                return "boxed"

        cases = [
            ("ref", ret((O.CONST, lib.Ref("r", 1)), (O.DEREF, None)), ("value", 1)),
            ("foreign", ret((O.CONST, Box()), (O.DEREF, None)), ("value", "boxed")),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(both(self, rows), expected)
        outcome = both(self, ret((O.CONST, lib.Ref("r")), (O.DEREF, None)))
        self.assertEqual(outcome, ("raise", NameError, "Empty reference: r"))


class IterationTest(unittest.TestCase):
    def test_iter_and_next(self):
        rows = ret((O.VAR_STORE_CONST, ("x", [4, 5])), (O.VAR_ITER, "x"), (O.VAR_STORE, "y"),
                   (O.VAR_NEXT, ("y", 1)), (O.CONST, "d"), (O.VAR_NEXT, ("y", 2)), n=2)
        self.assertEqual(run(rows, S), (4, 5))


class ElectorTest(unittest.TestCase):
    def test_object_reductions(self):
        cases = [
            ("compare chain", ret((O.CONST3, (1, 2, 3)),
                                  (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 3)), True),
            ("compare chain fails", ret((O.CONST3, (1, 3, 2)),
                                        (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 3)), False),
            ("operand 3", ret((O.CONST3, (1, 2, 3)), (O.OBJECT_OPERAND, opcount("ADD", 3))), 6),
            ("inplace", ret((O.CONST2, ((1,), (2,))), (O.OBJECT_INPLACE, opcount("ADD", 2))), (1, 2)),
        ]
        for label, rows, expected in cases:
            with self.subTest(label):
                self.assertEqual(both(self, rows), ("value", expected))

    def test_object_compare_count(self):
        outcome = both(self, ret((O.CONST, 1), (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 1)))
        self.assertEqual(outcome[:2], ("raise", TypeError))


class LeakTest(LeakCheck, unittest.TestCase):
    def test_no_leaks(self):
        programs = {
            "items": ret((O.CONST, {"k": [1, 2]}), (O.VAR_STORE, "x"), (O.VAR_ITEM_CONST, ("x", "k")),
                         (O.CONST, 0), (O.ITEM, None), (O.VAR, "x"), (O.CONST, "j"),
                         (O.ITEM_STORE_CONST, 5), (O.VAR, "x"), (O.CONST2, ("j", 1)),
                         (O.ITEM_INPLACE, ADD1), (O.POP, 1), (O.VAR_ITEM_CONST_TAKE, ("x", "j"))),
            "attrs": ret((O.CONST, Plain(a=1)), (O.VAR_STORE, "x"), (O.CONST, 2),
                         (O.VAR_ATTR_INPLACE, (ADD1, "x", "a")), (O.VAR_ATTR, ("x", "a")),
                         (O.VAR_ATTR_REF, ("x", "a")), (O.POP, 1)),
            "failure": ret((O.CONST, {}), (O.VAR_STORE, "x"), (O.CONST, "m"),
                           (O.VAR_ITEM_CONST_TAKE, ("x", "nope"))),
            "fast": ret((O.CONST, 1), (O.FAST_STORE, 0), (O.FAST_REF, 0), (O.FAST_STORE, 1),
                        (O.FAST2, (0, 1)), (O.POP, 1)),
        }
        for label, rows in programs.items():
            c = code(rows, S)

            def once(c=c):
                try:
                    drive(lib.Expression(c, namespace(S))())
                except KeyError:
                    pass

            with self.subTest(label):
                self.assertNoLeak(once)


if __name__ == "__main__":
    unittest.main()
