#include "main/desktop_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::loader {
namespace {

// Nothing may change the bytes between the write and the load.
constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  void release() { fd_ = -1; }

 private:
  int fd_;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

Status write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err(errno_text("cannot write the module"));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

Result<void*> load_entry_from_memory(std::span<const unsigned char> bytes, const std::string& name,
                                     const std::string& entry) {
  OwnedFd fd(::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd.get() < 0) return err(errno_text("cannot create the module file"));
  if (auto written = write_all(fd.get(), bytes); !written) return err(written.error());
  if (::fcntl(fd.get(), F_ADD_SEALS, kSeals) != 0) {
    return err(errno_text("cannot seal the module file"));
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return err(why != nullptr ? std::string(why) : "cannot load " + name);
  }
  // The descriptor stays open with the loaded object: the dynamic loader
  // knows objects by path, and a later load through a reused number would be
  // taken for this one.
  fd.release();
  ::dlerror();
  void* symbol = ::dlsym(handle, entry.c_str());
  if (symbol == nullptr) {
    const char* why = ::dlerror();
    return err(why != nullptr ? std::string(why) : name + " has no " + entry);
  }
  return symbol;
}

}  // namespace quorvane::loader
