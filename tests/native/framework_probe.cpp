// Test-only extension module exercising the framework's binary interface as
// binding/framework_abi.hpp lays it out: a native class deriving from the
// framework's Actor whose hooks the framework reaches through the table,
// calls from native code into framework objects through their tables, and
// the framework's exported variables and functions bound by their
// declarations.
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "binding/actor_log.hpp"
#include "binding/class_binding.hpp"
#include "binding/framework_abi.hpp"
#include "binding/framework_call.hpp"
#include "binding/module_init.hpp"
#include "binding/native_function.hpp"
#include "binding/override.hpp"
#include "binding/ref.hpp"

namespace {

namespace framework = kestrom::framework;
using kestrom::binding::Ref;
using kestrom::binding::SizeRule;
using kestrom::binding::table_of_field;

// --- bindings, held for the life of the process ------------------------------

PyTypeObject* actor_type = nullptr;
// Each of these pointers owns the reference bind_type releases to it and is null until module
// initialisation has run. The module's functions use them unchecked, so a failed binding has to
// fail the import.
PyTypeObject* component_type = nullptr;
PyTypeObject* queue_type = nullptr;
PyTypeObject* client_order_id_type = nullptr;
PyTypeObject* position_id_type = nullptr;
PyTypeObject* trader_id_type = nullptr;
PyTypeObject* order_filled_type = nullptr;

using NanosToMillis = int64_t (*)(int64_t nanos, int skip_dispatch);
// Null until bind_exports succeeds. The call goes through this signature by a cast, so the alias
// above has to match the framework's declaration exactly: the compiler cannot check one against
// the other.
NanosToMillis nanos_to_millis_function = nullptr;

// What bind_export needs to find one variable, and where it was found. `name` is also the key that
// exported() looks up.
struct ExportedVariable {
  const char* name;
  const char* module;
  const char* declaration;
  // Points at the framework module's own PyObject* slot, not at the object in it, so no reference
  // is owned here. The initialisers below leave it out, which makes it null until bind_exports
  // fills it in.
  PyObject** address;  // read at each use: the variable's current value counts
};

// Not const, because bind_exports writes each entry's address. A name added here is both bound at
// import, where a failure stops the import, and made readable through exported().
ExportedVariable exported_variables[] = {
    {"_OBJECT_TO_DICT_MAP", framework::_OBJECT_TO_DICT_MAP_module, framework::_OBJECT_TO_DICT_MAP_declaration},
    {"TICK_SCHEMES", framework::TICK_SCHEMES_module, framework::TICK_SCHEMES_declaration},
    {"RECV", framework::RECV_module, framework::RECV_declaration},
    {"SENT", framework::SENT_module, framework::SENT_declaration},
    {"CMD", framework::CMD_module, framework::CMD_declaration},
    {"EVT", framework::EVT_module, framework::EVT_declaration},
    {"DOC", framework::DOC_module, framework::DOC_declaration},
    {"RPT", framework::RPT_module, framework::RPT_declaration},
    {"REQ", framework::REQ_module, framework::REQ_declaration},
    {"RES", framework::RES_module, framework::RES_declaration},
};

// The layouts of the framework classes that the product's declarations
// reach, by the names the tests use.
struct DescribedClass {
  // The key in the descriptors() result. It need not be part of the descriptor's own name: "Order"
  // stands for model_orders_base_OrderClass.
  const char* label;
  const framework::ClassDescriptor* descriptor;
};

// These descriptors are only read by descriptors(); being listed here does not bind a class.
// Labels have to stay distinct, since a repeated one would overwrite the earlier entry in the
// result.
const DescribedClass described_classes[] = {
    {"Component", &framework::ComponentClass},
    {"Actor", &framework::ActorClass},
    {"Queue", &framework::QueueClass},
    {"LoggerAdapter", &framework::LoggerAdapterClass},
    {"Logger", &framework::LoggerClass},
    {"MessageBus", &framework::MessageBusClass},
    {"CacheFacade", &framework::CacheFacadeClass},
    {"Condition", &framework::ConditionClass},
    {"BaseDecimal", &framework::BaseDecimalClass},
    {"Trader", &framework::TraderClass},
    {"TraderId", &framework::TraderIdClass},
    {"ClientOrderId", &framework::ClientOrderIdClass},
    {"PositionId", &framework::PositionIdClass},
    {"Order", &framework::model_orders_base_OrderClass},
    {"Position", &framework::PositionClass},
    {"OrderEvent", &framework::OrderEventClass},
    {"PositionEvent", &framework::PositionEventClass},
};

// Looks the class up and holds its size against the header's under `rule`. Returns an owned
// reference for the caller to keep, or null on failure.
PyTypeObject* bind_type(const framework::ClassDescriptor& descriptor, SizeRule rule) {
  Ref type = kestrom::binding::bind_class(descriptor.module, descriptor.name, descriptor.basic_size, rule);
  if (!type) {
    return nullptr;
  }
  // A class declared with a table has to publish one before it is accepted, since later calls read
  // the table pointer out of its instances without checking again. The table found here is not
  // kept.
  if (descriptor.has_table &&
      kestrom::binding::published_table(reinterpret_cast<PyTypeObject*>(type.get())) == nullptr) {
    return nullptr;
  }
  // Hands the reference over to the caller; without the release, Ref would drop it on return.
  return reinterpret_cast<PyTypeObject*>(type.release());
}

// --- ProbeActor: a native subclass of the framework's Actor ---------------------

// Actor's layout, then one field of our own.
struct ProbeActorObject {
  // Has to come first: the same pointer is used as a PyObject, a ComponentObject, an ActorObject
  // and a ProbeActorObject.
  framework::ActorObject base;
  // Owned. Null after probe_actor_clear has run, so readers check it before use.
  PyObject* hooks;  // list: the names of the hooks whose own bodies ran, in order
};

// Actor's published table, copied, with on_start and on_stop replaced.
framework::ActorVTable probe_actor_table;

// Only the name and the size are set here. set_up_probe_actor fills in the slots, and has to do so
// before ready_class is called.
PyTypeObject probe_actor_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "kestrom_probes.framework_probe.ProbeActor", sizeof(ProbeActorObject)};

