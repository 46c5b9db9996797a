/*
 * Makes one blocking GET with libcurl to learn the id and type of the signed-in user's drive. The
 * access token is taken out of the token JSON and the base address is checked before any request
 * is prepared; the write callback gathers the answer into a capped buffer, which is then parsed.
 * Failures come back as texts in the Result, and the deleters free the curl handle and header list
 * on each return path.
 */
#include "commands/authorize_onedrive.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "commands/account_activity.h"
#include "sidecar/http_text.h"
#include "telemetry/log.h"

namespace quorvane::commands::accounts {
namespace {

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Body {
  std::string text;
  // Tells a body refused for its size from other failures, since curl reports just a write error.
  bool too_large = false;
};

// libcurl may call this several times per answer. The cap is 1048576 bytes: with 1048000 held, a
// piece of 576 still fits and one of 577 ends the transfer.
size_t collect(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->text.size() + n > kGraphMaxBody) {
    body->too_large = true;
    return 0;  // stops the transfer
  }
  body->text.append(data, n);
  return n;
}

// Plain http is accepted only towards the loopback address, where the token
// never leaves the machine.
bool plain_http_allowed(std::string_view base_url) {
  // The host must be followed by a port, a path or nothing, so a longer host name that merely
  // begins with these digits does not match.
  return base_url.starts_with("http://127.0.0.1:") || base_url == "http://127.0.0.1" ||
         base_url.starts_with("http://127.0.0.1/");
}

}  // namespace

Result<OneDriveDrive, std::string> discover_onedrive_drive(const std::string& token_json,
                                                           const GraphOptions& options) {
  QV_INFO(kLogTarget, "Discovering OneDrive drive via Microsoft Graph API");
  const auto token = nlohmann::json::parse(token_json, nullptr, /*allow_exceptions=*/false);
  if (token.is_discarded()) {
    // The parser's message would quote the token; only its shape is told.
    return err(std::string("Failed to parse token JSON: not a JSON text"));
  }
  // The order matters: operator[] on a const object requires the key to exist, so contains() comes
  // first.
  if (!token.is_object() || !token.contains("access_token") || !token["access_token"].is_string()) {
    return err(std::string("Token JSON missing access_token field"));
  }
  const std::string access_token = token["access_token"].get<std::string>();

  const bool https = options.base_url.starts_with("https://");
  if (!https && !plain_http_allowed(options.base_url)) {
    return err(std::string("Failed to create HTTP client: the Graph address must use https"));
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return err(std::string("Failed to create HTTP client: Failed to initialize"));
  const std::string auth_header = "Authorization: Bearer " + access_token;
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, auth_header.c_str()));
  if (!headers) return err(std::string("Failed to create HTTP client: out of memory"));
  curl_slist_append(headers.get(), "Accept: application/json");

  const std::string url = options.base_url + std::string(kGraphDrivePath);
  Body body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* h = curl.get();
  // libcurl copies the URL but keeps plain pointers to the header list, error buffer and body,
  // which must therefore stay alive until the transfer is over.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, https ? "https" : "http");
  // A redirect is not followed, so a 3xx answer ends as an error below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
  if (!https) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // The buffer holds the more specific text but may be empty. The size limit overrides both,
    // because curl knows only that the callback stopped.
    std::string reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc);
    if (body.too_large) reason = "the answer is larger than expected";
    return err(fmt::format("Graph API request failed: {}", reason));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // Parsed before the status is judged, because an error answer carries its message in the JSON.
  const auto answer = nlohmann::json::parse(body.text, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) {
    return err(std::string("Failed to parse Graph API response: not a JSON text"));
  }
  if (status < 200 || status > 299) {
    std::string message = "Unknown error";
    if (answer.is_object() && answer.contains("error") && answer["error"].is_object() &&
        answer["error"].contains("message") && answer["error"]["message"].is_string()) {
      message = answer["error"]["message"].get<std::string>();
    }
    return err(
        fmt::format("Graph API error ({}): {}", sidecar::http_text::status_text(status), message));
  }
  // An id of another JSON type counts as missing.
  if (!answer.is_object() || !answer.contains("id") || !answer["id"].is_string()) {
    return err(std::string("Graph API response missing drive id"));
  }
  OneDriveDrive drive;
  drive.id = answer["id"].get<std::string>();
  drive.type = answer.contains("driveType") && answer["driveType"].is_string()
                   ? answer["driveType"].get<std::string>()
                   : std::string("personal");
  QV_INFO(kLogTarget, "Discovered OneDrive drive: id={}, type={}", drive.id, drive.type);
  return drive;
}

}  // namespace quorvane::commands::accounts
