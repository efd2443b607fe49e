// kestrom.actors.exposer: the HTTP exposer actor.
//
// Exposer is a framework Actor that serves GET "/health" and GET "/metrics"
// (prometheus_async's handler) with aiohttp from its start until its stop, and
// keeps a back reference to the trader. AccessLoggerAdapter is the framework
// LoggerAdapter the HTTP server writes its access log to: every line becomes
// one DEBUG record in the framework log. default() is a JSON encoder fallback
// turning framework decimal values into their decimal text.
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "binding/module_classes.hpp"
#include "binding/reachable_bindings.hpp"
#include "binding/module_prelude.hpp"

namespace {

constexpr const char module_full_name[] = "kestrom.actors.exposer";

// ---------------------------------------------------------------------------
// Framework classes and variables bound at import.

// Every framework class that the declarations of the classes this module
// uses reach (Actor, LoggerAdapter, Trader, BaseDecimal, Condition and,
// through their declarations, everything those name), as the framework's
// Cython build imports them for a module that cimports those five
// (binding/module_classes.hpp). Each is bound at import: a missing class, a
// smaller layout than the one this module was built against, or a missing
// virtual table fails the import. Only the five above are used; the others
// guard the layouts those five embed.
kestrom::binding::FrameworkClasses reachable_framework_classes{framework::exposer_classes};
static_assert(kestrom::binding::lists(framework::exposer_classes, framework::TraderClass) &&
              kestrom::binding::lists(framework::exposer_classes, framework::BaseDecimalClass) &&
              kestrom::binding::lists(framework::exposer_classes, framework::ConditionClass));

// What the operations use of the framework, held for the life of the
// process once bound: the bases as strong references, the others borrowed
// from reachable_framework_classes, which holds them.
PyTypeObject* logger_adapter_class = nullptr;
PyTypeObject* actor_class = nullptr;
PyTypeObject* trader_class = nullptr;
PyTypeObject* base_decimal_class = nullptr;
framework::ConditionVTable* condition_table = nullptr;

// The framework's LogColor NORMAL, the default colour of
// AccessLoggerAdapter.info, as a C value and as the framework's member.
int default_log_color = 0;
PyObject* default_log_color_member = nullptr;

constexpr int log_level_debug = 10;  // the framework's LogLevel.DEBUG

// Host built-ins taken once at load.
PyObject* builtin_super = nullptr;

// ---------------------------------------------------------------------------
// Constants prepared at load.

struct Names {
  PyObject* asyncio;
  PyObject* web;
  PyObject* aio;
  PyObject* info;
  PyObject* on_start;
  PyObject* on_stop;
  PyObject* register_trader;
  PyObject* run_web_server;
  PyObject* run_web_server_qualname;
  PyObject* stop_server;
  PyObject* stop_server_qualname;
  PyObject* expose_health;
  PyObject* expose_health_qualname;
  PyObject* create_task;
  PyObject* get_event_loop;
  PyObject* get_running_loop;
  PyObject* init;
  PyObject* name;
  PyObject* application;
  PyObject* add_routes;
  PyObject* get;
  PyObject* server_stats;
  PyObject* app_runner;
  PyObject* access_log;
  PyObject* access_log_class;
  PyObject* access_logger;
  PyObject* component_name;
  PyObject* logger;
  PyObject* setup;
  PyObject* tcp_site;
  PyObject* start;
  PyObject* cleanup;
  PyObject* done;
  PyObject* cancelled;
  PyObject* exception;
  PyObject* result;
  PyObject* wait;
  PyObject* json_response;
  PyObject* host;
  PyObject* port;
  PyObject* health_path;
  PyObject* metrics_path;
  PyObject* status;
  PyObject* ok;
  PyObject* msg;
  PyObject* trader;
  PyObject* scheduled;
  PyObject* server_starting;
  PyObject* server_started;
  PyObject* server_stopped;
  PyObject* server_failed;
  PyObject* foreign_loop;
};
Names names;

struct NameSpec {
  PyObject** slot;
  const char* text;
};

int prepare_constants() {
  const NameSpec specs[] = {
      {&names.asyncio, "asyncio"},
      {&names.web, "web"},
      {&names.aio, "aio"},
      {&names.info, "info"},
      {&names.on_start, "on_start"},
      {&names.on_stop, "on_stop"},
      {&names.register_trader, "register_trader"},
      {&names.run_web_server, "_run_web_server"},
      {&names.run_web_server_qualname, "Exposer._run_web_server"},
      {&names.stop_server, "_stop_server"},
      {&names.stop_server_qualname, "Exposer._stop_server"},
      {&names.expose_health, "expose_health"},
      {&names.expose_health_qualname, "Exposer.expose_health"},
      {&names.create_task, "create_task"},
      {&names.get_event_loop, "get_event_loop"},
      {&names.get_running_loop, "_get_running_loop"},
      {&names.init, "__init__"},
      {&names.name, "__name__"},
      {&names.application, "Application"},
      {&names.add_routes, "add_routes"},
      {&names.get, "get"},
      {&names.server_stats, "server_stats"},
      {&names.app_runner, "AppRunner"},
      {&names.access_log, "access_log"},
      {&names.access_log_class, "access_log_class"},
      {&names.access_logger, "AccessLogger"},
      {&names.component_name, "component_name"},
      {&names.logger, "logger"},
      {&names.setup, "setup"},
      {&names.tcp_site, "TCPSite"},
      {&names.start, "start"},
      {&names.cleanup, "cleanup"},
      {&names.done, "done"},
      {&names.cancelled, "cancelled"},
      {&names.exception, "exception"},
      {&names.result, "result"},
      {&names.wait, "wait"},
      {&names.json_response, "json_response"},
      {&names.host, "host"},
      {&names.port, "port"},
      {&names.health_path, "/health"},
      {&names.metrics_path, "/metrics"},
      {&names.status, "status"},
      {&names.ok, "OK"},
      {&names.msg, "msg"},
      {&names.trader, "trader"},
      {&names.scheduled, "Scheduled "},
      {&names.server_starting, "HTTP server starting..."},
      {&names.server_started, "HTTP server started"},
      {&names.server_stopped, "HTTP server stopped"},
      {&names.server_failed, "Error on running HTTP server"},
      {&names.foreign_loop,
       "HTTP server not started on the running event loop: the exposer was built under another one "
       "(build the exposer after the node, under the loop that runs it)"},
  };
  for (const NameSpec& spec : specs) {
    if (*spec.slot == nullptr) {
      *spec.slot = PyUnicode_InternFromString(spec.text);
      if (*spec.slot == nullptr) {
        return -1;
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Small helpers.

Ref none() { return Ref::borrow(Py_None); }

Ref list_of(std::initializer_list<PyObject*> items) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) {
    return {};
  }
  Py_ssize_t index = 0;
  for (PyObject* item : items) {
    Py_INCREF(item);
    PyList_SET_ITEM(list.get(), index++, item);
  }
  return list;
}

// Calls `callable` with the positional `args` and the keyword arguments
// `keywords` (names and values, in pairs).
Ref call_with_keywords(PyObject* callable, std::initializer_list<PyObject*> args,
                       std::initializer_list<std::pair<PyObject*, PyObject*>> keywords) {
  Ref positional = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  Ref named = Ref::steal(PyDict_New());
  if (!positional || !named) {
    return {};
  }
  Py_ssize_t index = 0;
  for (PyObject* arg : args) {
    Py_INCREF(arg);
    PyTuple_SET_ITEM(positional.get(), index++, arg);
  }
  for (const auto& [keyword, value] : keywords) {
    if (PyDict_SetItem(named.get(), keyword, value) < 0) {
      return {};
    }
  }
  return Ref::steal(PyObject_Call(callable, positional.get(), named.get()));
}

// ---------------------------------------------------------------------------
// AccessLoggerAdapter

framework::LoggerAdapterVTable access_logger_table;
PyTypeObject access_logger_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "kestrom.actors.exposer.AccessLoggerAdapter",
    sizeof(framework::LoggerAdapterObject),
};
VirtualOperation info_operation{&names.info};

// Characters that a log line cannot carry as they are: the control
// characters (C0, DEL and C1: line feed, carriage return, NEL, the 8-bit
// CSI), which end the line or rewrite what a terminal shows of it; the line
// and paragraph separators U+2028 and U+2029; and lone surrogates, which no
// Unicode encoding can write (aiohttp decodes request bytes that are not
// UTF-8 into them). Tab and ESC stay: the framework's own lines colour their
// text with ANSI sequences, and aiohttp refuses both ESC and every other C0
// control but tab in a request, so no client text carries one.
constexpr bool breaks_log_line(Py_UCS4 c) {
  if (c < 0x20) {
    return c != '\t' && c != 0x1b;
  }
  return (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 || (c >= 0xd800 && c < 0xe000);
}

// Length of the escape of `c`: "\xhh" below U+0100, else "\uhhhh".
constexpr Py_ssize_t escape_length(Py_UCS4 c) { return c < 0x100 ? 4 : 6; }

void write_escape(int kind, void* data, Py_ssize_t& at, Py_UCS4 c) {
  static const char hex[] = "0123456789abcdef";
  PyUnicode_WRITE(kind, data, at++, '\\');
  PyUnicode_WRITE(kind, data, at++, c < 0x100 ? 'x' : 'u');
  for (int shift = (c < 0x100 ? 4 : 12); shift >= 0; shift -= 4) {
    PyUnicode_WRITE(kind, data, at++, hex[(c >> shift) & 0xf]);
  }
}

// `text` with every character that breaks a log line written as its
// backslash escape, the way Python's "backslashreplace" writes it; all other
// characters are kept. Text without such characters is returned itself, so
// the usual access line costs one scan and no allocation.
Ref escape_log_text(PyObject* text) {
  if (PyUnicode_READY(text) < 0) {
    return {};
  }
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  Py_ssize_t escaped_length = 0;
  Py_UCS4 max_kept = 0x7f;  // the escapes themselves are ASCII
  bool escapes = false;
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (breaks_log_line(c)) {
      escapes = true;
      escaped_length += escape_length(c);
    } else {
      escaped_length += 1;
      max_kept = c > max_kept ? c : max_kept;
    }
  }
  if (!escapes) {
    return Ref::borrow(text);
  }
  Ref escaped = Ref::steal(PyUnicode_New(escaped_length, max_kept));
  if (!escaped) {
    return {};
  }
  const int out_kind = PyUnicode_KIND(escaped.get());
  void* out = PyUnicode_DATA(escaped.get());
  Py_ssize_t at = 0;
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (breaks_log_line(c)) {
      write_escape(out_kind, out, at, c);
    } else {
      PyUnicode_WRITE(out_kind, out, at++, c);
    }
  }
  return escaped;
}

// Builds the adapter's DEBUG record of `text` and files it. The annotations
// add their keys to the record; a key that names one of the record's own
// fields (level, component, msg, timestamp, colour, the identifiers) leaves
// that field as the logger made it.
void file_debug_record(PyObject* logger, PyObject* component, PyObject* text, int color, PyObject* extra) {
  auto* table = table_of_field<framework::LoggerVTable>(logger, "_logger", "create_record");
  if (table == nullptr) {
    return;
  }
  Ref record = Ref::steal(table->create_record(logger, log_level_debug, color, component, text, nullptr));
  if (!record) {
    return;
  }
  if (extra != Py_None && PyDict_Merge(record.get(), extra, 0) < 0) {
    return;
  }
  table->log_c(logger, record.get());
}

// The table entry `info`: files `msg` as one DEBUG record, whatever the
// colour, with the characters that would break its line escaped. aiohttp
// calls it with the access line and `extra=` its values; the line holds
// text of the client's (request line, Referer, User-Agent), so a request
// can neither forge a line of the log nor make the record fail to be
// written.
void access_logger_info(PyObject* self, PyObject* msg, int skip_dispatch,
                        framework::LoggerAdapter_info_OptArgs* optional) {
  int color = default_log_color;
  PyObject* extra = Py_None;
  if (optional != nullptr) {
    if (optional->pyx_n > 0) {
      color = optional->color;
    }
    if (optional->pyx_n > 1) {
      extra = optional->annotations;
    }
  }
  if (!skip_dispatch && kestrom::binding::may_override(self)) {
    Ref color_object = Ref::steal(PyLong_FromLong(color));
    if (!color_object) {
      return;
    }
    Ref result;
    if (ran_override(self, info_operation, result, msg, color_object.get(), extra)) {
      return;
    }
  }
  condition_table->not_none(msg, names.msg, nullptr);
  if (PyErr_Occurred()) {
    return;
  }
  auto* adapter = reinterpret_cast<framework::LoggerAdapterObject*>(self);
  if (adapter->is_bypassed) {
    return;
  }
  Ref logger = Ref::borrow(adapter->_logger);
  Ref component = Ref::borrow(adapter->component);
  Ref text = escape_log_text(msg);
  if (text) {
    file_debug_record(logger.get(), component.get(), text.get(), color, extra);
  }
}

// The colour argument of the host-visible `info`: anything with an integer
// conversion that fits an unsigned 32-bit value.
bool convert_log_color(PyObject* value, int* color) {
  Ref number;
  if (PyLong_Check(value)) {
    number = Ref::borrow(value);
  } else {
    PyNumberMethods* methods = Py_TYPE(value)->tp_as_number;
    if (methods == nullptr || methods->nb_int == nullptr) {
      PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(value)->tp_name);
      return false;
    }
    number = Ref::steal(methods->nb_int(value));
    if (!number) {
      return false;
    }
    if (!PyLong_Check(number.get())) {
      PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                   Py_TYPE(number.get())->tp_name);
      return false;
    }
  }
  if (_PyLong_Sign(number.get()) < 0) {
    PyErr_SetString(PyExc_OverflowError, "can't convert negative value to LogColor");
    return false;
  }
  unsigned long long converted = PyLong_AsUnsignedLongLong(number.get());
  if ((converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || converted > UINT32_MAX) {
    PyErr_Clear();
    PyErr_SetString(PyExc_OverflowError, "value too large to convert to LogColor");
    return false;
  }
  *color = static_cast<int>(static_cast<uint32_t>(converted));
  return true;
}

