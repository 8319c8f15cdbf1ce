"""The Context and EvaluatorToken types and the continuation exceptions, seen from Python.

Contexts and tokens are made by the runtime only; the evaluator's own tests
(run loop, deliveries, raise processing) are C-level, and end-to-end runs of
compiled code come through Expression. A context is reached from Python as
the coroutine's referent, or, while compiled code runs, through the Domain it
resolves parameters against.
"""

import gc
import os
import pickle
import unittest
from unittest import mock

import qelvani.lib as lib
from tests.qelasm import O, code, namespace, run, spec
from tests.support import LeakCheck, run_python


class RuntimeOnlyTypesTest(unittest.TestCase):
    def test_types_cannot_be_made_or_subclassed_from_python(self):
        for cls in (lib.Context, lib.EvaluatorToken):
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__module__, "qelvani.lib")
                for args, kwargs in (((), {}), ((1,), {}), ((), {"x": 1})):
                    with self.assertRaisesRegex(TypeError, "cannot create 'qelvani.lib.%s' instances"
                                                % cls.__name__):
                        cls(*args, **kwargs)
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})
                with self.assertRaises(TypeError):
                    cls.__new__(cls)

    def test_context_interface(self):
        self.assertEqual(
            lib.Context.__doc__,
            "An evaluator execution context: the dynamic chain, operand stacks, and namespaces of "
            "one running or suspended computation. Created by the runtime, never from Python.")
        docs = {
            "namespace": "The namespace the context is acting in, or None",
            "domain": "The Domain this context resolves parameters against",
            "running": "bool; a drive is running on this context",
            "dead": "bool; the context completed or failed at its root",
            "suspension_event": "int; why the last drive left the evaluator",
        }
        for name, doc in docs.items():
            with self.subTest(name=name):
                descr = lib.Context.__dict__[name]
                self.assertEqual(descr.__doc__, doc)
        self.assertTrue(lib.Context.snapshot.__doc__.startswith("snapshot() -> dict\nA picture of the context now"))


class ContinuationExceptionsTest(unittest.TestCase):
    CASES = (
        ("QelvaniContinuationDead", RuntimeError),
        ("QelvaniContinuationApply", BaseException),
        ("QelvaniContinuationError", BaseException),
    )

    def test_classes(self):
        for name, base in self.CASES:
            with self.subTest(name=name):
                cls = getattr(lib, name)
                self.assertEqual(cls.__module__ + "." + cls.__qualname__, "qelvani.lib." + name)
                self.assertEqual(cls.__bases__, (base,))
                with self.assertRaises(cls) as cm:
                    raise cls("message")
                self.assertEqual(str(cm.exception), "message")
                self.assertEqual(pickle.loads(pickle.dumps(cls("x"))).args, ("x",))

    def test_apply_is_not_caught_as_an_exception(self):
        # A continuation request travels through host frames: `except
        # Exception` must not stop it.
        def body():
            try:
                raise lib.QelvaniContinuationApply()
            except Exception:
                return "caught"
            return "passed"

        with self.assertRaises(lib.QelvaniContinuationApply):
            body()

    def test_apply_carries_its_attributes(self):
        exc = lib.QelvaniContinuationApply()
        exc.target, exc.continuation, exc.args = None, "k", (1,)
        self.assertEqual((exc.target, exc.continuation, exc.args), (None, "k", (1,)))

    def test_raises_still_work_after_the_module_attributes_are_deleted(self):
        # Raise processing tests every error against these classes; deleting
        # them from the module must not leave the evaluator a freed class.
        # The debug allocator makes a use of freed memory fail at once.
        with mock.patch.dict(os.environ, {"PYTHONMALLOC": "debug"}):
            proc = run_python("""
                import gc
                import qelvani.lib as lib
                from tests.qelasm import O, run
                for name in ("QelvaniContinuationDead", "QelvaniContinuationApply",
                             "QelvaniContinuationError"):
                    delattr(lib, name)
                gc.collect()
                for _ in range(3):
                    try:
                        run([(O.CONST, ValueError("boom")), (O.RAISE, 1)])
                    except ValueError as exc:
                        print(exc)
                """)
        self.assertEqual(proc.stdout.split(), ["boom"] * 3)


SNAPSHOT_KEYS = ["schema_version", "context_id", "flags", "suspension_event", "domain",
                 "namespace", "dynnodes"]
NODE_KEYS = ["node_id", "kind", "namespace", "stack", "data"]
FRAME_KEYS = ["pc", "acting_pc", "frame_flags", "code", "resume_name"]


def context_of(coro):
    """The context a started coroutine drives."""
    found = [r for r in gc.get_referents(coro) if type(r) is lib.Context]
    assert len(found) == 1, found
    return found[0]


