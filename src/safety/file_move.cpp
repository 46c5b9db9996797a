#include "safety/file_move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

#include "telemetry/log.h"

namespace quorvane::safety {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "quorvane_lib::safety::file_move";
constexpr std::size_t kCopyChunk = 8u << 20;
constexpr std::size_t kReadWriteBuffer = 256u << 10;

bool is_plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

int open_dir_at(int dir, const char* name, bool follow) {
  return ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
}

// Copies the rest of `in` to `out`; 0 or the errno.
int copy_content(int in, int out) {
  bool use_copy_range = true;
  std::vector<char> buffer;
  for (;;) {
    if (use_copy_range) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      // Older kernels and some file-system pairs cannot copy in the kernel;
      // plain reads and writes go on from the same offsets.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
          errno == EBADF) {
        use_copy_range = false;
        buffer.resize(kReadWriteBuffer);
        continue;
      }
      return errno;
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// A link is moved as a link: recreated at the target, then removed.
int move_link_by_copy(int from_dir, const std::string& from_name, int to_dir,
                      const std::string& to_name) {
  std::array<char, 4096> target{};
  const ssize_t n = ::readlinkat(from_dir, from_name.c_str(), target.data(), target.size() - 1);
  if (n < 0) return errno;
  if (static_cast<std::size_t>(n) >= target.size() - 1) return ENAMETOOLONG;
  target[static_cast<std::size_t>(n)] = '\0';
  if (::symlinkat(target.data(), to_dir, to_name.c_str()) != 0) return errno;
  if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) return errno;
  return 0;
}

// The cross-file-system move: copy into a new file, keep mode and times,
// flush, then remove the source. `rename_error` is returned for sources that
// cannot be copied (folders, devices), which stay where they are.
int move_by_copy(int from_dir, const std::string& from_name, int to_dir, const std::string& to_name,
                 int rename_error) {
  // O_NONBLOCK: opening a FIFO must not hang; it is refused below anyway.
  process::OwnedFd in(
      ::openat(from_dir, from_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) {
    if (errno == ELOOP) return move_link_by_copy(from_dir, from_name, to_dir, to_name);
    return errno;
  }
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return rename_error;
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  process::OwnedFd out(::openat(to_dir, to_name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;  // EEXIST: something is there; it is left alone.

  auto fail = [&](int e) {
    // Only the file this call created is removed.
    out.reset();
    (void)::unlinkat(to_dir, to_name.c_str(), 0);
    return e;
  };
  if (int e = copy_content(in.get(), out.get()); e != 0) return fail(e);
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
    // File systems without permission bits refuse; the content matters more.
    if (errno != EPERM && errno != EOPNOTSUPP) return fail(errno);
    QV_DEBUG(kTarget, "Mode not kept for {}: errno {}", to_name, errno);
  }
  // The modification time decides whether the next sync sees a change.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return fail(errno);
  if (::fsync(out.get()) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  (void)::fsync(to_dir);
  if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) {
    const int e = errno;
    QV_WARN(kTarget, "Copied {} but could not remove the source: errno {}", to_name, e);
    return e;
  }
  (void)::fsync(from_dir);
  return 0;
}

}  // namespace

Result<process::OwnedFd, int> open_dir(const fs::path& path) {
  process::OwnedFd dir(open_dir_at(AT_FDCWD, path.c_str(), true));
  if (!dir) return err(errno);
  return dir;
}

Result<DirEntry, int> open_parent(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_plain_name(name)) return err(EINVAL);
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  process::OwnedFd dir(open_dir_at(AT_FDCWD, parent.c_str(), true));
  if (!dir) return err(errno);
  return DirEntry{std::move(dir), name};
}

Result<DirEntry, TrashError> open_archived_file(const fs::path& root, const fs::path& path) {
  auto not_found = [&] { return err(TrashError::not_found(path.string())); };
  if (!path.is_absolute() || !root.is_absolute()) return not_found();
  std::vector<std::string> root_parts;
  for (const auto& part : root.lexically_normal()) {
    if (!part.empty()) root_parts.push_back(part.string());
  }
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  if (parts.size() <= root_parts.size()) return not_found();
  for (std::size_t i = 0; i < root_parts.size(); ++i) {
    if (parts[i] != root_parts[i]) return not_found();
  }
  for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
    if (!is_plain_name(parts[i])) return not_found();
  }

  // The root itself may be a link (an archive moved to a larger disk);
  // nothing below it may be.
  process::OwnedFd dir(open_dir_at(AT_FDCWD, root.c_str(), true));
  if (!dir) return not_found();
  for (std::size_t i = root_parts.size(); i + 1 < parts.size(); ++i) {
    process::OwnedFd next(open_dir_at(dir.get(), parts[i].c_str(), false));
    if (!next) return not_found();
    dir = std::move(next);
  }
  const std::string& name = parts.back();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return not_found();
  }
  return DirEntry{std::move(dir), name};
}

int move_no_replace(const TrashEnv::RenameFn& rename, int from_dir, const std::string& from_name,
                    int to_dir, const std::string& to_name) {
  const int e = rename(from_dir, from_name.c_str(), to_dir, to_name.c_str());
  if (e == 0 || e == EEXIST) return e;
  if (e == EINVAL || e == ENOSYS || e == EOPNOTSUPP) {
    // The file system has no no-replace rename: a hard link refuses an
    // existing target just as well.
    if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) == 0) {
      if (::unlinkat(from_dir, from_name.c_str(), 0) != 0) {
        const int unlink_error = errno;
        (void)::unlinkat(to_dir, to_name.c_str(), 0);
        return unlink_error;
      }
      return 0;
    }
    if (errno == EEXIST) return EEXIST;
    return move_by_copy(from_dir, from_name, to_dir, to_name, e);
  }
  if (e == EXDEV) return move_by_copy(from_dir, from_name, to_dir, to_name, e);
  return e;
}

}  // namespace quorvane::safety
