// The inotify layer against real folders, with short merge timings.

#include "watcher/debouncer.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "watcher/path_text.h"
#include "watcher_test_util.h"

namespace quorvane::watcher {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::write_file;

// Drives a Debouncer with real file operations in a temporary folder and judges it by the events
// and errors it hands to its handler. These gather in Collector, which the test thread polls
// through copies taken under a lock. Waiting for a path's own event proves that something came; to
// prove that it came once or not at all, sync_point() makes a later marker file, and the check
// follows once that has arrived. The watch count shows whether kernel watches come and go with the
// folders and roots they belong to.
constexpr std::chrono::milliseconds kQuiet{100};
constexpr std::chrono::milliseconds kTick{100};

// Collects what the layer hands over.
class Collector {
 public:
  // The handler keeps a pointer to this Collector, so the Collector has to outlive the debouncer
  // that calls it.
  DeliveryHandler handler() {
    return [this](const Delivery& d) {
      std::lock_guard lock(mutex_);
      for (const auto& e : d.events) events_.push_back(e);
      for (const auto& e : d.errors) errors_.push_back(e);
    };
  }
  std::vector<ChangeEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<WatchError> errors() const {
    std::lock_guard lock(mutex_);
    return errors_;
  }
  // Every event naming `path` (either end of a rename included).
  std::vector<ChangeEvent> about(const fs::path& path) const {
    std::vector<ChangeEvent> out;
    for (const auto& e : events()) {
      for (const auto& p : e.paths) {
        if (p == path.string()) {
          out.push_back(e);
          // An event counts once even if it names the path at both ends.
          break;
        }
      }
    }
    return out;
  }
  bool saw(const fs::path& path) const { return !about(path).empty(); }
  // Whether any event names a path at or below `prefix`.
  bool saw_below(const fs::path& prefix) const {
    for (const auto& e : events()) {
      for (const auto& p : e.paths) {
        if (relative_below(p, prefix.string())) return true;
      }
    }
    return false;
  }

 private:
  // Held for a whole delivery, so its events and errors go in together. Each reader locks
  // separately, so two calls in a row may see different states.
  mutable std::mutex mutex_;
  std::vector<ChangeEvent> events_;
  std::vector<WatchError> errors_;
};

class DebouncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "root";
    outside_ = dir_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  // Overrides the two timings and leaves the other options, such as a replaced add_watch, as the
  // test set them.
  std::unique_ptr<Debouncer> make(DebouncerOptions options = {}) {
    options.quiet_timeout = kQuiet;
    options.tick = kTick;
    auto d = Debouncer::create(collector_.handler(), std::move(options));
    EXPECT_TRUE(d) << (d ? "" : d.error());
    return d ? std::move(*d) : nullptr;
  }

  // A change after everything before it: once it is handed over, whatever
  // was read before it has been handed over too.
  void sync_point(const fs::path& dir) {
    // The number makes each marker a new path. A reused name would already be in the collector and
    // end the wait at once.
    const fs::path marker = dir / ("marker-" + std::to_string(++markers_));
    write_file(marker);
    ASSERT_TRUE(eventually([&] { return collector_.saw(marker); })) << marker;
  }

  quorvane::test::TempDir dir_{"qv-debouncer"};
  fs::path root_;
  fs::path outside_;
  Collector collector_;
  int markers_ = 0;
};

TEST_F(DebouncerTest, ReportsCreateModifyAndDeleteOfAFile) {
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  const fs::path file = root_ / "a.txt";

  struct Step {
    std::function<void()> act;
    EventKind kind;
    EventDetail detail;
  } steps[] = {
      {[&] { write_file(file, "one"); }, EventKind::kCreate, EventDetail::kFile},
      {[&] { write_file(file, "two"); }, EventKind::kModify, EventDetail::kData},
      {[&] { fs::remove(file); }, EventKind::kRemove, EventDetail::kFile},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    // Each step is waited for before the next one starts; closer together, the create and the
    // write would merge into one event, as the next test shows.
    step.act();
    ASSERT_TRUE(eventually([&] { return collector_.about(file).size() > seen; }))
        << to_string(step.kind);
    const ChangeEvent e = collector_.about(file).back();
    EXPECT_EQ(e.kind, step.kind);
    EXPECT_EQ(e.detail, step.detail);
    EXPECT_LE(e.first_seen, e.last_seen);
    seen = collector_.about(file).size();
  }
}

