#include "shell/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/paths.h"
#include "base/private_files.h"
#include "base/process.h"

namespace quorvane::shell {

bool session_bus_missing() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address == nullptr || *address == '\0';
}

std::optional<std::filesystem::path> instance_lock_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) {
    const std::filesystem::path dir(runtime);
    std::error_code ec;
    if (dir.is_absolute() && std::filesystem::is_directory(dir, ec)) return dir;
  }
  return paths::app_data_dir();
}

Result<bool> take_instance_lock(const std::filesystem::path& folder) {
  if (auto made = private_files::make_private_dir(folder); !made) return err(made.error());
  const auto file = folder / kInstanceLockName;
  // Close-on-exec: the worker and any other child must not keep the lock
  // once this process is gone.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                        private_files::kFileMode);
  if (fd < 0) return err(file.string() + ": " + process::os_error_text(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return err(file.string() + ": " + process::os_error_text(e));
  }
  // Kept open on purpose until the process ends; the kernel drops the lock.
  return true;
}

}  // namespace quorvane::shell
