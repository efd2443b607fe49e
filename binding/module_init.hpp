// Multi-phase initialisation shared by every kestrom extension module.
//
// Each extension module holds exactly one module; its PyInit_<name> returns
// module_definition(description). The create step hands back the existing
// module object on every later import; the exec step runs the module's own
// initialise() at most once per process and refuses to initialise a second
// module object.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace kestrom::binding {

struct ModuleDescription {
  const char* full_name;    // dotted name, e.g. "kestrom.serialization.base"
  const char* source_name;  // shown in the traceback entry of a failed init
  const char* doc;
  // Sets up the module's classes, bindings and body. Returns 0, or -1 with
  // an exception set.
  int (*initialise)(PyObject* module);
};

// Returns the module definition object for PyInit_<name>. Must be called once,
// from PyInit_<name>, with a description that lives as long as the process.
PyObject* module_definition(const ModuleDescription& description);

// The module object of this extension, once execution has begun (borrowed).
PyObject* current_module();

// A module-level name of this extension's module, read from its namespace at
// each use (then from the built-ins), as Python code reads a global name, so
// that replacing a module attribute takes effect at the next call. Empty with
// NameError set when neither has it.
Ref module_global(PyObject* name);

}  // namespace kestrom::binding
