// The dynamic chain: extent nodes, their push, pop, clone, free and traversal.
#pragma once

#include "lib.h"
