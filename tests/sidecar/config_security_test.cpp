// Configuration encryption against Debian's rclone 1.60.1 (which has no
// `config encryption` commands, so the menu route runs), plus a stand-in
// rclone for builds that have them.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fake_keyring.h"
#include "log_capture.h"
#include "scoped_env.h"
#include "sidecar/config_security.h"
#include "sidecar/password_file.h"
#include "sidecar/rclone_binary.h"
#include "sidecar/secret_store.h"
#include "support/temp_dir.h"

namespace quorvane::sidecar::config_security {
namespace {

namespace fs = std::filesystem;
using sidecar::testing::FakeKeyring;
using sidecar::testing::LogCapture;
using sidecar::testing::ScopedEnv;

// The one keyring entry the program uses. Its value is a JSON object, so the tests seed and
// compare whole JSON texts and not bare passwords.
const FakeKeyring::Key kItem{"com.quorvane.app", "app-secrets"};

// Permission bits of p, with setuid, setgid and sticky but without the file type. The struct
// starts zeroed, so a path that cannot be examined gives 0 and fails a comparison with 0600 or
// 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// One isolated home per test: rclone never sees the user's own files.
class ConfigSecurity : public ::testing::Test {
 protected:
  // The module under test and the secret store keep process-wide state, so both are put in a known
  // state before a test touches them. RCLONE_CONFIG is cleared because an inherited value would
  // name another configuration file to rclone.
  void SetUp() override {
    env_.private_home(home_.path()).unset("RCLONE_CONFIG");
    testing::reset();
    keyring_ = std::make_shared<FakeKeyring>();
    secrets::testing::use_keyring(keyring_);
  }
  // Drops the password, path and fake keyring held in process-wide state, so the next test cannot
  // start from them.
  void TearDown() override {
    testing::reset();
    secrets::testing::reset();
  }

  fs::path data() const { return home_.file("data"); }
  fs::path config() const { return config_file_in(data()); }
  fs::path fallback() const { return password_file::path_in(data()); }

  // `rclone listremotes` on the configuration, as the program would run it
  // (password and file from apply_to_command) or bare (no password).
  Result<std::string> listremotes(bool with_password) {
    // The command is built in two halves: either branch adds the global flags and settles the
    // password variable, then the shared line below appends the subcommand. Errors come back as
    // text, so callers can print them.
    process::Command cmd(rclone_binary::rclone_program());
    if (with_password) {
      if (auto applied = apply_to_command(cmd); !applied) return err(applied.error());
    } else {
      // With --ask-password=false rclone fails on an encrypted file instead of waiting for someone
      // to type. Removing the variable keeps a password inherited from the environment from
      // opening the file.
      cmd.args({"--ask-password=false", "--config", config().string()});
      cmd.env_remove("RCLONE_CONFIG_PASS");
    }
    cmd.arg("listremotes");
    auto out = process::run(cmd, {.timeout = std::chrono::seconds(30)});
    // Two kinds of failure are kept apart here: rclone could not be run to its end, or it ran and
    // exited with an error, in which case its stderr is the error text.
    if (!out) return err(out.error().message);
    if (!out->status.success()) return err(out->stderr_text);
    return out->stdout_text;
  }

  // Joins four proofs: the marker is in the file, the mode is 0600, rclone opens it with the
  // password, and rclone fails without it. The password route goes through apply_to_command, so
  // initialize or defer_initialize must come first. A failed ASSERT leaves only this helper, and
  // the calling test goes on.
  void expect_encrypted_and_readable_only_with_password() {
    auto marker = has_encryption_marker(config());
    ASSERT_TRUE(marker) << marker.error();
    EXPECT_TRUE(*marker) << home_.read(config().lexically_relative(home_.path()));
    EXPECT_EQ(mode_of(config()), 0600u);
    auto opened = listremotes(true);
    EXPECT_TRUE(opened) << opened.error();
    EXPECT_FALSE(listremotes(false));
  }

