// Test-only module: functions returning kestrom.coroutine objects whose
// bodies exercise the coroutine bridge.
#include <Python.h>

#include "binding/coroutine.hpp"
#include "binding/ref.hpp"

namespace {

using kestrom::binding::await_object;
using kestrom::binding::Coroutine;
using kestrom::binding::ErrorStash;
using kestrom::binding::make_python_coroutine;
using kestrom::binding::Ref;

// Wraps `body` as a coroutine named after the probe function.
PyObject* start(Coroutine&& body, const char* name) {
  if (!body) return nullptr;  // the frame could not be allocated: MemoryError is set
  Ref python_name = Ref::steal(PyUnicode_InternFromString(name));
  if (!python_name) return nullptr;
  return make_python_coroutine(std::move(body), python_name.get(), nullptr);
}

// Calls owner.cleanup(exception_pending) when the body's frame lets go of it,
// whether the body returned, failed or was destroyed while suspended.
class CleanupCall {
 public:
  explicit CleanupCall(PyObject* owner) noexcept : owner_(owner) {}
  CleanupCall(const CleanupCall&) = delete;
  CleanupCall& operator=(const CleanupCall&) = delete;
  ~CleanupCall() {
    PyObject* pending = PyErr_Occurred() != nullptr ? Py_True : Py_False;
    ErrorStash stash;
    Ref done = Ref::steal(PyObject_CallMethod(owner_, "cleanup", "O", pending));
    if (!done) PyErr_WriteUnraisable(owner_);
  }

 private:
  PyObject* owner_;  // borrowed: the coroutine holds it
};

Coroutine add_later_body(Ref awaitable, Ref addend) {
  Ref value = co_await await_object(std::move(awaitable));
  if (!value) co_return Ref();
  co_return Ref::steal(PyNumber_Add(value.get(), addend.get()));
}

Coroutine await_all_body(Ref awaitables) {
  Ref results = Ref::steal(PyList_New(0));
  if (!results) co_return Ref();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(awaitables.get()); ++i) {
    Ref value = co_await await_object(PyList_GET_ITEM(awaitables.get(), i));
    if (!value || PyList_Append(results.get(), value.get()) < 0) co_return Ref();
  }
  co_return results;
}

Coroutine swallow_cancel_body(Ref awaitable, Ref cancelled_error) {
  Ref value = co_await await_object(std::move(awaitable));
  if (!value && PyErr_ExceptionMatches(cancelled_error.get())) {
    PyErr_Clear();
    co_return Ref::steal(PyUnicode_FromString("cancelled"));
  }
  co_return value;
}

Coroutine fail_body(Ref exception_type, Ref text) {
  PyErr_SetObject(exception_type.get(), text.get());
  co_return Ref();
}

Coroutine ret_body(Ref value) { co_return value; }

Coroutine guarded_body(PyObject* owner, Ref awaitable) {
  CleanupCall cleanup(owner);
  co_return co_await await_object(std::move(awaitable));
}

Coroutine await_fallback_body(Ref first, Ref second) {
  Ref value = co_await await_object(std::move(first));
  if (value) co_return value;
  PyErr_Clear();
  co_return co_await await_object(std::move(second));
}

// add_later(awaitable, n): the awaitable's result + n.
PyObject* add_later(PyObject*, PyObject* args) {
  PyObject* awaitable = nullptr;
  PyObject* addend = nullptr;
  if (!PyArg_ParseTuple(args, "OO:add_later", &awaitable, &addend)) return nullptr;
  return start(add_later_body(Ref::borrow(awaitable), Ref::borrow(addend)), "add_later");
}

// await_all(list): awaits each item in order; the list of their results.
PyObject* await_all(PyObject*, PyObject* awaitables) {
  if (!PyList_Check(awaitables)) {
    PyErr_SetString(PyExc_TypeError, "await_all() takes a list");
    return nullptr;
  }
  return start(await_all_body(Ref::borrow(awaitables)), "await_all");
}

// swallow_cancel(awaitable): its result, or "cancelled" if a CancelledError
// reaches the body while it waits.
PyObject* swallow_cancel(PyObject*, PyObject* awaitable) {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  Ref cancelled_error = asyncio ? Ref::steal(PyObject_GetAttrString(asyncio.get(), "CancelledError")) : Ref();
  if (!cancelled_error) return nullptr;
  return start(swallow_cancel_body(Ref::borrow(awaitable), std::move(cancelled_error)), "swallow_cancel");
}

// fail(exc_type, text): raises exc_type(text) without awaiting.
PyObject* fail(PyObject*, PyObject* args) {
  PyObject* exception_type = nullptr;
  PyObject* text = nullptr;
  if (!PyArg_ParseTuple(args, "OO:fail", &exception_type, &text)) return nullptr;
  return start(fail_body(Ref::borrow(exception_type), Ref::borrow(text)), "fail");
}

// ret(value): returns value without awaiting.
PyObject* ret(PyObject*, PyObject* value) { return start(ret_body(Ref::borrow(value)), "ret"); }

// guarded(owner, awaitable): the awaitable's result; owner.cleanup(pending)
// is called when the frame's locals are destroyed. The coroutine holds owner.
PyObject* guarded(PyObject*, PyObject* args) {
  PyObject* owner = nullptr;
  PyObject* awaitable = nullptr;
  if (!PyArg_ParseTuple(args, "OO:guarded", &owner, &awaitable)) return nullptr;
  return start(guarded_body(owner, Ref::borrow(awaitable)).holding(owner), "guarded");
}

// guarded_kept(owner, awaitable): guarded(), with the body first kept in a
// local the way `auto&&` code does before handing it over.
PyObject* guarded_kept(PyObject*, PyObject* args) {
  PyObject* owner = nullptr;
  PyObject* awaitable = nullptr;
  if (!PyArg_ParseTuple(args, "OO:guarded_kept", &owner, &awaitable)) return nullptr;
  auto&& body = guarded_body(owner, Ref::borrow(awaitable)).holding(owner);
  return start(std::move(body), "guarded_kept");
}

// await_fallback(first, second): first's result, or, if awaiting it fails
// with any exception, second's.
PyObject* await_fallback(PyObject*, PyObject* args) {
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  if (!PyArg_ParseTuple(args, "OO:await_fallback", &first, &second)) return nullptr;
  return start(await_fallback_body(Ref::borrow(first), Ref::borrow(second)), "await_fallback");
}

// register_abc(): registers the coroutine type with collections.abc again.
PyObject* register_abc(PyObject*, PyObject*) {
  if (kestrom::binding::register_coroutine_type_with_abc() < 0) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef probe_methods[] = {
    {"add_later", add_later, METH_VARARGS, nullptr},
    {"await_all", await_all, METH_O, nullptr},
    {"swallow_cancel", swallow_cancel, METH_O, nullptr},
    {"fail", fail, METH_VARARGS, nullptr},
    {"ret", ret, METH_O, nullptr},
    {"guarded", guarded, METH_VARARGS, nullptr},
    {"await_fallback", await_fallback, METH_VARARGS, nullptr},
    {"guarded_kept", guarded_kept, METH_VARARGS, nullptr},
    {"register_abc", register_abc, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_probe(PyObject*) { return kestrom::binding::register_coroutine_type_with_abc(); }

PyModuleDef_Slot probe_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_probe)},
    {0, nullptr},
};

PyModuleDef probe_module = {
    PyModuleDef_HEAD_INIT,
    "kestrom_probes.coroutine_probe",
    "Coroutines with native bodies, for testing the coroutine bridge.",
    0,
    probe_methods,
    probe_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_coroutine_probe() { return PyModuleDef_Init(&probe_module); }
