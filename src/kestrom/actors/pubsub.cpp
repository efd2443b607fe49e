// kestrom.actors.pubsub: PubSub, the base of every relay actor.
//
// A PubSub is a framework Actor that subscribes its message-bus handler to
// the configured topic filters, turns each delivered object into a queue
// item (wrap_message), buffers the items in one bounded framework Queue and
// hands them, from one drain task on the actor's event loop, to relay. What
// an item is and where it goes is left to subclasses (wrap_message, relay,
// connect, disconnect); kestrom.infrastructure.kafka.KafkaPubSub derives
// from this class natively through the table it publishes (pubsub.hpp).
#include <Python.h>

#include <climits>

#include "binding/module_classes.hpp"
#include "binding/reachable_bindings.hpp"
#include "kestrom/actors/pubsub.hpp"
#include "binding/module_prelude.hpp"

namespace {

using kestrom::actors::PubSubObject;
using kestrom::actors::PubSubVTable;

constexpr int queue_maxsize = 10000;
constexpr int subscription_priority = 1;

// ---------------------------------------------------------------------------
// Constants prepared at load, held for the life of the process.

struct Names {
  PyObject* asyncio = nullptr;
  PyObject* get_running_loop = nullptr;
  PyObject* QueueFull = nullptr;
  PyObject* CancelledError = nullptr;
  PyObject* create_task = nullptr;
  PyObject* cancel = nullptr;
  PyObject* add_done_callback = nullptr;
  PyObject* put = nullptr;
  PyObject* get = nullptr;
  PyObject* run = nullptr;
  PyObject* handle_data = nullptr;
  PyObject* connect = nullptr;
  PyObject* disconnect = nullptr;
  PyObject* sentinel = nullptr;
  PyObject* topic_filters = nullptr;
  PyObject* maxsize = nullptr;
  PyObject* init = nullptr;
  PyObject* qsize = nullptr;
  PyObject* kill = nullptr;
  PyObject* on_start = nullptr;
  PyObject* on_stop = nullptr;
  PyObject* wrap_message = nullptr;
  PyObject* relay = nullptr;
  PyObject* run_qualname = nullptr;
  PyObject* put_qualname = nullptr;
  PyObject* relay_failed = nullptr;
  PyObject* empty_text = nullptr;
  PyObject* not_implemented_text = nullptr;
};
Names names;

struct Builtins {
  PyObject* super = nullptr;
  PyObject* NotImplementedError = nullptr;
};
Builtins builtins;

bool intern(PyObject*& slot, const char* text) {
  if (slot == nullptr) slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

bool prepare_names() {
  return intern(names.asyncio, "asyncio") && intern(names.get_running_loop, "get_running_loop") &&
         intern(names.QueueFull, "QueueFull") && intern(names.CancelledError, "CancelledError") &&
         intern(names.create_task, "create_task") && intern(names.cancel, "cancel") &&
         intern(names.add_done_callback, "add_done_callback") &&
         intern(names.put, "put") && intern(names.get, "get") && intern(names.run, "_run") &&
         intern(names.handle_data, "_handle_data") && intern(names.connect, "connect") &&
         intern(names.disconnect, "disconnect") && intern(names.sentinel, "_sentinel") &&
         intern(names.topic_filters, "topic_filters") && intern(names.maxsize, "maxsize") &&
         intern(names.init, "__init__") && intern(names.qsize, "qsize") && intern(names.kill, "kill") &&
         intern(names.on_start, "on_start") && intern(names.on_stop, "on_stop") &&
         intern(names.wrap_message, "wrap_message") && intern(names.relay, "relay") &&
         intern(names.run_qualname, "PubSub._run") &&
         intern(names.put_qualname, "PubSub._handle_data.<locals>.put") &&
         intern(names.relay_failed, "Error on relaying message, message skipped") && intern(names.empty_text, "") &&
         intern(names.not_implemented_text, "method must be implemented in the subclass");
}

bool take_builtin(PyObject*& slot, const char* name) {
  if (slot != nullptr) return true;
  PyObject* found = PyDict_GetItemString(PyEval_GetBuiltins(), name);  // borrowed
  if (found == nullptr) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    return false;
  }
  Py_INCREF(found);
  slot = found;
  return true;
}

bool take_builtins() {
  return take_builtin(builtins.super, "super") &&
         take_builtin(builtins.NotImplementedError, "NotImplementedError");
}

// ---------------------------------------------------------------------------
// Framework classes and variables bound at load.
//
// Every framework class that the declarations of the classes this module
// uses (Actor, Component, Queue, LoggerAdapter, MessageBus) reach, directly
// or through further declarations (binding/module_classes.hpp).
kestrom::binding::FrameworkClasses framework_classes{framework::pubsub_classes};
static_assert(kestrom::binding::lists(framework::pubsub_classes, framework::ActorClass) &&
              kestrom::binding::lists(framework::pubsub_classes, framework::QueueClass));

// The bound classes this module's operations use (borrowed from
// framework_classes, which holds them for the life of the process).
PyTypeObject* actor_type = nullptr;
PyTypeObject* queue_type = nullptr;

int bind_framework() {
  if (framework_classes.bind({&framework::ActorClass}) < 0) return -1;  // Actor: bound as PubSub's base
  if (kestrom::binding::bind_reachable_host_classes() < 0 ||
      kestrom::binding::bind_reachable_framework_variables() < 0) {
    return -1;
  }
  queue_type = framework_classes.type(framework::QueueClass);
  return 0;
}

// ---------------------------------------------------------------------------
// Access to the object's layout and tables.

PubSubVTable pubsub_table;
PyTypeObject pubsub_type = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrom.actors.pubsub.PubSub",
                            sizeof(PubSubObject)};

