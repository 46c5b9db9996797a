// Terminal sync: the progress line's rule, the answer to the question, and
// whole runs of the program against a real rclone worker whose connection
// details the test writes as the application would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "cli/connection.h"
#include "cli/definition.h"
#include "cli/terminal_sync.h"
#include "cli_test_support.h"
#include "db/db_pool.h"
#include "platform/pair_lock.h"
#include "support/file_text.h"
#include "support/program_data.h"
#include "support/rclone_fixture.h"

namespace quorvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The 64-bit type matters in the largest case below: 1024 * 1024 * 1024 is 2^30 and still fits in
// an int, and the multiplication by kMiB then yields 2^50 in 64 bits.
constexpr std::uint64_t kMiB = 1024 * 1024;

// A line is due only when the bytes done are a non-zero multiple of 5 MiB and the size is known. A
// file that ends off the step, such as 4 of 4 MiB, gives nullopt, and a size of 0 does too, so
// there is no division by zero to print.
TEST(ProgressLine, OnlySamplesOnAFiveMebibyteStep) {
  struct Case {
    std::uint64_t done;
    std::uint64_t size;
    double speed;
    std::optional<std::string> line;
  };
  // For the first row 5 / 12 gives 41.66666666666667%, and 1572864 / 1048576 gives 1.50 MB/s. The
  // percentage carries as many digits as it needs, so 5 of 10 MiB is "50", while the speed is
  // rounded to two decimals, so 2.555 becomes "2.56".
  const Case cases[] = {
      {5 * kMiB, 12 * kMiB, 1572864.0, "  Syncing f.bin: 41.66666666666667% (1.50 MB/s)"},
      {10 * kMiB, 12 * kMiB, 0.0, "  Syncing f.bin: 83.33333333333334% (0.00 MB/s)"},
      {5 * kMiB, 5 * kMiB, 3.0 * kMiB, "  Syncing f.bin: 100% (3.00 MB/s)"},
      {5 * kMiB, 10 * kMiB, 1048576.0 * 2.555, "  Syncing f.bin: 50% (2.56 MB/s)"},
      {5 * kMiB, 1024 * kMiB, 0.0, "  Syncing f.bin: 0.48828125% (0.00 MB/s)"},
      // Very large files stay in plain notation.
      {5 * kMiB, 1024 * 1024 * kMiB, 0.0, "  Syncing f.bin: 0.000476837158203125% (0.00 MB/s)"},
      {5 * kMiB, 1024 * 1024 * 1024 * kMiB, 0.0,
       "  Syncing f.bin: 0.00000046566128730773926% (0.00 MB/s)"},
      {5 * kMiB + 1, 12 * kMiB, 1.0, std::nullopt},
      {5 * kMiB - 1, 12 * kMiB, 1.0, std::nullopt},
      {0, 12 * kMiB, 1.0, std::nullopt},
      {4 * kMiB, 4 * kMiB, 1.0, std::nullopt},
      {5 * kMiB, 0, 1.0, std::nullopt},
  };
  for (const auto& c : cases) {
    sync_engine::ProgressUpdate u;
    u.current_file = "f.bin";
    u.direction = "to_remote";
    u.file_completed = c.done;
    u.file_total = c.size;
    // The totals of the whole run differ on purpose from the file's own: 123 of 456 would be about
    // 27%, so a line built from the wrong pair of fields cannot match.
    u.completed = 123;
    u.total = 456;
    u.speed = c.speed;
    EXPECT_EQ(progress_line(u), c.line) << c.done << " of " << c.size;
  }
}

TEST(Answer, OnlyASingleYAfterTrimming) {
  // The last entry is wrapped in a no-break space and an ideographic space, so trimming has to
  // know Unicode blanks and not just ASCII ones.
  for (const char* yes : {"y", "Y", " y ", "\ty\r", "\xC2\xA0y\xE3\x80\x80"}) {
    EXPECT_TRUE(is_yes_answer(yes)) << yes;
  }
  // The final entry is the single letter "ý", two bytes in UTF-8, which must not pass for a "y".
  // In "y y" the inner blank is kept, so the answer is longer than one letter.
  for (const char* no : {"", "yes", "n", "N", "yy", "y y", "\xC3\xBD"}) {
    EXPECT_FALSE(is_yes_answer(no)) << no;
  }
}

