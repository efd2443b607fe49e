// kestrom.serialization.avro.serializer: AvroSerializer turns the framework's
// orders, positions and their events into schema-registry-encoded Avro
// records.
//
// serialize(obj) takes the object's dictionary from its to-dict delegate
// (this module's _AVRO_TO_DICT_MAP, else the framework's _OBJECT_TO_DICT_MAP),
// its schema from NAUTILUS_OBJECT_AVRO_SCHEMA and its subject from
// _AVRO_TO_SUBJECT_MAP, all by the exact class name, converts the fields in
// place (type_convert and, by class, order_type_convert or
// position_type_convert; all three virtual and overridable from Python) and
// awaits the registry encoder for the bytes.
#include "kestrom/serialization/avro/serializer.hpp"

#include <Python.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "binding/module_classes.hpp"
#include "binding/module_prelude.hpp"

namespace {

using kestrom::serialization::AvroSerializerObject;
using kestrom::serialization::AvroSerializerVTable;

AvroSerializerObject* as_serializer(PyObject* self) { return reinterpret_cast<AvroSerializerObject*>(self); }

// ---------------------------------------------------------------------------
// Constant texts, made once at load (interned) and kept for the process.

struct Names {
  PyObject* get;
  PyObject* name;  // "__name__"
  PyObject* none_text;  // "None"
  PyObject* obj;
  PyObject* to_dict;
  // Module globals read at each call.
  PyObject* to_dict_map;
  PyObject* subject_map;
  PyObject* schema_table;
  PyObject* registry_client_class;
  PyObject* message_serializer_class;
  // Attributes of the registry client objects.
  PyObject* encode_record_with_schema;
  PyObject* subject_to_schema_ids;
  PyObject* session;
  PyObject* aclose;
  PyObject* acquire;
  PyObject* release;
  // Method and coroutine names.
  PyObject* serialize;
  PyObject* deserialize;
  PyObject* stop;
  PyObject* serialize_qualname;
  PyObject* deserialize_qualname;
  PyObject* stop_qualname;
  PyObject* type_convert;
  PyObject* order_type_convert;
  PyObject* position_type_convert;
  // Record keys.
  PyObject* reduce_only;
  PyObject* is_reduce_only;
  PyObject* avg_px_close;
};
Names names;

// The three field lists of the conversions, walked in this order.
constexpr const char* timestamp_field_texts[] = {"ts_event", "ts_init", "ts_last", "ts_opened", "ts_closed"};
constexpr const char* order_field_texts[] = {"quantity", "price", "filled_qty", "avg_px", "slippage",
                                             "display_qty", "trigger_price", "last_qty", "last_px"};
constexpr const char* position_field_texts[] = {"net_qty",    "quantity",        "peak_qty", "avg_px_open",
                                                "realized_points", "last_qty", "last_px"};
// Order fields that some orders' to_dict fills with an identifier object
// rather than its text.
constexpr const char* identifier_field_texts[] = {"venue_order_id", "position_id", "order_list_id",
                                                  "parent_order_id"};

template <std::size_t N>
struct FieldList {
  PyObject* keys[N] = {};
};
FieldList<std::size(timestamp_field_texts)> timestamp_fields;
FieldList<std::size(order_field_texts)> order_fields;
FieldList<std::size(position_field_texts)> position_fields;
FieldList<std::size(identifier_field_texts)> identifier_fields;

int intern(PyObject*& slot, const char* text) {
  if (slot == nullptr) {
    slot = PyUnicode_InternFromString(text);
  }
  return slot != nullptr ? 0 : -1;
}

template <std::size_t N>
int intern_fields(FieldList<N>& list, const char* const (&texts)[N]) {
  for (std::size_t index = 0; index < N; ++index) {
    if (intern(list.keys[index], texts[index]) < 0) {
      return -1;
    }
  }
  return 0;
}

int prepare_names() {
  const std::pair<PyObject**, const char*> texts[] = {
      {&names.get, "get"},
      {&names.name, "__name__"},
      {&names.none_text, "None"},
      {&names.obj, "obj"},
      {&names.to_dict, "to_dict"},
      {&names.to_dict_map, "_AVRO_TO_DICT_MAP"},
      {&names.subject_map, "_AVRO_TO_SUBJECT_MAP"},
      {&names.schema_table, "NAUTILUS_OBJECT_AVRO_SCHEMA"},
      {&names.registry_client_class, "AsyncSchemaRegistryClient"},
      {&names.message_serializer_class, "AsyncAvroMessageSerializer"},
      {&names.encode_record_with_schema, "encode_record_with_schema"},
      {&names.subject_to_schema_ids, "subject_to_schema_ids"},
      {&names.session, "session"},
      {&names.aclose, "aclose"},
      {&names.acquire, "acquire"},
      {&names.release, "release"},
      {&names.serialize, "serialize"},
      {&names.deserialize, "deserialize"},
      {&names.stop, "stop"},
      {&names.serialize_qualname, "AvroSerializer.serialize"},
      {&names.deserialize_qualname, "AvroSerializer.deserialize"},
      {&names.stop_qualname, "AvroSerializer.stop"},
      {&names.type_convert, "type_convert"},
      {&names.order_type_convert, "order_type_convert"},
      {&names.position_type_convert, "position_type_convert"},
      {&names.reduce_only, "reduce_only"},
      {&names.is_reduce_only, "is_reduce_only"},
      {&names.avg_px_close, "avg_px_close"},
  };
  for (const auto& [slot, text] : texts) {
    if (intern(*slot, text) < 0) {
      return -1;
    }
  }
  return intern_fields(timestamp_fields, timestamp_field_texts) < 0 ||
                 intern_fields(order_fields, order_field_texts) < 0 ||
                 intern_fields(position_fields, position_field_texts) < 0 ||
                 intern_fields(identifier_fields, identifier_field_texts) < 0
             ? -1
             : 0;
}

// ---------------------------------------------------------------------------
// What the module binds at load. Held for the life of the process (bound
// classes and the tables they publish never go away), so plain pointers.

struct Bindings {
  PyTypeObject* async_serializer = nullptr;
  PyTypeObject* condition_class = nullptr;
  framework::ConditionVTable* condition = nullptr;
  PyTypeObject* order = nullptr;
  PyTypeObject* order_event = nullptr;
  PyTypeObject* position = nullptr;
  PyTypeObject* position_event = nullptr;
  PyTypeObject* identifier = nullptr;
  PyObject** object_to_dict_map = nullptr;  // the framework's variable
  int64_t (*nanos_to_millis)(int64_t nanos, int skip_dispatch) = nullptr;
  PyObject* get_running_loop = nullptr;  // asyncio.get_running_loop
  PyObject* lock_class = nullptr;        // asyncio.Lock
  PyObject* class_names = nullptr;       // dict: static class -> its __name__
};
Bindings bound;

// The concrete framework classes whose names key the tables, in table order:
// the six orders and Position (the to-dict rows), then every class that has
// a subject, with its subject.
struct TableRow {
  const framework::ClassDescriptor* descriptor;
  const char* subject;
  PyTypeObject* type = nullptr;
};

TableRow to_dict_rows[] = {
    {&framework::LimitOrderClass, nullptr},
    {&framework::MarketOrderClass, nullptr},
    {&framework::StopLimitOrderClass, nullptr},
    {&framework::StopMarketOrderClass, nullptr},
    {&framework::TrailingStopLimitOrderClass, nullptr},
    {&framework::TrailingStopMarketOrderClass, nullptr},
    {&framework::PositionClass, nullptr},
};

constexpr const char order_states[] = "states.order-value";
constexpr const char order_events[] = "events.order-value";
constexpr const char position_events[] = "events.position-value";
constexpr const char position_states[] = "states.position-value";

TableRow subject_rows[] = {
    {&framework::LimitOrderClass, order_states},
    {&framework::MarketOrderClass, order_states},
    {&framework::StopLimitOrderClass, order_states},
    {&framework::StopMarketOrderClass, order_states},
    {&framework::TrailingStopLimitOrderClass, order_states},
    {&framework::TrailingStopMarketOrderClass, order_states},
    {&framework::OrderAcceptedClass, order_events},
    {&framework::OrderCancelRejectedClass, order_events},
    {&framework::OrderCanceledClass, order_events},
    {&framework::OrderDeniedClass, order_events},
    {&framework::OrderExpiredClass, order_events},
    {&framework::OrderFilledClass, order_events},
    {&framework::OrderInitializedClass, order_events},
    {&framework::OrderPendingCancelClass, order_events},
    {&framework::OrderPendingUpdateClass, order_events},
    {&framework::OrderRejectedClass, order_events},
    {&framework::OrderSubmittedClass, order_events},
    {&framework::OrderTriggeredClass, order_events},
    {&framework::OrderModifyRejectedClass, order_events},
    {&framework::OrderUpdatedClass, order_events},
    {&framework::PositionOpenedClass, position_events},
    {&framework::PositionChangedClass, position_events},
    {&framework::PositionClosedClass, position_events},
    {&framework::PositionClass, position_states},
};

// The framework classes the module binds (binding/module_classes.hpp): those
// its operations use, then those whose names key the tables, each once.
kestrom::binding::FrameworkClasses framework_classes{framework::serializer_classes};
static_assert(kestrom::binding::lists(framework::serializer_classes, framework::ConditionClass) &&
              kestrom::binding::lists(framework::serializer_classes, framework::model_orders_base_OrderClass) &&
              kestrom::binding::lists(framework::serializer_classes, framework::OrderEventClass) &&
              kestrom::binding::lists(framework::serializer_classes, framework::PositionClass) &&
              kestrom::binding::lists(framework::serializer_classes, framework::PositionEventClass) &&
              kestrom::binding::lists(framework::serializer_classes, framework::IdentifierClass));

// ---------------------------------------------------------------------------
// Small helpers.

// Py_NewRef arrived only in 3.10.
PyObject* new_ref(PyObject* object) {
  Py_INCREF(object);
  return object;
}

// mapping.get(key): None when the key is missing (an empty Ref with the
// exception set on failure). Plain dicts are read directly; anything else
// through its own `get`.
Ref mapping_get(PyObject* mapping, PyObject* key) {
  if (PyDict_CheckExact(mapping)) {
    PyObject* found = PyDict_GetItemWithError(mapping, key);
    if (found != nullptr) {
      return Ref::borrow(found);
    }
    return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
  }
  return Ref::steal(PyObject_CallMethodObjArgs(mapping, names.get, key, nullptr));
}

// The entry for class `cls_name` in the module's table `table_name` (looked
// up in the module each time); TypeError "Cannot get <what> for class `...`"
// when the table holds None for it.
Ref class_entry(PyObject* table_name, PyObject* cls_name, const char* what) {
  Ref table = module_global(table_name);
  Ref entry = table ? mapping_get(table.get(), cls_name) : Ref();
  if (entry && entry.get() == Py_None) {
    PyErr_Format(PyExc_TypeError, "Cannot get %s for class `%U`", what, cls_name);
    return {};
  }
  return entry;
}

// The plain name of the object's own class. Names of static classes cannot
// change, so they are made once per class; a Python class's name is read
// each time, since it may be reassigned.
Ref class_name_of(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
    return Ref::borrow(reinterpret_cast<PyHeapTypeObject*>(type)->ht_name);
  }
  auto* key = reinterpret_cast<PyObject*>(type);
  PyObject* known = PyDict_GetItemWithError(bound.class_names, key);
  if (known != nullptr) {
    return Ref::borrow(known);
  }
  if (PyErr_Occurred()) {
    return {};
  }
  Ref name = Ref::steal(PyObject_GetAttr(key, names.name));
  if (!name || PyDict_SetItem(bound.class_names, key, name.get()) < 0) {
    return {};
  }
  return name;
}

