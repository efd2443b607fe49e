// kestrom.infrastructure.kafka: KafkaPubSub, the relay actor that publishes
// the framework's orders, positions and their events to Kafka.
//
// KafkaPubSub derives natively from kestrom.actors.pubsub.PubSub: its layout
// starts with PubSub's whole layout and its virtual table with a copy of the
// table PubSub publishes, with wrap_message and relay replaced and
// detect_topic appended. PubSub's message-bus handler and drain task reach
// our wrap_message and relay through that table.
//
// The relay path: wrap_message pairs an order or position event with the
// order or position the cache holds for it; relay schedules one send task
// (_relay) per queue item; the send task sends the item's objects one after
// the other through _send, which picks the topic, serializes the object with
// the actor's AvroSerializer and then, within one slot of the actor's window
// of sends in flight, hands topic, value and key to the producer.
//
// The producer: each start builds one and starts it in the producer task,
// trying again after a growing pause while its start fails; sends wait for
// the first attempt, and fail at once while the producer is not started.
// The stop task waits for the producer task of the start it follows before
// it stops that producer.
#include <Python.h>

#include <descrobject.h>

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>

#include "binding/module_classes.hpp"
#include "binding/reachable_bindings.hpp"
#include "kestrom/actors/pubsub.hpp"
#include "kestrom/serialization/avro/serializer.hpp"

#include "binding/module_prelude.hpp"

namespace {

using kestrom::actors::PubSubObject;
using kestrom::actors::PubSubVTable;

// How many send tasks may be past their wait for the window at once. A burst
// relays one send task per item; with the pinned aiokafka, N sends awaited at
// once cost about N squared, and tens of thousands time out. See
// bench/bench_kafka.py for the measurements behind the figure.
constexpr Py_ssize_t sends_in_flight = 100;

// A start of the producer that fails is tried again after a pause that
// doubles from the first one up to the last, until it succeeds or the actor
// stops: a node started during a short broker outage publishes once the
// broker is back.
constexpr double first_retry_pause = 0.5;  // seconds
constexpr double last_retry_pause = 30.0;

// How long a send waits for the producer's first start when the producer
// does not say (aiokafka's default request_timeout_ms).
constexpr double default_start_wait = 40.0;  // seconds

// --- layout and table --------------------------------------------------------

struct KafkaPubSubVTable {
  PubSubVTable base;
  PyObject* (*detect_topic)(PyObject* self, PyObject* obj, int skip_dispatch);
};

struct KafkaPubSubObject {
  PubSubObject base;
  PyObject* _key;                  // bytes: the message key of every record
  PyObject* _producer;             // the AIOKafkaProducer of the latest start
  PyObject* config;                // the KafkaConfig given to the constructor
  PyObject* _serializer;           // AsyncSerializer: the AvroSerializer
  PyObject* _start_producer_task;  // keeps the producer task referenced
  PyObject* _stop_producer_task;   // keeps the stop task referenced
  PyObject* _send_window;          // SendWindow of the latest start
  PyObject* _producer_start;       // ProducerStart of the latest start
};

// The message key is bytes and cannot take part in a cycle: the collector
// leaves it to the release.
constexpr auto kafka_fields = field_table<KafkaPubSubObject>(
    kept_field(&KafkaPubSubObject::_key), &KafkaPubSubObject::_producer, &KafkaPubSubObject::config,
    &KafkaPubSubObject::_serializer, &KafkaPubSubObject::_start_producer_task,
    &KafkaPubSubObject::_stop_producer_task, &KafkaPubSubObject::_send_window, &KafkaPubSubObject::_producer_start);

KafkaPubSubObject* as_kafka(PyObject* self) { return reinterpret_cast<KafkaPubSubObject*>(self); }
PubSubObject* as_pubsub(PyObject* self) { return reinterpret_cast<PubSubObject*>(self); }
framework::ComponentObject* as_component(PyObject* self) {
  return reinterpret_cast<framework::ComponentObject*>(self);
}
framework::ActorObject* as_actor(PyObject* self) { return reinterpret_cast<framework::ActorObject*>(self); }

KafkaPubSubVTable kafka_table;
PyTypeObject kafka_type = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrom.infrastructure.kafka.KafkaPubSub",
                           sizeof(KafkaPubSubObject)};
// The documentation text of the class and its constructor, each after the
// signature that inspect.signature reads (the interpreter's __text_signature__
// convention for built-in classes and methods).
constexpr const char class_doc[] = "KafkaPubSub(config)\n--\n\nKafkaPubSub(config: KafkaConfig)";
constexpr const char init_doc[] = "__init__($self, /, config)\n--\n\nKafkaPubSub(config: KafkaConfig)";

// --- what the module binds at load --------------------------------------------

// Held for the life of the process (the classes and the builtins stay alive
// as long as the interpreter does).
struct Bound {
  PyTypeObject* pubsub = nullptr;
  PyTypeObject* async_serializer = nullptr;
  PyObject* avro_serializer = nullptr;
  PyTypeObject* order_event = nullptr;
  PyTypeObject* order_initialized = nullptr;
  PyTypeObject* order_submitted = nullptr;
  PyTypeObject* position_event = nullptr;
  PyTypeObject* order = nullptr;
  PyTypeObject* position = nullptr;
  PyTypeObject* client_order_id = nullptr;
  PyTypeObject* position_id = nullptr;
  framework::ConditionVTable* condition = nullptr;
  PyObject* super = nullptr;
  PyObject* get_running_loop = nullptr;
  PyObject* deque = nullptr;
  PyObject* wait = nullptr;  // asyncio.wait
};
Bound bound;

// Interned names and fixed texts, made once.
struct Names {
  PyObject* wrap_message;
  PyObject* relay;
  PyObject* detect_topic;
  PyObject* relay_task;
  PyObject* send;
  PyObject* run_producer;
  PyObject* stop_producer;
  PyObject* relay_qualname;
  PyObject* send_qualname;
  PyObject* run_producer_qualname;
  PyObject* stop_producer_qualname;
  PyObject* create_task;
  PyObject* create_future;
  PyObject* set_result;
  PyObject* cancel;
  PyObject* cancelled;
  PyObject* done;
  PyObject* request_timeout_ms;
  PyObject* not_started;
  PyObject* append;
  PyObject* popleft;
  PyObject* client_order_id;
  PyObject* position_id;
  PyObject* serialize;
  PyObject* send_and_wait;
  PyObject* start;
  PyObject* stop;
  PyObject* value;
  PyObject* encode;
  PyObject* init;
  PyObject* schema_registry;
  PyObject* bootstrap_servers;
  PyObject* security_protocol;
  PyObject* kafka_config;
  PyObject* producer_class;
  PyObject* config_param;
  PyObject* events_order;
  PyObject* events_position;
  PyObject* states_order;
  PyObject* states_position;
  PyObject* general;
  PyObject* error_on_sending;
  PyObject* started;
  PyObject* stopped;
  PyObject* start_failed;
  PyObject* send_kwnames;      // ("value", "key")
  PyObject* wait_kwnames;      // ("timeout",)
  PyObject* producer_kwnames;  // the producer's five keywords, in order
  PyObject* empty_bytes;
  PyObject* one;
};
Names names{};

