// The start-up sequence on a headless application in a private home: what it
// creates and registers, its log records in order, what it must not do
// (start rclone), the persisted pause, and the steps that stop the process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/tray_state.h"
#include "commands/notifications_send.h"
#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "safety/trash_root.h"
#include "shell/setup_settings.h"
#include "shell/shell_state.h"
#include "shell_test_support.h"
#include "sidecar/log_capture.h"
#include "sidecar/manager.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "sync_engine/orchestrator.h"
#include "watchdog/monitor.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using sidecar::testing::LogCapture;
using testing::PrivateHome;

using quorvane::test::eventually;

// Unlike lstat, stat follows a symbolic link, so the mode is that of the file finally reached. The
// mask removes the file type bits, which lets callers compare with plain values such as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Child processes of this process whose program is rclone.
int rclone_children() {
  int found = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries of /proc that are not processes have no stat file, and a process may end during the
    // walk; either way no line is read and the entry is passed over.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or parentheses, so it runs
    // from the first "(" to the last ")". In "42 (a) b) S 7" the name is "a) b".
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = line.substr(open + 1, close - open - 1);
    // Two characters on from the last ")" lies the state, then the parent's id: "42 (rclone) S 7"
    // leaves "S 7", so state is "S" and ppid is "7".
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // A process in state Z has already ended and only waits to be reaped, so it does not count as
    // a running worker.
    if (ppid == me && comm == "rclone" && state != "Z") ++found;
  }
  return found;
}

// Seeds the store of a home before the application starts in it.
void seed_store(const PrivateHome& home, const std::function<void(db::DbPool&)>& seed) {
  // The pool is opened in the same data folder the application will use, so the start-up finds the
  // seeded rows. A failed ASSERT in here marks the test as failed but returns only from this
  // helper.
  auto db = db::DbPool::create(home.data_dir());
  ASSERT_TRUE(db) << db.error().to_string();
  seed(**db);
}

// Positions of the needles in the text, in the order given; -1 for missing.
std::vector<std::ptrdiff_t> positions(const std::string& text,
                                      const std::vector<std::string>& needles) {
  // Each needle is searched from the start of the text, so the result holds first occurrences and
  // says nothing about order by itself; the caller compares neighbouring positions.
  std::vector<std::ptrdiff_t> out;
  for (const auto& n : needles) {
    const auto at = text.find(n);
    out.push_back(at == std::string::npos ? -1 : static_cast<std::ptrdiff_t>(at));
  }
  return out;
}

