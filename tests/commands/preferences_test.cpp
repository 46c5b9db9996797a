// Every native preference key read through a real store: its default when no
// row exists, and how each reading rule treats the texts users and older
// versions leave behind.

#include "commands/preferences.h"

#include <gtest/gtest.h>

#include <limits>

#include "commands/prefs_test_support.h"

namespace quorvane::commands {
namespace {

namespace prefs = preferences;
using testing::open_store;

// Each test runs against a fresh store in its own temporary folder, writes raw texts into the
// settings table and reads them back through the typed keys. The key constant carries both the row
// name and the fallback, so the tests take the expected default either from a literal table or
// from the constant itself. Rows stay in place within a test, so a case that needs a missing row
// must remove it first. The last test takes the store's connections away to show that a read which
// fails ends in the same default as a missing row.
class PreferencesTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes the framework skip the test body, so no test goes on to use a
  // null store.
  void SetUp() override {
    db_ = open_store(dir_.path());
    ASSERT_NE(db_, nullptr);
  }
  // A fatal assertion in a helper leaves the helper, not the test that called it; the test is
  // marked failed but runs on.
  void store(std::string_view key, std::string_view value) {
    ASSERT_TRUE(db_->set_setting(key, value));
  }
  // Writes the row before deleting it, so the delete has a row to remove whatever came before. The
  // connection is held by conn and goes back when the function ends, which later reads in the same
  // test depend on.
  void forget(std::string_view key) {
    ASSERT_TRUE(db_->set_setting(key, "x"));
    auto conn = db_->checkout_sync_state();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("DELETE FROM settings WHERE key = ?1", {std::string(key)}));
  }

  // Declared before the pool and therefore destroyed after it: the folder outlives the fixture's
  // hold on the store.
  test::TempDir dir_{"qv-prefs"};
  std::shared_ptr<db::DbPool> db_;
};

// ---- defaults of an empty table ---------------------------------------------

TEST_F(PreferencesTest, EmptyTableGivesEveryNativeDefault) {
  // The defaults are spelled out here instead of being taken from the constants, so changing a
  // default in the header makes this test fail.
  struct FlagCase {
    prefs::Flag flag;
    bool expected;
  };
  for (const auto& c : std::vector<FlagCase>{
           {prefs::kMinimizeToTray, true},
           {prefs::kDebugLogEnabled, false},
           {prefs::kSafetyTrashEnabled, true},
           {prefs::kBatterySaverEnabled, true},
           {prefs::kPauseOnMeteredConnection, false},
           {prefs::kSyncIgnoreEnabled, true},
           {prefs::kSyncGlobalPaused, false},
       }) {
    EXPECT_EQ(prefs::read(*db_, c.flag), c.expected) << c.flag.key;
  }

  struct NumberCase {
    prefs::WholeNumber number;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<NumberCase>{
           {prefs::kUploadLimitKBps, 0},
           {prefs::kDownloadLimitKBps, 0},
           {prefs::kWatchdogHealthIntervalSecs, 300},
           {prefs::kGlobalMaxDeletionGuard, 50},
           {prefs::kCustomTransfers, 4},
           {prefs::kCustomCheckers, 8},
           {prefs::kCustomTpsLimit, 10},
           {prefs::kJobPollIntervalMs, 8000},
           {prefs::kWatcherDebounceSecs, 40},
       }) {
    EXPECT_EQ(prefs::read(*db_, c.number), c.expected) << c.number.key;
  }

  struct UnsignedCase {
    prefs::UnsignedNumber number;
    std::uint64_t expected;
  };
  // Two constants differ just in the case of their last letter, MB and Mb. Both are read, and both
  // must give 512.
  for (const auto& c : std::vector<UnsignedCase>{
           {prefs::kRcloneMemoryLimitMB, 512},
           {prefs::kRcloneMemoryLimitMb, 512},
           {prefs::kRcloneVmSizeLimitMb, 16384},
           {prefs::kRcloneVmDataLimitMb, 12288},
       }) {
    EXPECT_EQ(prefs::read(*db_, c.number), c.expected) << c.number.key;
  }

  struct TextCase {
    prefs::Text text;
    std::string expected;
  };
  for (const auto& c : std::vector<TextCase>{
           {prefs::kPerformanceProfile, "Balance"},
           {prefs::kCustomBufferSize, "16M"},
           {prefs::kSyncIgnorePatterns, ""},
           {prefs::kNotifyOnSyncComplete, "inapp"},
           {prefs::kNotifyOnSyncError, "both"},
           {prefs::kNotifyOnConflict, "both"},
       }) {
    EXPECT_EQ(prefs::read(*db_, c.text), c.expected) << c.text.key;
  }

  // With neither of its rows present, the interval falls through to 300 seconds.
  EXPECT_EQ(prefs::read_scheduler_interval_secs(*db_), 300);
}

