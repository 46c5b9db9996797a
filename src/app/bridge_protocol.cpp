/*
 * Converts between message text and dispatcher calls. An incoming message is parsed, its sink is
 * moved into a Reply, and the call goes to the dispatcher; refusals made here go through a Reply
 * as well. In the other direction, a finished answer is wrapped as envelope text.
 */
#include "app/bridge_protocol.h"

#include <nlohmann/json.hpp>

#include "app/args.h"
#include "app/dispatcher.h"
#include "telemetry/log.h"

namespace quorvane::app {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::app::bridge";
}

std::string answer_envelope(const InvokeAnswer& answer) {
  if (answer.ok) {
    // body is already compact JSON written by Reply::resolve.
    std::string out = R"({"ok":true,"value":)";
    // Spliced in without parsing, so a body of 3 gives {"ok":true,"value":3}.
    out += answer.body;
    out += '}';
    return out;
  }
  nlohmann::ordered_json envelope = {{"ok", false}, {"error", answer.body}};
  // The replace handler substitutes invalid UTF-8 in the error text, where the default would
  // throw.
  return envelope.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void deliver_message(Dispatcher& dispatcher, const std::shared_ptr<AppHandle>& app,
                     std::string_view message, ReplySink sink) {
  // Unparsable text gives a discarded value, which is not an object and so fails the next check.
  nlohmann::json parsed = nlohmann::json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object() || !parsed.contains("cmd") || !parsed["cmd"].is_string()) {
    QV_WARN(kTarget, "Ignoring a command message that is not a call");
    Reply(std::string(), std::move(sink)).reject(std::string(kMalformedMessage));
    return;
  }
  std::string command = parsed["cmd"].get<std::string>();
  nlohmann::json payload = nlohmann::json::object();
  if (auto it = parsed.find("args"); it != parsed.end()) payload = std::move(*it);
  InvokeCall call{command, std::move(payload), app, Reply(command, std::move(sink))};
  if (!dispatcher.invoke_handler(call)) {
    call.reply.reject(args::command_not_found(call.command));
  }
}

}  // namespace quorvane::app
