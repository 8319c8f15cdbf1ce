"""Signatures and annotations of functions and bound methods: the parameter
kinds and defaults taken from the formals, the fallbacks for orders the host
refuses, and string annotations resolved through the enclosing namespaces."""

import inspect
import os.path
import unittest

import qelvani.lib as lib
from tests.qelasm import O, code, namespace, spec
from tests.support import LeakCheck

P = inspect.Parameter
RET_NONE = [(O.RETURN_CONST, None)]


def function(formals=(), defaults=None, annotations=None, parent=None, name="f"):
    """A function of FormalsSpec(*formals) under parent (a fresh namespace
    when none): made by a FunctionSpec with the defaults, or by the
    constructor with the creation annotations."""
    fs = lib.FormalsSpec(*formals)
    parent = namespace() if parent is None else parent
    if annotations is not None:
        return lib.Function(code(RET_NONE), parent, fs, annotations)
    return lib.FunctionSpec(name, fs, code(RET_NONE))(defaults, parent)


def shape(sig):
    """(name, kind, default, annotation) of every parameter, and the return
    annotation."""
    return ([(p.name, p.kind, p.default, p.annotation) for p in sig.parameters.values()],
            sig.return_annotation)


E = P.empty


class SignatureTest(unittest.TestCase):
    def test_kinds_and_defaults(self):
        cases = [
            ("nothing", (), None, []),
            ("pos", (("a", "b"),), None, [("a", 1, E, E), ("b", 1, E, E)]),
            ("pos_only alone", ((), ("b",)), None, [("b", 0, E, E)]),
            # pos_only after pos would be refused: both are shown as kind 1.
            ("pos then pos_only", (("a",), ("b",)), None, [("a", 1, E, E), ("b", 1, E, E)]),
            ("every group", (("a",), None, ("k",), ("ko",), "rest", "kw"), {"k": 1, "ko": 2},
             [("a", 1, E, E), ("k", 1, 1, E), ("rest", 2, E, E), ("ko", 3, 2, E),
              ("kw", 4, E, E)]),
            ("kwd_only without default", (None, None, None, ("x", "y")), {"y": 0},
             [("x", 3, E, E), ("y", 3, 0, E)]),
            ("name no identifier", (("a-b",),), None, [("a-b", 1, E, E)]),
            # pos and pos_only formals are always required: defaults under
            # their names are not shown.
            ("pos with a default entry", (("a",), None, ("k",)), {"a": 1, "k": 2},
             [("a", 1, E, E), ("k", 1, 2, E)]),
            ("pos_only with a default entry", ((), ("b",), ("k",)), {"b": 1, "k": 2},
             [("b", 0, E, E), ("k", 1, 2, E)]),
        ]
        for label, formals, defaults, params in cases:
            with self.subTest(label):
                f = function(formals, defaults)
                sig = f.__signature__
                self.assertIsInstance(sig, inspect.Signature)
                self.assertEqual(shape(sig), (params, E))
                self.assertIs(f.__signature__, sig)  # cached
                self.assertEqual(inspect.signature(f), sig)

    def test_defaults_out_of_the_host_order_are_shown_unchecked(self):
        # A kwd formal with a default before one without: the host's checks
        # refuse this order, so the signature is built without them.
        f = function((None, None, ("a", "b")), {"a": 1})
        self.assertEqual(shape(f.__signature__), ([("a", 1, 1, E), ("b", 1, E, E)], E))
        self.assertEqual(str(f.__signature__), "(a=1, b)")

    def test_unchecked_signature_keeps_positional_only_formals(self):
        f = function((None, ("p",), ("a", "b")), {"a": 1})
        self.assertEqual(shape(f.__signature__), ([("p", 0, E, E), ("a", 1, 1, E),
                                                   ("b", 1, E, E)], E))
        self.assertEqual(str(f.__signature__), "(p, /, a=1, b)")

    def test_signature_refuses_what_binding_refuses(self):
        # Each call is refused by the function and by its signature's bind;
        # the last one of each row is accepted by both.
        cases = [
            ("pos default", (("a",), None, ("k",)), {"a": 1, "k": 2}, [((), {}), ((), {"k": 3})],
             ((5,), {})),
            ("pos_only default", ((), ("b",), ("k",)), {"b": 1, "k": 2},
             [((), {}), ((), {"b": 3})], ((5,), {})),
            ("unchecked pos_only", (None, ("p",), ("a", "b")), {"a": 1},
             [((), {"p": 1, "b": 2})], ((1,), {"b": 2})),
        ]
        for label, formals, defaults, refused, accepted in cases:
            f = function(formals, defaults)
            sig = inspect.signature(f)
            for args, kwargs in refused:
                with self.subTest(label, args=args, kwargs=kwargs):
                    with self.assertRaises(TypeError):
                        sig.bind(*args, **kwargs)
                    with self.assertRaises(TypeError):
                        lib.demand_call(f, *args, **kwargs)
            with self.subTest(label, accepted=accepted):
                sig.bind(*accepted[0], **accepted[1])
                self.assertIsNone(lib.demand_call(f, *accepted[0], **accepted[1]))

    def test_annotations_show_in_the_signature(self):
        f = function((("a",), None, None, None, "rest"),
                     annotations={"a": int, "rest": str, "return": bool, "other": 1})
        self.assertEqual(shape(f.__signature__), ([("a", 1, E, int), ("rest", 2, E, str)], bool))

    def test_setting_annotations(self):
        f = function((("a",),), annotations={"a": int})
        self.assertEqual(shape(f.__signature__)[0], [("a", 1, E, int)])
        empty = {}
        f.__annotations__ = empty
        self.assertIs(f.__annotations__, empty)
        self.assertEqual(shape(f.__signature__)[0], [("a", 1, E, E)])
        for bad in (None, [], 3):
            with self.subTest(bad=bad), self.assertRaises(TypeError) as cm:
                f.__annotations__ = bad
            self.assertEqual(str(cm.exception), "__annotations__ must be set to a dict object")
        with self.assertRaises(TypeError):
            del f.__annotations__

    def test_annotations_dict_and_errors(self):
        self.assertEqual(function().__annotations__, {})
        f = function()
        self.assertIs(f.__annotations__, f.__annotations__)
        with self.assertRaises(TypeError) as cm:
            lib.Function(code(RET_NONE), namespace(), lib.FormalsSpec(), [("a", int)])
        self.assertEqual(str(cm.exception), "Function annotations must be dict, not [('a', <class 'int'>)]")
        # None means none; a dict subclass is accepted.

        class D(dict):
            pass

        self.assertEqual(lib.Function(code(RET_NONE), namespace(), lib.FormalsSpec(), None)
                         .__annotations__, {})
        self.assertEqual(function(annotations=D(x=int)).__annotations__, {"x": int})


