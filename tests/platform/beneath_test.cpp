// Opening folders below a root without following links: both the openat2
// path and the per-component walk are held to the same table of escapes.

#include "platform/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

using Opener = std::function<Result<process::OwnedFd, int>(int, const fs::path&, MissingFolders)>;

struct Resolver {
  const char* name;
  Opener open;
};

const Resolver kResolvers[] = {
    {"openat2", open_dir_beneath},
    {"components", open_dir_by_components},
};

// root/ holds real/deep/, out -> ../outside, real/inner -> ../outside,
// back -> real (a link that stays inside); outside/ sits next to root/.
class BeneathTest : public ::testing::Test {
 protected:
  // A link target is resolved from the folder that holds the link, so ../outside in root/ and
  // ../../outside in root/real/ both end at the same outside/ folder. A failed ASSERT here keeps
  // the test body from running without an open root.
  void SetUp() override {
    dir_.mkdir("root/real/deep");
    dir_.mkdir("outside");
    fs::create_directory_symlink("../outside", root() / "out");
    fs::create_directory_symlink("../../outside", root() / "real/inner");
    fs::create_directory_symlink("real", root() / "back");
    auto opened = open_root(root());
    ASSERT_TRUE(opened);
    root_dir_ = std::move(*opened);
  }
  fs::path root() const { return dir_.file("root"); }

  test::TempDir dir_{"beneath"};
  process::OwnedFd root_dir_;
};

// A link gives ELOOP even when more components follow it, a path that climbs out or is absolute
// gives EXDEV, and the one with an empty and a dot component gives EINVAL. The nine paths run with
// both resolvers and both modes, 36 opens in all, since Create must be refused just as Fail is.
TEST_F(BeneathTest, EscapesAreRefusedAndNothingIsMadeOutside) {
  struct Case {
    const char* relative;
    int error;
  };
  const Case cases[] = {
      {"out", ELOOP},         // a linked sub-folder
      {"out/new", ELOOP},     // a folder to be made behind it
      {"real/inner", ELOOP},  // a linked folder further down
      {"real/inner/new/more", ELOOP},
      {"back/deep", ELOOP},  // a link is refused even when it stays inside
      {"..", EXDEV},
      {"real/../../outside", EXDEV},
      {"/tmp", EXDEV},
      {"real//./deep", EINVAL},
  };
  for (const auto& resolver : kResolvers) {
    for (const auto& c : cases) {
      for (const auto missing : {MissingFolders::Fail, MissingFolders::Create}) {
        SCOPED_TRACE(std::string(resolver.name) + " " + c.relative);
        auto opened = resolver.open(root_dir_.get(), c.relative, missing);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
      }
    }
  }
  // A Create run that followed the link in out/new would have left outside/new here.
  EXPECT_TRUE(fs::is_empty(dir_.file("outside")));
}

TEST_F(BeneathTest, FoldersInsideOpenAndMissingOnesAreMadeOnlyWhenAsked) {
  for (const auto& resolver : kResolvers) {
    SCOPED_TRACE(resolver.name);
    // Both passes share one root, so each resolver makes its own tree, such as made-openat2/a/b.
    // With a common name the second pass would find the first one's folders and miss the ENOENT.
    const std::string fresh = std::string("made-") + resolver.name + "/a/b";
    auto existing = resolver.open(root_dir_.get(), "real/deep", MissingFolders::Fail);
    ASSERT_TRUE(existing);
    struct stat by_fd {};
    struct stat by_path {};
    ASSERT_EQ(::fstat(existing->get(), &by_fd), 0);
    ASSERT_EQ(::stat((root() / "real/deep").c_str(), &by_path), 0);
    EXPECT_EQ(by_fd.st_ino, by_path.st_ino);

    auto missing = resolver.open(root_dir_.get(), fresh, MissingFolders::Fail);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    EXPECT_FALSE(fs::exists(root() / fresh));

    auto made = resolver.open(root_dir_.get(), fresh, MissingFolders::Create);
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(root() / fresh));
    // Finding x under b shows that the descriptor is for the innermost new folder, not for one of
    // its parents.
    EXPECT_EQ(::mkdirat(made->get(), "x", 0700), 0);
    EXPECT_TRUE(fs::is_directory(root() / fresh / "x"));
  }
}

// Links are refused below the root, but the root path itself may be one. The call opens the parent
// and hands back the last component as a name, leaving the file to the caller.
TEST_F(BeneathTest, ParentOfAFileIsOpenedBelowARootThatIsItselfALink) {
  fs::create_directory_symlink(root(), dir_.file("root-link"));
  auto entry = open_parent_beneath(dir_.file("root-link"), "real/deep/f.txt", MissingFolders::Fail);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "f.txt");
  // O_EXCL fails if the file is already there, so this also shows that opening the parent did not
  // create it.
  process::OwnedFd file(::openat(entry->dir.get(), entry->name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(file);
  EXPECT_TRUE(fs::exists(root() / "real/deep/f.txt"));

  for (const char* bad : {"out/pwn.txt", "../pwn.txt", "/tmp/pwn.txt", "real/deep/", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(open_parent_beneath(root(), bad, MissingFolders::Create));
  }
  EXPECT_TRUE(fs::is_empty(dir_.file("outside")));
}

TEST_F(BeneathTest, AnOpenFolderKeepsItsPathForOtherProcessesAfterARename) {
  auto entry = open_parent_beneath(root(), "real/deep/f.txt", MissingFolders::Fail);
  ASSERT_TRUE(entry);
  // This path must keep leading to the opened folder, by then real/moved, where seen.txt is
  // written. One rebuilt from the old name would pass through the new link and look in outside/.
  const fs::path by_fd = open_folder_path(entry->dir.get());
  ASSERT_FALSE(by_fd.empty());
  // The name is swapped for a link to the outside after the open.
  fs::rename(root() / "real/deep", root() / "real/moved");
  fs::create_directory_symlink(dir_.file("outside"), root() / "real/deep");
  dir_.write("root/real/moved/seen.txt", "x");
  EXPECT_TRUE(fs::exists(by_fd / "seen.txt"));
  EXPECT_FALSE(fs::exists(dir_.file("outside/seen.txt")));
}

}  // namespace
}  // namespace quorvane::platform
