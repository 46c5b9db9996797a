#include "platform/performance.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string_view>

#include "telemetry/log.h"

namespace quorvane::platform::performance {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::platform::performance";

// <linux/ioprio.h> is not shipped by every libc; the values are kernel ABI.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassIdle = 3;
constexpr int kIoprioIdle = kIoprioClassIdle << kIoprioClassShift;  // 0x6000, level 0
}  // namespace

void set_idle_thread_priority() {
  // On Linux, pid 0 names the calling thread for both calls, not the process.
  sched_param param{};
  param.sched_priority = 0;
  if (sched_setscheduler(0, SCHED_IDLE, &param) != 0) {
    (void)sched_setscheduler(0, SCHED_BATCH, &param);
  }
  (void)syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioIdle);
  QV_DEBUG(kTarget, "Linux: Set thread to SCHED_IDLE and IO Priority IDLE");
}

}  // namespace quorvane::platform::performance
