/*
 * Turns file changes into JSON with a fixed key order, and checks or escapes raw path bytes.
 * is_valid_utf8 and printable_path both step through the text with utf8_sequence_length: the first
 * stops at the first bad byte, the second writes it as an escape and goes on.
 */
#include "sync_engine/diff_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace quorvane::sync_engine {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only; later bytes take the full 0x80 to 0xBF. E0 80 80
  // fails because 0x80 is below 0xA0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c == 0xE0) {
    len = 3;
    lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    len = 3;
  } else if (c == 0xED) {
    len = 3;
    hi = 0x9F;
  } else if (c == 0xF0) {
    len = 4;
    lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    len = 4;
  } else if (c == 0xF4) {
    len = 4;
    hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, since a sequence cut off at the end of the text would be
  // read past its end.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FileChange& change) {
  j = nlohmann::ordered_json::object();
  j["relativePath"] = change.relative_path;
  // An absent source path leaves its key out, while an absent time or hash is written as null.
  if (change.source_path) j["sourcePath"] = *change.source_path;
  j["size"] = change.size;
  j["modTime"] = change.mod_time ? nlohmann::ordered_json(*change.mod_time) : nullptr;
  j["hash"] = change.hash ? nlohmann::ordered_json(*change.hash) : nullptr;
  j["direction"] = change.direction;
}

nlohmann::ordered_json to_json_value(const std::vector<FileChange>& changes) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : changes) {
    nlohmann::ordered_json j;
    to_json(j, c);
    out.push_back(std::move(j));
  }
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string printable_path(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t n = utf8_sequence_length(raw, i);
    const auto byte = static_cast<unsigned char>(raw[i]);
    // Control characters too: a line break in a name would split the line
    // that shows it.
    if (n == 0 || byte < 0x20 || byte == 0x7F) {
      // Only one byte is consumed, so a valid character right after a bad byte survives. The bytes
      // 61 0A 62 become a\x0Ab.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(raw[i]));
      ++i;
      continue;
    }
    out.append(raw.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace quorvane::sync_engine
