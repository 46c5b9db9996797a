// The account and pair listings and the pair subcommands, through the built
// program over a real store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "cli/tables.h"
#include "cli_test_support.h"
#include "db/db_pool.h"
#include "support/program_data.h"

namespace quorvane::cli {
namespace {

using test::ProgramHome;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The limit is 30 bytes. A longer path becomes three dots and at most its last 27 bytes, moved
// forward to the next character start if the cut falls inside a character.
TEST(ShortenLocalPath, ByteLimitsAndCharacterBoundaries) {
  const std::string p30(30, 'a');
  // 31 bytes, one over the limit: the slash and three of the letters go, 27 letters stay, and with
  // the dots the result is 30 bytes again.
  const std::string p31 = "/" + std::string(30, 'b');
  EXPECT_EQ(shorten_local_path(""), "");
  EXPECT_EQ(shorten_local_path(p30), p30);
  EXPECT_EQ(shorten_local_path(p31), "..." + std::string(27, 'b'));
  EXPECT_EQ(shorten_local_path(p31).size(), 30u);
  // "é" is two bytes; the 27th byte from the end is its second byte, so the
  // tail starts after it and is 26 bytes long.
  const std::string accent = "/home/user/" + std::string("\xC3\xA9") + std::string(26, 'x');
  EXPECT_EQ(shorten_local_path(accent), "..." + std::string(26, 'x'));
  // A tail that starts on a character boundary keeps the whole character.
  const std::string boundary = "/home/user/abc" + std::string("\xC3\xA9") + std::string(25, 'y');
  EXPECT_EQ(shorten_local_path(boundary), "...\xC3\xA9" + std::string(25, 'y'));
  // Four-byte characters only: the tail is cut to whole characters.
  std::string emoji;
  // Ten characters make 40 bytes, so the tail would begin at byte 13, inside the fourth character
  // (bytes 12 to 15). It moves on to byte 16, leaving 24 bytes, or six whole characters.
  for (int i = 0; i < 10; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(shorten_local_path(emoji), "..." + emoji.substr(emoji.size() - 24));
}

// The second text has three characters in five bytes and still gets two spaces for width 5;
// counting bytes would add none and shift the column. A text wider than the column comes back
// uncut.
TEST(PadToWidth, CountsCharactersNotBytes) {
  EXPECT_EQ(pad_to_width("ab", 4), "ab  ");
  EXPECT_EQ(pad_to_width("\xC3\xA9t\xC3\xA9", 5), "\xC3\xA9t\xC3\xA9  ");
  EXPECT_EQ(pad_to_width("toolongvalue", 4), "toolongvalue");
}

db::Account account(std::string id, std::string name, std::string provider, std::string created) {
  db::Account a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.provider = std::move(provider);
  // Reads a.id and not the parameter, which has been moved from by now.
  a.rclone_remote_name = "remote-" + a.id;
  a.status = "idle";
  a.created_at = std::move(created);
  return a;
}

// An empty store is a normal result: status 0 and a bare header. The comparison covers the
// complete output, so a hint such as "no accounts" would break it.
TEST(ListAccounts, EmptyStoreCreatesTheDatabasesAndPrintsTheHeader) {
  ProgramHome home;
  auto r = home.run({"list-accounts"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.err, IsEmpty());
  EXPECT_EQ(r.out, "ID                                       | Name                 | Type\n" +
                       std::string(80, '-') + "\n");
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "sync-state.db"));
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "logs.db"));
}

// acc-2 is inserted first but created a day later, so the expected order can only come from the
// creation time.
TEST(ListAccounts, GoldenTableOldestFirstWithLongNamesPushingRight) {
  ProgramHome home;
  {
    // The block ends this handle on the store before the program opens the same database files.
    auto db = db::DbPool::create(home.data_dir());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE((*db)->insert_account(
        account("acc-2", "A name longer than twenty", "onedrive", "2026-01-02T00:00:00Z")));
    ASSERT_TRUE((*db)->insert_account(
        account("acc-1", "D\xC3\xA9j\xC3\xA0 vu", "drive", "2026-01-01T00:00:00Z")));
  }
  auto r = home.run({"list-accounts"});
  EXPECT_EQ(r.code, 0);
  // The accented name has 7 characters in 9 bytes and is padded with 13 spaces to 20. The other
  // name has 25 characters, so its separator moves 5 places to the right instead of the name being
  // cut.
  const std::string expected =
      "ID                                       | Name                 | Type\n" +
      std::string(80, '-') + "\n" +
      "acc-1                                    | D\xC3\xA9j\xC3\xA0 vu              | drive\n"
      "acc-2                                    | A name longer than twenty | onedrive\n";
  EXPECT_EQ(r.out, expected);
}

class PairSubcommands : public ::testing::Test {
 protected:
  // The store refuses a pair whose account is unknown, so the account must exist before any test
  // adds one. GoogleTest builds a new fixture for each test, which gives each its own home and
  // store.
  void SetUp() override {
    auto db = db::DbPool::create(home_.data_dir());
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE((*db)->insert_account(account(kAccount, "Mine", "local", "2026-01-01T00:00:00Z")));
  }

