// The prompt-by-prompt driver against small scripts standing in for rclone's
// menu (the real menu is exercised by the configuration encryption tests).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sidecar/config_menu.h"
#include "support/temp_dir.h"

namespace quorvane::sidecar::config_menu {
namespace {

using namespace std::chrono_literals;

process::Command script(const test::TempDir& dir, const std::string& body) {
  auto path = dir.write("menu.sh", "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return process::Command(path.string());
}

// Menus on stdout, password prompts on stderr, as rclone prints them.
// Answers each prompt only once it is shown: typed-ahead input is lost, as
// with rclone, because each `read` here starts after its prompt is out.
constexpr const char* kGoodMenu = R"(
printf 'No remotes found, make a new one?\nn) New remote\ns) Set configuration password\nq) Quit config\nn/s/q> '
read a; [ "$a" = s ] || exit 10
printf 'a) Add Password\nq) Quit to main menu\na/q> '
read a; [ "$a" = a ] || exit 11
printf 'Enter NEW configuration password:\npassword:' >&2
read p1
printf 'Confirm NEW configuration password:\npassword:' >&2
read p2; [ "$p1" = "$p2" ] || exit 12
echo "$p1" > "$(dirname "$0")/got"
printf 'Password set\nc/u/q> '
read a; [ "$a" = q ] || exit 13
printf 'n/s/q> '
read a; [ "$a" = q ] || exit 14
exit 0
)";

TEST(ConfigMenu, AnswersEachPromptInTurn) {
  test::TempDir dir("qv-menu");
  auto r = run(script(dir, kGoodMenu), add_password_answers("pw with spaces"), 10s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(dir.read("got"), "pw with spaces\n");
}

TEST(ConfigMenu, FailuresNameWhatWentWrongWithoutTheAnswers) {
  struct Case {
    const char* name;
    std::string body;
    const char* expected;
  } cases[] = {
      {"password asked where a menu was expected", "printf 'password:'; read x\n",
       "asked for a password where a menu choice was expected"},
      {"menu ends early", "printf 'n/s/q> '; read a; echo bye; exit 0\n",
       "ended after 1 of 6 answers"},
      {"non-zero exit",
       std::string(kGoodMenu).replace(std::string(kGoodMenu).rfind("exit 0"), 6, "exit 4"),
       "failed (exit status: 4)"},
      {"hangs", "printf 'n/s/q> '; read a; exec sleep 30\n", "did not finish within 500ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir("qv-menu");
    auto r = run(script(dir, c.body), add_password_answers("SECRET-answer"), 500ms);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("SECRET-answer"), std::string::npos) << r.error();
  }
  test::TempDir dir("qv-menu");
  auto refused = run(script(dir, "exit 0\n"), {{Prompt::Password, "a\nb"}}, 1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("line break"), std::string::npos);
}

}  // namespace
}  // namespace quorvane::sidecar::config_menu