  // Members are destroyed in reverse order, so env_ goes before the directory that its variables
  // point into.
  test::TempDir home_{"qv-cfgsec"};
  ScopedEnv env_;
  // Shared with the secret store, so a test can still change entries and read the counters after
  // handing the keyring over.
  std::shared_ptr<FakeKeyring> keyring_;
};

TEST_F(ConfigSecurity, NothingWorksBeforeInitialize) {
  process::Command cmd("rclone");
  auto applied = apply_to_command(cmd);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), "rclone security is not initialized");
  // Still just the program name: a refused call must not leave a half-configured command behind.
  EXPECT_EQ(cmd.argv().size(), 1u);
  EXPECT_EQ(config_password().error(), "rclone security is not initialized");
  EXPECT_EQ(is_config_encrypted(config()).error(), "rclone security is not initialized");
}

// The terminal client beside the application's worker: nothing is read,
// written or run until the password is first needed, and a start that fails
// then fails that need.
TEST_F(ConfigSecurity, ADeferredStartRunsAtTheFirstNeedAndFailsIt) {
  keyring_->items[kItem] = R"({"rclone_config_password":"pw"})";
  defer_initialize(data());
  // The counter and the absent file show that deferring only notes the folder. The listremotes
  // call below reaches apply_to_command, and that is what sets the real start going.
  EXPECT_EQ(keyring_->reads, 0);
  EXPECT_FALSE(fs::exists(config()));
  auto opened = listremotes(true);
  EXPECT_TRUE(opened) << opened.error();
  expect_encrypted_and_readable_only_with_password();
  EXPECT_EQ(*config_password(), "pw");
  EXPECT_EQ(*config_path(), config());

  testing::reset();
  secrets::testing::use_keyring(keyring_);
  // An empty folder as the whole PATH means no rclone can be found, so the deferred start fails at
  // its probe. The command built below is never run.
  env_.set("PATH", home_.mkdir("empty-path").string());
  defer_initialize(home_.file("other"));
  process::Command cmd("rclone");
  auto refused = apply_to_command(cmd);
  ASSERT_FALSE(refused);
  // rfind with position 0 looks for a match at the very start, so a result of 0 means "begins
  // with". The rest of the message depends on the system and is only printed.
  EXPECT_EQ(refused.error().rfind("Failed to probe rclone config encryption support: ", 0), 0u)
      << refused.error();
  EXPECT_EQ(cmd.argv().size(), 1u);
  // The second need reports the same error as the first, not a message about a missing start.
  EXPECT_EQ(config_password().error(), refused.error());
}

TEST_F(ConfigSecurity, FreshConfigBecomesEncryptedWithKeyringPassword) {
  keyring_->items[kItem] = R"({"rclone_config_password":"from-keyring-pw"})";
  auto done = initialize(data());
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*config_password(), "from-keyring-pw");
  EXPECT_EQ(*config_path(), data() / "rclone" / "rclone.conf");
  EXPECT_EQ(mode_of(config().parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(fallback()));
  // A password that came from the keyring is not written back to it, and no fallback file appears
  // either.
  EXPECT_EQ(keyring_->writes, 0);
  expect_encrypted_and_readable_only_with_password();

  process::Command cmd("rclone");
  ASSERT_TRUE(apply_to_command(cmd));
  // The flags stand directly after the program name, so a caller can append its subcommand
  // afterwards, as listremotes does.
  EXPECT_EQ(cmd.argv(), (std::vector<std::string>{"rclone", "--ask-password=false", "--config",
                                                  config().string()}));
  bool has_pass = false;
  for (const auto& [k, v] : cmd.env_changes()) {
    // The value is optional, so the comparison holds only when the variable is set and equal to
    // the password. A removal would leave has_pass false.
    if (k == "RCLONE_CONFIG_PASS") has_pass = v == "from-keyring-pw";
  }
  EXPECT_TRUE(has_pass);
}

