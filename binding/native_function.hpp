// Method objects of our native classes.
//
// The interpreter's own method descriptors cannot carry annotations or the
// asyncio coroutine mark, so our methods are objects of a small function type
// of our own: callable with the vectorcall protocol, bound to an instance
// through the interpreter's method type (so two bound methods of one object
// compare equal, as the message bus expects for duplicate subscriptions), and
// with an attribute dictionary for `__annotations__` and `_is_coroutine`.
#pragma once

#include <Python.h>

#include "binding/ref.hpp"

namespace kestrom::binding {

// The body of a method: args[0] is the instance, then the positional
// arguments; keyword arguments follow as in the vectorcall protocol.
using MethodBody = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

struct MethodSpec {
  const char* name;
  // The documentation text. As for the interpreter's own built-in methods,
  // it may begin with "<name>(<parameters>)\n--\n\n": that first part becomes
  // the method's __text_signature__ (what inspect.signature reads) and only
  // the rest its __doc__.
  const char* doc;
  MethodBody body;
  bool coroutine;  // marked for asyncio.iscoroutinefunction
};

// Readies the function type; idempotent.
int ready_function_type();

// True when `object` is one of our method objects.
bool is_native_function(PyObject* object);

// Creates a method object for class `owner` (its qualified name becomes
// "<owner short name>.<name>") and stores it in the class dictionary.
// `annotations` may be null (an empty dict is used).
int add_method(PyTypeObject* owner, const MethodSpec& spec, PyObject* annotations);

// The method object that `owner` holds under `name` (borrowed), or null.
PyObject* method_of(PyTypeObject* owner, PyObject* name);

// Checks the call of a method taking `names` after the instance: the first
// `required` are mandatory. Fills out[0..count) with borrowed references
// (null for optional arguments not given). Raises TypeError naming the method
// and returns false on a wrong number of arguments or an unknown keyword.
bool parse_arguments(const char* method_name, const char* const* names,
                     Py_ssize_t required, Py_ssize_t count,
                     PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject** out);

// The same check for a constructor (tp_init), whose arguments come as a
// tuple and a dictionary of keywords. A call such as `Class(**mapping)` hands
// the mapping's keys over unchecked; a key that is not a string raises
// TypeError("keywords must be strings"), as the interpreter's own calls do.
bool parse_tuple_and_keywords(const char* method_name, const char* const* names,
                              Py_ssize_t required, Py_ssize_t count, PyObject* args,
                              PyObject* kwargs, PyObject** out);

// Accepts exactly `type` or None (never a subclass), else raises TypeError
// naming the argument, the expected type and the type given. For arguments
// declared with a built-in type (str, dict, list, ...).
bool check_argument_type(PyObject* value, PyTypeObject* type,
                         const char* argument_name);

// Accepts an instance of `type` or of any subclass of it, or None, else
// raises the same TypeError. For arguments declared with an extension type
// (a framework class such as Trader), as Cython-built code checks them.
bool check_argument_instance(PyObject* value, PyTypeObject* type,
                             const char* argument_name);

}  // namespace kestrom::binding
