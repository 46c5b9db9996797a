/*
 * Asks the update service about this version and turns the answer into a result with a package
 * chosen for the platform and format. The steps build on each other: fetch the body, decode its
 * envelope, check envelope and HTTP status together, then fill the result. A failure at any step
 * ends the command through one helper that records it and returns the same text. Only an accepted
 * answer is remembered in the application, where the download command looks up what was offered.
 */
#include "commands/update_check.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::commands::update_check";
constexpr std::string_view kAction = "update_check";

nlohmann::ordered_json status_context(long status) {
  nlohmann::ordered_json c;
  c["httpStatus"] = status;
  return c;
}

}  // namespace

// Letters, digits and - . _ * pass, a space becomes +, and every other byte becomes % with two
// upper-case hex digits: "1.0+b 2" gives "1.0%2Bb+2", and each byte of a multi-byte character is
// escaped separately.
std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    // Where char is signed, a byte above 0x7F would be negative and index kHex out of bounds.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '*') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string update_check_url(std::string_view base_url, std::string_view platform,
                             std::string_view app_version, std::string_view format) {
  return fmt::format("{}{}?platform={}&current_version={}&format={}", base_url, kUpdateCheckPath,
                     form_encode(platform), form_encode(app_version), form_encode(format));
}

Result<UpdateCheckResult> update_check(app::AppHandle& app, const UpdateOptions& options) {
  const std::string platform(kUpdatePlatform);
  const std::string format(kUpdateFormat);
  const std::string version = app.package_info().version;

  nlohmann::ordered_json start;
  start["platform"] = platform;
  // By default nlohmann throws when it serializes invalid UTF-8, so the event gets a repaired copy
  // while the request uses the original.
  start["currentVersion"] = utf8_lossy(version);
  start["format"] = format;
  telemetry::action_start(kAction, start);

  const auto fail = [](std::string text, const nlohmann::ordered_json& context) {
    telemetry::action_error(kAction, text, context);
    return err(std::move(text));
  };
  const auto empty = nlohmann::ordered_json::object();

  auto client = build_http_client(options.check_timeout, version, options);
  if (!client) return fail(std::move(client).error(), empty);

  const std::string url = update_check_url(options.base_url, platform, version, format);
  StringSink body;
  auto outcome = get_with_retry(*client, url, body, options.max_check_body_bytes);

  long status = 0;
  // A status on a failure tells that the service answered, so the text blames the answer; without
  // one the text speaks of reaching the service and no status is logged.
  if (outcome) {
    status = *outcome;
  } else if (outcome.error().status) {
    // An answer came but its body broke off (or ran past the limit).
    status = *outcome.error().status;
    return fail(fmt::format("Update service returned invalid JSON: {}", outcome.error().message),
                status_context(status));
  } else {
    return fail(fmt::format("Could not reach the update service: {}", outcome.error().message),
                empty);
  }

  auto envelope = parse_update_check_response(body.body());
  if (!envelope) {
    // The decoder's detail helps whoever runs the service, not the user.
    QV_DEBUG(kTarget, "update check answer (http {}) not decodable: {}", status, envelope.error());
    return fail("Update service returned invalid JSON: error decoding response body",
                status_context(status));
  }

  // No status test comes before this, so the check gets the HTTP status together with the
  // envelope.
  auto data = check_api_response(*envelope, status);
  if (!data) return fail(std::move(data).error(), status_context(status));

  UpdateCheckResult result;
  result.api_version = envelope->api_version;
  result.platform = platform;
  result.current_version = data->current_version;
  result.format = format;
  result.update_available = data->update_available;
  result.latest_version = data->latest_version;
  result.release_notes = data->release.release_notes;
  result.assets = data->assets;
  result.selected_asset = select_asset(result.assets, platform, format);

  // Comes after the last step that returns an error, so a failed check does not replace the answer
  // remembered earlier.
  last_update_check(app).remember(result);

  nlohmann::ordered_json success;
  success["httpStatus"] = status;
  success["updateAvailable"] = result.update_available;
  success["latestVersion"] = result.latest_version;
  success["assetCount"] = result.assets.size();
  success["hasSelectedAsset"] = result.selected_asset.has_value();
  telemetry::action_success(kAction, success);
  return result;
}

}  // namespace quorvane::commands
