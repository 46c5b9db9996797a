/*
 * Checks the base64 codec and the fallback password file built on it: write() stores the encoded
 * password under an owner-only folder, and read() trims the content, decodes it if it can and
 * otherwise takes the text as the password. Having no password is a successful empty result, while
 * unreadable content is an error. The file tests work on real files in a temporary folder and
 * compare exact permission bits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "sidecar/password_file.h"
#include "support/temp_dir.h"

namespace quorvane::sidecar::password_file {
namespace {

// If stat fails, the zeroed struct gives mode 0, which matches none of the expected modes. The
// mask drops the file type bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Base64, StandardAlphabetWithCanonicalPadding) {
  struct Case {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
               {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.plain), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), c.plain);
  }
  // Besides wrong lengths and characters, leftover bits must be zero: "Zg==" is "f", while "Zh=="
  // carries the same byte with a stray low bit set and is refused.
  for (const char* bad :
       {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zg==Zg==", "Zm 9v", "Zm9v\n", "Zm-v", "=Zm9"}) {
    EXPECT_EQ(base64_decode(bad), std::nullopt) << bad;
  }
}

TEST(FallbackPasswordFile, ReadingRules) {
  test::TempDir dir("qv-pwfile");
  const auto file = dir.file("pw");
  struct Case {
    std::string content;
    std::optional<std::string> password;
  } cases[] = {
      {base64_encode("quorvane-abc") + "\n", "quorvane-abc"},
      {"  " + base64_encode("with space ") + " \n", "with space "},
      {"not base64!\n", "not base64!"},
      {"Zm9v", "foo"},
      {"//4=", "//4="},  // decodes, but not to UTF-8 text: taken as it stands
      {"", std::nullopt},
      {" \n\t ", std::nullopt},
  };
  // Whitespace is trimmed around the encoded text only, so the space at the end of "with space "
  // survives decoding.
  for (const auto& c : cases) {
    dir.write("pw", c.content);
    auto r = read(file);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, c.password) << c.content;
  }
  dir.write("pw", "\xff\xfe bad utf8");
  auto bad = read(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to read fallback password file: ", 0), 0u);

  auto missing = read(dir.file("absent"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST(FallbackPasswordFile, WrittenOwnerOnlyFromTheStart) {
  test::TempDir dir("qv-pwfile");
  const auto file = path_in(dir.file("data"));
  EXPECT_EQ(file, dir.file("data/security/rclone_config_password"));
  const mode_t old_umask = ::umask(0);  // even a permissive umask changes nothing
  auto written = write(file, "quorvane-pw");
  ::umask(old_umask);
  // Checked after the umask is restored, since a failed assertion leaves the test and the umask
  // belongs to the whole process.
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(dir.read("data/security/rclone_config_password"), base64_encode("quorvane-pw"));
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // A folder made earlier with a looser mode is tightened; the file is replaced.
  ::chmod(file.parent_path().c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write(file, "second"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(*read(file), "second");

  dir.write("blocker", "a file where the folder should be");
  // A regular file in the folder's place blocks its creation even for root, which missing
  // permissions would not.
  auto blocked = write(dir.file("blocker/security/pw"), "x");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().rfind("Failed to create fallback password directory: ", 0), 0u);
}

}  // namespace
}  // namespace quorvane::sidecar::password_file
