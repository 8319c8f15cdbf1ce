"""Classes made by BUILD_CLASS whose `__init__` is a compiled function,
called from compiled code.

Such a call constructs the instance inside the running drive: the instance
is allocated as object.__new__ allocates it and `__init__`'s frame runs
above a native frame that stands for the root of the drive the host's call
of the class would start for the `__init__` Procedure. It must be
indistinguishable from that call: a star call of the class goes the host's
way (its type call), so every case runs once through the call forms that
construct inline and once through a star call, placed at the same pc, and
both must give the same value, error and message, the same
`__qelvani_dynchain__` records and the same synthetic traceback frames.
"""

import asyncio
import gc
import sys
import unittest
import weakref

import qelvani.lib as lib
from qelvani.exceptions import QelvaniPromptNotFound
from tests.qelasm import O, code, drive, namespace, operand, run, spec
from tests.support import LeakCheck, cycle_is_collected, native_tb

CALL_PC = 8  # the pc every call site puts its call instruction at


def build(name, body, bases=(), meta=None):
    """The class BUILD_CLASS makes of the head and the body namespace."""
    head = (name, bases) if meta is None else (name, bases, meta)
    return run([(O.CONST2, (head, body)), (O.BUILD_CLASS, None), (O.RETURN, 1)])


def method(rows, params=("self", "v"), name="__init__", kwd=(), defaults=None, local=(),
           parent=None, closure=(), star=None):
    """A compiled function (the class body's `defmethod`)."""
    names = tuple(params) + tuple(kwd) + ((star,) if star else ()) + tuple(local)
    c = code(rows, spec(local=names, closure=closure), name=name, filename="cls.q")
    formals = lib.FormalsSpec(tuple(params), None, tuple(kwd) or None, None, star)
    return lib.FunctionSpec(name, formals, c)(defaults, parent if parent is not None else namespace())


STORE_V = [(O.FAST, 1), (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)]


def raise_new(exc_type, message):
    """Rows raising a fresh exc_type(message) (a constant instance would
    gather records across runs)."""
    return [(O.CONST, exc_type), (O.CONST, message), (O.CALL, 1), (O.RAISE, 1)]


def padded(rows):
    """The call rows with NOOPs before their last row, which lands on CALL_PC."""
    pad = CALL_PC - (len(rows) - 1)
    assert pad >= 0
    return rows[:-1] + [(O.NOOP, None)] * pad + rows[-1:]


def site_rows(form, nargs, names=()):
    """Rows calling the class in fast slot 0 with the values of slots
    1..nargs (the last len(names) of them by keyword)."""
    args = [(O.FAST, 1 + i) for i in range(nargs)]
    npos = nargs - len(names)
    if form == "CALL":
        return [(O.FAST, 0), *args, (O.CALL, nargs)]
    if form == "CALL_FAST":
        return [*args, (O.CALL_FAST, (0, nargs))]
    if form == "CALL_VAR":
        return [*args, (O.CALL_VAR, ("C", nargs))]
    if form == "CALL_NAMES":
        return [(O.FAST, 0), *args, (O.CONST, tuple(names)), (O.CALL_NAMES, npos)]
    if form == "CALL_FAST_NAMES":
        return [*args, (O.CALL_FAST_NAMES, (0, tuple(names), npos))]
    if form == "STAR":
        # The host's way: positional values in a list, keywords in a dict.
        rows = [(O.FAST, 0), *args[:npos], (O.BUILD_LIST, npos)]
        if not names:
            return rows + [(O.CALL_STAR, 1)]
        return rows + [*args[npos:], (O.BUILD_KWDS_NAMES, tuple(names)), (O.CALL_STAR, 3)]
    raise ValueError(form)


