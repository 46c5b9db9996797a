// The watcher's handling of deliveries built by hand, against a real store:
// which changes are written to the activity log, under which title, for
// which pair, and which arm a debounce.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "watcher/file_watcher.h"
#include "watcher_test_util.h"

namespace quorvane::watcher {
namespace {

namespace fs = std::filesystem;
using test::eventually;

// The single time given becomes both the first and the last reading of the change. A test that
// needs the two to differ has to build its ChangeEvent directly.
ChangeEvent event(EventKind kind, EventDetail detail, std::vector<std::string> paths,
                  SteadyTime seen = SteadyClock::now()) {
  return ChangeEvent{kind, detail, std::move(paths), seen, seen};
}

ChangeEvent created(const fs::path& path) {
  return event(EventKind::kCreate, EventDetail::kFile, {path.string()});
}

// A rename is one event holding both paths, the old one first. A kName change with a single path
// is a different case: the title table below expects "Local item changed" for it.
ChangeEvent renamed(const fs::path& from, const fs::path& to) {
  return event(EventKind::kModify, EventDetail::kName, {from.string(), to.string()});
}

class HandleEventsTest : public test::WatcherFixture {
 protected:
  // The base set-up has to run first because it prepares what mkdir() builds on. Only the folder
  // is made here; it becomes a pair when a test calls watch().
  void SetUp() override {
    WatcherFixture::SetUp();
    pair_dir_ = mkdir("pair");
  }

  // Each call is a delivery of its own with one event and no errors. The tests read the activity
  // rows straight afterwards without waiting, so they rely on handle_events() having written them
  // before it returns.
  void feed(FileWatcher& watcher, ChangeEvent e) { watcher.handle_events(Delivery{{e}, {}}); }

  // The rows written for a pair, as (title, detail).
  std::vector<std::pair<std::string, std::string>> rows(const std::string& pair_id) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : activity(pair_id)) out.emplace_back(a.title, a.detail.value_or("<none>"));
    return out;
  }

  fs::path pair_dir_;
};

TEST_F(HandleEventsTest, FiltersDropClutterMetadataLinksAndIgnoredPathsInOrder) {
  auto watcher = make_quiet_watcher();
  ASSERT_TRUE(watcher->watch("p1", pair_dir_.string()));
  // The link has to exist on disk, since nothing in the bare path tells that it is one. The other
  // paths fed below are never created, which shows that a change is reported without its file
  // being there.
  fs::create_symlink(root_, pair_dir_ / "link");
  mkdir("elsewhere");

  struct Case {
    fs::path path;
    bool written;
  } cases[] = {
      {pair_dir_ / "a.txt", true},
      {pair_dir_ / "Thumbs.db", false},
      {pair_dir_ / "desktop.ini", false},
      {pair_dir_ / "~$report.docx", false},
      {pair_dir_ / ".hidden", false},
      {pair_dir_ / "sub" / ".DS_Store", false},
      {pair_dir_ / "notes" / ".git" / "index", false},
      {pair_dir_ / "link", false},                   // a symbolic link
      {pair_dir_ / "node_modules" / "a.js", false},  // the built-in ignore rules
      {pair_dir_ / "Desktop.ini", false},            // passes the name filter, then ignored
      {root_ / "elsewhere" / "a.txt", false},        // under no pair
      {pair_dir_ / "src" / "main.rs", true},
      {pair_dir_ / "gone.txt", true},  // already deleted: still reported
  };
  // All cases go through the same watcher, so the rows pile up in feeding order and the comparison
  // below checks the order as well as the content.
  for (const auto& c : cases) feed(*watcher, created(c.path));

  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    if (c.written) {
      // The detail is the path relative to the pair's folder with forward slashes, so src/main.rs
      // inside the pair gives "src/main.rs".
      expected.emplace_back("Local file created", fs::relative(c.path, pair_dir_).generic_string());
    }
  }
  EXPECT_EQ(rows("p1"), expected);
  EXPECT_EQ(activity().size(), expected.size()) << "nothing for paths outside every pair";

  // With the ignore rules off only the fixed filters remain.
  set_setting("syncIgnoreEnabled", "false");
  // The event follows the stored setting, so that a listener reading the store again finds the new
  // value.
  ASSERT_TRUE(app_->emit("settings:changed", nlohmann::json{{"key", "syncIgnoreEnabled"}}));
  // Of these three, two get through: Desktop.ini and node_modules were held back by the ignore
  // rules alone, while Thumbs.db is still stopped by the name filter.
  feed(*watcher, created(pair_dir_ / "Desktop.ini"));
  feed(*watcher, created(pair_dir_ / "node_modules" / "b.js"));
  feed(*watcher, created(pair_dir_ / "Thumbs.db"));
  const auto after = rows("p1");
  // This must be an ASSERT, because the lines below index from the end. Three rows came from the
  // table, so there are five now and the new ones sit at positions 3 and 4.
  ASSERT_EQ(after.size(), expected.size() + 2);
  EXPECT_EQ(after[after.size() - 2].second, "Desktop.ini");
  EXPECT_EQ(after.back().second, "node_modules/b.js");
}