PubSubObject* as_pubsub(PyObject* self) { return reinterpret_cast<PubSubObject*>(self); }

framework::ComponentObject* as_component(PyObject* self) {
  return reinterpret_cast<framework::ComponentObject*>(self);
}

PubSubVTable* table_of_self(PyObject* self) { return framework::table_of<PubSubVTable>(self); }

bool failed() { return PyErr_Occurred() != nullptr; }

// With an exception set: 1 when it is asyncio.<name> (or a subclass of it),
// 0 when it is not (the exception stays set), -1 when asyncio.<name> could
// not be found (that error then replaces the exception).
int pending_asyncio_error_is(PyObject* name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref asyncio = module_global(names.asyncio);
  Ref error_class = asyncio ? Ref::steal(PyObject_GetAttr(asyncio.get(), name)) : Ref();
  if (!error_class) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return -1;
  }
  PyErr_Restore(type, value, traceback);
  return PyErr_ExceptionMatches(error_class.get()) ? 1 : 0;
}

// --- the framework objects held in fields ----------------------------------

// `_queue`, kept alive while the caller uses it.
Ref queue_of(PyObject* self) { return Ref::borrow(as_pubsub(self)->_queue); }

framework::QueueVTable* queue_table(const Ref& queue, const char* operation) {
  return table_of_field<framework::QueueVTable>(queue.get(), "_queue", operation);
}

// Calls one of the queue's no-argument int entries (qsize, empty, full)
// through its table: the entry's result, or -1 with the exception set.
int queue_call(PyObject* self, int (*framework::QueueVTable::*entry)(PyObject*, int), const char* operation) {
  Ref queue = queue_of(self);
  framework::QueueVTable* table = queue_table(queue, operation);
  if (table == nullptr) return -1;
  int result = (table->*entry)(queue.get(), 0);
  return failed() ? -1 : result;
}

// The queue's own count; -1 with the exception set on failure.
int queue_count(PyObject* self) { return queue_call(self, &framework::QueueVTable::qsize, "qsize"); }

// 1 when the queue holds nothing, 0 when it holds items, -1 on failure.
int queue_is_empty(PyObject* self) {
  int empty = queue_call(self, &framework::QueueVTable::empty, "empty");
  return empty < 0 ? -1 : empty != 0;
}

int queue_is_full(PyObject* self) {
  int full = queue_call(self, &framework::QueueVTable::full, "full");
  return full < 0 ? -1 : full != 0;
}

// --- logging through the actor's LoggerAdapter -----------------------------

int log_message(PyObject* self, LogLevel level, const char* text) {
  Ref message = Ref::steal(PyUnicode_FromString(text));
  return message ? log_text(actor_log(self), level, message.get()) : -1;
}

// Logs "<prefix><count><suffix>".
int log_count(PyObject* self, LogLevel level, const char* prefix, int count, const char* suffix) {
  Ref message = Ref::steal(PyUnicode_FromFormat("%s%d%s", prefix, count, suffix));
  return message ? log_text(actor_log(self), level, message.get()) : -1;
}

