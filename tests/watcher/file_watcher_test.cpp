// The FileWatcher over real folders and a real store, with short merge
// timings: what gets watched, debounces and their countdowns, the pair's own
// batches, the settings listener and the watch limit.

#include "watcher/file_watcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "watcher_test_util.h"

namespace quorvane::watcher {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using test::eventually;
using test::write_file;

// Drives a FileWatcher over real folders and a real store and judges it by what it leaves behind:
// activity rows, countdowns, runs started and notifications sent. A change goes from inotify
// through the debouncer to the watcher, which writes an activity row for the pair and arms the
// pair's debounce; when that runs out, a run starts if the pair is still active and followed. Some
// tests leave out the file system and pass a Delivery to handle_events() directly. To show that
// something did not happen, they wait for a later marker or control change first.
constexpr milliseconds kQuiet{100};
constexpr milliseconds kTick{100};

class FileWatcherTest : public test::WatcherFixture {
 protected:
  std::shared_ptr<FileWatcher> make(FileWatcherOptions options = {}) {
    return make_watcher(kQuiet, kTick, std::move(options));
  }

  // Compares the whole detail, which is the changed path relative to the pair's own. A row without
  // a detail matches nothing, not even the empty text.
  bool has_row(const std::string& pair_id, std::string_view detail) {
    for (const auto& a : activity(pair_id)) {
      if (a.detail == detail) return true;
    }
    return false;
  }
  // A write in a second pair's folder: once its row exists, every change
  // read before it has been handled.
  void sync_point(const std::string& pair_id, const fs::path& dir) {
    // A new name each time, since the row of an earlier marker would end the wait at once. Using
    // another pair keeps the marker out of the rows and debounce of the pair under test.
    const std::string name = "marker-" + std::to_string(++markers_) + ".txt";
    write_file(dir / name);
    ASSERT_TRUE(eventually([&] { return has_row(pair_id, name); })) << name;
  }

