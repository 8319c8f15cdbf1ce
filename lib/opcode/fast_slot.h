// The raw-slot test of the fast paths over fast slots.
#pragma once

#include "lib.h"

#include "namespace.h"

// True when fast slot i is one of the first 128, whose raw bits the namespace
// keeps inline, and is raw. The fast paths serve only those; a slot further
// on takes the handler's general path, which reads the overflow words.
static inline bool qel_fast_raw_inline(const QelNamespace *ns, uint32_t i) {
    return i < 128 && ((ns->core.fast_raw[i >> 6] >> (i & 63)) & 1u);
}
