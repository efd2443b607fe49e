// Test-only extension module exercising the shared binding layer: module
// initialisation, class and export binding, table building and publication,
// and the override look-up, on small classes made for the tests.
#include <Python.h>

#include <cstdint>
#include <cstdlib>

#include "binding/class_binding.hpp"
#include "binding/module_init.hpp"
#include "binding/native_function.hpp"
#include "binding/override.hpp"
#include "binding/ref.hpp"

namespace {

using kestrom::binding::Lookup;
using kestrom::binding::MethodSpec;
using kestrom::binding::OverrideCache;
using kestrom::binding::Ref;

struct Widget;

// Virtual table of Widget: each entry takes the object, then the
// override-skip flag.
struct WidgetTable {
  PyObject* (*greet)(Widget* self, int skip_dispatch);
  long (*count)(Widget* self, int skip_dispatch);
};

// SubWidget's table starts with Widget's whole table.
struct SubWidgetTable {
  WidgetTable base;
  PyObject* (*shout)(Widget* self);
};

struct Widget {
  PyObject_HEAD
  WidgetTable* table;
  PyObject* label;
};

struct SubWidget {
  Widget base;
  long extra;
};

WidgetTable widget_table;
SubWidgetTable sub_widget_table;
PyTypeObject widget_type = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrom_probes.binding_probe.Widget",
                            sizeof(Widget)};
PyTypeObject sub_widget_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "kestrom_probes.binding_probe.SubWidget", sizeof(SubWidget)};

PyObject* greet_name = nullptr;
PyObject* count_name = nullptr;
int initialisations = 0;

struct VirtualOperation {
  PyObject* own_method = nullptr;  // the class's method object (borrowed from its dict)
  OverrideCache cache;
};
VirtualOperation widget_greet_op, widget_count_op, sub_greet_op;

// Runs the override, if the object's class defines one. Returns true when
// `result` holds the override's result (or failure); false to run the body.
bool dispatch(PyObject* self, PyObject* name, VirtualOperation& op, Ref& result) {
  if (!kestrom::binding::may_override(self)) {
    return false;
  }
  kestrom::binding::OverrideCall found;
  switch (kestrom::binding::find_override(self, name, op.own_method, op.cache, found)) {
    case Lookup::own_body:
      return false;
    case Lookup::failed:
      return true;
    case Lookup::override_found:
      result = Ref::steal(found.call(self));
      return true;
  }
  return true;
}

// The same through the form of find_override() that hands back a callable
// already bound to the object (greet uses it, count the one above).
bool dispatch_bound(PyObject* self, PyObject* name, VirtualOperation& op, Ref& result) {
  if (!kestrom::binding::may_override(self)) {
    return false;
  }
  Ref found;
  switch (kestrom::binding::find_override(self, name, op.own_method, op.cache, found)) {
    case Lookup::own_body:
      return false;
    case Lookup::failed:
      return true;
    case Lookup::override_found:
      result = Ref::steal(PyObject_CallNoArgs(found.get()));
      return true;
  }
  return true;
}

PyObject* widget_greet(Widget* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && dispatch_bound(reinterpret_cast<PyObject*>(self), greet_name, widget_greet_op, result)) {
    return result.release();
  }
  return PyUnicode_FromFormat("widget %S", self->label);
}

long widget_count(Widget* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && dispatch(reinterpret_cast<PyObject*>(self), count_name, widget_count_op, result)) {
    if (!result) {
      return 0;
    }
    // Integer entries report failure as 0 with the exception set.
    long value = PyLong_AsLong(result.get());
    return value == -1 && PyErr_Occurred() ? 0 : value;
  }
  return 7;
}

PyObject* sub_widget_greet(Widget* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && dispatch_bound(reinterpret_cast<PyObject*>(self), greet_name, sub_greet_op, result)) {
    return result.release();
  }
  return PyUnicode_FromFormat("sub widget %ld", reinterpret_cast<SubWidget*>(self)->extra);
}

PyObject* sub_widget_shout(Widget*) { return PyUnicode_FromString("HEY"); }

// Allocation points every new object at its class's table.
PyObject* widget_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) {
    return nullptr;
  }
  Widget* widget = reinterpret_cast<Widget*>(object);
  widget->table = &widget_table;
  Py_INCREF(Py_None);
  widget->label = Py_None;
  return object;
}