struct NameText {
  PyObject** slot;
  const char* text;
};

int intern_names() {
  if (names.one != nullptr) {
    return 0;  // an earlier, failed initialisation made them already
  }
  const NameText texts[] = {
      {&names.wrap_message, "wrap_message"},
      {&names.relay, "relay"},
      {&names.detect_topic, "detect_topic"},
      {&names.relay_task, "_relay"},
      {&names.send, "_send"},
      {&names.run_producer, "_run_producer"},
      {&names.stop_producer, "_stop_producer"},
      {&names.relay_qualname, "KafkaPubSub._relay"},
      {&names.send_qualname, "KafkaPubSub._send"},
      {&names.run_producer_qualname, "KafkaPubSub._run_producer"},
      {&names.stop_producer_qualname, "KafkaPubSub._stop_producer"},
      {&names.create_task, "create_task"},
      {&names.create_future, "create_future"},
      {&names.set_result, "set_result"},
      {&names.cancel, "cancel"},
      {&names.cancelled, "cancelled"},
      {&names.done, "done"},
      {&names.request_timeout_ms, "_request_timeout_ms"},
      {&names.not_started, "the Kafka producer is not started"},
      {&names.append, "append"},
      {&names.popleft, "popleft"},
      {&names.client_order_id, "client_order_id"},
      {&names.position_id, "position_id"},
      {&names.serialize, "serialize"},
      {&names.send_and_wait, "send_and_wait"},
      {&names.start, "start"},
      {&names.stop, "stop"},
      {&names.value, "value"},
      {&names.encode, "encode"},
      {&names.init, "__init__"},
      {&names.schema_registry, "schema_registry"},
      {&names.bootstrap_servers, "bootstrap_servers"},
      {&names.security_protocol, "security_protocol"},
      {&names.kafka_config, "KafkaConfig"},
      {&names.producer_class, "AIOKafkaProducer"},
      {&names.config_param, "config"},
      {&names.events_order, "events.order"},
      {&names.events_position, "events.position"},
      {&names.states_order, "states.order"},
      {&names.states_position, "states.position"},
      {&names.general, "general"},
      {&names.error_on_sending, "Error on sending object"},
      {&names.started, "Kafka pubsub started"},
      {&names.stopped, "Kafka pubsub stopped"},
      {&names.start_failed, "Kafka pubsub failed to start its producer"},
  };
  for (const NameText& entry : texts) {
    if (*entry.slot == nullptr) {
      *entry.slot = PyUnicode_InternFromString(entry.text);
      if (*entry.slot == nullptr) {
        return -1;
      }
    }
  }
  names.send_kwnames = Py_BuildValue("(ss)", "value", "key");
  names.wait_kwnames = Py_BuildValue("(s)", "timeout");
  names.producer_kwnames =
      Py_BuildValue("(sssss)", "acks", "loop", "bootstrap_servers", "security_protocol", "client_id");
  names.empty_bytes = PyBytes_FromStringAndSize("", 0);
  if (names.send_kwnames == nullptr || names.wait_kwnames == nullptr || names.producer_kwnames == nullptr ||
      names.empty_bytes == nullptr) {
    return -1;
  }
  names.one = PyLong_FromLong(1);
  return names.one != nullptr ? 0 : -1;
}

// --- small helpers -------------------------------------------------------------

// Adds an entry for our own code to the traceback of the exception being
// raised, as Python does for the frame that catches it.
void add_traceback_entry(const char* function, int line) {
  _PyTraceback_Add(function, "src/kestrom/infrastructure/kafka.cpp", line);
}

// --- logging through the actor's LoggerAdapter ---------------------------------

int log_info(PyObject* self, PyObject* text) { return log_text(actor_log(self), LogLevel::info, text); }

// Logs the exception that is set at exception level with `text`, after an
// entry for `function` of this module is added to its traceback. With
// raise_again it is set again afterwards. Returns -1 when the log call
// itself failed (its exception is then the one set).
int log_caught_at(PyObject* self, PyObject* text, const char* function, int line, AfterLogging after) {
  add_traceback_entry(function, line);
  // Held across the log call: normalising the exception may run Python code.
  Ref log = Ref::borrow(actor_log(self));
  return log_caught_exception(log.get(), text, after);
}

// --- the module's small native objects -------------------------------------
//
// The send window and the producer start are collected objects made only by
// this module. Their fields are set when they are made; the collector's
// clear empties them (null, not None), and the code that uses them tells a
// cleared object by that.

template <const auto& fields>
struct HelperSlots {
  static int traverse(PyObject* self, visitproc visit, void* arg) { return fields.traverse(self, visit, arg); }

  static int clear(PyObject* self) {
    fields.release(self);
    return 0;
  }

  static void dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    fields.release(self);
    PyObject_GC_Del(self);
  }
};

template <const auto& fields>
int ready_helper_type(PyTypeObject& type, const char* doc) {
  if (PyType_HasFeature(&type, Py_TPFLAGS_READY)) {
    return 0;
  }
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type.tp_doc = doc;
  type.tp_traverse = HelperSlots<fields>::traverse;
  type.tp_clear = HelperSlots<fields>::clear;
  type.tp_dealloc = HelperSlots<fields>::dealloc;
  return PyType_Ready(&type);
}

// --- the window of sends in flight -------------------------------------------
//
// A first-come first-served semaphore. asyncio.Semaphore of Python 3.9 lets
// a task that arrives while a released slot is on its way to the first
// waiter take that slot, and sends the woken waiter to the back of the
// queue, so in a burst records overtake each other by thousands of places.
// Here a released slot goes straight to the oldest waiter, and a newcomer
// waits whenever anybody is waiting. Waiters are futures of the running
// loop, oldest first; a slot is handed over by completing the future.

struct SendWindowObject {
  PyObject_HEAD
  Py_ssize_t free_slots;
  PyObject* waiters;  // collections.deque of futures
};

PyTypeObject send_window_type = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrom.infrastructure.kafka.SendWindow",
                                 sizeof(SendWindowObject)};

SendWindowObject* as_window(PyObject* object) { return reinterpret_cast<SendWindowObject*>(object); }

constexpr auto send_window_fields = field_table<SendWindowObject>(&SendWindowObject::waiters);

int ready_send_window_type() {
  return ready_helper_type<send_window_fields>(send_window_type, "The window of sends in flight of a KafkaPubSub.");
}

Ref new_send_window() {
  Ref waiters = Ref::steal(PyObject_CallNoArgs(bound.deque));
  if (!waiters) {
    return {};
  }
  SendWindowObject* window = PyObject_GC_New(SendWindowObject, &send_window_type);
  if (window == nullptr) {
    return {};
  }
  window->free_slots = sends_in_flight;
  window->waiters = waiters.release();
  PyObject_GC_Track(window);
  return Ref::steal(reinterpret_cast<PyObject*>(window));
}

