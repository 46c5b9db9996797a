#include "shell/command_table.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "shell/command_table_registrar.h"

namespace quorvane::shell {
namespace table {
namespace {

[[noreturn]] void mismatch(std::string_view name, const std::string& what) {
  std::fprintf(stderr, "command table: %.*s %s\n", static_cast<int>(name.size()), name.data(),
               what.c_str());
  std::abort();
}

}  // namespace

void check_registration(std::string_view name, const std::vector<ParamShape>& params,
                        bool spawned) {
  const CommandRow* entry = find_command_row(name);
  if (entry == nullptr) mismatch(name, "has no row in the table");
  if (spawned != (entry->mode == CommandMode::Spawned)) {
    mismatch(name, spawned ? "has a task body but is not spawned"
                           : "is spawned but its body is not a task");
  }
  std::size_t i = 0;
  for (const std::string_view key : entry->state) {
    if (i >= params.size()) mismatch(name, fmt::format("lacks the service {}", key));
    const ParamShape& p = params[i++];
    if (key == "app") {
      if (p.source != ParamShape::Source::Handle) {
        mismatch(name, "takes something else where the application handle goes");
      }
      continue;
    }
    if (p.source != ParamShape::Source::State || p.key != key || p.state_key_of_type != key) {
      mismatch(name, fmt::format("takes {} where the service {} goes", p.key, key));
    }
  }
  if (entry->self_extracting) {
    if (i + 1 != params.size() || params[i].source != ParamShape::Source::Payload) {
      mismatch(name, "must decode its own arguments from the argument object");
    }
    return;
  }
  for (const ArgRule& arg : entry->args) {
    if (i >= params.size()) mismatch(name, fmt::format("lacks the argument {}", arg.key));
    const ParamShape& p = params[i++];
    if (p.source != ParamShape::Source::Argument || p.key != arg.key || p.kind != arg.kind) {
      mismatch(name, fmt::format("takes {} where the argument {} goes", p.key, arg.key));
    }
  }
  if (i != params.size()) mismatch(name, "takes more parameters than its row lists");
}

}  // namespace table

void register_command_table(app::Dispatcher& dispatcher, std::shared_ptr<CommandHooks> hooks) {
  table::Registrar r(dispatcher, std::move(hooks));
  table::register_sync_commands(r);
  table::register_account_commands(r);
  table::register_settings_commands(r);
  table::register_log_commands(r);
  table::register_safety_commands(r);
  table::register_cli_commands(r);
  for (const auto& entry : command_rows()) {
    const auto& done = r.registered();
    if (std::find(done.begin(), done.end(), entry.name) == done.end()) {
      table::mismatch(entry.name, "is in the table but was never registered");
    }
  }
}

namespace {

std::string_view mode_name(CommandMode mode) {
  switch (mode) {
    case CommandMode::Direct:
      return "direct";
    case CommandMode::Wrapped:
      return "wrapped";
    case CommandMode::Spawned:
      return "spawned";
  }
  return "direct";
}

std::string ts_arg_type(const ArgRule& arg) {
  switch (arg.kind) {
    case ArgKind::Text:
      return "string";
    case ArgKind::OptionalText:
      return "string | null";
    case ArgKind::OptionalInt:
      return "number | null";
    case ArgKind::Record:
      return fmt::format("/* {} */ Record<string, unknown>", arg.record);
    case ArgKind::OptionalTextMap:
      return "Record<string, string> | null";
    case ArgKind::OptionalBool:
      return "boolean | null";
    case ArgKind::TextList:
      return "string[]";
  }
  return "unknown";
}

bool optional_kind(ArgKind kind) {
  return kind == ArgKind::OptionalText || kind == ArgKind::OptionalInt ||
         kind == ArgKind::OptionalTextMap || kind == ArgKind::OptionalBool;
}

std::string quoted_list(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("'{}'", items[i]);
  }
  return out + "]";
}

}  // namespace

std::string typescript_command_map() {
  std::string out =
      "// Generated from the native command table (src/shell/command_table_rows.cpp) by\n"
      "// shell_tests; do not edit. Regenerate with QUORVANE_WRITE_GENERATED=1 shell_tests.\n\n"
      "export type CommandMode = 'direct' | 'wrapped' | 'spawned';\n\n"
      "export interface CommandInfo {\n"
      "  readonly mode: CommandMode;\n"
      "  readonly args: readonly string[];\n"
      "  readonly reply: string;\n"
      "}\n\n"
      "// Every command the native side answers, with its argument keys and reply type.\n"
      "export const COMMANDS = {\n";
  for (const auto& entry : command_rows()) {
    std::vector<std::string_view> keys;
    for (const auto& arg : entry.args) keys.push_back(arg.key);
    out += fmt::format("  {}: {{ mode: '{}', args: {}, reply: '{}' }},\n", entry.name,
                       mode_name(entry.mode), quoted_list(keys), entry.reply);
  }
  out +=
      "} as const satisfies Record<string, CommandInfo>;\n\n"
      "export type CommandName = keyof typeof COMMANDS;\n\n"
      "// The argument object of each command.\n"
      "export interface CommandArgs {\n";
  for (const auto& entry : command_rows()) {
    if (entry.args.empty()) {
      out += fmt::format("  {}: Record<string, never>;\n", entry.name);
      continue;
    }
    std::string members;
    for (const auto& arg : entry.args) {
      if (!members.empty()) members += "; ";
      members +=
          fmt::format("{}{}: {}", arg.key, optional_kind(arg.kind) ? "?" : "", ts_arg_type(arg));
    }
    out += fmt::format("  {}: {{ {} }};\n", entry.name, members);
  }
  out +=
      "}\n\n"
      "// The keys of the reply records, in the order the native side writes them.\n"
      "export const REPLY_RECORD_KEYS = {\n";
  for (const auto& record : reply_record_shapes()) {
    out += fmt::format("  {}: {},\n", record.name, quoted_list(record.keys));
  }
  out += "} as const;\n";
  return out;
}

}  // namespace quorvane::shell
