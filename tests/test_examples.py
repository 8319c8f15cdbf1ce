"""The example programs run as their own processes and print what they
promise."""

import os
import subprocess
import sys
import unittest

from tests.support import REPO

# What examples/tour.py prints; the wheel check expects it from the installed
# package too.
TOUR_OUTPUT = ("(sum-below 100) -> 4950\n"
               "(squares 8) -> [0, 1, 4, 9, 16, 25, 36, 49]\n"
               "(first-over 50 (squares 100)) -> 64\n"
               "(reset (+ 1 (shift k (+ (k 10) (k 100))))) -> 112\n")

# What examples/program.py prints; the README shows it under "Running a program".
PROGRAM_OUTPUT = ("(+ (Vec 1 2) (Vec 3 4)) -> Vec(4, 6)\n"
                  "ticks: 1 2 3\n"
                  "parse: 12 -1 ['12', 'bad', 'x']\n"
                  "with: hello\n"
                  "walk: Vec(0, 0) Vec(1, 2) Vec(2, 4)\n"
                  "dot: 11\n")


def run_example(name):
    """Runs examples/<name> in a fresh interpreter that imports this checkout
    (after any package path the caller has, as a sanitizer build sets)."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (env.get("PYTHONPATH"), REPO) if p)
    return subprocess.run([sys.executable, "-P", os.path.join(REPO, "examples", name)], env=env,
                          capture_output=True, text=True, timeout=120)


class ExamplesTest(unittest.TestCase):
    def test_outputs(self):
        for name, expected in [
            ("hello.py", '("hello" "world")\n'),
            ("calls.py", "fib(20): 6765\nfib(10) = 55\n"),
            ("tour.py", TOUR_OUTPUT),
            ("program.py", PROGRAM_OUTPUT),
        ]:
            with self.subTest(name):
                proc = run_example(name)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout, expected)
                self.assertEqual(proc.stderr, "")


if __name__ == "__main__":
    unittest.main()