def caller(form, nargs, names=(), cache=True, around=None):
    """caller(C, a0, ...): the call, or around(call rows) built about it."""
    params = ("C",) + tuple("a%d" % i for i in range(nargs))
    rows = padded(site_rows(form, nargs, names))
    if around:
        rows = around(rows)
    rows = [(O.POSITION, (10, 2))] + rows + [(O.RETURN, 1)]
    c = code(rows, spec(local=params), name="caller", filename="main.q", cache=cache)
    return lib.FunctionSpec("caller", lib.FormalsSpec(params), c)(None, namespace())


def records(exc):
    """The exception's records with frame ids renumbered from 0 in order."""
    recs = getattr(exc, "__qelvani_dynchain__", None)
    if recs is None:
        return None
    ids = {}
    return [dict(r, frame=ids.setdefault(r["frame"], len(ids))) for r in recs]


def native_frames(exc):
    """The synthetic frames of the exception's traceback, outermost first."""
    return [(f.f_code.co_filename, f.f_code.co_name, f.f_lineno) for f, _ in native_tb(exc)]


def shape(value):
    """A comparable picture of a constructed value."""
    if isinstance(value, BaseException):
        ctx = value.__context__
        return ("caught", type(value).__name__, str(value), records(value), native_frames(value),
                None if ctx is None else type(ctx).__name__)
    if type(value).__module__ == "builtins" or isinstance(value, (list, tuple)):
        return value
    return (type(value).__name__, {k: shape(v) for k, v in vars(value).items()})


def outcome(thunk):
    try:
        return ("value", shape(thunk()))
    except Exception as exc:  # the outcome itself is compared
        ctx = exc.__context__
        return ("raise", type(exc).__name__, str(exc), records(exc), native_frames(exc),
                None if ctx is None else type(ctx).__name__)


def construct(C, args, form="CALL", names=(), cache=True, around=None):
    f = caller(form, len(args), names, cache, around)
    return outcome(lambda: drive(f(C, *args)))


INLINE_FORMS = ("CALL", "CALL_FAST", "CALL_VAR")


class DifferentialCase(unittest.TestCase):
    def assertSameBothWays(self, C, args, forms=INLINE_FORMS, names=(), around=None):
        """Every form (and both cache settings) gives what the star call
        gives; returns that outcome."""
        want = construct(C, args, "STAR", names, around=around)
        for form in forms:
            for cache in (True, False):
                with self.subTest(form=form, cache=cache):
                    # Twice: the first call fills what the next ones reuse.
                    for _ in range(2):
                        self.assertEqual(construct(C, args, form, names, cache, around), want)
        return want


def construction_cases():
    """(label, class body, arguments) of the constructions every way of
    calling a built class must agree on: values, errors and records."""
    return [
        ("stores an attribute", {"__init__": method(STORE_V)}, (5,)),
        ("returns something else than None", {"__init__": method([(O.RETURN_CONST, 7)])}, (1,)),
        ("raises", {"__init__": method([(O.POSITION, (3, 1)), *raise_new(KeyError, "in init")])},
         (1,)),
        ("too many arguments", {"__init__": method(STORE_V)}, (1, 2)),
        ("too few arguments", {"__init__": method(STORE_V)}, ()),
        ("a default", {"__init__": method([(O.FAST, 1), (O.FAST, 2), (O.BUILD_LIST, 2),
                                           (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)],
                                          ("self", "a"), kwd=("b",), defaults={"b": 9})}, (1,)),
        ("a star formal", {"__init__": method([(O.VAR, "rest"), (O.FAST_ATTR_STORE, (0, "v")),
                                                (O.RETURN_CONST, None)], ("self",), star="rest")},
         (1, 2, 3)),
        ("several attributes, in their order", {"__init__": method(
            [(O.FAST, 1), (O.FAST_ATTR_STORE, (0, "b")), (O.FAST, 1), (O.FAST_ATTR_STORE, (0, "a")),
             (O.RETURN_CONST, None)])}, ("x",)),
    ]


