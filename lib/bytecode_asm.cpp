// The assembler and validator: turns a NamespaceSpec and a list of
// (opcode, argument) rows into a complete Code object. Every check fails with
// a host exception naming the offending row, and a failed assembly leaves
// nothing behind: the half-built code owns everything made so far and its
// deallocation releases it.
#include "bytecode.h"

#include <sys/mman.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "eval.h"
#include "namespace.h"
#include "owned.h"

using qel::OwnObj;

namespace {

// The raw form of an extra row while the assembler collects: pool indexes
// for object fields, numbers for the others, 0 for LABEL and NOARG fields.
struct QelExtraRaw {
    // Sixteen bits are enough for each form a field takes here. Pool indexes stop at 65535 because
    // intern_const refuses to grow past 65536 entries, and check_int_field refuses larger numbers.
    uint16_t a[4];
};

// A LABEL field of an extra row, resolved after emission.
struct PendingLabel {
    // An index and not a pointer, because extra_rows may move when it grows and the storage block
    // does not exist yet while labels are collected. code_emit uses the same index for the row in
    // the block.
    uint32_t row;
    int field;
    // Grow frees only its array and knows nothing of references, so the destructor of CodeCollect
    // drops this one.
    PyObject *key;  // owned
};

// Position entries while collecting; the index is wide so that an oversized
// code is refused by the instruction limit, not by a wrapped index.
struct CollectPos {
    size_t index;
    uint16_t line, col;
};

// A minimal growable array on the host allocator: a failed growth raises
// MemoryError instead of aborting.
template <typename T>
struct Grow {
    // Elements are moved by PyMem_Realloc and freed without running destructors. T must therefore
    // be plain data, and a reference inside an element has to be released by whoever owns the
    // array.
    T *data = nullptr;
    size_t len = 0, cap = 0;
    ~Grow() { PyMem_Free(data); }
    int push(const T &v, size_t first_cap) {
        if (len == cap) {
            // Capacity doubles from first_cap, so 16 grows to 32 and then 64, which keeps the cost
            // of a push constant on average. When the reallocation fails, the old array is
            // untouched and still freed by the destructor.
            size_t ncap = cap ? cap * 2 : first_cap;
            T *nd = static_cast<T *>(PyMem_Realloc(data, ncap * sizeof(T)));
            if (!nd) {
                PyErr_NoMemory();
                return -1;
            }
            data = nd;
            cap = ncap;
        }
        data[len++] = v;
        return 0;
    }
};

// One input row after the shape checks: its opcode and an owned reference
// to its argument (so that host code run during assembly cannot change or
// free what the assembler reads).
struct AsmRow {
    unsigned op;
    PyObject *arg;
};

// The working record of one assembly.
struct CodeCollect {
    // Allocated zeroed by collect_rows before nrows is set, so the destructor can walk all nrows
    // entries even when a bad row stopped the collection halfway: the entries not reached hold
    // NULL.
    AsmRow *rows = nullptr;
    Py_ssize_t nrows = 0;
    OwnObj cpool_list;
    // Address of a pooled object -> its index. The pool holds every entry, so
    // addresses stay unique; a lookup here answers what a scan of the pool
    // for the identical object would, without the quadratic cost.
    OwnObj pool_ids;
    // Keys are compared as dict keys, by hash and equality, so the labels 1 and True are the same
    // label.
    OwnObj labels;    // label key -> instruction index
    Grow<QelExtraRaw> extra_rows;
    uint16_t *args = nullptr;  // per instruction: pool index, extra index or int value
    Grow<CollectPos> pos;
    Grow<PendingLabel> pending;
    uint32_t code_len = 0;
    uint32_t extent_count = 0;
    // Starting at 0, 0 means that a leading POSITION of (0, 0) adds no entry. That loses nothing,
    // since a lookup before the first entry answers (0, 0) anyway.
    uint16_t last_line = 0, last_col = 0;
    size_t cache_slots = 0;

