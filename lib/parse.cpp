// The source stream: characters with line and column for the reader.
//
// The wrapped stream is used only through its read(n), tell() and seek(pos)
// methods. Look-ahead reads one character at a time to find where a scan
// stops, seeks back, and then reads the whole run again in one call, so that
// line and column are updated by the same code that serves plain reads. Every
// operation holds its own reference to the stream while it calls into it,
// because the stream's methods (or a scan test) may re-initialise the object.
#include "parse.h"

#include "owned.h"

using qel::OwnObj;

// Interned method names and the int 1 passed to every one-character read.
static PyObject *parse_str_read = nullptr;
static PyObject *parse_str_seek = nullptr;
static PyObject *parse_str_tell = nullptr;
static PyObject *parse_int_one = nullptr;

// Interns name into *slot unless it is already there.
static int parse_intern(PyObject **slot, const char *name) {
    if (*slot) return 0;
    *slot = PyUnicode_InternFromString(name);
    return *slot ? 0 : -1;
}

// The cached name in *slot (borrowed), made first when the slot is empty.
// Streams outlive a tear-down of the runtime (the owning module may go while
// another module object, or a finaliser, still uses them), so the operations
// fetch their names through here instead of reading statics that the
// tear-down nulled.
static PyObject *parse_name(PyObject **slot, const char *name) {
    return parse_intern(slot, name) < 0 ? nullptr : *slot;
}

// The cached int 1 (borrowed), made first when absent, for the same reason.
static PyObject *parse_one() {
    if (!parse_int_one) parse_int_one = PyLong_FromLong(1);
    return parse_int_one;
}

// The stream of an initialised object (a new reference), or null with
// ValueError for an object that never ran __init__.
static OwnObj bss_require_stream(QelBaseSourceStream *self) {
    if (!self->stream) {
        PyErr_SetString(PyExc_ValueError, "BaseSourceStream is not initialized");
        return OwnObj();
    }
    return OwnObj::borrow(self->stream);
}

// stream.tell() as a signed size. A negative position cannot be sought back
// to, so it is refused with ValueError rather than taken as a failure.
static int bss_tell(PyObject *stream, Py_ssize_t *pos) {
    PyObject *tell = parse_name(&parse_str_tell, "tell");
    if (!tell) return -1;
    OwnObj res = OwnObj::steal(PyObject_CallMethodNoArgs(stream, tell));
    if (!res) return -1;
    Py_ssize_t value = PyLong_AsSsize_t(res.get());
    if (value == -1 && PyErr_Occurred()) return -1;
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "stream.tell() returned a negative position: %zd", value);
        return -1;
    }
    *pos = value;
    return 0;
}

// stream.seek(pos), discarding its result.
static int bss_seek(PyObject *stream, Py_ssize_t pos) {
    PyObject *seek = parse_name(&parse_str_seek, "seek");
    if (!seek) return -1;
    OwnObj arg = OwnObj::steal(PyLong_FromSsize_t(pos));
    if (!arg) return -1;
    OwnObj res = OwnObj::steal(PyObject_CallMethodOneArg(stream, seek, arg.get()));
    return res ? 0 : -1;
}

// stream.read(count), whatever it returns.
static PyObject *bss_read_raw(PyObject *stream, Py_ssize_t count) {
    PyObject *read = parse_name(&parse_str_read, "read");
    if (!read) return nullptr;
    if (count == 1) {
        PyObject *one = parse_one();
        return one ? PyObject_CallMethodOneArg(stream, read, one) : nullptr;
    }
    OwnObj arg = OwnObj::steal(PyLong_FromSsize_t(count));
    if (!arg) return nullptr;
    return PyObject_CallMethodOneArg(stream, read, arg.get());
}

// Advances line and col over text: a line feed starts the next line, a
// carriage return only returns to column 0 (so CR LF is one line break), and
// every other code point moves one column.
static void update_position(QelBaseSourceStream *self, PyObject *text) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    Py_ssize_t line = self->line, col = self->col;
    for (Py_ssize_t i = 0; i < n; i++) {
        Py_UCS4 ch = PyUnicode_READ(kind, data, i);
        if (ch == '\r') {
            col = 0;
        } else if (ch == '\n') {
            line++;
            col = 0;
        } else {
            col++;
        }
    }
    self->line = line;
    self->col = col;
}

