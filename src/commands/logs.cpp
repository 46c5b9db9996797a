/*
 * Carries out the activity-log commands against the database and the debug log file, reporting
 * each one to telemetry as it goes. Queries and deletes go through the pool and turn its errors
 * into text. Exports first take the grant for the path, then create the parent folder, then write
 * or copy with POSIX calls, so a refused path is never touched. The file helpers return a Status
 * carrying the system's error text, which the commands hand on unchanged.
 */
#include "commands/logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "app/save_grants.h"
#include "base/process.h"
#include "db/db_pool.h"
#include "safety/path_text.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "quorvane_lib::commands::logs";
// Applied only when open creates the file, and reduced by the umask: with umask 022 a new export
// gets 0644. An existing file keeps its mode.
constexpr mode_t kNewFileMode = 0666;

std::string os_error(int errnum) { return process::os_error_text(errnum); }

// An absent optional becomes an explicit JSON null, so the key stays in the telemetry context.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  // A copy would close the same number twice, and the second close could hit a descriptor opened
  // elsewhere in between.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    // Negative means that open failed or that the descriptor was already given up for an explicit
    // close.
    if (fd >= 0) ::close(fd);
  }
};

// write may take fewer bytes than offered, so the view is cut by what was taken and the rest is
// offered again: 100 bytes with 60 taken leaves 40 for the next round. Empty input succeeds
// without a call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted before anything was written; the view is unchanged, so the same bytes are
      // retried.
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // A zero return sets no errno and makes no progress; without this the loop could spin forever.
    if (n == 0) return err(os_error(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// The destination's parent folder chain, when the path has a parent that is
// missing. A bare file name has none and is written in the working folder.
Status create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return ok();
  std::error_code ec;
  // Any existing entry passes, even a plain file; the later open then reports that it is not a
  // folder.
  if (fs::exists(parent, ec)) return ok();
  fs::create_directories(parent, ec);
  if (ec) return err(os_error(ec.value()));
  return ok();
}

// Replaces the content in place: the old content is gone as soon as open succeeds, before the
// first byte is written.
Status write_file(const fs::path& path, std::string_view content) {
  Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode));
  if (out.fd < 0) return err(os_error(errno));
  if (auto st = write_all(out.fd, content); !st) return st;
  // Closed by hand because close can report a late write error, which the destructor would drop.
  // The exchange to -1 comes first so that the destructor does not close it again.
  if (::close(std::exchange(out.fd, -1)) != 0) return err(os_error(errno));
  return ok();
}

// Copies `from` over `to`, replacing it; `to` takes the source's permission
// bits. Copying a file onto itself leaves it as it is: truncating the
// destination first would otherwise empty the source too.
Status copy_over(const fs::path& from, const fs::path& to) {
  // The source is opened before the destination, so a missing source leaves the destination
  // untouched.
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.fd < 0) return err(os_error(errno));
  struct stat src {};
  if (::fstat(in.fd, &src) != 0) return err(os_error(errno));
  struct stat dst {};
  // Device and inode identify the file itself, so another spelling of the path, a hard link or a
  // symlink is recognised too. A failed stat, as for a destination that does not exist yet, falls
  // through to open.
  if (::stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino) {
    return ok();
  }
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, src.st_mode & 07777));
  if (out.fd < 0) return err(os_error(errno));
  // The mode given to open is cut by the umask and ignored for an existing file. With source bits
  // 0664 and umask 022 a new file starts as 0644, and this call makes it 0664.
  if (::fchmod(out.fd, src.st_mode & 07777) != 0) return err(os_error(errno));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(os_error(errno));
    }
    // The copy ends where read finds the end, not at the size fstat gave, so text appended to the
    // log meanwhile can be included.
    if (n == 0) break;
    if (auto st = write_all(out.fd, std::string_view(buffer, static_cast<std::size_t>(n))); !st) {
      return st;
    }
  }
  if (::close(std::exchange(out.fd, -1)) != 0) return err(os_error(errno));
  return ok();
}

}  // namespace

Json to_json(const LogStats& stats) {
  return Json{{"currentLogFileSizeBytes", stats.current_log_file_size_bytes}};
}

Json to_json(const std::vector<db::ActivityEvent>& events) {
  // Starts as an array because a default Json is null: no events must give [] rather than null.
  Json list = Json::array();
  for (const auto& event : events) list.push_back(event.to_json_value());
  return list;
}

