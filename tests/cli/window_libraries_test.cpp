// The terminal client never loads the window libraries (GTK, GDK, WebKitGTK,
// JavaScriptCoreGTK, libsoup): they are loaded only when the desktop window is
// asked for, and when they cannot be loaded the program says so and fails.
// What the dynamic loader opened is read from its own trace (LD_DEBUG=files).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli_test_support.h"
#include "support/program_data.h"
#include "support/rclone_fixture.h"

namespace quorvane::cli {
namespace {

using test::ProgramHome;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kWindowLibraries[] = {
    "libgtk-3.so",    "libgdk-3.so", "libwebkit2gtk-4.1.so", "libjavascriptcoregtk-4.1.so",
    "libsoup-3.0.so",
};

const std::pair<std::string, std::string> kTraceFiles{"LD_DEBUG", "files"};

// The names the dynamic loader opened, from lines such as
// "  4242:\tfile=libgtk-3.so.0 [0];  needed by ./quorvane [0]".
std::vector<std::string> opened_files(const std::string& trace) {
  std::vector<std::string> files;
  constexpr std::string_view kKey = "\tfile=";
  for (std::size_t at = trace.find(kKey); at != std::string::npos; at = trace.find(kKey, at)) {
    at += kKey.size();
    const auto end = trace.find_first_of(" \n", at);
    files.push_back(trace.substr(at, end == std::string::npos ? end : end - at));
  }
  return files;
}

void expect_no_window_library(const test::RunResult& r, const std::string& what) {
  const auto files = opened_files(r.err);
  // The trace is there at all: the C library is always opened.
  ASSERT_THAT(files, testing::Contains(HasSubstr("libc.so"))) << what << "\n" << r.err;
  for (const auto& file : files) {
    for (auto library : kWindowLibraries) {
      EXPECT_THAT(file, Not(HasSubstr(std::string(library)))) << what;
    }
  }
}

TEST(WindowLibraries, TerminalCommandsDoNotLoadThem) {
  const std::vector<std::vector<std::string>> commands = {
      {"--help"}, {"--version"}, {"list-accounts"}, {"list-pairs"}, {"status"},
  };
  for (const auto& args : commands) {
    ProgramHome home;
    auto r = home.run(args, std::nullopt, {kTraceFiles});
    EXPECT_EQ(r.code, 0) << args[0] << "\n" << r.err;
    expect_no_window_library(r, args[0]);
  }
}

TEST(WindowLibraries, ATerminalSyncDoesNotLoadThem) {
  quorvane::test::RcloneFixture rclone;
  const auto cloud = rclone.remote("cloud");
  auto started = rclone.start();
  ASSERT_TRUE(started) << started.error();
  ProgramHome home;
  auto connection = quorvane::test::write_connection_file(home.dir(), rclone);
  ASSERT_TRUE(connection) << connection.error();
  auto db = quorvane::test::store_with_local_account(home.data_dir(), "2");
  ASSERT_TRUE(db) << db.error();
  const auto local = home.dir().mkdir("Local");
  home.dir().write("Local/a.txt", "alpha");
  auto added = home.run(
      {"add-pair", "-a", "acc-local", "-l", local.string(), "-r", "cloud:", "-m", "two-way"});
  const auto pair_id = quorvane::test::created_pair_id(added);
  ASSERT_FALSE(pair_id.empty()) << added.out << added.err;

  auto r = home.run({"sync", pair_id, "--auto-confirm"}, std::nullopt, {kTraceFiles});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(cloud / "a.txt")) << r.out;
  expect_no_window_library(r, "sync");
}

// A desktop start whose window libraries cannot be loaded (here a damaged
// libgtk-3.so.0 found first through LD_LIBRARY_PATH) ends with a message
// naming what failed, not with a crash.
TEST(WindowLibraries, ADesktopStartWithoutThemFailsWithAMessage) {
  ProgramHome home;
  const auto libs = home.dir().mkdir("broken-libs");
  home.dir().write("broken-libs/libgtk-3.so.0", "not a library");
  auto r = home.run({}, std::nullopt, {{"LD_LIBRARY_PATH", libs.string()}});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_THAT(r.err, testing::StartsWith("Cannot load the desktop interface: ")) << r.err;
  EXPECT_THAT(r.err, HasSubstr("libgtk-3.so.0")) << r.err;
}

}  // namespace
}  // namespace quorvane::cli
