"""The opcode enums: OpStyle, OpCode (with its member attributes), Operand, Compare."""

import enum
import pickle
import textwrap
import unittest
from collections import Counter

import qelvani.lib as lib
from tests.support import run_python

OpCode, OpStyle, Operand, Compare = lib.OpCode, lib.OpStyle, lib.Operand, lib.Compare

STYLES = ["COMPILE", "LABEL", "NOARG", "COUNT", "PAIR_COUNT", "STAR", "CONST", "ATTR", "VAR",
          "FASTVAR", "OPCOUNT", "EXTRA", "CMP", "CMPCOUNT", "CMPSRC", "OPERAND"]
OPERANDS = ["ADD", "SUBTRACT", "MULTIPLY", "MODULO", "BIT_AND", "BIT_OR", "BIT_XOR", "BIT_LEFT",
            "BIT_RIGHT", "TRUE_DIVIDE", "FLOOR_DIVIDE", "MATRIX_MULTIPLY", "POWER"]
COMPARES = ["LT", "LE", "EQ", "NE", "GT", "GE", "IS", "IS_NOT", "IN", "NOT_IN", "IS_INSTANCE",
            "IS_SUBCLASS"]

# (name, number, main style, extra fields before the NOARG padding), spread
# over the whole numbering and every style.
SPOT = [
    ("NOOP", 0, "NOARG", ()),
    ("LABEL", 1, "COMPILE", ()),
    ("POSITION", 2, "COMPILE", ()),
    ("DUP", 3, "COUNT", ()),
    ("CONST", 5, "CONST", ()),
    ("CONST4", 8, "EXTRA", ("CONST", "CONST", "CONST", "CONST")),
    ("PAIR_SPLICE", 15, "COUNT", ()),
    ("AWAIT", 16, "COUNT", ()),
    ("YIELD_FROM", 24, "NOARG", ()),
    ("ITER_NEXT", 25, "LABEL", ()),
    ("JUMP_OR", 30, "LABEL", ()),
    ("CHECK_COMPARE", 31, "EXTRA", ("CMP", "COUNT", "LABEL")),
    ("CHECK_COMPARE_VAR", 32, "EXTRA", ("CMPSRC", "VAR", "VAR", "LABEL")),
    ("CHECK_COMPARE_FAST", 33, "EXTRA", ("CMPSRC", "FASTVAR", "FASTVAR", "LABEL")),
    ("SWITCH_EQ_FAST_ATTR", 41, "EXTRA", ("LABEL", "FASTVAR", "ATTR")),
    ("IMPORT", 44, "EXTRA", ("CONST", "COUNT", "COUNT", "CONST")),
    ("IMPORT_STAR", 46, "EXTRA", ("CONST", "COUNT")),
    ("EXCEPTION_MATCH", 50, "NOARG", ()),
    ("VAR", 51, "VAR", ()),
    ("VAR_INPLACE", 61, "EXTRA", ("OPERAND", "VAR")),
    ("VAR_ATTR_INPLACE", 68, "EXTRA", ("OPCOUNT", "VAR", "ATTR")),
    ("ITEM_VAR_INPLACE", 78, "EXTRA", ("OPCOUNT", "VAR")),
    ("VAR_ITEM_CONST_INPLACE_CONST", 97, "EXTRA", ("OPERAND", "VAR", "CONST", "CONST")),
    ("VAR_ITEM_VAR_STORE_VAR", 104, "EXTRA", ("VAR", "VAR", "VAR")),
    ("VAR_NEXT", 108, "EXTRA", ("VAR", "COUNT")),
    ("YIELD_VAR", 112, "VAR", ()),
    ("FAST", 113, "FASTVAR", ()),
    ("FAST_ATTR_INPLACE", 130, "EXTRA", ("OPCOUNT", "FASTVAR", "ATTR")),
    ("ITEM_STORE_FAST", 131, "FASTVAR", ()),
    ("FAST_ITEM_FAST_INPLACE_CONST", 168, "EXTRA", ("OPERAND", "FASTVAR", "FASTVAR", "CONST")),
    ("YIELD_FAST", 174, "FASTVAR", ()),
    ("ATTR", 175, "CONST", ()),
    ("ATTR_INPLACE", 180, "EXTRA", ("OPCOUNT", "ATTR")),
    ("ITEM", 181, "NOARG", ()),
    ("ITEM_INPLACE", 187, "OPCOUNT", ()),
    ("DEREF", 197, "NOARG", ()),
    ("BUILD_FUNCTION", 208, "EXTRA", ("CONST", "CONST")),
    ("BUILD_KWDS", 209, "PAIR_COUNT", ()),
    ("CALL", 213, "COUNT", ()),
    ("CALL_STAR", 215, "STAR", ()),
    ("CALL_VAR_ATTR_NAMES", 223, "EXTRA", ("VAR", "ATTR", "CONST", "COUNT")),
    ("CALL_FAST_ATTR_STAR", 230, "EXTRA", ("FASTVAR", "ATTR", "COUNT")),
    ("TAIL_CALL", 231, "COUNT", ()),
    ("TAIL_CALL_FAST_ATTR_STAR", 248, "EXTRA", ("FASTVAR", "ATTR", "COUNT")),
    ("PUSH_FOREACH", 249, "NOARG", ()),
    ("PUSH_NS", 255, "EXTRA", ("CONST", "CONST")),
    ("CLEAR_TRY", 260, "NOARG", ()),
    ("POP_TRY", 268, "NOARG", ()),
    ("OBJECT_COMPARE", 269, "CMPCOUNT", ()),
    ("OBJECT_COMPARE_FAST", 271, "EXTRA", ("CMP", "CONST", "FASTVAR", "CONST")),
    ("OBJECT_FORMAT_CONST", 285, "CONST", ()),
    ("PUSH_PROMPT", 289, "CONST", ()),
    ("CAPTURE_CC", 295, "COUNT", ()),
    ("PARAM_CONST", 301, "EXTRA", ("CONST", "CONST")),
    ("UNPACK_STAR", 303, "EXTRA", ("COUNT", "COUNT")),
    ("MATCH_CASE", 306, "EXTRA", ("LABEL", "CONST", "CONST", "COUNT")),
    ("FAST_OPERAND_FAST", 313, "EXTRA", ("OPERAND", "FASTVAR", "FASTVAR")),
    ("ITER_NEXT_STORE_VAR", 314, "EXTRA", ("VAR", "LABEL")),
    ("ITER_NEXT_STORE_FAST", 315, "EXTRA", ("FASTVAR", "LABEL")),
    ("THEEND", 316, "NOARG", ()),
]

