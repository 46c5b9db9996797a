#pragma once
// Strict JSON reading shared by the record decoders and the secret store.
// Internal to the sidecar module.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::sidecar::json_strict {

// Parses one JSON value; only whitespace may follow it, and an object that
// names a key twice is refused (the later value would silently win).
[[nodiscard]] Result<nlohmann::json, std::string> parse(std::string_view text);

// Receives one complete element of a streamed array and its index; it may
// move the element away.
using ElementSink = std::function<void(nlohmann::json& element, std::size_t index)>;

// parse() with the same checks, but the elements of the array reached by
// `array_path` (object keys from the root, e.g. {"output", "list"}) go to
// `sink` one at a time as they are read; that array is left empty in the
// result. A large listing is thus never held as one document.
[[nodiscard]] Result<nlohmann::json, std::string> parse_streamed(
    std::string_view text, std::span<const std::string_view> array_path, const ElementSink& sink);

// Thrown by the readers below; the decoders turn it into their error value.
struct DecodeFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "null", "boolean", "integer 5", "floating-point number 1.5", "string", ...
[[nodiscard]] std::string describe(const nlohmann::json& v);

// Reads the fields of one object of a named record. Every failure names the
// record and the path of the offending value, e.g.
// "missing field `MimeType` in ListItem at list[3]".
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& value, std::string_view record, std::string path);

  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  // The value of a key that must be present (null included).
  [[nodiscard]] const nlohmann::json& required(std::string_view key) const;

  [[nodiscard]] std::string string(std::string_view key) const;
  [[nodiscard]] bool boolean(std::string_view key) const;
  [[nodiscard]] std::uint64_t u64(std::string_view key) const;
  [[nodiscard]] std::int64_t i64(std::string_view key) const;
  [[nodiscard]] double f64(std::string_view key) const;

  // Values read from a child of this object.
  [[nodiscard]] std::string string_at(const nlohmann::json& v, std::string_view key) const;
  [[nodiscard]] std::uint64_t u64_at(const nlohmann::json& v, std::string_view key) const;
  [[nodiscard]] std::int64_t i64_at(const nlohmann::json& v, std::string_view key) const;
  [[nodiscard]] double f64_at(const nlohmann::json& v, std::string_view key) const;

  [[noreturn]] void fail(std::string_view problem, std::string_view key = {}) const;
  [[nodiscard]] std::string child_path(std::string_view key) const;
  [[nodiscard]] std::string_view record() const { return record_; }

 private:
  const nlohmann::json& value_;
  std::string record_;
  std::string path_;
};

}  // namespace quorvane::sidecar::json_strict