class ConstructionTest(DifferentialCase):
    def test_values_errors_and_records(self):
        for label, body, args in construction_cases():
            with self.subTest(label):
                self.assertSameBothWays(build("C", body), args)

    def test_what_the_cases_give(self):
        # The table above compares the two ways; the outcomes themselves:
        C = build("C", {"__init__": method(STORE_V)})
        self.assertEqual(construct(C, (5,)), ("value", ("C", {"v": 5})))
        # A Procedure answers None whatever __init__ returns: no error.
        C = build("C", {"__init__": method([(O.RETURN_CONST, 7)])})
        self.assertEqual(construct(C, (1,)), ("value", ("C", {})))
        C = build("C", {"__init__": method([(O.POSITION, (3, 1)), *raise_new(KeyError, "in init")])})
        kind, name, message, recs, frames, context = construct(C, (1,))
        self.assertEqual((kind, name, message, context), ("raise", "KeyError", "'in init'", None))
        # The __init__ frame crossed, the root of its drive left, the caller left.
        self.assertEqual([(r["name"], r["crossed"], r["pc"]) for r in recs],
                         [("__init__", True, 3), (None, False, 0), ("caller", False, CALL_PC)])
        self.assertEqual(frames, [("main.q", "caller", 10), ("cls.q", "__init__", 3)])
        kind, name, message, recs, _, _ = construct(build("C", {"__init__": method(STORE_V)}), ())
        self.assertEqual((name, message), ("TypeError", "<namespace>() missing positional argument: v"))
        self.assertEqual([(r["name"], r["crossed"]) for r in recs], [(None, False), ("caller", False)])

    def keyword_class(self):
        init = method([(O.FAST, 1), (O.FAST, 2), (O.BUILD_LIST, 2), (O.FAST_ATTR_STORE, (0, "v")),
                       (O.RETURN_CONST, None)], ("self", "first"), kwd=("second",),
                      defaults={"second": 9})
        return build("C", {"__init__": init})

    def test_keywords(self):
        C = self.keyword_class()
        fresh = "".join(["sec", "ond"])
        cases = [
            ("by keyword", (1, 2), ("second",), [1, 2]),
            ("all by keyword", (1, 2), ("first", "second"), [1, 2]),
            ("an equal name that is not the interned one", (1, 2), (fresh,), [1, 2]),
            ("unknown keyword", (1, 2), ("third",), None),
            ("given twice", (1, 2), ("first",), None),
        ]
        for label, args, names, value in cases:
            with self.subTest(label):
                got = self.assertSameBothWays(C, args, ("CALL_NAMES", "CALL_FAST_NAMES"), names)
                if value is not None:
                    self.assertEqual(got, ("value", ("C", {"v": value})))
                else:
                    self.assertEqual(got[:2], ("raise", "TypeError"))

    def test_a_name_given_twice_in_the_names_keeps_the_last_value(self):
        # The host's call passes the keywords through a dict: the last value
        # wins, without an error.
        C = self.keyword_class()
        for form in ("CALL_NAMES", "CALL_FAST_NAMES"):
            with self.subTest(form):
                self.assertEqual(construct(C, (1, 2, 3), form, ("second", "second")),
                                 ("value", ("C", {"v": [1, 3]})))

    def test_the_construction_runs_in_the_callers_drive(self):
        seen = []

        def probe():
            contexts = lib.Domain.current_domain().get_contexts()
            nodes = contexts[0].snapshot()["dynnodes"]
            seen.append((len(contexts), [n["data"]["resume_name"] for n in nodes if n["kind"] == "FRAME"]))

        init = method([(O.CONST, probe), (O.CALL, 0), (O.RETURN, 1)])
        C = build("C", {"__init__": init})
        for form in INLINE_FORMS:
            construct(C, (1,), form)
        for form in ("CALL_NAMES", "CALL_FAST_NAMES"):
            construct(C, (1,), form, ("v",))
        # Through a partial, the call is made by the partial's own call.
        construct(lib.partial(C), (1,), "CALL")
        inline = seen[:]
        construct(C, (1,), "STAR")
        # __init__'s frame, the root standing for its drive, the caller.
        self.assertEqual(inline, [(1, [None, "construct", None])] * 6)
        self.assertEqual(seen[-1][0], 2)

    def test_calls_made_by_other_callables(self):
        # A partial (or a demand) calls the class from inside the drive too.
        raising = build("R", {"__init__": method([(O.POSITION, (3, 1)), *raise_new(KeyError, "r")])})
        for C in (build("C", {"__init__": method(STORE_V)}), raising):
            for make in (lib.partial, lib.demand):
                with self.subTest(cls=C.__name__, via=make.__name__):
                    self.assertEqual(construct(make(C), (5,), "CALL"), construct(C, (5,), "STAR"))

    def test_nested_constructions(self):
        inner = build("Inner", {"__init__": method(STORE_V)})
        top = namespace(spec(local=("Inner",)), Inner=inner)
        init = method([(O.FAST, 1), (O.CALL_VAR, ("Inner", 1)), (O.FAST_ATTR_STORE, (0, "v")),
                       (O.RETURN_CONST, None)], parent=top, closure=("Inner",))
        C = build("C", {"__init__": init})
        got = self.assertSameBothWays(C, (3,))
        self.assertEqual(got[0], "value")
        self.assertEqual(got[1], ("C", {"v": ("Inner", {"v": 3})}))

    def test_a_class_body_cell(self):
        # A method made in the class body reads the class from the body's
        # "__class__", which class building fills.
        body = namespace(spec(local=("__class__", "__init__")))
        init = method([(O.VAR, "__class__"), (O.FAST_ATTR_STORE, (0, "cls")), (O.RETURN_CONST, None)],
                      parent=body, closure=("__class__",))
        body.store("__init__", init)
        C = build("C", body)
        self.assertSameBothWays(C, (1,))
        self.assertIs(construct(C, (1,))[1][1]["cls"], C)


