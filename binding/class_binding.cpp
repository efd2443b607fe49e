/*
 * Connects extension modules at the C level in both directions. Inbound, a class is imported, its
 * instance size checked, and its table pointer read from a capsule in the class dictionary; C
 * variables and functions are found by name in a module's capsule mapping and checked against a
 * declaration string. Outbound, a static type has its slots filled, is readied against its base,
 * gets its own table published and is added to a module. The list of readied classes is
 * process-wide state that lets this outbound sequence run again for the same type. Failures are
 * reported through the Python error indicator.
 */
#include "binding/class_binding.hpp"

#include <cstring>
#include <new>
#include <vector>

namespace kestrom::binding {
namespace {

const char* kind_text(ExportKind kind) {
  return kind == ExportKind::variable ? "variable" : "function";
}

// With 64 expected, an actual 56 fails under either rule, while 72 fails under exact and only
// warns under warn_if_larger.
int check_instance_size(const char* module_name, const char* class_name,
                        Py_ssize_t expected, Py_ssize_t actual, SizeRule rule) {
  if (actual == expected) {
    return 0;
  }
  if (actual < expected || rule == SizeRule::exact) {
    PyErr_Format(PyExc_ValueError,
                 "%.200s.%.200s size changed, may indicate binary "
                 "incompatibility. Expected %zd from C header, got %zd from "
                 "PyObject",
                 module_name, class_name, expected, actual);
    return -1;
  }
  // Gives -1 when the warning filters turn this warning into an exception, so a larger size can
  // still make the binding fail.
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 0,
                          "%.200s.%.200s size changed, may indicate binary "
                          "incompatibility. Expected %zd from C header, got "
                          "%zd from PyObject",
                          module_name, class_name, expected, actual);
}

}  // namespace

Ref bind_class(const char* module_name, const char* class_name,
               Py_ssize_t expected_size, SizeRule rule) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) {
    return {};
  }
  Ref found = Ref::steal(PyObject_GetAttrString(module.get(), class_name));
  if (!found) {
    return {};
  }
  // Must come before the cast below, since tp_basicsize can be read only from a real type object.
  if (!PyType_Check(found.get())) {
    PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object",
                 module_name, class_name);
    return {};
  }
  auto* type = reinterpret_cast<PyTypeObject*>(found.get());
  if (check_instance_size(module_name, class_name, expected_size,
                          type->tp_basicsize, rule) < 0) {
    return {};
  }
  return found;
}

int bind_framework_class(BoundClass& bound, SizeRule rule) {
  const framework::ClassDescriptor& descriptor = *bound.descriptor;
  Ref type = bind_class(descriptor.module, descriptor.name, descriptor.basic_size, rule);
  if (!type) {
    return -1;
  }
  void* table = nullptr;
  if (descriptor.has_table) {
    table = published_table(reinterpret_cast<PyTypeObject*>(type.get()));
    if (table == nullptr) {
      return -1;
    }
  }
  // Reached only once both the class and any required table are in hand, so a failed call leaves
  // the previous contents of `bound` as they were. The reference moves from `type` into `bound`,
  // and a class held there earlier is released.
  Py_XSETREF(bound.type, type.release());
  bound.table = table;
  return 0;
}

// Looks in the type's own tp_dict and not along its bases, so a subclass without an entry of its
// own fails instead of yielding its base's table.
void* published_table(PyTypeObject* type) {
  Ref key = Ref::steal(PyUnicode_FromString(table_key));
  if (!key) {
    return nullptr;
  }
  // GetItem rather than GetItemWithError: a missing table is a KeyError.
  Ref capsule = Ref::steal(PyObject_GetItem(type->tp_dict, key.get()));
  if (!capsule) {
    return nullptr;
  }
  // A named capsule or another object fails here with ValueError.
  return PyCapsule_GetPointer(capsule.get(), nullptr);
}

int publish_table(PyTypeObject* type, void* table) {
  // The capsule has no destructor: dropping it from the dictionary does not free the table.
  Ref capsule = Ref::steal(PyCapsule_New(table, nullptr, nullptr));
  if (!capsule) {
    return -1;
  }
  if (PyDict_SetItemString(type->tp_dict, table_key, capsule.get()) < 0) {
    return -1;
  }
  // The entry was written straight into tp_dict, which bypasses the type's attribute setter, so
  // cached lookups have to be invalidated by hand.
  PyType_Modified(type);
  return 0;
}