void raise_none_has_no_get() {
  PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'get'");
}

// Accepts exactly a dict or None, as a typed result.
bool check_dict_result(PyObject* value) {
  if (value == Py_None || PyDict_CheckExact(value)) {
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(value)->tp_name);
  return false;
}

bool check_bytes_result(PyObject* value) {
  if (value == Py_None || PyBytes_CheckExact(value)) {
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(value)->tp_name);
  return false;
}

// The value under `key` (None when missing), as a strong reference, so that
// conversions calling into Python cannot pull it away.
Ref record_value(PyObject* record, PyObject* key) {
  PyObject* found = PyDict_GetItemWithError(record, key);
  if (found != nullptr) {
    return Ref::borrow(found);
  }
  return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
}

bool store(PyObject* record, PyObject* key, Ref value) {
  return value && PyDict_SetItem(record, key, value.get()) == 0;
}

// Checks that a conversion's record is a dict we can walk (or raises what a
// call of `get` on the value would).
bool check_record(PyObject* record) {
  if (record == Py_None) {
    raise_none_has_no_get();
    return false;
  }
  if (!PyDict_CheckExact(record)) {
    PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(record)->tp_name);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Field conversions.

// A timestamp value as a signed 64-bit integer: ints as they are (out of
// range: OverflowError), other objects through their integer conversion.
bool timestamp_nanos(PyObject* value, int64_t& nanos) {
  if (PyLong_Check(value)) {
    nanos = PyLong_AsLongLong(value);
    return !(nanos == -1 && PyErr_Occurred());
  }
  PyNumberMethods* number = Py_TYPE(value)->tp_as_number;
  if (number == nullptr || number->nb_int == nullptr) {
    PyErr_SetString(PyExc_TypeError, "an integer is required");
    return false;
  }
  Ref converted = Ref::steal(number->nb_int(value));
  if (!converted) {
    return false;
  }
  if (!PyLong_Check(converted.get())) {
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(converted.get())->tp_name);
    return false;
  }
  nanos = PyLong_AsLongLong(converted.get());
  return !(nanos == -1 && PyErr_Occurred());
}

