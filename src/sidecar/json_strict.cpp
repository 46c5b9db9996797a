/*
 * Parses JSON text into a document that cannot hold a repeated key, and reads typed fields out of
 * the result. Both parse functions hand a StrictDomBuilder to the library's SAX parser; the
 * builder places values under the root as their events arrive, or passes the finished elements of
 * one chosen array to a sink. Parser failures come back as error strings, while the ObjectReader
 * methods throw DecodeFailure, so a caller has to deal with both.
 */
#include "sidecar/json_strict.h"

#include <fmt/format.h>

#include <limits>
#include <span>
#include <vector>

namespace quorvane::sidecar::json_strict {
namespace {

using nlohmann::json;

// Carries the message out of the SAX callbacks; run() catches it, so callers of the parse
// functions see only its text.
struct DuplicateKey : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the document straight from the parser's events and refuses a key
// seen twice in one object. Looking the key up in the object being built
// costs nothing extra, where a callback parser with a set of seen keys per
// object doubled the allocations of a large listing.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(json& root) : root_(root) {}
  // Elements of the array at `path` (object keys from the root) go to `sink`
  // as each one is complete, and are not kept in the document.
  StrictDomBuilder(json& root, std::span<const std::string_view> path, const ElementSink& sink)
      : root_(root), path_(path), sink_(&sink) {}

  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t& /*text*/) {
    return scalar(json(v));
  }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t& v) {
    json value = json::binary({});
    value.get_binary() = std::move(v);
    return scalar(std::move(value));
  }
  bool start_object(std::size_t /*elements*/) {
    open_.push_back(put(json(json::value_t::object)));
    return true;
  }
  bool key(json::string_t& k) {
    // Keys are reported only inside an object, so the innermost open container is one and get_ref
    // does not throw.
    auto& object = open_.back()->get_ref<json::object_t&>();
    // Only the keys that can still lead to the streamed array are kept.
    if (sink_ != nullptr && open_.size() <= path_.size()) {
      // At depth n this sets entry n-1 and drops deeper ones, so keys_ spells the current member's
      // path. For {"output", "list"}, "output" leaves one entry and "list" inside it two; the next
      // root key shrinks it to one again.
      keys_.resize(open_.size());
      keys_.back() = k;
    }
    // try_emplace leaves `k` untouched when the key is already there.
    auto [it, inserted] = object.try_emplace(std::move(k));
    if (!inserted) throw DuplicateKey(fmt::format("duplicate field `{}`", k));
    // The member exists as null from here on; put() fills it when the value's event follows.
    member_ = &it->second;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t /*elements*/) {
    // Asked before the push, because the test compares the number of open containers with the path
    // length. With a path of two keys, two objects are open here and the array then gets level 2.
    const bool streamed = is_streamed_array_next();
    open_.push_back(put(json(json::value_t::array)));
    if (streamed) streamed_level_ = open_.size() - 1;
    return true;
  }
  bool end_array() {
    // Ends the streaming, so a later array at the same depth stays in the document.
    if (open_.size() - 1 == streamed_level_) streamed_level_ = kNone;
    return close();
  }
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const Exception& ex) {
    throw ex;
  }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  bool scalar(json&& value) {
    put(std::move(value));
    return true;
  }

  // Whether an array opened now sits at the streamed path.
  [[nodiscard]] bool is_streamed_array_next() const {
    // An empty path matches an array at the root: nothing is open yet and there are no keys to
    // compare.
    if (sink_ == nullptr || streamed_level_ != kNone || open_.size() != path_.size()) return false;
    if (keys_.size() < open_.size()) return false;
    for (std::size_t d = 0; d < open_.size(); ++d) {
      if (!open_[d]->is_object() || keys_[d] != path_[d]) return false;
    }
    return true;
  }

  bool close() {
    // After the pop, the back of open_ is the parent of the container just finished, which is how
    // an element of the streamed array is recognised.
    open_.pop_back();
    // A container element of the streamed array is complete: hand it on.
    if (streamed_level_ != kNone && open_.size() - 1 == streamed_level_) {
      auto& array = open_.back()->get_ref<json::array_t&>();
      (*sink_)(array.back(), index_++);
      // Keeps the array at one element at most, and leaves it empty in the result.
      array.clear();
    }
    return true;
  }

  // Places a value where the document expects the next one. Pointers to open
  // containers stay valid: a container's parent only grows once it is closed.
  json* put(json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      // A scalar has no end event, so it goes to the sink at once. Containers are placed as usual
      // and delivered by close(); both share index_, so mixed elements keep their order.
      if (open_.size() - 1 == streamed_level_ && !value.is_structured()) {
        (*sink_)(value, index_++);
        return nullptr;
      }
      auto& array = parent.get_ref<json::array_t&>();
      array.push_back(std::move(value));
      return &array.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json& root_;
  std::span<const std::string_view> path_;
  const ElementSink* sink_ = nullptr;
  std::vector<json*> open_;
  std::vector<std::string> keys_;
  // Position in open_ of the array being streamed, or kNone outside one.
  std::size_t streamed_level_ = kNone;
  std::size_t index_ = 0;
  json* member_ = nullptr;
};

