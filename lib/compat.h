// Host compatibility helpers: the host operations the runtime needs in a form
// the host's public interface does not offer directly (the value carried by a
// StopIteration, throwing into and closing host iterators, the awaitable
// iterator of an object and its first step, chained and attribute errors,
// dictionary views). The unit keeps a few plain strings and the host
// coroutine type's `cr_await` getter, captured at start-up.
//
// Inline views of the host's 3.13 object layouts live in compat_313.h.
#pragma once

#include "lib.h"

// The value a StopAsyncIteration (or StopIteration) carries: its first
// argument when its arguments are a non-empty tuple, else its `value`
// attribute, else None (a lookup error is cleared). None for a null
// exception. Always a new reference.
PyObject *qelvani_StopAsyncIteration_value(PyObject *exc);

// A new StopAsyncIteration instance carrying `payload` (None when null),
// returned, not raised; NULL with an exception set on failure.
PyObject *qelvani_StopAsyncIteration_FromValue(PyObject *payload);

// Extends the list with the items of the iterable. 0, or -1 with an exception.
int qelvani_List_Extend(PyObject *list, PyObject *iterable);

// Extends the list in place and returns it (a new reference), or NULL with an
// exception set.
PyObject *qelvani_List_ExtendRet(PyObject *list, PyObject *iterable);

// 1 when the two strings are the same object or compare equal, else 0. When
// the comparison fails (an argument is not a str) its error is left pending
// and the answer is 0.
int qelvani_Unicode_Equal(PyObject *a, PyObject *b);

// Raises AttributeError "'<type name>' object has no attribute '<name>'" with
// its `name` and `obj` attributes set. When building the exception fails, that
// failure's error is pending instead.
void qelvani_Err_SetMissingAttribute(PyObject *obj, PyObject *name);

// Takes the pending exception (a new reference, the indicator left clear), or
// NULL when nothing is pending.
PyObject *qelvani_Err_GetRaisedException(void);

// The dictionary's items() / keys() view: a new reference, or NULL with an
// exception set.
PyObject *qelvani_DictView_Items(PyObject *dict);
PyObject *qelvani_DictView_Keys(PyObject *dict);

// items() for the host's items-view type, keys() for its keys-view type, else
// TypeError "unsupported dict view type".
PyObject *qelvani_DictView_New(PyObject *dict, PyTypeObject *view_type);

// Takes a pending StopIteration or StopAsyncIteration (or a subclass) and
// stores a new reference to its value (its first argument, else its `value`
// attribute, else None) in *out; returns 0. Any other pending error is left
// pending as it was, traceback included; *out is set to null and -1 returned.
// With nothing pending *out is null and -1 is returned with no error set.
int qelvani_FetchStopIterationValue(PyObject **out);

// Calls the iterator's close() when it has one; a missing close is no error.
// 0, or -1 with an exception set (a failed lookup other than AttributeError,
// or a failed call).
int qel_iter_close_or_raise(PyObject *iter);

// Throws the exception instance `exc` into a host iterator. *out starts null.
// A GeneratorExit closes the iterator (qel_iter_close_or_raise) and is then
// raised itself: PYGEN_ERROR. Otherwise the iterator's throw(exc) is called:
// a result is a yielded value (PYGEN_NEXT, stored in *out); a StopIteration,
// or a failure with no error, ends the iterator (PYGEN_RETURN, its value or
// None in *out); another error gives PYGEN_ERROR. An iterator without throw()
// gets `exc` raised (PYGEN_ERROR).
PySendResult qel_iter_throw(PyObject *iter, PyObject *exc, PyObject **out);

// 1 when the host coroutine is currently awaiting something (its cr_await is
// not None), 0 when not, -1 with an exception set on error.
int qel_coro_awaited(PyObject *coro);

// The iterator to drive when awaiting `o` (a new reference), or NULL with an
// exception set: an exact host coroutine itself (RuntimeError "coroutine is
// being awaited already" when it is awaiting something); else the result of
// its type's am_await slot; else an exact host generator whose code has the
// iterable-coroutine flag itself; else the result of calling o.__await__().
PyObject *qel_get_awaitable(PyObject *o);

// Takes the first step of an awaitable: gets its awaitable iterator and sends
// None into it once. Both outputs start null.
// - It returned: the result (a new reference); the outputs stay null.
// - It yielded: NULL with no error set; *iter_out holds the iterator and
//   *yielded_out the yielded value (new references). The caller suspends.
// - It failed: NULL with the error set; the outputs stay null.
PyObject *qel_await_first_step(PyObject *o, PyObject **iter_out, PyObject **yielded_out);

// The host's `list.append` method descriptor, borrowed from the list type,
// which holds it for the interpreter's life; captured at start-up.
extern PyObject *qel_list_append_descr;

// Replaces the pending exception by a new exception of `exc_class` with the
// message formatted as PyErr_Format does; the taken exception becomes both the
// new one's __cause__ and its __context__. Callers call this only while an
// exception is pending. Always returns NULL, the new exception pending.
PyObject *qelvani_Err_FormatFromCause(PyObject *exc_class, const char *format, ...);
