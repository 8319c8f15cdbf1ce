// Softening: an assembled code back into the assembler's input terms.
// soften() rebuilds the row list with LABEL and POSITION pseudo rows, labels
// named after their target index and pool operands replaced by the objects;
// extra_tuple() gives one extra row in the raw numeric form the assembler
// collects.
#include "bytecode.h"
#include "owned.h"

using qel::OwnObj;

namespace {

// Gives pc a name in the label map unless it has one. 0 or -1.
int soften_label_map_add_pc(PyObject *map, uint32_t pc) {
    // The dict copies nothing from these owners: PyDict_SetItem takes its own references, so key
    // and name drop theirs on return. A pc already present keeps its first name object, so two
    // jumps to 7 share one LABEL_7 string.
    OwnObj key = OwnObj::steal(PyLong_FromUnsignedLong(pc));
    if (!key) return -1;
    int has = PyDict_Contains(map, key.get());
    // PyDict_Contains gives 1, 0 or -1. A found key is success with nothing to do, and -1 leaves
    // its exception set for the caller.
    if (has != 0) return has < 0 ? -1 : 0;
    OwnObj name = OwnObj::steal(PyUnicode_FromFormat("LABEL_%u", pc));
    if (!name) return -1;
    return PyDict_SetItem(map, key.get(), name.get());
}

// The name of pc in the label map, borrowed; RuntimeError when missing.
PyObject *soften_label_name(PyObject *map, uint32_t pc) {
    OwnObj key = OwnObj::steal(PyLong_FromUnsignedLong(pc));
    if (!key) return nullptr;
    // The borrowed result stays alive only as long as the map holds it, so callers that store it
    // take a new reference first.
    PyObject *name = PyDict_GetItemWithError(map, key.get());
    // A null name has two causes: a failed lookup keeps its own exception, and only a plain miss
    // gets the RuntimeError.
    if (!name && !PyErr_Occurred()) PyErr_Format(PyExc_RuntimeError, "label pc %u missing from label map", pc);
    return name;
}

// Jump targets are pointers into the code array, so the subtraction counts instructions, not
// bytes: a target of &c->code[6] gives 6. The pointer must belong to this same code object.
uint32_t target_index(const QelCode *c, const QelOp *target) { return static_cast<uint32_t>(target - c->code); }

// Naming pass: every instruction index that something jumps to.
int soften_name_targets(const QelCode *c, uint32_t n, PyObject *map) {
    // The whole pass runs before any row is emitted, because a backward jump names an instruction
    // that comes earlier than the jump itself. A target equal to n is named too, and soften()
    // places that label after its loop.
    for (uint32_t pc = 0; pc < n; pc++) {
        const QelOp *ins = &c->code[pc];
        // Refusing opcodes from the end barrier upward comes before the style lookup. It also
        // rejects a barrier anywhere but in the last slot, which the caller has already cut off.
        if (ins->op >= QEL_OP_THEEND) {
            PyErr_Format(PyExc_RuntimeError, "invalid opcode %u", static_cast<unsigned>(ins->op));
            return -1;
        }
        int style = qel_opcode_style(ins->op);
        if (style == QEL_STYLE_LABEL) {
            if (soften_label_map_add_pc(map, ins->arg) < 0) return -1;
        } else if (style == QEL_STYLE_EXTRA) {
            // This bound check covers the later pass as well: soften_argument() indexes the same
            // row without testing it again.
            if (ins->arg >= c->extra_len) {
                PyErr_SetString(PyExc_RuntimeError, "EXTRA index out of bounds");
                return -1;
            }
            const QelExtra *row = &c->extra[ins->arg];
            int st[4];
            // The styles of the four fields depend on the opcode and on the number in field 0, so
            // they are worked out per row before any field is read as a pointer or a number.
            qel_code_row_styles(ins->op, row->f[0].imm, st);
            for (int k = 0; k < 4; k++)
                if (st[k] == QEL_STYLE_LABEL && soften_label_map_add_pc(map, target_index(c, row->f[k].target)) < 0)
                    return -1;
        }
    }
    return 0;
}

// The argument of one instruction row, a new reference.
PyObject *soften_argument(const QelCode *c, const QelOp *ins, PyObject *map) {
    // Needs a map already filled by soften_name_targets(). Null means an exception is set, and
    // append_pair() passes that failure on.
    int style = qel_opcode_style(ins->op);
    switch (style) {
        case QEL_STYLE_LABEL:
            return Py_XNewRef(soften_label_name(map, ins->arg));
        case QEL_STYLE_CONST:
        case QEL_STYLE_VAR:
            if (ins->arg >= c->cpool_len) {
                PyErr_Format(PyExc_IndexError, "constant index out of bounds, %u", static_cast<unsigned>(ins->arg));
                return nullptr;
            }
            return Py_NewRef(c->cpool[ins->arg]);
        case QEL_STYLE_EXTRA: {
            const QelExtra *row = &c->extra[ins->arg];
            int st[4];
            qel_code_row_styles(ins->op, row->f[0].imm, st);
            OwnObj t = OwnObj::steal(PyTuple_New(4));
            if (!t) return nullptr;
            for (int k = 0; k < 4; k++) {
                PyObject *v;
                // These fields hold the object itself rather than a pool index, so it goes into
                // the tuple with a new reference and no pool lookup.
                if (st[k] == QEL_STYLE_CONST || st[k] == QEL_STYLE_ATTR || st[k] == QEL_STYLE_VAR)
                    v = Py_NewRef(row->f[k].obj);
                else if (st[k] == QEL_STYLE_LABEL)
                    v = Py_XNewRef(soften_label_name(map, target_index(c, row->f[k].target)));
                else if (st[k] == QEL_STYLE_NOARG)
                    v = PyLong_FromLong(0);
                else
                    v = PyLong_FromUnsignedLong(row->f[k].imm);
                if (!v) return nullptr;
                // PyTuple_SET_ITEM takes over the reference to v. If a later field fails, t frees
                // the partly filled tuple along with the fields already stored.
                PyTuple_SET_ITEM(t.get(), k, v);
            }
            return t.release();
        }
        default:
            return PyLong_FromUnsignedLong(ins->arg);
    }
}

// Appends (a, b) to the list; consumes b.
int append_pair(PyObject *list, long a, PyObject *b_steal) {
    // Taking ownership first means b is released on every path. A null b counts as an error
    // already raised, which lets callers pass a constructor call straight in without checking it.
    OwnObj b = OwnObj::steal(b_steal);
    if (!b) return -1;
    // The "O" format adds its own reference to b, and PyList_Append adds one to the row, so both
    // local owners can let go.
    OwnObj row = OwnObj::steal(Py_BuildValue("(lO)", a, b.get()));
    if (!row) return -1;
    return PyList_Append(list, row.get());
}

}  // namespace