  // Adds the pair through the built program, so the stored values are those the command line
  // produces. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::string add_pair(const std::string& local, const std::string& mode) {
    auto r = home_.run(
        {"add-pair", "--account-id", kAccount, "-l", local, "-r", "mine:/docs", "-m", mode});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, StartsWith("Adding sync pair...\nSuccessfully created sync pair. ID: "));
    return quorvane::test::created_pair_id(r);
  }

  // Opens the store anew on each call and so reads what the program has written to disk, not a
  // state held in the test.
  std::vector<db::SyncPair> stored() {
    auto db = db::DbPool::create(home_.data_dir());
    return *(*db)->list_sync_pairs();
  }

  static constexpr const char* kAccount = "acct-0001";
  ProgramHome home_;
};

TEST_F(PairSubcommands, AddPairStoresTheRecordWithTheEngineMode) {
  const std::string id = add_pair("relative/folder", "local-to-cloud");
  ASSERT_TRUE(uuid::has_uuid_shape(id)) << id;
  auto pairs = stored();
  ASSERT_EQ(pairs.size(), 1u);
  const auto& p = pairs[0];
  EXPECT_EQ(p.id, id);
  EXPECT_EQ(p.account_id, kAccount);
  // Made absolute against the folder the command was typed in.
  EXPECT_EQ(p.local_path, (std::filesystem::current_path() / "relative/folder").string());
  EXPECT_EQ(p.remote_path, "mine:/docs");
  EXPECT_EQ(p.sync_mode, "push");
  // From here on the values are the command's defaults; the user typed only the account, the two
  // paths and the mode.
  EXPECT_EQ(p.deletion_policy, "prompt");
  EXPECT_EQ(p.change_detection, "mtime");
  EXPECT_TRUE(p.is_active);
  EXPECT_EQ(p.max_deletion_guard, 50);
  EXPECT_EQ(p.conflict_resolution, "newer");
  EXPECT_EQ(p.sync_interval_seconds, 0);
  EXPECT_FALSE(p.performance_profile.has_value());
  EXPECT_FALSE(p.versioning_enabled);
  EXPECT_EQ(p.versioning_max_versions, 5);
  EXPECT_FALSE(p.created_at.empty());

  add_pair("/b", "cloud-to-local");
  add_pair("/c", "two-way");
  pairs = stored();
  // The indexes below rely on the listing returning pairs in the order they were added.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1].sync_mode, "pull");
  EXPECT_EQ(pairs[2].sync_mode, "bidirectional");
}

// The scan and the worker must look at one folder, whatever folder either
// runs in: a relative path is made absolute where it was typed; an empty one,
// or one inside the program's own data or archive, is refused.
TEST_F(PairSubcommands, AddPairLocalPathTable) {
  const auto work = home_.dir().mkdir("work");
  const std::string data = home_.data_dir().string();
  const std::string archive = (home_.home() / ".quorvane-trash").string();
  struct Case {
    std::string typed;
    std::string stored;  // empty: refused
    std::string err;
  };
  // In the second row "a" and ".." cancel out and the last slash is dropped, giving work/b. This
  // is done on the text of the path: neither a nor b exists. For the versions folder inside the
  // archive, the message names the archive, the outer of the two.
  const Case cases[] = {
      {"docs", (work / "docs").string(), ""},
      {"./a/../b/", (work / "b").string(), ""},
      {".", work.string(), ""},
      {work.string() + "/abs", work.string() + "/abs", ""},
      {"", "", "Failed to create sync pair: The local folder is empty\n"},
      {data + "/inner", "",
       "Failed to create sync pair: The folder " + data +
           "/inner is inside the program's own folder " + data + "\n"},
      {archive + "/2026-01-01", "",
       "Failed to create sync pair: The folder " + archive +
           "/2026-01-01 is inside the program's own folder " + archive + "\n"},
      {archive + "/.quorvane-versions", "",
       "Failed to create sync pair: The folder " + archive +
           "/.quorvane-versions is inside the program's own folder " + archive + "\n"},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    // Built by hand because ProgramHome::run takes no working folder, which is what these rows
    // depend on.
    process::Command cmd(QUORVANE_EXE);
    cmd.args({"add-pair", "-a", kAccount, "-l", c.typed, "-r", "mine:/x", "-m", "two-way"});
    cmd.env("HOME", home_.home().string());
    // Inherited XDG folders could send the program's data outside the temporary home, where
    // stored() would not find it. The display and bus variables go too, so the run has no link to
    // the desktop session of whoever starts the tests.
    for (const char* key : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "DISPLAY",
                            "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
      cmd.env_remove(key);
    }
    cmd.current_dir(work);
    auto r = process::run(cmd, process::RunOptions{});
    // Fails only if the program could not be run at all; a refusal by the program is a normal
    // result with status 1.
    ASSERT_TRUE(r) << r.error().message;
    if (c.stored.empty()) {
      EXPECT_EQ(r->status.code, 1) << c.typed;
      EXPECT_EQ(r->stderr_text, c.err) << c.typed;
    } else {
      // Pairs from earlier rows stay in the store, so the count grows by one with each accepted
      // row and reaches 4.
      ++expected;
      EXPECT_EQ(r->status.code, 0) << c.typed << ": " << r->stderr_text;
      auto pairs = stored();
      ASSERT_EQ(pairs.size(), expected) << c.typed;
      EXPECT_TRUE(std::any_of(pairs.begin(), pairs.end(), [&](const db::SyncPair& p) {
        return p.local_path == c.stored;
      })) << c.typed;
    }
  }
  // The refused rows come last and are not counted inside the loop; this shows that none of them
  // left a record.
  EXPECT_EQ(stored().size(), expected);
}

