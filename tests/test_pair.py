"""Pairs and nil: cells, their host protocols, list algorithms and renderings."""

import copy
import gc
import os
import sys
import unittest

import qelvani.lib as lib
from tests.support import LeakCheck, cycle_is_collected, run_python

cons, bracket_cons, nil, bracket_nil = lib.cons, lib.bracket_cons, lib.nil, lib.bracket_nil
pair, bracket_pair = lib.pair, lib.bracket_pair


def circular(*items, back_to=0):
    """A proper list of items whose last tail points at cell number back_to."""
    head = cons(*items, nil)
    target = head
    for _ in range(back_to):
        target = target.cdr
    last = head
    while last.cdr is not nil:
        last = last.cdr
    last.cdr = target
    return head


class ConstructionTest(unittest.TestCase):
    def test_cons_shapes(self):
        self.assertIs(cons(), nil)
        self.assertIs(bracket_cons(), bracket_nil)
        cases = [
            ((1,), 1, nil),
            ((1, 2), 1, 2),
        ]
        for args, head, tail in cases:
            with self.subTest(args=args):
                p = cons(*args)
                self.assertIs(type(p), pair)
                self.assertEqual((p.car, p.cdr), (head, tail))
        p = cons(1, 2, 3, nil)
        self.assertEqual(list(p.unpack()), [1, 2, 3])
        self.assertIs(p.cdr.cdr.cdr, nil)
        b = bracket_cons(1, 2, bracket_nil)
        self.assertIs(type(b), bracket_pair)
        self.assertIs(type(b.cdr), bracket_pair)
        self.assertIs(b.cdr.cdr, bracket_nil)

    def test_type_constructors(self):
        self.assertEqual((pair(1, 2).car, pair(1, 2).cdr), (1, 2))
        self.assertIs(type(bracket_pair(1, 2)), bracket_pair)
        self.assertIsNone(pair(1, 2).position)
        errors = [
            (lambda: pair(1), TypeError, None),
            (lambda: pair(1, 2, 3), TypeError, None),
            (lambda: pair(1, tail=2), TypeError, "pair takes no named arguments"),
            (lambda: bracket_pair(head=1, tail=2), TypeError,
             "bracket-pair takes no named arguments"),
            (lambda: type(nil)(1), TypeError, "NilType takes no arguments"),
            (lambda: type(nil)(x=1), TypeError, "NilType takes no arguments"),
            (lambda: type(bracket_nil)(1), TypeError, "BracketNilType takes no arguments"),
        ]
        for fn, exc, message in errors:
            with self.subTest(message=message), self.assertRaises(exc) as cm:
                fn()
            if message:
                self.assertEqual(str(cm.exception), message)

    def test_nil_singletons(self):
        self.assertIs(type(nil)(), nil)
        self.assertIs(type(bracket_nil)(), bracket_nil)
        self.assertEqual(type(nil).__name__, "NilType")
        self.assertTrue(issubclass(type(nil), pair))
        self.assertTrue(issubclass(type(bracket_nil), bracket_pair))
        self.assertTrue(issubclass(bracket_pair, pair))

    def test_types_are_not_subclassable(self):
        for base in (pair, bracket_pair, type(nil), type(bracket_nil)):
            with self.subTest(base=base.__name__), self.assertRaises(TypeError):
                type("Sub", (base,), {})

    def test_free_list_reuse_sets_the_type(self):
        # Released cells are kept and handed out again, the last released
        # first, with the type asked for and no position: the new cells sit
        # at the released cells' addresses and take no new memory block.
        gc.disable()
        try:
            drain = [pair(i, i) for i in range(300)]
            cells = [bracket_pair(i, i) for i in range(100)]
            for cell in cells:
                cell.position = (1, 2)
            del cell
            released = [id(c) for c in cells]
            fresh = [None] * 100
            del cells
            base = sys.getallocatedblocks()
            for i in range(100):
                fresh[i] = pair(i, i)
            growth = sys.getallocatedblocks() - base
        finally:
            gc.enable()
        self.assertEqual([id(c) for c in fresh], released)
        self.assertTrue(all(type(c) is pair and c.position is None for c in fresh))
        if os.environ.get("PYTHONMALLOC") != "malloc":
            # At most the int holding the first count; a new block per cell
            # would make it 100.
            self.assertLessEqual(growth, 1)
        del drain

    @unittest.skipIf(os.environ.get("PYTHONMALLOC") == "malloc",
                     "the block counter is meaningless without the host allocator")
    def test_released_cells_pool_is_bounded(self):
        gc.collect()
        base = sys.getallocatedblocks()
        chain = cons(*range(20000), nil)
        self.assertGreater(sys.getallocatedblocks() - base, 19000)
        del chain
        gc.collect()
        self.assertLess(sys.getallocatedblocks() - base, 256 + 64)


