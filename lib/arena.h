// Arenas: page-aligned storage into which code blocks are packed and sealed
// read-only. The unit owns the `Arena` type and its storage: reservations are
// bump allocations at 32-byte boundaries, never given back before the arena is
// released, and sealing makes the whole block read-only at the page level.
#pragma once

#include "lib.h"

// Alignment of every reservation, exposed to Python as Arena.UNIT.
#define QEL_ARENA_UNIT 32

// One arena: `size` bytes of page-aligned, zero-filled storage at `base`, of
// which the first `fill` bytes have been handed out. An arena refers to no
// objects, so it is not tracked by the collector.
struct QelArena {
    PyObject_HEAD
    unsigned char *base;   // owned; aligned to the page size
    size_t size;           // a multiple of the page size
    size_t fill;           // end of the last reservation, from base
    int sealed;            // 1 once the storage is read-only
    PyObject *weakreflist;
};

extern PyTypeObject QelArenaType;

static inline int QelArena_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelArenaType); }

// A new arena of at least `size` bytes (rounded up to whole pages), or null
// with ValueError for size 0 and MemoryError when the storage cannot be had.
QelArena *QelArena_New(size_t size);

// Reserves `nbytes` at the next 32-byte boundary and stores its address in
// *out. Returns 0, or -1 with ValueError when the arena is sealed or too full;
// a failed reservation changes nothing.
int QelArena_Reserve(QelArena *arena, size_t nbytes, void **out);

// Makes the whole storage read-only. Returns 0, or -1 with ValueError when
// already sealed, or OSError when the system refuses (the arena stays open).
int QelArena_Seal(QelArena *arena);
