#pragma once
// Debouncer: recursive folder watching over one inotify descriptor.
//
// One reader thread reads the descriptor, stamps every notification with the
// instant it was read, turns it into a change event with the registered path
// strings (nothing is resolved with realpath) and merges it per path. One
// tick thread hands the paths that have been quiet for the time-out to the
// handler, checked at each tick; the handler runs on that thread, one
// delivery at a time.
//
// Folders created or moved into a watched tree are watched at once; a folder
// moved within the tree keeps its watches under the new path, one moved out
// loses them. Watches are shared by inode and each records the roots that own
// it, so nested roots cost one watch per folder and unwatching one root leaves
// the others' folders watched. A queue overflow and the per-user watch limit
// are delivered as errors.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "watcher/change_event.h"
#include "watcher/merge_queue.h"

namespace quorvane::watcher {

// A path's notifications are merged until it has been quiet this long...
inline constexpr std::chrono::milliseconds kMergeTimeout{5000};
// ...checked this often.
inline constexpr std::chrono::milliseconds kMergeTick{5000};
// A path that never goes quiet is released after this long all the same.
inline constexpr std::chrono::milliseconds kMaxMergeHold{60000};
// How long the half of a rename that leaves a folder waits for the half that
// arrives; the kernel queues both back to back, so this only covers a read
// that ends between them.
inline constexpr std::chrono::milliseconds kRenamePairWindow{50};

// inotify_add_watch(2) as a seam: the watch descriptor, or -errno.
using AddWatchFn = std::function<int(int inotify_fd, const std::string& path, std::uint32_t mask)>;

struct DebouncerOptions {
  std::chrono::milliseconds quiet_timeout = kMergeTimeout;
  std::chrono::milliseconds tick = kMergeTick;
  std::chrono::milliseconds max_hold = kMaxMergeHold;
  std::chrono::milliseconds rename_pair_window = kRenamePairWindow;
  // Default: inotify_add_watch.
  AddWatchFn add_watch;
};

using DeliveryHandler = std::function<void(const Delivery&)>;

struct WatchFailure {
  WatchErrorKind kind = WatchErrorKind::kOther;
  std::string message;
};

// The text of the watch-limit failure, for the given folder.
[[nodiscard]] std::string watch_limit_message(std::string_view path);

class Debouncer {
 public:
  // Fails with the system's error text when no inotify descriptor or thread
  // can be made.
  [[nodiscard]] static Result<std::unique_ptr<Debouncer>, std::string> create(
      DeliveryHandler handler, DebouncerOptions options = {});

  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;
  // Stops both threads; the handler is not running once this returns.
  ~Debouncer();

  // Watches a folder and everything below it. Watching a root again (same
  // path by components) changes nothing, unless its folder was deleted or
  // moved away meanwhile: then the folder now at that path is watched. When
  // the watch limit is reached part-way, the root is left unwatched and the
  // failure has kind kWatchLimit.
  Result<void, WatchFailure> watch(std::string_view path);
  // Fails when the path is not a watched root.
  Status unwatch(std::string_view path);

  [[nodiscard]] bool is_watching(std::string_view path) const;
  // inotify watches in use (folders watched, each counted once).
  [[nodiscard]] std::size_t watch_count() const;
  // Paths with notifications not yet handed over.
  [[nodiscard]] std::size_t pending_events() const { return queue_.pending(); }

 private:
  using RootId = std::uint64_t;

  struct Root {
    std::string path;  // as registered, without trailing "/"
    int wd = -1;       // the root folder's watch; -1 once it is gone
    bool limit_reported = false;
  };
  // One inotify watch: the path string under which each owning root reaches it.
  struct Node {
    std::map<RootId, std::string> paths;
  };
  struct RawEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
    SteadyTime seen{};
    // The same instant on the wall clock, to compare with file times.
    std::chrono::system_clock::time_point wall{};
  };
  // The first half of a rename, waiting for its second.
  struct PendingMove {
    RawEvent from;
    std::map<RootId, std::string> old_paths;
    SteadyTime deadline{};
    // Notifications from inside a moved folder, held until we know whether
    // it moved within the tree (replayed under the new path) or out of it
    // (dropped).
    std::vector<RawEvent> held;
  };
  enum class AddResult { kDone, kLimit, kRootFailed };
  // Which entries found while adding a tree are reported as created: none,
  // all of them, or those changed since an instant.
  struct Report {
    bool any = false;
    std::chrono::system_clock::time_point changed_since =
        std::chrono::system_clock::time_point::min();
  };

  Debouncer(int inotify_fd, int stop_fd, DeliveryHandler handler, DebouncerOptions options);

  void reader_loop();
  void ticker_loop();

  // ---- with table_mutex_ held ----
  void process(const RawEvent& ev);
  void process_self(const RawEvent& ev);
  void pair_move(PendingMove move, const RawEvent& to);
  void move_out(PendingMove& move);
  void move_in(const RawEvent& to);
  void expire_moves(SteadyTime now);
  PendingMove* holding_move(int wd);
  AddResult add_tree(RootId root, const std::string& dir, SteadyTime seen, Report report,
                     std::string* root_error);
  void drop_tree(RootId root, std::string_view prefix);
  void rewrite_tree(RootId root, std::string_view old_prefix, const std::string& new_prefix);
  void remove_root(RootId root);
  void root_lost(RootId root, std::string_view how, SteadyTime seen);
  void forget_wd(int wd);
  void report_limit(RootId root, const std::string& path, SteadyTime seen);
  void emit(EventKind kind, EventDetail detail, std::vector<std::string> paths, SteadyTime seen);
  // One single-path event per path.
  void emit_each(EventKind kind, EventDetail detail, const std::vector<std::string>& paths,
                 SteadyTime seen);
  // The distinct path strings of a watch joined with a name.
  [[nodiscard]] std::vector<std::string> child_paths(const Node& node, std::string_view name) const;
  [[nodiscard]] Root* find_root(std::string_view path);

  const int fd_;
  const int stop_fd_;
  const DeliveryHandler handler_;
  const DebouncerOptions options_;
  MergeQueue queue_;

  mutable std::mutex table_mutex_;
  std::unordered_map<int, Node> nodes_;
  std::map<RootId, Root> roots_;
  RootId next_root_ = 1;
  std::vector<PendingMove> moves_;

  std::mutex tick_mutex_;
  std::condition_variable tick_cv_;
  bool stopping_ = false;

  std::thread reader_;
  std::thread ticker_;
};

}  // namespace quorvane::watcher