class CellProtocolTest(unittest.TestCase):
    def test_sequence_of_two(self):
        p = pair(1, 2)
        self.assertEqual(len(p), 2)
        self.assertEqual((p[0], p[1]), (1, 2))
        for index in (-1, -2, 2, 2**70):
            with self.subTest(index=index):
                with self.assertRaisesRegex(IndexError, "^pair index out of range$|index-sized"):
                    p[index]
                with self.assertRaises(IndexError):
                    p[index] = 0
        with self.assertRaisesRegex(TypeError, "^pair indices must be integers, not str$"):
            p["0"]
        self.assertEqual(list(p), [1, 2])
        self.assertTrue(p)
        with self.assertRaisesRegex(IndexError, "^pair index out of range$"):
            p[2]
        with self.assertRaisesRegex(IndexError, "^pair index out of range$"):
            p[2] = 0
        p[0] = "a"
        p[1] = "b"
        self.assertEqual((p.car, p.cdr), ("a", "b"))
        with self.assertRaisesRegex(TypeError, "^cannot delete car of pair$"):
            del p[0]

    def test_deleting_the_tail_picks_the_nil_of_the_kind(self):
        for make, end in ((pair, nil), (bracket_pair, bracket_nil)):
            with self.subTest(kind=make.__name__):
                p = make(1, 2)
                del p[1]
                self.assertIs(p.cdr, end)
                q = make(1, 2)
                del q.cdr
                self.assertIs(q.cdr, end)
                with self.assertRaisesRegex(TypeError, "^cannot delete car of pair$"):
                    del q.car

    def test_attributes(self):
        p = pair(1, 2)
        p.car, p.cdr = 3, 4
        self.assertEqual((p.car, p.cdr), (3, 4))
        p.position = (1, 5)
        self.assertEqual(p.position, (1, 5))
        self.assertEqual(p.get_position(), (1, 5))
        del p.position
        self.assertIsNone(p.position)

    def test_nil_tokens(self):
        for token, text in ((nil, "()"), (bracket_nil, "[]")):
            with self.subTest(token=repr(token)):
                self.assertEqual(len(token), 0)
                self.assertFalse(token)
                self.assertEqual(list(token), [])
                self.assertEqual(str(token), text)
                self.assertEqual(token.__qel_repr__(), text)
                self.assertIsNone(token.position)
                token.position = 5
                del token.position
                self.assertIsNone(token.position)
                self.assertIsNone(token.get_position())
                for index in (0, 1, -1):
                    with self.assertRaisesRegex(IndexError, "^nil has no items$"):
                        token[index]
                    with self.assertRaisesRegex(IndexError, "^nil has no items$"):
                        token[index] = 1
                for attr in ("car", "cdr"):
                    with self.assertRaisesRegex(TypeError, "^cannot get %s of nil$" % attr):
                        getattr(token, attr)
                    with self.assertRaisesRegex(TypeError, "^cannot set %s of nil$" % attr):
                        setattr(token, attr, 1)
        self.assertEqual(repr(nil), "nil")
        self.assertEqual(repr(bracket_nil), "bracket-nil")
        self.assertEqual(nil.__qel_repr__.__doc__,
                         "nil.__qel_repr__() -> str\nQelvani-style nil token.")
        self.assertEqual(bracket_nil.__qel_repr__.__doc__,
                         "bracket-nil.__qel_repr__() -> str\n"
                         "Qelvani-style empty bracket-list token.")

    def test_cell_slots_reached_with_a_nil_token(self):
        # The cell types' descriptors accept the nil tokens (they are
        # subtype instances); none of them may touch the empty fields.
        calls = [
            (lambda: pair.__getitem__(nil, 0), TypeError, "cannot get car of nil"),
            (lambda: pair.__getitem__(nil, 5), IndexError, "nil has no items"),
            (lambda: pair.__setitem__(nil, 0, 1), TypeError, "cannot set car of nil"),
            (lambda: pair.__delitem__(bracket_nil, 1), TypeError, "cannot set cdr of nil"),
            (lambda: pair.car.__get__(nil), TypeError, "cannot get car of nil"),
            (lambda: pair.cdr.__set__(nil, 1), TypeError, "cannot set cdr of nil"),
            (lambda: pair.__new__(type(nil), 1, 2), TypeError, None),
        ]
        for fn, exc, message in calls:
            with self.subTest(message=message), self.assertRaises(exc) as cm:
                fn()
            if message:
                self.assertEqual(str(cm.exception), message)
        self.assertEqual(pair.__len__(nil), 0)
        self.assertEqual(list(pair.__iter__(nil)), [])
        self.assertEqual(pair.__repr__(nil), "nil")
        self.assertEqual(pair.__str__(bracket_nil), "[]")
        self.assertIsNone(nil.clear_position(follow=True))

    def test_iterator_releases_the_cell_after_the_tail(self):
        p = pair(1, 2)
        it = iter(p)
        count = sys.getrefcount(p)
        self.assertEqual(next(it), 1)
        self.assertEqual(next(it), 2)
        self.assertEqual(sys.getrefcount(p), count - 1)
        self.assertRaises(StopIteration, next, it)
        self.assertRaises(StopIteration, next, it)

    def test_unhashable(self):
        for value in (pair(1, 2), bracket_pair(1, 2), nil, bracket_nil):
            with self.subTest(value=repr(value)), self.assertRaisesRegex(TypeError, "unhashable"):
                hash(value)