PyObject* access_logger_info_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const argument_names[] = {"msg", "color", "extra"};
  PyObject* values[3];
  if (!kestrom::binding::parse_arguments("info", argument_names, 1, 3, args + 1, nargs - 1, kwnames,
                                         values)) {
    return nullptr;
  }
  framework::LoggerAdapter_info_OptArgs optional = {2, default_log_color, Py_None};
  if (values[1] != nullptr && !convert_log_color(values[1], &optional.color)) {
    return nullptr;
  }
  if (!kestrom::binding::check_argument_type(values[0], &PyUnicode_Type, "msg")) {
    return nullptr;
  }
  if (values[2] != nullptr) {
    if (!kestrom::binding::check_argument_type(values[2], &PyDict_Type, "extra")) {
      return nullptr;
    }
    optional.annotations = values[2];
  }
  access_logger_info(args[0], values[0], 1, &optional);
  if (PyErr_Occurred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* access_logger_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = logger_adapter_class->tp_new(type, args, kwargs);
  if (self == nullptr) {
    return nullptr;
  }
  reinterpret_cast<framework::LoggerAdapterObject*>(self)->vtab = &access_logger_table;
  return self;
}

int access_logger_traverse(PyObject* self, visitproc visit, void* arg) {
  return logger_adapter_class->tp_traverse(self, visit, arg);
}