// None when a slot was free and is now taken; otherwise a future to await,
// which completes when a slot is handed over. Empty on failure.
Ref window_acquire(SendWindowObject* window) {
  if (window->free_slots > 0) {
    --window->free_slots;
    return Ref::borrow(Py_None);
  }
  if (window->waiters == nullptr) {
    // Only the collector's clear empties it, on a window nobody holds.
    PyErr_SetString(PyExc_RuntimeError, "the send window was cleared");
    return {};
  }
  Ref loop = Ref::steal(PyObject_CallNoArgs(bound.get_running_loop));
  Ref future = loop ? call_method(loop.get(), names.create_future) : Ref();
  if (!future || !call_method(window->waiters, names.append, future.get())) {
    return {};
  }
  return future;
}

// Hands the slot to the oldest waiter that still waits, or frees it.
int window_release(SendWindowObject* window) {
  Ref waiters = Ref::borrow(window->waiters);
  if (!waiters) {
    ++window->free_slots;
    return 0;
  }
  for (;;) {
    Py_ssize_t waiting = PyObject_Size(waiters.get());
    if (waiting < 0) {
      return -1;
    }
    if (waiting == 0) {
      ++window->free_slots;
      return 0;
    }
    Ref waiter = call_method(waiters.get(), names.popleft);
    if (!waiter) {
      return -1;
    }
    if (call_method(waiter.get(), names.set_result, Py_None)) {
      return 0;
    }
    // A waiter that stopped waiting (its task was cancelled) is done already
    // and refuses the result; so does one of a closed loop. Try the next.
    PyErr_Clear();
  }
}

// A slot of the window held by a send task; released when the task's frame
// ends, however it ends.
class WindowSlot {
 public:
  WindowSlot() = default;
  WindowSlot(const WindowSlot&) = delete;
  WindowSlot& operator=(const WindowSlot&) = delete;
  ~WindowSlot() {
    if (window_) {
      ErrorStash stash;
      if (window_release(as_window(window_.get())) < 0) {
        PyErr_WriteUnraisable(window_.get());
      }
    }
  }
  void hold(Ref window) { window_ = std::move(window); }

 private:
  Ref window_;
};

// After the wait for a slot failed (the task was cancelled, or an exception
// thrown in): true when the slot had been handed over all the same, so that
// the caller holds it and must release it.
bool slot_handed_over(PyObject* future) {
  ErrorStash stash;
  Ref cancelled_now = call_method(future, names.cancel);
  if (cancelled_now && cancelled_now.get() == Py_False) {
    Ref was_cancelled = call_method(future, names.cancelled);
    if (was_cancelled) {
      return was_cancelled.get() == Py_False;
    }
  }
  if (PyErr_Occurred()) {
    PyErr_WriteUnraisable(future);
  }
  return false;
}

// --- the producer of one start ------------------------------------------------
//
// Each start of the actor builds a ProducerStart, which the producer task,
// the stop task that follows the start, and the sends share: the producer
// being started, where its start stands, and two futures of the actor's
// loop. `ready` completes when the first attempt to start has ended, either
// way, or the stop came first: sends relayed before that wait on it. `stop`
// completes when the stop task runs: it ends the producer task's pause
// between two attempts, and no attempt follows it.

enum class StartState { starting, started, failed, stopped };

struct ProducerStartObject {
  PyObject_HEAD
  StartState state;
  bool stop_requested;
  PyObject* producer;  // the producer being started or started, or None
  PyObject* ready;     // future
  PyObject* stop;      // future
};

PyTypeObject producer_start_type = {PyVarObject_HEAD_INIT(nullptr, 0)
                                    "kestrom.infrastructure.kafka.ProducerStart",
                                    sizeof(ProducerStartObject)};

ProducerStartObject* as_start(PyObject* object) { return reinterpret_cast<ProducerStartObject*>(object); }

bool is_start(PyObject* object) { return Py_IS_TYPE(object, &producer_start_type); }

constexpr auto producer_start_fields = field_table<ProducerStartObject>(
    &ProducerStartObject::producer, &ProducerStartObject::ready, &ProducerStartObject::stop);

int ready_producer_start_type() {
  return ready_helper_type<producer_start_fields>(producer_start_type,
                                                 "The producer of one start of a KafkaPubSub.");
}

Ref new_producer_start(PyObject* loop) {
  Ref ready = call_method(loop, names.create_future);
  Ref stop = ready ? call_method(loop, names.create_future) : Ref();
  if (!stop) {
    return {};
  }
  ProducerStartObject* start = PyObject_GC_New(ProducerStartObject, &producer_start_type);
  if (start == nullptr) {
    return {};
  }
  start->state = StartState::starting;
  start->stop_requested = false;
  Py_INCREF(Py_None);
  start->producer = Py_None;
  start->ready = ready.release();
  start->stop = stop.release();
  PyObject_GC_Track(start);
  return Ref::steal(reinterpret_cast<PyObject*>(start));
}

// Completes `future` unless it is done already (or cleared).
int complete(PyObject* future) {
  if (future == nullptr) {
    return 0;
  }
  Ref keep = Ref::borrow(future);
  Ref done = call_method(keep.get(), names.done);
  if (!done) {
    return -1;
  }
  if (done.get() == Py_True) {
    return 0;
  }
  return call_method(keep.get(), names.set_result, Py_None) ? 0 : -1;
}

// Where the start stands now; sends waiting for the first attempt go on.
// A stopped start stays stopped.
int enter_state(PyObject* start, StartState state) {
  if (as_start(start)->state != StartState::stopped) {
    as_start(start)->state = state;
  }
  return complete(as_start(start)->ready);
}

// asyncio.wait((future,), timeout=seconds): completes when the future is
// done or the time is up, without raising either way.
Ref wait_for_future(PyObject* future, double seconds) {
  Ref futures = Ref::steal(PyTuple_Pack(1, future));
  Ref timeout = futures ? Ref::steal(PyFloat_FromDouble(seconds)) : Ref();
  if (!timeout) {
    return {};
  }
  PyObject* arguments[] = {futures.get(), timeout.get()};
  return Ref::steal(PyObject_Vectorcall(bound.wait, arguments, 1, names.wait_kwnames));
}

// asyncio.wait((task,)): the end of a task, whatever it ends with.
Ref wait_for_end(PyObject* task) {
  Ref futures = Ref::steal(PyTuple_Pack(1, task));
  return futures ? Ref::steal(PyObject_CallOneArg(bound.wait, futures.get())) : Ref();
}

// The time a send waits for the producer's first start: the producer's own
// request time-out. -1 with the exception set when reading the setting
// raised something outside the Exception family (an interrupt).
double start_wait_seconds(PyObject* start) {
  Ref producer = Ref::borrow(as_start(start)->producer);
  if (!producer || producer.get() == Py_None) {
    return default_start_wait;
  }
  Ref milliseconds = Ref::steal(PyObject_GetAttr(producer.get(), names.request_timeout_ms));
  double seconds = milliseconds ? PyFloat_AsDouble(milliseconds.get()) / 1000.0 : -1.0;
  if (PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) {
      return -1.0;
    }
    PyErr_Clear();  // a producer class that does not keep the setting
    return default_start_wait;
  }
  return seconds >= 0.0 ? seconds : default_start_wait;
}

