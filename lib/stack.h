// The value stack: segments held by chain nodes.
//
// The evaluator's operand stack is a chain of segments. Every chain node that
// keeps operands owns one segment through its `stack` field; such a field is a
// "block", and the evaluation state's `block` register designates the current
// one. A segment's `back` designates the block of the segment below it. The
// segments keep the operands of an extent apart from those of the code around
// it, so every push, pop, peek, drop and tail move works on the block's own
// segment alone: a segment that holds too few values is an underrun, whatever
// lies below it. The one operation that reads below is the gathering of a call
// window (QelStack_GatherWindow), which may take the deeper values of the
// window from the segments below, down to the calling frame's own segment and
// never past it. Pushes land on the top segment: a full inline segment spills
// into a 16-slot heap block, heap blocks double up to 1024 slots, and 16-slot
// blocks are recycled through a process-wide free list of at most 256 blocks
// (linked through `back`).
//
// Stack order means deepest value first. Every failure raises RuntimeError and
// returns -1 or NULL (a steal holder's array allocation raises MemoryError).
// All of it runs under the host's global lock.
#pragma once

#include "lib.h"

#include <cstddef>

inline constexpr size_t QEL_STACK_INLINE_SLOTS = 8;    // slots of a node's own segment
inline constexpr size_t QEL_STACK_BLOCK_SLOTS = 16;    // slots of a fresh heap block
inline constexpr size_t QEL_STACK_MAX_SLOTS = 1024;    // a segment never grows past this
inline constexpr size_t QEL_STACK_FREELIST_MAX = 256;  // 16-slot blocks kept for reuse
inline constexpr size_t QEL_STACK_STEAL_FAST = 16;     // values a steal holder keeps inline

// One segment: `len` owned references in objs[0 .. len), objs[0] the deepest.
// `back` is the block holding the segment below (NULL when none is known); it
// is stamped by the chain and carried along when the segment moves.
struct QelSegment {
    QelSegment **back;
    size_t max;
    size_t len;
    PyObject *objs[];
};

// The 8-slot segment embedded in every chain node: the same header followed by
// its slots, used through qel_inline_segment_init's QelSegment view. It is
// never freed on its own.
struct QelInlineSegment {
    QelSegment **back;
    size_t max;
    size_t len;
    PyObject *objs[QEL_STACK_INLINE_SLOTS];
};
static_assert(offsetof(QelInlineSegment, back) == offsetof(QelSegment, back));
static_assert(offsetof(QelInlineSegment, max) == offsetof(QelSegment, max));
static_assert(offsetof(QelInlineSegment, len) == offsetof(QelSegment, len));
static_assert(offsetof(QelInlineSegment, objs) == offsetof(QelSegment, objs));
static_assert(sizeof(QelInlineSegment) ==
              sizeof(QelSegment) + QEL_STACK_INLINE_SLOTS * sizeof(PyObject *));

// Empties an inline segment (no back link, capacity 8, no values) and returns
// it as a segment, ready to be designated by its node's `stack` field.
static inline QelSegment *qel_inline_segment_init(QelInlineSegment *iseg) {
    iseg->back = nullptr;
    iseg->max = QEL_STACK_INLINE_SLOTS;
    iseg->len = 0;
    return reinterpret_cast<QelSegment *>(iseg);
}

// The segment view of an inline segment, without changing it.
static inline QelSegment *qel_inline_segment(QelInlineSegment *iseg) {
    return reinterpret_cast<QelSegment *>(iseg);
}

// An inline segment is the only kind with capacity 8 or less.
static inline bool qel_segment_is_inline(const QelSegment *seg) {
    return seg->max <= QEL_STACK_INLINE_SLOTS;
}

// Values moved off a block in one piece. vals is `fast` for up to 16 values,
// else a heap array of exactly len slots. The holder owns vals[owned_start ..
// len); a user handing values on one by one advances owned_start past each, so
// that QelStackSteal_Free releases only the rest. vals may point into the
// holder itself: never copy a filled holder.
struct QelStackSteal {
    PyObject *fast[QEL_STACK_STEAL_FAST];
    size_t len;
    size_t owned_start;
    PyObject **vals;
};

