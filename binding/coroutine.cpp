// The Python side of C++ coroutine bodies: kestrom.coroutine objects.
//
// A kestrom.coroutine drives its body the way CPython drives an `async def`
// frame. The body runs until it suspends in `co_await await_object(x)`; the
// awaiter stores x's iterator in the frame's CoroutineState and the object
// takes its first step at once, as `await` does. While that iterator yields,
// send() and throw() are forwarded to it and its values go out to the caller
// (the asyncio task); when it stops, the body is resumed with the result, or
// with the exception set.
#include "binding/coroutine.hpp"

#include <cstddef>
#include <exception>
#include <new>
#include <utility>

namespace kestrom::binding {

// ---------------------------------------------------------------------------
// Frame side: Coroutine, its promise, and the awaiter.

Coroutine::Coroutine(Coroutine&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Coroutine& Coroutine::operator=(Coroutine&& other) noexcept {
  if (this != &other) {
    Coroutine old(std::move(*this));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// The held object is released only after the frame: the destructors of the
// body's parameters and locals, which run as the frame goes, may still use
// it (a parameter that borrows `self`, say).
namespace {

void destroy_keeping_held(Coroutine::Handle frame) {
  Ref held = std::move(frame.promise().state().held);
  frame.destroy();
}

}  // namespace

Coroutine::~Coroutine() {
  if (handle_) {
    ErrorStash stash;
    destroy_keeping_held(handle_);
  }
}

Coroutine Coroutine::holding(PyObject* object) && noexcept {
  if (handle_) handle_.promise().state().held = Ref::borrow(object);
  return std::move(*this);
}

Coroutine::Handle Coroutine::release() noexcept { return std::exchange(handle_, nullptr); }

void* Coroutine::promise_type::operator new(std::size_t size) noexcept {
  void* frame = PyMem_Malloc(size);
  if (frame == nullptr) PyErr_NoMemory();
  return frame;
}

void Coroutine::promise_type::operator delete(void* frame, std::size_t) noexcept { PyMem_Free(frame); }

void Coroutine::promise_type::unhandled_exception() noexcept {
  state_.result.reset();
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in a coroutine body");
  }
}

namespace {

// A new reference to `object` (Py_NewRef arrived only in 3.10).
PyObject* new_ref(PyObject* object) {
  Py_INCREF(object);
  return object;
}

bool is_native_coroutine(PyObject* object) {
  if (PyCoro_CheckExact(object)) return true;
  if (!PyGen_CheckExact(object)) return false;
  // A generator decorated with types.coroutine.
  PyObject* code = reinterpret_cast<PyGenObject*>(object)->gi_code;
  return (reinterpret_cast<PyCodeObject*>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
}

// True when the native coroutine `coroutine` is suspended in an await of its
// own (the interpreter's test before it awaits a coroutine).
int native_coroutine_is_awaiting(PyObject* coroutine) {
  static PyObject* cr_await = nullptr;  // held for the life of the process
  if (cr_await == nullptr) {
    cr_await = PyUnicode_InternFromString("cr_await");
    if (cr_await == nullptr) return -1;
  }
  Ref awaiting = Ref::steal(PyObject_GetAttr(coroutine, cr_await));
  if (!awaiting) return -1;
  return awaiting.get() != Py_None;
}

// The iterator `await awaitable` would drive, with the same checks and
// messages as the interpreter's own.
Ref awaitable_iterator(PyObject* awaitable) {
  if (PyCoro_CheckExact(awaitable)) {
    int awaiting = native_coroutine_is_awaiting(awaitable);
    if (awaiting < 0) return Ref();
    if (awaiting) {
      PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
      return Ref();
    }
  }
  if (is_native_coroutine(awaitable)) return Ref::borrow(awaitable);
  PyAsyncMethods* async = Py_TYPE(awaitable)->tp_as_async;
  unaryfunc get_iterator = async != nullptr ? async->am_await : nullptr;
  if (get_iterator == nullptr) {
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                 Py_TYPE(awaitable)->tp_name);
    return Ref();
  }
  Ref iterator = Ref::steal(get_iterator(awaitable));
  if (!iterator) return Ref();
  if (is_native_coroutine(iterator.get())) {
    PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
    return Ref();
  }
  if (!PyIter_Check(iterator.get())) {
    PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                 Py_TYPE(iterator.get())->tp_name);
    return Ref();
  }
  return iterator;
}

}  // namespace

// Returning false resumes the body at once: the await has failed.
bool Awaiter::await_suspend(Coroutine::Handle body) noexcept {
  state_ = &body.promise().state();
  state_->sent.reset();  // what started the body is not this await's result
  Ref awaitable = std::move(awaitable_);
  if (!awaitable) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "await_object() got NULL without an exception set");
    }
    return false;
  }
  if (PyErr_Occurred()) return false;
  state_->awaiting = awaitable_iterator(awaitable.get());
  return static_cast<bool>(state_->awaiting);
}