bool convert_timestamps(PyObject* record) {
  for (PyObject* key : timestamp_fields.keys) {
    Ref value = record_value(record, key);
    if (!value) {
      return false;
    }
    if (value.get() == Py_None) {
      continue;
    }
    int64_t nanos = 0;
    if (!timestamp_nanos(value.get(), nanos)) {
      return false;
    }
    int64_t millis = bound.nanos_to_millis(nanos, 0);
    if (PyErr_Occurred() || !store(record, key, Ref::steal(PyLong_FromLongLong(millis)))) {
      return false;
    }
  }
  return true;
}

bool is_none_text(PyObject* value, bool& equal) {
  int compared = PyObject_RichCompareBool(value, names.none_text, Py_EQ);
  equal = compared == 1;
  return compared >= 0;
}

// Quantity and price fields become floats. In order records the framework
// writes the text "None" for a price the order does not have (an update of
// an order without a price); that stays a missing value.
template <std::size_t N>
bool convert_numbers(PyObject* record, const FieldList<N>& fields, bool none_text_is_null) {
  for (PyObject* key : fields.keys) {
    Ref value = record_value(record, key);
    if (!value) {
      return false;
    }
    if (value.get() == Py_None) {
      continue;
    }
    if (none_text_is_null && PyUnicode_Check(value.get())) {
      bool is_none = false;
      if (!is_none_text(value.get(), is_none)) {
        return false;
      }
      if (is_none) {
        if (!store(record, key, Ref::borrow(Py_None))) {
          return false;
        }
        continue;
      }
    }
    if (!store(record, key, Ref::steal(PyNumber_Float(value.get())))) {
      return false;
    }
  }
  return true;
}

