// Reference cells: the first-class reference kinds and deref.
#pragma once

#include "lib.h"
