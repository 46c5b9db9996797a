#pragma once
// The one way commands, the engine and background tasks reach the
// application: emit and listen to events, and find the shared services. The
// desktop application implements it over its window; the headless one (tests,
// the terminal client) has no page, so emissions reach native listeners only.

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/event_bus.h"
#include "app/state_registry.h"
#include "base/result.h"

namespace quorvane::app {

struct PackageInfo {
  std::string name;        // "Quorvane"
  std::string version;     // "5.7.0"
  std::string identifier;  // "com.quorvane.client"
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Every listener of the name receives the payload, native ones and the page.
  virtual Status emit(std::string_view event, const nlohmann::json& payload) = 0;
  // For payloads whose key order is part of their contract: the page sees
  // the keys in this order. The default goes through emit (order not kept).
  virtual Status emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);
  virtual ListenerId listen(std::string event, EventHandler handler) = 0;
  virtual void unlisten(ListenerId id) = 0;

  virtual StateRegistry& state() = 0;
  [[nodiscard]] virtual const PackageInfo& package_info() const = 0;

  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return state().manage<T>(std::move(value));
  }
  // Null when never registered.
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() {
    return state().try_get<T>();
  }
  // Ends the process when never registered (a start-up defect).
  template <class T>
  [[nodiscard]] std::shared_ptr<T> managed() {
    return state().get<T>();
  }
};

// The shared core of both implementations: an event bus and a registry.
class AppCore : public AppHandle {
 public:
  explicit AppCore(PackageInfo info);

  Status emit(std::string_view event, const nlohmann::json& payload) override;
  Status emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) override;
  ListenerId listen(std::string event, EventHandler handler) override;
  void unlisten(ListenerId id) override;
  StateRegistry& state() override { return state_; }
  [[nodiscard]] const PackageInfo& package_info() const override { return info_; }

  EventBus& events() { return events_; }

 private:
  PackageInfo info_;
  EventBus events_;
  StateRegistry state_;
};

// The product's own package information (name, version, identifier).
[[nodiscard]] PackageInfo default_package_info();

// An application without window or page, for tests and the terminal client.
[[nodiscard]] std::shared_ptr<AppCore> make_headless_app(PackageInfo info = default_package_info());

}  // namespace quorvane::app
