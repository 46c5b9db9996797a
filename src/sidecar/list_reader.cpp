#include "sidecar/list_reader.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/utf8.h"
#include "sidecar/http_text.h"

namespace quorvane::sidecar::list_reader {
namespace {

// About the shortest entry rclone writes:
// {"Path":"a","Name":"a","Size":0,"ModTime":"2006-01-02T15:04:05Z","IsDir":false},
constexpr std::size_t kShortestListEntry = 80;
// Every integer of this many digits fits an int64.
constexpr std::size_t kMaxSizeDigits = 18;

// The value of "ID" or "Id" as far as the record cares: absent and null count
// alike, and a value that is no string only matters when it is the one read.
enum class IdValue : std::uint8_t { Absent, String, Other };

class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool listing(std::vector<ListItem>& out) {
    if (!(literal('{') && key_is("list") && literal(':') && literal('['))) return false;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        ListItem& item = out.emplace_back();
        if (!entry(item)) return false;
        skip_ws();
        if (p_ >= end_) return false;
        const char c = *p_++;
        if (c == ']') break;
        if (c != ',') return false;
      }
    }
    if (!literal('}')) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool literal(char c) {
    skip_ws();
    if (p_ >= end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }

  // A key as written; one with an escape in it is left to the strict parser,
  // which alone can tell whether it repeats another.
  bool raw_key(std::string_view& key) {
    if (!literal('"')) return false;
    const char* start = p_;
    bool high = false;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      high = high || c >= 0x80;
      ++p_;
    }
    if (p_ >= end_) return false;
    key = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return !high || http_text::is_valid_utf8(key);
  }

  bool key_is(std::string_view expected) {
    std::string_view key;
    return raw_key(key) && key == expected;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(*p_++);
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  bool escape(std::string& out) {
    if (p_ >= end_) return false;
    switch (*p_++) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!(word("\\u") && hex4(low) && low >= 0xDC00 && low <= 0xDFFF)) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(out, cp);
    return true;
  }

