#pragma once
// Registration of one command against its row of the table: the body's
// parameters must be the row's state keys (with the matching service types)
// and arguments (keys and kinds) in the row's order, and a body that returns
// a task must be a spawned command, any other a direct or wrapped one.
// Private to the command table's files.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/args.h"
#include "app/dispatcher.h"
#include "app/state_keys.h"
#include "db/db_pool.h"
#include "safety/trash_root.h"
#include "shell/command_table.h"
#include "shell/setup_services.h"
#include "sidecar/manager.h"
#include "sidecar/rc_client.h"
#include "sync_engine/orchestrator.h"
#include "watchdog/timers.h"

namespace quorvane::shell::table {

// The whole argument object, for the bodies that decode it themselves.
struct PayloadParam {
  using type = nlohmann::json;
  [[nodiscard]] Result<type> extract(const app::CallContext& ctx) const { return ctx.payload; }
};

// The state key each service type is registered under.
template <class T>
struct StateKeyOf;
template <>
struct StateKeyOf<db::DbPool> {
  static constexpr std::string_view key = app::state_keys::kDb;
};
template <>
struct StateKeyOf<sidecar::RcClient> {
  static constexpr std::string_view key = app::state_keys::kRc;
};
template <>
struct StateKeyOf<safety::TrashRoot> {
  static constexpr std::string_view key = app::state_keys::kTrash;
};
template <>
struct StateKeyOf<SharedOrchestrator> {
  static constexpr std::string_view key = app::state_keys::kOrchestrator;
};
template <>
struct StateKeyOf<SharedSidecar> {
  static constexpr std::string_view key = app::state_keys::kSidecar;
};
template <>
struct StateKeyOf<FileWatcher> {
  static constexpr std::string_view key = app::state_keys::kWatcher;
};
template <>
struct StateKeyOf<SyncSchedulerState> {
  static constexpr std::string_view key = app::state_keys::kScheduler;
};
template <>
struct StateKeyOf<watchdog::WatchdogTimers> {
  static constexpr std::string_view key = app::state_keys::kWatchdog;
};

// A service parameter under its own key: the only way the table's files
// make one, so the key can never name another type.
template <class T>
app::StateParam<T> service() {
  return app::state<T>(StateKeyOf<T>::key);
}

// What a parameter looks like to the check.
struct ParamShape {
  enum class Source { State, Handle, Argument, Payload } source;
  std::string key;
  std::optional<ArgKind> kind;
  std::string state_key_of_type;  // State only
};

template <class T>
ParamShape shape_of(const app::StateParam<T>& p) {
  return {ParamShape::Source::State, p.key, std::nullopt, std::string(StateKeyOf<T>::key)};
}
inline ParamShape shape_of(const app::HandleParam&) {
  return {ParamShape::Source::Handle, "app", std::nullopt, {}};
}
inline ParamShape shape_of(const app::RequiredParam<std::string>& p) {
  return {ParamShape::Source::Argument, p.key, ArgKind::Text, {}};
}
inline ParamShape shape_of(const app::RequiredParam<std::vector<std::string>>& p) {
  return {ParamShape::Source::Argument, p.key, ArgKind::TextList, {}};
}
template <class T>
ParamShape shape_of(const app::RequiredParam<T>& p) {
  return {ParamShape::Source::Argument, p.key, ArgKind::Record, {}};
}
inline ParamShape shape_of(const app::OptionalParam<std::string>& p) {
  return {ParamShape::Source::Argument, p.key, ArgKind::OptionalText, {}};
}
inline ParamShape shape_of(const app::OptionalParam<std::int64_t>& p) {
  return {ParamShape::Source::Argument, p.key, ArgKind::OptionalInt, {}};
}
inline ParamShape shape_of(const app::OptionalParam<bool>& p) {
  return {ParamShape::Source::Argument, p.key, ArgKind::OptionalBool, {}};
}
inline ParamShape shape_of(const app::OptionalParam<std::map<std::string, std::string>>& p) {
  return {ParamShape::Source::Argument, p.key, ArgKind::OptionalTextMap, {}};
}
inline ParamShape shape_of(const PayloadParam&) {
  return {ParamShape::Source::Payload, "", std::nullopt, {}};
}

template <class T>
struct is_task : std::false_type {};
template <class T>
struct is_task<runtime::Task<T>> : std::true_type {};

// Ends the process when a registration does not match its row.
void check_registration(std::string_view name, const std::vector<ParamShape>& params, bool spawned);

class Registrar {
 public:
  Registrar(app::Dispatcher& dispatcher, std::shared_ptr<CommandHooks> hooks)
      : dispatcher_(dispatcher), hooks_(std::move(hooks)) {}

  template <class Body, class... P>
  void add(std::string_view name, Body body, P... params) {
    using R = std::invoke_result_t<Body&, typename P::type...>;
    constexpr bool spawned = is_task<R>::value;
    check_registration(name, {shape_of(params)...}, spawned);
    if constexpr (spawned) {
      dispatcher_.add_spawned(std::string(name), std::move(body), std::move(params)...);
    } else {
      dispatcher_.add_direct(std::string(name), std::move(body), std::move(params)...);
    }
    registered_.emplace_back(name);
  }

  [[nodiscard]] const std::shared_ptr<CommandHooks>& hooks() const { return hooks_; }
  [[nodiscard]] const std::vector<std::string>& registered() const { return registered_; }

 private:
  app::Dispatcher& dispatcher_;
  std::shared_ptr<CommandHooks> hooks_;
  std::vector<std::string> registered_;
};

// One registration function per area of the table.
void register_sync_commands(Registrar& r);
void register_account_commands(Registrar& r);
void register_settings_commands(Registrar& r);
void register_log_commands(Registrar& r);
void register_safety_commands(Registrar& r);
void register_cli_commands(Registrar& r);

}  // namespace quorvane::shell::table