int access_logger_clear(PyObject* self) {
  if (logger_adapter_class->tp_clear != nullptr) {
    logger_adapter_class->tp_clear(self);
  }
  return 0;
}

// Binds the framework class `base` as the base of one of this module's
// classes (its layout exactly the one built against) and takes its published
// table: the class is held in `base_class` for the life of the process, the
// table is returned (null with the exception set on failure).
template <typename Table>
Table* bind_base(const framework::ClassDescriptor& base, PyTypeObject*& base_class) {
  Ref bound = kestrom::binding::bind_class(base.module, base.name, base.basic_size, SizeRule::exact);
  if (!bound) {
    return nullptr;
  }
  auto* table = static_cast<Table*>(kestrom::binding::published_table(reinterpret_cast<PyTypeObject*>(bound.get())));
  if (table == nullptr) {
    return nullptr;
  }
  Py_XSETREF(base_class, reinterpret_cast<PyTypeObject*>(bound.release()));
  return table;
}

int set_up_access_logger(PyObject* module) {
  auto* base_table = bind_base<framework::LoggerAdapterVTable>(framework::LoggerAdapterClass, logger_adapter_class);
  if (base_table == nullptr) {
    return -1;
  }
  access_logger_table = *base_table;
  access_logger_table.info = access_logger_info;
  kestrom::binding::set_class_slots(&access_logger_type, {nullptr, access_logger_new, nullptr, access_logger_traverse,
                                                         access_logger_clear, logger_adapter_class->tp_dealloc});
  return kestrom::binding::ready_class(module, &access_logger_type, logger_adapter_class, &access_logger_table);
}

// ---------------------------------------------------------------------------
// Exposer: layout and table.

