// Arenas: page-aligned storage into which code blocks are packed and sealed
// read-only. The storage comes from posix_memalign so that its protection can
// be changed page by page with mprotect; it is freed only with the arena.
#include "arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "owned.h"

// The operating system's page size, or 4096 when the system gives none.
static size_t arena_page_size() {
    long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

QelArena *QelArena_New(size_t size) {
    if (size == 0) {
        PyErr_SetString(PyExc_ValueError, "Arena size must be positive");
        return nullptr;
    }
    size_t page = arena_page_size();
    // A size within a page of the address space's end cannot be rounded, and
    // could not be allocated either.
    if (size > SIZE_MAX - (page - 1)) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate arena storage");
        return nullptr;
    }
    size_t rounded = (size + page - 1) / page * page;
    void *storage = nullptr;
    if (posix_memalign(&storage, page, rounded) != 0 || !storage) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate arena storage");
        return nullptr;
    }
    auto *arena = reinterpret_cast<QelArena *>(QelArenaType.tp_alloc(&QelArenaType, 0));
    if (!arena) {
        std::free(storage);
        return nullptr;
    }
    std::memset(storage, 0, rounded);
    arena->base = static_cast<unsigned char *>(storage);
    arena->size = rounded;
    arena->fill = 0;
    arena->sealed = 0;
    arena->weakreflist = nullptr;
    return arena;
}

int QelArena_Reserve(QelArena *arena, size_t nbytes, void **out) {
    if (arena->sealed) {
        PyErr_SetString(PyExc_ValueError, "Cannot reserve from a sealed arena");
        return -1;
    }
    const size_t unit = QEL_ARENA_UNIT;
    size_t fill = arena->fill;
    // fill never exceeds size, so only a size at the very end of the address
    // space could make the rounding wrap; such a start is past the end anyway.
    bool wraps = fill > SIZE_MAX - (unit - 1);
    size_t start = wraps ? SIZE_MAX : (fill + unit - 1) & ~(unit - 1);
    if (wraps || start > arena->size || nbytes > arena->size - start) {
        PyErr_Format(PyExc_ValueError,
                     "Arena capacity exceeded: %zu bytes requested, %zu of %zu used", nbytes,
                     fill, arena->size);
        return -1;
    }
    arena->fill = start + nbytes;
    *out = arena->base + start;
    return 0;
}

int QelArena_Seal(QelArena *arena) {
    if (arena->sealed) {
        PyErr_SetString(PyExc_ValueError, "Arena is already sealed");
        return -1;
    }
    if (arena->base && mprotect(arena->base, arena->size, PROT_READ) != 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        return -1;
    }
    arena->sealed = 1;
    return 0;
}

static PyObject *arena_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"size", nullptr};
    Py_ssize_t size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "n:Arena", const_cast<char **>(kwlist), &size)) {
        return nullptr;
    }
    if (size < 1) {
        PyErr_SetString(PyExc_ValueError, "Arena size must be positive");
        return nullptr;
    }
    return reinterpret_cast<PyObject *>(QelArena_New(static_cast<size_t>(size)));
}

// Frees the storage, first making it writable again when sealed, since the
// allocator writes its own bookkeeping into freed memory. When the system
// refuses, the storage is left allocated for the rest of the process rather
// than handed back read-only. The error is reported without an object: the
// arena is being destroyed and must not be handed to the unraisable hook.
static void arena_dealloc(PyObject *self) {
    auto *arena = reinterpret_cast<QelArena *>(self);
    if (arena->weakreflist) PyObject_ClearWeakRefs(self);
    if (arena->base) {
        bool release = true;
        if (arena->sealed && mprotect(arena->base, arena->size, PROT_READ | PROT_WRITE) != 0) {
            int err = errno;
            PyObject *pending = PyErr_GetRaisedException();
            errno = err;
            PyErr_SetFromErrno(PyExc_OSError);
            PyErr_FormatUnraisable("Exception ignored while releasing the storage of a sealed %s",
                                   Py_TYPE(self)->tp_name);
            PyErr_SetRaisedException(pending);
            release = false;
        }
        if (release) std::free(arena->base);
    }
    arena->base = nullptr;
    arena->size = 0;
    arena->fill = 0;
    arena->sealed = 0;
    Py_TYPE(self)->tp_free(self);
}

static PyObject *arena_repr(PyObject *self) {
    auto *arena = reinterpret_cast<QelArena *>(self);
    return PyUnicode_FromFormat("<Arena %zu/%zu bytes%s at %p>", arena->fill, arena->size,
                                arena->sealed ? " sealed" : "", self);
}

static PyObject *arena_seal(PyObject *self, PyObject *) {
    if (QelArena_Seal(reinterpret_cast<QelArena *>(self)) < 0) return nullptr;
    Py_RETURN_NONE;
}

static PyObject *arena_get_size(PyObject *self, void *) {
    return PyLong_FromSize_t(reinterpret_cast<QelArena *>(self)->size);
}

static PyObject *arena_get_used(PyObject *self, void *) {
    return PyLong_FromSize_t(reinterpret_cast<QelArena *>(self)->fill);
}

static PyObject *arena_get_sealed(PyObject *self, void *) {
    return PyBool_FromLong(reinterpret_cast<QelArena *>(self)->sealed);
}

static PyMethodDef arena_methods[] = {
    {"seal", arena_seal, METH_NOARGS,
     "A.seal() => None. Seal the arena read-only; raises ValueError if already sealed"},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef arena_getset[] = {
    {"size", arena_get_size, nullptr, "total allocation in bytes (page-rounded)", nullptr},
    {"used", arena_get_used, nullptr, "bytes reserved so far", nullptr},
    {"sealed", arena_get_sealed, nullptr, "True once the arena has been sealed read-only",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject QelArenaType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Arena",
    .tp_basicsize = sizeof(QelArena),
    .tp_dealloc = arena_dealloc,
    .tp_repr = arena_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Arena(size) => page-aligned storage for packed Code blocks, sealed read-only once "
              "filled",
    .tp_weaklistoffset = offsetof(QelArena, weakreflist),
    .tp_methods = arena_methods,
    .tp_getset = arena_getset,
    .tp_new = arena_new,
};

int qelvani_arena_init(PyObject *module) {
    if (!PyModule_GetDict(module)) return -1;
    if (qel_module_add_type(module, &QelArenaType) < 0) return -1;
    qel::OwnObj unit = qel::OwnObj::steal(PyLong_FromLong(QEL_ARENA_UNIT));
    if (!unit) return -1;
    if (PyDict_SetItemString(QelArenaType.tp_dict, "UNIT", unit.get()) < 0) return -1;
    PyType_Modified(&QelArenaType);
    return 0;
}

// Arenas hold no process-wide state.
int qelvani_arena_clear(PyObject *module) { return 0; }