// --- virtual operations --------------------------------------------------------

VirtualOperation wrap_message_op{&names.wrap_message};
VirtualOperation relay_op{&names.relay};
VirtualOperation detect_topic_op{&names.detect_topic};
VirtualOperation send_op{&names.send};
VirtualOperation relay_task_op{&names.relay_task};
VirtualOperation run_producer_op{&names.run_producer};
VirtualOperation stop_producer_op{&names.stop_producer};

// The order or position the cache holds for an event, or None. `attribute`
// names the event's id, which must be None or an `id_type`.
using CacheLookup = PyObject* (*)(PyObject* cache, PyObject* id);

PyObject* cached_order(PyObject* cache, PyObject* id) {
  auto* table = kestrom::binding::table_of_field<framework::CacheFacadeVTable>(cache, "cache", "order");
  return table != nullptr ? table->order(cache, id, 0) : nullptr;
}

PyObject* cached_position(PyObject* cache, PyObject* id) {
  auto* table = kestrom::binding::table_of_field<framework::CacheFacadeVTable>(cache, "cache", "position");
  return table != nullptr ? table->position(cache, id, 0) : nullptr;
}

PyObject* pair_with_cached(PyObject* self, PyObject* event, PyObject* attribute, PyTypeObject* id_type,
                           CacheLookup lookup) {
  Ref id = Ref::steal(PyObject_GetAttr(event, attribute));
  if (!id) {
    return nullptr;
  }
  if (id.get() != Py_None && !PyObject_TypeCheck(id.get(), id_type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(id.get())->tp_name,
                 id_type->tp_name);
    return nullptr;
  }
  Ref cache = Ref::borrow(as_actor(self)->cache);
  Ref cached = Ref::steal(lookup(cache.get(), id.get()));
  if (!cached) {
    return nullptr;
  }
  if (cached.get() == Py_None) {
    Py_INCREF(event);
    return event;
  }
  return PyTuple_Pack(2, event, cached.get());
}

PyObject* wrap_message_body(PyObject* self, PyObject* obj) {
  if (PyObject_TypeCheck(obj, bound.order_event)) {
    if (PyObject_TypeCheck(obj, bound.order_initialized) || PyObject_TypeCheck(obj, bound.order_submitted)) {
      Py_INCREF(obj);
      return obj;
    }
    return pair_with_cached(self, obj, names.client_order_id, bound.client_order_id, cached_order);
  }
  if (PyObject_TypeCheck(obj, bound.position_event)) {
    return pair_with_cached(self, obj, names.position_id, bound.position_id, cached_position);
  }
  Py_INCREF(obj);
  return obj;
}

PyObject* wrap_message_entry(PyObject* self, PyObject* obj, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, wrap_message_op, result, obj)) {
    return result.release();
  }
  return wrap_message_body(self, obj);
}

PyObject* detect_topic_body(PyObject* obj) {
  PyObject* topic = names.general;
  if (PyObject_TypeCheck(obj, bound.order_event)) {
    topic = names.events_order;
  } else if (PyObject_TypeCheck(obj, bound.position_event)) {
    topic = names.events_position;
  } else if (PyObject_TypeCheck(obj, bound.order)) {
    topic = names.states_order;
  } else if (PyObject_TypeCheck(obj, bound.position)) {
    topic = names.states_position;
  }
  Py_INCREF(topic);
  return topic;
}

PyObject* detect_topic_entry(PyObject* self, PyObject* obj, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, detect_topic_op, result, obj)) {
    if (result && result.get() != Py_None && !PyUnicode_CheckExact(result.get())) {
      PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(result.get())->tp_name);
      return nullptr;
    }
    return result.release();
  }
  return detect_topic_body(obj);
}

// --- coroutines ----------------------------------------------------------------

Coroutine send_body(PyObject* self, Ref obj, Py_ssize_t later);
Coroutine relay_task_body(PyObject* self, Ref item);
Coroutine run_producer_body(PyObject* self, Ref start);
Coroutine stop_producer_body(PyObject* self, Ref start, Ref producer_task);

PyObject* make_send(PyObject* self, PyObject* obj, Py_ssize_t later) {
  return kestrom::binding::make_python_coroutine(send_body(self, Ref::borrow(obj), later).holding(self),
                                                 names.send, names.send_qualname);
}

PyObject* make_send(PyObject* self, PyObject* obj) { return make_send(self, obj, 0); }

PyObject* make_relay_task(PyObject* self, PyObject* item) {
  return kestrom::binding::make_python_coroutine(relay_task_body(self, Ref::borrow(item)).holding(self),
                                                 names.relay_task, names.relay_qualname);
}

// The producer task works on the start that is the actor's when the task is
// made, and the stop task on the start it follows and that start's producer
// task: a start and a stop in one turn of the loop, or a start again right
// after them, each work on their own.
PyObject* make_run_producer(PyObject* self) {
  Ref start = Ref::borrow(as_kafka(self)->_producer_start);
  return kestrom::binding::make_python_coroutine(run_producer_body(self, std::move(start)).holding(self),
                                                 names.run_producer, names.run_producer_qualname);
}

PyObject* make_stop_producer(PyObject* self) {
  Ref start = Ref::borrow(as_kafka(self)->_producer_start);
  Ref producer_task = Ref::borrow(as_kafka(self)->_start_producer_task);
  return kestrom::binding::make_python_coroutine(
      stop_producer_body(self, std::move(start), std::move(producer_task)).holding(self), names.stop_producer,
      names.stop_producer_qualname);
}

// The coroutine of the coroutine operation `operation` of self, called with
// `args`: what a host-language subclass's override gives, else `own(self,
// args...)`.
template <typename Own, typename... Args>
Ref coroutine_of(PyObject* self, VirtualOperation& operation, Own own, Args*... args) {
  Ref overridden;
  if (ran_override(self, operation, overridden, args...)) {
    return overridden;
  }
  return Ref::steal(own(self, args...));
}

// The send of one object of an item, `later` objects of the item after it
// (they are not sent if this send fails). An override of _send is called in
// place of the own coroutine, which alone knows the count.
Ref send_of(PyObject* self, PyObject* element, Py_ssize_t later) {
  auto own = [later](PyObject* actor, PyObject* obj) { return make_send(actor, obj, later); };
  return coroutine_of(self, send_op, own, element);
}