class EqualityTest(unittest.TestCase):
    def test_table(self):
        a = circular(1, 2)
        b = circular(1, 2, 1, 2)
        c = circular(1, 3)
        d = circular(0, 1, 2, back_to=1)
        e = circular(0, 1, 2, 1, 2, back_to=1)
        cases = [
            (cons(1, 2, nil), bracket_cons(1, 2, bracket_nil), True),
            (cons(1, 2, nil), cons(1, 2), False),
            (cons(1, 2), cons(1, 2), True),
            (cons(1, 2), cons(1, 3), False),
            (nil, bracket_nil, True),
            (nil, nil, True),
            (nil, cons(1, nil), False),
            (cons(1, nil), nil, False),
            (cons(1, nil), cons(1, 2, nil), False),
            (cons(cons(1, nil), nil), cons(cons(1, nil), nil), True),
            (pair(1, 2), (1, 2), False),
            (pair(1, 2), 5, False),
            (a, a, True),
            (a, b, True),
            (a, c, False),
            (d, e, True),
            (a, cons(1, 2, 1, 2, nil), False),
        ]
        for x, y, expected in cases:
            with self.subTest(x=repr(x), y=repr(y)):
                self.assertIs(x == y, expected)
                self.assertIs(x != y, not expected)

    def test_ordering_is_refused(self):
        for op in ("__lt__", "__le__", "__gt__", "__ge__"):
            with self.subTest(op=op), self.assertRaisesRegex(TypeError,
                                                             "^unsupported pair comparison$"):
                getattr(pair(1, 2), op)(pair(1, 3))
        with self.assertRaisesRegex(TypeError, "^unsupported pair comparison$"):
            pair(1, 2) < pair(1, 3)

    def test_element_errors_propagate(self):
        class Bad:
            def __eq__(self, other):
                raise ValueError("no")
        with self.assertRaisesRegex(ValueError, "no"):
            cons(Bad(), nil) == cons(Bad(), nil)

    def test_comparison_that_mutates_the_lists(self):
        # An element's __eq__ cuts both lists while they are being walked;
        # the walk holds its cells and must not touch freed ones.
        left = cons(0, 1, 2, 3, nil)
        right = cons(0, 1, 2, 3, nil)

        class Cutter:
            def __eq__(self, other):
                left.cdr = nil
                right.cdr = nil
                return True
        left.car = Cutter()
        right.car = Cutter()
        self.assertTrue(left == right)
        self.assertIs(left.cdr, nil)