// Logs the exception set at exception level (the framework's error level
// with the exception and its traceback; one whose text cannot be made under
// its type name), and clears it. Returns 0, or -1 with the logging's own
// failure set.
int log_pending_exception(PyObject* self, PyObject* text) {
  return log_caught_exception(actor_log(self), text, AfterLogging::drop);
}

// ---------------------------------------------------------------------------
// Virtual operations: the override look-up, then the own bodies.

VirtualOperation qsize_operation{&names.qsize};
VirtualOperation kill_operation{&names.kill};
VirtualOperation on_start_operation{&names.on_start};
VirtualOperation on_stop_operation{&names.on_stop};
VirtualOperation wrap_message_operation{&names.wrap_message};
VirtualOperation relay_operation{&names.relay};

// An override's result as qsize's int: 0 with the exception set when it
// does not convert.
int int_result(const Ref& result) {
  if (!result) return 0;
  long value = PyLong_AsLong(result.get());
  if (value == -1 && failed()) return 0;
  if (value < INT_MIN || value > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
    return 0;
  }
  return static_cast<int>(value);
}

// --- qsize -------------------------------------------------------------------

int pubsub_qsize(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, qsize_operation, result)) return int_result(result);
  int count = queue_count(self);
  return count < 0 ? 0 : count;
}

// --- on_start ------------------------------------------------------------------

// Subscribes `_handle_data` to every topic filter with priority 1, walking
// the list by index and reading its length again before each element.
int subscribe_filters(PyObject* self) {
  Ref filters = Ref::borrow(as_pubsub(self)->topic_filters);
  if (filters.get() == Py_None || !PyList_Check(filters.get())) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object is not iterable", Py_TYPE(filters.get())->tp_name);
    return -1;
  }
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(filters.get()); ++index) {
    Ref topic = Ref::borrow(PyList_GET_ITEM(filters.get(), index));
    if (topic.get() != Py_None && !PyUnicode_CheckExact(topic.get())) {
      PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(topic.get())->tp_name);
      return -1;
    }
    Ref handler = Ref::steal(PyObject_GetAttr(self, names.handle_data));
    if (!handler) return -1;
    Ref bus = Ref::borrow(as_component(self)->_msgbus);
    auto* table = table_of_field<framework::MessageBusVTable>(bus.get(), "_msgbus", "subscribe");
    if (table == nullptr) return -1;
    framework::MessageBus_subscribe_OptArgs priority{1, subscription_priority};
    table->subscribe(bus.get(), topic.get(), handler.get(), 0, &priority);
    if (failed()) return -1;
  }
  return 0;
}

// Creates the drain task on `_loop` and stores it in `_run_queues_task`.
Ref create_drain_task(PyObject* self) {
  Ref task = create_task_on(as_pubsub(self)->_loop, names.create_task,
                            [self](PyObject*) { return call_method(self, names.run); });
  if (!task) return {};
  set_field(as_pubsub(self)->_run_queues_task, task.get());
  return task;
}

int log_scheduled(PyObject* self, const Ref& task) {
  Ref task_text = Ref::steal(PyObject_Format(task.get(), names.empty_text));
  Ref message = task_text ? Ref::steal(PyUnicode_FromFormat("Scheduled %U", task_text.get())) : Ref();
  return message ? log_text(actor_log(self), LogLevel::debug, message.get()) : -1;
}

void start_body(PyObject* self) {
  Ref asyncio = module_global(names.asyncio);
  if (!asyncio) return;
  Ref loop = call_method(asyncio.get(), names.get_running_loop);
  if (!loop) return;
  set_field(as_pubsub(self)->_loop, loop.get());
  as_pubsub(self)->is_running = 1;
  if (subscribe_filters(self) < 0) return;
  Ref task = create_drain_task(self);
  if (!task || log_scheduled(self, task) < 0) return;
  call_method(self, names.connect);
}

void pubsub_on_start(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, on_start_operation, result)) return;
  start_body(self);
}

// --- on_stop and the sentinel -----------------------------------------------------

void pubsub_enqueue_sentinels(PyObject* self) {
  Ref sentinel = Ref::steal(PyObject_GetAttr(self, names.sentinel));
  if (!sentinel) return;
  Ref queue = queue_of(self);
  framework::QueueVTable* table = queue_table(queue, "put_nowait");
  if (table == nullptr) return;
  table->put_nowait(queue.get(), sentinel.get(), 0);
  if (failed()) return;
  log_message(self, LogLevel::debug, "Sentinel message placed on message queue.");
}

