#pragma once
// The fallback home of the rclone configuration password when the keyring
// cannot keep it: <app data dir>/security/rclone_config_password, Base64
// text, readable by the owner only from the moment it exists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quorvane::sidecar::password_file {

[[nodiscard]] std::filesystem::path path_in(const std::filesystem::path& app_data_dir);

// Standard Base64 with "=" padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Strict: canonical padding, no stray bits, no other characters.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// The password in the file. Nothing when the file is absent or blank; an
// error when it exists but cannot be read as UTF-8 text. Content that is not
// Base64 of UTF-8 text is taken as the password itself.
[[nodiscard]] Result<std::optional<std::string>, std::string> read(
    const std::filesystem::path& file);

// Writes the password: the folder is made 0700, the file is created 0600
// under a temporary name and renamed into place, so no other user can ever
// read it, not even for a moment.
[[nodiscard]] Status write(const std::filesystem::path& file, std::string_view password);

}  // namespace quorvane::sidecar::password_file