    ~CodeCollect() {
        for (Py_ssize_t i = 0; i < nrows; i++) Py_XDECREF(rows[i].arg);
        PyMem_Free(rows);
        PyMem_Free(args);
        // The body of a destructor runs before the members are destroyed, so pending.data is still
        // valid here. Grow frees the array itself afterwards.
        for (size_t i = 0; i < pending.len; i++) Py_XDECREF(pending.data[i].key);
    }
};

inline bool is_pseudo(unsigned op) { return qel_opcode_is_pseudo(static_cast<int>(op)); }
inline bool is_yielding(unsigned op) { return qel_opcode_yields(static_cast<int>(op)); }
inline bool is_tail_call(unsigned op) { return qel_opcode_is_tail_call(static_cast<int>(op)); }

// Whether an int style keeps a number (as opposed to an object or target).
inline bool is_int_style(int st) {
    // collect_extra stores a number only for the styles listed here. An int style left out of the
    // list would pass without a check and leave 0 in the row.
    return st == QEL_STYLE_COUNT || st == QEL_STYLE_PAIR_COUNT || st == QEL_STYLE_STAR ||
           st == QEL_STYLE_FASTVAR || st == QEL_STYLE_OPCOUNT || st == QEL_STYLE_CMP ||
           st == QEL_STYLE_CMPCOUNT || st == QEL_STYLE_CMPSRC || st == QEL_STYLE_OPERAND;
}

// Reads an int object as a C long; an overflow is cleared and reported
// through *overflow so callers can refuse it with their own message.
long long_value(PyObject *v, int *overflow) {
    // The value -1 is ambiguous: it may be the number itself, an overflow or an error. Only the
    // last sets an exception, which is cleared and turned into an overflow, so the caller can
    // raise its own message. Callers check for an int first.
    long r = PyLong_AsLongAndOverflow(v, overflow);
    if (r == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        *overflow = 1;
    }
    return r;
}

// Adds an object to the pool, interning an exact str first; identical
// objects share one entry, in first-use order. Returns the index or -1.
Py_ssize_t intern_const(CodeCollect &c, PyObject *obj) {
    // Interning may replace the pointer with the canonical string and adjusts the references of
    // both, so the function needs a reference of its own before the call and takes charge of
    // whatever obj points to after it.
    Py_INCREF(obj);
    if (PyUnicode_CheckExact(obj)) PyUnicode_InternInPlace(&obj);
    OwnObj held = OwnObj::steal(obj);
    // The address is taken after interning. Two separate but equal strings therefore become one
    // entry, while other objects match by identity alone: 1 and True, or 0.0 and -0.0, never merge
    // as they would if the values themselves were dict keys.
    OwnObj id = OwnObj::steal(PyLong_FromVoidPtr(obj));
    if (!id) return -1;
    PyObject *found = PyDict_GetItemWithError(c.pool_ids.get(), id.get());
    if (found) return PyLong_AsSsize_t(found);
    if (PyErr_Occurred()) return -1;
    Py_ssize_t n = PyList_GET_SIZE(c.cpool_list.get());
    // n is the index the new entry would get. With 65535 entries the next one gets index 65535,
    // the last that fits 16 bits; with 65536 entries the next is refused.
    if (n >= 65536) {
        PyErr_Format(PyExc_OverflowError, "constant pool exceeds 16-bit limit (%zd entries)", n);
        return -1;
    }
    OwnObj ix = OwnObj::steal(PyLong_FromSsize_t(n));
    if (!ix) return -1;
    if (PyList_Append(c.cpool_list.get(), obj) < 0) return -1;
    // If this fails, the list has an entry that the dict does not know. That does no harm, because
    // the error ends the assembly and both are dropped.
    if (PyDict_SetItem(c.pool_ids.get(), id.get(), ix.get()) < 0) return -1;
    return n;
}

// Pools str(obj) as a variable name.
Py_ssize_t intern_var(CodeCollect &c, PyObject *obj) {
    OwnObj s = OwnObj::steal(PyObject_Str(obj));
    if (!s) return -1;
    return intern_const(c, s.get());
}

// Step 1.4-1.5: the rows as a list or tuple, each checked for its shape and
// opcode; the opcode and argument of each are kept in c.rows.
int collect_rows(CodeCollect &c, PyObject *instr) {
    // A list or tuple comes back as itself and another iterable as a new list, so after the copy
    // below seq is a tuple in each case and the tuple macros apply.
    OwnObj seq = OwnObj::steal(PySequence_Fast(instr, "Code instructions must be a sequence"));
    if (!seq) return -1;
    // A list may be changed by host code the assembler runs later (str() of
    // an argument); work on a fixed copy.
    if (PyList_Check(seq.get())) {
        seq = OwnObj::steal(PyList_AsTuple(seq.get()));
        if (!seq) return -1;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
    // At least one entry is requested, so that an empty sequence still gives a valid pointer. Its
    // refusal, with a message of its own, comes later in code_instr_init.
    c.rows = static_cast<AsmRow *>(PyMem_Calloc(n ? n : 1, sizeof(AsmRow)));
    if (!c.rows) {
        PyErr_NoMemory();
        return -1;
    }
    c.nrows = n;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *row = PyTuple_GET_ITEM(seq.get(), i);
        PyObject *op_obj = nullptr, *arg = nullptr;
        if (PyList_Check(row)) {
            // Rows with more than two items are accepted and the surplus is ignored. A shorter row
            // leaves op_obj NULL, which is reported below.
            if (PyList_GET_SIZE(row) >= 2) {
                op_obj = PyList_GET_ITEM(row, 0);
                arg = PyList_GET_ITEM(row, 1);
            }
        } else if (PyTuple_Check(row)) {
            if (PyTuple_GET_SIZE(row) >= 2) {
                op_obj = PyTuple_GET_ITEM(row, 0);
                arg = PyTuple_GET_ITEM(row, 1);
            }
        } else {
            PyErr_Format(PyExc_TypeError, "Code instruction %zd must be a list or tuple, not %.100s",
                         i, Py_TYPE(row)->tp_name);
            return -1;
        }
        if (!op_obj) {
            PyErr_Format(PyExc_ValueError, "Code instruction %zd must have an opcode and an argument", i);
            return -1;
        }
        // Both items are held from here: formatting an error may run host
        // code that changes a list row.
        c.rows[i].arg = Py_NewRef(arg);
        OwnObj op_held = OwnObj::borrow(op_obj);
        if (!PyLong_Check(op_obj)) {
            PyErr_Format(PyExc_TypeError, "Code instruction %zd opcode must be an int, not %.100s", i,
                         Py_TYPE(op_obj)->tp_name);
            return -1;
        }
        int overflow = 0;
        long v = long_value(op_obj, &overflow);
        // Tested before the range check because THEEND is the highest number that check lets
        // through. Without this test a caller could place the end barrier in the middle of a code.
        if (!overflow && v == QEL_OP_THEEND) {
            PyErr_Format(PyExc_ValueError,
                         "Code instruction %zd is THEEND, the end-of-code barrier the assembler "
                         "appends itself",
                         i);
            return -1;
        }
        if (overflow || v < 0 || v > QEL_OP_THEEND) {
            PyErr_Format(PyExc_ValueError, "Code instruction %zd opcode %R is undefined", i, op_obj);
            return -1;
        }
        c.rows[i].op = static_cast<unsigned>(v);
    }
    return 0;
}

// Step 2: the number of inline cache slots.
int count_cache_slots(CodeCollect &c, int cache) {
    c.cache_slots = 0;
    if (!cache) return 0;
    // The sum is taken as a size_t over all rows and checked afterwards, so it cannot wrap before
    // the limit is applied. The result becomes the size of the Code object, and code_emit confirms
    // that it handed out exactly this many.
    for (Py_ssize_t i = 0; i < c.nrows; i++) c.cache_slots += qel_opcode_cache_count(c.rows[i].op);
    // At most 65534 slots give indexes 0 to 65533, so no real slot index can equal QEL_NO_CACHE,
    // which is 0xFFFF.
    if (c.cache_slots > 65534) {
        PyErr_Format(PyExc_OverflowError,
                     "code requests %zu cache slots, over the per-object limit of %u", c.cache_slots,
                     65534u);
        return -1;
    }
    return 0;
}

// Reads one POSITION item as a u16.
int position_item(PyObject *tuple, PyObject *item, uint16_t *out) {
    if (!PyLong_Check(item)) {
        PyErr_Format(PyExc_RuntimeError, "Invalid position entry %R", tuple);
        return -1;
    }
    int overflow = 0;
    long v = long_value(item, &overflow);
    if (overflow || v < 0 || v > 65535) {
        PyErr_Format(PyExc_ValueError, "position entry %R is outside 0..%u", tuple, 65535u);
        return -1;
    }
    *out = static_cast<uint16_t>(v);
    return 0;
}

// Step 5: labels, positions and the extent count.
int pass_labels_positions(CodeCollect &c) {
    // pc counts real instructions only, so a pseudo row stands for the real row after it. Given
    // LABEL a, a real row, POSITION (3, 4) and a real row, a maps to 0, the position entry gets
    // index 1 and code_len becomes 3. pass_operands and code_emit skip rows through is_pseudo and
    // must step pc over the same rows as here.
    size_t pc = 0;
    for (Py_ssize_t i = 0; i < c.nrows; i++) {
        unsigned op = c.rows[i].op;
        PyObject *arg = c.rows[i].arg;
        if (op == QEL_OP_POSITION) {
            OwnObj t = OwnObj::steal(PySequence_Tuple(arg));
            if (!t) return -1;
            uint16_t line = 0, col = 0;
            Py_ssize_t n = PyTuple_GET_SIZE(t.get());
            if (n >= 1 && position_item(t.get(), PyTuple_GET_ITEM(t.get(), 0), &line) < 0) return -1;
            if (n >= 2 && position_item(t.get(), PyTuple_GET_ITEM(t.get(), 1), &col) < 0) return -1;
            // Repeating the position already in force adds nothing, since an entry holds until the
            // next one.
            if (line == c.last_line && col == c.last_col) continue;
            // Several positions before one instruction collapse into a single entry and the last
            // wins. This keeps the indexes strictly increasing, which code_emit needs because it
            // consumes at most one entry per instruction.
            if (c.pos.len && c.pos.data[c.pos.len - 1].index == pc) {
                c.pos.data[c.pos.len - 1].line = line;
                c.pos.data[c.pos.len - 1].col = col;
            } else if (c.pos.push(CollectPos{pc, line, col}, 64) < 0) {
                return -1;
            }
            c.last_line = line;
            c.last_col = col;
            continue;
        }
        if (op == QEL_OP_LABEL) {
            // A label at the very end maps to the index of the end barrier, which is a valid
            // target. If a key is used twice, the later label replaces the earlier one, and an
            // unhashable key fails here with the dict's own error.
            OwnObj ix = OwnObj::steal(PyLong_FromSize_t(pc));
            if (!ix || PyDict_SetItem(c.labels.get(), arg, ix.get()) < 0) return -1;
            continue;
        }
        // This count sizes the extent arrays before the block is allocated. derive_extents_fill
        // later hands out one id per push and must not exceed it.
        if (qel_extent_pair_for_push(static_cast<int>(op))) c.extent_count++;
        pc++;
    }
    // At most 65534 real instructions are allowed, so with the barrier the highest index is 65534.
    // Since each extent needs a push instruction, extent ids stay below 0xFFFF too, and
    // QEL_NO_EXTENT can never be a real id or pc.
    if (pc >= 65535) {
        PyErr_Format(PyExc_OverflowError, "code exceeds 16-bit instruction limit (%u instructions)",
                     static_cast<unsigned>(pc > UINT_MAX ? UINT_MAX : pc));
        return -1;
    }
    c.code_len = static_cast<uint32_t>(pc + 1);
    // A position after the last real row would belong to the barrier, for which code_emit writes
    // no entry; kept, it would leave a zeroed entry at the end of the table. Merging above
    // guarantees there is at most one to drop.
    if (c.pos.len && c.pos.data[c.pos.len - 1].index == pc) c.pos.len--;
    return 0;
}

// Checks a main-style int argument; stores its value.
int check_int_arg(Py_ssize_t row, int style, PyObject *arg, uint16_t *out) {
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "Code instruction %zd argument must be an int, not %.100s", row,
                     Py_TYPE(arg)->tp_name);
        return -1;
    }
    int overflow = 0;
    long v = long_value(arg, &overflow);
    if (overflow || v < 0 || v > 65535) {
        PyErr_Format(PyExc_ValueError, "Code instruction %zd argument %R is outside 0..%u", row, arg,
                     65535u);
        return -1;
    }
    // The high byte selects the operator and must be 0 to 12; the low byte is not examined here.
    // 3327 (12 * 256 + 255) passes and 3328 is refused, the same bound that check_int_field writes
    // as a plain number.
    if (style == QEL_STYLE_OPCOUNT && (v >> 8) > 12) {
        PyErr_Format(PyExc_ValueError, "Code instruction %zd argument %R names no operator", row, arg);
        return -1;
    }
    if (style == QEL_STYLE_CMPCOUNT && (v >> 8) > 11) {
        PyErr_Format(PyExc_ValueError, "Code instruction %zd argument %R names no comparison", row,
                     arg);
        return -1;
    }
    // A pair takes two operands, so 512 pairs fill the same 1024 places as 1024 single operands.
    if ((style == QEL_STYLE_COUNT && v > 1024) || (style == QEL_STYLE_PAIR_COUNT && v > 512)) {
        PyErr_Format(PyExc_ValueError,
                     "Code instruction %zd argument %R names more operands than a segment holds (%u)",
                     row, arg, 1024u);
        return -1;
    }
    *out = static_cast<uint16_t>(v);
    return 0;
}