// Identifier objects that an order's to_dict left in the record become
// their text.
bool convert_identifiers(PyObject* record) {
  for (PyObject* key : identifier_fields.keys) {
    Ref value = record_value(record, key);
    if (!value) {
      return false;
    }
    if (!PyObject_TypeCheck(value.get(), bound.identifier)) {
      continue;
    }
    PyObject* text = reinterpret_cast<framework::IdentifierObject*>(value.get())->value;
    if (!store(record, key, Ref::borrow(text != nullptr ? text : Py_None))) {
      return false;
    }
  }
  return true;
}

bool copy_reduce_only(PyObject* record) {
  Ref value = record_value(record, names.reduce_only);
  if (!value) {
    return false;
  }
  return value.get() == Py_None || store(record, names.is_reduce_only, std::move(value));
}

bool convert_avg_px_close(PyObject* record) {
  Ref value = record_value(record, names.avg_px_close);
  if (!value) {
    return false;
  }
  if (value.get() == Py_None) {
    return true;
  }
  bool is_none = false;
  if (!is_none_text(value.get(), is_none)) {
    return false;
  }
  if (is_none) {
    return store(record, names.avg_px_close, Ref::borrow(Py_None));
  }
  return store(record, names.avg_px_close, Ref::steal(PyNumber_Float(value.get())));
}

// ---------------------------------------------------------------------------
// Virtual operations. Each entry first honours a Python subclass's override
// (unless told to skip it), then runs the class's own body.

VirtualOperation type_convert_op{&names.type_convert};
VirtualOperation order_type_convert_op{&names.order_type_convert};
VirtualOperation position_type_convert_op{&names.position_type_convert};

// Returns true when an override ran: `result` then holds its result,
// checked as the dict (or None) the entry returns, or is empty with the
// exception set.
bool ran_conversion_override(PyObject* self, VirtualOperation& operation, PyObject* obj, PyObject* obj_dict,
                             Ref& result) {
  if (!ran_override(self, operation, result, obj, obj_dict)) {
    return false;
  }
  if (result && !check_dict_result(result.get())) {
    result.reset();
  }
  return true;
}

PyObject* order_type_convert(PyObject* self, PyObject* obj, PyObject* obj_dict, int skip_dispatch) {
  Ref overridden;
  if (!skip_dispatch && ran_conversion_override(self, order_type_convert_op, obj, obj_dict, overridden)) {
    return overridden.release();
  }
  if (!check_record(obj_dict) || !convert_numbers(obj_dict, order_fields, true) ||
      !convert_identifiers(obj_dict) || !copy_reduce_only(obj_dict)) {
    return nullptr;
  }
  return new_ref(obj_dict);
}

PyObject* position_type_convert(PyObject* self, PyObject* obj, PyObject* obj_dict, int skip_dispatch) {
  Ref overridden;
  if (!skip_dispatch && ran_conversion_override(self, position_type_convert_op, obj, obj_dict, overridden)) {
    return overridden.release();
  }
  if (!check_record(obj_dict) || !convert_numbers(obj_dict, position_fields, false) ||
      !convert_avg_px_close(obj_dict)) {
    return nullptr;
  }
  return new_ref(obj_dict);
}

PyObject* type_convert(PyObject* self, PyObject* obj, PyObject* obj_dict, int skip_dispatch) {
  Ref overridden;
  if (!skip_dispatch && ran_conversion_override(self, type_convert_op, obj, obj_dict, overridden)) {
    return overridden.release();
  }
  if (!check_record(obj_dict) || !convert_timestamps(obj_dict)) {
    return nullptr;
  }
  AvroSerializerVTable* table = as_serializer(self)->vtab;
  if (PyObject_TypeCheck(obj, bound.order) || PyObject_TypeCheck(obj, bound.order_event)) {
    return table->order_type_convert(self, obj, obj_dict, 0);
  }
  if (PyObject_TypeCheck(obj, bound.position) || PyObject_TypeCheck(obj, bound.position_event)) {
    return table->position_type_convert(self, obj, obj_dict, 0);
  }
  return new_ref(obj_dict);
}

AvroSerializerVTable avro_serializer_table;

// ---------------------------------------------------------------------------
// The to-dict delegates of _AVRO_TO_DICT_MAP: obj.to_dict().

// The framework's Position.to_dict reads its base currency without a None
// check; for a position on an instrument that has none (equities, futures,
// options) that reads through a None and can bring the process down.
bool refuse_position_without_base_currency(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, bound.position)) {
    return true;
  }
  auto* position = reinterpret_cast<framework::PositionObject*>(obj);
  if (position->base_currency != nullptr && position->base_currency != Py_None) {
    return true;
  }
  auto text_of = [](PyObject* identifier) -> PyObject* {
    if (identifier == nullptr || identifier == Py_None) {
      return Py_None;
    }
    PyObject* text = reinterpret_cast<framework::IdentifierObject*>(identifier)->value;
    return text != nullptr ? text : Py_None;
  };
  PyErr_Format(PyExc_ValueError,
               "Cannot serialize position `%S`: its instrument `%S` has no base currency",
               text_of(position->id), text_of(position->instrument_id));
  return false;
}

