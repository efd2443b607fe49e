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
  }
  return PyErr_Occurred() != nullptr ? -1 : 0;
}

int log_exception(PyObject* log, PyObject* text, PyObject* exception) {
  Ref adapter = Ref::borrow(log);
  auto* table = table_of_field<framework::LoggerAdapterVTable>(adapter.get(), "_log", "exception");
  if (table == nullptr) {
    return -1;
  }
  Ref handled = Ref::borrow(exception);
  PyObject* outer_type = nullptr;
  PyObject* outer_value = nullptr;
  PyObject* outer_traceback = nullptr;
  PyErr_GetExcInfo(&outer_type, &outer_value, &outer_traceback);
  if (PyExceptionInstance_Check(handled.get())) {
    PyObject* traceback = PyException_GetTraceback(handled.get());  // new reference or null
    PyObject* handled_type = reinterpret_cast<PyObject*>(Py_TYPE(handled.get()));
    Py_INCREF(handled_type);
    PyErr_SetExcInfo(handled_type, Ref(handled).release(), traceback);
  }
  table->exception(adapter.get(), text, handled.get(), 0, nullptr);
  int status = PyErr_Occurred() != nullptr ? -1 : 0;
  PyErr_SetExcInfo(outer_type, outer_value, outer_traceback);
  return status;
}

int log_caught_exception(PyObject* log, PyObject* text, AfterLogging after) {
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
  if (log_exception(log, text, caught ? caught.get() : Py_None) < 0) {
    return -1;
  }
  if (after == AfterLogging::raise_again) {
    PyErr_Restore(caught_type.release(), caught.release(), caught_traceback.release());
  }
  return 0;
}

}  // namespace kestrom::binding