// The sentinel only wakes a drain task that waits on an empty queue. A full
// queue has no such waiter, so no sentinel is placed: putting one would fail
// and keep disconnect() from running, and nothing queued may be dropped to
// make room for it.
int place_sentinel(PyObject* self) {
  int full = queue_is_full(self);
  if (full < 0) return -1;
  if (full) {
    int count = queue_count(self);
    if (count < 0) return -1;
    return log_count(self, LogLevel::debug, "Message queue full (qsize=", count, "): no sentinel placed.");
  }
  table_of_self(self)->enqueue_sentinels(self);
  return failed() ? -1 : 0;
}

void stop_body(PyObject* self) {
  if (as_pubsub(self)->is_running) {
    as_pubsub(self)->is_running = 0;
    if (place_sentinel(self) < 0) return;
  }
  call_method(self, names.disconnect);
}

void pubsub_on_stop(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, on_stop_operation, result)) return;
  stop_body(self);
}

// --- kill ------------------------------------------------------------------

void kill_body(PyObject* self) {
  if (log_message(self, LogLevel::warning, "Killing pusub...") < 0) return;
  Ref task = Ref::borrow(as_pubsub(self)->_run_queues_task);
  int has_task = PyObject_IsTrue(task.get());
  if (has_task < 0) return;
  if (has_task) {
    if (log_message(self, LogLevel::debug, "Canceling run_queues_task...") < 0) return;
    if (!call_method(task.get(), names.cancel)) return;
  }
  if (as_pubsub(self)->is_running) {
    as_pubsub(self)->is_running = 0;
    framework::table_of<framework::ComponentVTable>(self)->stop(self, 0);
  }
}

void pubsub_kill(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, kill_operation, result)) return;
  kill_body(self);
}

// --- the subclass hooks --------------------------------------------------------

void raise_not_implemented() {
  PyErr_SetObject(builtins.NotImplementedError, names.not_implemented_text);
}

PyObject* pubsub_wrap_message(PyObject* self, PyObject* obj, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, wrap_message_operation, result, obj)) return result.release();
  raise_not_implemented();
  return nullptr;
}

void pubsub_relay(PyObject* self, PyObject* obj, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, relay_operation, result, obj)) return;
  raise_not_implemented();
}

// --- the message-bus handler -------------------------------------------------------

// One waiting put, counted in `waiting_puts` from the moment its coroutine
// is made until its item is on the queue (or the put failed or was never
// run): the count drops in the very step in which the put queues the item.
class WaitingPutCount {
 public:
  explicit WaitingPutCount(PyObject* self) : self_(self) { ++as_pubsub(self_)->waiting_puts; }
  WaitingPutCount(WaitingPutCount&& other) noexcept : self_(std::exchange(other.self_, nullptr)) {}
  WaitingPutCount(const WaitingPutCount&) = delete;
  WaitingPutCount& operator=(const WaitingPutCount&) = delete;
  WaitingPutCount& operator=(WaitingPutCount&&) = delete;
  ~WaitingPutCount() { end(); }
  void end() {
    if (self_ != nullptr) --as_pubsub(std::exchange(self_, nullptr))->waiting_puts;
  }

 private:
  PyObject* self_;  // kept alive by the coroutine that holds it
};

// Awaits the queue's put of one item.
Coroutine waiting_put_body(WaitingPutCount count, Ref put) {
  Ref queued = co_await await_object(put);
  count.end();
  co_return queued;
}

Ref waiting_put(PyObject* self, Ref put) {
  return Ref::steal(kestrom::binding::make_python_coroutine(
      waiting_put_body(WaitingPutCount(self), std::move(put)).holding(self), names.put, names.put_qualname));
}

// The queue is full: warn, then queue the item from a task that waits for a
// free place, so that nothing is lost.
int park_message(PyObject* self, const Ref& queue, const Ref& message) {
  int count = queue_count(self);
  if (count < 0) return -1;
  if (log_count(self, LogLevel::warning, "Blocking on `_queue.put` as message_queue full at ", count, " items.") < 0) {
    return -1;
  }
  Ref task = create_task_on(as_pubsub(self)->_loop, names.create_task, [&](PyObject*) {
    Ref put = call_method(queue.get(), names.put, message.get());
    return put ? waiting_put(self, std::move(put)) : Ref();
  });
  return task ? 0 : -1;
}

