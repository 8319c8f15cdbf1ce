#include "xfer_goal.h"