PyObject* sub_widget_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* object = widget_new(type, args, kwargs);
  if (object == nullptr) {
    return nullptr;
  }
  reinterpret_cast<Widget*>(object)->table = &sub_widget_table.base;
  reinterpret_cast<SubWidget*>(object)->extra = 42;
  return object;
}

int widget_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(reinterpret_cast<Widget*>(self)->label);
  return 0;
}

int widget_clear(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Widget*>(self)->label);
  return 0;
}

void widget_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  widget_clear(self);
  Py_TYPE(self)->tp_free(self);
}

// Host-callable methods run their body directly: the host's attribute
// look-up has already chosen them.
PyObject* greet_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("greet", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  return widget_greet(reinterpret_cast<Widget*>(args[0]), 1);
}

PyObject* count_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("count", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  long value = widget_count(reinterpret_cast<Widget*>(args[0]), 1);
  return PyErr_Occurred() ? nullptr : PyLong_FromLong(value);
}

PyObject* sub_greet_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("greet", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  return sub_widget_greet(reinterpret_cast<Widget*>(args[0]), 1);
}

PyObject* relabel_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"label", "suffix"};
  PyObject* values[2];
  if (!kestrom::binding::parse_arguments("relabel", names, 1, 2, args + 1, nargs - 1, kwnames, values)) {
    return nullptr;
  }
  if (!kestrom::binding::check_argument_type(values[0], &PyUnicode_Type, "label")) {
    return nullptr;
  }
  Widget* self = reinterpret_cast<Widget*>(args[0]);
  Py_INCREF(values[0]);
  Py_SETREF(self->label, values[0]);
  Py_RETURN_NONE;
}

// adopt(other: Widget): an argument declared with an extension type takes
// that class, its subclasses, or None.
PyObject* adopt_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"other"};
  PyObject* values[1];
  if (!kestrom::binding::parse_arguments("adopt", names, 1, 1, args + 1, nargs - 1, kwnames, values)) {
    return nullptr;
  }
  if (!kestrom::binding::check_argument_instance(values[0], &widget_type, "other")) {
    return nullptr;
  }
  Widget* self = reinterpret_cast<Widget*>(args[0]);
  Py_INCREF(values[0]);
  Py_SETREF(self->label, values[0]);
  Py_RETURN_NONE;
}

