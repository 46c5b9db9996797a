#pragma once
// The application's secrets, kept as one keyring item holding a small JSON
// record. Loaded at most once per process into a cache; every access goes
// through one process-wide lock, and every change writes the whole record.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "sidecar/keyring.h"

namespace quorvane::sidecar::secrets {

inline constexpr std::string_view kService = "com.quorvane.app";
inline constexpr std::string_view kUser = "app-secrets";
// Where earlier versions kept the configuration password by itself.
inline constexpr std::string_view kLegacyUser = "rclone-config-password";

struct Secrets {
  std::optional<std::string> rclone_config_password;
  bool operator==(const Secrets&) const = default;
};

enum class SecretKind { RcloneConfigPassword };

// Compact JSON; absent fields are left out, so an empty record is "{}".
[[nodiscard]] std::string encode(const Secrets& secrets);
// Whitespace allowed, null counts as absent, unknown keys ignored; a repeated
// key, trailing text or anything but an object is an error.
[[nodiscard]] Result<Secrets, std::string> decode(std::string_view text);

// The process-wide secrets lock. load() and store() expect the caller to hold it.
[[nodiscard]] std::unique_lock<std::mutex> lock();

// The cached record, loading (and migrating) it on first use. The pointer
// stays valid for the life of the process; touch it only under the lock.
[[nodiscard]] Result<Secrets*, std::string> load(const std::unique_lock<std::mutex>& held);
[[nodiscard]] Status store(const std::unique_lock<std::mutex>& held, const Secrets& record);

[[nodiscard]] Result<std::optional<std::string>, std::string> get_secret(SecretKind kind);
[[nodiscard]] Status set_secret(SecretKind kind, std::string value);

// The value of a single-text entry; absent on any error, or when blank.
[[nodiscard]] std::optional<std::string> read_legacy_entry(std::string_view service,
                                                           std::string_view user);

namespace testing {
// Puts a keyring in place of the Secret Service and empties the cache.
void use_keyring(std::shared_ptr<Keyring> keyring);
// Back to the Secret Service, cache emptied.
void reset();
}  // namespace testing

}  // namespace quorvane::sidecar::secrets
