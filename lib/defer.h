// Deferred results: awaitables kept as plain values.
#pragma once

#include "lib.h"
