// A new download lands where the preview saw nothing locally. Whatever
// appeared there before the batch ran is the user's: a file or a folder with
// content is never replaced, only an empty folder gives way.

#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "support/file_text.h"

namespace quorvane::sync_engine::testing {
namespace {

using namespace std::chrono_literals;

using test::read_text;

class NewDownload : public ExecutingEngineTest {};

TEST_F(NewDownload, NeverReplacesWhatAppearedAfterThePreview) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> meanwhile;
    bool downloaded;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, true},
      {"a file", [](const fs::path& t) { write_file(t, "written meanwhile"); }, false},
      {"an empty folder", [](const fs::path& t) { fs::create_directories(t); }, true},
      {"a folder with a file",
       [](const fs::path& t) { write_file(t / "inner.txt", "written meanwhile"); }, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = fmt::format("0f6d2c1e-1a2b-4c3d-8e9f-00000000000{}", n);
    const fs::path local = local_.path() / std::to_string(n);
    const std::string remote = "p" + std::to_string(n++);
    fs::create_directories(local);
    write_file(remote_root_ / remote / "new.txt", "from the remote");
    add_pair(make_pair(id, local, "a:" + remote));
    auto p = preview(id);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(only_change(*p), "creates/to_local");

    c.meanwhile(local / "new.txt");
    (void)runtime::block_on(orchestrator_->execute_batch(
        std::nullopt, p->batch_id, batch_rows(p->batch_id), p->sync_pair_id, nullptr));
    const auto rows = batch_rows(p->batch_id);
    ASSERT_EQ(rows.size(), 1u);
    if (c.downloaded) {
      EXPECT_EQ(rows[0].status, "completed") << rows[0].error_message.value_or("");
      EXPECT_EQ(read_text(local / "new.txt"), "from the remote");
    } else {
      EXPECT_EQ(rows[0].status, "failed");
      EXPECT_EQ(rows[0].error_message.value_or(""),
                "Config error: Target appeared after the preview; not replaced: new.txt");
      const fs::path kept =
          fs::is_directory(local / "new.txt") ? local / "new.txt/inner.txt" : local / "new.txt";
      EXPECT_EQ(read_text(kept), "written meanwhile");
    }
    // No download temp file is left beside it.
    for (const auto& e : fs::directory_iterator(local)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(kDownloadTempPrefix)) << e.path();
    }
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
