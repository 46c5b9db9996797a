#include "app/tray_state.h"

#include "telemetry/log.h"

namespace quorvane::app {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::tray";
}

std::shared_ptr<TrayState> TrayState::create(MainPoster post, IconSetter set_icon) {
  return std::shared_ptr<TrayState>(new TrayState(std::move(post), std::move(set_icon)));
}

TrayState::TrayState(MainPoster post, IconSetter set_icon)
    : post_(std::move(post)), set_icon_(std::move(set_icon)) {}

void TrayState::set_syncing(bool syncing) {
  if (syncing) {
    active_.fetch_add(1);
  } else {
    int current = active_.load();
    do {
      if (current == 0) {
        QV_DEBUG(kTarget, "Tray sync count already zero; ignoring an extra finish");
        return;
      }
    } while (!active_.compare_exchange_weak(current, current - 1));
  }
  schedule();
}

void TrayState::schedule() {
  // One pending update is enough: it reads the count when it runs.
  if (update_pending_.exchange(true)) return;
  std::weak_ptr<TrayState> weak = weak_from_this();
  post_([weak] {
    if (auto self = weak.lock()) self->apply();
  });
}

void TrayState::apply() {
  update_pending_.store(false);
  const bool now = syncing();
  if (now == shown_syncing_) return;
  if (!set_icon_) return;
  auto applied = set_icon_(now);
  if (!applied) {
    QV_ERROR(kTarget, "Failed to update tray icon: {}", applied.error());
    return;
  }
  if (!*applied) {
    QV_DEBUG(kTarget, "Tray icon 'main' not found when updating icon");
    return;
  }
  shown_syncing_ = now;
}

}  // namespace quorvane::app
