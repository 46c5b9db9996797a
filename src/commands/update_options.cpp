/*
 * Sets up the HTTP client for update requests and keeps the result of the last check in the
 * application's state. A check stores its result with remember, and offered later tells whether a
 * package was part of it. One mutex guards the stored result, so these calls may come from
 * different threads.
 */
#include "commands/update_options.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app_handle.h"

#ifndef QUORVANE_UPDATE_BASE_URL
#error "QUORVANE_UPDATE_BASE_URL must be set by the build"
#endif

namespace quorvane::commands {

std::string_view default_update_base_url() { return QUORVANE_UPDATE_BASE_URL; }

Result<HttpsClient> build_http_client(std::chrono::milliseconds timeout,
                                      std::string_view app_version, const UpdateOptions& options) {
  HttpsClientOptions client;
  client.timeout = timeout;
  client.user_agent = fmt::format("Quorvane/{}", app_version);
  client.ca_file = options.ca_file;
  client.use_proxy_env = options.use_proxy_env;
  auto built = HttpsClient::create(std::move(client));
  if (!built) return err(fmt::format("Failed to build update client: {}", built.error()));
  return built;
}

void LastUpdateCheck::remember(const UpdateCheckResult& result) {
  std::lock_guard lock(mutex_);
  last_ = result;
}

// Compares whole assets, so a known url with a different sha256, format or platform is not
// offered. Before the first remember nothing is.
bool LastUpdateCheck::offered(const UpdateAsset& asset) const {
  std::lock_guard lock(mutex_);
  if (!last_) return false;
  return std::find(last_->assets.begin(), last_->assets.end(), asset) != last_->assets.end();
}

std::optional<UpdateCheckResult> LastUpdateCheck::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

LastUpdateCheck& last_update_check(app::AppHandle& app) {
  // The registry keeps the first registration, so concurrent first uses
  // still end up sharing one store.
  app.state().emplace<LastUpdateCheck>();
  return *app.try_state<LastUpdateCheck>();
}

std::string utf8_lossy(std::string_view text) {
  // Dumping replaces the invalid bytes and parsing undoes the JSON escaping, so valid text comes
  // back unchanged.
  const auto dumped = nlohmann::json(std::string(text))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(dumped).get<std::string>();
}

}  // namespace quorvane::commands
