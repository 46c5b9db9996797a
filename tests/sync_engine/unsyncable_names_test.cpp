// Names one side cannot hold (a backslash, a line break, a tab), synced for
// real through rclone twice: the file keeps its name and its place on the
// side that has it, nothing appears on the other side, and every preview
// reports it once.

#include <gtest/gtest.h>

#include "support/file_text.h"
#include "sync_engine/unsyncable_names.h"
#include "sync_rounds.h"

namespace quorvane::sync_engine::testing {
namespace {

using UnsyncableNames = SyncRoundsTest;

TEST_F(UnsyncableNames, AreNeitherRenamedNorDeletedNorCopiedAndReportedOncePerPreview) {
  struct Case {
    std::string label;
    bool on_remote;
    std::string name;
    std::string printed;  // as the report shows it
  };
  const std::vector<Case> cases = {
      {"local-backslash", false, "back\\slash.txt", "back\\slash.txt"},
      {"remote-backslash", true, "back\\slash.txt", "back\\slash.txt"},
      {"local-newline", false, "new\nline.txt", "new\\x0Aline.txt"},
      {"remote-newline", true, "new\nline.txt", "new\u240Aline.txt"},
      {"local-tab", false, "tab\there.txt", "tab\\x09here.txt"},
      {"remote-tab", true, "tab\there.txt", "tab\u2409here.txt"},
      // The worker lists a line break as \u240A and a literal \u240A with a
      // \u201B before it: neither comes back under its own name.
      {"local-symbol", false, "sym\u240Abol.txt", "sym\u240Abol.txt"},
      {"remote-symbol", true, "sym\u240Abol.txt", "sym\u201B\u240Abol.txt"},
      {"local-quote", false, "quote\u201Bd.txt", "quote\u201Bd.txt"},
      {"local-in-folder", false, "docs/a\\b/c.txt", "docs/a\\b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path local = local_.path() / c.label;
    const fs::path remote = remote_root_ / c.label;
    fs::create_directories(local);
    fs::create_directories(remote);
    const fs::path own_side = c.on_remote ? remote : local;
    const fs::path other_side = c.on_remote ? local : remote;
    write_file(own_side / c.name, "odd name");
    write_file(own_side / "plain.txt", "plain");
    const auto pair = add_pair(make_pair(c.label, local, "a:" + c.label));

    const std::string side = c.on_remote ? "remote" : "local";
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      const SyncPreview p = sync_once(pair.id);
      const std::string copy =
          c.on_remote ? "create to_local plain.txt" : "create to_remote plain.txt";
      EXPECT_EQ(planned(p), round == 1 ? std::set<std::string>{copy} : std::set<std::string>{});
      EXPECT_EQ(skipped(p), (std::vector<std::string>{side + " " + c.printed}));
      EXPECT_EQ(files_below(own_side), (std::set<std::string>{c.name, "plain.txt"}));
      EXPECT_EQ(files_below(other_side), (std::set<std::string>{"plain.txt"}));
      EXPECT_EQ(test::read_text(own_side / c.name), "odd name");
      const auto reports = skip_reports(pair.id);
      EXPECT_EQ(reports.size(), static_cast<std::size_t>(round));
      if (!reports.empty()) {
        EXPECT_NE(reports.back().detail->find(side + " " + c.printed), std::string::npos)
            << *reports.back().detail;
      }
    }
  }
}

// The edges of the symbol ranges: only what the worker rewrites is refused.
TEST(UnsyncableNameRules, OnlyNamesTheWorkerListsInAnotherForm) {
  struct Row {
    std::string name;
    bool refused;
  };
  const std::vector<Row> rows = {
      {"plain name.txt", false},
      {"caf\u00e9 \u2019quoted\u2019.txt", false},  // U+2019 sits beside U+201B
      {"\u2422 blank symbol", false},               // first symbol after U+2421
      {"\u2400 null symbol", true},
      {"\u2421 delete symbol", true},
      {"\u201B", true},
      {"del\x7f", true},
      {"back\\slash", true},
      {std::string("bad\xc3", 4), true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(unsyncable_name_reason(r.name).has_value(), r.refused) << r.name;
  }
  const auto deep = first_unsyncable_component("ok/tab\there/deeper/file.txt");
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->path, "ok/tab\there");
  EXPECT_FALSE(first_unsyncable_component("ok/fine/file.txt"));
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