// Each test gets a running rclone worker, a home folder of its own and one two-way pair between a
// local folder and the remote "cloud". The tests run the real program and then look at its output,
// its exit code and the files on both sides.
class ProgramSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder behind the remote is kept, so tests can look at or change "cloud" files with
    // ordinary file calls.
    cloud_ = rclone_.remote("cloud");
    auto started = rclone_.start();
    ASSERT_TRUE(started) << started.error();

    // The file carries the details of the worker that was just started, so the worker has to be
    // running before this is written.
    auto connection = quorvane::test::write_connection_file(home_.dir(), rclone_);
    ASSERT_TRUE(connection) << connection.error();
    // At most two deletions without asking.
    auto db = quorvane::test::store_with_local_account(home_.data_dir(), "2");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;

    local_ = home_.dir().mkdir("Local");
    // The pair is created by the program itself, and its ID is taken from what the command
    // printed. An empty ID ends the setup, since every later sync command needs it.
    auto added = home_.run(
        {"add-pair", "-a", "acc-local", "-l", local_.string(), "-r", "cloud:", "-m", "two-way"});
    pair_id_ = quorvane::test::created_pair_id(added);
    ASSERT_FALSE(pair_id_.empty()) << added.out << added.err;
  }

  // An input of nullopt means that the program finds the end of its input at once, as if nobody
  // were there to answer.
  test::RunResult sync(std::optional<std::string> input, bool auto_confirm = false) {
    std::vector<std::string> args = {"sync", pair_id_};
    if (auto_confirm) args.push_back("--auto-confirm");
    return home_.run(args, std::move(input));
  }

  void write_local(const std::string& rel, const std::string& content) {
    home_.dir().write(std::filesystem::path("Local") / rel, content);
  }
  bool in_cloud(const std::string& rel) const { return std::filesystem::exists(cloud_ / rel); }

  // `sync <pair>` that runs `meanwhile` once the question is asked, then
  // answers "y".
  test::RunResult sync_answering_after(const std::function<void()>& meanwhile) {
    // home_.run takes the whole input before the program starts, so this method spawns the program
    // itself and holds the answer back. It reads up to the question, runs the callback, writes "y"
    // and then gathers the rest of the output.
    process::Command cmd(QUORVANE_EXE);
    cmd.args({"sync", pair_id_});
    cmd.env("HOME", home_.home().string());
    // The XDG variables would take precedence over HOME and lead the program to folders outside
    // the test, and the others would connect it to the desktop session of whoever runs the tests.
    for (const char* key : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY",
                            "DBUS_SESSION_BUS_ADDRESS"}) {
      cmd.env_remove(key);
    }
    cmd.set_stdin(process::Stdio::piped());
    cmd.set_stdout(process::Stdio::piped());
    cmd.set_stderr(process::Stdio::piped());
    auto child = process::Child::spawn(cmd);
    test::RunResult r;
    if (!child) {
      ADD_FAILURE() << "cannot run the program: " << child.error().message;
      return r;
    }
    // Appends to `into` until `wanted` appears in it, or until the stream ends or fails; an empty
    // `wanted` means reading to the end. The search covers all the text so far, so a question
    // split over two reads is still found, and anything read past it is kept.
    const auto read_until = [](int fd, std::string& into, std::string_view wanted) {
      char buf[4096];
      while (wanted.empty() || into.find(wanted) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt read before any data arrives; that is not the end of the stream,
        // so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        into.append(buf, static_cast<std::size_t>(n));
      }
    };
    // Once the question has appeared the preview is finished, so whatever the callback changes is
    // news to the plan already made.
    read_until(child->stdout_fd(), r.out, "Proceed with sync? [y/N]\n");
    meanwhile();
    {
      // The inner block closes the pipe right after the answer, so the program sees the end of its
      // input and cannot wait for more.
      process::OwnedFd in = child->take_stdin();
      EXPECT_EQ(::write(in.get(), "y\n", 2), 2);
    }
    read_until(child->stdout_fd(), r.out, {});
    read_until(child->stderr_fd(), r.err, {});
    auto status = child->wait();
    // A program that ended without an exit code, for example through a signal, is recorded as -1,
    // which no expected status equals.
    if (status && *status) r.code = status->value().code.value_or(-1);
    return r;
  }

  static constexpr const char* kChangesTwoCreates =
      "Previewing sync changes...\n"
      "Changes detected:\n"
      "  + 2 to create\n"
      "  ~ 0 to update\n"
      "  - 0 to delete\n"
      "\n"
      "Proceed with sync? [y/N]\n";

  // Members are destroyed in reverse order, so db_ gives up its handle on the store before home_,
  // which owns the data folder, goes away.
  quorvane::test::RcloneFixture rclone_;
  test::ProgramHome home_;
  std::shared_ptr<db::DbPool> db_;
  std::filesystem::path cloud_;
  std::filesystem::path local_;
  std::string pair_id_;
};

