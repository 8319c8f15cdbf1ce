// Tracing: the compile-time trace features and their report. Every feature is
// compiled out of this build, so the counters are empty and the report only
// says which features are off.
#pragma once

#include "lib.h"

void qel_trace_init();
void qel_trace_clear();
// A new dictionary {"flags": {feature: enabled, ...}}, or NULL on failure.
PyObject *qel_trace_report();
