#pragma once
// The wire form between the page's injected script and the dispatcher:
//   call:   the text of {"cmd": "<name>", "args": {...}}
//   answer: {"ok":true,"value":<JSON>} or {"ok":false,"error":"<text>"}
// The script unwraps the answer, so a rejection reaches the page as the plain
// error text.

#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/reply.h"

namespace quorvane::app {

class Dispatcher;

// The answer envelope as JSON text.
[[nodiscard]] std::string answer_envelope(const InvokeAnswer& answer);

// Decodes one call message and hands it to the dispatcher; every outcome,
// including a malformed message or an unknown command, is answered through
// `sink` exactly once.
void deliver_message(Dispatcher& dispatcher, const std::shared_ptr<AppHandle>& app,
                     std::string_view message, ReplySink sink);

// The rejection text of a message that is not a call.
inline constexpr std::string_view kMalformedMessage = "malformed command message";

}  // namespace quorvane::app
