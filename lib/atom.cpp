#include "atom.h"

#include <cstdio>
#include <cstring>

#include "owned.h"
#include "utils.h"

using qel::OwnObj;

static_assert(offsetof(QelGensym, atom) == 0, "a gensym must begin with its atom header");
static_assert(offsetof(QelInternedAtom, name) == sizeof(PyObject),
              "an atom's name must follow the object header");

// Spelled name -> symbol or gensym, and name -> keyword. The tables hold their
// keys but not their values: the reference the dictionary takes on a store is
// given up at once, and a dying atom deletes its own entry. So an atom lives
// only as long as something outside the table holds it.
static PyObject *intern_syms = nullptr;
static PyObject *intern_kwds = nullptr;

// The next expansion mark. 0 means not yet seeded; the seed makes it at least
// 1, so start-up seeds it only once per process.
static uint64_t mark_counter = 0;

static PyObject *str_colon = nullptr;
static PyObject *str_rsplit = nullptr;
static PyObject *str_split = nullptr;
static PyObject *str_strip = nullptr;
static PyObject *str_gensym_default = nullptr;

// The interned string in *slot, made first when the slot is empty. The users
// go through this rather than reading the static, so that a call reaching the
// unit after its tear-down still works instead of using a null string.
static PyObject *atom_str(PyObject **slot, const char *text) {
    if (!*slot) *slot = PyUnicode_InternFromString(text);
    return *slot;
}

// The interning table in *slot (borrowed), made when absent for the same
// reason as above: start-up makes both, but atoms may be asked for after a
// tear-down forgot them.
static PyObject *atom_table(PyObject **slot) {
    if (!*slot) *slot = PyDict_New();
    return *slot;
}

// The short name of an atom's type, for its repr ("symbol" for the symbol).
static const char *atom_type_name(PyObject *self) {
    const char *full = Py_TYPE(self)->tp_name;
    const char *dot = std::strrchr(full, '.');
    return dot ? dot + 1 : full;
}

// The exact str an atom is interned under: an exact str itself, a str
// subclass instance copied, anything else through str() (its result copied
// too when that is a str subclass instance). New reference or NULL.
static PyObject *atom_key(PyObject *name) {
    if (PyUnicode_CheckExact(name)) return Py_NewRef(name);
    if (PyUnicode_Check(name)) return PyUnicode_FromObject(name);
    OwnObj text = OwnObj::steal(PyObject_Str(name));
    if (!text) return nullptr;
    if (PyUnicode_CheckExact(text.get())) return text.release();
    return PyUnicode_FromObject(text.get());
}

