/*
 * Two constant tables drive two loops that run the load-time checks for an actor module. Each loop
 * stops at the first entry that cannot be bound and leaves the exception to the caller; entries
 * after it are not tried.
 */
#include "binding/reachable_bindings.hpp"

#include <datetime.h>

#include "binding/class_binding.hpp"
#include "binding/framework_abi.hpp"

namespace kestrom::binding {

namespace {

struct HostClass {
  const char* module;
  const char* name;
  Py_ssize_t basic_size;
};

// The sizes are fixed at compile time from struct definitions alone, so the datetime C API table
// need not be imported here. `type` is measured by PyHeapTypeObject, the larger struct behind
// classes made at run time, not by PyTypeObject.
const HostClass host_classes[] = {
    {"builtins", "type", sizeof(PyHeapTypeObject)},
    {"datetime", "date", sizeof(PyDateTime_Date)},
    {"datetime", "time", sizeof(PyDateTime_Time)},
    {"datetime", "datetime", sizeof(PyDateTime_DateTime)},
    {"datetime", "timedelta", sizeof(PyDateTime_Delta)},
    {"datetime", "tzinfo", sizeof(PyDateTime_TZInfo)},
};

struct FrameworkVariable {
  const char* module;
  const char* name;
  const char* declaration;
};

const FrameworkVariable framework_variables[] = {
    {framework::TICK_SCHEMES_module, "TICK_SCHEMES", framework::TICK_SCHEMES_declaration},
    {framework::RECV_module, "RECV", framework::RECV_declaration},
    {framework::SENT_module, "SENT", framework::SENT_declaration},
    {framework::CMD_module, "CMD", framework::CMD_declaration},
    {framework::EVT_module, "EVT", framework::EVT_declaration},
    {framework::DOC_module, "DOC", framework::DOC_declaration},
    {framework::RPT_module, "RPT", framework::RPT_declaration},
    {framework::REQ_module, "REQ", framework::REQ_declaration},
    {framework::RES_module, "RES", framework::RES_declaration},
};

}  // namespace

int bind_reachable_host_classes() {
  for (const HostClass& host : host_classes) {
    // The returned Ref is a temporary released after the test, so this loop holds no class.
    if (!bind_class(host.module, host.name, host.basic_size, SizeRule::warn_if_larger)) {
      return -1;
    }
  }
  return 0;
}

int bind_reachable_framework_variables() {
  for (const FrameworkVariable& variable : framework_variables) {
    // The pointer is only tested, not stored.
    if (bind_export(variable.module, variable.name, variable.declaration, ExportKind::variable) == nullptr) {
      return -1;
    }
  }
  return 0;
}

}  // namespace kestrom::binding
