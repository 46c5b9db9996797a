/*
 * Checks how the rclone program is chosen: an override from the environment first, then candidates
 * under a resource folder, then whatever PATH offers. The tests lay out real files and links in a
 * temporary folder, set the environment through ScopedEnv, call the resolver and compare the
 * returned path, the file mode and the captured log text. The resolver can itself write the
 * override variable, which rclone_program() then picks up, so a test touches that variable through
 * ScopedEnv before resolving; only then is its old value put back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log_capture.h"
#include "scoped_env.h"
#include "sidecar/rclone_binary.h"
#include "support/temp_dir.h"

namespace quorvane::sidecar::rclone_binary {
namespace {

namespace fs = std::filesystem;
using sidecar::testing::LogCapture;
using sidecar::testing::ScopedEnv;

mode_t mode_of(const fs::path& p) {
  // Zero-filled so that a path that cannot be examined reads as mode 0 and fails the comparison
  // instead of yielding stack garbage.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file's 0100755 becomes 0755.
  return st.st_mode & 07777;
}

fs::path make_file(const test::TempDir& dir, const std::string& rel, mode_t mode,
                   const std::string& content = "#!/bin/sh\nexit 0\n") {
  // The mode is set by a separate chmod because the umask would otherwise cut bits from it, such
  // as the group write bit in 0664.
  fs::path p = dir.write(rel, content);
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(RcloneProgram, OverrideOnlyWhenItNamesARegularFile) {
  test::TempDir dir("qv-rclone-bin");
  ScopedEnv env;
  const fs::path file = make_file(dir, "my-rclone", 0755);
  fs::create_symlink(file, dir.file("link"));
  // A link can be created before its target exists; "missing" is never created, so this one stays
  // dangling.
  fs::create_symlink(dir.file("missing"), dir.file("dangling"));
  // A value of nullopt unsets the variable. A link to a file is accepted and comes back as the
  // link's own path, not its target, while a folder or a dangling link gives plain "rclone".
  struct Case {
    std::optional<std::string> value;
    std::string program;
  } cases[] = {
      {std::nullopt, "rclone"},
      {file.string(), file.string()},
      {dir.file("link").string(), dir.file("link").string()},
      {dir.file("dangling").string(), "rclone"},
      {dir.path().string(), "rclone"},
      {dir.file("missing").string(), "rclone"},
      {"", "rclone"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.set(kPathVariable, *c.value);
    } else {
      env.unset(kPathVariable);
    }
    EXPECT_EQ(rclone_program(), c.program) << c.value.value_or("<unset>");
  }
}

TEST(ResolveRcloneBinary, OverrideWinsSilently) {
  test::TempDir dir("qv-rclone-bin");
  ScopedEnv env;
  const fs::path forced = make_file(dir, "forced", 0644);
  // A bundled candidate is present too, so the result shows that the override takes precedence.
  make_file(dir, "res/rclone", 0644);
  env.set(kPathVariable, forced.string());
  LogCapture log("trace");
  EXPECT_EQ(resolve_rclone_binary(dir.file("res")), forced);
  EXPECT_EQ(mode_of(forced), 0644u);  // left as it is
  EXPECT_EQ(log.text().find("rclone_binary"), std::string::npos) << log.text();
}

TEST(ResolveRcloneBinary, AdoptsTheFirstCandidateAndMakesItExecutable) {
  // Candidates are tried from the most specific folder down to the root. With only binaries/rclone
  // and rclone present, the linux path is checked and missed, the next one matches, and two checks
  // are logged.
  struct Case {
    std::vector<std::string> present;  // relative to the resource folder
    std::string adopted;
    int checked;  // candidates logged before the adoption
  } cases[] = {
      {{"binaries/linux/rclone", "rclone"}, "binaries/linux/rclone", 1},
      {{"binaries/rclone", "rclone"}, "binaries/rclone", 2},
      {{"rclone"}, "rclone", 3},
  };
  for (const auto& c : cases) {
    test::TempDir dir("qv-rclone-bin");
    // Built anew for each case, so the path that the resolver stored for one case is gone before
    // the next.
    ScopedEnv env;
    env.set(kPathVariable, dir.file("not-there").string());  // ignored, then replaced
    for (const auto& rel : c.present) make_file(dir, "res/" + rel, 0644);
    LogCapture log("debug");
    const fs::path expected = dir.file("res/" + c.adopted);
    EXPECT_EQ(resolve_rclone_binary(dir.file("res")), expected);
    EXPECT_EQ(rclone_program(), expected.string());
    EXPECT_EQ(mode_of(expected), 0755u);
    EXPECT_NE(
        log.text().find("Fixed executable permission on bundled rclone: " + expected.string()),
        std::string::npos);
    int checked = 0;
    // Each search starts one past the previous hit, so every logged check is counted once.
    for (auto pos = log.text().find("Checking rclone candidate: "); pos != std::string::npos;
         pos = log.text().find("Checking rclone candidate: ", pos + 1)) {
      ++checked;
    }
    EXPECT_EQ(checked, c.checked) << c.adopted;
  }
}

TEST(ResolveRcloneBinary, PermissionFixKeepsExistingBits) {
  // The fix adds 0755 to the mode: 0664 | 0755 is 0775 and 0600 | 0755 is 0755. 0744 already has
  // an execute bit for its owner, so it is neither changed nor logged.
  struct Case {
    mode_t before, after;
    bool logged;
  } cases[] = {{0644, 0755, true}, {0664, 0775, true}, {0744, 0744, false}, {0600, 0755, true}};
  for (const auto& c : cases) {
    test::TempDir dir("qv-rclone-bin");
    ScopedEnv env;
    env.unset(kPathVariable);
    const fs::path p = make_file(dir, "res/binaries/linux/rclone", c.before);
    LogCapture log("info");
    ASSERT_EQ(resolve_rclone_binary(dir.file("res")), p);
    EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
    EXPECT_EQ(log.contains("Fixed executable permission"), c.logged);
  }
}

TEST(ResolveRcloneBinary, LinksToFilesCountDanglingOnesDoNot) {
  test::TempDir dir("qv-rclone-bin");
  ScopedEnv env;
  env.unset(kPathVariable);
  const fs::path real = make_file(dir, "real-rclone", 0755);
  dir.mkdir("res/binaries/linux");
  // The dangling link sits at the first candidate, so the resolver has to pass over it to reach
  // the good link at the last one.
  fs::create_symlink(dir.file("nowhere"), dir.file("res/binaries/linux/rclone"));
  fs::create_symlink(real, dir.file("res/rclone"));
  EXPECT_EQ(resolve_rclone_binary(dir.file("res")), dir.file("res/rclone"));
}

TEST(ResolveRcloneBinary, FallsBackToPathOrReportsNothingFound) {
  test::TempDir dir("qv-rclone-bin");
  ScopedEnv env;
  env.unset(kPathVariable);
  dir.mkdir("res");

  // An rclone on PATH that answers "version".
  make_file(dir, "path-ok/rclone", 0755, "#!/bin/sh\n[ \"$1\" = version ] && exit 0\nexit 3\n");
  // PATH holds this folder alone, so an rclone installed on the machine cannot answer instead. The
  // script exits with 0 only when its first argument is "version".
  env.set("PATH", dir.file("path-ok").string());
  {
    LogCapture log("info");
    EXPECT_EQ(resolve_rclone_binary(dir.file("res")), std::nullopt);
    EXPECT_TRUE(log.contains("No bundled rclone found; falling back to system rclone on PATH"));
    EXPECT_EQ(rclone_program(), "rclone");
  }

  // One that fails, and none at all.
  make_file(dir, "path-bad/rclone", 0755, "#!/bin/sh\nexit 1\n");
  // An rclone that starts but fails counts as not found. The return value is nullopt either way,
  // so only the log tells the two outcomes apart.
  env.set("PATH", dir.file("path-bad").string());
  {
    LogCapture log("info");
    EXPECT_EQ(resolve_rclone_binary(dir.file("res")), std::nullopt);
    const std::string r = dir.file("res").string();
    EXPECT_TRUE(log.contains(
        fmt::format("No rclone binary found. Checked candidates: [\"{}/binaries/linux/rclone\", "
                    "\"{}/binaries/rclone\", \"{}/rclone\"]",
                    r, r, r)))
        << log.text();
  }
  env.set("PATH", dir.file("empty").string());
  {
    LogCapture log("info");
    // Without a resource folder there are no candidates to list.
    EXPECT_EQ(resolve_rclone_binary(std::nullopt), std::nullopt);
    EXPECT_TRUE(log.contains("No rclone binary found. Checked candidates: []")) << log.text();
  }
}

}  // namespace
}  // namespace quorvane::sidecar::rclone_binary