PyObject *qel_code_soften(PyObject *self, PyObject *) {
    const QelCode *c = reinterpret_cast<QelCode *>(self);
    uint32_t n = c->code_len;
    // The end barrier gets no row of its own. With five entries ending in the barrier, n becomes
    // 4, and a jump to the barrier carries the name LABEL_4.
    if (n && c->code[n - 1].op == QEL_OP_THEEND) n--;
    OwnObj out = OwnObj::steal(PyList_New(0));
    if (!out) return nullptr;
    // A code of labels alone has no instruction but its end barrier; the
    // rows name that barrier, since the assembler refuses an empty row list.
    if (n == 0) {
        OwnObj end_name = OwnObj::steal(PyUnicode_FromFormat("LABEL_%u", 0u));
        if (!end_name || append_pair(out.get(), QEL_OP_LABEL, end_name.release()) < 0) return nullptr;
        return out.release();
    }
    OwnObj map = OwnObj::steal(PyDict_New());
    if (!map) return nullptr;
    if (soften_name_targets(c, n, map.get()) < 0) return nullptr;
    // The last position is remembered so that a POSITION row appears only on a change. Positions
    // (3,1), (3,1), (4,1) give rows before instructions 0 and 2 only. Instruction 0 gets one
    // whatever its position, even one equal to these starting values.
    int last_line = -1, last_col = -1;
    for (uint32_t pc = 0; pc < n; pc++) {
        const QelOp *ins = &c->code[pc];
        OwnObj key = OwnObj::steal(PyLong_FromUnsignedLong(pc));
        if (!key) return nullptr;
        PyObject *name = PyDict_GetItemWithError(map.get(), key.get());
        if (!name && PyErr_Occurred()) return nullptr;
        // The label goes ahead of the position and the instruction, so a jump to this index lands
        // before everything emitted for it.
        if (name && append_pair(out.get(), QEL_OP_LABEL, Py_NewRef(name)) < 0) return nullptr;
        int line, col;
        QelCode_GetPosition(self, pc, &line, &col);
        if (pc == 0 || line != last_line || col != last_col) {
            if (append_pair(out.get(), QEL_OP_POSITION, Py_BuildValue("(ii)", line, col)) < 0) return nullptr;
            last_line = line;
            last_col = col;
        }
        if (ins->op > QEL_OP_THEEND) {
            PyErr_Format(PyExc_RuntimeError, "invalid opcode %u", static_cast<unsigned>(ins->op));
            return nullptr;
        }
        // These two opcodes are reserved for the pseudo rows added above; a stored one could not
        // be told apart from them in the list.
        if (ins->op == QEL_OP_LABEL || ins->op == QEL_OP_POSITION) {
            PyErr_SetString(PyExc_RuntimeError, "hardened code must not contain LABEL or POSITION");
            return nullptr;
        }
        if (append_pair(out.get(), ins->op, soften_argument(c, ins, map.get())) < 0) return nullptr;
    }
    // A jump to the end barrier names it; end with that label so that the
    // rows assemble again.
    OwnObj end_key = OwnObj::steal(PyLong_FromUnsignedLong(n));
    if (!end_key) return nullptr;
    PyObject *end_name = PyDict_GetItemWithError(map.get(), end_key.get());
    if (!end_name && PyErr_Occurred()) return nullptr;
    if (end_name && append_pair(out.get(), QEL_OP_LABEL, Py_NewRef(end_name)) < 0) return nullptr;
    return out.release();
}

