// A download that updates a local file replaces what the preview saw. A local
// edit made after the batch was planned (while the user reads the preview, or
// while a long batch runs) is never overwritten, even with versioning off.

#include <gtest/gtest.h>

#include <thread>

#include "engine_test_util.h"
#include "support/file_text.h"
#include "sync_engine/file_operations.h"

namespace quorvane::sync_engine::testing {
namespace {

using namespace std::chrono_literals;

using test::read_text;

class UpdateDownload : public ExecutingEngineTest {
 protected:
  void execute(const SyncPreview& p) {
    (void)runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p.batch_id, batch_rows(p.batch_id), p.sync_pair_id, nullptr));
  }
};

TEST_F(UpdateDownload, KeepsALocalEditMadeAfterThePreview) {
  struct Case {
    const char* name;
    bool edit_after_preview;
  };
  const Case cases[] = {{"no local edit", false}, {"local edit after the preview", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("5b1c7e2a-3d4f-4a6b-9c8d-00000000000{}", n);
    const fs::path local = local_.path() / std::to_string(n);
    const std::string remote = "u" + std::to_string(n++);
    fs::create_directories(local);
    write_file(remote_root_ / remote / "doc.txt", "first");
    const auto pair = add_pair(make_pair(id, local, "a:" + remote));

    // A first sync brings the file down and records its baseline.
    auto first = preview(id);
    ASSERT_TRUE(first) << first.error();
    execute(*first);
    ASSERT_EQ(read_text(local / "doc.txt"), "first");

    // The cloud copy changes; the preview plans an update of the local file.
    std::this_thread::sleep_for(20ms);
    write_file(remote_root_ / remote / "doc.txt", "cloud edit, longer");
    set_mtime(remote_root_ / remote / "doc.txt", 1'900'000'000);
    auto p = preview(id);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(only_change(*p), "updates/to_local");

    if (c.edit_after_preview) {
      // As a user would: a moment after the plan, past the kernel's clock tick.
      std::this_thread::sleep_for(50ms);
      write_file(local / "doc.txt", "local work after the preview");
    }
    execute(*p);

    const auto rows = batch_rows(p->batch_id);
    ASSERT_EQ(rows.size(), 1u);
    if (c.edit_after_preview) {
      EXPECT_EQ(rows[0].status, "failed");
      EXPECT_EQ(rows[0].error_message.value_or(""),
                "Config error: Target changed after the preview; not replaced: doc.txt");
      EXPECT_EQ(read_text(local / "doc.txt"), "local work after the preview");
    } else {
      EXPECT_EQ(rows[0].status, "completed") << rows[0].error_message.value_or("");
      EXPECT_EQ(read_text(local / "doc.txt"), "cloud edit, longer");
    }
    for (const auto& e : fs::directory_iterator(local)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(kDownloadTempPrefix)) << e.path();
    }
    (void)pair;
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