// Interns name in the table of *table_slot: the atom the table holds under the
// name's key, whatever its type, or a new atom of the given type.
static PyObject *atom_new(PyObject *name, PyObject **table_slot, PyTypeObject *type) {
    if (!name) {
        PyErr_SetString(PyExc_TypeError, "interned atom requires a name");
        return nullptr;
    }
    OwnObj key = OwnObj::steal(atom_key(name));
    if (!key) return nullptr;
    PyObject *table = atom_table(table_slot);
    if (!table) return nullptr;
    PyObject *found = nullptr;
    int present = PyDict_GetItemRef(table, key.get(), &found);
    if (present < 0) return nullptr;
    if (present) return found;
    PyObject *self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    reinterpret_cast<QelInternedAtom *>(self)->name = key.release();
    if (PyDict_SetItem(table, QelAtom_Name(self), self) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    // The table keeps no reference to its value.
    Py_DECREF(self);
    return self;
}

// Deletes a dying atom's entry from its table when the entry is this atom (a
// tear-down may have replaced the table, and a spelling may belong to another
// atom by then). The count is raised to 2 first so that the dictionary's
// release of the value does not start a second deallocation. Runs inside
// tp_dealloc, possibly on a failure path: the pending exception is kept.
static void atom_unintern(PyObject *self, PyObject *table) {
    PyObject *pending = PyErr_GetRaisedException();
    PyObject *name = QelAtom_Name(self);
    PyObject *held = PyDict_GetItemWithError(table, name);
    if (held == self) {
        Py_SET_REFCNT(self, 2);  // no effect on an immortal atom
        if (PyDict_DelItem(table, name) < 0) PyErr_Clear();
    } else if (!held) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

// Shared by the three types: leave the table, then release the fields (a
// gensym's base and marks before its name, which may be the table's key).
static void atom_dealloc(PyObject *self) {
    QelInternedAtom *atom = reinterpret_cast<QelInternedAtom *>(self);
    PyObject *table = Py_IS_TYPE(self, &QelKeywordType) ? intern_kwds : intern_syms;
    if (atom->name && table) atom_unintern(self, table);
    if (QelGensym_Check(self)) {
        QelGensym *g = reinterpret_cast<QelGensym *>(self);
        Py_CLEAR(g->base);
        Py_CLEAR(g->marks);
    }
    Py_CLEAR(atom->name);
    Py_TYPE(self)->tp_free(self);
}

PyObject *QelSymbol_FromString(PyObject *name) {
    return atom_new(name, &intern_syms, &QelSymbolType);
}

PyObject *QelKeyword_FromString(PyObject *name) {
    if (!name) {
        PyErr_SetString(PyExc_TypeError, "keyword requires a name");
        return nullptr;
    }
    OwnObj text = OwnObj::borrow(name);
    if (!PyUnicode_CheckExact(name)) {
        text = OwnObj::steal(PyObject_Str(name));
        if (!text) return nullptr;
    }
    PyObject *colon = atom_str(&str_colon, ":");
    PyObject *strip = atom_str(&str_strip, "strip");
    if (!colon || !strip) return nullptr;
    OwnObj bare = OwnObj::steal(PyObject_CallMethodOneArg(text.get(), strip, colon));
    if (!bare) return nullptr;
    return atom_new(bare.get(), &intern_kwds, &QelKeywordType);
}

uint64_t QelGensym_NextMark() {
    uint64_t mark = mark_counter;
    mark_counter = mark + 1;
    return mark;
}

// Room for "#" and the 16 hex digits of the largest mark.
static constexpr Py_ssize_t kMarkSpellMax = 17;

// The spelled name of base under marks: base's name, then "#%llx" for each
// mark. The buffer is sized from the UTF-8 byte length of the name, which is
// what is copied into it; a name's length in characters would be too small
// for any name outside ASCII. NULL with the host's error when a mark does not
// convert to an unsigned 64-bit value or the name does not encode.
static PyObject *gensym_spell(PyObject *base, PyObject *marks) {
    Py_ssize_t name_len = 0;
    const char *name = PyUnicode_AsUTF8AndSize(QelAtom_Name(base), &name_len);
    if (!name) return nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(marks);
    if (count > (PY_SSIZE_T_MAX - name_len - 1) / kMarkSpellMax) {
        PyErr_NoMemory();
        return nullptr;
    }
    size_t cap = static_cast<size_t>(name_len + kMarkSpellMax * count + 1);
    char small[256];
    char *buf = cap <= sizeof small ? small : static_cast<char *>(PyMem_Malloc(cap));
    if (!buf) {
        PyErr_NoMemory();
        return nullptr;
    }
    std::memcpy(buf, name, static_cast<size_t>(name_len));
    size_t len = static_cast<size_t>(name_len);
    PyObject *result = nullptr;
    for (Py_ssize_t i = 0; i < count; i++) {
        unsigned long long mark = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(marks, i));
        if (mark == static_cast<unsigned long long>(-1) && PyErr_Occurred()) goto done;
        len += static_cast<size_t>(std::snprintf(buf + len, cap - len, "#%llx", mark));
    }
    result = PyUnicode_DecodeUTF8(buf, static_cast<Py_ssize_t>(len), nullptr);
done:
    if (buf != small) PyMem_Free(buf);
    return result;
}

// Interns the gensym of base under marks (a tuple of exact ints). Returns the
// gensym (new reference); or NULL with *taken set and no error when the
// spelling belongs to another atom, the spelling then left in *spelling when
// that is given; or NULL with an error. Without fresh, a live gensym of the
// identical base and equal marks is the answer; with fresh, any holder of the
// spelling counts as taken.
static PyObject *gensym_intern(PyObject *base, PyObject *marks, bool fresh, bool *taken,
                               OwnObj *spelling_out) {
    *taken = false;
    OwnObj spelling = OwnObj::steal(gensym_spell(base, marks));
    if (!spelling) return nullptr;
    PyObject *table = atom_table(&intern_syms);
    if (!table) return nullptr;
    PyObject *found = nullptr;
    int present = PyDict_GetItemRef(table, spelling.get(), &found);
    if (present < 0) return nullptr;
    if (present) {
        OwnObj held = OwnObj::steal(found);
        if (!fresh && QelGensym_Check(found) &&
            reinterpret_cast<QelGensym *>(found)->base == base) {
            int same = PyObject_RichCompareBool(reinterpret_cast<QelGensym *>(found)->marks,
                                                marks, Py_EQ);
            if (same < 0) return nullptr;
            if (same) return held.release();
        }
        *taken = true;
        if (spelling_out) *spelling_out = std::move(spelling);
        return nullptr;
    }
    PyObject *self = QelGensymType.tp_alloc(&QelGensymType, 0);
    if (!self) return nullptr;
    QelGensym *g = reinterpret_cast<QelGensym *>(self);
    g->atom.name = spelling.release();
    g->base = Py_NewRef(base);
    g->marks = Py_NewRef(marks);
    if (PyDict_SetItem(table, g->atom.name, self) < 0) {
        Py_DECREF(self);
        return nullptr;
    }
    // The table keeps no reference to its value.
    Py_DECREF(self);
    return self;
}

// The marks argument of QelGensym_New as a non-empty tuple of exact ints: an
// int stands for a one-element tuple, anything else goes through tuple().
static PyObject *gensym_marks_tuple(PyObject *marks) {
    OwnObj given =
        OwnObj::steal(PyLong_Check(marks) ? PyTuple_Pack(1, marks) : PySequence_Tuple(marks));
    if (!given) return nullptr;
    Py_ssize_t count = PyTuple_GET_SIZE(given.get());
    if (count == 0) {
        PyErr_SetString(PyExc_ValueError, "gensym requires at least one mark");
        return nullptr;
    }
    OwnObj exact = OwnObj::steal(PyTuple_New(count));
    if (!exact) return nullptr;
    for (Py_ssize_t i = 0; i < count; i++) {
        PyObject *item = PyTuple_GET_ITEM(given.get(), i);
        if (!PyLong_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "gensym marks must be ints");
            return nullptr;
        }
        unsigned long long mark = PyLong_AsUnsignedLongLong(item);
        if (mark == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        PyObject *value = PyLong_FromUnsignedLongLong(mark);
        if (!value) return nullptr;
        PyTuple_SET_ITEM(exact.get(), i, value);
    }
    return exact.release();
}

PyObject *QelGensym_New(PyObject *base, PyObject *marks) {
    if (!base || !QelSymbol_CheckExact(base)) {
        PyErr_Format(PyExc_TypeError, "gensym base must be a symbol, not %R",
                     base ? base : Py_None);
        return nullptr;
    }
    if (!marks) {
        PyErr_SetString(PyExc_ValueError, "gensym requires at least one mark");
        return nullptr;
    }
    OwnObj exact = OwnObj::steal(gensym_marks_tuple(marks));
    if (!exact) return nullptr;
    bool taken = false;
    OwnObj spelling;
    PyObject *g = gensym_intern(base, exact.get(), false, &taken, &spelling);
    if (!g && taken) {
        PyErr_Format(PyExc_ValueError, "%R is already interned as another atom", spelling.get());
    }
    return g;
}

PyObject *QelGensym_FromString(PyObject *name, PyObject *predicate) {
    if (!name && !(name = atom_str(&str_gensym_default, "<gensym>"))) return nullptr;
    OwnObj atom = OwnObj::steal(QelSymbol_FromString(name));
    if (!atom) return nullptr;
    // base is borrowed from atom (itself, or the gensym holding it), which is
    // kept until the end.
    PyObject *base = atom.get();
    OwnObj prior;
    if (QelGensym_Check(atom.get())) {
        QelGensym *found = reinterpret_cast<QelGensym *>(atom.get());
        base = found->base;
        prior = OwnObj::borrow(found->marks);
    } else {
        prior = OwnObj::steal(PyTuple_New(0));
        if (!prior) return nullptr;
    }
    Py_ssize_t count = PyTuple_GET_SIZE(prior.get());
    for (;;) {
        OwnObj marks = OwnObj::steal(PyTuple_New(count + 1));
        if (!marks) return nullptr;
        PyObject *mark = PyLong_FromUnsignedLongLong(QelGensym_NextMark());
        if (!mark) return nullptr;
        for (Py_ssize_t i = 0; i < count; i++) {
            PyTuple_SET_ITEM(marks.get(), i, Py_NewRef(PyTuple_GET_ITEM(prior.get(), i)));
        }
        PyTuple_SET_ITEM(marks.get(), count, mark);
        bool taken = false;
        OwnObj g = OwnObj::steal(gensym_intern(base, marks.get(), true, &taken, nullptr));
        if (!g) {
            if (taken) continue;
            return nullptr;
        }
        if (!predicate) return g.release();
        OwnObj verdict = OwnObj::steal(PyObject_CallOneArg(predicate, g.get()));
        if (!verdict) return nullptr;
        int accepted = PyObject_IsTrue(verdict.get());
        if (accepted < 0) return nullptr;
        if (accepted) return g.release();
        // Rejected: releasing g removes it from the table again.
    }
}

// Constructors. The types cannot be subclassed, so the requested type is
// always the constructor's own; the atom comes from the table.

// symbol(name): exactly one positional argument.
static PyObject *symbol_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds)) {
        PyErr_SetString(PyExc_TypeError, "symbol takes no named arguments");
        return nullptr;
    }
    PyObject *name = nullptr;
    if (!PyArg_ParseTuple(args, "O:symbol", &name)) return nullptr;
    return QelSymbol_FromString(name);
}

