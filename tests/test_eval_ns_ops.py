"""The namespace opcodes (GLOBALS, LOCALS), the import opcodes (IMPORT,
IMPORT_FROM, IMPORT_STAR and the language's "use" form IMPORT_USE) and the
handled-exception opcodes (EXCEPTION, EXCEPTION_CLEAR, EXCEPTION_MATCH)."""

import ctypes
import gc
import os
import shutil
import sys
import tempfile
import textwrap
import unittest

import qelvani.lib as lib
from tests.qelasm import O, drive, expression, function, namespace, run, spec
from tests.support import LeakCheck

PKG = "qel_nsops_pkg"

# The package the import tests read: PKG/__init__.py and its modules.
FILES = {
    "__init__.py": "top = 'top'\n",
    "sub/__init__.py": "here = 'sub'\n",
    "sub/leaf.py": "value = 'leaf'\n",
    "broken.py": "import qel_nsops_no_such_module\n",
    "noall.py": "a = 1\nb = 2\n_hidden = 3\n",
    "withall.py": "__all__ = ['a', '_hidden']\na = 1\nb = 2\n_hidden = 3\n",
    "badall.py": "__all__ = ['a', 7]\na = 1\n",
    "intall.py": "__all__ = 5\n",
    "use_all.py": "x = 'x'\nglobals()['compile/x'] = 'cx'\nglobals()['layout/x'] = 'lx'\n",
    "use_layout.py": "globals()['layout/x'] = 'lx'\n",
    "use_plain.py": "x = 'x'\n",
    "use_none.py": "",
    "use_sub/__init__.py": "globals()['compile/x'] = 'cx'\n",
    "use_sub/x.py": "",
}


def ret(*rows):
    return list(rows) + [(O.RETURN, 1)]


def done(*rows):
    return list(rows) + [(O.RETURN_CONST, None)]


def module_ns(name="m", **bindings):
    """A module namespace with the given bindings."""
    mod = lib.ModuleNamespace(name, {})
    for key, value in bindings.items():
        mod.store(key, value)
    return mod