// Reads count characters from stream and advances the position over them.
// Line and col change only once the read has succeeded with a str.
static PyObject *bss_read_from(QelBaseSourceStream *self, PyObject *stream, Py_ssize_t count) {
    OwnObj text = OwnObj::steal(bss_read_raw(stream, count));
    if (!text) return nullptr;
    if (!PyUnicode_Check(text.get())) {
        PyErr_SetString(PyExc_TypeError, "stream.read() must return str");
        return nullptr;
    }
    update_position(self, text.get());
    return text.release();
}

PyObject *QelBaseSourceStream_Read(QelBaseSourceStream *self, Py_ssize_t count) {
    OwnObj stream = bss_require_stream(self);
    if (!stream) return nullptr;
    if (count < 1) {
        PyErr_SetString(PyExc_ValueError, "read count must be >= 1");
        return nullptr;
    }
    return bss_read_from(self, stream.get(), count);
}

PyObject *QelBaseSourceStream_Peek(QelBaseSourceStream *self, Py_ssize_t count) {
    OwnObj stream = bss_require_stream(self);
    if (!stream) return nullptr;
    if (count < 1) {
        PyErr_SetString(PyExc_ValueError, "peek count must be >= 1");
        return nullptr;
    }
    Py_ssize_t pos;
    if (bss_tell(stream.get(), &pos) < 0) return nullptr;
    OwnObj text = OwnObj::steal(bss_read_raw(stream.get(), count));
    if (!text) return nullptr;
    if (bss_seek(stream.get(), pos) < 0) return nullptr;
    return text.release();
}

PyObject *QelBaseSourceStream_Position(QelBaseSourceStream *self) {
    return Py_BuildValue("(nn)", self->line, self->col);
}

// One character of read-ahead for a scan (a new reference).
static PyObject *bss_scan_codepoint(PyObject *stream) { return bss_read_raw(stream, 1); }

// The scan shared by the scanning operations: reads ahead one character at a
// time until the test stops or the stream ends, seeks back, and consumes the
// accepted characters with one read. A failing test leaves the stream where
// the read-ahead left it and line and col unchanged.
static PyObject *bss_scan(QelBaseSourceStream *self, bss_scan_stop test, void *context) {
    OwnObj stream = bss_require_stream(self);
    if (!stream) return nullptr;
    Py_ssize_t pos;
    if (bss_tell(stream.get(), &pos) < 0) return nullptr;
    Py_ssize_t n = 0;
    for (;;) {
        OwnObj ch = OwnObj::steal(bss_scan_codepoint(stream.get()));
        if (!ch) return nullptr;
        if (!PyUnicode_Check(ch.get()) || PyUnicode_GET_LENGTH(ch.get()) == 0) break;
        int verdict = test(ch.get(), context);
        if (verdict < 0) return nullptr;
        if (verdict == BSS_SCAN_STOP) break;
        n++;
        if (verdict == BSS_SCAN_TAKE) break;
    }
    if (bss_seek(stream.get(), pos) < 0) return nullptr;
    if (n == 0) return PyUnicode_New(0, 0);
    return bss_read_from(self, stream.get(), n);
}

// A character predicate with its own context, as a scan test's context.
struct bss_pred_context {
    QelCharPredicate pred;
    void *context;
};

// Scan test over a character predicate: STOP where the predicate holds.
static int pred_stop(PyObject *ch, void *context) {
    auto *pc = static_cast<bss_pred_context *>(context);
    return pc->pred(PyUnicode_READ_CHAR(ch, 0), pc->context) ? BSS_SCAN_STOP : BSS_SCAN_GO;
}

