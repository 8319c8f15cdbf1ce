// JUMP continues at its target.
#include "opcode/branch.h"

extern "C" QelOpResult op_JUMP(QelEvalState *es, void *insn, PyObject *val) { QEL_JUMP(es, insn); }
