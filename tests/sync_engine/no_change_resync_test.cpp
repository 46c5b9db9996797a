// A resync of a pair where nothing changed, in fast change detection: it
// lists each side once and reads no file's content, however large the files
// (their sizes and times say enough).

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "engine_test_util.h"

namespace quorvane::sync_engine::testing {
namespace {

// Bytes this process has passed through read system calls so far.
std::uint64_t bytes_read_by_process() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

class NoChangeResync : public ExecutingEngineTest {};

TEST_F(NoChangeResync, FastModeListsEachSideOnceAndReadsNoContent) {
  constexpr std::uintmax_t kFileBytes = 16u << 20;
  const fs::path local = local_.path() / "p";
  fs::create_directories(remote_root_ / "p");
  add_pair(make_pair("p", local, "a:p"));
  // Sparse: cheap to make, but every byte counts when read.
  for (const char* name : {"big1.bin", "sub/big2.bin", "sub/deeper/big3.bin"}) {
    write_file(local / name, "", std::nullopt);
    fs::resize_file(local / name, kFileBytes);
  }
  write_file(remote_root_ / "p/notes.txt", "from the cloud");
  auto first = execute(planned("p"));
  ASSERT_TRUE(first) << first.error();

  std::atomic<int> listings{0};
  std::atomic<int> content_asks{0};
  watch_rc([&](std::string_view endpoint, const nlohmann::json& params) {
    if (endpoint == "operations/list") {
      ++listings;
      const auto opt = params.find("opt");
      if (opt != params.end() && opt->value("showHash", false)) ++content_asks;
    }
    if (endpoint.find("hashsum") != std::string_view::npos) ++content_asks;
  });
  const std::uint64_t read_before = bytes_read_by_process();
  const SyncPreview p = planned("p");
  const std::uint64_t read_during = bytes_read_by_process() - read_before;
  watch_rc(nullptr);

  EXPECT_EQ(only_change(p), "-");
  EXPECT_EQ(listings.load(), 1);
  EXPECT_EQ(content_asks.load(), 0);
  // The store, the listing and the logs are read, far less than one file.
  EXPECT_LT(read_during, kFileBytes);
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