// ---- flags ------------------------------------------------------------------------

TEST_F(PreferencesTest, FlagTextsUnderEachMatchRule) {
  struct Case {
    std::string text;
    bool ignore_case;  // kDebugLogEnabled, kMinimizeToTray, kSafetyTrashEnabled
    bool trimmed;      // kBatterySaverEnabled, kPauseOnMeteredConnection, kSyncIgnoreEnabled
    bool exact;        // kSyncGlobalPaused
  };
  // The three columns separate the rules: "TRUE" passes where case is ignored but fails the exact
  // match, and " true" passes only where the text is trimmed. Trimming touches the ends alone, so
  // "t rue" stays false, and "1", "yes" and "on" are false under all three rules.
  const std::vector<Case> cases = {
      {"true", true, true, true},     {"TRUE", true, true, false},
      {"True", true, true, false},    {" true", false, true, false},
      {"true\n", false, true, false}, {"\t TrUe \r\n", false, true, false},
      {"false", false, false, false}, {"1", false, false, false},
      {"yes", false, false, false},   {"on", false, false, false},
      {"", false, false, false},      {"truee", false, false, false},
      {"t rue", false, false, false},
  };
  for (const auto& c : cases) {
    // The loop holds pointers to the constants, so key->key is the row name of the constant being
    // tested. Each store call replaces the text left by the previous case.
    for (const auto* key :
         {&prefs::kDebugLogEnabled, &prefs::kMinimizeToTray, &prefs::kSafetyTrashEnabled}) {
      store(key->key, c.text);
      EXPECT_EQ(prefs::read(*db_, *key), c.ignore_case) << key->key << " = '" << c.text << "'";
    }
    for (const auto* key : {&prefs::kBatterySaverEnabled, &prefs::kPauseOnMeteredConnection,
                            &prefs::kSyncIgnoreEnabled}) {
      store(key->key, c.text);
      EXPECT_EQ(prefs::read(*db_, *key), c.trimmed) << key->key << " = '" << c.text << "'";
    }
    store(prefs::kSyncGlobalPaused.key, c.text);
    EXPECT_EQ(prefs::read(*db_, prefs::kSyncGlobalPaused), c.exact) << "'" << c.text << "'";
  }
}

TEST_F(PreferencesTest, FlagsThatDefaultToOnTurnOffOnlyByAStoredText) {
  // A stored text that is not "true" is off even where no row means on.
  store(prefs::kSafetyTrashEnabled.key, "nonsense");
  EXPECT_FALSE(prefs::read(*db_, prefs::kSafetyTrashEnabled));
  // Removing the row brings the default back: "nonsense" read as false, while no row at all reads
  // as true.
  forget(prefs::kSafetyTrashEnabled.key);
  EXPECT_TRUE(prefs::read(*db_, prefs::kSafetyTrashEnabled));
}

// ---- numbers ---------------------------------------------------------------------

TEST_F(PreferencesTest, WholeNumbersAreSignedDecimalsOrTheDefault) {
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;  // nothing: the key's default
  };
  // The full signed 64-bit range is accepted. One past the maximum, 9223372036854775808, gives the
  // default and is not clamped. Negative values are kept, and spaces are not trimmed, so " 7"
  // gives the default too.
  const std::vector<Case> cases = {
      {"0", 0},
      {"120", 120},
      {"+7", 7},
      {"-5", -5},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 7", std::nullopt},
      {"7 ", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto* key :
       {&prefs::kUploadLimitKBps, &prefs::kWatchdogHealthIntervalSecs,
        &prefs::kGlobalMaxDeletionGuard, &prefs::kCustomTransfers, &prefs::kCustomCheckers,
        &prefs::kCustomTpsLimit, &prefs::kJobPollIntervalMs, &prefs::kWatcherDebounceSecs}) {
    for (const auto& c : cases) {
      store(key->key, c.text);
      // The expectation uses each key's own fallback, so one table serves keys with different
      // defaults: "abc" must read as 300 for kWatchdogHealthIntervalSecs and as 50 for
      // kGlobalMaxDeletionGuard.
      EXPECT_EQ(prefs::read(*db_, *key), c.value.value_or(key->fallback))
          << key->key << " = '" << c.text << "'";
    }
  }
}

