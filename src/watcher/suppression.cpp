/*
 * Remembers per pair the time windows in which suppression was on, and tells whether a span of
 * time falls inside one. Overlapping suppress calls share a window: the first opens it and the
 * last matching unsuppress closes it. Closed windows are kept for a while, so a question asked
 * late can still be answered.
 */
#include "watcher/suppression.h"

namespace quorvane::watcher {

SuppressionTable::SuppressionTable(std::chrono::milliseconds tail,
                                   std::chrono::milliseconds retention)
    : tail_(tail), retention_(retention) {}

void SuppressionTable::prune(PairState& state, SteadyTime now) const {
  while (!state.windows.empty()) {
    const Window& w = state.windows.front();
    // The oldest window is in front, so the first one to keep ends the loop. Closed at 5 s with a
    // tail of 2 s and a retention of 10 s, a window goes at 17 s.
    if (!w.closed || now - (*w.closed + tail_) < retention_) break;
    state.windows.pop_front();
  }
}

std::size_t SuppressionTable::suppress(std::string_view pair_id, SteadyTime now) {
  std::lock_guard lock(mutex_);
  PairState& state = pairs_[std::string(pair_id)];
  prune(state, now);
  if (state.count++ == 0) state.windows.push_back(Window{now, std::nullopt});
  return state.count;
}

std::size_t SuppressionTable::unsuppress(std::string_view pair_id, SteadyTime now) {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(std::string(pair_id));
  // A surplus call returns 0 here instead of wrapping the count.
  if (it == pairs_.end() || it->second.count == 0) return 0;
  PairState& state = it->second;
  if (--state.count == 0 && !state.windows.empty()) state.windows.back().closed = now;
  prune(state, now);
  // The entry outlives a zero count while windows remain, because covers still needs them.
  if (state.count == 0 && state.windows.empty()) {
    pairs_.erase(it);
    return 0;
  }
  return state.count;
}

std::size_t SuppressionTable::count(std::string_view pair_id) const {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(std::string(pair_id));
  return it == pairs_.end() ? 0 : it->second.count;
}

bool SuppressionTable::covers(std::string_view pair_id, SteadyTime first, SteadyTime last,
                              SteadyTime now) const {
  std::lock_guard lock(mutex_);
  auto it = pairs_.find(std::string(pair_id));
  if (it == pairs_.end()) return false;
  prune(it->second, now);
  for (const Window& w : it->second.windows) {
    // The tail extends only the end: a span that began before the window opened is not covered by
    // it, and one window must hold the whole span.
    if (first < w.opened) continue;
    if (!w.closed || last <= *w.closed + tail_) return true;
  }
  return false;
}

}  // namespace quorvane::watcher
