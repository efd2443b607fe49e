#include "binding/actor_log.hpp"

#include "binding/framework_abi.hpp"
#include "binding/framework_call.hpp"
#include "binding/ref.hpp"

namespace kestrom::binding {

namespace {

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "debug";
    case LogLevel::info:
      return "info";
    case LogLevel::warning:
      return "warning";
    case LogLevel::error:
      return "error";
  }
  return "";
}

}  // namespace

PyObject* actor_log(PyObject* actor) { return reinterpret_cast<framework::ComponentObject*>(actor)->_log; }

int log_text(PyObject* log, LogLevel level, PyObject* text) {
  // The adapter is held across the call: a sink may replace the actor's _log.
  Ref adapter = Ref::borrow(log);
  auto* table = table_of_field<framework::LoggerAdapterVTable>(adapter.get(), "_log", level_name(level));
  if (table == nullptr) {
    return -1;
  }
  switch (level) {
    case LogLevel::debug:
      table->debug(adapter.get(), text, 0, nullptr);
      break;
    case LogLevel::info:
      table->info(adapter.get(), text, 0, nullptr);
      break;
    case LogLevel::warning:
      table->warning(adapter.get(), text, 0, nullptr);
      break;
    case LogLevel::error:
      table->error(adapter.get(), text, 0, nullptr);
      break;
  }
  return PyErr_Occurred() != nullptr ? -1 : 0;
}

namespace {

// 1 when the exception's text can be made as the framework makes it
// (format(exception, "")), 0 when that fails with an exception of the
// Exception family (cleared), -1 when it fails otherwise (left set).
int exception_text_can_be_made(PyObject* exception) {
  Ref empty = Ref::steal(PyUnicode_FromString(""));
  Ref text = empty ? Ref::steal(PyObject_Format(exception, empty.get())) : Ref();
  if (text) {
    return 1;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    return -1;
  }
  PyErr_Clear();
  return 0;
}

// "<text>\n<type name>\n<traceback>" for an exception whose own text cannot
// be made: the traceback as the framework writes it, the traceback module
// standing in "<unprintable ...>" for what cannot be printed, without its
// last line, which tells the exception again.
Ref unprintable_exception_text(PyObject* text, PyObject* exception) {
  Ref traceback = Ref::steal(PyException_GetTraceback(exception));
  Ref module = Ref::steal(PyImport_ImportModule("traceback"));
  Ref lines = module ? Ref::steal(PyObject_CallMethod(module.get(), "format_exception", "OOO", Py_TYPE(exception),
                                                      exception, traceback ? traceback.get() : Py_None))
                     : Ref();
  if (!lines) {
    return {};
  }
  Py_ssize_t count = PySequence_Size(lines.get());
  Ref frames = count >= 0 ? Ref::steal(PySequence_GetSlice(lines.get(), 0, count > 0 ? count - 1 : 0)) : Ref();
  Ref empty = frames ? Ref::steal(PyUnicode_FromString("")) : Ref();
  Ref joined = empty ? Ref::steal(PyUnicode_Join(empty.get(), frames.get())) : Ref();
  if (!joined) {
    return {};
  }
  return Ref::steal(PyUnicode_FromFormat("%U\n%s\n%U", text, _PyType_Name(Py_TYPE(exception)), joined.get()));
}

// Logs, at error level, an exception whose own text cannot be made.
int log_unprintable_exception(PyObject* log, PyObject* text, PyObject* exception) {
  auto* table = table_of_field<framework::LoggerAdapterVTable>(log, "_log", "error");
  if (table == nullptr) {
    return -1;
  }
  Ref message = unprintable_exception_text(text, exception);
  if (!message) {
    return -1;
  }
  table->error(log, message.get(), 0, nullptr);
  return PyErr_Occurred() != nullptr ? -1 : 0;
}

// The framework's exception(), with `exception` as the handled exception.
int call_exception(PyObject* log, framework::LoggerAdapterVTable* table, PyObject* text, PyObject* exception) {
  PyObject* outer_type = nullptr;
  PyObject* outer_value = nullptr;
  PyObject* outer_traceback = nullptr;
  PyErr_GetExcInfo(&outer_type, &outer_value, &outer_traceback);
  if (PyExceptionInstance_Check(exception)) {
    PyObject* traceback = PyException_GetTraceback(exception);  // new reference or null
    PyObject* handled_type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(handled_type);
    Py_INCREF(exception);
    PyErr_SetExcInfo(handled_type, exception, traceback);
  }
  table->exception(log, text, exception, 0, nullptr);
  int status = PyErr_Occurred() != nullptr ? -1 : 0;
  PyErr_SetExcInfo(outer_type, outer_value, outer_traceback);
  return status;
}

}  // namespace

int log_exception(PyObject* log, PyObject* text, PyObject* exception) {
  Ref adapter = Ref::borrow(log);
  Ref handled = Ref::borrow(exception);
  auto* table = table_of_field<framework::LoggerAdapterVTable>(adapter.get(), "_log", "exception");
  if (table == nullptr) {
    return -1;
  }
  if (call_exception(adapter.get(), table, text, handled.get()) == 0) {
    return 0;
  }
  // The framework writes the exception's text; when that text cannot be
  // made, the exception is filed under its type name instead of being lost.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || !PyExceptionInstance_Check(handled.get())) {
    return -1;
  }
  PyObject* failure_type = nullptr;
  PyObject* failure = nullptr;
  PyObject* failure_traceback = nullptr;
  PyErr_Fetch(&failure_type, &failure, &failure_traceback);
  int printable = exception_text_can_be_made(handled.get());
  if (printable == 1) {
    // Its text can be made: the log call failed for another reason.
    PyErr_Restore(failure_type, failure, failure_traceback);
    return -1;
  }
  Py_XDECREF(failure_type);
  Py_XDECREF(failure);
  Py_XDECREF(failure_traceback);
  if (printable < 0) {
    return -1;  // what str() raised outside the Exception family stays set
  }
  return log_unprintable_exception(adapter.get(), text, handled.get());
}

int log_caught_exception(PyObject* log, PyObject* text, AfterLogging after) {
  // Held first: normalising the exception may run Python code that
  // replaces the actor's _log.
  Ref adapter = Ref::borrow(log);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  Ref caught_type = Ref::steal(type);
  Ref caught = Ref::steal(value);
  Ref caught_traceback = Ref::steal(traceback);
  if (log_exception(adapter.get(), text, caught ? caught.get() : Py_None) < 0) {
    return -1;
  }
  if (after == AfterLogging::raise_again) {
    PyErr_Restore(caught_type.release(), caught.release(), caught_traceback.release());
  }
  return 0;
}

}  // namespace kestrom::binding
