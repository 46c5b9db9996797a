#pragma once
// One bus for every named event ("sync:progress", "settings:changed", ...).
// An emission reaches the native listeners of that name and the page; the
// page side decides itself who listens there.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace quorvane::app {

using EventHandler = std::function<void(const nlohmann::json& payload)>;
using ListenerId = std::uint64_t;

// Receives every emission as its name and compact JSON payload text, on the
// emitting thread. The desktop window hands it to its page on the main thread.
using PageSink = std::function<void(const std::string& event, const std::string& payload_json)>;

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Registers a native listener. Handlers run on the emitting thread, one
  // emission at a time per listener; keep them short (hand work to a task).
  ListenerId listen(std::string event, EventHandler handler);
  // After this returns the handler is not running and will not run again.
  // Unknown ids are ignored; a handler may end its own registration.
  void unlisten(ListenerId id);

  // Delivers to the native listeners of `event`, then to the page. Fails only
  // when the payload cannot be written as JSON (e.g. invalid UTF-8 text); then
  // nobody receives it.
  Status emit(std::string_view event, const nlohmann::json& payload);
  // The same; the page receives the keys in the payload's own order.
  Status emit_ordered(std::string_view event, const nlohmann::ordered_json& payload);

  void set_page_sink(PageSink sink);

 private:
  Status deliver(std::string_view event, const nlohmann::json& payload, const std::string& text);

  struct Listener {
    std::recursive_mutex running;  // held while the handler runs
    bool active = true;
    std::string event;
    EventHandler handler;
  };

  std::mutex mutex_;
  ListenerId next_id_ = 1;
  std::unordered_map<ListenerId, std::shared_ptr<Listener>> listeners_;
  std::shared_ptr<const PageSink> page_sink_;
};

}  // namespace quorvane::app
