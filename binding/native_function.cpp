/*
 * Builds the method objects of native classes and checks the arguments of calls to them.
 * add_method readies the shared function type, makes an object from a MethodSpec and stores it in
 * the class dictionary; an attribute read on an instance then binds it through describe_get, and a
 * call reaches the stored body through call_vectorcall. A body gets raw vectorcall arguments,
 * which parse_arguments sorts into one slot per name; parse_tuple_and_keywords first brings a
 * constructor's tuple and dictionary into that same layout. Failures leave a Python exception set
 * and return null, false, -1 or an empty Ref.
 */
#include "binding/native_function.hpp"

#include <algorithm>
#include <cstring>

#include <structmember.h>

namespace kestrom::binding {
namespace {

// The vectorcall pointer lives in each object because the protocol finds it at
// tp_vectorcall_offset. The string fields stay null until fill_function reaches them, so a
// half-built object can still be released.
struct NativeFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  MethodBody body;
  PyTypeObject* owner;  // strong reference
  PyObject* name;
  PyObject* qualname;
  PyObject* doc;
  PyObject* module;
  PyObject* dict;  // holds __annotations__ and _is_coroutine
};

NativeFunction* as_function(PyObject* object) {
  return reinterpret_cast<NativeFunction*>(object);
}

// Accepts an instance of the owner or of a subclass as args[0], and checks this before the body
// runs, so a body may cast args[0] to the owner's layout. PyVectorcall_NARGS strips the offset
// flag from nargsf; keyword values are not in the count, so a call with keywords alone still fails
// here.
PyObject* call_vectorcall(PyObject* callable, PyObject* const* args,
                          size_t nargsf, PyObject* kwnames) {
  NativeFunction* function = as_function(callable);
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (nargs < 1) {
    PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%.100s' object needs an argument",
                 function->name, function->owner->tp_name);
    return nullptr;
  }
  int is_instance = PyObject_TypeCheck(args[0], function->owner);
  if (!is_instance) {
    PyErr_Format(PyExc_TypeError,
                 "descriptor '%U' requires a '%.100s' object but received a '%.100s'",
                 function->name, function->owner->tp_name, Py_TYPE(args[0])->tp_name);
    return nullptr;
  }
  // As the interpreter's own method descriptors do: native operations that
  // reach each other through such method objects have no Python frame in
  // between to stop a runaway recursion.
  if (Py_EnterRecursiveCall(" while calling a Python object") != 0) {
    return nullptr;
  }
  PyObject* result = function->body(args, nargs, kwnames);
  // Runs whether the body succeeded or returned null, to balance the entry above; a missed leave
  // would use up the recursion allowance for good.
  Py_LeaveRecursiveCall();
  return result;
}

// Read through the class, the object returns itself and the caller must pass the instance. Read
// through an instance, it gives a fresh bound method that puts the instance in front of the
// arguments.
PyObject* describe_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(self);
    return self;
  }
  return PyMethod_New(self, instance);
}

// The class dictionary holds this object and this object holds the class, so the owner must be
// visited for the collector to see that cycle. The other object fields are strings or None and
// cannot form one.
int traverse(PyObject* self, visitproc visit, void* arg) {
  NativeFunction* function = as_function(self);
  Py_VISIT(function->dict);
  Py_VISIT(function->owner);
  return 0;
}

// Drops the dictionary alone. The owner stays because call_vectorcall reads it without a null
// check and the object may still be called during collection; dealloc releases it.
int clear(PyObject* self) {
  NativeFunction* function = as_function(self);
  Py_CLEAR(function->dict);
  return 0;
}

void dealloc(PyObject* self) {
  NativeFunction* function = as_function(self);
  // Untracking comes first, so that a collection started by one of the releases below cannot
  // traverse a half-emptied object.
  PyObject_GC_UnTrack(self);
  Py_CLEAR(function->dict);
  Py_CLEAR(function->owner);
  Py_CLEAR(function->name);
  Py_CLEAR(function->qualname);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->module);
  PyObject_GC_Del(self);
}

PyObject* repr(PyObject* self) {
  return PyUnicode_FromFormat("<native function %U>", as_function(self)->qualname);
}

PyObject* annotations_key() {
  static PyObject* key = nullptr;  // held for the life of the process
  if (key == nullptr) {
    key = PyUnicode_InternFromString("__annotations__");
  }
  return key;
}

// The dictionary, made afresh when clear() (run by the garbage collector on
// the objects of a reference cycle) has dropped it, as the interpreter's
// functions do.
PyObject* function_dict(NativeFunction* function) {
  if (function->dict == nullptr) {
    function->dict = PyDict_New();
  }
  return function->dict;
}

