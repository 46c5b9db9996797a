/*
 * Downloads an offered package, verifies its checksum and hands it to the desktop to open. The
 * asset is tested first, for its fields, for HTTPS and against the last check, before any folder
 * or file is touched. The body then streams through FileSink into a PartFile, is hashed through
 * the same descriptor, and takes its final name only when the hashes agree. A return before that
 * rename removes the part file, so an unverified download does not stay behind under either name.
 */
#include "commands/update_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/app_handle.h"
#include "app/args.h"
#include "base/uuid.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::commands::update_download";
constexpr std::string_view kAction = kUpdateDownloadCommand;

std::string_view trim(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

nlohmann::ordered_json status_context(long status) {
  nlohmann::ordered_json c;
  c["httpStatus"] = status;
  return c;
}

// The file a download is streamed into before it has earned its name. It is
// removed when the download does not finish as a verified package.
class PartFile {
 public:
  PartFile(int dir, std::string name, process::OwnedFd fd)
      : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  ~PartFile() {
    if (!renamed_) ::unlinkat(dir_, name_.c_str(), 0);
  }

  [[nodiscard]] int fd() const { return fd_.get(); }

  // Replaces whatever sits at `final_name` (a planted link included: the
  // link itself is replaced, never followed).
  Status rename_to(const std::string& final_name) {
    if (::renameat(dir_, name_.c_str(), dir_, final_name.c_str()) != 0) {
      return err(process::os_error_text(errno));
    }
    renamed_ = true;
    return ok();
  }

 private:
  // Borrowed: the folder descriptor has to stay open until the destructor has run, so its owner
  // must be declared before the part file.
  int dir_;
  std::string name_;
  process::OwnedFd fd_;
  bool renamed_ = false;
};

// Writes an accepted (2xx) body into the part file; other bodies are dropped.
class FileSink final : public BodySink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}

  // False declines the body. A failed reset still returns true, because bool carries no text;
  // error_ keeps it for the next write to report. The reset needs both calls: ftruncate leaves the
  // offset alone, so after a broken attempt of 500 bytes the next write would land at 500, behind
  // a gap of zeros.
  bool begin(long status) override {
    if (!is_success(status)) return false;
    // Start from an empty file whatever an earlier attempt left.
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
      error_ = process::os_error_text(errno);
    }
    return true;
  }

  Status write(std::string_view chunk) override {
    if (error_) return err(*error_);
    // A write may take less than it was given: of 10 bytes it may take 6, and the loop offers the
    // other 4. An interrupted call is repeated, and zero counts as a failure so that the loop
    // cannot spin forever.
    while (!chunk.empty()) {
      const ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return err(process::os_error_text(errno));
      if (n == 0) return err(std::string("failed to write whole buffer"));
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

 private:
  int fd_;
  std::optional<std::string> error_;
};

}  // namespace

// Reads both arguments through the command argument readers with a null application handle, so
// decoding needs no running application. The asset comes first, so its error wins when both are
// bad.
Result<DownloadArgs> decode_download_args(const nlohmann::json& payload) {
  static const std::shared_ptr<app::AppHandle> kNoApp;
  const app::CallContext ctx{kUpdateDownloadCommand, payload, kNoApp};
  auto asset = app::record<UpdateAsset>("asset", &decode_update_asset).extract(ctx);
  if (!asset) return err(std::move(asset).error());
  auto version = app::opt_text("latestVersion").extract(ctx);
  if (!version) return err(std::move(version).error());
  return DownloadArgs{std::move(asset).value(), std::move(version).value()};
}

