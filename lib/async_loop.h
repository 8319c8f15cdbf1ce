// The asyncio loop driver.
#pragma once

#include "lib.h"
