#pragma once
// What the two update commands share: the service's address, the timings
// and limits, the HTTP client set-up, and the memory of the last check that
// decides which packages a download may fetch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "commands/https_client.h"
#include "commands/update_records.h"

namespace quorvane::app {
class AppHandle;
}

namespace quorvane::commands {

// What this build asks the service for.
inline constexpr std::string_view kUpdatePlatform = "linux";
inline constexpr std::string_view kUpdateFormat = "appimage";
inline constexpr std::string_view kUpdateCheckPath = "/api/public/update-check";

// Per-attempt deadlines, each covering the whole exchange.
inline constexpr std::chrono::milliseconds kUpdateCheckTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kUpdateDownloadTimeout = std::chrono::seconds(300);
// The check's answer is a small JSON record; anything bigger is not one.
inline constexpr std::uint64_t kMaxUpdateCheckBodyBytes = 1u << 20;
// Well above any release package; stops a runaway body from filling the disk.
inline constexpr std::uint64_t kMaxUpdateDownloadBytes = std::uint64_t{2} << 30;

// The service's origin this program was built with (scheme and host).
[[nodiscard]] std::string_view default_update_base_url();

struct UpdateOptions {
  std::string base_url = std::string(default_update_base_url());
  // Trust only this CA bundle (tests); the system store otherwise.
  std::optional<std::filesystem::path> ca_file;
  bool use_proxy_env = true;
  std::chrono::milliseconds check_timeout = kUpdateCheckTimeout;
  std::chrono::milliseconds download_timeout = kUpdateDownloadTimeout;
  std::uint64_t max_check_body_bytes = kMaxUpdateCheckBodyBytes;
  std::uint64_t max_download_bytes = kMaxUpdateDownloadBytes;
  // The user's cache folder; $XDG_CACHE_HOME or ~/.cache when unset.
  std::optional<std::filesystem::path> cache_home;
  // The desktop's opener, looked up on PATH.
  std::string opener = "xdg-open";
};

// A client whose User-Agent is "Quorvane/<version>", or
// "Failed to build update client: {}".
[[nodiscard]] Result<HttpsClient> build_http_client(std::chrono::milliseconds timeout,
                                                    std::string_view app_version,
                                                    const UpdateOptions& options);

// The assets of the newest successful check. A download is only ever of one
// of them, so a page that has been tampered with cannot make the program
// fetch and open an address of its choosing.
class LastUpdateCheck {
 public:
  void remember(const UpdateCheckResult& result);
  [[nodiscard]] bool offered(const UpdateAsset& asset) const;
  [[nodiscard]] std::optional<UpdateCheckResult> last() const;

 private:
  mutable std::mutex mutex_;
  std::optional<UpdateCheckResult> last_;
};

// The application's store, registered on first use.
[[nodiscard]] LastUpdateCheck& last_update_check(app::AppHandle& app);

// Text safe to place in a JSON log context: invalid UTF-8 becomes U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view text);

}  // namespace quorvane::commands
