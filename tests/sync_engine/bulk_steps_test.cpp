// The listing of named files that every bulk step reads its outcomes from,
// against a real rclone worker.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_test_util.h"
#include "sidecar/log_capture.h"
#include "sync_engine/bulk_steps.h"

namespace quorvane::sync_engine::testing {
namespace {

using orchestrator::bulk::list_named;

class NamedListing : public EngineTest {
 protected:
  // Ten files in each of six folders of the cloud.
  void SetUp() override {
    EngineTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the files would be written onto a half-built fixture.
    if (HasFatalFailure()) return;
    for (int d = 0; d < 6; ++d) {
      for (int f = 0; f < 10; ++f) write_file(remote_root_ / "p" / name(d, f), name(d, f), kT0);
    }
    // The context only borrows the client; `rc_` belongs to the base fixture and so outlives
    // `ctx_`.
    ctx_.baseline.rc = rc_.get();
  }

  static std::string name(int d, int f) { return fmt::format("d{}/f{}.txt", d, f); }

  // The paths listed, and whether the worker was asked to look each file up.
  std::pair<std::vector<std::string>, bool> listed(const std::vector<std::string>& paths) {
    // Captures from before the call, and at debug level for the client, because the request's
    // parameters are read back from its log lines.
    sidecar::testing::LogCapture log("rclone_rc=debug,warn");
    auto items = list_named(ctx_, "a:p", paths, std::nullopt);
    // Not an ASSERT, which cannot be used in a function that returns a value; the check below
    // guards the dereference instead.
    EXPECT_TRUE(items);
    std::vector<std::string> out;
    if (items) {
      for (const auto& [path, item] : *items) out.push_back(path);
    }
    // The cases write their expected paths in ascending order, so the result is sorted to compare
    // without relying on the listing's own order.
    std::sort(out.begin(), out.end());
    return {out, log.text().find(R"("NoTraverse":true)") != std::string::npos};
  }

  FileOperationContext ctx_;
};

TEST_F(NamedListing, FilesSpreadOverFoldersAreLookedUpOneByOneAndTheOthersByTheirFolders) {
  struct Case {
    const char* what;
    std::vector<std::string> named;
    std::vector<std::string> found;
    bool each_file;
  };
  // Ten names in one folder expect a folder listing, six names over six folders a lookup each.
  // Names that are missing, or are folders, drop out of the result without failing the call.
  const std::vector<Case> cases = {
      {"one file in each folder",
       {name(0, 1), name(1, 2), name(2, 3), name(3, 4), name(4, 5), name(5, 6)},
       {name(0, 1), name(1, 2), name(2, 3), name(3, 4), name(4, 5), name(5, 6)},
       true},
      {"a whole folder",
       {name(2, 0), name(2, 1), name(2, 2), name(2, 3), name(2, 4), name(2, 5), name(2, 6),
        name(2, 7), name(2, 8), name(2, 9)},
       {name(2, 0), name(2, 1), name(2, 2), name(2, 3), name(2, 4), name(2, 5), name(2, 6),
        name(2, 7), name(2, 8), name(2, 9)},
       false},
      {"some not there", {name(0, 1), "d9/x.txt", "d1/none.txt"}, {name(0, 1)}, true},
      {"a name that is a folder now",
       {name(0, 1), "d1", name(3, 3)},
       {name(0, 1), name(3, 3)},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [found, each_file] = listed(c.named);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(each_file, c.each_file);
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