struct ExposerObject {
  framework::ActorObject base;
  PyObject* _loop;                  // the event loop current at construction
  PyObject* _runner;                // web.AppRunner of the latest server task, or None
  PyObject* trader;                 // Trader, or None
  PyObject* _run_http_server_task;  // the latest server task, or None
};

struct ExposerVTable {
  framework::ActorVTable base;
  void (*register_trader)(PyObject* self, PyObject* trader, int skip_dispatch);
};

ExposerVTable exposer_table;
PyTypeObject exposer_type = {
    PyVarObject_HEAD_INIT(nullptr, 0) "kestrom.actors.exposer.Exposer",
    sizeof(ExposerObject),
};
VirtualOperation on_start_operation{&names.on_start};
VirtualOperation on_stop_operation{&names.on_stop};
VirtualOperation register_trader_operation{&names.register_trader};

constexpr auto exposer_fields = field_table<ExposerObject>(&ExposerObject::_loop, &ExposerObject::_runner,
                                                           &ExposerObject::trader,
                                                           &ExposerObject::_run_http_server_task);

ExposerObject* as_exposer(PyObject* self) { return reinterpret_cast<ExposerObject*>(self); }

// ---------------------------------------------------------------------------
// Exposer: the server task, the stop task and the health handler.

// Logs a failure of the server task at exception level and leaves it raised,
// so that the task still ends with it. Cancellation and other exceptions
// outside the Exception family pass unlogged.
Ref report_server_failure(PyObject* self) {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) {
    return {};
  }
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr) {
    PyErr_Restore(type, value, traceback);
    return {};
  }
  if (traceback != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  if (log_exception(actor_log(self), names.server_failed, value) < 0) {
    // The failure itself is what matters; it stays in the task.
    PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
  return {};
}

// A value of the framework actor's configuration mapping; a missing key
// gives None, a missing mapping fails as dict.get on None would. The mapping
// is held for the look-up, whose key comparisons may run Python code that
// constructs the actor again and so replaces it.
Ref config_value(PyObject* self, PyObject* key) {
  Ref config = Ref::borrow(reinterpret_cast<framework::ComponentObject*>(self)->_config);
  if (!config || config.get() == Py_None) {
    PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%U'", names.get);
    return {};
  }
  PyObject* found = PyDict_GetItemWithError(config.get(), key);
  if (found == nullptr) {
    return PyErr_Occurred() ? Ref() : none();
  }
  return Ref::borrow(found);
}

// app.add_routes([web.get("/health", self.expose_health),
//                 web.get("/metrics", aio.web.server_stats)])
int add_routes(PyObject* self, PyObject* web, PyObject* app) {
  Ref get = Ref::steal(PyObject_GetAttr(web, names.get));
  Ref health = get ? Ref::steal(PyObject_GetAttr(self, names.expose_health)) : Ref();
  Ref health_route = health ? Ref::steal(PyObject_CallFunctionObjArgs(get.get(), names.health_path, health.get(), nullptr)) : Ref();
  if (!health_route) {
    return -1;
  }
  Ref aio = module_global(names.aio);
  Ref aio_web = aio ? Ref::steal(PyObject_GetAttr(aio.get(), names.web)) : Ref();
  Ref server_stats = aio_web ? Ref::steal(PyObject_GetAttr(aio_web.get(), names.server_stats)) : Ref();
  Ref metrics_route = server_stats ? Ref::steal(PyObject_CallFunctionObjArgs(get.get(), names.metrics_path, server_stats.get(), nullptr)) : Ref();
  if (!metrics_route) {
    return -1;
  }
  Ref routes = list_of({health_route.get(), metrics_route.get()});
  Ref added = routes ? Ref::steal(PyObject_CallMethodOneArg(app, names.add_routes, routes.get())) : Ref();
  return added ? 0 : -1;
}

// AccessLoggerAdapter(component_name=type(self).__name__,
//                     logger=self._log.get_logger())
Ref make_access_log(PyObject* self) {
  Ref actor_type = Ref::borrow(reinterpret_cast<framework::ComponentObject*>(self)->type);
  Ref component_name = Ref::steal(PyObject_GetAttr(actor_type.get(), names.name));
  if (!component_name) {
    return {};
  }
  Ref log = Ref::borrow(actor_log(self));
  auto* table = table_of_field<framework::LoggerAdapterVTable>(log.get(), "_log", "get_logger");
  if (table == nullptr) {
    return {};
  }
  Ref logger = Ref::steal(table->get_logger(log.get(), 0));
  if (!logger) {
    return {};
  }
  return call_with_keywords(reinterpret_cast<PyObject*>(&access_logger_type), {},
                            {{names.component_name, component_name.get()}, {names.logger, logger.get()}});
}

// The access logger class the runner is given: aiohttp's web.AccessLogger,
// which formats each access line and hands it to the adapter's `info`, with
// `enabled` always true. aiohttp's own `enabled` asks the logger it writes to
// `isEnabledFor(INFO)`, a call of the standard library's loggers that the
// framework adapter does not have (every connection would fail as it is
// made); and the adapter's lines are DEBUG records, whose writing the
// framework logger decides. Made from the module's `web.AccessLogger` when a
// server is first built, again should that become another class, and kept
// for the life of the process.
PyObject* always_enabled_access_logger = nullptr;
PyObject* always_enabled_base = nullptr;

constexpr const char always_enabled_doc[] =
    "aiohttp's access logger for the exposer's access log: always enabled, the\n"
    "framework logger behind the adapter deciding what is written.";

Ref make_always_enabled_access_logger(PyObject* base) {
  Ref slots = Ref::steal(PyTuple_New(0));
  Ref doc = slots ? Ref::steal(PyUnicode_FromString(always_enabled_doc)) : Ref();
  Ref module_name = doc ? Ref::steal(PyUnicode_FromString(module_full_name)) : Ref();
  Ref namespace_ = module_name ? Ref::steal(PyDict_New()) : Ref();
  if (!namespace_ || PyDict_SetItemString(namespace_.get(), "__module__", module_name.get()) < 0 ||
      PyDict_SetItemString(namespace_.get(), "__doc__", doc.get()) < 0 ||
      PyDict_SetItemString(namespace_.get(), "__slots__", slots.get()) < 0 ||
      PyDict_SetItemString(namespace_.get(), "enabled", Py_True) < 0) {
    return {};
  }
  return Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "AccessLogger", base,
                                          namespace_.get()));
}