// Functions standing in for framework code that calls through the table.
PyObject* call_greet(PyObject*, PyObject* object) {
  if (!PyObject_TypeCheck(object, &widget_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a Widget");
    return nullptr;
  }
  Widget* widget = reinterpret_cast<Widget*>(object);
  return widget->table->greet(widget, 0);
}

PyObject* call_count(PyObject*, PyObject* object) {
  if (!PyObject_TypeCheck(object, &widget_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a Widget");
    return nullptr;
  }
  Widget* widget = reinterpret_cast<Widget*>(object);
  long value = widget->table->count(widget, 0);
  if (PyErr_Occurred()) {
    return nullptr;
  }
  return PyLong_FromLong(value);
}

PyObject* call_shout(PyObject*, PyObject* object) {
  if (!PyObject_TypeCheck(object, &sub_widget_type)) {
    PyErr_SetString(PyExc_TypeError, "expected a SubWidget");
    return nullptr;
  }
  Widget* widget = reinterpret_cast<Widget*>(object);
  return reinterpret_cast<SubWidgetTable*>(widget->table)->shout(widget);
}

// bind_class(module, name, expected_size, extends) -> the class
PyObject* probe_bind_class(PyObject*, PyObject* args) {
  const char* module_name;
  const char* class_name;
  Py_ssize_t expected_size;
  int extends;
  int need_table;
  if (!PyArg_ParseTuple(args, "ssnpp", &module_name, &class_name, &expected_size, &extends, &need_table)) {
    return nullptr;
  }
  auto rule = extends ? kestrom::binding::SizeRule::exact : kestrom::binding::SizeRule::warn_if_larger;
  Ref type = kestrom::binding::bind_class(module_name, class_name, expected_size, rule);
  if (!type) {
    return nullptr;
  }
  if (need_table && !kestrom::binding::published_table(reinterpret_cast<PyTypeObject*>(type.get()))) {
    return nullptr;
  }
  return type.release();
}

// bind_export(module, name, declaration, is_function) -> address as int
PyObject* probe_bind_export(PyObject*, PyObject* args) {
  const char* module_name;
  const char* name;
  const char* declaration;
  int is_function;
  if (!PyArg_ParseTuple(args, "sssp", &module_name, &name, &declaration, &is_function)) {
    return nullptr;
  }
  auto kind = is_function ? kestrom::binding::ExportKind::function : kestrom::binding::ExportKind::variable;
  void* address = kestrom::binding::bind_export(module_name, name, declaration, kind);
  if (address == nullptr) {
    return nullptr;
  }
  return PyLong_FromVoidPtr(address);
}

// make_capsule(name or None) -> a capsule around a dummy pointer. Capsule
// names must outlive the capsule, so named ones keep their name alive as the
// capsule's context.
void free_capsule_name(PyObject* capsule) {
  std::free(PyCapsule_GetContext(capsule));
}

PyObject* probe_make_capsule(PyObject*, PyObject* name) {
  static int dummy = 0;
  if (name == Py_None) {
    return PyCapsule_New(&dummy, nullptr, nullptr);
  }
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) {
    return nullptr;
  }
  char* copy = strdup(text);
  if (copy == nullptr) {
    return PyErr_NoMemory();
  }
  PyObject* capsule = PyCapsule_New(&dummy, copy, nullptr);
  if (capsule == nullptr) {
    std::free(copy);
    return nullptr;
  }
  // Context and destructor are set only once the capsule exists, so that
  // the name is freed exactly once on every path.
  if (PyCapsule_SetContext(capsule, copy) < 0 ||
      PyCapsule_SetDestructor(capsule, free_capsule_name) < 0) {
    Py_DECREF(capsule);
    std::free(copy);
    return nullptr;
  }
  return capsule;
}

PyObject* probe_initialisations(PyObject*, PyObject*) { return PyLong_FromLong(initialisations); }

// --- allocation hooks --------------------------------------------------------
//
// While a hooked call runs, every request to the interpreter's object and
// memory allocators is counted; one of them may be made to fail. A request
// made after the injected failure while an exception is still set means the
// code went on calling into the C API after an allocation had failed.

struct AllocationHook {
  PyMemAllocatorEx previous_mem{};
  PyMemAllocatorEx previous_obj{};
  long long requests = 0;
  long long fail_at = -1;  // index of the request to fail; -1: none
  bool injected = false;
  long long late = 0;  // requests made with an exception set after the failure
};
AllocationHook allocation_hook;

// False when this request is the one to fail.
bool admit_request() {
  if (allocation_hook.injected && PyErr_Occurred() != nullptr) {
    ++allocation_hook.late;
  }
  if (allocation_hook.requests++ == allocation_hook.fail_at) {
    allocation_hook.injected = true;
    return false;
  }
  return true;
}

void* hooked_malloc(void* context, size_t size) {
  auto* previous = static_cast<PyMemAllocatorEx*>(context);
  return admit_request() ? previous->malloc(previous->ctx, size) : nullptr;
}

void* hooked_calloc(void* context, size_t count, size_t size) {
  auto* previous = static_cast<PyMemAllocatorEx*>(context);
  return admit_request() ? previous->calloc(previous->ctx, count, size) : nullptr;
}

void* hooked_realloc(void* context, void* block, size_t size) {
  auto* previous = static_cast<PyMemAllocatorEx*>(context);
  return admit_request() ? previous->realloc(previous->ctx, block, size) : nullptr;
}

void hooked_free(void* context, void* block) {
  auto* previous = static_cast<PyMemAllocatorEx*>(context);
  previous->free(previous->ctx, block);
}

void install_allocation_hook(long long fail_at) {
  allocation_hook.requests = 0;
  allocation_hook.fail_at = fail_at;
  allocation_hook.injected = false;
  allocation_hook.late = 0;
  PyMem_GetAllocator(PYMEM_DOMAIN_MEM, &allocation_hook.previous_mem);
  PyMem_GetAllocator(PYMEM_DOMAIN_OBJ, &allocation_hook.previous_obj);
  PyMemAllocatorEx mem = {&allocation_hook.previous_mem, hooked_malloc, hooked_calloc, hooked_realloc, hooked_free};
  PyMemAllocatorEx obj = {&allocation_hook.previous_obj, hooked_malloc, hooked_calloc, hooked_realloc, hooked_free};
  PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &mem);
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &obj);
}