// Returns a new reference. When the entry is missing, for instance after clear() dropped the
// dictionary, an empty dict is stored before it is returned, so later reads give the same object
// and changes made to it last.
PyObject* get_annotations(PyObject* self, void*) {
  PyObject* dict = function_dict(as_function(self));
  PyObject* key = dict != nullptr ? annotations_key() : nullptr;
  if (key == nullptr) {
    return nullptr;
  }
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (found != nullptr) {
    Py_INCREF(found);
    return found;
  }
  // A null from the look-up means either no such key or a failed look-up; only the second has an
  // exception set.
  if (PyErr_Occurred() != nullptr) {
    return nullptr;
  }
  Ref fresh = Ref::steal(PyDict_New());
  if (!fresh || PyDict_SetItem(dict, key, fresh.get()) < 0) {
    return nullptr;
  }
  return fresh.release();
}

// T_OBJECT reads a null field as None instead of raising, which suits an object whose fields are
// not all filled.
PyMemberDef members[] = {
    {"__name__", T_OBJECT, offsetof(NativeFunction, name), READONLY, nullptr},
    {"__qualname__", T_OBJECT, offsetof(NativeFunction, qualname), READONLY, nullptr},
    {"__doc__", T_OBJECT, offsetof(NativeFunction, doc), READONLY, nullptr},
    {"__module__", T_OBJECT, offsetof(NativeFunction, module), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// With no setter, assigning `__annotations__` raises AttributeError, though the dict it returns
// can be changed in place.
PyGetSetDef getset[] = {
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Only the name and size are given here; ready_function_type fills the other slots before the
// first object is made.
PyTypeObject function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "kestrom.native_function",  // tp_name
    sizeof(NativeFunction),     // tp_basicsize
};

// The marker object asyncio.iscoroutinefunction looks for.
PyObject* coroutine_mark() {
  // asyncio compares the mark by identity, so its own object is fetched rather than an equal one
  // made. A failed import or look-up leaves this null, and the next call tries again.
  static PyObject* mark = nullptr;  // held for the life of the process
  if (mark == nullptr) {
    Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    if (!coroutines) {
      return nullptr;
    }
    mark = PyObject_GetAttrString(coroutines.get(), "_is_coroutine");
  }
  return mark;
}

// Uses what follows the last dot of tp_name: for "pkg.mod.Actor" and "start" the result is
// "Actor.start". module_name takes the part before that dot, "pkg.mod".
Ref qualified_name(PyTypeObject* owner, const char* name) {
  const char* dot = std::strrchr(owner->tp_name, '.');
  const char* short_name = dot != nullptr ? dot + 1 : owner->tp_name;
  return Ref::steal(PyUnicode_FromFormat("%s.%s", short_name, name));
}

Ref module_name(PyTypeObject* owner) {
  const char* dot = std::strrchr(owner->tp_name, '.');
  if (dot == nullptr) {
    return Ref::steal(PyUnicode_FromString("builtins"));
  }
  return Ref::steal(PyUnicode_FromStringAndSize(owner->tp_name, dot - owner->tp_name));
}

// The documentation text without a leading signature part (None when there
// is no text), and that signature part, "(...)" or None: the interpreter's
// own split of a built-in method's documentation.
Ref documentation(const MethodSpec& spec) {
  return spec.doc != nullptr ? Ref::steal(_PyType_GetDocFromInternalDoc(spec.name, spec.doc))
                             : Ref::borrow(Py_None);
}

Ref text_signature(const MethodSpec& spec) {
  return Ref::steal(_PyType_GetTextSignatureFromInternalDoc(spec.name, spec.doc));
}

int set_text_signature(NativeFunction* function, const MethodSpec& spec) {
  Ref signature = text_signature(spec);
  if (!signature) {
    return -1;
  }
  // With no signature in the text the key is left out, so the method has no `__text_signature__`
  // entry rather than one holding None.
  if (signature.get() == Py_None) {
    return 0;
  }
  return PyDict_SetItemString(function->dict, "__text_signature__", signature.get());
}

// Fills the function's fields one by one, stopping at the first failure:
// 0, or -1 with the exception set (the fields not reached stay null).
int fill_function(NativeFunction* function, PyTypeObject* owner, const MethodSpec& spec) {
  if (!(function->name = PyUnicode_InternFromString(spec.name)) ||
      !(function->qualname = qualified_name(owner, spec.name).release()) ||
      !(function->module = module_name(owner).release()) ||
      !(function->doc = documentation(spec).release()) ||
      !(function->dict = PyDict_New())) {
    return -1;
  }
  return set_text_signature(function, spec);
}

// The spec is read only during this call, apart from the body pointer, which is copied. On each
// early return the Ref releases the partly filled object through dealloc.
Ref make_function(PyTypeObject* owner, const MethodSpec& spec, PyObject* annotations) {
  Ref object = Ref::steal(reinterpret_cast<PyObject*>(PyObject_GC_New(NativeFunction, &function_type)));
  if (!object) {
    return {};
  }
  NativeFunction* function = as_function(object.get());
  function->vectorcall = call_vectorcall;
  function->body = spec.body;
  Py_INCREF(owner);
  function->owner = owner;
  // PyObject_GC_New does not zero these fields. They must be null before tracking, since the
  // allocations in fill_function can start a collection that traverses the object, and a failure
  // there leads to dealloc.
  function->name = function->qualname = function->doc = function->module = function->dict = nullptr;
  PyObject_GC_Track(object.get());
  if (fill_function(function, owner, spec) < 0) {
    return {};
  }
  // The caller's annotations object is stored itself, not a copy, so later changes to it show
  // through the method.
  Ref owned_annotations = annotations != nullptr ? Ref::borrow(annotations) : Ref::steal(PyDict_New());
  if (!owned_annotations ||
      PyDict_SetItemString(function->dict, "__annotations__", owned_annotations.get()) < 0) {
    return {};
  }
  if (spec.coroutine) {
    PyObject* mark = coroutine_mark();
    if (mark == nullptr || PyDict_SetItemString(function->dict, "_is_coroutine", mark) < 0) {
      return {};
    }
  }
  return object;
}

const char* plural(Py_ssize_t count) { return count == 1 ? "" : "s"; }

// Always returns false, so a caller can return its result directly. With required 1 and count 3,
// none given reads "at least 1 positional argument (0 given)" and four given reads "at most 3
// positional arguments (4 given)"; when required equals count the wording is "exactly".
bool raise_count_error(const char* method_name, Py_ssize_t required, Py_ssize_t count,
                       Py_ssize_t given) {
  const char* how = required == count ? "exactly" : (given < required ? "at least" : "at most");
  Py_ssize_t expected = given < required ? required : count;
  PyErr_Format(PyExc_TypeError, "%.200s() takes %s %zd positional argument%s (%zd given)",
               method_name, how, expected, plural(expected), given);
  return false;
}

Py_ssize_t keyword_index(PyObject* keyword, const char* const* names, Py_ssize_t count) {
  for (Py_ssize_t index = 0; index < count; ++index) {
    if (PyUnicode_CompareWithASCIIString(keyword, names[index]) == 0) {
      return index;
    }
  }
  return -1;
}

}  // namespace

int ready_function_type() {
  if (PyType_HasFeature(&function_type, Py_TPFLAGS_READY)) {
    return 0;
  }
  // The METHOD_DESCRIPTOR flag lets the interpreter skip the bound method and pass the instance as
  // args[0] itself. It is valid only while describe_get binds in that same way, so the two must
  // change together.
  function_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                           Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
  function_type.tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
  function_type.tp_call = PyVectorcall_Call;
  function_type.tp_descr_get = describe_get;
  function_type.tp_dealloc = dealloc;
  function_type.tp_traverse = traverse;
  function_type.tp_clear = clear;
  function_type.tp_repr = repr;
  function_type.tp_members = members;
  function_type.tp_getset = getset;
  // The generic attribute functions and the `__dict__` getter find the dictionary through this
  // offset; `_is_coroutine` and `__text_signature__` are read that way.
  function_type.tp_dictoffset = offsetof(NativeFunction, dict);
  function_type.tp_getattro = PyObject_GenericGetAttr;
  function_type.tp_setattro = PyObject_GenericSetAttr;
  return PyType_Ready(&function_type);
}

bool is_native_function(PyObject* object) { return Py_TYPE(object) == &function_type; }

// An entry already held under the name is replaced.
int add_method(PyTypeObject* owner, const MethodSpec& spec, PyObject* annotations) {
  if (ready_function_type() < 0) {
    return -1;
  }
  Ref function = make_function(owner, spec, annotations);
  if (!function || PyDict_SetItemString(owner->tp_dict, spec.name, function.get()) < 0) {
    return -1;
  }
  // Writing to tp_dict directly bypasses the interpreter's method cache. This call drops the
  // class's version tag, and those of its subclasses, so that cached look-ups, including an
  // OverrideCache keyed on the tag, are not reused.
  PyType_Modified(owner);
  return 0;
}

// Looks in the class's own dictionary, not in its bases. Null has an exception set only when the
// look-up itself failed, which take_own_methods relies on to choose its error.
PyObject* method_of(PyTypeObject* owner, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(owner->tp_dict, name);
  return found != nullptr && is_native_function(found) ? found : nullptr;
}

// Here `args` starts after the instance, as out[0] belongs to names[0]. For names (a, b, c) with
// two required, one positional value and the keyword b, out becomes args[0], args[1], null.
bool parse_arguments(const char* method_name, const char* const* names, Py_ssize_t required,
                     Py_ssize_t count, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out) {
  if (nargs > count) {
    return raise_count_error(method_name, required, count, nargs);
  }
  for (Py_ssize_t index = 0; index < count; ++index) {
    // Each slot is set before the keywords are read, because a non-null slot is what marks an
    // argument as already given.
    out[index] = index < nargs ? args[index] : nullptr;
  }
  Py_ssize_t keywords = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < keywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    Py_ssize_t index = keyword_index(keyword, names, count);
    if (index < 0) {
      PyErr_Format(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'",
                   method_name, keyword);
      return false;
    }
    if (out[index] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'",
                   method_name, keyword);
      return false;
    }
    // Keyword values follow the positional ones in the order of kwnames, so the k-th is at nargs +
    // k.
    out[index] = args[nargs + k];
  }
  for (Py_ssize_t index = 0; index < required; ++index) {
    // Only reached with nargs below required, since positional values fill the slots from the
    // front. The message counts positional values alone, not those given by keyword.
    if (out[index] == nullptr) {
      return raise_count_error(method_name, required, count, nargs);
    }
  }
  return true;
}