// The steps build on each other: refused answers leave the two new files waiting, "y" uploads
// them, a third file follows, and then all three are deleted locally to meet the limit of two set
// in SetUp.
TEST_F(ProgramSync, AskConfirmExecuteAndStopAtTheDeletionGuard) {
  write_local("a.txt", "alpha");
  write_local("sub/b.txt", "beta");

  // Anything but a lone "y" stops before a byte moves.
  for (std::optional<std::string> answer :
       {std::optional<std::string>("yes\n"), std::optional<std::string>("n\n"),
        std::optional<std::string>("\n"), std::optional<std::string>()}) {
    // A refused run changes nothing, so each round must show the same two files to create. The
    // word "yes" is refused as well, and nullopt stands for input that ends without an answer.
    auto r = sync(answer);
    EXPECT_EQ(r.code, kExitUnconfirmed);
    EXPECT_EQ(r.out, std::string(kChangesTwoCreates) + "Sync aborted by user.\n")
        << (answer ? *answer : "EOF") << "\n"
        << r.err;
    EXPECT_FALSE(in_cloud("a.txt"));
  }

  auto yes = sync("y\n");
  EXPECT_EQ(yes.out,
            std::string(kChangesTwoCreates) + "Executing sync...\nSync completed successfully!\n")
      << yes.err;
  EXPECT_THAT(yes.err, IsEmpty());
  EXPECT_TRUE(in_cloud("a.txt"));
  EXPECT_TRUE(in_cloud("sub/b.txt"));

  // With no changes the question is not asked, so the missing input does no harm.
  auto same = sync(std::nullopt);
  EXPECT_EQ(same.out, "Previewing sync changes...\nEverything is up to date. No changes needed.\n");

  write_local("c.txt", "gamma");
  auto spaced = sync(" y \n");
  EXPECT_THAT(spaced.out, HasSubstr("  + 1 to create\n"));
  EXPECT_THAT(spaced.out, HasSubstr("Sync completed successfully!\n")) << spaced.err;
  EXPECT_TRUE(in_cloud("c.txt"));

  // Three local deletions against a limit of two.
  for (const char* rel : {"a.txt", "sub/b.txt", "c.txt"}) std::filesystem::remove(local_ / rel);
  // 3 deletions exceed the limit of 2, so the run ends before the question and the "y" is never
  // used. The count is still shown, so the user can see what was held back.
  auto guarded = sync("y\n");
  EXPECT_THAT(guarded.out, HasSubstr("  - 3 to delete\n"));
  EXPECT_THAT(guarded.out, Not(HasSubstr("Proceed with sync?")));
  EXPECT_EQ(guarded.code, kExitGuarded);
  EXPECT_EQ(guarded.err,
            "WARNING: Deletion guard triggered: this sync would delete 3 item(s), more than the "
            "pair's deletion guard allows at once. Nothing was changed.\n"
            "To go on, sync the pair in Quorvane and confirm the deletions there (\"Delete "
            "anyway\"), or raise the pair's deletion guard, then sync again.\n");
  EXPECT_TRUE(in_cloud("a.txt"));
  EXPECT_TRUE(in_cloud("c.txt"));

  // Confirming ahead does not override the guard: nothing was planned.
  auto forced = sync(std::nullopt, /*auto_confirm=*/true);
  EXPECT_EQ(forced.code, kExitGuarded);
  EXPECT_THAT(forced.out, Not(HasSubstr("Executing sync...")));
  EXPECT_EQ(forced.err, guarded.err);
  EXPECT_TRUE(in_cloud("a.txt"));
  EXPECT_TRUE(in_cloud("c.txt"));
}

