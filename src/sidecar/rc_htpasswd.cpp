#include "sidecar/rc_htpasswd.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/private_files.h"
#include "base/process.h"
#include "sidecar/password_file.h"

namespace quorvane::sidecar::rc_htpasswd {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFilePrefix = "rc-htpasswd-";

std::string os_error(int e) { return process::os_error_text(e); }

}  // namespace

fs::path path_beside(const fs::path& rclone_config, std::uint16_t port) {
  return rclone_config.parent_path() / fmt::format("{}{}", kFilePrefix, port);
}

Result<std::string, std::string> line_for(const RcCredentials& credentials) {
  if (credentials.user.empty() || credentials.user.find_first_of(":\r\n") != std::string::npos) {
    return err(std::string("the remote-control login cannot be written to an htpasswd file"));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(credentials.pass.data(), credentials.pass.size(), digest, &size, EVP_sha1(),
                 nullptr) != 1) {
    return err(std::string("SHA-1 is not available"));
  }
  const std::string_view raw(reinterpret_cast<const char*>(digest), size);
  return fmt::format("{}:{{SHA}}{}\n", credentials.user, password_file::base64_encode(raw));
}

Status write(const fs::path& file, const RcCredentials& credentials) {
  auto line = line_for(credentials);
  if (!line) return err(std::move(line).error());
  // rclone makes the configuration's folder only when it first saves it.
  if (auto dir = private_files::make_private_dir(file.parent_path()); !dir) {
    return err(fmt::format("Failed to write {}: {}", file.string(), dir.error()));
  }
  const fs::path tmp = file.parent_path() / (file.filename().string() + ".tmp");
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(fmt::format("Failed to write {}: {}", file.string(), os_error(errno)));
  // The umask can only take bits away: the mode is made exactly 0600. One
  // short line goes to a regular file in one write, or the write fails.
  Status written = ok();
  if (::fchmod(fd, 0600) != 0) {
    written = err(os_error(errno));
  } else if (const ssize_t n = ::write(fd, line->data(), line->size());
             n != static_cast<ssize_t>(line->size())) {
    written = err(n < 0 ? os_error(errno) : std::string("short write"));
  }
  ::close(fd);
  if (written && ::rename(tmp.c_str(), file.c_str()) != 0) written = err(os_error(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write {}: {}", file.string(), written.error()));
  }
  return ok();
}

}  // namespace quorvane::sidecar::rc_htpasswd
