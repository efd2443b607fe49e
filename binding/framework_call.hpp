// Calls into framework objects held in fields that may still be None.
//
// Framework fields such as an actor's `_msgbus` (None until the actor is
// registered) or `_log` (None on an object made with __new__) are typed
// references in the framework's layout. Calling through the table of None
// would read garbage, so every table call on such a field goes through
// table_of_field(), which raises AttributeError instead.
#pragma once

#include <Python.h>

#include "binding/framework_abi.hpp"

namespace kestrom::binding {

// Raises AttributeError("'<field>' is None: cannot call '<operation>'").
void raise_field_is_none(const char* field, const char* operation);

// The table of the object held in a field, or nullptr with AttributeError set
// when the field is None (or empty).
template <class Table>
Table* table_of_field(PyObject* value, const char* field, const char* operation) {
  if (value == nullptr || value == Py_None) {
    raise_field_is_none(field, operation);
    return nullptr;
  }
  return framework::table_of<Table>(value);
}

}  // namespace kestrom::binding
