#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>

#include "base/blake3_hash.h"
#include "base/result.h"
#include "base/uuid.h"

namespace quorvane {
namespace {

TEST(Uuid, NewV4HasVersionAndVariantBitsAndIsUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = uuid::new_v4();
    ASSERT_TRUE(uuid::has_uuid_shape(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }
}

// Journal and baseline rows are keyed by these ids: made in a row, they
// must sort in the order made, or every insert lands in a random place of
// the key's index.
TEST(Uuid, NewV7CarriesTheTimeAndGrowsWithEveryCall) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string last;
  for (int i = 0; i < 20000; ++i) {
    const auto id = uuid::new_v7();
    ASSERT_TRUE(uuid::has_uuid_shape(id)) << id;
    ASSERT_EQ(id[14], '7') << id;
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    ASSERT_GT(id, last);
    last = id;
  }
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto millis = std::stoll(last.substr(0, 8) + last.substr(9, 4), nullptr, 16);
  EXPECT_GE(millis, before);
  // The counter may carry into the next millisecond, never far past the clock.
  EXPECT_LE(millis, after + 1);
}

// A child forked from a process that makes ids starts from the same clock
// and the same random bits; neither may hand out an id the other does.
TEST(Uuid, NewV7InAForkedChildNeverRepeatsTheParents) {
  constexpr int kIds = 2000;
  (void)uuid::new_v7();  // the parent's clock and random bits are in use
  // Both start at the same millisecond, the case where equal state gives
  // equal ids.
  const auto start = std::chrono::system_clock::now() + std::chrono::milliseconds(20);
  const auto at_start = [start] {
    while (std::chrono::system_clock::now() < start) {
    }
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    at_start();
    std::string all;
    for (int i = 0; i < kIds; ++i) all += uuid::new_v7();
    const char* p = all.data();
    std::size_t left = all.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) ::_exit(1);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  at_start();
  std::set<std::string> parent;
  for (int i = 0; i < kIds; ++i) parent.insert(uuid::new_v7());
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(text.size(), static_cast<std::size_t>(kIds) * 36);
  for (std::size_t i = 0; i < text.size(); i += 36) {
    EXPECT_EQ(parent.count(text.substr(i, 36)), 0u) << text.substr(i, 36);
  }
}

TEST(Uuid, ShapeCheck) {
  EXPECT_TRUE(uuid::has_uuid_shape("123E4567-e89b-12d3-a456-426614174000"));
  for (const char* bad :
       {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
        "123e4567-e89b-12d3-a456-4266141740000", "123e4567-e89b-12d3-a456_426614174000",
        "../../../../etc/passwd-xxxxxxxxxxxxx", "g23e4567-e89b-12d3-a456-426614174000"}) {
    EXPECT_FALSE(uuid::has_uuid_shape(bad)) << bad;
  }
}

TEST(Blake3, MatchesPublishedTestValues) {
  EXPECT_EQ(hashing::blake3_hex(""),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hashing::blake3_hex("abc"),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

TEST(Blake3, IncrementalEqualsOneShot) {
  std::string data(200'000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 % 251);
  hashing::Blake3 h;
  for (size_t off = 0; off < data.size(); off += 65536) {
    h.update(data.data() + off, std::min<size_t>(65536, data.size() - off));
  }
  EXPECT_EQ(h.finalize_hex(), hashing::blake3_hex(data));
}

TEST(Result, HoldsValueOrErrorEvenWhenTypesMatch) {
  Result<std::string, std::string> good = std::string("v");
  Result<std::string, std::string> bad = err(std::string("e"));
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "v");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "e");
  Status s = ok();
  EXPECT_TRUE(s);
  Status f = err("broken");
  EXPECT_EQ(f.error(), "broken");
}

}  // namespace
}  // namespace quorvane
