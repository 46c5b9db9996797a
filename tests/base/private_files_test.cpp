#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/private_files.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A file replaced whole, owner-only whatever it was and whatever the umask,
// with nothing left beside it; a missing folder is the system's error.
TEST(PrivateFiles, ReplaceFileSwapsTheWholeContentOwnerOnly) {
  test::TempDir dir("qv-private");
  const fs::path file = dir.write("f", "the old, longer content");
  ::chmod(file.c_str(), 0644);
  const mode_t was = ::umask(0);
  const Status replaced = private_files::replace_file(file, "new");
  ::umask(was);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_EQ(dir.read("f"), "new");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  const Status missing = private_files::replace_file(dir.file("absent/f"), "x");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace quorvane
