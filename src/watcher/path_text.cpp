/*
 * Compares, splits and joins paths purely as text. `path_components` is the base: equality, the
 * relative path and the file name are built on its pieces, so doubled slashes and "." make no
 * difference to them. ".." is kept as an ordinary component and not resolved.
 */
#include "watcher/path_text.h"

#include <cstdint>

namespace quorvane::watcher {

// "//a/./b/" gives "a" and "b". The pieces are views into `path`, whose text has to outlive them.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t end = i;
    while (end < path.size() && path[end] != '/') ++end;
    if (end > i) {
      std::string_view part = path.substr(i, end - i);
      if (part != ".") out.push_back(part);
    }
    i = end;
  }
  return out;
}

namespace {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
  // Splitting drops the leading slash, so without the first test "/a" and "a" would be equal.
  return is_absolute(a) == is_absolute(b) && path_components(a) == path_components(b);
}

std::optional<std::string> relative_below(std::string_view path, std::string_view base) {
  if (is_absolute(path) != is_absolute(base)) return std::nullopt;
  const auto p = path_components(path);
  const auto b = path_components(base);
  // A path shorter than the base cannot lie below it, and the check keeps `p[i]` in range in the
  // loop that follows.
  if (p.size() < b.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return std::nullopt;
  }
  std::string rel;
  for (std::size_t i = b.size(); i < p.size(); ++i) {
    if (!rel.empty()) rel += '/';
    rel += p[i];
  }
  return rel;
}

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  path = trim_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // The slash is kept in the cut so that the root survives the trim: "/a" is cut to "/" and stays,
  // while "/a/b" is cut to "/a/" and becomes "/a".
  std::string_view parent = trim_trailing_slashes(path.substr(0, slash + 1));
  return std::string(parent);
}

std::string_view file_name(std::string_view path) {
  const auto parts = path_components(path);
  if (parts.empty() || parts.back() == "..") return {};
  return parts.back();
}

// Decodes one sequence at a time; `len` stays 0 for anything invalid. Only one byte is then
// skipped, so a cut-off sequence yields a replacement per byte: E2 82 followed by "A" becomes two
// replacements and "A".
std::string lossy_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const auto is_cont = [&](std::size_t k) { return k < bytes.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < bytes.size()) {
    const std::uint8_t b = byte(i);
    std::size_t len = 0;
    if (b < 0x80) {
      len = 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
      // Lead bytes C0 and C1 are left out of the range, as they could only start overlong forms.
      len = is_cont(i + 1) ? 2 : 0;
    } else if (b >= 0xE0 && b <= 0xEF) {
      // No overlong forms (E0 A0..) and no surrogates (ED ..9F).
      const bool second_ok =
          i + 1 < bytes.size() && (b == 0xE0   ? byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF
                                   : b == 0xED ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x9F
                                               : is_cont(i + 1));
      len = second_ok && is_cont(i + 2) ? 3 : 0;
    } else if (b >= 0xF0 && b <= 0xF4) {
      // After F0 the second byte starts at 90 to exclude overlong forms; after F4 it ends at 8F,
      // which caps the value at U+10FFFF.
      const bool second_ok =
          i + 1 < bytes.size() && (b == 0xF0   ? byte(i + 1) >= 0x90 && byte(i + 1) <= 0xBF
                                   : b == 0xF4 ? byte(i + 1) >= 0x80 && byte(i + 1) <= 0x8F
                                               : is_cont(i + 1));
      len = second_ok && is_cont(i + 2) && is_cont(i + 3) ? 4 : 0;
    }
    if (len == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace quorvane::watcher
