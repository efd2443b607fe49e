// Override look-up for virtual operations that the host language can see.
//
// Native code calls a virtual operation through the object's table. When the
// object's class was made in Python (a heap type) or gives its instances an
// attribute dictionary, a Python-level attribute may replace the operation:
// the entry then looks its name up on the object and, unless that finds the
// class's own method object, calls what it found instead of its own body.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace kestrom::binding {

// Remembers, per operation, that the last object's class and attribute
// dictionary had no override, by their version tags.
struct OverrideCache {
  bool filled = false;
  unsigned int type_version = 0;
  PY_UINT64_T instance_dict_version = 0;
};

// True when the object's class may hold a host-language override at all.
inline bool may_override(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  return type->tp_dictoffset != 0 || PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE);
}

enum class Lookup { own_body, override_found, failed };

// Looks `name` up on `self`. own_body: run the entry's own body (nothing else
// found, or the method object `own_method` itself). override_found: `found`
// holds what to call. failed: an exception is set.
Lookup find_override(PyObject* self, PyObject* name, PyObject* own_method,
                     OverrideCache& cache, Ref& found);

}  // namespace kestrom::binding