// The send task of one queue item: the item's objects one after the other,
// each sent to completion before the next one starts.
Coroutine relay_task_body(PyObject* self, Ref item) {
  if (!PyTuple_Check(item.get())) {
    Ref sent = co_await await_object(send_of(self, item.get(), 0));
    co_return sent ? Ref::borrow(Py_None) : Ref();
  }
  if (PyTuple_CheckExact(item.get())) {
    Py_ssize_t size = PyTuple_GET_SIZE(item.get());
    for (Py_ssize_t index = 0; index < size; ++index) {
      PyObject* element = PyTuple_GET_ITEM(item.get(), index);
      Ref sent = co_await await_object(send_of(self, element, size - index - 1));
      if (!sent) {
        co_return Ref();
      }
    }
    co_return Ref::borrow(Py_None);
  }
  // A tuple subclass is walked through its own iteration; what is left of
  // it is counted by its size.
  Ref elements = Ref::steal(PyObject_GetIter(item.get()));
  if (!elements) {
    co_return Ref();
  }
  for (Py_ssize_t index = 0;; ++index) {
    Ref element = Ref::steal(PyIter_Next(elements.get()));
    if (!element) {
      co_return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
    }
    Py_ssize_t size = PyTuple_GET_SIZE(item.get());
    Ref sent = co_await await_object(send_of(self, element.get(), size > index ? size - index - 1 : 0));
    if (!sent) {
      co_return Ref();
    }
  }
}

Ref send_failure_text(PyObject* topic, Py_ssize_t later) {
  if (later == 0) {
    return Ref::steal(PyUnicode_FromFormat("Error on sending object to Kafka topic %S", topic));
  }
  return Ref::steal(PyUnicode_FromFormat("Error on sending object to Kafka topic %S; %zd later object%s of the item "
                                         "not sent",
                                         topic, later, later == 1 ? "" : "s"));
}

// Logs the failed send of an object to `topic` (an exception of the
// Exception family) and leaves the exception set.
void log_send_failure(PyObject* self, PyObject* topic, Py_ssize_t later, int line) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    return;
  }
  Ref text;
  {
    ErrorStash send_failure;
    text = send_failure_text(topic, later);
    if (!text) {
      PyErr_Clear();
      text = Ref::borrow(names.error_on_sending);
    }
  }
  log_caught_at(self, text.get(), "KafkaPubSub._send", line, AfterLogging::raise_again);
}

// The producer of `start` when it has started; otherwise empty with the
// exception saying that it is not.
Ref started_producer(PyObject* start) {
  if (!is_start(start) || as_start(start)->state != StartState::started) {
    PyErr_SetObject(PyExc_RuntimeError, names.not_started);
    return {};
  }
  return Ref::borrow(as_start(start)->producer);
}

// The wait for a slot of the window of sends in flight: the window (empty
// when the actor has none) and the future to await for the slot (None when
// one was free and is taken; empty with the exception set on failure).
struct SlotWait {
  Ref window;
  Ref future;  // None when a slot was free
};

SlotWait begin_slot_wait(PyObject* self) {
  SlotWait wait;
  wait.window = Ref::borrow(as_kafka(self)->_send_window);
  if (!Py_IS_TYPE(wait.window.get(), &send_window_type)) {
    wait.window.reset();
    wait.future = Ref::borrow(Py_None);
    return wait;
  }
  wait.future = window_acquire(as_window(wait.window.get()));
  return wait;
}

// One object: topic, serialization, then, within one slot of the window of
// sends in flight, the send. The slot is taken only for the producer's send:
// an object that waits on the registry holds none, so objects whose schema
// is known go out meanwhile. A send relayed while the producer's first start
// is under way waits for it first (up to the producer's request time-out);
// a send to a producer that is not started fails at once.
Coroutine send_body(PyObject* self, Ref obj, Py_ssize_t later) {
  auto* table = reinterpret_cast<KafkaPubSubVTable*>(framework::table_of<PubSubVTable>(self));
  Ref topic = Ref::steal(table->detect_topic(self, obj.get(), 0));
  if (!topic) {
    co_return Ref();
  }
  Ref serializer = Ref::borrow(as_kafka(self)->_serializer);
  Ref value = co_await await_object(call_method(serializer.get(), names.serialize, obj.get()));
  if (value && value.get() != Py_None && !PyBytes_CheckExact(value.get())) {
    PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(value.get())->tp_name);
    value.reset();
  }
  if (!value) {
    // One object that cannot be serialized is logged and skipped.
    if (!PyErr_ExceptionMatches(PyExc_Exception) ||
        log_caught_at(self, names.error_on_sending, "KafkaPubSub._send", __LINE__, AfterLogging::drop) < 0) {
      co_return Ref();
    }
    co_return Ref::borrow(Py_None);
  }
  Ref start = Ref::borrow(as_kafka(self)->_producer_start);
  if (is_start(start.get()) && as_start(start.get())->state == StartState::starting) {
    Ref ready = Ref::borrow(as_start(start.get())->ready);
    double seconds = start_wait_seconds(start.get());
    if (seconds < 0.0) {
      co_return Ref();
    }
    Ref waited = co_await await_object(wait_for_future(ready.get(), seconds));
    if (!waited) {
      log_send_failure(self, topic.get(), later, __LINE__);
      co_return Ref();
    }
  }
  WindowSlot slot;
  SlotWait wait = begin_slot_wait(self);
  if (!wait.future) {
    co_return Ref();
  }
  if (wait.future.get() != Py_None) {
    Ref handed = co_await await_object(wait.future);
    if (!handed) {
      if (slot_handed_over(wait.future.get())) {
        slot.hold(std::move(wait.window));
      }
      co_return Ref();
    }
  }
  if (wait.window) {
    slot.hold(std::move(wait.window));
  }
  Ref producer = started_producer(start.get());
  Ref sent;
  if (producer) {
    Ref key = Ref::borrow(as_kafka(self)->_key);
    PyObject* arguments[] = {producer.get(), topic.get(), value.get(), key.get()};
    sent = co_await await_object(
        Ref::steal(PyObject_VectorcallMethod(names.send_and_wait, arguments, 2, names.send_kwnames)));
  }
  if (!sent) {
    // A failed send ends the send task, but not silently.
    log_send_failure(self, topic.get(), later, __LINE__);
    co_return Ref();
  }
  co_return Ref::borrow(Py_None);
}

// Logs a failure of the producer task that belongs to the Exception family.
// With raise_again the exception stays set for the task to end with;
// otherwise it is dropped. -1 when the failure stays set.
int log_start_failure(PyObject* self, int line, AfterLogging after) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    return -1;
  }
  if (log_caught_at(self, names.start_failed, "KafkaPubSub._run_producer", line, after) < 0) {
    return -1;
  }
  return after == AfterLogging::drop ? 0 : -1;
}

Ref build_producer(PyObject* self) {
  Ref producer_class = module_global(names.producer_class);
  if (!producer_class) {
    return {};
  }
  Ref config = Ref::borrow(as_kafka(self)->config);
  Ref servers = Ref::steal(PyObject_GetAttr(config.get(), names.bootstrap_servers));
  Ref protocol = servers ? Ref::steal(PyObject_GetAttr(config.get(), names.security_protocol)) : Ref();
  Ref trader_id = Ref::borrow(as_component(self)->trader_id);
  Ref client_id = protocol ? Ref::steal(PyObject_GetAttr(trader_id.get(), names.value)) : Ref();
  if (!client_id) {
    return {};
  }
  Ref loop = Ref::borrow(as_pubsub(self)->_loop);
  PyObject* arguments[] = {names.one, loop.get(), servers.get(), protocol.get(), client_id.get()};
  return Ref::steal(PyObject_Vectorcall(producer_class.get(), arguments, 0, names.producer_kwnames));
}

