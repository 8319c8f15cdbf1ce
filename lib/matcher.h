// The pattern matcher: builder, validation, thawing and the match engine.
#pragma once

#include "lib.h"