// Exceptions from the sink pass through unless they derive from json::exception; a DecodeFailure
// thrown there reaches the caller.
Result<json, std::string> run(std::string_view text, StrictDomBuilder& builder, json& root) {
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder))
      return err(std::string("parse error"));
  } catch (const DuplicateKey& e) {
    return err(std::string(e.what()));
  } catch (const json::exception& e) {
    return err(std::string(e.what()));
  }
  // root is a reference, so without the move the whole document would be copied.
  return std::move(root);
}

}  // namespace

Result<json, std::string> parse(std::string_view text) {
  json root;
  StrictDomBuilder builder(root);
  return run(text, builder, root);
}

// The sink runs during the parse. When an error comes back, elements ahead of the faulty spot have
// already been delivered, and the caller has to discard them.
Result<json, std::string> parse_streamed(std::string_view text,
                                         std::span<const std::string_view> array_path,
                                         const ElementSink& sink) {
  json root;
  StrictDomBuilder builder(root, array_path, sink);
  return run(text, builder, root);
}

// Only booleans and numbers show their value, as in integer `-5`; the content of a string is not
// put into the message.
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

// Keeps a reference to value, which has to outlive the reader. Once constructed, value_ is known
// to be an object.
ObjectReader::ObjectReader(const json& value, std::string_view record, std::string path)
    : value_(value), record_(record), path_(std::move(path)) {
  if (!value_.is_object()) {
    fail(fmt::format("invalid type: {}, expected struct {}", describe(value_), record_));
  }
}

// With path "list[3]", key "Size" gives "list[3].Size"; an empty key means the object itself.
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

// A null pointer means the key is absent; a JSON null is returned as a value.
const json* ObjectReader::find(std::string_view key) const {
  auto it = value_.find(key);
  return it == value_.end() ? nullptr : &*it;
}

const json& ObjectReader::required(std::string_view key) const {
  const json* v = find(key);
  // No key is passed to fail(), so the message locates the object that lacks the field.
  if (v == nullptr) fail(fmt::format("missing field `{}`", key));
  return *v;
}

std::string ObjectReader::string_at(const json& v, std::string_view key) const {
  if (!v.is_string()) fail(fmt::format("invalid type: {}, expected a string", describe(v)), key);
  return v.get<std::string>();
}

std::uint64_t ObjectReader::u64_at(const json& v, std::string_view key) const {
  // The parser stores non-negative integers as unsigned, so what reaches the next test is a
  // negative number such as -1, reported as a bad value rather than a bad type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    fail(fmt::format("invalid value: {}, expected u64", describe(v)), key);
  }
  fail(fmt::format("invalid type: {}, expected u64", describe(v)), key);
}

std::int64_t ObjectReader::i64_at(const json& v, std::string_view key) const {
  // Has to come first, since is_number_integer() is also true for unsigned values.
  // 9223372036854775807 passes; one more is refused instead of wrapping to a negative.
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

// Integers are accepted too and converted, so those beyond 2^53 may be rounded.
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
