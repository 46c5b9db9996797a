/*
 * Turns the text of a glob into alternatives whose only wildcard of variable length is the star,
 * and tests paths against them. Compiling expands braces on the raw bytes, decodes each expansion
 * and cuts it into pieces, flattens these into token sequences, and splits each sequence around
 * its first and last star; a failure in one of the first three stages rejects the whole glob.
 * Patterns and paths go through the same UTF-8 decoder, so invalid bytes compare alike on both
 * sides. A set merges the alternatives of its globs without duplicates and files each one by an
 * end character, which spares a path most of the tests.
 */
#include "sync_engine/ignore_glob.h"

#include <algorithm>
#include <set>
#include <utility>

namespace quorvane::sync_engine {
namespace glob_detail {

bool Token::matches(char32_t c) const {
  switch (kind) {
    case Kind::Literal:
      return c == ch;
    case Kind::Any:
    case Kind::Star:
      return true;
    case Kind::Class: {
      bool in = false;
      for (const auto& [lo, hi] : ranges) {
        if (c >= lo && c <= hi) {
          in = true;
          break;
        }
      }
      // For [!a-c], 'b' lies in a range and true != true gives false, while 'x' gives true.
      return in != negated;
    }
  }
  return false;
}

namespace {

// Compares one token with one character each, so it fits only parts without stars. There is no
// bounds check: callers first make sure that at + tokens.size() stays within the text.
bool same_at(const std::vector<Token>& tokens, std::u32string_view text, std::size_t at) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (!tokens[i].matches(text[at + i])) return false;
  }
  return true;
}

}  // namespace