// The access logger class for a runner built with the module's `web`.
Ref access_logger_class(PyObject* web) {
  Ref base = Ref::steal(PyObject_GetAttr(web, names.access_logger));
  if (!base) {
    return {};
  }
  if (base.get() != always_enabled_base || always_enabled_access_logger == nullptr) {
    Ref made = make_always_enabled_access_logger(base.get());
    if (!made) {
      return {};
    }
    Py_XSETREF(always_enabled_access_logger, made.release());
    Py_XSETREF(always_enabled_base, base.release());
  }
  return Ref::borrow(always_enabled_access_logger);
}

// Builds the application, its runner and TCP site on the configured host and
// port, and starts listening. The task ends with the runner it built as its
// result, so that the stop of its start cleans up this runner even when a
// later start has put its own in `_runner` meanwhile.
Coroutine run_web_server_body(PyObject* self) {
  if (log_text(actor_log(self), LogLevel::info, names.server_starting) < 0) {
    co_return report_server_failure(self);
  }
  Ref web = module_global(names.web);
  Ref application = web ? Ref::steal(PyObject_GetAttr(web.get(), names.application)) : Ref();
  Ref app = application ? Ref::steal(PyObject_CallNoArgs(application.get())) : Ref();
  if (!app || add_routes(self, web.get(), app.get()) < 0) {
    co_return report_server_failure(self);
  }
  Ref access_log = make_access_log(self);
  Ref app_runner = access_log ? Ref::steal(PyObject_GetAttr(web.get(), names.app_runner)) : Ref();
  Ref log_class = app_runner ? access_logger_class(web.get()) : Ref();
  Ref runner = log_class ? call_with_keywords(app_runner.get(), {app.get()},
                                              {{names.access_log, access_log.get()},
                                               {names.access_log_class, log_class.get()}})
                         : Ref();
  if (!runner) {
    co_return report_server_failure(self);
  }
  set_field(as_exposer(self)->_runner, runner.get());
  if (!co_await await_object(call_method(runner.get(), names.setup))) {
    co_return report_server_failure(self);
  }
  Ref tcp_site = Ref::steal(PyObject_GetAttr(web.get(), names.tcp_site));
  Ref current_runner = Ref::borrow(as_exposer(self)->_runner);
  Ref host = tcp_site ? config_value(self, names.host) : Ref();
  Ref port = host ? config_value(self, names.port) : Ref();
  Ref site = port ? Ref::steal(PyObject_CallFunctionObjArgs(tcp_site.get(), current_runner.get(), host.get(),
                                                            port.get(), nullptr))
                  : Ref();
  if (!site || !co_await await_object(call_method(site.get(), names.start))) {
    co_return report_server_failure(self);
  }
  if (log_text(actor_log(self), LogLevel::info, names.server_started) < 0) {
    co_return report_server_failure(self);
  }
  co_return runner;
}

// True when `task` is a task that has not finished yet.
int is_unfinished(PyObject* task) {
  if (task == Py_None) {
    return 0;
  }
  Ref done = call_method(task, names.done);
  if (!done) {
    return -1;
  }
  int finished = PyObject_IsTrue(done.get());
  return finished < 0 ? -1 : !finished;
}

// The outcome of a finished server task: the runner that it ended with, or
// None when it was cancelled, failed, or ended with None (a subclass's own
// server body). Reading the outcome marks a failure as seen; the server task
// has logged it already.
Ref result_of_server_task(PyObject* task) {
  Ref cancelled = call_method(task, names.cancelled);
  int is_cancelled = cancelled ? PyObject_IsTrue(cancelled.get()) : -1;
  if (is_cancelled != 0) {
    return is_cancelled < 0 ? Ref() : none();
  }
  Ref exception = call_method(task, names.exception);
  if (!exception || exception.get() != Py_None) {
    return exception ? none() : Ref();
  }
  return call_method(task, names.result);
}

// 1 when `result` is an aiohttp runner (web.BaseRunner), 0 when it is not
// (an override of the server coroutine may end with anything), -1 with the
// exception set.
int is_web_runner(PyObject* result) {
  if (result == Py_None) {
    return 0;
  }
  Ref web = module_global(names.web);
  Ref runner_class = web ? Ref::steal(PyObject_GetAttrString(web.get(), "BaseRunner")) : Ref();
  return runner_class ? PyObject_IsInstance(result, runner_class.get()) : -1;
}

// The runner that the server task of this stop's start built. It is the
// task's result once the task has finished; without one, it is the runner in
// `_runner` as long as no later start has replaced the server task (what a
// failed task stored there is its own); after a later start, `_runner` is
// that start's, which its own stop cleans up, and there is none.
Ref runner_of(PyObject* self, PyObject* server_task) {
  if (server_task != Py_None) {
    Ref result = result_of_server_task(server_task);
    int is_runner = result ? is_web_runner(result.get()) : -1;
    if (is_runner != 0) {
      return is_runner > 0 ? result : Ref();
    }
  }
  if (server_task != as_exposer(self)->_run_http_server_task) {
    return none();
  }
  return Ref::borrow(as_exposer(self)->_runner);
}

