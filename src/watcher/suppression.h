#pragma once
// Which pairs' changes are their own batches' doing.
//
// A pair is suppressed while at least one of its batches runs: suppress and
// unsuppress are counted, so the batch that ends first does not lift the
// suppression for one still running. Each stretch of suppression is kept as a
// window [opened, closed + tail]; a change is the batch's own when every
// notification merged into it was read inside one window. The decision uses
// the instants the notifications were read, not the instant the merged event
// reaches the handler, which comes seconds later; closed windows are
// therefore remembered for `retention` after they end.

#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "watcher/change_event.h"

namespace quorvane::watcher {

class SuppressionTable {
 public:
  // `tail`: how long after the last batch ended a change still counts as
  // its own (the notification may be read a little after the write).
  // `retention`: how long a closed window is kept for merged events still
  // on their way.
  SuppressionTable(std::chrono::milliseconds tail, std::chrono::milliseconds retention);

  // Returns the new count of running suppressions for the pair.
  std::size_t suppress(std::string_view pair_id, SteadyTime now = SteadyClock::now());
  // Never below 0; unsuppressing a pair that is not suppressed changes nothing.
  std::size_t unsuppress(std::string_view pair_id, SteadyTime now = SteadyClock::now());

  [[nodiscard]] std::size_t count(std::string_view pair_id) const;
  // Whether a change read from `first` to `last` lies inside one window.
  [[nodiscard]] bool covers(std::string_view pair_id, SteadyTime first, SteadyTime last,
                            SteadyTime now = SteadyClock::now()) const;

 private:
  struct Window {
    SteadyTime opened{};
    std::optional<SteadyTime> closed;  // absent while suppressed
  };
  struct PairState {
    std::size_t count = 0;
    std::deque<Window> windows;  // oldest first; the last is open while count > 0
  };

  void prune(PairState& state, SteadyTime now) const;

  const std::chrono::milliseconds tail_;
  const std::chrono::milliseconds retention_;
  mutable std::mutex mutex_;
  mutable std::unordered_map<std::string, PairState> pairs_;
};

}  // namespace quorvane::watcher