class SuspensionTest(DifferentialCase):
    def setUp(self):
        self.loop = asyncio.new_event_loop()
        self.addCleanup(self.loop.close)

    def pending(self):
        """Rows pushing a future that never finishes (a fresh one each time:
        a future once refused stays marked as awaited)."""
        return [(O.CONST, self.loop.create_future), (O.CALL, 0)]

    def test_an_await_that_would_wait(self):
        C = build("C", {"__init__": method([*self.pending(), (O.AWAIT, 1), (O.RETURN_CONST, None)])})
        got = self.assertSameBothWays(C, (1,))
        self.assertEqual(got[1:3], ("QelvaniSyncViolation", "async suspension is not allowed in demand_sync"))

    def test_the_violation_caught_in_init(self):
        rows = [(O.PUSH_TRY, "h"), *self.pending(), (O.AWAIT, 1), (O.CLEAR_TRY, None), (O.JUMP, "end"),
                (O.LABEL, "h"), (O.CONST, "caught"), (O.LABEL, "end"), (O.POP_TRY, None),
                (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)]
        got = self.assertSameBothWays(build("C", {"__init__": method(rows)}), (1,))
        self.assertEqual(got, ("value", ("C", {"v": "caught"})))

    def test_awaitable_results_of_init_are_awaited(self):
        async def finishes():
            return "dropped"

        async def waits():
            await self.loop.create_future()

        for label, make, kind in [("finishes", finishes, "value"), ("would wait", waits, "raise")]:
            with self.subTest(label):
                rows = [(O.CONST, make), (O.CALL, 0), (O.RETURN, 1)]
                got = self.assertSameBothWays(build("C", {"__init__": method(rows)}), (1,))
                self.assertEqual(got[0], kind)


