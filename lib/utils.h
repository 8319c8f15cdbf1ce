// Utility functions and the printed-form registry.
#pragma once

#include "lib.h"
