/*
 * Formats accounts and sync pairs as plain-text tables. Both table functions follow one path: row
 * pads each column but the last with pad_to_width and joins them with a separator, first for the
 * header and then for each record. Widths count code points while path shortening counts bytes,
 * and both rely on the same test for UTF-8 continuation bytes.
 */
#include "cli/tables.h"

#include <array>

namespace quorvane::cli {
namespace {

constexpr std::string_view kSeparator = " | ";
constexpr std::size_t kAccountRuleWidth = 80;
constexpr std::size_t kPairRuleWidth = 110;
constexpr std::size_t kIdWidth = 40;
constexpr std::size_t kNameWidth = 20;
constexpr std::size_t kActiveWidth = 10;

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, so masking with 0xC0 leaves 0x80 for
// them alone.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t count_characters(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if (!is_continuation_byte(c)) ++n;
  }
  return n;
}

// Padded columns, then the last one as it is.
template <std::size_t N>
std::string row(const std::array<std::string_view, N>& values,
                const std::array<std::size_t, N - 1>& widths) {
  std::string line;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    line += pad_to_width(values[i], widths[i]);
    line += kSeparator;
  }
  line += values[N - 1];
  line += '\n';
  return line;
}

}  // namespace

std::string shorten_local_path(std::string_view path) {
  if (path.size() <= kShortPathMaxBytes) return std::string(path);
  // A path of 31 bytes starts at byte 4, giving three dots and 27 bytes. If that byte is inside a
  // character, the start moves forward, so the result can be shorter than 30 bytes but never
  // longer.
  std::size_t start = path.size() - kShortPathTailBytes;
  while (start < path.size() && is_continuation_byte(path[start])) ++start;
  return "..." + std::string(path.substr(start));
}

std::string pad_to_width(std::string_view value, std::size_t width) {
  std::string out(value);
  const std::size_t chars = count_characters(value);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string account_table(const std::vector<db::Account>& accounts) {
  constexpr std::array<std::size_t, 2> kWidths = {kIdWidth, kNameWidth};
  std::string text = row<3>({"ID", "Name", "Type"}, kWidths);
  text.append(kAccountRuleWidth, '-');
  text += '\n';
  for (const auto& a : accounts) text += row<3>({a.id, a.name, a.provider}, kWidths);
  return text;
}

std::string pair_table(const std::vector<db::SyncPair>& pairs) {
  constexpr std::array<std::size_t, 3> kWidths = {kIdWidth, kIdWidth, kActiveWidth};
  std::string text = row<4>({"Pair ID", "Account ID", "Active", "Local Path"}, kWidths);
  text.append(kPairRuleWidth, '-');
  text += '\n';
  for (const auto& p : pairs) {
    const std::string shortened = shorten_local_path(p.local_path);
    text += row<4>({p.id, p.account_id, p.is_active ? "true" : "false", shortened}, kWidths);
  }
  return text;
}

}  // namespace quorvane::cli
