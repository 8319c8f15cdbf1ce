// Operator functions and the numeric kernels behind them.
#pragma once

#include "lib.h"
