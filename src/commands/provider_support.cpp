/*
 * Asks the running worker for its backends and returns the table's providers whose backend is not
 * among them. An answer of the wrong shape is an error, so it is never mistaken for a worker with
 * no backends.
 */
#include "commands/provider_support.h"

#include <nlohmann/json.hpp>
#include <set>

#include "commands/providers.h"
#include "sidecar/rc_client.h"

namespace quorvane::commands::accounts {

Result<std::vector<std::string>, std::string> unsupported_providers(const sidecar::RcClient& rc) {
  auto answer = rc.call("config/providers", nlohmann::json::object());
  if (!answer) return err(answer.error().to_string());
  // The object test must come first: operator[] with a key throws on an array. A missing key
  // yields null, which the array test rejects.
  const auto* list = answer->is_object() ? &(*answer)["providers"] : nullptr;
  if (list == nullptr || !list->is_array()) {
    return err(std::string("rclone answered config/providers without a provider list"));
  }
  std::set<std::string, std::less<>> backends;
  for (const auto& backend : *list) {
    if (backend.is_object() && backend.contains("Name") && backend["Name"].is_string()) {
      backends.insert(backend["Name"].get<std::string>());
    }
  }
  std::vector<std::string> missing;
  for (const auto& provider : provider_table()) {
    // Compares backend types but reports ids, so a worker without "s3" yields s3, wasabi and
    // cloudflare-r2.
    if (!backends.contains(provider.rclone_type)) missing.emplace_back(provider.id);
  }
  return missing;
}

}  // namespace quorvane::commands::accounts
