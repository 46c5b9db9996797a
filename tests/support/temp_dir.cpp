/*
 * Makes a folder with mkdtemp, resolves relative paths against it, and deletes the tree on
 * destruction. The stored path doubles as the ownership mark: a non-empty one names a folder this
 * object must delete, an empty one means there is nothing to do. Clean-up uses the error_code
 * overloads, so a failed removal is not thrown out of the destructor.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace quorvane::test {
namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = getenv("TMPDIR");
  fs::path base = (tmp != nullptr && *tmp != '\0') ? fs::path(tmp) : fs::path("/tmp");
  // mkdtemp overwrites the six X in place, so the pattern must be a mutable string, such as
  // /tmp/qv-selftest-XXXXXX.
  std::string pattern = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

// A moved-from path need not be empty, so exchange clears it; otherwise both destructors could
// delete the same folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and permissions both follow links, so links are skipped to leave the rights of
    // their targets alone.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // The walk opens this folder only on the next increment, so rights added here also let it
      // enter.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::file(const fs::path& relative) const { return path_ / relative; }

fs::path TempDir::write(const fs::path& relative, std::string_view content) const {
  fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return target;
}

std::string TempDir::read(const fs::path& relative) const {
  std::ifstream in(path_ / relative, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

fs::path TempDir::mkdir(const fs::path& relative) const {
  fs::path target = path_ / relative;
  fs::create_directories(target);
  return target;
}

bool TempDir::exists(const fs::path& relative) const {
  std::error_code ec;
  return fs::exists(path_ / relative, ec);
}

}  // namespace quorvane::test
