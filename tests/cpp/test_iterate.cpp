// C-level tests of the synchronous Iterator and the async stepper in plain
// mode, over a scripted provider: a native iteration provider whose steps
// follow a list of actions (answer an item, the end, an error, or install a
// native frame whose step returns or raises what it is given) and which logs
// every slot call, so that the adapters' answers, the finish flags and the
// closing can be checked from Python snippets.
#include <gtest/gtest.h>

#include "support.h"

#include "eval.h"
#include "eval/eval_await.h"
#include "eval/eval_call.h"
#include "eval/eval_state.h"
#include "evaluated.h"
#include "iterate.h"

namespace {

using qel::OwnObj;
using qel_test::HostTest;

// Both fields are strong references, taken in script_new and dropped in script_dealloc. The lists
// belong jointly to the provider and to the snippet that built it.
struct ScriptProvider {
    PyObject_HEAD
    PyObject *script;  // list of action tuples, consumed from the front
    // This is the very list the snippet holds, not a copy, so a snippet can read the entries
    // between two steps.
    PyObject *log;     // list the slot calls are appended to
};

// The cast is unchecked, so self must be an instance of ScriptProviderType or of a subtype.
ScriptProvider *as_script(PyObject *o) { return reinterpret_cast<ScriptProvider *>(o); }

// Appends a tuple built by Py_BuildValue to the provider's log.
template <typename... A>
void script_log(PyObject *self, const char *fmt, A... args) {
    // Logging has no way to report failure, since script_finish returns nothing. An entry that
    // cannot be built or appended is dropped and its exception cleared, and a test would then see
    // the gap in its log comparison.
    OwnObj entry = OwnObj::steal(Py_BuildValue(fmt, args...));
    if (!entry || PyList_Append(as_script(self)->log, entry.get()) < 0) PyErr_Clear();
}

// The frame's step: the delivered value is the frame's return value.
QelOpResult script_return_step(QelEvalState *es, void *, PyObject *value) {
    // A null value leaves nothing to return, so the step answers with a raise.
    if (!value) return qel_op_result(QEL_RES_RAISE);
    return QelNativeFrame_ReturnToCache(es, value, nullptr);
}

// The frame's step: the delivered value is an exception to raise.
QelOpResult script_raise_step(QelEvalState *, void *, PyObject *value) {
    if (!value) return qel_op_result(QEL_RES_RAISE);
    // The action holds an exception instance, and its own type serves as the type to raise.
    // PyErr_SetObject takes its own references, so the one delivered to this step must be dropped
    // afterwards.
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(value)), value);
    Py_DECREF(value);
    return qel_op_result(QEL_RES_RAISE);
}

// Both steps ignore their void pointer: what they need arrives as the delivered value, which is
// why one constant kind can serve any number of frames.
const QelResumeKind script_return_kind = {"script-return", script_return_step, nullptr, nullptr, 1};
const QelResumeKind script_raise_kind = {"script-raise", script_raise_step, nullptr, nullptr, 0};

// Installs a native frame armed with `kind` and stages `value` for it.
QelIterStepResult script_install(QelEvalState *es, const QelResumeKind *kind, PyObject *value,
                                 QelIterStepResult answer) {
    // The frame must be in place before a value is staged. If the installation fails, nothing is
    // staged and no reference has been taken.
    if (!QelResumeFrame_Install(es, kind, nullptr, nullptr)) return QEL_ITER_ERROR;
    // The value is borrowed from the action tuple, which script_act releases on return, so the
    // delivery needs a reference of its own.
    QelEvalState_StageDelivery(es, Py_NewRef(value));
    return answer;
}

