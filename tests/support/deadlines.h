#pragma once
// The bounds of the tests' waits, in one place. Every wait ends as soon as
// its condition holds: these only turn a hang into a failure that names what
// was awaited, so they are generous for a machine shared with other work,
// where the rclone worker (at idle priority) is the last to get a processor.

#include <chrono>

namespace quorvane::test {

// A process the test started answering: an rclone worker or server, the
// window and its page, a child test process.
inline constexpr std::chrono::seconds kStartDeadline{120};
// A run of the built program from its start to its exit: its worker's start
// (the program's own readiness deadline is 60 s) and then the work.
inline constexpr std::chrono::seconds kProgramRunDeadline{300};
// An effect landing on another thread or process.
inline constexpr std::chrono::seconds kEffectDeadline{60};

// How a test's sidecar manager waits for its worker: often, and up to the
// start deadline.
inline constexpr std::chrono::milliseconds kReadyPoll{100};
inline constexpr int kReadyAttempts = static_cast<int>(kStartDeadline / kReadyPoll);

}  // namespace quorvane::test
