// A burst of new files in a watched pair: how long after the last write the
// automatic run is triggered, how many triggers the burst causes (the goal is
// one), how many inotify watches the tree costs, and the CPU the process uses
// while idle afterwards.
//
//   watch_burst_bench [--files N] [--folders N] [--debounce-secs N]
//                     [--merge-ms N] [--tick-ms N] [--idle-secs N]
//
// Defaults are the production timings: 5 s merge time-out, 5 s tick, 40 s
// debounce; the folders are made during the burst, each written into at once.

#include <sys/resource.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_handle.h"
#include "base/rfc3339.h"
#include "db/db_pool.h"
#include "runtime/runtime.h"
#include "watcher/file_watcher.h"

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

// Watches an empty tree, writes a burst of files into new folders and records when the watcher
// asks for a run. The run callback is replaced by one that stores a time stamp, so no sync takes
// place and the figures are those of the watcher. The main thread polls the debounce deadlines
// until the first trigger, then waits one more full cycle to catch extra ones. Trigger times are
// shared between callback and main thread under a mutex. The idle measurement comes last, with the
// watcher still alive, so that its own cost is what gets counted.
struct Options {
  int files = 10'000;
  int folders = 100;
  int debounce_secs = 40;
  int merge_ms = 5'000;
  int tick_ms = 5'000;
  int idle_secs = 60;
};

// Arguments are taken two at a time, a key and its number, so the order of the options does not
// matter.
Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--files")
      o.files = value;
    else if (key == "--folders")
      o.folders = value;
    else if (key == "--debounce-secs")
      o.debounce_secs = value;
    else if (key == "--merge-ms")
      o.merge_ms = value;
    else if (key == "--tick-ms")
      o.tick_ms = value;
    else if (key == "--idle-secs")
      o.idle_secs = value;
    else {
      fmt::print(stderr, "unknown option {}\n", key);
      std::exit(2);
    }
  }
  return o;
}

