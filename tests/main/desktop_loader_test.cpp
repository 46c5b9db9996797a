// Loading a module from bytes held in memory, as the executable loads its
// desktop half: the module binds to the loading program's own symbols, shows
// under its name in the process's maps, and every failure is an error value.

#include "main/desktop_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) int loader_probe_host_value() { return 41; }

namespace quorvane::loader {
namespace {

using ::testing::HasSubstr;

std::vector<unsigned char> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string process_maps() {
  std::ifstream in("/proc/self/maps");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(LoadFromMemory, RunsTheEntryBoundToTheLoadingProgram) {
  const auto bytes = file_bytes(LOADER_PROBE);
  ASSERT_FALSE(bytes.empty()) << LOADER_PROBE;
  auto entry = load_entry_from_memory(bytes, "loader-probe", "loader_probe_answer");
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(reinterpret_cast<int (*)()>(*entry)(), 42);
  EXPECT_THAT(process_maps(), HasSubstr("/memfd:loader-probe"));
}

TEST(LoadFromMemory, FailuresAreErrorsWithTheReason) {
  const auto probe = file_bytes(LOADER_PROBE);
  ASSERT_FALSE(probe.empty()) << LOADER_PROBE;
  // Long enough to hold an ELF header, which it is not.
  const std::vector<unsigned char> garbage(4096, 'x');
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    const char* entry;
    const char* reason;
  };
  const Case cases[] = {
      {"no bytes", {}, "loader_probe_answer", "file too short"},
      {"not a shared object", garbage, "loader_probe_answer", "invalid ELF header"},
      {"entry missing", probe, "no_such_entry", "no_such_entry"},
  };
  for (const auto& c : cases) {
    auto entry = load_entry_from_memory(c.bytes, "loader-probe-bad", c.entry);
    ASSERT_FALSE(entry) << c.what;
    EXPECT_THAT(entry.error(), HasSubstr(c.reason)) << c.what;
  }
}

}  // namespace
}  // namespace quorvane::loader
