// Code objects: the compiled instruction array and its storage block, the
// inline-cache slots that instructions own, the assembler and validator that
// build a code from instruction rows, softening back to rows, and the lookups
// the evaluator uses (positions, extents, constants).
//
// A code is created complete by `QelCode_New`; afterwards only its cache
// slots, its extras dict, its host code object for tracebacks and (once) its
// arena change. Everything static lives in one storage block that is made
// read-only unless the code was built with protect false.
#pragma once

#include "lib.h"

#include "opcodes.h"

// ---------------------------------------------------------------------------
// Cache-slot contents.

// The counters of an elected ELECTOR or ITEM site: misses, mode (a
// QelElectorMode) and ticks. The code unit only stores them zeroed.
enum QelElectorMode : uint8_t {
    QEL_ELECTOR_ELECTED = 0,
    QEL_ELECTOR_MEGAMORPHIC = 1,
};

struct QelElection {
    uint8_t misses;
    uint8_t mode;
    uint8_t ticks;
};

// What an item body answers; 8 is added when the body still holds its own
// references to container and key.
enum QelItemCode : int {
    QEL_ITEM_HIT = 0,
    QEL_ITEM_MISS = 1,
    QEL_ITEM_DECLINE = 2,
    QEL_ITEM_ERROR = 3,
};

// The three kinds of item body an ITEM slot may hold. A load body answering
// HIT stores a new reference in *out; a store body consumes the value on HIT
// and ERROR.
typedef QelItemCode (*QelItemLoadBody)(PyObject *container, PyObject *key, PyObject **out);
typedef QelItemCode (*QelItemStoreBody)(PyObject *container, PyObject *key, PyObject *value);
typedef QelItemCode (*QelItemInplaceBody)(PyObject *container, PyObject *key, PyObject *right);

union QelItemBody {
    QelItemLoadBody load;
    QelItemStoreBody store;
    QelItemInplaceBody inplace;
};

enum QelCacheKind : uint8_t {
    QEL_CACHE_EMPTY = 0,
    QEL_CACHE_METHOD = 1,
    QEL_CACHE_FIELD = 2,
    QEL_CACHE_MATCHER = 3,
    QEL_CACHE_ELECTOR = 4,
    QEL_CACHE_ITEM = 5,
    QEL_CACHE_TARGET = 6,
    // A FIELD site that has seen several types: a table of places, one per
    // (type, version tag), owned by the slot (QelFieldPolyCache).
    QEL_CACHE_FIELD_POLY = 7,
};

enum QelMethodMode : uint8_t {
    QEL_METHOD_DATA_DESCRIPTOR = 0,
    QEL_METHOD_DIRECT_OBJECT_GUARDED = 1,
    QEL_METHOD_DIRECT_METHOD_GUARDED = 2,
    QEL_METHOD_INSTANCE_DICT = 3,
    QEL_METHOD_GENERIC_LOOKUP = 4,
    QEL_METHOD_MEGAMORPHIC = 5,
    // The receiver is a super object: `type` is the type of the instance it
    // binds, `resolved` what the lookup after `super_start` along that
    // type's MRO found.
    QEL_METHOD_SUPER_GUARDED = 6,
};

enum QelFieldMode : uint8_t {
    QEL_FIELD_GENERIC = 0,
    QEL_FIELD_INSTANCE_VALUE = 1,
    QEL_FIELD_SLOT = 2,
    QEL_FIELD_DICT_HINT = 3,
    QEL_FIELD_MEGAMORPHIC = 4,
    // A store site whose name the type's shared keys lack while they have
    // room: the host's store adds it there, so the site resolves again on
    // its next run instead of turning GENERIC. `type` stays NULL, so that no
    // guard ever takes the slot for a place.
    QEL_FIELD_PENDING = 5,
    // A load site whose name is, on the type, a property whose getter is a
    // demand around an evaluator callable (qel_property_getter_demand): the
    // load sites call the getter in their own drive. `descr` is the
    // property, found on the type when the slot was filled.
    QEL_FIELD_PROPERTY = 6,
};