// The progress line is already on stdout when the store refuses, so it stays there while the
// reason goes to stderr.
TEST_F(PairSubcommands, AddPairForAnUnknownAccountIsRefusedByTheStore) {
  auto r =
      home_.run({"add-pair", "-a", "no-such-account", "-l", "/x", "-r", "r:/x", "-m", "two-way"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "Adding sync pair...\n");
  EXPECT_THAT(r.err, StartsWith("Failed to create sync pair: "));
  EXPECT_TRUE(stored().empty());
}

TEST_F(PairSubcommands, GoldenPairTableWithShortenedPaths) {
  const std::string a = add_pair("/short/path", "two-way");
  // 49 bytes long, so the table shows three dots and the last 27 bytes, which begin with the "s"
  // of Documents.
  const std::string long_path = "/home/someone/Documents/Projects/very/deep/folder";
  const std::string b = add_pair(long_path, "two-way");
  {
    auto db = db::DbPool::create(home_.data_dir());
    // Only is_active is set in the update; the row expected below shows that account and path stay
    // as they were.
    db::SyncPairUpdate off;
    off.is_active = false;
    ASSERT_TRUE((*db)->update_sync_pair(b, off));
  }
  auto r = home_.run({"list-pairs"});
  EXPECT_EQ(r.code, 0);
  // An ID has 36 characters in a column of 40, hence four spaces of padding and one before the
  // separator. The pairs appear in the order they were added.
  const std::string expected =
      "Pair ID                                  | Account ID                               | "
      "Active     | Local Path\n" +
      std::string(110, '-') + "\n" + a +
      "     | acct-0001                                | true  "
      "     | /short/path\n" +
      b + "     | acct-0001                                | false      | ..." +
      long_path.substr(long_path.size() - 27) + "\n";
  EXPECT_EQ(r.out, expected);

  auto filtered = home_.run({"list-pairs", "--account-id", "other"});
  // Finds the second line break, so the number is the length of the header and the dashed line
  // together: a filter that matches nothing leaves just these two.
  EXPECT_EQ(filtered.out.size(), expected.find('\n', expected.find('\n') + 1) + 1);

  // Only the active pair is synced; its account has no remote in the
  // configuration the client's own worker reads, so its preview fails.
  auto all = home_.run({"sync-all"});
  // One heading, for the active pair, and nothing after the preview line: once the preview fails,
  // the sync itself is not started.
  EXPECT_EQ(all.out, "--- Syncing pair " + a + " ---\nPreviewing sync changes...\n");
  EXPECT_THAT(all.err, StartsWith("Error previewing sync: "));
}

// Having nothing to do is reported on stdout and not as an error. The inactive pair must exist, or
// the test would only cover an empty store.
TEST_F(PairSubcommands, SyncAllWithOnlyInactivePairs) {
  const std::string a = add_pair("/x", "two-way");
  {
    auto db = db::DbPool::create(home_.data_dir());
    db::SyncPairUpdate off;
    off.is_active = false;
    ASSERT_TRUE((*db)->update_sync_pair(a, off));
  }
  auto r = home_.run({"sync-all", "--auto-confirm"});
  EXPECT_EQ(r.out, "No active sync pairs found.\n");
  EXPECT_THAT(r.err, IsEmpty());
}

// A pair is stored first so that a removal with the wrong ID has something it could wrongly
// delete; the count of 1 shows it did not. The progress line is printed before the ID is looked
// up, so it appears in both runs and only the line after it tells the outcome.
TEST_F(PairSubcommands, RemovePairSaysWhenTheIdIsUnknown) {
  const std::string a = add_pair("/x", "two-way");
  auto unknown = home_.run({"remove-pair", "no-such-pair"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(unknown.out, "Removing sync pair no-such-pair...\n");
  EXPECT_EQ(unknown.err, "No sync pair with ID no-such-pair exists.\n");
  EXPECT_EQ(stored().size(), 1u);

  auto removed = home_.run({"remove-pair", a});
  EXPECT_EQ(removed.out, "Removing sync pair " + a + "...\nSuccessfully removed sync pair.\n");
  EXPECT_THAT(removed.err, IsEmpty());
  EXPECT_TRUE(stored().empty());
}

}  // namespace
}  // namespace quorvane::cli
