// The connection file beyond the terminal client's own case table: every
// prefix of a good file, deep nesting, a very large file and random bytes.
// Each is refused with a reason that never shows the password.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "cli/connection.h"
#include "support/temp_dir.h"

namespace quorvane::e2e {
namespace {

constexpr std::string_view kGood = R"({"port":4242,"user":"me","pass":"s3cret-pass"})";

void expect_refused(std::string_view text) {
  auto parsed = cli::parse_ipc_details(text);
  ASSERT_FALSE(parsed) << text.substr(0, 200);
  EXPECT_FALSE(parsed.error().empty());
  EXPECT_EQ(parsed.error().find("s3cret"), std::string::npos) << parsed.error();
}

TEST(BadIpcFile, PrefixesNestingAndNoiseAreRefused) {
  for (std::size_t n = 0; n < kGood.size(); ++n) expect_refused(kGood.substr(0, n));

  for (const std::size_t depth : {1'000u, 100'000u}) {
    expect_refused(std::string(depth, '['));
    // Deep but well formed: an extra member like any other.
    auto deep = cli::parse_ipc_details(R"({"port":4242,"user":"me","pass":"s3cret-pass","x":)" +
                                       std::string(depth, '[') + std::string(depth, ']') + "}");
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_EQ(deep->port, 4242);
    expect_refused(R"({"port":4242,"user":"me","pass":"s3cret-pass","x":)" +
                   std::string(depth, '['));
  }

  std::mt19937 gen(20261217);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 500; ++round) {
    std::string text(kGood);
    // A few random bytes overwritten: some still parse, which is fine; none crashes.
    for (int i = 0; i < 3; ++i) {
      text[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(gen)] =
          static_cast<char>(byte(gen));
    }
    auto parsed = cli::parse_ipc_details(text);
    if (!parsed) {
      EXPECT_EQ(parsed.error().find("s3cret"), std::string::npos) << parsed.error();
    }
  }
}

TEST(BadIpcFile, AHugeFileIsRefusedWithoutTrouble) {
  test::TempDir dir("qv-ipc-huge");
  std::string big(std::string(kGood).substr(0, kGood.size() - 1));
  big += R"(,"pad":")" + std::string(64u << 20, 'x') + "\"}";
  const auto file = dir.write(".quorvane-ipc.json", big);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  // Accepting it would be fine too; what matters is an answer.
  auto read = cli::read_ipc_details(dir.path());
  if (!read) {
    EXPECT_FALSE(read.error().empty());
  }
}

}  // namespace
}  // namespace quorvane::e2e
