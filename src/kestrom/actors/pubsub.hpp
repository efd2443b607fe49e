// The binary interface of kestrom.actors.pubsub.PubSub, shared by the pubsub
// module, which defines the class, and by native subclasses in other modules
// (kestrom.infrastructure.kafka.KafkaPubSub), which extend its layout and
// start their table from the one PubSub publishes.
#pragma once

#include <Python.h>

#include "binding/framework_abi.hpp"

namespace kestrom::actors {

// PubSub's table: the framework Actor's (with on_start and on_stop replaced),
// then PubSub's own entries in this order. Entries of host-visible operations
// take the override-skip flag last; _enqueue_sentinels is native only.
// A failing entry returns with the exception set (nullptr from wrap_message,
// 0 from qsize); callers test PyErr_Occurred() after every call.
//
// PubSub's host-visible methods (qsize, kill, wrap_message, relay, ...) run
// PubSub's own bodies, as a Cython cpdef wrapper does, not the object's table
// entry: a native subclass that replaces an entry also puts its own method
// object under the same name in its class dictionary.
struct PubSubVTable {
  framework::ActorVTable base;
  int (*qsize)(PyObject* self, int skip_dispatch);
  void (*kill)(PyObject* self, int skip_dispatch);
  void (*enqueue_sentinels)(PyObject* self);
  PyObject* (*wrap_message)(PyObject* self, PyObject* obj, int skip_dispatch);
  void (*relay)(PyObject* self, PyObject* obj, int skip_dispatch);
};

// PubSub's layout: the framework Actor's, then PubSub's fields.
struct PubSubObject {
  framework::ActorObject base;
  PyObject* topic_filters;     // list or None
  PyObject* _loop;             // the event loop of the latest start, or None
  PyObject* _run_queues_task;  // the drain task of the latest start, or None
  PyObject* _queue;            // nautilus_trader.common.queue.Queue, or None
  int is_running;
  int waiting_puts;  // waiting put tasks of the bus handler not yet ended
};

inline constexpr const char pubsub_module_name[] = "kestrom.actors.pubsub";
inline constexpr const char pubsub_class_name[] = "PubSub";

}  // namespace kestrom::actors
