#pragma once
// The first debounce stage: raw notifications are merged per path and held
// until the path has been quiet for the time-out. The reader thread pushes,
// the tick thread takes what is ready; one mutex guards both sides.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "watcher/change_event.h"

namespace quorvane::watcher {

class MergeQueue {
 public:
  // A path that keeps changing is still released once its first change is
  // `max_hold` old, so a file written without pause cannot hold its
  // notifications back for ever.
  MergeQueue(std::chrono::milliseconds quiet_timeout, std::chrono::milliseconds max_hold);

  // `event` carries one raw notification: first_seen == last_seen.
  void push(ChangeEvent event);
  void push_error(WatchError error);

  // Errors queued so far, oldest first.
  [[nodiscard]] std::vector<WatchError> take_errors();
  // Events quiet for the time-out at `now` (or held for max_hold), in the
  // order their paths were first seen.
  [[nodiscard]] std::vector<ChangeEvent> take_ready(SteadyTime now);

  [[nodiscard]] std::size_t pending() const;

 private:
  struct Entry {
    ChangeEvent event;
    std::uint64_t order = 0;
  };

  const std::chrono::milliseconds quiet_timeout_;
  const std::chrono::milliseconds max_hold_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::vector<WatchError> errors_;
  std::uint64_t next_order_ = 0;
};

// How a later notification of the same path changes what is reported: the
// later one wins, except that a change to a file just created stays a
// creation and a metadata change does not hide a data change.
void merge_into(ChangeEvent& held, const ChangeEvent& later);

}  // namespace quorvane::watcher
