// What the framework's actor declarations reach beyond the classes that a
// module's operations use: the host classes `type` and datetime's `date`,
// `time`, `datetime`, `timedelta` and `tzinfo`, and the framework variables
// TICK_SCHEMES and the log-message tags RECV, SENT, CMD, EVT, DOC, RPT, REQ
// and RES. Every actor module binds them at load, so that a framework build
// or interpreter without them cannot load it.
#pragma once

#include <Python.h>

namespace kestrom::binding {

// Binds the host classes (size rule: a larger size only warns). Returns 0, or
// -1 with an exception set.
int bind_reachable_host_classes();

// Binds the framework variables through the framework's export tables,
// checking each declaration against the capsule. Returns 0, or -1 with an
// exception set.
int bind_reachable_framework_variables();

}  // namespace kestrom::binding