Ref Awaiter::await_resume() noexcept { return std::move(state_->sent); }

// ---------------------------------------------------------------------------
// Python side: the kestrom.coroutine type.

namespace {

struct CoroutineObject {
  PyObject_HEAD
  Coroutine::Handle frame;  // empty once the body has finished or been destroyed
  PyObject* name;
  PyObject* qualname;
  PyObject* weakreflist;
  bool started;
  bool running;
};

// Method names looked up on awaited iterators, interned once.
struct MethodNames {
  PyObject* send = nullptr;
  PyObject* throw_ = nullptr;
  PyObject* close = nullptr;
};
MethodNames method_names;

CoroutineObject* as_coroutine(PyObject* object) { return reinterpret_cast<CoroutineObject*>(object); }

detail::CoroutineState& state_of(CoroutineObject* self) { return self->frame.promise().state(); }

// Marks the coroutine as executing for the lifetime of the scope, and keeps
// it alive meanwhile even if the code it runs drops the caller's reference.
class RunningScope {
 public:
  explicit RunningScope(CoroutineObject* self) noexcept
      : keep_alive_(Ref::borrow(reinterpret_cast<PyObject*>(self))), self_(self) {
    self_->running = true;
  }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
  ~RunningScope() { self_->running = false; }

 private:
  Ref keep_alive_;  // released after `running` is reset
  CoroutineObject* self_;
};

// Destroys a suspended or finished frame, running the destructors of what it
// still holds. The error indicator is kept; errors raised by the destructors
// are reported as unraisable.
void destroy_frame(CoroutineObject* self) {
  Coroutine::Handle frame = std::exchange(self->frame, nullptr);
  if (!frame) return;
  ErrorStash stash;
  destroy_keeping_held(frame);
  if (PyErr_Occurred()) PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(self));
}

// Counts one level of native recursion for the scope, as the interpreter
// does for each frame it evaluates: nested coroutines driving each other end
// in RecursionError rather than overflowing the C stack.
class RecursionGuard {
 public:
  RecursionGuard() noexcept : entered_(Py_EnterRecursiveCall("") == 0) {}
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  // False when the limit was reached (RecursionError is set).
  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_;
};

// Suspended in an await (not running): what `await` refuses to take over.
bool is_awaiting(CoroutineObject* self) { return self->frame && !self->running && state_of(self).awaiting; }

bool can_resume(CoroutineObject* self) {
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return false;
  }
  if (!self->frame) {
    PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    return false;
  }
  return true;
}

// The body has returned: its result leaves as StopIteration(result).
PyObject* finish(CoroutineObject* self) {
  Ref result = std::move(state_of(self).result);
  destroy_frame(self);
  if (!result) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "coroutine body failed without setting an exception");
    } else if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
      // Would otherwise read as a normal return, as in PEP 479.
      _PyErr_FormatFromCause(PyExc_RuntimeError, "coroutine raised StopIteration");
    }
    return nullptr;
  }
  if (PyErr_Occurred()) {
    _PyErr_FormatFromCause(PyExc_SystemError, "coroutine body returned a result with an exception set");
    return nullptr;
  }
  // Unlike PyErr_SetObject, keeps a tuple (or exception) result whole.
  _PyGen_SetStopIterationValue(result.get());
  return nullptr;
}