# How many opcodes have each main style, and how many EXTRA fields (over all
# opcodes) have each field style: a check on the whole table at once.
STYLE_COUNTS = {"COMPILE": 2, "LABEL": 11, "NOARG": 46, "COUNT": 31, "PAIR_COUNT": 1, "STAR": 2,
                "CONST": 25, "VAR": 22, "FASTVAR": 22, "OPCOUNT": 3, "EXTRA": 151,
                "CMPCOUNT": 1}
FIELD_COUNTS = {"ATTR": 33, "CMP": 3, "CMPSRC": 2, "CONST": 93, "COUNT": 38, "FASTVAR": 84,
                "LABEL": 11, "OPCOUNT": 12, "OPERAND": 21, "STAR": 4, "VAR": 84}

# (push, pop, discardable) of every extent pair.
EXTENT_PAIRS = [
    ("PUSH_TRY", "POP_TRY", False), ("PUSH_LOOP", "POP_LOOP", True),
    ("PUSH_FINALLY", "POP_FINALLY", False), ("PUSH_PROMPT", "POP_PROMPT", False),
    ("PUSH_SHIFT", "POP_SHIFT", False), ("PUSH_CC", "POP_CC", False),
    ("PUSH_WITH", "POP_WITH", False), ("PUSH_DYN_WITH", "POP_DYN_WITH", False),
    ("PUSH_NS", "POP_NS", True), ("PUSH_COLLECT", "POP_COLLECT", False),
    ("PUSH_WIND", "POP_WIND", False), ("PUSH_FOREACH", "POP_FOREACH", True),
    ("PUSH_PARAM", "POP_PARAM", False),
]

ATTRS = ["style", "extra", "yields", "pop", "push", "discardable"]


def padded(fields):
    return tuple(OpStyle[f] for f in fields) + (OpStyle.NOARG,) * (4 - len(fields))


class SmallEnumsTest(unittest.TestCase):
    def test_members_and_values(self):
        for enum_cls, names in ((OpStyle, STYLES), (Operand, OPERANDS), (Compare, COMPARES)):
            with self.subTest(enum=enum_cls.__name__):
                self.assertTrue(issubclass(enum_cls, enum.IntEnum))
                self.assertEqual([(m.name, m.value) for m in enum_cls],
                                 [(n, i) for i, n in enumerate(names)])

    def test_no_count_members(self):
        # The native bounds QEL_OPERAND_COUNT and QEL_COMPARE_COUNT are not members.
        for enum_cls, bound in ((Operand, 13), (Compare, 12)):
            with self.subTest(enum=enum_cls.__name__):
                with self.assertRaises(ValueError):
                    enum_cls(bound)
                self.assertNotIn("COUNT", enum_cls.__members__)
        # COUNT is an operand style, not a bound.
        self.assertEqual(OpStyle.COUNT, 3)


