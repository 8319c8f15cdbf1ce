"""Code objects: the assembler and its limits, the storage block and its
sizes, the Python surface, softening and packing into an arena."""

import gc
import mmap
import sys
import time
import unittest
import weakref

import qelvani.lib as lib
from tests import fuzz_code
from tests.support import LeakCheck

O = lib.OpCode
PAGE = mmap.PAGESIZE


def spec(local=(), closure=(), glob=(), name=None):
    return lib.NamespaceSpec(name, local, closure, glob)


EMPTY = spec()
SPEC3 = spec(("a", "b"), ("c",))
RET = (O.RETURN_CONST, None)


def code(rows, nspec=EMPTY, **kw):
    return lib.Code(nspec, rows, **kw)


def loop(*body):
    return [(O.PUSH_LOOP, None), *body, (O.POP_LOOP, None)]


def nested(depth, push, pop, push_arg=None):
    return [(push, push_arg)] * depth + [(pop, None)] * depth


class BadArgumentsTest(unittest.TestCase):
    def test_constructor_arguments(self):
        cases = [
            ((EMPTY, [RET], None, 5), TypeError, "Code filename must be a str, not 5"),
            ((EMPTY, [RET], b"n", 5), TypeError, "Code filename must be a str, not 5"),
            ((EMPTY, [RET], b"n"), TypeError, "Code name must be a str, not b'n'"),
            (("spec", [RET]), TypeError, "Code namespace spec must be a NamespaceSpec, not 'spec'"),
            ((EMPTY, 5), TypeError, "Code instructions must be a sequence"),
            ((EMPTY, None), TypeError, "Code instructions must be a sequence"),
        ]
        for args, exc, msg in cases:
            with self.subTest(args=args):
                with self.assertRaises(exc) as cm:
                    lib.Code(*args)
                self.assertEqual(str(cm.exception), msg)

    def test_keywords_and_format(self):
        c = lib.Code(nspec=EMPTY, instr=[RET], name="n", filename="f", protect=False, cache=False)
        self.assertEqual((c.name, c.filename, c.protected, c.caches), ("n", "f", False, False))
        with self.assertRaises(TypeError):
            lib.Code(EMPTY, [RET], "n", "f", False)  # protect is keyword-only
        with self.assertRaises(TypeError):
            lib.Code(EMPTY)
        with self.assertRaises(TypeError):
            lib.Code(EMPTY, [RET], bogus=1)

    def test_subclassed_spec_and_str_names(self):
        class S(str):
            pass

        c = lib.Code(EMPTY, [RET], S("nm"), S("fl"))
        self.assertEqual((c.name, c.filename), ("nm", "fl"))
        c = lib.Code(EMPTY, iter([RET]))
        self.assertEqual(c.length(), 1)