TEST_F(ConfigSecurity, ExistingPlainConfigKeepsItsRemotesAndLosesItsLooseMode) {
  keyring_->items[kItem] = R"({"rclone_config_password":"pw-1"})";
  fs::create_directories(config().parent_path());
  // An alias remote needs no account or network, which makes it a cheap witness: after encryption
  // rclone must still print "mine:".
  home_.write(config().lexically_relative(home_.path()), "[mine]\ntype = alias\nremote = /tmp\n");
  ::chmod(config().c_str(), 0644);
  ASSERT_TRUE(initialize(data()));
  expect_encrypted_and_readable_only_with_password();
  EXPECT_EQ(*listremotes(true), "mine:\n");

  // Later starts find it encrypted and leave it be, but still fix its mode.
  const std::string before = home_.read(config().lexically_relative(home_.path()));
  ::chmod(config().c_str(), 0644);
  // Resetting both modules stands in for a new process. The same keyring object is then handed
  // back, so the stored password survives the restart.
  testing::reset();
  secrets::testing::use_keyring(keyring_);
  ASSERT_TRUE(initialize(data()));
  EXPECT_EQ(mode_of(config()), 0600u);
  // Comparing the bytes shows more than the marker would: rclone encrypts with a fresh random
  // nonce, so encrypting again would change the text even with the same password.
  EXPECT_EQ(home_.read(config().lexically_relative(home_.path())), before);
}

TEST_F(ConfigSecurity, KeyringUnreachableUsesAnOwnerOnlyFallbackFile) {
  keyring_->open_error = "no session bus";
  LogCapture log("info");
  ASSERT_TRUE(initialize(data()));
  const std::string password = *config_password();
  // A generated password has a fixed length: the 9 characters of "quorvane-" and 73 more make 82.
  EXPECT_EQ(password.size(), 82u);
  EXPECT_EQ(password.rfind("quorvane-", 0), 0u);
  EXPECT_EQ(mode_of(fallback()), 0600u);
  EXPECT_EQ(mode_of(fallback().parent_path()), 0700u);
  // The comparison is exact, so the file holds the base64 text with no newline after it.
  EXPECT_EQ(home_.read(fallback().lexically_relative(home_.path())),
            password_file::base64_encode(password));
  EXPECT_TRUE(log.contains("Failed to read rclone config password from keyring"));
  EXPECT_TRUE(log.contains("Failed to store rclone config password in keyring"));
  // The log must tell what failed without ever carrying the password itself.
  EXPECT_FALSE(log.contains(password));
  expect_encrypted_and_readable_only_with_password();

  // The next start reads the file and copies the password into the keyring
  // once it is back.
  testing::reset();
  // The fake's entries are still empty, because every open failed until now. Whatever the keyring
  // holds after this start was therefore copied from the file.
  keyring_->open_error.reset();
  secrets::testing::use_keyring(keyring_);
  ASSERT_TRUE(initialize(data()));
  EXPECT_EQ(*config_password(), password);
  EXPECT_EQ(keyring_->items.at(kItem), R"({"rclone_config_password":")" + password + "\"}");
  EXPECT_TRUE(fs::exists(fallback()));  // left in place
}

