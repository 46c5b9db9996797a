// The whole start-up under a display (scripts/with-desktop-env.sh): the
// window's start-up visibility, the tray built on the tray state the
// orchestrator drives, and the page reaching the command table.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/tray.h"
#include "app/tray_state.h"
#include "app_gui/gui_harness.h"
#include "db/db_pool.h"
#include "shell/command_table.h"
#include "shell/desktop.h"
#include "shell/setup.h"
#include "shell/shell_state.h"
#include "shell/tray_menu.h"
#include "shell_test_support.h"
#include "sync_engine/orchestrator.h"

namespace quorvane::shell {
namespace {

using gui_test::kConditionTimeout;
using gui_test::pump_until;
using nlohmann::json;

// What the page receives for a call: {ok, value | error}; for objects the
// value's keys are listed in the order the page sees them.
json page_call(WebKitWebView* view, const std::string& cmd, const json& args) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "cmd", g_variant_new_string(cmd.c_str()));
  g_variant_builder_add(&b, "{sv}", "args", g_variant_new_string(args.dump().c_str()));
  auto r = gui_test::run_js(
      view,
      "try {"
      "  const value = await window.__QUORVANE__.invoke(cmd, JSON.parse(args));"
      "  const keys = value !== null && typeof value === 'object' && !Array.isArray(value)"
      "      ? Object.keys(value) : null;"
      "  return {ok: true, value, keys};"
      "} catch (e) {"
      "  return {ok: false, error: e};"
      "}",
      g_variant_builder_end(&b));
  return r ? *r : json{{"script", r.error()}};
}

void store_pair(const db::DbPool& db, const std::string& pair_id) {
  db::Account account;
  account.id = "acc";
  account.name = "Work";
  account.provider = "local";
  account.rclone_remote_name = "acc-remote";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db.insert_account(account));
  db::SyncPair pair;
  pair.id = pair_id;
  pair.account_id = account.id;
  pair.local_path = "/nonexistent/quorvane/" + pair_id;
  pair.remote_path = "acc-remote:" + pair_id;
  pair.sync_mode = "bidirectional";
  pair.deletion_policy = "mirror";
  pair.change_detection = "hash";
  pair.created_at = account.created_at;
  pair.updated_at = account.created_at;
  ASSERT_TRUE(db.insert_sync_pair(pair));
}

TEST(SetupUnderADisplay, HiddenStartTrayFollowsSyncsAndThePageReachesTheTable) {
  QV_REQUIRE_DISPLAY();
  testing::PrivateHome home;
  auto hooks = std::make_shared<CommandHooks>();
  DesktopParts parts;
  parts.application_id = gui_test::unique_app_id("setup");
  parts.register_commands = [hooks](app::Dispatcher& d) { register_command_table(d, hooks); };
  parts.setup = [hooks](app::DesktopApp& a, bool hidden) { return setup_app(a, hidden, hooks); };
  const std::vector<std::string> args = {"quorvane", "--minimized"};
  auto app = build_desktop_app(args, std::move(parts));

  const int rc = gui_test::run_scenario(
      app, args,
      [&](app::DesktopApp& a) {
        auto handle = a.handle();
        app::Window* main = a.get_window("main");
        ASSERT_NE(main, nullptr);
        EXPECT_FALSE(main->is_visible());  // hidden, alive
        app::TrayIcon* tray = a.tray();
        ASSERT_NE(tray, nullptr);
        EXPECT_EQ(tray->id(), "main");
        EXPECT_TRUE(handle->try_state<app::AutostartMenuItem>());
        EXPECT_TRUE(handle->try_state<QuitFlag>());

        // The menu's first line and the tooltip say the program's status,
        // with no page asked: nothing has synced in this new home.
        auto status_line = [&] {
          auto text = tray->item_text(kStatusItem);
          return text ? *text : text.error();
        };
        EXPECT_TRUE(
            pump_until([&] { return status_line() == "Not synced yet"; }, kConditionTimeout))
            << status_line();
        EXPECT_EQ(tray->tooltip(), "Quorvane \u2014 Not synced yet");

        // The orchestrator holds the tray state the tray was built on.
        auto orchestrator = handle->try_state<SharedOrchestrator>();
        ASSERT_TRUE(orchestrator);
        {
          auto claim = (*orchestrator->try_read())->try_begin_sync("pair-1");
          ASSERT_TRUE(claim);
          EXPECT_TRUE(pump_until([&] { return tray->shows_syncing_image(); }, kConditionTimeout));
          EXPECT_EQ(status_line(), "Syncing");
          EXPECT_EQ(tray->tooltip(), "Quorvane \u2014 Syncing");
        }
        EXPECT_TRUE(pump_until([&] { return !tray->shows_syncing_image(); }, kConditionTimeout));
        EXPECT_EQ(status_line(), "Not synced yet");
        // The page calls the table; record keys arrive in their order.
        ASSERT_TRUE(gui_test::wait_for_page(main->web_view()));
        const json stats = page_call(main->web_view(), "logs_stats", json::object());
        EXPECT_EQ(stats["ok"], true) << stats.dump();
        EXPECT_EQ(stats["keys"], json::array({"currentLogFileSizeBytes"}));
        const json info = page_call(main->web_view(), "settings_system_info", json::object());
        EXPECT_EQ(info["ok"], true) << info.dump();
        EXPECT_EQ(info["keys"], json::array({"appName", "appVersion", "frameworkVersion",
                                             "backendVersion", "rcloneVersion", "sqliteVersion",
                                             "syncStateSchemaVersion", "logsSchemaVersion",
                                             "syncStateDbPath", "logsDbPath", "os", "arch"}));
        const json pairs = page_call(main->web_view(), "sync_pair_list", json::object());
        EXPECT_EQ(pairs, json({{"ok", true}, {"value", json::array()}, {"keys", nullptr}}));

        // A failed run of a stored pair turns the icon to its error image.
        auto db = handle->try_state<db::DbPool>();
        ASSERT_TRUE(db);
        store_pair(*db, "pair-1");
        ASSERT_TRUE(handle->emit("sync:error", json{{"syncPairId", "pair-1"}, {"error", "gone"}}));
        EXPECT_TRUE(
            pump_until([&] { return tray->image() == app::TrayImage::Error; }, kConditionTimeout));
        EXPECT_EQ(status_line(), "1 error");
        EXPECT_EQ(tray->tooltip(), "Quorvane \u2014 1 error");
      },
      [](app::DesktopApp& a) {
        a.handle()->managed<QuitFlag>()->value = true;
        a.exit(0);
      });
  EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace quorvane::shell