PyObject *qel_code_extra_tuple(PyObject *self, PyObject *arg) {
    const QelCode *c = reinterpret_cast<QelCode *>(self);
    if (!PyLong_Check(arg)) {
        PyErr_Format(PyExc_TypeError, "Code extra_tuple index must be int, not %R", arg);
        return nullptr;
    }
    Py_ssize_t index;
    if (qel_code_index_arg(arg, "extra", &index) < 0) return nullptr;
    if (index >= static_cast<Py_ssize_t>(c->extra_len)) {
        PyErr_Format(PyExc_IndexError, "Code extra index out of bounds: %zd", index);
        return nullptr;
    }
    uint32_t ri = static_cast<uint32_t>(index);
    // A row does not record how its fields are to be read; that depends on the opcode of the
    // instruction using it. The scan stops at the first instruction whose argument is this row's
    // index.
    const QelOp *owner = nullptr;
    for (uint32_t pc = 0; pc < c->code_len && !owner; pc++)
        if (qel_opcode_style(c->code[pc].op) == QEL_STYLE_EXTRA && c->code[pc].arg == ri) owner = &c->code[pc];
    if (!owner) {
        PyErr_Format(PyExc_RuntimeError, "extra row %u has no owning instruction", ri);
        return nullptr;
    }
    const QelExtra *row = &c->extra[ri];
    int st[4];
    qel_code_row_styles(owner->op, row->f[0].imm, st);
    uint16_t v[4];
    for (int k = 0; k < 4; k++) {
        if (st[k] == QEL_STYLE_CONST || st[k] == QEL_STYLE_ATTR || st[k] == QEL_STYLE_VAR) {
            // The pool index is recovered by object identity, not equality. With a pool of a, b,
            // c, a field holding c gives 2; an object present twice gives its lowest index.
            uint32_t i = 0;
            while (i < c->cpool_len && c->cpool[i] != row->f[k].obj) i++;
            if (i == c->cpool_len) {
                PyErr_Format(PyExc_RuntimeError, "extra row %u field %d is not a pool constant", ri, k);
                return nullptr;
            }
            v[k] = static_cast<uint16_t>(i);
        } else if (st[k] == QEL_STYLE_LABEL) {
            // A label stays a plain instruction index here, where soften_argument() would give its
            // name.
            v[k] = static_cast<uint16_t>(target_index(c, row->f[k].target));
        } else {
            // Fields without an argument also land here and show their stored number, while
            // soften_argument() writes 0 for them.
            v[k] = static_cast<uint16_t>(row->f[k].imm);
        }
    }
    return Py_BuildValue("(IIII)", unsigned(v[0]), unsigned(v[1]), unsigned(v[2]), unsigned(v[3]));
}
