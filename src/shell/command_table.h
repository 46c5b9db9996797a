#pragma once
// The front end's commands. One table says, for each of the 48 names, how it
// runs (direct, wrapped or spawned), which services and arguments it takes in
// which order and of which kind, what it answers and which action lines its
// body writes. The dispatcher is built from it: every registration is
// checked against its row (a mismatch ends the process at start, so the
// first test run catches it), and the page's TypeScript command map is
// written from the same rows, so the two cannot drift apart.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/setup_services.h"

namespace quorvane::app {
class Dispatcher;
}

namespace quorvane::shell {

enum class CommandMode { Direct, Wrapped, Spawned };

enum class ArgKind {
  Text,             // required JSON string
  OptionalText,     // string; missing or null is absent
  OptionalInt,      // signed 64-bit whole number; missing or null is absent
  Record,           // required object decoded into a record
  OptionalTextMap,  // object of strings; missing or null is absent
  OptionalBool,     // true or false; missing or null is absent
  TextList,         // required JSON array of strings
};

struct ArgRule {
  std::string_view key;
  ArgKind kind;
  std::string_view record = {};  // the record's name, for ArgKind::Record
};

struct CommandRow {
  std::string_view name;
  std::string_view area;
  CommandMode mode;
  // "app" and the state keys, in parameter order (before the arguments).
  std::vector<std::string_view> state;
  std::vector<ArgRule> args;
  // The reply's TypeScript type: a record name of reply_record_shapes() or a
  // plain type ("null", "boolean", "string[]", ...).
  std::string_view reply;
  // The action lines of the body: "s k e", "s k" or "-".
  std::string_view log;
  // The body decodes its own arguments from the whole argument object.
  bool self_extracting = false;
};

// A reply record and its JSON keys in the order they are written.
struct ReplyRecordShape {
  std::string_view name;
  std::vector<std::string_view> keys;
};

// The 48 commands.
[[nodiscard]] const std::vector<CommandRow>& command_rows();
[[nodiscard]] const CommandRow* find_command_row(std::string_view name);
// The records this table defines the keys of.
[[nodiscard]] const std::vector<ReplyRecordShape>& reply_record_shapes();
[[nodiscard]] const ReplyRecordShape* find_reply_record(std::string_view name);

// The text a command answers while its body's subsystem is not built yet.
[[nodiscard]] std::string not_available_text(std::string_view command);

// Registers every command of the table on the dispatcher. `hooks` is filled
// in by the start-up before the first command arrives.
void register_command_table(app::Dispatcher& dispatcher, std::shared_ptr<CommandHooks> hooks);

// web/src/lib/bridge/commands.generated.ts
[[nodiscard]] std::string typescript_command_map();

}  // namespace quorvane::shell
