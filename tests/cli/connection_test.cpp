// The connection-details file: what the strict reader accepts, the file's
// ownership and mode, and what the program prints when it cannot connect.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/connection.h"
#include "cli/console.h"
#include "cli_test_support.h"
#include "support/temp_dir.h"

namespace quorvane::cli {
namespace {

using test::ProgramHome;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

TEST(IpcDetails, WhatTheReaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"as written", R"({"port":4242,"user":"u","pass":"p"})", true},
      {"white space around", " \n{ \"port\" : 4242 , \"user\":\"u\", \"pass\":\"p\" }\n\t", true},
      {"extra member", R"({"port":4242,"user":"u","pass":"p","pid":77})", true},
      {"reversed order", R"({"pass":"p","user":"u","port":4242})", true},
      {"port 0", R"({"port":0,"user":"u","pass":"p"})", true},
      {"port 65535", R"({"port":65535,"user":"u","pass":"p"})", true},
      {"empty texts", R"({"port":1,"user":"","pass":""})", true},
      {"string port", R"({"port":"4242","user":"u","pass":"p"})", false},
      {"port 70000", R"({"port":70000,"user":"u","pass":"p"})", false},
      {"port 65536", R"({"port":65536,"user":"u","pass":"p"})", false},
      {"port -1", R"({"port":-1,"user":"u","pass":"p"})", false},
      {"port 4242.0", R"({"port":4242.0,"user":"u","pass":"p"})", false},
      {"port 4.242e3", R"({"port":4.242e3,"user":"u","pass":"p"})", false},
      {"port null", R"({"port":null,"user":"u","pass":"p"})", false},
      {"huge port", R"({"port":18446744073709551616,"user":"u","pass":"p"})", false},
      {"trailing comma", R"({"port":4242,"user":"u","pass":"p",})", false},
      {"second object", R"({"port":4242,"user":"u","pass":"p"}{})", false},
      {"text after", R"({"port":4242,"user":"u","pass":"p"} x)", false},
      {"duplicate key", R"({"port":4242,"user":"u","pass":"p","pass":"q"})", false},
      {"duplicate port", R"({"port":1,"port":4242,"user":"u","pass":"p"})", false},
      {"missing pass", R"({"port":4242,"user":"u"})", false},
      {"missing port", R"({"user":"u","pass":"p"})", false},
      {"number user", R"({"port":4242,"user":5,"pass":"p"})", false},
      {"array", R"([4242,"u","p"])", false},
      {"empty", "", false},
      {"not utf-8", "{\"port\":4242,\"user\":\"\xff\",\"pass\":\"p\"}", false},
  };
  for (const auto& c : cases) {
    auto parsed = parse_ipc_details(c.text);
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
  }
  auto parsed = parse_ipc_details(R"({"pass":"secret","user":"me","port":4242,"x":[1,{"y":2}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 4242);
  EXPECT_EQ(parsed->user, "me");
  EXPECT_EQ(parsed->pass, "secret");
}

TEST(IpcDetails, DuplicateKeysCountPerObject) {
  // The same name in a nested object and in the outer one is no repetition.
  EXPECT_TRUE(parse_ipc_details(R"({"x":{"port":1},"port":4242,"user":"u","pass":"p"})"));
  EXPECT_FALSE(parse_ipc_details(R"({"x":{"a":1,"a":2},"port":4242,"user":"u","pass":"p"})"));
}

TEST(IpcFile, OnlyAPrivateFileOfThisUserIsBelieved) {
  quorvane::test::TempDir dir("quorvane-ipc");
  const auto file = dir.write(".quorvane-ipc.json", R"({"port":4242,"user":"u","pass":"p"})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(read_ipc_details(dir.path()));
  for (mode_t mode : {0640, 0604, 0620, 0602, 0660}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_FALSE(read_ipc_details(dir.path())) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_TRUE(read_ipc_details(dir.path()));
  std::filesystem::remove(file);
  EXPECT_FALSE(read_ipc_details(dir.path()));
  std::filesystem::create_directory(file);
  EXPECT_FALSE(read_ipc_details(dir.path()));
}

TEST(IpcFile, NoFileWritesTheTwoLinesAndLeavesTheDataFolderAlone) {
  quorvane::test::TempDir dir("quorvane-ipc");
  const auto data_dir = dir.path() / "data";
  std::string out, err;
  Console console([&](std::string_view t) { out += t; }, [&](std::string_view t) { err += t; },
                  [] { return std::nullopt; });
  EXPECT_FALSE(connect_to_app(data_dir, console));
  EXPECT_EQ(err,
            "Error: Quorvane daemon doesn't appear to be running.\n"
            "Please start the Quorvane application first so rclone RC is active.\n");
  EXPECT_THAT(out, IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(data_dir));
}

TEST(IpcFile, AStoreThatCannotBeOpenedIsReportedAfterTheFileWasRead) {
  quorvane::test::TempDir dir("quorvane-ipc");
  const auto file = dir.write("data/.quorvane-ipc.json", R"({"port":1,"user":"u","pass":"p"})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  dir.mkdir("data/sync-state.db");  // a folder where the database file belongs
  std::string err;
  Console console([](std::string_view) {}, [&](std::string_view t) { err += t; },
                  [] { return std::nullopt; });
  EXPECT_FALSE(connect_to_app(dir.path() / "data", console));
  EXPECT_THAT(err, ::testing::StartsWith("Database error: "));
}

// Through the program: every malformed file gives the same two lines, the
// password never shows, and nothing is stored.
TEST(IpcFile, ProgramRefusesMalformedFilesWithTheSameTwoLines) {
  const std::vector<std::string> bad = {
      "", R"({"port":"4242","user":"u","pass":"topsecret"})",
      R"({"port":70000,"user":"u","pass":"topsecret"})",
      R"({"port":4242,"user":"u","pass":"topsecret","pass":"topsecret"})"};
  for (const auto& text : bad) {
    ProgramHome home;
    if (!text.empty()) {
      const auto file =
          home.dir().write(".local/share/com.quorvane.client/.quorvane-ipc.json", text);
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    auto r = home.run({"add-account", "local", "Mine", "-r", "mine"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "Error: Quorvane daemon doesn't appear to be running.\n"
              "Please start the Quorvane application first so rclone RC is active.\n")
        << text;
    EXPECT_THAT(r.out, IsEmpty());
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "sync-state.db")) << text;
    EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "logs.db")) << text;
  }
  ProgramHome open_file;
  const auto file = open_file.dir().write(".local/share/com.quorvane.client/.quorvane-ipc.json",
                                          R"({"port":4242,"user":"u","pass":"p"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  auto r = open_file.run({"sync", "some-pair"});
  EXPECT_THAT(r.err, HasSubstr("doesn't appear to be running"));
  EXPECT_FALSE(std::filesystem::exists(open_file.data_dir() / "sync-state.db"));
}

// A FIFO (or any other non-regular file) where the connection file belongs
// would block the client for ever on the open or the read: refused at once,
// saying what is wrong and where.
TEST(IpcFile, ProgramRefusesAFifoAtOnce) {
  ProgramHome home;
  std::filesystem::create_directories(home.data_dir());
  const auto fifo = home.data_dir() / ".quorvane-ipc.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"add-account", "local", "Mine", "-r", "mine"},
        std::vector<std::string>{"sync", "some-pair"}}) {
    auto r = home.run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err, "Error: " + fifo.string() +
                         " is not a regular file; remove it and start the Quorvane "
                         "application again.\n")
        << args[0];
    EXPECT_THAT(r.out, IsEmpty());
  }
}

}  // namespace
}  // namespace quorvane::cli
