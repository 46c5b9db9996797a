/*
 * Builds the error texts for failed parameter extraction and decodes JSON values into plain C++
 * types. The parameter descriptors find a value through member, pass it to a decoder, and wrap the
 * decoder's reason with invalid_args. Decoders report a wrong type through invalid_type, which
 * uses describe to name the offending value. They convert nothing between types: the number 5 is
 * not accepted as text, nor 1 as a boolean.
 */
#include "app/args.h"

#include <fmt/format.h>

#include <limits>

namespace quorvane::app::args {

std::string command_not_found(std::string_view command) {
  return fmt::format("Command {} not found", command);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`", key, command);
}

std::string describe(const nlohmann::json& value) {
  using V = nlohmann::json::value_t;
  switch (value.type()) {
    case V::null:
      return "null";
    case V::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case V::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case V::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case V::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case V::string:
      // Dumping adds the quotes and escapes, so a"b is shown as "a\"b". The replace handler
      // substitutes invalid UTF-8, where the default one would throw while an error is being
      // reported.
      return "string " +
             nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case V::array:
      return "sequence";
    case V::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// The result points into the call's payload and is valid only as long as that is. A member holding
// JSON null gives a non-null pointer, so callers can tell it from a missing one.
const nlohmann::json* member(const CallContext& ctx, std::string_view key) {
  if (!ctx.payload.is_object()) return nullptr;
  auto it = ctx.payload.find(key);
  return it == ctx.payload.end() ? nullptr : &*it;
}

Result<std::string> decode_text(const nlohmann::json& value) {
  if (!value.is_string()) return err(invalid_type(value, "a string"));
  return value.get<std::string>();
}

Result<std::int64_t> decode_i64(const nlohmann::json& value) {
  // is_number_integer() is also true for unsigned values, so they are excluded here and get the
  // range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Parsed non-negative integers are stored as unsigned, so a plain 5 takes this path.
    // 9223372036854775807 still fits, while 9223372036854775808 is refused instead of wrapping to
    // a negative number.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return err(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  // Floating point values end here even when whole: 5.0 is refused.
  return err(invalid_type(value, "i64"));
}

Result<bool> decode_bool(const nlohmann::json& value) {
  if (!value.is_boolean()) return err(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::map<std::string, std::string>> decode_text_map(const nlohmann::json& value) {
  if (!value.is_object()) return err(invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : value.items()) {
    // One value that is not a string fails the whole map; no partial result is returned.
    if (!v.is_string()) return err(invalid_type(v, "a string"));
    out.emplace(k, v.get<std::string>());
  }
  return out;
}

Result<std::vector<std::string>> decode_text_list(const nlohmann::json& value,
                                                  std::size_t max_items) {
  if (!value.is_array()) return err(invalid_type(value, "a sequence"));
  // Checked before reserving or copying, so an overlong list costs no allocation for its items.
  // With max_items 2, three items are refused and two are accepted.
  if (value.size() > max_items) {
    return err(
        fmt::format("invalid length {}, expected at most {} elements", value.size(), max_items));
  }
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    if (!item.is_string()) return err(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace quorvane::app::args
