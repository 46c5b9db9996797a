/*
 * Checks the TempDir and RcloneFixture helpers from the outside, against the real filesystem and a
 * running rclone daemon. The TempDir tests let objects leave scope and look at what remains, or
 * point TMPDIR elsewhere for a moment. The daemon tests write files straight into the folders of
 * the remotes, compare them with what the daemon answers, and look at its process through /proc
 * and signal 0. Each checks the result of start() before going on, and the last two steer the
 * start through Options, towards a failure and a retry.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "support/loopback.h"
#include "support/rclone_fixture.h"
#include "support/temp_dir.h"

namespace quorvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Entries in cmdline and environ are separated by NUL bytes, which the returned string keeps. A
// file that cannot be opened gives an empty string.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Sorted, so the expected lists do not depend on the order of the answer. A missing key makes at()
// throw, which fails the test.
std::vector<std::string> listed_names(const nlohmann::json& answer) {
  std::vector<std::string> names;
  for (const auto& item : answer.at("list")) names.push_back(item.at("Name").get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(TempDirTest, WritesReadsAndRemovesEverything) {
  fs::path kept;
  {
    TempDir a("qv-selftest");
    TempDir b("qv-selftest");
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(a.path().filename().string().starts_with("qv-selftest-"));
    auto written = a.write("deep/er/file.txt", "content");
    EXPECT_EQ(written, a.path() / "deep/er/file.txt");
    EXPECT_EQ(a.read("deep/er/file.txt"), "content");
    a.write("deep/er/file.txt", "new");
    EXPECT_EQ(a.read("deep/er/file.txt"), "new");
    EXPECT_EQ(a.read("missing"), "");
    // A folder the test made read-only must not survive the clean-up.
    auto locked = a.mkdir("locked/inner");
    a.write("locked/inner/x", "x");
    // 0500 keeps read and search but drops write: the file inside is still found, but a user bound
    // by permissions cannot delete it until the destructor adds the owner's rights back.
    chmod(locked.c_str(), 0500);
    chmod(locked.parent_path().c_str(), 0500);
    EXPECT_TRUE(a.exists("locked/inner/x"));
    // Copied because the object is gone by the time the path is checked.
    kept = a.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempDirTest, LivesUnderTmpdir) {
  TempDir outer;
  const char* old = getenv("TMPDIR");
  // setenv may invalidate the pointer from getenv, so the value is copied first; afterwards the
  // pointer only tells whether the variable was set.
  std::string saved = old ? old : "";
  setenv("TMPDIR", outer.path().c_str(), 1);
  // Declared after outer, so it is destroyed first, while the folder that holds it still exists.
  TempDir inner;
  if (old) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_EQ(inner.path().parent_path(), outer.path());
}

class RcloneFixtureTest : public ::testing::Test {
 protected:
  RcloneFixture rc;
};

TEST_F(RcloneFixtureTest, ListsALocalFolderRemote) {
  fs::path a = rc.remote("a");
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // daemon lists it.
  std::ofstream(a / "hello.txt") << "hello";
  fs::create_directory(a / "sub");
  auto started = rc.start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_TRUE(rc.is_running());
  EXPECT_EQ(rc.base_url(), "http://127.0.0.1:" + std::to_string(rc.port()) + "/");

  auto listed = rc.call_json("operations/list", {{"fs", "a:"}, {"remote", ""}});
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(listed_names(*listed), (std::vector<std::string>{"hello.txt", "sub"}));

  // A remote added while the daemon runs is usable and lands in our config file.
  fs::path b = rc.remote("b");
  std::ofstream(b / "late.txt") << "late";
  auto late = rc.call_json("operations/list", {{"fs", "b:"}, {"remote", ""}});
  ASSERT_TRUE(late.has_value()) << late.error();
  EXPECT_EQ(listed_names(*late), (std::vector<std::string>{"late.txt"}));
  std::ifstream conf(rc.config_path());
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(conf)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[b]"), std::string::npos) << text;
}

TEST_F(RcloneFixtureTest, RequiresTheRandomCredentials) {
  auto started = rc.start();
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_FALSE(rc.user().empty());
  EXPECT_GE(rc.pass().size(), 32u);

  struct Case {
    std::string user, pass;
    long status;
  };
  // The two refusals give the 200 its meaning: without them, a daemon that accepts every request
  // would pass as well.
  for (const auto& c :
       std::vector<Case>{{"", "", 401}, {rc.user(), "wrong", 401}, {rc.user(), rc.pass(), 200}}) {
    SCOPED_TRACE(c.user + ":" + c.pass);
    auto reply = http_post(rc.base_url() + "rc/noop", "{}", c.user, c.pass, 10s);
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->http_status, c.status);
  }

  // The password is in the daemon's environment, not on its command line,
  // and its HOME is the fixture's.
  ASSERT_TRUE(rc.pid().has_value());
  std::string cmdline = proc_file(*rc.pid(), "cmdline");
  EXPECT_EQ(cmdline.find(rc.pass()), std::string::npos);
  // An unreadable cmdline comes back empty and would pass the password check above; finding the
  // config path shows that real text was searched.
  EXPECT_NE(cmdline.find(rc.config_path().string()), std::string::npos);
  std::string environ_text = proc_file(*rc.pid(), "environ");
  EXPECT_NE(environ_text.find("RCLONE_RC_PASS=" + rc.pass()), std::string::npos);
  // The closing NUL makes the whole value match, so a HOME that merely begins with this path does
  // not count.
  EXPECT_NE(environ_text.find("HOME=" + rc.dir().file("home").string() + '\0'), std::string::npos);
}

TEST_F(RcloneFixtureTest, KillHardAndStopEndTheDaemon) {
  auto started = rc.start();
  ASSERT_TRUE(started.has_value()) << started.error();
  // Kept now, because pid() is empty after the kill and the number is still needed to look for the
  // process.
  pid_t pid = *rc.pid();
  rc.kill_hard();
  EXPECT_FALSE(rc.is_running());
  EXPECT_FALSE(rc.pid().has_value());
  // Signal 0 delivers nothing and only tests whether the process exists. A zombie still counts as
  // existing, so the failure also proves the daemon was waited for.
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
  EXPECT_FALSE(rc.call("rc/noop").has_value());

  // The same fixture starts again (new port) and stops cleanly.
  started = rc.start();
  ASSERT_TRUE(started.has_value()) << started.error();
  pid = *rc.pid();
  rc.stop();
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(RcloneFixtureStartup, FailureCarriesRclonesOwnWords) {
  RcloneFixture rc(RcloneFixture::Options{.extra_args = {"--no-such-flag"}});
  auto started = rc.start();
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().find("unknown flag: --no-such-flag"), std::string::npos)
      << started.error();
  EXPECT_FALSE(rc.is_running());
}

TEST(RcloneFixtureStartup, RetriesWhenThePortIsTaken) {
  // Another listener holds the first port handed out.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
  // into addr.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t taken = ntohs(addr.sin_port);

  int picks = 0;
  RcloneFixture::Options options;
  // The first call returns the held port and the second a free one, so one failed start and one
  // retry leave picks at 2. The lambda refers to picks and taken, which therefore have to outlive
  // the start.
  options.pick_port = [&]() -> std::optional<std::uint16_t> {
    return ++picks == 1 ? std::optional<std::uint16_t>(taken) : pick_free_port();
  };
  RcloneFixture rc(std::move(options));
  auto started = rc.start();
  // Held until start() returns, so the port stays busy during the first attempt, and closed before
  // the assertions, so a failing one cannot leave the socket open.
  close(holder);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(picks, 2);
  EXPECT_NE(rc.port(), taken);
  // The log still holds the words of the failed first attempt, which shows the retry came from the
  // busy port.
  EXPECT_NE(rc.log().find("address already in use"), std::string::npos) << rc.log();
}

}  // namespace
}  // namespace quorvane::test
