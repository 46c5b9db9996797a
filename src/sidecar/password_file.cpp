/*
 * Stores one password as Base64 text in a private file and reads it back. Writing makes the
 * folders, fills a temporary file beside the target, flushes it and renames it over the target,
 * removing the temporary file when a later step fails. Reading trims the text and decodes it,
 * falling back to the text itself when it is not Base64 of UTF-8. The Base64 pair is written out
 * here, and its decoder accepts only the one canonical spelling of each value, which keeps that
 * fallback decision narrow.
 */
#include "sidecar/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "sidecar/http_text.h"

namespace quorvane::sidecar::password_file {
namespace {

namespace fs = std::filesystem;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::string os_error(int e) { return process::os_error_text(e); }

// Creates each missing folder of `dir` with mode 0700.
Status make_private_dirs(const fs::path& dir) {
  fs::path so_far;
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error(errno));
  }
  // mkdir reports EEXIST for a plain file as well as for a folder, so the loop alone does not
  // prove that a folder is there; this last check does.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return err(os_error(errno));
  if (!S_ISDIR(st.st_mode)) return err(os_error(ENOTDIR));
  return ok();
}

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // write may take only part of the data; the loop goes on with the rest until nothing is left.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace

fs::path path_in(const fs::path& app_data_dir) {
  return app_data_dir / "security" / "rclone_config_password";
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    // One byte is left over: its 8 bits fill one character and the top 2 bits of a second. "M"
    // (0x4D) gives the values 19 and 16, so "TQ==".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Empty text passes this test and decodes to an empty string, not to a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group's final one or two places.
        if (!last || k < 2) return std::nullopt;
        v[k] = 0;
        ++pad;
      } else {
        // Once padding has begun nothing else may follow, so "TQ=A" is refused.
        if (pad > 0) return std::nullopt;
        v[k] = value_of(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // "TQ==" gives 0x4D0000 and decodes to the single byte 0x4D. "TR==" gives 0x4D1000, whose
    // stray bit would be lost in decoding, so it is refused.
    const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Canonical: the bits the padding leaves unused must be zero.
    if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
    if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

Result<std::optional<std::string>, std::string> read(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::optional<std::string>();
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return err(fmt::format("Failed to read fallback password file: {}", os_error(errno)));
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  // The lossy conversion alters text only where it is not valid UTF-8, so an unchanged result
  // serves as the validity test.
  if (http_text::utf8_lossy(content) != content) {
    return err(
        std::string("Failed to read fallback password file: stream did not contain valid UTF-8"));
  }
  const std::string_view trimmed = trim(content);
  if (trimmed.empty()) return std::optional<std::string>();
  // Both conditions must hold before the decoded form is used. "hunter2" has 7 characters and
  // fails the length rule; "abcd" decodes to 69 B7 1D, which is not UTF-8. Both are returned as
  // they stand.
  if (auto decoded = base64_decode(trimmed);
      decoded && http_text::utf8_lossy(*decoded) == *decoded) {
    return std::optional<std::string>(std::move(*decoded));
  }
  return std::optional<std::string>(std::string(trimmed));
}

Status write(const fs::path& file, std::string_view password) {
  if (auto dirs = make_private_dirs(file.parent_path()); !dirs) {
    return err(fmt::format("Failed to create fallback password directory: {}", dirs.error()));
  }
  // The folder may predate this code with a looser mode.
  ::chmod(file.parent_path().c_str(), 0700);

  // The temporary file sits in the target's own folder, because rename works only within one file
  // system.
  const fs::path tmp = file.parent_path() / (file.filename().string() + ".tmp");
  ::unlink(tmp.c_str());
  // With any leftover just unlinked, O_EXCL makes the open fail if the name exists again, so the
  // data goes only into a file created by this call.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return err(fmt::format("Failed to write fallback password file: {}", os_error(errno)));
  // The umask can only take bits away; make the mode exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    // errno is saved first, since close and unlink may overwrite it.
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to set fallback password permissions: {}", os_error(e)));
  }
  // An empty password encodes to an empty file, which read reports as no password.
  auto written = write_all(fd, base64_encode(password));
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file. A write error is kept and skips the flush.
  if (written && ::fsync(fd) != 0) written = err(os_error(errno));
  ::close(fd);
  if (!written) {
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write fallback password file: {}", written.error()));
  }
  // The rename replaces an older file in one step: a reader finds the old text or the new, and a
  // failure here leaves the old file in place.
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write fallback password file: {}", os_error(e)));
  }
  return ok();
}

}  // namespace quorvane::sidecar::password_file