  // The opening quote is already read.
  bool string_body(std::string& out) {
    out.clear();
    bool high = false;
    for (;;) {
      const char* start = p_;
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high = high || c >= 0x80;
        ++p_;
      }
      out.append(start, static_cast<std::size_t>(p_ - start));
      if (p_ >= end_) return false;
      const char c = *p_++;
      if (c == '"') break;
      if (c != '\\' || !escape(out)) return false;
    }
    return !high || http_text::is_valid_utf8(out);
  }

  bool string(std::string& out) { return literal('"') && string_body(out); }

  bool boolean(bool& out) {
    skip_ws();
    if (word("true")) {
      out = true;
      return true;
    }
    if (word("false")) {
      out = false;
      return true;
    }
    return false;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A JSON integer without fraction or exponent, as the strict decoder takes
  // for an i64.
  bool integer(std::int64_t& out) {
    skip_ws();
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    const auto digits = static_cast<std::size_t>(p_ - start);
    if (digits == 0 || digits > kMaxSizeDigits || (digits > 1 && *start == '0')) return false;
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    std::int64_t v = 0;
    for (const char* d = start; d < p_; ++d) v = v * 10 + (*d - '0');
    out = negative ? -v : v;
    return true;
  }

  // Any JSON number, checked and passed over.
  bool skip_number() {
    if (p_ < end_ && *p_ == '-') ++p_;
    const char* start = p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    if (p_ == start || (p_ - start > 1 && *start == '0')) return false;
    if (p_ < end_ && *p_ == '.') {
      const char* frac = ++p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == frac) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* exp = p_;
      while (p_ < end_ && is_digit(*p_)) ++p_;
      if (p_ == exp) return false;
    }
    return true;
  }

  // The value of a key the record does not read. Only a scalar is passed
  // over here; a nested value may repeat a key inside, which the strict
  // parser refuses.
  bool skip_scalar(IdValue* kind = nullptr) {
    skip_ws();
    if (p_ >= end_) return false;
    IdValue k = IdValue::Other;
    bool fine = false;
    if (*p_ == '"') {
      ++p_;
      fine = string_body(scratch_);
      k = IdValue::String;
    } else if (*p_ == 'n') {
      fine = word("null");
      k = IdValue::Absent;
    } else if (*p_ == 't' || *p_ == 'f') {
      fine = word("true") || word("false");
    } else {
      fine = skip_number();
    }
    if (kind != nullptr) *kind = k;
    return fine;
  }

  bool hashes(std::map<std::string, std::string>& out) {
    if (!literal('{')) return false;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      std::string_view key;
      std::string value;
      if (!(raw_key(key) && literal(':') && string(value))) return false;
      if (!out.emplace(std::string(key), std::move(value)).second) return false;
      skip_ws();
      if (p_ >= end_) return false;
      const char c = *p_++;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool entry(ListItem& item) {
    if (!literal('{')) return false;
    bool path = false, name = false, size = false, mime = false, mod = false, dir = false,
         hash = false;
    IdValue id_upper = IdValue::Absent, id_lower = IdValue::Absent;
    bool id_upper_seen = false, id_lower_seen = false;
    std::string id_lower_text;
    others_.clear();
    skip_ws();
    if (p_ < end_ && *p_ == '}') return false;  // the required keys are missing
    for (;;) {
      std::string_view key;
      if (!(raw_key(key) && literal(':'))) return false;
      bool fine = false;
      const auto once = [](bool& seen) { return !std::exchange(seen, true); };
      if (key == "Path") {
        fine = once(path) && string(item.path);
      } else if (key == "Name") {
        fine = once(name) && string(item.name);
      } else if (key == "Size") {
        fine = once(size) && integer(item.size);
      } else if (key == "MimeType") {
        fine = once(mime) && string(item.mime_type);
      } else if (key == "ModTime") {
        fine = once(mod) && string(item.mod_time);
      } else if (key == "IsDir") {
        fine = once(dir) && boolean(item.is_dir);
      } else if (key == "Hashes") {
        fine = once(hash) && hashes(item.hashes);
      } else if (key == "ID") {
        fine = once(id_upper_seen) && skip_scalar(&id_upper);
        if (fine && id_upper == IdValue::String) item.id = scratch_;
      } else if (key == "Id") {
        fine = once(id_lower_seen) && skip_scalar(&id_lower);
        if (fine && id_lower == IdValue::String) id_lower_text = scratch_;
      } else {
        fine = std::find(others_.begin(), others_.end(), key) == others_.end() && skip_scalar();
        others_.push_back(key);
      }
      if (!fine) return false;
      skip_ws();
      if (p_ >= end_) return false;
      const char c = *p_++;
      if (c == '}') break;
      if (c != ',') return false;
    }
    if (!(path && name && size && mod && dir)) return false;
    // "ID" is read when it holds a value; "Id" only when it does not.
    if (id_upper == IdValue::Other) return false;
    if (id_upper == IdValue::Absent) {
      if (id_lower == IdValue::Other) return false;
      if (id_lower == IdValue::String) item.id = std::move(id_lower_text);
    }
    return true;
  }

  const char* p_;
  const char* end_;
  std::string scratch_;
  std::vector<std::string_view> others_;
};

}  // namespace

bool read_listing(std::string_view body, std::vector<ListItem>& out) {
  out.clear();
  // Room for as many entries as the answer can hold, so the records are
  // placed once instead of moved at every growth of the list; room never
  // used is never touched. Room that cannot be had is grown into.
  try {
    out.reserve(body.size() / kShortestListEntry);
  } catch (const std::exception&) {
  }
  bool read = false;
  try {
    read = Reader(body).listing(out);
  } catch (const std::exception&) {
    read = false;  // out of memory: the strict parser gets its turn and its own error
  }
  if (!read) out.clear();
  return read;
}

}  // namespace quorvane::sidecar::list_reader
