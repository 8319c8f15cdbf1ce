// Exception state records and the normalisation of throw() arguments.
#pragma once

#include "lib.h"
