// Chain snapshots: a dynamic chain reported as host data, one dictionary per
// node, for `Context.snapshot()` and for anyone who needs to look at a chain
// without touching it.
//
// Each dictionary holds, in this order, "node_id" (minted when the node has
// none), "kind" (the kind's name), "namespace" (the node's own namespace,
// tracked by the collector first, for a node that owns one; else None),
// "stack" (the node's own segment values from the bottom slot up, or None
// without a segment) and "data" (the kind's payload fields). Numbers, flags
// and enumerations are host integers; object fields are the objects
// themselves, None when absent.
#pragma once

#include "lib.h"

#include "dynchain.h"

// A new list with one dictionary per node from `top` down to the bottom (an
// empty list for NULL), or NULL with an exception set; nothing built is kept
// on failure. A node of an unknown kind fails with RuntimeError "unknown
// dynnode kind for snapshot: %u".
PyObject *qel_dynchain_snapshot_to_list(QelDynNode *top);