// Scan test over a host callable: STOP where testf(ch) is true.
static int testf_stop(PyObject *ch, void *context) {
    OwnObj res = OwnObj::steal(PyObject_CallOneArg(static_cast<PyObject *>(context), ch));
    if (!res) return -1;
    int truth = PyObject_IsTrue(res.get());
    if (truth < 0) return -1;
    return truth ? BSS_SCAN_STOP : BSS_SCAN_GO;
}

// Scan test of readline: the line feed is taken and ends the line.
static int newline_stop(PyObject *ch, void *) {
    Py_UCS4 c = PyUnicode_ReadChar(ch, 0);
    if (c == static_cast<Py_UCS4>(-1) && PyErr_Occurred()) return -1;
    return c == '\n' ? BSS_SCAN_TAKE : BSS_SCAN_GO;
}

// Stops at any code point of the terminators str given as context.
static int chars_predicate(Py_UCS4 ch, void *context) {
    auto *terminators = static_cast<PyObject *>(context);
    Py_ssize_t n = PyUnicode_GET_LENGTH(terminators);
    int kind = PyUnicode_KIND(terminators);
    const void *data = PyUnicode_DATA(terminators);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (PyUnicode_READ(kind, data, i) == ch) return 1;
    }
    return 0;
}

// Stops at anything but tab, line feed, carriage return and space; other
// white space (form feed, vertical tab, Unicode spaces) is not skipped.
static int not_whitespace_predicate(Py_UCS4 ch, void *) {
    return !(ch == '\t' || ch == '\n' || ch == '\r' || ch == ' ');
}

PyObject *QelBaseSourceStream_ReadUntilPred(QelBaseSourceStream *self, QelCharPredicate pred,
                                            void *context) {
    bss_pred_context pc = {pred, context};
    return bss_scan(self, pred_stop, &pc);
}

PyObject *QelBaseSourceStream_ReadUntil(QelBaseSourceStream *self, PyObject *testf) {
    if (!PyCallable_Check(testf)) {
        PyErr_SetString(PyExc_TypeError, "testf must be callable");
        return nullptr;
    }
    OwnObj held = OwnObj::borrow(testf);
    return bss_scan(self, testf_stop, held.get());
}

PyObject *QelBaseSourceStream_ReadUntilChars(QelBaseSourceStream *self, PyObject *terminators) {
    if (!bss_require_stream(self)) return nullptr;
    if (!PyUnicode_Check(terminators)) {
        PyErr_SetString(PyExc_TypeError, "terminators must be str");
        return nullptr;
    }
    OwnObj held = OwnObj::borrow(terminators);
    return QelBaseSourceStream_ReadUntilPred(self, chars_predicate, held.get());
}

PyObject *QelBaseSourceStream_SkipWhitespace(QelBaseSourceStream *self) {
    return QelBaseSourceStream_ReadUntilPred(self, not_whitespace_predicate, nullptr);
}

PyObject *QelBaseSourceStream_New(PyObject *stream, PyObject *filename, Py_ssize_t line,
                                  Py_ssize_t col) {
    if (!stream) {
        PyErr_SetString(PyExc_TypeError, "BaseSourceStream requires a stream");
        return nullptr;
    }
    PyTypeObject *type = &QelBaseSourceStreamType;
    auto *self = reinterpret_cast<QelBaseSourceStream *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->stream = Py_NewRef(stream);
    self->filename = Py_NewRef(filename ? filename : Py_None);
    self->line = line;
    self->col = col;
    return reinterpret_cast<PyObject *>(self);
}

static inline QelBaseSourceStream *as_bss(PyObject *self) {
    return reinterpret_cast<QelBaseSourceStream *>(self);
}

static PyObject *bss_new(PyTypeObject *type, PyObject *, PyObject *) {
    auto *self = reinterpret_cast<QelBaseSourceStream *>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->stream = nullptr;
    self->filename = nullptr;
    self->line = 1;
    self->col = 0;
    return reinterpret_cast<PyObject *>(self);
}