// Stops the server. A server task of the start that this stop follows which
// is still building the server is waited for first: stopping its runner
// half-way would let it go on to listen after the stop, and cancelling it
// could lose a socket that is already listening. Then the runner that task
// built is cleaned up, which closes the listening socket and the open
// connections, shuts the application down and releases the port for a later
// start.
Coroutine stop_server_body(PyObject* self, Ref server_task) {
  int unfinished = is_unfinished(server_task.get());
  if (unfinished < 0) {
    co_return Ref();
  }
  if (unfinished) {
    // asyncio.wait leaves the task's own outcome in the task.
    Ref asyncio = module_global(names.asyncio);
    Ref wait = asyncio ? Ref::steal(PyObject_GetAttr(asyncio.get(), names.wait)) : Ref();
    Ref tasks = wait ? list_of({server_task.get()}) : Ref();
    Ref waiting = tasks ? Ref::steal(PyObject_CallOneArg(wait.get(), tasks.get())) : Ref();
    if (!co_await await_object(std::move(waiting))) {
      co_return Ref();
    }
  }
  Ref runner = runner_of(self, server_task.get());
  int has_runner = runner ? PyObject_IsTrue(runner.get()) : -1;
  if (has_runner < 0) {
    co_return Ref();
  }
  if (has_runner && !co_await await_object(call_method(runner.get(), names.cleanup))) {
    co_return Ref();
  }
  if (log_text(actor_log(self), LogLevel::info, names.server_stopped) < 0) {
    co_return Ref();
  }
  co_return none();
}

Coroutine expose_health_body() {
  Ref web = module_global(names.web);
  Ref json_response = web ? Ref::steal(PyObject_GetAttr(web.get(), names.json_response)) : Ref();
  if (!json_response) {
    co_return Ref();
  }
  Ref body = Ref::steal(PyDict_New());
  if (!body || PyDict_SetItem(body.get(), names.status, names.ok) < 0) {
    co_return Ref();
  }
  co_return Ref::steal(PyObject_CallOneArg(json_response.get(), body.get()));
}

// ---------------------------------------------------------------------------
// Exposer: the table entries.

// `self._loop.create_task(self.<method>())`: the task, or empty with the
// exception set. The method is fetched by attribute, so that a subclass may
// replace it.
Ref create_task_of(PyObject* self, PyObject* method) {
  return create_task_on(as_exposer(self)->_loop, names.create_task, [self, method](PyObject*) {
    Ref factory = Ref::steal(PyObject_GetAttr(self, method));
    return factory ? Ref::steal(PyObject_CallNoArgs(factory.get())) : Ref();
  });
}

// The server task runs only on the loop captured at construction. When
// another loop is the one running this start (the actor was built before the
// node made its loop current), the task never runs: say so at error level
// rather than serve nothing in silence. Nothing is logged when no loop runs
// (a start called before its loop is run).
void report_foreign_loop(PyObject* self) {
  Ref asyncio = module_global(names.asyncio);
  Ref running = asyncio ? call_method(asyncio.get(), names.get_running_loop) : Ref();
  if (!running || running.get() == Py_None) {
    return;
  }
  // Read again: the look-ups above may run Python code that replaces `_loop`.
  if (running.get() != as_exposer(self)->_loop) {
    log_text(actor_log(self), LogLevel::error, names.foreign_loop);
  }
}

void exposer_on_start(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, on_start_operation, result)) {
    return;
  }
  Ref task = create_task_of(self, names.run_web_server);
  if (!task) {
    return;
  }
  set_field(as_exposer(self)->_run_http_server_task, task.get());
  Ref task_text = Ref::steal(PyObject_Str(task.get()));
  Ref text = task_text ? Ref::steal(PyUnicode_Concat(names.scheduled, task_text.get())) : Ref();
  if (!text || log_text(actor_log(self), LogLevel::info, text.get()) < 0) {
    return;
  }
  report_foreign_loop(self);
}

void exposer_on_stop(PyObject* self, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, on_stop_operation, result)) {
    return;
  }
  // The stop task is not kept: the loop holds it until it has run.
  create_task_of(self, names.stop_server);
}

void exposer_register_trader(PyObject* self, PyObject* trader, int skip_dispatch) {
  Ref result;
  if (!skip_dispatch && ran_override(self, register_trader_operation, result, trader)) {
    return;
  }
  condition_table->not_none(trader, names.trader, nullptr);
  if (PyErr_Occurred()) {
    return;
  }
  set_field(as_exposer(self)->trader, trader);
}

// ---------------------------------------------------------------------------
// Exposer: host-visible methods.

PyObject* none_or_error() {
  if (PyErr_Occurred()) {
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* on_start_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("on_start", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  exposer_on_start(args[0], 1);
  return none_or_error();
}

PyObject* on_stop_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("on_stop", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  exposer_on_stop(args[0], 1);
  return none_or_error();
}

// Accepts a framework Trader, a subclass of it, or None (refused by the
// body). Subclasses pass, as the framework's own typed arguments let them.
bool check_trader_argument(PyObject* value) {
  if (value == Py_None || PyObject_TypeCheck(value, trader_class)) {
    return true;
  }
  PyErr_Format(PyExc_TypeError, "Argument 'trader' has incorrect type (expected %.200s, got %.200s)",
               trader_class->tp_name, Py_TYPE(value)->tp_name);
  return false;
}

PyObject* register_trader_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const argument_names[] = {"trader"};
  PyObject* trader = nullptr;
  if (!kestrom::binding::parse_arguments("register_trader", argument_names, 1, 1, args + 1, nargs - 1, kwnames,
                                         &trader) ||
      !check_trader_argument(trader)) {
    return nullptr;
  }
  exposer_register_trader(args[0], trader, 1);
  return none_or_error();
}

PyObject* run_web_server_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("_run_web_server", nullptr, 0, 0, args + 1, nargs - 1, kwnames,
                                         nullptr)) {
    return nullptr;
  }
  return make_python_coroutine(run_web_server_body(args[0]).holding(args[0]), names.run_web_server,
                               names.run_web_server_qualname);
}

