// Namespaces, namespace specifications, module namespaces and modules.
#pragma once

#include "lib.h"