// Checks one int field of an extra row; stores its value.
int check_int_field(Py_ssize_t row, int k, int style, PyObject *item, uint16_t *out) {
    if (!PyLong_Check(item)) {
        PyErr_Format(PyExc_RuntimeError, "Code instruction %zd EXTRA field %d expects int, got %R", row,
                     k, item);
        return -1;
    }
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(item, &overflow);
    if (v == -1 && PyErr_Occurred()) return -1;
    // On overflow the call returns -1, which would be a misleading number in the message below, so
    // it is replaced by the nearest long.
    if (overflow) v = overflow > 0 ? LONG_MAX : LONG_MIN;
    if (overflow || v < 0 || v > 65535) {
        PyErr_Format(PyExc_RuntimeError, "Code instruction %zd EXTRA field %d value out of range: %ld",
                     row, k, v);
        return -1;
    }
    if ((style == QEL_STYLE_OPCOUNT && v >= 3328) || (style == QEL_STYLE_OPERAND && v >= 13)) {
        PyErr_Format(PyExc_ValueError, "Code instruction %zd EXTRA field %d %R names no operator", row,
                     k, item);
        return -1;
    }
    // In a CMPSRC field the low four bits are the comparison, and bits 0x10 and 0x20 choose the
    // styles of the next two fields. 0x1B has comparison 11 and passes, with field 1 pooled as a
    // constant; 0x1C has comparison 12 and is refused.
    if ((style == QEL_STYLE_CMP && v > 11) || (style == QEL_STYLE_CMPSRC && (v & 0xF) >= 12)) {
        PyErr_Format(PyExc_ValueError, "Code instruction %zd EXTRA field %d %R names no comparison",
                     row, k, item);
        return -1;
    }
    *out = static_cast<uint16_t>(v);
    return 0;
}

