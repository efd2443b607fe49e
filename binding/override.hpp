// Override look-up for virtual operations that the host language can see.
//
// Native code calls a virtual operation through the object's table. When the
// object's class was made in Python (a heap type) or gives its instances an
// attribute dictionary, a Python-level attribute may replace the operation:
// the entry then looks its name up on the object and, unless that finds the
// class's own method object, calls what it found instead of its own body.
//
// The look-up follows the interpreter's attribute rules without binding a
// method (as the interpreter's own method calls do): on the no-override path
// it allocates nothing, and a function found on the class is called with
// `self` prepended rather than through a new bound method.
//
//   OverrideCall found;
//   switch (find_override(self, name, own_method, cache, found)) {
//     case Lookup::own_body: break;                      // run the body
//     case Lookup::failed: return nullptr;               // exception set
//     case Lookup::override_found: return found.call(self, obj);
//   }
#pragma once

#include <Python.h>

#include <initializer_list>

#include "binding/ref.hpp"

namespace kestrom::binding {

// Remembers, per operation, the last class (by its version tag) that gives
// the operation's own method object through its attribute look-up, so that
// only the instance's attribute dictionary remains to be searched, and the
// last instance dictionary (by its version) searched without finding the
// name. A miss of either costs a look-up, never an allocation.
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

// What find_override() found: the callable, and whether it was taken from
// the class unbound, so that `self` goes before the arguments.
class OverrideCall {
 public:
  // Calls the override with `args` (borrowed; `self` is prepended where
  // needed). Returns a new reference, or nullptr with an exception set.
  PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t nargs) const;

  template <typename... Args>
  PyObject* call(PyObject* self, Args*... args) const {
    // One spare slot in front lets the callee prepend without copying.
    PyObject* stack[] = {nullptr, self, static_cast<PyObject*>(args)...};
    return call_with_room(stack, sizeof...(Args));
  }

  // The callable found (borrowed), and whether it takes `self` first.
  PyObject* callable() const noexcept { return callable_.get(); }
  bool takes_self() const noexcept { return takes_self_; }

  void set(Ref callable, bool takes_self) noexcept {
    callable_ = std::move(callable);
    takes_self_ = takes_self;
  }

 private:
  // stack[0] is spare, stack[1] is self, then the nargs arguments.
  PyObject* call_with_room(PyObject** stack, Py_ssize_t nargs) const;

  Ref callable_;
  bool takes_self_ = false;
};

// Looks `name` up on `self`. own_body: run the entry's own body (nothing else
// found, or the method object `own_method` itself). override_found: `found`
// holds what to call. failed: an exception is set.
Lookup find_override(PyObject* self, PyObject* name, PyObject* own_method,
                     OverrideCache& cache, OverrideCall& found);

// The same look-up; `found` is a callable that takes only the operation's
// arguments (a function found on the class is bound to `self`, which
// allocates a bound method per call that finds an override).
Lookup find_override(PyObject* self, PyObject* name, PyObject* own_method,
                     OverrideCache& cache, Ref& found);

// A virtual operation that the host language sees, as its table entry
// dispatches it: the operation's interned name, the class's own method
// object (borrowed from the class dictionary, which holds it for the life of
// the process; taken by take_own_methods once the class has its methods) and
// the look-up cache.
struct VirtualOperation {
  PyObject* const* name;
  PyObject* own_method = nullptr;
  OverrideCache cache;
};

// Takes each operation's own method object from `owner`'s dictionary and
// empties its cache. SystemError naming the method when the class lacks it.
// Returns 0, or -1 with an exception set.
int take_own_methods(PyTypeObject* owner, std::initializer_list<VirtualOperation*> operations);

// The dispatch at the top of a table entry: runs the host-language override
// of `operation` with `args` (borrowed) when the object's class defines one.
// False: the caller runs its own body. True: the override ran (`result`
// holds its result, or is empty with the exception set), or the look-up
// itself failed (`result` empty, the exception set).
template <typename... Args>
bool ran_override(PyObject* self, VirtualOperation& operation, Ref& result, Args*... args) {
  if (!may_override(self)) {
    return false;
  }
  OverrideCall found;
  switch (find_override(self, *operation.name, operation.own_method, operation.cache, found)) {
    case Lookup::own_body:
      return false;
    case Lookup::failed:
      result = Ref();
      return true;
    case Lookup::override_found:
      break;
  }
  result = Ref::steal(found.call(self, args...));
  return true;
}

}  // namespace kestrom::binding