// Carries out the next action of the script ("end" None when it is empty).
QelIterStepResult script_act(QelEvalState *es, PyObject *self, PyObject **out) {
    *out = nullptr;
    PyObject *script = as_script(self)->script;
    // An empty script leaves *out null, whereas an "end" action stores an object, None by default.
    // The adapters therefore meet both forms of exhaustion.
    if (PyList_GET_SIZE(script) == 0) return QEL_ITER_EXHAUSTED;
    // The list may hold the last reference to the tuple, so the action is kept alive here across
    // the deletion. The kind string and the argument below are both borrowed from it.
    OwnObj action = OwnObj::borrow(PyList_GET_ITEM(script, 0));
    // The action is removed before it is carried out, so one that fails is not repeated: after
    // ('error', e) the next call gets the following action.
    if (PySequence_DelItem(script, 0) < 0) return QEL_ITER_ERROR;
    const char *kind = PyUnicode_AsUTF8(PyTuple_GET_ITEM(action.get(), 0));
    // A tuple of one element, such as ('bad',), gets None as its argument.
    PyObject *arg = PyTuple_GET_SIZE(action.get()) > 1 ? PyTuple_GET_ITEM(action.get(), 1) : Py_None;
    std::string k = kind ? kind : "";
    // Both answers hand a new reference to the caller through *out and differ just in the result
    // code, so ('end', 'r') ends the iteration with 'r' as its final value.
    if (k == "value" || k == "end") {
        *out = Py_NewRef(arg);
        return k == "value" ? QEL_ITER_VALUE : QEL_ITER_EXHAUSTED;
    }
    // The argument has to be an exception instance, as its type is read from it; the class alone
    // would not do.
    if (k == "error") {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(arg)), arg);
        return QEL_ITER_ERROR;
    }
    // The answer tells the adapter how to read the frame's return value: ('frame', 2) makes 2 an
    // item, while ('frame-end', 9) below makes 9 the final value of the iteration.
    if (k == "frame") return script_install(es, &script_return_kind, arg, QEL_ITER_INSTALLED_VALUE);
    if (k == "frame-end") return script_install(es, &script_return_kind, arg, QEL_ITER_INSTALLED);
    if (k == "frame-raise") return script_install(es, &script_raise_kind, arg, QEL_ITER_INSTALLED);
    // Outside the known answers, still within the range of the enum.
    return static_cast<QelIterStepResult>(7);
}

// A null send is logged as None, so next(it) gives ('step', None) and it.send(5) gives ('step',
// 5). The entry is written before the action runs, so it is there even when the action raises.
QelIterStepResult script_step(QelEvalState *es, PyObject *self, PyObject *send, PyObject **out) {
    script_log(self, "(sO)", "step", send ? send : Py_None);
    return script_act(es, self, out);
}

// Throws draw on the same script as steps, so the order of the actions must match the order of all
// calls. The logged name comes from the type of value, which must be a non-null instance; the type
// argument is not used.
QelIterStepResult script_throw(QelEvalState *es, PyObject *self, PyObject *type, PyObject *value,
                               PyObject **out) {
    script_log(self, "(ss)", "throw", Py_TYPE(value)->tp_name);
    return script_act(es, self, out);
}

// Closing reports success and leaves the script alone; its one trace is the log entry.
int script_close(PyObject *self) {
    script_log(self, "(s)", "close");
    return 0;
}

// The flag is logged as given. The tests expect 0 after a frame that produced an item or an
// ordinary error, and 1 after one that ended the iteration; answers given without a frame log no
// finish.
void script_finish(PyObject *self, int exhausted) { script_log(self, "(si)", "finish", exhausted); }

PyObject *script_new(PyTypeObject *type, PyObject *args, PyObject *) {
    PyObject *script, *log;
    // Anything but two lists is refused, which lets script_act use the unchecked list macros. The
    // parsed pointers are borrowed, and references are taken once the allocation has succeeded, so
    // neither early return leaks.
    if (!PyArg_ParseTuple(args, "O!O!", &PyList_Type, &script, &PyList_Type, &log)) return nullptr;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    as_script(self)->script = Py_NewRef(script);
    as_script(self)->log = Py_NewRef(log);
    return self;
}

void script_dealloc(PyObject *self) {
    Py_CLEAR(as_script(self)->script);
    Py_CLEAR(as_script(self)->log);
    Py_TYPE(self)->tp_free(self);
}

// These wrappers fit the adapters to the method signatures, so that snippets can call asend,
// athrow and aclose on a provider as on an async generator.
PyObject *script_asend(PyObject *self, PyObject *value) { return QelIterAdapt_Asend(self, value); }
PyObject *script_athrow(PyObject *self, PyObject *args) { return QelIterAdapt_Athrow(self, args); }
PyObject *script_aclose(PyObject *self, PyObject *) { return QelIterAdapt_Aclose(self); }