class HandledExceptionTest(DifferentialCase):
    def test_init_does_not_see_the_callers_handled_exception(self):
        seen = []

        def probe():
            seen.append(repr(sys.exception()))

        init = method([(O.CONST, probe), (O.CALL, 0), (O.POP, 1), *raise_new(ValueError, "in init")])
        C = build("C", {"__init__": init})

        def in_handler(call):
            # try: raise KeyError("outer")
            # except: (try: call except: probe(); value = sys.exception()); probe()
            return [(O.PUSH_TRY, "h"), *raise_new(KeyError, "outer"), (O.CLEAR_TRY, None),
                    (O.JUMP, "end"), (O.LABEL, "h"),
                    (O.PUSH_TRY, "h2"), *call, (O.CLEAR_TRY, None), (O.JUMP, "end2"), (O.LABEL, "h2"),
                    (O.CONST, probe), (O.CALL, 0), (O.POP, 1), (O.CONST, sys.exception), (O.CALL, 0),
                    (O.LABEL, "end2"), (O.POP_TRY, None),
                    (O.CONST, probe), (O.CALL, 0), (O.POP, 1),
                    (O.LABEL, "end"), (O.POP_TRY, None)]

        got = self.assertSameBothWays(C, (1,), around=in_handler)
        # Raised where the caller's exception is hidden, the error is not
        # chained to it.
        self.assertEqual(got[1][:3], ("caught", "ValueError", "in init"))
        self.assertIsNone(got[1][5])
        seen.clear()
        construct(C, (1,), "CALL", around=in_handler)
        self.assertEqual(seen, ["None", "ValueError('in init')", "KeyError('outer')"])

    def test_what_init_leaves_handled_is_dropped(self):
        init = method([(O.PUSH_TRY, "h"), *raise_new(KeyError, "left"), (O.CLEAR_TRY, None),
                       (O.JUMP, "end"), (O.LABEL, "h"), (O.RETURN_CONST, None), (O.LABEL, "end"),
                       (O.POP_TRY, None), (O.RETURN_CONST, None)])
        C = build("C", {"__init__": init})
        after = lambda rows: rows + [(O.POP, 1), (O.CONST, sys.exception), (O.CALL, 0)]
        self.assertEqual(self.assertSameBothWays(C, (1,), around=after), ("value", None))


class ContinuationTest(DifferentialCase):
    def test_an_escape_inside_init(self):
        rows = [(O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.CONST, 42), (O.CALL, 1), (O.POP_CC, None),
                (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)]
        got = self.assertSameBothWays(build("C", {"__init__": method(rows)}), (1,))
        self.assertEqual(got, ("value", ("C", {"v": 42})))

    def test_a_continuation_of_init_resumed_after_it_returned(self):
        keep = []
        init = method([(O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.FAST_STORE, 2), (O.CONST, keep.append),
                       (O.FAST, 2), (O.CALL, 1), (O.POP, 1), (O.CONST, "first"), (O.POP_CC, None),
                       (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)], local=("k",))
        C = build("C", {"__init__": init})

        def resume_after(rows):
            # the call, then the continuation __init__ kept called once more
            return rows + [(O.POP, 1), (O.CONST, lambda: keep[-1]), (O.CALL, 0), (O.CONST, "again"),
                           (O.CALL, 1)]

        got = self.assertSameBothWays(C, (1,), around=resume_after)
        self.assertEqual(got[:3], ("raise", "QelvaniContinuationDead",
                                   "continuation target context is no longer alive"))

    def test_a_shift_finds_no_reset_outside_init(self):
        rows = [(O.PUSH_SHIFT, 1), (O.POP, 1), (O.CONST, 7), (O.POP_SHIFT, None), (O.RETURN_CONST, None)]
        C = build("C", {"__init__": method(rows)})
        in_reset = lambda rows: [(O.PUSH_PROMPT, 1), *rows, (O.POP_PROMPT, None)]
        got = self.assertSameBothWays(C, (1,), around=in_reset)
        self.assertEqual(got[1], QelvaniPromptNotFound.__name__)

    def test_a_reset_and_shift_inside_init(self):
        rows = [(O.PUSH_PROMPT, 1), (O.CONST, 10), (O.PUSH_SHIFT, 1), (O.FAST_STORE, 2),
                (O.FAST, 2), (O.CONST, 5), (O.CALL, 1), (O.POP_SHIFT, None), operand("ADD"),
                (O.POP_PROMPT, None), (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)]
        got = self.assertSameBothWays(build("C", {"__init__": method(rows, local=("k",))}), (1,))
        self.assertEqual(got, ("value", ("C", {"v": 15})))