// One send to an awaited iterator, as `await` does it.
PyObject* send_to(PyObject* iterator, PyObject* value) {
  if (PyGen_CheckExact(iterator) || PyCoro_CheckExact(iterator)) {
    return _PyGen_Send(reinterpret_cast<PyGenObject*>(iterator), value);
  }
  if (value == Py_None) {
    iternextfunc next = Py_TYPE(iterator)->tp_iternext;
    if (next != nullptr) return next(iterator);
  }
  return PyObject_CallMethodOneArg(iterator, method_names.send, value);
}

// The awaited iterator has stopped (NULL from it): what the await gives back
// to the body. Empty, with the exception left set, unless it was
// StopIteration (or plain exhaustion).
Ref end_await(CoroutineObject* self) {
  PyObject* value = nullptr;
  Ref result;
  if (_PyGen_FetchStopIterationValue(&value) == 0) result = Ref::steal(value);
  state_of(self).awaiting.reset();
  return result;
}

// Resumes the body with `input` (empty: the exception set is raised at its
// suspension point) and keeps it going until an awaited iterator yields a
// value, which is returned, or the body finishes.
PyObject* run_body(CoroutineObject* self, Ref input) {
  detail::CoroutineState& state = state_of(self);
  for (;;) {
    state.sent = std::move(input);
    self->frame.resume();
    if (self->frame.done()) return finish(self);
    // Suspended in a new await: its first step is taken at once.
    Ref iterator = state.awaiting;
    PyObject* yielded = send_to(iterator.get(), Py_None);
    if (yielded != nullptr) return yielded;
    input = end_await(self);
  }
}

// After a send or throw was forwarded to the awaited iterator.
PyObject* after_forwarding(CoroutineObject* self, PyObject* yielded) {
  if (yielded != nullptr) return yielded;
  return run_body(self, end_await(self));
}

PyObject* send_value(CoroutineObject* self, PyObject* value) {
  RecursionGuard guard;
  if (!guard || !can_resume(self)) return nullptr;
  if (!self->started && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return nullptr;
  }
  RunningScope running(self);
  if (!self->started) {
    self->started = true;
    return run_body(self, Ref::borrow(Py_None));
  }
  Ref iterator = state_of(self).awaiting;
  return after_forwarding(self, send_to(iterator.get(), value));
}

// Sets the exception throw(type, value, traceback) raises, with the checks
// and normalisation the interpreter's generators apply.
bool set_thrown(PyObject* type, PyObject* value, PyObject* traceback) {
  if (traceback == Py_None) {
    traceback = nullptr;
  } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return false;
  }
  if (PyExceptionClass_Check(type)) {
    Py_INCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyErr_Restore(type, value, traceback);
    return true;
  }
  if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return false;
    }
    PyObject* instance = type;
    PyObject* traceback_ref = traceback != nullptr ? new_ref(traceback) : PyException_GetTraceback(instance);
    PyErr_Restore(new_ref(PyExceptionInstance_Class(instance)), new_ref(instance), traceback_ref);
    return true;
  }
  PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
               Py_TYPE(type)->tp_name);
  return false;
}

// Raises the thrown exception at the body's suspension point; an unstarted
// body fails with it without running.
PyObject* raise_into_body(CoroutineObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!set_thrown(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr)) return nullptr;
  // Normalising ran the exception class's constructor, which may have closed,
  // finished or resumed the coroutine; the interpreter checks again here too.
  if (!can_resume(self)) return nullptr;
  RunningScope running(self);
  if (!self->started) {
    self->started = true;
    return finish(self);
  }
  state_of(self).awaiting.reset();
  return run_body(self, Ref());
}