class BadRowsTest(unittest.TestCase):
    """Every check of the assembler, in a table of refused row lists."""

    CASES = [
        # Row shapes and opcodes.
        ([RET, 5], TypeError, "Code instruction 1 must be a list or tuple, not int"),
        ([(O.NOOP,)], ValueError, "Code instruction 0 must have an opcode and an argument"),
        ([[]], ValueError, "Code instruction 0 must have an opcode and an argument"),
        ([("x", None)], TypeError, "Code instruction 0 opcode must be an int, not str"),
        ([(1.0, None)], TypeError, "Code instruction 0 opcode must be an int, not float"),
        ([(316, None)], ValueError,
         "Code instruction 0 is THEEND, the end-of-code barrier the assembler appends itself"),
        ([(-1, None)], ValueError, "Code instruction 0 opcode -1 is undefined"),
        ([(400, None)], ValueError, "Code instruction 0 opcode 400 is undefined"),
        ([(2 ** 80, None)], ValueError, "Code instruction 0 opcode %d is undefined" % 2 ** 80),
        # Whole-code checks.
        ([], ValueError, "Code must have at least one instruction (e.g. RETURN to return None)"),
        ([(O.YIELD, 1), (O.TAIL_CALL, 0)], ValueError,
         "code containing yield or yield-from cannot use TAIL_CALL family opcodes"),
        ([(O.TAIL_CALL_VAR, ("f", 0, 0, 0)), (O.YIELD_FROM, None)], ValueError,
         "code containing yield or yield-from cannot use TAIL_CALL family opcodes"),
        # Positions.
        ([(O.POSITION, 5), RET], TypeError, "'int' object is not iterable"),
        ([(O.POSITION, ("a",)), RET], RuntimeError, "Invalid position entry ('a',)"),
        ([(O.POSITION, (1, 2.0)), RET], RuntimeError, "Invalid position entry (1, 2.0)"),
        ([(O.POSITION, (-1, 0)), RET], ValueError, "position entry (-1, 0) is outside 0..65535"),
        ([(O.POSITION, (1, 65536)), RET], ValueError, "position entry (1, 65536) is outside 0..65535"),
        ([(O.POSITION, (2 ** 70,)), RET], ValueError,
         "position entry (%d,) is outside 0..65535" % 2 ** 70),
        # Labels.
        ([(O.LABEL, []), RET], TypeError, "unhashable type: 'list'"),
        ([(O.JUMP, "nowhere"), RET], RuntimeError, "opcode jump label missing 'nowhere'"),
        ([(O.CHECK_COMPARE, (0, 2, "gone", 0)), RET], RuntimeError, "opcode jump label missing 'gone'"),
        # Main int arguments.
        ([(O.DUP, "1")], TypeError, "Code instruction 0 argument must be an int, not str"),
        ([(O.DUP, None)], TypeError, "Code instruction 0 argument must be an int, not NoneType"),
        ([(O.CALL_STAR, -1)], ValueError, "Code instruction 0 argument -1 is outside 0..65535"),
        ([(O.CALL_STAR, 65536)], ValueError, "Code instruction 0 argument 65536 is outside 0..65535"),
        ([(O.CALL_STAR, 2 ** 64)], ValueError,
         "Code instruction 0 argument %d is outside 0..65535" % 2 ** 64),
        ([(O.OBJECT_OPERAND, 13 << 8 | 2)], ValueError, "Code instruction 0 argument 3330 names no operator"),
        ([(O.OBJECT_COMPARE, 12 << 8 | 2)], ValueError,
         "Code instruction 0 argument 3074 names no comparison"),
        ([(O.NOOP, None), (O.BUILD_LIST, 1025)], ValueError,
         "Code instruction 1 argument 1025 names more operands than a segment holds (1024)"),
        ([(O.BUILD_KWDS, 513)], ValueError,
         "Code instruction 0 argument 513 names more operands than a segment holds (1024)"),
        # Extra rows.
        ([(O.CONST2, [1, 2, 0, 0])], RuntimeError,
         "Code instruction 0 EXTRA opcode expects tuple argument, got [1, 2, 0, 0]"),
        ([(O.CONST2, (1, 2, 0))], RuntimeError,
         "Code instruction 0 EXTRA opcode tuple must have 4 elements, got 3"),
        ([(O.CHECK_COMPARE_VAR, ("0", "a", "b", "L"))], RuntimeError,
         "Code instruction 0 CMPSRC field expects int, got '0'"),
        ([(O.VAR_ATTR, ("v", 5, 0, 0))], TypeError,
         "Code instruction 0 attribute name must be str, not int"),
        ([(O.CALL_ATTR, ("m", "2", 0, 0))], RuntimeError,
         "Code instruction 0 EXTRA field 1 expects int, got '2'"),
        ([(O.CALL_ATTR, ("m", 65536, 0, 0))], RuntimeError,
         "Code instruction 0 EXTRA field 1 value out of range: 65536"),
        ([(O.CALL_ATTR, ("m", -3, 0, 0))], RuntimeError,
         "Code instruction 0 EXTRA field 1 value out of range: -3"),
        ([(O.ATTR_INPLACE, (3328, "x", 0, 0))], ValueError,
         "Code instruction 0 EXTRA field 0 3328 names no operator"),
        ([(O.VAR_INPLACE, (13, "x", 0, 0))], ValueError,
         "Code instruction 0 EXTRA field 0 13 names no operator"),
        ([(O.CHECK_COMPARE, (12, 2, "L", 0))], ValueError,
         "Code instruction 0 EXTRA field 0 12 names no comparison"),
        ([(O.CHECK_COMPARE_VAR, (0x1C, 1, 2, "L"))], ValueError,
         "Code instruction 0 EXTRA field 0 28 names no comparison"),
        # Fast slots (root spec SPEC3 has three symbols).
        ([(O.FAST, 3)], ValueError, "FAST index 3 out of bounds (limit 3)"),
        ([(O.FAST2, (0, 9, 0, 0))], ValueError, "FAST index 9 out of bounds (limit 3)"),
        ([(O.CHECK_COMPARE_FAST, (0x10, "k", 5, "L")), (O.LABEL, "L"), RET], ValueError,
         "FAST index 5 out of bounds (limit 3)"),
        ([(O.PUSH_NS, (spec(("x",)), None, 0, 0)), (O.FAST, 1), (O.POP_NS, None)], ValueError,
         "FAST index 1 out of bounds (limit 1)"),
        ([(O.PUSH_COLLECT, spec()), (O.FAST, 0), (O.POP_COLLECT, None)], ValueError,
         "FAST index 0 out of bounds (limit 0)"),
        # Extents.
        ([(O.POP_TRY, None)], RuntimeError, "POP at pc 0 with no matching PUSH"),
        ([(O.PUSH_LOOP, None), (O.POP_TRY, None)], RuntimeError,
         "extent mismatch at pc 1: expected %d, got %d" % (O.POP_LOOP, O.POP_TRY)),
        ([(O.PUSH_LOOP, None), (O.PUSH_TRY, "h"), (O.LABEL, "h"), (O.POP_TRY, None)], RuntimeError,
         "unclosed extent at pc 0"),
        ([(O.PUSH_LOOP, None), (O.PUSH_FOREACH, None), (O.POP_FOREACH, None)], RuntimeError,
         "unclosed extent at pc 0"),
        ([(O.PUSH_TRY, "h"), (O.TAIL_CALL, 0), (O.LABEL, "h"), (O.POP_TRY, None)], ValueError,
         "TAIL_CALL at pc 1 inside a non-discardable PUSH_TRY extent opened at pc 0"),
        (loop((O.PUSH_WIND, 0), (O.TAIL_CALL_STAR, 0), (O.POP_WIND, None)), ValueError,
         "TAIL_CALL at pc 2 inside a non-discardable PUSH_WIND extent opened at pc 1"),
        # Jumps across extents.
        ([(O.PUSH_LOOP, None), (O.PUSH_TRY, "h"), (O.JUMP, "out"), (O.LABEL, "h"), (O.POP_TRY, None),
          (O.LABEL, "out"), (O.POP_LOOP, None)], RuntimeError,
         "JUMP at pc 2 to pc 4: target is another block's POP"),
        ([(O.JUMP, "in"), (O.PUSH_LOOP, None), (O.LABEL, "in"), (O.NOOP, None), (O.POP_LOOP, None)],
         RuntimeError, "JUMP at pc 0 to pc 2 enters block [2, 3) past its push"),
        ([(O.PUSH_LOOP, None), (O.JUMP, "out"), (O.POP_LOOP, None), (O.LABEL, "out"), RET],
         RuntimeError, "non-local JUMP at pc 1 to pc 3: target outside block [0, 2)"),
        ([(O.PUSH_LOOP, None), (O.PUSH_NS, (None, None, 0, 0)), (O.CHECK_COMPARE, (0, 2, "x", 0)),
          (O.POP_NS, None), (O.LABEL, "x"), (O.NOOP, None), (O.POP_LOOP, None)],
         RuntimeError, "non-local JUMP at pc 2 to pc 4: target outside block [1, 3)"),
        ([(O.PUSH_LOOP, None), (O.ITER_NEXT, "x"), (O.LABEL, "x"), (O.POP_LOOP, None)], RuntimeError,
         "ITER_NEXT at pc 1 must be inside a PUSH_FOREACH block"),
        ([(O.PUSH_FOREACH, None), (O.POP_FOREACH, None), (O.ITER_NEXT_STORE_VAR, ("v", "x", 0, 0)),
          (O.LABEL, "x"), RET], RuntimeError, "ITER_NEXT at pc 2 must be inside a PUSH_FOREACH block"),
    ]

    def test_table(self):
        for rows, exc, msg in self.CASES:
            with self.subTest(rows=rows):
                with self.assertRaises(exc) as cm:
                    lib.Code(SPEC3, rows)
                self.assertEqual(str(cm.exception), msg)

    def test_first_failing_step_decides(self):
        # A bad opcode in a later row wins over anything in pass 1 or 2.
        with self.assertRaisesRegex(ValueError, "instruction 2 opcode 999"):
            code([(O.POSITION, "bad"), (O.JUMP, "nowhere"), (999, None)])
        # Operand errors (pass 2) come before missing labels (emission).
        with self.assertRaisesRegex(TypeError, "argument must be an int"):
            code([(O.JUMP, "nowhere"), (O.DUP, "x")])
        # Fast slots are checked before extents.
        with self.assertRaisesRegex(ValueError, "FAST index"):
            code([(O.POP_TRY, None), (O.FAST, 0)])

    def test_list_rows_are_read_once(self):
        # str() of a VAR argument may run host code; changing the rows then
        # must not affect (or crash) the assembly.
        rows = []

        class Evil:
            def __str__(self):
                rows.clear()
                return "v"

        rows.extend([[O.VAR, Evil()], [O.RETURN_CONST, 1]])
        c = code(rows)
        self.assertEqual(c.length(), 2)
        self.assertEqual(c.constants_pool, ("v", 1))

    def test_str_failure_in_var_propagates(self):
        class Bad:
            def __str__(self):
                raise KeyError("no str")

        for rows in ([(O.VAR, Bad())], [(O.VAR2, (Bad(), "a", 0, 0))]):
            with self.subTest(rows=rows), self.assertRaises(KeyError):
                code(rows)


