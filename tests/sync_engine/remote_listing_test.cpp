// The remote listing the diff reads, against a real rclone worker: the lean
// request (no MIME types, a hash only when one is asked for) gives the same
// records as a full listing decoded as one document.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "engine_test_util.h"
#include "sidecar/log_capture.h"
#include "sync_engine/remote_listing.h"

namespace quorvane::sync_engine::testing {
namespace {

using nlohmann::json;

class RemoteListing : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    const fs::path tree = remote_root_ / "tree";
    for (const char* name :
         {"top.txt", "a b/ünï cødé.txt", "a b/c/d/deep.bin", "quote\"s & amp;.txt",
          "back\\slash.txt", "emoji 😀/x", "%41 percent.txt"}) {
      write_file(tree / name, std::string("content of ") + name);
    }
    fs::create_directories(tree / "empty" / "nested");
  }

  // operations/list as it was asked before: every field rclone offers, the
  // answer decoded as a whole document.
  std::vector<sidecar::ListItem> full_listing(const std::optional<std::string>& hash) {
    json opt = {{"recurse", true}};
    if (hash) {
      opt["showHash"] = true;
      opt["hashTypes"] = {*hash};
    }
    auto answer =
        rclone_.call_json("operations/list", {{"fs", "a:"}, {"remote", "tree"}, {"opt", opt}});
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return {};
    auto items = sidecar::resp::list(*answer);
    EXPECT_TRUE(items) << items.error();
    return items ? *items : std::vector<sidecar::ListItem>{};
  }

  static std::vector<sidecar::ListItem> sorted(std::vector<sidecar::ListItem> items) {
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.path < b.path; });
    return items;
  }

  // The parameters of the first operations/list request in the client's log.
  static json list_request(const std::string& log) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(" operations/list params: ");
      if (at == std::string::npos) continue;
      return json::parse(line.substr(at + std::string_view(" operations/list params: ").size()));
    }
    ADD_FAILURE() << "no operations/list request in:\n" << log;
    return {};
  }
};

TEST_F(RemoteListing, LeanRequestGivesTheSameRecordsAsAFullListing) {
  for (const std::optional<std::string>& hash :
       {std::optional<std::string>(), std::optional<std::string>("md5"),
        std::optional<std::string>("quickxor")}) {
    SCOPED_TRACE(hash.value_or("no hash"));
    auto expected = full_listing(hash);
    ASSERT_FALSE(expected.empty());
    const bool has_mime = std::any_of(expected.begin(), expected.end(),
                                      [](const auto& i) { return !i.mime_type.empty(); });
    EXPECT_TRUE(has_mime) << "the full listing should carry MIME types";
    for (auto& item : expected) item.mime_type.clear();
    if (hash) {
      for (const auto& item : expected) {
        if (!item.is_dir) EXPECT_EQ(item.hashes.count(*hash), 1u) << item.path;
      }
    }

    json request;
    std::vector<sidecar::ListItem> listed;
    {
      sidecar::testing::LogCapture log("rclone_rc=debug,warn");
      auto r = rc_->list_recursive("a:", "tree", std::nullopt, hash);
      ASSERT_TRUE(r) << r.error();
      listed = std::move(r).value();
      request = list_request(log.text());
    }
    EXPECT_EQ(sorted(listed), sorted(expected));

    const json& opt = request.at("opt");
    EXPECT_EQ(opt.at("recurse"), true);
    EXPECT_EQ(opt.at("noMimeType"), true);
    EXPECT_EQ(opt.value("showHash", false), hash.has_value());
    if (hash) {
      EXPECT_EQ(opt.at("hashTypes"), json::array({*hash}));
    } else {
      EXPECT_FALSE(opt.contains("hashTypes"));
    }
  }
}

TEST_F(RemoteListing, MissingFolderAndFailingListingKeepTheirErrors) {
  for (const std::optional<std::string>& hash :
       {std::optional<std::string>(), std::optional<std::string>("md5")}) {
    SCOPED_TRACE(hash.value_or("no hash"));
    auto missing = differ::list_remote(*rc_, "a:", "no-such-folder", "", std::nullopt, hash);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->empty());
    auto broken = rc_->list_recursive("nosuchremote:", "", std::nullopt, hash);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), sidecar::RcError::Kind::Api);
    EXPECT_NE(broken.error().text().find("didn't find section in config file"), std::string::npos)
        << broken.error();
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