class GlobalsLocalsTest(unittest.TestCase, LeakCheck):
    def test_globals_is_the_outermost_namespace(self):
        outer = namespace()
        middle = namespace(parent=outer)
        ns = namespace(spec(local=("x",)), parent=middle)
        self.assertIs(run(ret((O.GLOBALS, None)), spec(local=("x",)), ns=ns), outer)
        self.assertIs(run(ret((O.GLOBALS, None)), ns=outer), outer)
        mod = module_ns()
        self.assertIs(run(ret((O.GLOBALS, None)), ns=mod), mod)

    def test_globals_in_a_function(self):
        outer = namespace()
        top = namespace(spec(local=("f",)), parent=outer)
        c = lib.Code(spec(local=("n",)), [(O.GLOBALS, None), (O.RETURN, 1)])
        f = lib.function(c, top, lib.FormalsSpec(("n",)))
        self.assertIs(drive(f(1)), outer)

    def test_locals_is_the_current_namespace_revealed(self):
        ns = namespace(spec(local=("x",)))
        self.assertIs(run(ret((O.LOCALS, None)), spec(local=("x",)), ns=ns), ns)
        # A call's own namespace starts untracked; pushed as a value it becomes
        # tracked, and the function's frame cache no longer reuses it.
        f = function([(O.LOCALS, None), (O.RETURN, 1)], ("n",))
        first = drive(f("a"))
        self.assertTrue(gc.is_tracked(first))
        second = drive(f("b"))
        self.assertIsNot(first, second)
        self.assertEqual((first.deref("n"), second.deref("n")), ("a", "b"))

    def test_inside_a_namespace_extent(self):
        # LOCALS sees the extent's namespace, GLOBALS still the frame's chain.
        outer = namespace()
        ns = namespace(spec(local=("x",)), parent=outer)
        rows = [(O.PUSH_NS, (spec(local=("y",)), None)), (O.LOCALS, None), (O.GLOBALS, None),
                (O.POP_NS, None), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        inner, globs = run(rows, spec(local=("x",)), ns=ns)
        self.assertIsNot(inner, ns)
        self.assertTrue(gc.is_tracked(inner))
        self.assertIs(globs, outer)

    def test_no_leak(self):
        ns = namespace(parent=namespace())
        rows = [(O.GLOBALS, None), (O.LOCALS, None), (O.BUILD_LIST, 2), (O.RETURN, 1)]
        self.assertNoLeak(lambda: run(rows, ns=ns), repeat=2000)


class ImportTestBase(unittest.TestCase):
    """Writes the package PKG into a temporary directory on sys.path."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp()
        for rel, text in FILES.items():
            path = os.path.join(cls.root, PKG, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(textwrap.dedent(text))
        sys.path.insert(0, cls.root)

    @classmethod
    def tearDownClass(cls):
        sys.path.remove(cls.root)
        for name in [n for n in sys.modules if n == PKG or n.startswith(PKG + ".")]:
            del sys.modules[name]
        shutil.rmtree(cls.root)

    def bind(self, rows, **bindings):
        """Runs rows over a fresh module namespace and returns it."""
        mod = module_ns(**bindings)
        run(done(*rows), ns=mod)
        return mod


class ImportTest(ImportTestBase, LeakCheck):
    def test_leaf_flag(self):
        dotted = PKG + ".sub.leaf"
        mod = self.bind([(O.IMPORT, (dotted, 0, 1, "a")), (O.IMPORT, (dotted, 0, 0, "b"))])
        self.assertIs(mod.deref("a"), sys.modules[dotted])
        self.assertIs(mod.deref("b"), sys.modules[PKG])

    def test_relative(self):
        # The package comes from the outermost namespace's own bindings.
        here = PKG + ".sub"
        for name, level, leaf, expect in [("leaf", 1, 1, here + ".leaf"), (None, 1, 1, here),
                                          ("sub", 2, 1, here), (None, 2, 0, PKG)]:
            with self.subTest(name=name, level=level):
                top = module_ns(here, __name__=here + ".mod", __package__=here)
                ns = namespace(spec(local=("z",)), parent=top)
                run(done((O.IMPORT, (name, level, leaf, "z"))), spec(local=("z",)), ns=ns)
                self.assertIs(ns.deref("z"), sys.modules[expect])

    def test_relative_errors(self):
        top = module_ns(__name__="m")
        with self.assertRaisesRegex(NameError, "^No such reference: __package__$"):
            run(done((O.IMPORT, ("x", 1, 1, "z"))), ns=namespace(parent=top))
        with self.assertRaisesRegex(NameError, "^No such reference: __name__$"):
            run(done((O.IMPORT, ("x", 1, 1, "z"))), ns=namespace())

    def test_errors(self):
        for name, row, exc, message in [
                ("missing", (O.IMPORT, ("qel_nsops_nothing", 0, 0, "a")), ModuleNotFoundError,
                 "No module named 'qel_nsops_nothing'"),
                ("no name at level 0", (O.IMPORT, (None, 0, 0, "a")), ValueError,
                 "Empty module name"),
                ("name not a str", (O.IMPORT, (5, 0, 0, "a")), TypeError, "must be a string"),
                ("failing module", (O.IMPORT, (PKG + ".broken", 0, 1, "a")), ModuleNotFoundError,
                 "qel_nsops_no_such_module")]:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, message):
                    self.bind([row])

    def test_store_rules(self):
        # A plain namespace needs the binding; a module namespace makes it.
        with self.assertRaisesRegex(NameError, "^No such reference: a$"):
            run(done((O.IMPORT, (PKG, 0, 0, "a"))), ns=namespace())
        self.assertIs(self.bind([(O.IMPORT, (PKG, 0, 0, "a"))]).deref("a"), sys.modules[PKG])

    def test_no_leak(self):
        rows = done((O.IMPORT, (PKG + ".sub.leaf", 0, 1, "a")), (O.IMPORT, ("os", 0, 0, "b")))
        bad = done((O.IMPORT, ("qel_nsops_nothing", 0, 0, "a")))

        def both():
            run(rows, ns=module_ns())
            with self.assertRaises(ImportError):
                run(bad, ns=module_ns())
        self.assertNoLeak(both, repeat=300)


class ImportFromTest(ImportTestBase, LeakCheck):
    def test_attributes_and_submodules(self):
        # sub's own __init__ does not import leaf: the submodule is imported.
        mod = self.bind([(O.IMPORT_FROM, (PKG + ".sub", 0, ("here", "leaf"), ("h", "l")))])
        self.assertEqual(mod.deref("h"), "sub")
        self.assertIs(mod.deref("l"), sys.modules[PKG + ".sub.leaf"])

    def test_missing_member(self):
        pkg_file = sys.modules.get(PKG) or __import__(PKG)
        message = "^cannot import name 'nope' from '%s' \\(%s\\)$" % (PKG, pkg_file.__file__)
        mod = module_ns()
        with self.assertRaisesRegex(ImportError, message) as cm:
            run(done((O.IMPORT_FROM, (PKG, 0, ("top", "nope"), ("t", "n")))), ns=mod)
        self.assertNotIsInstance(cm.exception, ModuleNotFoundError)
        self.assertEqual(mod.deref("t"), "top")  # stored before the failure
        with self.assertRaisesRegex(ImportError, "^cannot import name 'nope' from 'sys' "
                                                 "\\(unknown location\\)$"):
            self.bind([(O.IMPORT_FROM, ("sys", 0, ("nope",), ("n",)))])

    def test_failing_submodule_keeps_its_error(self):
        with self.assertRaises(ModuleNotFoundError) as cm:
            self.bind([(O.IMPORT_FROM, (PKG, 0, ("broken",), ("b",)))])
        self.assertEqual(cm.exception.name, "qel_nsops_no_such_module")

    def test_module_name_not_a_str(self):
        weird = type(sys)("qel_nsops_weird")
        weird.__name__ = 5
        sys.modules["qel_nsops_weird"] = weird
        try:
            with self.assertRaisesRegex(ImportError, "^cannot import 'nope'$"):
                self.bind([(O.IMPORT_FROM, ("qel_nsops_weird", 0, ("nope",), ("n",)))])
        finally:
            del sys.modules["qel_nsops_weird"]

    def test_names_must_be_parallel_tuples(self):
        for names, binds in [(("a",), ("a", "b")), (["a"], ["a"]), (("a",), None)]:
            with self.subTest(names=names, binds=binds):
                with self.assertRaisesRegex(TypeError,
                                            "^IMPORT_FROM names must be parallel tuples$"):
                    self.bind([(O.IMPORT_FROM, ("os", 0, names, binds))])

    def test_no_leak(self):
        rows = done((O.IMPORT_FROM, (PKG + ".sub", 0, ("here", "leaf"), ("h", "l"))))
        bad = done((O.IMPORT_FROM, (PKG, 0, ("nope",), ("n",))))

        def both():
            run(rows, ns=module_ns())
            with self.assertRaises(ImportError):
                run(bad, ns=module_ns())
        self.assertNoLeak(both, repeat=300)


class ImportStarTest(ImportTestBase, LeakCheck):
    def names(self, module):
        mod = self.bind([(O.IMPORT_STAR, (PKG + "." + module, 0))])
        return {k: v for k, v in dict(mod.items()).items() if not k.startswith("__")}

    def test_all_or_public_names(self):
        self.assertEqual(self.names("noall"), {"a": 1, "b": 2})
        # __all__ is taken as it is, underscores included.
        self.assertEqual(self.names("withall"), {"a": 1, "_hidden": 3})

    def test_errors(self):
        with self.assertRaisesRegex(TypeError, "^wildcard import name must be str, not 7$"):
            self.names("badall")
        with self.assertRaisesRegex(TypeError, "^__all__ must be a sequence of names$"):
            self.names("intall")

    def test_all_changed_while_importing(self):
        # __all__ may be a list that host code shortens during the lookups.
        names = ["a", "b", "c"]

        class Shrinking(type(sys)):
            def __getattribute__(self, name):
                if name == "a":
                    names.clear()
                return super().__getattribute__(name)

        mod = Shrinking("qel_nsops_shrink")
        mod.__all__ = names
        mod.a, mod.b, mod.c = object(), object(), object()
        sys.modules["qel_nsops_shrink"] = mod
        try:
            ns = module_ns()
            run(done((O.IMPORT_STAR, ("qel_nsops_shrink", 0))), ns=ns)
            self.assertIs(ns.deref("a"), mod.a)
            self.assertFalse(ns.bound("b"))
        finally:
            del sys.modules["qel_nsops_shrink"]

    def test_no_leak(self):
        rows = done((O.IMPORT_STAR, (PKG + ".noall", 0)), (O.IMPORT_STAR, (PKG + ".withall", 0)))
        self.assertNoLeak(lambda: run(rows, ns=module_ns()), repeat=300)


class ImportUseTest(ImportTestBase, LeakCheck):
    def use(self, module, stems, binds):
        mod = self.bind([(O.IMPORT_USE, (PKG + "." + module, 0, stems, binds))])
        return {k: v for k, v in dict(mod.items()).items() if not k.startswith("__")}

    def test_feature_and_facets(self):
        for module, expect in [
                ("use_all", {"y": "x", "compile/y": "cx", "layout/y": "lx"}),
                ("use_layout", {"layout/y": "lx"}),
                ("use_plain", {"y": "x"})]:
            with self.subTest(module):
                self.assertEqual(self.use(module, ("x",), ("y",)), expect)

    def test_feature_from_a_submodule(self):
        got = self.use("use_sub", ("x",), ("y",))
        self.assertIs(got["y"], sys.modules[PKG + ".use_sub.x"])
        self.assertEqual(got["compile/y"], "cx")

    def test_nothing_found(self):
        full = PKG + ".use_none"
        message = ("^module <module '%s' from .*> has no feature x \\(tried x, compile/x, "
                   "layout/x\\)$" % full)
        with self.assertRaisesRegex(ImportError, message):
            self.use("use_none", ("x",), ("y",))

    def test_literal_stem(self):
        # A stem that names a facet itself is tried alone.
        self.assertEqual(self.use("use_all", ("compile/x",), ("c",)), {"c": "cx"})
        with self.assertRaisesRegex(ImportError, "^module <module .*> has no feature layout/x$"):
            self.use("use_plain", ("layout/x",), ("c",))
        # A literal bind name also turns the facets off.
        self.assertEqual(self.use("use_all", ("x",), ("layout/q",)), {"layout/q": "x"})

    def test_several_stems_bind_in_order(self):
        mod = module_ns()
        with self.assertRaises(ImportError):
            run(done((O.IMPORT_USE, (PKG + ".use_all", 0, ("x", "nope"), ("y", "n")))), ns=mod)
        self.assertEqual(mod.deref("y"), "x")
        self.assertEqual(mod.deref("layout/y"), "lx")

    def test_bad_names(self):
        PARALLEL = "^IMPORT_USE names must be parallel tuples$"
        for name, stems, binds, exc, message in [
                ("not parallel", ("x",), (), TypeError, PARALLEL),
                ("list", ["x"], ["y"], TypeError, PARALLEL),
                ("stem", (5,), ("y",), TypeError, "^invalid use stem 5$"),
                ("bind", ("x",), (None,), TypeError, "^invalid use bind None$"),
                ("stem without UTF-8", ("\udc80",), ("y",), UnicodeEncodeError, "surrogates")]:
            with self.subTest(name):
                with self.assertRaisesRegex(exc, message):
                    self.use("use_all", stems, binds)

    def test_no_leak(self):
        rows = done((O.IMPORT_USE, (PKG + ".use_all", 0, ("x", "compile/x"), ("y", "c"))))
        bad = done((O.IMPORT_USE, (PKG + ".use_none", 0, ("x",), ("y",))))

        def both():
            run(rows, ns=module_ns())
            with self.assertRaises(ImportError):
                run(bad, ns=module_ns())
        self.assertNoLeak(both, repeat=300)


# The host's handled-exception setter, for a host callable that leaves an
# exception handled in the drive that called it (the host restores nothing
# when a plain function returns).
_set_handled = ctypes.pythonapi.PyErr_SetHandledException
_set_handled.argtypes = [ctypes.py_object]
_set_handled.restype = None


def handle(exc):
    """Makes exc the exception being handled, as an except clause would."""
    _set_handled(exc)


class Suspend:
    """An awaitable that suspends once and then gives None."""

    def __await__(self):
        yield "suspended"


HS = spec(local=("handle",))


def handled(*rows, exc):
    """Rows run after exc was made the handled exception by a host call."""
    return [(O.CONST, exc), (O.CALL_VAR, ("handle", 1)), (O.POP, 1)] + list(rows)


class ExceptionOpsTest(unittest.TestCase, LeakCheck):
    def test_outside_any_handler(self):
        rows = ret((O.EXCEPTION, None), (O.CONST, BaseException), (O.EXCEPTION_MATCH, None),
                   (O.BUILD_LIST, 2))
        self.assertEqual(run(rows), [None, False])

    def test_a_drive_does_not_see_its_callers_exception(self):
        # The drive runs with its context's own handled exception (none yet);
        # the caller's is current again afterwards.
        outer = ValueError("outer")
        try:
            raise outer
        except ValueError:
            self.assertIsNone(run(ret((O.EXCEPTION, None))))
            self.assertIs(sys.exception(), outer)
            exc = KeyError("inner")
            self.assertIs(run(handled((O.EXCEPTION, None), (O.RETURN, 1), exc=exc), HS,
                              handle=handle), exc)
            self.assertIs(sys.exception(), outer)

    def test_reads_and_matches(self):
        exc = KeyError("k")
        for cls, expect in [(KeyError, True), (LookupError, True), ((TypeError, KeyError), True),
                            (TypeError, False), ((), False), (5, False)]:
            with self.subTest(cls=cls):
                rows = handled((O.EXCEPTION, None), (O.CONST, cls), (O.EXCEPTION_MATCH, None),
                               (O.BUILD_LIST, 2), (O.RETURN, 1), exc=exc)
                self.assertEqual(run(rows, HS, handle=handle), [exc, expect])
        self.assertIsNone(sys.exception())

    def test_clear(self):
        rows = handled((O.EXCEPTION_CLEAR, None), (O.EXCEPTION, None), (O.CONST, KeyError),
                       (O.EXCEPTION_MATCH, None), (O.BUILD_LIST, 2), (O.RETURN, 1),
                       exc=KeyError("k"))
        self.assertEqual(run(rows, HS, handle=handle), [None, False])
        # Clearing inside the drive leaves the caller's exception alone.
        try:
            raise ValueError("outer")
        except ValueError as outer:
            self.assertEqual(run(rows, HS, handle=handle), [None, False])
            self.assertIs(sys.exception(), outer)

    def test_kept_across_a_suspension(self):
        # A context suspended with an exception handled keeps it; the host
        # sees its own meanwhile, and the next drive gets the context's back.
        exc = KeyError("kept")
        coro = expression(handled((O.CONST, Suspend()), (O.AWAIT, 1), (O.POP, 1),
                                  (O.EXCEPTION, None), (O.RETURN, 1), exc=exc), HS,
                          handle=handle)()
        self.assertEqual(coro.send(None), "suspended")
        self.assertIsNone(sys.exception())
        with self.assertRaises(StopIteration) as cm:
            coro.send(None)
        self.assertIs(cm.exception.value, exc)

    def test_match_underrun(self):
        with self.assertRaises(RuntimeError):
            run(ret((O.EXCEPTION_MATCH, None)))

    def test_in_a_try_handler(self):
        exc = KeyError("caught")
        rows = [(O.PUSH_TRY, "h"), (O.CONST, exc), (O.RAISE, 1), (O.LABEL, "h"),
                (O.EXCEPTION, None), (O.CONST, KeyError), (O.EXCEPTION_MATCH, None),
                (O.BUILD_LIST, 2), (O.POP_TRY, None), (O.EXCEPTION, None), (O.BUILD_LIST, 2),
                (O.RETURN, 1)]
        self.assertEqual(run(rows), [[exc, True], None])

    def test_clear_in_a_try_handler(self):
        rows = [(O.PUSH_TRY, "h"), (O.CONST, KeyError("x")), (O.RAISE, 1), (O.LABEL, "h"),
                (O.EXCEPTION_CLEAR, None), (O.EXCEPTION, None), (O.POP_TRY, None), (O.RETURN, 1)]
        self.assertIsNone(run(rows))

    def test_no_leak(self):
        rows = handled((O.EXCEPTION, None), (O.CONST, (KeyError,)), (O.EXCEPTION_MATCH, None),
                       (O.EXCEPTION_CLEAR, None), (O.BUILD_LIST, 2), (O.RETURN, 1),
                       exc=KeyError("k"))
        self.assertNoLeak(lambda: run(rows, HS, handle=handle), repeat=2000)


if __name__ == "__main__":
    unittest.main()
