// kestrom.serialization.base: the stateless native base of asynchronous
// serializers. A native base is needed (rather than a Python class) so that
// native subclasses chain their allocation and release to a static type.
#include <Python.h>

#include "binding/class_binding.hpp"
#include "binding/module_init.hpp"

namespace {

PyObject* async_serializer_new(PyTypeObject* type, PyObject*, PyObject*) {
  return type->tp_alloc(type, 0);
}

// Releases through the object's own class, so that a subclass's release can
// end with this one whatever its memory discipline (GC or not).
void async_serializer_dealloc(PyObject* self) { Py_TYPE(self)->tp_free(self); }

PyTypeObject async_serializer_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "kestrom.serialization.base.AsyncSerializer",
    sizeof(PyObject),
};

int initialise(PyObject* module) {
  async_serializer_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  async_serializer_type.tp_doc =
      "AsyncSerializer()\n\nBase class of serializers whose operations are coroutines. "
      "It holds no state.";
  async_serializer_type.tp_new = async_serializer_new;
  async_serializer_type.tp_dealloc = async_serializer_dealloc;
  return kestrom::binding::ready_class(module, &async_serializer_type, nullptr, nullptr);
}

const kestrom::binding::ModuleDescription description = {
    "kestrom.serialization.base", "base.cpp", "Base classes of the kestrom serializers.", initialise};

}  // namespace

PyMODINIT_FUNC PyInit_base() { return kestrom::binding::module_definition(description); }
