/*
 * Checks the device record kept for a sync pair's root folder, and the query that tells whether a
 * pair has file metadata. Both start from the pair p1 that the fixture has stored.
 */
#include <gtest/gtest.h>

#include <limits>

#include "db_test_util.h"

namespace quorvane::db {
namespace {

using RootDeviceTest = testing::StoreTest;

TEST_F(RootDeviceTest, LatestRecordWinsAndAFullWidthDeviceReadsBack) {
  auto none = db_->get_root_device("p1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(db_->set_root_device("p1", RootDevice{"/home/u/p1", 2049}));
  // st_dev uses all 64 bits on some systems; the signed column must not bend it.
  const RootDevice wide{"/mnt/disk/p1", std::numeric_limits<std::uint64_t>::max() - 5};
  ASSERT_TRUE(db_->set_root_device("p1", wide));
  auto read = db_->get_root_device("p1");
  ASSERT_TRUE(read);
  // The earlier record with device 2049 has been replaced, path included.
  EXPECT_EQ(*read, std::optional<RootDevice>(wide));

  // The record goes with its pair.
  ASSERT_TRUE(db_->delete_sync_pair("p1"));
  auto conn = raw();
  EXPECT_EQ(testing::query_i64(conn, "SELECT COUNT(*) FROM root_devices"), 0);
}

TEST_F(RootDeviceTest, HasFileMetadataSeesOnlyThePairsOwnRows) {
  ASSERT_TRUE(db_->insert_sync_pair(testing::make_pair("p2", "a1", "/home/u/p2")));
  // A failed query is reported here and then counts as false.
  const auto has_rows = [&](std::string_view pair) {
    auto r = db_->has_file_metadata(pair);
    EXPECT_TRUE(r) << r.error().to_string();
    return r && *r;
  };
  EXPECT_FALSE(has_rows("p1"));
  FileMetadata row;
  row.id = "m1";
  row.sync_pair_id = "p2";
  row.relative_path = "a.txt";
  ASSERT_TRUE(db_->upsert_file_metadata({row}));
  // Both pairs belong to a1, so the query must filter by pair and not by account.
  EXPECT_FALSE(has_rows("p1"));
  EXPECT_TRUE(has_rows("p2"));
}

}  // namespace
}  // namespace quorvane::db