// Step 6 for one EXTRA row: checks its fields and appends its raw row.
int collect_extra(CodeCollect &c, Py_ssize_t row, unsigned op, PyObject *arg, uint16_t *index_out) {
    if (!PyTuple_Check(arg)) {
        PyErr_Format(PyExc_RuntimeError, "Code instruction %zd EXTRA opcode expects tuple argument, got %R",
                     row, arg);
        return -1;
    }
    Py_ssize_t n = PyTuple_GET_SIZE(arg);
    if (n < 4) {
        PyErr_Format(PyExc_RuntimeError, "Code instruction %zd EXTRA opcode tuple must have 4 elements, got %zd",
                     row, n);
        return -1;
    }
    int st[4];
    // The styles are first asked for with no source bits, only to learn whether field 0 is CMPSRC.
    // If it is, its value decides how fields 1 and 2 are read, so the styles are computed again
    // before a field is processed.
    qel_code_row_styles(op, 0, st);
    if (st[0] == QEL_STYLE_CMPSRC) {
        PyObject *f0 = PyTuple_GET_ITEM(arg, 0);
        if (!PyLong_Check(f0)) {
            PyErr_Format(PyExc_RuntimeError, "Code instruction %zd CMPSRC field expects int, got %R",
                         row, f0);
            return -1;
        }
        // Only the two source bits matter here; an out-of-range value is
        // refused by the field check below.
        unsigned long bits = PyLong_AsUnsignedLongMask(f0);
        // An all-ones result is also what a field value of -1 gives, so only a pending exception
        // marks a failure.
        if (bits == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
        qel_code_row_styles(op, static_cast<uint32_t>(bits & 0x30), st);
    }
    QelExtraRaw raw = {{0, 0, 0, 0}};
    // The index the row will have once it is pushed at the end of this function; labels found
    // before that already refer to it. It fits 16 bits because an instruction adds at most one
    // extra row and there are fewer than 65535 instructions.
    uint32_t row_index = static_cast<uint32_t>(c.extra_rows.len);
    for (int k = 0; k < 4; k++) {
        PyObject *item = PyTuple_GET_ITEM(arg, k);
        Py_ssize_t ix;
        switch (st[k]) {
            case QEL_STYLE_CONST:
                ix = intern_const(c, item);
                if (ix < 0) return -1;
                raw.a[k] = static_cast<uint16_t>(ix);
                break;
            case QEL_STYLE_ATTR:
                // Unlike a VAR field, which accepts any object and pools its str(), an attribute
                // name must already be an exact str. intern_const then always interns it.
                if (!PyUnicode_CheckExact(item)) {
                    PyErr_Format(PyExc_TypeError, "Code instruction %zd attribute name must be str, not %.100s",
                                 row, Py_TYPE(item)->tp_name);
                    return -1;
                }
                ix = intern_const(c, item);
                if (ix < 0) return -1;
                raw.a[k] = static_cast<uint16_t>(ix);
                break;
            case QEL_STYLE_VAR:
                ix = intern_var(c, item);
                if (ix < 0) return -1;
                raw.a[k] = static_cast<uint16_t>(ix);
                break;
            case QEL_STYLE_LABEL:
                // The key is only recorded, because its target address is inside a block that is
                // not allocated yet. The raw field stays 0 until code_emit fills in the target.
                // The array takes over the new reference only if the push succeeds, hence the
                // release on failure.
                if (c.pending.push(PendingLabel{row_index, k, Py_NewRef(item)}, 16) < 0) {
                    Py_DECREF(item);
                    return -1;
                }
                break;
            default:
                if (is_int_style(st[k]) && check_int_field(row, k, st[k], item, &raw.a[k]) < 0)
                    return -1;
                break;
        }
    }
    if (c.extra_rows.push(raw, 16) < 0) return -1;
    *index_out = static_cast<uint16_t>(row_index);
    return 0;
}

// Step 6: operands of every real row.
int pass_operands(CodeCollect &c) {
    // Operands are collected before anything is emitted because the sizes of the pool and of the
    // extra rows decide the block layout. The array is indexed by pc as counted by
    // pass_labels_positions, which must have run first to set code_len.
    c.args = static_cast<uint16_t *>(PyMem_Calloc(c.code_len, sizeof(uint16_t)));
    if (!c.args) {
        PyErr_NoMemory();
        return -1;
    }
    uint32_t pc = 0;
    for (Py_ssize_t i = 0; i < c.nrows; i++) {
        unsigned op = c.rows[i].op;
        if (is_pseudo(op)) continue;
        PyObject *arg = c.rows[i].arg;
        int style = qel_opcode_style(op);
        Py_ssize_t ix;
        switch (style) {
            case QEL_STYLE_CONST:
                ix = intern_const(c, arg);
                if (ix < 0) return -1;
                c.args[pc] = static_cast<uint16_t>(ix);
                break;
            case QEL_STYLE_VAR:
                ix = intern_var(c, arg);
                if (ix < 0) return -1;
                c.args[pc] = static_cast<uint16_t>(ix);
                break;
            case QEL_STYLE_EXTRA:
                if (collect_extra(c, i, op, arg, &c.args[pc]) < 0) return -1;
                break;
            case QEL_STYLE_COUNT:
            case QEL_STYLE_PAIR_COUNT:
            case QEL_STYLE_STAR:
            case QEL_STYLE_FASTVAR:
            case QEL_STYLE_OPCOUNT:
            case QEL_STYLE_CMPCOUNT:
                if (check_int_arg(i, style, arg, &c.args[pc]) < 0) return -1;
                break;
            default:
                // LABEL and NOARG instructions end up here and keep the zero from the allocation;
                // code_emit looks up the label itself.
                break;
        }
        pc++;
    }
    return 0;
}

// Looks a label key up; RuntimeError when it names no instruction.
int label_target(CodeCollect &c, PyObject *key, uint32_t *out) {
    // A NULL result with an exception pending means that hashing or comparing the key failed, and
    // that error is passed on. Otherwise the key is simply unknown. A found index is always below
    // code_len, since pass_labels_positions stored it.
    PyObject *v = PyDict_GetItemWithError(c.labels.get(), key);
    if (!v) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "opcode jump label missing %R", key);
        return -1;
    }
    *out = static_cast<uint32_t>(PyLong_AsUnsignedLong(v));
    return 0;
}

