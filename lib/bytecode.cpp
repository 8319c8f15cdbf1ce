// The Code type: its storage block, deallocation and collector support,
// Python members, getsets and methods, packing into an arena, the lookups
// the evaluator uses, and the unit's start-up and tear-down. The assembler
// is in bytecode_asm.cpp, softening in bytecode_soften.cpp.
#include "bytecode.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "arena.h"
#include "eval.h"
#include "formals.h"
#include "func.h"
#include "namespace.h"
#include "owned.h"

using qel::OwnObj;

// Interned "<anon>", the default name and file name of a code.
static PyObject *code_anon = nullptr;
// The host code object that stands for a missing code in tracebacks.
static PyObject *code_faux_empty = nullptr;

// Returns a borrowed reference. It is NULL before qelvani_bytecode_init has run and again after
// qelvani_bytecode_clear.
PyObject *qel_code_anon_name() { return code_anon; }

// ---------------------------------------------------------------------------
// Opcode metadata.

void qel_code_row_styles(unsigned op, uint32_t f0, int styles[4]) {
    // The schema gives the default style of each of the four row fields. Only a CMPSRC row depends
    // on its data: bit 0x10 of f0 turns field 1 into a constant and bit 0x20 does the same for
    // field 2, so f0 = 0x30 changes both and f0 = 0x10 leaves field 2 as the schema has it.
    QelExtraSchema s = qel_opcode_extra_schema(op);
    styles[0] = s.f0;
    styles[1] = s.f1;
    styles[2] = s.f2;
    styles[3] = s.f3;
    if (styles[0] == QEL_STYLE_CMPSRC) {
        if (f0 & 0x10) styles[1] = QEL_STYLE_CONST;
        if (f0 & 0x20) styles[2] = QEL_STYLE_CONST;
    }
}

// ---------------------------------------------------------------------------
// The storage block.

static size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// sysconf returns -1 on failure, hence the fallback. The result serves both as an alignment for
// posix_memalign, which needs a power of two, and as the unit to which a protected block is
// rounded.
static size_t code_page_size() {
    long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? static_cast<size_t>(p) : 4096;
}

// Computes where each section of the single storage block starts, in the order instructions,
// positions, constants, extra rows, extents, top-extent ids. It depends on the five lengths alone,
// so the same lengths give the same offsets in any block; packing and the size getters rely on
// that to recompute the layout instead of storing it.
QelBlockLayout qel_code_layout(uint32_t code_len, uint32_t pos_len, uint32_t cpool_len, uint32_t extra_len,
                               uint32_t extent_len) {
    QelBlockLayout L;
    L.code_bytes = static_cast<size_t>(code_len) * sizeof(QelOp);
    L.pos_bytes = static_cast<size_t>(pos_len) * sizeof(QelPosition);
    L.cpool_bytes = static_cast<size_t>(cpool_len) * sizeof(PyObject *);
    L.extra_bytes = static_cast<size_t>(extra_len) * sizeof(QelExtra);
    L.extent_bytes = static_cast<size_t>(extent_len) * sizeof(QelExtentDesc);
    L.top_bytes = static_cast<size_t>(code_len) * sizeof(uint16_t);
    L.pos_offset = L.code_bytes;
    // Position entries need not end on a pointer boundary, so their size is rounded up to 8 before
    // the constants. With 48 bytes of code and 12 of positions the constants start at 48 + 16 =
    // 64.
    L.cpool_offset = L.code_bytes + round_up(L.pos_bytes, 8);
    // Extra rows start at a multiple of 32 from the block's start, which is a true 32-byte
    // alignment only if the block itself is aligned so. Continuing the example, 24 bytes of
    // constants end at 88 and the rows start at 96.
    L.extra_offset = round_up(L.cpool_offset + L.cpool_bytes, 32);
    L.extent_offset = L.extra_offset + L.extra_bytes;
    L.top_offset = L.extent_offset + L.extent_bytes;
    // The size before page rounding. Packing reserves and copies this many bytes, and the getters
    // derive the rounding from it.
    L.total_unrounded = L.top_offset + L.top_bytes;
    return L;
}

// The lengths must still describe the block, so this is of no use once code_dealloc has zeroed
// them. Cache slots are not counted, because they live in the object itself and not in the block.
static QelBlockLayout code_layout_of(const QelCode *c) {
    return qel_code_layout(c->code_len, c->pos_len, c->cpool_len, c->extra_len, c->extent_len);
}

