// Lazy transforms: map, filter, zip, chain and their siblings.
#pragma once

#include "lib.h"
