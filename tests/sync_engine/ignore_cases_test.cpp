// The ignore case table shared with the web page's matcher
// (web/contract/matching/ignore_cases.json): the folder tree marks a path as
// ignored exactly when a scan leaves it out.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "sync_engine/ignore.h"

namespace quorvane::sync_engine {
namespace {

nlohmann::json load_table() {
  std::ifstream in(std::string(QUORVANE_SOURCE_DIR) + "/web/contract/matching/ignore_cases.json");
  std::stringstream text;
  text << in.rdbuf();
  return nlohmann::json::parse(text.str());
}

TEST(IgnoreCaseTable, NativeMatcherAgreesWithEveryCase) {
  const auto table = load_table();
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    const std::string name = c.at("name");
    const bool enabled = c.at("enabled");
    const std::string patterns = c.at("patterns");
    // Read through the preference loader: a blank text is the built-in list.
    const auto matcher =
        load_ignore_settings([&](std::string_view key) -> std::optional<std::string> {
          if (key == kIgnoreEnabledKey) return enabled ? "true" : "false";
          if (key == kIgnorePatternsKey) return patterns;
          return std::nullopt;
        });
    for (const auto& p : c.at("ignored")) {
      EXPECT_TRUE(matcher.is_ignored(p.get<std::string>())) << name << ": " << p;
    }
    for (const auto& p : c.at("kept")) {
      EXPECT_FALSE(matcher.is_ignored(p.get<std::string>())) << name << ": " << p;
    }
  }
}

}  // namespace
}  // namespace quorvane::sync_engine