PyObject* handle_data(PyObject* self, PyObject* obj) {
  Ref message = Ref::steal(table_of_self(self)->wrap_message(self, obj, 0));
  if (!message) return nullptr;
  Ref queue = queue_of(self);
  framework::QueueVTable* table = queue_table(queue, "put_nowait");
  if (table == nullptr) return nullptr;
  table->put_nowait(queue.get(), message.get(), 0);
  if (!failed()) Py_RETURN_NONE;
  if (pending_asyncio_error_is(names.QueueFull) != 1) return nullptr;
  PyErr_Clear();
  if (park_message(self, queue, message) < 0) return nullptr;
  Py_RETURN_NONE;
}

// --- the drain coroutine ---------------------------------------------------------

// The oldest queued item, taken through the queue's table. Nothing (and no
// exception) when the queue is empty; nothing with the exception set on
// failure.
Ref take_queued(PyObject* self) {
  Ref queue = queue_of(self);
  framework::QueueVTable* table = queue_table(queue, "empty");
  if (table == nullptr) return {};
  int empty = table->empty(queue.get(), 0);
  if (failed() || empty) return {};
  return Ref::steal(table->get_nowait(queue.get(), 0));
}

// The awaitable `_queue.get()`. The queue is not held here: across the wait
// only the awaitable, which the coroutine reports to the collector, holds it.
Ref queue_get(PyObject* self) {
  Ref queue = queue_of(self);
  return call_method(queue.get(), names.get);
}

// How the drain loop goes on after relay() failed.
enum class AfterRelay { next_item, cancelled, end };

// A CancelledError leaves the loop as a cancellation does; an Exception is
// logged with its traceback and the item is skipped, so that one bad item
// does not stop the draining while the bus handler goes on queueing;
// anything else ends the drain task.
AfterRelay after_relay_failure(PyObject* self) {
  int cancelled = pending_asyncio_error_is(names.CancelledError);
  if (cancelled < 0) return AfterRelay::end;
  if (cancelled) {
    PyErr_Clear();
    return AfterRelay::cancelled;
  }
  // A RecursionError ends the task as well: drains may run nested inside
  // relay (a relay that drives self._run()), and every level that logged it
  // and went on would relay again at the depth where the limit struck, until
  // the interpreter cannot recover.
  if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError)) {
    return AfterRelay::end;
  }
  if (log_pending_exception(self, names.relay_failed) < 0) return AfterRelay::end;
  return AfterRelay::next_item;
}

// The virtual qsize, for the drain task's lines. An override may give any
// integer, a negative one included, so only the error state tells a
// failure: false with the exception set.
bool reported_qsize(PyObject* self, int& count) {
  count = table_of_self(self)->qsize(self, 0);
  return !failed();
}

int log_reported_count(PyObject* self, LogLevel level, const char* prefix, const char* suffix) {
  int count = 0;
  return reported_qsize(self, count) ? log_count(self, level, prefix, count, suffix) : -1;
}

int log_cancelled(PyObject* self) {
  int empty = queue_is_empty(self);
  if (empty < 0) return -1;
  if (!empty) return log_reported_count(self, LogLevel::warning, "Running canceled with ", " message(s) on queue.");
  return log_reported_count(self, LogLevel::debug, "Message queue processing stopped (qsize=", ").");
}

// The items a stopped actor's drain task leaves unrelayed: those queued
// (the sentinel and other None items are never relayed) and those still in
// waiting put tasks. -1 with the exception set on failure.
int unrelayed_on_queue(PyObject* self) {
  Ref queue = queue_of(self);
  if (queue_type == nullptr || !PyObject_TypeCheck(queue.get(), queue_type)) return 0;
  Ref items = Ref::borrow(reinterpret_cast<framework::QueueObject*>(queue.get())->_queue);
  if (!items) return 0;
  Ref iterator = Ref::steal(PyObject_GetIter(items.get()));
  if (!iterator) return -1;
  int count = 0;
  for (;;) {
    Ref item = Ref::steal(PyIter_Next(iterator.get()));
    if (!item) return failed() ? -1 : count;
    if (item.get() != Py_None) ++count;
  }
}

// A drain task of a stopped actor that leaves items behind says how many:
// they wait for a later start, and are lost if none comes.
int log_unrelayed(PyObject* self) {
  if (as_pubsub(self)->is_running) return 0;  // a new start's drain task takes them
  int queued = queue_is_empty(self) == 0 ? unrelayed_on_queue(self) : 0;
  if (queued < 0 || failed()) return -1;
  int waiting = as_pubsub(self)->waiting_puts;
  if (queued + waiting == 0) return 0;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "Message queue processing ended with %d message(s) not relayed (%d queued, %d waiting to be queued).",
      queued + waiting, queued, waiting));
  return message ? log_text(actor_log(self), LogLevel::warning, message.get()) : -1;
}

