/*
 * Adds a cloud account by creating an rclone remote and then storing an account row that points to
 * it. The outer account_add wraps accounts::add_account with telemetry, activity entries and the
 * change event, while the inner function does the work in a fixed order: validate, choose a free
 * name, create, verify, insert. Additions running at once share one process-wide set of reserved
 * names, guarded by a mutex. A remote whose creation or opening check fails is removed again where
 * possible, and the first error is the one returned.
 */
#include "commands/account_add.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>

#include "app/app_handle.h"
#include "base/rfc3339.h"
#include "base/uuid.h"
#include "commands/account_activity.h"
#include "commands/account_manage.h"
#include "db/db_pool.h"
#include "sidecar/rc_client.h"
#include "telemetry/log.h"
#include "telemetry/telemetry.h"

namespace quorvane::commands {
namespace {

using Json = nlohmann::ordered_json;
using accounts::kLogTarget;
constexpr std::string_view kAction = "account_add";

// Remote names chosen by additions still running in this process. Two
// additions with the same wished name would otherwise both find it free and
// write the same rclone remote, the second over the first.
class NameReservations {
 public:
  // Choosing and recording the name happen under one lock, so two threads cannot both pick the
  // same free name. The taken callback runs while the mutex is held and must not call back into
  // this object, because std::mutex is not recursive.
  template <class Taken>
  std::string reserve_unique(const std::string& base, Taken&& taken) {
    std::lock_guard lock(mutex_);
    std::string name = accounts::choose_unique_remote_name(
        base, [&](const std::string& n) { return taken(n) || names_.count(n) != 0; });
    names_.insert(name);
    return name;
  }
  void release(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
  }