TEST_F(DebouncerTest, MergesTheNotificationsOfOnePathIntoOneEvent) {
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  const fs::path file = root_ / "busy.txt";
  // Created, then written several times, all within one quiet period.
  for (int i = 0; i < 5; ++i) write_file(file, std::string(i + 1, 'x'));
  sync_point(root_);
  const auto events = collector_.about(file);
  ASSERT_EQ(events.size(), 1u);
  // The merged event stays a create: the writes that follow do not turn it into a modify.
  EXPECT_EQ(events[0].kind, EventKind::kCreate);
}

TEST_F(DebouncerTest, FolderCreatedAndWrittenAtOnceIsWatched) {
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  const fs::path sub = root_ / "new";
  fs::create_directories(sub);
  // Inotify tells only what happens after a watch is made. If this write comes before the new
  // folder's watch, no notification for it exists and the file has to be found by looking through
  // the folder.
  write_file(sub / "first.txt");
  // Whether the file came before or after the folder's watch, it is seen.
  ASSERT_TRUE(eventually([&] { return collector_.saw(sub / "first.txt"); }));
  EXPECT_TRUE(collector_.saw(sub));
  // Inotify does not reach into sub-folders, so each folder needs a watch of its own: the root and
  // "new" make two.
  EXPECT_EQ(d->watch_count(), 2u);

  write_file(sub / "later.txt");
  ASSERT_TRUE(eventually([&] { return collector_.saw(sub / "later.txt"); }));
}

TEST_F(DebouncerTest, RenameInOneFolderIsOneEvent) {
  // Made before the watch starts, so that no create events for these paths disturb the counts
  // below.
  fs::create_directories(root_ / "sub");
  write_file(root_ / "a.txt");
  write_file(root_ / "c.txt");
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));

  struct Case {
    fs::path from;
    fs::path to;
  } cases[] = {
      {root_ / "a.txt", root_ / "b.txt"},          // in one folder
      {root_ / "c.txt", root_ / "sub" / "c.txt"},  // into a sub-folder
  };
  for (const auto& c : cases) {
    // The kernel reports a rename as two halves joined by a cookie. In the second case the halves
    // come from two different watches, the root's and the sub-folder's, and must still be paired.
    fs::rename(c.from, c.to);
    sync_point(root_);
    const auto events = collector_.about(c.from);
    ASSERT_EQ(events.size(), 1u) << c.from;
    EXPECT_TRUE(events[0].is_rename());
    EXPECT_EQ(events[0].paths, (std::vector<std::string>{c.from.string(), c.to.string()}));
    EXPECT_EQ(collector_.about(c.to).size(), 1u) << "no separate event for the new path";
  }
}

TEST_F(DebouncerTest, FolderMovedWithinTheTreeKeepsItsWatchesUnderTheNewName) {
  fs::create_directories(root_ / "d1" / "deep");
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  // Three here: the root, d1 and deep.
  const std::size_t watches = d->watch_count();

  // A kernel watch stays with the folder itself and knows no path, so the paths kept for d1 and
  // for deep below it both have to be changed. Otherwise the write would be reported under
  // d1/deep.
  fs::rename(root_ / "d1", root_ / "d2");
  write_file(root_ / "d2" / "deep" / "f.txt");
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_ / "d2" / "deep" / "f.txt"); }));
  EXPECT_FALSE(collector_.saw_below(root_ / "d1" / "deep")) << "a stale path was reported";
  // An equal count means that the moved folders neither lost their watches nor got a second set.
  EXPECT_EQ(d->watch_count(), watches);
}

