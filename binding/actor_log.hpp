// Logging through an actor's framework logger adapter (its `_log`).
//
// Every call goes through the adapter's table with the framework's default
// colour and no annotations; `_log` may still be None (an object made with
// __new__), which raises AttributeError instead of calling through None.
#pragma once

#include <Python.h>

namespace kestrom::binding {

// The actor's `_log` (borrowed; may be None).
PyObject* actor_log(PyObject* actor);

enum class LogLevel { debug, info, warning, error };

// Logs `text` at `level` through the adapter `log`. Returns 0, or -1 with
// the exception set.
int log_text(PyObject* log, LogLevel level, PyObject* text);

// Logs `text` with `exception` at exception level through `log`. The
// framework formats the traceback of the exception being handled
// (sys.exc_info()), so `exception` is made the handled one for the duration
// of the call, as an except clause would, and the outer one is put back.
// An exception whose own text cannot be made (its __str__ raises), which the
// framework cannot write, is logged at error level instead as
// "<text>\n<type name>\n<traceback>". Returns 0, or -1 with the log call's
// exception set.
int log_exception(PyObject* log, PyObject* text, PyObject* exception);

enum class AfterLogging { drop, raise_again };

// Logs the exception that is set (normalised, with its traceback) as
// log_exception does and clears it; with raise_again it is set again after
// the log call. Returns 0, or -1 when the log call itself failed: the log
// call's exception is then the one set.
int log_caught_exception(PyObject* log, PyObject* text, AfterLogging after);

}  // namespace kestrom::binding