// Returns zeroed storage that must be released with std::free, and writes its real size to
// allocation; on failure it returns NULL with MemoryError and leaves allocation untouched. A total
// of 0 counts as failure.
void *qel_code_block_alloc(size_t total, int protect, size_t *allocation) {
    // mprotect works on whole pages. A block to be protected therefore starts on a page boundary
    // and fills its last page, so that no other heap data becomes read-only with it. With
    // 4096-byte pages a total of 5000 gives an allocation of 8192.
    size_t align = protect ? code_page_size() : 32;
    size_t size = protect ? round_up(total, align) : total;
    void *p = nullptr;
    if (size == 0 || posix_memalign(&p, align, size) != 0 || !p) {
        PyErr_SetString(PyExc_MemoryError, "Failed to allocate bytecode storage");
        return nullptr;
    }
    // Zeroing gives the padding a defined value and makes unset pointers NULL, which
    // qel_code_fill_derived tests for in label fields.
    std::memset(p, 0, size);
    *allocation = size;
    return p;
}

// Frees a block, first giving write permission back to a protected one
// (the allocator writes into freed memory). When that is refused the block
// is left allocated rather than freed while read-only.
static void code_block_free(void *block, size_t allocation, int is_protected) {
    if (!block) return;
    if (is_protected && mprotect(block, allocation, PROT_READ | PROT_WRITE) != 0) {
        // Deallocation has no way to raise, so the error is reported as unraisable and cleared.
        PyErr_SetFromErrno(PyExc_OSError);
        PyErr_FormatUnraisable("Exception ignored while releasing a qelvani.lib.Code block");
        return;
    }
    std::free(block);
}

// Fills in what an instruction holds beyond op and arg: its handler and its direct pointer to a
// row or jump target. It reads code->code, so that must already point to the new block, and the
// block must be writable. Pass old_base only when the rows were copied from another block; with
// NULL the label fields are taken as already right.
void qel_code_fill_derived(QelCode *code, uint32_t code_len, QelExtra *extra, const void *old_base) {
    QelOp *ops = code->code;
    if (old_base) {
        // LABEL fields of the copied rows still point into the old block.
        const char *old = static_cast<const char *>(old_base);
        char *now = reinterpret_cast<char *>(ops);
        for (uint32_t pc = 0; pc < code_len; pc++) {
            // Only instructions with an extra row can hold label fields. A plain LABEL operand is
            // rebuilt from its index further down and needs no rebasing.
            if (qel_opcode_style(ops[pc].op) != QEL_STYLE_EXTRA) continue;
            QelExtra *row = &extra[ops[pc].arg];
            int st[4];
            qel_code_row_styles(ops[pc].op, row->f[0].imm, st);
            for (int k = 0; k < 4; k++) {
                if (st[k] != QEL_STYLE_LABEL || !row->f[k].target) continue;
                // The target keeps its byte distance from the start of the block. If the old block
                // began at 0x1000 and the new one at 0x9000, a target of 0x1040 becomes 0x9040.
                row->f[k].target = reinterpret_cast<QelOp *>(now + (reinterpret_cast<char *>(row->f[k].target) - old));
            }
        }
    }
    // Everything here is computed from op and arg, which stay unchanged, so the pass gives the
    // same result for a fresh block and for a copy. The arg of an EXTRA instruction must be a
    // valid row index and that of a LABEL instruction a valid instruction index; neither is
    // checked here.
    for (uint32_t pc = 0; pc < code_len; pc++) {
        QelOp *ins = &ops[pc];
        ins->fn = qel_op_handlers[ins->op];
        int style = qel_opcode_style(ins->op);
        if (style == QEL_STYLE_EXTRA)
            ins->u.row = &extra[ins->arg];
        else if (style == QEL_STYLE_LABEL)
            ins->u.target = &ops[ins->arg];
    }
    // Runs last, when each instruction already has its handler and operand pointer.
    qel_el_heads_install(ops, code_len);
}

// ---------------------------------------------------------------------------
// Lifecycle and the collector.

// Drops what one slot holds by its kind and zeroes it (the code's clear, and
// a match-case site installing a fresh matcher).
void qel_cache_slot_clear(QelCacheSlot *s) {
    // The kind decides which union member is valid, so it must be read before the final memset
    // erases it. A method slot is emptied before its references are dropped, because a decref can
    // run arbitrary code that must not find the dying pointers still in the slot.
    if (s->kind == QEL_CACHE_METHOD) {
        PyObject *t = reinterpret_cast<PyObject *>(s->u.method.type);
        PyObject *r = s->u.method.resolved;
        s->u.method.type = nullptr;
        s->u.method.resolved = nullptr;
        Py_XDECREF(t);
        Py_XDECREF(r);
    } else if (s->kind == QEL_CACHE_FIELD_POLY) {
        // The entry table is plain memory: it is freed without any decref, and for the same reason
        // code_traverse passes over slots of this kind.
        PyMem_Free(s->u.field_poly.entries);
    } else if (s->kind == QEL_CACHE_MATCHER) {
        Py_CLEAR(s->u.matcher.matcher);
        Py_CLEAR(s->u.matcher.slotmap);
    }
    // Also resets the kind, so clearing the slot again releases nothing twice.
    std::memset(s, 0, sizeof(*s));
}

