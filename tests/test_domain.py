"""Domains, parameters and the per-thread state, seen from Python (no contexts)."""

import gc
import sys
import threading
import unittest

import qelvani.lib as lib
from tests.support import LeakCheck, allocated_growth, run_python


class DomainTypeTest(unittest.TestCase, LeakCheck):
    def test_type(self):
        self.assertEqual(lib.Domain.__module__ + "." + lib.Domain.__name__, "qelvani.lib.Domain")
        d = lib.Domain()
        self.assertEqual(repr(d), "<Domain 0x%x>" % id(d))
        with self.assertRaises(TypeError):
            type("Sub", (lib.Domain,), {})
        self.assertIsInstance(lib.Domain(1, x=2), lib.Domain)  # arguments are ignored

    def test_fresh_domain_has_no_cells(self):
        self.assertEqual(lib.Domain().param_scopes(), {"shadow": {}, "root": {}})
        self.assertEqual(lib.Domain().get_contexts(), [])

    def test_current_domain_follows_with_blocks(self):
        self.assertIsNone(lib.Domain.current_domain())
        outer, inner = lib.Domain(), lib.Domain()
        with outer as got:
            self.assertIs(got, outer)
            self.assertIs(lib.Domain.current_domain(), outer)
            with inner:
                self.assertIs(lib.Domain.current_domain(), inner)
                self.assertIs(outer.current_domain(), inner)
            self.assertIs(lib.Domain.current_domain(), outer)
        self.assertIsNone(lib.Domain.current_domain())

    def test_same_domain_entered_twice(self):
        d = lib.Domain()
        with d:
            with d:
                self.assertIs(lib.Domain.current_domain(), d)
            self.assertIs(lib.Domain.current_domain(), d)
        self.assertIsNone(lib.Domain.current_domain())

    def test_exit_never_suppresses(self):
        d = lib.Domain()
        with self.assertRaises(KeyError):
            with d:
                raise KeyError("through")
        self.assertIsNone(lib.Domain.current_domain())
        d.__enter__()
        self.assertIsNone(d.__exit__(KeyError, KeyError("x"), None))

    def test_stack_errors(self):
        a, b = lib.Domain(), lib.Domain()
        with self.assertRaises(RuntimeError) as cm:
            a.__exit__(None, None, None)
        self.assertEqual(str(cm.exception), "python domain stack underflow")
        a.__enter__()
        b.__enter__()
        try:
            with self.assertRaises(RuntimeError) as cm:
                a.__exit__(None, None, None)
            self.assertEqual(str(cm.exception),
                             "python domain stack mismatch: popped domain not at top")
            self.assertIs(lib.Domain.current_domain(), b)  # nothing was popped
        finally:
            b.__exit__(None, None, None)
            a.__exit__(None, None, None)
        self.assertIsNone(lib.Domain.current_domain())

    def test_exit_argument_count(self):
        d = lib.Domain()
        for args in [(), (None,), (None, None), (None, None, None, None)]:
            with self.subTest(n=len(args)), self.assertRaises(TypeError):
                d.__exit__(*args)
        with self.assertRaises(TypeError):
            d.__exit__(None, None, traceback=None)

    def test_deep_nesting_grows_the_stack(self):
        domains = [lib.Domain() for _ in range(200)]
        for d in domains:
            d.__enter__()
        self.assertIs(lib.Domain.current_domain(), domains[-1])
        for d in reversed(domains):
            self.assertIs(lib.Domain.current_domain(), d)
            d.__exit__(None, None, None)
        self.assertIsNone(lib.Domain.current_domain())

    def test_domain_holds_no_reference_after_exit(self):
        d = lib.Domain()
        base = sys.getrefcount(d)
        d.__enter__()
        self.assertEqual(sys.getrefcount(d), base + 1)
        d.__exit__(None, None, None)
        self.assertEqual(sys.getrefcount(d), base)

    def test_cycle_through_root_cell_is_collected(self):
        def cycle():
            d = lib.Domain()
            with d:
                lib.ParamRef("self").store(d)
        self.assertNoLeak(cycle)


