#pragma once
// The page's side of the command bridge, injected at document start into the
// top frame before any page script runs. It defines window.__QUORVANE__ with
// invoke(cmd, args) -> Promise and listen(event, handler) -> unlisten, and
// the shell's entry point __emit(name, payload) for events.

#include <string_view>

namespace quorvane::app {

// Name of the script message handler the script posts calls to.
inline constexpr std::string_view kBridgeHandlerName = "quorvane";

[[nodiscard]] std::string_view bridge_script();

// Body of the function the shell calls to deliver an event. Its arguments,
// `name` and `payload` (the payload's JSON text), are passed as data.
[[nodiscard]] std::string_view emit_function_body();

}  // namespace quorvane::app