TEST_F(HandleEventsTest, TitlesFollowTheKindOfChange) {
  auto watcher = make_quiet_watcher();
  ASSERT_TRUE(watcher->watch("p1", pair_dir_.string()));
  struct Case {
    EventKind kind;
    EventDetail detail;
    const char* title;  // nullptr: nothing written
  } cases[] = {
      {EventKind::kCreate, EventDetail::kFile, "Local file created"},
      {EventKind::kCreate, EventDetail::kFolder, "Local folder created"},
      {EventKind::kCreate, EventDetail::kOther, "Local item created"},
      {EventKind::kCreate, EventDetail::kAny, "Local item created"},
      {EventKind::kModify, EventDetail::kData, "Local file updated"},
      {EventKind::kModify, EventDetail::kMetadata, "Local item updated"},
      {EventKind::kModify, EventDetail::kName, "Local item changed"},  // one path only
      {EventKind::kModify, EventDetail::kOther, "Local item changed"},
      {EventKind::kModify, EventDetail::kAny, "Local item changed"},
      {EventKind::kRemove, EventDetail::kFile, "Local file deleted"},
      {EventKind::kRemove, EventDetail::kFolder, "Local folder deleted"},
      {EventKind::kRemove, EventDetail::kAny, "Local item deleted"},
      {EventKind::kOther, EventDetail::kAny, "Local item changed"},
      {EventKind::kAny, EventDetail::kAny, nullptr},
      {EventKind::kAccess, EventDetail::kAny, nullptr},
  };
  std::vector<std::pair<std::string, std::string>> expected;
  int n = 0;
  for (const auto& c : cases) {
    // The counter also advances for cases that write nothing, so each name belongs to one case. A
    // wrongly written row for the kAny or kAccess case would show up as item13 or item14.
    const std::string name = "item" + std::to_string(n++);
    feed(*watcher, event(c.kind, c.detail, {(pair_dir_ / name).string()}));
    if (c.title != nullptr) expected.emplace_back(c.title, name);
  }
  EXPECT_EQ(rows("p1"), expected);
  // Every accepted change armed the pair's one debounce.
  EXPECT_EQ(watcher->debounce_countdowns().size(), 1u);
}

// The table fixes three choices. The same parent folder gives "renamed" and another one "moved";
// an extension on either end gives "file" instead of "item", and the leading dot of .hidden does
// not count as one; a rename with only one end in the pair becomes a deletion or a creation at
// that end.
TEST_F(HandleEventsTest, RenamesAreNamedByWhereTheirEndsLie) {
  auto watcher = make_quiet_watcher();
  ASSERT_TRUE(watcher->watch("p1", pair_dir_.string()));
  // A folder watched for another reason: a single-file pair elsewhere.
  const fs::path other = mkdir("other");
  // The file is written before watch() so that the pair's path already names a file, not a folder
  // or nothing.
  test::write_file(other / "single.txt");
  ASSERT_TRUE(watcher->watch("single", (other / "single.txt").string()));

  struct Case {
    fs::path from;
    fs::path to;
    const char* title;  // nullptr: dropped
    const char* detail;
  } cases[] = {
      {pair_dir_ / "a.txt", pair_dir_ / "b.txt", "Local file renamed", "from: a.txt\nto: b.txt"},
      {pair_dir_ / "c.txt", pair_dir_ / "sub" / "c.txt", "Local file moved",
       "from: c.txt\nto: sub/c.txt"},
      {pair_dir_ / "README", pair_dir_ / "README2", "Local item renamed",
       "from: README\nto: README2"},
      {pair_dir_ / "notes", pair_dir_ / "notes.md", "Local file renamed",
       "from: notes\nto: notes.md"},
      {pair_dir_ / "draft.md", pair_dir_ / "draft", "Local file renamed",
       "from: draft.md\nto: draft"},
      {pair_dir_ / ".hidden", pair_dir_ / ".hidden2", "Local item renamed",
       "from: .hidden\nto: .hidden2"},  // the name filters do not apply to renames
      {pair_dir_ / "d.txt", other / "d.txt", "Local file deleted", "d.txt"},
      {other / "e.txt", pair_dir_ / "e.txt", "Local file created", "e.txt"},
      {pair_dir_ / "x.tmp", pair_dir_ / "y.tmp", nullptr, nullptr},  // both ends ignored
      {pair_dir_ / "z.tmp", pair_dir_ / "z.txt", "Local file renamed",
       "from: z.tmp\nto: z.txt"},  // one end ignored is enough to report
      {pair_dir_ / "cache.tmp", other / "cache.tmp", nullptr, nullptr},  // left, and ignored
      {root_ / "nowhere" / "a.txt", root_ / "nowhere" / "b.txt", nullptr, nullptr},
  };
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    feed(*watcher, renamed(c.from, c.to));
    if (c.title != nullptr) expected.emplace_back(c.title, c.detail);
  }
  EXPECT_EQ(rows("p1"), expected);
  // d.txt arrives in this pair's folder and e.txt leaves it, yet the pair covers single.txt alone
  // and must get no row for either.
  EXPECT_TRUE(rows("single").empty());
}

