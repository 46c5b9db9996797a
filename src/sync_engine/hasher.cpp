/*
 * Streams a local file once through a per-thread buffer and feeds each chunk to BLAKE3 and, on
 * request, to a second digest, so both cover the same bytes. hash_file_with holds that loop;
 * hash_file calls it without a second digest, and hash_files_parallel maps it over a pool, then
 * keys the results by path relative to a base folder. ExtraDigest hides whether OpenSSL, zlib or
 * QuickXor does the work. Failures travel back as a HashError inside the Result.
 */
#include "sync_engine/hasher.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>

#include "base/blake3_hash.h"
#include "base/process.h"
#include "runtime/data_pool.h"
#include "sync_engine/quickxor.h"

namespace quorvane::sync_engine {
namespace {

// Writes two characters a byte, high half first, so 0x0A gives "0a" and leading zeros survive.
std::string to_hex(const unsigned char* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

// Closes the descriptor on every way out of the reading loop, errors included. Copying one would
// close the same descriptor twice.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

struct EvpDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The optional second digest beside BLAKE3.
class ExtraDigest {
 public:
  explicit ExtraDigest(ExtraHash kind) : kind_(kind) {
    const EVP_MD* md = nullptr;
    switch (kind) {
      case ExtraHash::Md5:
        md = EVP_md5();
        break;
      case ExtraHash::Sha1:
        md = EVP_sha1();
        break;
      case ExtraHash::Sha256:
        md = EVP_sha256();
        break;
      case ExtraHash::Crc32:
        crc_ = crc32(0L, Z_NULL, 0);
        return;
      case ExtraHash::QuickXor:
      case ExtraHash::None:
        return;
    }
    // Only the OpenSSL kinds get here. A failed init drops the context too, so a null ctx_ is the
    // one sign of failure that ok() has to look at.
    ctx_.reset(EVP_MD_CTX_new());
    if (ctx_ && EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1) ctx_.reset();
  }

  // False when the digest library failed.
  bool ok() const {
    return kind_ == ExtraHash::None || kind_ == ExtraHash::Crc32 || kind_ == ExtraHash::QuickXor ||
           ctx_ != nullptr;
  }

  void update(const unsigned char* data, std::size_t len) {
    if (kind_ == ExtraHash::Crc32) {
      // crc32_z takes a size_t length, where zlib's plain crc32 takes a narrower uInt.
      crc_ = crc32_z(crc_, data, len);
    } else if (kind_ == ExtraHash::QuickXor) {
      quickxor_.update(data, len);
    } else if (ctx_) {
      EVP_DigestUpdate(ctx_.get(), data, len);
    }
  }

  // Call it once, after the last update: finalising ends the OpenSSL context. An empty result
  // means either that no digest was asked for or that finalising failed; the caller tells them
  // apart by the kind it requested.
  std::optional<std::string> finish() {
    if (kind_ == ExtraHash::None) return std::nullopt;
    if (kind_ == ExtraHash::Crc32) {
      // rclone writes CRC-32 (IEEE) as its big-endian bytes.
      const unsigned char bytes[4] = {
          static_cast<unsigned char>(crc_ >> 24), static_cast<unsigned char>(crc_ >> 16),
          static_cast<unsigned char>(crc_ >> 8), static_cast<unsigned char>(crc_)};
      // A value of 0x0A1B2C3D becomes "0a1b2c3d"; the text is eight characters long even when the
      // top bytes are zero.
      return to_hex(bytes, 4);
    }
    if (kind_ == ExtraHash::QuickXor) {
      const auto digest = quickxor_.digest();
      return to_hex(digest.data(), digest.size());
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), out, &len) != 1) return std::nullopt;
    return to_hex(out, len);
  }

 private:
  ExtraHash kind_;
  std::unique_ptr<EVP_MD_CTX, EvpDeleter> ctx_;
  uLong crc_ = 0;
  QuickXor quickxor_;
};

}  // namespace

