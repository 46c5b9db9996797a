#include "sidecar/json_strict.h"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <vector>

namespace quorvane::sidecar::json_strict {
namespace {

using nlohmann::json;

struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

Result<json, std::string> parse(std::string_view text) {
  // One set of seen keys per open object, innermost last.
  std::vector<std::set<std::string>> seen;
  auto on_event = [&seen](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second) {
          throw DuplicateKey(fmt::format("duplicate field `{}`", parsed.get<std::string>()));
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), on_event, /*allow_exceptions=*/true);
  } catch (const DuplicateKey& e) {
    return err(std::string(e.what()));
  } catch (const json::exception& e) {
    return err(std::string(e.what()));
  }
}

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

ObjectReader::ObjectReader(const json& value, std::string_view record, std::string path)
    : value_(value), record_(record), path_(std::move(path)) {
  if (!value_.is_object()) {
    fail(fmt::format("invalid type: {}, expected struct {}", describe(value_), record_));
  }
}

std::string ObjectReader::child_path(std::string_view key) const {
  if (key.empty()) return path_;
  if (path_.empty()) return std::string(key);
  return fmt::format("{}.{}", path_, key);
}

void ObjectReader::fail(std::string_view problem, std::string_view key) const {
  const std::string where = child_path(key);
  if (where.empty()) throw DecodeFailure(fmt::format("{} in {}", problem, record_));
  throw DecodeFailure(fmt::format("{} in {} at {}", problem, record_, where));
}

const json* ObjectReader::find(std::string_view key) const {
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

const json& ObjectReader::required(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) fail(fmt::format("missing field `{}`", key));
  return *v;
}

std::string ObjectReader::string_at(const json& v, std::string_view key) const {
  if (!v.is_string()) fail(fmt::format("invalid type: {}, expected a string", describe(v)), key);
  return v.get<std::string>();
}

std::uint64_t ObjectReader::u64_at(const json& v, std::string_view key) const {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    fail(fmt::format("invalid value: {}, expected u64", describe(v)), key);
  }
  fail(fmt::format("invalid type: {}, expected u64", describe(v)), key);
}

std::int64_t ObjectReader::i64_at(const json& v, std::string_view key) const {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail(fmt::format("invalid value: {}, expected i64", describe(v)), key);
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  fail(fmt::format("invalid type: {}, expected i64", describe(v)), key);
}

double ObjectReader::f64_at(const json& v, std::string_view key) const {
  if (!v.is_number()) fail(fmt::format("invalid type: {}, expected f64", describe(v)), key);
  return v.get<double>();
}

std::string ObjectReader::string(std::string_view key) const {
  return string_at(required(key), key);
}

bool ObjectReader::boolean(std::string_view key) const {
  const json& v = required(key);
  if (!v.is_boolean()) fail(fmt::format("invalid type: {}, expected a boolean", describe(v)), key);
  return v.get<bool>();
}

std::uint64_t ObjectReader::u64(std::string_view key) const { return u64_at(required(key), key); }
std::int64_t ObjectReader::i64(std::string_view key) const { return i64_at(required(key), key); }
double ObjectReader::f64(std::string_view key) const { return f64_at(required(key), key); }

}  // namespace quorvane::sidecar::json_strict
