// The source stream: characters with line and column for the reader.
#pragma once

#include "lib.h"