// Step 9: writes every instruction, the end barrier, extra rows, positions
// and finally the pool (with new references) into the block.
int code_emit(QelCode *code, CodeCollect &c) {
    QelOp *ops = code->code;
    uint32_t slot_counter = 0;
    uint32_t pc = 0;
    size_t next_pos = 0;
    uint32_t npos = 0;
    bool caches = (code->flags & QEL_CODE_CACHE) != 0;
    PyObject **pool = &PyList_GET_ITEM(c.cpool_list.get(), 0);
    for (Py_ssize_t i = 0; i < c.nrows; i++) {
        unsigned op = c.rows[i].op;
        if (is_pseudo(op)) continue;
        QelOp *ins = &ops[pc];
        ins->op = static_cast<uint16_t>(op);
        ins->arg = 0;
        ins->pc = static_cast<uint16_t>(pc);
        unsigned count = qel_opcode_cache_count(op);
        if (caches && count) {
            // Slots are handed out consecutively in row order and only the first index is stored.
            // An instruction that needs two slots and gets cache 5 also owns slot 6, and the next
            // one starts at 7.
            ins->cache = static_cast<uint16_t>(slot_counter);
            ins->slot = &code->slots[slot_counter];
            slot_counter += count;
        } else {
            ins->cache = QEL_NO_CACHE;
            ins->slot = nullptr;
        }
        int style = qel_opcode_style(op);
        if (style == QEL_STYLE_LABEL) {
            uint32_t t;
            if (label_target(c, c.rows[i].arg, &t) < 0) return -1;
            ins->arg = static_cast<uint16_t>(t);
            // The target may lie further on and not be written yet. Its address is already final,
            // because the instruction array does not move during emission.
            ins->u.target = &ops[t];
        } else if (style == QEL_STYLE_NOARG) {
            ins->arg = 0;
        } else if (style == QEL_STYLE_CONST || style == QEL_STYLE_VAR) {
            ins->arg = c.args[pc];
            // A borrowed pointer: the collecting list keeps the object alive during assembly, and
            // the pool references taken at the end of this function do so afterwards.
            ins->u.obj = pool[c.args[pc]];
        } else if (style == QEL_STYLE_EXTRA) {
            uint16_t ri = c.args[pc];
            ins->arg = ri;
            const QelExtraRaw &raw = c.extra_rows.data[ri];
            QelExtra *row = &code->extra[ri];
            int st[4];
            // raw.a[0] still contains the CMPSRC source bits, so this gives the same styles that
            // collect_extra used. Reading a field under another style would take a pool index for
            // a number, or the reverse.
            qel_code_row_styles(op, raw.a[0], st);
            for (int k = 0; k < 4; k++) {
                if (st[k] == QEL_STYLE_CONST || st[k] == QEL_STYLE_ATTR || st[k] == QEL_STYLE_VAR)
                    row->f[k].obj = pool[raw.a[k]];
                else
                    row->f[k].imm = raw.a[k];
            }
            ins->u.row = row;
        } else {
            ins->arg = c.args[pc];
        }
        if (is_yielding(op)) code->flags |= QEL_CODE_YIELDS;
        // Comparing with the next entry alone is enough because the indexes increase strictly. As
        // the entry of the barrier was dropped earlier, all remaining ones are consumed by the end
        // of the loop.
        if (next_pos < c.pos.len && c.pos.data[next_pos].index == pc) {
            code->pos[npos].index = static_cast<uint16_t>(pc);
            code->pos[npos].line = c.pos.data[next_pos].line;
            code->pos[npos].col = c.pos.data[next_pos].col;
            npos++;
            next_pos++;
        }
        pc++;
    }
    QelOp *end = &ops[pc];
    end->op = QEL_OP_THEEND;
    end->arg = 0;
    end->pc = static_cast<uint16_t>(pc);
    end->cache = QEL_NO_CACHE;
    end->slot = nullptr;
    // Py_SIZE was fixed by count_cache_slots from the same opcode table. A difference would mean
    // that the two passes disagree on which rows own slots.
    if (slot_counter != static_cast<uint32_t>(Py_SIZE(code))) {
        PyErr_Format(PyExc_RuntimeError, "cache slot mismatch: assigned %u, allocated %u", slot_counter,
                     static_cast<unsigned>(Py_SIZE(code)));
        return -1;
    }
    // The loop above wrote 0 into the label fields; this replaces them with instruction addresses.
    // validate_jump_locality turns these back into indexes, so it can only run after this step.
    for (size_t i = 0; i < c.pending.len; i++) {
        const PendingLabel &p = c.pending.data[i];
        uint32_t t;
        if (label_target(c, p.key, &t) < 0) return -1;
        code->extra[p.row].f[p.field].target = &ops[t];
    }
    Py_ssize_t n = PyList_GET_SIZE(c.cpool_list.get());
    // Last, because nothing after it can fail. Until cpool_len is set the code claims no pool
    // references, so an earlier error leaves none to release twice.
    for (Py_ssize_t i = 0; i < n; i++) code->cpool[i] = Py_NewRef(pool[i]);
    code->cpool_len = static_cast<uint32_t>(n);
    return 0;
}

// The number of fast slots a spec fixes, refused at 2^32 or more.
int spec_symbol_count(PyObject *spec, uint32_t *out) {
    Py_ssize_t n = QelNamespaceSpec_SlotCount(spec);
    if (n < 0) return -1;
    if (static_cast<uint64_t>(n) >= (static_cast<uint64_t>(1) << 32)) {
        PyErr_SetString(PyExc_ValueError, "namespace symbol count too large");
        return -1;
    }
    *out = static_cast<uint32_t>(n);
    return 0;
}

