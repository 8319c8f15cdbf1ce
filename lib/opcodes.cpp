// The Python face of the opcode metadata: the IntEnums OpStyle, OpCode,
// Operand and Compare, built on the host's enum.IntEnum at start-up from the
// same lists as the C enums, and the attributes of every OpCode member.
#include "opcodes.h"

#include "owned.h"

using qel::OwnObj;

// The four enums, kept from start-up to tear-down. Each is stored only once it
// is complete, so a failed start-up leaves nothing half-built behind.
static PyObject *opstyle_enum = nullptr;
static PyObject *opcode_enum = nullptr;
static PyObject *operand_enum = nullptr;
static PyObject *compare_enum = nullptr;

// The module the enums report as theirs. Without it the functional enum API
// names the importer's module (the import machinery, when the module is being
// imported), and the members cannot be pickled.
static const char enum_module_name[] = "qelvani.lib";

// One member of an enum's mapping.
struct EnumMember {
    const char *name;
    int value;
};

// True when the members' values are 0, 1, 2 ... in order, so that member i
// has value i (the decoration below indexes OpStyle members by style).
template <size_t N>
static constexpr bool members_in_order(const EnumMember (&members)[N]) {
    for (size_t i = 0; i < N; ++i) {
        if (members[i].value != static_cast<int>(i)) return false;
    }
    return true;
}

static constexpr EnumMember opstyle_members[] = {
#define QEL_STYLE_MEMBER(NAME, VALUE) {#NAME, VALUE},
    QEL_OPSTYLE_LIST(QEL_STYLE_MEMBER)
#undef QEL_STYLE_MEMBER
};
static_assert(sizeof(opstyle_members) / sizeof(opstyle_members[0]) == QEL_OPSTYLE_COUNT);
static_assert(members_in_order(opstyle_members));

static constexpr EnumMember operand_members[] = {
#define QEL_OPERAND_MEMBER(NAME, VALUE) {#NAME, VALUE},
    QEL_OPERAND_LIST(QEL_OPERAND_MEMBER)
#undef QEL_OPERAND_MEMBER
};
static_assert(sizeof(operand_members) / sizeof(operand_members[0]) == QEL_OPERAND_COUNT);
static_assert(members_in_order(operand_members));

static constexpr EnumMember compare_members[] = {
#define QEL_COMPARE_MEMBER(NAME, VALUE) {#NAME, VALUE},
    QEL_COMPARE_LIST(QEL_COMPARE_MEMBER)
#undef QEL_COMPARE_MEMBER
};
static_assert(sizeof(compare_members) / sizeof(compare_members[0]) == QEL_COMPARE_COUNT);
static_assert(members_in_order(compare_members));

static constexpr EnumMember opcode_members[] = {
#define QEL_OPCODE(NAME, NUM, STYLE, CACHE, F0, F1, F2, F3) {#NAME, NUM},
#include "opcodes.incl"
};
static_assert(sizeof(opcode_members) / sizeof(opcode_members[0]) == QEL_OPCODE_COUNT);

// Calls enum.IntEnum(name, {member: value, ...}, module="qelvani.lib") and
// returns the new enum class, or NULL with an exception set.
static PyObject *make_int_enum(PyObject *int_enum, const char *name, const EnumMember *members,
                               size_t count) {
    OwnObj mapping = OwnObj::steal(PyDict_New());
    if (!mapping) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        OwnObj value = OwnObj::steal(PyLong_FromLong(members[i].value));
        if (!value) return nullptr;
        if (PyDict_SetItemString(mapping.get(), members[i].name, value.get()) < 0) return nullptr;
    }
    OwnObj args = OwnObj::steal(Py_BuildValue("(sO)", name, mapping.get()));
    if (!args) return nullptr;
    OwnObj kwargs = OwnObj::steal(Py_BuildValue("{ss}", "module", enum_module_name));
    if (!kwargs) return nullptr;
    return PyObject_Call(int_enum, args.get(), kwargs.get());
}

// The member of an enum with the given name, as a new reference.
static PyObject *enum_member(PyObject *enum_cls, const char *name) {
    OwnObj key = OwnObj::steal(PyUnicode_FromString(name));
    if (!key) return nullptr;
    return PyObject_GetItem(enum_cls, key.get());
}

namespace {
// The attributes every OpCode member carries, in the order they are set.
enum OpCodeAttr { ATTR_STYLE, ATTR_EXTRA, ATTR_YIELDS, ATTR_POP, ATTR_PUSH, ATTR_DISCARDABLE, ATTR_COUNT };
}  // namespace

static const char *const opcode_attr_names[ATTR_COUNT] = {"style", "extra", "yields",
                                                           "pop",   "push",  "discardable"};