TEST_F(PreferencesTest, UnsignedNumbersRefuseSignsOtherThanPlus) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;
  };
  // "-1" must give the default and not wrap round to the largest value. 18446744073709551615 is
  // the largest that fits; one more overflows and gives the default as well.
  const std::vector<Case> cases = {
      {"1024", 1024},
      {"+3", 3},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {" 5", std::nullopt},
  };
  for (const auto* key : {&prefs::kRcloneMemoryLimitMB, &prefs::kRcloneMemoryLimitMb,
                          &prefs::kRcloneVmSizeLimitMb, &prefs::kRcloneVmDataLimitMb}) {
    for (const auto& c : cases) {
      store(key->key, c.text);
      EXPECT_EQ(prefs::read(*db_, *key), c.value.value_or(key->fallback))
          << key->key << " = '" << c.text << "'";
    }
  }
}

TEST_F(PreferencesTest, TextsAreUsedAsStored) {
  store(prefs::kPerformanceProfile.key, "Custom");
  EXPECT_EQ(prefs::read(*db_, prefs::kPerformanceProfile), "Custom");
  // An empty stored text counts as a value: the read gives "" and not the default "both". Numbers
  // differ here, since an empty text sends them to their default.
  store(prefs::kNotifyOnSyncError.key, "");
  EXPECT_EQ(prefs::read(*db_, prefs::kNotifyOnSyncError), "");
  store(prefs::kCustomBufferSize.key, " 32M ");
  EXPECT_EQ(prefs::read(*db_, prefs::kCustomBufferSize), " 32M ");
}

// ---- the scheduler's interval -------------------------------------------------------

TEST_F(PreferencesTest, SchedulerIntervalRule) {
  struct Case {
    std::optional<std::string> remote_check_ms;
    std::optional<std::string> sync_interval_secs;
    std::int64_t expected;
  };
  // The millisecond row is tried first and divided by 1000, dropping the remainder: "1999" gives
  // 1. A result below 1, such as "999" giving 0, or a text that is no number passes the choice to
  // the seconds row. That row must be at least 1 too, or the answer is 300. With "45000" and "90"
  // both stored, the first row wins with 45.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 300},
      {"45000", std::nullopt, 45},
      {"1999", std::nullopt, 1},
      {"1000", std::nullopt, 1},
      {"999", std::nullopt, 300},
      {"500", "90", 90},
      {"abc", "90", 90},
      {"45000", "90", 45},
      {"-45000", "90", 90},
      {std::nullopt, "0", 300},
      {std::nullopt, "-5", 300},
      {std::nullopt, "1", 1},
      {"999", "abc", 300},
  };
  for (const auto& c : cases) {
    // Both rows are removed before each case, because a row left by the previous case would
    // otherwise stand in for one meant to be missing.
    forget(prefs::kRemoteCheckIntervalMs.key);
    forget(prefs::kSyncIntervalSeconds.key);
    if (c.remote_check_ms) store(prefs::kRemoteCheckIntervalMs.key, *c.remote_check_ms);
    if (c.sync_interval_secs) store(prefs::kSyncIntervalSeconds.key, *c.sync_interval_secs);
    EXPECT_EQ(prefs::read_scheduler_interval_secs(*db_), c.expected)
        << "remoteCheckIntervalMs=" << c.remote_check_ms.value_or("<none>")
        << " syncIntervalSeconds=" << c.sync_interval_secs.value_or("<none>");
  }
}

// ---- a store that cannot answer --------------------------------------------------------

TEST_F(PreferencesTest, AFailedReadGivesTheDefault) {
  // Each stored value differs from its key's default, so a read that still reached the table would
  // fail the checks below.
  store(prefs::kSafetyTrashEnabled.key, "false");
  store(prefs::kGlobalMaxDeletionGuard.key, "7");
  store(prefs::kNotifyOnSyncError.key, "off");
  // Both sync-state connections busy: every read times out.
  auto a = db_->checkout_sync_state();
  // Both handles stay alive to the end of the test. Releasing either one would let the reads
  // succeed and return the stored values.
  auto b = db_->checkout_sync_state();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(prefs::read(*db_, prefs::kSafetyTrashEnabled));
  EXPECT_EQ(prefs::read(*db_, prefs::kGlobalMaxDeletionGuard), 50);
  EXPECT_EQ(prefs::read(*db_, prefs::kNotifyOnSyncError), "both");
}

}  // namespace
}  // namespace quorvane::commands