 private:
  std::mutex mutex_;
  std::set<std::string> names_;
};

// One instance serves the whole process; as a function-local static it is built on first use, and
// that initialization is thread-safe.
NameReservations& reservations() {
  static NameReservations instance;
  return instance;
}

// Owns a name that is already in the set and releases it on destruction, whichever way the scope
// is left. Copying is deleted because the first copy destroyed would free the name while the other
// still relied on it.
class Reservation {
 public:
  explicit Reservation(std::string name) : name_(std::move(name)) {}
  ~Reservation() { reservations().release(name_); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A failed creation can leave a section behind (rclone writes the type
// before the backend refuses). The name was free when it was chosen and is
// reserved since, so whatever carries it now is that leftover.
void discard_leftover(const sidecar::RcClient& rc, const std::string& remote) {
  // Without a listing there is no proof that a leftover exists, so nothing is deleted.
  auto listed = rc.list_remotes();
  if (!listed) return;
  const auto names = accounts::strip_remote_suffix(*listed);
  if (std::find(names.begin(), names.end(), remote) == names.end()) return;
  // A failed deletion is only logged; the caller goes on to return the error that led here.
  if (auto deleted = rc.delete_remote(remote); !deleted) {
    QV_WARN(kLogTarget, "Failed to delete incomplete rclone remote '{}': {}", remote,
            deleted.error().to_string());
    return;
  }
  QV_INFO(kLogTarget, "Deleted incomplete rclone remote '{}'", remote);
}

// Providers that need browser authorization go through the OAuth path with the caller's rclone and
// authorize options. The others are created directly on the worker, which must first answer a
// noop, so that an unreachable worker is reported as such and not as a failed configuration.
Status create_remote(const sidecar::RcClient& rc, const ProviderInfo& provider,
                     const std::string& remote, const ProviderParams& params,
                     const AccountAddOptions& options) {
  const std::string type(provider.rclone_type);
  if (provider.browser_authorization) {
    return accounts::create_oauth_remote(rc, options.rclone, remote, type, params,
                                         options.authorize);
  }
  if (!rc.noop()) return err(std::string(kRcUnavailable));
  auto created = accounts::create_remote_on_worker(rc, remote, type, params);
  if (!created) {
    return err(
        accounts::creation_failure_text("Failed to configure remote", type, created.error()));
  }
  return ok();
}

}  // namespace

// A missing value and a JSON null both succeed with an empty optional, while an empty object gives
// an empty map. Every value must be a string: {"a": 1} fails with "invalid type: number for key
// `a`, expected a string", and the entries read before it are dropped.
Result<std::optional<ProviderParams>, std::string> decode_provider_params(
    const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return std::optional<ProviderParams>();
  if (!value->is_object()) {
    return err(fmt::format("invalid type: {}, expected a map", value->type_name()));
  }
  ProviderParams params;
  for (const auto& [key, item] : value->items()) {
    if (!item.is_string()) {
      return err(
          fmt::format("invalid type: {} for key `{}`, expected a string", item.type_name(), key));
    }
    params.emplace(key, item.get<std::string>());
  }
  return std::optional<ProviderParams>(std::move(params));
}

Result<db::Account, std::string> account_add(app::AppHandle& app, const db::DbPool& db,
                                             const sidecar::RcClient& rc,
                                             const AccountAddRequest& request,
                                             const AccountAddOptions& options) {
  // The same context goes with the start and error events. It leaves out request.provider_params.
  const Json context = {{"provider", request.provider},
                        {"name", request.name},
                        {"remote", request.rclone_remote_name}};
  telemetry::action_start(kAction, context);
  auto added = accounts::add_account(db, rc, request, options);
  if (!added) {
    telemetry::action_error(kAction, added.error(), context);
    // A request the page should never send is refused quietly; an attempt
    // that failed (sign-in, worker, server) stays in the activity log's
    // errors after the dialog is gone.
    const bool refused = find_provider(request.provider) == nullptr ||
                         !accounts::validate_remote_name(request.rclone_remote_name);
    // The two tests behind this flag mirror the first two checks in accounts::add_account. A new
    // check there that should also be refused quietly has to be repeated here, or its failures
    // will appear in the activity log.
    if (!refused) {
      accounts::record_activity(db, "error", accounts::kAccountCategory, std::nullopt,
                                "Account not added",
                                fmt::format("{}: {}", request.name, added.error()));
      (void)app.emit(accounts::kActivityChangedEvent, nlohmann::json{{"source", kAction}});
    }
    return added;
  }
  (void)app.emit(accounts::kActivityChangedEvent, nlohmann::json{{"source", kAction}});
  telemetry::action_success(kAction,
                            Json{{"accountId", added->id}, {"remote", added->rclone_remote_name}});
  return added;
}

Json account_reply(const db::Account& account) { return account.to_json_value(); }

namespace accounts {

Result<db::Account, std::string> add_account(const db::DbPool& db, const sidecar::RcClient& rc,
                                             const AccountAddRequest& request,
                                             const AccountAddOptions& options) {
  const ProviderInfo* provider = find_provider(request.provider);
  if (provider == nullptr) return err(fmt::format("Unsupported provider: {}", request.provider));
  if (auto valid = validate_remote_name(request.rclone_remote_name); !valid) {
    return err(std::move(valid).error());
  }
  // Absent parameters are treated like an empty map, so the provider defaults are applied either
  // way.
  const ProviderParams params =
      with_provider_defaults(*provider, request.provider_params.value_or(ProviderParams{}));

  // Names come from both the database and rclone, since an account row may name a remote that
  // rclone no longer lists. Failing to read either source ends the addition, because a name could
  // then look free when it is not.
  auto stored = db.list_accounts();
  if (!stored) return err(stored.error().to_string());
  std::unordered_set<std::string> taken;
  for (const auto& a : *stored) taken.insert(a.rclone_remote_name);

  auto remotes = list_rclone_remotes(rc, options.rclone, options.list_timeout);
  if (!remotes) return err(fmt::format("Failed to list remotes: {}", remotes.error()));
  taken.insert(remotes->begin(), remotes->end());

  // The reservation lasts until this function returns, so it covers cleanup, verification and the
  // insert. The reserved name can differ from the requested one, so every later step uses remote
  // and not request.rclone_remote_name.
  const Reservation reservation(reservations().reserve_unique(
      request.rclone_remote_name, [&](const std::string& n) { return taken.count(n) != 0; }));
  const std::string& remote = reservation.name();
  QV_INFO(kLogTarget, "Using unique remote name: {}", remote);

  if (auto created = create_remote(rc, *provider, remote, params, options); !created) {
    discard_leftover(rc, remote);
    return err(std::move(created).error());
  }

  // A cache that could not be cleared does not stop the addition; the listing and the optional
  // check below still decide whether the remote is usable.
  if (auto cleared = rc.clear_fs_cache(); !cleared) {
    QV_WARN(kLogTarget, "Failed to clear fs cache: {}", cleared.error().to_string());
  }
  auto after = list_rclone_remotes(rc, options.rclone, options.list_timeout);
  if (!after) return err(fmt::format("Failed to verify remote: {}", after.error()));
  // A creation that reported success is not enough: the remote must also appear in a fresh listing
  // before an account may refer to it.
  if (std::find(after->begin(), after->end(), remote) == after->end()) {
    return err(std::string(kRemoteMissingAfterCreate));
  }
  // A remote that cannot be opened would look healthy until its first sync.
  if (options.check) {
    // The check is optional, and an empty callback skips it. When it fails, the remote is removed
    // while its name is still reserved, so no other addition in this process can be given that
    // name in the meantime.
    if (auto opened = options.check(rc, remote); !opened) {
      discard_leftover(rc, remote);
      return err(std::move(opened).error());
    }
  }

  db::Account account;
  account.id = uuid::new_v4();
  account.name = request.name;
  account.provider = request.provider;
  account.rclone_remote_name = remote;
  account.status = std::string(kAccountStatusIdle);
  account.created_at = rfc3339::now_text();
  // The row is inserted last, so a stored account always had its remote listed and, when a check
  // was supplied, opened.
  if (auto inserted = db.insert_account(account); !inserted) {
    std::string text = inserted.error().to_string();
    telemetry::action_error(kAction, text, Json{{"accountId", account.id}});
    return err(std::move(text));
  }
  // The entry is written before account_add emits the change event, so a listener that reloads the
  // log on that event can find it.
  record_activity(db, "info", kAccountCategory, account.id, "Account added",
                  account_detail(account.name, account.provider, remote));
  return account;
}

}  // namespace accounts
}  // namespace quorvane::commands