  int markers_ = 0;
};

TEST_F(FileWatcherTest, FollowsChangesOfAWatchedFolder) {
  const fs::path docs = mkdir("docs");
  auto watcher = make();
  ASSERT_TRUE(watcher->watch("p1", docs.string()));
  // Keyed by path, with the pair's id as the value.
  EXPECT_EQ(watcher->watched_pairs(), (std::map<std::string, std::string>{{docs.string(), "p1"}}));

  struct Step {
    std::function<void()> act;
    const char* title;
  } steps[] = {
      {[&] { write_file(docs / "a.txt", "1"); }, "Local file created"},
      {[&] { write_file(docs / "a.txt", "22"); }, "Local file updated"},
      {[&] { fs::remove(docs / "a.txt"); }, "Local file deleted"},
  };
  std::size_t seen = 0;
  for (const auto& step : steps) {
    // Waiting for each step's row keeps the three changes from merging within one quiet period.
    step.act();
    ASSERT_TRUE(eventually([&] { return activity("p1").size() > seen; })) << step.title;
    seen = activity("p1").size();
    EXPECT_EQ(activity("p1").back().title, step.title);
    EXPECT_EQ(activity("p1").back().detail, "a.txt");
    EXPECT_EQ(activity("p1").back().level, "info");
  }
}

TEST_F(FileWatcherTest, TargetIsTheFolderTheFileOrTheMissingFolderLivesIn) {
  auto watcher = make();
  // A folder that does not exist yet is followed from its parent.
  const fs::path fresh = root_ / "New";
  // The parent is watched in place of the missing folder, yet the row's detail is still relative
  // to "New", not to the parent.
  ASSERT_TRUE(watcher->watch("new", fresh.string()));
  fs::create_directories(fresh);
  write_file(fresh / "a.txt");
  ASSERT_TRUE(eventually([&] { return has_row("new", "a.txt"); }));

  // Only one level is tried.
  const fs::path deeper = root_ / "Missing" / "New";
  auto failed = watcher->watch("deeper", deeper.string());
  ASSERT_FALSE(failed);
  // The message names the pair's own path, not the parent that was looked for.
  EXPECT_EQ(failed.error(), "Path (or parent) does not exist: " + deeper.string());
  EXPECT_EQ(watcher->watched_pairs().count(deeper.string()), 0u);

  // Unwatching what is not watched is no error.
  EXPECT_TRUE(watcher->unwatch(deeper.string()));
}

// A pair whose folder (and its parent) the first sync creates is watched
// once that folder exists, without a restart; one unwatched meanwhile is not.
TEST_F(FileWatcherTest, AFolderMadeAfterMappingIsWatchedOnceItExists) {
  auto watcher = make();
  const fs::path deeper = root_ / "Sync" / "Docs";
  const fs::path dropped = root_ / "Gone" / "Docs";
  // The call fails, but the pair is remembered as pending, which is what watch_pending() works
  // from later.
  ASSERT_FALSE(watcher->watch("p1", deeper.string()));
  ASSERT_FALSE(watcher->watch("p2", dropped.string()));
  // Unwatching also takes a pair off the pending ones, though it was never watched.
  ASSERT_TRUE(watcher->unwatch(dropped.string()));

  // With both folders still missing this changes nothing, and p1 stays pending for the next call.
  watcher->watch_pending();
  EXPECT_TRUE(watcher->watched_pairs().empty());

  fs::create_directories(deeper);
  // The dropped folder is made as well, so its absence from the watched pairs comes from the
  // unwatch and not from a missing folder.
  fs::create_directories(dropped);
  watcher->watch_pending();
  EXPECT_EQ(watcher->watched_pairs(),
            (std::map<std::string, std::string>{{deeper.string(), "p1"}}));
  write_file(deeper / "a.txt", "1");
  ASSERT_TRUE(eventually([&] { return has_row("p1", "a.txt"); }));
}

TEST_F(FileWatcherTest, APairReachedThroughALinkIsReportedUnderItsOwnPath) {
  const fs::path real = mkdir("real");
  const fs::path link = root_ / "link";
  fs::create_directory_symlink(real, link);
  auto watcher = make();
  ASSERT_TRUE(watcher->watch("p1", link.string()));
  // Written by its real path while the pair knows the link. Both lead to the same folder, so the
  // watch made through the link sees it.
  write_file(real / "a.txt");
  // Matched against the pair's path as stored, not the resolved one.
  ASSERT_TRUE(eventually([&] { return has_row("p1", "a.txt"); }));
}

TEST_F(FileWatcherTest, SingleFilePairsInOneFolderShareItsWatch) {
  const fs::path folder = mkdir("files");
  write_file(folder / "one.txt");
  write_file(folder / "two.txt");
  auto watcher = make();
  ASSERT_TRUE(watcher->watch("one", (folder / "one.txt").string()));
  ASSERT_TRUE(watcher->watch("two", (folder / "two.txt").string()));
  // Each file's target is the folder it lives in, so the second pair joins the watch made for the
  // first.
  EXPECT_EQ(watcher->watch_count(), 1u);

  // The pair's own file is its root: the detail is empty.
  write_file(folder / "one.txt", "changed");
  ASSERT_TRUE(eventually([&] { return has_row("one", ""); }));

  // A target is let go with its last pair: after this call "two" still holds the folder, and the
  // count falls to 0 when that pair leaves as well.
  ASSERT_TRUE(watcher->unwatch((folder / "one.txt").string()));
  EXPECT_EQ(watcher->watch_count(), 1u) << "still watched for the other pair";
  write_file(folder / "two.txt", "changed");
  ASSERT_TRUE(eventually([&] { return has_row("two", ""); }));

  ASSERT_TRUE(watcher->unwatch((folder / "two.txt").string()));
  EXPECT_EQ(watcher->watch_count(), 0u);
}

TEST_F(FileWatcherTest, WatchingAPathAgainMovesItToItsNewTarget) {
  const fs::path later = root_ / "later";
  auto watcher = make();
  // Missing: followed from the tree it will appear in.
  ASSERT_TRUE(watcher->watch("p1", later.string()));
  fs::create_directories(later);
  // Two watches: the parent, which is the pair's target so far, and the new folder found below it.
  // Waiting for both makes sure that the next call starts from this state.
  ASSERT_TRUE(eventually([&] { return watcher->watch_count() == 2; }));

  // Now it exists: it becomes its own target and the tree is let go.
  ASSERT_TRUE(watcher->watch("p1", later.string()));
  // The parent's watch is gone and the folder's own remains; without letting the old target go the
  // count would stay at 2.
  EXPECT_EQ(watcher->watch_count(), 1u);
  EXPECT_EQ(watcher->watched_pairs(), (std::map<std::string, std::string>{{later.string(), "p1"}}));
  write_file(later / "a.txt");
  ASSERT_TRUE(eventually([&] { return has_row("p1", "a.txt"); }));
}

TEST_F(FileWatcherTest, ABurstOfChangesStartsOneRun) {
  set_setting("watcherDebounceSecs", "1");
  const fs::path docs = mkdir("docs");
  // A run needs the pair in the store. Tests that look at activity alone do without this row.
  insert_pair("p1", docs.string());
  auto watcher = make();
  ASSERT_TRUE(watcher->watch("p1", docs.string()));
  for (int d = 0; d < 3; ++d) {
    fs::create_directories(docs / ("d" + std::to_string(d)));
    for (int f = 0; f < 10; ++f) {
      write_file(docs / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"));
    }
  }
  ASSERT_TRUE(eventually([&] { return runs_.count_for("p1") >= 1; }));
  // With no debounce left, no second run can be waiting to start, so the exact count that follows
  // means something.
  ASSERT_TRUE(eventually([&] { return watcher->debounce_deadlines().empty(); }));
  EXPECT_EQ(runs_.count_for("p1"), 1u);
  EXPECT_EQ(runs_.calls().front().path, std::nullopt) << "many paths: the whole pair";
  // One row for each path: 3 folders and 3 × 10 files make 33, however many notifications each
  // file caused.
  EXPECT_EQ(activity("p1").size(), 33u);
}

TEST_F(FileWatcherTest, CountdownReadsOneSecondLessRightAfterArming) {
  const fs::path docs = mkdir("docs");
  auto watcher = make();
  ASSERT_EQ(watcher->debounce_secs(), kDefaultDebounceSecs);
  ASSERT_TRUE(watcher->watch("p1", docs.string()));
  EXPECT_TRUE(watcher->debounce_countdowns().empty());
  write_file(docs / "a.txt");
  ASSERT_TRUE(eventually([&] { return !watcher->debounce_countdowns().empty(); }));
  // The countdown gives whole seconds, rounded down: moments after arming, the default of 40 s has
  // a little under 40 left and reads 39.
  EXPECT_EQ(watcher->debounce_countdowns(), (std::map<std::string, std::uint64_t>{{"p1", 39}}));
  EXPECT_EQ(watcher->debounce_deadlines().size(), 1u);
  EXPECT_TRUE(runs_.calls().empty());
}

TEST_F(FileWatcherTest, PausedDeletedOrUnwatchedPairsDebounceEndsWithoutARun) {
  // Short enough to run out within the test, yet long enough for each change below to be made
  // while the debounce is still armed.
  set_setting("watcherDebounceSecs", "1");
  auto watcher = make_quiet_watcher();
  struct Case {
    const char* pair;
    std::function<void(const std::string& path)> change;
  } cases[] = {
      {"paused",
       [&](const std::string&) {
         db::SyncPairUpdate update;
         update.is_active = false;
         ASSERT_TRUE(db_->update_sync_pair("paused", update));
       }},
      {"deleted", [&](const std::string&) { ASSERT_TRUE(db_->delete_sync_pair("deleted")); }},
      {"unwatched", [&](const std::string& path) { ASSERT_TRUE(watcher->unwatch(path)); }},
  };
  for (const auto& c : cases) {
    const fs::path dir = mkdir(c.pair);
    insert_pair(c.pair, dir.string());
    ASSERT_TRUE(watcher->watch(c.pair, dir.string()));
    // Handed over directly, so the debounce is already armed when the call returns and its
    // countdown can be checked without waiting.
    watcher->handle_events(Delivery{{ChangeEvent{EventKind::kCreate,
                                                 EventDetail::kFile,
                                                 {(dir / "a.txt").string()},
                                                 SteadyClock::now(),
                                                 SteadyClock::now()}},
                                    {}});
    ASSERT_EQ(watcher->debounce_countdowns().count(c.pair), 1u);
    // Made after arming, so it is the state at the end of the debounce that decides, not the state
    // when the change came in.
    c.change(dir.string());
  }
  // The debounces were claimed when they ran out...
  ASSERT_TRUE(eventually([&] { return watcher->debounce_deadlines().empty(); }));
  // ...and a pair armed after them, still followed, gets its run.
  const fs::path control = mkdir("control");
  insert_pair("control", control.string());
  ASSERT_TRUE(watcher->watch("control", control.string()));
  watcher->handle_events(Delivery{{ChangeEvent{EventKind::kCreate,
                                               EventDetail::kFile,
                                               {(control / "a.txt").string()},
                                               SteadyClock::now(),
                                               SteadyClock::now()}},
                                  {}});
  // The control pair was armed last, so by the time its run is counted, a run for one of the
  // earlier three would have been counted too.
  ASSERT_TRUE(eventually([&] { return runs_.count_for("control") == 1; }));
  for (const auto& c : cases) EXPECT_EQ(runs_.count_for(c.pair), 0u) << c.pair;
}

TEST_F(FileWatcherTest, SettingsChangesApplyToLaterArmings) {
  const fs::path docs = mkdir("docs");
  auto watcher = make_quiet_watcher();
  ASSERT_TRUE(watcher->watch("p1", docs.string()));
  const auto arm = [&](const char* name) {
    watcher->handle_events(Delivery{{ChangeEvent{EventKind::kCreate,
                                                 EventDetail::kFile,
                                                 {(docs / name).string()},
                                                 SteadyClock::now(),
                                                 SteadyClock::now()}},
                                    {}});
  };
  arm("a.txt");
  // Kept as a point in time and not as seconds left, so that it can be compared exactly after the
  // setting has changed.
  const SteadyTime first_deadline = watcher->debounce_deadlines().at("p1");

  set_setting("watcherDebounceSecs", "15");
  set_setting("syncIgnorePatterns", "*.md");
  // The store is written first, because the listener reads the values from there. It does so
  // before emit() returns, which is why the checks below need no polling.
  ASSERT_TRUE(app_->emit("settings:changed", nlohmann::json{{"key", "watcherDebounceSecs"}}));
  EXPECT_EQ(watcher->debounce_secs(), 15);
  EXPECT_EQ(watcher->debounce_deadlines().at("p1"), first_deadline) << "armed before: unchanged";
  EXPECT_TRUE(watcher->is_ignored("notes/a.md"));
  // The stored list takes the place of the built-in one and is not added to it, so debug.log is no
  // longer ignored.
  EXPECT_FALSE(watcher->is_ignored("debug.log"));

  arm("b.txt");
  // A new change arms the pair again with the new 15 s, even though this ends earlier than the old
  // deadline would have; just under 15 s left reads 14.
  EXPECT_EQ(watcher->debounce_countdowns().at("p1"), 14u);

  // A reset leaves the key missing: the debounce stays, the built-in
  // ignore list comes back.
  ASSERT_TRUE(db_->reset_settings());
  // The empty payload shows that the settings are read again without the event naming a key.
  ASSERT_TRUE(app_->emit("settings:changed", nlohmann::json::object()));
  EXPECT_EQ(watcher->debounce_secs(), 15);
  EXPECT_TRUE(watcher->is_ignored("debug.log"));
  EXPECT_FALSE(watcher->is_ignored("notes/a.md"));

  // A value that is no number is ignored, an out-of-range one is held to range.
  set_setting("watcherDebounceSecs", "soon");
  ASSERT_TRUE(app_->emit("settings:changed", nlohmann::json::object()));
  EXPECT_EQ(watcher->debounce_secs(), 15);
  set_setting("watcherDebounceSecs", "-3");
  ASSERT_TRUE(app_->emit("settings:changed", nlohmann::json::object()));
  // Here -3 is a number below the range, so it becomes 0, while "soon" above left the 15 as it
  // was.
  EXPECT_EQ(watcher->debounce_secs(), 0);
}

TEST_F(FileWatcherTest, TheBatchsOwnWritesDoNotComeBackAfterItEnds) {
  const fs::path docs = mkdir("docs");
  const fs::path other = mkdir("other");
  FileWatcherOptions options;
  // Much shorter than the 300 ms quiet time below, so the batch's writes are handed over after the
  // tail has passed. They can be left out only if a change is judged by when it was read, not by
  // when it was delivered.
  options.suppression_tail = milliseconds(50);
  // Long enough for the batch below to end before its writes are handed over.
  auto watcher = make_watcher(milliseconds(300), kTick, std::move(options));
  ASSERT_TRUE(watcher->watch("p1", docs.string()));
  ASSERT_TRUE(watcher->watch("p2", other.string()));

  // Two batches of the pair overlap; the first ends while the second writes.
  watcher->suppress("p1");
  // Suppression is counted: two calls make 2, the first unsuppress leaves 1, so the second
  // download is still covered, and the last one brings it to 0.
  watcher->suppress("p1");
  write_file(docs / "downloaded-1.txt");
  watcher->unsuppress("p1");
  write_file(docs / "downloaded-2.txt");
  watcher->unsuppress("p1");
  // Waits until everything read before the marker has been handled; without this the empty result
  // could just mean that the writes were still held back.
  sync_point("p2", other);
  EXPECT_TRUE(activity("p1").empty());
  EXPECT_TRUE(watcher->debounce_countdowns().count("p1") == 0);

  // The user's own change after the batches is followed.
  std::this_thread::sleep_for(milliseconds(100));  // past the 50 ms tail
  write_file(docs / "edited.txt");
  ASSERT_TRUE(eventually([&] { return has_row("p1", "edited.txt"); }));
  // One row for the edit alone, so the two downloads have not turned up late either.
  EXPECT_EQ(activity("p1").size(), 1u);
}

// inotify_add_watch that reports the per-user limit once `allowed` is used up.
AddWatchFn limited_add_watch(std::shared_ptr<std::atomic<int>> allowed) {
  return [allowed](int fd, const std::string& path, std::uint32_t mask) {
    // The counter goes on falling below zero with each refused call, so a test sets a new
    // allowance with store() instead of adding to it.
    if (allowed->fetch_sub(1) <= 0) return -ENOSPC;
    const int wd = inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
  };
}

TEST_F(FileWatcherTest, WatchLimitIsToldOnceAndThePairStaysForTheScheduler) {
  const fs::path docs = mkdir("docs");
  // With this sub-folder the pair needs two watches, one more than the limit allows.
  mkdir("docs/a");
  insert_pair("p1", docs.string());
  auto allowed = std::make_shared<std::atomic<int>>(1);
  FileWatcherOptions options;
  options.debouncer.add_watch = limited_add_watch(allowed);
  auto watcher = make(std::move(options));

  for (int attempt = 0; attempt < 2; ++attempt) {
    // The first attempt leaves the counter at -1. Setting it back to 1 makes the second attempt
    // fail at the same place, on the sub-folder and not on the root.
    allowed->store(1);
    auto failed = watcher->watch("p1", docs.string());
    ASSERT_FALSE(failed);
    // rfind with position 0 looks at the start alone, so this tests that the message begins with
    // the given text.
    EXPECT_EQ(failed.error().rfind("Failed to watch path " + docs.string() + ": ", 0), 0u)
        << failed.error();
    EXPECT_NE(failed.error().find("fs.inotify.max_user_watches"), std::string::npos);
  }
  EXPECT_TRUE(watcher->watched_pairs().empty());
  EXPECT_EQ(watcher->watch_count(), 0u);

  // Asks for the "sync" category, which keeps the rows about files out of the count.
  const auto told = activity("p1", "sync");
  ASSERT_EQ(told.size(), 1u) << "told once, not at every attempt";
  EXPECT_EQ(told[0].title, "File changes not followed");
  EXPECT_EQ(told[0].level, "warning");
  // The account is looked up from the stored pair, since watch() is given just the pair's id and
  // path.
  EXPECT_EQ(told[0].account_id, "acc-1");
  EXPECT_NE(told[0].detail->find("still syncs on its schedule"), std::string::npos);
  const auto sent = notes_.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].key, "notifyOnSyncError");
  EXPECT_EQ(sent[0].channel, "both");
  EXPECT_EQ(sent[0].title, "File changes not followed");

