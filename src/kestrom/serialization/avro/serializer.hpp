// The binary interface of kestrom.serialization.avro.serializer.AvroSerializer,
// shared by the serializer module, which defines the class, and by native
// modules that bind it (kestrom.infrastructure.kafka holds its serializer
// under this type and requires the published table, but calls none of its
// entries: it uses the serializer through host-level calls).
#pragma once

#include <Python.h>

namespace kestrom::serialization {

// AvroSerializer's table. Its base AsyncSerializer has none, so these are
// all its entries, in this order. Each takes the object, `obj`, `obj_dict`
// (a dict or None) and the override-skip flag (non-zero runs the class's own
// body), and returns a dict or None (a new reference), or null with an
// exception set.
struct AvroSerializerVTable {
  PyObject* (*type_convert)(PyObject* self, PyObject* obj, PyObject* obj_dict, int skip_dispatch);
  PyObject* (*order_type_convert)(PyObject* self, PyObject* obj, PyObject* obj_dict, int skip_dispatch);
  PyObject* (*position_type_convert)(PyObject* self, PyObject* obj, PyObject* obj_dict,
                                     int skip_dispatch);
};

// AvroSerializer's layout: AsyncSerializer's (a bare object header), the
// table reference, then the fields. Every field holds an object (None
// until set).
struct AvroSerializerObject {
  PyObject base;
  AvroSerializerVTable* vtab;
  PyObject* _async_serializer;  // schema_registry.serializers.AsyncAvroMessageSerializer
  PyObject* _client;            // schema_registry.client.AsyncSchemaRegistryClient
  // Serializes the registry client's network calls: an asyncio.Lock made on
  // the loop recorded in _registry_loop, at the first serialize that may
  // reach the registry.
  PyObject* _registry_lock;
  PyObject* _registry_loop;
};

inline constexpr const char avro_serializer_module_name[] = "kestrom.serialization.avro.serializer";
inline constexpr const char avro_serializer_class_name[] = "AvroSerializer";

}  // namespace kestrom::serialization
