// Binding classes, variables and functions of other extension modules, and
// publishing our own virtual tables for native subclasses elsewhere.
//
// Cython-built classes publish their virtual table in the class dictionary
// under "__pyx_vtable__" as an unnamed capsule, and Cython-built modules export
// C variables and functions through the "__pyx_capi__" mapping of capsules
// named after their declared C type or signature. Our classes publish theirs
// the same way, so that the kafka module can derive from the pubsub module's
// class just as the pubsub module derives from the framework's Actor.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace kestrom::binding {

inline constexpr const char* table_key = "__pyx_vtable__";
inline constexpr const char* export_table_name = "__pyx_capi__";

// How an instance size larger than the one we were built against is treated.
enum class SizeRule {
  // We only hold or test instances of the class: a larger size is harmless,
  // so it gives a RuntimeWarning.
  warn_if_larger,
  // We extend the class: our fields follow the base layout, so a larger base
  // would overlap them. A larger size fails like a smaller one.
  exact,
};

// Imports `module_name`, takes its attribute `class_name`, checks that it is
// a class and that its instance size matches `expected_size` under `rule`.
// Returns the class, or an empty Ref with an exception set.
Ref bind_class(const char* module_name, const char* class_name,
               Py_ssize_t expected_size, SizeRule rule);

// The virtual table that `type` publishes in its own dictionary. KeyError
// when it publishes none, ValueError when the entry is not an unnamed
// capsule. Returns nullptr with an exception set on failure.
void* published_table(PyTypeObject* type);

// Publishes `table` for `type` (which must already be readied). The table
// must live as long as the process.
int publish_table(PyTypeObject* type, void* table);

enum class ExportKind { variable, function };

// Imports `module_name` and returns the address that its export table holds
// for `name`, checking that the capsule is named `declaration` (the C type of
// a variable or the C signature of a function, as the exporting build spells
// it). ImportError when the name is not exported, TypeError when the
// declaration differs. Returns nullptr with an exception set on failure.
void* bind_export(const char* module_name, const char* name,
                  const char* declaration, ExportKind kind);

// Readies a native class whose base was bound at run time, publishes its
// virtual table (when `table` is not null) and adds it to `module` under its
// short name. A class is readied once per process: called again for it (a
// retried import after a failed one), it does not ready it again nor take
// another reference to the base, and puts back the flags readying gave it if
// the caller has since overwritten them; it still publishes the table and
// adds the class to the new module.
int ready_class(PyObject* module, PyTypeObject* type, PyTypeObject* base,
                void* table);

}  // namespace kestrom::binding
