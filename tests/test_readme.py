"""The README's examples hold: its Python snippets run, every example row of
its operand-style tables assembles with the style it illustrates, the
printed-form table matches `qel_repr`, the output it shows for the example
program is what the program prints, and the commands it gives are the ones
CI runs, set what the sanitizer test run sets and name files that exist."""

import os
import re
import unittest

import qelvani.lib as lib
from tests.support import REPO, run_python
from tests.test_examples import PROGRAM_OUTPUT

O = lib.OpCode

with open(os.path.join(REPO, "README.md"), encoding="utf-8") as f:
    README = f.read()


def section(title):
    """The text of the README section headed `title`, up to the next heading
    of any level."""
    match = re.search(r"^#+ %s\n(.*?)(?=^#)" % re.escape(title), README, re.M | re.S)
    if match is None:
        raise AssertionError("README has no section %r" % title)
    return match.group(1)


def table_rows(text):
    """The body rows of the markdown tables in text, each a list of cells;
    an escaped pipe inside a cell stays part of the cell."""
    rows = []
    for line in text.splitlines():
        if not line.startswith("|") or line.startswith("|---"):
            continue
        cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        rows.append(cells)
    return rows[1:] if rows else rows


def split_tables(text):
    """The markdown tables of text, each a list of body rows."""
    tables, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("|"):
            current.append(line)
        elif current:
            tables.append(table_rows("\n".join(current)))
            current = []
    return tables


def code_spans(cell):
    return re.findall(r"`([^`]+)`", cell)


def indented_blocks(text):
    """The indented blocks of text (commands, shown output), each the text of
    its lines without the four-space indent."""
    blocks, current = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    "):
            current.append(line[4:] + "\n")
        elif current:
            blocks.append("".join(current))
            current = []
    return blocks


class SnippetsTest(unittest.TestCase):
    def test_python_snippets_run_in_order(self):
        snippets = re.findall(r"^```python\n(.*?)^```$", README, re.M | re.S)
        self.assertGreater(len(snippets), 3)
        proc = run_python("\n".join(snippets), check=False)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, "")


class OperandStyleTablesTest(unittest.TestCase):
    def setUp(self):
        self.main, self.fields = split_tables(section("Operand styles"))
        self.nspec = lib.NamespaceSpec("t", ("a", "b", "c"), (), ())

    def assemble(self, row_text):
        """The example row assembled with a label "done" after it."""
        row = eval(row_text, {"O": O, "lib": lib})
        return row, lib.Code(self.nspec, [row, (O.LABEL, "done"), (O.RETURN_CONST, None)])

    def test_every_style_is_listed_once(self):
        main_styles = {op.style.name for op in O}
        field_styles = {s.name for op in O for s in op.extra}
        for table, styles in ((self.main, main_styles), (self.fields, field_styles)):
            names = [code_spans(row[0])[0] for row in table]
            self.assertEqual(len(names), len(set(names)))
            self.assertEqual(set(names), styles)

    def test_main_style_examples_assemble_with_their_style(self):
        for row in self.main:
            style = lib.OpStyle[code_spans(row[0])[0]]
            for example in code_spans(row[2]):
                with self.subTest(example):
                    (op, _), _code = self.assemble(example)
                    self.assertEqual(O(op).style, style)

    def test_field_style_examples_assemble_with_their_style(self):
        for row in self.fields:
            style = lib.OpStyle[code_spans(row[0])[0]]
            for example in code_spans(row[2]):
                with self.subTest(example):
                    (op, _), _code = self.assemble(example)
                    self.assertIn(style, O(op).extra)


class PrintedFormTableTest(unittest.TestCase):
    def test_table_matches_qel_repr(self):
        table, = split_tables(section("Printed form and tracebacks"))
        self.assertTrue(table)
        for value_cell, form_cell in table:
            expr, = code_spans(value_cell)
            form, = code_spans(form_cell)
            with self.subTest(expr):
                self.assertEqual(lib.qel_repr(eval(expr, {"lib": lib})), form)


class ShownOutputTest(unittest.TestCase):
    def test_program_output_is_what_the_example_prints(self):
        # tests/test_examples.py checks that the program prints PROGRAM_OUTPUT.
        blocks = indented_blocks(section("Running a program"))
        command = "PYTHONPATH=. /root/.pyenv/versions/3.13.0/bin/python3 examples/program.py\n"
        self.assertIn(command, blocks)
        self.assertEqual(blocks[blocks.index(command) + 1], PROGRAM_OUTPUT)


class CommandsTest(unittest.TestCase):
    def test_build_line_is_the_one_ci_runs(self):
        with open(os.path.join(REPO, ".ci", "run"), encoding="utf-8") as f:
            ci_line = [line for line in f.read().splitlines() if line.startswith("bash tools/deps.sh")]
        self.assertEqual(len(ci_line), 1)
        self.assertIn("\n    %s\n" % ci_line[0], README)

    def test_sanitizer_commands_set_what_the_sanitizer_test_run_sets(self):
        with open(os.path.join(REPO, "CMakeLists.txt"), encoding="utf-8") as f:
            cmake = f.read()
        runtime = re.search(r"-print-file-name=(\S+)", cmake).group(1)
        sanitizer_env = re.search(r'"LD_PRELOAD=.*?\)', cmake, re.S).group(0)
        settings = re.findall(r'"([A-Z_]+=[^"$]+)"', sanitizer_env)
        self.assertIn("PYTHONMALLOC=malloc", settings)
        lines = "".join(indented_blocks(section("Under the sanitizer"))).splitlines()
        self.assertIn("RT=$(clang++ -print-file-name=%s)" % runtime, lines)
        suite, = [line for line in lines if " -m unittest " in line]
        program, = [line for line in lines if line.endswith(".py")]
        for line, wanted in ((suite, settings), (program, ["PYTHONMALLOC=malloc"])):
            words = line.split()
            with self.subTest(line):
                self.assertIn("LD_PRELOAD=$RT", words)
                self.assertIn("-P", words)
                self.assertTrue(words[1].startswith("PYTHONPATH=build-asan/pkg"))
                for setting in wanted:
                    self.assertIn(setting, words)

    def test_run_lines_name_existing_files(self):
        scripts = re.findall(r"^    PYTHONPATH=\. /root/\.pyenv/versions/3\.13\.0/bin/python3 (\S+)",
                             README, re.M)
        self.assertIn("examples/hello.py", scripts)
        self.assertIn("examples/program.py", scripts)
        for script in scripts:
            with self.subTest(script):
                self.assertTrue(os.path.isfile(os.path.join(REPO, script)))


if __name__ == "__main__":
    unittest.main()