// close() of an awaited iterator, when it has one: 0, or -1 with its error set.
int close_iterator(PyObject* iterator) {
  PyObject* close = nullptr;
  if (_PyObject_LookupAttr(iterator, method_names.close, &close) < 0) {
    PyErr_WriteUnraisable(iterator);
    return 0;
  }
  if (close == nullptr) return 0;
  Ref method = Ref::steal(close);
  Ref result = Ref::steal(PyObject_CallNoArgs(method.get()));
  return result ? 0 : -1;
}

// GeneratorExit thrown into a suspended body: the awaited iterator is closed
// first, and its failure, if any, is raised instead.
PyObject* throw_generator_exit(CoroutineObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Ref iterator = state_of(self).awaiting;
  int closed;
  {
    RunningScope running(self);
    closed = close_iterator(iterator.get());
  }
  if (closed == 0) return raise_into_body(self, args, nargs);
  RunningScope running(self);
  state_of(self).awaiting.reset();
  return run_body(self, Ref());
}

PyObject* throw_value(CoroutineObject* self, PyObject* const* args, Py_ssize_t nargs) {
  RecursionGuard guard;
  if (!guard || !can_resume(self)) return nullptr;
  if (!self->started) return raise_into_body(self, args, nargs);
  if (PyErr_GivenExceptionMatches(args[0], PyExc_GeneratorExit)) return throw_generator_exit(self, args, nargs);
  Ref iterator = state_of(self).awaiting;
  if (!iterator) return raise_into_body(self, args, nargs);
  PyObject* found = nullptr;
  if (_PyObject_LookupAttr(iterator.get(), method_names.throw_, &found) < 0) return nullptr;
  Ref method = Ref::steal(found);
  // The look-up may have run Python code that closed, finished or resumed the
  // coroutine: decide afresh on what it is suspended on now.
  if (!self->frame || state_of(self).awaiting.get() != iterator.get()) return throw_value(self, args, nargs);
  if (!method) return raise_into_body(self, args, nargs);
  RunningScope running(self);
  return after_forwarding(self, PyObject_Vectorcall(method.get(), args, static_cast<std::size_t>(nargs), nullptr));
}

PyObject* close_coroutine(CoroutineObject* self) {
  RecursionGuard guard;
  if (!guard) return nullptr;
  if (self->running) {
    PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    return nullptr;
  }
  if (!self->frame) Py_RETURN_NONE;
  RunningScope running(self);
  if (!self->started) {
    destroy_frame(self);
    Py_RETURN_NONE;
  }
  Ref iterator = std::move(state_of(self).awaiting);
  int closed = close_iterator(iterator.get());
  iterator.reset();
  if (closed == 0) PyErr_SetNone(PyExc_GeneratorExit);
  Ref yielded = Ref::steal(run_body(self, Ref()));
  if (yielded) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
    return nullptr;
  }
  if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

// --- slots and methods ---

PyObject* coroutine_send(PyObject* self, PyObject* value) { return send_value(as_coroutine(self), value); }

PyObject* coroutine_iternext(PyObject* self) { return send_value(as_coroutine(self), Py_None); }

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "throw expected at least 1 argument, got 0");
    return nullptr;
  }
  if (nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
  }
  return throw_value(as_coroutine(self), args, nargs);
}

PyObject* coroutine_close(PyObject* self, PyObject*) { return close_coroutine(as_coroutine(self)); }

// `await coro` takes over driving the coroutine; one that another awaiter
// already drives is refused, as the interpreter refuses its own coroutines.
PyObject* coroutine_await(PyObject* self) {
  if (is_awaiting(as_coroutine(self))) {
    PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return nullptr;
  }
  return new_ref(self);
}

