/*
 * Maps a pair id to a lock file and takes, drops or tests an exclusive lock on it. try_acquire
 * puts the locked descriptor into a PairLock, and the lock lasts as long as that object or
 * whatever it is moved into. The probes open the same files read-only and ask the kernel about a
 * conflict. Their answer may be out of date once returned, so code about to run a batch must rely
 * on try_acquire instead.
 */
#include "platform/pair_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/blake3_hash.h"
#include "base/process.h"

namespace quorvane::platform::pair_lock {
namespace {

namespace fs = std::filesystem;

bool plain_token(std::string_view id) {
  if (id.empty() || id.size() > kMaxPlainIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct flock whole_file(short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;  // to the end, however the file grows
  fl.l_pid = 0;  // required by the OFD calls
  return fl;
}

std::string os_text(std::string_view what, const fs::path& path, int errnum) {
  return std::string(what) + " " + path.string() + ": " + process::os_error_text(errnum);
}

}  // namespace

fs::path lock_folder(const fs::path& data_dir) { return data_dir / kLockFolderName; }

fs::path lock_file(const fs::path& data_dir, std::string_view pair_id) {
  // With BLAKE3's default 32-byte digest a hashed name has 66 characters before the suffix, more
  // than the 64 of a plain id, so the two kinds cannot clash.
  std::string name =
      plain_token(pair_id) ? std::string(pair_id) : "h-" + hashing::blake3_hex(pair_id);
  name += kLockFileSuffix;
  return lock_folder(data_dir) / name;
}

Result<std::optional<PairLock>> PairLock::try_acquire(const fs::path& data_dir,
                                                      std::string_view pair_id) {
  const fs::path folder = lock_folder(data_dir);
  // Makes the last folder only; data_dir must already exist, or this fails with ENOENT.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return err(os_text("Failed to create lock folder", folder, errno));
  }
  fs::path file = lock_file(data_dir, pair_id);
  // A write lock needs a descriptor open for writing, though nothing is written. Without O_CLOEXEC
  // a program started meanwhile would inherit the descriptor and keep the lock alive after
  // release.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(os_text("Failed to open lock file", file, errno));
  struct flock fl = whole_file(F_WRLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    const int e = errno;
    ::close(fd);
    // F_OFD_SETLK does not wait, so a conflict comes back at once and is reported as an empty
    // optional, not as an error.
    if (e == EAGAIN || e == EACCES) return std::optional<PairLock>{};
    return err(os_text("Failed to lock", file, e));
  }
  return std::optional<PairLock>(PairLock(fd, std::move(file)));
}

PairLock::PairLock(PairLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

PairLock& PairLock::operator=(PairLock&& other) noexcept {
  // Without this test a self-move would release the lock it is meant to keep.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

void PairLock::release() noexcept {
  // Closing the only descriptor of the open file drops its lock.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

Result<bool> is_file_held(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return err(os_text("Failed to open lock file", file, errno));
  }
  // A write lock conflicts with any other lock, so asking for one finds every holder. The kernel
  // sets l_type to F_UNLCK when nothing conflicts and otherwise describes the lock in the way.
  struct flock fl = whole_file(F_WRLCK);
  const int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return err(os_text("Failed to test lock", file, e));
  return fl.l_type != F_UNLCK;
}

Result<bool> is_held(const fs::path& data_dir, std::string_view pair_id) {
  return is_file_held(lock_file(data_dir, pair_id));
}

Result<bool> any_held(const fs::path& data_dir) {
  const fs::path folder = lock_folder(data_dir);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return err(os_text("Failed to list", folder, ec.value()));
  }
  for (const auto& entry : it) {
    const fs::path& p = entry.path();
    if (p.extension() != kLockFileSuffix) continue;
    auto held = is_file_held(p);
    // A file that cannot be tested ends the scan with an error, so false means that each lock file
    // listed was found free.
    if (!held) return err(std::move(held).error());
    if (*held) return true;
  }
  return false;
}

}  // namespace quorvane::platform::pair_lock
