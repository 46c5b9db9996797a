/*
 * Checks ipc_info_json and write_ipc_info by their results: the exact JSON text, the file's mode
 * on a real disk, the replacement of whatever already holds the name, and the error for an absent
 * folder. The tests that touch the disk write into a TempDir of their own and read the outcome
 * back from it.
 */
#include "shell/ipc_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace quorvane::shell {
namespace {

mode_t mode_of(const std::filesystem::path& p) {
  // lstat looks at the entry itself, so a symbolic link is not taken for its target; the mask
  // drops the file type and keeps the permission bits.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(IpcInfo, CompactObjectWithKeysInOrder) {
  EXPECT_EQ(ipc_info_json({54321, "u-1", "p-2"}), R"({"port":54321,"user":"u-1","pass":"p-2"})");
}

TEST(IpcInfo, WrittenOwnerOnlyReplacingAnEarlierFileAndLeavingNoTemporaryFiles) {
  test::TempDir dir("qv-ipc");
  const auto file = dir.write(".quorvane-ipc.json", "old and world-readable");
  ::chmod(file.c_str(), 0644);
  const mode_t old_umask = ::umask(0);  // the file mode must not depend on the umask
  auto st = write_ipc_info(dir.path(), {1234, "user", "pass"});
  ::umask(old_umask);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(dir.read(".quorvane-ipc.json"), R"({"port":1234,"user":"user","pass":"pass"})");
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(write_ipc_info(dir.path(), {1, "a", "b"}));
  EXPECT_EQ(dir.read(".quorvane-ipc.json"), R"({"port":1,"user":"a","pass":"b"})");
  // One entry after two writes shows that the second write replaced the first file and left no
  // helper file beside it.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

// A link planted where the file goes is replaced, never written through.
TEST(IpcInfo, ALinkInPlaceOfTheFileIsNotFollowed) {
  test::TempDir dir("qv-ipc");
  const auto victim = dir.write("victim.txt", "keep me");
  std::filesystem::create_symlink(victim, dir.file(".quorvane-ipc.json"));
  ASSERT_TRUE(write_ipc_info(dir.path(), {9, "u", "p"}));
  EXPECT_EQ(dir.read("victim.txt"), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.file(".quorvane-ipc.json")));
  EXPECT_EQ(mode_of(dir.file(".quorvane-ipc.json")), 0600u);
}

TEST(IpcInfo, MissingFolderIsAnError) {
  test::TempDir dir("qv-ipc");
  auto st = write_ipc_info(dir.file("absent"), {9, "u", "p"});
  ASSERT_FALSE(st);
  // Error 2 is ENOENT on Linux.
  EXPECT_NE(st.error().find("(os error 2)"), std::string::npos) << st.error();
}

}  // namespace
}  // namespace quorvane::shell