// METHOD slot: `type` and `resolved` are owned references. A SUPER entry
// keeps its start class borrowed: while `type` keeps its version tag, its
// MRO, which holds the start class, is unchanged.
struct QelMethodCache {
    PyTypeObject *type;
    uint64_t type_version;
    QelMethodMode mode;
    uint8_t misses;
    PyObject *resolved;
    union {
        void *values_keys;
        PyTypeObject *super_start;
    };
    uint32_t values_nentries;
    uint32_t value_ix;
};

// FIELD slot: `type` is not owned; it is guarded by `type_version`. So is
// `descr` (PROPERTY only): the type's dictionary, or a base's, holds it while
// the tag stands.
struct QelFieldCache {
    PyTypeObject *type;
    uint64_t type_version;
    QelFieldMode mode;
    uint8_t misses;
    uint32_t index;
    PyObject *descr;
};

// One place of a FIELD_POLY slot: an INSTANCE_VALUE or SLOT location of the
// attribute for `type` at `version`. `type` is not owned; the tag guards it
// as in a FIELD slot (a type that changes or dies never has the tag again).
struct QelFieldPolyEntry {
    PyTypeObject *type;
    uint32_t version;
    uint32_t index;
    QelFieldMode mode;
};

// The most types a FIELD_POLY slot keeps; one more makes it megamorphic.
#define QEL_FIELD_POLY_ENTRIES 8

// FIELD_POLY slot: `entries` (QEL_FIELD_POLY_ENTRIES of them, the first
// `count` filled) is allocated with PyMem_Calloc and freed when the slot is
// cleared or leaves this kind.
struct QelFieldPolyCache {
    QelFieldPolyEntry *entries;
    uint32_t count;
};

// MATCHER slot: the thawed matcher and its slot map, both owned, and what
// the site learnt of its extern environment.
struct QelMatcherCache {
    PyObject *matcher;
    PyObject *slotmap;
    uint8_t env_kind;
};

// The instance target of an ELECTOR or ITEM slot whose body calls a special
// method in the running drive: the left operand's (the container's) exact
// type at its version tag, and the `demand` holding the method with the
// target's flags. Nothing is owned: the tag stands only while the type's
// dictionary, which holds the demand, is unchanged.
struct QelInstanceTarget {
    PyTypeObject *type;
    PyObject *target;
    uint32_t version;
    uint8_t flags;
};

struct QelElectorCache {
    QelThreadFn fn;
    int64_t index;
    QelElection election;
    QelInstanceTarget inst;
};

struct QelItemCache {
    QelItemBody fn;
    QelElection election;
    QelInstanceTarget inst;
};

// TARGET slot: the pop instruction of the extent the instruction opens.
struct QelTargetCache {
    uint32_t pop_pc;
};

// One inline-cache slot. Slots live in the code object, outside the
// protected block, and start zeroed (EMPTY). Only METHOD and MATCHER slots
// hold references; a FIELD_POLY slot owns its table.
struct QelCacheSlot {
    QelCacheKind kind;
    union {
        QelMethodCache method;
        QelFieldCache field;
        QelFieldPolyCache field_poly;
        QelMatcherCache matcher;
        QelElectorCache elector;
        QelItemCache item;
        QelTargetCache target;
    } u;
};

static_assert(sizeof(QelElectorCache) <= sizeof(QelMethodCache) &&
                  sizeof(QelItemCache) <= sizeof(QelMethodCache),
              "an instance target does not make the slots larger");
static_assert(sizeof(QelFieldCache) <= sizeof(QelMethodCache),
              "a property entry does not make the slots larger");

// Releases the references a cache slot holds and empties it.
void qel_cache_slot_clear(QelCacheSlot *s);

// ---------------------------------------------------------------------------
// Instructions and the storage block.

// One compiled instruction, 32 bytes and 32-byte aligned in the block, so a
// dispatch is one load and one jump. `u` holds the pooled object (CONST,
// VAR), the jump target (LABEL) or the extra row (EXTRA).
struct alignas(32) QelOp {
    QelThreadFn fn;
    uint16_t op;
    uint16_t arg;
    uint16_t cache;  // first cache slot index, 0xFFFF for none
    uint16_t pc;     // own index
    union {
        PyObject *obj;
        QelOp *target;
        QelExtra *row;
    } u;
    QelCacheSlot *slot;
};
static_assert(sizeof(QelOp) == 32, "an instruction is 32 bytes");
static_assert(alignof(QelOp) == 32, "instructions are 32-byte aligned");