// Releases the references held in cache slots and empties every slot, from
// the last slot to the first.
static void code_clear_slots(QelCode *c) {
    // Py_SIZE is the number of cache slots, fixed by the object's variable size.
    for (Py_ssize_t i = Py_SIZE(c) - 1; i >= 0; i--) qel_cache_slot_clear(&c->slots[i]);
}

// Besides the cache slots, the NamespaceSpec, the names, the extras dict
// and the pool entries are visited: all may hold objects that refer back to
// the code (a symbol of the NamespaceSpec that keeps the code, a function
// kept in the extras, a list constant that later holds the code), and such a cycle could
// not be collected otherwise. The cycle is broken by those objects' own
// clear; the code's clear drops only what its slots hold.
static int code_traverse(PyObject *self, visitproc visit, void *arg) {
    QelCode *c = reinterpret_cast<QelCode *>(self);
    Py_VISIT(c->nspec);
    Py_VISIT(c->name);
    Py_VISIT(c->filename);
    Py_VISIT(c->extras);
    // Each pool entry is one owned reference and is visited exactly once. After packing, the
    // retired block still holds the same pointers, but they carry no references of their own and
    // must not be visited.
    for (uint32_t i = c->cpool_len; i > 0; i--) Py_VISIT(c->cpool[i - 1]);
    for (Py_ssize_t i = Py_SIZE(c) - 1; i >= 0; i--) {
        QelCacheSlot *s = &c->slots[i];
        if (s->kind == QEL_CACHE_METHOD) {
            Py_VISIT(reinterpret_cast<PyObject *>(s->u.method.type));
            Py_VISIT(s->u.method.resolved);
        } else if (s->kind == QEL_CACHE_MATCHER) {
            Py_VISIT(s->u.matcher.matcher);
            Py_VISIT(s->u.matcher.slotmap);
        }
    }
    return 0;
}

// Names, pool and instructions survive this call, so the code stays intact for objects that still
// reach it while the collector breaks the cycle. They go only in code_dealloc.
static int code_clear(PyObject *self) {
    code_clear_slots(reinterpret_cast<QelCode *>(self));
    return 0;
}

static void code_dealloc(PyObject *self) {
    QelCode *c = reinterpret_cast<QelCode *>(self);
    // Untracking comes first, because the decrefs below can start a collection, which must not
    // traverse a half-dismantled code.
    PyObject_GC_UnTrack(self);
    if (c->weakreflist) PyObject_ClearWeakRefs(self);
    Py_CLEAR(c->name);
    Py_CLEAR(c->filename);
    Py_CLEAR(c->nspec);
    Py_CLEAR(c->faux);
    Py_CLEAR(c->extras);
    // The pool array lies inside the storage block, so its references must be dropped before the
    // block is freed or the arena reference is given up.
    for (uint32_t i = c->cpool_len; i > 0; i--) Py_XDECREF(c->cpool[i - 1]);
    c->cpool_len = 0;
    if (c->arena) {
        // The block lives in the arena; only the arena reference is ours.
        Py_CLEAR(c->arena);
    } else {
        // Needs the PROTECTED flag and the allocation size as they were set, so both are reset
        // only afterwards.
        code_block_free(c->code, c->allocation, (c->flags & QEL_CODE_PROTECTED) != 0);
    }
    // Set only by pack_into; for a code that was never packed this is NULL and nothing happens.
    // Its own protection state was saved when it was retired, since the code's flag no longer
    // describes it.
    code_block_free(c->retired_block, c->retired_allocation, c->retired_protected);
    c->retired_block = nullptr;
    c->flags &= ~QEL_CODE_PROTECTED;
    c->code_len = c->pos_len = c->extra_len = c->extent_len = 0;
    c->code = nullptr;
    c->pos = nullptr;
    c->cpool = nullptr;
    c->extra = nullptr;
    c->extents = nullptr;
    c->top_extent_id = nullptr;
    c->allocation = 0;
    // Cached objects are released after the block fields have been zeroed, so the slot references
    // are the last ones this object drops.
    code_clear_slots(c);
    PyObject_GC_Del(self);
}

