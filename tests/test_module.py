"""The module frame: import, build flags, trace report, start-up and tear-down."""

import os
import types
import unittest

import qelvani.lib as lib
from tests.support import run_python

FLAGS = [
    ("QEL_EVAL_SAFETYNET", 0), ("QEL_ALL_COLD", 0), ("QEL_DEBUG_PATCH_DYN_CACHES", 0),
    ("VERBOSE_DEBUG", 0), ("QEL_TRACE_FREELIST", 0), ("QEL_TRACE_EVENTS", 0),
    ("QEL_TRACE_OPCACHE", 0), ("QEL_TRACE_TIMING", 0), ("QEL_TRACE_EVAL_SYNC", 0),
    ("QEL_STACK_TRACE", 0), ("QEL_XFER_TRACE", 0), ("QEL_HAVE_MUSTTAIL", 1),
    ("QEL_LONG_INLINE_DIGITS", 1), ("QEL_LONG_REUSE", 1), ("QEL_FLOAT_REUSE", 1),
    ("QEL_NS_MIN_SLOTS", 32),
]


class ModuleFrameTest(unittest.TestCase):
    def test_identity(self):
        self.assertEqual(lib.__name__, "qelvani.lib")
        self.assertEqual(lib.__doc__, "Native extension module for Qelvani")

    def test_imported_from_this_build(self):
        # A build's test run names the package it made; importing another
        # build's module (the source tree's plain one shadowing a sanitizer
        # build's) would test the wrong code.
        expected = os.environ.get("QEL_TEST_PACKAGE_DIR")
        if expected is None:
            self.skipTest("not run by a build's test driver")
        self.assertEqual(os.path.realpath(os.path.dirname(lib.__file__)),
                         os.path.realpath(expected))

    def test_build_flags_exact_and_read_only(self):
        self.assertIsInstance(lib.build_flags, types.MappingProxyType)
        self.assertEqual(list(lib.build_flags.items()), FLAGS)
        with self.assertRaises(TypeError):
            lib.build_flags["QEL_ALL_COLD"] = 1
        with self.assertRaises(TypeError):
            del lib.build_flags["QEL_ALL_COLD"]

    def test_trace_report(self):
        report = lib.get_trace_report()
        self.assertEqual(report, {"flags": {"freelist": False, "events": False, "opcache": False,
                                            "timing": False, "eval_state_sync": False}})
        self.assertEqual(list(report["flags"]), ["freelist", "events", "opcache", "timing",
                                                 "eval_state_sync"])
        self.assertIsNot(lib.get_trace_report(), report)
        self.assertIsNone(lib.clear_trace_counters())
        self.assertEqual(lib.get_trace_report(), report)
        for fn in (lib.get_trace_report, lib.clear_trace_counters):
            with self.subTest(fn=fn.__name__), self.assertRaises(TypeError):
                fn(1)

    def test_internal_base_is_hidden(self):
        self.assertFalse(hasattr(lib, "_QelEvaluated"))

    def test_failing_unit_initialiser_fails_import(self):
        # The atom unit seeds its mark counter from os.urandom; make that fail.
        out = run_python("""
            import os, sys
            def broken(n):
                raise OSError("no entropy")
            real = os.urandom
            os.urandom = broken
            try:
                import qelvani.lib
            except OSError as e:
                print("failed:", e)
            else:
                print("imported")
            os.urandom = real
            sys.modules.pop("qelvani.lib", None)
            import qelvani.lib as lib
            print(sorted(lib.build_flags)[0])
        """)
        self.assertIn("failed: no entropy", out.stdout)
        self.assertIn("QEL_ALL_COLD", out.stdout)
        self.assertEqual(out.stderr, "")

    def test_failed_start_up_is_torn_down_at_once(self):
        # A failed start-up must not leave a module behind whose later
        # collection tears the runtime down under a module that started since.
        out = run_python("""
            import enum, gc, sys
            real = enum.IntEnum
            def broken(*args, **kwargs):
                raise RuntimeError("no enums")
            enum.IntEnum = broken
            try:
                import qelvani.lib
            except RuntimeError as e:
                print("failed:", e)
            # Collect while the next start-up is under way, as an allocation
            # could at any point.
            def collecting(*args, **kwargs):
                gc.collect()
                return real(*args, **kwargs)
            enum.IntEnum = collecting
            sys.modules.pop("qelvani.lib", None)
            import qelvani.lib as lib
            enum.IntEnum = real
            gc.collect()
            s = lib.symbol("after")
            print(s is lib.symbol("after"), lib.OpCode.THEEND.value, lib.Arena(1).size > 0)
        """)
        self.assertIn("failed: no enums", out.stdout)
        self.assertIn("True 316 True", out.stdout)
        self.assertEqual(out.stderr, "")

    def test_reimport_and_teardown(self):
        # A second module object from a re-import shares the runtime; clearing
        # it must not tear the owner's state down, and a shutdown that clears
        # both modules must run the tear-down only once.
        out = run_python("""
            import gc, sys, importlib
            import qelvani.lib as first
            sys.modules.pop("qelvani.lib")
            second = importlib.import_module("qelvani.lib")
            print(second is first, first.get_trace_report()["flags"]["events"])
            del second
            sys.modules["qelvani.lib"] = first
            gc.collect()
            print(list(first.build_flags)[0], first.symbol("x") is first.symbol("x"))
        """)
        self.assertEqual(out.stderr, "")
        self.assertEqual(out.stdout, "False False\nQEL_EVAL_SAFETYNET True\n")

    def test_start_up_after_tear_down_takes_ownership(self):
        # Dropping the owner tears the runtime down (its interning tables go,
        # so a spelling interned before is a new object after). The next
        # start-up makes its module the owner again: dropping the other,
        # non-owning module then leaves the runtime alone.
        out = run_python("""
            import gc, importlib, sys
            import qelvani.lib as first
            sys.modules.pop("qelvani.lib")
            second = importlib.import_module("qelvani.lib")
            before = second.symbol("kept")
            del first
            gc.collect()
            print("torn down:", second.symbol("kept") is not before)
            sys.modules.pop("qelvani.lib")
            third = importlib.import_module("qelvani.lib")
            kept = third.symbol("kept")
            del second
            gc.collect()
            print("owner kept:", third.symbol("kept") is kept,
                  list(third.build_flags)[-1], third.get_trace_report()["flags"]["timing"])
        """)
        self.assertEqual(out.stderr, "")
        self.assertEqual(out.stdout, "torn down: True\nowner kept: True QEL_NS_MIN_SLOTS False\n")


if __name__ == "__main__":
    unittest.main()
