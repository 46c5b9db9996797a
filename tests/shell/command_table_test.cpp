// The command table through the dispatcher on a started headless
// application: the 51 names and nothing else, an answer from every command,
// the reply records' keys written in their order, the extraction rules, the
// check of each registration against its row, and the generated page map.

#include "shell/command_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <set>

#include "app/save_grants.h"
#include "commands/notifications_send.h"
#include "commands/status_feed.h"
#include "commands/update_records.h"
#include "db/db_pool.h"
#include "safety/trash_root.h"
#include "safety/undo.h"
#include "shell/command_table_records.h"
#include "shell/command_table_registrar.h"
#include "shell_test_support.h"
#include "sidecar/log_capture.h"

namespace quorvane::shell {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using sidecar::testing::LogCapture;
using testing::PrivateHome;

// Today's local date, as the archive names its day folders.
std::string today_local() {
  // The local day is needed, not the UTC one: around midnight the two differ, and the folder would
  // then carry another day's name. The text takes ten characters and a terminator, which fits the
  // buffer.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

// The keys of a JSON object text, in the order written.
std::vector<std::string> keys_of(const Json& object) {
  // The order is meaningful only because Json is the ordered variant. The plain nlohmann::json
  // sorts its keys, and a reply written in the wrong order would then go unnoticed.
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// Gives the key list the table declares for a record, to compare with keys_of on a real reply. An
// unknown record name fails the test here and yields an empty list. EXPECT is used because ASSERT
// cannot return from a function that has a value.
std::vector<std::string> record_keys(std::string_view record) {
  const ReplyRecordShape* entry = find_reply_record(record);
  EXPECT_NE(entry, nullptr) << record;
  if (entry == nullptr) return {};
  return {entry->keys.begin(), entry->keys.end()};
}

// Sends commands by name through the dispatcher of the started application, so a test passes
// through argument extraction and reply writing as well as the command body. The dispatcher and
// the started application come from the base fixture.
class CommandTable : public testing::CommandTableFixture {
 protected:
  CommandTable() : CommandTableFixture("info") {}

  app::InvokeAnswer call(const std::string& name, Json args = Json::object()) {
    // The arguments go through text to turn the ordered JSON type into the plain one. Their key
    // order is lost, which does no harm since arguments are looked up by name.
    return testing::invoke(dispatcher_, started_.app, name, nlohmann::json::parse(args.dump()));
  }
  // The reply as ordered JSON (key order as written), or a failure.
  Json ok_value(const std::string& name, Json args = Json::object()) {
    auto answer = call(name, std::move(args));
    EXPECT_TRUE(answer.ok) << name << ": " << answer.body;
    // A failed call gives a JSON null, which has no keys, so a later comparison with record_keys
    // fails too instead of throwing on a parse of the error text.
    return answer.ok ? Json::parse(answer.body) : Json();
  }
};

TEST_F(CommandTable, TheFiftyOneNamesAndNoOther) {
  std::set<std::string> names;
  // The set drops duplicates, so comparing both sizes with 51 catches a repeated name as well as a
  // missing or an added one.
  for (const auto& entry : command_rows()) names.insert(std::string(entry.name));
  EXPECT_EQ(command_rows().size(), 51u);
  EXPECT_EQ(names.size(), 51u);
  const auto registered = dispatcher_.names();
  // The registered names are compared as a set: the order of registration does not matter, but a
  // row without a handler, or a handler without a row, fails.
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), names);

  app::Dispatcher with_framework(runtime::executor());
  for (const std::string near_miss :
       {"Settings_get", "settings_get ", " settings_get", "settings", "", "sync_start\n"}) {
    // Names match exactly, with no trimming and no change of case. The reply callback drops its
    // answer because the result of invoke_handler alone tells whether a handler was found.
    app::InvokeCall c{near_miss, nlohmann::json::object(), started_.app,
                      app::Reply(near_miss, [](app::InvokeAnswer) {})};
    EXPECT_FALSE(dispatcher_.invoke_handler(c)) << "'" << near_miss << "'";
  }
}

// Every name answers: with its body's value or error, or, while its
// subsystem is missing, with the not-available text.
TEST_F(CommandTable, EveryCommandAnswers) {
  enum class Expect { Ok, Pending, ErrorContaining };
  struct Case {
    std::string name;
    Json args;
    Expect expect;
    std::string text;  // the reply body (Ok, when not empty) or a part of the error
  };
  // The id is deliberately no UUID, so sync_pair_create refuses it and stores nothing. The later
  // sync_pair_update for p1 relies on that when it expects "Not found".
  const Json pair = Json::parse(R"({
    "id": "p1", "accountId": "a1", "localPath": "/home/u/Docs", "remotePath": "gd:/Docs",
    "syncMode": "bidirectional", "deletionPolicy": "archive", "changeDetection": "safe",
    "isActive": true, "maxDeletionGuard": 50, "conflictResolution": "manual",
    "syncIntervalSeconds": 300, "versioningEnabled": false, "versioningMaxVersions": 5,
    "createdAt": "2026-01-01T00:00:00.000Z", "updatedAt": "2026-01-01T00:00:00.000Z"})");
  // The asset is well formed, so its extraction succeeds and the refusal comes from the body. The
  // update_check case before it fails, which leaves no offered asset that could match this one.
  const Json asset = {{"platform", "linux"},
                      {"format", "appimage"},
                      {"url", "https://127.0.0.1:9/q.AppImage"},
                      {"sha256", "00"}};
  const std::string out = home_.dir().file("export.txt").string();
  // The exports write only where the save dialog answered.
  app::save_grants().grant(out);
  // The debug export writes to a path of its own, so it needs a grant of its own.
  app::save_grants().grant(out + ".debug");
  // The cases share one application and run in this order, and some depend on earlier ones.
  // settings_update stores "en", the first settings_get reads it, settings_reset_all clears it,
  // and the second settings_get then expects null. The empty lists also hold only while no earlier
  // case has stored a pair, an account or a conflict.
  const std::vector<Case> cases = {
      {"sync_start", {{"pairId", "p1"}}, Expect::ErrorContaining, "Not found: Sync pair p1"},
      // Shares the body of sync_start.
      {"sync_start_counts",
       {{"pairId", "p1"}, {"path", nullptr}},
       Expect::ErrorContaining,
       "Not found: Sync pair p1"},
      {"sync_execute", {{"batchId", "b1"}}, Expect::ErrorContaining, "Empty batch"},
      {"sync_pause_all", Json::object(), Expect::Ok, "null"},
      {"sync_resume_all", Json::object(), Expect::Ok, "null"},
      {"sync_get_active_pairs", Json::object(), Expect::Ok, "[]"},
      {"sync_set_pending_pairs", {{"pairIds", Json::array({"p1"})}}, Expect::Ok, "null"},
      {"sync_list_conflicts", Json::object(), Expect::Ok, "[]"},
      {"sync_resolve_conflict",
       {{"conflictId", "c"}, {"resolution", "keep_local"}},
       Expect::ErrorContaining,
       "Not found: Conflict c"},
      // Only a configured remote's "name:" is browsed; these are refused
      // before rclone is asked.
      {"sync_resolve_remote_item_id",
       {{"remote", ":local:"}, {"path", "x"}},
       Expect::ErrorContaining,
       "Invalid remote ':local:'"},
      {"sync_folder_tree",
       {{"remote", "/"}, {"path", ""}},
       Expect::ErrorContaining,
       "Invalid remote '/'"},
      {"sync_pair_list", Json::object(), Expect::Ok, "[]"},
      {"sync_pair_create", {{"pair", pair}}, Expect::ErrorContaining, "expected a UUID"},
      {"sync_pair_update",
       {{"id", "p1"}, {"updates", {{"isActive", false}}}},
       Expect::ErrorContaining,
       "Not found: SyncPair p1"},
      {"sync_pair_delete", {{"id", "p1"}}, Expect::Ok, "null"},
      {"account_list", Json::object(), Expect::Ok, "[]"},
      {"account_add",
       {{"provider", "no-such"}, {"name", "n"}, {"rcloneRemoteName", "r"}},
       Expect::ErrorContaining,
       "Unsupported provider: no-such"},
      {"account_remove", {{"id", "ghost"}}, Expect::Ok, "null"},
      {"account_unsupported_providers", Json::object(), Expect::Ok, ""},
      {"account_config_problem", Json::object(), Expect::Ok, "null"},
      {"account_rename",
       {{"id", "ghost"}, {"newName", "x"}},
       Expect::ErrorContaining,
       "Account ghost"},
      {"account_pause", {{"id", "ghost"}}, Expect::ErrorContaining, "Account ghost"},
      {"account_resume", {{"id", "ghost"}}, Expect::ErrorContaining, "Account ghost"},
      {"settings_update", {{"key", "language"}, {"value", "en"}}, Expect::Ok, "null"},
      {"settings_get", {{"key", "language"}}, Expect::Ok, "\"en\""},
      {"settings_get_all", Json::object(), Expect::Ok, ""},
      {"settings_reset_all", Json::object(), Expect::Ok, "null"},
      {"settings_get", {{"key", "language"}}, Expect::Ok, "null"},
      {"settings_system_info", Json::object(), Expect::Ok, ""},
      {"performance_get_countdowns", Json::object(), Expect::Ok, ""},
      {"autostart_get_enabled", Json::object(), Expect::Ok, "false"},
      // Holds the entries of the failed scans above.
      {"logs_query", Json::object(), Expect::Ok, ""},
      {"logs_clear", Json::object(), Expect::Ok, "null"},
      {"logs_delete", {{"id", "nothing"}}, Expect::Ok, "null"},
      {"logs_export", {{"path", out}, {"content", "hello"}}, Expect::Ok, "null"},
      {"logs_export_debug", {{"path", out + ".debug"}}, Expect::Ok, "null"},
      {"logs_stats", Json::object(), Expect::Ok, ""},
      {"notify_send_linux", {{"title", "t"}, {"body", "b"}}, Expect::Ok, "true"},
      {"update_check", Json::object(), Expect::ErrorContaining,
       "Could not reach the update service"},
      {"update_download_and_open",
       {{"asset", asset}, {"latestVersion", "9.9.9"}},
       Expect::ErrorContaining,
       "Update asset was not offered by the last update check."},
      {"safety_can_undo", {{"batchId", "b1"}}, Expect::Ok, "false"},
      {"safety_undo_batch", {{"batchId", "b1"}}, Expect::ErrorContaining, "Empty batch"},
      {"safety_trash_info", Json::object(), Expect::Ok, ""},
      {"safety_version_history_info", Json::object(), Expect::Ok, ""},
      {"safety_trash_list", Json::object(), Expect::Ok, "[]"},
      {"safety_trash_restore",
       {{"trashPath", "/nowhere/x"}, {"originalPath", "/tmp/x"}},
       Expect::ErrorContaining,
       ""},
      {"safety_open_trash_folder", Json::object(), Expect::Ok, "null"},
      {"safety_open_version_history_folder", Json::object(), Expect::Ok, "null"},
      {"safety_version_list", Json::object(), Expect::Ok, "[]"},
      {"safety_version_restore",
       {{"versionPath", "/nowhere/x.20260101000000"}},
       Expect::ErrorContaining,
       "Invalid path for trash"},
      // The private home has no shell start-up files.
      {"cli_install", Json::object(), Expect::ErrorContaining,
       "Could not find standard shell config files"},
      {"cli_get_exe_path", Json::object(), Expect::Ok, ""},
  };
  // There are 52 cases but 51 names, since settings_get is asked before and after the reset.
  // Counting names in a set keeps the repeat from hiding a command that has no case.
  std::set<std::string> covered;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    covered.insert(c.name);
    const auto answer = call(c.name, c.args);
    // These two bodies are ruled out before the switch because an error case with an empty text,
    // such as safety_trash_restore, accepts whatever error body comes back and would pass on them.
    ASSERT_NE(answer.body, "<no answer>");
    ASSERT_NE(answer.body, "<not a command>");
    switch (c.expect) {
      case Expect::Ok:
        EXPECT_TRUE(answer.ok) << answer.body;
        // An empty text means that success is enough. It serves replies that vary with the machine
        // or the run, such as the path of the executable or the system information.
        if (!c.text.empty()) EXPECT_EQ(answer.body, c.text);
        break;
      case Expect::Pending:
        EXPECT_FALSE(answer.ok);
        // The text names the command expected in the message; when it is empty, the case's own
        // name is used.
        EXPECT_EQ(answer.body, not_available_text(c.text.empty() ? c.name : c.text));
        break;
      case Expect::ErrorContaining:
        EXPECT_FALSE(answer.ok) << answer.body;
        // Only a part of the error is compared, so wording around it may change. An empty text is
        // found at position 0 and therefore matches each error.
        EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
        break;
    }
  }
  EXPECT_EQ(covered.size(), 51u);
  // An answer of null says nothing about the file, so the content written by logs_export is read
  // back.
  EXPECT_EQ(home_.dir().read("export.txt"), "hello");
  EXPECT_EQ(not_available_text("sync_start"), "Command sync_start is not available yet");
}