// Counts all threads of the process, user and system time together, so work on the watcher's
// threads is included: 1 s and 250,000 µs add 1.25 s.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  // mkdtemp replaces the X characters in place, so it needs a writable string, which afterwards
  // holds the real path.
  std::string pattern = (fs::temp_directory_path() / "qv-watch-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path base = pattern;
  // The watched tree lies beside the store's folder and not above it, so database writes raise no
  // events in the tree.
  const fs::path tree = base / "tree";
  fs::create_directories(tree);

  auto db = db::DbPool::create(base / "data");
  if (!db) {
    fmt::print(stderr, "store: {}\n", db.error().to_string());
    return 1;
  }
  (void)(*db)->set_setting("watcherDebounceSecs", std::to_string(opt.debounce_secs));
  (void)(*db)->insert_account(
      db::Account{"acc", "Bench", "drive", "bench", "idle", std::nullopt, rfc3339::now_text()});
  db::SyncPair pair;
  pair.id = "bench-pair";
  pair.account_id = "acc";
  pair.local_path = tree.string();
  pair.remote_path = "bench:tree";
  pair.sync_mode = "bidirectional";
  pair.deletion_policy = "trash";
  pair.change_detection = "hash";
  pair.created_at = rfc3339::now_text();
  pair.updated_at = pair.created_at;
  if (auto inserted = (*db)->insert_sync_pair(pair); !inserted) {
    fmt::print(stderr, "pair: {}\n", inserted.error().to_string());
    return 1;
  }

  // These two are captured by reference in the callback. They are declared before the watcher, so
  // they are destroyed after it.
  std::mutex mutex;
  std::vector<Clock::time_point> triggers;
  watcher::FileWatcherOptions options;
  options.debouncer.quiet_timeout = std::chrono::milliseconds(opt.merge_ms);
  options.debouncer.tick = std::chrono::milliseconds(opt.tick_ms);
  // The lock is held without any suspension inside, so it is released by the thread that took it.
  options.run_pair = [&](std::string, std::optional<std::string>) -> runtime::Task<void> {
    std::lock_guard lock(mutex);
    triggers.push_back(Clock::now());
    co_return;
  };
  auto app = app::make_headless_app();
  auto created = watcher::FileWatcher::create(*db, app, std::move(options));
  if (!created) {
    fmt::print(stderr, "{}\n", created.error());
    return 1;
  }
  auto watcher = *created;
  // Watching starts before the first write, so every folder of the burst has to be discovered
  // while files are already landing in it.
  if (auto watched = watcher->watch(pair.id, tree.string()); !watched) {
    fmt::print(stderr, "{}\n", watched.error());
    return 1;
  }

  fmt::print("burst: {} files in {} new folders; merge {} ms, tick {} ms, debounce {} s\n",
             opt.files, opt.folders, opt.merge_ms, opt.tick_ms, opt.debounce_secs);
  const auto burst_start = Clock::now();
  // By default 10,000 files in 100 folders give 100 each. With 5 files and 100 folders the lower
  // bound gives 1 per folder, and the count of written files ends the loops after the fifth.
  const int per_folder = std::max(1, opt.files / std::max(1, opt.folders));
  int written = 0;
  for (int d = 0; d < opt.folders && written < opt.files; ++d) {
    const fs::path folder = tree / fmt::format("folder-{:03}", d);
    fs::create_directories(folder);
    for (int f = 0; f < per_folder && written < opt.files; ++f, ++written) {
      // The temporary stream closes at the end of the statement, so each file is complete before
      // the next begins.
      std::ofstream(folder / fmt::format("file-{:05}.txt", f)) << "content " << written;
    }
  }
  // Taken after the last close; this is the zero point for both delays printed below.
  const auto last_write = Clock::now();
  fmt::print("burst written in {:.3f} s\n", seconds(last_write - burst_start));

  // Wait for the first trigger, then long enough for any late one.
  const auto limit = last_write + std::chrono::seconds(opt.debounce_secs) +
                     std::chrono::milliseconds(opt.merge_ms + 2 * opt.tick_ms) +
                     std::chrono::seconds(120);
  // The last arming (deadline - debounce) tells when the last change of the
  // burst had been handled.
  std::optional<Clock::time_point> last_deadline;
  // With the defaults the limit is 40 + 5 + 10 + 120 = 175 s after the last write, so a trigger
  // that never comes cannot hang the bench.
  while (Clock::now() < limit) {
    // Each reading replaces the one before, because a new change can move the deadline. The last
    // one seen is kept for the report even if the entry has since gone.
    if (auto deadlines = watcher->debounce_deadlines(); deadlines.count(pair.id) != 0) {
      last_deadline = deadlines.at(pair.id);
    }
    {
      std::lock_guard lock(mutex);
      if (!triggers.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A late change would need to pass through merging and the debounce again, so the wait covers
  // both with 2 s to spare: 57 s by default.
  std::this_thread::sleep_for(std::chrono::milliseconds(opt.merge_ms + 2 * opt.tick_ms) +
                              std::chrono::seconds(opt.debounce_secs) + std::chrono::seconds(2));

  db::ActivityEventFilter filter;
  filter.category = "file_change";
  // The limit is set far above the default burst size so that the count of entries is not cut
  // short.
  filter.limit = 1'000'000;
  const auto rows = (*db)->query_activity_events(filter);
  {
    // The watcher is still running and could add a trigger, so reading the list needs the lock as
    // well.
    std::lock_guard lock(mutex);
    if (triggers.empty()) {
      fmt::print("last write -> trigger: none within the limit\n");
    } else {
      fmt::print("last write -> trigger: {:.3f} s\n", seconds(triggers.front() - last_write));
    }
    fmt::print("triggers: {} (target: 1)\n", triggers.size());
  }
  if (last_deadline) {
    // A deadline 46.2 s after the last write with a 40 s debounce means that the last change was
    // handled at 6.2 s.
    const auto handled = *last_deadline - std::chrono::seconds(opt.debounce_secs);
    fmt::print("last write -> last change handled (debounce armed): {:.3f} s\n",
               seconds(handled - last_write));
  }
  fmt::print("activity entries written: {}\n", rows ? rows->size() : 0);
  fmt::print("inotify watches used: {}\n", watcher->watch_count());

  const double cpu_before = cpu_seconds();
  const auto idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(opt.idle_secs));
  const double cpu_used = cpu_seconds() - cpu_before;
  // The measured time is the divisor, since a sleep may last longer than asked. CPU use of 0.012 s
  // over 60 s prints as 0.020 %.
  const double wall = seconds(Clock::now() - idle_start);
  fmt::print("idle CPU over {:.0f} s: {:.4f} s ({:.3f} %)\n", wall, cpu_used,
             100.0 * cpu_used / wall);

  watcher.reset();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
