// Compiled coroutines: driving a context from asyncio or any awaiting caller.
#pragma once

#include "lib.h"
