// Symbols, keywords and gensyms: interned atoms and the marks of macro expansions.
#pragma once

#include "lib.h"