PyObject* coroutine_repr(PyObject* self) {
  PyObject* qualname = as_coroutine(self)->qualname;
  if (qualname == nullptr) return PyUnicode_FromFormat("<%s object at %p>", Py_TYPE(self)->tp_name, self);
  return PyUnicode_FromFormat("<%s object %U at %p>", Py_TYPE(self)->tp_name, qualname, self);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
  CoroutineObject* coroutine = as_coroutine(self);
  Py_VISIT(coroutine->name);
  Py_VISIT(coroutine->qualname);
  if (coroutine->frame) {
    const detail::CoroutineState& state = state_of(coroutine);
    Py_VISIT(state.awaiting.get());
    Py_VISIT(state.held.get());
    Py_VISIT(state.sent.get());
    Py_VISIT(state.result.get());
  }
  return 0;
}

// What the interpreter's finaliser does for a coroutine dropped before its
// end: one never started gives the "never awaited" RuntimeWarning; a
// suspended one is closed (its awaited iterator closed, GeneratorExit raised
// at its suspension point), and a failure of that is reported as
// unraisable. The frame is then destroyed here rather than in the release,
// so that in a garbage cycle its destructors run before the collector clears
// the other objects (its held `self` above all). Destroying the frame releases
// the awaited iterator and the held object after the frame's locals, which
// may use them.
void coroutine_finalize(PyObject* self) {
  CoroutineObject* coroutine = as_coroutine(self);
  if (!coroutine->frame || coroutine->running) return;
  ErrorStash stash;
  if (!coroutine->started) {
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", coroutine->qualname) < 0) {
      PyErr_WriteUnraisable(self);
    }
  } else {
    Ref closed = Ref::steal(close_coroutine(coroutine));
    if (!closed) PyErr_WriteUnraisable(self);
  }
  destroy_frame(coroutine);
}

int coroutine_clear(PyObject* self) {
  CoroutineObject* coroutine = as_coroutine(self);
  if (!coroutine->running) destroy_frame(coroutine);
  Py_CLEAR(coroutine->name);
  Py_CLEAR(coroutine->qualname);
  return 0;
}

// The release proper; returns early when the finaliser resurrected the object.
void release_coroutine(PyObject* self) {
  CoroutineObject* coroutine = as_coroutine(self);
  if (coroutine->frame) {
    // A finaliser that resurrects the object must leave it tracked.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
  }
  if (coroutine->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
  destroy_frame(coroutine);  // left only if the finaliser had already run once
  Py_CLEAR(coroutine->name);
  Py_CLEAR(coroutine->qualname);
  PyObject_GC_Del(self);
}

// A coroutine may hold the only reference to the next one (an unstarted body
// holds its arguments), so releasing a long chain goes through the
// trashcan, which bounds the C recursion.
void coroutine_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, coroutine_dealloc)
  release_coroutine(self);
  Py_TRASHCAN_END
}

PyObject* name_or_none(PyObject* name) { return new_ref(name != nullptr ? name : Py_None); }

PyObject* get_name(PyObject* self, void*) { return name_or_none(as_coroutine(self)->name); }

PyObject* get_qualname(PyObject* self, void*) { return name_or_none(as_coroutine(self)->qualname); }

