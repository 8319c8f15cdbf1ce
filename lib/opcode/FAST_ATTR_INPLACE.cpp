// FAST_ATTR_INPLACE updates in place an attribute of an object from a fast slot (right operands
// from the value stack, counted). An elector site: the body its second slot holds, or election.
#include "eval/eval_electors.h"

extern "C" QelOpResult el_fast_attr_inplace_elect(QelEvalState *es, void *insn, PyObject *val);

QEL_ELECTOR_STUB(FAST_ATTR_INPLACE, el_fast_attr_inplace_elect)