PyObject* to_dict_delegate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const argument_names[] = {"obj"};
  PyObject* obj = nullptr;
  if (!kestrom::binding::parse_arguments("<lambda>", argument_names, 1, 1, args, nargs, kwnames, &obj)) {
    return nullptr;
  }
  if (!refuse_position_without_base_currency(obj)) {
    return nullptr;
  }
  return PyObject_CallMethodNoArgs(obj, names.to_dict);
}

PyMethodDef to_dict_delegate_def = {
    "<lambda>", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(to_dict_delegate)),
    METH_FASTCALL | METH_KEYWORDS, nullptr};

// ---------------------------------------------------------------------------
// Registry lock.

// Whether encoding `schema` under `subject` may make the registry client
// send a request: true unless the client has the schema's id for the
// subject in its cache (then registration, the writer and the encoding are
// all local). A client whose cache cannot be read counts as uncached.
bool may_reach_registry(PyObject* client, PyObject* subject, PyObject* schema) {
  ErrorStash keep_state;
  Ref cache = Ref::steal(PyObject_GetAttr(client, names.subject_to_schema_ids));
  if (!cache || !PyDict_Check(cache.get())) {
    PyErr_Clear();
    return true;
  }
  // Read without the defaultdict's __missing__, which would add the subject.
  Ref by_schema = Ref::borrow(PyDict_GetItemWithError(cache.get(), subject));
  if (!by_schema || !PyDict_Check(by_schema.get())) {
    PyErr_Clear();
    return true;
  }
  // Hashing the schema runs Python code; hold what it is looked up in.
  Ref schema_id = Ref::borrow(PyDict_GetItemWithError(by_schema.get(), schema));
  PyErr_Clear();
  return !schema_id || schema_id.get() == Py_None;
}

// The serializer's registry lock for the running loop, made there at first
// use (an asyncio.Lock belongs to the loop it was made on).
Ref registry_lock(PyObject* self) {
  AvroSerializerObject* serializer = as_serializer(self);
  Ref loop = Ref::steal(PyObject_CallNoArgs(bound.get_running_loop));
  if (!loop) {
    return {};
  }
  if (serializer->_registry_loop == loop.get() && serializer->_registry_lock != Py_None) {
    return Ref::borrow(serializer->_registry_lock);
  }
  Ref lock = Ref::steal(PyObject_CallNoArgs(bound.lock_class));
  if (!lock) {
    return {};
  }
  // Releasing the old lock may run Python code (finalisers of what it
  // held); the new one is returned from our own reference.
  set_field(serializer->_registry_lock, lock.get());
  set_field(serializer->_registry_loop, loop.get());
  return lock;
}

// Releases an acquired asyncio lock when the coroutine frame lets go of it:
// on return, on failure, on cancellation and when an unfinished coroutine
// is dropped.
class LockHold {
 public:
  LockHold() noexcept = default;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold() { release(); }

  void hold(Ref lock) noexcept { lock_ = std::move(lock); }

  void release() noexcept {
    if (!lock_) {
      return;
    }
    ErrorStash keep_state;
    Ref done = Ref::steal(PyObject_CallMethodNoArgs(lock_.get(), names.release));
    if (!done) {
      PyErr_WriteUnraisable(lock_.get());
    }
    lock_.reset();
  }

 private:
  Ref lock_;
};

// ---------------------------------------------------------------------------
// Coroutine bodies.

Coroutine serialize_body(PyObject* self, Ref obj) {
  bound.condition->not_none(obj.get(), names.obj, nullptr);
  if (PyErr_Occurred()) {
    co_return Ref();
  }
  Ref cls_name = class_name_of(obj.get());
  if (!cls_name) {
    co_return Ref();
  }

  Ref to_dict_map = module_global(names.to_dict_map);
  Ref delegate = to_dict_map ? mapping_get(to_dict_map.get(), cls_name.get()) : Ref();
  if (!delegate) {
    co_return Ref();
  }
  if (delegate.get() == Py_None) {
    PyObject* framework_map = *bound.object_to_dict_map;
    if (framework_map == nullptr || framework_map == Py_None) {
      raise_none_has_no_get();
      co_return Ref();
    }
    delegate = mapping_get(framework_map, cls_name.get());
    if (!delegate) {
      co_return Ref();
    }
  }
  if (delegate.get() == Py_None) {
    PyErr_Format(PyExc_TypeError, "Cannot serialize object `%U`.", cls_name.get());
    co_return Ref();
  }

  PyObject* delegate_args[] = {obj.get()};
  Ref obj_dict = Ref::steal(PyObject_Vectorcall(delegate.get(), delegate_args, 1, nullptr));
  if (!obj_dict) {
    co_return Ref();
  }

  Ref schema = class_entry(names.schema_table, cls_name.get(), "schema");
  Ref subject = schema ? class_entry(names.subject_map, cls_name.get(), "subject") : Ref();
  if (!subject) {
    co_return Ref();
  }

  if (!check_dict_result(obj_dict.get())) {
    co_return Ref();
  }
  obj_dict = Ref::steal(as_serializer(self)->vtab->type_convert(self, obj.get(), obj_dict.get(), 0));
  if (!obj_dict) {
    co_return Ref();
  }

  // The fields are held for the calls below, which run Python code that may
  // replace them (a property that runs __init__ again, for one).
  Ref message_serializer = Ref::borrow(as_serializer(self)->_async_serializer);
  Ref client = Ref::borrow(as_serializer(self)->_client);
  Ref encode = Ref::steal(PyObject_GetAttr(message_serializer.get(), names.encode_record_with_schema));
  if (!encode) {
    co_return Ref();
  }
  // The registry client opens and closes one shared HTTP client around each
  // request, so two requests of one client must never overlap. Calls that
  // may reach the registry take turns; calls it has cached do not wait.
  LockHold hold;
  if (may_reach_registry(client.get(), subject.get(), schema.get())) {
    Ref lock = registry_lock(self);
    if (!lock) {
      co_return Ref();
    }
    Ref acquired = co_await await_object(Ref::steal(PyObject_CallMethodNoArgs(lock.get(), names.acquire)));
    if (!acquired) {
      co_return Ref();
    }
    hold.hold(std::move(lock));
  }
  PyObject* encode_args[] = {subject.get(), schema.get(), obj_dict.get()};
  Ref encoded = co_await await_object(Ref::steal(PyObject_Vectorcall(encode.get(), encode_args, 3, nullptr)));
  hold.release();
  if (!encoded || !check_bytes_result(encoded.get())) {
    co_return Ref();
  }
  co_return encoded;
}

