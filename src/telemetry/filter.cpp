/*
 * Parses a comma-separated filter text into a default level and a list of target directives, then
 * answers which level applies to a target. parse keeps the directives in text order, and level_for
 * relies on that order to settle ties. max_level gives the upper bound over the default and the
 * directives, so a caller can reject a record without matching its target.
 */
#include "telemetry/filter.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace quorvane::telemetry {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<Level> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// The match must end at a "::" boundary: "a::b" covers "a::b" and "a::b::c", but not "a::bc".
bool covers(std::string_view prefix, std::string_view target) {
  if (target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

LevelFilter LevelFilter::parse(std::string_view text) {
  LevelFilter f;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto lvl = parse_level(part)) {
        // A later bare level overwrites an earlier one, so "info,warn" leaves Warn as the default.
        f.default_ = *lvl;
      } else {
        // A bare target name turns everything on for it.
        f.directives_.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    const auto target = trim(part.substr(0, eq));
    // A directive with an unknown level or an empty target is dropped, and parsing goes on with
    // the next part.
    if (auto lvl = parse_level(trim(part.substr(eq + 1))); lvl && !target.empty()) {
      f.directives_.push_back({std::string(target), *lvl});
    }
  }
  return f;
}

Level LevelFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // With >=, the later of two equally long matches wins: "a=info,a=debug" gives Debug for "a".
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best ? best->level : default_;
}

Level LevelFilter::max_level() const {
  Level m = default_;
  // Works because the Level values grow with verbosity, from Off at 0 to Trace at 5.
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

}  // namespace quorvane::telemetry
