#include "app/app_handle.h"

#include <nlohmann/json.hpp>

#include "app/config.h"

namespace quorvane::app {

AppCore::AppCore(PackageInfo info) : info_(std::move(info)) {}

Status AppCore::emit(std::string_view event, const nlohmann::json& payload) {
  return events_.emit(event, payload);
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
