// Compiled functions, expressions, function specs and bound methods.
#pragma once

#include "lib.h"
