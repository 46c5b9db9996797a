#pragma once
// How a command's parameters are obtained from a call: shared services from
// the registry, the application handle, and named members of the payload
// object. Each kind is a small descriptor with `type` and `extract()`; the
// dispatcher extracts them in order and stops at the first failure.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_handle.h"
#include "base/result.h"

namespace quorvane::app {

struct CallContext {
  std::string_view command;
  const nlohmann::json& payload;
  const std::shared_ptr<AppHandle>& app;
};

namespace args {

// The texts the page receives when extraction fails.
[[nodiscard]] std::string command_not_found(std::string_view command);
[[nodiscard]] std::string missing_key(std::string_view command, std::string_view key);
[[nodiscard]] std::string invalid_args(std::string_view key, std::string_view command,
                                       std::string_view reason);
[[nodiscard]] std::string state_not_managed(std::string_view key, std::string_view command);

// "string \"a\"", "integer `5`", "floating point `1.5`", "null", "map": how
// a decoder names the value it could not take.
[[nodiscard]] std::string describe(const nlohmann::json& value);
// "invalid type: integer `5`, expected a string"
[[nodiscard]] std::string invalid_type(const nlohmann::json& value, std::string_view expected);

// The member under key, null when it is missing or the payload is not an object.
[[nodiscard]] const nlohmann::json* member(const CallContext& ctx, std::string_view key);

// Decoders with the reasons above.
[[nodiscard]] Result<std::string> decode_text(const nlohmann::json& value);
[[nodiscard]] Result<std::int64_t> decode_i64(const nlohmann::json& value);
[[nodiscard]] Result<bool> decode_bool(const nlohmann::json& value);
[[nodiscard]] Result<std::map<std::string, std::string>> decode_text_map(
    const nlohmann::json& value);
// A list of at most max_items strings.
[[nodiscard]] Result<std::vector<std::string>> decode_text_list(const nlohmann::json& value,
                                                                std::size_t max_items);

// Decodes a record through its from_json, turning the library's exception into a reason.
template <class T>
Result<T> decode_with_from_json(const nlohmann::json& value) {
  try {
    return value.get<T>();
  } catch (const nlohmann::json::exception& e) {
    std::string what = e.what();
    // "[json.exception.type_error.302] type must be ..." -> "type must be ..."
    if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != what.npos) {
      what.erase(0, pos + 2);
    }
    return err(std::move(what));
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

template <class T>
using Decoder = std::function<Result<T>(const nlohmann::json&)>;

}  // namespace args

// --- parameter kinds -------------------------------------------------------

template <class T>
struct StateParam {
  using type = std::shared_ptr<T>;
  std::string key;
  [[nodiscard]] Result<type> extract(const CallContext& ctx) const {
    auto found = ctx.app ? ctx.app->try_state<T>() : nullptr;
    if (!found) return err(args::state_not_managed(key, ctx.command));
    return found;
  }
};

struct HandleParam {
  using type = std::shared_ptr<AppHandle>;
  [[nodiscard]] Result<type> extract(const CallContext& ctx) const { return ctx.app; }
};

// Required and optional members, decoded by `decode`. A required member that
// is present but null goes to the decoder (and fails there for text).
template <class T>
struct RequiredParam {
  using type = T;
  std::string key;
  args::Decoder<T> decode;
  [[nodiscard]] Result<type> extract(const CallContext& ctx) const {
    const nlohmann::json* value = args::member(ctx, key);
    if (value == nullptr) {
      return err(args::invalid_args(key, ctx.command, args::missing_key(ctx.command, key)));
    }
    auto decoded = decode(*value);
    if (!decoded) return err(args::invalid_args(key, ctx.command, decoded.error()));
    return std::move(decoded).value();
  }
};

template <class T>
struct OptionalParam {
  using type = std::optional<T>;
  std::string key;
  args::Decoder<T> decode;
  [[nodiscard]] Result<type> extract(const CallContext& ctx) const {
    const nlohmann::json* value = args::member(ctx, key);
    if (value == nullptr || value->is_null()) return type{};
    auto decoded = decode(*value);
    if (!decoded) return err(args::invalid_args(key, ctx.command, decoded.error()));
    return type{std::move(decoded).value()};
  }
};

// --- factories used in command registrations --------------------------------

template <class T>
StateParam<T> state(std::string_view key) {
  return StateParam<T>{std::string(key)};
}
inline HandleParam app_handle() { return {}; }
inline RequiredParam<std::string> text(std::string_view key) {
  return {std::string(key), &args::decode_text};
}
inline OptionalParam<std::string> opt_text(std::string_view key) {
  return {std::string(key), &args::decode_text};
}
inline OptionalParam<std::int64_t> opt_int(std::string_view key) {
  return {std::string(key), &args::decode_i64};
}
inline OptionalParam<bool> opt_bool(std::string_view key) {
  return {std::string(key), &args::decode_bool};
}
inline OptionalParam<std::map<std::string, std::string>> opt_text_map(std::string_view key) {
  return {std::string(key), &args::decode_text_map};
}
inline RequiredParam<std::vector<std::string>> text_list(std::string_view key,
                                                         std::size_t max_items) {
  return {std::string(key), [max_items](const nlohmann::json& value) {
            return args::decode_text_list(value, max_items);
          }};
}
template <class T>
RequiredParam<T> record(std::string_view key,
                        args::Decoder<T> decode = &args::decode_with_from_json<T>) {
  return {std::string(key), std::move(decode)};
}
template <class T>
OptionalParam<T> opt_record(std::string_view key,
                            args::Decoder<T> decode = &args::decode_with_from_json<T>) {
  return {std::string(key), std::move(decode)};
}

}  // namespace quorvane::app
