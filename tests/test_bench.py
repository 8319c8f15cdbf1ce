"""The benchmark file: a quick run reports a ratio for every program, and
every benchmark loop is a loop extent that polls, so a long run is
interrupted like a host loop.
"""

import _thread
import contextlib
import importlib.util
import io
import os
import re
import subprocess
import sys
import threading
import time
import unittest

import qelvani.lib as lib
from tests.support import REPO

O = lib.OpCode
BENCH = os.path.join(REPO, "bench", "run.py")


def load_bench():
    """bench/run.py as a module, without running its main."""
    spec = importlib.util.spec_from_file_location("bench_run", BENCH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


bench = load_bench()
HUGE = 10 ** 12


def huge_programs():
    """Every program at a size no run finishes; the list sum indexes a range
    of that length."""
    return (bench.loop_programs(HUGE, HUGE, HUGE, range(HUGE), bench.Manager())
            + bench.call_programs(HUGE, 5) + bench.generator_programs(HUGE))


class QuickRunTest(unittest.TestCase):
    def test_every_line_reports_a_ratio(self):
        env = dict(os.environ)
        # The caller's path first: a sanitizer build puts its own package there.
        env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), REPO) if p)
        proc = subprocess.run([sys.executable, BENCH, "--quick"], env=env, capture_output=True,
                              text=True, timeout=600)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")
        # The first table ends at the first blank line; the program tables follow.
        lines = proc.stdout.split("\n\n")[0].splitlines()
        self.assertRegex(lines[0], r"^program\s+qelvani s\s+CPython s\s+ratio$")
        # The names in run order; a size in a name is that of the quick run.
        names = [re.sub(r"\(\d+\)", "(", p[0]) for p in huge_programs()]
        names += [p[0] for p in bench.async_programs(HUGE, None)]
        self.assertEqual(len(lines) - 1, len(names), proc.stdout)
        for name, line in zip(names, lines[1:]):
            with self.subTest(name):
                self.assertTrue(line.startswith(name), line)
                rest = re.sub(r"^\d+\)", "", line[len(name):])
                self.assertRegex(rest, r"^\s+\d+\.\d{4}\s+\d+\.\d{4}\s+\d+\.\d\d$")
        tables = proc.stdout.split("\n\n")[1:]
        self.check_cliff_table(tables[0])
        self.check_deep_raise_table(tables[1])
        self.check_program_tables(tables[2:])

    def check_cliff_table(self, table):
        # One line per cliff row: both times and the ratio, and the ratio
        # against the same work done here without the cliff where the row
        # has a second source.
        lines = table.strip("\n").splitlines()
        self.assertRegex(lines[0], r"^cliff row\s+qelvani s\s+CPython s\s+ratio\s+vs here$")
        rows = bench.oo_programs.CLIFFS
        self.assertEqual([line[:30].rstrip() for line in lines[1:]], [r[0] for r in rows])
        for line, (name, _, alt) in zip(lines[1:], rows):
            with self.subTest(name):
                extra = r"\s+\d+\.\d\d" if alt is not None else ""
                self.assertRegex(line[30:], r"^\s+\d+\.\d{4}\s+\d+\.\d{4}\s+\d+\.\d\d%s$" % extra)

    def check_deep_raise_table(self, table):
        # Per way: the two depths, each with both times per catch and the
        # ratio, then how much more the deeper catch costs on each side.
        lines = table.strip("\n").splitlines()
        self.assertRegex(lines[0], r"^raise caught deep\s+qelvani ms\s+CPython ms\s+ratio$")
        names = []
        for way in bench.oo_programs.DEEP_RAISE_WAYS:
            names += ["%s, depth 1000" % way, "%s, depth 4000" % way, "%s, 4000 / 1000" % way]
        self.assertEqual([line[:30].rstrip() for line in lines[1:]], names)
        for line in lines[1:]:
            with self.subTest(line[:30]):
                if "/" in line[:30]:
                    self.assertRegex(line[30:], r"^\s+\d+\.\d\d\s+\d+\.\d\d$")
                else:
                    self.assertRegex(line[30:], r"^\s+\d+\.\d{3}\s+\d+\.\d{3}\s+\d+\.\d\d$")

    def check_program_tables(self, tables):
        # Two tables of a ratio per form and their geomeans, then the
        # allocation check, one line per case with a count per form, then
        # the class-program table, then the matcher table.
        names = ([p[0] for p in bench.progs.ordinary(0.01)],
                 [p[0] for p in bench.progs.generic(0.01, bench.method_class)],
                 None,
                 [p[0] for p in bench.oo_programs.PROGRAMS])
        self.assertEqual(len(tables), 5)
        for table, expected in zip(tables, names):
            if expected is None:
                continue
            lines = table.strip("\n").splitlines()
            self.assertRegex(lines[0], r"CPython s\s+simple\s+fused\s+simple nc\s+fused nc$")
            self.assertEqual([line[:30].rstrip() for line in lines[1:]], expected + ["geomean"])
            for line in lines[1:-1]:
                self.assertRegex(line[30:], r"^\s+\d+\.\d{4}(\s+\d+\.\d\d){4}$")
        self.assertRegex(tables[2], r"(?m)^int acc \+= 3\s+simple [+-]\d+  fused [+-]\d+$")
        self.assertRegex(tables[2], r"(?m)^float acc \+= 1\.5\s+simple [+-]\d+  fused [+-]\d+$")
        matcher = tables[4].strip("\n").splitlines()
        self.assertRegex(matcher[0], r"^program\s+qelvani s\s+CPython s\s+ratio$")
        self.assertEqual(len(matcher), 10, tables[4])