TEST_F(ProgramSync, AutoConfirmReadsNoInput) {
  write_local("a.txt", "alpha");
  // If the program did ask here, the end of input would count as a refusal and the upload below
  // would be missing.
  auto r = sync(std::nullopt, /*auto_confirm=*/true);
  EXPECT_THAT(r.out, Not(HasSubstr("Proceed with sync?")));
  EXPECT_THAT(r.out, HasSubstr("Executing sync...\nSync completed successfully!\n")) << r.err;
  EXPECT_TRUE(in_cloud("a.txt"));
}

// The application's worker does all of a sync's work: the client starts no
// rclone of its own, each of which costs a short sync a noticeable part of
// its time.
TEST_F(ProgramSync, ASyncThroughTheApplicationsWorkerStartsNoRcloneHere) {
  const auto runs = home_.home() / "rclone-runs";
  const auto recorder = home_.dir().write(
      "bin/rclone", "#!/bin/sh\necho \"$*\" >> '" + runs.string() + "'\nexec rclone \"$@\"\n");
  ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
  write_local("a.txt", "alpha");
  // The variable points the client at the recording script, so an rclone started through it could
  // not go unnoticed.
  auto r = home_.run({"sync", pair_id_, "--auto-confirm"}, std::nullopt,
                     {{"QUORVANE_RCLONE_PATH", recorder.string()}});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(in_cloud("a.txt"));
  EXPECT_FALSE(std::filesystem::exists(runs)) << quorvane::test::read_text(runs);
}

TEST_F(ProgramSync, NamesThatCannotBeSyncedAreNamedOnEveryRun) {
  // On Linux a backslash is an ordinary character in a file name, so this is one file and not a
  // file in a folder named "back".
  write_local("back\\slash.txt", "odd");
  write_local("a.txt", "alpha");
  const std::string line =
      "1 path(s) cannot be synced safely and were left alone on both sides: "
      "local back\\slash.txt (name contains a backslash)\n";

  auto first = sync(std::nullopt, /*auto_confirm=*/true);
  EXPECT_THAT(first.out, HasSubstr("Previewing sync changes...\n" + line + "Changes detected:"))
      << first.err;
  EXPECT_TRUE(in_cloud("a.txt"));
  // By now a.txt is in step, so only the odd name is left. It must still be reported, even though
  // the run has nothing to do.
  auto again = sync(std::nullopt);
  EXPECT_EQ(again.out, "Previewing sync changes...\n" + line +
                           "Everything is up to date. No changes needed.\n");
  EXPECT_FALSE(in_cloud("back\\slash.txt"));
  EXPECT_TRUE(std::filesystem::exists(local_ / "back\\slash.txt"));
}

TEST_F(ProgramSync, TheApplicationsGlobalPauseHolds) {
  write_local("a.txt", "alpha");
  ASSERT_TRUE(db_->set_setting("syncGlobalPaused", "true"));
  // Both ways of agreeing are given at once, the typed answer and the flag, and neither gets past
  // the pause, which already stops the preview.
  auto r = sync("y\n", /*auto_confirm=*/true);
  EXPECT_EQ(r.out, "Previewing sync changes...\n");
  EXPECT_EQ(r.err, "Error previewing sync: Sync is paused\n");
  EXPECT_FALSE(in_cloud("a.txt"));
}

