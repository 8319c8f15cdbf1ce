// Continuation types: Python-visible captured continuations and their invocation.
#pragma once

#include "lib.h"
