// The language's property type over builtins.property.
#pragma once

#include "lib.h"