TEST_F(ProgramSync, APairTheApplicationIsSyncingIsLeftAlone) {
  write_local("a.txt", "alpha");
  // The application holds the pair's lock while it runs a batch of it.
  auto lock = platform::pair_lock::PairLock::try_acquire(home_.data_dir(), pair_id_);
  ASSERT_TRUE(lock) << lock.error();
  // The outer result tells whether the attempt itself worked, the inner optional whether the lock
  // was free. Both must hold, or the sync below would not meet a lock held by the test.
  ASSERT_TRUE(lock->has_value());
  // The preview does not need the lock, so the program gets as far as executing and is turned away
  // only there.
  auto r = sync(std::nullopt, /*auto_confirm=*/true);
  EXPECT_THAT(r.out, HasSubstr("Executing sync...\n"));
  EXPECT_EQ(r.err, "Sync failed: Sync pair " + pair_id_ + " is already syncing\n");
  EXPECT_FALSE(in_cloud("a.txt"));

  // Dropping the lock is enough for the next run to go through, which shows that the refused run
  // left nothing behind that blocks the pair.
  lock->reset();
  auto after = sync(std::nullopt, /*auto_confirm=*/true);
  EXPECT_THAT(after.out, HasSubstr("Sync completed successfully!\n")) << after.err;
  EXPECT_TRUE(in_cloud("a.txt"));
}

TEST_F(ProgramSync, AnEmptiedFolderDeletesNothingWithoutTheConfirmFlag) {
  write_local("a.txt", "alpha");
  write_local("b.txt", "beta");
  auto first = sync(std::nullopt, /*auto_confirm=*/true);
  ASSERT_THAT(first.out, HasSubstr("Sync completed successfully!\n")) << first.err;

  // What an unmounted disk leaves at its mount point.
  std::filesystem::remove_all(local_);
  std::filesystem::create_directory(local_);
  // Agreeing ahead covers ordinary changes only. An empty folder where synced files used to be
  // stops the preview, so not a single deletion is planned.
  auto refused = sync(std::nullopt, /*auto_confirm=*/true);
  EXPECT_EQ(refused.out, "Previewing sync changes...\n");
  EXPECT_EQ(refused.err, "Error previewing sync: Diff error: IO error: local folder " +
                             local_.string() +
                             " looks unmounted or emptied; nothing was planned\n"
                             "If the folder is meant to be empty now, run the sync again with "
                             "--confirm-empty-root.\n");
  EXPECT_TRUE(in_cloud("a.txt"));
  EXPECT_TRUE(in_cloud("b.txt"));

  // The flag lifts only the refusal of the empty folder, so the question still comes and needs its
  // "y". The 2 deletions equal the limit of 2 and do not exceed it, so the deletion guard stays
  // quiet.
  auto confirmed =
      home_.run({"sync", pair_id_, "--confirm-empty-root"}, std::optional<std::string>("y\n"));
  EXPECT_THAT(confirmed.out, HasSubstr("  - 2 to delete\n"));
  EXPECT_THAT(confirmed.out, HasSubstr("Sync completed successfully!\n")) << confirmed.err;
  EXPECT_FALSE(in_cloud("a.txt"));
  EXPECT_FALSE(in_cloud("b.txt"));
}

TEST_F(ProgramSync, UnknownPairAndUnknownAccount) {
  auto r = sync(std::nullopt);
  // The heading is printed before the pair is looked up, so standard output holds one line even
  // though the command fails.
  auto unknown = home_.run({"sync", "no-such-pair"});
  EXPECT_EQ(unknown.out, "Previewing sync changes...\n");
  EXPECT_THAT(unknown.err, StartsWith("Error previewing sync: Not found: "));

  auto removed = home_.run({"remove-account", "no-such-account"});
  EXPECT_EQ(removed.out, "Removing account no-such-account...\n");
  EXPECT_EQ(removed.err, "No account with ID no-such-account exists.\n");
}

TEST_F(ProgramSync, AStoppedWorkerShowsAtThePreview) {
  rclone_.stop();
  write_local("a.txt", "alpha");
  // The failure comes during the preview, so the question is never reached and the "y" goes
  // unread.
  auto r = sync("y\n");
  EXPECT_EQ(r.out, "Previewing sync changes...\n");
  EXPECT_THAT(r.err, StartsWith("Error previewing sync: "));
}

