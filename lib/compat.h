// Host compatibility helpers: views of CPython 3.13 layouts and host operations in one place.
#pragma once

#include "lib.h"
