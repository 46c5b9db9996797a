// The terminal client on damaged database files: a damaged activity log is
// kept aside and replaced, a damaged sync state stops the command with the
// reason and the file's place, and is left exactly as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli_test_support.h"
#include "support/file_text.h"

namespace quorvane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kGarbage(5000, 'x');

TEST(DamagedStore, ADamagedActivityLogIsKeptAsideAndTheCommandRuns) {
  test::ProgramHome home;
  home.dir().write(".local/share/com.quorvane.client/logs.db", kGarbage);
  auto r = home.run({"list-accounts"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("ID"));
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) {
    if (entry.path().filename().string().starts_with("logs.db.damaged-")) {
      ++kept;
      EXPECT_EQ(quorvane::test::read_text(entry.path()), kGarbage);
    }
  }
  EXPECT_EQ(kept, 1);
}

TEST(DamagedStore, ADamagedSyncStateStopsWithTheReasonAndThePlaceAndIsKept) {
  test::ProgramHome home;
  const auto file = home.dir().write(".local/share/com.quorvane.client/sync-state.db", kGarbage);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"list-pairs"},
        std::vector<std::string>{"add-pair", "-a", "acc", "-l", "/x", "-r", "r:", "-m",
                                 "two-way"}}) {
    auto r = home.run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_THAT(r.out, IsEmpty()) << args[0];
    EXPECT_EQ(r.err, "Quorvane cannot read its sync state " + file.string() +
                         ": SQLite error: file is not a database\n"
                         "The file was left as it is.\n")
        << args[0];
  }
  EXPECT_EQ(quorvane::test::read_text(file), kGarbage);
}

}  // namespace
}  // namespace quorvane::cli
