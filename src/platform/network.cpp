/*
 * Combines a stored preference with the state of the connection to decide whether automatic syncs
 * wait. should_pause_auto_sync uses one static gate, which reads the preference first and then
 * asks one static probe. The probe returns its cached answer or runs a child process and parses
 * what it prints. A failed start, a time-out, a bad exit status or unexpected text all become
 * undetermined, which lets syncs run. The gate remembers its last decision, so only a change is
 * logged.
 */
#include "platform/network.h"

#include <limits>

#include "base/process.h"
#include "base/rfc3339.h"
#include "base/uuid.h"
#include "telemetry/log.h"

namespace quorvane::platform::network {
namespace {

constexpr std::string_view kTarget = "quorvane_lib::platform::network";

// UTF-8 forms of the Unicode White_Space characters.
constexpr std::string_view kWhiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// White space may be several bytes long, so whole sequences are cut from both ends. Passes repeat
// until one removes nothing, because the table's order need not match the text's: for " \tx" the
// first pass takes the space and the second the tab.
std::string_view trim(std::string_view s) {
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (auto ws : kWhiteSpace) {
      if (s.starts_with(ws)) s.remove_prefix(ws.size()), changed = true;
      if (s.ends_with(ws)) s.remove_suffix(ws.size()), changed = true;
    }
  }
  return s;
}

// Letter case is ignored for ASCII only, without the locale: " TRUE " counts, while "1" and "yes"
// do not.
bool is_true_text(std::string_view value) {
  value = trim(value);
  if (value.size() != 4) return false;
  constexpr std::string_view kTrue = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the sign is removed, so a lone "+" is refused too.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the text is;
    // 4294967296 is refused at its last digit.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string_view to_string(MeteredState state) {
  switch (state) {
    case MeteredState::Metered:
      return "metered";
    case MeteredState::NotMetered:
      return "not metered";
    case MeteredState::Undetermined:
      break;
  }
  return "undetermined";
}

const std::vector<std::string>& busctl_metered_argv() {
  static const std::vector<std::string> argv{"busctl",
                                             "get-property",
                                             "org.freedesktop.NetworkManager",
                                             "/org/freedesktop/NetworkManager",
                                             "org.freedesktop.NetworkManager",
                                             "Metered"};
  return argv;
}

MeteredState metered_from_value(std::uint32_t value) {
  switch (value) {
    case 1:
    case 3:
      return MeteredState::Metered;
    case 2:
    case 4:
      return MeteredState::NotMetered;
    default:
      return MeteredState::Undetermined;
  }
}

MeteredState parse_busctl_metered(std::string_view output) {
  output = trim(output);
  // The "u" is the D-Bus type code printed before the value. "u 4\n" is trimmed to "u 4", and the
  // 4 gives not metered; a "u" with no number loses its space to the trim and fails here.
  if (!output.starts_with("u ")) return MeteredState::Undetermined;
  const auto value = parse_u32(trim(output.substr(2)));
  return value ? metered_from_value(*value) : MeteredState::Undetermined;
}

MeteredProbe::MeteredProbe(MeteredProbeOptions options) : options_(std::move(options)) {
  // Calling an empty std::function throws, so the default is put in before is_metered can use the
  // clock.
  if (!options_.clock) options_.clock = [] { return SteadyClock::now(); };
}

MeteredState MeteredProbe::is_metered() {
  std::lock_guard lock(mutex_);
  const auto now = options_.clock();
  // The cast drops fractions: with a 60-second lifetime an answer 59.9 seconds old is reused, and
  // one of 60 seconds is not. Until the first check last_check_ is empty, which forces a run.
  if (last_check_ &&
      std::chrono::duration_cast<std::chrono::seconds>(now - *last_check_) < options_.cache_ttl) {
    return last_answer_;
  }
  last_answer_ = run_check();
  // The clock is read again so that the age counts from the end of the check; otherwise a check
  // that took five seconds would be stored as five seconds old.
  last_check_ = options_.clock();
  return last_answer_;
}

MeteredState MeteredProbe::run_check() const {
  process::RunOptions run_options;
  run_options.timeout = options_.timeout;
  auto output = process::run(process::Command(busctl_metered_argv()), run_options);
  if (!output) {
    QV_DEBUG(kTarget, "busctl could not be started: {}", output.error().message);
    return MeteredState::Undetermined;
  }
  // Tested before the exit status so that a time-out gets its own warning.
  if (output->timed_out) {
    QV_WARN(kTarget, "busctl gave no answer within {} ms; treating the connection as not metered",
            options_.timeout.count());
    return MeteredState::Undetermined;
  }
  if (!output->status.success()) return MeteredState::Undetermined;
  return parse_busctl_metered(output->stdout_text);
}

MeteredGate::MeteredGate(std::function<MeteredState()> probe) : probe_(std::move(probe)) {}

bool MeteredGate::should_pause(const SettingReader& read_setting,
                               const ActivityWriter& write_activity) {
  const auto pref = read_setting ? read_setting(kPauseOnMeteredKey) : std::nullopt;
  const bool gate_on = pref && is_true_text(*pref);
  // The probe is called without a test for emptiness, so the gate must be built with a callable
  // one; the reader and the writer may be empty.
  const bool metered = gate_on && probe_() == MeteredState::Metered;

  if (metered) {
    // exchange sets the flag and returns the old value in one step, so when several threads find
    // the connection metered at once, just one of them reports the pause.
    if (!paused_.exchange(true)) {
      QV_INFO(kTarget, "{}", kPausedLog);
      if (write_activity) {
        write_activity(PauseActivity{uuid::new_v4(), rfc3339::now_text(), "info", "sync",
                                     std::string(kPausedTitle), std::string(kPausedDetail)});
      }
    }
    return true;
  }
  // Also reached when the preference is switched off or the answer becomes undetermined, so either
  // of these ends a pause.
  if (paused_.exchange(false)) QV_INFO(kTarget, "{}", kResumedLog);
  return false;
}

MeteredState is_metered() {
  static MeteredProbe probe;
  return probe.is_metered();
}

bool should_pause_auto_sync(const SettingReader& read_setting,
                            const ActivityWriter& write_activity) {
  // Asking through is_metered makes the gate share one cached answer with direct callers of that
  // function.
  static MeteredGate gate([] { return is_metered(); });
  return gate.should_pause(read_setting, write_activity);
}

}  // namespace quorvane::platform::network
