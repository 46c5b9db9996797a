#pragma once
// The answer channel of one command call. Every call is answered exactly
// once: the first resolve or reject wins, later ones are ignored, and a reply
// dropped without an answer (a task torn down, a body that threw) rejects.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quorvane::app {

// What travels back to the caller: the JSON text of the value, or the error text.
// The longest error text a command answers with; longer ones are cut.
inline constexpr std::size_t kMaxErrorBytes = 2048;

struct InvokeAnswer {
  bool ok = false;
  std::string body;
};

// Receives the one answer, on whichever thread produced it.
using ReplySink = std::function<void(InvokeAnswer answer)>;

class Reply {
 public:
  Reply(std::string command, ReplySink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Writes the value as compact JSON; a value that cannot be written (text
  // that is not UTF-8) rejects with the writer's error text instead.
  void resolve(const nlohmann::json& value);
  // The same for a value whose object members keep their insertion order
  // (the reply records with a fixed key order).
  void resolve_ordered(const nlohmann::ordered_json& value);
  void reject(std::string error);

  [[nodiscard]] bool answered() const;
  [[nodiscard]] const std::string& command() const;

 private:
  struct State {
    std::string command;
    ReplySink sink;
    std::atomic<bool> done{false};
  };
  void answer(InvokeAnswer a);
  void drop() noexcept;

  std::unique_ptr<State> state_;
};

// The rejection text of a call whose answer was lost inside the application.
[[nodiscard]] std::string dropped_reply_text(const std::string& command);

}  // namespace quorvane::app
