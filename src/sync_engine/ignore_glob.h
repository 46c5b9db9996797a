#pragma once
// The glob dialect of the ignore rules, compiled by our own small matcher.
//
// Dialect: case-sensitive; `*` matches any run of characters including "/",
// `?` any one character including "/", `[...]` a class (negated by a leading
// "!" or "^", ranges "a-z", a "]" or "-" first and a "-" last are literal)
// that may also match "/"; `{a,b}` alternatives (empty ones dropped, nesting
// allowed); "\" escapes the next character. A double star stands for whole
// path segments: a leading "**/" matches any folder prefix (the empty one
// included), a trailing "/**" matches "/" and everything below, "/**/"
// matches "/" or "/" + any folders + "/", and anywhere else it is a plain
// `*`. A glob matches the whole text, never a part of it.
//
// Compiling expands braces and the double-star forms into plain alternatives
// made only of literals, `?`, classes and `*`. Matching each alternative is
// the classic iterative wildcard walk (one remembered star): O(text x glob)
// at worst and never exponential, whatever the user writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvane::sync_engine {

// A glob whose braces and double stars expand to more alternatives than this
// does not compile: the expansion is exponential in the number of groups.
inline constexpr std::size_t kMaxGlobAlternatives = 1024;

namespace glob_detail {

// One position of an expanded glob.
struct Token {
  enum class Kind { Literal, Any, Class, Star };
  Kind kind = Kind::Literal;
  char32_t ch = 0;                                    // Literal
  bool negated = false;                               // Class
  std::vector<std::pair<char32_t, char32_t>> ranges;  // Class, inclusive

  [[nodiscard]] bool matches(char32_t c) const;
  bool operator==(const Token&) const = default;
};

// A text to match, as characters and as the UTF-8 bytes they came from.
struct Subject {
  std::u32string_view chars;
  std::string_view bytes;
};

// An expanded glob: a fixed head, then (when it has stars) a middle that
// starts and ends with a star, then a fixed tail. The head and the tail are
// checked in place, and the longest literal run of the middle is looked for
// in the bytes, before the star walk runs on what lies between.
struct Alternative {
  std::vector<Token> head;
  std::vector<Token> middle;  // empty when the glob has no star
  std::vector<Token> tail;
  std::string required;  // UTF-8 of the middle's longest literal run

  [[nodiscard]] bool matches(const Subject& text) const;
};

// Code points of a UTF-8 text; a byte that does not start a valid sequence
// becomes one unit of its own in U+DC80..U+DCFF, so it matches only itself.
[[nodiscard]] std::u32string decode_utf8(std::string_view text);
void decode_utf8(std::string_view text, std::u32string& out);
// The inverse of decode_utf8: units of invalid bytes become those bytes again.
void append_utf8(char32_t c, std::string& out);

}  // namespace glob_detail

class Glob {
 public:
  // Nothing when the text is not a valid glob (an unclosed class or brace, a
  // stray "}", a reversed range, a dangling "\", too many alternatives).
  [[nodiscard]] static std::optional<Glob> compile(std::string_view text);

  [[nodiscard]] bool is_match(std::string_view text) const;
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const std::vector<glob_detail::Alternative>& alternatives() const {
    return alternatives_;
  }

 private:
  std::string text_;
  std::vector<glob_detail::Alternative> alternatives_;
};

// Many globs asked as one: does any of them match?
class GlobSet {
 public:
  GlobSet() = default;
  explicit GlobSet(const std::vector<Glob>& globs);

  [[nodiscard]] bool is_match(std::string_view text) const;
  [[nodiscard]] bool is_match(const glob_detail::Subject& text) const;
  // How many globs the set was built from.
  [[nodiscard]] std::size_t glob_count() const { return glob_count_; }
  // How many distinct alternatives are tried per match.
  [[nodiscard]] std::size_t alternative_count() const { return alternatives_.size(); }

 private:
  std::size_t glob_count_ = 0;
  std::vector<glob_detail::Alternative> alternatives_;
  // Every path of a tree is matched against hundreds of alternatives, and
  // most of them can only match a text that ends (or else starts) with one
  // given character: only those filed under the text's last and first
  // characters are tried, with the ones that have neither.
  std::unordered_map<char32_t, std::vector<std::size_t>> by_last_;
  std::unordered_map<char32_t, std::vector<std::size_t>> by_first_;
  std::vector<std::size_t> unanchored_;
  // Per alternative, the byte values of its required run: a text that lacks
  // one of them is passed over without a search.
  using ByteSet = std::array<std::uint64_t, 4>;
  std::vector<ByteSet> required_bytes_;
};

}  // namespace quorvane::sync_engine