// Key order and key style of every record the table defines, through the
// dispatcher where a body exists and from the writer where it does not.
TEST_F(CommandTable, ReplyRecordsThroughTheDispatcher) {
  // TrashEntry and FolderUsage: one archived file, archived today, so the
  // retention pass the start-up runs beside this test leaves it alone.
  const fs::path trash = started_.services.trash->path();
  const std::string day = today_local();
  fs::create_directories(trash / day);
  // The stream is a temporary that closes at the end of this statement, so the three bytes are on
  // disk before the next call lists the file with size 3.
  std::ofstream(trash / day / "f.txt") << "abc";
  // The file was placed by hand, with no record of where it came from, so original_path is empty.
  // These keys are in snake case, unlike the camel case of the usage record that follows, and
  // comparing the whole text fixes both the style and the order.
  EXPECT_EQ(call("safety_trash_list").body, R"([{"original_path":"","trash_path":")" +
                                                (trash / day / "f.txt").string() +
                                                R"(","trashed_at":")" + day + R"(","size":3}])");
  EXPECT_EQ(call("safety_trash_info").body,
            R"({"path":")" + trash.string() + R"(","sizeBytes":3})");
  // Only the keys are checked here, against the same FolderUsage shape that the trash reply uses.
  EXPECT_EQ(keys_of(ok_value("safety_version_history_info")), record_keys("FolderUsage"));

  // ActivityEntry.
  db::ActivityEvent e;
  // The account, the detail and the batch are left unset on purpose: the reply must still carry
  // their keys, with null as the value.
  e.id = "e1";
  e.timestamp = "2026-01-02T03:04:05+00:00";
  e.level = "info";
  e.category = "sync";
  e.sync_pair_id = "p1";
  e.title = "Synced";
  ASSERT_TRUE(started_.services.db->insert_activity_event(e));
  EXPECT_EQ(call("logs_query", {{"limit", 10}}).body,
            R"([{"id":"e1","timestamp":"2026-01-02T03:04:05+00:00","level":"info",)"
            R"("category":"sync","accountId":null,"syncPairId":"p1","title":"Synced",)"
            R"("detail":null,"relatedBatchId":null}])");
  // The literal above fixes the values and the order. This line ties the same reply to the
  // declared shape, so the two cannot drift apart unnoticed.
  EXPECT_EQ(keys_of(ok_value("logs_query")[0]), record_keys("ActivityEntry"));

  // LogStats, PerformanceCountdowns, SystemInfo.
  const Json stats = ok_value("logs_stats");
  EXPECT_EQ(keys_of(stats), record_keys("LogStats"));
  // The parser marks a whole number without a sign as unsigned, so a negative size or a fraction
  // would fail here.
  EXPECT_TRUE(stats["currentLogFileSizeBytes"].is_number_unsigned());
  const Json countdowns = ok_value("performance_get_countdowns");
  EXPECT_EQ(keys_of(countdowns), record_keys("PerformanceCountdowns"));
  EXPECT_EQ(countdowns["watchdogLogNextSec"], -1);  // the debug log is off
  const Json info = ok_value("settings_system_info");
  EXPECT_EQ(keys_of(info), record_keys("SystemInfo"));
  EXPECT_EQ(info["appName"], "Quorvane");
  EXPECT_TRUE(info["frameworkVersion"].is_string());
  EXPECT_TRUE(info["backendVersion"].is_string());
  // The path is built from the data folder of the started services, which shows that the reply
  // describes this run's private home and not the real user's.
  EXPECT_EQ(info["syncStateDbPath"], (started_.services.data_dir / "sync-state.db").string());

  // ConflictView: unknown sides as 0 and the empty text.
  db::Account account{"a1", "Work", "drive", "work", "idle", std::nullopt, "2026-01-01T00:00:00Z"};
  // The account goes in before the pair that names it, and the pair before the conflict that names
  // the pair.
  ASSERT_TRUE(started_.services.db->insert_account(account));
  db::SyncPair pair;
  pair.id = "00000000-0000-4000-8000-000000000001";
  pair.account_id = "a1";
  pair.local_path = "/home/u/Docs";
  pair.remote_path = "work:Docs";
  pair.sync_mode = "bidirectional";
  pair.deletion_policy = "trash";
  pair.change_detection = "hash";
  ASSERT_TRUE(started_.services.db->insert_sync_pair(pair));
  db::Conflict conflict;
  conflict.id = "c1";
  conflict.sync_pair_id = pair.id;
  conflict.relative_path = "x.txt";
  conflict.local_size = 10;
  conflict.local_hash = "lh";
  conflict.detected_at = "2026-01-02T00:00:00+00:00";
  // The conflict carries a local size and hash but no local time and nothing of the remote side,
  // which gives the reply below both a known and an unknown value of each kind.
  ASSERT_TRUE(started_.services.db->reconcile_conflicts(pair.id, std::nullopt, {conflict}));
  EXPECT_EQ(call("sync_list_conflicts").body,
            R"([{"id":"c1","syncPairId":")" + pair.id +
                R"(","relativePath":"x.txt","localSize":10,"localModTime":"","localHash":"lh",)"
                R"("remoteSize":0,"remoteModTime":"","remoteHash":"",)"
                R"("detectedAt":"2026-01-02T00:00:00+00:00"}])");
  EXPECT_EQ(keys_of(ok_value("sync_list_conflicts")[0]), record_keys("ConflictView"));
  // The reply is compared with the pair as it was inserted, so fields that were never set here
  // must also come back from the database with their defaults.
  EXPECT_EQ(ok_value("sync_pair_list"), Json::array({pair.to_json_value()}));

  // Settings come back as one text member per row.
  ASSERT_TRUE(started_.services.db->set_setting("b", "2"));
  // The rows are stored as b and then a, and both sides are parsed into the sorting JSON type, so
  // the comparison ignores their order. It does require that no other setting is present.
  ASSERT_TRUE(started_.services.db->set_setting("a", "1"));
  EXPECT_EQ(nlohmann::json::parse(call("settings_get_all").body),
            nlohmann::json::parse(R"({"a":"1","b":"2"})"));
}