// Builds a producer, keeps it in _producer and in the start, and starts
// it; a start that fails is logged and tried again with a new producer
// after a pause, until one starts or the stop comes. A producer that
// cannot be built ends the task: building it again would fail the same way.
Coroutine run_producer_body(PyObject* self, Ref start) {
  if (!is_start(start.get())) {
    PyErr_SetObject(PyExc_RuntimeError, names.not_started);
    co_return Ref();
  }
  double pause = first_retry_pause;
  for (;;) {
    Ref producer = build_producer(self);
    if (!producer) {
      log_start_failure(self, __LINE__, AfterLogging::raise_again);
      ErrorStash failure;
      if (enter_state(start.get(), StartState::failed) < 0) {
        PyErr_WriteUnraisable(start.get());
      }
      co_return Ref();
    }
    set_field(as_kafka(self)->_producer, producer.get());
    set_field(as_start(start.get())->producer, producer.get());
    Ref started = co_await await_object(call_method(producer.get(), names.start));
    if (started) {
      if (enter_state(start.get(), StartState::started) < 0 || log_info(self, names.started) < 0) {
        co_return Ref();
      }
      co_return Ref::borrow(Py_None);
    }
    if (log_start_failure(self, __LINE__, AfterLogging::drop) < 0) {
      ErrorStash failure;
      if (enter_state(start.get(), StartState::failed) < 0) {
        PyErr_WriteUnraisable(start.get());
      }
      co_return Ref();
    }
    if (enter_state(start.get(), StartState::failed) < 0) {
      co_return Ref();
    }
    // Release what the failed producer holds (its client's connections); a
    // failure to do so is of no further use.
    Ref closed = co_await await_object(call_method(producer.get(), names.stop));
    if (!closed) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) {
        co_return Ref();
      }
      PyErr_Clear();
    }
    if (as_start(start.get())->stop_requested) {
      co_return Ref::borrow(Py_None);
    }
    Ref stop = Ref::borrow(as_start(start.get())->stop);
    if (!stop) {
      co_return Ref::borrow(Py_None);  // cleared by the collector: nobody holds the start
    }
    Ref paused = co_await await_object(wait_for_future(stop.get(), pause));
    if (!paused) {
      co_return Ref();
    }
    if (as_start(start.get())->stop_requested) {
      co_return Ref::borrow(Py_None);
    }
    pause = pause * 2 < last_retry_pause ? pause * 2 : last_retry_pause;
  }
}

// Ends the producer task of the start this stop follows, stops that
// start's producer (if one was built), then the serializer.
Coroutine stop_producer_body(PyObject* self, Ref start, Ref producer_task) {
  Ref producer;
  if (is_start(start.get())) {
    // No attempt follows the one under way (or the first one); wait for it.
    as_start(start.get())->stop_requested = true;
    if (complete(as_start(start.get())->stop) < 0) {
      co_return Ref();
    }
    if (producer_task && producer_task.get() != Py_None) {
      Ref done = call_method(producer_task.get(), names.done);
      if (!done) {
        co_return Ref();
      }
      if (done.get() == Py_False) {
        Ref ended = co_await await_object(wait_for_end(producer_task.get()));
        if (!ended) {
          co_return Ref();
        }
      }
    }
    // Sends still waiting for the first start fail now, as do later ones.
    if (enter_state(start.get(), StartState::stopped) < 0) {
      co_return Ref();
    }
    producer = Ref::borrow(as_start(start.get())->producer);
  }
  if (producer && producer.get() != Py_None) {
    Ref producer_stopped = co_await await_object(call_method(producer.get(), names.stop));
    if (!producer_stopped) {
      co_return Ref();
    }
  }
  Ref serializer = Ref::borrow(as_kafka(self)->_serializer);
  Ref serializer_stopped = co_await await_object(call_method(serializer.get(), names.stop));
  if (!serializer_stopped || log_info(self, names.stopped) < 0) {
    co_return Ref();
  }
  co_return Ref::borrow(Py_None);
}

// --- relay, connect, disconnect ----------------------------------------------

// A task of the actor's loop running what `make_coroutine(loop)` gives; the
// task, or empty on failure.
template <typename MakeCoroutine>
Ref task_on_loop(PyObject* self, MakeCoroutine make_coroutine) {
  return kestrom::binding::create_task_on(as_pubsub(self)->_loop, names.create_task, make_coroutine);
}

void relay_body(PyObject* self, PyObject* item) {
  // Nobody keeps or awaits the send task.
  task_on_loop(self, [&](PyObject*) { return coroutine_of(self, relay_task_op, make_relay_task, item); });
}

void relay_entry(PyObject* self, PyObject* obj, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, relay_op, result, obj)) {
    return;
  }
  relay_body(self, obj);
}

// The trader id's text as UTF-8 bytes.
Ref message_key(PyObject* self) {
  Ref trader_id = Ref::borrow(as_component(self)->trader_id);
  Ref text = Ref::steal(PyObject_GetAttr(trader_id.get(), names.value));
  Ref key = text ? call_method(text.get(), names.encode) : Ref();
  if (key && !PyBytes_CheckExact(key.get())) {
    PyErr_Format(PyExc_TypeError, "Expected bytes, got %.200s", Py_TYPE(key.get())->tp_name);
    return {};
  }
  return key;
}

// The producer task of a new start: the start is the actor's from now on.
// If the task cannot be made, the start counts as failed, so that sends
// fail at once instead of waiting for it.
Ref schedule_producer_task(PyObject* self) {
  Ref start;
  Ref task = task_on_loop(self, [&](PyObject* loop) {
    start = new_producer_start(loop);
    if (!start) {
      return Ref();
    }
    set_field(as_kafka(self)->_producer_start, start.get());
    return coroutine_of(self, run_producer_op, make_run_producer);
  });
  if (!task && start) {
    ErrorStash failure;
    if (enter_state(start.get(), StartState::failed) < 0) {
      PyErr_WriteUnraisable(start.get());
    }
  }
  return task;
}

PyObject* connect_body(PyObject* self) {
  Ref task = schedule_producer_task(self);
  if (!task) {
    return nullptr;
  }
  set_field(as_kafka(self)->_start_producer_task, task.get());
  // Each start sends through a window of its own: the futures of waiting
  // send tasks belong to the loop the actor runs on.
  Ref window = new_send_window();
  if (!window) {
    return nullptr;
  }
  set_field(as_kafka(self)->_send_window, window.get());
  Ref key = message_key(self);
  if (!key) {
    return nullptr;
  }
  set_field(as_kafka(self)->_key, key.get());
  Py_RETURN_NONE;
}

