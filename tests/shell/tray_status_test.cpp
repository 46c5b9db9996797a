// The tray's status as the start-up wires it, on a headless application:
// right from the start (the program often starts hidden in the tray, with no
// page to ask anything), then following what the page's commands and the
// runs' reports change.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/tray_state.h"
#include "db/db_pool.h"
#include "shell_test_support.h"
#include "sync_engine/orchestrator.h"

namespace quorvane::shell {
namespace {

using quorvane::test::eventually;
using testing::PrivateHome;

void seed_store(const PrivateHome& home) {
  auto made = db::DbPool::create(home.data_dir());
  ASSERT_TRUE(made) << made.error().to_string();
  db::DbPool& db = **made;
  db::Account account;
  account.id = "acc";
  account.name = "Work";
  account.provider = "local";
  account.rclone_remote_name = "acc-remote";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db.insert_account(account));
  ASSERT_TRUE(db.update_account_last_sync("acc"));
  db::SyncPair pair;
  pair.id = "p1";
  pair.account_id = "acc";
  pair.local_path = (home.dir().path() / "Docs").string();
  pair.remote_path = "acc-remote:docs";
  pair.sync_mode = "bidirectional";
  pair.deletion_policy = "mirror";
  pair.change_detection = "hash";
  pair.created_at = account.created_at;
  pair.updated_at = account.created_at;
  ASSERT_TRUE(db.insert_sync_pair(pair));
  db::Conflict conflict;
  conflict.id = "c1";
  conflict.sync_pair_id = "p1";
  conflict.relative_path = "report.txt";
  conflict.detected_at = "2026-01-02T00:00:00+00:00";
  ASSERT_TRUE(db.hold_conflict(conflict));
  ASSERT_TRUE(db.set_setting("syncGlobalPaused", "true"));
}

TEST(TrayStatus, FollowsTheStoreFromTheStartThenThePageAndTheRuns) {
  PrivateHome home;
  sidecar::testing::LogCapture log("warn");
  seed_store(home);
  auto started = testing::start_headless(PrivateHome::seams());
  app::Dispatcher dispatcher{runtime::executor()};
  register_command_table(dispatcher, started.hooks);
  const app::TrayState& tray = *started.services.tray;
  auto says = [&](const std::string& text) {
    return eventually([&] { return tray.status().text == text; });
  };
  auto call = [&](const std::string& command, const nlohmann::json& args) {
    const auto answer = testing::invoke(dispatcher, started.app, command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
  };

  // Left from the last session: the conflict outranks the restored pause.
  EXPECT_TRUE(says("1 conflict to review")) << tray.status().text;
  EXPECT_TRUE(tray.paused());

  call("sync_resolve_conflict", {{"conflictId", "c1"}, {"resolution", "keep_local"}});
  EXPECT_TRUE(says("Paused")) << tray.status().text;
  call("sync_resume_all", nlohmann::json::object());
  EXPECT_TRUE(says("All synced")) << tray.status().text;

  // A run of the pair fails; one refused before it began says nothing.
  const nlohmann::json refused = {
      {"batchId", "b0"}, {"syncPairId", "p1"}, {"error", "Sync is paused"}};
  ASSERT_TRUE(started.app->emit("sync:error", refused));
  ASSERT_TRUE(started.app->emit(
      "sync:error", {{"batchId", "b1"}, {"syncPairId", "p1"}, {"error", "Local folder missing"}}));
  EXPECT_TRUE(says("1 error")) << tray.status().text;
  call("sync_pause_all", nlohmann::json::object());
  EXPECT_TRUE(tray.paused());
  EXPECT_EQ(tray.status().text, "1 error");  // the error still waits for the user
  call("sync_resume_all", nlohmann::json::object());

  {
    auto orchestrator = started.services.orchestrator->try_read();
    ASSERT_TRUE(orchestrator);
    auto claim = (*orchestrator)->try_begin_sync("p1");
    ASSERT_TRUE(claim);
    EXPECT_TRUE(says("Syncing")) << tray.status().text;
  }
  EXPECT_TRUE(says("1 error")) << tray.status().text;
  ASSERT_TRUE(started.app->emit("sync:complete", {{"batchId", "b2"}, {"syncPairId", "p1"}}));
  EXPECT_TRUE(says("All synced")) << tray.status().text;
  testing::stop_worker(started);
}

}  // namespace
}  // namespace quorvane::shell
