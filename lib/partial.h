// Partial application of callables.
#pragma once

#include "lib.h"