PyObject* stop_server_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!kestrom::binding::parse_arguments("_stop_server", nullptr, 0, 0, args + 1, nargs - 1, kwnames, nullptr)) {
    return nullptr;
  }
  PyObject* self = args[0];
  // The stop concerns the server task of the start it follows: the one held
  // now, when the stop is asked for, not one that a later start creates.
  Ref server_task = Ref::borrow(as_exposer(self)->_run_http_server_task);
  return make_python_coroutine(stop_server_body(self, std::move(server_task)).holding(self), names.stop_server,
                               names.stop_server_qualname);
}

PyObject* expose_health_method(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const argument_names[] = {"request"};
  PyObject* request = nullptr;
  if (!kestrom::binding::parse_arguments("expose_health", argument_names, 1, 1, args + 1, nargs - 1, kwnames,
                                         &request)) {
    return nullptr;
  }
  return make_python_coroutine(expose_health_body().holding(args[0]), names.expose_health,
                               names.expose_health_qualname);
}

PyObject* get_trader(PyObject* self, void*) {
  PyObject* trader = as_exposer(self)->trader;
  if (trader == nullptr) {
    trader = Py_None;
  }
  Py_INCREF(trader);
  return trader;
}

PyGetSetDef exposer_properties[] = {
    {"trader", get_trader, nullptr, "The trader back reference.\n\n:returns: `Trader`", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Exposer: allocation, construction, garbage collection.

PyObject* exposer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* self = actor_class->tp_new(type, args, kwargs);
  if (self == nullptr) {
    return nullptr;
  }
  reinterpret_cast<framework::ComponentObject*>(self)->vtab = &exposer_table.base.base;
  exposer_fields.set_none(self);
  return self;
}

// Exposer(config): runs the framework actor's constructor (the next one in
// the class hierarchy) and captures the event loop current at this moment.
int exposer_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"config", nullptr};
  PyObject* config = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:__init__", const_cast<char**>(keywords), &config)) {
    return -1;
  }
  Ref next = Ref::steal(PyObject_CallFunctionObjArgs(builtin_super, reinterpret_cast<PyObject*>(&exposer_type),
                                                     self, nullptr));
  Ref init = next ? Ref::steal(PyObject_GetAttr(next.get(), names.init)) : Ref();
  Ref initialised = init ? Ref::steal(PyObject_CallOneArg(init.get(), config)) : Ref();
  if (!initialised) {
    return -1;
  }
  ExposerObject* exposer = as_exposer(self);
  set_field(exposer->_run_http_server_task, Py_None);
  set_field(exposer->_runner, Py_None);
  Ref asyncio = module_global(names.asyncio);
  Ref loop = asyncio ? call_method(asyncio.get(), names.get_event_loop) : Ref();
  if (!loop) {
    return -1;
  }
  set_field(exposer->_loop, loop.get());
  set_field(exposer->trader, Py_None);
  return 0;
}

int exposer_traverse(PyObject* self, visitproc visit, void* arg) {
  return kestrom::binding::traverse_instance(self, visit, arg, actor_class, exposer_fields);
}

int exposer_clear(PyObject* self) { return kestrom::binding::clear_instance(self, actor_class, exposer_fields); }

void exposer_dealloc(PyObject* self) {
  kestrom::binding::release_instance(self, exposer_dealloc, actor_class, exposer_fields);
}

// The signature line before "--" is what introspection shows of the
// constructor; the text after it is the class's documentation.
constexpr const char exposer_doc[] =
    "Exposer(config)\n--\n\n"
    "Exposer(config: ExposerConfig)\n"
    "\n"
    "    Expose kestrom internal states via http endpoint\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    config : ExposerConfig\n"
    "        The actor configuration.\n"
    "\n"
    "    Raises\n"
    "    ------\n"
    "    TypeError\n"
    "        If `config` is not of type `ExposerConfig`.\n"
    "    ";

int set_up_exposer(PyObject* module) {
  auto* base_table = bind_base<framework::ActorVTable>(framework::ActorClass, actor_class);
  if (base_table == nullptr) {
    return -1;
  }
  exposer_table.base = *base_table;
  exposer_table.base.on_start = exposer_on_start;
  exposer_table.base.on_stop = exposer_on_stop;
  exposer_table.register_trader = exposer_register_trader;
  kestrom::binding::set_class_slots(
      &exposer_type, {exposer_doc, exposer_new, exposer_init, exposer_traverse, exposer_clear, exposer_dealloc});
  exposer_type.tp_getset = exposer_properties;
  return kestrom::binding::ready_class(module, &exposer_type, actor_class, &exposer_table);
}

// ---------------------------------------------------------------------------
// default(obj)

PyObject* default_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const char* const argument_names[] = {"obj"};
  PyObject* obj = nullptr;
  if (!kestrom::binding::parse_arguments("default", argument_names, 1, 1, args, nargs, kwnames, &obj)) {
    return nullptr;
  }
  if (!PyObject_TypeCheck(obj, base_decimal_class)) {
    PyErr_SetNone(PyExc_TypeError);
    return nullptr;
  }
  auto* table = framework::table_of<framework::BaseDecimalVTable>(obj);
  Ref decimal = Ref::steal(table->as_decimal(obj, 0));
  return decimal ? PyObject_Str(decimal.get()) : nullptr;
}

// The signature line before "--" is what introspection shows; the text after
// it is the documentation.
PyMethodDef default_definition = {"default", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(default_function)),
                                  METH_FASTCALL | METH_KEYWORDS, "default(obj)\n--\n\ndefault(obj)"};

// ---------------------------------------------------------------------------
// Module initialisation.

