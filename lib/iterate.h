// Synchronous iterators and async steppers over iteration providers.
#pragma once

#include "lib.h"
