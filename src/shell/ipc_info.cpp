#include "shell/ipc_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>

#include "base/process.h"
#include "base/uuid.h"

namespace quorvane::shell {
namespace {

constexpr mode_t kIpcFileMode = 0600;

Status fail(int errnum, const std::filesystem::path& tmp) {
  if (!tmp.empty()) ::unlink(tmp.c_str());
  return err(process::os_error_text(errnum));
}

}  // namespace

std::string ipc_info_json(const IpcInfo& info) {
  nlohmann::ordered_json j;
  j["port"] = info.port;
  j["user"] = info.user;
  j["pass"] = info.pass;
  return j.dump();
}

Status write_ipc_info(const std::filesystem::path& dir, const IpcInfo& info) {
  const std::string text = ipc_info_json(info);
  const auto target = dir / std::string(kIpcFileName);
  const auto tmp = dir / (std::string(kIpcFileName) + ".tmp-" + uuid::new_v4());

  const int fd =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kIpcFileMode);
  if (fd < 0) return fail(errno, {});
  // The creation mode went through the umask; make it exactly 0600.
  if (::fchmod(fd, kIpcFileMode) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e, tmp);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(e, tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return fail(e, tmp);
  }
  if (::close(fd) != 0) return fail(errno, tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno, tmp);
  return ok();
}

}  // namespace quorvane::shell