TEST_F(ConfigSecurity, FallbackFileForms) {
  // The keyring is reachable but empty in these cases, so the file decides. Base64 is decoded,
  // other text is taken as the password once its outer whitespace is trimmed, and a file of
  // whitespace counts as having none.
  struct Case {
    std::string content;
    std::optional<std::string> password;  // nothing: a new one is made
  } cases[] = {
      {password_file::base64_encode("file-pw") + "\n", "file-pw"},
      {"  raw text pw  \n", "raw text pw"},
      {" \n ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    testing::reset();
    keyring_ = std::make_shared<FakeKeyring>();
    secrets::testing::use_keyring(keyring_);
    // The configuration left by the previous case is encrypted with that case's password. Without
    // this removal the next password could not open it.
    fs::remove_all(data());
    home_.write(fallback().lexically_relative(home_.path()), c.content);
    ASSERT_TRUE(initialize(data()));
    if (c.password) {
      EXPECT_EQ(*config_password(), *c.password);
    } else {
      EXPECT_EQ(config_password()->size(), 82u);
    }
    // Wherever the password came from, decoded, raw or newly made, it must end up in the keyring
    // as well.
    EXPECT_EQ(*secrets::get_secret(secrets::SecretKind::RcloneConfigPassword), *config_password());
  }
}

TEST_F(ConfigSecurity, ASecondCallKeepsThePasswordAndRechecksTheFile) {
  keyring_->items[kItem] = R"({"rclone_config_password":"first"})";
  ASSERT_TRUE(initialize(data()));
  // The keyring now disagrees with the running process. Together with the removed file this tells
  // two things apart: the password must stay "first", while the configuration must be made and
  // encrypted again.
  keyring_->items[kItem] = R"({"rclone_config_password":"second"})";
  fs::remove(config());
  ASSERT_TRUE(initialize(data()));
  EXPECT_EQ(*config_password(), "first");
  expect_encrypted_and_readable_only_with_password();
}

// A new password could not open a file encrypted with the old one, and storing it would bury the
// real problem. So initialize has to fail while the keyring, the fallback file and the
// configuration stay as they were.
TEST_F(ConfigSecurity, NeverMintsAPasswordForAnAlreadyEncryptedConfig) {
  keyring_->items[kItem] = R"({"rclone_config_password":"original"})";
  ASSERT_TRUE(initialize(data()));
  // Taken after a normal first start, this is the text each case must leave untouched.
  const std::string encrypted = home_.read(config().lexically_relative(home_.path()));

  struct Case {
    const char* name;
    std::function<void(FakeKeyring&)> keyring;
    const char* expected;
  } cases[] = {
      {"keyring locked at login",
       [](FakeKeyring& k) { k.read_errors[kItem] = secrets::KeyringError::other("locked"); },
       "could not be read from the keyring (Failed to read app secrets from keyring: locked)"},
      {"password gone from the keyring", [](FakeKeyring& k) { k.items.clear(); },
       "is in neither the keyring nor the fallback file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::reset();
    keyring_ = std::make_shared<FakeKeyring>();
    // The right password is seeded first and then made unreadable or removed by the case, so the
    // two cases differ only in why it cannot be had.
    keyring_->items[kItem] = R"({"rclone_config_password":"original"})";
    c.keyring(*keyring_);
    secrets::testing::use_keyring(keyring_);
    auto r = initialize(data());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_FALSE(config_password());
    EXPECT_EQ(keyring_->writes, 0);
    EXPECT_FALSE(fs::exists(fallback()));
    EXPECT_EQ(home_.read(config().lexically_relative(home_.path())), encrypted);
  }
}

// A file rclone cannot read is named as such and left byte for byte as it
// was: it may be the user's only copy of their accounts.
TEST_F(ConfigSecurity, AFileRcloneCannotReadIsNamedAndLeftAsItIs) {
  // The three files fail for different reasons: one does not parse, one has the marker but no
  // data, and one does not open with the password "pw". The last column is the part of rclone's
  // own message that must survive into the error.
  struct Case {
    const char* name;
    std::string content;
    const char* rclone_says;
  } cases[] = {
      {"plain text that is no configuration", "this is not\n[[[ config\nkey\n",
       "could not parse line"},
      {"an encrypted file cut short",
       "# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\n",
       "Failed to load config file"},
      {"an encrypted file with another password",
       "# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\n"
       "Aa1PqdIbdRvNjXkqsy0XpUoSUMzBJ0Q+PHVuyH/3fxEOtNtV2a7vcz7NVwymmTqcAztd7A==\n",
       "Failed to load config file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::reset();
    keyring_ = std::make_shared<FakeKeyring>();
    keyring_->items[kItem] = R"({"rclone_config_password":"pw"})";
    secrets::testing::use_keyring(keyring_);
    home_.write(config().lexically_relative(home_.path()), c.content);
    ::chmod(config().c_str(), 0644);

    auto r = initialize(data());
    ASSERT_FALSE(r);
    // The error has a fixed shape: the constant, a colon, the file's path, a colon, then rclone's
    // words. is_unreadable_config_error has to recognise the same text.
    EXPECT_EQ(r.error().rfind(std::string(kUnreadableConfig) + ": " + config().string() + ": ", 0),
              0u)
        << r.error();
    EXPECT_TRUE(is_unreadable_config_error(r.error()));
    EXPECT_NE(r.error().find(c.rclone_says), std::string::npos) << r.error();
    // The file's own lines may hold secrets: none is repeated in the text.
    EXPECT_EQ(r.error().find("this is not"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("[[[ config"), std::string::npos) << r.error();
    EXPECT_EQ(home_.read(config().lexically_relative(home_.path())), c.content);
    // The mode is tightened from 0644 even though the contents are refused, since that changes no
    // byte of the file.
    EXPECT_EQ(mode_of(config()), 0600u);
    EXPECT_EQ(*config_password(), "pw");
  }
  // The opposite case: a failed probe says nothing about the file and must not be classed as an
  // unreadable configuration.
  EXPECT_FALSE(is_unreadable_config_error("Failed to probe rclone config encryption support: x"));
}

TEST_F(ConfigSecurity, ErrorsOfTheConfigSteps) {
  keyring_->items[kItem] = R"({"rclone_config_password":"pw"})";
  // No rclone anywhere.
  env_.set("PATH", home_.mkdir("empty-path").string());
  auto no_rclone = initialize(data());
  ASSERT_FALSE(no_rclone);
  EXPECT_EQ(no_rclone.error().rfind("Failed to probe rclone config encryption support: ", 0), 0u)
      << no_rclone.error();
  EXPECT_EQ(*config_password(), "pw");  // the password stays usable
  // The home began without a configuration, so this also shows that the file is created, with its
  // mode, before rclone is probed.
  EXPECT_EQ(mode_of(config()), 0600u);

  // A file where the config folder should be.
  testing::reset();
  env_.unset("PATH");
  env_.set("PATH", "/usr/bin:/bin");
  const fs::path blocked = home_.file("blocked");
  // A regular file stands at the data path, so no folder can be created beneath it and initialize
  // fails there.
  home_.write("blocked", "x");
  auto no_dir = initialize(blocked);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().rfind("Failed to create rclone config directory: ", 0), 0u)
      << no_dir.error();
}

// A stand-in for rclone builds with `config encryption check|set`: records
// its arguments and the password it got, and marks the file on `set`.
constexpr const char* kModernRclone = R"(#!/bin/sh
log="$(dirname "$0")/calls"
echo "$* | pass=${RCLONE_CONFIG_PASS:-}" >> "$log"
for last; do :; done
case "$*" in
  *"config encryption check --help"*) echo "Usage: rclone config encryption check [flags]"; exit 0;;
  *"config encryption check"*) grep -q '^RCLONE_ENCRYPT_V0:' "$3"; exit $?;;
  *listremotes) exit 0;;
  *"config encryption set"*)
    read a; read b; [ "$a" = "$b" ] || exit 9
    echo "stdin=$a" >> "$log"
    printf '# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\nxx\n' > "$3"; exit 0;;