// Initialising again replaces stream and filename. The new values are stored
// before the old ones are released, since releasing may run host code that
// looks at this object.
static int bss_init(PyObject *op, PyObject *args, PyObject *kwds) {
    static const char *kwlist[] = {"stream", "filename", "line", "col", nullptr};
    PyObject *stream = nullptr;
    PyObject *filename = Py_None;
    Py_ssize_t line = 1, col = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|Onn:BaseSourceStream",
                                     const_cast<char **>(kwlist), &stream, &filename, &line,
                                     &col)) {
        return -1;
    }
    QelBaseSourceStream *self = as_bss(op);
    OwnObj old_stream = OwnObj::steal(self->stream);
    OwnObj old_filename = OwnObj::steal(self->filename);
    self->stream = Py_NewRef(stream);
    self->filename = Py_NewRef(filename);
    self->line = line;
    self->col = col;
    return 0;
}

// Untracked before the members go: releasing them may run a collection,
// which must not visit a half-released stream.
static void bss_dealloc(PyObject *op) {
    QelBaseSourceStream *self = as_bss(op);
    PyObject_GC_UnTrack(op);
    Py_CLEAR(self->stream);
    Py_CLEAR(self->filename);
    Py_TYPE(op)->tp_free(op);
}

// The stream and the filename can lead back to this object (a subclass
// instance reading from an object that holds it), so both are visited.
static int bss_traverse(PyObject *op, visitproc visit, void *arg) {
    QelBaseSourceStream *self = as_bss(op);
    Py_VISIT(self->stream);
    Py_VISIT(self->filename);
    return 0;
}

// Breaks a cycle for the collector; a cleared stream reads as uninitialised.
static int bss_clear(PyObject *op) {
    QelBaseSourceStream *self = as_bss(op);
    Py_CLEAR(self->stream);
    Py_CLEAR(self->filename);
    return 0;
}

static PyObject *bss_read(PyObject *self, PyObject *args) {
    Py_ssize_t count = 1;
    if (!PyArg_ParseTuple(args, "|n:read", &count)) return nullptr;
    return QelBaseSourceStream_Read(as_bss(self), count);
}

static PyObject *bss_peek(PyObject *self, PyObject *args) {
    Py_ssize_t count = 1;
    if (!PyArg_ParseTuple(args, "|n:peek", &count)) return nullptr;
    return QelBaseSourceStream_Peek(as_bss(self), count);
}

static PyObject *bss_position(PyObject *self, PyObject *) {
    return QelBaseSourceStream_Position(as_bss(self));
}

static PyObject *bss_read_until(PyObject *self, PyObject *testf) {
    return QelBaseSourceStream_ReadUntil(as_bss(self), testf);
}

static PyObject *bss_read_until_chars(PyObject *self, PyObject *args) {
    PyObject *terminators;
    if (!PyArg_ParseTuple(args, "O:read_until_chars", &terminators)) return nullptr;
    return QelBaseSourceStream_ReadUntilChars(as_bss(self), terminators);
}

static PyObject *bss_skip_whitespace(PyObject *self, PyObject *) {
    return QelBaseSourceStream_SkipWhitespace(as_bss(self));
}

static PyObject *bss_readline(PyObject *self, PyObject *) {
    return bss_scan(as_bss(self), newline_stop, nullptr);
}

static PyObject *bss_mark(PyObject *op, PyObject *) {
    QelBaseSourceStream *self = as_bss(op);
    OwnObj stream = bss_require_stream(self);
    if (!stream) return nullptr;
    Py_ssize_t pos;
    if (bss_tell(stream.get(), &pos) < 0) return nullptr;
    return Py_BuildValue("(nnn)", pos, self->line, self->col);
}

// The checkpoint must be a tuple before the argument parser sees it: given
// anything else the parser reports an internal SystemError, not a usage error.
static PyObject *bss_rewind(PyObject *op, PyObject *checkpoint) {
    QelBaseSourceStream *self = as_bss(op);
    OwnObj stream = bss_require_stream(self);
    if (!stream) return nullptr;
    if (!PyTuple_Check(checkpoint)) {
        PyErr_Format(PyExc_TypeError, "checkpoint must be a tuple, not %.200s",
                     Py_TYPE(checkpoint)->tp_name);
        return nullptr;
    }
    Py_ssize_t pos, line, col;
    if (!PyArg_ParseTuple(checkpoint, "nnn", &pos, &line, &col)) return nullptr;
    if (bss_seek(stream.get(), pos) < 0) return nullptr;
    self->line = line;
    self->col = col;
    Py_RETURN_NONE;
}