PyObject* disconnect_body(PyObject* self) {
  Ref task = task_on_loop(self, [&](PyObject*) { return coroutine_of(self, stop_producer_op, make_stop_producer); });
  if (!task) {
    return nullptr;
  }
  set_field(as_kafka(self)->_stop_producer_task, task.get());
  Py_RETURN_NONE;
}

// --- host-visible methods ------------------------------------------------------

const char* const obj_argument[] = {"obj"};

bool one_object(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** obj) {
  return kestrom::binding::parse_arguments(method, obj_argument, 1, 1, args + 1, nargs - 1, kwnames, obj);
}

bool no_arguments(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kestrom::binding::parse_arguments(method, nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr);
}

PyObject* wrap_message_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj;
  return one_object("wrap_message", args, nargs, kwnames, &obj) ? wrap_message_entry(args[0], obj, 1) : nullptr;
}

PyObject* relay_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj;
  if (!one_object("relay", args, nargs, kwnames, &obj)) {
    return nullptr;
  }
  relay_entry(args[0], obj, 1);
  if (PyErr_Occurred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* detect_topic_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj;
  return one_object("detect_topic", args, nargs, kwnames, &obj) ? detect_topic_entry(args[0], obj, 1) : nullptr;
}

PyObject* relay_task_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj;
  return one_object("_relay", args, nargs, kwnames, &obj) ? make_relay_task(args[0], obj) : nullptr;
}

PyObject* send_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj;
  return one_object("_send", args, nargs, kwnames, &obj) ? make_send(args[0], obj) : nullptr;
}

PyObject* connect_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_arguments("connect", args, nargs, kwnames) ? connect_body(args[0]) : nullptr;
}

PyObject* disconnect_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_arguments("disconnect", args, nargs, kwnames) ? disconnect_body(args[0]) : nullptr;
}

PyObject* run_producer_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_arguments("_run_producer", args, nargs, kwnames) ? make_run_producer(args[0]) : nullptr;
}

PyObject* stop_producer_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return no_arguments("_stop_producer", args, nargs, kwnames) ? make_stop_producer(args[0]) : nullptr;
}

const MethodSpec methods[] = {
    {"wrap_message", "wrap_message($self, obj)\n--\n\n"
     "KafkaPubSub.wrap_message(self, obj)", wrap_message_method, false},
    {"relay", "relay($self, obj)\n--\n\n"
     "KafkaPubSub.relay(self, obj) -> void", relay_method, false},
    {"detect_topic", "detect_topic($self, obj)\n--\n\n"
     "KafkaPubSub.detect_topic(self, obj) -> unicode", detect_topic_method, false},
    {"_relay", "_relay($self, obj)\n--\n\n"
     "KafkaPubSub._relay(self, obj)", relay_task_method, true},
    {"_send", "_send($self, obj)\n--\n\n"
     "KafkaPubSub._send(self, obj)", send_method, true},
    {"connect", "connect($self)\n--\n\n"
     "KafkaPubSub.connect(self)", connect_method, false},
    {"disconnect", "disconnect($self)\n--\n\n"
     "KafkaPubSub.disconnect(self)", disconnect_method, false},
    {"_run_producer", "_run_producer($self)\n--\n\n"
     "KafkaPubSub._run_producer(self)", run_producer_method, true},
    {"_stop_producer", "_stop_producer($self)\n--\n\n"
     "KafkaPubSub._stop_producer(self)", stop_producer_method, true},
};

// --- construction, collection, release --------------------------------------

// `(config)` or `(config=...)`, checked with the words of our other methods.
bool parse_constructor_arguments(PyObject* args, PyObject* kwds, PyObject** config) {
  static const char* const argument[] = {"config"};
  return kestrom::binding::parse_tuple_and_keywords("__init__", argument, 1, 1, args, kwds, config);
}

// PubSub's constructor, reached as the next class after KafkaPubSub in the
// object's method resolution order.
int run_base_constructor(PyObject* self, PyObject* config) {
  Ref proxy = Ref::steal(
      PyObject_CallFunctionObjArgs(bound.super, reinterpret_cast<PyObject*>(&kafka_type), self, nullptr));
  Ref init = proxy ? Ref::steal(PyObject_GetAttr(proxy.get(), names.init)) : Ref();
  Ref result = init ? Ref::steal(PyObject_CallOneArg(init.get(), config)) : Ref();
  return result ? 0 : -1;
}

Ref build_serializer(PyObject* config) {
  Ref address = Ref::steal(PyObject_GetAttr(config, names.schema_registry));
  Ref serializer = address ? Ref::steal(PyObject_CallOneArg(bound.avro_serializer, address.get())) : Ref();
  if (serializer && !PyObject_TypeCheck(serializer.get(), bound.async_serializer)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(serializer.get())->tp_name,
                 bound.async_serializer->tp_name);
    return {};
  }
  return serializer;
}

int kafka_init(PyObject* self, PyObject* args, PyObject* kwds) {
  PyObject* config;
  if (!parse_constructor_arguments(args, kwds, &config)) {
    return -1;
  }
  Ref keep_config = Ref::borrow(config);
  Ref expected = module_global(names.kafka_config);
  if (!expected) {
    return -1;
  }
  bound.condition->type(config, expected.get(), names.config_param, nullptr);
  if (PyErr_Occurred() || run_base_constructor(self, config) < 0) {
    return -1;
  }
  KafkaPubSubObject* kafka = as_kafka(self);
  set_field(kafka->_key, names.empty_bytes);
  set_field(kafka->config, config);
  set_field(kafka->_producer, Py_None);
  Ref serializer = build_serializer(config);
  if (!serializer) {
    return -1;
  }
  set_field(kafka->_serializer, serializer.get());
  set_field(kafka->_start_producer_task, Py_None);
  set_field(kafka->_stop_producer_task, Py_None);
  Ref window = new_send_window();
  if (!window) {
    return -1;
  }
  set_field(kafka->_send_window, window.get());
  return 0;
}

PyObject* kafka_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  PyObject* self = bound.pubsub->tp_new(type, args, kwds);
  if (self == nullptr) {
    return nullptr;
  }
  as_component(self)->vtab = &kafka_table.base.base.base;
  kafka_fields.set_none(self);
  return self;
}

int kafka_traverse(PyObject* self, visitproc visit, void* arg) {
  return kestrom::binding::traverse_instance(self, visit, arg, bound.pubsub, kafka_fields);
}

int kafka_clear(PyObject* self) { return kestrom::binding::clear_instance(self, bound.pubsub, kafka_fields); }

void kafka_dealloc(PyObject* self) {
  kestrom::binding::release_instance(self, kafka_dealloc, bound.pubsub, kafka_fields);
}

// --- module initialisation ----------------------------------------------------