// Calls the writers directly on values built by hand, with no application. This reaches replies
// that would otherwise need a running worker or a network, such as scans, remote listings and
// update checks.
TEST(ReplyRecords, WritersGolden) {
  sync_engine::SyncPreview preview;
  preview.batch_id = "b1";
  preview.sync_pair_id = "p1";
  preview.creates = {{"new.txt", std::nullopt, 5, "2026-01-01T00:00:00Z", "h1", "to_remote"}};
  // This change leaves its optional members unset and has size 0. The PlannedChange check below
  // uses this entry, so a writer that skipped empty members would be caught.
  preview.updates = {{"b.txt", "a.txt", 0, std::nullopt, std::nullopt, "to_local"}};
  // The totals are set by hand beside the lists, as this test builds the preview without the
  // engine.
  preview.total_creates = 1;
  preview.total_updates = 1;
  preview.total_size_bytes = 5;
  preview.ignored_files = 2;
  preview.remote_fs = "gd:";
  preview.resolved_remote_path = "Docs";
  preview.resolved_local_path = "/home/u/Docs";
  const Json scan = scan_result_json(preview);
  EXPECT_EQ(keys_of(scan), record_keys("ScanResult"));
  EXPECT_EQ(keys_of(scan["updates"][0]), record_keys("PlannedChange"));
  // The counts reply carries the totals and flags but none of the change lists. totalDeletes and
  // ignoredFolders were not set and must appear as 0, not be left out.
  EXPECT_EQ(scan_counts_json(preview).dump(),
            R"({"batchId":"b1","syncPairId":"p1","totalCreates":1,"totalUpdates":1,)"
            R"("totalDeletes":0,"totalSizeBytes":5,"deletionGuardTriggered":false,)"
            R"("ignoredFiles":2,"ignoredFolders":0})");

  db::Conflict conflict;
  conflict.id = "c1";
  conflict.sync_pair_id = "p1";
  conflict.relative_path = "x.txt";
  conflict.local_size = 10;
  conflict.local_hash = "lh";
  conflict.remote_mod_time = "2026-01-01T00:00:00Z";
  conflict.detected_at = "2026-01-02T00:00:00+00:00";
  // Given the record directly, the writer turns unknown members into null, whereas the
  // sync_list_conflicts reply shows 0 and empty text for them. The filling in therefore happens
  // outside this writer, and changing either side alone breaks one of the two tests.
  EXPECT_EQ(conflict_view_json(conflict).dump(),
            R"({"id":"c1","syncPairId":"p1","relativePath":"x.txt","localSize":10,)"
            R"("localModTime":null,"localHash":"lh","remoteSize":null,)"
            R"("remoteModTime":"2026-01-01T00:00:00Z","remoteHash":null,)"
            R"("detectedAt":"2026-01-02T00:00:00+00:00"})");

  EXPECT_EQ(remote_item_id_json(RemoteItemId{"id-7", true}).dump(),
            R"({"id":"id-7","isDir":true})");
  // An item that was not found is a plain null, not an object with empty members.
  EXPECT_EQ(remote_item_id_json(std::nullopt).dump(), "null");

  sidecar::ListItem item;
  item.path = "Docs/a.txt";
  item.name = "a.txt";
  item.size = 12;
  item.mime_type = "text/plain";
  item.mod_time = "2026-01-01T00:00:00Z";
  item.hashes = {{"md5", "abc"}};
  // The keys start with capitals here, unlike the other records. The unset ID still gets its key,
  // with null.
  EXPECT_EQ(list_items_json({item}).dump(),
            R"([{"Path":"Docs/a.txt","Name":"a.txt","ID":null,"Size":12,)"
            R"("MimeType":"text/plain","ModTime":"2026-01-01T00:00:00Z","IsDir":false,)"
            R"("Hashes":{"md5":"abc"}}])");

  EXPECT_EQ(safety::to_json(safety::UndoResult{"b1", 2, 1, {"/x: gone"}}).dump(),
            R"({"batch_id":"b1","operations_reversed":2,"operations_failed":1,)"
            R"("errors":["/x: gone"]})");

  // The current and the latest version are equal, and no asset or notes are given. The reply must
  // then show updateAvailable as false, an empty array for assets, and null for the notes and the
  // selected asset.
  commands::UpdateCheckResult update;
  update.api_version = "1";
  update.platform = "linux";
  update.current_version = "5.7.0";
  update.format = "appimage";
  update.latest_version = "5.7.0";
  const Json update_json = commands::to_json(update);
  EXPECT_EQ(keys_of(update_json), record_keys("UpdateCheckResult"));
  EXPECT_EQ(update_json.dump(),
            R"({"apiVersion":"1","platform":"linux","currentVersion":"5.7.0",)"
            R"("format":"appimage","updateAvailable":false,"latestVersion":"5.7.0",)"
            R"("releaseNotes":null,"assets":[],"selectedAsset":null})");
  EXPECT_EQ(keys_of(commands::to_json(commands::UpdateAsset{"linux", "deb", "https://u", "ab"})),
            record_keys("UpdateAsset"));
}

