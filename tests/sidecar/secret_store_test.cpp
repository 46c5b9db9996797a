/*
 * Checks the storage of application secrets as one JSON record in a keyring, including the move
 * from an older entry that held the bare password. Most tests run get_secret and set_secret
 * against a fake keyring, whose contents, counters and injected errors they read or change
 * directly. The module keeps loaded secrets in memory between calls, so the tests reinstall the
 * fake wherever the next load must reach the keyring again. The last test repeats the main path on
 * a real Secret Service.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fake_keyring.h"
#include "log_capture.h"
#include "sidecar/secret_store.h"

namespace quorvane::sidecar::secrets {
namespace {

using sidecar::testing::FakeKeyring;
using sidecar::testing::LogCapture;

// The record that holds the secrets as JSON; when it exists, the legacy entry is not consulted.
const FakeKeyring::Key kItem{"com.quorvane.app", "app-secrets"};
// Holds the bare password text rather than JSON.
const FakeKeyring::Key kLegacy{"com.quorvane.app", "rclone-config-password"};

// Gives each test its own fake keyring. The module's keyring and cache outlive the fixture object,
// so they are replaced before a test and reset after it.
class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = std::make_shared<FakeKeyring>();
    secrets::testing::use_keyring(keyring_);
  }
  void TearDown() override { secrets::testing::reset(); }

  // Shared with the module, so a test can alter the stored items or errors between two calls and
  // see the effect.
  std::shared_ptr<FakeKeyring> keyring_;
};

TEST(SecretsRecord, JsonForm) {
  EXPECT_EQ(encode({}), "{}");
  // In the raw string the backslashes are literal: the quote and the newline in the password must
  // come out as JSON escapes, each two characters long.
  EXPECT_EQ(encode({"p\"w\n"}), R"({"rclone_config_password":"p\"w\n"})");

  // A null error marks text that must decode; otherwise the text must be refused with an error
  // containing that fragment. Unknown fields are ignored and a null password equals an absent one,
  // but a repeated field is refused rather than letting the last value win.
  struct Case {
    const char* text;
    std::optional<std::string> password;  // when it decodes
    const char* error;                    // part of the error otherwise
  } cases[] = {
      {R"({"rclone_config_password":"abc"})", "abc", nullptr},
      {" \n{ \"rclone_config_password\" : \"abc\" }\t", "abc", nullptr},
      {R"({"rclone_config_password":null,"other":[1,2]})", std::nullopt, nullptr},
      {"{}", std::nullopt, nullptr},
      {R"({"rclone_config_password":"a","rclone_config_password":"b"})",
       {},
       "duplicate field `rclone_config_password`"},
      {R"({"rclone_config_password":5})", {}, "rclone_config_password"},
      {"[]", {}, "struct Secrets"},
      {"", {}, ""},
      {"{} x", {}, ""},
      {"plain-password", {}, ""},
  };
  for (const auto& c : cases) {
    auto r = decode(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->rclone_config_password, c.password) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST_F(SecretStore, EmptyKeyringLoadsEmptyWithoutWritingOrLogging) {
  LogCapture log("trace");
  // The result has two layers: the outer one says whether the load worked, the inner optional
  // whether a password is stored. A missing password is therefore a success with no value.
  auto got = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(keyring_->writes, 0);
  EXPECT_EQ(keyring_->removes, 0);
  EXPECT_TRUE(keyring_->items.empty());
  EXPECT_EQ(log.text().find("quorvane_lib::secrets"), std::string::npos) << log.text();
}

TEST_F(SecretStore, MigratesLegacyEntryOnceAndExactly) {
  // The spaces around the password must survive the move, since trimming them would change the
  // password.
  keyring_->items[kLegacy] = "  spaced pw  ";
  LogCapture log("info");
  auto got = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->value(), "  spaced pw  ");
  EXPECT_EQ(keyring_->items.at(kItem), R"({"rclone_config_password":"  spaced pw  "})");
  EXPECT_EQ(keyring_->items.count(kLegacy), 0u);
  const std::string line = "Migrated legacy keychain entries into consolidated app-secrets item";
  EXPECT_NE(log.text().find(line), std::string::npos);

  // The count is taken after the migrating load, so any further keyring read by the second call
  // would show up as a difference.
  const int reads = keyring_->reads;
  ASSERT_TRUE(get_secret(SecretKind::RcloneConfigPassword));
  EXPECT_EQ(keyring_->reads, reads);  // cached: the keyring is not asked again
  // First and last occurrence coincide only if the message was logged exactly once.
  EXPECT_EQ(log.text().find(line), log.text().rfind(line));
}

// The steps share one keyring and build on each other's leftovers, so their order matters.
// Installing the same fake again keeps its items but drops the module's cache.
TEST_F(SecretStore, MigrationEdgeCases) {
  // Blank legacy values are not passwords: neither moved nor deleted.
  keyring_->items[kLegacy] = " \t ";
  auto blank = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->has_value());
  EXPECT_EQ(keyring_->items.count(kLegacy), 1u);
  EXPECT_EQ(keyring_->items.count(kItem), 0u);

  // The item wins over a legacy entry, which is then left alone.
  secrets::testing::use_keyring(keyring_);
  keyring_->items[kItem] = R"({"rclone_config_password":"new"})";
  keyring_->items[kLegacy] = "old";
  auto both = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->value(), "new");
  EXPECT_EQ(keyring_->items.at(kLegacy), "old");

  // A failed write keeps the legacy entry and the cache empty: the next load retries.
  keyring_->items.erase(kItem);
  // Only writes fail from here on: the legacy password can still be read, but the new record
  // cannot be stored.
  keyring_->write_error = "refused";
  // Without this the cached "new" from the step before would be returned and the failing write
  // never reached.
  secrets::testing::use_keyring(keyring_);
  auto refused = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to store app secrets in keyring: refused");
  EXPECT_EQ(keyring_->items.at(kLegacy), "old");
  keyring_->write_error.reset();
  // The fake is not reinstalled here, so this success shows that the failed attempt left nothing
  // in the cache.
  auto retried = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->value(), "old");

  // A legacy entry that cannot be deleted only warns.
  secrets::testing::use_keyring(keyring_);
  // The retry above stored the item and removed the legacy entry, so both are put back to their
  // state before a migration.
  keyring_->items.erase(kItem);
  keyring_->items[kLegacy] = "older";
  // The record is written before the legacy entry is deleted, so a failed deletion loses nothing
  // and the caller still gets the password.
  keyring_->remove_error = "busy";
  LogCapture log("info");
  auto kept = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->value(), "older");
  EXPECT_NE(
      log.text().find(
          "Failed to delete legacy keychain entry com.quorvane.app/rclone-config-password: busy"),
      std::string::npos);
}

// The fake is never reinstalled between the steps, so each call would repeat the earlier error if
// failures were cached.
TEST_F(SecretStore, FailuresAreReportedAndNeverCached) {
  keyring_->open_error = "no bus";
  auto unreachable = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "Failed to initialize keyring entry: no bus");

  keyring_->open_error.reset();
  // A read error is not the same as a missing item. Migrating at this point could replace a record
  // that exists but cannot be read, so the legacy entry must stay untouched.
  keyring_->read_errors[kItem] = secrets::KeyringError::other("locked");
  keyring_->items[kLegacy] = "must not be migrated past a read error";
  auto locked = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "Failed to read app secrets from keyring: locked");
  EXPECT_EQ(keyring_->items.count(kItem), 0u);

  keyring_->read_errors.clear();
  keyring_->items[kItem] = R"({"rclone_config_password":"a","rclone_config_password":"b"})";
  // Storing a secret loads the existing record first, which is why a corrupt record makes
  // set_secret fail before it writes.
  auto corrupt = set_secret(SecretKind::RcloneConfigPassword, "x");
  ASSERT_FALSE(corrupt);
  // A reverse search limited to position 0 is a test for a prefix.
  EXPECT_EQ(corrupt.error().rfind("Corrupted consolidated keychain entry: ", 0), 0u);
  EXPECT_NE(corrupt.error().find("duplicate field `rclone_config_password`"), std::string::npos);
  // The corrupt item is never overwritten.
  EXPECT_EQ(keyring_->items.at(kItem),
            R"({"rclone_config_password":"a","rclone_config_password":"b"})");
}

TEST_F(SecretStore, SetSecretWritesWholeRecordAndKeepsValueAfterFailedWrite) {
  ASSERT_TRUE(set_secret(SecretKind::RcloneConfigPassword, "first"));
  EXPECT_EQ(keyring_->items.at(kItem), R"({"rclone_config_password":"first"})");

  keyring_->write_error = "denied";
  auto failed = set_secret(SecretKind::RcloneConfigPassword, "second");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to store app secrets in keyring: denied");
  auto now = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(now);
  // The new value stays in memory although storing it failed: callers see "second" while the
  // keyring still holds "first".
  EXPECT_EQ(now->value(), "second");
  EXPECT_EQ(keyring_->items.at(kItem), R"({"rclone_config_password":"first"})");
}

// The real Secret Service, only inside the throw-away desktop session of
// scripts/with-desktop-env.sh: never the developer's own keyring.
TEST(SecretServiceKeyring, RoundTripOnPrivateSessionBus) {
  // Both variables are required, since a session bus address alone could belong to the developer's
  // own desktop.
  if (std::getenv("QV_DESKTOP_ENV_ROOT") == nullptr ||
      std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no private session bus (run under scripts/with-desktop-env.sh)";
  }
  auto keyring = secret_service_keyring();
  // The process id keeps test runs that share a bus from using the same entry.
  const std::string user = "test-" + std::to_string(::getpid());
  auto entry = keyring->open("com.quorvane.app.test", user);
  ASSERT_TRUE(entry) << entry.error();
  auto none = (*entry)->read();
  // A missing entry is reported as an error of its own kind, which lets callers tell "nothing
  // stored" from a real failure.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_entry()) << none.error().text;

  ASSERT_TRUE((*entry)->write(R"({"rclone_config_password":"pw"})"));
  ASSERT_TRUE((*entry)->write(R"({"rclone_config_password":"pw2"})"));  // replaces
  auto back = (*entry)->read();
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, R"({"rclone_config_password":"pw2"})");

  ASSERT_TRUE((*entry)->remove());
  // Removing an entry twice reports that it is missing rather than succeeding silently.
  auto gone = (*entry)->remove();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().no_entry());

  // The module end to end on the same bus, migration included.
  secrets::testing::reset();
  auto legacy = keyring->open("com.quorvane.app", "rclone-config-password");
  ASSERT_TRUE(legacy);
  // A record left behind earlier would win over the legacy entry and prevent the migration, so it
  // is removed first. The outcome of that removal is ignored because the record is normally
  // absent.
  auto item = keyring->open("com.quorvane.app", "app-secrets");
  ASSERT_TRUE(item);
  (void)(*item)->remove();
  ASSERT_TRUE((*legacy)->write("legacy-pw"));
  auto migrated = get_secret(SecretKind::RcloneConfigPassword);
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(migrated->value(), "legacy-pw");
  EXPECT_TRUE((*legacy)->read().error().no_entry());
  EXPECT_EQ(*(*item)->read(), R"({"rclone_config_password":"legacy-pw"})");
  // Leaves the bus without the test's record, and the reset that follows drops the password from
  // the module's cache.
  ASSERT_TRUE((*item)->remove());
  secrets::testing::reset();
}

}  // namespace
}  // namespace quorvane::sidecar::secrets
