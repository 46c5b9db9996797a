/*
 * Replaces a file by writing a temporary sibling and renaming it over the target. Links are
 * resolved first, so the rename lands on the file at the end of the chain and not on the link.
 * Data is flushed before the rename and the folder after it, and failures before the rename remove
 * the temporary file and leave the old content in place.
 */
#include "cli/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/process.h"
#include "base/uuid.h"

namespace quorvane::cli {
namespace {

// Link chains longer than this are a loop (the kernel's own limit is 40).
constexpr int kMaxLinkHops = 40;

Status os_error(int e) { return err(process::os_error_text(e)); }

// A write may accept only part of the data, so the loop drops what was taken and continues; an
// interrupted call is retried.
Status write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

Result<std::filesystem::path, std::string> resolve_link_target(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(current, ec);
    // A path that does not exist is returned as it stands, so a dangling link yields the file it
    // names, ready to be created.
    if (ec || !std::filesystem::is_symlink(status)) return current;
    auto target = std::filesystem::read_symlink(current, ec);
    if (ec) return err(process::os_error_text(ec.value()));
    // A relative target counts from the link's own folder: /a/b/link pointing to ../c becomes
    // /a/b/../c.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return err(process::os_error_text(ELOOP));
}

Status replace_file_content(const std::filesystem::path& path, std::string_view content,
                            mode_t new_file_mode) {
  auto target = resolve_link_target(path);
  if (!target) return err(target.error());

  mode_t mode = new_file_mode;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return os_error(errno);
  }

  // The temporary file shares the target's folder because rename cannot cross file systems.
  const auto tmp = target->parent_path() /
                   ("." + target->filename().string() + ".quorvane-" + uuid::new_v4() + ".tmp");
  // Only the owner has access until the final mode is set, and O_EXCL refuses a name already
  // present.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error(errno);
  // The error number is passed by value, before close and unlink can overwrite errno.
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return os_error(e);
  };
  if (auto w = write_all(fd, content); !w) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return w;
  }
  // The mode is set on the open file: the creation mask does not apply.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor must not be closed again after a failed close, so this path only unlinks.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return os_error(e);
  }
  if (::rename(tmp.c_str(), target->c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return os_error(e);
  }
  // The rename itself reaches the disk with the folder.
  const int dir = ::open(target->parent_path().empty() ? "." : target->parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The content is already replaced by now, so failing to open or flush the folder is not
  // reported.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return ok();
}

}  // namespace quorvane::cli