class OpCodeTableTest(unittest.TestCase):
    def test_numbering(self):
        self.assertTrue(issubclass(OpCode, enum.IntEnum))
        self.assertEqual(len(OpCode), 317)
        self.assertEqual([m.value for m in OpCode], list(range(317)))
        self.assertEqual(len(OpCode.__members__), 317, "no aliases")
        self.assertIs(list(OpCode)[-1], OpCode.THEEND)
        self.assertEqual(OpCode.THEEND, 316)
        self.assertEqual(OpCode.ITER_NEXT_STORE_FAST, 315)

    def test_spot_values(self):
        for name, number, style, fields in SPOT:
            with self.subTest(opcode=name):
                member = OpCode[name]
                self.assertEqual(member.value, number)
                self.assertIs(OpCode(number), member)
                self.assertIs(member.style, OpStyle[style])
                self.assertEqual(member.extra, padded(fields) if fields else ())

    def test_style_and_field_counts(self):
        self.assertEqual(Counter(m.style.name for m in OpCode), STYLE_COUNTS)
        fields = Counter(f.name for m in OpCode for f in m.extra if f is not OpStyle.NOARG)
        self.assertEqual(fields, FIELD_COUNTS)

    def test_extra_shape(self):
        for member in OpCode:
            with self.subTest(opcode=member.name):
                self.assertIs(type(member.style), OpStyle)
                self.assertIs(type(member.extra), tuple)
                if member.style is OpStyle.EXTRA:
                    self.assertEqual(len(member.extra), 4)
                    self.assertTrue(all(type(f) is OpStyle for f in member.extra))
                    self.assertIsNot(member.extra[0], OpStyle.NOARG)
                    # Fields never use the styles that only main arguments have.
                    for f in member.extra:
                        self.assertNotIn(f.name, ("COMPILE", "EXTRA", "PAIR_COUNT", "CMPCOUNT"))
                else:
                    self.assertEqual(member.extra, ())
                    self.assertNotIn(member.style.name, ("ATTR", "CMP", "CMPSRC", "OPERAND"))

    def test_cmpsrc_only_as_field_zero(self):
        users = [m.name for m in OpCode if OpStyle.CMPSRC in m.extra]
        self.assertEqual(users, ["CHECK_COMPARE_VAR", "CHECK_COMPARE_FAST"])
        for name in users:
            self.assertIs(OpCode[name].extra[0], OpStyle.CMPSRC)

    def test_pseudo_instructions(self):
        self.assertEqual([m.name for m in OpCode if m.style is OpStyle.COMPILE],
                         ["LABEL", "POSITION"])

    def test_tail_call_family_mirrors_calls(self):
        for i in range(18):
            call, tail = OpCode(213 + i), OpCode(231 + i)
            with self.subTest(tail=tail.name):
                self.assertEqual(tail.name, "TAIL_" + call.name)
                self.assertTrue(call.name.startswith("CALL"))
                self.assertIs(tail.style, call.style)
                self.assertEqual(tail.extra, call.extra)
        self.assertFalse(OpCode(249).name.startswith("TAIL_"))
        self.assertFalse(OpCode(212).name.startswith("CALL"))


