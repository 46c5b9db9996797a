#pragma once
// The cloud providers an account can be added for, each mapped to the rclone
// backend that serves it, and the rules for the rclone remote names the
// accounts live under.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quorvane::commands {

// rclone backend parameters of one remote, key -> value.
using ProviderParams = std::map<std::string, std::string>;

struct ProviderInfo {
  std::string_view id;           // what the page sends and the account row stores
  std::string_view rclone_type;  // the rclone backend
  bool browser_authorization = false;
  // Set only when the caller did not send this key (empty key: no default).
  std::string_view default_key;
  std::string_view default_value;
  std::string_view display_name;  // for messages to the user
};

// All fourteen providers, in the order the page lists them.
[[nodiscard]] std::span<const ProviderInfo> provider_table();

// Exact, case-sensitive match; nothing for an unknown id.
[[nodiscard]] const ProviderInfo* find_provider(std::string_view id);

// The parameters with the provider's default added when its key is absent.
[[nodiscard]] ProviderParams with_provider_defaults(const ProviderInfo& provider,
                                                    ProviderParams params);

namespace accounts {

// rclone's own rule for remote names, tightened so that the name rclone
// stores is exactly the name given: ASCII letters and digits, '_', '-', '.'
// and spaces; not starting with '-' (it would read as a flag) or a space,
// not ending with a space (rclone trims those away). Failure is the text
// shown to the user.
[[nodiscard]] Status validate_remote_name(std::string_view name);

// The first of base, base_1, base_2, ... that `taken` rejects. The suffix is
// always added to base itself.
template <class Taken>
[[nodiscard]] std::string choose_unique_remote_name(const std::string& base, Taken&& taken) {
  std::string candidate = base;
  for (unsigned long long counter = 1; taken(candidate); ++counter) {
    candidate = base + "_" + std::to_string(counter);
  }
  return candidate;
}

// Remote names as rclone lists them ("name:" lines) brought to bare names:
// each entry trimmed, trailing ':' removed, empty entries dropped; order kept.
[[nodiscard]] std::vector<std::string> strip_remote_suffix(const std::vector<std::string>& names);

// Whether an rclone error says the program has no backend of this type
// ("couldn't find backend for type ...").
[[nodiscard]] bool is_missing_backend_error(std::string_view rclone_error);

// The plain statement that the installed rclone lacks the provider's backend.
[[nodiscard]] std::string missing_backend_text(std::string_view rclone_type);

}  // namespace accounts
}  // namespace quorvane::commands
