// A batch run through the application's sidecar manager while its worker is
// killed: the rest of the batch goes on with the worker the manager starts
// anew or fails at once, never waiting out retries against the dead port;
// nothing not done is recorded as done, and the next run completes it.

#include <gtest/gtest.h>
#include <signal.h>

#include <future>

#include "engine_test_util.h"
#include "sidecar/config_security.h"
#include "sidecar/fake_keyring.h"
#include "sidecar/log_capture.h"
#include "sidecar/manager.h"
#include "sidecar/scoped_env.h"
#include "sidecar/secret_store.h"
#include "support/eventually.h"

namespace quorvane::sync_engine::testing {
namespace {

using namespace std::chrono_literals;

// Bounds a hang only. A retry against the dead port alone would wait out
// kRetryWait, so a batch that ends within the bound did not retry.
constexpr auto kBound = std::chrono::seconds(60);
constexpr auto kRetryWait = std::chrono::seconds(60);
constexpr int kFiles = 40;

class WorkerDeathBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.private_home(home_.path());
    sidecar::config_security::testing::reset();
    sidecar::secrets::testing::use_keyring(std::make_shared<sidecar::testing::FakeKeyring>());
    auto secured = sidecar::config_security::initialize(home_.file("data"));
    ASSERT_TRUE(secured) << secured.error();

    sidecar::SidecarOptions o;
    o.ready_poll_interval = 100ms;
    o.ready_attempts = 100;
    o.restart_min_uptime = 0ms;
    // Slow enough that the kill lands inside the batch.
    auto limits = [](std::string_view) -> std::optional<std::int64_t> { return 2048; };
    manager_ = std::make_unique<sidecar::SidecarManager>(*sidecar::manager::pick_loopback_port(),
                                                         limits, std::move(o));
    ASSERT_TRUE(manager_->start());
    rc_ = std::make_shared<sidecar::RcClient>(manager_->link());
    cloud_ = home_.mkdir("cloud");
    ASSERT_TRUE(rc_->create_remote("a", "alias", {{"remote", cloud_.string()}}));

    auto db = test::store_with_account(home_.path() / "store", 2000ms, "Test", "alias");
    ASSERT_TRUE(db) << db.error();
    db_ = std::move(*db);
    OrchestratorOptions options;
    options.on_battery = [] { return false; };
    options.execution.first_poll_delay = 5ms;
    options.execution.retry_base_wait = kRetryWait;
    orchestrator_ = std::make_unique<Orchestrator>(db_, rc_, TrashRoot(home_.path() / "trash"),
                                                   nullptr, options);
    local_ = home_.mkdir("local");
    ASSERT_TRUE(db_->insert_sync_pair(make_pair("p1", local_, "a:")));
  }
  void TearDown() override {
    orchestrator_.reset();
    rc_.reset();
    manager_.reset();
    sidecar::config_security::testing::reset();
    sidecar::secrets::testing::reset();
  }

  // The batch of a fresh preview, run on another thread.
  std::future<Result<void, SyncError>> run_batch(std::string& batch_id) {
    auto preview = runtime::block_on(orchestrator_->preview_sync("p1", std::nullopt));
    EXPECT_TRUE(preview) << preview.error();
    if (!preview) return {};
    batch_id = preview->batch_id;
    auto rows = db_->get_batch_operations(batch_id);
    EXPECT_TRUE(rows);
    return std::async(std::launch::async, [this, batch_id, rows = *rows] {
      return runtime::block_on(
          orchestrator_->execute_batch(std::nullopt, batch_id, rows, "p1", nullptr));
    });
  }

  std::size_t files_in_cloud() const {
    std::size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(cloud_);
         it != fs::recursive_directory_iterator(); ++it) {
      n += it->is_regular_file() ? 1 : 0;
    }
    return n;
  }

  test::TempDir home_{"qv-death-batch"};
  sidecar::testing::ScopedEnv env_;
  std::unique_ptr<sidecar::SidecarManager> manager_;
  std::shared_ptr<sidecar::RcClient> rc_;
  std::shared_ptr<db::DbPool> db_;
  std::unique_ptr<Orchestrator> orchestrator_;
  fs::path cloud_;
  fs::path local_;
};

TEST_F(WorkerDeathBatch, TheRestFailsAtOnceAndTheNextRunCompletesOnTheNewWorker) {
  std::map<std::string, std::string> written;
  for (int i = 0; i < kFiles; ++i) {
    const std::string rel = "d" + std::to_string(i % 4) + "/f" + std::to_string(i) + ".bin";
    written[rel] = std::string(200 * 1024, static_cast<char>('a' + i % 26)) + rel;
    write_file(local_ / rel, written[rel]);
  }

  sidecar::testing::LogCapture log("info");
  std::string batch_id;
  auto running = run_batch(batch_id);
  ASSERT_TRUE(running.valid());
  ASSERT_TRUE(test::eventually([&] { return files_in_cloud() >= 3; }, kBound));
  const std::uint32_t killed = *manager_->pid();
  ASSERT_EQ(::kill(static_cast<pid_t>(killed), SIGKILL), 0);

  ASSERT_EQ(running.wait_for(kBound), std::future_status::ready)
      << "the batch retries against the dead worker" << log.text();
  // Operations under way when it died go on with the new worker; those
  // started while none ran failed. Either way every row is settled, and the
  // baseline holds only files that are whole in the cloud.
  (void)running.get();
  for (const auto& row : *db_->get_batch_operations(batch_id)) {
    EXPECT_TRUE(row.status == "completed" || row.status == "failed")
        << row.target_path << " left " << row.status;
  }
  auto baseline = db_->get_file_metadata("p1");
  ASSERT_TRUE(baseline);
  for (const auto& row : *baseline) {
    std::ifstream in(cloud_ / row.relative_path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, written[row.relative_path]) << "recorded but not in the cloud";
  }

  // The manager started a new worker; the same client reaches it.
  ASSERT_TRUE(test::eventually(
      [&] { return manager_->pid() && *manager_->pid() != killed && rc_->noop(); }, kBound));
  std::string again_id;
  auto again = run_batch(again_id);
  ASSERT_TRUE(again.valid());
  ASSERT_EQ(again.wait_for(kBound * 2), std::future_status::ready);
  auto done = again.get();
  ASSERT_TRUE(done) << done.error();
  for (const auto& [rel, content] : written) {
    std::ifstream in(cloud_ / rel, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, content) << rel;
  }
  EXPECT_EQ(files_in_cloud(), written.size()) << "temporary files left behind";
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