  // The pair itself is untouched: still active for the scheduler.
  auto pair = db_->get_sync_pair("p1");
  // The first test is that the query worked, the second that it found a pair.
  ASSERT_TRUE(pair && *pair);
  EXPECT_TRUE((*pair)->is_active);

  // Watched once the limit allows; a later folder over the limit is told again.
  allowed->store(100);
  // A successful watch also clears the memory of having told about the limit, so the failure below
  // is told again.
  ASSERT_TRUE(watcher->watch("p1", docs.string()));
  // From here every new folder is refused, while the watches already made go on working.
  allowed->store(0);
  fs::create_directories(docs / "new1");
  fs::create_directories(docs / "new2");
  // Two folders are refused but one row is added, which together with the row from the failed
  // attempts makes two.
  ASSERT_TRUE(eventually([&] { return activity("p1", "sync").size() == 2; }));
  EXPECT_NE(activity("p1", "sync").back().detail->find("new folders under " + docs.string()),
            std::string::npos);
  // Changes in the folders that are watched still count.
  ASSERT_TRUE(eventually([&] { return has_row("p1", "new2"); }));
  EXPECT_EQ(notes_.sent().size(), 2u);
}

TEST_F(FileWatcherTest, WatchFailureNamesTheTargetAndTheReason) {
  const fs::path docs = mkdir("docs");
  FileWatcherOptions options;
  // Refuses the very first watch with an error other than the limit, to tell the two kinds of
  // failure apart.
  options.debouncer.add_watch = [](int, const std::string&, std::uint32_t) { return -EACCES; };
  auto watcher = make(std::move(options));
  auto failed = watcher->watch("p1", docs.string());
  ASSERT_FALSE(failed);
  // The reason is the system's own text for EACCES.
  EXPECT_EQ(failed.error(), "Failed to watch path " + docs.string() + ": Permission denied");
  EXPECT_TRUE(activity("p1", "sync").empty()) << "only the watch limit is reported as activity";
}

TEST_F(FileWatcherTest, StartUpWatchesEveryActivePairAndSkipsTheRest) {
  const fs::path a = mkdir("a");
  const fs::path b = mkdir("b");
  insert_pair("active", a.string());
  insert_pair("paused", b.string());
  // Neither x nor x/y exists, so following it from the parent fails too, and the other pairs must
  // be watched all the same.
  insert_pair("missing", (root_ / "x" / "y").string());  // logged, not fatal
  db::SyncPairUpdate update;
  update.is_active = false;
  // Paused in the store before start-up, as watch_active_pairs() chooses by what is stored. The
  // folder b exists, so being inactive is the one reason to skip it.
  ASSERT_TRUE(db_->update_sync_pair("paused", update));
  auto watcher = make_quiet_watcher();
  watch_active_pairs(*watcher, *db_);
  EXPECT_EQ(watcher->watched_pairs(), (std::map<std::string, std::string>{{a.string(), "active"}}));
}

}  // namespace
}  // namespace quorvane::watcher