class RecursionTest(DifferentialCase):
    def test_recursive_construction_stops_at_the_same_depth(self):
        # C(n) constructs C(n - 1) in its __init__ while n > 0, with the call
        # form of the run; every level is counted.
        got = {}
        for form in ("CALL_VAR", "STAR"):
            levels = []
            top = namespace(spec(local=("C",)))
            if form == "STAR":
                call = [(O.VAR, "C"), (O.FAST, 1), (O.CONST, 1), operand("SUBTRACT"), (O.BUILD_LIST, 1),
                        (O.CALL_STAR, 1)]
            else:
                call = [(O.FAST, 1), (O.CONST, 1), operand("SUBTRACT"), (O.CALL_VAR, ("C", 1))]
            rows = [(O.CONST, levels.append), (O.FAST, 1), (O.CALL, 1), (O.POP, 1),
                    (O.FAST, 1), (O.CONST, 0), (O.OBJECT_COMPARE, (lib.Compare.GT << 8) | 2),
                    (O.JUMP_FALSE, "done"), *call, (O.POP, 1), (O.LABEL, "done"), (O.RETURN_CONST, None)]
            C = build("C", {"__init__": method(rows, ("self", "n"), parent=top, closure=("C",))})
            top.store("C", C)
            result = construct(C, (10 ** 6,), "CALL" if form == "CALL_VAR" else "STAR")
            got[form] = (result[:3], len(levels))
        self.assertEqual(got["CALL_VAR"], got["STAR"])
        self.assertEqual(got["STAR"][0][:2], ("raise", "RecursionError"))

    def test_frames_inside_init_count_from_its_own_drive(self):
        # deep(C, d, k) recurses d frames deep, then constructs C(k), whose
        # __init__ recurses k frames deep in turn: within the limit as long as
        # __init__'s own frames are, however deep the caller is.
        limit = sys.getrecursionlimit()
        top = namespace(spec(local=("down", "deep")))
        down = method([(O.FAST, 0), (O.CONST, 0), (O.OBJECT_COMPARE, (lib.Compare.GT << 8) | 2),
                       (O.JUMP_FALSE, "done"), (O.FAST, 0), (O.CONST, 1), operand("SUBTRACT"),
                       (O.CALL_VAR, ("down", 1)), (O.RETURN, 1), (O.LABEL, "done"), (O.RETURN_CONST, 0)],
                      ("n",), name="down", parent=top, closure=("down",))
        top.store("down", down)
        init = method([(O.FAST, 1), (O.CALL_VAR, ("down", 1)), (O.FAST_ATTR_STORE, (0, "v")),
                       (O.RETURN_CONST, None)], parent=top, closure=("down",))
        C = build("C", {"__init__": init})
        calls = {"CALL": [(O.FAST, 0), (O.FAST, 2), (O.NOOP, None), (O.CALL, 1)],
                 "STAR": [(O.FAST, 0), (O.FAST, 2), (O.BUILD_LIST, 1), (O.CALL_STAR, 1)]}
        got = {}
        for form, call in calls.items():
            rows = [(O.FAST, 1), (O.CONST, 0), (O.OBJECT_COMPARE, (lib.Compare.GT << 8) | 2),
                    (O.JUMP_FALSE, "call"), (O.FAST, 0), (O.FAST, 1), (O.CONST, 1), operand("SUBTRACT"),
                    (O.FAST, 2), (O.CALL_VAR, ("deep", 3)), (O.RETURN, 1), (O.LABEL, "call"), *call,
                    (O.RETURN, 1)]
            deep = lib.FunctionSpec("deep", lib.FormalsSpec(("C", "d", "k")),
                                    code(rows, spec(local=("C", "d", "k"), closure=("deep",)),
                                         name="deep", filename="main.q"))(None, top)
            top.store("deep", deep)
            got[form] = [outcome(lambda: drive(deep(C, limit - 10, k)))
                         for k in (10, limit - 10, limit - 3, limit - 2, limit + 5)]
        self.assertEqual(got["CALL"], got["STAR"])
        inline = got["CALL"]
        self.assertEqual([o[0] for o in inline], ["value", "value", "value", "raise", "raise"])