class LimitsTest(unittest.TestCase):
    def test_instruction_limit(self):
        c = code([(O.NOOP, None)] * 65534, cache=False, protect=False)
        self.assertEqual(c.length(), 65534)
        with self.assertRaises(OverflowError) as cm:
            code([(O.NOOP, None)] * 65535, cache=False)
        self.assertEqual(str(cm.exception), "code exceeds 16-bit instruction limit (65535 instructions)")

    def test_cache_slot_limit(self):
        self.assertEqual(code([(O.ITEM, None)] * 65534, protect=False).cache_slots, 65534)
        rows = [(O.ITEM, None)] * 65533 + [(O.FAST_ATTR_INPLACE, (0, 0, "x", 0))]
        with self.assertRaises(OverflowError) as cm:
            code(rows, SPEC3)
        self.assertEqual(str(cm.exception),
                         "code requests 65535 cache slots, over the per-object limit of 65534")
        # Without caches the slots are neither counted nor checked.
        c = code(rows, SPEC3, cache=False)
        self.assertEqual(c.cache_slots, 0)

    def test_constant_pool_limit(self):
        def rows(n):
            objs = [object() for _ in range(n)] + [None] * 3
            return [(O.CONST4, tuple(objs[i:i + 4])) for i in range(0, n, 4)]

        self.assertEqual(len(code(rows(65534), protect=False).constants_pool), 65535)
        with self.assertRaises(RuntimeError) as cm:
            code(rows(65536))
        self.assertEqual(str(cm.exception), "Constant pool length 65536 exceeds 16-bit limit")
        with self.assertRaises(OverflowError) as cm:
            code(rows(65537))
        self.assertEqual(str(cm.exception), "constant pool exceeds 16-bit limit (65536 entries)")

    def test_extent_nesting(self):
        code(nested(64, O.PUSH_LOOP, O.POP_LOOP))
        with self.assertRaises(RuntimeError) as cm:
            code(nested(65, O.PUSH_LOOP, O.POP_LOOP))
        self.assertEqual(str(cm.exception), "extent nesting too deep")

    def test_namespace_nesting(self):
        inner = (spec(("x",)), None, 0, 0)
        c = code(nested(64, O.PUSH_NS, O.POP_NS, inner))
        self.assertFalse(c.uses_fast)
        with self.assertRaises(ValueError) as cm:
            code(nested(65, O.PUSH_NS, O.POP_NS, inner))
        self.assertEqual(str(cm.exception), "namespace stack overflow")
        # A PUSH_NS without a spec constant pushes no limit: the extent
        # nesting is what refuses the same depth then.
        with self.assertRaisesRegex(RuntimeError, "extent nesting too deep"):
            code(nested(65, O.PUSH_NS, O.POP_NS, ("no spec", None, 0, 0)))

    def test_argument_boundaries(self):
        accepted = [
            (O.BUILD_LIST, 1024), (O.BUILD_KWDS, 512), (O.CALL_STAR, 65535),
            (O.OBJECT_OPERAND, 12 << 8 | 255), (O.OBJECT_COMPARE, 11 << 8 | 255),
            (O.CALL_ATTR, ("m", 65535, 0, 0)), (O.ATTR_INPLACE, (3327, "x", 0, 0)),
            (O.VAR_INPLACE, (12, "x", 0, 0)), (O.CONST2, (1, 2, 0, 0, "fifth")),
            (O.CHECK_COMPARE, (11, 2, "L", 0)), (O.CHECK_COMPARE_VAR, (0x3B, 1, 2, "L")),
        ]
        for row in accepted:
            with self.subTest(row=row):
                c = code([row, (O.LABEL, "L"), RET])
                self.assertEqual(c.oparg(0)[0], row[0])


