// Per-thread state, domains and parameters.
#pragma once

#include "lib.h"
