/*
 * Holds the error path shared by the table_of_field() instantiations, which then return nullptr.
 */
#include "binding/framework_call.hpp"

namespace kestrom::binding {

void raise_field_is_none(const char* field, const char* operation) {
  PyErr_Format(PyExc_AttributeError, "'%s' is None: cannot call '%s'", field, operation);
}

}  // namespace kestrom::binding
