// The same two-way sync against a network remote: `rclone serve sftp` on
// loopback over a temporary folder, reached through an sftp remote of the
// worker. Unlike the alias remote it goes through a real protocol, with its
// own hashing and modification times.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e_support.h"
#include "support/loopback.h"

namespace quorvane::e2e {
namespace {

using namespace std::chrono_literals;

// Runs the two-way sync fixture with an rclone SFTP server as its cloud side. configure_remotes()
// starts the server, waits until its port answers and writes the remote's settings; SetUp() then
// adds an account and a pair that use this remote. The test edits the served folder directly on
// disk through cloud_, while the sync reaches the same files over SFTP. TearDown() stops the
// server.
constexpr auto kServerReadyWait = 20s;
constexpr auto kServerReadyPoll = 50ms;

// A completed TCP connect is the whole check: nothing is sent, and the socket is closed again at
// once. A refused connection gives false, which the caller takes as "not yet".
bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class SftpSync : public TwoWaySync {
 protected:
  void configure_remotes() override {
    const auto port = quorvane::test::pick_free_port();
    ASSERT_TRUE(port);
    sftp_root_ = server_dir_.mkdir("root");
    // The empty config file keeps both rclone commands off any configuration the user has.
    const fs::path config = server_dir_.write("serve.conf", "");
    process::Command serve("/usr/bin/rclone");
    serve.args({"serve", "sftp", sftp_root_.string(), "--addr", fmt::format("127.0.0.1:{}", *port),
                "--user", "qv", "--pass", "secret", "--config", config.string(),
                // The test changes the served folder behind the server's back.
                "--dir-cache-time", "0s"});
    serve.env("HOME", server_dir_.path().string());
    serve.env("XDG_CONFIG_HOME", (server_dir_.path() / "config").string());
    serve.env("XDG_CACHE_HOME", (server_dir_.path() / "cache").string());
    serve.kill_on_parent_death();
    auto child = process::Child::spawn(serve);
    ASSERT_TRUE(child) << child.error().message;
    // Stored before the wait below, so that TearDown() can still stop the server when the deadline
    // assertion leaves this function early.
    server_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + kServerReadyWait;
    // With a pause of 50 ms and a limit of 20 s this makes at most about 400 attempts.
    while (!accepts(*port)) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "rclone serve sftp did not start";
      std::this_thread::sleep_for(kServerReadyPoll);
    }

    // The server takes the password in plain form, but rclone expects the one in a remote's
    // configuration to be obscured, so the same word is converted here.
    process::Command obscure("/usr/bin/rclone");
    obscure.args({"obscure", "secret", "--config", config.string()});
    obscure.env("HOME", server_dir_.path().string());
    auto obscured = process::run(obscure, {});
    ASSERT_TRUE(obscured && obscured->status.code == 0);
    // The command ends its output with a newline, which must not become part of the stored
    // password.
    std::string pass = obscured->stdout_text;
    while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();
    rclone_.remote_section("sftp", {{"type", "sftp"},
                                    {"host", "127.0.0.1"},
                                    {"port", std::to_string(*port)},
                                    {"user", "qv"},
                                    {"pass", pass}});
  }

  void SetUp() override {
    TwoWaySync::SetUp();
    // A failed ASSERT in the base SetUp() returns from that function alone, so without this check
    // the code below would go on with no server or database.
    if (HasFatalFailure()) return;
    db::Account account;
    account.id = "acc-sftp";
    account.name = "Loopback SFTP";
    account.provider = "sftp";
    account.rclone_remote_name = "sftp";
    account.status = "idle";
    account.created_at = "2026-01-01T00:00:00Z";
    ASSERT_TRUE(db_->insert_account(account));
    local_ = home_.mkdir("Over SFTP");
    // "sftp:sync" is a path relative to the served root, so this is the same folder seen from the
    // disk.
    cloud_ = sftp_root_ / "sync";
    fs::create_directories(cloud_);
    pair_id_ = add_pair(local_, "sftp:sync", "acc-sftp");
    ASSERT_FALSE(pair_id_.empty());
  }

  void TearDown() override {
    if (server_) {
      (void)server_->kill(SIGTERM);
      (void)server_->wait(5s);
    }
  }

  quorvane::test::TempDir server_dir_{"qv-e2e-sftp"};
  fs::path sftp_root_;
  std::optional<process::Child> server_;
};

TEST_F(SftpSync, ChangesDeletesAndRenamesBothWays) {
  enable_versioning();
  put(local_ / "a.txt", "alpha");
  put(local_ / "dir with space/b.txt", "beta");
  put(local_ / "caf\xC3\xA9/c.txt", "gamma");
  put(cloud_ / "remote.txt", "from the server");
  sync_ok();
  expect_converged();

  // Each edit gets a later modification time than the base content, and each side changes
  // different files, so no conflict arises.
  put(local_ / "a.txt", "alpha v2", kT0 + 100);
  fs::rename(local_ / "dir with space", local_ / "renamed dir");
  put(cloud_ / "remote.txt", "server v2", kT0 + 200);
  fs::remove(cloud_ / "caf\xC3\xA9/c.txt");
  sync_ok();
  EXPECT_EQ(read_text(cloud_ / "a.txt"), "alpha v2");
  EXPECT_EQ(read_text(cloud_ / "renamed dir/b.txt"), "beta");
  EXPECT_EQ(read_text(local_ / "remote.txt"), "server v2");
  EXPECT_FALSE(fs::exists(local_ / "caf\xC3\xA9/c.txt"));
  expect_converged();
  // Both are local contents the second sync took away: "gamma" went with the delete made on the
  // server, and "from the server" was overwritten by "server v2".
  expect_kept("gamma");
  expect_kept("from the server");
}

}  // namespace
}  // namespace quorvane::e2e
