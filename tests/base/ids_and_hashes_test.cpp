#include <gtest/gtest.h>

#include <set>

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

TEST(Uuid, ShapeCheck) {
  EXPECT_TRUE(uuid::has_uuid_shape("123E4567-e89b-12d3-a456-426614174000"));
  for (const char* bad : {"", "123e4567e89b12d3a456426614174000", "123e4567-e89b-12d3-a456-42661417400",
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
