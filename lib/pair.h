// Pairs and nil: cons cells, list algorithms and their renderings.
#pragma once

#include "lib.h"
