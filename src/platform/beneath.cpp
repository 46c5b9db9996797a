/*
 * Turns a root folder and a relative path into an owned descriptor. The path is first split and
 * refused as plain text; then one openat2 call lets the kernel resolve it whole. When that call is
 * not available, or folders may have to be made, the same parts are walked one open at a time.
 * Failures travel up as a bare errno, which beneath_error_text can put into words. Callers after a
 * file get its parent folder and last name as a pair and must use both together, since resolving
 * the full path again would lose the guarantee.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace quorvane::platform {
namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr mode_t kNewFolderMode = 0777;

// A name with a slash would make openat resolve several components, and O_NOFOLLOW guards just the
// last of them.
bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The components of a relative path; EXDEV for anything that could lead
// out of the folder it is taken from, EINVAL for empty or "." parts.
Result<std::vector<std::string>, int> split_relative(const fs::path& relative) {
  if (relative.has_root_path()) return err(EXDEV);
  std::vector<std::string> parts;
  // Iterating "a/b/" ends with an empty part, so a trailing slash gives EINVAL, while an empty
  // path has no parts and passes as an empty list.
  for (const auto& part : relative) {
    std::string name = part.string();
    // Tested before is_plain_name, which would also reject ".." but report it as EINVAL.
    if (name == "..") return err(EXDEV);
    if (!is_plain_name(name)) return err(EINVAL);
    parts.push_back(std::move(name));
  }
  return parts;
}

int sys_openat2(int dir, const char* path, const open_how& how) {
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

// One component, never through a link; a link in its place is ELOOP.
int open_component(int dir, const std::string& name) {
  const int fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd >= 0) return fd;
  const int e = errno;
  struct stat st {};
  // With O_DIRECTORY a link can fail as ENOTDIR, just as a regular file does, so the entry itself
  // is examined to tell them apart. The first errno was saved because fstatat may overwrite it.
  if ((e == ENOTDIR || e == ELOOP) && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    errno = e;
  }
  return -1;
}

Result<process::OwnedFd, int> walk_components(int root_dir, const std::vector<std::string>& parts,
                                              MissingFolders missing) {
  // Opening "." gives the walk its own descriptor: root_dir stays with the caller, and an empty
  // list of parts yields a new handle on the root.
  process::OwnedFd dir(::openat(root_dir, ".", kDirFlags));
  if (!dir) return err(errno);
  for (const auto& name : parts) {
    int fd = open_component(dir.get(), name);
    if (fd < 0 && errno == ENOENT && missing == MissingFolders::Create) {
      // EEXIST is accepted because another process may make the folder between the failed open and
      // this call.
      if (::mkdirat(dir.get(), name.c_str(), kNewFolderMode) != 0 && errno != EEXIST) {
        return err(errno);
      }
      // Opened again without following: a link put there since is refused.
      fd = open_component(dir.get(), name);
    }
    if (fd < 0) return err(errno);
    // The next part is resolved against this folder: for "a/b", dir is the root, then a, then b.
    dir.reset(fd);
  }
  return dir;
}

}  // namespace

Result<process::OwnedFd, int> open_root(const fs::path& root) {
  if (root.empty()) return err(ENOENT);
  process::OwnedFd dir(::open(root.c_str(), kDirFlags));
  if (!dir) return err(errno);
  return dir;
}

Result<process::OwnedFd, int> open_dir_beneath(int root_dir, const fs::path& relative,
                                               MissingFolders missing) {
  auto parts = split_relative(relative);
  if (!parts) return err(parts.error());
  // openat2 answers an empty path with ENOENT, so reopening the root goes through the walk.
  if (parts->empty()) return walk_components(root_dir, *parts, missing);

  open_how how{};
  how.flags = static_cast<std::uint64_t>(kDirFlags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const int fd = sys_openat2(root_dir, relative.c_str(), how);
  if (fd >= 0) return process::OwnedFd(fd);
  const int e = errno;
  // Kernels before 5.6 (or a sandbox that blocks the call) get the walk.
  const bool walk = e == ENOSYS || e == EPERM || (e == ENOENT && missing == MissingFolders::Create);
  if (!walk) return err(e);
  return walk_components(root_dir, *parts, missing);
}

Result<EntryAt, int> open_parent_beneath(const fs::path& root, const fs::path& relative,
                                         MissingFolders missing) {
  auto parts = split_relative(relative);
  if (!parts) return err(parts.error());
  if (parts->empty()) return err(EINVAL);
  auto root_dir = open_root(root);
  if (!root_dir) return err(root_dir.error());
  // "a" for "a/b.txt"; empty for "b.txt", which opens the root again. Create applies to these
  // folders and not to the last name.
  const fs::path folder = relative.parent_path();
  auto dir = open_dir_beneath(root_dir->get(), folder, missing);
  if (!dir) return err(dir.error());
  return EntryAt{std::move(*dir), parts->back()};
}

std::string beneath_error_text(int error, std::string_view relative) {
  switch (error) {
    case EXDEV:
      return fmt::format("Refused: {} leads outside the synced folder", relative);
    case ELOOP:
      return fmt::format("Refused: {} goes through a symbolic link inside the synced folder",
                         relative);
    case EINVAL:
      return fmt::format("Refused: {} is not a file path inside the synced folder", relative);
    default:
      return fmt::format("{}: {}", relative, process::os_error_text(error));
  }
}

Result<process::OwnedFd, int> open_dir_by_components(int root_dir, const fs::path& relative,
                                                     MissingFolders missing) {
  auto parts = split_relative(relative);
  if (!parts) return err(parts.error());
  return walk_components(root_dir, *parts, missing);
}

fs::path open_folder_path(int dir) {
  // The pid is spelled out because another process would resolve "self" to its own descriptors.
  // The path works only while this process keeps dir open.
  fs::path path = fmt::format("/proc/{}/fd/{}", ::getpid(), dir);
  struct stat by_path {};
  struct stat by_fd {};
  // Comparing device and inode catches a /proc in which this pid and descriptor number lead to
  // some other file.
  if (::stat(path.c_str(), &by_path) != 0 || ::fstat(dir, &by_fd) != 0 ||
      by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino) {
    return {};
  }
  return path;
}

}  // namespace quorvane::platform
