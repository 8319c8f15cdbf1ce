// JUMP_FALSE pops a value and jumps when it is false. The pc is brought up to date
// only on the failure path.
#include "opcode/branch.h"
#include "opcode/release.h"

// Any value whose truth needs the host's test, or whose release may
// deallocate, and a short top segment. Entered by a tail call, so the fast
// path (True, False, None and ints that another holder keeps alive) makes
// no call and saves no registers.
[[gnu::cold, gnu::noinline]] static QelOpResult jump_false_slow(QelEvalState *es, void *insn,
                                                                PyObject *) {
    PyObject *v = qel_stack_pop_ref_fast(es->block);
    if (!v) QEL_EXIT_RAISE(es, insn);
    int t = qel_branch::truth(v);
    Py_DECREF(v);
    if (t < 0) QEL_EXIT_RAISE(es, insn);
    if (t == 0) QEL_JUMP(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}

extern "C" QelOpResult op_JUMP_FALSE(QelEvalState *es, void *insn, PyObject *val) {
    QelSegment *seg = *es->block;
    if (!seg || !seg->len) [[unlikely]]
        QEL_TAIL_RETURN jump_false_slow(es, insn, val);
    PyObject *v = seg->objs[seg->len - 1];
    int t = qel_branch::truth_fast(v);
    if (t < 0 || !qel_release_unless_last(v)) QEL_TAIL_RETURN jump_false_slow(es, insn, val);
    seg->len--;
    if (t == 0) QEL_JUMP(es, insn);
    QEL_DISPATCH_NEXT(es, insn);
}