PyObject* get_await(PyObject* self, void*) {
  CoroutineObject* coroutine = as_coroutine(self);
  PyObject* awaiting = coroutine->frame ? state_of(coroutine).awaiting.get() : nullptr;
  return new_ref(awaiting != nullptr ? awaiting : Py_None);
}

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_coroutine(self)->running); }

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O,
     "send(value) -> resumes the coroutine with value; returns the next value it yields, or raises "
     "StopIteration with its result."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(type[, value[, traceback]]) -> raises the exception where the coroutine is suspended."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raises GeneratorExit where the coroutine is suspended."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, "always None: the frame is native code", nullptr},
    {"cr_code", get_none, nullptr, "always None: the frame is native code", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coroutine_async = {coroutine_await, nullptr, nullptr};

PyTypeObject coroutine_type_object{};

void fill_type(PyTypeObject& type) {
  Py_SET_REFCNT(&type, 1);
  type.tp_name = "kestrom.coroutine";
  type.tp_basicsize = sizeof(CoroutineObject);
  type.tp_dealloc = coroutine_dealloc;
  type.tp_as_async = &coroutine_async;
  type.tp_repr = coroutine_repr;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_doc = "Coroutine whose body is native code.";
  type.tp_traverse = coroutine_traverse;
  type.tp_clear = coroutine_clear;
  type.tp_weaklistoffset = offsetof(CoroutineObject, weakreflist);
  type.tp_iternext = coroutine_iternext;
  type.tp_methods = coroutine_methods;
  type.tp_getset = coroutine_getset;
  type.tp_finalize = coroutine_finalize;
}

bool intern_method_names() {
  if (method_names.close != nullptr) return true;
  method_names.send = PyUnicode_InternFromString("send");
  method_names.throw_ = method_names.send ? PyUnicode_InternFromString("throw") : nullptr;
  method_names.close = method_names.throw_ ? PyUnicode_InternFromString("close") : nullptr;
  return method_names.close != nullptr;
}

// Issues the RuntimeWarning for a failed registration, quoting the error set.
int warn_registration_failed(PyTypeObject* type) {
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;
  PyErr_Fetch(&error_type, &error_value, &error_traceback);
  PyErr_NormalizeException(&error_type, &error_value, &error_traceback);
  Ref kind = Ref::steal(error_type);
  Ref value = Ref::steal(error_value);
  Ref traceback = Ref::steal(error_traceback);
  Ref text = value ? Ref::steal(PyObject_Str(value.get())) : Ref();
  if (!text) {
    PyErr_Clear();
    text = Ref::steal(PyUnicode_FromString("unknown error"));
    if (!text) return -1;
  }
  const char* kind_name = kind ? reinterpret_cast<PyTypeObject*>(kind.get())->tp_name : "error";
  return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "cannot register %s with collections.abc.Coroutine: %s: %U",
                          type != nullptr ? type->tp_name : "kestrom.coroutine", kind_name, text.get());
}

}  // namespace

PyTypeObject* coroutine_type() noexcept {
  if (PyType_HasFeature(&coroutine_type_object, Py_TPFLAGS_READY)) return &coroutine_type_object;
  if (!intern_method_names()) return nullptr;
  fill_type(coroutine_type_object);
  if (PyType_Ready(&coroutine_type_object) < 0) return nullptr;
  return &coroutine_type_object;
}

PyObject* make_python_coroutine(Coroutine&& body, PyObject* name, PyObject* qualname) {
  Coroutine owned = std::move(body);
  if (!owned) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "make_python_coroutine() got an empty body");
    return nullptr;
  }
  if (name == nullptr || !PyUnicode_Check(name) || (qualname != nullptr && !PyUnicode_Check(qualname))) {
    PyErr_SetString(PyExc_TypeError, "coroutine __name__ and __qualname__ must be str");
    return nullptr;
  }
  PyTypeObject* type = coroutine_type();
  if (type == nullptr) return nullptr;
  CoroutineObject* self = PyObject_GC_New(CoroutineObject, type);
  if (self == nullptr) return nullptr;
  new (&self->frame) Coroutine::Handle(owned.release());
  self->name = new_ref(name);
  self->qualname = new_ref(qualname != nullptr ? qualname : name);
  self->weakreflist = nullptr;
  self->started = false;
  self->running = false;
  PyObject_GC_Track(self);
  return reinterpret_cast<PyObject*>(self);
}

int register_coroutine_type_with_abc() {
  PyTypeObject* type = coroutine_type();
  Ref abc_module = type != nullptr ? Ref::steal(PyImport_ImportModule("collections.abc")) : Ref();
  Ref coroutine_abc = abc_module ? Ref::steal(PyObject_GetAttrString(abc_module.get(), "Coroutine")) : Ref();
  Ref registered = coroutine_abc ? Ref::steal(PyObject_CallMethod(coroutine_abc.get(), "register", "O", reinterpret_cast<PyObject*>(type))) : Ref();
  if (registered) return 0;
  return warn_registration_failed(type);
}

}  // namespace kestrom::binding