Coroutine stop_body(PyObject* self) {
  Ref client = Ref::borrow(as_serializer(self)->_client);
  Ref session = Ref::steal(PyObject_GetAttr(client.get(), names.session));
  Ref closing = session ? Ref::steal(PyObject_CallMethodNoArgs(session.get(), names.aclose)) : Ref();
  Ref closed = co_await await_object(std::move(closing));
  if (!closed) {
    co_return Ref();
  }
  co_return Ref::borrow(Py_None);
}

Coroutine deserialize_body() { co_return Ref::borrow(Py_None); }

// ---------------------------------------------------------------------------
// Host-visible methods.

PyObject* serialize_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const argument_names[] = {"obj"};
  PyObject* obj = nullptr;
  if (!kestrom::binding::parse_arguments("serialize", argument_names, 1, 1, args + 1, nargs - 1, kwnames, &obj)) {
    return nullptr;
  }
  PyObject* self = args[0];
  return kestrom::binding::make_python_coroutine(serialize_body(self, Ref::borrow(obj)).holding(self),
                                                 names.serialize, names.serialize_qualname);
}

PyObject* deserialize_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const argument_names[] = {"obj_bytes"};
  PyObject* obj_bytes = nullptr;
  if (!kestrom::binding::parse_arguments("deserialize", argument_names, 1, 1, args + 1, nargs - 1, kwnames,
                                         &obj_bytes) ||
      !kestrom::binding::check_argument_type(obj_bytes, &PyBytes_Type, "obj_bytes")) {
    return nullptr;
  }
  return kestrom::binding::make_python_coroutine(deserialize_body().holding(args[0]), names.deserialize,
                                                 names.deserialize_qualname);
}

PyObject* stop_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("stop", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  PyObject* self = args[0];
  return kestrom::binding::make_python_coroutine(stop_body(self).holding(self), names.stop, names.stop_qualname);
}

using ConversionEntry = PyObject* (*)(PyObject*, PyObject*, PyObject*, int);

PyObject* call_conversion(const char* name, ConversionEntry entry, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static const char* const argument_names[] = {"obj", "obj_dict"};
  PyObject* values[2] = {};
  if (!kestrom::binding::parse_arguments(name, argument_names, 2, 2, args + 1, nargs - 1, kwnames, values) ||
      !kestrom::binding::check_argument_type(values[1], &PyDict_Type, "obj_dict")) {
    return nullptr;
  }
  return entry(args[0], values[0], values[1], 1);
}

PyObject* type_convert_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_conversion("type_convert", type_convert, args, nargs, kwnames);
}

PyObject* order_type_convert_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_conversion("order_type_convert", order_type_convert, args, nargs, kwnames);
}

PyObject* position_type_convert_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call_conversion("position_type_convert", position_type_convert, args, nargs, kwnames);
}

// ---------------------------------------------------------------------------
// The class.

PyTypeObject avro_serializer_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "kestrom.serialization.avro.serializer.AvroSerializer",
    sizeof(AvroSerializerObject),
};

// The reference fields of AvroSerializerObject, each listed once.
constexpr auto avro_serializer_fields =
    field_table<AvroSerializerObject>(&AvroSerializerObject::_async_serializer, &AvroSerializerObject::_client,
                                      &AvroSerializerObject::_registry_lock, &AvroSerializerObject::_registry_loop);

PyObject* avro_serializer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = bound.async_serializer->tp_new(type, args, kwargs);
  if (self == nullptr) {
    return nullptr;
  }
  as_serializer(self)->vtab = &avro_serializer_table;
  avro_serializer_fields.set_none(self);
  return self;
}

