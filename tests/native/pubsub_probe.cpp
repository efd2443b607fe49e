// Test-only extension module: RecordingPubSub, a native subclass of
// kestrom.actors.pubsub.PubSub built the way a relay actor in another module
// is (kestrom.infrastructure.kafka.KafkaPubSub): it binds PubSub by module
// name, copies the table PubSub publishes, replaces wrap_message, relay and
// the native-only _enqueue_sentinels, and extends PubSub's layout.
//
// wrap_message returns the object unchanged; relay appends each item to the
// list `relayed` (when it is a list) and counts it; _enqueue_sentinels counts
// its calls and then runs PubSub's own; connect and disconnect count their
// calls. Its entries do not look for host-language overrides.
#include <Python.h>

#include "binding/class_binding.hpp"
#include "binding/module_init.hpp"
#include "binding/native_function.hpp"
#include "binding/ref.hpp"
#include "kestrom/actors/pubsub.hpp"

namespace {

using kestrom::actors::PubSubObject;
using kestrom::actors::PubSubVTable;
using kestrom::binding::Ref;

// base has to stay the first member, because the same pointer is used as a PyObject, a
// PubSubObject and a RecordingObject. recording_new sets only relayed, so the four counters rely
// on PubSub's tp_new returning zeroed memory.
struct RecordingObject {
  PubSubObject base;
  PyObject* relayed;  // list or None
  Py_ssize_t relay_count;
  Py_ssize_t sentinel_calls;
  Py_ssize_t connects;
  Py_ssize_t disconnects;
};

// Instances keep a pointer to this table, so it needs static storage. Its entries are filled in by
// initialise.
PubSubVTable recording_table;
PubSubVTable* pubsub_table = nullptr;  // PubSub's published table
PyTypeObject* pubsub_type = nullptr;   // strong reference, held for the process
// Only the name and size are fixed here. The base class is known only once PubSub has been bound
// at import, so initialise fills in the slots.
PyTypeObject recording_type = {PyVarObject_HEAD_INIT(nullptr, 0) "kestrom_probes.pubsub_probe.RecordingPubSub",
                               sizeof(RecordingObject)};

RecordingObject* as_recording(PyObject* self) { return reinterpret_cast<RecordingObject*>(self); }

PyObject* recording_wrap_message(PyObject*, PyObject* obj, int) {
  Py_INCREF(obj);
  return obj;
}

// Counts before storing, so with relayed set to None three calls give relay_count 3 and store
// nothing. The exact check also passes over list subclasses. There is no return value: a failed
// append shows only as a pending Python exception.
void recording_relay(PyObject* self, PyObject* obj, int) {
  RecordingObject* recording = as_recording(self);
  ++recording->relay_count;
  if (PyList_CheckExact(recording->relayed)) PyList_Append(recording->relayed, obj);
}

void recording_enqueue_sentinels(PyObject* self) {
  ++as_recording(self)->sentinel_calls;
  // Goes through PubSub's own table; a call through recording_table would come straight back here
  // and recurse without end.
  pubsub_table->enqueue_sentinels(self);
}

// args[0] is self, so parsing starts at args + 1 with one argument fewer.
PyObject* wrap_message_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"obj"};
  PyObject* obj = nullptr;
  if (!kestrom::binding::parse_arguments("wrap_message", names, 1, 1, args + 1, nargs - 1, kwnames, &obj)) {
    return nullptr;
  }
  return recording_wrap_message(args[0], obj, 1);
}

PyObject* relay_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const names[] = {"obj"};
  PyObject* obj = nullptr;
  if (!kestrom::binding::parse_arguments("relay", names, 1, 1, args + 1, nargs - 1, kwnames, &obj)) {
    return nullptr;
  }
  recording_relay(args[0], obj, 1);
  // recording_relay returns void, so the pending exception is the only sign that the append
  // failed.
  if (PyErr_Occurred()) return nullptr;
  Py_RETURN_NONE;
}

PyObject* connect_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("connect", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  // PubSub's own connect is not run; the counter is the only effect.
  ++as_recording(args[0])->connects;
  Py_RETURN_NONE;
}

PyObject* disconnect_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("disconnect", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  ++as_recording(args[0])->disconnects;
  Py_RETURN_NONE;
}

// RecordingPubSub(config): PubSub's constructor, then an empty `relayed`.
int recording_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  // If this fails, relayed keeps the None that recording_new stored. Calling __init__ again swaps
  // in a fresh list but leaves the counters as they were.
  if (pubsub_type->tp_init(self, args, kwargs) < 0) return -1;
  Ref relayed = Ref::steal(PyList_New(0));
  if (!relayed) return -1;
  Py_XSETREF(as_recording(self)->relayed, relayed.release());
  return 0;
}

// The slot straight after the PyObject header holds the table pointer. It is written after
// PubSub's tp_new, so that recording_table is what remains there whatever the base constructor
// stored.
PyObject* recording_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = pubsub_type->tp_new(type, args, kwargs);
  if (self == nullptr) return nullptr;
  *reinterpret_cast<PubSubVTable**>(reinterpret_cast<char*>(self) + sizeof(PyObject)) = &recording_table;
  Py_INCREF(Py_None);
  // From here until deallocation relayed is never null, which recording_relay and get_relayed
  // depend on, since neither checks for it.
  as_recording(self)->relayed = Py_None;
  return self;
}

