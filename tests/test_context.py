"""The Context and EvaluatorToken types and the continuation exceptions, seen from Python.

Contexts and tokens are made by the runtime only; the evaluator's own tests
(run loop, deliveries, raise processing) are C-level, and end-to-end runs of
compiled code come through Expression.
"""

import os
import pickle
import unittest
from unittest import mock

import qelvani.lib as lib
from tests.support import run_python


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


if __name__ == "__main__":
    unittest.main()