// The `extra` attribute of opcode op: the four OpStyle members of its schema
// for an EXTRA-style opcode, the empty tuple otherwise.
static PyObject *opcode_extra_attr(int op, const OwnObj *styles) {
    if (opcode_styles[op].style != QEL_STYLE_EXTRA) return PyTuple_New(0);
    QelExtraSchema s = opcode_styles[op].extra;
    return PyTuple_Pack(4, styles[s.f0].get(), styles[s.f1].get(), styles[s.f2].get(),
                        styles[s.f3].get());
}

// The OpCode member of opcode op as a new reference, or None when op is 0,
// the extent-pair lookups' answer for "no such opcode" (NOOP is in no pair).
static PyObject *opcode_member_or_none(PyObject *opcodes, int op) {
    if (op == 0) return Py_NewRef(Py_None);
    return enum_member(opcodes, opcode_names[op]);
}

// Gives every OpCode member, in opcode order, its six attributes: style,
// extra, yields, pop, push and discardable. 0, or -1 with an exception set.
static int decorate_opcodes(PyObject *opcodes, PyObject *styles_enum) {
    OwnObj styles[QEL_OPSTYLE_COUNT];
    for (int s = 0; s < QEL_OPSTYLE_COUNT; ++s) {
        styles[s] = OwnObj::steal(enum_member(styles_enum, opstyle_members[s].name));
        if (!styles[s]) return -1;
    }
    OwnObj attr_names[ATTR_COUNT];
    for (int a = 0; a < ATTR_COUNT; ++a) {
        attr_names[a] = OwnObj::steal(PyUnicode_InternFromString(opcode_attr_names[a]));
        if (!attr_names[a]) return -1;
    }
    for (int op = 0; op < QEL_OPCODE_COUNT; ++op) {
        OwnObj member = OwnObj::steal(enum_member(opcodes, opcode_names[op]));
        if (!member) return -1;
        const ExtentOpPair *opens = qel_extent_pair_for_push(op);
        OwnObj values[ATTR_COUNT];
        values[ATTR_STYLE] = OwnObj::borrow(styles[opcode_styles[op].style].get());
        values[ATTR_EXTRA] = OwnObj::steal(opcode_extra_attr(op, styles));
        values[ATTR_YIELDS] = OwnObj::steal(PyBool_FromLong(qel_opcode_yields(op)));
        values[ATTR_POP] = OwnObj::steal(opcode_member_or_none(opcodes, opens ? opens->pop_op : 0));
        values[ATTR_PUSH] = OwnObj::steal(opcode_member_or_none(opcodes, push_for_pop(op)));
        values[ATTR_DISCARDABLE] = OwnObj::steal(PyBool_FromLong(discardable_for_push(op)));
        for (int a = 0; a < ATTR_COUNT; ++a) {
            if (!values[a]) return -1;
            if (PyObject_SetAttr(member.get(), attr_names[a].get(), values[a].get()) < 0) return -1;
        }
    }
    return 0;
}

// Builds one enum unless it is kept already, then adds it to the module. With
// `styles` (the OpStyle enum) the new enum is the OpCode enum and its members
// are decorated first. The kept static is set only once the enum is complete.
static int publish_enum(PyObject *module, PyObject *int_enum, PyObject **kept, const char *name,
                        const EnumMember *members, size_t count, PyObject *styles = nullptr) {
    if (!*kept) {
        OwnObj made = OwnObj::steal(make_int_enum(int_enum, name, members, count));
        if (!made) return -1;
        if (styles && decorate_opcodes(made.get(), styles) < 0) return -1;
        *kept = made.release();
    }
    return PyModule_AddObjectRef(module, name, *kept);
}

int qel_opcodes_init(PyObject *module) {
    OwnObj enum_mod = OwnObj::steal(PyImport_ImportModule("enum"));
    if (!enum_mod) return -1;
    OwnObj int_enum = OwnObj::steal(PyObject_GetAttrString(enum_mod.get(), "IntEnum"));
    if (!int_enum) return -1;
    // OpStyle comes first: the style and extra attributes of the OpCode
    // members hold OpStyle members.
    if (publish_enum(module, int_enum.get(), &opstyle_enum, "OpStyle", opstyle_members,
                     QEL_OPSTYLE_COUNT) < 0) {
        return -1;
    }
    OwnObj styles = OwnObj::borrow(opstyle_enum);
    if (publish_enum(module, int_enum.get(), &opcode_enum, "OpCode", opcode_members,
                     QEL_OPCODE_COUNT, styles.get()) < 0 ||
        publish_enum(module, int_enum.get(), &operand_enum, "Operand", operand_members,
                     QEL_OPERAND_COUNT) < 0 ||
        publish_enum(module, int_enum.get(), &compare_enum, "Compare", compare_members,
                     QEL_COMPARE_COUNT) < 0) {
        return -1;
    }
    return 0;
}

void qel_opcodes_clear() {
    Py_CLEAR(opcode_enum);
    Py_CLEAR(opstyle_enum);
    Py_CLEAR(operand_enum);
    Py_CLEAR(compare_enum);
}
