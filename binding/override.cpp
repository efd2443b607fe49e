#include "binding/override.hpp"

namespace kestrom::binding {
namespace {

PY_UINT64_T instance_dict_version(PyObject* self) {
  PyObject** dict = _PyObject_GetDictPtr(self);
  if (dict == nullptr || *dict == nullptr) {
    return 0;
  }
  return reinterpret_cast<PyDictObject*>(*dict)->ma_version_tag;
}

bool valid_type_version(PyTypeObject* type) {
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
}

bool is_own_method(PyObject* found, PyObject* own_method) {
  if (found == own_method) {
    return true;
  }
  return PyMethod_Check(found) && PyMethod_GET_FUNCTION(found) == own_method;
}

}  // namespace

Lookup find_override(PyObject* self, PyObject* name, PyObject* own_method,
                     OverrideCache& cache, Ref& found) {
  PyTypeObject* type = Py_TYPE(self);
  if (cache.filled && valid_type_version(type) && cache.type_version == type->tp_version_tag &&
      cache.instance_dict_version == instance_dict_version(self)) {
    return Lookup::own_body;
  }
  Ref attribute = Ref::steal(PyObject_GetAttr(self, name));
  if (!attribute) {
    return Lookup::failed;
  }
  if (is_own_method(attribute.get(), own_method)) {
    // The look-up above gave the class a valid version tag if it can have one.
    if (valid_type_version(type)) {
      cache.filled = true;
      cache.type_version = type->tp_version_tag;
      cache.instance_dict_version = instance_dict_version(self);
    }
    return Lookup::own_body;
  }
  found = std::move(attribute);
  return Lookup::override_found;
}

}  // namespace kestrom::binding
