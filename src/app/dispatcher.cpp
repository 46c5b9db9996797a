/*
 * Keeps one entry per command name and routes a call either to a body that runs in place or to a
 * coroutine spawned on the executor.
 */
#include "app/dispatcher.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quorvane::app {

Dispatcher::Dispatcher(runtime::Executor executor) : executor_(std::move(executor)) {}

void Dispatcher::insert(std::string name, Entry entry) {
  auto [it, inserted] =
      entries_.emplace(std::move(name), std::make_shared<Entry>(std::move(entry)));
  // Reads the name from the stored key, because the argument has been moved from.
  if (!inserted) {
    // Two bodies for one name is a programming error caught by the first test run.
    std::fprintf(stderr, "command %s registered twice\n", it->first.c_str());
    std::abort();
  }
}

bool Dispatcher::invoke_handler(InvokeCall& call) {
  auto it = entries_.find(call.command);
  if (it == entries_.end()) return false;
  const std::shared_ptr<const Entry> entry = it->second;
  if (entry->direct) {
    entry->direct(call);
    return true;
  }
  // The wrapper copies body and parameters into the coroutine and takes over the call, so the
  // caller's object is left moved-from.
  asio::co_spawn(executor_, entry->spawned(std::move(call)), asio::detached);
  return true;
}

bool Dispatcher::contains(std::string_view name) const {
  return entries_.find(std::string(name)) != entries_.end();
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvane::app