// protect and cache are keyword-only and default to true. An omitted name or filename reaches
// QelCode_New as NULL.
static PyObject *code_new(PyTypeObject *type, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"nspec", "instr", "name", "filename", "protect", "cache", nullptr};
    PyObject *nspec, *instr, *name = nullptr, *filename = nullptr;
    int protect = 1, cache = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OO|OO$pp:Code", const_cast<char **>(kwlist), &nspec, &instr,
                                     &name, &filename, &protect, &cache))
        return nullptr;
    return QelCode_New(nspec, instr, name, filename, protect, cache);
}

static PyObject *code_repr(PyObject *self) {
    return PyUnicode_FromFormat("<Code %R at %p>", reinterpret_cast<QelCode *>(self)->name, self);
}

// ---------------------------------------------------------------------------
// Getsets.

static QelCode *as_code(PyObject *o) { return reinterpret_cast<QelCode *>(o); }

static PyObject *get_arena(PyObject *self, void *) {
    QelCode *c = as_code(self);
    return Py_NewRef(c->arena ? reinterpret_cast<PyObject *>(c->arena) : Py_None);
}

static PyObject *get_allocation_bytes(PyObject *self, void *) { return PyLong_FromSize_t(as_code(self)->allocation); }

// Counts the sections without alignment gaps. Payload plus padding equals the unrounded total, and
// adding the page rounding gives the allocation.
static PyObject *get_payload_bytes(PyObject *self, void *) {
    QelBlockLayout L = code_layout_of(as_code(self));
    return PyLong_FromSize_t(L.code_bytes + L.pos_bytes + L.cpool_bytes + L.extra_bytes + L.extent_bytes +
                             L.top_bytes);
}

static PyObject *get_padding_bytes(PyObject *self, void *) {
    QelBlockLayout L = code_layout_of(as_code(self));
    // This one difference covers both gaps, the one after the positions and the one before the
    // extra rows. For 48, 12 and 24 bytes of code, positions and constants the rows start at 96,
    // so the padding is 96 - 84 = 12, made of 4 and 8.
    return PyLong_FromSize_t(L.extra_offset - (L.code_bytes + L.pos_bytes + L.cpool_bytes));
}

static PyObject *get_page_rounding_bytes(PyObject *self, void *) {
    QelCode *c = as_code(self);
    QelBlockLayout L = code_layout_of(c);
    // Nonzero only for a block rounded up to pages: 8192 allocated for 5000 used gives 3192.
    // Packing sets the allocation to the unrounded total, so a packed code reports 0. The
    // comparison keeps the unsigned subtraction from wrapping.
    return PyLong_FromSize_t(c->allocation > L.total_unrounded ? c->allocation - L.total_unrounded : 0);
}

#define QEL_CODE_SIZE_GETTER(getter, field)                             \
    static PyObject *getter(PyObject *self, void *) {                   \
        return PyLong_FromSize_t(code_layout_of(as_code(self)).field); \
    }
QEL_CODE_SIZE_GETTER(get_code_bytes, code_bytes)
QEL_CODE_SIZE_GETTER(get_position_bytes, pos_bytes)
QEL_CODE_SIZE_GETTER(get_cpool_bytes, cpool_bytes)
QEL_CODE_SIZE_GETTER(get_extra_bytes, extra_bytes)
QEL_CODE_SIZE_GETTER(get_extent_bytes, extent_bytes)
QEL_CODE_SIZE_GETTER(get_top_extent_bytes, top_bytes)
#undef QEL_CODE_SIZE_GETTER

// The flag getters carry their bit in the closure.
static PyObject *get_flag(PyObject *self, void *bit) {
    return PyBool_FromLong((as_code(self)->flags & static_cast<uint32_t>(reinterpret_cast<uintptr_t>(bit))) != 0);
}

static PyObject *get_cache_slots(PyObject *self, void *) { return PyLong_FromSsize_t(Py_SIZE(self)); }

// Builds a new tuple on each call, with its own reference to each entry, so the caller never holds
// a view into the block.
static PyObject *get_constants_pool(PyObject *self, void *) {
    QelCode *c = as_code(self);
    PyObject *t = PyTuple_New(c->cpool_len);
    if (!t) return nullptr;
    for (uint32_t i = 0; i < c->cpool_len; i++) PyTuple_SET_ITEM(t, i, Py_NewRef(c->cpool[i]));
    return t;
}