class Loud:
    """An attribute lookup that fails with something else than AttributeError."""

    def __getattr__(self, name):
        raise KeyError(name)


class ResolutionTest(unittest.TestCase):
    def module(self):
        mns = lib.ModuleNamespace("m", {"int": int, "shadowed": "builtin"})
        mns.store("os", os)
        mns.store("shadowed", "module")
        mns.store("loud", Loud())
        return mns

    def test_strings_resolve_through_the_enclosing_namespaces(self):
        mns = self.module()
        inner = namespace(spec(local=("local_name", "unset")), mns, local_name=float)
        cases = [
            ("builtin", mns, "int", int),
            ("module binding first", mns, "shadowed", "module"),
            ("dotted", mns, "os.path.join", os.path.join),
            ("missing attribute", mns, "os.nothing_here", "os.nothing_here"),
            ("bound nowhere", mns, "no_such_name", "no_such_name"),
            ("enclosing namespace", inner, "local_name", float),
            ("through to the module", inner, "int", int),
            ("unset local goes on to the parent", inner, "unset", "unset"),
            ("empty part", mns, "os..path", "os..path"),
        ]
        for label, parent, text, expected in cases:
            with self.subTest(label):
                f = function((("a",),), annotations={"a": text, "n": 5}, parent=parent)
                ann = f.__annotations__
                self.assertEqual(ann, {"a": expected, "n": 5})
                self.assertIs(f.__annotations__, ann)

    def test_resolution_happens_once(self):
        mns = self.module()
        f = function(annotations={"x": "later"}, parent=mns)
        self.assertEqual(f.__annotations__, {"x": "later"})
        mns.store("later", list)
        self.assertEqual(f.__annotations__, {"x": "later"})
        creation = {"x": "int"}
        g = function(annotations=creation, parent=mns)
        self.assertEqual(g.__annotations__, {"x": int})
        self.assertEqual(creation, {"x": "int"})  # the creation dict is not changed

    def test_other_errors_stop_the_resolution(self):
        f = function(annotations={"x": "loud.attr"}, parent=self.module())
        for _ in range(2):  # nothing is cached after a failure
            with self.assertRaises(KeyError):
                f.__annotations__
        with self.assertRaises(KeyError):
            f.__signature__