class AssemblyTest(unittest.TestCase):
    def test_labels(self):
        # The later definition of a label wins; a label after the last
        # instruction names the end barrier.
        c = code([(O.LABEL, "a"), (O.NOOP, None), (O.LABEL, "a"), (O.JUMP, "a"), (O.JUMP, "end"),
                  (O.LABEL, "end")])
        self.assertEqual(c.oparg(1), (O.JUMP, 1))
        self.assertEqual(c.oparg(2), (O.JUMP, 3))
        self.assertEqual(c.length(), 3)
        # Equal keys are one label.
        c = code([(O.LABEL, 1), (O.NOOP, None), (O.JUMP, 1.0), (O.JUMP, True)])
        self.assertEqual([c.oparg(i) for i in (1, 2)], [(O.JUMP, 0), (O.JUMP, 0)])

    def test_positions(self):
        cases = [
            ([(O.POSITION, (0, 0)), RET], [(0, 0)], 0),
            ([(O.POSITION, (5,)), RET], [(5, 0)], 1),
            ([(O.POSITION, ()), RET], [(0, 0)], 0),
            ([(O.POSITION, [3, 4, 99]), RET], [(3, 4)], 1),
            ([(O.POSITION, (1, 1)), (O.POSITION, (2, 2)), RET], [(2, 2)], 1),
            ([(O.POSITION, (1, 1)), RET, (O.POSITION, (1, 1)), RET], [(1, 1), (1, 1)], 1),
            ([(O.POSITION, (1, 1)), RET, (O.POSITION, (3, 0)), RET, RET], [(1, 1), (3, 0), (3, 0)], 2),
            ([RET, (O.POSITION, (9, 9))], [(0, 0)], 0),
            ([(O.POSITION, (1, 1)), (O.POSITION, (0, 0)), RET], [(0, 0)], 1),
        ]
        for rows, positions, entries in cases:
            with self.subTest(rows=rows):
                c = code(rows)
                self.assertEqual([c.position(i) for i in range(c.length())], positions)
                self.assertEqual(c.position_bytes, 6 * entries)

    def test_constant_pool(self):
        big1, big2 = 10 ** 20, int("1" + "0" * 20)
        name = "".join(["sh", "ared"])
        c = code([(O.CONST, "shared"), (O.CONST, name), (O.CONST, big1), (O.CONST, big2),
                  (O.CONST, big1), (O.VAR, 42), (O.VAR, "42"), (O.CONST2, (None, "shared", 0, 0)), RET])
        pool = c.constants_pool
        self.assertEqual(pool, ("shared", big1, big2, "42", None))
        self.assertIs(pool[1], big1)
        self.assertIs(pool[2], big2)
        self.assertIs(pool[0], sys.intern("shared"))
        self.assertEqual([c.oparg(i) for i in range(6)],
                         [(O.CONST, 0), (O.CONST, 0), (O.CONST, 1), (O.CONST, 2), (O.CONST, 1), (O.VAR, 3)])
        self.assertEqual(c.extra_tuple(0), (4, 0, 0, 0))

    def test_arguments_by_style(self):
        c = code([(O.NOOP, "ignored"), (O.DUP, 3), (O.CALL_STAR, 700), (O.OBJECT_OPERAND, 2 << 8 | 3),
                  (O.BUILD_KWDS, 5), (O.FAST, 2), (O.YIELD_FROM, "x"), RET], SPEC3)
        self.assertEqual([c.oparg(i)[1] for i in range(c.length())], [0, 3, 700, 515, 5, 2, 0, 0])
        self.assertTrue(c.yields)

    def test_flags_and_fast_need(self):
        cases = [
            ([RET], False, False),
            ([(O.YIELD_CONST, 1), RET], True, False),
            ([(O.FAST, 1), RET], False, True),
            ([(O.PUSH_NS, (spec(("x",)), None, 0, 0)), (O.FAST, 0), (O.POP_NS, None), RET], False, False),
            ([(O.PUSH_NS, ("not a spec", None, 0, 0)), (O.FAST, 2), (O.POP_NS, None), RET], False, True),
        ]
        for rows, yields, uses_fast in cases:
            with self.subTest(rows=rows):
                c = code(rows, SPEC3)
                self.assertEqual((c.yields, c.uses_fast), (yields, uses_fast))
        with self.assertRaisesRegex(ValueError, r"FAST index 0 out of bounds \(limit 0\)"):
            code([(O.FAST, 0)])

    def test_tail_calls_and_extents(self):
        code(loop((O.TAIL_CALL, 0)))
        code([(O.PUSH_FOREACH, None), *loop((O.TAIL_CALL_VAR, ("f", 0, 0, 0))), (O.POP_FOREACH, None)])
        code([(O.PUSH_NS, (None, None, 0, 0)), (O.TAIL_CALL, 0), (O.POP_NS, None)])
        code([(O.TAIL_CALL, 0), (O.PUSH_TRY, "h"), (O.LABEL, "h"), (O.POP_TRY, None)])

    def test_jump_locality_accepted(self):
        cases = [
            # A jump to its own extent's pop.
            [(O.PUSH_TRY, "h"), (O.JUMP, "h"), (O.LABEL, "h"), (O.POP_TRY, None)],
            # A jump to the push of an extent from outside.
            [(O.LABEL, "p"), (O.PUSH_LOOP, None), (O.POP_LOOP, None), (O.JUMP, "p")],
            # Inside one extent, past an inner closed extent.
            loop((O.JUMP, "x"), (O.PUSH_TRY, "t"), (O.LABEL, "t"), (O.POP_TRY, None), (O.LABEL, "x"),
                 (O.NOOP, None)),
            # Iteration step inside a for-each nested in a try.
            [(O.PUSH_FOREACH, None), (O.PUSH_TRY, "h"), (O.LABEL, "n"), (O.ITER_NEXT_STORE_FAST, (0, "n", 0, 0)),
             (O.LABEL, "h"), (O.POP_TRY, None), (O.POP_FOREACH, None)],
            # Without extents neither check runs.
            [(O.ITER_NEXT, "e"), (O.LABEL, "e")],
        ]
        for rows in cases:
            with self.subTest(rows=rows):
                code(rows, SPEC3)

    def test_cache_slots(self):
        rows = [(O.ITEM, None), (O.NOOP, None), (O.FAST_ATTR_INPLACE, (0, 0, "x", 0)), (O.PUSH_LOOP, None),
                (O.POP_LOOP, None), RET]
        self.assertEqual(code(rows, SPEC3).cache_slots, 4)
        c = code(rows, SPEC3, cache=False)
        self.assertEqual((c.cache_slots, c.caches), (0, False))


