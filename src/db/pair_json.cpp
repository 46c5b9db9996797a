// Decoding of the two sync-pair payloads of the front end: a whole SyncPair
// (sync_pair_create) and a SyncPairUpdate (sync_pair_update). The reasons of
// a refused payload reach the page, so their texts are fixed.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include <fmt/core.h>

#include "base/utf8.h"
#include "db/records.h"

namespace quorvane::db {
namespace {

using json = nlohmann::json;

constexpr std::string_view kPairExpected = "struct SyncPair";
constexpr std::string_view kUpdateExpected = "struct SyncPairUpdate";
constexpr std::size_t kPairFieldCount = 21;
constexpr std::size_t kUpdateFieldCount = 17;

// ---- descriptions of the value found ----

// Characters a debug rendering shows as \u{..}: controls, separators other
// than the space, invisible format characters and private use.
bool needs_unicode_escape(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E || cp == 0x061C) return true;
  if (cp >= 0x0600 && cp <= 0x0605) return true;
  if (cp >= 0x2000 && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202F) return true;
  if (cp >= 0x205F && cp <= 0x206F) return true;
  if (cp == 0x3000 || cp == 0xFEFF) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;
  return false;
}

// The text in double quotes with backslash escapes.
std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    }
    switch (cp) {
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (needs_unicode_escape(cp)) {
          out += fmt::format("\\u{{{:x}}}", cp);
        } else {
          utf8::append(out, cp);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// The shortest text that reads back as the same double, written out in plain
// decimal (never with an exponent) and with ".0" when it has no point.
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto e_pos = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  const auto exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exp);
  // The value is 0.<digits> * 10^(exp + 1).
  if (exp >= 0) {
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, int_len);
      out += '.';
      out += digits.substr(int_len);
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case json::value_t::string:
      return "string " + debug_quote(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
  }
  return "null";
}

