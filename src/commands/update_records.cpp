/*
 * Turns the update service's JSON into typed records, judges the envelope, picks a package and
 * writes the answer for the page. A body is parsed, then decoded from the envelope inward, with
 * each nested decoder given the dotted path of its value so that an error can name the exact
 * member. The first failure ends the decoding through QV_TAKE, which returns from the enclosing
 * function. Decoding checks shape alone; check_api_response afterwards decides whether a
 * well-formed envelope is a usable answer.
 */
#include "commands/update_records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <type_traits>

#include "app/args.h"

namespace quorvane::commands {
namespace {

using nlohmann::json;

// One JSON object being decoded, with the dotted path of where it sits.
class Fields {
 public:
  // Keeps a reference to the object, so the JSON value must outlive this reader. The path is empty
  // for the outermost object.
  Fields(const json& object, std::string path) : object_(object), path_(std::move(path)) {}

  // With path "data.release" and key "id" this gives "data.release.id"; with an empty path it
  // gives the key alone, without a leading dot.
  [[nodiscard]] std::string name(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  // Gives a null pointer for an absent member but a pointer to a JSON null for an explicit one.
  // The readers below depend on that difference. The decoders check is_object before they build a
  // Fields.
  [[nodiscard]] const json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  [[nodiscard]] std::string missing(std::string_view key) const {
    return fmt::format("missing field `{}`", name(key));
  }
  [[nodiscard]] std::string wrong(std::string_view key, const std::string& reason) const {
    return fmt::format("`{}`: {}", name(key), reason);
  }

  // Required member decoded by `decode`.
  template <class T, class Decode>
  Result<T> required(std::string_view key, Decode decode) const {
    const json* v = find(key);
    if (v == nullptr) return err(missing(key));
    auto decoded = decode(*v);
    if (!decoded) return err(wrong(key, decoded.error()));
    return std::move(decoded).value();
  }
  // Absent gives `fallback`; null is a wrong type like any other.
  template <class T, class Decode>
  Result<T> defaulted(std::string_view key, T fallback, Decode decode) const {
    const json* v = find(key);
    if (v == nullptr) return fallback;
    auto decoded = decode(*v);
    if (!decoded) return err(wrong(key, decoded.error()));
    return std::move(decoded).value();
  }
  // Absent and null both give nothing.
  template <class T, class Decode>
  Result<std::optional<T>> nullable(std::string_view key, Decode decode) const {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>{};
    auto decoded = decode(*v);
    if (!decoded) return err(wrong(key, decoded.error()));
    return std::optional<T>(std::move(decoded).value());
  }

 private:
  const json& object_;
  std::string path_;
};

// Bubbles a decoding failure up; the value lands in `target`.
#define QV_TAKE(target, expr)                    \
  do {                                           \
    auto qv_taken = (expr);                      \
    if (!qv_taken) return err(qv_taken.error()); \
    target = std::move(qv_taken).value();        \
  } while (false)

Result<std::string> text(const json& v) { return app::args::decode_text(v); }
Result<bool> boolean(const json& v) { return app::args::decode_bool(v); }
Result<std::int64_t> i64(const json& v) { return app::args::decode_i64(v); }

// The path is used for the members' names; when the value itself is no object, the error carries
// no path and the caller has to add it.
Result<UpdateAsset> asset_at(const json& v, const std::string& path) {
  if (!v.is_object()) return err(app::args::invalid_type(v, "an asset object"));
  const Fields f(v, path);
  UpdateAsset a;
  QV_TAKE(a.platform, f.required<std::string>("platform", text));
  QV_TAKE(a.format, f.required<std::string>("format", text));
  QV_TAKE(a.url, f.required<std::string>("url", text));
  QV_TAKE(a.sha256, f.required<std::string>("sha256", text));
  return a;
}

Result<UpdateRelease> release_at(const json& v, const std::string& path) {
  if (!v.is_object()) return err(app::args::invalid_type(v, "a release object"));
  const Fields f(v, path);
  UpdateRelease r;
  QV_TAKE(r.id, f.required<std::int64_t>("id", i64));
  QV_TAKE(r.version, f.required<std::string>("version", text));
  QV_TAKE(r.release_notes, f.nullable<std::string>("release_notes", text));
  QV_TAKE(r.published_at_unix, f.nullable<std::int64_t>("published_at_unix", i64));
  QV_TAKE(r.published_at_iso8601, f.nullable<std::string>("published_at_iso8601", text));
  return r;
}

Result<std::vector<UpdateAsset>> assets_at(const json& v, const std::string& path) {
  if (!v.is_array()) return err(app::args::invalid_type(v, "a sequence of assets"));
  std::vector<UpdateAsset> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // For the second item under "data.assets" the path is "data.assets[1]", so a missing url reads
    // "missing field `data.assets[1].url`".
    const std::string item_path = fmt::format("{}[{}]", path, i);
    auto a = asset_at(v[i], item_path);
    // Nested failures already name their member; a non-object names the item.
    if (!a) {
      if (!v[i].is_object()) return err(fmt::format("`{}`: {}", item_path, a.error()));
      return err(a.error());
    }
    out.push_back(std::move(a).value());
  }
  return out;
}

// Nested records report their own members' paths; only a wrong type of the
// record itself is reported here, under the record's name.
template <class T, class Decode>
Result<T> nested(const Fields& parent, std::string_view key, const json& v, Decode decode) {
  // A release given as a number fails unshaped and gets the prefix `data.release`. The call for
  // "data" further out then sees an object, which is shaped, and passes that text on without a
  // second prefix. Dropping this test would stack prefixes at each level.
  const bool shaped = std::is_same_v<T, std::vector<UpdateAsset>> ? v.is_array() : v.is_object();
  auto r = decode(v, parent.name(key));
  if (!r && !shaped) return err(parent.wrong(key, r.error()));
  return r;
}

Result<UpdateCheckData> data_at(const json& v, const std::string& path) {
  if (!v.is_object()) return err(app::args::invalid_type(v, "a data object"));
  const Fields f(v, path);
  UpdateCheckData d;
  QV_TAKE(d.update_available, f.required<bool>("update_available", boolean));
  QV_TAKE(d.current_version, f.required<std::string>("current_version", text));
  QV_TAKE(d.latest_version, f.required<std::string>("latest_version", text));
  const json* release = f.find("release");
  // The release is required even when no update is available, and an explicit null fails too,
  // because release_at accepts nothing but an object.
  if (release == nullptr) return err(f.missing("release"));
  QV_TAKE(d.release, nested<UpdateRelease>(f, "release", *release, release_at));
  // Absent assets leave the list empty, while an explicit null reaches assets_at and fails there
  // as a wrong type.
  if (const json* assets = f.find("assets"); assets != nullptr) {
    QV_TAKE(d.assets, nested<std::vector<UpdateAsset>>(f, "assets", *assets, assets_at));
  }
  return d;
}

Result<UpdateApiErrorPayload> error_at(const json& v, const std::string& path) {
  if (!v.is_object()) return err(app::args::invalid_type(v, "an error object"));
  const Fields f(v, path);
  UpdateApiErrorPayload e;
  // Absent members become empty strings, but a null or a number is still an error and fails the
  // whole envelope.
  QV_TAKE(e.code, f.defaulted<std::string>("code", std::string(), text));
  QV_TAKE(e.message, f.defaulted<std::string>("message", std::string(), text));
  return e;
}

// Folds A to Z and nothing else, so the result does not depend on the locale: "AppImage" equals
// "appimage", while letters outside ASCII must match byte for byte.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The only platform this build installs on.
constexpr std::string_view kInstallablePlatform = "linux";

}  // namespace

Result<UpdateCheckApiResponse> decode_update_check_response(const nlohmann::json& value) {
  if (!value.is_object()) return err(app::args::invalid_type(value, "an envelope object"));
  const Fields f(value, "");
  UpdateCheckApiResponse r;
  QV_TAKE(r.ok, f.required<bool>("ok", boolean));
  QV_TAKE(r.api_version, f.defaulted<std::string>("api_version", std::string(), text));
  // Absent and null both leave the optional empty. Whether data or error fits the value of ok is
  // not judged here but in check_api_response.
  if (const json* data = f.find("data"); data != nullptr && !data->is_null()) {
    UpdateCheckData d;
    QV_TAKE(d, nested<UpdateCheckData>(f, "data", *data, data_at));
    r.data = std::move(d);
  }
  if (const json* error = f.find("error"); error != nullptr && !error->is_null()) {
    UpdateApiErrorPayload e;
    QV_TAKE(e, nested<UpdateApiErrorPayload>(f, "error", *error, error_at));
    r.error = std::move(e);
  }
  return r;
}

Result<UpdateCheckApiResponse> parse_update_check_response(std::string_view body) {
  json value;
  try {
    // A syntax error, an empty body included, throws and is returned with the parser's own text.
    // Wrong shapes do not throw; they come back as results from the decoder below.
    value = json::parse(body);
  } catch (const json::exception& e) {
    return err(std::string(e.what()));
  }
  return decode_update_check_response(value);
}

// The empty path makes errors name the bare member, as in "missing field `url`".
Result<UpdateAsset> decode_update_asset(const nlohmann::json& value) { return asset_at(value, ""); }

// The order of the tests matters: a refused envelope reports the service's error even if it also
// carries data, and the data is looked at only after it is known to exist.
Result<UpdateCheckData> check_api_response(const UpdateCheckApiResponse& response,
                                           long http_status) {
  if (!response.ok) {
    const UpdateApiErrorPayload fallback{"unknown_api_error",
                                         "Update service returned an unspecified error."};
    // The fallback stands in for a missing error record as a whole. A record that is present is
    // used as it is, even with an empty code or message.
    const UpdateApiErrorPayload& e = response.error ? *response.error : fallback;
    return err(fmt::format("Update API failure (http {}): {}: {}", http_status, e.code, e.message));
  }
  if (!response.data) {
    return err(fmt::format("Update API returned http {} without a data payload.", http_status));
  }
  // An empty list is an error only when an update is announced; without an update it is a normal
  // answer.
  if (response.data->update_available && response.data->assets.empty()) {
    return err(
        fmt::format("Update API failure (http {}): no downloadable asset returned.", http_status));
  }
  return *response.data;
}

std::optional<UpdateAsset> select_asset(const std::vector<UpdateAsset>& assets,
                                        std::string_view platform, std::string_view format) {
  // A wanted platform other than this one must not widen what may be chosen.
  if (!equals_ignore_ascii_case(platform, kInstallablePlatform)) return std::nullopt;
  // The exact match needs a full pass of its own before any fallback. With linux/deb listed before
  // linux/appimage, a wish for appimage must skip the deb, which a single pass taking the first
  // linux asset would return.
  for (const auto& a : assets) {
    if (equals_ignore_ascii_case(a.platform, platform) &&
        equals_ignore_ascii_case(a.format, format)) {
      return a;
    }
  }
  // No asset has the wanted format, so list order decides: a wish for rpm among deb and appimage
  // gives whichever comes first.
  for (const auto& a : assets) {
    if (equals_ignore_ascii_case(a.platform, platform)) return a;
  }
  return std::nullopt;
}

// An ordered_json keeps its members in insertion order, so the order of these assignments is the
// order in the output.
nlohmann::ordered_json to_json(const UpdateAsset& asset) {
  nlohmann::ordered_json j;
  j["platform"] = asset.platform;
  j["format"] = asset.format;
  j["url"] = asset.url;
  j["sha256"] = asset.sha256;
  return j;
}

nlohmann::ordered_json to_json(const UpdateCheckResult& result) {
  nlohmann::ordered_json j;
  j["apiVersion"] = result.api_version;
  j["platform"] = result.platform;
  j["currentVersion"] = result.current_version;
  j["format"] = result.format;
  j["updateAvailable"] = result.update_available;
  j["latestVersion"] = result.latest_version;
  // Missing notes are written as an explicit null, as is a missing selected asset below, so the
  // page finds both keys in either case.
  j["releaseNotes"] = result.release_notes ? nlohmann::ordered_json(*result.release_notes)
                                           : nlohmann::ordered_json(nullptr);
  auto assets = nlohmann::ordered_json::array();
  for (const auto& a : result.assets) assets.push_back(to_json(a));
  j["assets"] = std::move(assets);
  j["selectedAsset"] =
      result.selected_asset ? to_json(*result.selected_asset) : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace quorvane::commands

#undef QV_TAKE