// Growth and allocation. The pushes store the new value on the block's top
// segment, taking a 16-slot block when the block holds none, spilling a full
// inline segment and doubling a full heap segment (at most 1024 slots).
// QelStack_PUSH steals the value (released on failure); QelStack_PushRef takes
// a new reference only on success. A NULL block cannot be pushed onto.
[[gnu::cold]] int QelStack_PUSH(QelSegment **block, PyObject *value);
[[gnu::cold]] int QelStack_PushRef(QelSegment **block, PyObject *value);
// Appends new references to the top n values of the block's own segment in
// their order ([a b c], n = 2: [a b c b c]), first growing while len + n >= max.
int QelStack_Duplicate(QelSegment **block, size_t n);
// Moves an inline segment's values and back link into a 16-slot block and
// returns it; the inline segment is left empty without a back link.
QelSegment *qel_segment_spill(QelSegment *iseg);
// A new heap segment with new references to seg's values, back NULL: a 16-slot
// block for up to 16 values, else the first power-of-two capacity from 16 that
// holds them. NULL gives NULL without an exception.
QelSegment *QelStack_DeepCopy(const QelSegment *seg);
// Releases every value, top first, and disposes of the segment: an inline one
// only loses its back link, a 16-slot block goes to the free list while it has
// room, any other heap segment is freed. NULL is ignored.
void QelStack_Release(QelSegment *seg);
// Releases every value of the block's top segment, top first; always 0.
int QelStack_Clear(QelSegment **block);

// Reading and removing. Each works on the block's own segment (seg for the
// forms that take one) and raises its underrun when that segment is missing
// or holds too few values, leaving every segment as it was.
// The top value (borrowed).
PyObject *QelStack_Peek(QelSegment *seg);
// Pops the top value; the reference passes to the caller.
[[gnu::cold]] PyObject *QelStack_PopRef(QelSegment **block);
// Releases the top value.
[[gnu::cold]] int QelStack_Drop1(QelSegment **block);
// Releases the n top values, top first; nothing is dropped when fewer exist.
int QelStack_Drop(QelSegment **block, size_t n);
// Releases up to n top values; -1 without an exception when fewer than n were
// present or the block holds no segment, else 0.
[[gnu::cold]] int QelStack_DropNoErr(QelSegment **block, size_t n);
// A new tuple of the n top values in stack order; the references move into it.
PyObject *QelStack_PopTail(QelSegment **block, size_t n);
// The address of the n-th value from the top of seg, values left in place; n
// = 0 gives NULL without an exception.
[[gnu::cold]] PyObject **QelStack_TailPtr(QelSegment *seg, size_t n);
// The address of a call window of n values at the top of seg, like
// QelStack_TailPtr, except that a window reaching below seg is gathered: its
// deeper values move up from the segments below into seg (order kept), taken
// from no segment deeper than `floor` (the calling frame's own segment; NULL
// takes nothing below seg). Needs n <= seg->max when values move. A window
// that is not all there raises the TailPtr underrun and moves nothing.
[[gnu::cold]] PyObject **QelStack_GatherWindow(QelSegment *seg, size_t n, const QelSegment *floor);
// Moves the n top values into dest[0 .. n) in stack order.
int QelStack_PopTailPtr(QelSegment **block, size_t n, PyObject **dest);
// A dict of the 2n top values taken as key, value pairs in stack order (a
// later key wins); the values are then released. On failure they stay.
PyObject *QelStack_PopTailDict(QelSegment **block, size_t n);
// A dict mapping names[i] to the i-th of the top len(names) values; the values
// are then released. names must be an exact tuple. On failure they stay.
PyObject *QelStack_PopTailDictFromNames(QelSegment **block, PyObject *names);
// Visits seg's values from the top down, skipping empty slots; returns the
// first nonzero visit result.
int QelStack_Traverse(QelSegment *seg, visitproc visit, void *arg);

// Steal holders. Moves the n top values of the block's own segment into the
// holder in stack order; the holder is left empty (and nothing moved) on
// failure.
int QelStackSteal_Tail(QelStackSteal *holder, size_t n, QelSegment **block);
// Releases the values the holder still owns, last first, and empties it.
void QelStackSteal_Free(QelStackSteal *holder);

// Number of 16-slot blocks waiting on the free list.
size_t qel_stack_freelist_count(void);

// Fast forms for the opcode handlers: each behaves exactly like its full
// operation, handling the common case on the block's top segment inline; like
// the full operations, none of them looks below that segment.

// Stores a stolen value when the top segment has room, else QelStack_PUSH.
static inline int qel_stack_push_steal_fast(QelSegment **block, PyObject *value) {
    QelSegment *seg = block ? *block : nullptr;
    if (seg && seg->len < seg->max) [[likely]] {
        seg->objs[seg->len++] = value;
        return 0;
    }
    return QelStack_PUSH(block, value);
}