Err<std::string> invalid_type(const json& v, std::string_view expected) {
  return err(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Err<std::string> invalid_length(std::size_t len, std::string_view expected) {
  return err(fmt::format("invalid length {}, expected {}", len, expected));
}

// ---- values of one field ----

Result<std::string, std::string> decode_text(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::int64_t, std::string> decode_i64(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return err(fmt::format("invalid value: {}, expected i64", describe(v)));
    }
    return static_cast<std::int64_t>(u);
  }
  return invalid_type(v, "i64");
}

Result<bool, std::string> decode_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

template <class T>
Result<T, std::string> decode(const json& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return decode_text(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return decode_i64(v);
  } else {
    return decode_bool(v);
  }
}

// ---- field tables ----

// What a SyncPair field takes when its key is missing from the object or its
// position from the array.
enum class Missing {
  Refused,  // "missing field" in an object, "invalid length" in an array
  Default,  // the record's default in both forms
  Absent,   // absent in an object; in an array the position must be present
};

template <class Record>
struct Field {
  std::string_view key;
  Missing missing;
  Status (*set)(const json& v, Record& r);
};

// A field that accepts its value type only (null included is refused).
template <class Record, class T, T Record::*M>
Status set_value(const json& v, Record& r) {
  auto d = decode<T>(v);
  if (!d) return err(std::move(d).error());
  r.*M = std::move(*d);
  return ok();
}

// A field where null means absent.
template <class Record, class T, std::optional<T> Record::*M>
Status set_optional(const json& v, Record& r) {
  if (v.is_null()) {
    r.*M = std::nullopt;
    return ok();
  }
  auto d = decode<T>(v);
  if (!d) return err(std::move(d).error());
  r.*M = std::move(*d);
  return ok();
}

// An update field where null means cleared.
template <class T, Clearable<T> SyncPairUpdate::*M>
Status set_clearable(const json& v, SyncPairUpdate& r) {
  if (v.is_null()) {
    r.*M = std::optional<T>();
    return ok();
  }
  auto d = decode<T>(v);
  if (!d) return err(std::move(d).error());
  r.*M = std::optional<T>(std::move(*d));
  return ok();
}

using S = std::string;
using I = std::int64_t;
using P = SyncPair;
using U = SyncPairUpdate;

const Field<SyncPair> kPairFields[] = {
    {"id", Missing::Refused, set_value<P, S, &P::id>},
    {"accountId", Missing::Refused, set_value<P, S, &P::account_id>},
    {"localPath", Missing::Refused, set_value<P, S, &P::local_path>},
    {"remotePath", Missing::Refused, set_value<P, S, &P::remote_path>},
    {"syncMode", Missing::Refused, set_value<P, S, &P::sync_mode>},
    {"deletionPolicy", Missing::Refused, set_value<P, S, &P::deletion_policy>},
    {"changeDetection", Missing::Refused, set_value<P, S, &P::change_detection>},
    {"isActive", Missing::Refused, set_value<P, bool, &P::is_active>},
    {"maxDeletionGuard", Missing::Refused, set_value<P, I, &P::max_deletion_guard>},
    {"conflictResolution", Missing::Default, set_value<P, S, &P::conflict_resolution>},
    {"syncIntervalSeconds", Missing::Default, set_value<P, I, &P::sync_interval_seconds>},
    {"performanceProfile", Missing::Absent, set_optional<P, S, &P::performance_profile>},
    {"customTransfers", Missing::Absent, set_optional<P, I, &P::custom_transfers>},
    {"customCheckers", Missing::Absent, set_optional<P, I, &P::custom_checkers>},
    {"customTpsLimit", Missing::Absent, set_optional<P, I, &P::custom_tps_limit>},
    {"customBwLimit", Missing::Absent, set_optional<P, S, &P::custom_bw_limit>},
    {"customBufferSize", Missing::Absent, set_optional<P, S, &P::custom_buffer_size>},
    {"versioningEnabled", Missing::Default, set_value<P, bool, &P::versioning_enabled>},
    {"versioningMaxVersions", Missing::Default, set_value<P, I, &P::versioning_max_versions>},
    {"createdAt", Missing::Refused, set_value<P, S, &P::created_at>},
    {"updatedAt", Missing::Refused, set_value<P, S, &P::updated_at>},
};
static_assert(std::size(kPairFields) == kPairFieldCount);

const Field<SyncPairUpdate> kUpdateFields[] = {
    {"localPath", Missing::Absent, set_optional<U, S, &U::local_path>},
    {"remotePath", Missing::Absent, set_optional<U, S, &U::remote_path>},
    {"syncMode", Missing::Absent, set_optional<U, S, &U::sync_mode>},
    {"deletionPolicy", Missing::Absent, set_optional<U, S, &U::deletion_policy>},
    {"changeDetection", Missing::Absent, set_optional<U, S, &U::change_detection>},
    {"isActive", Missing::Absent, set_optional<U, bool, &U::is_active>},
    {"maxDeletionGuard", Missing::Absent, set_optional<U, I, &U::max_deletion_guard>},
    {"conflictResolution", Missing::Absent, set_optional<U, S, &U::conflict_resolution>},
    {"syncIntervalSeconds", Missing::Absent, set_optional<U, I, &U::sync_interval_seconds>},
    {"performanceProfile", Missing::Absent, set_clearable<S, &U::performance_profile>},
    {"customTransfers", Missing::Absent, set_clearable<I, &U::custom_transfers>},
    {"customCheckers", Missing::Absent, set_clearable<I, &U::custom_checkers>},
    {"customTpsLimit", Missing::Absent, set_clearable<I, &U::custom_tps_limit>},
    {"customBwLimit", Missing::Absent, set_clearable<S, &U::custom_bw_limit>},
    {"customBufferSize", Missing::Absent, set_clearable<S, &U::custom_buffer_size>},
    {"versioningEnabled", Missing::Absent, set_optional<U, bool, &U::versioning_enabled>},
    {"versioningMaxVersions", Missing::Absent, set_optional<U, I, &U::versioning_max_versions>},
};
static_assert(std::size(kUpdateFields) == kUpdateFieldCount);

template <class Record, std::size_t N>
int field_index(const Field<Record> (&fields)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

Result<SyncPair, std::string> SyncPair::from_json(const json& value) {
  SyncPair pair;
  if (value.is_object()) {
    // Members come in the byte order of their keys (the object is a sorted
    // map), so of several bad values the one with the smallest key is named.
    bool seen[kPairFieldCount] = {};
    for (const auto& [key, v] : value.items()) {
      const int i = field_index(kPairFields, key);
      if (i < 0) continue;  // keys only the front end uses
      if (auto r = kPairFields[i].set(v, pair); !r) return err(std::move(r).error());
      seen[i] = true;
    }
    for (std::size_t i = 0; i < kPairFieldCount; ++i) {
      if (!seen[i] && kPairFields[i].missing == Missing::Refused) {
        return err(fmt::format("missing field `{}`", kPairFields[i].key));
      }
    }
    return pair;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < kPairFieldCount; ++i) {
      if (i < n) {
        if (auto r = kPairFields[i].set(value[i], pair); !r) return err(std::move(r).error());
      } else if (kPairFields[i].missing != Missing::Default) {
        return invalid_length(i, "struct SyncPair with 21 elements");
      }
    }
    if (n > kPairFieldCount) return invalid_length(n, "fewer elements in array");
    return pair;
  }
  return invalid_type(value, kPairExpected);
}

Result<SyncPairUpdate, std::string> SyncPairUpdate::from_json(const json& value) {
  SyncPairUpdate update;
  if (value.is_object()) {
    for (const auto& [key, v] : value.items()) {
      const int i = field_index(kUpdateFields, key);
      if (i < 0) continue;
      if (auto r = kUpdateFields[i].set(v, update); !r) return err(std::move(r).error());
    }
    return update;
  }
  if (value.is_array()) {
    const std::size_t n = value.size();
    for (std::size_t i = 0; i < kUpdateFieldCount; ++i) {
      if (i >= n) return invalid_length(n, "struct SyncPairUpdate with 17 elements");
      if (auto r = kUpdateFields[i].set(value[i], update); !r) return err(std::move(r).error());
    }
    if (n > kUpdateFieldCount) return invalid_length(n, "fewer elements in array");
    return update;
  }
  return invalid_type(value, kUpdateExpected);
}

}  // namespace quorvane::db