class ModuleFunctionTest(unittest.TestCase):
    def test_accessors(self):
        p = pair(1, 2)
        self.assertEqual((lib.car(p), lib.cdr(p)), (1, 2))
        self.assertIsNone(lib.setcar(p, 3))
        self.assertIsNone(lib.setcdr(p, 4))
        self.assertEqual((p.car, p.cdr), (3, 4))
        self.assertTrue(lib.nilp(nil))
        self.assertTrue(lib.nilp(bracket_nil))
        for value in (None, (), [], p, 0):
            with self.subTest(value=value):
                self.assertFalse(lib.nilp(value))

    def test_errors(self):
        errors = [
            (lambda: lib.car(5), "car argument must be pair"),
            (lambda: lib.cdr((1, 2)), "cdr argument must be pair"),
            (lambda: lib.car(nil), "cannot get car of nil"),
            (lambda: lib.cdr(bracket_nil), "cannot get cdr of nil"),
            (lambda: lib.setcar(nil, 1), "cannot set car of nil"),
            (lambda: lib.setcdr(bracket_nil, 1), "cannot set cdr of nil"),
        ]
        for fn, message in errors:
            with self.subTest(message=message), self.assertRaises(TypeError) as cm:
                fn()
            self.assertEqual(str(cm.exception), message)
        with self.assertRaisesRegex(TypeError, "must be pair, not int"):
            lib.setcar(5, 1)
        for fn in (lib.car, lib.nilp, lib.make_recursive):
            with self.subTest(fn=fn.__name__), self.assertRaises(TypeError):
                fn()

    def test_docstrings(self):
        self.assertEqual(lib.cons.__doc__, "cons(head, *tail) -> new pair\nBuild a pair chain "
                         "from the given sequence. No tail implies nil.")
        self.assertTrue(lib.make_recursive.__doc__.startswith("make_recursive(pair) -> None\n"))
        self.assertEqual(pair.fill_position.__doc__.splitlines()[0],
                         "P.fill_position(position, follow=False)")