// Stores a new reference when the top segment has room, else QelStack_PushRef.
static inline int qel_stack_push_ref_fast(QelSegment **block, PyObject *value) {
    QelSegment *seg = block ? *block : nullptr;
    if (seg && seg->len < seg->max) [[likely]] {
        Py_INCREF(value);
        seg->objs[seg->len++] = value;
        return 0;
    }
    return QelStack_PushRef(block, value);
}

// Pushes n stolen values in order: all at once when the top segment has room
// for them, else one by one; when a push fails the values not yet pushed are
// released too (the failing push released its own), and -1 is returned.
static inline int qel_stack_push_steal_n_fast(QelSegment **block, PyObject *const *values,
                                              size_t n) {
    QelSegment *seg = block ? *block : nullptr;
    if (seg && n <= seg->max - seg->len) [[likely]] {
        for (size_t i = 0; i < n; i++) seg->objs[seg->len + i] = values[i];
        seg->len += n;
        return 0;
    }
    for (size_t i = 0; i < n; i++) {
        if (qel_stack_push_steal_fast(block, values[i]) < 0) {
            for (size_t j = i + 1; j < n; j++) Py_XDECREF(values[j]);
            return -1;
        }
    }
    return 0;
}

// Takes the top value when the top segment holds one, else QelStack_PopRef.
static inline PyObject *qel_stack_pop_ref_fast(QelSegment **block) {
    QelSegment *seg = block ? *block : nullptr;
    if (seg && seg->len) [[likely]]
        return seg->objs[--seg->len];
    return QelStack_PopRef(block);
}

// Releases the top value when the top segment holds one, else QelStack_Drop1.
static inline int qel_stack_drop1_fast(QelSegment **block) {
    QelSegment *seg = block ? *block : nullptr;
    if (seg && seg->len) [[likely]] {
        PyObject *value = seg->objs[--seg->len];
        Py_XDECREF(value);
        return 0;
    }
    return QelStack_Drop1(block);
}

// Releases the n top values, top first, when the top segment holds them, else
// QelStack_DropNoErr. The length drops before each release, so host code run
// by a release sees a consistent segment.
static inline int qel_stack_drop_noerr_fast(QelSegment **block, size_t n) {
    QelSegment *seg = block ? *block : nullptr;
    if (seg && seg->len >= n) [[likely]] {
        for (; n; n--) {
            PyObject *value = seg->objs[--seg->len];
            Py_XDECREF(value);
        }
        return 0;
    }
    return QelStack_DropNoErr(block, n);
}

// Releases every value of the block's top segment, top first; always 0.
static inline int qel_stack_clear_fast(QelSegment **block) {
    QelSegment *seg = block ? *block : nullptr;
    if (!seg) return 0;
    while (seg->len) {
        PyObject *value = seg->objs[--seg->len];
        Py_XDECREF(value);
    }
    return 0;
}

// The n top values of seg in place when seg holds them, else QelStack_TailPtr
// (n = 0 goes there too and gives NULL without an exception).
static inline PyObject **qel_stack_tail_ptr_fast(QelSegment *seg, size_t n) {
    if (seg && n - 1 < seg->len) [[likely]]
        return seg->objs + (seg->len - n);
    return QelStack_TailPtr(seg, n);
}

// For a top segment holding at least two values: the stolen value takes the
// place of the second value from the top, the length drops by one, and the two
// old values are released, the old top first.
static inline void qel_stack_replace2_fast(QelSegment **block, PyObject *value) {
    QelSegment *seg = *block;
    PyObject *top = seg->objs[seg->len - 1];
    PyObject *second = seg->objs[seg->len - 2];
    seg->objs[seg->len - 2] = value;
    seg->len--;
    Py_XDECREF(top);
    Py_XDECREF(second);
}

// For a top segment holding at least two values whose lower value's reference
// the caller has already consumed: a stolen value takes the lower slot and the
// old top is released; with NULL the old top moves down into the lower slot,
// keeping its reference. Either way the length drops by one.
static inline void qel_stack_settle2_fast(QelSegment **block, PyObject *value) {
    QelSegment *seg = *block;
    PyObject *top = seg->objs[seg->len - 1];
    seg->len--;
    if (value) {
        seg->objs[seg->len - 1] = value;
        Py_XDECREF(top);
    } else {
        seg->objs[seg->len - 1] = top;
    }
}