// A drain task that an exception ends (one that relay() raised outside the
// Exception family, a RecursionError, or a failing get) leaves the actor
// running with nothing to drain its queue until it is started again: say so
// at warning, with what it leaves, and end with the exception as it was. A
// failure of this line itself is dropped in favour of that exception.
void log_drain_ended_by(PyObject* self) {
  PyObject* type = PyErr_Occurred();  // borrowed; the stash below keeps it alive
  if (type == nullptr) return;
  const char* name = PyExceptionClass_Check(type) ? PyExceptionClass_Name(type) : "an exception";
  ErrorStash ending;
  int queued = unrelayed_on_queue(self);
  if (queued < 0) return;
  int waiting = as_pubsub(self)->waiting_puts;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "Message queue processing ended by %s with %d message(s) not relayed (%d queued, %d waiting to be queued); "
      "nothing is relayed until the actor is started again.",
      name, queued + waiting, queued, waiting));
  if (message) log_text(actor_log(self), LogLevel::warning, message.get());
}

// Takes items while the actor runs and relays every one that is not None.
// Queued items are taken through the queue's table; `_queue.get()` is
// awaited only when the queue is empty, which is where the framework's get()
// would suspend, so the order, the flag tests and where a cancellation lands
// are those of awaiting get() for every item.
Coroutine drain_body(PyObject* self) {
  if (log_reported_count(self, LogLevel::debug, "Message queue processing starting (qsize=", ")...") < 0) {
    co_return Ref();
  }
  bool cancelled = false;
  while (as_pubsub(self)->is_running) {
    Ref message = take_queued(self);
    if (!message && !failed()) message = co_await await_object(queue_get(self));
    if (!message) {
      int is_cancel = pending_asyncio_error_is(names.CancelledError);
      if (is_cancel != 1) {
        log_drain_ended_by(self);
        co_return Ref();
      }
      PyErr_Clear();
      cancelled = true;
      break;
    }
    if (message.get() == Py_None) continue;
    table_of_self(self)->relay(self, message.get(), 0);
    if (!failed()) continue;
    AfterRelay next = after_relay_failure(self);
    if (next == AfterRelay::end) {
      log_drain_ended_by(self);
      co_return Ref();
    }
    if (next == AfterRelay::cancelled) {
      cancelled = true;
      break;
    }
  }
  if (cancelled && log_cancelled(self) < 0) co_return Ref();
  if (log_unrelayed(self) < 0) co_return Ref();
  if (log_reported_count(self, LogLevel::debug, "Message queue exit (qsize=", ")...") < 0) co_return Ref();
  co_return Ref::borrow(Py_None);
}

// ---------------------------------------------------------------------------
// Host-visible methods. Those of virtual operations run the own body
// directly: the host's attribute look-up has already chosen them.

bool no_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return parse_arguments(name, nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr);
}

bool one_object(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** obj) {
  static const char* const arguments[] = {"obj"};
  return parse_arguments(name, arguments, 1, 1, args + 1, nargs - 1, kwnames, obj);
}

PyObject* none_unless_failed() {
  if (failed()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* get_run_queue_task_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("get_run_queue_task", args, nargs, kwnames)) return nullptr;
  PyObject* task = as_pubsub(args[0])->_run_queues_task;
  Py_INCREF(task);
  return task;
}

PyObject* qsize_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("qsize", args, nargs, kwnames)) return nullptr;
  int count = pubsub_qsize(args[0], 1);
  return failed() ? nullptr : PyLong_FromLong(count);
}

PyObject* on_start_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("on_start", args, nargs, kwnames)) return nullptr;
  pubsub_on_start(args[0], 1);
  return none_unless_failed();
}

PyObject* on_stop_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("on_stop", args, nargs, kwnames)) return nullptr;
  pubsub_on_stop(args[0], 1);
  return none_unless_failed();
}

PyObject* connect_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("connect", args, nargs, kwnames)) return nullptr;
  raise_not_implemented();
  return nullptr;
}

PyObject* disconnect_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("disconnect", args, nargs, kwnames)) return nullptr;
  raise_not_implemented();
  return nullptr;
}

PyObject* kill_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("kill", args, nargs, kwnames)) return nullptr;
  pubsub_kill(args[0], 1);
  return none_unless_failed();
}

