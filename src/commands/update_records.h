#pragma once
// The update service's records, their decoders and the check's answer to the
// page.
//
// The decoders keep the service's three cases apart: a member left out takes
// its default (or fails when it is required), an explicit null is accepted
// only where null is a value of the member, and any other JSON type is an
// error. Unknown members are ignored.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvane::commands {

// One downloadable update package.
struct UpdateAsset {
  std::string platform;
  std::string format;
  std::string url;
  std::string sha256;  // hexadecimal, as the service published it

  bool operator==(const UpdateAsset&) const = default;
};

struct UpdateRelease {
  std::int64_t id = 0;
  std::string version;
  std::optional<std::string> release_notes;
  std::optional<std::int64_t> published_at_unix;
  std::optional<std::string> published_at_iso8601;
};

struct UpdateCheckData {
  bool update_available = false;
  std::string current_version;
  std::string latest_version;
  UpdateRelease release;
  std::vector<UpdateAsset> assets;
};

struct UpdateApiErrorPayload {
  std::string code;
  std::string message;
};

// The service's envelope.
struct UpdateCheckApiResponse {
  bool ok = false;
  std::string api_version;
  std::optional<UpdateCheckData> data;
  std::optional<UpdateApiErrorPayload> error;
};

// What update_check answers the page.
struct UpdateCheckResult {
  std::string api_version;
  std::string platform;
  std::string current_version;  // the service's text, not the one sent
  std::string format;
  bool update_available = false;
  std::string latest_version;
  std::optional<std::string> release_notes;
  std::vector<UpdateAsset> assets;
  std::optional<UpdateAsset> selected_asset;
};

// Decodes a response body. The error names the member and what was wrong
// ("data.release.id: invalid type: floating point `1.5`, expected i64");
// callers show the page a fixed text and keep this for the log.
[[nodiscard]] Result<UpdateCheckApiResponse> parse_update_check_response(std::string_view body);
[[nodiscard]] Result<UpdateCheckApiResponse> decode_update_check_response(
    const nlohmann::json& value);

// An asset object: the four texts, all required (also the page's argument).
[[nodiscard]] Result<UpdateAsset> decode_update_asset(const nlohmann::json& value);

// The data of an accepted envelope, or the page's error text. The status
// only fills the texts.
[[nodiscard]] Result<UpdateCheckData> check_api_response(const UpdateCheckApiResponse& response,
                                                         long http_status);

// The asset for this installation, compared without regard to ASCII case:
// the first of the platform and format, else the first of the platform.
// Never an asset of another platform: nothing rather than a package that
// cannot run here.
[[nodiscard]] std::optional<UpdateAsset> select_asset(const std::vector<UpdateAsset>& assets,
                                                      std::string_view platform,
                                                      std::string_view format);

// {"platform","format","url","sha256"} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateAsset& asset);
// {"apiVersion","platform","currentVersion","format","updateAvailable",
//  "latestVersion","releaseNotes","assets","selectedAsset"} in that order.
[[nodiscard]] nlohmann::ordered_json to_json(const UpdateCheckResult& result);

}  // namespace quorvane::commands
