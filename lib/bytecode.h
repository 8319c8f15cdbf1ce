// Code objects: opcode metadata, the assembler and validator, the storage block and softening.
#pragma once

#include "lib.h"