// Step 10: every fast-slot operand is below the limit of the namespace in
// force (the root namespace spec, or that of the innermost namespace extent).
int validate_fast_slots(QelCode *code) {
    // One walk in instruction order with a stack of limits: the top entry is the slot count of the
    // innermost open namespace, and root applies while the stack is empty.
    uint32_t root;
    if (spec_symbol_count(reinterpret_cast<PyObject *>(code->nspec), &root) < 0) return -1;
    uint32_t stack[64];
    int depth = 0;
    for (uint32_t pc = 0; pc < code->code_len; pc++) {
        const QelOp *ins = &code->code[pc];
        unsigned op = ins->op;
        int style = qel_opcode_style(op);
        if (style < 0) {
            PyErr_Format(PyExc_RuntimeError, "invalid opcode %u", op);
            return -1;
        }
        // Read before the instruction's own push or pop takes effect, so the operands of an
        // instruction that opens a namespace are checked against the surrounding one.
        uint32_t limit = depth ? stack[depth - 1] : root;
        uint32_t idx[4];
        int nidx = 0;
        if (style == QEL_STYLE_EXTRA) {
            if (ins->arg >= code->extra_len) {
                PyErr_SetString(PyExc_RuntimeError, "EXTRA index out of bounds");
                return -1;
            }
            const QelExtra *row = &code->extra[ins->arg];
            int st[4];
            // For a CMPSRC row this relies on field 0 holding the same number that collect_extra
            // checked; no pointer is ever stored in such a field.
            qel_code_row_styles(op, row->f[0].imm, st);
            for (int k = 0; k < 4; k++)
                if (st[k] == QEL_STYLE_FASTVAR) idx[nidx++] = row->f[k].imm;
        } else if (style == QEL_STYLE_FASTVAR) {
            idx[nidx++] = ins->arg;
        }
        for (int k = 0; k < nidx; k++) {
            // Slots run from 0 to limit - 1: with a limit of 3, index 2 passes and 3 fails. A
            // namespace without slots refuses every index.
            if (limit == 0 || idx[k] >= limit) {
                PyErr_Format(PyExc_ValueError, "FAST index %u out of bounds (limit %u)", idx[k], limit);
                return -1;
            }
            // Only accesses under the root namespace count towards the root's need. If the highest
            // slot used there is 4, fast_need becomes 5. Operands are at most 65535, so adding 1
            // cannot wrap.
            if (!depth) {
                code->flags |= QEL_CODE_USES_FAST;
                if (idx[k] + 1 > code->fast_need) code->fast_need = idx[k] + 1;
            }
        }
        PyObject *inner = nullptr;
        // The two instructions keep their spec in different places: directly as the pooled
        // operand, or in field 0 of the extra row.
        if (op == QEL_OP_PUSH_COLLECT)
            inner = ins->u.obj;
        else if (op == QEL_OP_PUSH_NS)
            inner = ins->u.row->f[0].obj;
        if (inner && QelNamespaceSpec_CheckExact(inner)) {
            uint32_t n;
            if (spec_symbol_count(inner, &n) < 0) return -1;
            if (depth == 64) {
                PyErr_SetString(PyExc_ValueError, "namespace stack overflow");
                return -1;
            }
            stack[depth++] = n;
        }
        if ((op == QEL_OP_POP_COLLECT || op == QEL_OP_POP_NS) && depth) depth--;
    }
    return 0;
}

// An extent that has been opened but not yet closed during the walk. The push opcode is kept to
// find the pop it requires and to name the extent when a tail call is refused.
struct ExtentStackEntry {
    uint32_t push_pc;
    uint32_t extent_id;
    unsigned push_op;
};

// Step 11: extent descriptors and the innermost extent of every instruction;
// a tail call may only leave discardable extents. Runs also when the code has
// no push instruction, so that an unmatched pop is refused.
int derive_extents_fill(QelCode *code, uint32_t extent_count) {
    uint16_t *top = code->top_extent_id;
    // The block starts zeroed, and 0 is a valid extent id, so each entry must be set to none
    // explicitly. top is NULL only when the code has no push instruction, and then the walk below
    // never writes to it.
    if (top)
        for (uint32_t i = 0; i < code->code_len; i++) top[i] = QEL_NO_EXTENT;
    ExtentStackEntry stack[64];
    int depth = 0;
    uint32_t next_id = 0;
    for (uint32_t pc = 0; pc < code->code_len; pc++) {
        unsigned op = code->code[pc].op;
        if (is_tail_call(op)) {
            // A tail call leaves all open extents at once, so each of them has to be discardable,
            // not just the innermost.
            for (int d = 0; d < depth; d++) {
                if (!discardable_for_push(static_cast<int>(stack[d].push_op))) {
                    PyErr_Format(PyExc_ValueError,
                                 "TAIL_CALL at pc %u inside a non-discardable %s extent opened at pc %u",
                                 pc, qel_opcode_name(stack[d].push_op), stack[d].push_pc);
                    return -1;
                }
            }
        }
        const ExtentOpPair *pushed = qel_extent_pair_for_push(static_cast<int>(op));
        if (pushed) {
            if (depth == 64) {
                PyErr_SetString(PyExc_RuntimeError, "extent nesting too deep");
                return -1;
            }
            // The arrays were sized from the count made by pass_labels_positions. This stops a
            // write past their end should the two walks ever disagree.
            if (next_id >= extent_count) {
                PyErr_SetString(PyExc_RuntimeError, "extent count mismatch");
                return -1;
            }
            uint32_t id = next_id++;
            QelExtentDesc *d = &code->extents[id];
            d->kind = static_cast<uint32_t>(pushed->kind);
            d->push_pc = pc;
            d->pop_pc = 0;
            // The parent is opened earlier and so has the smaller id. Following parents therefore
            // always moves downwards and ends at QEL_NO_EXTENT.
            d->parent_extent_id = depth ? stack[depth - 1].extent_id : QEL_NO_EXTENT;
            // A push instruction belongs to the extent it opens, whereas the matching pop belongs
            // to the enclosing one. check_jump depends on this asymmetry.
            top[pc] = static_cast<uint16_t>(id);
            stack[depth++] = ExtentStackEntry{pc, id, op};
            continue;
        }
        if (qel_extent_pair_for_pop(static_cast<int>(op))) {
            if (!depth) {
                PyErr_Format(PyExc_RuntimeError, "POP at pc %u with no matching PUSH", pc);
                return -1;
            }
            ExtentStackEntry e = stack[--depth];
            unsigned expected = qel_extent_pair_for_push(static_cast<int>(e.push_op))->pop_op;
            if (expected != op) {
                PyErr_Format(PyExc_RuntimeError, "extent mismatch at pc %u: expected %d, got %d", pc,
                             static_cast<int>(expected), static_cast<int>(op));
                return -1;
            }
            code->extents[e.extent_id].pop_pc = pc;
            // Inner extents close first and have marked their instructions already, so only
            // unmarked ones are filled. With pushes at 2 and 4 and pops at 6 and 9, closing extent
            // 1 marks 5, then closing extent 0 marks 3 and 6 to 8. Pc 9 stays outside both.
            for (uint32_t i = e.push_pc + 1; i < pc; i++)
                if (top[i] == QEL_NO_EXTENT) top[i] = static_cast<uint16_t>(e.extent_id);
        }
    }
    // Refusing open extents here also ensures that the placeholder pop_pc of 0 never survives in
    // an accepted code.
    if (depth) {
        PyErr_Format(PyExc_RuntimeError, "unclosed extent at pc %u", stack[depth - 1].push_pc);
        return -1;
    }
    return 0;
}