TEST_F(CommandTable, ArgumentsAreExtractedByTheRowsKindsBeforeTheBodyRuns) {
  // A null optional is the same as a missing one.
  EXPECT_EQ(call("logs_query", {{"limit", nullptr}, {"level", nullptr}}).body, "[]");
  // Extra members are ignored.
  EXPECT_TRUE(call("logs_query", {{"unknown", 1}}).ok);
  // Wrong kinds are refused by key, and the body writes no action line.
  LogCapture log("debug");
  // A fraction, a number sent as text, and 2^63, which is one more than a signed 64-bit integer
  // can hold. Each must be refused, neither rounded, converted nor wrapped around.
  for (const Json& limit : {Json(1.5), Json("10"), Json(9223372036854775808.0)}) {
    const auto answer = call("logs_query", {{"limit", limit}});
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.body.find("limit"), std::string::npos) << answer.body;
  }
  const auto wrong = call("settings_get", {{"key", 5}});
  EXPECT_FALSE(wrong.ok);
  EXPECT_NE(wrong.body.find("key"), std::string::npos) << wrong.body;
  const auto missing = call("safety_can_undo", Json::object());
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.body.find("batchId"), std::string::npos) << missing.body;
  // The capture began after the two successful logs_query calls above, so an action line found
  // here could only come from a refused call whose body ran anyway.
  EXPECT_FALSE(log.contains("action=logs_query"));
  EXPECT_FALSE(log.contains("action=settings_get"));
  EXPECT_FALSE(log.contains("action=safety_can_undo"));
  // A list of texts, of a bounded length.
  const Json too_many(std::vector<std::string>(commands::sync::kMaxPendingPairs + 1, "p"));
  // In turn: a text where a list is expected, a list with one wrong element, null for an argument
  // that is required, and a list one longer than the limit. All four must name the argument in the
  // error.
  for (const Json& ids : {Json("p1"), Json::array({"p1", 5}), Json(nullptr), too_many}) {
    const auto answer = call("sync_set_pending_pairs", {{"pairIds", ids}});
    EXPECT_FALSE(answer.ok) << ids.dump();
    EXPECT_NE(answer.body.find("pairIds"), std::string::npos) << answer.body;
  }
  // A list of exactly kMaxPendingPairs is accepted, so the limit itself is inside the range. The
  // repeated "p" shows that duplicates are not refused either.
  EXPECT_TRUE(
      call("sync_set_pending_pairs",
           {{"pairIds", Json(std::vector<std::string>(commands::sync::kMaxPendingPairs, "p"))}})
          .ok);
  // A spawned command reports its missing argument through its task.
  const auto spawned = call("sync_start", Json::object());
  EXPECT_FALSE(spawned.ok);
  EXPECT_NE(spawned.body.find("pairId"), std::string::npos) << spawned.body;
}

