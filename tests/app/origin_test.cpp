/*
 * Pins down which URLs count as the app's own page: its scheme in any letter case and exactly the
 * host localhost, without a user, a port or a longer host name.
 */
#include <gtest/gtest.h>

#include "app/config.h"
#include "app/window.h"

namespace quorvane::app {
namespace {

TEST(AppOrigin, OnlyTheEmbeddedPagesOwnOrigin) {
  struct Case {
    std::string url;
    bool own;
  } cases[] = {
      {"quorvane://localhost/index.html", true},
      {"quorvane://localhost/", true},
      {"QUORVANE://localhost/assets/x.js?v=1#top", true},
      {"quorvane://localhost:8080/index.html", false},
      {"quorvane://user@localhost/index.html", false},
      {"quorvane://localhost.evil.com/index.html", false},
      {"quorvane://evil/index.html", false},
      {"https://localhost/index.html", false},
      {"http://ipc.localhost/", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.url), c.own) << c.url;
  // Ties the two functions together: a URL built by app_url() must pass is_app_url(). A leading
  // slash in the argument is not doubled.
  EXPECT_TRUE(is_app_url(app_url("index.html")));
  EXPECT_EQ(app_url("index.html"), "quorvane://localhost/index.html");
  EXPECT_EQ(app_url("/index.html"), "quorvane://localhost/index.html");
}

}  // namespace
}  // namespace quorvane::app