class GuardTest(DifferentialCase):
    """Classes or changes after which the call goes the host's way."""

    def test_changes_of_the_class(self):
        base_init = method(STORE_V)
        other = method([(O.CONST, "other"), (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)])
        C = build("C", {"__init__": base_init})
        procedure = C.__dict__["__init__"]
        changes = [
            ("untouched", lambda: None),
            ("__init__ replaced by a compiled function", lambda: setattr(C, "__init__", other)),
            ("__init__ given back", lambda: setattr(C, "__init__", procedure)),
            ("__init__ replaced by a host function",
             lambda: setattr(C, "__init__", lambda self, v: setattr(self, "v", ("host", v)))),
            ("__init__ given back again", lambda: setattr(C, "__init__", procedure)),
            ("the Procedure wrapping another function", lambda: procedure.__init__(other)),
            ("and the first again", lambda: procedure.__init__(base_init)),
            ("__new__ added", lambda: setattr(C, "__new__", staticmethod(lambda cls, v: object.__new__(cls)))),
            ("__new__ removed", lambda: delattr(C, "__new__")),
            ("abstract", lambda: setattr(C, "__abstractmethods__", frozenset({"m"}))),
            ("not abstract", lambda: setattr(C, "__abstractmethods__", frozenset())),
            ("__await__ added", lambda: setattr(C, "__await__", lambda self: iter(()))),
            ("__await__ removed", lambda: delattr(C, "__await__")),
        ]
        for label, change in changes:
            with self.subTest(label):
                change()
                self.assertSameBothWays(C, (1,))

    def test_classes_that_take_the_hosts_call(self):
        class Meta(type):
            pass

        class CallingMeta(type):
            def __call__(cls, *args):
                return ("metaclass call", args)

        init = method(STORE_V)
        C = build("C", {"__init__": init})
        classes = [
            ("a subclass built without __init__", build("D", {}, (C,))),
            ("a subclass made by the host", type("D", (C,), {})),
            ("a metaclass", build("M", {"__init__": init}, (), Meta)),
            ("a metaclass with __call__", build("M", {"__init__": init}, (), CallingMeta)),
            ("a host __init__", build("H", {"__init__": lambda self, v: setattr(self, "v", v)})),
            ("a __new__ of its own", build("N", {"__init__": init, "__new__": staticmethod(
                lambda cls, v: object.__new__(cls))})),
            ("a base with __new__", build("B", {"__init__": init}, (build("A", {"__new__": staticmethod(
                lambda cls, *a: object.__new__(cls))}),))),
            ("a builtin base", build("L", {"__init__": init}, (list,))),
            ("a yielding __init__", build("Y", {"__init__": method([(O.YIELD_CONST, 1), (O.RETURN_CONST, None)])})),
            ("a class of the host", type("P", (), {"__init__": C.__dict__["__init__"]})),
        ]
        for label, cls in classes:
            with self.subTest(label):
                self.assertSameBothWays(cls, (1,))

    def test_a_built_subclass_with_its_own_init(self):
        C = build("C", {"__init__": method(STORE_V)})
        D = build("D", {"__init__": method([(O.CONST, "d"), (O.FAST_ATTR_STORE, (0, "v")),
                                            (O.RETURN_CONST, None)])}, (C,))
        self.assertEqual(self.assertSameBothWays(D, (1,)), ("value", ("D", {"v": "d"})))
        self.assertEqual(self.assertSameBothWays(C, (1,)), ("value", ("C", {"v": 1})))

    def test_tail_calls(self):
        C = build("C", {"__init__": method(STORE_V)})
        f = caller("CALL", 1)
        rows = [(O.FAST, 0), (O.FAST, 1), (O.TAIL_CALL, 1), (O.RETURN, 1)]
        tail = lib.FunctionSpec("t", lib.FormalsSpec(("C", "a")), code(rows, spec(local=("C", "a"))))(
            None, namespace())
        self.assertEqual(outcome(lambda: drive(tail(C, 4))), outcome(lambda: drive(f(C, 4))))