class SpineTest(unittest.TestCase):
    def test_length_and_shape(self):
        cases = [
            # (list, length, is_proper, is_recursive)
            (nil, 0, True, False),
            (bracket_nil, 0, True, False),
            (cons(1, 2), 2, False, False),
            (cons(1, 2, 3, nil), 3, True, False),
            (cons(1, 2, 3, 4), 4, False, False),
            (bracket_cons(1, bracket_nil), 1, True, False),
            (circular(1), 1, True, True),
            (circular(1, 2, 3), 3, True, True),
            (circular(1, 2, 3, back_to=1), 3, True, True),
            (circular(1, 2, 3, 4, 5, back_to=4), 5, True, True),
        ]
        for p, length, proper, recursive in cases:
            with self.subTest(p=repr(p)):
                self.assertEqual(p.length(), length)
                self.assertIs(p.is_proper(), proper)
                self.assertIs(p.is_recursive(), recursive)

    def test_follow_and_unpack(self):
        cells = cons(1, 2, nil)
        self.assertEqual([c if c is nil else c.car for c in cells.follow()], [1, 2, nil])
        self.assertEqual(list(cons(1, 2, 3).unpack()), [1, 2, 3])
        self.assertEqual(list(cons(1, 2, nil).unpack()), [1, 2])
        self.assertEqual(list(nil.unpack()), [])
        self.assertEqual(list(nil.follow()), [nil])
        dotted = cons(1, 2)
        self.assertEqual(list(dotted.follow())[-1], 2)
        for back in (0, 2):
            with self.subTest(back_to=back):
                p = circular(1, 2, 3, back_to=back)
                self.assertEqual(list(p.unpack()), [1, 2, 3])
                self.assertEqual([c.car for c in p.follow()], [1, 2, 3])
        it = cons(1, nil).unpack()
        self.assertIs(iter(it), it)

    def test_copy(self):
        src = cons(1, bracket_pair(2, 3))
        src.position = "here"
        dup = src.copy()
        self.assertIsNot(dup, src)
        self.assertEqual(dup, src)
        self.assertIs(type(dup.cdr), bracket_pair)
        self.assertEqual(dup.position, "here")
        self.assertEqual(dup.cdr.cdr, 3)
        head = [1]
        shared = cons(head, nil).copy()
        self.assertIs(shared.car, head)
        self.assertIs(nil.copy(), nil)
        self.assertIs(copy.copy(bracket_nil), bracket_nil)
        self.assertEqual(copy.copy(src), src)

    def test_copy_of_a_circular_list(self):
        src = circular(1, 2, 3, back_to=1)
        dup = src.copy()
        self.assertTrue(dup.is_recursive())
        self.assertIs(dup.cdr.cdr.cdr, dup.cdr)
        cells = [dup, dup.cdr, dup.cdr.cdr]
        originals = [src, src.cdr, src.cdr.cdr]
        for c, o in zip(cells, originals):
            self.assertIsNot(c, o)
        self.assertEqual(str(dup), "(1 . (2 3 ...))")

    def test_append(self):
        cases = [
            (lambda: cons(1, 2), 3, "(1 2 . 3)"),
            (lambda: cons(1, nil), 2, "(1 2)"),
            (lambda: cons(1, 2, nil), cons(3, nil), "(1 2 (3))"),
        ]
        for make, item, text in cases:
            with self.subTest(text=text):
                p = make()
                self.assertIsNone(p.append(item))
                self.assertEqual(str(p), text)
        b = bracket_cons(1, bracket_nil)
        b.append(2)
        self.assertIs(type(b.cdr), pair)
        self.assertIs(b.cdr.cdr, nil)

    def test_extend_and_splice(self):
        arg = cons(3, 4, nil)
        p = cons(1, 2, nil)
        p.extend(arg)
        self.assertEqual(str(p), "(1 2 3 4)")
        arg.car = 30
        self.assertEqual(str(p), "(1 2 3 4)")
        self.assertEqual(str(arg), "(30 4)")

        q = cons(1, 2, nil)
        q.splice(arg)
        arg.car = 300
        self.assertEqual(str(q), "(1 2 300 4)")

        cases = [
            ("extend", lambda: cons(1, nil), [2, 3], "(1 2 3)"),
            ("extend", lambda: cons(1, 2), (3,), "(1 2 3)"),
            ("splice", lambda: cons(1, nil), iter("ab"), '(1 "a" "b")'),
            ("extend", lambda: cons(1, nil), [], "(1)"),
        ]
        for method, make, arg, text in cases:
            with self.subTest(method=method, text=text):
                p = make()
                self.assertIsNone(getattr(p, method)(arg))
                self.assertEqual(str(p), text)
        b = bracket_cons(1, bracket_nil)
        b.extend(nil)
        self.assertIs(b.cdr, nil)
        s = cons(1, nil)
        s.splice(s)
        self.assertTrue(s.is_recursive())
        with self.assertRaises(TypeError):
            cons(1, nil).extend(5)

    def test_adding_refused(self):
        errors = [
            (lambda: nil.append(1), TypeError, "cannot append to nil"),
            (lambda: nil.extend([1]), TypeError, "cannot extend nil"),
            (lambda: bracket_nil.splice([1]), TypeError, "cannot splice nil"),
        ]
        for method in ("append", "extend", "splice"):
            errors.append((lambda m=method: getattr(circular(1, 2, 3), m)([4]), ValueError,
                           "cannot append/extend/splice: recursive pair"))
        for fn, exc, message in errors:
            with self.subTest(message=message), self.assertRaises(exc) as cm:
                fn()
            self.assertEqual(str(cm.exception), message)

    def test_make_and_break_recursive(self):
        p = cons(1, 2, 3, nil)
        self.assertIsNone(lib.make_recursive(p))
        self.assertTrue(p.is_recursive())
        self.assertTrue(p.is_proper())
        self.assertEqual(p.length(), 3)
        self.assertEqual(list(p.unpack()), [1, 2, 3])
        with self.assertRaisesRegex(ValueError, "^cannot append/extend/splice: recursive pair$"):
            p.append(4)
        self.assertIsNone(lib.make_recursive(p))
        self.assertIsNone(lib.break_recursive(p))
        self.assertFalse(p.is_recursive())
        self.assertEqual(str(p), "(1 2 3)")
        self.assertIs(p.cdr.cdr.cdr, nil)

        one = pair(1, nil)
        lib.make_recursive(one)
        self.assertIs(one.cdr, one)
        lib.break_recursive(one)
        self.assertIs(one.cdr, nil)

        b = bracket_cons(1, 2, bracket_nil)
        lib.make_recursive(b)
        lib.break_recursive(b)
        self.assertIs(b.cdr.cdr, nil)

    def test_make_and_break_refused(self):
        errors = [
            (lambda: lib.make_recursive(cons(1, 2)), "make_recursive failed"),
            (lambda: lib.make_recursive(nil), "make_recursive failed"),
            (lambda: lib.make_recursive(5), "make_recursive failed"),
            (lambda: lib.make_recursive(circular(0, 1, 2, back_to=1)),
             "make_recursive: spine loops below the head"),
            (lambda: lib.break_recursive(cons(1, 2, nil)), "break_recursive failed"),
            (lambda: lib.break_recursive(cons(1, 2)), "break_recursive failed"),
            (lambda: lib.break_recursive(bracket_nil), "break_recursive failed"),
            (lambda: lib.break_recursive(circular(0, 1, 2, 3, back_to=2)),
             "break_recursive: spine loops below the head"),
        ]
        for fn, message in errors:
            with self.subTest(message=message), self.assertRaises(ValueError) as cm:
                fn()
            self.assertEqual(str(cm.exception), message)