// __init__(schema_registry): the registry client, then the message
// serializer around it.
int avro_serializer_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const argument_names[] = {"schema_registry"};
  PyObject* schema_registry = nullptr;
  if (!kestrom::binding::parse_tuple_and_keywords("__init__", argument_names, 1, 1, args, kwargs,
                                                  &schema_registry) ||
      !kestrom::binding::check_argument_type(schema_registry, &PyUnicode_Type, "schema_registry")) {
    return -1;
  }
  AvroSerializerObject* serializer = as_serializer(self);
  Ref client_class = module_global(names.registry_client_class);
  Ref client = client_class ? Ref::steal(PyObject_CallOneArg(client_class.get(), schema_registry)) : Ref();
  if (!client) {
    return -1;
  }
  set_field(serializer->_client, client.get());
  // Held here: the message serializer's construction runs Python code,
  // which may replace _client again.
  Ref serializer_class = module_global(names.message_serializer_class);
  Ref message_serializer =
      serializer_class ? Ref::steal(PyObject_CallOneArg(serializer_class.get(), client.get())) : Ref();
  if (!message_serializer) {
    return -1;
  }
  set_field(serializer->_async_serializer, message_serializer.get());
  return 0;
}

int avro_serializer_traverse(PyObject* self, visitproc visit, void* arg) {
  return kestrom::binding::traverse_instance(self, visit, arg, bound.async_serializer, avro_serializer_fields);
}

int avro_serializer_clear(PyObject* self) {
  return kestrom::binding::clear_instance(self, bound.async_serializer, avro_serializer_fields);
}

void avro_serializer_dealloc(PyObject* self) {
  kestrom::binding::release_instance(self, avro_serializer_dealloc, bound.async_serializer, avro_serializer_fields);
}

int set_up_class(PyObject* module) {
  Ref base = kestrom::binding::bind_class("kestrom.serialization.base", "AsyncSerializer", sizeof(PyObject),
                                          kestrom::binding::SizeRule::exact);
  if (!base) {
    return -1;
  }
  Py_XSETREF(bound.async_serializer, reinterpret_cast<PyTypeObject*>(base.release()));
  avro_serializer_table.type_convert = type_convert;
  avro_serializer_table.order_type_convert = order_type_convert;
  avro_serializer_table.position_type_convert = position_type_convert;
  // The class's __text_signature__ (for inspect.signature), then its
  // documentation text.
  kestrom::binding::set_class_slots(
      &avro_serializer_type,
      {"AvroSerializer(schema_registry)\n--\n\nAvroSerializer(unicode schema_registry: str)", avro_serializer_new,
       avro_serializer_init, avro_serializer_traverse, avro_serializer_clear, avro_serializer_dealloc});
  return kestrom::binding::ready_class(module, &avro_serializer_type, bound.async_serializer, &avro_serializer_table);
}

// ---------------------------------------------------------------------------
// Module initialisation.

// Each row's class, borrowed from framework_classes.
int take_row_types(TableRow* begin, TableRow* end) {
  for (TableRow* row = begin; row != end; ++row) {
    row->type = framework_classes.type(*row->descriptor);
    if (row->type == nullptr) {
      PyErr_Format(PyExc_SystemError, "%s.%s is not bound", row->descriptor->module, row->descriptor->name);
      return -1;
    }
  }
  return 0;
}

int bind_framework() {
  if (framework_classes.bind() < 0) {
    return -1;
  }
  const std::pair<PyTypeObject**, const framework::ClassDescriptor*> used[] = {
      {&bound.condition_class, &framework::ConditionClass},
      {&bound.order, &framework::model_orders_base_OrderClass},
      {&bound.order_event, &framework::OrderEventClass},
      {&bound.position, &framework::PositionClass},
      {&bound.position_event, &framework::PositionEventClass},
      {&bound.identifier, &framework::IdentifierClass},
  };
  for (const auto& [slot, descriptor] : used) {
    *slot = framework_classes.type(*descriptor);
  }
  bound.condition = framework_classes.table<framework::ConditionVTable>(framework::ConditionClass);
  return take_row_types(std::begin(subject_rows), std::end(subject_rows)) < 0 ||
                 take_row_types(std::begin(to_dict_rows), std::end(to_dict_rows)) < 0
             ? -1
             : 0;
}

int bind_exports() {
  void* map = kestrom::binding::bind_export(framework::_OBJECT_TO_DICT_MAP_module, "_OBJECT_TO_DICT_MAP",
                                            framework::_OBJECT_TO_DICT_MAP_declaration,
                                            kestrom::binding::ExportKind::variable);
  if (map == nullptr) {
    return -1;
  }
  void* function = kestrom::binding::bind_export(framework::nanos_to_millis_module, "nanos_to_millis",
                                                 framework::nanos_to_millis_declaration,
                                                 kestrom::binding::ExportKind::function);
  if (function == nullptr) {
    return -1;
  }
  bound.object_to_dict_map = static_cast<PyObject**>(map);
  bound.nanos_to_millis = reinterpret_cast<int64_t (*)(int64_t, int)>(function);
  return 0;
}