class OpCodeAttributesTest(unittest.TestCase):
    def test_yields(self):
        self.assertEqual({m.name for m in OpCode if m.yields},
                         {"YIELD", "YIELD_CONST", "YIELD_FROM", "YIELD_VAR", "YIELD_FAST"})
        self.assertIs(OpCode.YIELD_FROM.yields, True)
        self.assertIs(OpCode.AWAIT.yields, False)

    def test_extent_pairs(self):
        for push, pop, discardable in EXTENT_PAIRS:
            with self.subTest(push=push):
                self.assertIs(OpCode[push].pop, OpCode[pop])
                self.assertIs(OpCode[pop].push, OpCode[push])
                self.assertIsNone(OpCode[push].push)
                self.assertIsNone(OpCode[pop].pop)
                self.assertIs(OpCode[push].discardable, discardable)
                self.assertIs(OpCode[pop].discardable, False)

    def test_no_pair_outside_the_table(self):
        pushes = {p for p, _, _ in EXTENT_PAIRS}
        pops = {p for _, p, _ in EXTENT_PAIRS}
        for member in OpCode:
            with self.subTest(opcode=member.name):
                if member.name not in pushes:
                    self.assertIsNone(member.pop)
                    self.assertIs(member.discardable, False)
                if member.name not in pops:
                    self.assertIsNone(member.push)
        self.assertEqual({m.name for m in OpCode if m.discardable},
                         {"PUSH_LOOP", "PUSH_NS", "PUSH_FOREACH"})

    def test_clear_opcodes_belong_to_no_pair(self):
        for name in ("CLEAR_FINALLY", "CLEAR_LOOP", "CLEAR_FOREACH", "CLEAR_TRY"):
            with self.subTest(opcode=name):
                member = OpCode[name]
                self.assertTrue(257 <= member <= 260)
                self.assertIsNone(member.pop)
                self.assertIsNone(member.push)
                self.assertIs(member.discardable, False)

    def test_attribute_order(self):
        # The six attributes are set in a fixed order, after the enum's own.
        for member in (OpCode.NOOP, OpCode.PUSH_TRY, OpCode.THEEND):
            with self.subTest(opcode=member.name):
                own = [k for k in vars(member) if not k.startswith("_")]
                self.assertEqual(own, ATTRS)

    def test_members_stay_ints(self):
        self.assertEqual(OpCode.CALL + 18, OpCode.TAIL_CALL)
        self.assertEqual(int(OpCode.PUSH_TRY), 256)
        self.assertEqual(OpCode.CONST.name, "CONST")
        self.assertEqual(OpCode.CONST.value, 5)


class EnumIdentityTest(unittest.TestCase):
    def test_module_and_pickle(self):
        for enum_cls in (OpStyle, OpCode, Operand, Compare):
            with self.subTest(enum=enum_cls.__name__):
                self.assertEqual(enum_cls.__module__, "qelvani.lib")
                member = list(enum_cls)[-1]
                self.assertIs(pickle.loads(pickle.dumps(member)), member)

    def test_reimport_shares_the_enums(self):
        out = run_python("""
            import sys, importlib
            import qelvani.lib as first
            sys.modules.pop("qelvani.lib")
            second = importlib.import_module("qelvani.lib")
            print(second is first, second.OpCode is first.OpCode,
                  second.OpCode.PUSH_TRY.pop is first.OpCode.POP_TRY)
        """)
        self.assertEqual(out.stderr, "")
        self.assertEqual(out.stdout.split(), ["False", "True", "True"])


class StartupFailureTest(unittest.TestCase):
    # A failure while the enums are built fails the import cleanly, and a later
    # import builds complete enums again.
    CASES = [
        ("IntEnum raises", """
            def fake(*args, **kwargs):
                raise RuntimeError("no enums today")
        """, "RuntimeError: no enums today"),
        ("members refuse attributes", """
            real = enum.IntEnum
            def fake(name, mapping, **kwargs):
                if name != "OpCode":
                    return real(name, mapping, **kwargs)
                class Frozen(int):
                    __slots__ = ()
                class Stub:
                    def __getitem__(self, key):
                        return Frozen(mapping[key])
                return Stub()
        """, "AttributeError"),
        ("member lookup fails", """
            real = enum.IntEnum
            def fake(name, mapping, **kwargs):
                if name != "OpCode":
                    return real(name, mapping, **kwargs)
                return {}
        """, "KeyError: 'NOOP'"),
    ]

    TAIL = """
        import gc, sys
        saved = enum.IntEnum
        enum.IntEnum = fake
        try:
            import qelvani.lib
        except BaseException as e:
            print("failed:", type(e).__name__ + ":", e)
        else:
            print("imported")
        enum.IntEnum = saved
        sys.modules.pop("qelvani.lib", None)
        # The failed module lives in a reference cycle (its functions refer
        # to it); free it now so that its tear-down runs before the next
        # start-up and not in the middle of it.
        gc.collect()
        import qelvani.lib as lib
        print(len(lib.OpCode), lib.OpCode.PUSH_TRY.pop.name,
              lib.OpCode.CHECK_COMPARE.extra[0].name)
    """

    def test_failures(self):
        for label, fake, expected in self.CASES:
            with self.subTest(case=label):
                script = ("import enum\n" + textwrap.dedent(fake) + textwrap.dedent(self.TAIL))
                out = run_python(script)
                self.assertIn("failed: " + expected, out.stdout)
                self.assertIn("317 POP_TRY CMP", out.stdout)
                self.assertEqual(out.stderr, "")


if __name__ == "__main__":
    unittest.main()
