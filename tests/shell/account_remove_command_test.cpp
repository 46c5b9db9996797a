// Removing an account from the page while the rclone worker is idle (as the
// scheduler leaves it between runs): the account's remote, with its tokens
// or keys, must leave the encrypted rclone configuration too, and when it
// cannot, the page is told and the account stays.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/sync_sidecar.h"
#include "db/db_pool.h"
#include "shell_test_support.h"
#include "sidecar/config_security.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"
#include "sidecar/rclone_binary.h"

namespace quorvane::shell {
namespace {

class AccountRemoveCommand : public testing::CommandTableFixture {
 protected:
  AccountRemoveCommand() : CommandTableFixture("info") {}

  app::InvokeAnswer remove(const std::string& id) {
    return testing::invoke(dispatcher_, started_.app, "account_remove", {{"id", id}});
  }

  void start_worker() {
    auto started = runtime::block_on(commands::sync::ensure_sidecar_running(*services().sidecar));
    ASSERT_TRUE(started) << started.error();
  }
  void stop_worker() {
    auto stopped = runtime::block_on(
        [](std::shared_ptr<SharedSidecar> s) -> runtime::Task<Result<void, sidecar::SidecarError>> {
          auto manager = co_await s->write();
          co_return co_await manager->stop_async();
        }(services().sidecar));
    ASSERT_TRUE(stopped) << stopped.error();
  }

  void insert_account(const std::string& id, const std::string& remote) {
    db::Account account;
    account.id = id;
    account.name = "Work";
    account.provider = "local";
    account.rclone_remote_name = remote;
    account.status = "idle";
    account.created_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(services().db->insert_account(account));
  }

  const StartupServices& services() const { return started_.services; }
};

TEST_F(AccountRemoveCommand, WhileTheWorkerIsIdleTheRemoteLeavesTheEncryptedConfig) {
  start_worker();
  const auto folder = home_.dir().mkdir("cloud");
  ASSERT_TRUE(services().rc->create_remote("work-remote", "alias", {{"remote", folder.string()}}));
  insert_account("acc", "work-remote");
  stop_worker();
  const auto conf = sidecar::config_security::config_path();
  ASSERT_TRUE(conf) << conf.error();
  ASSERT_TRUE(*sidecar::config_security::has_encryption_marker(*conf));

  auto answer = remove("acc");
  ASSERT_TRUE(answer.ok) << answer.body;
  EXPECT_EQ(answer.body, "null");
  EXPECT_FALSE(*services().db->get_account("acc"));

  // rclone itself reads the encrypted file back.
  start_worker();
  auto remotes = services().rc->list_remotes();
  ASSERT_TRUE(remotes) << remotes.error();
  EXPECT_TRUE(remotes->empty()) << remotes->front();
  stop_worker();
}

TEST_F(AccountRemoveCommand, ARemoteThatCannotBeDeletedFailsTheCommandAndKeepsTheAccount) {
  insert_account("acc", "work-remote");
  // No worker can be started: the rclone program exits at once.
  const auto broken = home_.dir().write("broken-rclone", "#!/bin/sh\nexit 1\n");
  ::chmod(broken.c_str(), 0755);
  env_.set(sidecar::rclone_binary::kPathVariable, broken.string());

  auto answer = remove("acc");
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.body.find("Failed to delete rclone remote 'work-remote'"), std::string::npos)
      << answer.body;
  EXPECT_TRUE(*services().db->get_account("acc"));
}

}  // namespace
}  // namespace quorvane::shell