TEST_F(HandleEventsTest, MoveBetweenTwoPairsIsReportedToBoth) {
  auto watcher = make_quiet_watcher();
  const fs::path a = mkdir("a");
  const fs::path b = mkdir("b");
  ASSERT_TRUE(watcher->watch("pa", a.string()));
  ASSERT_TRUE(watcher->watch("pb", b.string()));
  // One event has to produce two rows. Each pair sees its own end of the move, with the path
  // relative to its own folder.
  feed(*watcher, renamed(a / "report.txt", b / "in" / "report.txt"));
  EXPECT_EQ(
      rows("pa"),
      (std::vector<std::pair<std::string, std::string>>{{"Local file deleted", "report.txt"}}));
  EXPECT_EQ(
      rows("pb"),
      (std::vector<std::pair<std::string, std::string>>{{"Local file created", "in/report.txt"}}));
  EXPECT_EQ(watcher->debounce_countdowns().size(), 2u);
}

// Comparing paths as plain text would fail here: "data/Docs" is a prefix of "data/Docs2/a.txt" and
// of "data/Docs3/a.txt", but the first belongs to docs2 and the second to data.
TEST_F(HandleEventsTest, AChangeBelongsToTheDeepestPairByWholeComponents) {
  auto watcher = make_quiet_watcher();
  const fs::path data = mkdir("data");
  const fs::path docs = mkdir("data/Docs");
  const fs::path docs2 = mkdir("data/Docs2");
  ASSERT_TRUE(watcher->watch("data", data.string()));
  ASSERT_TRUE(watcher->watch("docs", docs.string() + "/"));  // stored with a trailing "/"
  ASSERT_TRUE(watcher->watch("docs2", docs2.string()));
  // Nested pairs share the outer pair's watches.
  EXPECT_EQ(watcher->watch_count(), 3u);

  struct Case {
    fs::path path;
    const char* pair;
    const char* detail;
  } cases[] = {
      {docs / "a.txt", "docs", "a.txt"},
      {docs2 / "a.txt", "docs2", "a.txt"},
      {data / "Docs3" / "a.txt", "data", "Docs3/a.txt"},
      {data / "x.txt", "data", "x.txt"},
      {docs / "deep" / "b.txt", "docs", "deep/b.txt"},
      {docs, "docs", ""},  // the pair's own folder
  };
  for (const auto& c : cases) feed(*watcher, created(c.path));
  for (const char* pair : {"data", "docs", "docs2"}) {
    std::vector<std::string> expected;
    for (const auto& c : cases) {
      // The string_view makes this a comparison of text; == on two const char* would compare
      // addresses.
      if (std::string_view(c.pair) == pair) expected.emplace_back(c.detail);
    }
    std::vector<std::string> got;
    for (const auto& [title, detail] : rows(pair)) got.push_back(detail);
    // Comparing the whole list per pair also catches a change that was reported to the outer pair
    // in addition to the inner one.
    EXPECT_EQ(got, expected) << pair;
  }
}