class ParameterTest(unittest.TestCase, LeakCheck):
    def test_outside_any_domain(self):
        self.assertEqual(lib.parameter("p", 4), 4)
        self.assertIsNone(lib.parameter("p", None))
        with self.assertRaises(RuntimeError) as cm:
            lib.parameter("p")
        self.assertEqual(str(cm.exception), "parameter outside active domain and no default")

    def test_argument_errors(self):
        with self.assertRaises(ValueError) as cm:
            lib.parameter(None)
        self.assertEqual(str(cm.exception), "parameter requires a key (name)")
        for bad, tp_name in [(1, "int"), (b"p", "bytes"), (lib.keyword("p"), "qelvani.lib.keyword")]:
            with self.subTest(bad=bad):
                with self.assertRaises(TypeError) as cm:
                    lib.parameter(bad, 1)
                self.assertEqual(str(cm.exception), "expected str or symbol, not '%s'" % tp_name)
        for args in [(), ("a", 1, 2)]:
            with self.subTest(args=args), self.assertRaises(TypeError):
                lib.parameter(*args)
        with self.assertRaises(TypeError):
            lib.parameter("a", default=1)

    def test_inside_domain(self):
        d = lib.Domain()
        with d:
            self.assertEqual(lib.parameter("p", 1), 1)
            with self.assertRaises(NameError) as cm:
                lib.parameter("p")
            self.assertEqual(str(cm.exception), "Param p has no binding and no default")
            with self.assertRaises(NameError) as cm:
                lib.parameter(lib.symbol("p"))
            self.assertEqual(str(cm.exception), "Param p has no binding and no default")
            lib.ParamRef("p").store("bound")
            self.assertEqual(lib.parameter("p"), "bound")
            self.assertEqual(lib.parameter(lib.symbol("p"), 1), "bound")
            lib.ParamRef("p").clear()
            # The root cell stays, empty: the default serves again.
            self.assertEqual(lib.parameter("p", 2), 2)
            self.assertIn("p", d.param_scopes()["root"])
        self.assertEqual(d.param_scopes()["root"]["p"].empty, True)

    def test_creates_nothing(self):
        d = lib.Domain()
        with d:
            lib.parameter("p", 1)
            try:
                lib.parameter("q")
            except NameError:
                pass
        self.assertEqual(d.param_scopes(), {"shadow": {}, "root": {}})

    def test_lookup_survives_an_equality_that_exits_the_domain(self):
        # The name's equality leaves the Domain that only the thread's stack
        # held, freeing the Domain and its root cells during the lookup.
        for op, expected in [("deref()", "1"), ("empty", "False"), ("store(2)", "None"),
                             ("clear()", "None")]:
            with self.subTest(op):
                proc = run_python("""
                    import qelvani.lib as lib
                    lib.Domain().__enter__()
                    lib.ParamRef("x").store(1)
                    class Evil(str):
                        __hash__ = str.__hash__
                        def __eq__(self, other):
                            d = lib.Domain.current_domain()
                            if d is not None:
                                d.__exit__(None, None, None)
                            return str.__eq__(self, other)
                    print(lib.ParamRef(Evil("x")).%s)
                """ % op)
                self.assertEqual(proc.stdout.strip(), expected)
        proc = run_python("""
            import qelvani.lib as lib
            lib.Domain().__enter__()
            lib.ParamRef("x").store(1)
            class Evil(str):
                __hash__ = str.__hash__
                def __eq__(self, other):
                    lib.Domain.current_domain().__exit__(None, None, None)
                    return str.__eq__(self, other)
            print(lib.parameter(Evil("x")))
        """)
        self.assertEqual(proc.stdout.strip(), "1")

    def test_no_leaks(self):
        d = lib.Domain()

        def churn():
            lib.parameter("p", 1)
            with d:
                lib.parameter("p", 1)
                try:
                    lib.parameter("missing")
                except NameError:
                    pass
        self.assertNoLeak(churn)


