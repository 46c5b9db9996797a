// Listing entries whose paths would leave the pair's folder once joined onto
// it. A real rclone cannot be made to list them, so a stub worker answers the
// listing; everything else is real (store, scan, diff, preview).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_test_util.h"
#include "sidecar/stub_http_server.h"

namespace quorvane::sync_engine::testing {
namespace {

using nlohmann::json;

// Builds one item in the shape of an rclone operations/list answer. A folder has no size of its
// own and gets -1; files share one size and time, so file entries differ by path alone.
json entry(const std::string& path, bool dir = false) {
  return {{"Path", path},
          {"Name", path},
          {"Size", dir ? -1 : 4},
          {"MimeType", ""},
          {"ModTime", "2024-05-01T08:00:00Z"},
          {"IsDir", dir}};
}

TEST(UnsafeRemotePaths, AreSkippedReportedAndNeverPlanned) {
  // Five of the eight entries must be refused. a/../../etc/passwd climbs one level above the
  // folder, while a/./b.txt and x//y.txt stay inside it but are second spellings of a/b.txt and
  // x/y.txt. The explicit length 12 keeps the NUL byte in the string; built from the bare literal
  // it would end at "nul".
  const json listing = json::array({
      entry("ok.txt"),
      entry("../escape.txt"),
      entry("a/../../etc/passwd"),
      entry("a/./b.txt"),
      entry("x//y.txt"),
      entry(std::string("nul\0byte.txt", 12)),
      entry("folder", true),
      entry("folder/inside.txt"),
  });
  // The handler holds listing by reference, so listing must be declared before the stub to outlive
  // it.
  sidecar::testing::StubHttpServer stub([&](const sidecar::testing::StubHttpServer::Request& r) {
    sidecar::testing::StubHttpServer::Reply reply;
    if (r.path == "/operations/stat") {
      reply.body = R"({"item":null})";
    } else if (r.path == "/operations/list") {
      reply.body = json{{"list", listing}}.dump();
    } else {
      // A call the test did not foresee gets an error instead of an invented answer.
      reply.status = 404;
      reply.body = R"({"error":"couldn't find method"})";
    }
    return reply;
  });

  test::TempDir store("qv-unsafe-store");
  test::TempDir local("qv-unsafe-local");
  auto created = db::DbPool::create(store.path());
  ASSERT_TRUE(created) << created.error().to_string();
  auto db = std::move(*created);
  db::Account account;
  account.id = "acc1";
  account.name = "Stub";
  account.provider = "alias";
  account.rclone_remote_name = "s";
  account.status = "idle";
  account.created_at = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(db->insert_account(account));
  ASSERT_TRUE(db->insert_sync_pair(make_pair("p", local.path(), "s:")));

  auto rc = std::make_shared<sidecar::RcClient>(stub.port(), "u", "p");
  OrchestratorOptions options;
  // A fixed answer keeps the power state of the test machine out of the result.
  options.on_battery = [] { return false; };
  Orchestrator orchestrator(db, rc, TrashRoot(store.path() / "trash"), nullptr, options);
  auto p = runtime::block_on(orchestrator.preview_sync("p", std::nullopt));
  ASSERT_TRUE(p) << p.error();

  std::vector<std::string> planned;
  for (const auto& c : p->creates) planned.push_back(c.relative_path);
  std::sort(planned.begin(), planned.end());
  EXPECT_EQ(planned, (std::vector<std::string>{"folder/inside.txt", "ok.txt"}));
  EXPECT_TRUE(p->updates.empty());
  EXPECT_TRUE(p->deletes.empty());
  auto rows = db->get_batch_operations(p->batch_id);
  ASSERT_TRUE(rows);
  // The stored batch must agree with the preview: two creates, two rows, and no row for the folder
  // entry or a refused path.
  EXPECT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.target_path.find(".."), std::string::npos) << row.target_path;
  }

  std::vector<std::string> skipped;
  for (const auto& s : p->skipped) skipped.push_back(s.side + " " + s.path);
  std::sort(skipped.begin(), skipped.end());
  // The NUL is reported as the four printable characters \x00, so the path cannot be cut short
  // where it is shown.
  EXPECT_EQ(skipped, (std::vector<std::string>{"remote ../escape.txt", "remote a/../../etc/passwd",
                                               "remote a/./b.txt", "remote nul\\x00byte.txt",
                                               "remote x//y.txt"}));
  auto events = db->query_activity_events({});
  ASSERT_TRUE(events);
  // One event covers the whole preview, with the five refused paths counted in its detail.
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].level, "warning");
  EXPECT_NE((*events)[0].detail->find("5 path(s) cannot be synced safely"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