Status update_download_and_open(app::AppHandle& app, const UpdateAsset& asset,
                                const std::optional<std::string>& latest_version,
                                const UpdateOptions& options) {
  const std::string app_version = app.package_info().version;

  nlohmann::ordered_json start;
  start["platform"] = utf8_lossy(asset.platform);
  start["format"] = utf8_lossy(asset.format);
  start["url"] = utf8_lossy(asset.url);
  start["latestVersion"] = latest_version ? nlohmann::ordered_json(utf8_lossy(*latest_version))
                                          : nlohmann::ordered_json(nullptr);
  telemetry::action_start(kAction, start);

  const auto empty = nlohmann::ordered_json::object();
  const auto fail = [](std::string text, const nlohmann::ordered_json& context) {
    telemetry::action_error(kAction, text, context);
    return err(std::move(text));
  };

  // The trimmed forms serve the fetch and the comparison, while the offered test below gets the
  // asset as it arrived.
  const std::string url(trim(asset.url));
  const std::string_view published_sha = trim(asset.sha256);
  if (url.empty() || published_sha.empty()) {
    return fail("Update asset is missing a download URL or SHA-256 checksum.", empty);
  }
  if (url.rfind("https://", 0) != 0) return fail("Update download URL must use HTTPS.", empty);
  // The page only relays what the check answered; anything else did not
  // come from the update service.
  if (!last_update_check(app).offered(asset)) {
    return fail("Update asset was not offered by the last update check.", empty);
  }

  auto client = build_http_client(options.download_timeout, app_version, options);
  if (!client) return fail(std::move(client).error(), empty);

  const auto cache_home = options.cache_home ? options.cache_home : user_cache_dir();
  if (!cache_home) {
    return err(std::string("Could not prepare update download directory: no home folder is known"));
  }
  auto dir = prepare_download_dir(*cache_home);
  if (!dir) return err(std::move(dir).error());

  const std::string file_name = download_file_name(latest_version, asset);
  // The random suffix keeps two downloads of one package apart. The part lies in the same folder
  // as the final name, so the rename needs no copy.
  const std::string part_name = fmt::format("{}.part-{}", file_name, uuid::new_v4());
  // O_EXCL refuses a name that already exists, and O_RDWR is needed because the checksum is later
  // read back through this descriptor.
  process::OwnedFd part_fd(::openat(dir->fd.get(), part_name.c_str(),
                                    O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!part_fd) {
    return err(
        fmt::format("Could not create update download file: {}", process::os_error_text(errno)));
  }
  PartFile part(dir->fd.get(), part_name, std::move(part_fd));

  FileSink sink(part.fd());
  auto outcome = get_with_retry(*client, url, sink, options.max_download_bytes);
  long status = 0;
  if (outcome) {
    status = *outcome;
  } else {
    const HttpsFailure& f = outcome.error();
    // No status means no usable answer arrived. With a 2xx status the kind tells a local write
    // failure from a passed limit, and what remains is a body that could not be read; any other
    // status falls through to the test below, which reports it like a complete error answer.
    if (!f.status) {
      return fail(fmt::format("Failed to download update asset: {}", f.message), empty);
    }
    status = *f.status;
    if (is_success(status) && f.kind == HttpsFailureKind::Sink) {
      return err(fmt::format("Could not write update download file: {}", f.message));
    }
    if (is_success(status) && f.kind == HttpsFailureKind::TooLarge) {
      return fail(fmt::format("Update download exceeds the size limit of {} bytes.",
                              options.max_download_bytes),
                  status_context(status));
    }
    if (is_success(status)) {
      return fail(fmt::format("Failed to read downloaded update asset: {}", f.message),
                  status_context(status));
    }
  }
  if (!is_success(status)) {
    return fail(fmt::format("Update download failed with http {}.", status),
                status_context(status));
  }

  // Read back through the descriptor that wrote it: the bytes checked are
  // the bytes on disk, and nothing can be swapped in under the name.
  auto actual = sha256_fd(part.fd());
  if (!actual) return err(std::move(actual).error());
  const std::string expected = normalized_sha256(published_sha);
  if (*actual != expected) {
    nlohmann::ordered_json context;
    context["expectedSha256"] = utf8_lossy(expected);
    context["actualSha256"] = *actual;
    return fail("Update download checksum mismatch.", context);
  }

  if (auto placed = part.rename_to(file_name); !placed) {
    return err(fmt::format("Could not create update download file: {}", placed.error()));
  }
  const std::filesystem::path path = dir->path / file_name;
  QV_DEBUG(kTarget, "update package verified at {}", path.string());

  // The file has its final name by now, so a failed opening leaves the verified package in the
  // folder and puts its path in the error context.
  if (auto opened = open_with_desktop(path, options.opener); !opened) {
    nlohmann::ordered_json context;
    context["path"] = utf8_lossy(path.string());
    return fail(std::move(opened).error(), context);
  }

  nlohmann::ordered_json success;
  success["httpStatus"] = status;
  success["path"] = utf8_lossy(path.string());
  telemetry::action_success(kAction, success);
  return ok();
}

}  // namespace quorvane::commands
