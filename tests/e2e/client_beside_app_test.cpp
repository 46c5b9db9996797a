// The terminal client beside the desktop application, which starts its
// rclone worker only when it first needs one: a sync from the terminal works
// whichever of the two started first, runs on a worker of the client's own
// while the application's is not there, and leaves the application running
// with its connection file as it wrote it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/process.h"
#include "db/db_pool.h"
#include "e2e_support.h"
#include "support/eventually.h"
#include "support/file_text.h"
#include "support/program_data.h"
#include "support/temp_dir.h"

namespace quorvane::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the built program in two roles, as desktop application and as terminal client, over one
// temporary home. SetUp prepares what both read: an alias remote that leads to a plain folder, and
// a stored sync pair. The connection file links the steps: its appearance tells a test that the
// application is up, and its text, read then and again after the sync, shows whether the client
// touched it. One test starts the application first; the other holds the client at its question
// while the application starts.
class ClientBesideApp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here leaves out the test body too. TearDown still runs, and finds no application to
    // stop.
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs a display";
    runtime_ = home_.mkdir("runtime");
    ::chmod(runtime_.c_str(), 0700);
    cloud_ = home_.mkdir("Cloud");
    local_ = home_.mkdir("Local");
    // The alias makes "cloud:" mean the cloud_ folder, so a test can check an upload by reading a
    // local file.
    const fs::path config = data_dir() / "rclone" / "rclone.conf";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "[cloud]\ntype = alias\nremote = " << cloud_.string() << "\n";

    auto db = test::store_with_local_account(data_dir(), "50");
    ASSERT_TRUE(db) << db.error();
    db::SyncPair pair;
    pair.id = "pair-beside-app";
    pair.account_id = "acc-local";
    pair.local_path = local_.string();
    pair.remote_path = "cloud:";
    pair.sync_mode = "two-way";
    pair.deletion_policy = "prompt";
    pair.change_detection = "mtime";
    // Inactive: the application neither watches nor syncs it, so only the
    // terminal client needs a worker.
    pair.is_active = false;
    pair.max_deletion_guard = 50;
    pair.conflict_resolution = "newer";
    pair.created_at = pair.updated_at = "2026-01-01T00:00:00Z";
    auto inserted = (*db)->insert_sync_pair(pair);
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }

  void TearDown() override {
    // Waiting for the application to end keeps it from using the home folder while that is being
    // removed.
    if (app_) {
      (void)app_->kill(SIGTERM);
      (void)app_->wait(std::chrono::minutes(1));
    }
  }

  [[nodiscard]] fs::path data_dir() const { return home_.path() / test::program_data_rel(); }
  [[nodiscard]] fs::path connection_file() const { return data_dir() / ".quorvane-ipc.json"; }

  // Both roles get the same HOME and runtime folder, which is how they come to share the store and
  // the rclone configuration.
  process::Command program(const std::vector<std::string>& args) const {
    process::Command cmd(QUORVANE_EXE);
    cmd.args(args);
    cmd.env("HOME", home_.path().string());
    cmd.env("XDG_RUNTIME_DIR", runtime_.string());
    // Inherited XDG folders would take precedence over HOME and lead out of the temporary home.
    // DISPLAY is left in place for the application.
    for (const char* key : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                            "DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY"}) {
      cmd.env_remove(key);
    }
    return cmd;
  }

  // The application, once its connection file is there.
  void start_app() {
    process::Command cmd = program({});
    // Nobody reads the application's output while a test runs, and an unread pipe could fill up
    // and block it.
    cmd.set_stdout(process::Stdio::null());
    cmd.set_stderr(process::Stdio::null());
    auto child = process::Child::spawn(cmd);
    ASSERT_TRUE(child) << child.error().message;
    // Stored before the wait below, so that TearDown stops the application even if its file never
    // appears.
    app_.emplace(std::move(*child));
    ASSERT_TRUE(
        test::eventually([&] { return fs::exists(connection_file()); }, std::chrono::minutes(1)));
  }

  void expect_app_running() {
    ASSERT_TRUE(app_);
    auto status = app_->try_wait();
    ASSERT_TRUE(status);
    // try_wait does not block; an empty status means the process has not ended.
    EXPECT_FALSE(status->has_value()) << "the application ended";
  }

  test::TempDir home_{"qv-client-beside-app"};
  fs::path runtime_;
  fs::path cloud_;
  fs::path local_;
  std::optional<process::Child> app_;
};

TEST_F(ClientBesideApp, AppFirst) {
  start_app();
  // Taken before the sync, as the text to compare with afterwards.
  const std::string details = test::read_text(connection_file());
  put(local_ / "a.txt", "alpha");

  process::Command cmd = program({"sync", "pair-beside-app", "--auto-confirm"});
  cmd.set_stdout(process::Stdio::piped());
  cmd.set_stderr(process::Stdio::piped());
  process::RunOptions options;
  options.timeout = std::chrono::minutes(5);
  auto ran = process::run(cmd, options);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->status.code, 0) << ran->stdout_text << ran->stderr_text;
  EXPECT_THAT(ran->stdout_text, HasSubstr("Sync completed successfully!"));
  EXPECT_EQ(test::read_text(cloud_ / "a.txt"), "alpha");
  EXPECT_EQ(test::read_text(connection_file()), details);
  expect_app_running();
}

TEST_F(ClientBesideApp, ClientFirst) {
  put(local_ / "b.txt", "beta");
  // The client holds its worker while it asks; the application starts then.
  process::Command cmd = program({"sync", "pair-beside-app"});
  cmd.set_stdin(process::Stdio::piped());
  cmd.set_stdout(process::Stdio::piped());
  cmd.set_stderr(process::Stdio::piped());
  auto client = process::Child::spawn(cmd);
  ASSERT_TRUE(client) << client.error().message;
  std::string out;
  char buf[4096];
  // A read may end in the middle of the question, so the chunks are gathered and the whole text is
  // searched each time.
  while (out.find("Proceed with sync? [y/N]\n") == std::string::npos) {
    const ssize_t n = ::read(client->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 means the client closed its output before asking.
    ASSERT_GT(n, 0) << out;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Has to come before start_app, after which the file is expected to exist.
  EXPECT_FALSE(fs::exists(connection_file())) << "the client wrote the application's file";

  start_app();
  const std::string details = test::read_text(connection_file());
  {
    // The block limits how long the test owns the write end of the client's input: just long
    // enough for the answer.
    process::OwnedFd in = client->take_stdin();
    ASSERT_EQ(::write(in.get(), "y\n", 2), 2);
  }
  // Output is drained to its end before the wait, since a client blocked on a full pipe would
  // never exit.
  for (;;) {
    const ssize_t n = ::read(client->stdout_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  std::string err;
  for (;;) {
    const ssize_t n = ::read(client->stderr_fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    err.append(buf, static_cast<std::size_t>(n));
  }
  auto status = client->wait(std::chrono::minutes(5));
  // The wait can succeed and still hold no status, if the client is running when the five minutes
  // are up.
  ASSERT_TRUE(status && status->has_value());
  EXPECT_EQ((*status)->code, 0) << out << err;
  EXPECT_THAT(out, HasSubstr("Sync completed successfully!"));
  EXPECT_EQ(test::read_text(cloud_ / "b.txt"), "beta");
  EXPECT_EQ(test::read_text(connection_file()), details);
  expect_app_running();
}

}  // namespace
}  // namespace quorvane::e2e
