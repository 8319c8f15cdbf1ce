// Arenas: page-aligned storage into which code blocks are packed and sealed read-only.
#pragma once

#include "lib.h"
