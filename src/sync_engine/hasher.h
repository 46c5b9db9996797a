#pragma once
// Content hashes of local files: BLAKE3 for the baseline and, in the same
// read, the hash rclone negotiated with the remote when it is one we can
// compute here (md5, sha1, sha256, crc32, quickxor). Files are streamed through one
// 64 KiB buffer, never read whole.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace quorvane::runtime {
class DataPool;
}

namespace quorvane::sync_engine {

inline constexpr std::size_t kHashBufferSize = 64 * 1024;

class HashError {
 public:
  enum class Kind { Io, Walk };

  HashError() = default;
  // "IO error on {}: {}"
  [[nodiscard]] static HashError io(std::string path, int os_errno);
  // "Walk error: {}"
  [[nodiscard]] static HashError walk(std::string message) {
    return HashError(Kind::Walk, std::move(message));
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] int os_errno() const { return os_errno_; }
  [[nodiscard]] std::string to_string() const;

 private:
  HashError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Io;
  std::string text_;
  std::string path_;
  int os_errno_ = 0;
};

// A second digest computed in the same read as BLAKE3.
enum class ExtraHash { None, Md5, Sha1, Sha256, Crc32, QuickXor };

// The in-process digest for an rclone hash name (any letter case); None for
// every other name, which only rclone can compute.
[[nodiscard]] ExtraHash extra_hash_for(std::string_view rclone_hash_name);

struct FileDigests {
  std::string blake3;                // 64 lower-case hex characters
  std::optional<std::string> extra;  // lower-case hex, as rclone writes it
};

struct HashRequest {
  std::filesystem::path path;
  ExtraHash extra = ExtraHash::None;
};

struct HashOutput {
  // Relative path -> BLAKE3 hex, one per request.
  std::unordered_map<std::string, std::string> blake3;
  // Relative path -> extra digest hex, for the requests that asked for one.
  std::unordered_map<std::string, std::string> extra;
};

namespace hasher {

[[nodiscard]] Result<std::string, HashError> hash_file(const std::filesystem::path& path);
[[nodiscard]] Result<FileDigests, HashError> hash_file_with(const std::filesystem::path& path,
                                                            ExtraHash extra);

// Hashes every file on the data-parallel pool (the program's pool when none is
// given); keys are the paths relative to `base`. Every file is hashed even
// when one fails; the first failure in input order is returned. Blocking:
// call it from a blocking-pool job, never from a runtime worker.
[[nodiscard]] Result<HashOutput, HashError> hash_files_parallel(
    const std::filesystem::path& base, const std::vector<HashRequest>& files,
    runtime::DataPool* pool = nullptr);

}  // namespace hasher
}  // namespace quorvane::sync_engine
