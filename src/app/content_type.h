/*
 * Picks a content type in two stages, with a generic binary type as the last resort. The name's
 * extension is looked up in a fixed table, and only when that finds nothing are the leading bytes
 * compared with known signatures and then with markup openings. An empty view means "not
 * recognised" between the stages. Results point at string literals, so they outlive the arguments.
 */
#pragma once
// The content type of a front-end file, from its name and, for names that do
// not tell, from its first bytes. Header-only: the asset table generator runs
// it at build time and the tests run it directly.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::app {

inline constexpr std::string_view kFallbackContentType = "application/octet-stream";

namespace content_type_detail {

inline std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
  // above 0x7F can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

inline std::string_view by_extension(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"woff2", "font/woff2"},
      {"woff", "font/woff"},        {"ttf", "font/ttf"},
      {"otf", "font/otf"},          {"eot", "application/vnd.ms-fontobject"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
  }};
  // Folders are cut off first so that a dot in a folder name is not taken for an extension. For
  // "v1.2/app.min.JS" the base is "app.min.JS" and the extension becomes "js".
  const auto slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const auto dot = base.find_last_of('.');
  // A leading dot marks a hidden file, so ".json" has no extension here.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string ext = lower(base.substr(dot + 1));
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return {};
}

inline std::string_view by_content(std::string_view head) {
  // substr clamps to the end, so a head shorter than the signature compares unequal without
  // reading past it.
  auto starts = [&](std::string_view magic) { return head.substr(0, magic.size()) == magic; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("wOF2")) return "font/woff2";
  if (starts("wOFF")) return "font/woff";
  // The length is explicit because the signature begins with a zero byte; measured as a C string
  // it would be empty and match every input.
  if (starts(std::string_view("\0asm", 4))) return "application/wasm";
  const auto first = head.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // Only 256 bytes from the first non-blank one are examined, so after an XML declaration the svg
  // tag must appear within them.
  const std::string text = lower(head.substr(first, 256));
  if (text.starts_with("<!doctype html") || text.starts_with("<html")) return "text/html";
  if (text.starts_with("<svg") ||
      (text.starts_with("<?xml") && text.find("<svg") != std::string::npos)) {
    return "image/svg+xml";
  }
  return {};
}

}  // namespace content_type_detail

// `name` is the file's path or name; `head` its first bytes (a few hundred are
// enough).
inline std::string_view content_type_for(std::string_view name, std::string_view head) {
  if (auto type = content_type_detail::by_extension(name); !type.empty()) return type;
  if (auto type = content_type_detail::by_content(head); !type.empty()) return type;
  return kFallbackContentType;
}

}  // namespace quorvane::app
