// BLAKE3 and the second digests of local files, alone and on the pool.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "base/blake3_hash.h"
#include "runtime/data_pool.h"
#include "support/temp_dir.h"
#include "sync_engine/hasher.h"
#include "sync_engine/quickxor.h"

namespace quorvane::sync_engine {
namespace {

std::filesystem::path write(const test::TempDir& dir, const std::string& rel,
                            const std::string& content) {
  return dir.write(rel, content);
}

TEST(Hasher, EmptyFileHashesToTheEmptyDigest) {
  test::TempDir dir("qv-hash");
  auto digest = hasher::hash_file(write(dir, "empty", ""));
  ASSERT_TRUE(digest) << digest.error().to_string();
  EXPECT_EQ(*digest, hashing::blake3_hex(""));
  EXPECT_EQ(digest->size(), 64u);
  EXPECT_EQ(digest->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Hasher, LargeFileStreamsThroughTheBuffer) {
  test::TempDir dir("qv-hash");
  std::string content;
  for (std::size_t i = 0; i < kHashBufferSize * 3 + 17; ++i)
    content.push_back(static_cast<char>(i * 31));
  auto digest = hasher::hash_file(write(dir, "big", content));
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, hashing::blake3_hex(content));
}

TEST(Hasher, SecondDigestInTheSameRead) {
  test::TempDir dir("qv-hash");
  const auto path = write(dir, "hello", "hello\n");
  struct Case {
    const char* rclone_name;
    ExtraHash kind;
    const char* hex;
  } cases[] = {
      {"md5", ExtraHash::Md5, "b1946ac92492d2347c6235b4d2611184"},
      {"SHA1", ExtraHash::Sha1, "f572d396fae9206628714fb2ce00f72e94f2258f"},
      {"sha256", ExtraHash::Sha256,
       "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03"},
      {"crc32", ExtraHash::Crc32, "363a3020"},
      {"QuickXor", ExtraHash::QuickXor, "6828031bd8f00605000000000600000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extra_hash_for(c.rclone_name), c.kind);
    auto d = hasher::hash_file_with(path, c.kind);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->blake3, hashing::blake3_hex("hello\n"));
    EXPECT_EQ(d->extra, c.hex) << c.rclone_name;
  }
  EXPECT_EQ(extra_hash_for("dropbox"), ExtraHash::None);
  auto plain = hasher::hash_file_with(path, ExtraHash::None);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->extra.has_value());
}

// QuickXorHash as rclone 1.60 lists it, for content that ends short of,
// on and past the 160-byte ring, and across the read buffer; fed whole and
// in uneven pieces.
TEST(Hasher, QuickXorAgreesWithTheWorkerAcrossTheRingAndTheBuffer) {
  test::TempDir dir("qv-hash");
  const auto pattern = [](std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
  };
  struct Case {
    std::size_t size;
    const char* hex;
  } cases[] = {
      {0, "0000000000000000000000000000000000000000"},
      {159, "085c96aa3fd8a63d1af92f834663f332df64c9f9"},
      {160, "085c96aa3fd8a63d1af92f837963f332df64a9f7"},
      {161, "fe5c96aa3fd8a63d1af92f837863f332df64a9f7"},
      {1000, "b59ad870a8780b1324a5bbf630d42df847d2aa0c"},
      {200003, "0e49a5ad68800f1d4e75d826ad16658b578a7aca"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = pattern(c.size);
    auto d = hasher::hash_file_with(write(dir, fmt::format("p{}", c.size), content),
                                    ExtraHash::QuickXor);
    ASSERT_TRUE(d) << d.error().to_string();
    EXPECT_EQ(d->extra, c.hex);
    EXPECT_EQ(d->blake3, hashing::blake3_hex(content));

    QuickXor pieces;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.data());
    for (std::size_t at = 0, step = 1; at < content.size(); at += step, step = step * 3 % 317 + 1) {
      pieces.update(bytes + at, std::min(step, content.size() - at));
    }
    const auto digest = pieces.digest();
    std::string hex;
    for (const unsigned char b : digest) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.hex);
  }
}

TEST(Hasher, ParallelKeysAreRelativeAndTheFirstFailureInInputOrderWins) {
  test::TempDir dir("qv-hash");
  runtime::DataPool pool({2, {}, "qv-test-hash"});
  std::vector<HashRequest> requests;
  for (int i = 0; i < 20; ++i) {
    const auto rel = "d/f" + std::to_string(i);
    requests.push_back({write(dir, rel, rel), i % 2 == 0 ? ExtraHash::Md5 : ExtraHash::None});
  }
  auto out = hasher::hash_files_parallel(dir.path(), requests, &pool);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_EQ(out->blake3.size(), 20u);
  EXPECT_EQ(out->blake3.at("d/f7"), hashing::blake3_hex("d/f7"));
  EXPECT_EQ(out->extra.size(), 10u);
  EXPECT_TRUE(out->extra.count("d/f4"));

  requests.insert(requests.begin() + 3, HashRequest{dir.path() / "missing-1"});
  requests.push_back(HashRequest{dir.path() / "missing-2"});
  auto failed = hasher::hash_files_parallel(dir.path(), requests, &pool);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "IO error on " + (dir.path() / "missing-1").string() +
                                            ": No such file or directory (os error 2)");

  auto outside =
      hasher::hash_files_parallel(dir.path() / "d", {HashRequest{requests[0].path}}, &pool);
  ASSERT_TRUE(outside);  // d/f0 lies under d
  auto elsewhere =
      hasher::hash_files_parallel(dir.path() / "other", {HashRequest{requests[0].path}}, &pool);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().to_string(), "Walk error: prefix not found");
}

}  // namespace
}  // namespace quorvane::sync_engine
