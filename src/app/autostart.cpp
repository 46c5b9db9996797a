/*
 * Turns launch at login on and off by writing, deleting or probing one file, and caches nothing,
 * so each call reflects the disk at that moment. The per-user factory resolves the configuration
 * folder and the executable path, and entry_path derives the one location that the other methods
 * share. Enabling checks the path's encoding first, then creates the folder, and last puts a
 * finished temporary file in place by rename.
 */
#include "app/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/paths.h"
#include "base/process.h"
#include "base/uuid.h"

namespace quorvane::app {
namespace {

constexpr mode_t kEntryMode = 0644;

// The lead byte gives the sequence length and each byte after it must have the top bits 10. For
// 0xC3 0xA9, 0xC3 >> 5 is 6, so len is 2, and 0xA9 >> 6 is 2, so the pair passes. A lone 0xC3 at
// the end fails because i + len exceeds the size.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += len;
  }
  return true;
}

Status write_file_atomically(const std::filesystem::path& target, std::string_view text) {
  // The temporary file sits beside the target because rename cannot cross file systems; a reader
  // sees the old entry or the new one, not a partial one.
  const auto tmp = target.parent_path() / (target.filename().string() + ".tmp-" + uuid::new_v4());
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kEntryMode);
  if (fd < 0) return err(process::os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // errno is saved before close and unlink can overwrite it. A write of zero bytes sets no
      // errno, so it is reported as EIO.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(process::os_error_text(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // close can still report a failed write, so the old entry is replaced only after it succeeds.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(process::os_error_text(e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(process::os_error_text(e));
  }
  return ok();
}

}  // namespace

Autostart::Autostart(std::filesystem::path config_dir, std::string exe)
    : config_dir_(std::move(config_dir)), exe_(std::move(exe)) {}

Result<Autostart> Autostart::for_current_user() {
  auto config = paths::user_config_dir();
  if (!config) return err("no configuration folder is known");
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(process::os_error_text(ec.value()));
  return Autostart(*config, exe.string());
}

std::filesystem::path Autostart::entry_path() const {
  return config_dir_ / platform::desktop_entry::kAutostartFolder / std::string(kAutostartFileName);
}

Status Autostart::enable() const {
  if (!valid_utf8(exe_)) return err("the executable path is not valid UTF-8");
  std::error_code ec;
  std::filesystem::create_directories(entry_path().parent_path(), ec);
  if (ec) return err(process::os_error_text(ec.value()));
  return write_file_atomically(entry_path(), autostart_entry_text(exe_));
}

Status Autostart::disable() const {
  if (::unlink(entry_path().c_str()) != 0 && errno != ENOENT) {
    return err(process::os_error_text(errno));
  }
  return ok();
}

Result<bool> Autostart::is_enabled() const {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as enabled, which matches unlink
  // removing the link itself.
  if (::lstat(entry_path().c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return err(process::os_error_text(errno));
}

}  // namespace quorvane::app
