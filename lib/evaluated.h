// The evaluated base type and the call and iteration slot tables of evaluator-native types.
#pragma once

#include "lib.h"
