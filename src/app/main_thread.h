#pragma once
// Work for the GTK main thread, posted from any thread. Runs in posting order
// once the main loop turns; work posted after the loop has ended never runs.

#include <functional>

namespace quorvane::app {

using MainJob = std::function<void()>;
// How a component hands work to the main thread; tests pass their own.
using MainPoster = std::function<void(MainJob job)>;

// Posts to the default GLib main context.
void post_to_main(MainJob job);

// post_to_main as a MainPoster.
[[nodiscard]] MainPoster main_poster();

}  // namespace quorvane::app
