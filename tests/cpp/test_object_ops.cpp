// C-level tests of OBJECT_NEXT's asynchronous path where Python cannot reach:
// the NEXT node that should receive a suspended `__anext__` step cannot be
// allocated. The step that ran the awaitable has already released it, so only
// the yielded value, the iterator and the default go; the parked awaitable is
// dropped and the error is raised at the instruction.
#include <gtest/gtest.h>

#include <vector>

#include "dynchain.h"
#include "support.h"

namespace {

using qel::OwnObj;

// Swaps the host's memory domain for one whose next allocation of a chain
// node's size fails once it is armed; everything else goes to the saved
// allocator. Arming also empties the node free list, so that the next node
// must come from the allocator; the nodes taken are given back afterwards.
struct NodeAllocFails {
    static inline PyMemAllocatorEx saved;
    static inline bool armed = false;
    static inline std::vector<QelDynNode *> drained;

    static void *malloc_(void *, size_t n) {
        if (armed && n == sizeof(QelDynNode)) {
            armed = false;
            return nullptr;
        }
        return saved.malloc(saved.ctx, n);
    }
    static void *calloc_(void *, size_t n, size_t size) { return saved.calloc(saved.ctx, n, size); }
    static void *realloc_(void *, void *p, size_t n) { return saved.realloc(saved.ctx, p, n); }
    static void free_(void *, void *p) { saved.free(saved.ctx, p); }

    static PyObject *arm(PyObject *, PyObject *) {
        while (QelDynNode *node = qel_dynnode_take_cached()) drained.push_back(node);
        armed = true;
        Py_RETURN_NONE;
    }

    NodeAllocFails() {
        PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &saved);
        PyMemAllocatorEx mine = {nullptr, malloc_, calloc_, realloc_, free_};
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mine);
    }
    ~NodeAllocFails() {
        armed = false;
        PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &saved);
        for (QelDynNode *node : drained) {
            if (!qel_dynnode_recycle_cached(node)) PyMem_Free(node);
        }
        drained.clear();
    }
};

PyMethodDef arm_def = {"arm", NodeAllocFails::arm, METH_NOARGS, nullptr};

// The awaitable of each `__anext__` arms the failure and yields TOKEN once;
// the coroutine stepped once must fail with MemoryError at OBJECT_NEXT. The
// snippet reports the reference-count changes of the yielded value, the
// awaitable, the iterator and the default while the failed coroutine is
// still alive.
constexpr const char *kSuspendPushFails =
    "from tests.qelasm import code, namespace\n"
    "class Token: pass\n"
    "class Yielder:\n"
    "    def __init__(self): self.done = False\n"
    "    def __await__(self): return self\n"
    "    def __iter__(self): return self\n"
    "    def __next__(self):\n"
    "        if self.done: raise StopIteration(1)\n"
    "        self.done = True\n"
    "        X()\n"
    "        return TOKEN\n"
    "class AIt:\n"
    "    def __init__(self, aw): self.aw = aw\n"
    "    def __aiter__(self): return self\n"
    "    def __anext__(self): return self.aw\n"
    "TOKEN, D = Token(), Token()\n"
    "Y = Yielder()\n"
    "IT = AIt(Y)\n"
    "counted = (TOKEN, Y, IT, D)\n"
    "before = [sys.getrefcount(o) for o in counted]\n"
    "c = code([(O.CONST, IT), (O.CONST, D), (O.OBJECT_NEXT, 2), (O.RETURN, 1)])\n"
    "coro = lib.Expression(c, namespace())()\n"
    "try:\n"
    "    coro.send(None)\n"
    "    raised = None\n"
    "except BaseException as e:\n"
    "    raised = type(e).__name__\n"
    "after = [sys.getrefcount(o) for o in counted]\n"
    "deltas = [a - b for a, b in zip(after, before)]\n";

TEST(ObjectNext, SuspendedStepWithoutNodeReleasesOnceAndRaises) {
    OwnObj arm = OwnObj::steal(PyCFunction_New(&arm_def, nullptr));
    ASSERT_TRUE(arm);
    OwnObj result;
    {
        NodeAllocFails failing;
        result = OwnObj::steal(
            qel_test::py_eval_after((std::string(qel_test::kPrelude) + kSuspendPushFails).c_str(),
                                    "(raised, deltas)", arm.get()));
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(qel_test::str_of(PyTuple_GET_ITEM(result.get(), 0)), "MemoryError");
    // The code holds IT and D as constants (+1 each); the yielded TOKEN and
    // the awaitable Y are back where they were: neither kept nor released
    // twice, and the coroutine no longer parks Y.
    EXPECT_EQ(qel_test::str_of(PyTuple_GET_ITEM(result.get(), 1)), "[0, 0, 1, 1]");
}

}  // namespace