void* bind_export(const char* module_name, const char* name,
                  const char* declaration, ExportKind kind) {
  Ref module = Ref::steal(PyImport_ImportModule(module_name));
  if (!module) {
    return nullptr;
  }
  Ref exports = Ref::steal(PyObject_GetAttrString(module.get(), export_table_name));
  if (!exports) {
    return nullptr;
  }
  Ref capsule = Ref::steal(PyMapping_GetItemString(exports.get(), name));
  if (!capsule) {
    // Only a missing key is reworded as ImportError; another failure of the lookup keeps its own
    // exception.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) {
      return nullptr;
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %s %.200s",
                 module_name, kind_text(kind), name);
    return nullptr;
  }
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_Format(PyExc_TypeError, "C %s %.200s.%.200s is not exported as a capsule",
                 kind_text(kind), module_name, name);
    return nullptr;
  }
  const char* found = PyCapsule_GetName(capsule.get());
  // The comparison is exact text, so "int (void)" and "int(void)" count as different. An unnamed
  // capsule has a null name, which must be ruled out before strcmp.
  if (found == nullptr || std::strcmp(found, declaration) != 0) {
    PyErr_Format(PyExc_TypeError,
                 "C %s %.200s.%.200s has wrong signature (expected %.500s, got "
                 "%.500s)",
                 kind_text(kind), module_name, name, declaration,
                 found != nullptr ? found : "(none)");
    return nullptr;
  }
  return PyCapsule_GetPointer(capsule.get(), found);
}

namespace {

// The classes this module has readied, with the flags readying left them.
// A class is readied once per process: a retried initialisation (after an
// earlier one failed) finds it here, whatever its caller has since written
// into its slots.
struct ReadiedClass {
  PyTypeObject* type;
  unsigned long flags;
};
std::vector<ReadiedClass> readied_classes;

// The pointer aims into the vector, so it holds only until the next push_back.
ReadiedClass* find_readied(PyTypeObject* type) {
  for (ReadiedClass& readied : readied_classes) {
    if (readied.type == type) {
      return &readied;
    }
  }
  return nullptr;
}

// Callers fill a static type's slots, its flags among them, before each
// ready_class(); on a live type that wipes what readying set. Puts those
// flags back and drops the method caches of the class and its subclasses,
// whose invalidation the wiped version-tag flag would otherwise skip.
void restore_readied_flags(PyTypeObject* type, const ReadiedClass& readied) {
  // The version-tag bit comes and goes as the interpreter uses its method cache, so it is left out
  // of both sides of the comparison.
  if ((type->tp_flags & ~Py_TPFLAGS_VALID_VERSION_TAG) == readied.flags) {
    return;
  }
  type->tp_flags = readied.flags | Py_TPFLAGS_VALID_VERSION_TAG;
  PyType_Modified(type);
}

int ready_once(PyTypeObject* type, PyTypeObject* base) {
  if (ReadiedClass* readied = find_readied(type)) {
    restore_readied_flags(type, *readied);
    return 0;
  }
  // A type that is already ready but not yet listed is only recorded; its base is left alone.
  if (!PyType_HasFeature(type, Py_TPFLAGS_READY)) {
    if (base != nullptr) {
      // The type owns a reference to its base, and tp_base must be set before PyType_Ready, which
      // inherits slots from it.
      Py_INCREF(base);
      type->tp_base = base;
    }
    if (PyType_Ready(type) < 0) {
      return -1;
    }
  }
  // The vector may throw when it grows; the failure is turned into MemoryError here so that
  // callers see only the -1 convention.
  try {
    readied_classes.push_back({type, type->tp_flags & ~Py_TPFLAGS_VALID_VERSION_TAG});
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  }
  return 0;
}

}  // namespace

int ready_class(PyObject* module, PyTypeObject* type, PyTypeObject* base,
                void* table) {
  // A class readied by an earlier, failed initialisation stays readied.
  if (ready_once(type, base) < 0) {
    return -1;
  }
  if (table != nullptr && publish_table(type, table) < 0) {
    return -1;
  }
  // A tp_name of "pkg.mod.Name" is added as "Name"; a name without a dot is used whole.
  const char* dot = std::strrchr(type->tp_name, '.');
  const char* short_name = dot != nullptr ? dot + 1 : type->tp_name;
  // PyModule_AddObject takes over this reference only on success, hence the release on the failure
  // path.
  Py_INCREF(type);
  if (PyModule_AddObject(module, short_name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

void set_class_slots(PyTypeObject* type, const ClassSlots& slots) {
  // Assigns the whole flags word, which also drops the bits PyType_Ready set on a type already in
  // use; ready_class() must follow to put them back.
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  type->tp_doc = slots.doc;
  type->tp_new = slots.new_instance;
  // Leaving tp_init untouched when there is none lets PyType_Ready inherit the base's initialiser.
  if (slots.init != nullptr) {
    type->tp_init = slots.init;
  }
  type->tp_traverse = slots.traverse;
  type->tp_clear = slots.clear;
  type->tp_dealloc = slots.dealloc;
}

}  // namespace kestrom::binding
