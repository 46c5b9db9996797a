/*
 * Runs the caller's function to its end on a one-off thread whose stack size is set through
 * pthread attributes, then joins it.
 */
#include "shell/context_thread.h"

#include <pthread.h>

#include "base/process.h"

namespace quorvane::shell {
namespace {

void* trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_large_stack(const std::function<void()>& fn, std::size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return err(process::os_error_text(rc));
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) {
    // The cast only satisfies the void* parameter: trampoline restores the const, and the join
    // below keeps fn valid throughout.
    rc = pthread_create(&thread, &attr, trampoline,
                        const_cast<std::function<void()>*>(&fn));  // NOLINT
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(process::os_error_text(rc));
  pthread_join(thread, nullptr);
  return ok();
}

}  // namespace quorvane::shell