class ReferencesTest(unittest.TestCase, LeakCheck):
    def test_no_leak(self):
        mns = lib.ModuleNamespace("m", {"int": int})

        def build():
            f = function((("self", "x-y"), None, ("k",), None, "rest"), annotations={
                "x-y": "int", "k": "nowhere.attr", "return": "int"}, parent=mns)
            f.__signature__
            f.__get__(1, int).__signature__
            f.__get__(1, int).__annotations__

        self.assertNoLeak(build, repeat=1000)

        def failing():
            f = function(annotations={"x": "loud.attr"}, parent=mns)
            try:
                f.__annotations__
            except KeyError:
                pass

        mns.store("loud", Loud())
        self.assertNoLeak(failing, repeat=1000)


class BoundMethodSignatureTest(unittest.TestCase):
    def test_first_parameter_is_dropped(self):
        # Only a positional first parameter takes the receiver; *args
        # absorbs it and stays. A function without either cannot take its
        # receiver at all; its parameters are shown as they are.
        cases = [
            ("self and x", (("self", "x"),), None, [("x", 1, E, E)]),
            ("self only", (("self",),), None, []),
            ("positional-only self", ((), ("self", "x")), None, [("x", 0, E, E)]),
            ("self then star", (("self",), None, None, None, "rest"), None, [("rest", 2, E, E)]),
            ("nothing", (), None, []),
            ("star", ((), None, None, None, "args"), None, [("args", 2, E, E)]),
            ("keyword-only", (None, None, None, ("k",)), None, [("k", 3, E, E)]),
            ("unchecked defaults", (None, None, ("self", "a", "b")), {"a": 1},
             [("a", 1, 1, E), ("b", 1, E, E)]),
        ]
        for label, formals, defaults, params in cases:
            with self.subTest(label):
                f = function(formals, defaults)
                bm = f.__get__(object(), object)
                self.assertEqual(shape(bm.__signature__), (params, E))

    def test_star_method_signature_binds_like_the_call(self):
        rows = [(O.FAST, 0), (O.RETURN, 1)]
        f = lib.FunctionSpec("f", lib.FormalsSpec((), None, None, None, "args"),
                             code(rows, spec(local=("args",))))(None, namespace())
        receiver = object()
        bm = f.__get__(receiver, object)
        self.assertEqual(inspect.signature(bm).bind(1, 2).arguments, {"args": (1, 2)})
        self.assertEqual(lib.demand_call(bm, 1, 2), (receiver, 1, 2))
        f = function((("self", "x"),), annotations={"x": int, "return": str})
        bm = f.__get__(1, int)
        self.assertEqual(shape(bm.__signature__), ([("x", 1, E, int)], str))
        self.assertEqual(str(inspect.signature(bm)), "(x: int) -> str")
        self.assertEqual(bm.__annotations__, {"x": int, "return": str})


if __name__ == "__main__":
    unittest.main()