// keyword(name): exactly one positional argument.
static PyObject *keyword_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    if (kwds && PyDict_GET_SIZE(kwds)) {
        PyErr_SetString(PyExc_TypeError, "keyword takes no named arguments");
        return nullptr;
    }
    PyObject *name = nullptr;
    if (!PyArg_ParseTuple(args, "O:keyword", &name)) return nullptr;
    return QelKeyword_FromString(name);
}

// gensym(name=None, predicate=None, *, marks=None), None standing for an absent
// argument: spells a base under explicit marks, or mints a fresh gensym.
static PyObject *gensym_new(PyTypeObject *, PyObject *args, PyObject *kwds) {
    static const char *const kwlist[] = {"name", "predicate", "marks", nullptr};
    PyObject *name = nullptr, *predicate = nullptr, *marks = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OO$O:gensym", kwlist, &name, &predicate,
                                     &marks)) {
        return nullptr;
    }
    if (name == Py_None) name = nullptr;
    if (predicate == Py_None) predicate = nullptr;
    if (marks == Py_None) marks = nullptr;
    if (!marks) return QelGensym_FromString(name, predicate);
    if (predicate) {
        PyErr_SetString(PyExc_TypeError, "gensym takes no predicate with marks");
        return nullptr;
    }
    if (!name) {
        PyErr_SetString(PyExc_TypeError, "gensym with marks requires a base symbol");
        return nullptr;
    }
    if (!PyUnicode_Check(name)) return QelGensym_New(name, marks);
    OwnObj base = OwnObj::steal(QelSymbol_FromString(name));
    if (!base) return nullptr;
    return QelGensym_New(base.get(), marks);
}

