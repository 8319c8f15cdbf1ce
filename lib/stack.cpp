// The value stack: growth, the 16-slot block free list, and the operations
// that push, pop, peek, move and copy values on a block's segment; only the
// gathering of a call window reads the segments below it.
#include "lib.h"
#include "stack.h"

#include <cstring>

namespace {

// 16-slot blocks waiting for reuse, linked through their `back` field.
QelSegment *free_head = nullptr;
size_t free_count = 0;

size_t segment_bytes(size_t max) { return sizeof(QelSegment) + max * sizeof(PyObject *); }

QelSegment *block_of(QelSegment **block) { return block ? *block : nullptr; }

// The segment below seg, or NULL when its back link is missing or its block
// holds none.
QelSegment *segment_below(const QelSegment *seg) { return seg->back ? *seg->back : nullptr; }

// Takes an empty 16-slot block from the free list head, or allocates one.
// NULL with "segment malloc failed" when the allocation fails.
QelSegment *block_take() {
    QelSegment *seg = free_head;
    if (seg) {
        free_head = reinterpret_cast<QelSegment *>(seg->back);
        free_count--;
    } else {
        seg = static_cast<QelSegment *>(PyMem_Malloc(segment_bytes(QEL_STACK_BLOCK_SLOTS)));
        if (!seg) {
            PyErr_SetString(PyExc_RuntimeError, "segment malloc failed");
            return nullptr;
        }
    }
    seg->back = nullptr;
    seg->max = QEL_STACK_BLOCK_SLOTS;
    seg->len = 0;
    return seg;
}

// Disposes of an emptied heap segment: a 16-slot block goes to the head of
// the free list while it has room, anything else is freed.
void heap_dispose(QelSegment *seg) {
    if (seg->max == QEL_STACK_BLOCK_SLOTS && free_count < QEL_STACK_FREELIST_MAX) {
        seg->back = reinterpret_cast<QelSegment **>(free_head);
        free_head = seg;
        free_count++;
        return;
    }
    PyMem_Free(seg);
}

// Releases the m top values of seg, top first (the caller has checked that
// seg holds them). Each length drops before its release runs host code.
void release_top(QelSegment *seg, size_t m) {
    for (; m; m--) {
        PyObject *value = seg->objs[--seg->len];
        Py_XDECREF(value);
    }
}

// Makes the block's top segment able to take `need` more values with
// len + need <= max: a block without a segment gets a 16-slot block, a full
// inline segment spills, a full heap segment doubles (never past 1024 slots).
// Every replacement segment is stored back into the block. The segment is
// left as it was on failure.
int stack_grow(QelSegment **block, size_t need) {
    if (!block) {
        PyErr_SetString(PyExc_RuntimeError, "stack push without a block");
        return -1;
    }
    QelSegment *seg = *block;
    if (!seg) {
        seg = block_take();
        if (!seg) return -1;
        *block = seg;
    }
    while (seg->len + need > seg->max) {
        if (seg->max <= QEL_STACK_INLINE_SLOTS) {
            seg = qel_segment_spill(seg);
            if (!seg) return -1;
        } else if (seg->max * 2 > QEL_STACK_MAX_SLOTS) {
            PyErr_SetString(PyExc_RuntimeError, "segment cannot grow over limit");
            return -1;
        } else {
            size_t grown = seg->max * 2;
            auto *moved = static_cast<QelSegment *>(PyMem_Realloc(seg, segment_bytes(grown)));
            if (!moved) {
                PyErr_SetString(PyExc_RuntimeError, "segment realloc failed");
                return -1;
            }
            seg = moved;
            seg->max = grown;
        }
        *block = seg;
    }
    return 0;
}

// Raises "<what> underrun. requested: %zu, available: %zu" with the number of
// values seg holds (0 without a segment).
void raise_tail_underrun(const char *what, size_t requested, const QelSegment *seg) {
    size_t available = seg ? seg->len : 0;
    PyErr_Format(PyExc_RuntimeError, "%s underrun. requested: %zu, available: %zu", what,
                 requested, available);
}

// Fills a dict from the m top values of seg without moving them; without
// names they are key, value pairs (the deeper one the key), else names[i]
// maps to the i-th value. The caller has checked that seg holds them. NULL
// on failure.
PyObject *dict_from_tail(QelSegment *seg, size_t m, Py_ssize_t presize, PyObject *names) {
    PyObject **vals = seg->objs + (seg->len - m);
    PyObject *dict = _PyDict_NewPresized(presize);
    if (!dict) return nullptr;
    for (size_t i = 0; i < (names ? m : m / 2); i++) {
        int rc = names ? PyDict_SetItem(dict, PyTuple_GET_ITEM(names, i), vals[i])
                       : PyDict_SetItem(dict, vals[2 * i], vals[2 * i + 1]);
        if (rc < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

}  // namespace

int QelStack_PUSH(QelSegment **block, PyObject *value) {
    if (stack_grow(block, 1) < 0) {
        Py_XDECREF(value);
        return -1;
    }
    QelSegment *seg = *block;
    seg->objs[seg->len++] = value;
    return 0;
}

int QelStack_PushRef(QelSegment **block, PyObject *value) {
    if (stack_grow(block, 1) < 0) return -1;
    QelSegment *seg = *block;
    Py_XINCREF(value);
    seg->objs[seg->len++] = value;
    return 0;
}

int QelStack_Duplicate(QelSegment **block, size_t n) {
    if (n == 0) return 0;
    QelSegment *seg = block_of(block);
    if (!seg || seg->len < n) {
        PyErr_SetString(PyExc_RuntimeError, "stack dup underrun");
        return -1;
    }
    // Growing while len + n >= max never leaves the segment exactly full.
    if (stack_grow(block, n + 1) < 0) return -1;
    seg = *block;
    PyObject **src = seg->objs + (seg->len - n);
    for (size_t i = 0; i < n; i++) src[n + i] = Py_XNewRef(src[i]);
    seg->len += n;
    return 0;
}

QelSegment *qel_segment_spill(QelSegment *iseg) {
    QelSegment *seg = block_take();
    if (!seg) return nullptr;
    std::memcpy(seg->objs, iseg->objs, iseg->len * sizeof(PyObject *));
    seg->len = iseg->len;
    seg->back = iseg->back;
    iseg->len = 0;
    iseg->back = nullptr;
    return seg;
}

QelSegment *QelStack_DeepCopy(const QelSegment *src) {
    if (!src) return nullptr;
    QelSegment *seg;
    if (src->len <= QEL_STACK_BLOCK_SLOTS) {
        seg = block_take();
        if (!seg) return nullptr;
    } else {
        size_t max = QEL_STACK_BLOCK_SLOTS;
        while (max < src->len) max *= 2;
        seg = static_cast<QelSegment *>(PyMem_Malloc(segment_bytes(max)));
        if (!seg) {
            PyErr_SetString(PyExc_RuntimeError, "segment malloc failed");
            return nullptr;
        }
        seg->back = nullptr;
        seg->max = max;
    }
    for (size_t i = 0; i < src->len; i++) {
        Py_XINCREF(src->objs[i]);
        seg->objs[i] = src->objs[i];
    }
    seg->len = src->len;
    return seg;
}

void QelStack_Release(QelSegment *seg) {
    if (!seg) return;
    while (seg->len) {
        PyObject *value = seg->objs[--seg->len];
        Py_XDECREF(value);
    }
    if (qel_segment_is_inline(seg)) {
        seg->back = nullptr;
        return;
    }
    heap_dispose(seg);
}

int QelStack_Clear(QelSegment **block) { return qel_stack_clear_fast(block); }

PyObject *QelStack_Peek(QelSegment *seg) {
    if (seg && seg->len) return seg->objs[seg->len - 1];
    PyErr_SetString(PyExc_RuntimeError, "stack peek underrun");
    return nullptr;
}

PyObject *QelStack_PopRef(QelSegment **block) {
    QelSegment *seg = block_of(block);
    if (seg && seg->len) return seg->objs[--seg->len];
    PyErr_SetString(PyExc_RuntimeError, "stack pop underrun");
    return nullptr;
}

int QelStack_Drop1(QelSegment **block) {
    QelSegment *seg = block_of(block);
    if (seg && seg->len) {
        PyObject *value = seg->objs[--seg->len];
        Py_XDECREF(value);
        return 0;
    }
    PyErr_SetString(PyExc_RuntimeError, "stack drop underrun");
    return -1;
}

int QelStack_Drop(QelSegment **block, size_t n) {
    if (n == 0) return 0;
    QelSegment *seg = block_of(block);
    if (!seg || seg->len < n) {
        PyErr_SetString(PyExc_RuntimeError, "stack drop underrun");
        return -1;
    }
    release_top(seg, n);
    return 0;
}

int QelStack_DropNoErr(QelSegment **block, size_t n) {
    if (n == 0) return 0;
    QelSegment *seg = block_of(block);
    if (!seg) return -1;
    size_t held = seg->len;
    release_top(seg, n < held ? n : held);
    return held < n ? -1 : 0;
}

PyObject *QelStack_PopTail(QelSegment **block, size_t n) {
    if (n == 0) return PyTuple_New(0);
    QelSegment *seg = block_of(block);
    if (!seg || seg->len < n) {
        raise_tail_underrun("stack pop tail", n, seg);
        return nullptr;
    }
    PyObject *tuple = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!tuple) return nullptr;
    seg->len -= n;
    std::memcpy(reinterpret_cast<PyTupleObject *>(tuple)->ob_item, seg->objs + seg->len,
                n * sizeof(PyObject *));
    return tuple;
}

PyObject **QelStack_TailPtr(QelSegment *seg, size_t n) {
    if (n == 0) return nullptr;
    if (!seg) {
        PyErr_SetString(PyExc_RuntimeError, "stack tail ptr underrun");
        return nullptr;
    }
    if (seg->len < n) {
        raise_tail_underrun("stack tail ptr", n, seg);
        return nullptr;
    }
    return seg->objs + (seg->len - n);
}

PyObject **QelStack_GatherWindow(QelSegment *seg, size_t n, const QelSegment *floor) {
    if (n == 0) return nullptr;
    if (!seg) {
        PyErr_SetString(PyExc_RuntimeError, "stack tail ptr underrun");
        return nullptr;
    }
    if (n <= seg->len) return seg->objs + (seg->len - n);
    // Count what lies from seg down to the floor, stopping at a missing link
    // and as soon as the window is covered; without a floor only seg counts.
    size_t total = seg->len;
    for (const QelSegment *s = seg; floor && s != floor && total < n;) {
        s = segment_below(s);
        if (!s) break;
        total += s->len;
    }
    if (total < n) {
        PyErr_Format(PyExc_RuntimeError, "stack tail ptr underrun. requested: %zu, available: %zu",
                     n, total);
        return nullptr;
    }
    // The window can only be presented in place when this segment has room
    // for all of it, since its block is not known here.
    if (n > seg->max) {
        PyErr_Format(PyExc_RuntimeError, "stack tail ptr underrun. requested: %zu, available: %zu",
                     n, seg->len);
        return nullptr;
    }
    // The missing values come from the segments below, the nearest first,
    // each run placed under the values already in place, so that the window
    // lies in seg in stack order; the segments they leave keep the rest.
    size_t missing = n - seg->len;
    std::memmove(seg->objs + missing, seg->objs, seg->len * sizeof(PyObject *));
    size_t filled = missing;
    for (QelSegment *s = segment_below(seg); filled; s = segment_below(s)) {
        size_t k = s->len < filled ? s->len : filled;
        s->len -= k;
        std::memcpy(seg->objs + (filled - k), s->objs + s->len, k * sizeof(PyObject *));
        filled -= k;
    }
    seg->len = n;
    return seg->objs;
}

int QelStack_PopTailPtr(QelSegment **block, size_t n, PyObject **dest) {
    if (n == 0) return 0;
    QelSegment *seg = block_of(block);
    if (!seg || seg->len < n) {
        raise_tail_underrun("stack pop tail ptr", n, seg);
        return -1;
    }
    seg->len -= n;
    std::memcpy(dest, seg->objs + seg->len, n * sizeof(PyObject *));
    return 0;
}

PyObject *QelStack_PopTailDict(QelSegment **block, size_t n) {
    if (n == 0) return PyDict_New();
    QelSegment *seg = block_of(block);
    if (!seg || n > seg->len / 2) {
        PyErr_SetString(PyExc_RuntimeError, "stack pop tail dict underrun");
        return nullptr;
    }
    PyObject *dict = dict_from_tail(seg, 2 * n, static_cast<Py_ssize_t>(n), nullptr);
    if (!dict) return nullptr;
    release_top(seg, 2 * n);
    return dict;
}

PyObject *QelStack_PopTailDictFromNames(QelSegment **block, PyObject *names) {
    if (!names || !PyTuple_CheckExact(names)) {
        PyErr_Format(PyExc_RuntimeError, "pop tail dict from names expected tuple, got %R", names);
        return nullptr;
    }
    size_t n = static_cast<size_t>(PyTuple_GET_SIZE(names));
    if (n == 0) return PyDict_New();
    QelSegment *seg = block_of(block);
    if (!seg || seg->len < n) {
        PyErr_SetString(PyExc_RuntimeError, "stack pop tail dict from names underrun");
        return nullptr;
    }
    PyObject *dict = dict_from_tail(seg, n, static_cast<Py_ssize_t>(n), names);
    if (!dict) return nullptr;
    release_top(seg, n);
    return dict;
}

int QelStack_Traverse(QelSegment *seg, visitproc visit, void *arg) {
    if (!seg) return 0;
    for (size_t i = seg->len; i > 0; i--) {
        PyObject *value = seg->objs[i - 1];
        if (!value) continue;
        int rc = visit(value, arg);
        if (rc) return rc;
    }
    return 0;
}

int QelStackSteal_Tail(QelStackSteal *holder, size_t n, QelSegment **block) {
    holder->len = 0;
    holder->owned_start = 0;
    holder->vals = holder->fast;
    if (n == 0) return 0;
    QelSegment *seg = block_of(block);
    if (!seg || seg->len < n) {
        raise_tail_underrun("stack steal tail", n, seg);
        return -1;
    }
    PyObject **vals = holder->fast;
    if (n > QEL_STACK_STEAL_FAST) {
        vals = static_cast<PyObject **>(PyMem_Malloc(n * sizeof(PyObject *)));
        if (!vals) {
            PyErr_NoMemory();
            return -1;
        }
    }
    seg->len -= n;
    std::memcpy(vals, seg->objs + seg->len, n * sizeof(PyObject *));
    holder->vals = vals;
    holder->len = n;
    return 0;
}

void QelStackSteal_Free(QelStackSteal *holder) {
    for (size_t i = holder->len; i > holder->owned_start; i--) Py_XDECREF(holder->vals[i - 1]);
    if (holder->vals != holder->fast) PyMem_Free(holder->vals);
    holder->len = 0;
    holder->owned_start = 0;
    holder->vals = holder->fast;
}

size_t qel_stack_freelist_count(void) { return free_count; }

int qelvani_stack_init(PyObject *module) { return 0; }

// Frees every block on the free list. Nothing else is cached, so this is safe
// for a unit that was never started.
int qelvani_stack_clear(PyObject *module) {
    while (free_head) {
        QelSegment *seg = free_head;
        free_head = reinterpret_cast<QelSegment *>(seg->back);
        PyMem_Free(seg);
    }
    free_count = 0;
    return 0;
}