TEST_F(CommandTable, AMissingServiceIsNamedByItsKey) {
  auto bare = app::make_headless_app();
  // The handlers are registered but the bare application holds no services, so the lookup fails
  // before the body can run, and the error has to say which service was absent.
  const auto answer = testing::invoke(dispatcher_, bare, "safety_trash_info", {});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.body.find("trash"), std::string::npos) << answer.body;
}

// Undo claims its pair: while the pair syncs in this process or another
// process holds its lock, undo is refused before anything is touched.
TEST_F(CommandTable, UndoWaitsForItsPair) {
  auto claim = started_.hooks->claim_pair();
  {
    // The claim is held by the returned object, so the inner scope decides how long the pair stays
    // busy. When held goes out of scope the claim is released, and the claim after the block
    // succeeds.
    auto held = claim("p1");
    ASSERT_TRUE(held);
    EXPECT_FALSE(claim("p1"));  // busy while the first claim lives
  }
  auto again = claim("p1");
  EXPECT_TRUE(again);
}

using CommandTableDeathTest = ::testing::Test;

TEST(CommandTableDeathTest, ARegistrationThatDoesNotMatchItsRowStopsTheStart) {
  // The threadsafe style starts the test program afresh for the dying child instead of only
  // forking, since a fork taken while other threads run may inherit locks that nobody will
  // release.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each attempt builds its own dispatcher and registrar, so a registration cannot clash with one
  // from another attempt. It runs in the child process, which is expected to stop with the given
  // message.
  auto attempt = [](auto register_one) {
    app::Dispatcher d(runtime::executor());
    table::Registrar r(d, std::make_shared<CommandHooks>());
    register_one(r);
  };
  EXPECT_DEATH(attempt([](table::Registrar& r) {
                 r.add(
                     "logs_delete", [](std::shared_ptr<db::DbPool>, std::string) { return ok(); },
                     table::service<db::DbPool>(), app::text("entryId"));
               }),
               "logs_delete takes entryId where the argument id goes");
  // The name is right this time, but an optional text is registered where the row has a required
  // one. The message looks odd, "takes id where the argument id goes", because only the kind
  // differs.
  EXPECT_DEATH(attempt([](table::Registrar& r) {
                 r.add(
                     "logs_delete",
                     [](std::shared_ptr<db::DbPool>, std::optional<std::string>) { return ok(); },
                     table::service<db::DbPool>(), app::opt_text("id"));
               }),
               "logs_delete takes id where the argument id goes");
  // A body that returns a task needs a row marked as spawned, and the row of logs_stats is not.
  EXPECT_DEATH(attempt([](table::Registrar& r) {
                 r.add("logs_stats", []() -> runtime::Task<Status> { co_return ok(); });
               }),
               "logs_stats has a task body but is not spawned");
  // The body and its service agree with each other, so this compiles; only comparing the service
  // key with the row, db against trash, finds the mismatch.
  EXPECT_DEATH(attempt([](table::Registrar& r) {
                 r.add(
                     "safety_trash_info", [](std::shared_ptr<db::DbPool>) { return ok(); },
                     table::service<db::DbPool>());
               }),
               "safety_trash_info takes db where the service trash goes");
  EXPECT_DEATH(attempt([](table::Registrar& r) { r.add("no_such_command", [] { return ok(); }); }),
               "no_such_command has no row in the table");
}