TEST_F(DebouncerTest, FolderMovedOutLosesItsWatchesAndReportsNothingMore) {
  fs::create_directories(root_ / "gone" / "inner");
  write_file(root_ / "gone" / "inner" / "f.txt");
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  ASSERT_EQ(d->watch_count(), 3u);

  // The kernel keeps watching a folder that has been moved away, so the layer has to drop the
  // watches on "gone" and "inner" itself. The two writes that follow may still be notified and
  // must not be reported under either name.
  fs::rename(root_ / "gone", outside_ / "gone");
  write_file(outside_ / "gone" / "inner" / "f.txt", "changed after the move");
  write_file(outside_ / "gone" / "new.txt");
  // The leaving half of a rename waits a moment for an arriving half, so
  // the report can come after later changes.
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_ / "gone"); }));
  sync_point(root_);

  const auto left = collector_.about(root_ / "gone");
  ASSERT_EQ(left.size(), 1u);
  // With no arriving half the move is told as a name change carrying the old path alone, not as a
  // removal.
  EXPECT_EQ(left[0].kind, EventKind::kModify);
  EXPECT_EQ(left[0].detail, EventDetail::kName);
  EXPECT_EQ(left[0].paths.size(), 1u);
  EXPECT_FALSE(collector_.saw_below(outside_));
  EXPECT_FALSE(collector_.saw_below(root_ / "gone" / "inner")) << "a stale path was reported";
  EXPECT_FALSE(collector_.saw(root_ / "gone" / "new.txt"));
  // Just the root is left of the three.
  EXPECT_EQ(d->watch_count(), 1u);
}

TEST_F(DebouncerTest, FolderMovedInIsWatched) {
  fs::create_directories(outside_ / "incoming" / "inner");
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  fs::rename(outside_ / "incoming", root_ / "incoming");
  // This may land before "inner" has its watch, so a folder moved in needs the same look through
  // its contents as a new one.
  write_file(root_ / "incoming" / "inner" / "f.txt");
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_ / "incoming" / "inner" / "f.txt"); }));
  const auto arrived = collector_.about(root_ / "incoming");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].detail, EventDetail::kName);
  // The root, "incoming" and "inner": the whole moved tree is watched, not its top alone.
  EXPECT_EQ(d->watch_count(), 3u);
}

TEST_F(DebouncerTest, MoveBetweenTwoRootsIsOneRename) {
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  ASSERT_TRUE(d->watch(outside_.string()));
  write_file(root_ / "f.txt");
  // Lets the create be handed over by itself first, so that it cannot be merged with the rename
  // inside one quiet period.
  sync_point(root_);
  fs::rename(root_ / "f.txt", outside_ / "f.txt");
  sync_point(root_);
  // Looks up the new path, because the old one is also named by the earlier create event.
  const auto events = collector_.about(outside_ / "f.txt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].paths,
            (std::vector<std::string>{(root_ / "f.txt").string(), (outside_ / "f.txt").string()}));
}

TEST_F(DebouncerTest, NestedRootsShareWatchesAndEachKeepsItsOwn) {
  fs::create_directories(root_ / "docs" / "deep");
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  ASSERT_TRUE(d->watch((root_ / "docs").string() + "/"));  // a trailing "/" changes nothing
  // The root, docs and deep. The second root lies inside the first and adds no watch, since a
  // folder is watched once however many roots cover it.
  EXPECT_EQ(d->watch_count(), 3u);
  EXPECT_TRUE(d->watch(root_.string())) << "watching a root again is no error";

  write_file(root_ / "docs" / "deep" / "a.txt");
  sync_point(root_);
  EXPECT_EQ(collector_.about(root_ / "docs" / "deep" / "a.txt").size(), 1u)
      << "one event, not one per root";

  // The outer root still owns the inner folders.
  ASSERT_TRUE(d->unwatch((root_ / "docs").string()));
  EXPECT_EQ(d->watch_count(), 3u);
  write_file(root_ / "docs" / "deep" / "b.txt");
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_ / "docs" / "deep" / "b.txt"); }));

  // With the last owner gone, all three watches are released.
  ASSERT_TRUE(d->unwatch(root_.string()));
  EXPECT_EQ(d->watch_count(), 0u);
  EXPECT_FALSE(d->unwatch(root_.string())) << "not watched any more";
}

