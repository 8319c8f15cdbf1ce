// Transfer goals: in-progress continuation transfers.
#pragma once

#include "lib.h"