PyMethodDef script_methods[] = {
    {"asend", script_asend, METH_O, nullptr},
    {"athrow", script_athrow, METH_VARARGS, nullptr},
    {"aclose", script_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The provider is its own async iterator, so both `async for` and anext(p) work on it, and each
// item is awaited through the object that QelIterAdapt_Anext returns.
PyAsyncMethods script_async = {nullptr, PyObject_SelfIter, QelIterAdapt_Anext, nullptr};

// The Python slots route iteration through the adapters, and the last initializer gives the native
// slots those adapters call back into. The type is static and its metatype is null until
// PyType_Ready fills it in, so no instance may be made before SetUp.
QelEvaluatedTypeObject ScriptProviderType = {
    {
        PyVarObject_HEAD_INIT(nullptr, 0)
        .tp_name = "qelvani.test.ScriptProvider",
        .tp_basicsize = sizeof(ScriptProvider),
        .tp_dealloc = script_dealloc,
        .tp_as_async = &script_async,
        .tp_flags = Py_TPFLAGS_DEFAULT,
        .tp_iter = QelIterAdapt_PyIter,
        .tp_methods = script_methods,
        .tp_base = &QelEvaluatedType.type,
        .tp_new = script_new,
    },
    {},
    {script_step, script_throw, script_close, script_finish, nullptr, 0},
};

// Snippets see the provider type as P and a helper `mk(*actions)` that
// returns a provider over the actions and its log.
class IterateTest : public HostTest {
  protected:
    void SetUp() override {
        HostTest::SetUp();
        // PyType_Ready returns at once for a type that is already ready, so repeating this for
        // each test is harmless.
        ASSERT_EQ(PyType_Ready(&ScriptProviderType.type), 0);
        PyDict_SetItemString(globals_, "P", reinterpret_cast<PyObject *>(&ScriptProviderType));
        // The helper raises() hands back the exception so that a test can inspect it, and lets an
        // exception of another type through. The helper run() awaits inside a coroutine because
        // asyncio.run may refuse other awaitables, such as the result of anext(p).
        run("import asyncio, qelvani.lib as lib\n"
            "def mk(*actions):\n"
            "    log = []\n"
            "    return P(list(actions), log), log\n"
            "def raises(exc, fn, *args):\n"
            "    try:\n"
            "        fn(*args)\n"
            "    except exc as e:\n"
            "        return e\n"
            "    raise AssertionError('no %s' % exc.__name__)\n"
            "def run(aw):\n"
            "    async def main():\n"
            "        return await aw\n"
            "    return asyncio.run(main())\n");
    }
};

TEST_F(IterateTest, NonProviderIsRefused) {
    // These three adapters share one signature and can be looped over; the two that take a further
    // argument are checked separately below.
    for (auto adapt : {QelIterAdapt_PyIter, QelIterAdapt_Anext, QelIterAdapt_Aclose}) {
        EXPECT_EQ(adapt(Py_None), nullptr);
        EXPECT_EQ(qel_test::take_message(PyExc_TypeError), "not a QelIter provider");
    }
    EXPECT_EQ(QelIterAdapt_Asend(Py_None, Py_None), nullptr);
    EXPECT_EQ(qel_test::take_message(PyExc_TypeError), "not a QelIter provider");
    OwnObj args = OwnObj::steal(Py_BuildValue("(O)", PyExc_ValueError));
    EXPECT_EQ(QelIterAdapt_Athrow(Py_None, args.get()), nullptr);
    EXPECT_EQ(qel_test::take_message(PyExc_TypeError), "not a QelIter provider");
}

TEST_F(IterateTest, IteratorAnswersAndFinishFlags) {
    // The plain value logs a step alone, the frame adds a finish with 0, and the frame-end a
    // finish with 1 followed by close: six entries. A further next() or close() must not reach the
    // provider, so the count stays at six.
    run("p, log = mk(('value', 1), ('frame', 2), ('frame-end', 9))\n"
        "it = iter(p)\n"
        "assert type(it).__name__ == 'Iterator' and iter(it) is it\n"
        "assert repr(it).startswith('<qelvani iterator at ')\n"
        "assert next(it) == 1 and next(it) == 2\n"
        "e = raises(StopIteration, next, it)\n"
        "assert e.value == 9, e.value\n"
        "assert log == [('step', None), ('step', None), ('finish', 0), ('step', None),\n"
        "               ('finish', 1), ('close',)], log\n"
        "raises(StopIteration, next, it)\n"
        "assert it.close() is None and len(log) == 6\n"
        "raises(TypeError, type(it))\n");
}

TEST_F(IterateTest, IteratorSendThrowAndErrors) {
    // Each call uses up one action. Neither the errors nor the unexpected answer closes the
    // iterator, so later calls still reach the provider until ('end', None) closes it.
    run("p, log = mk(('value', 1), ('value', 2), ('error', ValueError('v')), ('value', 3),\n"
        "            ('frame-raise', KeyError('k')), ('value', 4), ('bad',), ('end', None))\n"
        "it = iter(p)\n"
        "assert it.send(5) == 1\n"
        "assert it.throw(ValueError) == 2\n"
        "assert str(raises(ValueError, next, it)) == 'v'\n"
        "assert next(it) == 3\n"
        "raises(KeyError, next, it)\n"
        "assert next(it) == 4, 'a failed plain step keeps the provider'\n"
        "assert str(raises(SystemError, next, it)) == 'provider returned an unexpected step result'\n"
        "raises(StopIteration, next, it)\n"
        "assert log[0] == ('step', 5) and log[1] == ('throw', 'ValueError'), log\n"
        "assert ('finish', 0) in log and log[-1] == ('close',), log\n");
    // When the provider answers a throw with its end, the thrown exception comes back to the
    // caller and the provider is closed. A throw at the finished iterator raises what it was
    // given.
    run("p, log = mk(('end', None))\n"
        "it = iter(p)\n"
        "raises(ValueError, it.throw, ValueError)\n"
        "assert log == [('throw', 'ValueError'), ('close',)], log\n"
        "raises(KeyError, it.throw, KeyError('after'))\n");
}

TEST_F(IterateTest, IteratorStopIterationInsideFramesEndsIt) {
    // StopIteration raised inside a frame counts as the end, not as a failure: the finish flag is
    // 1, where the KeyError of the previous test gives 0.
    run("p, log = mk(('value', 1), ('frame-raise', StopIteration(7)))\n"
        "it = iter(p)\n"
        "assert list(it) == [1]\n"
        "assert log[-2:] == [('finish', 1), ('close',)], log\n");
}

TEST_F(IterateTest, IteratorClose) {
    struct Case {
        const char *actions;
        const char *outcome;
    };
    // close() throws GeneratorExit into the provider. That exception coming back, or an end,
    // counts as a clean close; an item is an error, and any other exception passes through. The
    // provider's close slot runs last in all four cases.
    const Case cases[] = {
        {"('error', GeneratorExit())", "None"},
        {"('end', None)", "None"},
        {"('value', 1)", "RuntimeError: generator ignored GeneratorExit"},
        {"('error', KeyError('x'))", "KeyError: 'x'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.actions);
        std::string code = std::string("p, log = mk(") + c.actions +
                           ")\n"
                           "it = iter(p)\n"
                           "try:\n"
                           "    outcome = repr(it.close())\n"
                           "except Exception as e:\n"
                           "    outcome = '%s: %s' % (type(e).__name__, e)\n"
                           "assert log[0] == ('throw', 'GeneratorExit') and log[-1] == ('close',), log\n"
                           "assert it.close() is None\n";
        run(code.c_str());
        OwnObj outcome = eval("outcome");
        EXPECT_EQ(qel_test::str_of(outcome.get()), c.outcome);
    }
}

TEST_F(IterateTest, StepperItemsAndEnds) {
    // The final value becomes the argument of StopAsyncIteration: 'r' gives ('r',) and None gives
    // no arguments. The four actions are then used up, so the athrow stepper meets an empty script
    // and completes. On reuse the wording follows the method called, not how the stepper was made:
    // t.send gets the asend text though t came from athrow.
    run("p, log = mk(('value', (1, 2)), ('frame', (3,)), ('end', 'r'), ('end', None))\n"
        "assert run(anext(p)) == (1, 2)\n"
        "assert run(p.__anext__()) == (3,)\n"
        "e = None\n"
        "try:\n"
        "    run(anext(p))\n"
        "except StopAsyncIteration as x:\n"
        "    e = x\n"
        "assert e is not None and e.args == ('r',), e\n"
        "s = anext(p)\n"
        "assert type(s).__name__ == 'async_generator_asend' and s.__await__() is s\n"
        "e = raises(StopAsyncIteration, s.send, None)\n"
        "assert e.args == (), e.args\n"
        "assert str(raises(RuntimeError, s.send, None)) == "
        "'cannot reuse already awaited __anext__()/asend()'\n"
        "t = p.athrow(ValueError)\n"
        "raises(StopIteration, t.send, None)\n"
        "assert str(raises(RuntimeError, t.__next__)) == "
        "'cannot reuse already awaited aclose()/athrow()'\n"
        "assert str(raises(RuntimeError, t.send, None)) == "
        "'cannot reuse already awaited __anext__()/asend()'\n");
}

TEST_F(IterateTest, StepperItemThroughStopIterationKeepsTuple) {
    // Setting StopIteration with a bare tuple would spread it into the arguments and make value 1
    // instead of (1, 2), so the item has to be wrapped first.
    run("p, log = mk(('value', (1, 2)))\n"
        "e = raises(StopIteration, anext(p).send, None)\n"
        "assert e.value == (1, 2) and e.args == ((1, 2),), e.args\n");
}

TEST_F(IterateTest, StepperSuspendsOnHostAwaitable) {
    // The first sleep merely yields to the loop once, while the second waits on a timer, so both
    // ways of being suspended and resumed are covered. Each frame is finished with 0, as it
    // produced an item.
    run("p, log = mk(('frame', asyncio.sleep(0, 'slept')), ('frame', asyncio.sleep(0.001, 'b')))\n"
        "async def main():\n"
        "    return [await anext(p), await anext(p)]\n"
        "assert asyncio.run(main()) == ['slept', 'b']\n"
        "assert [e for e in log if e[0] == 'finish'] == [('finish', 0), ('finish', 0)], log\n");
}

TEST_F(IterateTest, StepperCloseWhileSuspended) {
    // The awaitable never completes, so the stepper stays suspended after both sends. Closing it
    // then closes the awaitable and finishes the frame with 1, with no call to the close slot. A
    // stepper closed before its start has no frame, and there the provider's close slot is called
    // without a step.
    run("class Aw:\n"
        "    closed = False\n"
        "    def __await__(self):\n"
        "        return self\n"
        "    def __iter__(self):\n"
        "        return self\n"
        "    def __next__(self):\n"
        "        return 'tick'\n"
        "    def send(self, v):\n"
        "        return 'tick'\n"
        "    def close(self):\n"
        "        Aw.closed = True\n"
        "p, log = mk(('frame', Aw()))\n"
        "s = anext(p)\n"
        "assert s.send(None) == 'tick' and s.send(None) == 'tick'\n"
        "assert s.close() is None and Aw.closed\n"
        "assert log == [('step', None), ('finish', 1)], log\n"
        "assert str(raises(RuntimeError, s.send, None)) == "
        "'cannot reuse already awaited __anext__()/asend()'\n"
        "assert str(raises(RuntimeError, s.throw, ValueError)) == "
        "'cannot reuse already awaited aclose()/athrow()'\n"
        "q, qlog = mk(('value', 1))\n"
        "s = anext(q)\n"
        "assert s.close() is None and qlog == [('close',)], qlog\n");
}

TEST_F(IterateTest, StepperErrorMapping) {
    // For anext, StopIteration means the end whether it comes from the step itself or from a
    // frame, and turns into StopAsyncIteration. For aclose, GeneratorExit is the expected outcome
    // and completes the await. For athrow, StopIteration would look like a normal completion, so
    // it is wrapped in a RuntimeError that keeps it as the cause.
    run("p, log = mk(('error', StopIteration()), ('error', GeneratorExit()),\n"
        "            ('frame-raise', StopIteration(3)), ('error', KeyError('k')), ('bad',))\n"
        "raises(StopAsyncIteration, anext(p).send, None)\n"
        "raises(StopIteration, p.aclose().send, None)\n"
        "raises(StopAsyncIteration, anext(p).send, None)\n"
        "raises(KeyError, anext(p).send, None)\n"
        "assert str(raises(SystemError, anext(p).send, None)) == "
        "'provider returned an unexpected step result'\n"
        "q, qlog = mk(('error', StopIteration()))\n"
        "e = raises(RuntimeError, q.athrow(ValueError).send, None)\n"
        "assert str(e) == 'async generator raised StopIteration'\n"
        "assert isinstance(e.__cause__, StopIteration)\n");
}

TEST_F(IterateTest, StepperSendRules) {
    // The value given to asend wins when the stepper is started with None, and a stepper from
    // anext takes the value of its first send, here 5. The refused t.send(1) uses up no action, so
    // the next send still gets 3. Throwing into a stepper that has not started goes to the
    // provider's throw slot.
    run("p, log = mk(('value', 1), ('value', 2), ('value', 3))\n"
        "s = p.asend(4)\n"
        "assert raises(StopIteration, s.send, None).value == 1\n"
        "s = anext(p)\n"
        "assert raises(StopIteration, s.send, 5).value == 2\n"
        "t = p.athrow(ValueError)\n"
        "assert str(raises(RuntimeError, t.send, 1)) == "
        "\"can't send non-None value to a just-started coroutine\"\n"
        "assert raises(StopIteration, t.send, None).value == 3\n"
        "assert log == [('step', 4), ('step', 5), ('throw', 'ValueError')], log\n"
        "u = anext(p)\n"
        "raises(StopIteration, u.throw, KeyError)\n"
        "assert log[-1] == ('throw', 'KeyError'), log\n");
}

TEST_F(IterateTest, AsyncForAndGather) {
    // The loop ends because the fourth step finds the script empty. In the second half two
    // evaluations are suspended at once and 'b' is due first, yet gather keeps the order of its
    // arguments.
    run("p, log = mk(('value', 1), ('frame', asyncio.sleep(0, 2)), ('value', 3))\n"
        "async def main():\n"
        "    return [x async for x in p]\n"
        "assert asyncio.run(main()) == [1, 2, 3]\n"
        "q, qlog = mk(('frame', asyncio.sleep(0.002, 'a')))\n"
        "r, rlog = mk(('frame', asyncio.sleep(0.001, 'b')))\n"
        "async def both():\n"
        "    return await asyncio.gather(anext(q), anext(r))\n"
        "assert asyncio.run(both()) == ['a', 'b']\n");
}

TEST_F(IterateTest, StepperCancelledInTask) {
    // The timeout cancels the task during the sleep, and the cancellation reaches the frame as an
    // exception. That finishes it with 0, unlike closing a suspended stepper, which finishes with
    // 1.
    run("p, log = mk(('frame', asyncio.sleep(10, 'late')))\n"
        "async def main():\n"
        "    try:\n"
        "        await asyncio.wait_for(anext(p), 0.01)\n"
        "    except TimeoutError:\n"
        "        return 'timeout'\n"
        "assert asyncio.run(main()) == 'timeout'\n"
        "assert log[-1] == ('finish', 0), 'a plain provider is kept: %r' % log\n");
}

TEST_F(IterateTest, LoopsLeaveBlocksFlat) {
    // The rounds cover items, frames, an error and both kinds of end, since each path releases its
    // references separately. The expected exceptions are caught so that a round returns normally
    // and can be repeated.
    run("def sync_round():\n"
        "    p, log = mk(('value', 1), ('frame', 2), ('error', ValueError()), ('frame-end', 3))\n"
        "    it = iter(p)\n"
        "    next(it); next(it)\n"
        "    try: next(it)\n"
        "    except ValueError: pass\n"
        "    try: next(it)\n"
        "    except StopIteration: pass\n"
        "def async_round():\n"
        "    p, log = mk(('value', (1,)), ('frame', 2), ('end', 'r'))\n"
        "    for s in (anext(p), anext(p), anext(p)):\n"
        "        try: s.send(None)\n"
        "        except (StopIteration, StopAsyncIteration): pass\n");
    // These owners keep the functions alive while the loop below works with bare pointers to them.
    OwnObj sync_round = eval("sync_round");
    OwnObj async_round = eval("async_round");
    for (PyObject *fn : {sync_round.get(), async_round.get()}) {
        Py_ssize_t growth = qel_test::block_growth([fn] {
            PyObject *r = PyObject_CallNoArgs(fn);
            // Printing also clears the exception, which must not stay pending when the next call
            // is made.
            if (!r) PyErr_Print();
            Py_XDECREF(r);
        });
        EXPECT_LE(growth, 20);
    }
}

}  // namespace