// Protocols shared by the three types.

static PyObject *atom_repr(PyObject *self) {
    return PyUnicode_FromFormat("<%s %R>", atom_type_name(self), QelAtom_Name(self));
}

static PyObject *atom_str_slot(PyObject *self) { return Py_NewRef(QelAtom_Name(self)); }

static Py_ssize_t atom_length(PyObject *self) { return PyUnicode_GET_LENGTH(QelAtom_Name(self)); }

// Calls the str method of that name on the atom's name with the caller's
// arguments and turns each piece into an atom with make. The name is an exact
// str, so the pieces come back as a list of str. A failure releases the
// partial list.
static PyObject *atom_split_with(PyObject *self, PyObject **method_slot, const char *method,
                                 PyObject *(*make)(PyObject *), PyObject *const *args,
                                 Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *method_name = atom_str(method_slot, method);
    if (!method_name) return nullptr;
    OwnObj bound = OwnObj::steal(PyObject_GetAttr(QelAtom_Name(self), method_name));
    if (!bound) return nullptr;
    OwnObj pieces = OwnObj::steal(PyObject_Vectorcall(bound.get(), args, nargs, kwnames));
    if (!pieces) return nullptr;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pieces.get()); i++) {
        PyObject *atom = make(PyList_GET_ITEM(pieces.get(), i));
        if (!atom) return nullptr;
        PyList_SetItem(pieces.get(), i, atom);
    }
    return pieces.release();
}