int recording_traverse(PyObject* self, visitproc visit, void* arg) {
  int result = pubsub_type->tp_traverse(self, visit, arg);
  // A nonzero result means the visitor asked to stop, and it must be passed back unchanged.
  if (result != 0) return result;
  Py_VISIT(as_recording(self)->relayed);
  return 0;
}

int recording_clear(PyObject* self) {
  pubsub_type->tp_clear(self);
  // None goes in before the old reference is dropped, because that drop can run arbitrary code
  // that reads relayed again.
  PyObject* old = as_recording(self)->relayed;
  Py_INCREF(Py_None);
  as_recording(self)->relayed = Py_None;
  Py_XDECREF(old);
  return 0;
}

// The subclass field must go first, since PubSub's tp_dealloc ends the object's life. Untracking
// keeps the collector away while relayed is null; tracking again hands the object over in the
// state a live instance has.
void recording_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_CLEAR(as_recording(self)->relayed);
  PyObject_GC_Track(self);
  pubsub_type->tp_dealloc(self);
}

PyObject* get_relayed(PyObject* self, void*) {
  Py_INCREF(as_recording(self)->relayed);
  return as_recording(self)->relayed;
}

int set_relayed(PyObject* self, PyObject* value, void*) {
  // A null value means the attribute is being deleted, which stores None and so turns recording
  // off. Other objects are accepted too: after assigning a tuple, relay only counts.
  if (value == nullptr) value = Py_None;
  Py_INCREF(value);
  Py_XSETREF(as_recording(self)->relayed, value);
  return 0;
}

PyObject* get_relay_count(PyObject* self, void*) { return PyLong_FromSsize_t(as_recording(self)->relay_count); }
PyObject* get_sentinel_calls(PyObject* self, void*) { return PyLong_FromSsize_t(as_recording(self)->sentinel_calls); }
PyObject* get_connects(PyObject* self, void*) { return PyLong_FromSsize_t(as_recording(self)->connects); }
PyObject* get_disconnects(PyObject* self, void*) { return PyLong_FromSsize_t(as_recording(self)->disconnects); }

// The counters have no setter, so Python code can read but not reset them; a test should compare
// differences or use a new instance.
PyGetSetDef recording_getset[] = {
    {"relayed", get_relayed, set_relayed, nullptr, nullptr},
    {"relay_count", get_relay_count, nullptr, nullptr, nullptr},
    {"sentinel_calls", get_sentinel_calls, nullptr, nullptr, nullptr},
    {"connects", get_connects, nullptr, nullptr, nullptr},
    {"disconnects", get_disconnects, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

int initialise(PyObject* module) {
  // RecordingObject embeds PubSubObject, so the sizes must agree exactly. If the real PubSub were
  // 8 bytes larger, its last field would overlap relayed.
  Ref base = kestrom::binding::bind_class(kestrom::actors::pubsub_module_name, kestrom::actors::pubsub_class_name,
                                          sizeof(PubSubObject), kestrom::binding::SizeRule::exact);
  if (!base) return -1;
  auto* base_type = reinterpret_cast<PyTypeObject*>(base.get());
  auto* base_table = static_cast<PubSubVTable*>(kestrom::binding::published_table(base_type));
  if (base_table == nullptr) return -1;
  // Ownership moves from base to the global, which keeps base_type and its table alive after this
  // function returns.
  Py_XSETREF(pubsub_type, reinterpret_cast<PyTypeObject*>(base.release()));
  pubsub_table = base_table;
  // A copy by value: entries not replaced below still run PubSub's code, and PubSub's own table
  // stays untouched.
  recording_table = *base_table;
  recording_table.wrap_message = recording_wrap_message;
  recording_table.relay = recording_relay;
  recording_table.enqueue_sentinels = recording_enqueue_sentinels;

  // The GC flag goes with the traverse and clear slots, as relayed can take part in a reference
  // cycle.
  recording_type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
  recording_type.tp_doc = "RecordingPubSub(config: PubSubConfig)";
  recording_type.tp_new = recording_new;
  recording_type.tp_init = recording_init;
  recording_type.tp_dealloc = recording_dealloc;
  recording_type.tp_traverse = recording_traverse;
  recording_type.tp_clear = recording_clear;
  recording_type.tp_getset = recording_getset;
  if (kestrom::binding::ready_class(module, &recording_type, pubsub_type, &recording_table) < 0) return -1;
  using kestrom::binding::add_method;
  // The chain stops at the first failure and gives -1. relay and wrap_message end in the same
  // functions as the table entries, so Python and native calls are recorded alike.
  // _enqueue_sentinels gets no Python method here.
  return add_method(&recording_type, {"wrap_message", "RecordingPubSub.wrap_message(self, obj)",
                                      wrap_message_method, false}, nullptr) < 0 ||
                 add_method(&recording_type, {"relay", "RecordingPubSub.relay(self, obj) -> void", relay_method,
                                              false}, nullptr) < 0 ||
                 add_method(&recording_type, {"connect", "RecordingPubSub.connect(self)", connect_method, false},
                            nullptr) < 0 ||
                 add_method(&recording_type, {"disconnect", "RecordingPubSub.disconnect(self)", disconnect_method,
                                              false}, nullptr) < 0
             ? -1
             : 0;
}

const kestrom::binding::ModuleDescription description = {
    "kestrom_probes.pubsub_probe", "pubsub_probe.cpp", "A native subclass of PubSub, for tests and benchmarks.",
    initialise};

}  // namespace

// The import system looks up this symbol by name, so the part after PyInit_ must match the last
// component of the module name.
PyMODINIT_FUNC PyInit_pubsub_probe() { return kestrom::binding::module_definition(description); }