TEST_F(HandleEventsTest, SuppressionDropsChangesReadWhileTheBatchRan) {
  FileWatcherOptions options;
  // The tail keeps the suppression going for 500 ms after the last unsuppress(). The event times
  // below are made up around it, so the test never has to sleep.
  options.suppression_tail = std::chrono::milliseconds(500);
  auto watcher = make_quiet_watcher(std::move(options));
  ASSERT_TRUE(watcher->watch("p1", pair_dir_.string()));
  using std::chrono::milliseconds;

  // The margin of 10 ms keeps this time strictly earlier than the start of the suppression, even
  // if the clock reads the same value twice.
  const SteadyTime before = SteadyClock::now() - milliseconds(10);
  watcher->suppress("p1");
  // Suppressions are counted: two calls need two unsuppress() calls before the pair is free again.
  watcher->suppress("p1");  // a second batch of the same pair
  const SteadyTime during = SteadyClock::now();
  watcher->unsuppress("p1");  // the first batch ends; the second still runs
  // own-1.txt is not in the table below, so the comparison of all rows is what proves that it was
  // dropped.
  feed(*watcher, event(EventKind::kModify, EventDetail::kData, {(pair_dir_ / "own-1.txt").string()},
                       SteadyClock::now()));
  const SteadyTime still_running = SteadyClock::now();
  watcher->unsuppress("p1");
  // Read after the call, so it can lie slightly later than the end the watcher noted. The 100 ms
  // used below still falls inside the 500 ms tail unless the two are some 400 ms apart.
  const SteadyTime ended = SteadyClock::now();

  // A change is dropped when both its readings fall within the suppressed time. mixed.txt starts
  // inside but was last read 2000 ms after the end, so it may hold a user's write and must be
  // reported.
  struct Case {
    const char* name;
    SteadyTime first;
    SteadyTime last;
    bool written;
  } cases[] = {
      // The user's change read before the batch began, handed over later.
      {"user-before.txt", before, before, true},
      {"own-2.txt", during, still_running, false},
      // Read just after the end, within the tail.
      {"own-late.txt", ended + milliseconds(100), ended + milliseconds(100), false},
      // Merged from a batch write and a later user write of the same path.
      {"mixed.txt", during, ended + milliseconds(2000), true},
      {"user-after.txt", ended + milliseconds(2000), ended + milliseconds(2000), true},
  };
  for (const auto& c : cases) {
    feed(*watcher, ChangeEvent{EventKind::kModify,
                               EventDetail::kData,
                               {(pair_dir_ / c.name).string()},
                               c.first,
                               c.last});
  }
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& c : cases) {
    if (c.written) expected.emplace_back("Local file updated", c.name);
  }
  EXPECT_EQ(rows("p1"), expected);

  // Unsuppressing a pair that is not suppressed changes nothing.
  watcher->unsuppress("p1");
  // One second ahead is past the 500 ms tail, so the row is missing only if the surplus
  // unsuppress() left the pair suppressed, for instance through a count below zero.
  feed(*watcher, event(EventKind::kCreate, EventDetail::kFile, {(pair_dir_ / "next.txt").string()},
                       SteadyClock::now() + milliseconds(1000)));
  EXPECT_EQ(rows("p1").size(), expected.size() + 1);
}

TEST_F(HandleEventsTest, RenameOfASuppressedPairIsDropped) {
  auto watcher = make_quiet_watcher();
  ASSERT_TRUE(watcher->watch("p1", pair_dir_.string()));
  watcher->suppress("p1");
  // The name filters do not apply to renames and a.txt is not ignored, so nothing but the
  // suppression can drop this one.
  feed(*watcher, renamed(pair_dir_ / ".quorvane-part-a.txt", pair_dir_ / "a.txt"));
  EXPECT_TRUE(rows("p1").empty());
  EXPECT_TRUE(watcher->debounce_countdowns().empty());
}

