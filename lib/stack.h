// The value stack: segments held by chain nodes.
#pragma once

#include "lib.h"
