// The command-line routes to rclone, driven by stand-in programs: the remote
// listing when the worker is down, and the reading of `rclone authorize`.

#include <gtest/gtest.h>

#include <filesystem>

#include "commands/account_rclone.h"
#include "commands/account_test_support.h"
#include "commands/authorize.h"

namespace quorvane::commands {
namespace {

using namespace accounts_test;

// A stand-in for rclone: a shell script run with whatever arguments the
// command line gets.
class FakeRclone {
 public:
  // Writes the body as a shell script and marks it executable, without which the system would
  // refuse to start it. The body decides output and exit code, so a case can imitate any rclone
  // answer without a network or a configuration.
  explicit FakeRclone(const std::string& script_body) : dir_("qv-fake-rclone") {
    const auto path = dir_.write("rclone", "#!/bin/sh\n" + script_body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  // The returned function holds its own copy of the path and makes a new Command on each call. It
  // adds no arguments, leaving those to the code under test.
  [[nodiscard]] accounts::RcloneCommandFactory factory() const {
    const std::string program = dir_.file("rclone").string();
    return
        [program]() -> Result<process::Command, std::string> { return process::Command(program); };
  }

 private:
  test::TempDir dir_;
};

TEST(ListRemotesCommandLine, ReadsTheListingAndExplainsFailures) {
  // Nothing answers on this client's port, so the listing has to come from the command line, which
  // is the route tested here.
  auto down = unreachable_client();
  struct Case {
    std::string script;
    Result<std::vector<std::string>, std::string> expected;
  };
  // The first script prints four lines, one of them blank, and yields three names. Empty output
  // with exit code 0 is a valid empty list. On failure only trimmed stderr text is quoted; noise
  // on stdout counts as an unknown error. The byte \377 is not valid UTF-8 and becomes the
  // three-byte replacement character instead of failing the listing.
  const Case cases[] = {
      {"printf 'a:\\n  b c:  \\n\\n d::\\n'", std::vector<std::string>{"a", "b c", "d"}},
      {"printf ''", std::vector<std::string>{}},
      {"echo '  config is damaged ' >&2; exit 3",
       err(std::string("rclone listremotes failed: config is damaged"))},
      {"echo 'noise on stdout'; exit 1",
       err(std::string("rclone listremotes failed with unknown error"))},
      {"printf 'bad\\377name:\\n'", std::vector<std::string>{"bad\xEF\xBF\xBDname"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    FakeRclone fake(c.script);
    auto listed = accounts::list_rclone_remotes(*down, fake.factory());
    // Success or failure must agree before either side is opened, since the branches below read
    // the value or the error of both results.
    ASSERT_EQ(listed.has_value(), c.expected.has_value()) << (listed ? "" : listed.error());
    if (listed) {
      EXPECT_EQ(*listed, *c.expected);
    } else {
      EXPECT_EQ(listed.error(), c.expected.error());
    }
  }

  // The 200 ms limit runs out long before the script's 30 seconds, so the error must come from the
  // limit.
  FakeRclone hangs("sleep 30");
  auto slow = accounts::list_rclone_remotes(*down, hangs.factory(), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().starts_with("rclone listremotes failed: no answer within"));

  // Building the Command succeeds even though the program does not exist. The failure comes when
  // it is started, hence a different message from that of a program that ran and failed.
  auto missing = accounts::list_rclone_remotes(*down, [] {
    return Result<process::Command, std::string>(process::Command("/nonexistent/rclone"));
  });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to run rclone listremotes: ")) << missing.error();
}

TEST(AuthorizeOutput, TakesTheTokenLineAndReportsWhatWentWrong) {
  const std::string token = R"({"access_token":"tok","token_type":"Bearer"})";
  struct Case {
    std::string name;
    std::string script;
    Result<std::string, std::string> expected;
    std::vector<std::string> opened;
  };
  // Page and token are looked for separately, so one line can supply both, and the page is opened
  // even when no token follows. A token counts only if its trimmed line begins with a brace: in
  // the s4 case the address comes first, so the page opens but the run fails. The address ends at
  // a quote as well as at a space, giving state=s2 from inside the JSON.
  const Case cases[] = {
      {"token after noise",
       "echo 'NOTICE: Please go to http://127.0.0.1:53682/auth?state=s1 now' >&2\n"
       "echo 'Paste the following --->'\n"
       "echo '{\"token_type\":\"x\"}'\n"
       "echo '   " +
           token +
           "   '\n"
           "echo '<---End paste'",
       token,
       {"http://127.0.0.1:53682/auth?state=s1"}},
      {"token line naming the page",
       "echo '{\"access_token\":\"t2\",\"see\":\"http://127.0.0.1:53682/auth?state=s2\"}'",
       std::string(R"({"access_token":"t2","see":"http://127.0.0.1:53682/auth?state=s2"})"),
       {"http://127.0.0.1:53682/auth?state=s2"}},
      {"page before a token on one line",
       "echo 'http://127.0.0.1:53682/auth?state=s4 " + token + "'",
       err(std::string("Could not extract token from OAuth response. Please try again.")),
       {"http://127.0.0.1:53682/auth?state=s4"}},
      {"page announced twice",
       "echo 'http://127.0.0.1:53682/auth?state=s3' >&2\n"
       "echo 'go to http://127.0.0.1:53682/auth?state=s3'\n"
       "echo '" +
           token + "'",
       token,
       {"http://127.0.0.1:53682/auth?state=s3"}},
      {"no token",
       "echo 'nothing here'",
       err(std::string("Could not extract token from OAuth response. Please try again.")),
       {}},
      {"not UTF-8",
       "printf 'bad \\377 line\\n'",
       err(std::string("stream did not contain valid UTF-8")),
       {}},
      {"backend missing",
       "echo \"Fatal error: couldn't find backend for type pcloud\" >&2; exit 1",
       err(std::string("Could not extract token from OAuth response: the installed rclone")),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRclone fake(c.script);
    std::vector<std::string> opened;
    accounts::AuthorizeOptions options;
    // Records the address instead of starting a browser and reports success, so the run carries on
    // to the token.
    options.open_url = [&](const std::string& url) -> Status {
      opened.push_back(url);
      return ok();
    };
    auto got = accounts::run_rclone_authorize(fake.factory(), "pcloud", {}, options);
    if (c.expected) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got);
      // Expected errors are compared as beginnings, because the missing-backend text goes on after
      // the part given in the table.
      EXPECT_TRUE(got.error().starts_with(c.expected.error())) << got.error();
    }
    // Checked after failures too. The s3 page appears on both stderr and stdout but must be opened
    // once.
    EXPECT_EQ(opened, c.opened);
  }
}

// Two ways of not starting are told apart: a program that cannot be run gets the "Failed to run"
// prefix, while an error from the factory itself is passed on unchanged.
TEST(AuthorizeOutput, StartFailuresAndTheTimeOut) {
  auto missing = accounts::run_rclone_authorize(
      [] { return Result<process::Command, std::string>(process::Command("/nonexistent/rclone")); },
      "box", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Failed to run rclone authorize: ")) << missing.error();

  auto no_password = accounts::run_rclone_authorize(
      [] {
        return Result<process::Command, std::string>(err("rclone security is not initialized"));
      },
      "box", {});
  ASSERT_FALSE(no_password);
  EXPECT_EQ(no_password.error(), "rclone security is not initialized");

  // A child that announces nothing and never ends, holding its pipes open.
  FakeRclone silent("exec sleep 60");
  accounts::AuthorizeOptions options;
  // Both limits are far below the child's 60 seconds, so the run must end by its own clock and not
  // by the child's exit.
  options.token_timeout = std::chrono::milliseconds(300);
  options.stderr_drain = std::chrono::milliseconds(300);
  auto timed_out = accounts::run_rclone_authorize(silent.factory(), "box", {}, options);
  ASSERT_FALSE(timed_out);
  // The message is fixed text: it says 5 minutes although the limit set here is 300 ms.
  EXPECT_EQ(timed_out.error(), "OAuth timed out after 5 minutes. Please try again.");
}

}  // namespace
}  // namespace quorvane::commands
