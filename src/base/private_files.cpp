/*
 * Creates, restricts and replaces files through system calls, so that modes and failures are
 * handled step by step. restrict_file() and ensure_private_file() share one routine that works on
 * an open descriptor, and restrict_folder_files() applies it to each entry of a folder.
 * replace_file() builds the new content under a temporary name and renames it only once it is
 * complete.
 */
#include "base/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/process.h"
#include "base/uuid.h"

namespace quorvane::private_files {
namespace {

namespace fs = std::filesystem;

Status os_fail(const fs::path& path, int errnum) {
  return err(path.string() + ": " + process::os_error_text(errnum));
}

// Opened without following a link and without blocking on a FIFO, so the
// mode change reaches only a regular file that is really there.
Status restrict_fd_path(const fs::path& file, int extra_flags) {
  // The mode argument matters only when extra_flags holds O_CREAT.
  const int fd =
      ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | extra_flags, kFileMode);
  if (fd < 0) {
    const int e = errno;
    // ELOOP is how O_NOFOLLOW reports a link as the last part of the path.
    if (e == ENOENT || e == ELOOP) return ok();
    return os_fail(file, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_fail(file, e);
  }
  // Any difference counts, not just wider access: 0644 and 0400 both become 0600.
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
  // An error is ignored if the folder exists anyway.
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
    // Some file systems report no type; for those the fstat() in restrict_fd_path() decides.
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // One failure does not stop the loop; the first is returned at the end.
    if (auto done = restrict_file(dir / name); !done && first_failure) first_failure = done;
  }
  ::closedir(listing);
  return first_failure;
}

Status replace_file(const fs::path& file, std::string_view content) {
  // A name of its own: two writers of one file never share a temporary.
  const fs::path tmp = file.parent_path() / (file.filename().string() + ".tmp-" + uuid::new_v4());
  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return err(process::os_error_text(errno));
  const auto fail = [&](int e) -> Status {
    ::unlink(tmp.c_str());
    return err(process::os_error_text(e));
  };
  // The creation mode went through the umask; make it exactly 0600.
  if (::fchmod(fd, kFileMode) != 0) {
    // Saved first, because close() may overwrite errno.
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  std::size_t done = 0;
  // write() may take only a part: if 4 of 10 bytes go out, the next call sends 6 from offset 4.
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(e);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name is not given to data still waiting to be written.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e);
  }
  if (::close(fd) != 0) return fail(errno);
  // Both names are in one folder, so the rename normally stays within one file system.
  if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(errno);
  return ok();
}

}  // namespace quorvane::private_files
