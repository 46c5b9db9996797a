// Synced paths that turn into something the local scan leaves out (a folder
// moved to another disk and replaced by a link to it, a link, a FIFO, a
// folder that cannot be read): none of it reads as a local deletion. The
// cloud copies, the baseline and anything new in the cloud below such a
// path stay as they are, and the preview says why.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_text.h"
#include "support/unprivileged.h"
#include "sync_rounds.h"

namespace quorvane::sync_engine::testing {
namespace {

using HeldPaths = SyncRoundsTest;

TEST_F(HeldPaths, KeepTheirCloudFilesAndBaselineAndAreReported) {
  struct Case {
    std::string label;
    std::string held;  // the path the scan now leaves out
    void (*turn)(const fs::path& local, const fs::path& elsewhere);
    bool needs_non_root;
  };
  const std::vector<Case> cases = {
      {"folder-to-link", "docs",
       [](const fs::path& local, const fs::path& elsewhere) {
         fs::rename(local / "docs", elsewhere / "docs");
         fs::create_directory_symlink(elsewhere / "docs", local / "docs");
       },
       false},
      {"file-to-link", "docs/a.txt",
       [](const fs::path& local, const fs::path& elsewhere) {
         fs::rename(local / "docs" / "a.txt", elsewhere / "a.txt");
         fs::create_symlink(elsewhere / "a.txt", local / "docs" / "a.txt");
       },
       false},
      {"file-to-fifo", "docs/a.txt",
       [](const fs::path& local, const fs::path&) {
         fs::remove(local / "docs" / "a.txt");
         ASSERT_EQ(::mkfifo((local / "docs" / "a.txt").c_str(), 0600), 0);
       },
       false},
      {"unreadable-folder", "docs",
       [](const fs::path& local, const fs::path&) {
         fs::permissions(local / "docs", fs::perms::none);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_non_root && QUORVANE_RUNS_AS_ROOT()) continue;  // root reads every folder
    const fs::path local = local_.path() / c.label;
    const fs::path remote = remote_root_ / c.label;
    const fs::path elsewhere = local_.path() / (c.label + "-other-disk");
    fs::create_directories(remote);
    fs::create_directories(elsewhere);
    write_file(local / "docs" / "a.txt", "alpha");
    write_file(local / "docs" / "b.txt", "beta");
    write_file(local / "keep.txt", "keep");
    const auto pair = add_pair(make_pair(c.label, local, "a:" + c.label));
    sync_once(pair.id);
    const std::set<std::string> synced{"docs/a.txt", "docs/b.txt", "keep.txt"};
    ASSERT_EQ(files_below(remote), synced);

    c.turn(local, elsewhere);
    write_file(remote / "docs" / "new.txt", "new in the cloud");
    write_file(local / "added.txt", "added locally");

    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const SyncPreview p = sync_once(pair.id);
      std::set<std::string> expected{"create to_remote added.txt"};
      // Only the folder itself is held when one file in it is.
      if (c.held != "docs") expected.insert("create to_local docs/new.txt");
      EXPECT_EQ(planned(p), round == 1 ? expected : std::set<std::string>{});
      EXPECT_EQ(skipped(p), (std::vector<std::string>{"local " + c.held}));
      EXPECT_EQ(test::read_text(remote / "docs" / "a.txt"), "alpha");
      EXPECT_EQ(test::read_text(remote / "docs" / "b.txt"), "beta");
      auto rows = db_->get_file_metadata(pair.id);
      ASSERT_TRUE(rows) << rows.error().to_string();
      std::set<std::string> recorded;
      for (const auto& r : *rows) recorded.insert(r.relative_path);
      EXPECT_TRUE(recorded.count("docs/a.txt") == 1 && recorded.count("docs/b.txt") == 1);
      const auto reports = skip_reports(pair.id);
      EXPECT_EQ(reports.size(), static_cast<std::size_t>(round));
      if (!reports.empty()) {
        EXPECT_NE(reports.back().detail->find("local " + c.held + " ("), std::string::npos)
            << *reports.back().detail;
      }
    }
    // A sync limited to the path (a change seen there) holds it the same way.
    auto scoped = preview(pair.id, c.held);
    ASSERT_TRUE(scoped) << scoped.error();
    EXPECT_EQ(planned(*scoped), std::set<std::string>{});
    EXPECT_EQ(skipped(*scoped), (std::vector<std::string>{"local " + c.held}));
    // What the link points to was never written through it.
    if (c.label == "folder-to-link") {
      EXPECT_EQ(files_below(elsewhere / "docs"), (std::set<std::string>{"a.txt", "b.txt"}));
    }
    if (c.needs_non_root) fs::permissions(local / "docs", fs::perms::owner_all);
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