esac
exit 2
)";

// The script finds the configuration as its third argument, because the flags are always
// --ask-password=false, --config and the path. Its check succeeds when the marker line is present,
// and its set wants the same password twice on stdin, then writes a file with the marker.
TEST_F(ConfigSecurity, UsesRclonesOwnEncryptionCommandsWhereTheyExist) {
  const fs::path fake = home_.write("bin/rclone", kModernRclone);
  ::chmod(fake.c_str(), 0755);
  // Names the script as the rclone to run, so the PATH does not matter here.
  env_.set(rclone_binary::kPathVariable, fake.string());
  keyring_->items[kItem] = R"({"rclone_config_password":"modern-pw"})";
  auto done = initialize(data());
  ASSERT_TRUE(done) << done.error() << "\n" << home_.read("bin/calls");
  const std::string c = config().string();
  // The calls file fixes the order: probe for the commands without a password, check, open the
  // file with listremotes before anything changes it, set, then check again to confirm. The stdin
  // line appears once, as the script logs it only after both entries matched.
  EXPECT_EQ(home_.read("bin/calls"),
            "--ask-password=false --config " + c + " config encryption check --help | pass=\n" +
                "--ask-password=false --config " + c +
                " config encryption check | pass=modern-pw\n" + "--ask-password=false --config " +
                c + " listremotes | pass=modern-pw\n" + "--ask-password=false --config " + c +
                " config encryption set | pass=modern-pw\n" + "stdin=modern-pw\n" +
                "--ask-password=false --config " + c +
                " config encryption check | pass=modern-pw\n");
  EXPECT_EQ(mode_of(config()), 0600u);

  // The set command failing: its output is in the error.
  testing::reset();
  // The 15 characters replaced are exactly "read a; read b;". The script then prints to stderr and
  // exits with 5 before it reads a password or writes the file.
  home_.write("bin/rclone", std::string(kModernRclone)
                                .replace(std::string(kModernRclone).find("read a; read b;"), 15,
                                         "echo oops >&2; exit 5;"));
  // The first half left an encrypted file. With it in place the check would succeed and the
  // failing set would not be reached.
  fs::remove(config());
  auto failed = initialize(data());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not enable rclone config encryption. stderr: oops stdout: ");
}