// Symbol methods (inherited by gensym).

static PyObject *symbol_qel_repr(PyObject *self, PyObject *) {
    return Py_NewRef(QelAtom_Name(self));
}

static PyObject *symbol_split(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                              PyObject *kwnames) {
    return atom_split_with(self, &str_split, "split", QelSymbol_FromString, args, nargs, kwnames);
}

static PyObject *symbol_rsplit(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return atom_split_with(self, &str_rsplit, "rsplit", QelSymbol_FromString, args, nargs,
                           kwnames);
}

static PyObject *atom_get_base(PyObject *self, void *) { return Py_NewRef(self); }

static PyMethodDef symbol_methods[] = {
    {"__qel_repr__", symbol_qel_repr, METH_NOARGS,
     "S.__qel_repr__() -> str\nQelvani-style symbol text (the bare name)."},
    {"split", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(symbol_split)),
     METH_FASTCALL | METH_KEYWORDS, "S.split(sep=None, maxsplit=-1) -> list of symbols"},
    {"rsplit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(symbol_rsplit)),
     METH_FASTCALL | METH_KEYWORDS, "S.rsplit(sep=None, maxsplit=-1) -> list of symbols"},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef symbol_getset[] = {
    {"base", atom_get_base, nullptr, "The atom itself: its spelling carries no marks", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Keyword methods.

static PyObject *keyword_qel_repr(PyObject *self, PyObject *) {
    PyObject *name = QelAtom_Name(self);
    if (PyUnicode_GET_LENGTH(name) == 0) return PyUnicode_FromString("::");
    PyObject *colon = atom_str(&str_colon, ":");
    if (!colon) return nullptr;
    return PyUnicode_Concat(name, colon);
}

static PyObject *keyword_split(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                               PyObject *kwnames) {
    return atom_split_with(self, &str_split, "split", QelKeyword_FromString, args, nargs,
                           kwnames);
}

static PyObject *keyword_rsplit(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                                PyObject *kwnames) {
    return atom_split_with(self, &str_rsplit, "rsplit", QelKeyword_FromString, args, nargs,
                           kwnames);
}

static PyMethodDef keyword_methods[] = {
    {"__qel_repr__", keyword_qel_repr, METH_NOARGS,
     "K.__qel_repr__() -> str\nQelvani-style keyword text (name plus trailing colon)."},
    {"split", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyword_split)),
     METH_FASTCALL | METH_KEYWORDS, "K.split(sep=None, maxsplit=-1) -> list of keywords"},
    {"rsplit", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(keyword_rsplit)),
     METH_FASTCALL | METH_KEYWORDS, "K.rsplit(sep=None, maxsplit=-1) -> list of keywords"},
    {nullptr, nullptr, 0, nullptr},
};

// Gensym methods.

static PyObject *gensym_qel_repr(PyObject *self, PyObject *) {
    return Py_NewRef(QelAtom_Name(reinterpret_cast<QelGensym *>(self)->base));
}

static PyObject *gensym_next_mark(PyObject *, PyObject *) {
    return PyLong_FromUnsignedLongLong(QelGensym_NextMark());
}

static PyObject *gensym_get_base(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<QelGensym *>(self)->base);
}

static PyObject *gensym_get_marks(PyObject *self, void *) {
    return Py_NewRef(reinterpret_cast<QelGensym *>(self)->marks);
}

