#pragma once
// The command dispatcher: matches a call's name exactly, extracts the
// command's parameters in order, runs its body and answers the call once.
//
//   Dispatcher d(runtime_executor);
//   d.add_direct("logs_delete", logs_delete, state<DbPool>(state_keys::kDb), text("id"));
//   d.add_spawned("sync_start", sync_start, app_handle(), text("pairId"));
//
// Direct bodies run to completion on the calling thread (the main thread) and
// return R; spawned bodies return runtime::Task<R> and run, extraction
// included, as a detached task on the executor. R is Status, Result<T> (error
// text), void or a plain value; T is anything nlohmann::json can hold.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "app/args.h"
#include "app/reply.h"
#include "base/result.h"
#include "runtime/task.h"

namespace quorvane::app {

struct InvokeCall {
  std::string command;
  nlohmann::json payload;          // the argument object the page passed
  std::shared_ptr<AppHandle> app;  // handle of the calling window's application
  Reply reply;
};

namespace detail {

template <class R>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<Result<T, E>> : std::true_type {};

// Answers the call from a body's return value.
template <class R>
void answer(Reply& reply, R&& result) {
  using D = std::decay_t<R>;
  try {
    if constexpr (is_result<D>::value) {
      if (!result) {
        reply.reject(std::string(std::forward<R>(result).error()));
      } else if constexpr (std::is_same_v<D, Result<void, std::string>>) {
        reply.resolve(nullptr);
      } else if constexpr (std::is_same_v<std::decay_t<decltype(result.value())>,
                                          nlohmann::ordered_json>) {
        reply.resolve_ordered(result.value());
      } else {
        reply.resolve(nlohmann::json(std::forward<R>(result).value()));
      }
    } else if constexpr (std::is_same_v<D, OkVoid>) {
      reply.resolve(nullptr);
    } else if constexpr (std::is_same_v<D, nlohmann::ordered_json>) {
      // Written as is: converting to nlohmann::json would sort the keys.
      reply.resolve_ordered(result);
    } else {
      reply.resolve(nlohmann::json(std::forward<R>(result)));
    }
  } catch (const std::exception& e) {
    // A to_json that throws is a writer failure like invalid UTF-8.
    reply.reject(e.what());
  }
}

// Extracts every parameter in order; the first failure ends it.
template <class... P>
Result<std::tuple<typename P::type...>> extract_all(const CallContext& ctx,
                                                    const std::tuple<P...>& params) {
  std::tuple<std::optional<typename P::type>...> slots;
  std::optional<std::string> failure;
  auto one = [&](auto index) {
    constexpr std::size_t I = decltype(index)::value;
    if (failure) return;
    auto r = std::get<I>(params).extract(ctx);
    if (!r) {
      failure = std::move(r).error();
      return;
    }
    std::get<I>(slots).emplace(std::move(r).value());
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (one(std::integral_constant<std::size_t, I>{}), ...);
  }
  (std::index_sequence_for<P...>{});
  if (failure) return err(std::move(*failure));
  return std::apply(
      [](auto&... slot) { return std::tuple<typename P::type...>(std::move(*slot)...); }, slots);
}

template <class Body, class... P>
void run_direct(const Body& body, const std::tuple<P...>& params, InvokeCall& call) {
  const CallContext ctx{call.command, call.payload, call.app};
  auto extracted = extract_all(ctx, params);
  if (!extracted) {
    call.reply.reject(std::move(extracted).error());
    return;
  }
  try {
    using R = decltype(std::apply(body, std::move(extracted).value()));
    if constexpr (std::is_void_v<R>) {
      std::apply(body, std::move(extracted).value());
      call.reply.resolve(nullptr);
    } else {
      answer(call.reply, std::apply(body, std::move(extracted).value()));
    }
  } catch (const std::exception& e) {
    call.reply.reject(e.what());
  } catch (...) {
    call.reply.reject(dropped_reply_text(call.command));
  }
}

template <class T>
struct task_value;
template <class T>
struct task_value<runtime::Task<T>> {
  using type = T;
};

template <class Body, class... P>
runtime::Task<void> run_spawned(Body body, std::tuple<P...> params, InvokeCall call) {
  const CallContext ctx{call.command, call.payload, call.app};
  auto extracted = extract_all(ctx, params);
  if (!extracted) {
    call.reply.reject(std::move(extracted).error());
    co_return;
  }
  using TaskT = decltype(std::apply(body, std::move(extracted).value()));
  using R = typename task_value<TaskT>::type;
  try {
    if constexpr (std::is_void_v<R>) {
      co_await std::apply(body, std::move(extracted).value());
      call.reply.resolve(nullptr);
    } else {
      auto result = co_await std::apply(body, std::move(extracted).value());
      answer(call.reply, std::move(result));
    }
  } catch (const std::exception& e) {
    call.reply.reject(e.what());
  } catch (...) {
    call.reply.reject(dropped_reply_text(call.command));
  }
}

}  // namespace detail

class Dispatcher {
 public:
  // Spawned commands run on `executor` (the runtime's worker threads).
  explicit Dispatcher(runtime::Executor executor);

  template <class Body, class... P>
  void add_direct(std::string name, Body body, P... params) {
    Entry entry;
    entry.direct = [body = std::move(body), params = std::make_tuple(std::move(params)...)](
                       InvokeCall& call) { detail::run_direct(body, params, call); };
    insert(std::move(name), std::move(entry));
  }

  template <class Body, class... P>
  void add_spawned(std::string name, Body body, P... params) {
    Entry entry;
    entry.spawned = [body = std::move(body),
                     params = std::make_tuple(std::move(params)...)](InvokeCall call) {
      return detail::run_spawned(body, params, std::move(call));
    };
    insert(std::move(name), std::move(entry));
  }

  // A body that answers by itself, possibly later on the calling thread (a
  // dialog waiting for the user): void(Reply, params...). Runs on the
  // calling thread like a direct command.
  template <class Body, class... P>
  void add_deferred(std::string name, Body body, P... params) {
    Entry entry;
    entry.direct = [body = std::move(body),
                    params = std::make_tuple(std::move(params)...)](InvokeCall& call) {
      const CallContext ctx{call.command, call.payload, call.app};
      auto extracted = detail::extract_all(ctx, params);
      if (!extracted) {
        call.reply.reject(std::move(extracted).error());
        return;
      }
      try {
        std::apply([&](auto&&... values) { body(std::move(call.reply), std::move(values)...); },
                   std::move(extracted).value());
      } catch (const std::exception& e) {
        call.reply.reject(e.what());
      }
    };
    insert(std::move(name), std::move(entry));
  }

  // True when the name is a command; the call is then answered (now, or later
  // by its task). False leaves the call unanswered: the bridge answers it
  // with the not-found text.
  bool invoke_handler(InvokeCall& call);

  [[nodiscard]] bool contains(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  struct Entry {
    std::function<void(InvokeCall&)> direct;
    std::function<runtime::Task<void>(InvokeCall)> spawned;
  };
  void insert(std::string name, Entry entry);

  runtime::Executor executor_;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

}  // namespace quorvane::app