int bind_framework() {
  // Actor and LoggerAdapter: bound as the bases of this module's classes.
  if (reachable_framework_classes.bind({&framework::ActorClass, &framework::LoggerAdapterClass}) < 0) {
    return -1;
  }
  trader_class = reachable_framework_classes.type(framework::TraderClass);
  base_decimal_class = reachable_framework_classes.type(framework::BaseDecimalClass);
  condition_table = reachable_framework_classes.table<framework::ConditionVTable>(framework::ConditionClass);
  if (kestrom::binding::bind_reachable_host_classes() < 0 ||
      kestrom::binding::bind_reachable_framework_variables() < 0) {
    return -1;
  }
  return 0;
}

int run_module_body(PyObject* module) {
  if (kestrom::binding::import_module_into(module, "asyncio") < 0 ||
      kestrom::binding::import_name_into(module, "aiohttp", "web") < 0 ||
      kestrom::binding::import_name_into(module, "prometheus_async", "aio") < 0 ||
      kestrom::binding::import_name_into(module, "kestrom.config.actors", "ExposerConfig") < 0) {
    return -1;
  }
  Ref module_name = Ref::steal(PyUnicode_FromString(module_full_name));
  Ref default_object = module_name ? Ref::steal(PyCFunction_NewEx(&default_definition, module, module_name.get()))
                                   : Ref();
  if (!default_object || PyModule_AddObject(module, "default", default_object.get()) < 0) {
    return -1;
  }
  default_object.release();
  return 0;
}

// The default colour of `info` is the framework's LogColor.NORMAL.
int fix_default_log_color() {
  Ref logging = Ref::steal(PyImport_ImportModule(framework::LoggerAdapterClass.module));
  Ref log_color = logging ? Ref::steal(PyObject_GetAttrString(logging.get(), "LogColor")) : Ref();
  Ref normal = log_color ? Ref::steal(PyObject_GetAttrString(log_color.get(), "NORMAL")) : Ref();
  if (!normal) {
    return -1;
  }
  long value = PyLong_AsLong(normal.get());
  if (value == -1 && PyErr_Occurred()) {
    return -1;
  }
  default_log_color = static_cast<int>(value);
  Py_XSETREF(default_log_color_member, normal.release());
  return 0;
}

// Each method's documentation opens with its signature line, "name(...)"
// ended by "--": introspection shows those names (and the defaults there);
// the text after it is the method's __doc__.
constexpr const char info_doc[] =
    "info(self, msg, color=0, extra=None)\n--\n\n"
    "AccessLoggerAdapter.info(self, unicode msg, LogColor color=LogColor.NORMAL, dict extra=None) -> void\n"
    "\n"
    "        Log the given information message with the logger.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        msg : str\n"
    "            The message to log.\n"
    "        color : LogColor, optional\n"
    "            The color for the log record.\n"
    "        extra : dict[str, object], optional\n"
    "            The annotations for the log record.\n"
    "\n"
    "        ";

// `info`'s defaults as a Python function shows them: the framework's
// LogColor.NORMAL and None.
int set_info_defaults() {
  PyObject* method = kestrom::binding::method_of(&access_logger_type, names.info);
  Ref defaults = Ref::steal(PyTuple_Pack(2, default_log_color_member, Py_None));
  return defaults && PyObject_SetAttrString(method, "__defaults__", defaults.get()) == 0 ? 0 : -1;
}

int add_access_logger_methods() {
  if (fix_default_log_color() < 0 ||
      kestrom::binding::add_method(&access_logger_type, {"info", info_doc, access_logger_info_method, false},
                                   nullptr) < 0 ||
      kestrom::binding::take_own_methods(&access_logger_type, {&info_operation}) < 0) {
    return -1;
  }
  return set_info_defaults();
}

int add_exposer_methods() {
  const MethodSpec methods[] = {
      {"register_trader",
       "register_trader(self, trader)\n--\n\nExposer.register_trader(self, Trader trader) -> void",
       register_trader_method, false},
      {"on_start", "on_start(self)\n--\n\nExposer.on_start(self) -> void", on_start_method, false},
      {"on_stop", "on_stop(self)\n--\n\nExposer.on_stop(self) -> void", on_stop_method, false},
      {"_run_web_server", "_run_web_server(self)\n--\n\nExposer._run_web_server(self)", run_web_server_method,
       true},
      {"_stop_server", "_stop_server(self)\n--\n\nExposer._stop_server(self)", stop_server_method, true},
      {"expose_health", "expose_health(self, request)\n--\n\nExposer.expose_health(self, request)",
       expose_health_method, true},
  };
  for (const MethodSpec& method : methods) {
    if (kestrom::binding::add_method(&exposer_type, method, nullptr) < 0) {
      return -1;
    }
  }
  return kestrom::binding::take_own_methods(&exposer_type,
                                            {&on_start_operation, &on_stop_operation, &register_trader_operation});
}

int take_builtins() {
  Ref builtins = Ref::steal(PyImport_ImportModule("builtins"));
  Ref found = builtins ? Ref::steal(PyObject_GetAttrString(builtins.get(), "super")) : Ref();
  if (!found) {
    return -1;
  }
  Py_XSETREF(builtin_super, found.release());
  return 0;
}

int initialise(PyObject* module) {
  if (prepare_constants() < 0 || take_builtins() < 0) {
    return -1;
  }
  if (set_up_access_logger(module) < 0 || set_up_exposer(module) < 0) {
    return -1;
  }
  if (bind_framework() < 0) {
    return -1;
  }
  if (kestrom::binding::register_coroutine_type_with_abc() < 0) {
    return -1;
  }
  if (run_module_body(module) < 0) {
    return -1;
  }
  if (add_access_logger_methods() < 0 || add_exposer_methods() < 0) {
    return -1;
  }
  return 0;
}

const kestrom::binding::ModuleDescription description = {module_full_name, "exposer.cpp", nullptr, initialise};

}  // namespace

PyMODINIT_FUNC PyInit_exposer() { return kestrom::binding::module_definition(description); }