TEST_F(DebouncerTest, DeletedRootIsReportedAndCanBeWatchedAgain) {
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  // Deleting the root brings both an error naming it, so the owner knows that the watch is lost,
  // and an ordinary remove event. They are waited for separately, as nothing here fixes their
  // order.
  fs::remove_all(root_);
  ASSERT_TRUE(eventually([&] { return !collector_.errors().empty(); }));
  const WatchError lost = collector_.errors().front();
  EXPECT_EQ(lost.kind, WatchErrorKind::kOther);
  EXPECT_EQ(lost.roots, std::vector<std::string>{root_.string()});
  EXPECT_NE(lost.message.find("deleted"), std::string::npos);
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_); }));
  EXPECT_EQ(collector_.about(root_).back().kind, EventKind::kRemove);

  fs::create_directories(root_);
  // Watching a root that is still held succeeds too, so this result alone proves little. The event
  // for back.txt shows that the lost root was forgotten and a new watch made.
  ASSERT_TRUE(d->watch(root_.string()));
  write_file(root_ / "back.txt");
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_ / "back.txt"); }));
}

TEST_F(DebouncerTest, RootThatIsNoFolderCannotBeWatched) {
  write_file(root_ / "plain.txt");
  auto d = make();
  auto failed = d->watch((root_ / "plain.txt").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, WatchErrorKind::kOther);
  EXPECT_FALSE(failed.error().message.empty());
  // A refused root leaves no record behind.
  EXPECT_FALSE(d->is_watching((root_ / "plain.txt").string()));
}

// inotify_add_watch that reports the per-user limit after `allowed` watches.
AddWatchFn limited_add_watch(std::shared_ptr<std::atomic<int>> allowed) {
  return [allowed](int fd, const std::string& path, std::uint32_t mask) {
    // fetch_sub returns the value before the subtraction: with 2 allowed, the calls see 2 and 1
    // and pass, and the third sees 0 and is refused. Errors go back as negative errno values,
    // unlike the -1 of the real call.
    if (allowed->fetch_sub(1) <= 0) return -ENOSPC;
    const int wd = inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
  };
}

TEST_F(DebouncerTest, WatchLimitDuringAWatchLeavesTheRootUnwatched) {
  // The root and its three sub-folders need four watches, so an allowance of two runs out halfway
  // through.
  for (const char* sub : {"a", "b", "c"}) fs::create_directories(root_ / sub);
  DebouncerOptions options;
  options.add_watch = limited_add_watch(std::make_shared<std::atomic<int>>(2));
  auto d = make(std::move(options));

  auto failed = d->watch(root_.string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, WatchErrorKind::kWatchLimit);
  EXPECT_NE(failed.error().message.find("fs.inotify.max_user_watches"), std::string::npos);
  // A watch is all or nothing: a root that is only partly covered would miss changes without
  // anyone knowing.
  EXPECT_EQ(d->watch_count(), 0u) << "the watches already made are given back";
  EXPECT_FALSE(d->is_watching(root_.string()));
}

TEST_F(DebouncerTest, WatchLimitForNewFoldersIsDeliveredOncePerRoot) {
  // Just enough for the root itself, so every folder made later is refused.
  auto allowed = std::make_shared<std::atomic<int>>(1);
  DebouncerOptions options;
  options.add_watch = limited_add_watch(allowed);
  auto d = make(std::move(options));
  ASSERT_TRUE(d->watch(root_.string()));

  fs::create_directories(root_ / "n1");
  fs::create_directories(root_ / "n2");
  // The event for n2 comes from the root's watch, so it arrives although n2 itself could not be
  // watched.
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_ / "n2"); }));
  sync_point(root_);
  const auto errors = collector_.errors();
  // Both folders hit the limit, but the root they share is reported once.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, WatchErrorKind::kWatchLimit);
  EXPECT_EQ(errors[0].roots, std::vector<std::string>{root_.string()});
  EXPECT_EQ(d->watch_count(), 1u);
}

TEST_F(DebouncerTest, StampsAreTakenWhenRead) {
  auto d = make();
  ASSERT_TRUE(d->watch(root_.string()));
  // Taken before the write and again after the handover, so that the event's two stamps must lie
  // between these readings.
  const auto before = SteadyClock::now();
  write_file(root_ / "s.txt");
  ASSERT_TRUE(eventually([&] { return collector_.saw(root_ / "s.txt"); }));
  const auto handed_over = SteadyClock::now();
  const ChangeEvent e = collector_.about(root_ / "s.txt").front();
  EXPECT_GE(e.first_seen, before);
  EXPECT_LE(e.last_seen, handed_over);
}

}  // namespace
}  // namespace quorvane::watcher
