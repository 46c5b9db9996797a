/*
 * Keeps the tray icon in step with state that other threads change. The setters store their value
 * and call schedule(), which posts at most one pending apply() to the main thread; apply() derives
 * the status afresh and calls the presenter only when the kind or text differs from what was last
 * shown.
 */
#include "app/tray_state.h"

#include "telemetry/log.h"

namespace quorvane::app {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::tray";
}

std::shared_ptr<TrayState> TrayState::create(MainPoster post, Presenter present) {
  return std::shared_ptr<TrayState>(new TrayState(std::move(post), std::move(present)));
}

TrayState::TrayState(MainPoster post, Presenter present)
    : post_(std::move(post)), present_(std::move(present)) {}

void TrayState::set_syncing(bool syncing) {
  if (syncing) {
    active_.fetch_add(1);
  } else {
    int current = active_.load();
    // A failed exchange reloads current, so zero is tested again on each try: with a count of 1
    // and two racing finishes, one stores 0 and the other sees 0 and returns.
    do {
      if (current == 0) {
        QV_DEBUG(kTarget, "Tray sync count already zero; ignoring an extra finish");
        return;
      }
    } while (!active_.compare_exchange_weak(current, current - 1));
  }
  schedule();
}

void TrayState::set_paused(bool paused) {
  paused_.store(paused);
  schedule();
}

void TrayState::set_facts(const StatusFacts& facts) {
  {
    const std::lock_guard lock(facts_mutex_);
    facts_ = facts;
  }
  schedule();
}

void TrayState::republish() {
  std::weak_ptr<TrayState> weak = weak_from_this();
  post_([weak] {
    if (auto self = weak.lock()) {
      // With shown_ empty, the comparison in apply() cannot skip the presenter.
      self->shown_.reset();
      self->apply();
    }
  });
}

StatusFacts TrayState::facts() const {
  const std::lock_guard lock(facts_mutex_);
  return facts_;
}

OverallStatus TrayState::status() const {
  return derive_status({active_.load(), paused_.load(), facts()});
}

void TrayState::schedule() {
  // One pending update is enough: it reads the state when it runs.
  if (update_pending_.exchange(true)) return;
  // The posted task holds no strong reference, so a queued update does not keep this object alive.
  std::weak_ptr<TrayState> weak = weak_from_this();
  post_([weak] {
    if (auto self = weak.lock()) self->apply();
  });
}

void TrayState::apply() {
  // Cleared before the state is read: a change made after the read then posts a new update instead
  // of being lost.
  update_pending_.store(false);
  const OverallStatus now = status();
  // The number of pairs syncing is not shown: one more or less changes nothing.
  if (shown_ && shown_->kind == now.kind && shown_->text == now.text) return;
  if (!present_) return;
  auto applied = present_(now);
  if (!applied) {
    QV_ERROR(kTarget, "Failed to update tray icon: {}", applied.error());
    return;
  }
  if (!*applied) {
    QV_DEBUG(kTarget, "Tray icon 'main' not found when updating icon");
    return;
  }
  // Recorded only after success, so a failed update is tried again at the next apply().
  shown_ = now;
}

}  // namespace quorvane::app