def labels_defined_before(rows):
    """The jumps of rows that go back to a label defined earlier."""
    seen, back = set(), []
    for op, arg in rows:
        if op is O.LABEL:
            seen.add(arg)
        elif op is O.JUMP and arg in seen:
            back.append(arg)
    return back


class ProgramRowsTest(unittest.TestCase):
    def test_program_loops_are_polling_extents(self):
        # Every compiled program loops only through loop extents, in both forms.
        entries = bench.progs.ordinary(0.01) + bench.progs.generic(0.01, bench.method_class)
        for name, prog, *_ in entries:
            for simple in (True, False):
                with self.subTest(name, simple=simple):
                    rows = prog.rows(simple=simple)
                    self.assertEqual(labels_defined_before(rows), [])
                    self.assertEqual(sum(op is O.PUSH_LOOP for op, _ in rows),
                                     sum(op is O.POP_LOOP for op, _ in rows))
                    self.assertTrue(any(op is O.CONTINUE for op, _ in rows))

    def test_a_wrong_result_stops_the_run(self):
        # A program whose rows compute something else than its Python side
        # fails before it is timed.
        P = bench.progrows
        prog = P.Program(("n",), [P.Return(P.Bin(lib.Operand.ADD, P.L("n"), P.K(1)))])
        with self.assertRaises(AssertionError), contextlib.redirect_stdout(io.StringIO()):
            bench.program_table("t", [("off by one", prog, {"n": 1}, lambda n: n, (1,))], 1)


class ConstructRowsTest(unittest.TestCase):
    """Every construct and loop of bench/constructs.py gives CPython's result
    in each of its layouts and forms, and the construct table lists its
    rows worst fused ratio first."""

    def entries(self):
        loops = [(n, s, ("plain",), f, q) for n, s, f, q in bench.constructs.LOOPS]
        return bench.constructs.CONSTRUCTS + loops

    def test_every_form_agrees_with_cpython(self):
        for entry in self.entries():
            for name, forms, py in bench.source_rows([entry], False, small=True):
                expected = py()
                for label, run in forms:
                    with self.subTest(name, form=label):
                        got = run()
                        self.assertEqual(got, expected)
                        self.assertIs(type(got), type(expected))

    def test_the_table_is_sorted_worst_first(self):
        rows = bench.source_rows(bench.constructs.CONSTRUCTS[:4], False, small=True)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            bench.form_table("construct", rows, 1, worst_first=True, width=bench.CONSTRUCT_WIDTH)
        lines = out.getvalue().strip("\n").splitlines()
        self.assertRegex(lines[0], r"^construct\s+CPython s\s+simple\s+fused\s+simple nc\s+fused nc$")
        w = bench.CONSTRUCT_WIDTH
        self.assertEqual(sorted(line[:w].rstrip() for line in lines[1:-1]), sorted(r[0] for r in rows))
        fused = [float(line[w:].split()[2]) for line in lines[1:-1]]
        self.assertEqual(fused, sorted(fused, reverse=True))
        self.assertTrue(lines[-1].startswith("geomean"))


class InterruptTest(unittest.TestCase):
    def test_no_program_loops_by_jumps(self):
        # A backward jump does not poll: a loop made of jumps holds the
        # global lock until it ends.
        for name, rows, *_ in huge_programs():
            with self.subTest(name):
                self.assertEqual(labels_defined_before(rows), [])

    def test_every_loop_program_is_interrupted(self):
        for name, rows, local, bindings, _ in huge_programs():
            if not any(op is O.CONTINUE for op, _ in rows):
                continue  # the recursion and tail-call programs have no loop
            with self.subTest(name):
                code, ns = bench.prepared(name, rows, local, bindings)
                timer = threading.Timer(0.1, _thread.interrupt_main)
                start = time.monotonic()
                timer.start()
                try:
                    with self.assertRaises(KeyboardInterrupt):
                        bench.run_code(code, ns)
                finally:
                    timer.cancel()
                    timer.join()
                self.assertLess(time.monotonic() - start, 10)


if __name__ == "__main__":
    unittest.main()
