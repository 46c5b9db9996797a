// The worker's login file: the digest line rclone reads, and the logins it
// would read otherwise, refused before any worker starts.

#include "sidecar/rc_htpasswd.h"

#include <gtest/gtest.h>

namespace quorvane::sidecar::rc_htpasswd {
namespace {

TEST(RcHtpasswd, TheLineHoldsTheDigestAndLoginsRcloneWouldMisreadAreRefused) {
  struct Case {
    const char* what;
    RcCredentials login;
    const char* line;  // nullptr: refused
  };
  const Case cases[] = {
      {"a login", {"rc-user", "rc-pass-SECRET"}, "rc-user:{SHA}xb/DUVIZVocuqK9caZ1u7n4UPOA=\n"},
      {"no user", {"", "p"}, nullptr},
      {"a colon in the user", {"a:b", "p"}, nullptr},
      {"a line break in the user", {"a\nb:{SHA}x", "p"}, nullptr},
      // Only its digest is written: any password will do.
      {"a line break in the password", {"a", "p\n"}, "a:{SHA}bBAomo2n93TPZ70vyFAs1LWFNGo=\n"},
  };
  for (const Case& c : cases) {
    auto line = line_for(c.login);
    if (c.line == nullptr) {
      EXPECT_FALSE(line) << c.what;
    } else {
      ASSERT_TRUE(line) << c.what << ": " << line.error();
      EXPECT_EQ(*line, c.line) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvane::sidecar::rc_htpasswd
