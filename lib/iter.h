// Async generators of compiled code.
#pragma once

#include "lib.h"