void remove_allocation_hook() {
  PyMem_SetAllocator(PYMEM_DOMAIN_MEM, &allocation_hook.previous_mem);
  PyMem_SetAllocator(PYMEM_DOMAIN_OBJ, &allocation_hook.previous_obj);
}

// Calls args[0](*args[1:]) with the hook installed. The callable should be
// a built-in (native) function, so that no Python frame runs under the hook.
PyObject* call_hooked(PyObject* const* args, Py_ssize_t nargs, long long fail_at) {
  install_allocation_hook(fail_at);
  PyObject* result = PyObject_Vectorcall(args[0], args + 1, static_cast<size_t>(nargs - 1), nullptr);
  remove_allocation_hook();
  return result;
}

// count_allocations(callable, *args) -> allocation requests made by the call
PyObject* probe_count_allocations(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) {
    PyErr_SetString(PyExc_TypeError, "count_allocations() needs a callable");
    return nullptr;
  }
  Ref result = Ref::steal(call_hooked(args, nargs, -1));
  if (!result) {
    return nullptr;
  }
  return PyLong_FromLongLong(allocation_hook.requests);
}

// fail_allocation(index, callable, *args) -> (injected, late requests,
// result or None, exception or None): calls callable(*args) with its
// allocation request number `index` (from 0) failing.
PyObject* probe_fail_allocation(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2) {
    PyErr_SetString(PyExc_TypeError, "fail_allocation() needs an index and a callable");
    return nullptr;
  }
  long long index = PyLong_AsLongLong(args[0]);
  if (index == -1 && PyErr_Occurred()) {
    return nullptr;
  }
  Ref result = Ref::steal(call_hooked(args + 1, nargs - 1, index));
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref error_type = Ref::steal(type);
  Ref error = Ref::steal(value);
  Ref error_traceback = Ref::steal(traceback);
  return Py_BuildValue("(OLOO)", allocation_hook.injected ? Py_True : Py_False, allocation_hook.late,
                       result ? result.get() : Py_None, error ? error.get() : Py_None);
}

// clear_object(obj): runs obj's tp_clear, as the garbage collector does on
// an object of a reference cycle.
PyObject* probe_clear_object(PyObject*, PyObject* object) {
  inquiry clear = Py_TYPE(object)->tp_clear;
  if (clear == nullptr) {
    PyErr_SetString(PyExc_TypeError, "the object's type has no tp_clear");
    return nullptr;
  }
  clear(object);
  Py_RETURN_NONE;
}

// add_widget_method(name) -> a new method object stored in Widget under name
PyObject* probe_add_widget_method(PyObject*, PyObject* name) {
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) {
    return nullptr;
  }
  // The method's name must outlive it; these are interned for the process.
  PyObject* interned = PyUnicode_InternFromString(text);
  if (interned == nullptr) {
    return nullptr;
  }
  const char* kept = PyUnicode_AsUTF8(interned);
  if (kestrom::binding::add_method(&widget_type, {kept, "scratch(self)", greet_method, false}, nullptr) < 0) {
    return nullptr;
  }
  PyObject* method = kestrom::binding::method_of(&widget_type, interned);
  Py_XINCREF(method);
  return method;
}

