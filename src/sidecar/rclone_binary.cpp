/*
 * Picks the rclone executable and records the choice in the process environment. The resolver
 * tries the override, then the copies under the resource folder in order, and exports the first
 * regular file it finds; rclone_program() reads that variable back at each call. The environment
 * is the only state the two share, so resolving has to come before the first rclone_program() call
 * that should see a bundled copy.
 */
#include "sidecar/rclone_binary.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/process.h"
#include "telemetry/log.h"

namespace quorvane::sidecar::rclone_binary {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sidecar::rclone_binary";

bool is_regular_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> override_path() {
  const char* value = std::getenv(kPathVariable);
  if (value == nullptr || !is_regular_file(value)) return std::nullopt;
  return std::string(value);
}

// ["a", "b"]: the candidate list as the error record shows it.
std::string render(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("\"{}\"", paths[i].string());
  }
  return out + "]";
}

// A file with any execute bit set is left as it is. Otherwise the bits of 0755 are added to the
// present ones, so 0640 becomes 0755. The caller is told of no failure and adopts the candidate
// either way.
void make_executable(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0111) != 0) return;
  int rc;
  do {
    rc = ::chmod(candidate.c_str(), mode | 0755);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0)
    QV_INFO(kTarget, "Fixed executable permission on bundled rclone: {}", candidate.string());
}

}  // namespace

std::string rclone_program() {
  if (auto path = override_path()) return *path;
  return "rclone";
}

std::optional<fs::path> resolve_rclone_binary(const std::optional<fs::path>& resource_dir) {
  if (auto path = override_path()) return fs::path(*path);

  std::vector<fs::path> candidates;
  if (resource_dir) {
    candidates.push_back(*resource_dir / "binaries/linux/rclone");
    candidates.push_back(*resource_dir / "binaries" / "rclone");
    candidates.push_back(*resource_dir / "rclone");
  }
  for (const auto& candidate : candidates) {
    QV_DEBUG(kTarget, "Checking rclone candidate: {}", candidate.string());
    if (!is_regular_file(candidate.c_str())) continue;
    // The export below overwrites a value already in the variable; override_path() has turned that
    // one down by now.
    make_executable(candidate);
    ::setenv(kPathVariable, candidate.c_str(), 1);
    return candidate;
  }

  // The outcome of this probe only picks the log line: both branches end in nullopt, and
  // rclone_program() then gives the bare name.
  process::Command probe("rclone");
  probe.arg("version")
      .set_stdin(process::Stdio::null())
      .set_stdout(process::Stdio::piped())
      .set_stderr(process::Stdio::piped());
  auto ran = process::run(probe);
  if (ran && ran->status.success()) {
    QV_INFO(kTarget, "No bundled rclone found; falling back to system rclone on PATH");
  } else {
    QV_ERROR(kTarget, "No rclone binary found. Checked candidates: {}", render(candidates));
  }
  return std::nullopt;
}

}  // namespace quorvane::sidecar::rclone_binary