// One field of an extra-operand row: an immediate (the rest of the field
// zero), a pooled object or a target instruction, as the schema says.
union QelExtraField {
    uint32_t imm;
    PyObject *obj;
    QelOp *target;
};
static_assert(sizeof(QelExtraField) == 8, "an extra field is 8 bytes");

struct QelExtra {
    QelExtraField f[4];
};
static_assert(sizeof(QelExtra) == 32, "an extra row is 32 bytes");

// A source position entry: from instruction `index` on, until the next entry.
struct QelPosition {
    uint16_t index;
    uint16_t line;
    uint16_t col;
};
static_assert(sizeof(QelPosition) == 6, "a position entry is 6 bytes");

// A static extent: push instruction, matching pop instruction and the id of
// the directly enclosing extent (0xFFFF for none). Ids are array positions,
// in the order of the push instructions.
struct QelExtentDesc {
    uint32_t kind;  // QelExtentKind
    uint32_t push_pc;
    uint32_t pop_pc;
    uint32_t parent_extent_id;
};
static_assert(sizeof(QelExtentDesc) == 16, "an extent descriptor is 16 bytes");

#define QEL_NO_CACHE 0xFFFFu
#define QEL_NO_EXTENT 0xFFFFu

enum QelCodeFlag : uint32_t {
    QEL_CODE_YIELDS = 1,
    QEL_CODE_USES_FAST = 2,
    QEL_CODE_PROTECTED = 4,
    QEL_CODE_CACHE = 8,
};

// The regions of a storage block, in order, with their sizes and offsets.
struct QelBlockLayout {
    size_t code_bytes, pos_bytes, cpool_bytes, extra_bytes, extent_bytes, top_bytes;
    size_t pos_offset, cpool_offset, extra_offset, extent_offset, top_offset;
    size_t total_unrounded;
};

// A compiled code object. Its size field counts the inline cache slots that
// follow the fixed part.
struct QelCode {
    PyObject_VAR_HEAD
    PyObject *name;      // str
    PyObject *filename;  // str
    QelNamespaceSpec *nspec;
    uint32_t flags;      // QelCodeFlag bits
    uint32_t fast_need;  // highest root fast slot used + 1
    size_t allocation;   // bytes of the storage block as allocated
    uint32_t code_len;
    QelOp *code;
    uint32_t pos_len;
    QelPosition *pos;
    uint32_t cpool_len;
    PyObject **cpool;  // each entry owns one reference
    uint32_t extra_len;
    QelExtra *extra;  // NULL when empty
    uint32_t extent_len;
    QelExtentDesc *extents;  // NULL when empty
    uint16_t *top_extent_id;  // NULL when the code has no extents
    PyObject *faux;           // host code object for tracebacks, made lazily
    PyObject *extras;         // metadata dict
    QelArena *arena;          // the arena the block was packed into
    PyObject *weakreflist;
    // The block a pack replaced. A drive may still be executing its
    // instructions, so it is kept (unchanged) until the code dies.
    void *retired_block;
    size_t retired_allocation;
    int retired_protected;
    QelCacheSlot slots[];
};

extern PyTypeObject QelCodeType;

static inline int QelCode_Check(PyObject *o) { return PyObject_TypeCheck(o, &QelCodeType); }

// ---------------------------------------------------------------------------
// Construction.

// The assembler: a new Code from a NamespaceSpec and instruction rows, or
// NULL with an exception set. name and filename may be NULL or None.
PyObject *QelCode_New(PyObject *nspec, PyObject *instr, PyObject *name, PyObject *filename,
                      int protect, int cache);

// ---------------------------------------------------------------------------
// Lookups used by the evaluator. `code` is any object; a non-Code answers
// with the "none" value of each lookup.

