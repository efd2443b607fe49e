// Owned references to Python objects.
#pragma once

#include <Python.h>

#include <utility>

namespace kestrom::binding {

// Owns one strong reference (or none). Copying adds a reference; moving
// transfers it; destruction releases it.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (the result of most C API calls).
  static Ref steal(PyObject* object) noexcept { return Ref(object); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(const Ref& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (for returning a new reference).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  void reset() noexcept { Py_CLEAR(object_); }

 private:
  explicit Ref(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// Saves the error indicator on construction and restores it on destruction,
// so that clean-up code may call into the interpreter while an exception is
// being propagated.
class ErrorStash {
 public:
  ErrorStash() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
  ErrorStash(const ErrorStash&) = delete;
  ErrorStash& operator=(const ErrorStash&) = delete;
  ~ErrorStash() { PyErr_Restore(type_, value_, traceback_); }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// `object.<name>()` and `object.<name>(argument)`: the result, or empty with
// the exception set.
inline Ref call_method(PyObject* object, PyObject* name) {
  return Ref::steal(PyObject_CallMethodNoArgs(object, name));
}

inline Ref call_method(PyObject* object, PyObject* name, PyObject* argument) {
  return Ref::steal(PyObject_CallMethodOneArg(object, name, argument));
}

// `loop.create_task(make_coroutine(loop))`, `create_task` being the interned
// name: the method is looked up first, so that a loop that is None fails
// before any coroutine is made. The loop (often an actor's field) is held
// across the calls, which may run Python code that replaces the field. The
// task, or empty with the exception set (`make_coroutine` gives an empty Ref
// with the exception set on failure).
template <typename MakeCoroutine>
Ref create_task_on(PyObject* loop, PyObject* create_task, MakeCoroutine make_coroutine) {
  Ref held_loop = Ref::borrow(loop);
  Ref create = Ref::steal(PyObject_GetAttr(held_loop.get(), create_task));
  Ref coroutine = create ? make_coroutine(held_loop.get()) : Ref();
  return coroutine ? Ref::steal(PyObject_CallOneArg(create.get(), coroutine.get())) : Ref();
}

}  // namespace kestrom::binding
