// The keyring over libsecret (the freedesktop Secret Service).

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "sidecar/keyring.h"

namespace quorvane::sidecar::secrets {
namespace {

// Static because callers keep using the returned pointer. The attribute names have to match the
// keys Attributes inserts, and the null row ends the list. With SECRET_SCHEMA_NONE the schema name
// takes part in matching, so changing it would hide entries already stored.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {"com.quorvane.app.Secret",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

// Takes ownership of the error, so the caller must not use or free it afterwards. The fallback
// covers a call that failed without setting an error, or an error without a message.
std::string take_error(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

// Owns a GHashTable of the two lookup attributes.
struct Attributes {
  // The table has no destroy functions and only borrows the character pointers, so both strings
  // have to outlive it and stay unchanged. The entry's own members, used below, meet this.
  Attributes(const std::string& service, const std::string& user)
      : table(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  // A copy would release the same table twice.
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* table;
};

class SecretServiceEntry final : public KeyringEntry {
 public:
  // Takes over the caller's reference to the service instead of adding one; the destructor gives
  // it back.
  SecretServiceEntry(SecretService* service, std::string service_name, std::string user)
      : service_(service), service_name_(std::move(service_name)), user_(std::move(user)) {}
  ~SecretServiceEntry() override { g_object_unref(service_); }

  Result<std::string, KeyringError> read() override {
    Attributes attrs(service_name_, user_);
    GError* error = nullptr;
    // No SECRET_SEARCH_UNLOCK: an unlock prompt could wait forever on a
    // session without anyone to answer it. A locked item is an error below.
    GList* items = secret_service_search_sync(
        service_, schema(), attrs.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    // Checked before the empty list, because a failed search also yields no items and would
    // otherwise pass for a missing entry.
    if (error != nullptr) return err(KeyringError::other(take_error(error, "search failed")));
    if (items == nullptr) return err(KeyringError::missing());

    Result<std::string, KeyringError> result = err(KeyringError::missing());
    // The first match alone decides the result. The item is borrowed from the list, so it is used
    // only before the list is freed.
    SecretItem* item = SECRET_ITEM(items->data);
    if (secret_item_get_locked(item)) {
      result = err(KeyringError::other("The keyring holding the entry is locked"));
    } else if (SecretValue* value = secret_item_get_secret(item); value == nullptr) {
      result = err(KeyringError::other("The keyring returned no secret for the entry"));
    } else {
      gsize length = 0;
      const gchar* data = secret_value_get(value, &length);
      // Copied by length, so zero bytes inside the secret survive, and copied before the value is
      // released.
      result = std::string(data, length);
      secret_value_unref(value);
    }
    // Reached from every branch above, it frees both the list and the items' references.
    g_list_free_full(items, g_object_unref);
    return result;
  }

  Result<void, KeyringError> write(std::string_view text) override {
    Attributes attrs(service_name_, user_);
    // The value copies the bytes and gets their length, so text needs no terminating zero.
    SecretValue* value =
        secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
    GError* error = nullptr;
    // A readable name for the stored item; lookups go by the attributes, not by this label.
    const std::string label = fmt::format("{} ({})", service_name_, user_);
    const gboolean stored =
        secret_service_store_sync(service_, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                  label.c_str(), value, nullptr, &error);
    // The store call is synchronous and has finished with the value, so it is released before
    // either return.
    secret_value_unref(value);
    // A refusal without an error object counts as a failure too, and take_error() then supplies
    // the fallback text.
    if (!stored || error != nullptr) {
      return err(KeyringError::other(take_error(error, "the Secret Service refused the write")));
    }
    return ok();
  }

  Result<void, KeyringError> remove() override {
    Attributes attrs(service_name_, user_);
    GError* error = nullptr;
    const gboolean removed =
        secret_service_clear_sync(service_, schema(), attrs.table, nullptr, &error);
    if (error != nullptr) return err(KeyringError::other(take_error(error, "delete failed")));
    // False without an error becomes NoEntry, which callers can tell from a real failure through
    // no_entry().
    if (!removed) return err(KeyringError::missing());
    return ok();
  }

 private:
  SecretService* service_;
  std::string service_name_;
  std::string user_;
};

// Holds no state: each open() obtains its own service reference and hands it to the new entry.
class SecretServiceKeyring final : public Keyring {
 public:
  Result<std::unique_ptr<KeyringEntry>, std::string> open(std::string_view service,
                                                          std::string_view user) override {
    GError* error = nullptr;
    // Opening the session here makes an unreachable service show up in open() instead of at the
    // first read or write. Whether the entry exists is not checked.
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (s == nullptr || error != nullptr) {
      if (s != nullptr) g_object_unref(s);
      return err(take_error(error, "no Secret Service on the session bus"));
    }
    return std::unique_ptr<KeyringEntry>(
        std::make_unique<SecretServiceEntry>(s, std::string(service), std::string(user)));
  }
};

}  // namespace

// Does not contact the session bus; that waits for open().
std::shared_ptr<Keyring> secret_service_keyring() {
  return std::make_shared<SecretServiceKeyring>();
}

}  // namespace quorvane::sidecar::secrets
