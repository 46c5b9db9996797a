#include "app/opener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace quorvane::app {
namespace {

struct Recorder {
  std::vector<std::string> launched;
  std::vector<std::filesystem::path> revealed;
  Opener opener() {
    return Opener(
        [this](const std::string& uri) {
          launched.push_back(uri);
          return ok();
        },
        [this](const std::filesystem::path& p) {
          revealed.push_back(p);
          return ok();
        });
  }
};

TEST(Opener, OnlyWebMailAndTelephoneLinksAreOpened) {
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.com/a?b=c#d", true},
      {"http://example.com", true},
      {"HTTPS://example.com/", true},
      {"mailto:someone@example.com", true},
      {"tel:+123456", true},
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<b>x</b>", false},
      {"quorvane://localhost/index.html", false},
      {"https:///no-host", false},
      {"http:example.com", false},
      {"/usr/bin/xterm", false},
      {"xterm", false},
      {"https://example.com/a b", false},
      {" https://example.com", false},
      {"https://exa\nmple.com", false},
      {"mailto", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Recorder r;
    auto st = r.opener().open_url(c.url);
    EXPECT_EQ(static_cast<bool>(st), c.allowed) << c.url;
    EXPECT_EQ(r.launched.size(), c.allowed ? 1u : 0u) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(st.error(), "Not allowed to open url " + c.url);
    }
  }
}

TEST(Opener, PathsOpenOnlyAsFoldersOrPlainFiles) {
  test::TempDir dir("qv-opener");
  const auto folder = dir.mkdir("folder");
  const auto doc = dir.write("doc.txt", "x");
  const auto tool = dir.write("tool.sh", "#!/bin/sh\n");
  ::chmod(tool.c_str(), 0755);
  const auto entry = dir.write("evil.desktop", "[Desktop Entry]\nExec=xterm\n");

  struct Case {
    std::filesystem::path path;
    bool allowed;
  } cases[] = {
      {folder, true},
      {doc, true},
      {tool, false},
      {entry, false},
      {dir.file("missing"), false},
      {"relative/path", false},
      {"/dev/null", false},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(static_cast<bool>(r.opener().open_path(c.path)), c.allowed) << c.path;
    if (c.allowed) {
      ASSERT_EQ(r.launched.size(), 1u);
      EXPECT_EQ(r.launched[0].rfind("file:///", 0), 0u) << r.launched[0];
    } else {
      EXPECT_TRUE(r.launched.empty()) << c.path;
    }
  }

  Recorder r;
  EXPECT_TRUE(r.opener().reveal(tool));  // showing an item in its folder runs nothing
  EXPECT_FALSE(r.opener().reveal(dir.file("missing")));
  EXPECT_EQ(r.revealed, std::vector<std::filesystem::path>{tool});
}

}  // namespace
}  // namespace quorvane::app
