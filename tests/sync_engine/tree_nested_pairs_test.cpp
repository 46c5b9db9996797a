// The nested pairs the folder tree makes (web/contract/matching/
// nested_pairs.json), previewed against a real rclone worker: a folder left
// out of its pair is synced by nobody, a folder with its own active pair is
// synced by that pair only.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "engine_test_util.h"

namespace quorvane::sync_engine::testing {
namespace {

nlohmann::json load_fixture() {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/web/contract/matching/nested_pairs.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

class TreeNestedPairs : public EngineTest {};

TEST_F(TreeNestedPairs, EachFileIsPlannedByTheDeepestActivePairOnly) {
  const auto fixture = load_fixture();
  const std::string local_root = fixture.at("localRoot");
  const auto local_of = [&](const std::string& path) {
    // The fixture's local root stands for this test's local folder.
    return local_.path() / path.substr(local_root.size() + 1);
  };

  std::map<std::string, std::string> id_of_cloud;
  int n = 0;
  for (const auto& p : fixture.at("pairs")) {
    const std::string cloud = p.at("cloud");
    auto pair = make_pair("pair" + std::to_string(n++), local_of(p.at("local")), "a:" + cloud);
    pair.is_active = p.at("isActive");
    fs::create_directories(pair.local_path);
    add_pair(pair);
    id_of_cloud[cloud] = pair.id;
  }
  for (const auto& f : fixture.at("files").at("remote")) {
    write_file(remote_root_ / f.get<std::string>(), "cloud");
  }
  for (const auto& f : fixture.at("files").at("local")) {
    write_file(local_.path() / f.get<std::string>(), "local");
  }

  std::map<std::string, std::set<std::string>> planned_by;  // cloud path -> pair clouds
  for (const auto& p : fixture.at("pairs")) {
    if (!p.at("isActive").get<bool>()) continue;
    const std::string cloud = p.at("cloud");
    auto result = preview(id_of_cloud.at(cloud));
    ASSERT_TRUE(result) << cloud << ": " << result.error();
    EXPECT_TRUE(result->updates.empty() && result->deletes.empty() && result->conflicts.empty())
        << cloud;
    for (const auto& c : result->creates) planned_by[cloud + "/" + c.relative_path].insert(cloud);
  }

  for (const auto& [file, expected] : fixture.at("syncedBy").items()) {
    std::set<std::string> want;
    if (!expected.is_null()) want.insert(expected.get<std::string>());
    EXPECT_EQ(planned_by[file], want) << file;
  }
}

}  // namespace
}  // namespace quorvane::sync_engine::testing