// Processes whose command line names `needle`: a worker the client started
// for the data folder's configuration shows it after "--config".
std::vector<std::string> processes_naming(const std::string& needle) {
  std::vector<std::string> found;
  std::error_code ec;
  // Entries of /proc that are not processes, and processes that end during the loop, have no
  // cmdline to open; they read as empty text and do not match. If /proc itself cannot be opened,
  // the loop does not run and the result is empty.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // The arguments in cmdline are separated by zero bytes, not blanks, so `needle` has to lie
    // within a single argument, as a file path does.
    const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(needle) != std::string::npos) found.push_back(entry.path().filename().string());
  }
  return found;
}

// The application may run without its worker (it starts it when first
// needed), or not run at all: the client then runs a worker of its own on
// the data folder's rclone configuration, leaves the application's
// connection file as it was, and stops the worker before it ends.
TEST_F(ProgramSync, WithoutAnAnsweringWorkerTheClientRunsItsOwn) {
  const auto ipc_file = home_.data_dir() / kIpcFileName;
  // The text is taken before anything is stopped, so that the first case can show the file is the
  // same byte for byte after the client has run its own worker.
  const std::string app_details = quorvane::test::read_text(ipc_file);
  const auto config = home_.data_dir() / "rclone" / "rclone.conf";
  std::filesystem::create_directories(config.parent_path());
  {
    // The section defines the same name, "cloud", for the same folder, so the pair's "cloud:" also
    // resolves in the client's own worker. The block closes the stream, which puts the text on
    // disk before the program reads it.
    std::ofstream out(config);
    out << "[cloud]\ntype = alias\nremote = " << cloud_.string() << "\n";
  }
  rclone_.stop();

  struct Case {
    const char* what;
    bool app_details_present;
    const char* file;
  };
  // The order matters: the second case deletes the connection file and nothing writes it again.
  // Each case uploads a file of its own, with the case's label as content, so a file from the
  // first cannot pass for the second.
  for (const Case& c : {Case{"application without its worker", true, "a.txt"},
                        Case{"no application", false, "b.txt"}}) {
    SCOPED_TRACE(c.what);
    if (!c.app_details_present) std::filesystem::remove(ipc_file);
    write_local(c.file, c.what);
    auto r = sync(std::nullopt, true);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("Sync completed successfully!")) << r.err;
    EXPECT_EQ(quorvane::test::read_text(cloud_ / c.file), c.what);
    if (c.app_details_present) {
      EXPECT_EQ(quorvane::test::read_text(ipc_file), app_details);
    } else {
      EXPECT_FALSE(std::filesystem::exists(ipc_file));
    }
    // The path of the configuration lies in this test's own data folder, so workers of other
    // programs do not match, and a hit would be one the client left running.
    EXPECT_THAT(processes_naming(config.string()), IsEmpty());
  }
}

// remove-account deletes the account's rclone remote (its tokens or keys)
// through the application's worker; when that cannot be done the account
// stays and the command fails, so a script never takes it for done.
TEST_F(ProgramSync, RemoveAccountDeletesTheRemoteOrFailsWithoutRemovingAnything) {
  const std::string section = "[cloud]";
  ASSERT_THAT(quorvane::test::read_text(rclone_.config_path()), HasSubstr(section));

  rclone_.stop();  // the worker is down, and none can be started
  // PATH leads to a folder that does not exist and the explicit rclone path to a missing file, so
  // the client can neither reach a worker nor start one.
  auto refused = home_.run({"remove-account", "acc-local"}, std::nullopt,
                           {{"PATH", (home_.home() / "no-programs").string()},
                            {"QUORVANE_RCLONE_PATH", (home_.home() / "no-rclone").string()}});
  EXPECT_NE(refused.code, 0);
  // Not even the "Removing account" line appears, so the attempt ended before any removal was
  // announced.
  EXPECT_THAT(refused.out, IsEmpty());
  EXPECT_THAT(refused.err, StartsWith("Error: rclone could not be started: "));
  // The star unwraps the result of the query; what is tested is whether the optional inside it
  // holds an account.
  EXPECT_TRUE(*db_->get_account("acc-local"));
  EXPECT_THAT(quorvane::test::read_text(rclone_.config_path()), HasSubstr(section));

  auto started = rclone_.start();
  ASSERT_TRUE(started) << started.error();
  // The client finds the worker through this file, so it is written anew for the one just started.
  auto connection = quorvane::test::write_connection_file(home_.dir(), rclone_);
  ASSERT_TRUE(connection) << connection.error();
  auto removed = home_.run({"remove-account", "acc-local"});
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removing account acc-local...\nSuccessfully removed account.\n");
  EXPECT_FALSE(*db_->get_account("acc-local"));
  EXPECT_THAT(quorvane::test::read_text(rclone_.config_path()), Not(HasSubstr(section)));
}