class Probe:
    """An object whose attribute read, made by compiled code, snapshots the
    context running that code."""

    def __init__(self):
        self.seen = []

    @property
    def x(self):
        ctx = lib.Domain.current_domain().get_contexts()[0]
        self.seen.append((ctx, ctx.snapshot()))
        return "read"


class SnapshotTest(unittest.TestCase, LeakCheck):
    def assertFrame(self, node, code_obj, ns, stack, pc, acting_pc):
        self.assertEqual(list(node), NODE_KEYS)
        self.assertEqual(node["kind"], "FRAME")
        self.assertIs(node["namespace"], ns)
        self.assertEqual(node["stack"], stack)
        data = node["data"]
        self.assertEqual(list(data), FRAME_KEYS)
        self.assertEqual((data["pc"], data["acting_pc"], data["frame_flags"]), (pc, acting_pc, 0))
        self.assertIs(data["code"], code_obj)
        self.assertIsNone(data["resume_name"])
        # Numbers and flags are plain ints, never bools.
        self.assertEqual({type(v) for v in (node["node_id"], data["pc"], data["acting_pc"],
                                            data["frame_flags"])}, {int})

    def test_snapshot_while_the_context_runs(self):
        probe = Probe()
        nspec = spec(local=("obj",))
        ns = namespace(nspec, obj=probe)
        rows = [(O.CONST, 7), (O.VAR, "obj"), (O.ATTR, "x"), (O.RETURN, 1)]
        c = code(rows, nspec)
        coro = lib.Expression(c, ns)()
        with self.assertRaises(StopIteration) as cm:
            coro.send(None)
        # Taking the snapshot changed nothing the program sees.
        self.assertEqual(cm.exception.value, "read")
        (ctx, snap), = probe.seen
        self.assertEqual(list(snap), SNAPSHOT_KEYS)
        self.assertEqual(snap["schema_version"], 1)
        self.assertEqual(snap["context_id"], id(ctx))
        self.assertEqual(snap["flags"], 1)  # running
        self.assertEqual(snap["suspension_event"], 0)
        self.assertIs(snap["domain"], ctx.domain)
        self.assertIsInstance(snap["domain"], lib.Domain)
        self.assertIs(snap["namespace"], ns)
        # The live chain: the root frame, acting for the attribute read, with
        # the constant and the object below it on its stack.
        node, = snap["dynnodes"]
        self.assertFrame(node, c, ns, [7, probe], pc=3, acting_pc=2)
        self.assertTrue(ctx.dead)

    def test_suspended_then_finished(self):
        c = code([(O.CONST, 9), (O.AWAIT, 0), (O.RETURN, 1)])
        ns = namespace()
        coro = lib.Expression(c, ns)()
        self.assertIsNone(coro.send(None))
        ctx = context_of(coro)
        suspended = ctx.snapshot()
        self.assertEqual((suspended["flags"], suspended["suspension_event"]), (0, 1))
        self.assertIs(suspended["namespace"], ns)
        node, = suspended["dynnodes"]
        self.assertFrame(node, c, ns, [9], pc=2, acting_pc=1)
        with self.assertRaises(StopIteration):
            coro.send("sent")
        finished = ctx.snapshot()
        self.assertEqual((finished["flags"], finished["suspension_event"]), (4, 0))
        self.assertEqual(finished["context_id"], suspended["context_id"])
        self.assertIs(finished["domain"], suspended["domain"])
        # The same node keeps the id it was given by the first snapshot.
        self.assertEqual([n["node_id"] for n in finished["dynnodes"]], [node["node_id"]])
        # Each call builds a new picture.
        self.assertIsNot(ctx.snapshot(), ctx.snapshot())

    def test_snapshot_takes_no_arguments(self):
        coro = lib.Expression(code([(O.AWAIT, 0), (O.RETURN, 1)]), namespace())()
        coro.send(None)
        ctx = context_of(coro)
        for args, kwargs in (((1,), {}), ((), {"x": 1})):
            with self.subTest(args=args, kwargs=kwargs):
                with self.assertRaises(TypeError):
                    ctx.snapshot(*args, **kwargs)
        coro.close()

    def test_no_leak(self):
        coro = lib.Expression(code([(O.CONST, "v"), (O.AWAIT, 0), (O.RETURN, 1)]), namespace())()
        coro.send(None)
        ctx = context_of(coro)
        self.assertNoLeak(ctx.snapshot)
        probe = Probe()
        nspec = spec(local=("obj",))
        rows = [(O.VAR, "obj"), (O.ATTR, "x"), (O.RETURN, 1)]

        def run_probe():
            run(rows, nspec, obj=probe)
            probe.seen.clear()

        self.assertNoLeak(run_probe, repeat=2000)
        coro.close()


if __name__ == "__main__":
    unittest.main()
