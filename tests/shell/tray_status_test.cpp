// The tray's status as the start-up wires it, on a headless application:
// right from the start (the program often starts hidden in the tray, with no
// page to ask anything), then following what the page's commands and the
// runs' reports change.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/tray_state.h"
#include "commands/status_feed.h"
#include "db/db_pool.h"
#include "shell_test_support.h"
#include "sync_engine/orchestrator.h"

namespace quorvane::shell {
namespace {

using quorvane::test::eventually;
using testing::PrivateHome;

db::SyncPair pair_of(const PrivateHome& home, const std::string& id, bool active) {
  db::SyncPair pair;
  pair.id = id;
  pair.account_id = "acc";
  pair.local_path = (home.dir().path() / id).string();
  pair.remote_path = "acc-remote:" + id;
  pair.sync_mode = "bidirectional";
  pair.deletion_policy = "mirror";
  pair.change_detection = "hash";
  pair.is_active = active;
  pair.created_at = "2026-01-01T00:00:00+00:00";
  pair.updated_at = pair.created_at;
  return pair;
}

// An account that has synced before, with its pair p1.
void seed_synced_pair(db::DbPool& db, const PrivateHome& home) {
  db::Account account;
  account.id = "acc";
  account.name = "Work";
  account.provider = "local";
  account.rclone_remote_name = "acc-remote";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db.insert_account(account));
  ASSERT_TRUE(db.update_account_last_sync("acc"));
  ASSERT_TRUE(db.insert_sync_pair(pair_of(home, "p1", true)));
}

void seed_store(const PrivateHome& home) {
  auto made = db::DbPool::create(home.data_dir());
  ASSERT_TRUE(made) << made.error().to_string();
  db::DbPool& db = **made;
  seed_synced_pair(db, home);
  db::Conflict conflict;
  conflict.id = "c1";
  conflict.sync_pair_id = "p1";
  conflict.relative_path = "report.txt";
  conflict.detected_at = "2026-01-02T00:00:00+00:00";
  ASSERT_TRUE(db.hold_conflict(conflict));
  ASSERT_TRUE(db.set_setting("syncGlobalPaused", "true"));
}

// The program started without a display over the store of the current home,
// with the commands the page calls; its worker is stopped at the end.
struct HeadlessTray {
  HeadlessTray() { register_command_table(dispatcher, started.hooks); }
  ~HeadlessTray() { testing::stop_worker(started); }
  HeadlessTray(const HeadlessTray&) = delete;
  HeadlessTray& operator=(const HeadlessTray&) = delete;

  [[nodiscard]] const app::TrayState& tray() const { return *started.services.tray; }
  [[nodiscard]] bool says(const std::string& text) const {
    return eventually([&] { return tray().status().text == text; });
  }
  void call(const std::string& command, const nlohmann::json& args) {
    const auto answer = testing::invoke(dispatcher, started.app, command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.body;
  }

  testing::Started started = testing::start_headless(PrivateHome::seams());
  app::Dispatcher dispatcher{runtime::executor()};
};

TEST(TrayStatus, FollowsTheStoreFromTheStartThenThePageAndTheRuns) {
  PrivateHome home;
  sidecar::testing::LogCapture log("warn");
  seed_store(home);
  HeadlessTray program;
  const app::TrayState& tray = program.tray();
  auto says = [&](const std::string& text) { return program.says(text); };
  auto call = [&](const std::string& command, const nlohmann::json& args) {
    program.call(command, args);
  };
  auto& started = program.started;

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
}

// The plans the user declined and the undos live in the page only; the tray
// hears of them from the page and forgets a pair once it has synced again.
TEST(TrayStatus, ShowsThePairsThePageSaysWaitUntilTheyComplete) {
  PrivateHome home;
  sidecar::testing::LogCapture log("warn");
  {
    auto made = db::DbPool::create(home.data_dir());
    ASSERT_TRUE(made) << made.error().to_string();
    seed_synced_pair(**made, home);
    ASSERT_TRUE((*made)->insert_sync_pair(pair_of(home, "p2", false)));
  }
  HeadlessTray program;
  const app::TrayState& tray = program.tray();
  auto says = [&](const std::string& text) { return program.says(text); };
  auto set_pending = [&](const nlohmann::json& ids) {
    program.call("sync_set_pending_pairs", {{"pairIds", ids}});
  };
  auto& started = program.started;
  EXPECT_TRUE(says("All synced")) << tray.status().text;

  // A paused pair and a pair removed meanwhile wait for nothing.
  set_pending({"p2", "gone"});
  set_pending({"p2", "gone", "p1"});
  EXPECT_TRUE(says("Changes waiting to sync")) << tray.status().text;
  EXPECT_EQ(tray.status().count, 1);
  set_pending(nlohmann::json::array());
  EXPECT_TRUE(says("All synced")) << tray.status().text;

  set_pending({"p1"});
  EXPECT_TRUE(says("Changes waiting to sync")) << tray.status().text;
  // Another pair's run settles nothing of p1.
  ASSERT_TRUE(started.app->emit("sync:complete", {{"batchId", "b1"}, {"syncPairId", "p2"}}));
  EXPECT_EQ(started.services.status_feed->pending_pairs(), std::set<std::string>{"p1"});
  ASSERT_TRUE(started.app->emit("sync:complete", {{"batchId", "b2"}, {"syncPairId", "p1"}}));
  EXPECT_TRUE(says("All synced")) << tray.status().text;
}

}  // namespace
}  // namespace quorvane::shell