namespace {

// Room on the stack for the arguments of most constructor calls.
constexpr Py_ssize_t small_call = 8;

// The keywords' names as a tuple and their values after the positional
// arguments in `stack`. Empty, with TypeError set, when a name is not a
// string.
Ref unpack_keywords(PyObject* kwargs, PyObject** stack) {
  Ref kwnames = Ref::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
  if (!kwnames) {
    return {};
  }
  Py_ssize_t position = 0;
  Py_ssize_t index = 0;
  PyObject* keyword = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &position, &keyword, &value)) {
    if (!PyUnicode_Check(keyword)) {
      PyErr_SetString(PyExc_TypeError, "keywords must be strings");
      return {};
    }
    Py_INCREF(keyword);
    PyTuple_SET_ITEM(kwnames.get(), index, keyword);
    // Borrowed: the caller's dictionary keeps the value alive, while the tuple owns its reference
    // to the keyword.
    stack[index] = value;
    ++index;
  }
  return kwnames;
}

}  // namespace

bool parse_tuple_and_keywords(const char* method_name, const char* const* names, Py_ssize_t required,
                              Py_ssize_t count, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  PyObject* const* positional = &PyTuple_GET_ITEM(args, 0);
  Py_ssize_t nkw = kwargs != nullptr ? PyDict_GET_SIZE(kwargs) : 0;
  if (nkw == 0) {
    return parse_arguments(method_name, names, required, count, positional, nargs, nullptr, out);
  }
  PyObject* on_stack[small_call];
  PyObject** stack = on_stack;
  // Six positional and three keyword arguments make nine, one more than the stack array holds, so
  // they go to the heap.
  if (nargs + nkw > small_call && (stack = PyMem_New(PyObject*, nargs + nkw)) == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  std::copy(positional, positional + nargs, stack);
  Ref kwnames = unpack_keywords(kwargs, stack + nargs);
  // An empty kwnames skips the parse and keeps the exception already set. Both outcomes pass
  // through the release of the heap array below.
  bool parsed = kwnames && parse_arguments(method_name, names, required, count, stack, nargs, kwnames.get(), out);
  if (stack != on_stack) {
    // The entries of `out` stay valid after this, because they are copies of object pointers owned
    // by `args` and `kwargs`, not addresses within the array.
    PyMem_Free(stack);
  }
  return parsed;
}

namespace {

bool raise_argument_type(PyObject* value, PyTypeObject* type, const char* argument_name) {
  PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
               argument_name, type->tp_name, Py_TYPE(value)->tp_name);
  return false;
}

}  // namespace

// The exact match refuses a bool where int is declared: "expected int, got bool".
bool check_argument_type(PyObject* value, PyTypeObject* type, const char* argument_name) {
  if (value == Py_None || Py_TYPE(value) == type) {
    return true;
  }
  return raise_argument_type(value, type, argument_name);
}

bool check_argument_instance(PyObject* value, PyTypeObject* type, const char* argument_name) {
  if (value == Py_None || PyObject_TypeCheck(value, type)) {
    return true;
  }
  return raise_argument_type(value, type, argument_name);
}

}  // namespace kestrom::binding