// The user edits z.txt and adds q.txt; while the question waits, both are
// written in the cloud. The answer "y" replaces neither cloud file: the
// terminal names both as held conflicts, and both versions of each remain.
TEST_F(ProgramSync, CloudFilesWrittenWhileTheQuestionWaitsAreKeptAndNamed) {
  // This first sync gives z.txt a common earlier version, so it ends up edited on both sides,
  // while q.txt, which is made later, is created on both sides.
  write_local("z.txt", "z as synced");
  ASSERT_THAT(sync(std::nullopt, /*auto_confirm=*/true).out,
              HasSubstr("Sync completed successfully!\n"));
  write_local("z.txt", "z edited here");
  write_local("q.txt", "q made here");

  // The preview saw only the local changes, so its plan is to upload both files. The cloud
  // versions appear before the upload and must be noticed then.
  auto r = sync_answering_after([&] {
    std::ofstream(cloud_ / "z.txt", std::ios::trunc) << "z edited in the cloud";
    std::ofstream(cloud_ / "q.txt", std::ios::trunc) << "q made in the cloud";
  });
  // Held conflicts do not count as a failure, so the status is 0, but the line about success must
  // be absent because not everything was brought into step.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("Sync completed successfully!"))) << r.out;
  EXPECT_THAT(r.out, HasSubstr("2 path(s) changed in the cloud after the preview were not "
                               "replaced and are held as conflicts:\n  ! "))
      << r.out << r.err;
  // The two names are checked one by one, so the test does not depend on their order in the list.
  EXPECT_THAT(r.out, HasSubstr("  ! q.txt\n"));
  EXPECT_THAT(r.out, HasSubstr("  ! z.txt\n"));
  EXPECT_EQ(quorvane::test::read_text(cloud_ / "z.txt"), "z edited in the cloud");
  EXPECT_EQ(quorvane::test::read_text(cloud_ / "q.txt"), "q made in the cloud");
  EXPECT_EQ(quorvane::test::read_text(local_ / "z.txt"), "z edited here");
  EXPECT_EQ(quorvane::test::read_text(local_ / "q.txt"), "q made here");
}

