// The preview's helpers: the remote location, the deletion-guard limit, single-file
// pairs, caller scopes and nested pairs.

#include <gtest/gtest.h>

#include "sync_engine/preview.h"

namespace quorvane::sync_engine::orchestrator {
namespace {

// The colon stays with the remote name, and all that follows is the path, taken as written:
// "a:x:y" gives "a:" and "x:y", and the leading slash of "/Docs" is kept.
TEST(RemoteLocations, SplitAtTheFirstColon) {
  EXPECT_EQ(parse_remote_location("a:").value(), (RemoteLocation{"a:", ""}));
  EXPECT_EQ(parse_remote_location("a:x:y").value(), (RemoteLocation{"a:", "x:y"}));
  EXPECT_EQ(parse_remote_location("drive:/Docs").value(), (RemoteLocation{"drive:", "/Docs"}));
  auto bad = parse_remote_location("no-colon");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "Config error: Invalid remote path format (expected 'remote:path'): no-colon");
}

// A missing global limit counts as 50, and both values are compared as unsigned numbers. So -5
// becomes a huge number and loses to the pair's 50, a pair limit of -1 loses to the default 50,
// and -1 on both sides leaves the largest 64-bit value, in effect no limit.
TEST(DeletionGuard, TheSmallerLimitReadUnsigned) {
  struct Case {
    std::optional<std::int64_t> global;
    std::int64_t pair;
    std::uint64_t limit;
  } cases[] = {
      {std::nullopt, 50, 50},
      {10, 50, 10},
      {-5, 50, 50},
      {std::nullopt, 0, 0},
      {std::nullopt, -1, 50},
      {100, 7, 7},
      {-1, -1, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deletion_guard_limit(c.global, c.pair), c.limit)
        << (c.global ? std::to_string(*c.global) : "none") << " / " << c.pair;
  }
}

// For a file, the result names the two folders and the file apart. The local path may end in the
// file name or be the folder already, and a trailing slash makes no difference. For a folder both
// paths pass through and no file name is set.
TEST(SingleFilePairs, FolderFileAndLocalFolder) {
  EXPECT_EQ(single_file_resolution("docs/report.pdf", "/home/u/docs/report.pdf", true),
            (SingleFileResolution{"docs", "/home/u/docs", "report.pdf"}));
  EXPECT_EQ(single_file_resolution("docs/report.pdf", "/home/u/docs", true),
            (SingleFileResolution{"docs", "/home/u/docs", "report.pdf"}));
  EXPECT_EQ(single_file_resolution("report.pdf", "/home/u/report.pdf/", true),
            (SingleFileResolution{"", "/home/u", "report.pdf"}));
  EXPECT_EQ(single_file_resolution("docs", "/home/u/docs", false),
            (SingleFileResolution{"docs", "/home/u/docs", std::nullopt}));
}

TEST(CallerScopes, MayNotLeaveThePairsFolder) {
  EXPECT_EQ(check_scope("/docs/sub/").value(), "docs/sub");
  EXPECT_EQ(check_scope("/").value(), "");
  // Dots are refused just when they make up a whole component, so names that merely begin or end
  // with two dots are allowed.
  EXPECT_EQ(check_scope("..x/y..").value(), "..x/y..");
  // The length is given for the last text because a plain literal would end at the NUL byte and
  // test "a" instead.
  for (const std::string& bad : std::vector<std::string>{"../etc", "docs/../../x", "./docs", "a//b",
                                                         std::string("a\0b", 3)}) {
    auto r = check_scope(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), SyncError::Kind::Config);
  }
}

db::SyncPair pair(std::string id, std::string account, std::string local, std::string remote) {
  db::SyncPair p;
  p.id = std::move(id);
  p.account_id = std::move(account);
  p.local_path = std::move(local);
  p.remote_path = std::move(remote);
  return p;
}

TEST(NestedPairs, RemoteSubtreesAndLocalFoldersInside) {
  const auto outer = pair("p", "acc", "/home/u/Sync", "a:Sync");
  const std::vector<db::SyncPair> all = {
      outer,
      pair("inner", "acc", "/home/u/Sync/Photos", "a:Sync/Photos"),
      pair("elsewhere-local", "acc", "/mnt/music", "a:Sync/Music/"),
      pair("same-folder", "acc", "/home/u/Other", "a:Sync"),
      pair("sibling", "acc", "/home/u/Sync2", "a:Sync2"),
      pair("other-account", "acc2", "/home/u/Sync/B", "a:Sync/B"),
      pair("other-remote", "acc", "/home/u/Sync/C", "b:Sync/C"),
      pair("bad-remote", "acc", "/home/u/Sync/D", "nocolon"),
  };
  // Music counts although its local folder lies elsewhere, since its remote folder is inside; its
  // trailing slash is dropped. The pair itself, an equal remote folder, Sync2, another account,
  // another remote and an unreadable location add nothing.
  EXPECT_EQ(nested_pair_exclusions(outer, "a:", "Sync", "/home/u/Sync", all),
            (std::vector<std::string>{"Music", "Photos"}));
  // A pair at the top of the remote holds every other pair of the account.
  const auto top = pair("top", "acc", "/home/u", "a:");
  // Other comes from a local folder inside /home/u whose remote folder is a:Sync, so either side
  // can add an exclusion. Sync is reached through several pairs but listed once.
  EXPECT_EQ(nested_pair_exclusions(top, "a:", "", "/home/u/", all),
            (std::vector<std::string>{"Other", "Sync", "Sync/Music", "Sync/Photos", "Sync2"}));
}

}  // namespace
}  // namespace quorvane::sync_engine::orchestrator