class InstanceTest(LeakCheck, unittest.TestCase):
    def test_instances_are_collected_and_weakly_referenced(self):
        cyclic = method([(O.FAST, 0), (O.FAST_ATTR_STORE, (0, "me")), (O.FAST, 1),
                         (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)])
        C = build("C", {"__init__": cyclic})
        make = caller("CALL", 1)
        inst = drive(make(C, 1))
        ref = weakref.ref(inst)
        self.assertIs(ref(), inst)
        self.assertTrue(gc.is_tracked(inst))
        del inst
        gc.collect()
        self.assertIsNone(ref())
        self.assertTrue(cycle_is_collected(lambda mortal: drive(make(C, mortal))))

    def test_constructions_leak_nothing(self):
        loop = asyncio.new_event_loop()
        self.addCleanup(loop.close)
        plain = build("C", {"__init__": method(STORE_V)})
        raising = build("R", {"__init__": method(raise_new(KeyError, "leak"))})
        waiting = build("W", {"__init__": method([(O.CONST, loop.create_future), (O.CALL, 0), (O.AWAIT, 1),
                                                  (O.RETURN_CONST, None)])})
        escaping = build("E", {"__init__": method(
            [(O.PUSH_CC, None), (O.CAPTURE_CC, 0), (O.CONST, 1), (O.CALL, 1), (O.POP_CC, None),
             (O.FAST_ATTR_STORE, (0, "v")), (O.RETURN_CONST, None)])})
        keyword = build("K", {"__init__": method(STORE_V)})

        def loop_of(call, cls):
            # (dotimes (i 1000) (try (call) (except None)))
            rows = [(O.CONST, 0), (O.FAST_STORE, 2), (O.LABEL, "top"), (O.FAST, 2),
                    (O.CONST, 1000), (O.OBJECT_COMPARE, (lib.Compare.LT << 8) | 2), (O.JUMP_FALSE, "out"),
                    (O.PUSH_TRY, "h"), *call, (O.CLEAR_TRY, None), (O.JUMP, "end"), (O.LABEL, "h"),
                    (O.CONST, None), (O.LABEL, "end"), (O.POP_TRY, None), (O.POP, 1),
                    (O.FAST, 2), (O.CONST, 1), operand("ADD"), (O.FAST_STORE, 2),
                    (O.JUMP, "top"), (O.LABEL, "out"), (O.RETURN_CONST, None)]
            f = lib.FunctionSpec("loop", lib.FormalsSpec(("C", "a")), code(rows, spec(local=("C", "a", "i"))))(
                None, namespace())
            return lambda: drive(f(cls, 1))

        cases = [
            ("plain", [(O.FAST, 1), (O.CALL_FAST, (0, 1))], plain),
            ("raising", [(O.FAST, 1), (O.CALL_FAST, (0, 1))], raising),
            ("awaiting", [(O.FAST, 1), (O.CALL_FAST, (0, 1))], waiting),
            ("escaping", [(O.FAST, 1), (O.CALL_FAST, (0, 1))], escaping),
            ("binding error", [(O.CALL_FAST, (0, 0))], plain),
            ("keywords", [(O.FAST, 1), (O.CALL_FAST_NAMES, (0, ("v",), 0))], keyword),
        ]
        for label, call, cls in cases:
            with self.subTest(label):
                self.assertNoLeak(loop_of(call, cls), repeat=100)


if __name__ == "__main__":
    unittest.main()