// The real Secret Service and rclone 1.60.1 together, inside the throw-away
// desktop session of scripts/with-desktop-env.sh.
TEST_F(ConfigSecurity, EndToEndWithTheSessionKeyring) {
  if (std::getenv("QV_DESKTOP_ENV_ROOT") == nullptr ||
      std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no private session bus (run under scripts/with-desktop-env.sh)";
  }
  // SetUp installed the fake keyring, and this reset takes it out again so that initialize talks
  // to the real service.
  secrets::testing::reset();  // the Secret Service itself
  auto keyring = secrets::secret_service_keyring();
  auto item = keyring->open("com.quorvane.app", "app-secrets");
  ASSERT_TRUE(item) << item.error();
  (void)(*item)->remove();

  auto done = initialize(data());
  ASSERT_TRUE(done) << done.error();
  const std::string password = *config_password();
  EXPECT_EQ(password.size(), 82u);
  auto stored = (*item)->read();
  ASSERT_TRUE(stored) << stored.error().text;
  // Read through a separately opened entry, so the comparison sees what the service really stored.
  EXPECT_EQ(*stored, R"({"rclone_config_password":")" + password + "\"}");
  EXPECT_FALSE(fs::exists(fallback()));
  expect_encrypted_and_readable_only_with_password();
  // Leaves the session's keyring without the entry, so a later run starts without a password
  // again.
  ASSERT_TRUE((*item)->remove());
}

// Without any session bus the fallback file carries the password. Run in a
// fresh process: a process that once reached a bus keeps its connection.
TEST(ConfigSecurityNoBus, FallbackFileEndToEnd) {
  // The test plays both parts. The parent starts this same binary with the variable set, and the
  // child takes this branch, initializes and exits without reaching the checks below.
  if (const char* dir = std::getenv("QV_SIDECAR_NO_BUS_DATA")) {
    testing::reset();
    secrets::testing::reset();
    auto done = initialize(dir);
    if (!done) {
      std::fprintf(stderr, "initialize: %s\n", done.error().c_str());
      // A distinct exit code, with the reason on stderr, lets the parent fail its success check
      // and print what went wrong.
      std::exit(3);
    }
    std::exit(0);
  }
  test::TempDir home("qv-nobus");
  // On Linux this link names the running test binary. The filter added next restricts the child to
  // this one test.
  process::Command self(fs::read_symlink("/proc/self/exe").string());
  self.arg("--gtest_filter=ConfigSecurityNoBus.FallbackFileEndToEnd")
      .env("QV_SIDECAR_NO_BUS_DATA", home.file("data").string())
      .env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.file("no-bus").string())
      .env_remove("DISPLAY")
      .env("HOME", home.path().string())
      .env("XDG_CONFIG_HOME", home.file(".config").string())
      .env("XDG_CACHE_HOME", home.file(".cache").string())
      .env_remove("RCLONE_CONFIG_PASS")
      .env_remove(rclone_binary::kPathVariable);
  // The child runs rclone several times itself, hence a far longer limit than for a single
  // listing.
  auto out = process::run(self, {.timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_TRUE(out->status.success()) << out->status.to_string() << "\n" << out->stderr_text;

  const fs::path file = password_file::path_in(home.file("data"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  auto password = password_file::read(file);
  // Two layers to check: reading may fail, and a readable file may still hold no password.
  ASSERT_TRUE(password && password->has_value());
  EXPECT_EQ((*password)->size(), 82u);
  const fs::path conf = config_file_in(home.file("data"));
  EXPECT_EQ(mode_of(conf), 0600u);
  EXPECT_TRUE(*has_encryption_marker(conf));

  // Opens the configuration without the module under test: only the password decoded from the
  // fallback file and plain rclone arguments are used, so the files on disk must suffice by
  // themselves.
  process::Command list("rclone");
  list.args({"--ask-password=false", "--config", conf.string(), "listremotes"})
      .env("RCLONE_CONFIG_PASS", **password)
      .env("HOME", home.path().string());
  auto listed = process::run(list, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->status.success()) << listed->stderr_text;
}

}  // namespace
}  // namespace quorvane::sidecar::config_security