Result<std::vector<db::ActivityEvent>, std::string> logs_query(
    const db::DbPool& db, const std::optional<std::string>& level,
    const std::optional<std::string>& account_id, std::optional<std::int64_t> limit,
    std::optional<std::int64_t> offset) {
  constexpr std::string_view kAction = "logs_query";
  // Records the arguments as the caller passed them: an omitted limit is logged as null, although
  // the filter below uses the default.
  telemetry::action_start(kAction, Json{{"level", or_null(level)},
                                        {"accountId", or_null(account_id)},
                                        {"limit", or_null(limit)},
                                        {"offset", or_null(offset)}});
  db::ActivityEventFilter filter;
  filter.level = level;
  filter.account_id = account_id;
  filter.limit = limit.value_or(db::kDefaultActivityLimit);
  filter.offset = offset.value_or(0);
  auto events = db.query_activity_events(filter);
  if (!events) {
    const std::string text = events.error().to_string();
    telemetry::action_error(kAction, text, Json::object());
    return err(text);
  }
  // The count is taken before the vector is moved out in the return.
  telemetry::action_success(kAction, Json{{"count", events->size()}});
  return std::move(events).value();
}

LogStats logs_stats() {
  constexpr std::string_view kAction = "logs_stats";
  telemetry::action_start(kAction, Json::object());
  const LogStats stats{telemetry::debug_log_size()};
  telemetry::action_success(kAction, to_json(stats));
  return stats;
}

Status logs_delete(const db::DbPool& db, const std::string& id) {
  constexpr std::string_view kAction = "logs_delete";
  const Json context{{"id", id}};
  telemetry::action_start(kAction, context);
  if (auto deleted = db.delete_activity_event(id); !deleted) {
    const std::string text = deleted.error().to_string();
    telemetry::action_error(kAction, text, context);
    return err(text);
  }
  telemetry::action_success(kAction, context);
  return ok();
}

Status logs_clear(const db::DbPool& db) {
  constexpr std::string_view kAction = "logs_clear";
  telemetry::action_start(kAction, Json::object());
  // The file goes first and its failure does not stop the deletion, so the result depends on the
  // database alone. If the database then fails, the debug log has already been emptied.
  if (auto truncated = telemetry::truncate_debug_log(); !truncated) {
    QV_WARN(kTarget, "Failed to clear log file: {}", truncated.error());
  }
  if (auto cleared = db.clear_activity_events(); !cleared) {
    const std::string text = cleared.error().to_string();
    telemetry::action_error(kAction, text, Json::object());
    return err(text);
  }
  telemetry::action_success(kAction, Json::object());
  return ok();
}

Status logs_export_to_granted(app::SaveGrants& grants, const std::string& path,
                              const std::string& content) {
  constexpr std::string_view kAction = "logs_export";
  const Json context{{"path", path}};
  telemetry::action_start(kAction, context);
  // Taking the grant must come before any file work. It is spent even when the write below fails,
  // so another try needs a new grant.
  if (!grants.take(path)) {
    telemetry::action_error(kAction, app::kSavePathNotChosen, context);
    return err(std::string(app::kSavePathNotChosen));
  }
  Status written = create_parent(path);
  // Runs only if the folder step succeeded, so `written` holds the first error and one branch
  // reports either.
  if (written) written = write_file(path, content);
  if (!written) {
    telemetry::action_error(kAction, written.error(), context);
    return written;
  }
  telemetry::action_success(kAction, context);
  return ok();
}

Status logs_export(const std::string& path, const std::string& content) {
  return logs_export_to_granted(app::save_grants(), path, content);
}

Status logs_export_debug_to_granted(app::SaveGrants& grants, const std::string& path) {
  constexpr std::string_view kAction = "logs_export_debug";
  const Json context{{"path", path}};
  telemetry::action_start(kAction, context);
  if (!grants.take(path)) {
    telemetry::action_error(kAction, app::kSavePathNotChosen, context);
    return err(std::string(app::kSavePathNotChosen));
  }
  if (auto made = create_parent(path); !made) {
    telemetry::action_error(kAction, made.error(), context);
    return made;
  }
  const auto source = telemetry::debug_log_path();
  if (!source) return err(std::string(kDebugLogPathNotInitialized));
  // The text form goes to telemetry only; the copy opens the path itself.
  const std::string source_text = safety::path_text(*source);
  // If the granted path is the debug log itself, the copy reports success and the log stays
  // intact.
  if (auto copied = copy_over(*source, fs::path(path)); !copied) {
    telemetry::action_error(kAction, copied.error(),
                            Json{{"path", path}, {"sourcePath", source_text}});
    return copied;
  }
  telemetry::action_success(kAction, Json{{"path", path}, {"sourcePath", source_text}});
  return ok();
}

Status logs_export_debug(const std::string& path) {
  return logs_export_debug_to_granted(app::save_grants(), path);
}

}  // namespace quorvane::commands