static PyObject *bss_get_stream(PyObject *self, void *) {
    PyObject *stream = as_bss(self)->stream;
    return Py_NewRef(stream ? stream : Py_None);
}

static PyObject *bss_get_filename(PyObject *self, void *) {
    PyObject *filename = as_bss(self)->filename;
    return Py_NewRef(filename ? filename : Py_None);
}

static PyObject *bss_get_line(PyObject *self, void *) {
    return PyLong_FromSsize_t(as_bss(self)->line);
}

static PyObject *bss_get_col(PyObject *self, void *) {
    return PyLong_FromSsize_t(as_bss(self)->col);
}

static PyMethodDef bss_methods[] = {
    {"read", bss_read, METH_VARARGS,
     "read(count=1) -> str\nRead count characters from the stream, tracking position."},
    {"peek", bss_peek, METH_VARARGS,
     "peek(count=1) -> str\nPeek at count characters without consuming them."},
    {"position", bss_position, METH_NOARGS,
     "position() -> (line, col)\nGet the current position in the stream."},
    {"read_until", bss_read_until, METH_O,
     "read_until(testf) -> str\nRead until testf(char) returns True.\nThe terminating character "
     "is not consumed."},
    {"read_until_chars", bss_read_until_chars, METH_VARARGS,
     "read_until_chars(terminators) -> str\nRead characters until a terminating character is "
     "found.\nThe terminating character is not consumed."},
    {"skip_whitespace", bss_skip_whitespace, METH_NOARGS,
     "skip_whitespace() -> str\nSkip whitespace characters, returning the skipped text."},
    {"readline", bss_readline, METH_NOARGS,
     "readline() -> str\nRead a line from the stream including the newline."},
    {"mark", bss_mark, METH_NOARGS,
     "mark() -> checkpoint\nCapture an opaque checkpoint of the current stream state."},
    {"rewind", bss_rewind, METH_O,
     "rewind(checkpoint) -> None\nRestore the stream state captured by a prior mark()."},
    {nullptr, nullptr, 0, nullptr},
};

static PyGetSetDef bss_getset[] = {
    {"stream", bss_get_stream, nullptr, "The underlying stream object", nullptr},
    {"filename", bss_get_filename, nullptr, "The filename for error reporting", nullptr},
    {"lin", bss_get_line, nullptr, "The current line number (1-based)", nullptr},
    {"col", bss_get_col, nullptr, "The current column number (0-based)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject QelBaseSourceStreamType = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "BaseSourceStream",
    .tp_basicsize = sizeof(QelBaseSourceStream),
    .tp_dealloc = bss_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Native base class for source stream with position tracking.",
    .tp_traverse = bss_traverse,
    .tp_clear = bss_clear,
    .tp_methods = bss_methods,
    .tp_getset = bss_getset,
    .tp_init = bss_init,
    .tp_alloc = PyType_GenericAlloc,
    .tp_new = bss_new,
    .tp_free = PyObject_GC_Del,
};

int qelvani_parse_init(PyObject *module) {
    if (!PyModule_GetDict(module)) return -1;
    if (parse_intern(&parse_str_read, "read") < 0) return -1;
    if (parse_intern(&parse_str_seek, "seek") < 0) return -1;
    if (parse_intern(&parse_str_tell, "tell") < 0) return -1;
    if (!parse_one()) return -1;
    return qel_module_add_type(module, &QelBaseSourceStreamType, "BaseSourceStream");
}

int qelvani_parse_clear(PyObject *module) {
    Py_CLEAR(parse_str_read);
    Py_CLEAR(parse_str_seek);
    Py_CLEAR(parse_str_tell);
    Py_CLEAR(parse_int_one);
    return 0;
}
