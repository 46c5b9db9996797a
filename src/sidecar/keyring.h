#pragma once
// The desktop keyring as the secret store sees it: entries addressed by
// service and user, holding one text each. The real one is the freedesktop
// Secret Service on the session bus; tests may put another in its place.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::sidecar::secrets {

struct KeyringError {
  enum class Kind {
    // Nothing is stored under this service and user.
    NoEntry,
    // Anything else: no Secret Service, a locked keyring, a refused write.
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;

  [[nodiscard]] bool no_entry() const { return kind == Kind::NoEntry; }
  [[nodiscard]] static KeyringError missing() {
    return {Kind::NoEntry, "No matching entry found in secure storage"};
  }
  [[nodiscard]] static KeyringError other(std::string text) {
    return {Kind::Other, std::move(text)};
  }
};

class KeyringEntry {
 public:
  virtual ~KeyringEntry() = default;
  [[nodiscard]] virtual Result<std::string, KeyringError> read() = 0;
  // Creates or replaces the stored text.
  [[nodiscard]] virtual Result<void, KeyringError> write(std::string_view text) = 0;
  [[nodiscard]] virtual Result<void, KeyringError> remove() = 0;
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Addresses an entry; fails when the keyring cannot be reached at all.
  [[nodiscard]] virtual Result<std::unique_ptr<KeyringEntry>, std::string> open(
      std::string_view service, std::string_view user) = 0;
};

// The Secret Service client (libsecret). Locked items are reported as errors,
// never as missing entries.
[[nodiscard]] std::shared_ptr<Keyring> secret_service_keyring();

}  // namespace quorvane::sidecar::secrets
