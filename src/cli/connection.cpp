#include "cli/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <set>
#include <vector>

#include "base/process.h"
#include "cli/console.h"
#include "cli/own_worker.h"
#include "db/db_pool.h"
#include "sidecar/config_security.h"
#include "sidecar/http_text.h"
#include "sidecar/rc_client.h"

namespace quorvane::cli {
namespace {

using nlohmann::json;

// The details file is a few dozen bytes; anything far bigger is not ours.
constexpr std::size_t kMaxIpcFileBytes = 64 * 1024;
constexpr std::int64_t kMaxPort = 65535;
constexpr std::string_view kNotARegularFile = "not a regular file";

std::string fmt_missing(const char* name) { return std::string("missing member \"") + name + "\""; }

// Tracks the member names of every open object so a repeated name refuses
// the text (the parser itself would let the later value win).
class DuplicateKeyGuard {
 public:
  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys_.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys_.empty()) keys_.pop_back();
        break;
      case json::parse_event_t::key:
        if (!keys_.empty() && !keys_.back().insert(parsed.get<std::string>()).second) {
          duplicate_ = true;
        }
        break;
      default:
        break;
    }
    return true;
  }
  [[nodiscard]] bool duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> keys_;
  bool duplicate_ = false;
};

Result<std::string, std::string> member_text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return err(fmt_missing(name));
  if (!it->is_string()) return err(std::string("\"") + name + "\" is not a string");
  return it->get<std::string>();
}

}  // namespace

Result<IpcDetails, std::string> parse_ipc_details(std::string_view text) {
  if (sidecar::http_text::utf8_lossy(text) != text) return err("the file is not UTF-8 text");
  // The guard is shared with the parser's copy of the callback.
  auto guard = std::make_shared<DuplicateKeyGuard>();
  json value = json::parse(
      text.begin(), text.end(),
      [guard](int depth, json::parse_event_t event, json& parsed) {
        return (*guard)(depth, event, parsed);
      },
      /*allow_exceptions=*/false);
  if (value.is_discarded()) return err("not one JSON value");
  if (guard->duplicate()) return err("a member occurs twice");
  if (!value.is_object()) return err("not a JSON object");

  IpcDetails details;
  auto port = value.find("port");
  if (port == value.end()) return err(fmt_missing("port"));
  if (port->is_number_unsigned()) {
    const auto n = port->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(kMaxPort)) return err("\"port\" is out of range");
    details.port = static_cast<std::uint16_t>(n);
  } else if (port->is_number_integer()) {
    // The parser keeps non-negative integers unsigned, so this is below 0.
    return err("\"port\" is out of range");
  } else {
    return err("\"port\" is not an integer");
  }
  auto user = member_text(value, "user");
  if (!user) return err(user.error());
  auto pass = member_text(value, "pass");
  if (!pass) return err(pass.error());
  details.user = std::move(*user);
  details.pass = std::move(*pass);
  return details;
}

Result<IpcDetails, std::string> read_ipc_details(const std::filesystem::path& data_dir) {
  const auto path = data_dir / kIpcFileName;
  // A FIFO or device in its place must not block the client: opened without
  // waiting and refused below unless it is a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return err(process::os_error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(process::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(kNotARegularFile));
  if (st.st_uid != ::geteuid()) return err("the file belongs to another user");
  // Others who can read it have the password; others who can change it can
  // send this client's transfers to a worker of their choosing.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return err("the file is open to other users");
  if (static_cast<std::size_t>(st.st_size) > kMaxIpcFileBytes) return err("the file is too big");

  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(process::os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxIpcFileBytes) return err("the file is too big");
  }
  return parse_ipc_details(text);
}

std::optional<Connection> connect_to_app(const std::filesystem::path& data_dir,
                                         const Console& console) {
  auto details = read_ipc_details(data_dir);
  if (!details && details.error() == kNotARegularFile) {
    console.err_line("Error: " + (data_dir / kIpcFileName).string() +
                     " is not a regular file; remove it and start the Quorvane application "
                     "again.");
    return std::nullopt;
  }
  auto db = db::DbPool::create(data_dir);
  if (!db) {
    console.err_line("Database error: " + db.error().to_string());
    return std::nullopt;
  }
  std::shared_ptr<sidecar::RcClient> rc;
  if (details) {
    sidecar::RcClientOptions probe_options;
    probe_options.request_timeout = kAppWorkerProbeTimeout;
    const sidecar::RcClient probe(details->port, details->user, details->pass, probe_options);
    if (probe.noop()) {
      rc = std::make_shared<sidecar::RcClient>(details->port, std::move(details->user),
                                               std::move(details->pass));
    }
  }
  // The rclone commands run beside a worker (an account's sign-in, the
  // fallback listing) need the configuration's password in this process too.
  // Beside the application's worker most commands never run one, and each
  // check of the configuration starts rclone: they wait for the first need.
  if (rc) {
    sidecar::config_security::defer_initialize(data_dir);
    return Connection{nullptr, std::move(rc), std::move(*db)};
  }
  if (auto secured = sidecar::config_security::initialize(data_dir); !secured) {
    console.err_line("Error: rclone could not be started: " + secured.error());
    return std::nullopt;
  }
  // The application starts its worker only when it first needs one, and
  // may not run at all.
  auto own = start_own_worker(*db);
  if (!own) {
    console.err_line("Error: rclone could not be started: " + own.error());
    return std::nullopt;
  }
  return Connection{std::move(own->manager), std::move(own->rc), std::move(*db)};
}

}  // namespace quorvane::cli
