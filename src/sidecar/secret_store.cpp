/*
 * Keeps the secrets record in a process-wide cache backed by one keyring item. get_secret() and
 * set_secret() take the lock, have load() fill the cache if it is empty, and work on the cached
 * record; set_secret() then passes it to store(), which encodes and writes it. The first load also
 * moves a password found under the legacy user into the consolidated item. A failed load leaves
 * the cache empty, so the next call reads the keyring again.
 */
#include "sidecar/secret_store.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sidecar/json_strict.h"
#include "telemetry/log.h"

namespace quorvane::sidecar::secrets {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::secrets";
constexpr std::string_view kPasswordKey = "rclone_config_password";

// The mutex guards both other members. An empty cache means not loaded yet, which differs from a
// cached record without a password.
struct State {
  std::mutex mutex;
  std::optional<Secrets> cache;
  std::shared_ptr<Keyring> keyring;
};

State& state() {
  static State s;
  return s;
}

// Called with the lock held.
Keyring& keyring() {
  State& s = state();
  if (!s.keyring) s.keyring = secret_service_keyring();
  return *s.keyring;
}

bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Returns a reference into the record, so get_secret() reads and set_secret() assigns through the
// same mapping.
std::optional<std::string>& field(Secrets& record, SecretKind kind) {
  switch (kind) {
    case SecretKind::RcloneConfigPassword:
      return record.rclone_config_password;
  }
  return record.rclone_config_password;
}

}  // namespace

std::string encode(const Secrets& secrets) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (secrets.rclone_config_password)
    j[std::string(kPasswordKey)] = *secrets.rclone_config_password;
  // Strict handling makes dump() throw on text that is not valid UTF-8; store() turns that into an
  // error before it opens the keyring.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

Result<Secrets, std::string> decode(std::string_view text) {
  auto parsed = json_strict::parse(text);
  if (!parsed) return err(std::move(parsed).error());
  try {
    json_strict::ObjectReader r(*parsed, "Secrets", "");
    Secrets out;
    if (const auto* v = r.find(kPasswordKey); v != nullptr && !v->is_null()) {
      out.rclone_config_password = r.string_at(*v, kPasswordKey);
    }
    return out;
  } catch (const json_strict::DecodeFailure& e) {
    return err(std::string(e.what()));
  }
}

// The mutex is not recursive: code that holds this lock must call load() and store(), since
// get_secret() and set_secret() would lock it again.
std::unique_lock<std::mutex> lock() { return std::unique_lock(state().mutex); }

// Takes no lock itself although keyring() needs it held; load() calls it under the lock.
std::optional<std::string> read_legacy_entry(std::string_view service, std::string_view user) {
  auto entry = keyring().open(service, user);
  if (!entry) return std::nullopt;
  auto value = (*entry)->read();
  if (!value || is_blank(*value)) return std::nullopt;
  return std::move(value).value();
}

Status store(const std::unique_lock<std::mutex>& /*held*/, const Secrets& record) {
  std::string text;
  try {
    text = encode(record);
  } catch (const std::exception& e) {
    return err(fmt::format("Failed to serialize app secrets: {}", e.what()));
  }
  auto entry = keyring().open(kService, kUser);
  if (!entry) return err(fmt::format("Failed to initialize keyring entry: {}", entry.error()));
  if (auto w = (*entry)->write(text); !w) {
    return err(fmt::format("Failed to store app secrets in keyring: {}", w.error().text));
  }
  return ok();
}

Result<Secrets*, std::string> load(const std::unique_lock<std::mutex>& held) {
  State& s = state();
  if (s.cache) return &*s.cache;

  auto entry = keyring().open(kService, kUser);
  if (!entry) return err(fmt::format("Failed to initialize keyring entry: {}", entry.error()));
  auto text = (*entry)->read();
  if (text) {
    auto decoded = decode(*text);
    // A record that does not decode is reported and left in the keyring untouched. set_secret()
    // fails here too, so it cannot overwrite the item.
    if (!decoded) {
      return err(fmt::format("Corrupted consolidated keychain entry: {}", decoded.error()));
    }
    s.cache = std::move(decoded).value();
    return &*s.cache;
  }
  // Only a missing item may go on to the migration. Taking another read error for an empty record
  // would let a later set_secret() write over secrets that still exist.
  if (!text.error().no_entry()) {
    return err(fmt::format("Failed to read app secrets from keyring: {}", text.error().text));
  }

  // No item yet: carry over the password an earlier version kept by itself.
  Secrets record;
  if (auto legacy = read_legacy_entry(kService, kLegacyUser)) {
    record.rclone_config_password = std::move(*legacy);
    // The new item is written before the old one is removed, so a failed write leaves the legacy
    // entry in place for the next attempt.
    if (auto stored = store(held, record); !stored) return err(std::move(stored).error());
    if (auto old = keyring().open(kService, kLegacyUser)) {
      // A failed removal is only logged: the password is already in the consolidated item, which
      // later loads find first.
      if (auto removed = (*old)->remove(); !removed && !removed.error().no_entry()) {
        QV_WARN(kTarget, "Failed to delete legacy keychain entry {}/{}: {}", kService, kLegacyUser,
                removed.error().text);
      }
    }
    QV_INFO(kTarget, "Migrated legacy keychain entries into consolidated app-secrets item");
  }
  // With no legacy password this caches an empty record and writes nothing to the keyring.
  s.cache = std::move(record);
  return &*s.cache;
}

Result<std::optional<std::string>, std::string> get_secret(SecretKind kind) {
  auto held = lock();
  auto loaded = load(held);
  if (!loaded) return err(std::move(loaded).error());
  return field(**loaded, kind);
}

Status set_secret(SecretKind kind, std::string value) {
  auto held = lock();
  auto loaded = load(held);
  if (!loaded) return err(std::move(loaded).error());
  // The cache changes first: a failed write still leaves the value readable
  // for the rest of this run.
  field(**loaded, kind) = std::move(value);
  return store(held, **loaded);
}

namespace testing {

// Destroys the cached record, so pointers obtained from load() before this call must not be used
// after it. A null replacement makes keyring() create the Secret Service one on next use.
void use_keyring(std::shared_ptr<Keyring> replacement) {
  auto held = lock();
  state().keyring = std::move(replacement);
  state().cache.reset();
}

void reset() { use_keyring(nullptr); }

}  // namespace testing

}  // namespace quorvane::sidecar::secrets
