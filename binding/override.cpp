#include "binding/override.hpp"

#include <algorithm>

#include "binding/native_function.hpp"

namespace kestrom::binding {
namespace {

bool valid_type_version(PyTypeObject* type) {
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

bool is_own_method(PyObject* found, PyObject* own_method) {
  if (found == own_method) {
    return true;
  }
  return PyMethod_Check(found) && PyMethod_GET_FUNCTION(found) == own_method;
}

PY_UINT64_T dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

// The class gives the own method object and is not to be searched again:
// only the instance's attribute dictionary can replace it now, since a method
// object is not a data descriptor. A dictionary in the state (version) it had
// when it was last searched without success is not searched again; dictionary
// versions are unique across all dictionaries of the process.
Lookup instance_attribute(PyObject* self, PyObject* name, PyObject* own_method,
                          OverrideCache& cache, OverrideCall& found) {
  PyObject** dict_slot = _PyObject_GetDictPtr(self);
  if (dict_slot == nullptr || *dict_slot == nullptr) {
    return Lookup::own_body;
  }
  if (dict_version(*dict_slot) == cache.instance_dict_version) {
    return Lookup::own_body;
  }
  // A key's __eq__ run by the look-up may replace the dictionary.
  Ref dict = Ref::borrow(*dict_slot);
  PY_UINT64_T searched_version = dict_version(dict.get());
  PyObject* value = PyDict_GetItemWithError(dict.get(), name);
  if (value == nullptr) {
    if (PyErr_Occurred() != nullptr) {
      return Lookup::failed;
    }
    cache.instance_dict_version = searched_version;
    return Lookup::own_body;
  }
  if (is_own_method(value, own_method)) {
    return Lookup::own_body;
  }
  found.set(Ref::borrow(value), false);
  return Lookup::override_found;
}

void remember(OverrideCache& cache, PyTypeObject* type) {
  // The class look-up above gave the class a valid version tag if it can
  // have one.
  if (valid_type_version(type)) {
    cache.filled = true;
    cache.type_version = type->tp_version_tag;
  }
}

// The interpreter's look-up of a method to call (what its method calls use):
// an unbound function from the class, or the attribute itself.
Lookup full_lookup(PyObject* self, PyObject* name, PyObject* own_method,
                   OverrideCache& cache, OverrideCall& found) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    if (_PyType_Lookup(type, name) == own_method) {  // borrowed; sets no error
      remember(cache, type);
      return instance_attribute(self, name, own_method, cache, found);
    }
  }
  // Something else in the class, or a class with its own __getattribute__
  // or __getattr__ (whose answers cannot be remembered).
  PyObject* method = nullptr;
  int unbound = _PyObject_GetMethod(self, name, &method);
  Ref attribute = Ref::steal(method);
  if (!attribute) {
    return Lookup::failed;
  }
  bool own = unbound ? attribute.get() == own_method : is_own_method(attribute.get(), own_method);
  if (own) {
    return Lookup::own_body;
  }
  found.set(std::move(attribute), unbound != 0);
  return Lookup::override_found;
}

}  // namespace

PyObject* OverrideCall::call_with_room(PyObject** stack, Py_ssize_t nargs) const {
  const size_t offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
  if (takes_self_) {
    return PyObject_Vectorcall(callable_.get(), stack + 1, static_cast<size_t>(nargs + 1) | offset, nullptr);
  }
  return PyObject_Vectorcall(callable_.get(), stack + 2, static_cast<size_t>(nargs) | offset, nullptr);
}

PyObject* OverrideCall::call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) const {
  if (!takes_self_) {
    return PyObject_Vectorcall(callable_.get(), args, static_cast<size_t>(nargs), nullptr);
  }
  constexpr Py_ssize_t small = 8;
  PyObject* on_stack[small];
  PyObject** stack = on_stack;
  if (nargs + 2 > small) {
    stack = static_cast<PyObject**>(PyMem_Malloc(static_cast<size_t>(nargs + 2) * sizeof(PyObject*)));
    if (stack == nullptr) {
      return PyErr_NoMemory();
    }
  }
  stack[0] = nullptr;
  stack[1] = self;
  std::copy(args, args + nargs, stack + 2);
  PyObject* result = call_with_room(stack, nargs);
  if (stack != on_stack) {
    PyMem_Free(stack);
  }
  return result;
}

Lookup find_override(PyObject* self, PyObject* name, PyObject* own_method,
                     OverrideCache& cache, OverrideCall& found) {
  PyTypeObject* type = Py_TYPE(self);
  if (cache.filled && valid_type_version(type) && cache.type_version == type->tp_version_tag) {
    return instance_attribute(self, name, own_method, cache, found);
  }
  return full_lookup(self, name, own_method, cache, found);
}

Lookup find_override(PyObject* self, PyObject* name, PyObject* own_method,
                     OverrideCache& cache, Ref& found) {
  OverrideCall call;
  Lookup outcome = find_override(self, name, own_method, cache, call);
  if (outcome != Lookup::override_found) {
    return outcome;
  }
  if (!call.takes_self()) {
    found = Ref::borrow(call.callable());
    return outcome;
  }
  found = Ref::steal(PyMethod_New(call.callable(), self));
  return found ? outcome : Lookup::failed;
}

int take_own_methods(PyTypeObject* owner, std::initializer_list<VirtualOperation*> operations) {
  for (VirtualOperation* operation : operations) {
    operation->own_method = method_of(owner, *operation->name);
    operation->cache = OverrideCache();
    if (operation->own_method == nullptr) {
      if (PyErr_Occurred() == nullptr) {
        PyErr_Format(PyExc_SystemError, "%s has no method object '%U'", _PyType_Name(owner), *operation->name);
      }
      return -1;
    }
  }
  return 0;
}

}  // namespace kestrom::binding
