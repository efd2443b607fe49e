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

#include <cstddef>
#include <initializer_list>

#include "binding/framework_abi.hpp"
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

// A framework class of a module's list (binding/module_classes.hpp) and, once
// bound, the class (a strong reference, kept for the life of the process)
// and its published table (null for a class declared without one).
struct BoundClass {
  const framework::ClassDescriptor* descriptor;
  PyObject* type;
  void* table;
};

// Binds `bound` (bind_class under `rule`, then its published table where the
// descriptor declares one) and holds the result in it. Returns 0, or -1 with
// an exception set.
int bind_framework_class(BoundClass& bound, SizeRule rule);

// The framework classes one module binds at import, in the order of its
// generated list. A class the module extends is bound when the module sets
// up its own class (with bind_base(), or apart from the list); bind() then
// binds the rest, where a larger size only warns, skipping those bases.
template <std::size_t N>
class FrameworkClasses {
 public:
  constexpr explicit FrameworkClasses(const framework::ClassDescriptor* const (&list)[N]) {
    for (std::size_t index = 0; index < N; ++index) {
      classes_[index] = {list[index], nullptr, nullptr};
    }
  }

  // Binds every class of the list but those in `skip`. Returns 0, or -1
  // with an exception set at the first that fails.
  int bind(std::initializer_list<const framework::ClassDescriptor*> skip = {}) {
    for (BoundClass& bound : classes_) {
      if (!skipped(bound.descriptor, skip) && bind_framework_class(bound, SizeRule::warn_if_larger) < 0) {
        return -1;
      }
    }
    return 0;
  }

  // Binds one class of the list that the module extends (size rule exact).
  int bind_base(const framework::ClassDescriptor& descriptor) {
    BoundClass* bound = find(descriptor);
    if (bound == nullptr) {
      PyErr_Format(PyExc_SystemError, "%s.%s is not in this module's framework classes", descriptor.module,
                   descriptor.name);
      return -1;
    }
    return bind_framework_class(*bound, SizeRule::exact);
  }

  // The bound class of `descriptor` (borrowed: the list holds it), or null
  // before it is bound.
  PyTypeObject* type(const framework::ClassDescriptor& descriptor) const {
    const BoundClass* bound = find(descriptor);
    return bound != nullptr ? reinterpret_cast<PyTypeObject*>(bound->type) : nullptr;
  }

  // The published table of the bound class of `descriptor`, or null.
  template <class Table>
  Table* table(const framework::ClassDescriptor& descriptor) const {
    const BoundClass* bound = find(descriptor);
    return bound != nullptr ? static_cast<Table*>(bound->table) : nullptr;
  }

 private:
  static bool skipped(const framework::ClassDescriptor* descriptor,
                      std::initializer_list<const framework::ClassDescriptor*> skip) {
    for (const framework::ClassDescriptor* entry : skip) {
      if (entry == descriptor) {
        return true;
      }
    }
    return false;
  }

  template <class Self>
  static auto* find_in(Self& self, const framework::ClassDescriptor& descriptor) {
    for (auto& bound : self.classes_) {
      if (bound.descriptor == &descriptor) {
        return &bound;
      }
    }
    return static_cast<decltype(&self.classes_[0])>(nullptr);
  }
  BoundClass* find(const framework::ClassDescriptor& descriptor) { return find_in(*this, descriptor); }
  const BoundClass* find(const framework::ClassDescriptor& descriptor) const { return find_in(*this, descriptor); }

  BoundClass classes_[N] = {};
};

constexpr bool same_text(const char* left, const char* right) {
  while (*left != '\0' && *left == *right) {
    ++left;
    ++right;
  }
  return *left == *right;
}

// True when `list` holds `descriptor`: a module checks at compile time that
// the classes it uses are in its generated list. Compares module and name
// rather than addresses, which not every build (UBSan) folds to constants.
template <std::size_t N>
constexpr bool lists(const framework::ClassDescriptor* const (&list)[N],
                     const framework::ClassDescriptor& descriptor) {
  for (const framework::ClassDescriptor* entry : list) {
    if (same_text(entry->module, descriptor.module) && same_text(entry->name, descriptor.name)) {
      return true;
    }
  }
  return false;
}

// Readies a native class whose base was bound at run time, publishes its
// virtual table (when `table` is not null) and adds it to `module` under its
// short name. A class is readied once per process: called again for it (a
// retried import after a failed one), it does not ready it again nor take
// another reference to the base, and puts back the flags readying gave it if
// the caller has since overwritten them; it still publishes the table and
// adds the class to the new module.
int ready_class(PyObject* module, PyTypeObject* type, PyTypeObject* base,
                void* table);

// The slots of one of our native classes: each can be subclassed in the
// host language and takes part in the collector.
struct ClassSlots {
  const char* doc;
  newfunc new_instance;
  initproc init;  // null: the base's
  traverseproc traverse;
  inquiry clear;
  destructor dealloc;
};

// Sets the flags (default, base type, collected) and `slots` of `type`,
// before ready_class().
void set_class_slots(PyTypeObject* type, const ClassSlots& slots);

}  // namespace kestrom::binding