TEST_F(HandleEventsTest, QueueOverflowArmsEveryPairNotSyncingItself) {
  auto watcher = make_quiet_watcher();
  const fs::path a = mkdir("a");
  const fs::path b = mkdir("b");
  const fs::path c = mkdir("c");
  ASSERT_TRUE(watcher->watch("pa", a.string()));
  ASSERT_TRUE(watcher->watch("pb", b.string()));
  ASSERT_TRUE(watcher->watch("pc", c.string()));
  watcher->suppress("pc");
  // The delivery has no events, only the error. An overflow means that changes were lost without
  // telling where, so any watched pair may be affected.
  watcher->handle_events(
      Delivery{{}, {WatchError{WatchErrorKind::kOverflow, "overflow", {}, SteadyClock::now()}}});
  const auto armed = watcher->debounce_countdowns();
  // With the size fixed at two, finding pa and pb on the next line also proves that the suppressed
  // pc was left out.
  EXPECT_EQ(armed.size(), 2u);
  EXPECT_TRUE(armed.count("pa") && armed.count("pb"));
  EXPECT_TRUE(activity().empty());
}

TEST_F(HandleEventsTest, DebouncePathIsKeptOnlyWhileEveryChangeNamesIt) {
  // This test waits for debounces to run out, so they are set to one second, before the watcher is
  // made.
  set_setting("watcherDebounceSecs", "1");
  auto watcher = make_quiet_watcher();
  const fs::path a = mkdir("a");
  // Here the countdown ends in a run, so the pair is put into the store as well as being watched.
  insert_pair("pa", a.string());
  ASSERT_TRUE(watcher->watch("pa", a.string()));

  // A rename inside the pair touches two of its paths, so no single path is left. A move out of
  // the pair has only its old end inside, and that one is kept.
  struct Case {
    std::vector<ChangeEvent> changes;
    std::optional<std::string> path;
  } cases[] = {
      {{created(a / "f.txt"),
        event(EventKind::kModify, EventDetail::kData, {(a / "f.txt").string()})},
       "f.txt"},
      {{created(a / "f.txt"), created(a / "g.txt")}, std::nullopt},
      {{renamed(a / "f.txt", a / "h.txt")}, std::nullopt},
      {{renamed(a / "f.txt", root_ / "f.txt")}, "f.txt"},  // moved out
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    watcher->handle_events(Delivery{c.changes, {}});
    // Each burst has to get its run before the next is fed. Otherwise the changes of two cases
    // would fall into the same countdown and their paths would mix.
    ASSERT_TRUE(eventually([&] { return runs_.calls().size() > runs; }));
    runs = runs_.calls().size();
    EXPECT_EQ(runs_.calls().back().path, c.path);
    EXPECT_EQ(runs_.calls().back().pair_id, "pa");
  }
  EXPECT_EQ(runs, std::size(cases)) << "one run per burst";
}

// A pair over the home folder holds the program's own data folder: the
// databases and logs the program writes there arm no sync and fill no log.
TEST_F(HandleEventsTest, TheProgramsOwnFoldersInsideAPairAreNoChange) {
  // Pointing the data home into the pair's folder puts the program's own data folder inside the
  // pair.
  const fs::path data_home = pair_dir_ / ".local" / "share";
  const char* old_data_home = std::getenv("XDG_DATA_HOME");
  // The value is copied at once because setenv() may invalidate the pointer that getenv()
  // returned.
  const std::optional<std::string> saved =
      old_data_home ? std::optional<std::string>(old_data_home) : std::nullopt;
  ASSERT_EQ(::setenv("XDG_DATA_HOME", data_home.c_str(), 1), 0);
  auto watcher = make_quiet_watcher();
  // The result is kept and asserted only after the variable is restored: a failing ASSERT returns
  // from the test and would leave the changed value to later tests. The restore also comes before
  // any event is fed, so the watcher has to know its own folders by then.
  const bool watched = watcher->watch("p1", pair_dir_.string()).has_value();
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  ASSERT_TRUE(watched);

  const fs::path own = data_home / "com.quorvane.client";
  feed(*watcher, created(own / "sync-state.db-wal"));
  feed(*watcher, created(own / "rclone" / "rclone.conf"));
  feed(*watcher, renamed(own / "debug.log", own / "debug.log.1"));
  // This folder only begins with the same name as the program's, so it belongs to the user and its
  // change counts.
  feed(*watcher, created(data_home / "com.quorvane.client-notes" / "mine.txt"));
  feed(*watcher, renamed(own / "export.txt", pair_dir_ / "export.txt"));  // moved out to the user
  const auto written = rows("p1");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0].second, ".local/share/com.quorvane.client-notes/mine.txt");
  // The file arrives in the user's part of the pair: that is a change.
  EXPECT_TRUE(written[1].second.ends_with("to: export.txt")) << written[1].second;
}

}  // namespace
}  // namespace quorvane::watcher
