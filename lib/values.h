// Multiple values.
#pragma once

#include "lib.h"