// Whether pc is the pop instruction of any extent.
bool is_some_pop(const QelCode *code, uint32_t pc) {
    for (uint32_t i = 0; i < code->extent_len; i++)
        if (code->extents[i].pop_pc == pc) return true;
    return false;
}

// Checks one jump from pc to t against the extents.
int check_jump(const QelCode *code, uint32_t pc, uint32_t t) {
    if (t >= code->code_len) {
        PyErr_Format(PyExc_RuntimeError, "JUMP at pc %u targets out-of-range pc %u", pc, t);
        return -1;
    }
    uint32_t src = code->top_extent_id[pc];
    uint32_t tgt = code->top_extent_id[t];
    // Landing on a push instruction runs it and enters the extent properly, so such a target
    // counts as lying in the surrounding extent.
    if (tgt != QEL_NO_EXTENT && code->extents[tgt].push_pc == t) tgt = code->extents[tgt].parent_extent_id;
    // Jumping to the pop of the source's own extent is the one way to leave it. This needs its own
    // test before the next one, because a pop is marked with the enclosing extent and would
    // otherwise be refused.
    if (src != QEL_NO_EXTENT && code->extents[src].pop_pc == t) return 0;
    // Comparing extents alone would miss this case. With extents at 2 to 9 and 4 to 6, a jump from
    // 3 to 6 has extent 0 on both sides, yet it would run the inner pop without its push.
    if (is_some_pop(code, t)) {
        PyErr_Format(PyExc_RuntimeError, "JUMP at pc %u to pc %u: target is another block's POP", pc, t);
        return -1;
    }
    if (tgt == src) return 0;
    // tgt differs from src at this point, so when src is none tgt must be a real id and can index
    // the descriptors.
    if (src == QEL_NO_EXTENT) {
        const QelExtentDesc *d = &code->extents[tgt];
        PyErr_Format(PyExc_RuntimeError, "JUMP at pc %u to pc %u enters block [%u, %u) past its push", pc,
                     t, d->push_pc + 1, d->pop_pc);
        return -1;
    }
    // Left over are jumps that go out of the source extent other than to its pop, and jumps past
    // the push of an extent nested in it.
    const QelExtentDesc *d = &code->extents[src];
    PyErr_Format(PyExc_RuntimeError, "non-local JUMP at pc %u to pc %u: target outside block [%u, %u)",
                 pc, t, d->push_pc, d->pop_pc);
    return -1;
}

// Step 12a: no jump leaves its extent, enters one past its push or lands on
// another extent's pop.
int validate_jump_locality(const QelCode *code) {
    for (uint32_t pc = 0; pc < code->code_len; pc++) {
        const QelOp *ins = &code->code[pc];
        int style = qel_opcode_style(ins->op);
        if (style == QEL_STYLE_LABEL) {
            if (check_jump(code, pc, ins->arg) < 0) return -1;
        } else if (style == QEL_STYLE_EXTRA) {
            const QelExtra *row = &code->extra[ins->arg];
            int st[4];
            qel_code_row_styles(ins->op, row->f[0].imm, st);
            for (int k = 0; k < 4; k++) {
                if (st[k] != QEL_STYLE_LABEL) continue;
                // Extra rows keep only the address of a target, so its index is recovered from the
                // distance to the start of the instruction array.
                uint32_t t = static_cast<uint32_t>(row->f[k].target - code->code);
                if (check_jump(code, pc, t) < 0) return -1;
            }
        }
    }
    return 0;
}

// Step 12b: every iteration step sits inside a for-each extent.
int validate_iter_next_in_foreach(const QelCode *code) {
    for (uint32_t pc = 0; pc < code->code_len; pc++) {
        unsigned op = code->code[pc].op;
        if (!qel_opcode_is_iter_step(static_cast<int>(op))) continue;
        bool inside = false;
        // Walks outwards from the innermost extent, so a step nested deeper, inside another kind
        // of extent within the for-each, is accepted too. QEL_NO_EXTENT is above any possible
        // extent_len and ends the loop.
        for (uint32_t id = code->top_extent_id[pc]; id < code->extent_len;
             id = code->extents[id].parent_extent_id) {
            if (code->extents[id].kind == QEL_EXT_FOREACH) {
                inside = true;
                break;
            }
        }
        if (!inside) {
            PyErr_Format(PyExc_RuntimeError, "ITER_NEXT at pc %u must be inside a PUSH_FOREACH block", pc);
            return -1;
        }
    }
    return 0;
}

