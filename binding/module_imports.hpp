// The imports of a module body, bound as attributes of our module.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace kestrom::binding {

// `import <module_name>` for a top-level module, bound under its name.
// Returns 0, or -1 with an exception set.
int import_module_into(PyObject* module, const char* module_name);

// `from <module_name> import <name>`: the module is imported with `name` in
// its from-list, as the interpreter's from-import does (so a submodule of
// that name is imported too), and the name is taken from it. ImportError
// "cannot import name ..." when the module has no such attribute.
Ref import_name(const char* module_name, const char* name);

// import_name(), bound in `module` under `name`. Returns 0, or -1 with an
// exception set.
int import_name_into(PyObject* module, const char* module_name, const char* name);

}  // namespace kestrom::binding
