/*
 * Holds the untyped half of the registry: the header's templates turn a type into a
 * std::type_index, and the functions here store or find a shared_ptr<void> under it, with one
 * mutex guarding the map.
 */
#include "app/state_registry.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>

#include "telemetry/log.h"

namespace quorvane::app {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::app::state_registry";
}

bool StateRegistry::insert(std::type_index type, std::shared_ptr<void> value) {
  // Refusing null lets a null from find mean only that the type is not registered.
  if (!value) return false;
  std::lock_guard lock(mutex_);
  return entries_.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> StateRegistry::find(std::type_index type) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(type);
  return it == entries_.end() ? nullptr : it->second;
}

void StateRegistry::missing(const std::type_info& type) {
  const std::string name = type_display_name(type);
  QV_ERROR(kTarget, "state() called before manage() for {}", name);
  std::fprintf(stderr, "state() called before manage() for %s\n", name.c_str());
  std::abort();
}

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr) ? demangled : type.name();
  // The demangler allocates with malloc, hence free; a null from a failed call is accepted too.
  std::free(demangled);
  return name;
}

}  // namespace quorvane::app
