// The object fields of our native classes, listed once per class.
//
// Each class that adds reference fields to a bound framework base lists them
// once in a FieldTable; the table then drives what the interpreter needs of
// every such field: None after allocation, a visit in traverse, None again in
// clear, a release when the object goes. A field left out of one of four
// hand-written lists is a leak or a collector fault; one list cannot drift.
//
//   constexpr auto fields = field_table<PubSubObject>(&PubSubObject::_loop, ...);
//   // tp_new:      fields.set_none(self);
//   // tp_traverse: fields.traverse(self, visit, arg) after the base's
//   // tp_clear:    fields.clear(self) after the base's
//   // tp_dealloc:  release_instance(self, own_dealloc, base, fields);
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

namespace kestrom::binding {

// Replaces what a field holds with a new reference to `value`. The old
// reference is released last: its release may run Python code that reads
// the field, which then already finds the new value.
inline void set_field(PyObject*& field, PyObject* value) {
  PyObject* old = field;
  Py_INCREF(value);
  field = value;
  Py_XDECREF(old);
}

template <typename Object>
struct Field {
  // NOLINTNEXTLINE(google-explicit-constructor): a bare member is a collected field.
  constexpr Field(PyObject* Object::*field_member) : member(field_member) {}
  constexpr Field(PyObject* Object::*field_member, bool visited) : member(field_member), collected(visited) {}

  PyObject* Object::*member;
  // Visited by traverse and reset by clear. False for a value that cannot
  // take part in a reference cycle and must stay readable until release
  // (the Kafka actor's message key, bytes).
  bool collected = true;
};

// A field that the collector neither visits nor clears (see Field::collected).
template <typename Object>
constexpr Field<Object> kept_field(PyObject* Object::*member) {
  return Field<Object>(member, false);
}

template <typename Object, std::size_t Count>
class FieldTable {
 public:
  constexpr explicit FieldTable(const std::array<Field<Object>, Count>& fields) : fields_(fields) {}

  // Every field to None, on a freshly allocated object (fields are null).
  void set_none(PyObject* self) const {
    for (const Field<Object>& field : fields_) {
      Py_INCREF(Py_None);
      slot(self, field) = Py_None;
    }
  }

  int traverse(PyObject* self, visitproc visit, void* arg) const {
    for (const Field<Object>& field : fields_) {
      if (field.collected) {
        Py_VISIT(slot(self, field));
      }
    }
    return 0;
  }

  // The collected fields back to None, each old reference released after
  // the field holds None.
  void clear(PyObject* self) const {
    for (const Field<Object>& field : fields_) {
      if (field.collected) {
        set_field(slot(self, field), Py_None);
      }
    }
  }

  // Every field released and emptied, in table order.
  void release(PyObject* self) const {
    for (const Field<Object>& field : fields_) {
      Py_CLEAR(slot(self, field));
    }
  }

 private:
  static PyObject*& slot(PyObject* self, const Field<Object>& field) {
    return reinterpret_cast<Object*>(self)->*field.member;
  }

  std::array<Field<Object>, Count> fields_;
};

template <typename Object, typename... Fields>
constexpr FieldTable<Object, sizeof...(Fields)> field_table(Fields... fields) {
  return FieldTable<Object, sizeof...(Fields)>({Field<Object>(fields)...});
}

// Calls the object's finaliser (tp_finalize) from its release, as the
// interpreter's own classes do, unless it ran already. A host-language
// subclass runs its finaliser from its own release, before ours, so only an
// object whose release is `own_dealloc` runs it here. Returns false when the
// finaliser brought the object back to life: the release must stop.
inline bool finalise_from_release(PyObject* self, destructor own_dealloc) {
  PyTypeObject* type = Py_TYPE(self);
  if (type->tp_finalize == nullptr || type->tp_dealloc != own_dealloc || _PyGC_FINALIZED(self)) {
    return true;
  }
  return PyObject_CallFinalizerFromDealloc(self) == 0;
}

// The release of an instance of our class (its tp_dealloc is `own_dealloc`)
// derived from the bound class `base`: finaliser, untrack, then, inside the
// trashcan that keeps a long chain of releases off the C stack, our fields,
// and the base's own release (which expects a tracked object when the base
// is collected).
template <typename Object, std::size_t Count>
void release_instance(PyObject* self, destructor own_dealloc, PyTypeObject* base,
                      const FieldTable<Object, Count>& fields) {
  if (!finalise_from_release(self, own_dealloc)) {
    return;
  }
  PyObject_GC_UnTrack(self);
  Py_TRASHCAN_BEGIN(self, own_dealloc)
  fields.release(self);
  if (PyType_IS_GC(base)) {
    PyObject_GC_Track(self);
  }
  base->tp_dealloc(self);
  Py_TRASHCAN_END
}

// tp_traverse and tp_clear of a class with fields: the base's first.
template <typename Object, std::size_t Count>
int traverse_instance(PyObject* self, visitproc visit, void* arg, PyTypeObject* base,
                      const FieldTable<Object, Count>& fields) {
  if (base->tp_traverse != nullptr) {
    if (int visited = base->tp_traverse(self, visit, arg)) {
      return visited;
    }
  }
  return fields.traverse(self, visit, arg);
}

template <typename Object, std::size_t Count>
int clear_instance(PyObject* self, PyTypeObject* base, const FieldTable<Object, Count>& fields) {
  if (base->tp_clear != nullptr) {
    base->tp_clear(self);
  }
  fields.clear(self);
  return 0;
}

}  // namespace kestrom::binding