int bind_asyncio() {
  Ref get_running_loop = kestrom::binding::import_name("asyncio", "get_running_loop");
  Ref lock_class = get_running_loop ? kestrom::binding::import_name("asyncio", "Lock") : Ref();
  if (!lock_class) {
    return -1;
  }
  Py_XSETREF(bound.get_running_loop, get_running_loop.release());
  Py_XSETREF(bound.lock_class, lock_class.release());
  if (bound.class_names == nullptr && (bound.class_names = PyDict_New()) == nullptr) {
    return -1;
  }
  return 0;
}

// Binds `value` in `module` under `name` (PyModule_AddObjectRef is 3.10+).
int add_module_object(PyObject* module, const char* name, PyObject* value) {
  Py_INCREF(value);
  if (PyModule_AddObject(module, name, value) < 0) {
    Py_DECREF(value);
    return -1;
  }
  return 0;
}

Ref row_key(const TableRow& row) {
  return Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(row.type), names.name));
}

int build_tables(PyObject* module) {
  Ref module_name = Ref::steal(PyUnicode_FromString("kestrom.serialization.avro.serializer"));
  Ref to_dict_map = Ref::steal(PyDict_New());
  if (!module_name || !to_dict_map) {
    return -1;
  }
  for (const TableRow& row : to_dict_rows) {
    Ref key = row_key(row);
    Ref delegate = key ? Ref::steal(PyCFunction_NewEx(&to_dict_delegate_def, nullptr, module_name.get())) : Ref();
    if (!delegate || PyDict_SetItem(to_dict_map.get(), key.get(), delegate.get()) < 0) {
      return -1;
    }
  }
  if (add_module_object(module, "_AVRO_TO_DICT_MAP", to_dict_map.get()) < 0) {
    return -1;
  }
  Ref subject_map = Ref::steal(PyDict_New());
  if (!subject_map) {
    return -1;
  }
  for (const TableRow& row : subject_rows) {
    Ref key = row_key(row);
    Ref subject = key ? Ref::steal(PyUnicode_FromString(row.subject)) : Ref();
    if (!subject || PyDict_SetItem(subject_map.get(), key.get(), subject.get()) < 0) {
      return -1;
    }
  }
  return add_module_object(module, "_AVRO_TO_SUBJECT_MAP", subject_map.get());
}

int add_members() {
  using kestrom::binding::add_method;
  Ref serialize_annotations = Ref::steal(Py_BuildValue("{s:s}", "return", "bytes"));
  Ref deserialize_annotations = Ref::steal(Py_BuildValue("{s:s,s:s}", "obj_bytes", "bytes", "return", "object"));
  if (!serialize_annotations || !deserialize_annotations) {
    return -1;
  }
  PyTypeObject* owner = &avro_serializer_type;
  if (add_method(owner, {"serialize", "serialize($self, obj)\n--\n\n"
                  "AvroSerializer.serialize(self, obj) -> bytes", serialize_method, true},
                 serialize_annotations.get()) < 0 ||
      add_method(owner,
                 {"deserialize", "deserialize($self, obj_bytes)\n--\n\n"
                  "AvroSerializer.deserialize(self, bytes obj_bytes: bytes) -> object",
                  deserialize_method, true},
                 deserialize_annotations.get()) < 0 ||
      add_method(owner, {"stop", "stop($self)\n--\n\n"
                  "AvroSerializer.stop(self)", stop_method, true}, nullptr) < 0 ||
      add_method(owner,
                 {"type_convert", "type_convert($self, obj, obj_dict)\n--\n\n"
                  "AvroSerializer.type_convert(self, obj, dict obj_dict) -> dict",
                  type_convert_method, false},
                 nullptr) < 0 ||
      add_method(owner,
                 {"order_type_convert", "order_type_convert($self, obj, obj_dict)\n--\n\n"
                  "AvroSerializer.order_type_convert(self, obj, dict obj_dict) -> dict",
                  order_type_convert_method, false},
                 nullptr) < 0 ||
      add_method(owner,
                 {"position_type_convert", "position_type_convert($self, obj, obj_dict)\n--\n\n"
                  "AvroSerializer.position_type_convert(self, obj, dict obj_dict) -> dict",
                  position_type_convert_method, false},
                 nullptr) < 0) {
    return -1;
  }
  return kestrom::binding::take_own_methods(owner,
                                            {&type_convert_op, &order_type_convert_op, &position_type_convert_op});
}

int initialise(PyObject* module) {
  if (prepare_names() < 0 || set_up_class(module) < 0 || bind_framework() < 0 || bind_exports() < 0 ||
      bind_asyncio() < 0 || kestrom::binding::register_coroutine_type_with_abc() < 0) {
    return -1;
  }
  using kestrom::binding::import_name_into;
  if (import_name_into(module, "schema_registry.client", "AsyncSchemaRegistryClient") < 0 ||
      import_name_into(module, "schema_registry.serializers", "AsyncAvroMessageSerializer") < 0 ||
      import_name_into(module, "kestrom.serialization.avro.schema", "NAUTILUS_OBJECT_AVRO_SCHEMA") < 0) {
    return -1;
  }
  return build_tables(module) < 0 || add_members() < 0 ? -1 : 0;
}

const kestrom::binding::ModuleDescription description = {
    "kestrom.serialization.avro.serializer", "serializer.cpp", nullptr, initialise};

}  // namespace

PyMODINIT_FUNC PyInit_serializer() { return kestrom::binding::module_definition(description); }
