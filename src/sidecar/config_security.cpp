/*
 * Settles on one password for rclone's configuration file, brings that file into encrypted form,
 * and lends both to rclone commands. initialize() fills two write-once cells, the path first and
 * then the password, and secure_config_file() relies on the password being there.
 * defer_initialize() only stores its arguments; config_password(), config_path() and
 * apply_to_command() go through ensure_initialized(), which runs the stored call once and keeps
 * its outcome. What a given rclone program supports decides whether encryption is set and checked
 * by command or through the menu and the marker line.
 */
#include "sidecar/config_security.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>

#include "base/uuid.h"
#include "sidecar/config_menu.h"
#include "sidecar/http_text.h"
#include "sidecar/password_file.h"
#include "sidecar/rclone_binary.h"
#include "sidecar/secret_store.h"
#include "telemetry/log.h"

namespace quorvane::sidecar::config_security {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quorvane_lib::sidecar::config_security";
// Also the answer when setup began but stopped before a password was found.
constexpr std::string_view kNotInitialized = "rclone security is not initialized";
// The line rclone writes above the ciphertext of an encrypted configuration.
constexpr std::string_view kEncryptionMarker = "RCLONE_ENCRYPT_V0:";
// Kept in lower case because the probe lowers rclone's output before searching it.
constexpr std::string_view kProbeNeedle = "rclone config encryption check";
constexpr std::string_view kNotVerified =
    "rclone config encryption could not be verified after setup";

// Set once, never changed, never freed: readers take them without a lock.
std::atomic<const std::string*> g_password{nullptr};
// Set before the password, so it can be filled while g_password is still null after a failed
// initialize().
std::atomic<const fs::path*> g_config_file{nullptr};

// initialize() put off until something first needs the password; its
// outcome, once run, answers every later need.
struct Deferred {
  fs::path app_data_dir;
  Options options;
  // Empty until the first run. An error is kept like a success, so a failed setup is not tried
  // again unless defer_initialize() stores a new record.
  std::optional<Status> outcome;
};
// Held for the whole of a deferred initialize(), so threads that need the password at the same
// time wait for one run. Code reached from initialize() must not lock it again.
std::mutex g_deferred_mutex;
std::optional<Deferred> g_deferred;

// Whether a given rclone program has the `config encryption` commands.
std::mutex g_support_mutex;
// Keyed by the program string, so a change of program is probed afresh. Only finished probes are
// entered; one that could not run or timed out is repeated at the next call.
std::map<std::string, bool> g_support;

template <class T>
void set_once(std::atomic<const T*>& cell, T value) {
  // The value is built in full before the exchange publishes it, and the release half pairs with
  // the readers' acquire loads. A caller that finds the cell filled deletes its own copy, so
  // pointers already handed out stay valid.
  const T* expected = nullptr;
  auto* fresh = new T(std::move(value));
  if (!cell.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

std::string os_error(int e) { return process::os_error_text(e); }

bool is_blank(std::string_view s) {
  // An empty string counts as blank too, because the search finds nothing in it.
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string trimmed_text(const std::string& bytes) {
  // Converted first because the result goes into error texts and the log, and rclone's output may
  // hold any bytes. For "  ab\n" the first kept index is 2 and the last is 3, so 3 - 2 + 1 = 2
  // characters remain.
  std::string s = http_text::utf8_lossy(bytes);
  const auto b = s.find_first_not_of(" \t\n\r\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\n\r\f\v") - b + 1);
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char can hold.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// rclone with the configuration file and, when given, its password.
process::Command rclone_for(const fs::path& config, const std::string* password) {
  process::Command cmd(rclone_binary::rclone_program());
  // With prompting off, a missing or wrong password ends rclone with an error instead of leaving
  // it waiting for input.
  cmd.arg("--ask-password=false").arg("--config").arg(config.string());
  cmd.env_remove("RCLONE_PASSWORD_COMMAND");
  if (password != nullptr) {
    cmd.env("RCLONE_CONFIG_PASS", *password);
  } else {
    // Removed rather than left alone: a value inherited from this process would let a command
    // meant to run without the password open the file after all.
    cmd.env_remove("RCLONE_CONFIG_PASS");
  }
  return cmd;
}

// An error here means rclone could not be run or took too long. A non-zero exit is still a value,
// so callers must look at the status themselves.
Result<process::Output, std::string> run(const process::Command& cmd, const Options& options,
                                         std::optional<std::string> stdin_data = std::nullopt) {
  process::RunOptions run_options;
  run_options.timeout = options.command_timeout;
  run_options.stdin_data = std::move(stdin_data);
  auto out = process::run(cmd, run_options);
  if (!out) return err(out.error().message);
  if (out->timed_out) {
    return err(fmt::format("rclone did not finish within {}ms", options.command_timeout.count()));
  }
  return std::move(out).value();
}

// Creates each missing folder with mode 0700.
Status make_private_dirs(const fs::path& dir) {
  fs::path so_far;
  // For "/a/b" the loop tries "/", "/a" and "/a/b" in turn. Folders that exist answer EEXIST and
  // keep the mode they have.
  for (const auto& part : dir) {
    so_far /= part;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return err(os_error(errno));
  }
  return ok();
}

Result<bool, std::string> encryption_commands_supported(const fs::path& config,
                                                        const Options& options) {
  const std::string program = rclone_binary::rclone_program();
  {
    // The lock is dropped before rclone is started, so a slow probe holds up nobody. Two threads
    // may then probe the same program, and each writes its finding under the same key.
    std::lock_guard lock(g_support_mutex);
    if (auto it = g_support.find(program); it != g_support.end()) return it->second;
  }
  process::Command probe = rclone_for(config, nullptr);
  probe.args({"config", "encryption", "check", "--help"});
  auto out = run(probe, options);
  if (!out) {
    return err(fmt::format("Failed to probe rclone config encryption support: {}", out.error()));
  }
  // Both streams are searched, so it does not matter where the help text is printed. The line feed
  // between them keeps a match from forming across the join.
  const std::string joined = lower(http_text::utf8_lossy(out->stdout_text)) + "\n" +
                             lower(http_text::utf8_lossy(out->stderr_text));
  // The exit status is not looked at: only help text naming the full command counts as support.
  const bool supported = joined.find(kProbeNeedle) != std::string::npos;
  std::lock_guard lock(g_support_mutex);
  g_support[program] = supported;
  return supported;
}

// The password from the keyring, the fallback file, or new.
Status obtain_password(const fs::path& app_data_dir, const fs::path& config) {
  std::optional<std::string> keyring_error;
  auto from_keyring = secrets::get_secret(secrets::SecretKind::RcloneConfigPassword);
  if (!from_keyring) {
    QV_WARN(kTarget, "Failed to read rclone config password from keyring: {}",
            from_keyring.error());
    // Remembered rather than returned, because the fallback file may still supply the password. It
    // is needed later only to explain a refusal.
    keyring_error = from_keyring.error();
  } else if (from_keyring->has_value() && !is_blank(**from_keyring)) {
    // A blank keyring entry does not get here; it is treated like a missing one and the file is
    // tried next.
    set_once(g_password, std::move(**from_keyring));
    return ok();
  }

  auto from_file = password_file::read(password_file::path_in(app_data_dir));
  // A fallback file that cannot be read stops the search, since going on could create a second
  // password beside the one it holds.
  if (!from_file) return err(std::move(from_file).error());
  if (from_file->has_value()) {
    // Each start tries again to move the password into the keyring.
    (void)secrets::set_secret(secrets::SecretKind::RcloneConfigPassword, **from_file);
    // The outcome of the keyring attempt is ignored because the password is already in hand.
    set_once(g_password, std::move(**from_file));
    return ok();
  }

  // A new password cannot open a configuration that is already encrypted:
  // making one would only lock the program out of its accounts for good.
  auto encrypted = has_encryption_marker(config);
  // A configuration that does not exist yet counts as not encrypted, so a first start goes on to
  // make a password.
  if (!encrypted) return err(std::move(encrypted).error());
  if (*encrypted) {
    // Both cases refuse in the same way. They differ in wording so that a failing keyring is not
    // reported as a lost password.
    if (keyring_error) {
      return err(fmt::format(
          "The rclone config {} is encrypted and its password could not be read from the "
          "keyring ({}); leaving it unchanged",
          config.string(), *keyring_error));
    }
    return err(fmt::format(
        "The rclone config {} is encrypted, but its password is in neither the keyring nor "
        "the fallback file; leaving it unchanged",
        config.string()));
  }

  // The text holds no line break, which matters because rclone reads it as one line, from stdin or
  // at a menu prompt.
  std::string password = fmt::format("quorvane-{}-{}", uuid::new_v4(), uuid::new_v4());
  // Storing comes before the password is published or used. If both the keyring and the file
  // refuse it, the function returns here, and no configuration gets encrypted with a password that
  // would vanish with the process.
  if (auto stored = secrets::set_secret(secrets::SecretKind::RcloneConfigPassword, password);
      !stored) {
    QV_WARN(kTarget, "Failed to store rclone config password in keyring: {}", stored.error());
    if (auto written = password_file::write(password_file::path_in(app_data_dir), password);
        !written) {
      return err(std::move(written).error());
    }
  }
  set_once(g_password, std::move(password));
  return ok();
}

// rclone loads the whole file for any command; listing the remotes changes
// nothing in it.
Status check_readable(const fs::path& config, const std::string& password, const Options& options) {
  process::Command list = rclone_for(config, &password);
  list.arg("listremotes");
  auto out = run(list, options);
  // This error lacks the kUnreadableConfig prefix on purpose of meaning: a failed start or a
  // timeout says nothing about the file.
  if (!out) return err(fmt::format("Failed to check the rclone config: {}", out.error()));
  if (out->status.success()) return ok();
  std::string said = trimmed_text(out->stderr_text);
  // rclone quotes the line it could not parse, which can hold a password or
  // token of the file: the text goes to the page and the log without it.
  constexpr std::string_view kQuotedLine = "could not parse line: ";
  if (const auto at = said.find(kQuotedLine); at != std::string::npos) {
    // With "could not parse line: abc\nnext", the quoted text starts at 22 and the line feed is at
    // 25, so 25 - 0 - 22 = 3 characters are replaced. Without a line feed everything to the end
    // goes.
    const auto end = said.find('\n', at);
    said.replace(at + kQuotedLine.size(),
                 end == std::string::npos ? std::string::npos : end - at - kQuotedLine.size(),
                 "(line not shown)");
  }
  if (said.empty()) said = "rclone ended with " + out->status.to_string();
  // The prefix must stay at the very front, as is_unreadable_config_error() recognises the error
  // by it.
  return err(fmt::format("{}: {}: {}", kUnreadableConfig, config.string(), said));
}

// rclone's own `config encryption set`, the password twice on stdin.
Status encrypt_with_command(const fs::path& config, const std::string& password,
                            const Options& options) {
  process::Command set = rclone_for(config, &password);
  set.args({"config", "encryption", "set"});
  auto out = run(set, options, fmt::format("{}\n{}\n", password, password));
  if (!out) return err(fmt::format("Failed to enable rclone config encryption: {}", out.error()));
  if (!out->status.success()) {
    return err(fmt::format("Could not enable rclone config encryption. stderr: {} stdout: {}",
                           trimmed_text(out->stderr_text), trimmed_text(out->stdout_text)));
  }
  // A zero exit from the set command is not taken as proof; rclone's check has to open the file as
  // an encrypted one.
  auto verified = is_config_encrypted(config, options);
  if (!verified) return err(std::move(verified).error());
  if (!*verified) return err(std::string(kNotVerified));
  return ok();
}

// rclone builds without that command: the interactive menu, then proof that
// the file is encrypted and opens with this password and only with it.
Status encrypt_with_menu(const fs::path& config, const std::string& password,
                         const Options& options) {
  QV_INFO(kTarget,
          "This rclone build has no `config encryption` commands; setting the config password "
          "through rclone's config menu");
  process::Command menu = rclone_for(config, &password);
  menu.arg("config");
  if (auto driven =
          config_menu::run(menu, config_menu::add_password_answers(password), options.menu_timeout);
      !driven) {
    return err(fmt::format("Could not enable rclone config encryption: {}", driven.error()));
  }

  // Three proofs follow, cheapest first: the marker is present, the password opens the file, and
  // no password does not. A failed proof leaves its detail in the log, while the caller gets the
  // general kNotVerified text.
  auto marked = has_encryption_marker(config);
  if (!marked) return err(std::move(marked).error());
  if (!*marked) {
    QV_WARN(kTarget, "rclone config {} has no encryption marker after setup", config.string());
    return err(std::string(kNotVerified));
  }
  process::Command with = rclone_for(config, &password);
  with.arg("listremotes");
  auto opened = run(with, options);
  // A run that failed to start or timed out counts the same as one that rclone ended with an
  // error.
  if (!opened || !opened->status.success()) {
    QV_WARN(kTarget, "rclone cannot read its config with the new password: {}",
            opened ? trimmed_text(opened->stderr_text) : opened.error());
    return err(std::string(kNotVerified));
  }
  // The null password also strips inherited password variables, so success here would mean the
  // file opens without any.
  process::Command without = rclone_for(config, nullptr);
  without.arg("listremotes");
  auto refused = run(without, options);
  // Only a run that finished with a non-zero status counts as a refusal; a command that could not
  // run proves nothing.
  if (!refused || refused->status.success()) {
    QV_WARN(kTarget, "rclone reads its config without the password after setup");
    return err(std::string(kNotVerified));
  }
  return ok();
}

// Needs g_password to be set. The order is fixed: the file must exist before its mode can be set,
// and it must be found readable before rclone is allowed to rewrite it.
Status secure_config_file(const fs::path& config, const Options& options) {
  if (config.has_parent_path()) {
    if (auto made = make_private_dirs(config.parent_path()); !made) {
      return err(fmt::format("Failed to create rclone config directory: {}", made.error()));
    }
  }
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) {
    // The mode is given at creation so that the new file is never open to others, even before the
    // chmod below. It starts empty and is then encrypted like an existing plain one.
    const int fd = ::open(config.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return err(fmt::format("Failed to create rclone config file: {}", os_error(errno)));
    ::close(fd);
  }
  // Before anything else, and on every path out: rclone keeps whatever mode
  // an existing file has when it rewrites it.
  if (auto restricted = restrict_config_permissions(config); !restricted) return restricted;

  auto supported = encryption_commands_supported(config, options);
  if (!supported) return err(std::move(supported).error());
  // This asks about command support again, but the answer now comes from g_support without another
  // probe.
  auto encrypted = is_config_encrypted(config, options);
  if (!encrypted) return err(std::move(encrypted).error());
  const std::string password = *g_password.load(std::memory_order_acquire);
  // A file rclone cannot load is the user's to repair or restore: it is
  // never handed to rclone to rewrite. The encryption marker alone does not
  // prove the rest opens with this password; rclone's own check does.
  if (!*encrypted || !*supported) {
    // Skipped only when rclone's own check has already opened the file. A file encrypted with
    // another password fails that check and so looks unencrypted; listremotes then fails as well
    // and setup stops here.
    if (auto readable = check_readable(config, password, options); !readable) return readable;
  }
  if (*encrypted) return ok();

  Status done = *supported ? encrypt_with_command(config, password, options)
                           : encrypt_with_menu(config, password, options);
  // Repeated because rclone has just rewritten the file. When encryption itself failed, that error
  // is returned in preference to one from the chmod.
  if (auto restricted = restrict_config_permissions(config); !restricted && done) return restricted;
  return done;
}

}  // namespace

fs::path config_file_in(const fs::path& app_data_dir) {
  return app_data_dir / "rclone" / "rclone.conf";
}

Status initialize(const fs::path& app_data_dir, const Options& options) {
  set_once(g_config_file, config_file_in(app_data_dir));
  // Read back because an earlier call may have filled the cell: a second call with another folder
  // still works on the first path.
  const fs::path config = *g_config_file.load(std::memory_order_acquire);
  // With a password already present the keyring is left alone, but the file is checked and secured
  // again.
  if (g_password.load(std::memory_order_acquire) == nullptr) {
    if (auto got = obtain_password(app_data_dir, config); !got) return got;
  }
  return secure_config_file(config, options);
}

void defer_initialize(const fs::path& app_data_dir, const Options& options) {
  std::lock_guard lock(g_deferred_mutex);
  // Replaces the whole record, including a kept outcome, so the next need runs initialize() again.
  g_deferred = Deferred{app_data_dir, options, std::nullopt};
}

namespace {

// Runs a deferred initialize() on first need; without one, the cells are
// what initialize() set, if it ran.
Status ensure_initialized() {
  {
    std::lock_guard lock(g_deferred_mutex);
    if (g_deferred) {
      if (!g_deferred->outcome) {
        g_deferred->outcome = initialize(g_deferred->app_data_dir, g_deferred->options);
      }
      // Later callers get the same stored error without another attempt.
      if (!*g_deferred->outcome) return *g_deferred->outcome;
    }
  }
  // Reached without a deferred record too, where null cells mean that initialize() did not run or
  // found no password.
  if (g_password.load(std::memory_order_acquire) == nullptr ||
      g_config_file.load(std::memory_order_acquire) == nullptr) {
    return err(std::string(kNotInitialized));
  }
  return ok();
}

}  // namespace

bool is_unreadable_config_error(std::string_view error) {
  return error.starts_with(kUnreadableConfig);
}

Result<std::string, std::string> config_password() {
  if (auto ready = ensure_initialized(); !ready) return err(std::move(ready).error());
  const std::string* p = g_password.load(std::memory_order_acquire);
  if (p == nullptr) return err(std::string(kNotInitialized));
  return *p;
}

Result<fs::path, std::string> config_path() {
  if (auto ready = ensure_initialized(); !ready) return err(std::move(ready).error());
  const fs::path* p = g_config_file.load(std::memory_order_acquire);
  // The path alone is not enough: initialize() sets it before it looks for the password and may
  // fail in between.
  if (p == nullptr || g_password.load(std::memory_order_acquire) == nullptr) {
    return err(std::string(kNotInitialized));
  }
  return *p;
}

Status apply_to_command(process::Command& command) {
  if (auto ready = ensure_initialized(); !ready) return ready;
  const std::string* password = g_password.load(std::memory_order_acquire);
  const fs::path* config = g_config_file.load(std::memory_order_acquire);
  // Both cells are checked before the command is touched, so no half-prepared command is left
  // behind.
  if (password == nullptr || config == nullptr) return err(std::string(kNotInitialized));
  command.arg("--ask-password=false").arg("--config").arg(config->string());
  // Passed through the environment because arguments show up in process listings.
  command.env("RCLONE_CONFIG_PASS", *password);
  command.env_remove("RCLONE_PASSWORD_COMMAND");
  return ok();
}

Result<bool, std::string> has_encryption_marker(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing file means "not encrypted"; other failures are errors, so an unreachable file
    // is not mistaken for a plain one.
    if (errno == ENOENT) return false;
    return err(fmt::format("Failed to read rclone config: {}", os_error(errno)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return err(fmt::format("Failed to read rclone config: {}", path.string()));
  // rclone skips comment and blank lines before the marker.
  for (std::string line; std::getline(in, line);) {
    // std::getline removes only the line feed, so a file with CRLF line ends would otherwise miss
    // the exact comparison below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (is_blank(line) || line.front() == '#') continue;
    // The first line that counts decides. "# note", an empty line and then the marker give true; a
    // first section line such as "[remote]" gives false.
    return line == kEncryptionMarker;
  }
  return false;
}

Result<bool, std::string> is_config_encrypted(const fs::path& path, const Options& options) {
  // Reads the cell directly instead of calling ensure_initialized(): initialize() gets here while
  // g_deferred_mutex may be held, and locking it again would deadlock.
  const std::string* password = g_password.load(std::memory_order_acquire);
  if (password == nullptr) return err(std::string(kNotInitialized));
  auto supported = encryption_commands_supported(path, options);
  if (!supported) return err(std::move(supported).error());
  if (!*supported) return has_encryption_marker(path);
  process::Command check = rclone_for(path, password);
  check.args({"config", "encryption", "check"});
  auto out = run(check, options);
  if (!out) return err(fmt::format("Failed to check rclone config encryption: {}", out.error()));
  // Any non-zero exit reads as false, including that for a wrong password, so false does not prove
  // the file is plain.
  return out->status.success();
}

Status restrict_config_permissions(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return err(fmt::format("Failed to read rclone config metadata: {}", os_error(errno)));
  }
  // chmod ignores the umask, so the mode comes out exact whatever it was before.
  if (::chmod(path.c_str(), 0600) != 0) {
    return err(fmt::format("Failed to set rclone config permissions: {}", os_error(errno)));
  }
  return ok();
}

namespace testing {

void reset() {
  {
    std::lock_guard lock(g_deferred_mutex);
    g_deferred.reset();
  }
  // Pointers loaded earlier dangle after this, so no other thread may be using the cells.
  delete g_password.exchange(nullptr);
  delete g_config_file.exchange(nullptr);
  std::lock_guard lock(g_support_mutex);
  g_support.clear();
}

void set(std::string password, fs::path config_file) {
  // Needed first because set_once() would keep the old values. It also drops a deferred record, so
  // the getters go by the cells alone.
  reset();
  set_once(g_config_file, std::move(config_file));
  set_once(g_password, std::move(password));
}

}  // namespace testing

}  // namespace quorvane::sidecar::config_security
