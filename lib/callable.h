// Call shapes and argument spreading for evaluator callables called from the host.
#pragma once

#include "lib.h"
