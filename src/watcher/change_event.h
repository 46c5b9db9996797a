#pragma once
// What the inotify layer hands to the watcher: batches ("deliveries") of
// merged change events, or of errors. Each event carries the instants at
// which its first and its last raw notification were read from the kernel,
// so that the watcher can tell the changes a running batch makes from the
// user's own, however late the merged event arrives.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::watcher {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

enum class EventKind { kAny, kAccess, kCreate, kModify, kRemove, kOther };

// Create and remove use kFile, kFolder, kOther or kAny; modify uses kData,
// kMetadata, kName, kOther or kAny.
enum class EventDetail { kAny, kFile, kFolder, kData, kMetadata, kName, kOther };

struct ChangeEvent {
  EventKind kind = EventKind::kOther;
  EventDetail detail = EventDetail::kAny;
  // One path, or for a paired rename (kModify/kName) the old path then the new.
  std::vector<std::string> paths;
  // When the first and the last raw notification merged into this event
  // were read.
  SteadyTime first_seen{};
  SteadyTime last_seen{};

  [[nodiscard]] bool is_rename() const {
    return kind == EventKind::kModify && detail == EventDetail::kName && paths.size() >= 2;
  }
  bool operator==(const ChangeEvent&) const = default;
};

enum class WatchErrorKind {
  // The kernel's event queue overflowed: changes were lost.
  kOverflow,
  // The per-user limit of inotify watches is reached: some folders are not
  // followed.
  kWatchLimit,
  kOther,
};

struct WatchError {
  WatchErrorKind kind = WatchErrorKind::kOther;
  std::string message;
  // The watched roots the error concerns; empty when it concerns all.
  std::vector<std::string> roots;
  SteadyTime seen{};

  bool operator==(const WatchError&) const = default;
};

// One hand-over: events, or errors (never both).
struct Delivery {
  std::vector<ChangeEvent> events;
  std::vector<WatchError> errors;
};

[[nodiscard]] std::string_view to_string(EventKind kind);
[[nodiscard]] std::string_view to_string(EventDetail detail);

}  // namespace quorvane::watcher