PyMethodDef module_functions[] = {
    {"bind_class", probe_bind_class, METH_VARARGS, nullptr},
    {"bind_export", probe_bind_export, METH_VARARGS, nullptr},
    {"make_capsule", probe_make_capsule, METH_O, nullptr},
    {"call_greet", call_greet, METH_O, nullptr},
    {"call_count", call_count, METH_O, nullptr},
    {"call_shout", call_shout, METH_O, nullptr},
    {"initialisations", probe_initialisations, METH_NOARGS, nullptr},
    {"count_allocations", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_count_allocations)),
     METH_FASTCALL, nullptr},
    {"fail_allocation", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(probe_fail_allocation)),
     METH_FASTCALL, nullptr},
    {"clear_object", probe_clear_object, METH_O, nullptr},
    {"add_widget_method", probe_add_widget_method, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

void fill_tables() {
  widget_table.greet = widget_greet;
  widget_table.count = widget_count;
}

int set_up_widget(PyObject* module) {
  widget_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  widget_type.tp_doc = "Widget()";
  widget_type.tp_new = widget_new;
  widget_type.tp_dealloc = widget_dealloc;
  widget_type.tp_traverse = widget_traverse;
  widget_type.tp_clear = widget_clear;
  fill_tables();
  if (kestrom::binding::ready_class(module, &widget_type, nullptr, &widget_table) < 0) {
    return -1;
  }
  Ref annotations = Ref::steal(Py_BuildValue("{s:s}", "label", "str"));
  if (!annotations ||
      kestrom::binding::add_method(&widget_type, {"greet", "greet(self)", greet_method, false}, nullptr) < 0 ||
      kestrom::binding::add_method(&widget_type, {"count", "count(self) -> int", count_method, false}, nullptr) < 0 ||
      kestrom::binding::add_method(&widget_type, {"relabel", "relabel(self, label: str, suffix=None)",
                                                  relabel_method, true}, annotations.get()) < 0 ||
      kestrom::binding::add_method(&widget_type, {"adopt", "adopt(self, other: Widget)", adopt_method, false},
                                   nullptr) < 0) {
    return -1;
  }
  widget_greet_op.own_method = kestrom::binding::method_of(&widget_type, greet_name);
  widget_count_op.own_method = kestrom::binding::method_of(&widget_type, count_name);
  return 0;
}

// SubWidget is built the way a native subclass in another module is: bind
// the base by module name, copy its published table, replace and append.
int set_up_sub_widget(PyObject* module) {
  Ref base = kestrom::binding::bind_class("kestrom_probes.binding_probe", "Widget", sizeof(Widget),
                                          kestrom::binding::SizeRule::exact);
  if (!base) {
    return -1;
  }
  auto* base_type = reinterpret_cast<PyTypeObject*>(base.get());
  auto* base_table = static_cast<WidgetTable*>(kestrom::binding::published_table(base_type));
  if (base_table == nullptr) {
    return -1;
  }
  sub_widget_table.base = *base_table;
  sub_widget_table.base.greet = sub_widget_greet;
  sub_widget_table.shout = sub_widget_shout;
  sub_widget_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  sub_widget_type.tp_doc = "SubWidget()";
  sub_widget_type.tp_new = sub_widget_new;
  sub_widget_type.tp_dealloc = widget_dealloc;
  sub_widget_type.tp_traverse = widget_traverse;
  sub_widget_type.tp_clear = widget_clear;
  if (kestrom::binding::ready_class(module, &sub_widget_type, base_type, &sub_widget_table) < 0 ||
      kestrom::binding::add_method(&sub_widget_type, {"greet", "greet(self)", sub_greet_method, false},
                                   nullptr) < 0) {
    return -1;
  }
  sub_greet_op.own_method = kestrom::binding::method_of(&sub_widget_type, greet_name);
  return 0;
}

int initialise(PyObject* module) {
  ++initialisations;
  if (greet_name == nullptr && (greet_name = PyUnicode_InternFromString("greet")) == nullptr) {
    return -1;
  }
  if (count_name == nullptr && (count_name = PyUnicode_InternFromString("count")) == nullptr) {
    return -1;
  }
  if (PyModule_AddFunctions(module, module_functions) < 0) {
    return -1;
  }
  if (std::getenv("KESTROM_PROBE_FAIL_INIT") != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "initialisation failed on request");
    return -1;
  }
  if (set_up_widget(module) < 0 || set_up_sub_widget(module) < 0) {
    return -1;
  }
  if (std::getenv("KESTROM_PROBE_FAIL_AFTER_CLASSES") != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "initialisation failed on request after class set-up");
    return -1;
  }
  return 0;
}

const kestrom::binding::ModuleDescription description = {
    "kestrom_probes.binding_probe", "binding_probe.cpp", "Probe of the shared binding layer.", initialise};

}  // namespace

PyMODINIT_FUNC PyInit_binding_probe() { return kestrom::binding::module_definition(description); }
