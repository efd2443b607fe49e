/*
 * Runs Python imports from C++ and stores the results as module attributes, leaving the Python
 * exception set whenever a step fails.
 */
#include "binding/module_imports.hpp"

namespace kestrom::binding {

int import_module_into(PyObject* module, const char* module_name) {
  Ref imported = Ref::steal(PyImport_ImportModule(module_name));
  if (!imported) {
    return -1;
  }
  return PyObject_SetAttrString(module, module_name, imported.get());
}

Ref import_name(const char* module_name, const char* name) {
  Ref attribute = Ref::steal(PyUnicode_InternFromString(name));
  Ref from_list = attribute ? Ref::steal(PyList_New(1)) : Ref();
  if (!from_list) {
    return {};
  }
  // PyList_SET_ITEM steals a reference, so the list gets its own copy and `attribute` stays usable
  // for the lookup below.
  PyList_SET_ITEM(from_list.get(), 0, Ref(attribute).release());
  // The non-empty from-list makes this return the module "a.b" itself, not the package "a"; level
  // 0 means absolute, so no globals are needed.
  Ref imported = Ref::steal(PyImport_ImportModuleLevel(module_name, nullptr, nullptr, from_list.get(), 0));
  if (!imported) {
    return {};
  }
  Ref value = Ref::steal(PyObject_GetAttr(imported.get(), attribute.get()));
  // Only a missing attribute becomes ImportError; other exceptions propagate unchanged.
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module_name);
  }
  return value;
}

int import_name_into(PyObject* module, const char* module_name, const char* name) {
  Ref value = import_name(module_name, name);
  if (!value) {
    return -1;
  }
  return PyObject_SetAttrString(module, name, value.get());
}

}  // namespace kestrom::binding
