// Formal-parameter specifications and argument binding.
#pragma once

#include "lib.h"
