#include "shell/memory_trim.h"

#include <dlfcn.h>
#include <malloc.h>

#include "telemetry/log.h"

namespace quorvane::shell {
namespace {
constexpr std::string_view kTarget = "quorvane_lib::platform::memory";
}

void trim_working_set() {
  // Looked up at run time: only the executable links the program allocator,
  // tests run on the C allocator.
  using CollectFn = void (*)(bool);
  static const auto collect =
      reinterpret_cast<CollectFn>(dlsym(RTLD_DEFAULT, "mi_collect"));  // NOLINT
  if (collect != nullptr) collect(true);
  malloc_trim(0);
  QV_DEBUG(kTarget, "Trimmed Linux working set via mimalloc mi_collect + malloc_trim");
}

}  // namespace quorvane::shell
