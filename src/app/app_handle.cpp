/*
 * Backs the application interface with an event bus and a service registry: AppCore forwards
 * emissions and listener changes to its bus, and make_headless_app builds one without a window.
 */
#include "app/app_handle.h"

#include <nlohmann/json.hpp>

#include "app/config.h"

namespace quorvane::app {

AppCore::AppCore(PackageInfo info) : info_(std::move(info)) {}

Status AppCore::emit(std::string_view event, const nlohmann::json& payload) {
  return events_.emit(event, payload);
}

Status AppCore::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  return events_.emit_ordered(event, payload);
}

Status AppHandle::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::json native;
  try {
    // Passing through text turns the ordered payload into the default json type, which sorts its
    // keys: {"b":1,"a":2} reaches emit as {"a":2,"b":1}. dump() throws on strings that are not
    // valid UTF-8, and nothing is emitted then.
    native = nlohmann::json::parse(payload.dump());
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  return emit(event, native);
}

ListenerId AppCore::listen(std::string event, EventHandler handler) {
  return events_.listen(std::move(event), std::move(handler));
}

void AppCore::unlisten(ListenerId id) { events_.unlisten(id); }

PackageInfo default_package_info() {
  return PackageInfo{std::string(kProductName), std::string(kProductVersion),
                     std::string(kIdentifier)};
}

std::shared_ptr<AppCore> make_headless_app(PackageInfo info) {
  return std::make_shared<AppCore>(std::move(info));
}

}  // namespace quorvane::app