HashError HashError::io(std::string path, int os_errno) {
  HashError e(Kind::Io, process::os_error_text(os_errno));
  e.path_ = std::move(path);
  e.os_errno_ = os_errno;
  return e;
}

std::string HashError::to_string() const {
  if (kind_ == Kind::Io) return fmt::format("IO error on {}: {}", path_, text_);
  return fmt::format("Walk error: {}", text_);
}

ExtraHash extra_hash_for(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "md5") return ExtraHash::Md5;
  if (lower == "sha1") return ExtraHash::Sha1;
  if (lower == "sha256") return ExtraHash::Sha256;
  if (lower == "crc32") return ExtraHash::Crc32;
  if (lower == "quickxor") return ExtraHash::QuickXor;
  return ExtraHash::None;
}

namespace hasher {

Result<std::string, HashError> hash_file(const std::filesystem::path& path) {
  auto digests = hash_file_with(path, ExtraHash::None);
  if (!digests) return err(std::move(digests).error());
  return std::move(digests->blake3);
}

Result<FileDigests, HashError> hash_file_with(const std::filesystem::path& path, ExtraHash extra) {
  // O_CLOEXEC keeps the descriptor out of any program that another thread starts while the file is
  // being hashed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(HashError::io(path.string(), errno));
  FdCloser closer{fd};
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  // One buffer per hashing thread, reused from file to file.
  thread_local std::unique_ptr<std::array<unsigned char, kHashBufferSize>> buffer;
  // Allocated on the thread's first file, so the 64 KiB sit on the heap and not on a worker's
  // stack.
  if (!buffer) buffer = std::make_unique<std::array<unsigned char, kHashBufferSize>>();

  hashing::Blake3 blake3;
  ExtraDigest second(extra);
  // The digest library leaves no errno to pass on, so a failed setup is reported as ENOMEM.
  if (!second.ok()) return err(HashError::io(path.string(), ENOMEM));
  for (;;) {
    const ssize_t n = ::read(fd, buffer->data(), buffer->size());
    // Short reads need no special care, since only the n bytes received are hashed. An empty file
    // ends here at once and still gets valid digests.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(HashError::io(path.string(), errno));
    }
    blake3.update(buffer->data(), static_cast<std::size_t>(n));
    second.update(buffer->data(), static_cast<std::size_t>(n));
  }
  FileDigests out;
  out.blake3 = blake3.finalize_hex();
  out.extra = second.finish();
  // A missing digest is an error only when one was requested; with ExtraHash::None it is the
  // normal result.
  if (extra != ExtraHash::None && !out.extra) return err(HashError::io(path.string(), EIO));
  return out;
}

Result<HashOutput, HashError> hash_files_parallel(const std::filesystem::path& base,
                                                  const std::vector<HashRequest>& files,
                                                  runtime::DataPool* pool) {
  runtime::DataPool& workers = pool != nullptr ? *pool : runtime::data_pool();
  auto results = workers.parallel_map(files, [](const HashRequest& request) {
    return hash_file_with(request.path, request.extra);
  });

  // The prefix ends in exactly one "/" when base has trailing slashes or none: "/data/a//" and
  // "/data/a" both give "/data/a/". Without that slash, "/data/ab/x" would pass as lying inside
  // "/data/a".
  std::string prefix = base.string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix != "/") prefix += '/';

  HashOutput out;
  out.blake3.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!results[i]) return err(std::move(results[i]).error());
    const std::string full = files[i].path.string();
    // The check compares text and resolves nothing, so requests must spell their paths the way
    // base does. The base folder itself is refused as well, as it would leave an empty key.
    if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) {
      return err(HashError::walk("prefix not found"));
    }
    std::string relative = full.substr(prefix.size());
    // The extra digest goes in first because it copies the key, which the next line moves away.
    if (results[i]->extra) out.extra.emplace(relative, std::move(*results[i]->extra));
    out.blake3.emplace(std::move(relative), std::move(results[i]->blake3));
  }
  return out;
}

}  // namespace hasher
}  // namespace quorvane::sync_engine
