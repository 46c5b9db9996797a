#pragma once
// The level filter: "info", "quorvane_lib::db=debug,warn" and similar. A
// directive without "=" sets the default; with one it sets the level of a
// target and everything below it ("a::b" covers "a::b::c"); the longest
// matching target wins. Unknown words are ignored.

#include <string>
#include <string_view>
#include <vector>

#include "telemetry/log.h"

namespace quorvane::telemetry {

class LevelFilter {
 public:
  static LevelFilter parse(std::string_view text);

  [[nodiscard]] Level level_for(std::string_view target) const;
  // The most verbose level any target can reach: a cheap first check.
  [[nodiscard]] Level max_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_ = Level::Info;
  std::vector<Directive> directives_;
};

[[nodiscard]] std::string_view level_name(Level level);

}  // namespace quorvane::telemetry
