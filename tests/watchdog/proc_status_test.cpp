// Reading the worker's /proc status file, on fixture files under a fake
// /proc root, and the memory policy's choice of reason.

#include "watchdog/proc_status.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "watchdog/monitor.h"

namespace quorvane::watchdog::monitor {
namespace {

using std::nullopt;
using U = std::optional<std::uint64_t>;

// The line must start with the prefix, and its second whitespace-separated word must be a whole
// number of kB, which is divided by 1024: 204800 gives 200. In "VmRSS:2048 kB" the second word is
// "kB", so there is no value. The largest 64-bit number still parses, and one more does not.
TEST(ParseKbValue, Table) {
  struct Case {
    const char* line;
    const char* prefix;
    U expected;
  };
  const Case cases[] = {
      {"VmRSS:\t  204800 kB", "VmRSS:", 200},
      {"VmRSS: 1023 kB", "VmRSS:", 0},  // whole MB, truncated
      {"VmRSS: 1024 kB", "VmRSS:", 1},
      {"VmRSS: 2047 kB", "VmRSS:", 1},
      {"VmRSS: +2048 kB", "VmRSS:", 2},
      {"VmRSS: -2048 kB", "VmRSS:", nullopt},
      {"VmRSS: ++2048 kB", "VmRSS:", nullopt},
      {"VmRSS: 12a kB", "VmRSS:", nullopt},
      {"VmRSS:", "VmRSS:", nullopt},
      {"VmRSS:2048 kB", "VmRSS:", nullopt},  // the number is not the second word
      {"VmRSS: 18446744073709551615 kB", "VmRSS:", 18446744073709551615ull / 1024},
      {"VmRSS: 18446744073709551616 kB", "VmRSS:", nullopt},  // overflow
      {" VmRSS: 2048 kB", "VmRSS:", nullopt},                 // must start the line
      {"VmSize: 2048 kB", "VmRSS:", nullopt},
      {"VmRSSx: 2048 kB", "VmRSS", 2},  // a prefix match is enough
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_kb_value(c.line, c.prefix), c.expected) << c.line;
  }
}

TEST(ReadProcMemory, FixtureFilesUnderAFakeProcRoot) {
  struct Case {
    const char* name;
    std::string status;
    // The braces below fill the fields in the order VmSize, VmData, VmRSS, which is not the order
    // of the lines in the file. In the first case 1048576, 409600 and 51200 kB become 1024, 400
    // and 50 MB.
    ProcMemory expected;
  };
  // A missing line leaves its field empty without failing the whole reading. A line that cannot be
  // parsed does not settle its field either: after "junk" the 5120 kB line gives 5, and the later
  // 9999999 is ignored.
  const Case cases[] = {
      {"all three",
       "Name:\trclone\nState:\tS (sleeping)\nVmPeak:\t 999999 kB\nVmSize:\t 1048576 kB\n"
       "VmRSS:\t   51200 kB\nVmData:\t  409600 kB\n",
       {1024, 400, 50}},
      {"carriage returns", "VmSize: 2048 kB\r\nVmData: 3072 kB\r\nVmRSS: 4096 kB\r\n", {2, 3, 4}},
      {"missing lines", "Name:\trclone\nVmSize:\t 2048 kB\n", {2, nullopt, nullopt}},
      {"first usable line wins",
       "VmRSS: junk kB\nVmRSS: 5120 kB\nVmRSS: 9999999 kB\n",
       {nullopt, nullopt, 5}},
      {"empty file", "", {}},
  };
  test::TempDir proc("qv-proc");
  std::uint32_t pid = 100;
  for (const auto& c : cases) {
    // Each case writes under its own pid, so no case reads the status file of another.
    proc.write(std::to_string(pid) + "/status", c.status);
    auto got = read_proc_memory(pid, proc.path());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.name;
    ++pid;
  }
}

// The folder is empty, so pid 4242 has no status file. The whole message is compared, which fixes
// both the path and the form of the system error.
TEST(ReadProcMemory, MissingFileNamesThePathAndTheOsError) {
  test::TempDir proc("qv-proc");
  auto got = read_proc_memory(4242, proc.path());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "Failed to read " + (proc.path() / "4242/status").string() +
                             ": No such file or directory (os error 2)");
}

// Without a second argument the real /proc is read, so this needs Linux. The sizes vary, so only
// their presence is checked.
TEST(ReadProcMemory, OwnProcessHasRealFigures) {
  auto got = read_proc_memory(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->vm_size.has_value());
  EXPECT_TRUE(got->vm_rss.has_value());
  EXPECT_TRUE(got->vm_data.has_value());
}

// A zombie keeps its status file until its parent collects it, so finding the file is not enough
// and the state letter has to be read. With no file or no State line the process counts as not
// alive.
TEST(ProcessAlive, StateLine) {
  struct Case {
    const char* status;
    bool alive;
  };
  const Case cases[] = {
      {"Name:\trclone\nState:\tS (sleeping)\n", true},
      {"State:\tR (running)\n", true},
      {"State:\tZ (zombie)\n", false},
      {"State:\tX (dead)\nState:\tS\n", true},  // only the first State line counts
      {"Name:\trclone\n", false},               // no State line
      {"", false},
  };
  test::TempDir proc("qv-proc");
  std::uint32_t pid = 10;
  for (const auto& c : cases) {
    proc.write(std::to_string(pid) + "/status", c.status);
    EXPECT_EQ(process_alive(pid, proc.path()), c.alive) << c.status;
    ++pid;
  }
  EXPECT_FALSE(process_alive(9999, proc.path()));  // no file at all
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getpid())));
}

// Limits are checked in the order RSS, VmSize, VmData, and the first one exceeded gives the
// reason. The comparison is strict: 512 against 512 passes, 513 does not.
TEST(MemoryPolicyReason, FirstLimitExceededInOrder) {
  // The order here is RSS, VmSize, VmData, unlike the ProcMemory values below, which start with
  // VmSize and end with RSS. So {16385, 20000, 10} breaks the VmSize limit of 16384 with an RSS of
  // only 10.
  const MemoryLimits limits{512, 16384, 12288};
  struct Case {
    const char* name;
    ProcMemory memory;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"all within", {1000, 1000, 100}, nullopt},
      {"rss exactly the limit", {1000, 1000, 512}, nullopt},
      {"rss one over", {1000, 1000, 513}, "RSS 513 MB exceeds limit 512 MB"},
      {"rss before vmsize", {20000, 20000, 600}, "RSS 600 MB exceeds limit 512 MB"},
      {"vmsize over", {16385, 20000, 10}, "VmSize 16385 MB exceeds limit 16384 MB"},
      {"vmsize before vmdata", {16385, 12289, 10}, "VmSize 16385 MB exceeds limit 16384 MB"},
      {"vmdata over", {100, 12289, 10}, "VmData 12289 MB exceeds limit 12288 MB"},
      {"missing vm figures never trigger", {nullopt, nullopt, 10}, nullopt},
      {"missing rss counts as 0", {nullopt, nullopt, nullopt}, nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory_policy_reason(c.memory, limits), c.reason) << c.name;
  }
  // A limit of 0 does not switch the check off. A missing RSS counts as 0, which is not above 0,
  // while an RSS of 1 MB in the next line is.
  EXPECT_EQ(memory_policy_reason({nullopt, nullopt, nullopt}, {0, 0, 0}), nullopt);
  EXPECT_EQ(memory_policy_reason({nullopt, nullopt, 1}, {0, 0, 0}), "RSS 1 MB exceeds limit 0 MB");
}

}  // namespace
}  // namespace quorvane::watchdog::monitor
