#pragma once
// A unique folder under $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object goes away.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane::test {

class TempDir {
 public:
  // The folder name starts with `prefix`; creation failure aborts the test
  // binary, since no test can run without its folder.
  explicit TempDir(std::string_view prefix = "quorvane-test");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // path() / relative, nothing created.
  [[nodiscard]] std::filesystem::path file(const std::filesystem::path& relative) const;

  // Writes (replacing) a file, creating its parent folders; returns its path.
  std::filesystem::path write(const std::filesystem::path& relative,
                              std::string_view content) const;
  // The whole content of a file; empty when it cannot be read.
  [[nodiscard]] std::string read(const std::filesystem::path& relative) const;
  // Creates a folder and its parents; returns its path.
  std::filesystem::path mkdir(const std::filesystem::path& relative) const;
  [[nodiscard]] bool exists(const std::filesystem::path& relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace quorvane::test
