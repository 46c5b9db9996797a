/*
 * Builds the login line that rclone checks remote-control requests against and puts it on disk.
 * The path is derived from the configuration's folder and the worker's port; writing first builds
 * the line from the credentials, then makes the folder, then replaces the file. Failures come back
 * as text, and nothing on disk is touched if the line cannot be built.
 */
#include "sidecar/rc_htpasswd.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "base/private_files.h"
#include "sidecar/password_file.h"

namespace quorvane::sidecar::rc_htpasswd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilePrefix = "rc-htpasswd-";

}  // namespace

// A configuration at conf/rclone.conf and port 5572 give conf/rc-htpasswd-5572.
fs::path path_beside(const fs::path& rclone_config, std::uint16_t port) {
  return rclone_config.parent_path() / fmt::format("{}{}", kFilePrefix, port);
}

Result<std::string, std::string> line_for(const RcCredentials& credentials) {
  // The first ':' ends the user name in an htpasswd line and a line break would begin another
  // entry, so either would change which login the file describes.
  if (credentials.user.empty() || credentials.user.find_first_of(":\r\n") != std::string::npos) {
    return err(std::string("the remote-control login cannot be written to an htpasswd file"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(credentials.pass.data(), credentials.pass.size(), digest, &size, EVP_sha1(),
                 nullptr) != 1) {
    return err(std::string("SHA-1 is not available"));
  }
  // The view carries its length because a digest may contain zero bytes. SHA-1 gives 20 bytes,
  // which become 28 base64 characters.
  const std::string_view raw(reinterpret_cast<const char*>(digest), size);
  // The doubled braces are fmt's escape for literal ones, so the line reads user:{SHA}digest.
  return fmt::format("{}:{{SHA}}{}\n", credentials.user, password_file::base64_encode(raw));
}

Status write(const fs::path& file, const RcCredentials& credentials) {
  auto line = line_for(credentials);
  if (!line) return err(std::move(line).error());
  // rclone makes the configuration's folder only when it first saves it.
  if (auto dir = private_files::make_private_dir(file.parent_path()); !dir) {
    return err(fmt::format("Failed to write {}: {}", file.string(), dir.error()));
  }
  if (auto written = private_files::replace_file(file, *line); !written) {
    return err(fmt::format("Failed to write {}: {}", file.string(), written.error()));
  }
  return ok();
}

}  // namespace quorvane::sidecar::rc_htpasswd