#define QEL_FLAG_CLOSURE(bit) reinterpret_cast<void *>(static_cast<uintptr_t>(bit))

static PyGetSetDef code_getsets[] = {
    {"arena", get_arena, nullptr, nullptr, nullptr},
    {"allocation_bytes", get_allocation_bytes, nullptr, nullptr, nullptr},
    {"payload_bytes", get_payload_bytes, nullptr, nullptr, nullptr},
    {"padding_bytes", get_padding_bytes, nullptr, nullptr, nullptr},
    {"page_rounding_bytes", get_page_rounding_bytes, nullptr, nullptr, nullptr},
    {"code_bytes", get_code_bytes, nullptr, nullptr, nullptr},
    {"position_bytes", get_position_bytes, nullptr, nullptr, nullptr},
    {"cpool_bytes", get_cpool_bytes, nullptr, nullptr, nullptr},
    {"extra_bytes", get_extra_bytes, nullptr, nullptr, nullptr},
    {"extent_bytes", get_extent_bytes, nullptr, nullptr, nullptr},
    {"top_extent_bytes", get_top_extent_bytes, nullptr, nullptr, nullptr},
    {"yields", get_flag, nullptr, nullptr, QEL_FLAG_CLOSURE(QEL_CODE_YIELDS)},
    {"uses_fast", get_flag, nullptr, nullptr, QEL_FLAG_CLOSURE(QEL_CODE_USES_FAST)},
    {"protected", get_flag, nullptr, nullptr, QEL_FLAG_CLOSURE(QEL_CODE_PROTECTED)},
    {"caches", get_flag, nullptr, nullptr, QEL_FLAG_CLOSURE(QEL_CODE_CACHE)},
    {"cache_slots", get_cache_slots, nullptr, nullptr, nullptr},
    {"constants_pool", get_constants_pool, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_T_OBJECT_EX raises AttributeError for a field that is NULL instead of returning None.
static PyMemberDef code_members[] = {
    {"name", Py_T_OBJECT_EX, offsetof(QelCode, name), Py_READONLY, nullptr},
    {"filename", Py_T_OBJECT_EX, offsetof(QelCode, filename), Py_READONLY, nullptr},
    {"namespace_spec", Py_T_OBJECT_EX, offsetof(QelCode, nspec), Py_READONLY, nullptr},
    {"extras", Py_T_OBJECT_EX, offsetof(QelCode, extras), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Positions and lookups.

// The last position entry whose index is at most pc, or NULL.
static const QelPosition *code_position_entry(const QelCode *c, uint32_t pc) {
    // Binary search that needs the positions sorted by index. Everything before lo has an index at
    // most pc and everything from hi on a greater one. For indexes 0, 3, 7 and pc 5 the search
    // ends with lo = 2 and yields the entry at index 3; when lo stays 0, pc lies before the first
    // entry.
    uint32_t lo = 0, hi = c->pos_len;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        if (c->pos[mid].index <= pc)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo ? &c->pos[lo - 1] : nullptr;
}

// An entry holds for all instructions up to the next one, so a pc past the end yields the last
// entry. With no entry both results are 0. It always returns 0, and the code argument is not
// type-checked; qel_loc_lookup is the checked form.
int QelCode_GetPosition(PyObject *code, uint32_t pc, int *line_out, int *col_out) {
    const QelPosition *p = code_position_entry(as_code(code), pc);
    if (line_out) *line_out = p ? p->line : 0;
    if (col_out) *col_out = p ? p->col : 0;
    return 0;
}

// On bad arguments, whichever output pointers were given are still zeroed, and -1 is returned
// without setting an exception.
int qel_loc_lookup(PyObject *code, uint32_t pc, int *line_out, int *col_out) {
    if (!code || !QelCode_Check(code) || !line_out || !col_out) {
        if (line_out) *line_out = 0;
        if (col_out) *col_out = 0;
        return -1;
    }
    return QelCode_GetPosition(code, pc, line_out, col_out);
}

// The id of the extent recorded for this instruction, read from a table with one entry per
// instruction. A code without that table, a pc past the end or an object that is not a code all
// give QEL_NO_EXTENT.
uint32_t qel_extent_top(PyObject *code, uint32_t pc) {
    if (!code || !QelCode_Check(code)) return QEL_NO_EXTENT;
    QelCode *c = as_code(code);
    if (!c->top_extent_id || pc >= c->code_len) return QEL_NO_EXTENT;
    return c->top_extent_id[pc];
}

uint32_t qel_extent_find(PyObject *code, uint32_t pc, uint32_t kind) {
    uint32_t id = qel_extent_top(code, pc);
    if (id == QEL_NO_EXTENT) return QEL_NO_EXTENT;
    QelCode *c = as_code(code);
    // Walks from the recorded extent through its parents and returns the first of the wanted kind,
    // which may be the starting extent itself. The parent links must not form a loop; an id
    // outside the table ends the walk like QEL_NO_EXTENT.
    while (id != QEL_NO_EXTENT && id < c->extent_len) {
        if (c->extents[id].kind == kind) return id;
        id = c->extents[id].parent_extent_id;
    }
    return QEL_NO_EXTENT;
}

// The pointer leads into the code's own storage, so it is valid only while the code lives. NULL is
// returned without an exception.
const QelExtentDesc *qel_extent_desc(PyObject *code, uint32_t id) {
    if (!code || !QelCode_Check(code)) return nullptr;
    QelCode *c = as_code(code);
    return id < c->extent_len ? &c->extents[id] : nullptr;
}

uint32_t qel_shift_ic_for(PyObject *code, uint32_t pc) {
    if (!code || !QelCode_Check(code)) return QEL_NO_EXTENT;
    return qel_code_shift_resume_pc(as_code(code), pc);
}

// Returns a borrowed reference, unlike the Python method constant, which returns a new one.
PyObject *QelCode_GetConstant(PyObject *code, uint32_t index) {
    QelCode *c = as_code(code);
    if (index >= c->cpool_len) {
        PyErr_Format(PyExc_IndexError, "constant index out of bounds, %u", index);
        return nullptr;
    }
    return c->cpool[index];
}

PyObject *QelCode_GetInstruction(PyObject *code, uint32_t index) {
    QelCode *c = as_code(code);
    if (index >= c->code_len) {
        PyErr_Format(PyExc_IndexError, "instruction index out of bounds, %u", index);
        return nullptr;
    }
    // Gives op and the original arg, not the pointers derived from them, so the pair stays the
    // same after packing. The end barrier can be read here, though oparg hides it.
    return Py_BuildValue("(II)", static_cast<unsigned>(c->code[index].op), static_cast<unsigned>(c->code[index].arg));
}

// An empty host code object with the given names and first line.
static PyObject *faux_make(PyObject *filename, PyObject *name, int firstline) {
    // The UTF-8 buffers belong to the two str objects, which must outlive the PyCode_NewEmpty
    // call. A string that cannot be encoded, such as one with a lone surrogate, fails here with an
    // exception.
    const char *f = PyUnicode_AsUTF8(filename);
    if (!f) return nullptr;
    const char *n = PyUnicode_AsUTF8(name);
    if (!n) return nullptr;
    return reinterpret_cast<PyObject *>(PyCode_NewEmpty(f, n, firstline));
}

// Returns a borrowed reference, or NULL with an exception. The result is built on first use and
// kept on the code, or in a shared static for a NULL code; a failure leaves NULL there, so the
// next call tries again.
PyObject *QelCode_Faux(PyObject *code) {
    if (!code) {
        if (!code_faux_empty) code_faux_empty = reinterpret_cast<PyObject *>(PyCode_NewEmpty("", "", 0));
        return code_faux_empty;
    }
    QelCode *c = as_code(code);
    if (c->faux) return c->faux;
    int line = c->pos_len ? c->pos[0].line : 0;
    // Declared at this level so that the substitute strings live until faux_make has read them.
    OwnObj unknown, lambda;
    PyObject *filename = c->filename, *name = c->name;
    if (!filename) {
        unknown = OwnObj::steal(PyUnicode_FromString("<unknown>"));
        if (!unknown) return nullptr;
        filename = unknown.get();
    }
    if (!name) {
        lambda = OwnObj::steal(PyUnicode_FromString("<lambda>"));
        if (!lambda) return nullptr;
        name = lambda.get();
    }
    c->faux = faux_make(filename, name, line);
    return c->faux;
}

// ---------------------------------------------------------------------------
// Methods.

// The index argument check shared by constant, oparg, position and
// extra_tuple. Returns 0 with the index, or -1 with TypeError or IndexError;
// an index too large for a machine word is reported as given.
int qel_code_index_arg(PyObject *arg, const char *what, Py_ssize_t *out) {
    // A bool passes, since it is a subclass of int.
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "Code %s index must be int, not %R", what, arg);
        return -1;
    }
    Py_ssize_t v = PyLong_AsSsize_t(arg);
    // -1 is both a legal value and the error mark. On overflow the error is cleared and v stays
    // -1, so a huge index of either sign falls into the IndexError below, which prints the
    // original object. Negative indexes do not count from the end.
    if (v == -1 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return -1;
        PyErr_Clear();
    }
    if (v < 0) {
        PyErr_Format(PyExc_IndexError, "Code %s index out of bounds: %R", what, arg);
        return -1;
    }
    *out = v;
    return 0;
}

// The number of instructions the front end gave: without the end barrier.
static Py_ssize_t code_length(const QelCode *c) {
    // A block of 5 instructions ending in THEEND has length 4, so oparg and position reject index
    // 4.
    if (c->code_len && c->code[c->code_len - 1].op == QEL_OP_THEEND) return c->code_len - 1;
    return c->code_len;
}

static PyObject *code_constant(PyObject *self, PyObject *arg) {
    Py_ssize_t i;
    if (qel_code_index_arg(arg, "constants pool", &i) < 0) return nullptr;
    QelCode *c = as_code(self);
    if (i >= static_cast<Py_ssize_t>(c->cpool_len)) {
        PyErr_Format(PyExc_IndexError, "Code constants pool index out of bounds: %zd", i);
        return nullptr;
    }
    return Py_NewRef(c->cpool[i]);
}

static PyObject *code_oparg(PyObject *self, PyObject *arg) {
    Py_ssize_t i;
    if (qel_code_index_arg(arg, "oparg", &i) < 0) return nullptr;
    QelCode *c = as_code(self);
    if (i >= code_length(c)) {
        PyErr_Format(PyExc_IndexError, "Code oparg index out of bounds: %zd", i);
        return nullptr;
    }
    // The bound check above keeps i below a 32-bit length, so the cast loses nothing.
    return QelCode_GetInstruction(self, static_cast<uint32_t>(i));
}

static PyObject *code_length_method(PyObject *self, PyObject *) { return PyLong_FromSsize_t(code_length(as_code(self))); }

static PyObject *code_position(PyObject *self, PyObject *arg) {
    Py_ssize_t i;
    if (qel_code_index_arg(arg, "position", &i) < 0) return nullptr;
    QelCode *c = as_code(self);
    if (i >= code_length(c)) {
        PyErr_Format(PyExc_IndexError, "Code position index out of bounds: %zd", i);
        return nullptr;
    }
    int line, col;
    QelCode_GetPosition(self, static_cast<uint32_t>(i), &line, &col);
    return Py_BuildValue("(ii)", line, col);
}

// An Expression of this code over the given namespace.
static PyObject *code_expression(PyObject *self, PyObject *parent_ns) {
    if (!QelNamespace_CheckAny(parent_ns)) {
        PyErr_Format(PyExc_TypeError, "Code.expression parent must be Namespace, not %R",
                     parent_ns);
        return nullptr;
    }
    return QelExpression_New(self, parent_ns);
}

// A function of this code with these formals under the given parent.
static PyObject *code_function(PyObject *self, PyObject *args) {
    PyObject *formals, *parent;
    if (!PyArg_ParseTuple(args, "OO:Code.function", &formals, &parent)) return nullptr;
    if (!QelFormals_CheckExact(formals)) {
        PyErr_Format(PyExc_TypeError, "Code.function formals must be Formals, not %R", formals);
        return nullptr;
    }
    if (!QelNamespace_CheckAny(parent)) {
        PyErr_Format(PyExc_TypeError, "Code.function parent must be Namespace, not %R", parent);
        return nullptr;
    }
    return QelFunction_NewFromFormals(self, formals, parent);
}

// A FunctionSpec of this code with no name of its own.
static PyObject *code_function_spec(PyObject *self, PyObject *formals_spec) {
    if (!QelFormalsSpec_CheckExact(formals_spec)) {
        PyErr_Format(PyExc_TypeError,
                     "Code.function_spec formals_spec must be FormalsSpec, not %R", formals_spec);
        return nullptr;
    }
    return QelFunctionSpec_New(nullptr, formals_spec, self);
}

// Moves the storage block into an arena. The old block is kept until the
// code dies, because a drive may still be executing its instructions.
static PyObject *code_pack_into(PyObject *self, PyObject *arg) {
    // All checks and the reservation come before the first change to the code, so a failure leaves
    // it as it was. After the reservation nothing can fail.
    if (!QelArena_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "pack_into argument must be an Arena, not %R",
                     reinterpret_cast<PyObject *>(Py_TYPE(arg)));
        return nullptr;
    }
    QelCode *c = as_code(self);
    if (c->arena) {
        PyErr_SetString(PyExc_ValueError, "Code is already packed into an arena");
        return nullptr;
    }
    if (!c->code) {
        PyErr_SetString(PyExc_ValueError, "Code has no bytecode block");
        return nullptr;
    }
    QelArena *arena = reinterpret_cast<QelArena *>(arg);
    QelBlockLayout L = code_layout_of(c);
    void *dst = nullptr;
    if (QelArena_Reserve(arena, L.total_unrounded, &dst) < 0) return nullptr;
    char *old = reinterpret_cast<char *>(c->code);
    char *now = static_cast<char *>(dst);
    // A byte copy moves the pool's references along with the pointers. No counts change: from now
    // on only c->cpool owns them, and the old block's copies are never released.
    std::memcpy(now, old, L.total_unrounded);
    c->code = reinterpret_cast<QelOp *>(now);
    c->pos = reinterpret_cast<QelPosition *>(now + L.pos_offset);
    c->cpool = reinterpret_cast<PyObject **>(now + L.cpool_offset);
    // Optional sections that were NULL stay NULL, because lookups such as qel_extent_top use that
    // to tell that the section is absent.
    if (c->extra) c->extra = reinterpret_cast<QelExtra *>(now + L.extra_offset);
    if (c->extents) c->extents = reinterpret_cast<QelExtentDesc *>(now + L.extent_offset);
    if (c->top_extent_id) c->top_extent_id = reinterpret_cast<uint16_t *>(now + L.top_offset);
    // Until this runs, the copied instructions and label fields still point into the old block. It
    // needs c->code and c->extra already switched to the new one.
    qel_code_fill_derived(c, c->code_len, c->extra, old);
    c->arena = reinterpret_cast<QelArena *>(Py_NewRef(arg));
    // A single retired slot is enough, because the arena reference set above makes a second
    // pack_into fail.
    c->retired_block = old;
    c->retired_allocation = c->allocation;
    // Must be read before the next statement clears the flag: code_block_free needs it to make the
    // old block writable again.
    c->retired_protected = (c->flags & QEL_CODE_PROTECTED) != 0;
    c->flags &= ~QEL_CODE_PROTECTED;
    c->allocation = L.total_unrounded;
    Py_RETURN_NONE;
}

static PyMethodDef code_methods[] = {
    {"constant", code_constant, METH_O, nullptr},
    {"oparg", code_oparg, METH_O, nullptr},
    {"length", code_length_method, METH_NOARGS, nullptr},
    {"position", code_position, METH_O, nullptr},
    {"expression", code_expression, METH_O, nullptr},
    {"function", code_function, METH_VARARGS, nullptr},
    {"function_spec", code_function_spec, METH_O, nullptr},
    {"extra_tuple", qel_code_extra_tuple, METH_O, nullptr},
    {"soften", qel_code_soften, METH_NOARGS, nullptr},
    {"pack_into", code_pack_into, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The cache slots follow the fixed fields as variable-size items, so the base size ends where
// slots begins and their number is fixed at creation. Py_TPFLAGS_BASETYPE is not set, so Python
// code cannot subclass it.
PyTypeObject QelCodeType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.Code",
    .tp_basicsize = offsetof(QelCode, slots),
    .tp_itemsize = sizeof(QelCacheSlot),
    .tp_dealloc = code_dealloc,
    .tp_repr = code_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = code_traverse,
    .tp_clear = code_clear,
    .tp_weaklistoffset = offsetof(QelCode, weakreflist),
    .tp_methods = code_methods,
    .tp_members = code_members,
    .tp_getset = code_getsets,
    .tp_new = code_new,
    .tp_free = PyObject_GC_Del,
};

// ---------------------------------------------------------------------------
// Start-up and tear-down.

int qelvani_bytecode_init(PyObject *module) {
    if (qel_module_add_type(module, &QelCodeType) < 0) return -1;
    if (PyModule_AddStringConstant(module, "SOFTEN_LABEL_PREFIX", "LABEL_") < 0) return -1;
    if (qel_opcodes_init(module) < 0) return -1;
    // The guard lets start-up run again without replacing or leaking the interned name.
    if (!code_anon) {
        code_anon = PyUnicode_InternFromString("<anon>");
        if (!code_anon) return -1;
    }
    return 0;
}

// Codes still alive keep their own references to names and faux objects, so only the statics are
// dropped. The empty faux code is rebuilt on demand by QelCode_Faux, while the default name
// returns only with the next start-up.
int qelvani_bytecode_clear(PyObject *module) {
    qel_opcodes_clear();
    Py_CLEAR(code_anon);
    Py_CLEAR(code_faux_empty);
    return 0;
}
