// C++20 coroutines exposed to Python as coroutine objects.
//
// A body is a C++ coroutine returning `Coroutine`. It waits on Python
// awaitables with `co_await await_object(...)` and finishes with
// `co_return <Ref>`; an empty Ref means "failed with the Python exception
// currently set". make_python_coroutine() wraps a body in a Python object of
// type kestrom.coroutine that implements the coroutine protocol (send, throw,
// close, __await__), so asyncio can run it as a task or it can be awaited from
// Python code:
//
//   Coroutine fetch_body(PyObject* self, Ref request) {
//     Ref reply = co_await await_object(
//         Ref::steal(PyObject_CallMethod(self, "send_request", "O", request.get())));
//     if (!reply) {
//       if (!PyErr_ExceptionMatches(PyExc_TimeoutError)) co_return Ref();
//       PyErr_Clear();
//       reply = Ref::borrow(Py_None);
//     }
//     co_return Ref::steal(PyObject_CallMethod(self, "decode", "O", reply.get()));
//   }
//   ... return make_python_coroutine(fetch_body(self, Ref::borrow(arg)).holding(self),
//                                    name, qualname);
//
// Rules for bodies:
// - Parameters are copied into the coroutine frame: take owned objects as
//   `Ref` by value, never by reference. A borrowed `PyObject*` parameter is
//   only safe for the object passed to holding(), which the frame keeps alive
//   until the destructors of its parameters and locals have run.
// - The garbage collector cannot see into the C++ frame, so references held
//   by frame locals are invisible to it and a reference cycle through them is
//   never collected. Keep long-lived objects on the `self` object the body
//   works for (whose type traverses them) and pass that object to holding():
//   it is then reported to the collector and outlives every frame local.
// - An exception is set exactly when an await yields an empty Ref; clear it
//   before going on, or co_return Ref() to propagate it.
// - Bodies run with the GIL held; the frame is allocated with PyMem_Malloc.
//   A C++ exception escaping the body fails the coroutine with MemoryError
//   (std::bad_alloc) or RuntimeError (anything else).
//
// Dropping an unfinished coroutine does what the interpreter does for an
// `async def` one: a coroutine never started gives the RuntimeWarning
// "coroutine '<qualname>' was never awaited"; a suspended one is closed, as by
// close() (the awaited iterator is closed, then GeneratorExit is raised at the
// body's suspension point; a body that awaits again is reported as
// unraisable "coroutine ignored GeneratorExit"). Then the frame is destroyed:
// the destructors of its locals run with the error indicator saved and
// restored. This happens in the type's finalizer, so a coroutine that is
// garbage in a reference cycle loses its frame before the collector clears the
// other objects of the cycle: destructors still find the held object intact.
//
// As for `async def`: a coroutine that another awaiter is driving cannot be
// awaited again ("coroutine is being awaited already"), and coroutines driving
// one another deeper than the recursion limit raise RecursionError.
//
// The type is readied lazily on first use; nothing needs to be called from a
// module's init. Extension modules that hand coroutines to asyncio call
// register_coroutine_type_with_abc() from their exec slot.
#pragma once

#include <Python.h>

#include <coroutine>
#include <cstddef>

#include "binding/ref.hpp"

namespace kestrom::binding {

class Awaiter;

namespace detail {

// What the bridge and a suspended body exchange. Only coroutine.cpp uses it.
struct CoroutineState {
  Ref result;    // the co_return value; empty: failed with the exception set
  Ref awaiting;  // iterator of the awaitable the body is suspended on
  Ref sent;      // value (or nothing, with an exception set) for the await being resumed
  Ref held;      // object kept alive for the frame's lifetime (Coroutine::holding)
};

}  // namespace detail

// Return type of a coroutine body. Owns the frame until it is handed to
// make_python_coroutine(); a body that was never handed over is destroyed
// without running.
class [[nodiscard]] Coroutine {
 public:
  class promise_type;
  using Handle = std::coroutine_handle<promise_type>;

  Coroutine() noexcept = default;
  Coroutine(Coroutine&& other) noexcept;
  Coroutine& operator=(Coroutine&& other) noexcept;
  ~Coroutine();

  // False when the frame could not be allocated (MemoryError is set).
  explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

  // Keeps `object` alive until the frame is destroyed and reports it to the
  // garbage collector as referenced by the coroutine, so the body may use it
  // as a borrowed pointer (typically the `self` the body works for). Returns
  // the body by value, so `auto&& body = f(...).holding(self);` is safe.
  Coroutine holding(PyObject* object) && noexcept;

  // Gives up ownership of the frame.
  Handle release() noexcept;

 private:
  explicit Coroutine(Handle handle) noexcept : handle_(handle) {}
  Handle handle_;
};

class Coroutine::promise_type {
 public:
  // Frames come from the Python allocator. On failure the body call returns
  // an empty Coroutine with MemoryError set.
  static void* operator new(std::size_t size) noexcept;
  static void operator delete(void* frame, std::size_t size) noexcept;
  static Coroutine get_return_object_on_allocation_failure() noexcept { return Coroutine(); }

  Coroutine get_return_object() noexcept { return Coroutine(Handle::from_promise(*this)); }
  std::suspend_always initial_suspend() const noexcept { return {}; }
  std::suspend_always final_suspend() const noexcept { return {}; }
  void return_value(Ref result) noexcept { state_.result = std::move(result); }
  void unhandled_exception() noexcept;

  // Bodies may only await what await_object() returns.
  Awaiter await_transform(Awaiter&& awaiter) noexcept;
  template <typename T>
  void await_transform(T&&) = delete;

  detail::CoroutineState& state() noexcept { return state_; }

 private:
  detail::CoroutineState state_;
};

// `co_await await_object(x)` inside a body: waits for the Python awaitable
// `x` the way `await x` does, yielding its result, or an empty Ref with the
// exception set when the awaitable failed, when `x` cannot be awaited, or when
// an exception (e.g. asyncio.CancelledError) was thrown into the coroutine
// while it waited. Passing an empty Ref (a failed call) fails the await at
// once with the exception already set.
class Awaiter {
 public:
  explicit Awaiter(Ref awaitable) noexcept : awaitable_(std::move(awaitable)) {}
  Awaiter(Awaiter&&) noexcept = default;
  Awaiter& operator=(Awaiter&&) = delete;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(Coroutine::Handle body) noexcept;
  Ref await_resume() noexcept;

 private:
  Ref awaitable_;
  detail::CoroutineState* state_ = nullptr;
};

inline Awaiter Coroutine::promise_type::await_transform(Awaiter&& awaiter) noexcept { return std::move(awaiter); }

inline Awaiter await_object(Ref awaitable) noexcept { return Awaiter(std::move(awaitable)); }
// Borrows `awaitable`; wrap new references in Ref::steal() instead.
inline Awaiter await_object(PyObject* awaitable) noexcept { return Awaiter(Ref::borrow(awaitable)); }

// Wraps `body` in a new kestrom.coroutine object (new reference), or returns
// NULL with an exception set; `body` is consumed either way. `name` must be
// a str; `qualname` may be NULL to reuse `name`. Both are borrowed.
PyObject* make_python_coroutine(Coroutine&& body, PyObject* name, PyObject* qualname);

// The kestrom.coroutine type (borrowed), readied on first call, or NULL with
// an exception set.
PyTypeObject* coroutine_type() noexcept;

// Registers kestrom.coroutine as a virtual subclass of
// collections.abc.Coroutine. A failure is reported as a RuntimeWarning and
// 0 is returned; -1 (with the exception set) only if the warning is an error.
int register_coroutine_type_with_abc();

}  // namespace kestrom::binding