// Scripts and timers read the exit status: 0 only when the pair is in step
// (synced now or already), and a different non-zero status for a failure,
// for a sync that waits for the user's yes, and for one the deletion guard
// stopped. Each row runs the real program after the step before it.
TEST_F(ProgramSync, TheExitStatusTellsWhatHappened) {
  // `before` prepares the ground for a step and then the program runs once with `args` and
  // `input`. `err_part` need only occur somewhere in the error text, but when it is empty the
  // error text must be empty too.
  struct Step {
    const char* what;
    std::function<void()> before;
    std::vector<std::string> args;
    std::optional<std::string> input;
    int code;
    std::string err_part;  // empty: nothing on standard error
  };
  const std::string p = pair_id_;
  // The rows share one pair and one store, so their order counts. The file a.txt from the second
  // row waits through the "n" and is uploaded by the "y". The three deletions of the first guard
  // row remain for the next two, because a guarded run changes nothing. Once the worker is stopped
  // it stays down, and list-pairs still succeeds without it.
  const Step steps[] = {
      {"nothing to do", [] {}, {"sync", p}, std::nullopt, 0, ""},
      {"changes, no answer",
       [&] { write_local("a.txt", "alpha"); },
       {"sync", p},
       std::nullopt,
       3,
       ""},
      {"changes, answered no", [] {}, {"sync", p}, "n\n", 3, ""},
      {"changes, answered yes", [] {}, {"sync", p}, "y\n", 0, ""},
      {"done again", [] {}, {"sync", p}, std::nullopt, 0, ""},
      {"guard, asked",
       [&] {
         write_local("b.txt", "beta");
         write_local("c.txt", "gamma");
         // This file stays in the local folder, so the folder is not empty after the deletions.
         // Without it the refusal of an emptied folder, with status 1, would come in place of the
         // guard's 4.
         write_local("kept.txt", "kept");
         // A failed ASSERT here leaves only this lambda, so the program still runs for the step,
         // but the test is marked as failed.
         ASSERT_THAT(sync(std::nullopt, true).out, HasSubstr("Sync completed successfully!"));
         for (const char* rel : {"a.txt", "b.txt", "c.txt"}) std::filesystem::remove(local_ / rel);
       },
       {"sync", p},
       "y\n",
       4,
       "WARNING: Deletion guard triggered: this sync would delete 3 item(s), more than the "
       "pair's deletion guard allows at once. Nothing was changed.\n"
       "To go on, sync the pair in Quorvane and confirm the deletions there (\"Delete "
       "anyway\"), or raise the pair's deletion guard, then sync again.\n"},
      {"guard, confirmed ahead",
       [] {},
       {"sync", p, "--auto-confirm"},
       std::nullopt,
       4,
       "Nothing was changed."},
      {"guard in sync-all",
       [] {},
       {"sync-all", "--auto-confirm"},
       std::nullopt,
       4,
       "Nothing was changed."},
      {"unknown pair",
       [] {},
       {"sync", "no-such-pair"},
       std::nullopt,
       1,
       "Error previewing sync: Not found: "},
      {"unknown account",
       [] {},
       {"remove-account", "no-such-account"},
       std::nullopt,
       1,
       "No account with ID no-such-account exists.\n"},
      {"unknown pair removed",
       [] {},
       {"remove-pair", "no-such-pair"},
       std::nullopt,
       1,
       "No sync pair with ID no-such-pair exists.\n"},
      {"worker gone",
       [&] { rclone_.stop(); },
       {"sync", p},
       std::nullopt,
       1,
       "Error previewing sync: "},
      {"worker gone, sync-all", [] {}, {"sync-all"}, std::nullopt, 1, "Error previewing sync: "},
      {"listing", [] {}, {"list-pairs"}, std::nullopt, 0, ""},
  };
  for (const auto& step : steps) {
    step.before();
    auto r = home_.run(step.args, step.input);
    EXPECT_EQ(r.code, step.code) << step.what << "\n" << r.out << r.err;
    if (step.err_part.empty()) {
      EXPECT_THAT(r.err, IsEmpty()) << step.what;
    } else {
      EXPECT_THAT(r.err, HasSubstr(step.err_part)) << step.what;
    }
    // An inner message about an empty batch must not reach the user in any step, including those
    // with nothing to sync.
    EXPECT_THAT(r.err, Not(HasSubstr("Empty batch"))) << step.what;
  }
  EXPECT_TRUE(in_cloud("a.txt"));  // the guard kept the cloud files
  EXPECT_TRUE(in_cloud("c.txt"));

  // The help text is the place where scripts' authors find these codes, so it is checked word for
  // word. Status 2, for a wrong command line, is covered only here, since no step above produces
  // it.
  auto help = home_.run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_THAT(help.out,
              HasSubstr("Exit status:\n"
                        "  0  done, or nothing to do\n"
                        "  1  the command failed\n"
                        "  2  the command line is wrong\n"
                        "  3  changes wait for confirmation (answered no, or no answer)\n"
                        "  4  the deletion guard stopped the sync; nothing was changed\n"));
}

}  // namespace
}  // namespace quorvane::cli