// Stores the position of pc and returns 0; without a Code or an output,
// stores 0 into whichever output is given and returns -1.
int qel_loc_lookup(PyObject *code, uint32_t pc, int *line_out, int *col_out);
// The innermost extent id of pc, QEL_NO_EXTENT for none.
uint32_t qel_extent_top(PyObject *code, uint32_t pc);
// The innermost extent of `kind` containing pc, QEL_NO_EXTENT for none.
uint32_t qel_extent_find(PyObject *code, uint32_t pc, uint32_t kind);
// Descriptor `id`, NULL when out of range.
const QelExtentDesc *qel_extent_desc(PyObject *code, uint32_t id);
// The index after the POP_SHIFT of the innermost SHIFT extent around pc,
// QEL_NO_EXTENT when there is none.
uint32_t qel_shift_ic_for(PyObject *code, uint32_t pc);
// The same for a Code known as one, in line for the shift opcode.
static inline uint32_t qel_code_shift_resume_pc(const QelCode *c, uint32_t pc) {
    if (!c->top_extent_id || pc >= c->code_len) return QEL_NO_EXTENT;
    for (uint32_t id = c->top_extent_id[pc]; id != QEL_NO_EXTENT && id < c->extent_len;
         id = c->extents[id].parent_extent_id) {
        if (c->extents[id].kind == QEL_EXT_SHIFT) return c->extents[id].pop_pc + 1;
    }
    return QEL_NO_EXTENT;
}

// Pool entry `index`, borrowed; NULL with IndexError when out of range.
PyObject *QelCode_GetConstant(PyObject *code, uint32_t index);
// A new (opcode, arg) tuple; the end barrier is addressable here.
PyObject *QelCode_GetInstruction(PyObject *code, uint32_t index);
// The position of pc ((0, 0) before any entry); returns 0.
int QelCode_GetPosition(PyObject *code, uint32_t pc, int *line_out, int *col_out);
// A host code object standing for the code in host tracebacks, borrowed: kept
// in the code once made. For NULL, one cached empty host code object. NULL
// with an exception set when it cannot be made.
PyObject *QelCode_Faux(PyObject *code);

// The block layout for the given lengths.
QelBlockLayout qel_code_layout(uint32_t code_len, uint32_t pos_len, uint32_t cpool_len,
                               uint32_t extra_len, uint32_t extent_len);

// ---------------------------------------------------------------------------
// Shared inside the code unit (assembler, softening, packing).

// The four field styles of an opcode's extra row with the CMPSRC rewrite
// applied: when field 0 is CMPSRC, bit 0x10 of `f0` makes field 1 CONST and
// bit 0x20 makes field 2 CONST.
void qel_code_row_styles(unsigned op, uint32_t f0, int styles[4]);
// Fills each instruction's handler and derived operand pointer; with an old
// base, first rebases the LABEL fields of the extra rows (copied from the
// block at old_base) onto the code's current block.
void qel_code_fill_derived(QelCode *code, uint32_t code_len, QelExtra *extra, const void *old_base);

// Gives the first instruction of each run of a shape that the elector units
// serve in one handler that handler in place of its opcode's own (code with
// cache slots only; defined with those handlers). Run by
// qel_code_fill_derived once the handlers and the rows are in place.
void qel_el_heads_install(QelOp *ops, uint32_t code_len);

// A zero-filled storage block of `total` bytes: page-aligned and rounded to
// whole pages when protect is set, else 32-byte aligned. Stores the
// allocated size; NULL with MemoryError on failure.
void *qel_code_block_alloc(size_t total, int protect, size_t *allocation);
// The interned default name "<anon>", borrowed.
PyObject *qel_code_anon_name();

// The index check of the index-taking methods: 0 with a non-negative index
// in *out, or -1 with TypeError "Code <what> index must be int" or
// IndexError "Code <what> index out of bounds" naming the index as given.
int qel_code_index_arg(PyObject *arg, const char *what, Py_ssize_t *out);

// Methods implemented with softening.
PyObject *qel_code_soften(PyObject *self, PyObject *unused);
PyObject *qel_code_extra_tuple(PyObject *self, PyObject *index);
