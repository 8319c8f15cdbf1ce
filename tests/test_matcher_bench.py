"""The matcher benchmarks stay runnable: every program's results agree with
the match statement's and each line reports a ratio."""

import contextlib
import importlib.util
import io
import os
import re
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class TestMatcherBench(unittest.TestCase):
    def test_quick_run(self):
        spec = importlib.util.spec_from_file_location(
            "bench_matcher", os.path.join(REPO, "bench", "matcher.py"))
        bench = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(bench)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            bench.main(["--quick"])
        lines = out.getvalue().splitlines()[1:]
        self.assertEqual(len(lines), 9, out.getvalue())
        for line in lines:
            with self.subTest(line=line[:38].strip()):
                self.assertNotIn("differ", line)
                self.assertRegex(line, r"\d+\.\d+\s+\d+\.\d+\s+\d+\.\d+")
        names = [re.split(r"\s{2,}", line)[0] for line in lines]
        self.assertIn("alternation of 8 literals (MATCH_CASE)", names)


if __name__ == "__main__":
    unittest.main()
