#include "binding/module_init.hpp"

#include <cstdio>
#include <cstring>

#include "binding/ref.hpp"

namespace kestrom::binding {
namespace {

const ModuleDescription* module_description = nullptr;
// The one interpreter this extension serves, recorded at the first create.
PY_INT64_T served_interpreter = -1;
// The initialised (or initialising) module object; a strong reference.
PyObject* module_object = nullptr;
// Whether this initialisation entered the module in sys.modules under its
// full name itself (the import machinery enters it only under the name of
// the ModuleSpec it imports from, which may differ).
bool entered_full_name = false;

constexpr int built_for_major = 3;
constexpr int built_for_minor = 9;

bool check_interpreter() {
  PY_INT64_T current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (served_interpreter == -1) {
    served_interpreter = current;
    return true;
  }
  if (served_interpreter == current) {
    return true;
  }
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be "
                  "loaded into one interpreter per process.");
  return false;
}

// Copies spec.<attribute> to module.<module_attribute> when the spec has it.
int copy_spec_attribute(PyObject* spec, PyObject* module, const char* attribute,
                        const char* module_attribute) {
  Ref value = Ref::steal(PyObject_GetAttrString(spec, attribute));
  if (!value) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      return -1;
    }
    PyErr_Clear();
    return 0;
  }
  if (value.get() == Py_None) {
    return 0;
  }
  return PyObject_SetAttrString(module, module_attribute, value.get());
}

PyObject* create(PyObject* spec, PyModuleDef*) {
  if (!check_interpreter()) {
    return nullptr;
  }
  if (module_object != nullptr) {
    Py_INCREF(module_object);
    return module_object;
  }
  Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
  if (!name) {
    return nullptr;
  }
  Ref module = Ref::steal(PyModule_NewObject(name.get()));
  if (!module) {
    return nullptr;
  }
  if (copy_spec_attribute(spec, module.get(), "loader", "__loader__") < 0 ||
      copy_spec_attribute(spec, module.get(), "origin", "__file__") < 0 ||
      copy_spec_attribute(spec, module.get(), "parent", "__package__") < 0) {
    return nullptr;
  }
  return module.release();
}

int warn_on_version_mismatch() {
  const char* running = Py_GetVersion();
  char built[16];
  std::snprintf(built, sizeof built, "%d.%d", built_for_major, built_for_minor);
  size_t length = std::strlen(built);
  bool same = std::strncmp(running, built, length) == 0 &&
              (running[length] < '0' || running[length] > '9');
  if (same) {
    return 0;
  }
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                          "compile time version %s of module '%.100s' does not "
                          "match runtime version %.20s",
                          built, module_description->full_name, running);
}

int prepare(PyObject* module) {
  PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
  if (builtins == nullptr) {
    return -1;
  }
  Py_INCREF(builtins);
  if (PyModule_AddObject(module, "__builtins__", builtins) < 0) {
    Py_DECREF(builtins);
    return -1;
  }
  if (warn_on_version_mismatch() < 0) {
    return -1;
  }
  if (module_description->doc != nullptr &&
      PyModule_SetDocString(module, module_description->doc) < 0) {
    return -1;
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  Ref full_name = Ref::steal(PyUnicode_FromString(module_description->full_name));
  if (!full_name) {
    return -1;
  }
  PyObject* entered = PyDict_GetItemWithError(modules, full_name.get());  // borrowed
  if (entered != nullptr || PyErr_Occurred() != nullptr) {
    return entered != nullptr ? 0 : -1;
  }
  if (PyDict_SetItem(modules, full_name.get(), module) < 0) {
    return -1;
  }
  entered_full_name = true;
  return 0;
}

// After a failed initialisation: takes the module out of sys.modules under
// its full name if this initialisation put it there. The import machinery
// removes only the entry under the ModuleSpec's name.
void leave_module_registry(PyObject* module) {
  if (!entered_full_name) {
    return;
  }
  entered_full_name = false;
  ErrorStash stash;
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  Ref full_name = Ref::steal(PyUnicode_FromString(module_description->full_name));
  if (full_name && PyDict_GetItemWithError(modules, full_name.get()) == module) {
    PyDict_DelItem(modules, full_name.get());
  }
  if (PyErr_Occurred() != nullptr) {
    PyErr_WriteUnraisable(module);
  }
}

int execute(PyObject* module) {
  if (module_object != nullptr) {
    if (module_object == module) {
      return 0;
    }
    // The message names the module by the last component of its dotted name.
    const char* dot = std::strrchr(module_description->full_name, '.');
    PyErr_Format(PyExc_RuntimeError,
                 "Module '%s' has already been imported. Re-initialisation "
                 "is not supported.",
                 dot != nullptr ? dot + 1 : module_description->full_name);
    return -1;
  }
  Py_INCREF(module);
  module_object = module;
  entered_full_name = false;
  if (prepare(module) == 0 && module_description->initialise(module) == 0) {
    entered_full_name = false;
    return 0;
  }
  char where[256];
  std::snprintf(where, sizeof where, "init %s", module_description->full_name);
  _PyTraceback_Add(where, module_description->source_name, 0);
  leave_module_registry(module);
  Py_CLEAR(module_object);
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&execute)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    nullptr,  // m_name, filled from the description
    nullptr,  // m_doc, set by execute
    0,        // no per-module state: one module per process
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* module_definition(const ModuleDescription& description) {
  module_description = &description;
  module_def.m_name = description.full_name;
  return PyModuleDef_Init(&module_def);
}

PyObject* current_module() { return module_object; }

Ref module_global(PyObject* name) {
  PyObject* module = current_module();
  PyObject* found = module != nullptr ? PyDict_GetItemWithError(PyModule_GetDict(module), name) : nullptr;
  if (found == nullptr && !PyErr_Occurred()) {
    found = PyDict_GetItemWithError(PyEval_GetBuiltins(), name);
  }
  if (found == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return {};
  }
  return Ref::borrow(found);
}

}  // namespace kestrom::binding