class SurfaceTest(unittest.TestCase):
    def test_members_and_repr(self):
        c = code([RET], name="fn", filename="file.q")
        self.assertEqual(c.name, "fn")
        self.assertEqual(c.filename, "file.q")
        self.assertIs(c.namespace_spec, EMPTY)
        self.assertRegex(repr(c), r"^<Code 'fn' at 0x[0-9a-f]+>$")
        self.assertEqual(code([RET]).name, "<anon>")
        self.assertEqual(code([RET]).filename, "<anon>")
        self.assertIs(code([RET]).name, code([RET]).name)
        for attr in ("name", "filename", "namespace_spec", "extras", "arena", "protected", "cache_slots"):
            with self.subTest(attr=attr), self.assertRaises(AttributeError):
                setattr(c, attr, 1)

    def test_extras_dict_is_shared(self):
        c = code([RET])
        self.assertEqual(c.extras, {})
        c.extras["doc"] = "text"
        self.assertEqual(c.extras, {"doc": "text"})
        self.assertIs(c.extras, c.extras)

    def test_type_properties(self):
        c = code([RET])
        self.assertIs(weakref.ref(c)(), c)
        self.assertTrue(gc.is_tracked(c))
        with self.assertRaises(TypeError):
            class Sub(lib.Code):
                pass
        self.assertEqual(type(c).__module__, "qelvani.lib")

    def test_cycles_through_extras_and_pool_are_collected(self):
        class Marker:
            pass

        def via_extras():
            c = code([RET])
            m = Marker()
            c.extras["me"] = (c, m)
            return m

        def via_pool():
            holder = []
            c = code([(O.CONST, holder), RET])
            m = Marker()
            holder.append((c, m))
            return m

        for label, make in [("extras", via_extras), ("pool", via_pool)]:
            with self.subTest(label):
                ref = weakref.ref(make())
                gc.collect()
                self.assertIsNone(ref())

    def test_sizes(self):
        rows = [(O.POSITION, (1, 2)), (O.CONST2, (1, 2, 0, 0)), (O.POSITION, (3, 4)), *loop((O.NOOP, None)),
                (O.CONST, "c"), RET]
        for protect in (True, False):
            with self.subTest(protect=protect):
                c = code(rows, protect=protect)
                n = c.length() + 1
                self.assertEqual(n, 7)
                self.assertEqual(c.code_bytes, 32 * n)
                self.assertEqual(c.position_bytes, 12)
                self.assertEqual(c.cpool_bytes, 8 * 4)
                self.assertEqual(c.extra_bytes, 32)
                self.assertEqual(c.extent_bytes, 16)
                self.assertEqual(c.top_extent_bytes, 2 * n)
                payload = 32 * n + 12 + 32 + 32 + 16 + 2 * n
                self.assertEqual(c.payload_bytes, payload)
                unpadded = 32 * n + 12 + 32
                padded = ((32 * n + 16) + 32 + 31) // 32 * 32
                self.assertEqual(c.padding_bytes, padded - unpadded)
                self.assertEqual(c.allocation_bytes,
                                 c.payload_bytes + c.padding_bytes + c.page_rounding_bytes)
                self.assertEqual(c.protected, protect)
                if protect:
                    self.assertEqual(c.allocation_bytes % PAGE, 0)
                    self.assertGreater(c.page_rounding_bytes, 0)
                else:
                    self.assertEqual(c.page_rounding_bytes, 0)
        c = code([RET])
        self.assertEqual((c.extent_bytes, c.top_extent_bytes, c.extra_bytes), (0, 4, 0))

    def test_index_methods(self):
        c = code([(O.POSITION, (4, 1)), (O.CONST, "k"), RET])
        self.assertEqual(c.length(), 2)
        self.assertEqual(c.constant(0), "k")
        self.assertEqual(c.oparg(1), (O.RETURN_CONST, 1))
        self.assertEqual(c.position(1), (4, 1))
        self.assertEqual(code([RET]).position(0), (0, 0))
        cases = [
            ("constant", "0", TypeError, "Code constants pool index must be int, not '0'"),
            ("constant", -1, IndexError, "Code constants pool index out of bounds: -1"),
            ("constant", 2, IndexError, "Code constants pool index out of bounds: 2"),
            ("constant", 2 ** 80, IndexError, "Code constants pool index out of bounds: %d" % 2 ** 80),
            ("oparg", 1.0, TypeError, "Code oparg index must be int, not 1.0"),
            ("oparg", -5, IndexError, "Code oparg index out of bounds: -5"),
            ("oparg", 2, IndexError, "Code oparg index out of bounds: 2"),
            ("position", None, TypeError, "Code position index must be int, not None"),
            ("position", -(2 ** 70), IndexError, "Code position index out of bounds: %d" % -(2 ** 70)),
            ("position", 2, IndexError, "Code position index out of bounds: 2"),
            ("extra_tuple", "x", TypeError, "Code extra_tuple index must be int, not 'x'"),
            ("extra_tuple", -1, IndexError, "Code extra index out of bounds: -1"),
            ("extra_tuple", 0, IndexError, "Code extra index out of bounds: 0"),
            ("extra_tuple", 2 ** 80, IndexError, "Code extra index out of bounds: %d" % 2 ** 80),
            ("extra_tuple", -(2 ** 70), IndexError, "Code extra index out of bounds: %d" % -(2 ** 70)),
        ]
        for method, arg, exc, msg in cases:
            with self.subTest(method=method, arg=arg):
                with self.assertRaises(exc) as cm:
                    getattr(c, method)(arg)
                self.assertEqual(str(cm.exception), msg)

    def test_code_without_instructions(self):
        # Labels and positions alone make a code of no instruction; its
        # softened rows name the end barrier and assemble again, to rows that
        # soften the same.
        c = code([(O.LABEL, "x"), (O.POSITION, (1, 1))])
        self.assertEqual(c.length(), 0)
        with self.assertRaisesRegex(IndexError, "Code position index out of bounds: 0"):
            c.position(0)
        for rows in ([(O.LABEL, "x")], [(O.LABEL, "x"), (O.POSITION, (1, 1))],
                     [(O.POSITION, (3, 4))], [(O.LABEL, "a"), (O.LABEL, ("b",))]):
            with self.subTest(rows=rows):
                soft = code(rows).soften()
                self.assertEqual(soft, [(1, "LABEL_0")])
                again = code(soft)
                self.assertEqual((again.length(), again.soften()), (0, soft))

    def test_callable_makers_refuse_bad_arguments(self):
        c = code([RET])
        for call in (lambda: c.function(None, None), lambda: c.function_spec(None)):
            with self.assertRaises(TypeError):
                call()
        with self.assertRaises(TypeError):
            c.function(None)
        for bad in (None, {}, lib.NamespaceSpec(None, [], [])):
            with self.subTest(parent=bad), self.assertRaises(TypeError) as cm:
                c.expression(bad)
            self.assertEqual(str(cm.exception), "Code.expression parent must be Namespace, not %r" % (bad,))