// One start over a seeded store is checked from several sides: files on disk, the worker that must
// not run, restored state, log order and registered services. A second start in the same home then
// shows that the credentials are made anew.
TEST(Startup, CreatesStoresConnectionDetailsAndServicesWithoutStartingRclone) {
  PrivateHome home;
  seed_store(home, [](db::DbPool& db) {
    ASSERT_TRUE(db.set_setting("syncGlobalPaused", "true"));
    ASSERT_TRUE(db.set_setting("debugLogEnabled", "TRUE"));
    db::Account account;
    account.id = "acc";
    account.name = "A";
    account.provider = "local";
    account.rclone_remote_name = "acc-remote";
    account.status = "idle";
    account.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db.insert_account(account));
    db::SyncPair pair;
    pair.id = "p1";
    pair.account_id = "acc";
    pair.local_path = "/nonexistent/quorvane/p1";
    pair.remote_path = "acc-remote:p1";
    pair.sync_mode = "bidirectional";
    pair.deletion_policy = "mirror";
    pair.change_detection = "hash";
    pair.created_at = pair.updated_at = account.created_at;
    ASSERT_TRUE(db.insert_sync_pair(pair));
    // An operation still in progress with no process working on it is what a crash leaves behind.
    // The start-up must find its batch, mark the operation failed and log the recovery, which is
    // checked further down.
    db::SyncOperation op;
    op.id = "op1";
    op.batch_id = "crashed-batch";
    op.sync_pair_id = "p1";
    op.operation_type = "create";
    op.direction = "to_remote";
    op.source_path = op.target_path = "f";
    op.status = "in_progress";
    op.created_at = account.created_at;
    ASSERT_TRUE(db.insert_operations({op}));
  });
  // An earlier start's file, readable by everyone.
  std::ofstream(home.data_dir() / ".quorvane-ipc.json") << "{}";
  ::chmod((home.data_dir() / ".quorvane-ipc.json").c_str(), 0644);

  // The capture has to exist before the start, because the records compared below are written
  // while the start-up runs.
  LogCapture log("info");
  auto first = testing::start_headless(PrivateHome::seams());
  const auto& s = first.services;

  EXPECT_EQ(s.data_dir, home.data_dir());
  EXPECT_TRUE(fs::is_regular_file(s.data_dir / "sync-state.db"));
  EXPECT_TRUE(fs::is_regular_file(s.data_dir / "logs.db"));

  // The connection details: exactly the three keys, owner-only.
  const fs::path ipc = s.data_dir / ".quorvane-ipc.json";
  std::ifstream in(ipc);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The pattern accepts only random UUIDs in lower case: the third group begins with 4, the
  // version, and the fourth with 8, 9, a or b, the variant.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  const std::regex shape("^\\{\"port\":([0-9]+),\"user\":\"(" + uuid + ")\",\"pass\":\"(" + uuid +
                         ")\"\\}$");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
  // The three captured groups must equal the values the services hold, so whoever reads the file
  // gets the port and credentials this start really uses.
  EXPECT_EQ(std::stoul(m[1]), s.rc_port);
  EXPECT_EQ(m[2], s.rc_user);
  EXPECT_EQ(m[3], s.rc_pass);
  EXPECT_NE(s.rc_user, s.rc_pass);
  EXPECT_EQ(mode_of(ipc), 0600u);

  // Nothing started rclone: the manager never ran a worker.
  {
    // The block limits the life of the write guard, so the manager is free again for whatever
    // needs it later in the test.
    auto manager = s.sidecar->try_write();
    ASSERT_TRUE(manager);
    EXPECT_EQ((*manager)->generation(), 0u);
    EXPECT_FALSE((*manager)->pid().has_value());
    EXPECT_EQ((*manager)->port(), s.rc_port);
  }
  // This looks at the real process table, so it would also notice a worker started without going
  // through the manager.
  EXPECT_EQ(rclone_children(), 0);

  // The persisted pause is back, the crashed batch is closed.
  EXPECT_TRUE(runtime::block_on([](std::shared_ptr<SharedOrchestrator> o) -> runtime::Task<bool> {
    // The orchestrator is passed as a parameter and not captured: a coroutine keeps its parameters
    // in its own frame, whereas captures live in the lambda object, which may be gone when the
    // coroutine resumes.
    auto orch = co_await o->read();
    co_return co_await orch->is_paused();
  }(s.orchestrator)));
  auto op = s.db->get_batch_operations("crashed-batch");
  ASSERT_TRUE(op);
  EXPECT_EQ(op->front().status, "failed");
  EXPECT_TRUE(telemetry::is_debug_log_enabled());  // "TRUE" counts at start-up

  // The pair whose folder is missing was tried and logged.
  EXPECT_TRUE(eventually([&] {
    // Watching may still be going on when the start-up returns, so the record is waited for and
    // not expected at once.
    return log.contains(
        "ERROR quorvane_lib] Failed to watch pair p1: Path (or parent) does not "
        "exist: /nonexistent/quorvane/p1");
  })) << log.text();

  // The records of the sequence, in its order.
  const auto order = positions(
      log.text(), {"INFO  quorvane_lib] Rclone credential security initialized successfully",
                   "WARN  quorvane_lib] Could not resolve app resource directory for rclone: no "
                   "resource folder in tests",
                   "INFO  quorvane_lib] No bundled rclone binary found, using system PATH",
                   "INFO  telemetry] debug log generator enabled",
                   "WARN  quorvane_lib::watchdog::monitor] Found in-progress batch from crash: "
                   "crashed-batch",
                   "INFO  quorvane_lib::watchdog::monitor] Recovered 1 incomplete batch(es) on "
                   "startup",
                   "INFO  quorvane_lib] Restored persisted paused state: sync is paused"});
  // A missing record has position -1 and fails the first check. The strict comparison with the
  // previous position then proves the order, so a new start-up step that logs in between does no
  // harm, but moving a listed one does.
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_GE(order[i], 0) << "record " << i << " missing\n" << log.text();
    if (i > 0) EXPECT_GT(order[i], order[i - 1]) << "record " << i << " out of order";
  }
  // The password is in the owner-only file and must not leak into the log, whose text may be read
  // or passed on more freely.
  EXPECT_FALSE(log.contains(s.rc_pass));

  // Every service is registered under its type for the commands.
  auto& app = *first.app;
  // These compare pointers, not contents: a command that looks a service up by its type must get
  // the very object the start-up built, or the two would work on separate state.
  EXPECT_EQ(app.try_state<db::DbPool>(), s.db);
  EXPECT_EQ(app.try_state<sidecar::RcClient>(), s.rc);
  EXPECT_EQ(app.try_state<safety::TrashRoot>(), s.trash);
  EXPECT_EQ(app.try_state<SharedOrchestrator>(), s.orchestrator);
  EXPECT_EQ(app.try_state<SharedSidecar>(), s.sidecar);
  EXPECT_EQ(app.try_state<FileWatcher>(), s.watcher);
  EXPECT_TRUE(app.try_state<SyncSchedulerState>());
  EXPECT_EQ(app.try_state<watchdog::WatchdogTimers>(), s.watchdog_timers);
  EXPECT_EQ(app.try_state<app::TrayState>(), s.tray);
  EXPECT_EQ(app.try_state<QuitFlag>(), s.quit);
  EXPECT_FALSE(s.quit->value.load());
  EXPECT_TRUE(app.try_state<ShellServices>());
  EXPECT_TRUE(app.try_state<commands::notifications::NotifySendOptions>());
  EXPECT_EQ(s.trash->path(), home.dir().file(".quorvane-trash"));

  // A second start makes new credentials and replaces the file.
  auto second = testing::start_headless(PrivateHome::seams());
  // The first application is still alive here, so its values can be compared directly with the
  // second's.
  EXPECT_NE(second.services.rc_user, s.rc_user);
  EXPECT_NE(second.services.rc_pass, s.rc_pass);
  std::ifstream again(ipc);
  const std::string text2((std::istreambuf_iterator<char>(again)),
                          std::istreambuf_iterator<char>());
  EXPECT_NE(text2.find(second.services.rc_pass), std::string::npos);
  // Finding the new password is not enough; the old one must be gone too, which shows that the
  // file was replaced and not added to.
  EXPECT_EQ(text2.find(s.rc_pass), std::string::npos);
  EXPECT_EQ(mode_of(ipc), 0600u);
  // The debug flag belongs to the whole process and not to one application, so it is turned off
  // for the tests that follow.
  telemetry::set_debug_log_enabled(false);
}