// An unchecked cast: the caller must already know that self is a ProbeActor or an instance of a
// subclass.
ProbeActorObject* as_probe_actor(PyObject* self) { return reinterpret_cast<ProbeActorObject*>(self); }

// Created by initialise and kept from then on.
PyObject* on_start_name = nullptr;  // interned
PyObject* on_stop_name = nullptr;
// Takes the address of the name pointer rather than its value, because this object is built when
// the library loads, before the interned string exists.
kestrom::binding::VirtualOperation on_start_operation{&on_start_name};
kestrom::binding::VirtualOperation on_stop_operation{&on_stop_name};

// A hook's own body: notes the hook and says so at debug level through the
// actor's logger adapter (a table call on a field that may be None).
void run_hook(PyObject* self, const char* hook, const char* message) {
  // Borrowed from the actor, which the caller keeps alive.
  PyObject* hooks = as_probe_actor(self)->hooks;
  if (hooks == nullptr) {  // cleared by the garbage collector
    PyErr_SetString(PyExc_AttributeError, "'hooks' was cleared");
    return;
  }
  Ref name = Ref::steal(PyUnicode_FromString(hook));
  // The name is noted before the message is logged, so `hooks` shows that the body ran even if
  // logging then fails. An exception is left set for the caller, as the function returns nothing.
  if (!name || PyList_Append(hooks, name.get()) < 0) {
    return;
  }
  Ref text = Ref::steal(PyUnicode_FromString(message));
  if (text) {
    kestrom::binding::log_text(kestrom::binding::actor_log(self), kestrom::binding::LogLevel::debug, text.get());
  }
}

// The table entry for on_start. With skip_dispatch 0 an override gets the first chance, and the
// body below runs if there was none. With 1 the body runs at once, which lets an override call the
// base method through super() without being found again and recursing forever.
void probe_on_start(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && kestrom::binding::ran_override(self, on_start_operation, result)) {
    // The override's result is dropped along with `result`: the hook's signature has no way to
    // return it.
    return;
  }
  run_hook(self, "on_start", "probe actor started");
}

// Follows the same dispatch as probe_on_start, with its own operation so that the two hooks are
// looked up separately.
void probe_on_stop(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && kestrom::binding::ran_override(self, on_stop_operation, result)) {
    return;
  }
  run_hook(self, "on_stop", "probe actor stopped");
}

