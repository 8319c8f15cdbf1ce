// The evaluator: evaluation state, contexts, the run loop and the opcode handler table.
#pragma once

#include "lib.h"