// The page's command map is written from the same table; a change to the
// table without regenerating the file fails here.
TEST(CommandTableGenerated, PageCommandMapIsCurrent) {
  const fs::path file = fs::path(QUORVANE_SOURCE_DIR) / "web/src/lib/bridge/commands.generated.ts";
  const std::string expected = typescript_command_map();
  // Only a value starting with 1 rewrites the file. The stream closes at the end of its statement,
  // so the read below sees the new content, and a run that could not write still fails.
  if (const char* write = std::getenv("QUORVANE_WRITE_GENERATED"); write && *write == '1') {
    std::ofstream(file, std::ios::binary) << expected;
  }
  // Both streams are binary, so line endings are compared as they are. A file that cannot be
  // opened reads as empty text and fails the comparison.
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this line from being parsed as a function
  // declaration.
  const std::string current((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(current, expected) << "regenerate with QUORVANE_WRITE_GENERATED=1 shell_tests";
  for (const auto& entry : command_rows()) {
    // Doubled braces stand for one literal brace in the format, so for logs_stats the text
    // searched for is "  logs_stats: { mode: '". This guards against a generator that leaves a row
    // out, which the comparison above would miss once the file had been rewritten from it.
    EXPECT_NE(expected.find(fmt::format("  {}: {{ mode: '", entry.name)), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::shell