// Steps 4 to 15 on a freshly allocated code.
int code_instr_init(QelCode *code, CodeCollect &c, int protect) {
    // Step 4: whole-code checks.
    if (c.nrows == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "Code must have at least one instruction (e.g. RETURN to return None)");
        return -1;
    }
    // The test covers the code as a whole, in whichever order the two kinds of opcode appear and
    // whether or not one can be reached from the other.
    bool yields = false, tails = false;
    for (Py_ssize_t i = 0; i < c.nrows; i++) {
        yields = yields || is_yielding(c.rows[i].op);
        tails = tails || is_tail_call(c.rows[i].op);
        if (yields && tails) {
            PyErr_SetString(PyExc_ValueError,
                            "code containing yield or yield-from cannot use TAIL_CALL family opcodes");
            return -1;
        }
    }
    c.cpool_list = OwnObj::steal(PyList_New(0));
    c.pool_ids = OwnObj::steal(PyDict_New());
    c.labels = OwnObj::steal(PyDict_New());
    if (!c.cpool_list || !c.pool_ids || !c.labels) return -1;
    // The order matters: this pass sets code_len and the label table, which the operand pass and
    // the emission need.
    if (pass_labels_positions(c) < 0) return -1;
    if (pass_operands(c) < 0) return -1;
    Py_ssize_t pool_len = PyList_GET_SIZE(c.cpool_list.get());
    // intern_const lets a pool reach exactly 65536 entries, since the last index still fits. Such
    // a pool is refused here, so a finished code has at most 65535 constants.
    if (pool_len >= 65536) {
        PyErr_Format(PyExc_RuntimeError, "Constant pool length %zd exceeds 16-bit limit", pool_len);
        return -1;
    }

    // Step 8: layout and allocation.
    uint32_t pos_len = static_cast<uint32_t>(c.pos.len);
    uint32_t extra_len = static_cast<uint32_t>(c.extra_rows.len);
    QelBlockLayout L = qel_code_layout(c.code_len, pos_len, static_cast<uint32_t>(pool_len), extra_len,
                                       c.extent_count);
    size_t allocation;
    unsigned char *block = static_cast<unsigned char *>(qel_code_block_alloc(L.total_unrounded, protect, &allocation));
    if (!block) return -1;
    // Block address and size are recorded straight away, so that from here on a failure leaves the
    // block to the deallocation of the Code.
    code->code = reinterpret_cast<QelOp *>(block);
    code->allocation = allocation;
    code->pos = reinterpret_cast<QelPosition *>(block + L.pos_offset);
    code->cpool = reinterpret_cast<PyObject **>(block + L.cpool_offset);
    code->extra = extra_len ? reinterpret_cast<QelExtra *>(block + L.extra_offset) : nullptr;
    code->extents = c.extent_count ? reinterpret_cast<QelExtentDesc *>(block + L.extent_offset) : nullptr;
    code->top_extent_id = c.extent_count ? reinterpret_cast<uint16_t *>(block + L.top_offset) : nullptr;
    code->code_len = c.code_len;
    code->pos_len = pos_len;
    code->extra_len = extra_len;
    code->extent_len = c.extent_count;

    // The checks read the emitted instructions and not the input rows, so emission comes first.
    // The extents must then be derived before the jump and iteration checks, which look up
    // top_extent_id.
    if (code_emit(code, c) < 0) return -1;
    if (validate_fast_slots(code) < 0) return -1;
    if (derive_extents_fill(code, c.extent_count) < 0) return -1;
    // Both checks index top_extent_id, which is NULL in a code without extents.
    if (code->extent_len) {
        if (validate_jump_locality(code) < 0) return -1;
        if (validate_iter_next_in_foreach(code) < 0) return -1;
    }
    // No old base is passed because the label fields already point into this block. The call
    // writes into the instructions, so it has to come before the block is made read-only.
    qel_code_fill_derived(code, code->code_len, code->extra, nullptr);
    if (protect) {
        // From here a write into the block would fault. The flag set afterwards lives in the Code
        // object, outside the block, and it is set only once the protection is really in place.
        if (mprotect(block, allocation, PROT_READ) != 0) {
            PyErr_SetFromErrno(PyExc_OSError);
            return -1;
        }
        code->flags |= QEL_CODE_PROTECTED;
    }
    return 0;
}

}  // namespace

// Steps 1 to 3, then the rest on the new object.
PyObject *QelCode_New(PyObject *nspec, PyObject *instr, PyObject *name, PyObject *filename, int protect,
                      int cache) {
    PyObject *anon = qel_code_anon_name();
    if (!filename || filename == Py_None) filename = anon;
    if (!name || name == Py_None) name = anon;
    if (!PyUnicode_Check(filename)) {
        PyErr_Format(PyExc_TypeError, "Code filename must be a str, not %R", filename);
        return nullptr;
    }
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "Code name must be a str, not %R", name);
        return nullptr;
    }
    if (!nspec || !QelNamespaceSpec_CheckExact(nspec)) {
        PyErr_Format(PyExc_TypeError, "Code namespace spec must be a NamespaceSpec, not %R",
                     nspec ? nspec : Py_None);
        return nullptr;
    }
    if (!instr) {
        PyErr_SetString(PyExc_TypeError, "Code instructions must be a sequence");
        return nullptr;
    }
    // Holds all temporary storage of the assembly, and its destructor releases it on each return
    // path below, whether the assembly succeeds or fails.
    CodeCollect c;
    if (collect_rows(c, instr) < 0) return nullptr;
    if (count_cache_slots(c, cache) < 0) return nullptr;

    // The slots are part of the object itself, so their number must be known before it can be
    // allocated. This is why the rows are collected and counted first.
    QelCode *code = PyObject_GC_NewVar(QelCode, &QelCodeType, static_cast<Py_ssize_t>(c.cache_slots));
    if (!code) return nullptr;
    // Everything after the header starts zeroed: no block, no lengths, empty
    // slots, so the deallocator can run at any point from here.
    std::memset(reinterpret_cast<char *>(code) + sizeof(PyVarObject), 0,
                offsetof(QelCode, slots) - sizeof(PyVarObject) + c.cache_slots * sizeof(QelCacheSlot));
    // Set before the assembly runs, because code_emit reads this flag to decide whether
    // instructions get slots.
    code->flags = cache ? QEL_CODE_CACHE : 0;
    code->name = Py_NewRef(name);
    code->filename = Py_NewRef(filename);
    code->nspec = reinterpret_cast<QelNamespaceSpec *>(Py_NewRef(nspec));
    code->extras = PyDict_New();
    if (!code->extras || code_instr_init(code, c, protect) < 0) {
        Py_DECREF(code);
        return nullptr;
    }
    // Tracking comes last, so the garbage collector never visits a Code whose pool and block are
    // only partly set up.
    PyObject_GC_Track(code);
    return reinterpret_cast<PyObject *>(code);
}
