// The synchronous demand path: running evaluator callables to completion without suspension.
#pragma once

#include "lib.h"
