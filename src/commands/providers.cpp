/*
 * Holds the fixed provider table and the text rules around it. Lookups, default parameters and
 * error wording all read the same table, so a provider is added or changed in one row. The rest
 * works on remote names, checking a new one and cleaning listed ones, and on recognising and
 * explaining a missing rclone backend. Nothing here keeps state or runs rclone.
 */
#include "commands/providers.h"

#include <fmt/format.h>

#include <array>

#include "sidecar/rclone_binary.h"

namespace quorvane::commands {
namespace {

// Columns follow the field order of ProviderInfo. Ids are unique, but backend types are not: three
// rows share "s3" and differ in their default "provider" value.
constexpr std::array<ProviderInfo, 14> kProviders = {{
    {"drive", "drive", true, "scope", "drive", "Google Drive"},
    {"onedrive", "onedrive", true, "config_type", "onedrive", "OneDrive"},
    {"dropbox", "dropbox", true, "", "", "Dropbox"},
    {"box", "box", true, "", "", "Box"},
    {"yandex", "yandex", true, "", "", "Yandex Disk"},
    {"pcloud", "pcloud", true, "", "", "pCloud"},
    {"protondrive", "protondrive", false, "", "", "Proton Drive"},
    {"mega", "mega", false, "", "", "Mega"},
    {"b2", "b2", false, "", "", "Backblaze B2"},
    {"azureblob", "azureblob", false, "", "", "Azure Blob storage"},
    {"s3", "s3", false, "provider", "AWS", "Amazon S3"},
    {"wasabi", "s3", false, "provider", "Wasabi", "Wasabi"},
    {"cloudflare-r2", "s3", false, "provider", "Cloudflare", "Cloudflare R2"},
    {"sftp", "sftp", false, "", "", "SFTP"},
}};

constexpr std::string_view kMissingBackendMarker = "couldn't find backend for type";

// Spelled-out ASCII ranges keep the answer independent of the locale; the bytes of a non-ASCII
// letter fail.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ' ';
}

}  // namespace

std::span<const ProviderInfo> provider_table() { return kProviders; }

// The pointer refers to the static table, so it stays valid and the caller must not free it.
const ProviderInfo* find_provider(std::string_view id) {
  for (const auto& p : kProviders) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// For wasabi, empty parameters become provider=Wasabi. A key sent with an empty value still counts
// as present and is kept.
ProviderParams with_provider_defaults(const ProviderInfo& provider, ProviderParams params) {
  if (!provider.default_key.empty()) {
    // try_emplace never replaces a value the caller sent.
    params.try_emplace(std::string(provider.default_key), std::string(provider.default_value));
  }
  return params;
}

namespace accounts {

Status validate_remote_name(std::string_view name) {
  // The empty test must stay first, since front() and back() on an empty view are undefined.
  bool valid = !name.empty() && name.front() != '-' && name.front() != ' ' && name.back() != ' ';
  for (char c : name) valid = valid && is_name_char(c);
  if (valid) return ok();
  return err(fmt::format(
      "Invalid remote name \"{}\": use letters, digits, '_', '-', '.' and spaces; the name must "
      "not start with '-' or a space and must not end with a space",
      name));
}

std::vector<std::string> strip_remote_suffix(const std::vector<std::string>& names) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  std::vector<std::string> out;
  for (const auto& entry : names) {
    std::string_view s = entry;
    const auto first = s.find_first_not_of(kBlank);
    if (first == std::string_view::npos) continue;
    // The search from the end cannot fail here, as a non-blank character was just found. " work: "
    // becomes "work:", then "work"; a lone ":" ends up empty and is dropped.
    s = s.substr(first, s.find_last_not_of(kBlank) - first + 1);
    while (!s.empty() && s.back() == ':') s.remove_suffix(1);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

bool is_missing_backend_error(std::string_view rclone_error) {
  return rclone_error.find(kMissingBackendMarker) != std::string_view::npos;
}

std::string missing_backend_text(std::string_view rclone_type) {
  std::string_view display = rclone_type;
  // The first row of the type gives the display name, so "s3" reads as Amazon S3; a type not in
  // the table is shown as given.
  for (const auto& p : kProviders) {
    if (p.rclone_type == rclone_type) {
      display = p.display_name;
      break;
    }
  }
  return fmt::format(
      "the installed rclone ({}) has no \"{}\" backend, so {} accounts cannot be added with it. "
      "Install a newer rclone that includes this backend and name it in {}.",
      sidecar::rclone_binary::rclone_program(), rclone_type, display,
      sidecar::rclone_binary::kPathVariable);
}

}  // namespace accounts
}  // namespace quorvane::commands