// Host-callable methods run the body directly: the host's attribute look-up
// has already chosen them.
PyObject* run_hook_method(const char* name, void (*entry)(PyObject*, int), PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  // args[0] is the instance, so parsing starts one further on. The empty parameter list makes any
  // other argument an error: actor.on_start() arrives with nargs 1 and leaves 0 to parse, while
  // actor.on_start(5) leaves 1.
  if (!kestrom::binding::parse_arguments(name, nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  // Passes 1 for skip_dispatch. With 0, an override calling super().on_start() would be looked up
  // and called again from here.
  entry(args[0], 1);
  // The entry returns void, so a pending exception is the one sign that it failed.
  if (PyErr_Occurred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* on_start_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_hook_method("on_start", probe_on_start, args, nargs, kwnames);
}

PyObject* on_stop_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return run_hook_method("on_stop", probe_on_stop, args, nargs, kwnames);
}

// Allocation runs Actor's first (which points the object at Actor's table
// and sets its fields to None), then points it at our table.
PyObject* probe_actor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Passes `type` on rather than actor_type, so that the instance is allocated with the size of
  // ProbeActor or of the subclass being created, with room for `hooks`.
  Ref object = Ref::steal(actor_type->tp_new(type, args, kwargs));
  if (!object) {
    return nullptr;
  }
  // Has to follow Actor's tp_new, which would otherwise overwrite the pointer with Actor's own
  // table. Subclasses written in Python come through here too and so get the same table.
  reinterpret_cast<framework::ComponentObject*>(object.get())->vtab = &probe_actor_table.base;
  as_probe_actor(object.get())->hooks = PyList_New(0);
  // On this path Ref drops the half-built object, which goes through probe_actor_dealloc with
  // `hooks` null; Py_CLEAR accepts that.
  if (as_probe_actor(object.get())->hooks == nullptr) {
    return nullptr;
  }
  return object.release();
}

int probe_actor_traverse(PyObject* self, visitproc visit, void* arg) {
  // Goes through actor_type rather than the base of Py_TYPE(self): for an instance of a subclass
  // that base is ProbeActor, and this function would call itself without end.
  if (int error = actor_type->tp_traverse(self, visit, arg)) {
    return error;
  }
  // The list can hold anything a test puts in it, including the actor itself, so the collector has
  // to see it to find such a cycle. The macro returns early if the visitor reports a value other
  // than 0.
  Py_VISIT(as_probe_actor(self)->hooks);
  return 0;
}

int probe_actor_clear(PyObject* self) {
  actor_type->tp_clear(self);
  // Leaves the field null while the object may still be reachable, which is why run_hook and
  // get_hooks test for null.
  Py_CLEAR(as_probe_actor(self)->hooks);
  return 0;
}

// Releases our field, then hands the object to Actor's release, which ends
// with the object's own tp_free.
void probe_actor_dealloc(PyObject* self) {
  // The finaliser runs first, while the fields are still intact, because it may call back into the
  // actor or store a new reference to it. A negative result means the object lives on and must not
  // be torn down.
  if (Py_TYPE(self)->tp_finalize != nullptr && PyObject_CallFinalizerFromDealloc(self) < 0) {
    return;  // resurrected by its finaliser
  }
  // Untracking comes before any field is released, so that a collection set off by the release
  // cannot traverse a half-destroyed object. It also has to come before the trashcan block begins.
  PyObject_GC_UnTrack(self);
  // Limits the C stack used when long chains of containers are freed: past a certain depth the
  // object is queued and released later. Naming this function lets the macro tell whether it is
  // the outermost deallocator for the object's type.
  Py_TRASHCAN_BEGIN(self, probe_actor_dealloc)
  Py_CLEAR(as_probe_actor(self)->hooks);
  // Frees the memory, so `hooks` has to be released before this call and self must not be touched
  // after it.
  actor_type->tp_dealloc(self);
  Py_TRASHCAN_END
}

// Returns the live list, not a copy: hooks that run later show up in a list fetched earlier, and
// changes made by the caller are seen by the actor. Gives None once the field has been cleared.
PyObject* get_hooks(PyObject* self, void*) {
  PyObject* hooks = as_probe_actor(self)->hooks;
  if (hooks == nullptr) {
    Py_RETURN_NONE;
  }
  Py_INCREF(hooks);
  return hooks;
}

PyGetSetDef probe_actor_getset[] = {
    {"hooks", get_hooks, nullptr, "The hooks whose own bodies ran, in order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Binds Actor, builds the table, fills the type's slots and then readies the type and adds its
// methods. The order matters: the slots call through actor_type, and ready_class is given both
// Actor and the finished table.
int set_up_probe_actor(PyObject* module) {
  // Exact, where the other classes are allowed to be larger: `hooks` sits straight after Actor's
  // fields, so an Actor of any other size at run time would make the two overlap. The other
  // classes are only called into, not extended.
  actor_type = bind_type(framework::ActorClass, SizeRule::exact);
  if (actor_type == nullptr) {
    return -1;
  }
  auto* actor_table = static_cast<framework::ActorVTable*>(kestrom::binding::published_table(actor_type));
  if (actor_table == nullptr) {
    return -1;
  }
  // A copy by value, so the two replacements below affect ProbeActor alone. Entries not replaced
  // go on calling Actor's own functions.
  probe_actor_table = *actor_table;
  probe_actor_table.on_start = probe_on_start;
  probe_actor_table.on_stop = probe_on_stop;

  // BASETYPE allows subclasses in Python that override the hooks. HAVE_GC requires the traverse
  // function set below.
  probe_actor_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  probe_actor_type.tp_doc = "ProbeActor(config=None)\n\nAn actor whose hooks note themselves in `hooks`.";
  probe_actor_type.tp_new = probe_actor_new;
  probe_actor_type.tp_dealloc = probe_actor_dealloc;
  probe_actor_type.tp_traverse = probe_actor_traverse;
  probe_actor_type.tp_clear = probe_actor_clear;
  probe_actor_type.tp_getset = probe_actor_getset;
  if (kestrom::binding::ready_class(module, &probe_actor_type, actor_type, &probe_actor_table) < 0 ||
      kestrom::binding::add_method(&probe_actor_type, {"on_start", "on_start(self)", on_start_method, false},
                                   nullptr) < 0 ||
      kestrom::binding::add_method(&probe_actor_type, {"on_stop", "on_stop(self)", on_stop_method, false},
                                   nullptr) < 0) {
    return -1;
  }
  // Done last, when on_start and on_stop are already methods of the type.
  return kestrom::binding::take_own_methods(&probe_actor_type, {&on_start_operation, &on_stop_operation});
}

// --- calls into framework objects through their tables ------------------------

bool check_instance(PyObject* object, PyTypeObject* type, const char* argument) {
  // Accepts subclasses as well as the type itself. It goes before the casts to framework layouts,
  // since reading a field or table pointer from an unrelated object would be undefined behaviour.
  if (PyObject_TypeCheck(object, type)) {
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", argument,
               type->tp_name, Py_TYPE(object)->tp_name);
  return false;
}

// The object a component holds in one of its fields, with a reference held
// for the call (which may replace the field), and that object's table.
template <class Table>
Table* component_field(PyObject* component, PyObject* framework::ComponentObject::*field, const char* field_name,
                       const char* operation, Ref& held) {
  // Has to pass before the member pointer is applied below, which reads straight from the object's
  // memory.
  if (!check_instance(component, component_type, "component")) {
    return nullptr;
  }
  PyObject* value = reinterpret_cast<framework::ComponentObject*>(component)->*field;
  auto* table = table_of_field<Table>(value, field_name, operation);
  // `held` is filled only on success; when null is returned it stays as the caller passed it.
  if (table != nullptr) {
    held = Ref::borrow(value);
  }
  return table;
}

// Turns the outcome of a void table entry into a Python return value. It must be called with no
// earlier exception left pending, which would be taken for a failure of the entry.
PyObject* none_unless_failed() {
  if (PyErr_Occurred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

// Fills an optional-argument record of a LoggerAdapter method: `pyx_n`
// counts the optional arguments given, in declared order.
template <class Options>
bool fill_log_options(Options& options, PyObject* color, PyObject* annotations) {
  // The count cannot skip an argument, so giving annotations also counts color. With color None
  // and annotations {} it is 2 and color is sent as 0; with color 3 and no annotations it is 1;
  // with neither it is 0.
  options.pyx_n = annotations != Py_None ? 2 : color != Py_None ? 1 : 0;
  options.color = 0;  // LogColor.NORMAL
  options.annotations = annotations;
  if (color != Py_None) {
    long value = PyLong_AsLong(color);
    // -1 is both a valid number and the error value of PyLong_AsLong, so the exception state tells
    // them apart.
    if (value == -1 && PyErr_Occurred()) {
      return false;
    }
    options.color = static_cast<int>(value);
  }
  return kestrom::binding::check_argument_type(annotations, &PyDict_Type, "annotations");
}

// A template because debug and warning each take their own record type; the record is deduced from
// the entry passed in.
template <class Options>
PyObject* call_log(void (*entry)(PyObject*, PyObject*, int, Options*), PyObject* adapter, PyObject* message,
                   PyObject* color, PyObject* annotations) {
  Options options;
  if (!fill_log_options(options, color, annotations)) {
    return nullptr;
  }
  // With no optional argument given, a null record is passed and the method's own defaults apply.
  // The record lives on this stack frame, so it is good only for the length of the call.
  entry(adapter, message, 0, options.pyx_n > 0 ? &options : nullptr);
  return none_unless_failed();
}

// log(component, level, message, color=None, annotations=None): the
// component's logger adapter's debug or warning, through its table.
PyObject* probe_log(PyObject*, PyObject* args) {
  PyObject* component;
  const char* level;
  PyObject* message;
  PyObject* color = Py_None;
  PyObject* annotations = Py_None;
  if (!PyArg_ParseTuple(args, "OsO|OO", &component, &level, &message, &color, &annotations) ||
      !kestrom::binding::check_argument_type(message, &PyUnicode_Type, "message")) {
    return nullptr;
  }
  bool debug = std::strcmp(level, "debug") == 0;
  // Other levels are refused before the component is looked at, so a bad level is reported even
  // when the component is wrong too.
  if (!debug && std::strcmp(level, "warning") != 0) {
    PyErr_Format(PyExc_ValueError, "level must be 'debug' or 'warning', not '%s'", level);
    return nullptr;
  }
  Ref adapter;
  // `level` doubles as the operation name, as it is by now known to be "debug" or "warning", the
  // names of the table entries used below.
  auto* table = component_field<framework::LoggerAdapterVTable>(component, &framework::ComponentObject::_log, "_log",
                                                                level, adapter);
  if (table == nullptr) {
    return nullptr;
  }
  if (debug) {
    return call_log(table->debug, adapter.get(), message, color, annotations);
  }
  return call_log(table->warning, adapter.get(), message, color, annotations);
}

// subscribe(component, topic, handler, priority=None): MessageBus.subscribe
// on the component's bus, the priority passed in the optional-argument
// record when given.
PyObject* probe_subscribe(PyObject*, PyObject* args) {
  PyObject* component;
  PyObject* topic;
  PyObject* handler;
  PyObject* priority = Py_None;
  if (!PyArg_ParseTuple(args, "OOO|O", &component, &topic, &handler, &priority) ||
      !kestrom::binding::check_argument_type(topic, &PyUnicode_Type, "topic")) {
    return nullptr;
  }
  // Starts with a count of 0, meaning no priority given. Passing priority=0 differs from leaving
  // it out: the first sends a record with count 1 and priority 0, the second sends null.
  framework::MessageBus_subscribe_OptArgs options{0, 0};
  if (priority != Py_None) {
    long value = PyLong_AsLong(priority);
    if (value == -1 && PyErr_Occurred()) {
      return nullptr;
    }
    options.pyx_n = 1;
    options.priority = static_cast<int>(value);
  }
  Ref bus;
  auto* table = component_field<framework::MessageBusVTable>(component, &framework::ComponentObject::_msgbus,
                                                             "_msgbus", "subscribe", bus);
  if (table == nullptr) {
    return nullptr;
  }
  // `bus` keeps the message bus alive during the call, even if the handler or the bus code
  // replaces the component's field. The 0 is skip_dispatch, so overrides are honoured.
  table->subscribe(bus.get(), topic, handler, 0, options.pyx_n > 0 ? &options : nullptr);
  return none_unless_failed();
}

// publish(component, topic, message): MessageBus.publish on the component's bus.
PyObject* probe_publish(PyObject*, PyObject* args) {
  PyObject* component;
  PyObject* topic;
  PyObject* message;
  if (!PyArg_ParseTuple(args, "OOO", &component, &topic, &message) ||
      !kestrom::binding::check_argument_type(topic, &PyUnicode_Type, "topic")) {
    return nullptr;
  }
  Ref bus;
  auto* table = component_field<framework::MessageBusVTable>(component, &framework::ComponentObject::_msgbus,
                                                             "_msgbus", "publish", bus);
  if (table == nullptr) {
    return nullptr;
  }
  table->publish(bus.get(), topic, message, 0);
  return none_unless_failed();
}

// The actor's cache and its CacheFacade table.
framework::CacheFacadeVTable* actor_cache(PyObject* actor, const char* operation, Ref& held) {
  // Asks for an Actor where component_field accepts any Component, because `cache` is a field that
  // Actor's layout adds.
  if (!check_instance(actor, actor_type, "actor")) {
    return nullptr;
  }
  PyObject* cache = reinterpret_cast<framework::ActorObject*>(actor)->cache;
  auto* table = table_of_field<framework::CacheFacadeVTable>(cache, "cache", operation);
  if (table != nullptr) {
    held = Ref::borrow(cache);
  }
  return table;
}

// Typed arguments of framework entries take exactly their class or None: the
// entry itself does not check them.
bool check_identifier(PyObject* value, PyTypeObject* type, const char* argument) {
  // None is let through to the entry; anything else must be an instance of `type` or the TypeError
  // from check_instance stands.
  return value == Py_None || check_instance(value, type, argument);
}

// cached_order(actor, client_order_id): CacheFacade.order on the actor's cache.
PyObject* probe_cached_order(PyObject*, PyObject* args) {
  PyObject* actor;
  PyObject* client_order_id;
  if (!PyArg_ParseTuple(args, "OO", &actor, &client_order_id) ||
      !check_identifier(client_order_id, client_order_id_type, "client_order_id")) {
    return nullptr;
  }
  Ref cache;
  auto* table = actor_cache(actor, "order", cache);
  // The entry returns an object, so null already means failure and its result is passed on as it
  // is, with no separate look at the exception state.
  return table != nullptr ? table->order(cache.get(), client_order_id, 0) : nullptr;
}

// cached_position(actor, position_id): CacheFacade.position on the actor's cache.
PyObject* probe_cached_position(PyObject*, PyObject* args) {
  PyObject* actor;
  PyObject* position_id;
  if (!PyArg_ParseTuple(args, "OO", &actor, &position_id) ||
      !check_identifier(position_id, position_id_type, "position_id")) {
    return nullptr;
  }
  Ref cache;
  auto* table = actor_cache(actor, "position", cache);
  return table != nullptr ? table->position(cache.get(), position_id, 0) : nullptr;
}

framework::QueueVTable* queue_table(PyObject* queue) {
  // Takes no reference: the queue is an argument of the running call, and the caller keeps it
  // alive until that ends.
  return check_instance(queue, queue_type, "queue") ? framework::table_of<framework::QueueVTable>(queue) : nullptr;
}

PyObject* probe_queue_put(PyObject*, PyObject* args) {
  PyObject* queue;
  PyObject* item;
  if (!PyArg_ParseTuple(args, "OO", &queue, &item)) {
    return nullptr;
  }
  auto* table = queue_table(queue);
  if (table == nullptr) {
    return nullptr;
  }
  table->put_nowait(queue, item, 0);
  return none_unless_failed();
}

PyObject* probe_queue_size(PyObject*, PyObject* queue) {
  auto* table = queue_table(queue);
  if (table == nullptr) {
    return nullptr;
  }
  int size = table->qsize(queue, 0);
  // Every int could be a genuine return value, so failure is read from the exception state
  // instead.
  return PyErr_Occurred() ? nullptr : PyLong_FromLong(size);
}

PyObject* probe_queue_get(PyObject*, PyObject* queue) {
  auto* table = queue_table(queue);
  return table != nullptr ? table->get_nowait(queue, 0) : nullptr;
}

// start_through_table(component) / stop_through_table(component): the
// component's start and stop as framework code calls them, through the
// component's table.
PyObject* probe_start_through_table(PyObject*, PyObject* component) {
  if (!check_instance(component, component_type, "component")) {
    return nullptr;
  }
  // Since set_up_probe_actor replaces just on_start and on_stop, a ProbeActor's `start` entry is
  // the one copied from Actor's table.
  framework::table_of<framework::ComponentVTable>(component)->start(component, 0);
  return none_unless_failed();
}

PyObject* probe_stop_through_table(PyObject*, PyObject* component) {
  if (!check_instance(component, component_type, "component")) {
    return nullptr;
  }
  framework::table_of<framework::ComponentVTable>(component)->stop(component, 0);
  return none_unless_failed();
}

// Tables whose pointer follows the base's fields rather than the object
// header: TraderId's after Identifier's `value`, OrderFilled's after
// OrderEvent's fields.
PyObject* probe_trader_tag(PyObject*, PyObject* trader_id) {
  if (!check_instance(trader_id, trader_id_type, "trader_id")) {
    return nullptr;
  }
  // Here table_of has to find the pointer at the offset TraderId's layout gives, so the class
  // check above also guards the position that is read.
  return framework::table_of<framework::TraderIdVTable>(trader_id)->get_tag(trader_id, 0);
}

PyObject* probe_fill_is_buy(PyObject*, PyObject* fill) {
  if (!check_instance(fill, order_filled_type, "fill")) {
    return nullptr;
  }
  // Unlike the other entries called in this module, is_buy_c takes no skip_dispatch argument.
  int is_buy = framework::table_of<framework::OrderFilledVTable>(fill)->is_buy_c(fill);
  return PyErr_Occurred() ? nullptr : PyBool_FromLong(is_buy);
}

// --- exported variables and functions ------------------------------------------

PyObject* probe_nanos_to_millis(PyObject*, PyObject* value) {
  long long nanos = PyLong_AsLongLong(value);
  // An input of -1 is valid and goes on to the call; the exception state singles out a value that
  // is not an integer or does not fit in 64 bits.
  if (nanos == -1 && PyErr_Occurred()) {
    return nullptr;
  }
  int64_t millis = nanos_to_millis_function(nanos, 0);
  return PyErr_Occurred() ? nullptr : PyLong_FromLongLong(millis);
}

// exported(name): the current value of an exported framework variable, read
// through its address.
PyObject* probe_exported(PyObject*, PyObject* name) {
  // The text belongs to `name` and stays valid while that object lives. A name that is not a str
  // fails here with an exception set.
  const char* text = PyUnicode_AsUTF8(name);
  if (text == nullptr) {
    return nullptr;
  }
  for (const ExportedVariable& variable : exported_variables) {
    if (std::strcmp(variable.name, text) == 0) {
      PyObject* value = *variable.address;
      // The variable is bound but its module holds no object in it at the moment; this raises
      // ValueError, whereas an unknown name ends in the KeyError below.
      if (value == nullptr) {
        PyErr_Format(PyExc_ValueError, "%s is not set", text);
        return nullptr;
      }
      // The slot keeps its own reference, so the caller needs a new one: the framework may replace
      // the value at any time afterwards.
      Py_INCREF(value);
      return value;
    }
  }
  PyErr_Format(PyExc_KeyError, "no exported variable %R is bound", name);
  return nullptr;
}

// descriptors(): {label: (module, class name, instance size, has table)} as
// this build's header lays the classes out.
PyObject* probe_descriptors(PyObject*, PyObject*) {
  Ref result = Ref::steal(PyDict_New());
  if (!result) {
    return nullptr;
  }
  for (const DescribedClass& described : described_classes) {
    const framework::ClassDescriptor& d = *described.descriptor;
    // The format fixes the C types, as variadic arguments are not converted: "n" reads a
    // Py_ssize_t, so basic_size has to be of that type. "O" takes its own reference to the bool.
    Ref entry = Ref::steal(Py_BuildValue("(ssnO)", d.module, d.name, d.basic_size, d.has_table ? Py_True : Py_False));
    if (!entry || PyDict_SetItemString(result.get(), described.label, entry.get()) < 0) {
      return nullptr;
    }
  }
  return result.release();
}

// Stops at the first export that cannot be bound and returns -1, which fails the import;
// exported() is therefore not reached with an address still null.
int bind_exports() {
  nanos_to_millis_function = reinterpret_cast<NanosToMillis>(kestrom::binding::bind_export(
      framework::nanos_to_millis_module, "nanos_to_millis", framework::nanos_to_millis_declaration,
      kestrom::binding::ExportKind::function));
  if (nanos_to_millis_function == nullptr) {
    return -1;
  }
  for (ExportedVariable& variable : exported_variables) {
    variable.address = static_cast<PyObject**>(kestrom::binding::bind_export(
        variable.module, variable.name, variable.declaration, kestrom::binding::ExportKind::variable));
    if (variable.address == nullptr) {
      return -1;
    }
  }
  return 0;
}

// Has to stay in static storage, because the function objects made from it keep pointers to its
// entries. METH_O functions receive their argument directly; METH_VARARGS ones receive a tuple to
// parse.
PyMethodDef module_functions[] = {
    {"log", probe_log, METH_VARARGS, "log(component, level, message, color=None, annotations=None)"},
    {"subscribe", probe_subscribe, METH_VARARGS, "subscribe(component, topic, handler, priority=None)"},
    {"publish", probe_publish, METH_VARARGS, "publish(component, topic, message)"},
    {"cached_order", probe_cached_order, METH_VARARGS, "cached_order(actor, client_order_id)"},
    {"cached_position", probe_cached_position, METH_VARARGS, "cached_position(actor, position_id)"},
    {"queue_put", probe_queue_put, METH_VARARGS, "queue_put(queue, item)"},
    {"queue_size", probe_queue_size, METH_O, "queue_size(queue)"},
    {"queue_get", probe_queue_get, METH_O, "queue_get(queue)"},
    {"trader_tag", probe_trader_tag, METH_O, "trader_tag(trader_id)"},
    {"fill_is_buy", probe_fill_is_buy, METH_O, "fill_is_buy(fill)"},
    {"start_through_table", probe_start_through_table, METH_O, "start_through_table(component)"},
    {"stop_through_table", probe_stop_through_table, METH_O, "stop_through_table(component)"},
    {"nanos_to_millis", probe_nanos_to_millis, METH_O, "nanos_to_millis(nanos)"},
    {"exported", probe_exported, METH_O, "exported(name)"},
    {"descriptors", probe_descriptors, METH_NOARGS, "descriptors()"},
    {nullptr, nullptr, 0, nullptr},
};

// Creates the hook names, adds the functions, binds the classes and exports, and sets up
// ProbeActor last. The names come first because the two VirtualOperation objects read them through
// their addresses. Any failure returns -1.
int initialise(PyObject* module) {
  // Names made by an earlier run are kept, so running this again does not replace strings already
  // in use.
  if (on_start_name == nullptr) {
    on_start_name = PyUnicode_InternFromString("on_start");
  }
  if (on_stop_name == nullptr) {
    on_stop_name = PyUnicode_InternFromString("on_stop");
  }
  if (on_start_name == nullptr || on_stop_name == nullptr ||
      PyModule_AddFunctions(module, module_functions) < 0) {
    return -1;
  }
  component_type = bind_type(framework::ComponentClass, SizeRule::warn_if_larger);
  queue_type = bind_type(framework::QueueClass, SizeRule::warn_if_larger);
  if (component_type == nullptr || queue_type == nullptr) {
    return -1;
  }
  client_order_id_type = bind_type(framework::ClientOrderIdClass, SizeRule::warn_if_larger);
  position_id_type = bind_type(framework::PositionIdClass, SizeRule::warn_if_larger);
  trader_id_type = bind_type(framework::TraderIdClass, SizeRule::warn_if_larger);
  order_filled_type = bind_type(framework::OrderFilledClass, SizeRule::warn_if_larger);
  if (client_order_id_type == nullptr || position_id_type == nullptr || trader_id_type == nullptr ||
      order_filled_type == nullptr) {
    return -1;
  }
  // ProbeActor is set up only after the exports are bound, so a failure there leaves the type
  // untouched.
  return bind_exports() < 0 ? -1 : set_up_probe_actor(module);
}

const kestrom::binding::ModuleDescription description = {
    "kestrom_probes.framework_probe", "framework_probe.cpp", "Probe of the framework's binary interface.",
    initialise};

}  // namespace

PyMODINIT_FUNC PyInit_framework_probe() { return kestrom::binding::module_definition(description); }
