/*
 * Checks that dated day folders leave the archive once they are older than the retention period.
 * prune_archive is called directly with a fixed local noon as the current time, and the period is
 * read back from stored settings. The last test runs prune_archive_loop on the runtime with a
 * replaceable clock and a short period, while the test thread watches the file system for the
 * result. That loop has to be stopped through its channel before the fixture's folder goes away.
 */
#include "safety/archive_prune.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <future>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "safety/trash_root.h"
#include "safety_test_util.h"
#include "support/eventually.h"

namespace quorvane::safety {
namespace {

using namespace testing;

class ArchiveRetention : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.file("trash"); }
  // 2026-03-15 at noon local time: 30 days back is 2026-02-13.
  static SysTime today() { return local_time(2026, 3, 15, 12, 0, 0); }

  test::TempDir dir_{"qv-retention"};
};

TEST_F(ArchiveRetention, RemovesOnlyDayFoldersPastThePeriod) {
  struct Entry {
    const char* path;
    bool kept;
  } entries[] = {
      {"2026-02-12/old.txt", false},         // 31 days back
      {"2025-12-31/older/deep.txt", false},  // with a sub-folder
      {"2026-02-13/edge.txt", true},         // exactly 30 days back
      {"2026-03-15/today.txt", true},
      {"2026-03-16/clock-skew.txt", true},  // a later day than the clock says
      {".quorvane-versions/p/a.txt.20200101000000", true},
      {"photos/2001-01-01.jpg", true},  // not a day folder
      {"2026-02-30/not-a-date.txt", true},
      {"2026-1-01/short.txt", true},
      {"2020-01-01x/suffix.txt", true},
  };
  for (const auto& e : entries) write_file(root() / e.path, "data");
  // A plain file and, below, a symbolic link carry old but valid day names. Both must stay,
  // because a day name counts only on a real folder.
  write_file(root() / "2020-01-01", "a file named like a day");
  const fs::path outside = dir_.file("outside");
  write_file(outside / "keep.txt", "data");
  fs::create_directory_symlink(outside, root() / "2019-01-01");

  auto pruned = prune_archive(root(), 30, today());
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  // The result counts day folders, not files or nested folders: 2026-02-12 and 2025-12-31 make 2,
  // although the second also holds a sub-folder.
  EXPECT_EQ(*pruned, 2U);
  for (const auto& e : entries) {
    EXPECT_EQ(exists_no_follow(root() / e.path), e.kept) << e.path;
  }
  EXPECT_TRUE(exists_no_follow(root() / "2020-01-01"));
  EXPECT_TRUE(exists_no_follow(root() / "2019-01-01"));
  // Following the 2019-01-01 link while deleting would have removed this file outside the archive.
  EXPECT_EQ(read_file(outside / "keep.txt"), "data");
}

TEST_F(ArchiveRetention, MissingArchiveIsEmpty) {
  auto pruned = prune_archive(root(), 1, today());
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_EQ(*pruned, 0U);
}

TEST_F(ArchiveRetention, StoredPeriodIsReadAndOddValuesKeepTheDefault) {
  auto store = open_store(dir_.file("db"), dir_.file("pair"));
  ASSERT_TRUE(store);
  // Nothing is stored yet, so this is the default. Zero, negative numbers and text fall back to
  // the same 30 days below, so an odd setting cannot shorten the period.
  EXPECT_EQ(read_archive_retention_days(*store), 30);
  struct Case {
    const char* stored;
    std::int64_t days;
  } cases[] = {{"7", 7}, {"365", 365}, {"0", 30}, {"-3", 30}, {"soon", 30}};
  for (const auto& c : cases) {
    ASSERT_TRUE(store->set_setting(kArchiveRetentionDaysKey, c.stored));
    EXPECT_EQ(read_archive_retention_days(*store), c.days) << c.stored;
  }
}

TEST_F(ArchiveRetention, LoopPrunesAtStartAndAgainOnEachPeriod) {
  auto store = open_store(dir_.file("db"), dir_.file("pair"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->set_setting(kArchiveRetentionDaysKey, "7"));
  write_file(root() / "2026-03-07/gone.txt", "data");   // 8 days back
  write_file(root() / "2026-03-08/later.txt", "data");  // 7 days back
  write_file(root() / "2026-03-09/kept.txt", "data");

  // The loop reads the clock on a runtime thread while the test changes it, hence the atomic.
  // Shared ownership keeps it alive for the copies of options.now.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);  // days added to today()
  ArchivePruneOptions options;
  options.period = std::chrono::milliseconds(20);
  options.now = [clock] { return today() + std::chrono::days(clock->load()); };

  // The coroutine holds its own reference, because the waiting test may wake and leave while
  // set_value is still returning.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto [stop_tx, stop_rx] = runtime::make_channel<int>();
  // The coroutine takes its state as parameters, which are kept in its frame. Captures would live
  // in the lambda object, a temporary that can be gone before the coroutine resumes.
  runtime::spawn(
      [](std::shared_ptr<db::DbPool> store, fs::path root, ArchivePruneOptions options,
         runtime::Receiver<int> stop,
         std::shared_ptr<std::promise<void>> done) -> runtime::Task<void> {
        using asio::experimental::awaitable_operators::operator||;
        (void)co_await (prune_archive_loop(std::move(store), std::move(root), std::move(options)) ||
                        stop.recv());
        // The || operator finishes when one side does and cancels the other, so a message on the
        // stop channel ends the endless loop and leads here.
        done->set_value();
      }(store, root(), options, std::move(stop_rx), done),
      "archive-prune-test");

  EXPECT_TRUE(test::eventually([&] { return !exists_no_follow(root() / "2026-03-07"); }));
  // With a period of 7 on March 15, March 8 is exactly 7 days back and stays. Once the clock moves
  // to March 16 it is 8 days back and goes, while March 9 becomes the new edge.
  EXPECT_EQ(read_file(root() / "2026-03-08/later.txt"), "data");

  clock->store(1);  // the next day
  EXPECT_TRUE(test::eventually([&] { return !exists_no_follow(root() / "2026-03-08"); }));
  EXPECT_EQ(read_file(root() / "2026-03-09/kept.txt"), "data");

  (void)stop_tx.try_send(1);
  finished.wait();
}

}  // namespace
}  // namespace quorvane::safety