class ParamRefInDomainTest(unittest.TestCase, LeakCheck):
    def test_store_creates_root_cell(self):
        d = lib.Domain()
        with d:
            p = lib.ParamRef("p", "dflt")
            self.assertTrue(p.empty)
            self.assertEqual(p.deref(), "dflt")
            p.store(1)
            self.assertFalse(p.empty)
            self.assertEqual(p.deref(), 1)
            # Another ParamRef of the same name shares the cell.
            self.assertEqual(lib.ParamRef(lib.symbol("p")).deref(), 1)
            scopes = d.param_scopes()
        self.assertEqual(list(scopes), ["shadow", "root"])
        self.assertEqual(scopes["shadow"], {})
        cell = scopes["root"]["p"]
        self.assertIs(type(cell), lib.Ref)
        self.assertEqual((cell.name, cell.deref()), ("p", 1))
        # Outside the Domain the default serves again; the cell keeps its value.
        self.assertEqual(p.deref(), "dflt")
        with d:
            self.assertEqual(p.deref(), 1)

    def test_without_default_or_binding(self):
        with lib.Domain():
            p = lib.ParamRef("q")
            self.assertTrue(p.empty)
            with self.assertRaises(NameError) as cm:
                p.deref()
            self.assertEqual(str(cm.exception), "Param q has no binding and no default")
            self.assertIsNone(p.clear())  # no cell: nothing to do

    def test_clear_empties_cell(self):
        d = lib.Domain()
        with d:
            p = lib.ParamRef("p")
            p.store([1])
            p.clear()
            self.assertTrue(p.empty)
            with self.assertRaises(NameError):
                p.deref()
            p.store(2)
            self.assertEqual(p.deref(), 2)
        self.assertEqual(len(d.param_scopes()["root"]), 1)

    def test_domains_are_separate(self):
        a, b = lib.Domain(), lib.Domain()
        p = lib.ParamRef("p", 0)
        with a:
            p.store("a")
            with b:
                self.assertEqual(p.deref(), 0)
                p.store("b")
                self.assertEqual(p.deref(), "b")
            self.assertEqual(p.deref(), "a")
        self.assertEqual(a.param_scopes()["root"]["p"].deref(), "a")
        self.assertEqual(b.param_scopes()["root"]["p"].deref(), "b")

    def test_param_scopes_are_copies(self):
        d = lib.Domain()
        with d:
            lib.ParamRef("p").store(1)
        scopes = d.param_scopes()
        scopes["root"].clear()
        self.assertIn("p", d.param_scopes()["root"])

    def test_unhashable_name(self):
        class S(str):
            __hash__ = None
        with self.assertRaises(TypeError):
            hash(S("x"))
        with lib.Domain():
            p = lib.ParamRef(S("x"))
            self.assertTrue(p.empty)  # lookup errors mean "no cell"
            with self.assertRaises(TypeError):
                p.store(1)

    def test_no_leaks(self):
        d = lib.Domain()

        def churn():
            with d:
                p = lib.ParamRef("p", 0)
                p.store([1])
                p.deref()
                p.empty
                p.clear()
                p.deref()
            with lib.Domain():
                lib.ParamRef("fresh").store(1)
        self.assertNoLeak(churn)


def _thread_body(results, i):
    d = lib.Domain()
    with d:
        p = lib.ParamRef("p")
        p.store(i)
        results[i] = (lib.parameter("p"), lib.Domain.current_domain() is d)


class ThreadTest(unittest.TestCase):
    def test_each_thread_has_its_own_stack(self):
        main_domain = lib.Domain()
        seen = []
        with main_domain:
            t = threading.Thread(target=lambda: seen.append(
                (lib.Domain.current_domain(), lib.parameter("p", "none"))))
            t.start()
            t.join()
            self.assertIs(lib.Domain.current_domain(), main_domain)
        self.assertEqual(seen, [(None, "none")])

    def test_many_short_threads(self):
        results = {}
        threads = [threading.Thread(target=_thread_body, args=(results, i)) for i in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(results, {i: (i, True) for i in range(64)})

    def test_thread_blocks_are_freed(self):
        def run_threads():
            threads = [threading.Thread(target=_thread_body, args=({}, i)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        growth = allocated_growth(run_threads, repeat=100, warmup=5)
        self.assertLess(growth, 100, "leaked %d blocks over 800 threads" % growth)

    def test_thread_exiting_inside_a_domain_releases_it(self):
        d = lib.Domain()
        base = sys.getrefcount(d)

        def enter_and_leave_thread():
            d.__enter__()
            lib.ParamRef("p").store(1)

        for _ in range(20):
            t = threading.Thread(target=enter_and_leave_thread)
            t.start()
            t.join()
        gc.collect()
        self.assertEqual(sys.getrefcount(d), base)
        self.assertEqual(d.param_scopes()["root"]["p"].deref(), 1)
        self.assertIsNone(lib.Domain.current_domain())

    def test_threads_and_interpreter_exit(self):
        out = run_python("""
            import threading
            import qelvani.lib as lib

            def body(i):
                d = lib.Domain()
                d.__enter__()
                lib.ParamRef("p").store(i)
                if i % 2:
                    d.__exit__(None, None, None)

            for round in range(20):
                ts = [threading.Thread(target=body, args=(i,)) for i in range(25)]
                for t in ts:
                    t.start()
                for t in ts:
                    t.join()
            # Threads still running the module when the interpreter exits.
            stop = threading.Event()
            def lingering():
                with lib.Domain():
                    lib.ParamRef("p").store(1)
                    stop.wait(5)
            for _ in range(4):
                threading.Thread(target=lingering, daemon=True).start()
            main = lib.Domain()
            main.__enter__()
            lib.ParamRef("m").store(main)
            print("done")
        """)
        self.assertEqual(out.stdout.strip(), "done")
        self.assertEqual(out.stderr, "")


if __name__ == "__main__":
    unittest.main()
