// The binding layer's names as every extension module uses them.
//
// Included once, after the module's own headers, at the top of each module
// source: the module's code then names the shared machinery without
// qualification, and the framework's layouts as framework::<Class>Object.
#pragma once

#include <Python.h>

#include "binding/actor_log.hpp"
#include "binding/class_binding.hpp"
#include "binding/coroutine.hpp"
#include "binding/framework_abi.hpp"
#include "binding/framework_call.hpp"
#include "binding/module_imports.hpp"
#include "binding/module_init.hpp"
#include "binding/native_function.hpp"
#include "binding/object_fields.hpp"
#include "binding/override.hpp"
#include "binding/ref.hpp"

namespace {

namespace framework = kestrom::framework;

using kestrom::binding::actor_log;
using kestrom::binding::AfterLogging;
using kestrom::binding::await_object;
using kestrom::binding::call_method;
using kestrom::binding::create_task_on;
using kestrom::binding::Coroutine;
using kestrom::binding::ErrorStash;
using kestrom::binding::field_table;
using kestrom::binding::kept_field;
using kestrom::binding::log_caught_exception;
using kestrom::binding::log_exception;
using kestrom::binding::log_text;
using kestrom::binding::LogLevel;
using kestrom::binding::Lookup;
using kestrom::binding::MethodSpec;
using kestrom::binding::module_global;
using kestrom::binding::OverrideCache;
using kestrom::binding::OverrideCall;
using kestrom::binding::parse_arguments;
using kestrom::binding::ran_override;
using kestrom::binding::Ref;
using kestrom::binding::set_field;
using kestrom::binding::SizeRule;
using kestrom::binding::table_of_field;
using kestrom::binding::VirtualOperation;

}  // namespace
