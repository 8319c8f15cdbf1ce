// Views of CPython 3.13 object layouts that the runtime reads directly. They
// come from the host's own headers where the host has them.
#pragma once

#include "lib.h"
