/*
 * Collects raw notifications into one entry per path and hands them out once they have settled.
 * `push` either opens an entry or folds the event into the one held through `merge_into`;
 * `take_ready` removes the entries that are due and returns them in order of first arrival. Errors
 * travel in a separate list, without any delay.
 */
#include "watcher/merge_queue.h"

#include <algorithm>
#include <utility>

namespace quorvane::watcher {
namespace {

// Renames are kept apart from the single-path changes of their paths.
std::string key_of(const ChangeEvent& event) {
  std::string key(event.is_rename() ? "2:" : "1:");
  // A NUL cannot occur inside a Linux path, so the joined key is unambiguous.
  for (std::size_t i = 0; i < event.paths.size(); ++i) {
    if (i > 0) key += '\0';
    key += event.paths[i];
  }
  return key;
}

}  // namespace

void merge_into(ChangeEvent& held, const ChangeEvent& later) {
  // The time span grows even when the kind is kept, as `take_ready` measures quiet from
  // `last_seen` and the hold from `first_seen`.
  held.first_seen = std::min(held.first_seen, later.first_seen);
  held.last_seen = std::max(held.last_seen, later.last_seen);
  const bool keeps_creation = held.kind == EventKind::kCreate && later.kind == EventKind::kModify;
  const bool keeps_data = held.kind == EventKind::kModify && held.detail == EventDetail::kData &&
                          later.kind == EventKind::kModify &&
                          later.detail == EventDetail::kMetadata;
  if (keeps_creation || keeps_data) return;
  held.kind = later.kind;
  held.detail = later.detail;
}

// A hold shorter than the quiet time-out is raised to it.
MergeQueue::MergeQueue(std::chrono::milliseconds quiet_timeout, std::chrono::milliseconds max_hold)
    : quiet_timeout_(quiet_timeout), max_hold_(std::max(max_hold, quiet_timeout)) {}

void MergeQueue::push(ChangeEvent event) {
  std::string key = key_of(event);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::move(key), Entry{std::move(event), next_order_++});
  } else {
    merge_into(it->second.event, event);
  }
}

void MergeQueue::push_error(WatchError error) {
  std::lock_guard lock(mutex_);
  errors_.push_back(std::move(error));
}

std::vector<WatchError> MergeQueue::take_errors() {
  std::lock_guard lock(mutex_);
  return std::exchange(errors_, {});
}

std::vector<ChangeEvent> MergeQueue::take_ready(SteadyTime now) {
  std::vector<Entry> ready;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const ChangeEvent& e = it->second.event;
      // With a time-out of 2 s and a hold of 10 s, a path changed every second is never quiet but
      // leaves at 10 s.
      if (now - e.last_seen >= quiet_timeout_ || now - e.first_seen >= max_hold_) {
        ready.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The hash map has no useful order, so the arrival numbers restore it, outside the lock.
  std::sort(ready.begin(), ready.end(),
            [](const Entry& a, const Entry& b) { return a.order < b.order; });
  std::vector<ChangeEvent> out;
  out.reserve(ready.size());
  for (auto& entry : ready) out.push_back(std::move(entry.event));
  return out;
}

std::size_t MergeQueue::pending() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quorvane::watcher