bool Alternative::matches(const Subject& subject) const {
  const std::u32string_view text = subject.chars;
  if (middle.empty()) return text.size() == head.size() && same_at(head, text, 0);
  // Head and tail may not share characters: `a*a` needs two, so "a" fails here. This also keeps
  // the subtraction below from wrapping.
  if (text.size() < head.size() + tail.size()) return false;
  if (!same_at(head, text, 0) || !same_at(tail, text, text.size() - tail.size())) return false;
  // A match needs these bytes somewhere; looking for them is far cheaper than
  // the walk, and most paths fail here.
  if (!required.empty() && subject.bytes.find(required) == std::string_view::npos) return false;

  // The classic walk: on a mismatch, let the last star swallow one more
  // character and retry from just after it. Earlier stars never need to be
  // revisited because a star matches anything.
  const std::size_t end = text.size() - tail.size();
  const std::size_t m = middle.size();
  std::size_t p = 0, t = head.size();
  std::size_t star_p = m, star_t = 0;
  while (t < end) {
    // Stars must be tested for first: Token::matches is true for them too, and the next branch
    // would make a star take exactly one character. Here it starts by taking none.
    if (p < m && middle[p].kind == Token::Kind::Star) {
      star_p = p++;
      star_t = t;
    } else if (p < m && middle[p].matches(text[t])) {
      ++p;
      ++t;
    } else if (star_p != m) {
      // With the middle `*ab*` and the text "aab", the b fails at index 1, so star_t goes from 0
      // to 1, the a is tried again there, and the walk reaches the end.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < m && middle[p].kind == Token::Kind::Star) ++p;
  return p == m;
}

void decode_utf8(std::string_view s, std::u32string& out) {
  out.clear();
  out.reserve(s.size());
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = byte(i);
    char32_t cp = 0;
    std::size_t len = 0;
    if (b < 0x80) {
      cp = b, len = 1;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. The lead bytes C0 and C1 are left out because they
      // could only encode ASCII in overlong form.
      cp = ((b & 0x1Fu) << 6) | (byte(i + 1) & 0x3Fu), len = 2;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((b & 0x0Fu) << 12) | ((byte(i + 1) & 0x3Fu) << 6) | (byte(i + 2) & 0x3Fu);
      // Rejects overlong forms and surrogates. The latter keeps U+DC80..U+DCFF free, so no valid
      // input can be mistaken for the unit of an invalid byte.
      len = (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ? 3 : 0;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((b & 0x07u) << 18) | ((byte(i + 1) & 0x3Fu) << 12) | ((byte(i + 2) & 0x3Fu) << 6) |
           (byte(i + 3) & 0x3Fu);
      len = (cp >= 0x10000 && cp <= 0x10FFFF) ? 4 : 0;
    }
    if (len == 0) {
      // Only this byte is given up and decoding resumes at the next: E2 82 before an "a" gives
      // U+DCE2, U+DC82 and then "a".
      out.push_back(static_cast<char32_t>(0xDC00 + b));
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
}

void append_utf8(char32_t c, std::string& out) {
  if (c >= 0xDC80 && c <= 0xDCFF) {  // a byte that was not valid UTF-8
    out.push_back(static_cast<char>(c - 0xDC00));
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  decode_utf8(text, out);
  return out;
}

}  // namespace glob_detail

namespace {

using glob_detail::Alternative;
using glob_detail::Token;

// ---- Stage 1: braces ----------------------------------------------------

// Index just past the "]" that closes the class opened at `open`, or npos.
// A "]" right after "[" (or after "[!" / "[^") is a member, not the end.
std::size_t class_end(std::string_view s, std::size_t open) {
  // In "[]a]" with `open` 0, j moves from 1 to 2, the search finds the "]" at 3 and the result is
  // 4. parse_class must keep the same rule, or the two stages would disagree about where a class
  // ends.
  std::size_t j = open + 1;
  if (j < s.size() && (s[j] == '!' || s[j] == '^')) ++j;
  if (j < s.size() && s[j] == ']') ++j;
  const std::size_t close = s.find(']', j);
  return close == std::string_view::npos ? close : close + 1;
}

// Recursive descent over one shared cursor, i_: sequence calls group at each "{", and group calls
// sequence for each alternative. The cursor is not rewound, so run is for a single call. Working
// on bytes is enough because no byte of a multi-byte UTF-8 character equals an ASCII delimiter.
class BraceExpander {
 public:
  explicit BraceExpander(std::string_view s) : s_(s) {}

  std::optional<std::vector<std::string>> run() {
    auto out = sequence(false);
    if (!out || i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  // Reads up to the end (top level) or up to an unconsumed "," / "}" (inside
  // a group) and returns every expansion of what it read.
  std::optional<std::vector<std::string>> sequence(bool in_group) {
    std::vector<std::string> results{std::string()};
    auto append = [&](std::string_view piece) {
      for (auto& r : results) r.append(piece);
    };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        if (i_ + 1 >= s_.size()) return std::nullopt;
        append(s_.substr(i_, 2));  // the escape is resolved by the tokenizer
        i_ += 2;
      } else if (c == '[') {
        const std::size_t end = class_end(s_, i_);
        if (end == std::string_view::npos) return std::nullopt;
        append(s_.substr(i_, end - i_));
        i_ = end;
      } else if (c == '{') {
        ++i_;
        auto alts = group();
        if (!alts) return std::nullopt;
        // Checked before the product is built. Both factors are at most 1024 here, so the
        // multiplication cannot overflow.
        if (results.size() * alts->size() > kMaxGlobAlternatives) return std::nullopt;
        std::vector<std::string> next;
        next.reserve(results.size() * alts->size());
        // For "a{b,c}{d,e}" the list grows from a to ab, ac and then to abd, abe, acd, ace.
        for (const auto& r : results) {
          for (const auto& a : *alts) next.push_back(r + a);
        }
        results = std::move(next);
      } else if (c == '}' || c == ',') {
        if (in_group) return results;
        if (c == '}') return std::nullopt;  // a "}" that closes nothing
        append(",");
        ++i_;
      } else {
        append(s_.substr(i_, 1));
        ++i_;
      }
    }
    if (in_group) return std::nullopt;  // unclosed "{"
    return results;
  }

  // After "{": the alternatives up to the matching "}", which it consumes.
  std::optional<std::vector<std::string>> group() {
    std::vector<std::string> alts;
    while (true) {
      const std::size_t start = i_;
      auto seq = sequence(true);
      if (!seq || i_ >= s_.size()) return std::nullopt;
      if (i_ != start) {  // an empty alternative is dropped
        if (alts.size() + seq->size() > kMaxGlobAlternatives) return std::nullopt;
        for (auto& x : *seq) alts.push_back(std::move(x));
      }
      if (s_[i_++] == '}') break;
    }
    // "{}" and "{,}" leave one empty string, so "a{}b" gives "ab"; an empty list would make the
    // product empty and lose the text around the group.
    if (alts.empty()) alts.emplace_back();
    return alts;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- Stage 2: tokens with the three double-star forms -------------------

enum class PieceKind { Plain, RecursivePrefix, RecursiveSuffix, RecursiveMiddle };

struct Piece {
  PieceKind kind = PieceKind::Plain;
  Token token;
};

Token literal(char32_t c) {
  Token t;
  t.kind = Token::Kind::Literal;
  t.ch = c;
  return t;
}
Token of_kind(Token::Kind k) {
  Token t;
  t.kind = k;
  return t;
}
Piece plain(Token t) { return Piece{PieceKind::Plain, std::move(t)}; }
Piece special(PieceKind k) { return Piece{k, Token{}}; }

// Parses the class whose "[" is at s[i]; leaves i just past its "]".
std::optional<Token> parse_class(const std::u32string& s, std::size_t& i) {
  Token t;
  t.kind = Token::Kind::Class;
  ++i;
  if (i < s.size() && (s[i] == U'!' || s[i] == U'^')) {
    t.negated = true;
    ++i;
  }
  bool first = true, in_range = false;
  while (true) {
    if (i >= s.size()) return std::nullopt;
    const char32_t c = s[i++];
    // Tested before the end of a range, so in "[a-]" the bracket closes the class and the pending
    // "-" is added after the loop.
    if (c == U']' && !first) break;
    if (c == U'-' && !first && !in_range) {
      in_range = true;
    } else if (in_range) {
      // The start was stored as a one-character range and is now widened: "a-z" goes from (a,a) to
      // (a,z). A "-" opens a range only after a first member, so back() exists.
      auto& r = t.ranges.back();
      if (c < r.first) return std::nullopt;  // reversed range
      r.second = c;
      in_range = false;
    } else {
      t.ranges.emplace_back(c, c);
    }
    first = false;
  }
  if (in_range) t.ranges.emplace_back(U'-', U'-');  // a trailing "-" is a member
  return t;
}

std::optional<std::vector<Piece>> tokenize(const std::u32string& s) {
  std::vector<Piece> pieces;
  char32_t prev = 0;  // the character consumed last; 0 before the first
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = s[i];
    if (c == U'?') {
      pieces.push_back(plain(of_kind(Token::Kind::Any)));
      prev = c, ++i;
    } else if (c == U'[') {
      auto cls = parse_class(s, i);
      if (!cls) return std::nullopt;
      pieces.push_back(plain(std::move(*cls)));
      prev = U']';
    } else if (c == U'\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      pieces.push_back(plain(literal(s[i + 1])));
      prev = s[i + 1], i += 2;
    } else if (c != U'*') {
      pieces.push_back(plain(literal(c)));
      prev = c, ++i;
    } else if (i + 1 >= s.size() || s[i + 1] != U'*') {
      pieces.push_back(plain(of_kind(Token::Kind::Star)));
      prev = c, ++i;
    } else {
      const char32_t before = prev;
      i += 2;
      prev = U'*';
      const bool at_end = i >= s.size();
      const bool slash_next = !at_end && s[i] == U'/';
      if (pieces.empty()) {
        if (at_end || slash_next) {
          pieces.push_back(special(PieceKind::RecursivePrefix));
          if (slash_next) prev = U'/', ++i;
        } else {
          pieces.push_back(plain(of_kind(Token::Kind::Star)));
        }
        continue;
      }
      if (before != U'/' || !(at_end || slash_next)) {
        pieces.push_back(plain(of_kind(Token::Kind::Star)));
        continue;
      }
      if (slash_next) prev = U'/', ++i;
      // The "/" before the double star becomes part of the recursive form.
      const PieceKind last = pieces.back().kind;
      pieces.pop_back();
      if (last == PieceKind::RecursivePrefix || last == PieceKind::RecursiveSuffix) {
        pieces.push_back(special(last));
      } else {
        pieces.push_back(special(at_end ? PieceKind::RecursiveSuffix : PieceKind::RecursiveMiddle));
      }
    }
  }
  return pieces;
}

// ---- Stage 3: plain alternatives ----------------------------------------

void push_token(std::vector<Token>& seq, const Token& t) {
  // Neighbouring stars match the same texts as one, so merging them shortens the walk and gives
  // equal alternatives equal keys.
  if (t.kind == Token::Kind::Star && !seq.empty() && seq.back().kind == Token::Kind::Star) return;
  seq.push_back(t);
}

std::optional<std::vector<std::vector<Token>>> flatten(const std::vector<Piece>& pieces) {
  const Token star = of_kind(Token::Kind::Star);
  const Token slash = literal(U'/');
  // A glob that is nothing but a leading double star matches everything.
  if (pieces.size() == 1 && pieces[0].kind == PieceKind::RecursivePrefix) {
    return std::vector<std::vector<Token>>{{star}};
  }
  std::vector<std::vector<Token>> alts(1);
  auto fork = [&](const std::vector<Token>& a, const std::vector<Token>& b) {
    std::vector<std::vector<Token>> next;
    next.reserve(alts.size() * 2);
    for (const auto& alt : alts) {
      for (const auto* add : {&a, &b}) {
        auto copy = alt;
        for (const auto& t : *add) push_token(copy, t);
        next.push_back(std::move(copy));
      }
    }
    alts = std::move(next);
  };
  for (const auto& p : pieces) {
    switch (p.kind) {
      case PieceKind::Plain:
        for (auto& alt : alts) push_token(alt, p.token);
        break;
      case PieceKind::RecursiveSuffix:  // "/" then anything
        for (auto& alt : alts) push_token(alt, slash), push_token(alt, star);
        break;
      case PieceKind::RecursivePrefix:  // nothing, or anything ending in "/"
        fork({}, {star, slash});
        break;
      case PieceKind::RecursiveMiddle:  // "/", or "/" anything "/"
        fork({slash}, {slash, star, slash});
        break;
    }
    // Checked after each piece because a fork doubles the list: ten middle forms give 1024 and
    // pass, an eleventh gives 2048 and is refused.
    if (alts.size() > kMaxGlobAlternatives) return std::nullopt;
  }
  return alts;
}

Alternative split(std::vector<Token> seq) {
  Alternative a;
  const auto is_star = [](const Token& t) { return t.kind == Token::Kind::Star; };
  const auto first = std::find_if(seq.begin(), seq.end(), is_star);
  if (first == seq.end()) {
    a.head = std::move(seq);
    return a;
  }
  // base() of the reverse iterator points just past the last star, so for `a*b` the middle is that
  // star alone.
  const auto last = std::find_if(seq.rbegin(), seq.rend(), is_star).base();  // one past
  a.head.assign(seq.begin(), first);
  a.middle.assign(first, last);
  a.tail.assign(last, seq.end());
  std::string run;
  for (const auto& t : a.middle) {
    if (t.kind == Token::Kind::Literal) {
      glob_detail::append_utf8(t.ch, run);
      // The strict comparison keeps the first of equally long runs. In `*ab?c*` the run restarts
      // after the `?`, so `required` is "ab".
      if (run.size() > a.required.size()) a.required = run;
    } else {
      run.clear();
    }
  }
  return a;
}

// A text that identifies an alternative, for removing duplicates.
std::u32string key_of(const Alternative& a) {
  std::u32string k;
  for (const auto* part : {&a.head, &a.middle, &a.tail}) {
    for (const auto& t : *part) {
      k.push_back(static_cast<char32_t>(t.kind) + U'0');
      if (t.kind == Token::Kind::Literal) k.push_back(t.ch);
      if (t.kind == Token::Kind::Class) {
        k.push_back(t.negated ? U'!' : U'=');
        k.push_back(static_cast<char32_t>(t.ranges.size()));
        for (const auto& [lo, hi] : t.ranges) k.push_back(lo), k.push_back(hi);
      }
    }
    k.push_back(U'|');
  }
  return k;
}

}  // namespace

std::optional<Glob> Glob::compile(std::string_view text) {
  auto expanded = BraceExpander(text).run();
  if (!expanded) return std::nullopt;
  Glob g;
  g.text_ = std::string(text);
  std::set<std::u32string> seen;
  for (const auto& e : *expanded) {
    auto pieces = tokenize(glob_detail::decode_utf8(e));
    if (!pieces) return std::nullopt;
    auto alts = flatten(*pieces);
    if (!alts) return std::nullopt;
    for (auto& seq : *alts) {
      Alternative a = split(std::move(seq));
      if (seen.insert(key_of(a)).second) g.alternatives_.push_back(std::move(a));
    }
    // flatten limits a single expansion; this limits their sum over the whole glob, with
    // duplicates already gone.
    if (g.alternatives_.size() > kMaxGlobAlternatives) return std::nullopt;
  }
  return g;
}

bool Glob::is_match(std::string_view text) const {
  const auto decoded = glob_detail::decode_utf8(text);
  const glob_detail::Subject subject{decoded, text};
  return std::any_of(alternatives_.begin(), alternatives_.end(),
                     [&](const Alternative& a) { return a.matches(subject); });
}

// Files each distinct alternative once: under its last character if that is a literal, else under
// its first, else as unanchored. The lists hold positions in alternatives_, and required_bytes_
// runs parallel to it, so its order must not change afterwards.
GlobSet::GlobSet(const std::vector<Glob>& globs) : glob_count_(globs.size()) {
  std::set<std::u32string> seen;
  for (const auto& g : globs) {
    for (const auto& a : g.alternatives()) {
      if (seen.insert(key_of(a)).second) alternatives_.push_back(a);
    }
  }
  required_bytes_.assign(alternatives_.size(), ByteSet{});
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    const Alternative& a = alternatives_[i];
    for (const unsigned char b : a.required)
      required_bytes_[i][b / 64] |= std::uint64_t{1} << (b % 64);
    // Without a star the head is the whole text.
    const std::vector<glob_detail::Token>& end = a.middle.empty() ? a.head : a.tail;
    // `*.tmp` goes under "p" and `build*` under "b", while `*cache*` has neither end fixed. The
    // empty glob is unanchored too.
    if (!end.empty() && end.back().kind == glob_detail::Token::Kind::Literal) {
      by_last_[end.back().ch].push_back(i);
    } else if (!a.head.empty() && a.head.front().kind == glob_detail::Token::Kind::Literal) {
      by_first_[a.head.front().ch].push_back(i);
    } else {
      unanchored_.push_back(i);
    }
  }
}

// `chars` must be the decoded form of `bytes`: the byte filter and the run search use one, the
// token tests the other.
bool GlobSet::is_match(const glob_detail::Subject& text) const {
  ByteSet present{};
  for (const unsigned char b : text.bytes) present[b / 64] |= std::uint64_t{1} << (b % 64);
  const auto may_match = [&](std::size_t i) {
    const ByteSet& need = required_bytes_[i];
    for (std::size_t w = 0; w < need.size(); ++w) {
      // A needed byte value is absent. Passing says nothing about order, so matches still decides;
      // an alternative without a required run needs no byte and passes.
      if ((need[w] & ~present[w]) != 0) return false;
    }
    return true;
  };
  const auto any_of = [&](const std::vector<std::size_t>& indices) {
    return std::any_of(indices.begin(), indices.end(), [&](std::size_t i) {
      return may_match(i) && alternatives_[i].matches(text);
    });
  };
  // Must come before the empty check, since `*` and the empty glob match an empty text.
  if (any_of(unanchored_)) return true;
  // An anchored alternative needs at least the character it is filed under.
  if (text.chars.empty()) return false;
  if (const auto it = by_last_.find(text.chars.back()); it != by_last_.end() && any_of(it->second))
    return true;
  const auto it = by_first_.find(text.chars.front());
  return it != by_first_.end() && any_of(it->second);
}

bool GlobSet::is_match(std::string_view text) const {
  const auto decoded = glob_detail::decode_utf8(text);
  return is_match(glob_detail::Subject{decoded, text});
}

}  // namespace quorvane::sync_engine
