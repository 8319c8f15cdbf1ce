"""Arenas: page-rounded storage, the Python surface, sealing and release."""

import os
import re
import sys
import unittest
import weakref

import qelvani.lib as lib
from tests.support import LeakCheck, run_python

Arena = lib.Arena
PAGE = os.sysconf("SC_PAGESIZE")


class ArenaSurfaceTest(unittest.TestCase):
    def test_type_identity(self):
        self.assertEqual(Arena.__module__, "qelvani.lib")
        self.assertEqual(Arena.__name__, "Arena")
        self.assertEqual(Arena.__doc__, "Arena(size) => page-aligned storage for packed Code "
                         "blocks, sealed read-only once filled")
        self.assertEqual(Arena.seal.__doc__, "A.seal() => None. Seal the arena read-only; raises "
                         "ValueError if already sealed")
        self.assertEqual(Arena.UNIT, 32)
        self.assertEqual(Arena.size.__doc__, "total allocation in bytes (page-rounded)")
        self.assertEqual(Arena.used.__doc__, "bytes reserved so far")
        self.assertEqual(Arena.sealed.__doc__, "True once the arena has been sealed read-only")

    def test_not_subclassable(self):
        with self.assertRaises(TypeError):
            type("Sub", (Arena,), {})

    def test_size_is_rounded_to_whole_pages(self):
        for requested, expected in [(1, PAGE), (PAGE - 1, PAGE), (PAGE, PAGE),
                                    (PAGE + 1, 2 * PAGE), (5 * PAGE - 7, 5 * PAGE)]:
            with self.subTest(requested=requested):
                a = Arena(requested)
                self.assertEqual(a.size, expected)
                self.assertEqual(a.used, 0)
                self.assertIs(a.sealed, False)
        self.assertEqual(Arena(size=10).size, PAGE)

    def test_repr(self):
        a = Arena(1)
        self.assertEqual(repr(a), "<Arena 0/%d bytes at 0x%x>" % (PAGE, id(a)))
        self.assertIsNone(a.seal())
        self.assertEqual(repr(a), "<Arena 0/%d bytes sealed at 0x%x>" % (PAGE, id(a)))
        if PAGE == 4096:
            self.assertTrue(repr(Arena(1)).startswith("<Arena 0/4096 bytes at "))

    def test_bad_sizes(self):
        for size in (0, -5, -sys.maxsize - 1):
            with self.subTest(size=size):
                with self.assertRaisesRegex(ValueError, "^Arena size must be positive$"):
                    Arena(size)
        for args, kwargs in [(("10",), {}), ((1.5,), {}), ((None,), {}), ((), {}),
                             ((1, 2), {}), ((), {"bytes": 10})]:
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    Arena(*args, **kwargs)
        with self.assertRaises(OverflowError):
            Arena(2 ** 64)

    def test_storage_that_cannot_be_had(self):
        with self.assertRaisesRegex(MemoryError, "^Failed to allocate arena storage$"):
            Arena(sys.maxsize)

    def test_seal_once(self):
        a = Arena(100)
        a.seal()
        self.assertIs(a.sealed, True)
        with self.assertRaisesRegex(ValueError, "^Arena is already sealed$"):
            a.seal()
        self.assertIs(a.sealed, True)
        with self.assertRaises(TypeError):
            a.seal(1)

    def test_attributes_are_read_only(self):
        a = Arena(1)
        for name in ("size", "used", "sealed"):
            with self.subTest(name=name), self.assertRaises(AttributeError):
                setattr(a, name, 0)
        with self.assertRaises(AttributeError):
            a.other = 1

    def test_weak_references(self):
        a = Arena(1)
        a.seal()
        ref = weakref.ref(a)
        self.assertIs(ref(), a)
        del a
        self.assertIsNone(ref())


class ArenaReleaseTest(LeakCheck, unittest.TestCase):
    def test_no_object_leak(self):
        def cycle():
            a = Arena(64)
            a.seal()
            try:
                a.seal()
            except ValueError:
                pass
            repr(a)
        self.assertNoLeak(cycle)

    def test_bad_construction_does_not_leak(self):
        def cycle():
            for size in (0, "x"):
                try:
                    Arena(size)
                except (ValueError, TypeError):
                    pass
        self.assertNoLeak(cycle)

    def test_released_sealed_storage_returns_to_the_allocator(self):
        # Every arena's pages are touched when they are zeroed, so kept storage
        # would show in the resident size; 64 arenas of 4 MiB would add 256 MiB.
        # Freeing read-only memory would crash the allocator instead.
        out = run_python("""
            import qelvani.lib as lib

            def resident_kib():
                with open("/proc/self/status") as f:
                    for line in f:
                        if line.startswith("VmRSS:"):
                            return int(line.split()[1])

            for _ in range(4):
                lib.Arena(4 << 20).seal()
            before = resident_kib()
            for _ in range(64):
                a = lib.Arena(4 << 20)
                a.seal()
                del a
            print(resident_kib() - before)
        """)
        # The sanitizer's quarantine keeps freed memory resident, so there only
        # the clean release is checked.
        if os.environ.get("PYTHONMALLOC") != "malloc":
            self.assertLess(int(out.stdout), 64 * 1024)


if __name__ == "__main__":
    unittest.main()