class PositionTest(unittest.TestCase):
    @staticmethod
    def tree():
        inner = cons(1, 2, nil)
        outer = cons(inner, 3, nil)
        return outer, [outer, outer.cdr, inner, inner.cdr]

    def test_without_follow(self):
        p = cons(1, 2, nil)
        p.set_position("a")
        p.fill_position("b")
        self.assertEqual(p.position, "a")
        self.assertIsNone(p.cdr.position)
        p.clear_position()
        self.assertIsNone(p.position)
        p.fill_position("b")
        self.assertEqual(p.position, "b")
        for token in (nil, bracket_nil):
            token.set_position("x", follow=True)
            token.fill_position("x")
            self.assertIsNone(token.position)

    def test_follow_stamps_every_cell(self):
        outer, cells = self.tree()
        outer.set_position("pos", follow=True)
        self.assertEqual([c.position for c in cells], ["pos"] * 4)
        outer.clear_position(follow=True)
        self.assertEqual([c.position for c in cells], [None] * 4)

    def test_fill_stops_at_a_positioned_subtree(self):
        outer, cells = self.tree()
        inner = cells[2]
        inner.position = "old"
        outer.fill_position("new", follow=True)
        self.assertEqual([c.position for c in cells], ["new", "new", "old", None])

    def test_follow_on_cycles_and_deep_nests(self):
        p = circular(1, 2, 3, back_to=1)
        p.car = p
        p.set_position("c", follow=True)
        self.assertEqual([c.position for c in (p, p.cdr, p.cdr.cdr)], ["c"] * 3)
        deep = nil
        for i in range(5000):
            deep = cons(deep, i, nil)
        deep.set_position(7, follow=True)
        node, count = deep, 0
        while node is not nil:
            self.assertEqual((node.position, node.cdr.position), (7, 7))
            node, count = node.car, count + 1
        self.assertEqual(count, 5000)

    def test_arguments(self):
        p = cons(1, nil)
        p.set_position(position=1, follow=False)
        self.assertEqual(p.position, 1)
        with self.assertRaises(TypeError):
            p.set_position()
        with self.assertRaises(TypeError):
            p.clear_position(1, 2)