PyObject* wrap_message_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj = nullptr;
  if (!one_object("wrap_message", args, nargs, kwnames, &obj)) return nullptr;
  return pubsub_wrap_message(args[0], obj, 1);
}

PyObject* handle_data_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj = nullptr;
  if (!one_object("_handle_data", args, nargs, kwnames, &obj)) return nullptr;
  return handle_data(args[0], obj);
}

PyObject* run_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!no_arguments("_run", args, nargs, kwnames)) return nullptr;
  PyObject* self = args[0];
  return kestrom::binding::make_python_coroutine(drain_body(self).holding(self), names.run,
                                                 names.run_qualname);
}

PyObject* relay_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* obj = nullptr;
  if (!one_object("relay", args, nargs, kwnames, &obj)) return nullptr;
  pubsub_relay(args[0], obj, 1);
  return none_unless_failed();
}

// ---------------------------------------------------------------------------
// Construction, allocation and garbage collection.

// PubSub(config): the framework actor's initialiser, then the topic
// filters (exactly a list or None), then the queue.
int pubsub_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:PubSub", const_cast<char**>(keywords), &config)) return -1;

  Ref parent = Ref::steal(PyObject_CallFunctionObjArgs(builtins.super, &pubsub_type, self, nullptr));
  Ref parent_init = parent ? Ref::steal(PyObject_GetAttr(parent.get(), names.init)) : Ref();
  Ref initialised = parent_init ? Ref::steal(PyObject_CallOneArg(parent_init.get(), config)) : Ref();
  if (!initialised) return -1;

  PubSubObject* pubsub = as_pubsub(self);
  set_field(pubsub->_loop, Py_None);

  Ref filters = Ref::steal(PyObject_GetAttr(config, names.topic_filters));
  if (!filters) return -1;
  if (filters.get() != Py_None && !PyList_CheckExact(filters.get())) {
    PyErr_Format(PyExc_TypeError, "Expected list, got %.200s", Py_TYPE(filters.get())->tp_name);
    return -1;
  }
  set_field(pubsub->topic_filters, filters.get());

  Ref empty_args = Ref::steal(PyTuple_New(0));
  Ref queue_kwargs = empty_args ? Ref::steal(Py_BuildValue("{O:i}", names.maxsize, queue_maxsize)) : Ref();
  Ref queue = queue_kwargs ? Ref::steal(PyObject_Call(reinterpret_cast<PyObject*>(queue_type), empty_args.get(),
                                                      queue_kwargs.get()))
                           : Ref();
  if (!queue) return -1;
  if (!PyObject_TypeCheck(queue.get(), queue_type)) {
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to Queue", Py_TYPE(queue.get())->tp_name);
    return -1;
  }
  set_field(pubsub->_queue, queue.get());

  set_field(pubsub->_run_queues_task, Py_None);
  pubsub->is_running = 0;
  return 0;
}

// PubSub's reference fields, None from allocation until the initialiser
// sets them.
constexpr auto pubsub_fields = field_table<PubSubObject>(&PubSubObject::topic_filters, &PubSubObject::_loop,
                                                         &PubSubObject::_run_queues_task, &PubSubObject::_queue);

PyObject* pubsub_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = actor_type->tp_new(type, args, kwargs);
  if (self == nullptr) return nullptr;
  as_component(self)->vtab = reinterpret_cast<framework::ComponentVTable*>(&pubsub_table);
  pubsub_fields.set_none(self);
  return self;
}

int pubsub_traverse(PyObject* self, visitproc visit, void* arg) {
  return kestrom::binding::traverse_instance(self, visit, arg, actor_type, pubsub_fields);
}

int pubsub_clear(PyObject* self) { return kestrom::binding::clear_instance(self, actor_type, pubsub_fields); }

void pubsub_dealloc(PyObject* self) {
  kestrom::binding::release_instance(self, pubsub_dealloc, actor_type, pubsub_fields);
}

PyObject* get_is_running(PyObject* self, void*) { return PyBool_FromLong(as_pubsub(self)->is_running); }