TEST(Startup, PersistedPauseOnlyForExactlyTrue) {
  struct Case {
    std::optional<std::string> stored;
    bool paused;
  };
  // Only the exact lower-case word pauses: "True" leaves sync running. The debug flag is read more
  // loosely, as "TRUE" turns it on at start-up.
  const Case cases[] = {{"true", true}, {"True", false}, {"false", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    PrivateHome home;
    // Without a stored value nothing is seeded, so this case also covers a home where the start-up
    // creates the store itself.
    if (c.stored) {
      seed_store(home, [&](db::DbPool& db) {
        ASSERT_TRUE(db.set_setting("syncGlobalPaused", *c.stored));
      });
    }
    LogCapture log("info");
    auto started = testing::start_headless(PrivateHome::seams());
    const bool paused =
        runtime::block_on([](std::shared_ptr<SharedOrchestrator> o) -> runtime::Task<bool> {
          auto orch = co_await o->read();
          co_return co_await orch->is_paused();
        }(started.services.orchestrator));
    EXPECT_EQ(paused, c.paused);
    // The record must appear exactly when the pause was restored, so an ordinary start does not
    // claim a pause.
    EXPECT_EQ(log.contains("Restored persisted paused state"), c.paused);
    EXPECT_FALSE(log.contains("Recovered"));  // nothing to recover, no record
  }
}

TEST(Startup, ActivePairsAreWatchedAndOneThatFailsDoesNotStopTheOthers) {
  PrivateHome home;
  const fs::path folder_a = home.dir().mkdir("a");
  const fs::path folder_c = home.dir().mkdir("c");
  seed_store(home, [&](db::DbPool& db) {
    db::Account account;
    account.id = "acc";
    account.name = "A";
    account.provider = "local";
    account.rclone_remote_name = "r";
    account.status = "idle";
    account.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(db.insert_account(account));
    // The broken pair stands between two good ones, so giving up at the first failure would lose
    // "pc". The inactive "pd" shares its folder with "pa" and would show up in the map if activity
    // were ignored.
    const std::tuple<const char*, std::string, bool> pairs[] = {
        {"pa", folder_a.string(), true},
        {"pb", "/nonexistent/b", true},
        {"pc", folder_c.string(), true},
        {"pd", folder_a.string(), false},
    };
    for (const auto& [id, local, active] : pairs) {
      db::SyncPair pair;
      pair.id = id;
      pair.account_id = "acc";
      pair.local_path = local;
      pair.remote_path = std::string("r:") + id;
      pair.sync_mode = "bidirectional";
      pair.deletion_policy = "mirror";
      pair.change_detection = "hash";
      pair.is_active = active;
      pair.created_at = pair.updated_at = account.created_at;
      ASSERT_TRUE(db.insert_sync_pair(pair));
    }
  });
  LogCapture log("info");
  auto started = testing::start_headless(PrivateHome::seams());
  const auto& watcher = *started.services.watcher;
  // Two is the full number to expect: four pairs, less the inactive one and the one whose folder
  // does not exist.
  ASSERT_TRUE(eventually([&] { return watcher.watched_pairs().size() == 2; }));
  EXPECT_TRUE(eventually([&] {
    return log.contains(
        "ERROR quorvane_lib] Failed to watch pair pb: Path (or parent) does not "
        "exist: /nonexistent/b");
  })) << log.text();
  // The map leads from the watched folder to the pair's id, so folder a must belong to "pa" and
  // not to "pd".
  const std::map<std::string, std::string> expected = {{folder_a.string(), "pa"},
                                                       {folder_c.string(), "pc"}};
  EXPECT_EQ(watcher.watched_pairs(), expected);
}

// The watchdog's seam for running batches, as the start-up builds it: a
// pair claimed by the orchestrator or locked by another process keeps a
// worker over its memory limit alive; once both are gone it is restarted.
TEST(Startup, MemoryRestartWaitsForClaimedOrLockedPairs) {
  PrivateHome home;
  LogCapture log("info");
  auto started = testing::start_headless(PrivateHome::seams());
  auto& s = started.services;
  // With no claim and no lock the seam reports no activity; this is the baseline that the claim
  // below changes.
  EXPECT_FALSE(runtime::block_on(s.monitor.sync_activity()));

  // This starts a real worker, since the memory check needs a live process to measure.
  ASSERT_TRUE((*s.sidecar->try_write())->start()) << log.text();
  const auto first = (*s.sidecar->try_write())->pid();
  // A running rclone takes far more than 1 MB, so from here on each check finds the worker over
  // its limit and only the sync activity decides what happens.
  ASSERT_TRUE(s.db->set_setting("rcloneMemoryLimitMB", "1"));

  {
    auto orch = s.orchestrator->try_read();
    ASSERT_TRUE(orch);
    // The claim lasts until the end of the block. While it is held the tray shows syncing and the
    // check is deferred, so a restart cannot cut off a running sync.
    auto claim = (*orch)->try_begin_sync("some-pair");
    ASSERT_TRUE(claim);
    EXPECT_TRUE(s.tray->syncing());
    EXPECT_TRUE(runtime::block_on(s.monitor.sync_activity()));
    EXPECT_EQ(runtime::block_on(watchdog::monitor::check_memory(s.monitor)),
              watchdog::monitor::MemoryOutcome::Deferred);
  }
  {
    // No claim is left at this point, so the lock file alone must cause the deferral. It is taken
    // in the same data folder, as another process using this store would do.
    auto lock = platform::pair_lock::PairLock::try_acquire(s.data_dir, "other-pair");
    ASSERT_TRUE(lock && *lock);
    EXPECT_EQ(runtime::block_on(watchdog::monitor::check_memory(s.monitor)),
              watchdog::monitor::MemoryOutcome::Deferred);
  }
  // The unchanged process id proves that both deferred checks left the worker alone; after the
  // restart below it must differ.
  EXPECT_EQ((*s.sidecar->try_write())->pid(), first);
  EXPECT_EQ(runtime::block_on(watchdog::monitor::check_memory(s.monitor)),
            watchdog::monitor::MemoryOutcome::Restarted);
  EXPECT_NE((*s.sidecar->try_write())->pid(), first);

  // The exit handler's stop goes through the same manager.
  auto services = started.app->try_state<ShellServices>();
  ASSERT_TRUE(services && services->stop_rclone);
  // The first stop ends the restarted worker, and the second finds nothing to stop and says so
  // instead of failing.
  EXPECT_EQ(services->stop_rclone().kind, RcloneStop::Stopped);
  EXPECT_EQ(services->stop_rclone().kind, RcloneStop::NotRunning);
}

// With the common umask 022 everything the program keeps in its data folder
// would be readable by every user of the machine; files of an earlier
// version that were made that way are closed at the next start.
TEST(Startup, TheDataFolderAndEveryFileInItAreTheOwnersOnly) {
  PrivateHome home;
  // The umask belongs to the whole process and is put back after the second start. Under 022 a
  // file created with the usual 0666 comes out as 0644, so the modes below are not owed to a
  // strict environment.
  const mode_t old_umask = ::umask(022);
  fs::create_directories(home.data_dir());
  ::chmod(home.data_dir().c_str(), 0755);
  for (const char* name : {"logs.db", "debug.log", "debug.log.1"}) {
    std::ofstream(home.data_dir() / name) << "";
    ::chmod((home.data_dir() / name).c_str(), 0644);
  }
  fs::remove(home.data_dir() / "logs.db");  // made again by the store
  {
    // The first start ends with this block. Its database is then opened up to 0644 again, so the
    // second start meets an existing store with a loose mode and not just new files.
    auto first = testing::start_headless(PrivateHome::seams());
    ASSERT_TRUE(first.services.db->set_setting("k", "v"));
    ::chmod((home.data_dir() / "sync-state.db").c_str(), 0644);
  }
  auto second = testing::start_headless(PrivateHome::seams());
  ASSERT_TRUE(second.services.db->set_setting("k", "w"));  // the write-ahead files exist now
  ::umask(old_umask);

  EXPECT_EQ(mode_of(home.data_dir()), 0700u);
  std::vector<std::string> names;
  // The walk is recursive because the rclone configuration lies in a subfolder and must be closed
  // as well.
  for (const auto& entry : fs::recursive_directory_iterator(home.data_dir())) {
    if (!entry.is_regular_file()) continue;
    const auto rel = fs::relative(entry.path(), home.data_dir()).string();
    names.push_back(rel);
    EXPECT_EQ(mode_of(entry.path()), 0600u) << rel;
  }
  // The loop above would pass on an empty folder. Naming the files that must be there makes sure
  // that the database, its write-ahead file, the logs, the connection details and the rclone
  // configuration were really checked.
  for (const char* expected : {"sync-state.db", "sync-state.db-wal", "logs.db", "debug.log",
                               ".quorvane-ipc.json", "rclone/rclone.conf"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
  }
}

using StartupDeathTest = ::testing::Test;

TEST(StartupDeathTest, ADataFolderThatIsAFileStopsWithTheDatabaseMessage) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of going on from a bare fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PrivateHome home;
  // Only the parent is created, so that the data folder's own path can be taken by a plain file
  // and the store cannot be opened beneath it.
  fs::create_directories(home.data_dir().parent_path());
  std::ofstream(home.data_dir()) << "not a folder";
  EXPECT_DEATH((void)testing::start_headless(PrivateHome::seams()),
               "^Failed to initialize database: ");
}

// A sync state SQLite cannot read is the user's to deal with: the reason
// and the file's place go to the window and to standard error, the process
// ends with its own status instead of a crash, and the file stays as it is.
TEST(StartupDeathTest, AnUnreadableSyncStateIsShownAndKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PrivateHome home;
  fs::create_directories(home.data_dir());
  // The bytes do not begin with SQLite's header, so the library refuses them as "file is not a
  // database" instead of treating the file as new and empty, as it would one of zero length.
  const std::string garbage(5000, 'x');
  std::ofstream(home.data_dir() / "sync-state.db") << garbage;
  auto seams = PrivateHome::seams();
  // The seam writes to standard error in place of a window, so one pattern can check both outputs
  // and their order. The lengths are passed along because a string_view need not end in a null
  // character.
  seams.show_startup_failure = [](std::string_view title, std::string_view text) {
    std::fprintf(stderr, "window: %.*s | %.*s\n", static_cast<int>(title.size()), title.data(),
                 static_cast<int>(text.size()), text.data());
  };
  // The child of the death test runs in a home of its own.
  const std::string place = "/[^ ]*/com\\.quorvane\\.client/sync-state\\.db";
  // EXPECT_EXIT asks for a regular exit with status 1, so an abort or another signal would fail
  // the test even with the right text.
  EXPECT_EXIT((void)testing::start_headless(seams), ::testing::ExitedWithCode(1),
              "^Quorvane cannot read its sync state " + place +
                  ": SQLite error: file is not a database\nThe file was left as it is\. .*\n"
                  "window: Quorvane cannot start \\| Quorvane cannot read its sync state " +
                  place);
  std::ifstream in(home.data_dir() / "sync-state.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
}

TEST(StartupDeathTest, NoDataFolderStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto seams = PrivateHome::seams();
  // An empty optional stands for a system that names no data folder. The start-up has to stop on
  // it, as there is no place for its stores.
  seams.app_data_dir = [] { return std::optional<fs::path>(); };
  EXPECT_DEATH((void)testing::start_headless(seams), "^Failed to get app data directory\n");
}

TEST(StartupSettings, ReadNumericSettingTable) {
  test::TempDir dir("qv-numeric");
  auto db = db::DbPool::create(dir.path());
  ASSERT_TRUE(db);
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t expected;
    std::string warning;  // empty: no record
  };
  // The value is read as an unsigned 64-bit number with an optional leading "+". The largest,
  // 18446744073709551615, is kept, while one more overflows and gives the default 512 with a
  // warning. Spaces are not trimmed, and zero is a valid value, not a missing one.
  const Case cases[] = {
      {std::nullopt, 512, ""},
      {"700", 700, ""},
      {"+700", 700, ""},
      {"0", 0, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"-700", 512,
       "Invalid numeric setting 'k'='-700' (invalid digit found in string); using "
       "default 512"},
      {"", 512,
       "Invalid numeric setting 'k'='' (cannot parse integer from empty string); using "
       "default 512"},
      {"700 ", 512, "(invalid digit found in string)"},
      {" 700", 512, "(invalid digit found in string)"},
      {"+", 512, "(invalid digit found in string)"},
      {"++7", 512, "(invalid digit found in string)"},
      {"18446744073709551616", 512, "(number too large to fit in target type)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    // All cases share one store, so the value of the previous case must go first; otherwise the
    // missing case would read it.
    ASSERT_TRUE((*db)->reset_settings());
    if (c.stored) {
      ASSERT_TRUE((*db)->set_setting("k", *c.stored));
    }
    LogCapture log("info");
    EXPECT_EQ(read_numeric_setting(**db, "k", 512), c.expected);
    // A missing setting is normal and must stay silent; only a stored value that cannot be used
    // leaves a record.
    if (c.warning.empty()) {
      EXPECT_FALSE(log.contains("numeric setting")) << log.text();
    } else {
      EXPECT_TRUE(log.contains("WARN  quorvane_lib] ") && log.contains(c.warning)) << log.text();
    }
  }
}

TEST(StartupSettings, MemoryLimitKeysAndDebugFlagTable) {
  test::TempDir dir("qv-limits");
  auto opened = db::DbPool::create(dir.path());
  ASSERT_TRUE(opened);
  auto& db = **opened;
  struct Case {
    std::vector<std::pair<std::string, std::string>> stored;
    MemoryLimitSettings expected;
    bool warns;
  };
  // The limit for resident memory has two keys. A usable "rcloneMemoryLimitMB" wins, so 1024 beats
  // 300; if it is unusable, "rcloneMemoryLimitMb" is read, and only a bad value there gives the
  // default 512 and a warning. Each limit falls back on its own.
  const Case cases[] = {
      {{}, {512, 16384, 12288}, false},
      {{{"rcloneMemoryLimitMB", "1024"}, {"rcloneMemoryLimitMb", "300"}},
       {1024, 16384, 12288},
       false},
      // A word under the newer key is ignored without a record.
      {{{"rcloneMemoryLimitMB", "lots"}, {"rcloneMemoryLimitMb", "300"}},
       {300, 16384, 12288},
       false},
      {{{"rcloneMemoryLimitMb", "+700"}}, {700, 16384, 12288}, false},
      {{{"rcloneMemoryLimitMb", "-1"}}, {512, 16384, 12288}, true},
      {{{"rcloneVmSizeLimitMb", "2000"}, {"rcloneVmDataLimitMb", "1000"}},
       {512, 2000, 1000},
       false},
      {{{"rcloneVmDataLimitMb", "x"}}, {512, 16384, 12288}, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db.reset_settings());
    for (const auto& [k, v] : c.stored) ASSERT_TRUE(db.set_setting(k, v));
    LogCapture log("info");
    const auto got = read_memory_limits(db);
    EXPECT_EQ(got.rss_limit_mb, c.expected.rss_limit_mb);
    EXPECT_EQ(got.vmsize_limit_mb, c.expected.vmsize_limit_mb);
    EXPECT_EQ(got.vmdata_limit_mb, c.expected.vmdata_limit_mb);
    EXPECT_EQ(log.contains("Invalid numeric setting"), c.warns) << log.text();
  }

  // Case is ignored for this flag but nothing else is: a leading space, "1" and an empty value all
  // count as off.
  const std::pair<std::optional<std::string>, bool> flags[] = {
      {"true", true}, {"TRUE", true}, {"True", true},       {" true", false},
      {"1", false},   {"", false},    {std::nullopt, false}};
  for (const auto& [stored, on] : flags) {
    ASSERT_TRUE(db.reset_settings());
    if (stored) {
      ASSERT_TRUE(db.set_setting("debugLogEnabled", *stored));
    }
    EXPECT_EQ(read_debug_log_flag(db), on) << stored.value_or("(missing)");
  }
}

// Another process holds the store under an exclusive lock while the start-up
// reads the pause: not knowing must not start syncing.
TEST(StartupSettings, AStoredPauseThatCannotBeReadKeepsSyncPaused) {
  test::TempDir dir("qv-locked-pause");
  db::DbPoolOptions options;
  // The read below is bound to meet the lock, so a short wait lets it give up quickly.
  options.busy_timeout = std::chrono::milliseconds(50);
  // A rollback journal, where a writer's exclusive lock keeps readers out.
  options.extra_setup = [](db::Connection& c) {
    // In write-ahead mode readers go on beside a writer, and the read would succeed instead of
    // failing.
    return c.execute_batch("PRAGMA journal_mode = DELETE");
  };
  auto db = db::DbPool::create(dir.path(), options);
  ASSERT_TRUE(db) << db.error().to_string();
  ASSERT_TRUE((*db)->set_setting("syncGlobalPaused", "true"));
  // SQLite's locks work between connections, so a second one in this process can play the other
  // process.
  auto holder = db::Connection::open((dir.path() / "sync-state.db").string());
  ASSERT_TRUE(holder);
  holder->set_busy_timeout(5000);
  // The transaction is never committed, so the lock stays for as long as the holder lives. The
  // update changes no value.
  ASSERT_TRUE(holder->execute_batch("BEGIN EXCLUSIVE; UPDATE settings SET value = value"));

  LogCapture log("info");
  EXPECT_TRUE(read_persisted_pause(**db));
  // The stored value is "true" as well, so the result alone would not tell a successful read from
  // a failed one. The record proves that the pause came from the failure.
  EXPECT_TRUE(
      log.contains("Failed to read syncGlobalPaused setting, keeping sync paused: "
                   "SQLite error: database is locked"))
      << log.text();
}

}  // namespace
}  // namespace quorvane::shell
