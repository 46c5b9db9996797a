#include "base/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/process.h"

namespace quorvane::private_files {
namespace {

namespace fs = std::filesystem;

Status os_fail(const fs::path& path, int errnum) {
  return err(path.string() + ": " + process::os_error_text(errnum));
}

// Opened without following a link and without blocking on a FIFO, so the
// mode change reaches only a regular file that is really there.
Status restrict_fd_path(const fs::path& file, int extra_flags) {
  const int fd =
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, kFileMode);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ELOOP) return ok();
    return os_fail(file, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_fail(file, e);
  }
  const bool wider = S_ISREG(st.st_mode) && (st.st_mode & 07777) != kFileMode;
  const int failed = wider && ::fchmod(fd, kFileMode) != 0 ? errno : 0;
  ::close(fd);
  if (failed != 0) return os_fail(file, failed);
  return ok();
}

}  // namespace

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec && !fs::is_directory(dir)) return err(dir.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return os_fail(dir, errno);
  if (!S_ISDIR(st.st_mode)) return os_fail(dir, ENOTDIR);
  if ((st.st_mode & 07777) != kDirMode && ::chmod(dir.c_str(), kDirMode) != 0) {
    return os_fail(dir, errno);
  }
  return ok();
}

Status restrict_file(const fs::path& file) { return restrict_fd_path(file, 0); }

Status ensure_private_file(const fs::path& file) { return restrict_fd_path(file, O_CREAT); }

Status restrict_folder_files(const fs::path& dir) {
  if (auto made = make_private_dir(dir); !made) return made;
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return os_fail(dir, errno);
  Status first_failure = ok();
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (auto done = restrict_file(dir / name); !done && first_failure) first_failure = done;
  }
  ::closedir(listing);
  return first_failure;
}

}  // namespace quorvane::private_files
