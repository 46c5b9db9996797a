#include "app/reply.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "telemetry/log.h"

namespace quorvane::app {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::app::reply";

// An error that names a caller's value (an id, a path) would otherwise hand
// back whatever size the caller sent; no message a person reads is longer.
std::string bounded_error(std::string error) {
  if (error.size() <= kMaxErrorBytes) return error;
  std::size_t cut = kMaxErrorBytes;
  // Never inside a UTF-8 sequence: back up over continuation bytes.
  while (cut > 0 && (static_cast<unsigned char>(error[cut]) & 0xC0U) == 0x80U) --cut;
  error.resize(cut);
  error += "\u2026";
  return error;
}
}  // namespace

std::string dropped_reply_text(const std::string& command) {
  return fmt::format("command {} ended without an answer", command);
}

Reply::Reply(std::string command, ReplySink sink) : state_(std::make_unique<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}

Reply::~Reply() { drop(); }

void Reply::drop() noexcept {
  if (!state_ || state_->done.load()) return;
  try {
    QV_WARN(kTarget, "Command {} ended without an answer", state_->command);
    answer(InvokeAnswer{false, dropped_reply_text(state_->command)});
  } catch (...) {
    // Nothing more can be done for the caller.
  }
}

void Reply::resolve(const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    answer(InvokeAnswer{false, e.what()});
    return;
  }
  answer(InvokeAnswer{true, std::move(text)});
}

void Reply::resolve_ordered(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    answer(InvokeAnswer{false, e.what()});
    return;
  }
  answer(InvokeAnswer{true, std::move(text)});
}

void Reply::reject(std::string error) {
  answer(InvokeAnswer{false, bounded_error(std::move(error))});
}

bool Reply::answered() const { return !state_ || state_->done.load(); }

const std::string& Reply::command() const {
  static const std::string kNone;
  return state_ ? state_->command : kNone;
}

void Reply::answer(InvokeAnswer a) {
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(std::move(a));
}

}  // namespace quorvane::app
