// Instance calls and class building, and the demand-based Procedure and IterFunction types.
#pragma once

#include "lib.h"
