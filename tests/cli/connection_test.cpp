// The connection-details file: what the strict reader accepts, the file's
// ownership and mode, and the worker the program runs when the file is not
// believed or nothing answers.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/connection.h"
#include "cli/console.h"
#include "cli_test_support.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

namespace quorvane::cli {
namespace {

using test::ProgramHome;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Accepted text is exactly one JSON object with an integer port from 0 to 65535 and string members
// user and pass, none of them repeated. Order, white space and unknown members do not matter.
TEST(IpcDetails, WhatTheReaderAcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // The port rows surround the 16-bit range: 65535 passes and 65536 does not. The huge port is 2
  // to the power of 64, which would wrap to 0, an accepted port, if it were cut to 64 bits. 4242.0
  // and 4.242e3 are refused although their values are whole, because the number must be written as
  // an integer. The byte FF cannot occur in UTF-8.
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
  // The table only asks whether a text is accepted; this one checks that each value lands in its
  // own field, with the members reversed and a nested unknown member present. ASSERT guards the
  // dereferences that follow.
  auto parsed = parse_ipc_details(R"({"pass":"secret","user":"me","port":4242,"x":[1,{"y":2}]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->port, 4242);
  EXPECT_EQ(parsed->user, "me");
  EXPECT_EQ(parsed->pass, "secret");
}

TEST(IpcDetails, DuplicateKeysCountPerObject) {
  // The same name in a nested object and in the outer one is no repetition.
  EXPECT_TRUE(parse_ipc_details(R"({"x":{"port":1},"port":4242,"user":"u","pass":"p"})"));
  // A repetition inside an ignored member still refuses the whole text, so the check has to
  // descend into values that are otherwise skipped.
  EXPECT_FALSE(parse_ipc_details(R"({"x":{"a":1,"a":2},"port":4242,"user":"u","pass":"p"})"));
}

// One file with valid content is kept through the mode changes, so a different answer can only
// come from its permissions.
TEST(IpcFile, OnlyAPrivateFileOfThisUserIsBelieved) {
  quorvane::test::TempDir dir("quorvane-ipc");
  const auto file = dir.write(".quorvane-ipc.json", R"({"port":4242,"user":"u","pass":"p"})");
  // Sets the mode explicitly, because the mode of a newly created file depends on the umask of
  // whoever runs the tests.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  EXPECT_TRUE(read_ipc_details(dir.path()));
  // Each mode grants something to the group or to others: 0640 and 0620 test group read and write
  // alone, 0604 and 0602 the same for others, and 0660 both group bits together. One such bit is
  // enough for refusal.
  for (mode_t mode : {0640, 0604, 0620, 0602, 0660}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_FALSE(read_ipc_details(dir.path())) << std::oct << mode;
  }
  // The owner's write bit is not required; a read-only private file is believed as well.
  ASSERT_EQ(::chmod(file.c_str(), 0400), 0);
  EXPECT_TRUE(read_ipc_details(dir.path()));
  std::filesystem::remove(file);
  EXPECT_FALSE(read_ipc_details(dir.path()));
  // The file had to be removed first to free the name. A folder there is refused like a missing
  // file, without an exception.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(read_ipc_details(dir.path()));
}

// The details file is valid and private, so reading it succeeds and the only thing left to fail is
// opening the store. The caller gets an empty result and the reason goes to the error sink.
TEST(IpcFile, AStoreThatCannotBeOpenedIsReportedAfterTheFileWasRead) {
  quorvane::test::TempDir dir("quorvane-ipc");
  const auto file = dir.write("data/.quorvane-ipc.json", R"({"port":1,"user":"u","pass":"p"})");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  dir.mkdir("data/sync-state.db");  // a folder where the database file belongs
  std::string err;
  Console console([](std::string_view) {}, [&](std::string_view t) { err += t; },
                  [] { return std::nullopt; });
  EXPECT_FALSE(connect_to_app(dir.path() / "data", console));
  // Only the prefix is fixed; the rest is the database's own wording.
  EXPECT_THAT(err, ::testing::StartsWith("Database error: "));
}

// Through the program: details that are missing, malformed or open to
// other users are not believed; the client runs its own worker instead and
// leaves the file as it was. The password never shows.
TEST(IpcFile, ProgramRunsItsOwnWorkerWhenTheFileIsNotBelieved) {
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    mode_t mode;
  };
  // Each row with text has one reason for refusal. The repeated member carries the same value
  // twice, so repetition alone must be enough, and the last row's content is valid, leaving only
  // mode 0644 to object to.
  const Case cases[] = {
      {"no file", "", 0600},
      {"port as text", R"({"port":"4242","user":"u","pass":"topsecret"})", 0600},
      {"port out of range", R"({"port":70000,"user":"u","pass":"topsecret"})", 0600},
      {"repeated member", R"({"port":4242,"user":"u","pass":"topsecret","pass":"topsecret"})",
       0600},
      {"open to others", R"({"port":4242,"user":"u","pass":"topsecret"})", 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProgramHome home;
    // Built from the program's constant, while the write below spells the name out. The two must
    // agree, or the chmod finds no file.
    const auto file = home.data_dir() / kIpcFileName;
    if (!c.text.empty()) {
      home.dir().write(".local/share/com.quorvane.client/.quorvane-ipc.json", c.text);
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    }
    // The provider is refused only once a worker answered.
    auto r = home.run({"add-account", "local", "Mine", "-r", "mine"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Adding account 'Mine' (provider: local)...\n");
    EXPECT_EQ(r.err, "Failed to add account: Unsupported provider: local\n");
    // Both streams are joined so that one check covers the password wherever it might be printed.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("topsecret")));
    if (c.text.empty()) {
      // Running a worker of its own must not leave a details file behind, since a later client
      // could take it for a running application.
      EXPECT_FALSE(std::filesystem::exists(file));
    } else {
      EXPECT_EQ(quorvane::test::read_text(file), c.text);
    }
  }
}

// Both the search path and the explicit rclone setting point to places that do not exist, so
// neither can supply a program.
TEST(IpcFile, ProgramSaysWhyItsOwnWorkerCouldNotStart) {
  ProgramHome home;
  auto r = home.run({"add-account", "local", "Mine", "-r", "mine"}, std::nullopt,
                    {{"PATH", (home.home() / "no-programs").string()},
                     {"QUORVANE_RCLONE_PATH", (home.home() / "no-rclone").string()}});
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: rclone could not be started: "));
  // The "Adding account" line is missing here though it appears once a worker answers: the
  // connection is made before any progress is printed.
  EXPECT_THAT(r.out, IsEmpty());
}

// A FIFO (or any other non-regular file) where the connection file belongs
// would block the client for ever on the open or the read: refused at once,
// saying what is wrong and where.
TEST(IpcFile, ProgramRefusesAFifoAtOnce) {
  ProgramHome home;
  // The program has not run yet in this home, and mkfifo does not create parent folders.
  std::filesystem::create_directories(home.data_dir());
  const auto fifo = home.data_dir() / ".quorvane-ipc.json";
  // Mode 0600 keeps the permissions acceptable, so the file type is the only reason to refuse.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Two different commands that need the connection must give the same message. The pair
  // "some-pair" does not exist, yet the FIFO is what gets reported, so the file is examined before
  // the pair is looked up.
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