class RenderingTest(unittest.TestCase):
    def test_table(self):
        sym_like = type("S", (), {"__str__": lambda s: "s", "__repr__": lambda s: "r",
                                  "__qel_repr__": lambda s: "q"})()
        cases = [
            # (value, repr, str, __qel_repr__)
            (cons(1, 2, 3, nil), "cons(1, 2, 3, nil)", "(1 2 3)", "(1 2 3)"),
            (cons(1, 2), "cons(1, 2)", "(1 . 2)", "(1 . 2)"),
            (cons(1, 2, 3), "cons(1, 2, 3)", "(1 2 . 3)", "(1 2 . 3)"),
            (bracket_cons(1, 2, bracket_nil), "bracket-cons(1, 2, bracket-nil)", "[1 2]", "[1 2]"),
            (cons(bracket_cons(1, bracket_nil), nil), "cons(bracket-cons(1, bracket-nil), nil)",
             "([1])", "([1])"),
            (cons(nil, bracket_nil), "cons(nil, bracket-nil)", "(())", "(())"),
            (cons(sym_like, sym_like), "cons(r, r)", "(s . s)", "(q . q)"),
            (cons("a\"b\\c", nil), "cons('a\"b\\\\c', nil)", '("a\\"b\\c")', '("a\\"b\\c")'),
            (cons([1, "x"], nil), "cons([1, 'x'], nil)", "([1, 'x'])", '(#[1 "x"])'),
            (circular(1, 2), "cons(1, 2, recursive=True)", "(1 2 ...)", "(1 2 ...)"),
            (circular(1, 2, 3, back_to=1), "cons(1, cons(2, 3, recursive=True))",
             "(1 . (2 3 ...))", "(1 . (2 3 ...))"),
            (circular(1), "cons(1, recursive=True)", "(1 ...)", "(1 ...)"),
        ]
        for value, r, s, q in cases:
            with self.subTest(expected=s):
                self.assertEqual(repr(value), r)
                self.assertEqual(str(value), s)
                self.assertEqual(value.__qel_repr__(), q)
                self.assertEqual(lib.qel_repr(value), q)

    def test_atoms_as_elements(self):
        g = lib.gensym("foo")
        s = lib.symbol("bar")
        k = lib.keyword("baz")
        p = cons(g, s, k, nil)
        self.assertEqual(str(p), "(foo bar baz)")
        self.assertEqual(lib.qel_repr(p), "(foo bar baz:)")
        self.assertIn(repr(g), repr(p))

    def test_mixed_chain_uses_the_first_cell_kind(self):
        p = pair(1, bracket_pair(2, bracket_nil))
        self.assertEqual(str(p), "(1 2)")
        self.assertEqual(repr(p), "cons(1, 2, bracket-nil)")
        b = bracket_pair(1, pair(2, nil))
        self.assertEqual(str(b), "[1 2]")
        self.assertEqual(repr(b), "bracket-cons(1, 2, nil)")

    def test_element_failure_fails_the_rendering(self):
        class Bad:
            def __repr__(self):
                raise ValueError("repr")
            __str__ = __repr__
        p = cons(1, Bad(), nil)
        for fn in (repr, str, lib.qel_repr):
            with self.subTest(fn=fn.__name__), self.assertRaisesRegex(ValueError, "repr"):
                fn(p)

    def test_rendering_that_mutates_the_list(self):
        p = cons(0, 1, 2, 3, nil)

        class Cutter:
            def __repr__(self):
                p.cdr = nil
                return "cut"
            __str__ = __repr__

            def __qel_repr__(self):
                return self.__repr__()
        for fn in (repr, str, lib.qel_repr):
            with self.subTest(fn=fn.__name__):
                p.cdr = cons(Cutter(), 2, 3, nil)
                self.assertIn("cut", fn(p))

    def test_self_containing_head_is_an_error_not_a_crash(self):
        p = cons(1, nil)
        p.car = p
        for fn in (repr, str, lib.qel_repr):
            with self.subTest(fn=fn.__name__), self.assertRaises(RecursionError):
                fn(p)


class DeepStructureTest(unittest.TestCase):
    def test_long_chain_and_deep_nest_free_without_overflow(self):
        out = run_python("""
            import qelvani.lib as lib
            chain = lib.cons(*range(1_000_000), lib.nil)
            print(chain.length())
            del chain
            deep = lib.nil
            for i in range(100_000):
                deep = lib.pair(deep, lib.nil)
            del deep
            b = lib.bracket_nil
            for i in range(100_000):
                b = lib.bracket_pair(b, b)
            del b
            print("freed")
        """, timeout=300)
        self.assertEqual(out.stdout.split(), ["1000000", "freed"])

    def test_deep_nest_renderings_raise(self):
        out = run_python("""
            import qelvani.lib as lib
            deep = lib.nil
            for i in range(100_000):
                deep = lib.pair(deep, lib.nil)
            for fn in (repr, str, lib.qel_repr):
                try:
                    fn(deep)
                except RecursionError:
                    print("recursion")
            deep2 = lib.nil
            for i in range(100_000):
                deep2 = lib.pair(deep2, lib.nil)
            try:
                print(deep == deep2)
            except RecursionError:
                print("recursion")
            print(deep.copy() == deep, deep.length())
        """, timeout=300)
        self.assertEqual(out.stdout.split()[:4], ["recursion"] * 4)


