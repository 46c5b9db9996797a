// Remote browsing against a real rclone worker with local-folder remotes:
// one level of a folder, item ids, and the refusal of anything but a
// configured remote and a path inside it.

#include "commands/sync_remote_browse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "commands/account_test_support.h"
#include "sidecar/rc_client.h"
#include "support/rclone_fixture.h"
#include "sync_pairs_test_support.h"

namespace quorvane::commands::pairs_test {
namespace {

// Each test runs against its own rclone process over a small folder tree and checks how one level
// is listed, how item ids resolve and which remote and path texts are turned away. SetUp writes
// the tree, starts the worker and then connects a client to it. The helpers tree() and item_id()
// block until the coroutine ends, so tests handle plain results. Both read rc_ at call time, so
// replacing it redirects them.
class RemoteBrowse : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = rclone_.remote("work");
    fs::create_directories(root_ / "Docs" / "Deep");
    fs::create_directories(root_ / "Empty");
    std::ofstream(root_ / "top.txt") << "top";
    std::ofstream(root_ / "Docs" / "a.txt") << "aaaa";
    auto started = rclone_.start();
    // A fatal failure here makes gtest skip the test body, so no test runs with a null rc_. The
    // client comes after the start because it needs the running worker's port and login.
    ASSERT_TRUE(started) << started.error();
    rc_ = std::make_shared<sidecar::RcClient>(rclone_.port(), rclone_.user(), rclone_.pass());
  }

  Result<std::vector<sidecar::ListItem>> tree(std::string remote, std::string path) {
    return runtime::block_on(sync::sync_folder_tree(rc_, std::move(remote), std::move(path)));
  }
  Result<std::optional<sync::RemoteItemId>> item_id(std::string remote, std::string path) {
    return runtime::block_on(
        sync::sync_resolve_remote_item_id(rc_, std::move(remote), std::move(path)));
  }

  // Sorting frees the expectations from the listing order. The slash tells folders from files, and
  // uppercase sorts first in byte order, so Docs gives "Deep/" before "a.txt".
  static std::vector<std::string> names(const std::vector<sidecar::ListItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.name + (i.is_dir ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  }

  test::RcloneFixture rclone_;
  fs::path root_;
  std::shared_ptr<sidecar::RcClient> rc_;
};

TEST_F(RemoteBrowse, OneLevelOfARealRemote) {
  auto top = tree("work:", "");
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(names(*top), (std::vector<std::string>{"Docs/", "Empty/", "top.txt"}));

  auto docs = tree("work:", "Docs");
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(names(*docs), (std::vector<std::string>{"Deep/", "a.txt"}));
  const auto file = std::find_if(docs->begin(), docs->end(), [](auto& i) { return !i.is_dir; });
  ASSERT_NE(file, docs->end());
  // The path counts from the root of the remote, not from the listed folder, so it can be passed
  // on as it is.
  EXPECT_EQ(file->path, "Docs/a.txt");
  EXPECT_EQ(file->size, 4);

  auto empty = tree("work:", "Empty");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto missing = tree("work:", "Nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("API error: ")) << missing.error();
}

// "Nowhere" does not exist and still succeeds with null, while tree() fails for it. A null id
// therefore says nothing about whether the item exists.
TEST_F(RemoteBrowse, ItemIdsAreNullWhereTheRemoteGivesNone) {
  // Local folders have no provider ids.
  for (const std::string path : {"Docs", "Docs/a.txt", "Nowhere"}) {
    auto id = item_id("work:", path);
    ASSERT_TRUE(id) << path << ": " << id.error();
    EXPECT_EQ(*id, std::nullopt) << path;
  }
}

TEST_F(RemoteBrowse, AnythingButAConfiguredRemoteAndAPathInsideItIsRefused) {
  const std::string outside = rclone_.dir().path().string();
  struct Case {
    std::string remote;
    std::string path;
    std::string error;
  };
  const auto bad_remote = [](const std::string& r) {
    return "Invalid remote '" + r + "': expected the name of a configured remote followed by ':'";
  };
  // The remote must be exactly a configured name plus one colon: "nosuch:" has the form but no
  // configuration, and "work:Docs" carries a path. In paths any ".." part is enough, even after a
  // valid folder as in "Docs/../..".
  const std::vector<Case> cases = {
      {outside, "", bad_remote(outside)},
      {"/", "etc", bad_remote("/")},
      {":local:", outside, bad_remote(":local:")},
      {":local,case_insensitive=true:", "", bad_remote(":local,case_insensitive=true:")},
      {"work,copy_links=true:", "", bad_remote("work,copy_links=true:")},
      {"work", "", bad_remote("work")},
      {"work:Docs", "", bad_remote("work:Docs")},
      {"", "", bad_remote("")},
      {":", "", bad_remote(":")},
      {"nosuch:", "", bad_remote("nosuch:")},
      {"work:", "..", "Invalid path '..': '..' is not allowed"},
      {"work:", "Docs/../..", "Invalid path 'Docs/../..': '..' is not allowed"},
      {"work:", "../" + outside, "Invalid path '../" + outside + "': '..' is not allowed"},
  };
  for (const auto& c : cases) {
    auto listed = tree(c.remote, c.path);
    ASSERT_FALSE(listed) << c.remote << " " << c.path;
    EXPECT_EQ(listed.error(), c.error);
    auto id = item_id(c.remote, c.path);
    ASSERT_FALSE(id) << c.remote << " " << c.path;
    EXPECT_EQ(id.error(), c.error);
  }
  // Names with dots are names, not parent folders.
  auto dotted = tree("work:", "..Docs");
  // The text passes the path check and fails only at the worker, because no such folder exists;
  // the error prefix shows which stage answered.
  ASSERT_FALSE(dotted);
  EXPECT_TRUE(dotted.error().starts_with("API error: ")) << dotted.error();
}

TEST_F(RemoteBrowse, AStoppedWorkerIsAConnectionError) {
  rc_ = accounts_test::unreachable_client();
  // Both calls go through the replaced rc_, and the list holds its own strings, so they outlive
  // the temporary results.
  for (const auto& error : {tree("work:", "").error(), item_id("work:", "Docs").error()}) {
    EXPECT_TRUE(error.starts_with("Connection error: ")) << error;
  }
}

}  // namespace
}  // namespace quorvane::commands::pairs_test