static PyMethodDef gensym_methods[] = {
    {"__qel_repr__", gensym_qel_repr, METH_NOARGS,
     "G.__qel_repr__() -> str\nQelvani-style symbol text: the base spelling, without marks."},
    {"next_mark", gensym_next_mark, METH_NOARGS | METH_STATIC,
     "gensym.next_mark() -> int\nThe next expansion mark from the process counter."},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef gensym_getset[] = {
    {"base", gensym_get_base, nullptr, "The symbol the gensym spells, without its marks", nullptr},
    {"marks", gensym_get_marks, nullptr,
     "Tuple of the expansions that introduced it, outermost first", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

static PySequenceMethods atom_as_sequence = {
    .sq_length = atom_length,
};

// None of the types sets Py_TPFLAGS_BASETYPE, so host code cannot subclass
// them; the gensym type derives from the symbol type here. Equality and hash
// are the identity ones inherited from object.
PyTypeObject QelSymbolType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.symbol",
    .tp_basicsize = sizeof(QelInternedAtom),
    .tp_dealloc = atom_dealloc,
    .tp_repr = atom_repr,
    .tp_as_sequence = &atom_as_sequence,
    .tp_str = atom_str_slot,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = symbol_methods,
    .tp_getset = symbol_getset,
    .tp_new = symbol_new,
};

PyTypeObject QelKeywordType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.keyword",
    .tp_basicsize = sizeof(QelInternedAtom),
    .tp_dealloc = atom_dealloc,
    .tp_repr = atom_repr,
    .tp_as_sequence = &atom_as_sequence,
    .tp_str = atom_str_slot,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_methods = keyword_methods,
    .tp_getset = symbol_getset,
    .tp_new = keyword_new,
};

PyTypeObject QelGensymType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "qelvani.lib.gensym",
    .tp_basicsize = sizeof(QelGensym),
    .tp_dealloc = atom_dealloc,
    .tp_repr = atom_repr,
    .tp_as_sequence = &atom_as_sequence,
    .tp_str = atom_str_slot,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A symbol scoped by expansion marks: gensym(name=None, predicate=None) mints a "
              "fresh mark, gensym(base, marks=...) spells base under the given marks",
    .tp_methods = gensym_methods,
    .tp_getset = gensym_getset,
    .tp_base = &QelSymbolType,
    .tp_new = gensym_new,
};

// Seeds the mark counter from os.urandom(4): the four bytes as an unsigned
// 32-bit integer in the machine's byte order, plus 1, so that marks start
// between 1 and 2**32 and differ between processes.
static int atom_seed_marks() {
    OwnObj os = OwnObj::steal(PyImport_ImportModule("os"));
    if (!os) return -1;
    OwnObj seed = OwnObj::steal(PyObject_CallMethod(os.get(), "urandom", "i", 4));
    if (!seed) return -1;
    if (!PyBytes_Check(seed.get()) || PyBytes_GET_SIZE(seed.get()) != 4) {
        PyErr_SetString(PyExc_RuntimeError, "os.urandom returned a bad seed");
        return -1;
    }
    uint32_t bits = 0;
    std::memcpy(&bits, PyBytes_AS_STRING(seed.get()), sizeof bits);
    mark_counter = static_cast<uint64_t>(bits) + 1;
    return 0;
}

int qelvani_atom_init(PyObject *module) {
    if (!atom_str(&str_colon, ":") || !atom_str(&str_rsplit, "rsplit") ||
        !atom_str(&str_split, "split") || !atom_str(&str_strip, "strip")) {
        return -1;
    }
    if (!atom_table(&intern_syms) || !atom_table(&intern_kwds)) return -1;
    PyTypeObject *types[] = {&QelSymbolType, &QelKeywordType, &QelGensymType};
    for (PyTypeObject *type : types) {
        if (PyType_Ready(type) < 0) return -1;
    }
    for (PyTypeObject *type : types) {
        if (QelUtils_ReprRegisterBuiltin(type) < 0) return -1;
    }
    for (PyTypeObject *type : types) {
        if (qel_module_add_type(module, type) < 0) return -1;
    }
    if (!atom_str(&str_gensym_default, "<gensym>")) return -1;
    if (mark_counter == 0 && atom_seed_marks() < 0) return -1;
    return 0;
}

// Forgets a table, then releases it with one extra reference given to each
// value first: the dictionary releases a reference of each value it holds,
// which it never owned. Atoms held elsewhere survive and, finding no table
// when they die, only free themselves.
static void atom_table_release(PyObject **slot) {
    PyObject *table = *slot;
    if (!table) return;
    *slot = nullptr;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(table, &pos, &key, &value)) Py_INCREF(value);
    Py_DECREF(table);
}

int qelvani_atom_clear(PyObject *module) {
    atom_table_release(&intern_syms);
    atom_table_release(&intern_kwds);
    Py_CLEAR(str_colon);
    Py_CLEAR(str_rsplit);
    Py_CLEAR(str_split);
    Py_CLEAR(str_strip);
    Py_CLEAR(str_gensym_default);
    return 0;
}
