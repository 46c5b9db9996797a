// The file side of an update download: names, the private folder, digests
// and the hand-over to the desktop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/paths.h"
#include "commands/update_download.h"

namespace quorvane::commands {
namespace {

constexpr std::size_t kDigestBlock = 8192;

std::string dir_error(const std::filesystem::path& path, const std::string& reason) {
  return fmt::format("Could not prepare update download directory: {}: {}", path.string(), reason);
}

// Creates (0700) or opens `name` under `parent` without following a link,
// and makes sure only this user can reach inside.
Result<process::OwnedFd> open_private_dir(int parent, const std::filesystem::path& path,
                                          const char* name) {
  // An existing entry is accepted here so that the folder of an earlier download is reused. EEXIST
  // does not tell what kind of entry has the name; the open below settles that.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) {
    return err(dir_error(path, process::os_error_text(errno)));
  }
  // O_NOFOLLOW and O_DIRECTORY together make a symbolic link or a plain file fail here. The checks
  // that follow use this descriptor and not the name, so they speak of the folder that was really
  // opened even if the name is changed meanwhile.
  process::OwnedFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(dir_error(path, process::os_error_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return err(dir_error(path, process::os_error_text(errno)));
  if (st.st_uid != ::geteuid()) return err(dir_error(path, "the folder belongs to another user"));
  // The mask 077 picks out the group and other bits. A folder with mode 0755 gives 055 and is
  // narrowed to 0700, while 0700 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return err(dir_error(path, process::os_error_text(errno)));
  }
  return fd;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

// Matching respects case, so "AppImage" as a format gives "bin" while "appimage" gives "AppImage".
std::string_view download_extension(std::string_view format) {
  if (format == "deb") return "deb";
  if (format == "rpm") return "rpm";
  if (format == "dmg") return "dmg";
  if (format == "app") return "app";
  if (format == "msi") return "msi";
  if (format == "nsis") return "exe";
  if (format == "appimage") return "AppImage";
  return "bin";
}

// Version "1.2/3" with format "deb" gives "quorvane-linux-1.2_3.deb". A version that is present
// but empty is not replaced by "latest"; it gives "quorvane-linux-.deb".
std::string download_file_name(const std::optional<std::string>& version,
                               const UpdateAsset& asset) {
  std::string part = version ? *version : std::string("latest");
  for (char& c : part) {
    if (c == '/' || c == '\0') c = '_';
  }
  return fmt::format("quorvane-linux-{}.{}", part, download_extension(asset.format));
}

// Brings the published text into the form sha256_fd produces, so the two can be compared as plain
// strings: " AB12\n" becomes "ab12".
std::string normalized_sha256(std::string_view published) {
  while (!published.empty() && is_space(published.front())) published.remove_prefix(1);
  while (!published.empty() && is_space(published.back())) published.remove_suffix(1);
  std::string out(published);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::filesystem::path> user_cache_dir() {
  // An empty value has its terminating NUL at v[0], so it falls through to the home folder just as
  // a relative path does.
  if (const char* v = std::getenv("XDG_CACHE_HOME"); v != nullptr && v[0] == '/') {
    return std::filesystem::path(v);
  }
  if (auto home = paths::home_dir()) return *home / ".cache";
  return std::nullopt;
}

Result<DownloadDir> prepare_download_dir(const std::filesystem::path& cache_home) {
  std::error_code ec;
  std::filesystem::create_directories(cache_home, ec);
  if (ec) return err(dir_error(cache_home, process::os_error_text(ec.value())));
  // The cache folder itself may be reached through a symbolic link, since users do relocate it;
  // O_NOFOLLOW applies from the next level down.
  process::OwnedFd base(::open(cache_home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base) return err(dir_error(cache_home, process::os_error_text(errno)));
  const auto app_path = cache_home / "quorvane";
  // Each level is opened relative to the descriptor of the one above it, so the parent's path is
  // not walked again. The full paths passed along serve the error texts.
  auto app_dir = open_private_dir(base.get(), app_path, "quorvane");
  if (!app_dir) return err(std::move(app_dir).error());
  const auto updates_path = app_path / "updates";
  auto updates = open_private_dir(app_dir->get(), updates_path, "updates");
  if (!updates) return err(std::move(updates).error());
  return DownloadDir{std::move(updates).value(), updates_path};
}

// Borrows the descriptor and leaves its file position unchanged, because pread takes its own
// offset.
Result<std::string> sha256_fd(int fd) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return err(std::string("Could not read downloaded update: SHA-256 is unavailable"));
  }
  char block[kDigestBlock];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, block, sizeof block, offset);
    if (n < 0) {
      // An interrupted read delivered nothing, so the same offset is tried again.
      if (errno == EINTR) continue;
      return err(
          fmt::format("Could not read downloaded update: {}", process::os_error_text(errno)));
    }
    // Zero is the end of the file; a short block is not. A file of 20000 bytes is read as 8192,
    // 8192 and 3616 bytes, then 0.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block, static_cast<std::size_t>(n));
    offset += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // The high four bits come first, so byte 0xAF is written "af" and the 32 bytes of the digest
    // give 64 characters.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

Result<std::string> sha256_file(const std::filesystem::path& path) {
  process::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    return err(fmt::format("Could not open downloaded update: {}", process::os_error_text(errno)));
  }
  return sha256_fd(fd.get());
}

Status open_with_desktop(const std::filesystem::path& path, const std::string& opener) {
  process::Command command(opener);
  command.arg(path.string());
  // The opened program lives on by itself; the handle only reaps the opener.
  command.kill_on_drop(false);
  auto child = process::Child::spawn(command);
  if (!child) return err(std::move(child).error().message);
  return ok();
}

}  // namespace quorvane::commands