// The constructor's documentation is the class's, as for the framework's
// classes: the slot wrapper of __init__ is given a copy of its description
// with that text.
int set_constructor_doc() {
  static wrapperbase init_description;
  PyObject* wrapper = PyDict_GetItemWithError(kafka_type.tp_dict, names.init);
  if (wrapper == nullptr) {
    return PyErr_Occurred() ? -1 : 0;
  }
  if (Py_IS_TYPE(wrapper, &PyWrapperDescr_Type)) {
    auto* descriptor = reinterpret_cast<PyWrapperDescrObject*>(wrapper);
    if (descriptor->d_base != &init_description) {
      init_description = *descriptor->d_base;
      init_description.doc = init_doc;
      descriptor->d_base = &init_description;
    }
  }
  return 0;
}

int set_up_kafka_pubsub(PyObject* module) {
  Ref pubsub = kestrom::binding::bind_class(kestrom::actors::pubsub_module_name, kestrom::actors::pubsub_class_name,
                                            sizeof(PubSubObject), SizeRule::exact);
  if (!pubsub) {
    return -1;
  }
  auto* pubsub_type = reinterpret_cast<PyTypeObject*>(pubsub.get());
  auto* pubsub_table = static_cast<PubSubVTable*>(kestrom::binding::published_table(pubsub_type));
  if (pubsub_table == nullptr) {
    return -1;
  }
  kafka_table.base = *pubsub_table;
  kafka_table.base.wrap_message = wrap_message_entry;
  kafka_table.base.relay = relay_entry;
  kafka_table.detect_topic = detect_topic_entry;
  kestrom::binding::set_class_slots(&kafka_type,
                                    {class_doc, kafka_new, kafka_init, kafka_traverse, kafka_clear, kafka_dealloc});
  if (kestrom::binding::ready_class(module, &kafka_type, pubsub_type, &kafka_table) < 0 ||
      set_constructor_doc() < 0) {
    return -1;
  }
  Py_XSETREF(bound.pubsub, reinterpret_cast<PyTypeObject*>(pubsub.release()));
  return 0;
}

// The classes that the declarations of KafkaPubSub reach: the framework
// bases and field types of its inherited layout, and the classes its
// operations test (binding/module_classes.hpp).
kestrom::binding::FrameworkClasses layout_classes{framework::kafka_layout_classes};
kestrom::binding::FrameworkClasses other_classes{framework::kafka_classes};

// Where the operations find the classes they test.
struct UsedClass {
  const framework::ClassDescriptor* descriptor;
  PyTypeObject** keep;
};
constexpr UsedClass used_classes[] = {
    {&framework::OrderEventClass, &bound.order_event},
    {&framework::OrderInitializedClass, &bound.order_initialized},
    {&framework::OrderSubmittedClass, &bound.order_submitted},
    {&framework::model_orders_base_OrderClass, &bound.order},
    {&framework::PositionEventClass, &bound.position_event},
    {&framework::PositionClass, &bound.position},
    {&framework::ClientOrderIdClass, &bound.client_order_id},
    {&framework::PositionIdClass, &bound.position_id},
};
static_assert([] {
  for (const UsedClass& used : used_classes) {
    if (!kestrom::binding::lists(framework::kafka_classes, *used.descriptor)) return false;
  }
  return kestrom::binding::lists(framework::kafka_classes, framework::ConditionClass);
}());

void keep_used_classes() {
  for (const UsedClass& used : used_classes) {
    *used.keep = other_classes.type(*used.descriptor);
  }
  bound.condition = other_classes.table<framework::ConditionVTable>(framework::ConditionClass);
}

int bind_async_serializer() {
  Ref type = kestrom::binding::bind_class("kestrom.serialization.base", "AsyncSerializer", sizeof(PyObject),
                                          SizeRule::warn_if_larger);
  if (!type) {
    return -1;
  }
  Py_XSETREF(bound.async_serializer, reinterpret_cast<PyTypeObject*>(type.release()));
  return 0;
}

// Its table is required of it, but nothing here calls through it: the
// serializer is used through host-level calls.
int bind_avro_serializer() {
  Ref type = kestrom::binding::bind_class(kestrom::serialization::avro_serializer_module_name,
                                          kestrom::serialization::avro_serializer_class_name,
                                          sizeof(kestrom::serialization::AvroSerializerObject),
                                          SizeRule::warn_if_larger);
  if (!type || kestrom::binding::published_table(reinterpret_cast<PyTypeObject*>(type.get())) == nullptr) {
    return -1;
  }
  Py_XSETREF(bound.avro_serializer, type.release());
  return 0;
}

int bind_declarations() {
  if (layout_classes.bind() < 0 || bind_async_serializer() < 0 || other_classes.bind() < 0 ||
      bind_avro_serializer() < 0) {
    return -1;
  }
  keep_used_classes();
  return kestrom::binding::bind_reachable_framework_variables();
}

// Held natively, not bound in the module's namespace.
int take_native_imports() {
  Ref get_running_loop = kestrom::binding::import_name("asyncio", "get_running_loop");
  Ref deque = get_running_loop ? kestrom::binding::import_name("collections", "deque") : Ref();
  Ref wait = deque ? kestrom::binding::import_name("asyncio", "wait") : Ref();
  if (!wait) {
    return -1;
  }
  Py_XSETREF(bound.wait, wait.release());
  Py_XSETREF(bound.get_running_loop, get_running_loop.release());
  Py_XSETREF(bound.deque, deque.release());
  return 0;
}

int take_builtins() {
  PyObject* builtins = PyImport_AddModule("builtins");  // borrowed
  if (builtins == nullptr) {
    return -1;
  }
  Ref super = Ref::steal(PyObject_GetAttrString(builtins, "super"));
  if (!super) {
    return -1;
  }
  Py_XSETREF(bound.super, super.release());
  return 0;
}

int add_methods() {
  for (const MethodSpec& spec : methods) {
    if (kestrom::binding::add_method(&kafka_type, spec, nullptr) < 0) {
      return -1;
    }
  }
  return kestrom::binding::take_own_methods(&kafka_type, {&wrap_message_op, &relay_op, &detect_topic_op, &send_op,
                                                          &relay_task_op, &run_producer_op, &stop_producer_op});
}

int run_module_body(PyObject* module) {
  if (kestrom::binding::import_name_into(module, "aiokafka", "AIOKafkaProducer") < 0 ||
      kestrom::binding::import_name_into(module, "kestrom.config.actors", "KafkaConfig") < 0 ||
      take_native_imports() < 0) {
    return -1;
  }
  return add_methods();
}

int initialise(PyObject* module) {
  if (intern_names() < 0 || take_builtins() < 0 || ready_send_window_type() < 0 ||
      ready_producer_start_type() < 0) {
    return -1;
  }
  if (set_up_kafka_pubsub(module) < 0 || bind_declarations() < 0) {
    return -1;
  }
  if (kestrom::binding::register_coroutine_type_with_abc() < 0) {
    return -1;
  }
  return run_module_body(module);
}

const kestrom::binding::ModuleDescription description = {"kestrom.infrastructure.kafka", "kafka.cpp", nullptr,
                                                         initialise};

}  // namespace

PyMODINIT_FUNC PyInit_kafka() { return kestrom::binding::module_definition(description); }
