/*
 * Parks coroutines in a queue and wakes them as granted or aborted. park() tries a predicate and,
 * if that fails, stores the coroutine's completion handler in a waiter; the derived lock picks
 * waiters with grant() and resumes them after unlocking, while cancel() finds one by its ticket.
 * The ticket's flags change only under mutex_, which settles the race between a grant and a
 * cancellation.
 */
#include "runtime/wait_core.h"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

namespace quorvane::runtime::detail {
namespace {

// Holds a coroutine's completion handler until the owner lets it go on.
template <class Handler>
class HandlerResumer final : public Resumer::Impl {
 public:
  explicit HandlerResumer(Handler handler) : handler_(std::move(handler)) {}

  void complete(bool aborted) override {
    auto executor = asio::get_associated_executor(handler_);
    asio::error_code ec;
    if (aborted) ec = asio::error::operation_aborted;
    // Posting means the coroutine never runs inside the caller's stack, and continues on its own
    // executor.
    asio::post(executor, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

 private:
  Handler handler_;
};

}  // namespace

void Resumer::resume() {
  // impl_ is moved out first, so a later resume() or abort() finds nothing to complete.
  if (auto impl = std::move(impl_)) impl->complete(false);
}

void Resumer::abort() {
  if (auto impl = std::move(impl_)) impl->complete(true);
}

void resume_all(std::vector<Resumer>& resumers) {
  for (auto& r : resumers) r.resume();
  resumers.clear();
}

Task<void> WaitCore::park(std::uintptr_t tag, FunctionRef<bool()> ready) {
  {
    std::lock_guard lock(mutex_);
    // ready() also takes what it tests for, so true means the caller already holds it.
    if (ready()) co_return;
  }
  auto ticket = std::make_shared<Ticket>();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(asio::error_code)>(
      [this, tag, &ready, &ticket](auto handler) {
        // The cancellation hook goes in before the waiter becomes visible:
        // once queued, another thread may grant it and the coroutine may run
        // on and reuse its slot.
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          // The weak reference keeps the hook from extending the lock state's life.
          slot.assign([weak = weak_from_this(), ticket](asio::cancellation_type) {
            if (auto self = weak.lock()) self->cancel(ticket);
          });
        }
        Resumer resumer(std::make_unique<HandlerResumer<decltype(handler)>>(std::move(handler)));
        enum { kQueued, kGoOn, kAbort } outcome = kQueued;
        {
          std::lock_guard lock(mutex_);
          // Both checks are repeated because mutex_ was free meanwhile: a release in that gap
          // found no waiter to wake, and queueing without a retest could wait forever.
          // Cancellation is tested first so that an aborted wait takes nothing.
          if (ticket->cancelled) {
            outcome = kAbort;
          } else if (ready()) {
            outcome = kGoOn;
          } else {
            ticket->queued = true;
            waiters_.push_back(Waiter{ticket, tag, std::move(resumer)});
          }
        }
        if (outcome == kAbort) resumer.abort();
        if (outcome == kGoOn) resumer.resume();
      },
      asio::use_awaitable);
}

// The caller holds mutex_. Marking the ticket granted makes a later cancel() leave it alone.
Resumer WaitCore::grant(std::deque<Waiter>::iterator it) {
  it->ticket->queued = false;
  it->ticket->granted = true;
  Resumer resumer = std::move(it->resumer);
  waiters_.erase(it);
  return resumer;
}

void WaitCore::cancel(const std::shared_ptr<Ticket>& ticket) {
  Resumer cancelled;
  std::vector<Resumer> granted;
  {
    std::lock_guard lock(mutex_);
    // A queued waiter is removed and aborted; one not yet queued is only marked, for park() to
    // notice; one already granted keeps its grant.
    if (ticket->queued) {
      auto it = std::find_if(waiters_.begin(), waiters_.end(),
                             [&](const Waiter& w) { return w.ticket == ticket; });
      if (it != waiters_.end()) {
        ticket->queued = false;
        cancelled = std::move(it->resumer);
        waiters_.erase(it);
        after_cancel(granted);
      }
    } else if (!ticket->granted) {
      ticket->cancelled = true;
    }
  }
  // Does nothing if no waiter was removed, as the resumer is then empty.
  cancelled.abort();
  resume_all(granted);
}

}  // namespace quorvane::runtime::detail
