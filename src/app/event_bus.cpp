/*
 * Fans a named event out to the matching native listeners and then to the page sink. Both emit
 * forms turn the payload into text first and then share one delivery path. The bus mutex covers
 * only the listener map, the id counter and the sink pointer, while a lock per listener covers its
 * handler call and active flag. Handlers and the sink run without the bus mutex, so they can call
 * back into the bus.
 */
#include "app/event_bus.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "telemetry/log.h"

namespace quorvane::app {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::app::event_bus";
}

ListenerId EventBus::listen(std::string event, EventHandler handler) {
  auto listener = std::make_shared<Listener>();
  listener->event = std::move(event);
  listener->handler = std::move(handler);
  std::lock_guard lock(mutex_);
  const ListenerId id = next_id_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

void EventBus::unlisten(ListenerId id) {
  std::shared_ptr<Listener> listener;
  {
    std::lock_guard lock(mutex_);
    auto it = listeners_.find(id);
    if (it == listeners_.end()) return;
    listener = std::move(it->second);
    listeners_.erase(it);
  }
  // Waits for a call in flight on another thread; re-entrant for a handler
  // that ends its own registration.
  std::lock_guard running(listener->running);
  // An emission may have copied this listener before it left the map; the cleared flag makes it
  // skip the handler.
  listener->active = false;
}

Status EventBus::emit(std::string_view event, const nlohmann::json& payload) {
  std::string text;
  try {
    text = payload.dump();
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  return deliver(event, payload, text);
}

Status EventBus::emit_ordered(std::string_view event, const nlohmann::ordered_json& payload) {
  std::string text;
  nlohmann::json native;
  try {
    text = payload.dump();
    // Native handlers take the key-sorted json type, so the text is parsed back for them while the
    // page gets the original text.
    native = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
  return deliver(event, native, text);
}

Status EventBus::deliver(std::string_view event, const nlohmann::json& payload,
                         const std::string& text) {

  // Shared pointers keep listeners alive if they are unregistered during the delivery.
  std::vector<std::pair<ListenerId, std::shared_ptr<Listener>>> targets;
  std::shared_ptr<const PageSink> sink;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, listener] : listeners_) {
      if (listener->event == event) targets.emplace_back(id, listener);
    }
    sink = page_sink_;
  }
  // Registration order: ids only grow.
  std::sort(targets.begin(), targets.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, listener] : targets) {
    std::lock_guard running(listener->running);
    if (!listener->active) continue;
    try {
      listener->handler(payload);
    } catch (const std::exception& e) {
      QV_ERROR(kTarget, "Listener of {} failed: {}", event, e.what());
    } catch (...) {
      QV_ERROR(kTarget, "Listener of {} failed", event);
    }
  }
  if (sink && *sink) (*sink)(std::string(event), text);
  return ok();
}

void EventBus::set_page_sink(PageSink sink) {
  // Replaced as a whole, so an emission that already copied the old sink finishes with it.
  auto shared = sink ? std::make_shared<const PageSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(mutex_);
  page_sink_ = std::move(shared);
}

}  // namespace quorvane::app