PyGetSetDef pubsub_getset[] = {
    {"is_running", get_is_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Module initialisation.

void fill_table(const framework::ActorVTable& actor_table) {
  pubsub_table.base = actor_table;
  pubsub_table.base.on_start = pubsub_on_start;
  pubsub_table.base.on_stop = pubsub_on_stop;
  pubsub_table.qsize = pubsub_qsize;
  pubsub_table.kill = pubsub_kill;
  pubsub_table.enqueue_sentinels = pubsub_enqueue_sentinels;
  pubsub_table.wrap_message = pubsub_wrap_message;
  pubsub_table.relay = pubsub_relay;
}

void fill_type() {
  // The class's __text_signature__ (for inspect.signature), then its
  // documentation text.
  kestrom::binding::set_class_slots(&pubsub_type, {"PubSub(config)\n--\n\nPubSub(config: PubSubConfig)", pubsub_new,
                                                 pubsub_init, pubsub_traverse, pubsub_clear, pubsub_dealloc});
  pubsub_type.tp_getset = pubsub_getset;
}

// Binds Actor, builds PubSub's table from Actor's, readies and publishes the
// class and adds it to the module.
int set_up_pubsub(PyObject* module) {
  if (framework_classes.bind_base(framework::ActorClass) < 0) return -1;
  actor_type = framework_classes.type(framework::ActorClass);
  auto* actor_table = framework_classes.table<framework::ActorVTable>(framework::ActorClass);
  fill_table(*actor_table);
  fill_type();
  return kestrom::binding::ready_class(module, &pubsub_type, actor_type, &pubsub_table);
}

int add_methods() {
  Ref annotations = Ref::steal(Py_BuildValue("{s:s}", "return", "asyncio.Task"));
  if (!annotations) return -1;
  const MethodSpec methods[] = {
      {"get_run_queue_task", "get_run_queue_task($self)\n--\n\n"
       "PubSub.get_run_queue_task(self) -> asyncio.Task", get_run_queue_task_method, false},
      {"qsize", "qsize($self)\n--\n\n"
       "PubSub.qsize(self) -> int", qsize_method, false},
      {"on_start", "on_start($self)\n--\n\n"
       "PubSub.on_start(self) -> void", on_start_method, false},
      {"on_stop", "on_stop($self)\n--\n\n"
       "PubSub.on_stop(self) -> void", on_stop_method, false},
      {"connect", "connect($self)\n--\n\n"
       "PubSub.connect(self)", connect_method, false},
      {"disconnect", "disconnect($self)\n--\n\n"
       "PubSub.disconnect(self)", disconnect_method, false},
      {"kill", "kill($self)\n--\n\n"
       "PubSub.kill(self) -> void", kill_method, false},
      {"wrap_message", "wrap_message($self, obj)\n--\n\n"
       "PubSub.wrap_message(self, obj)", wrap_message_method, false},
      {"_handle_data", "_handle_data($self, obj)\n--\n\n"
       "PubSub._handle_data(self, obj)", handle_data_method, false},
      {"_run", "_run($self)\n--\n\n"
       "PubSub._run(self)", run_method, true},
      {"relay", "relay($self, obj)\n--\n\n"
       "PubSub.relay(self, obj) -> void\nAbstract method (implement in subclass).", relay_method, false},
  };
  for (const MethodSpec& method : methods) {
    PyObject* method_annotations = method.body == get_run_queue_task_method ? annotations.get() : nullptr;
    if (kestrom::binding::add_method(&pubsub_type, method, method_annotations) < 0) return -1;
  }
  return kestrom::binding::take_own_methods(&pubsub_type, {&qsize_operation, &kill_operation, &on_start_operation,
                                                           &on_stop_operation, &wrap_message_operation,
                                                           &relay_operation});
}

// The module body: imports, the class attribute and the method objects.
int run_body(PyObject* module) {
  if (kestrom::binding::import_module_into(module, "asyncio") < 0 ||
      kestrom::binding::import_name_into(module, "kestrom.config.actors", "PubSubConfig") < 0) {
    return -1;
  }
  if (PyDict_SetItem(pubsub_type.tp_dict, names.sentinel, Py_None) < 0) return -1;
  PyType_Modified(&pubsub_type);
  return add_methods();
}

int initialise(PyObject* module) {
  if (!prepare_names() || !take_builtins()) return -1;
  if (set_up_pubsub(module) < 0) return -1;
  if (bind_framework() < 0) return -1;
  if (kestrom::binding::register_coroutine_type_with_abc() < 0) return -1;
  return run_body(module);
}

const kestrom::binding::ModuleDescription description = {"kestrom.actors.pubsub", "pubsub.cpp", nullptr,
                                                         initialise};

}  // namespace

PyMODINIT_FUNC PyInit_pubsub() { return kestrom::binding::module_definition(description); }
