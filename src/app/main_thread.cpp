#include "app/main_thread.h"

#include <glib.h>

#include <memory>

namespace quorvane::app {
namespace {

gboolean run_job(gpointer data) {
  auto* job = static_cast<MainJob*>(data);
  try {
    (*job)();
  } catch (...) {
    // Main-thread work never throws across the loop; nothing to recover.
  }
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<MainJob*>(data); }

}  // namespace

void post_to_main(MainJob job) {
  if (!job) return;
  // An idle source, not g_main_context_invoke: even a caller on the main
  // thread gets the job later, never re-entrantly inside its own frame.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_job, new MainJob(std::move(job)), free_job);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

MainPoster main_poster() {
  return [](MainJob job) { post_to_main(std::move(job)); };
}

}  // namespace quorvane::app