class SoftenTest(unittest.TestCase):
    def summary(self, c):
        n = c.length()
        return ([c.oparg(i) for i in range(n)], c.constants_pool, [c.position(i) for i in range(n)],
                c.extent_bytes, c.extra_bytes, [c.extra_tuple(i) for i in range(c.extra_bytes // 32)],
                c.yields, c.uses_fast, c.cache_slots)

    def test_single_return(self):
        self.assertEqual(code([RET]).soften(), [(2, (0, 0)), (22, None)])

    def test_labels_and_positions(self):
        rows = [(O.NOOP, None)] * 7 + [(O.LABEL, "t"), (O.POSITION, (3, 1)), RET, (O.JUMP, "t")]
        out = code(rows).soften()
        name = "LABEL_%u" % 7
        self.assertEqual(out[:2], [(2, (0, 0)), (0, 0)])
        self.assertEqual(out[8:12], [(1, name), (2, (3, 1)), (22, None), (26, name)])
        self.assertTrue(name.startswith(lib.SOFTEN_LABEL_PREFIX))
        self.assertIs(type(out[8]), tuple)

    def test_extra_rows(self):
        c = code([(O.LABEL, "L"), (O.CHECK_COMPARE_VAR, (0x12, "a", 7, "L")),
                  (O.CHECK_COMPARE_FAST, (0x23, 2, 1, "L")), (O.VAR_ATTR, ("v", "at", 9, 9)), RET], SPEC3)
        # Pool: "a" (a CONST by bit 0x10), "7", 1 (a CONST by bit 0x20), "v", "at", None.
        self.assertEqual(c.constants_pool, ("a", "7", 1, "v", "at", None))
        self.assertEqual(c.extra_tuple(0), (0x12, 0, 1, 0))
        self.assertEqual(c.extra_tuple(1), (0x23, 2, 2, 0))
        self.assertEqual(c.extra_tuple(2), (3, 4, 0, 0))
        out = c.soften()
        self.assertEqual(out[1:5], [(2, (0, 0)), (O.CHECK_COMPARE_VAR, (0x12, "a", "7", "LABEL_0")),
                                    (O.CHECK_COMPARE_FAST, (0x23, 2, 1, "LABEL_0")),
                                    (O.VAR_ATTR, ("v", "at", 0, 0))])

    def test_round_trip(self):
        ns_inner = spec(("x", "y"))
        cases = [
            [RET],
            [(O.POSITION, (1, 0)), (O.CONST, 1.5), (O.LABEL, "a"), (O.POSITION, (2, 3)), (O.VAR, "v"),
             (O.JUMP_FALSE, "a"), (O.POSITION, (2, 3)), (O.CONST4, (1, "s", None, (1,))), RET],
            [(O.PUSH_TRY, "h"), *loop((O.BREAK, 0), (O.CONTINUE, 0)), (O.LABEL, "h"), (O.POP_TRY, None),
             (O.PUSH_NS, (ns_inner, "n", 0, 0)), (O.FAST2, (0, 1, 0, 0)), (O.POP_NS, None),
             (O.PUSH_FOREACH, None), (O.LABEL, "n"), (O.ITER_NEXT_STORE_VAR, ("i", "n", 0, 0)),
             (O.POP_FOREACH, None), (O.MATCH_CASE, ("z", "m", "e", 2)), (O.LABEL, "z"), (O.FAST, 2), RET],
            # A jump to the end barrier: softening ends with its label.
            [(O.JUMP, "end"), (O.YIELD_FAST, 0), (O.LABEL, "end")],
        ]
        for rows in cases:
            with self.subTest(rows=rows):
                c = code(rows, SPEC3)
                again = code(c.soften(), SPEC3)
                self.assertEqual(self.summary(again), self.summary(c))
                self.assertEqual(again.soften(), c.soften())
        self.assertEqual(code(cases[3], SPEC3).soften()[-1], (1, "LABEL_2"))


class PackTest(unittest.TestCase):
    def test_pack_into(self):
        for protect in (True, False):
            with self.subTest(protect=protect):
                arena = lib.Arena(1 << 16)
                c = code([(O.POSITION, (1, 1)), *loop((O.JUMP, "x"), (O.LABEL, "x"), (O.NOOP, None)), RET],
                         protect=protect)
                before = (c.soften(), c.payload_bytes, c.padding_bytes)
                self.assertIsNone(c.pack_into(arena))
                self.assertIs(c.arena, arena)
                self.assertFalse(c.protected)
                self.assertEqual(c.page_rounding_bytes, 0)
                self.assertEqual(c.allocation_bytes, c.payload_bytes + c.padding_bytes)
                self.assertEqual(arena.used, c.allocation_bytes)
                self.assertEqual((c.soften(), c.payload_bytes, c.padding_bytes), before)
                with self.assertRaises(ValueError) as cm:
                    c.pack_into(lib.Arena(1 << 16))
                self.assertEqual(str(cm.exception), "Code is already packed into an arena")

    def test_many_codes_share_an_arena_and_keep_it_alive(self):
        arena = lib.Arena(PAGE)
        codes = [code([(O.CONST, i), RET]) for i in range(5)]
        for c in codes:
            c.pack_into(arena)
        self.assertEqual([c.constant(0) for c in codes], list(range(5)))
        arena.seal()
        self.assertEqual([c.soften()[1] for c in codes], [(O.CONST, i) for i in range(5)])
        ref = weakref.ref(arena)
        del arena
        self.assertIsNotNone(ref())
        del c, codes
        gc.collect()
        self.assertIsNone(ref())

    def test_refusals(self):
        c = code([RET])
        with self.assertRaises(TypeError) as cm:
            c.pack_into(3)
        self.assertEqual(str(cm.exception), "pack_into argument must be an Arena, not <class 'int'>")
        sealed = lib.Arena(PAGE)
        sealed.seal()
        with self.assertRaisesRegex(ValueError, "Cannot reserve from a sealed arena"):
            c.pack_into(sealed)
        small = lib.Arena(1)
        big = code([(O.NOOP, None)] * 200)
        with self.assertRaisesRegex(ValueError, "Arena capacity exceeded"):
            big.pack_into(small)
        self.assertIsNone(big.arena)
        self.assertTrue(big.protected)
        self.assertEqual(small.used, 0)


class ResourceTest(LeakCheck, unittest.TestCase):
    def test_no_leak_assemble_soften_pack(self):
        rows = [(O.POSITION, (1, 2)), (O.CONST, "k"), (O.LABEL, "a"), (O.VAR, 5),
                (O.CHECK_COMPARE, (0, 2, "a", 0)), *loop((O.NOOP, None)), (O.CONST2, (object(), 3, 0, 0)), RET]
        arena = lib.Arena(64 << 20)

        def run():
            c = code(rows, SPEC3)
            code(c.soften(), SPEC3, protect=False).pack_into(arena)
            c.extra_tuple(0)

        self.assertNoLeak(run)

    def test_no_leak_on_failures(self):
        bad = [
            [(O.CONST, object()), (O.JUMP, "missing")],
            [(O.CONST, object()), (O.FAST, 9)],
            [(O.CONST, object()), *loop((O.ITER_NEXT, "x")), (O.LABEL, "x")],
            [(O.VAR, "v"), (O.CONST2, (1, 2, 3))],
            [(O.LABEL, "a"), (O.POSITION, (1, 1)), (O.DUP, 5000)],
        ]

        def run():
            for rows in bad:
                try:
                    code(rows, SPEC3)
                except (ValueError, RuntimeError):
                    pass
                else:
                    raise AssertionError("accepted %r" % rows)

        self.assertNoLeak(run, repeat=2500)


class FuzzTest(unittest.TestCase):
    def test_fuzz_fixed_seed(self):
        start = time.monotonic()
        accepted, refused = fuzz_code.run(20261219, 4000)
        self.assertGreater(accepted, 200)
        self.assertGreater(refused, 200)
        self.assertLess(time.monotonic() - start, 60)


if __name__ == "__main__":
    unittest.main()