class LeakTest(LeakCheck, unittest.TestCase):
    def test_operations_do_not_leak(self):
        def circ():
            p = cons(1, 2, 3, nil)
            lib.make_recursive(p)
            return p

        ops = {
            "cons": lambda: cons(1, 2, 3, nil),
            "bracket_cons": lambda: bracket_cons(1, 2, bracket_nil),
            "pair": lambda: pair(1, [2]),
            "iterate": lambda: list(pair(1, 2)),
            "equal": lambda: cons(1, 2, nil) == cons(1, 2, nil),
            "equal_cycles": lambda: circ() == circ(),
            "length": lambda: circ().length(),
            "unpack": lambda: list(circ().unpack()),
            "follow": lambda: list(cons(1, 2).follow()),
            "copy": lambda: circ().copy(),
            "append": lambda: cons(1, 2).append(3),
            "extend": lambda: cons(1, nil).extend([2, 3]),
            "splice": lambda: cons(1, nil).splice(cons(2, nil)),
            "make_break": lambda: lib.break_recursive(circ()),
            "positions": lambda: cons(cons(1, nil), 2, nil).set_position((1, 2), follow=True),
            "repr": lambda: repr(circ()),
            "str": lambda: str(cons("a", 2, 3)),
            "qel_repr": lambda: lib.qel_repr(cons([1], {2: 3}, nil)),
            "self_car": lambda: setattr(pair(1, 2), "car", None),
            "setcar_setcdr": lambda: (lib.setcar(pair(1, 2), [3]), lib.setcdr(pair(1, 2), [4])),
            "delete_items": lambda: bracket_pair(1, 2).__delitem__(1),
            "fill_position": lambda: cons(cons(1, nil), nil).fill_position("p", follow=True),
            "bracket_str": lambda: (str(bracket_cons(1, "x", bracket_nil)),
                                    bracket_cons(1, 2).__qel_repr__()),
            "follow_circular": lambda: list(circ().follow()),
        }

        def failing():
            for fn in (lambda: lib.car(nil), lambda: circ().append(1),
                       lambda: lib.make_recursive(cons(1, 2)), lambda: pair(1, x=2),
                       lambda: cons(1, nil) < cons(2, nil)):
                try:
                    fn()
                except (TypeError, ValueError):
                    pass
        ops["errors"] = failing
        for name, fn in ops.items():
            with self.subTest(op=name):
                self.assertNoLeak(fn)

    def test_cycles_through_heads_are_collected(self):
        def make():
            p = cons(1, 2, nil)
            p.car = p
            p.cdr.car = p.cdr
        self.assertNoLeak(make)

    def test_cycles_through_iterators_and_followers_are_collected(self):
        # A cell that holds an iterator or follower walking it: the collector
        # must see what the walker holds.
        def iterator(box):
            p = pair(box, nil)
            p.cdr = iter(p)

        def iterator_after_the_head(box):
            p = pair(box, nil)
            it = iter(p)
            next(it)
            p.cdr = it

        def follower(box):
            p = cons(box, 2, nil)
            p.cdr.car = p.follow()

        def unpacker_after_one_step(box):
            p = cons(box, 2, 3, nil)
            f = p.unpack()
            next(f)
            p.cdr.cdr.car = f

        def follower_of_a_circular_spine(box):
            # This follower also keeps a set of the cells it has seen.
            p = circular(box, 2)
            f = p.follow()
            next(f)
            p.cdr.car = f

        for make in (iterator, iterator_after_the_head, follower, unpacker_after_one_step,
                     follower_of_a_circular_spine):
            with self.subTest(make.__name__):
                self.assertTrue(cycle_is_collected(make))
                self.assertNoLeak(lambda: make(None), repeat=2000)


if __name__ == "__main__":
    unittest.main()
